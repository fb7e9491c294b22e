/*
 * Reads a book through the driver's own enumerations into maps keyed by hex identifiers, so that
 * two states can be compared with == or printed. ReadBookState walks the folders first and works
 * out each list's parent from the order and level of the reports. It then walks the root's records
 * for the contacts and each list's records for its members. The callbacks reach their collectors
 * through the LONG_PTR value.
 */
#include "book_state.h"

#include <cstring>
#include <utility>
#include <vector>

#include "src/mapping/field_table.h"

namespace qarn::test {

// The text serves as a map key, so one identifier must have one spelling: two upper-case digits a
// byte. Bytes 0A 1F with cb 2 give "0A1F".
std::string IdToHex(const _PB_ENTRY_ID& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (ULONG i = 0; i < id.cb && i < sizeof id.ab; ++i) {
    s += digits[id.ab[i] >> 4];
    s += digits[id.ab[i] & 15];
  }
  return s;
}

_PB_ENTRY_ID HexToId(const std::string& hex) {
  _PB_ENTRY_ID id{};
  for (size_t i = 0; i + 1 < hex.size() && i / 2 < sizeof id.ab; i += 2)
    id.ab[i / 2] = static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16));
  id.cb = static_cast<ULONG>(hex.size() / 2);
  return id;
}

ContactState ContactFor(const std::string& key) {
  return ContactState{key, "S" + key, key + "@example.org", "C" + key, "N" + key, true};
}

// OnRecord reads the fields back with this same pairing, kFieldSurname to given and kFieldName to
// surname. Change both together, or contacts read back will not equal those written.
void StoreContact(const ContactState& c, tagRecordDataFile* r) {
  const std::pair<int, const std::string*> fields[] = {
      {qarnoe::kFieldSurname, &c.given},  {qarnoe::kFieldName, &c.surname},
      {qarnoe::kFieldEmailO, &c.email},   {qarnoe::kFieldCompany, &c.company},
      {qarnoe::kFieldNotes, &c.notes}};
  for (const auto& [field, text] : fields)
    qarnoe::StoreText(GetRecordFieldOffset(r, field), qarnoe::FieldLength(field), text->c_str());
}

// substr(52) leaves out the first 26 bytes of an identifier to keep lines short, and throws
// std::out_of_range for one with fewer than 52 digits.
std::string BookState::Describe() const {
  std::string s;
  for (const auto& [id, c] : contacts)
    s += "contact " + id.substr(52) + " " + c.given + "/" + c.surname + "/" + c.email + "/" +
         c.company + "/" + c.notes + (c.tagged ? " T" : " U") + "\n";
  for (const auto& [id, l] : lists) {
    s += "list " + id.substr(52) + " " + l.name + " under " + (l.parent.empty() ? "-" : l.parent.substr(52)) + ":";
    auto it = members.find(id);
    if (it != members.end())
      for (const std::string& m : it->second) s += " " + m.substr(52);
    s += "\n";
  }
  return s;
}

void BookState::RemoveContact(const std::string& id) {
  contacts.erase(id);
  for (auto& [l, m] : members) m.erase(id);
}

void BookState::RemoveList(const std::string& id) {
  lists.erase(id);
  members.erase(id);
  // Lists directly under the removed one stay in the model and count as level 1 from here on.
  for (auto& [l, s] : lists)
    if (s.parent == id) s.parent.clear();
}

namespace {

struct FolderCollect {
  std::vector<std::pair<std::string, std::pair<std::string, ULONG>>> order;  // id, name, level
};
int CALLBACK OnFolder(FOLDERTYPES, char* name, ULONG level, _PB_ENTRY_ID* entry, int,
                      LONG_PTR value) {
  if (level == 0 || entry == nullptr) return 1;
  reinterpret_cast<FolderCollect*>(value)->order.push_back(
      {IdToHex(*entry), {name != nullptr ? name : "", level}});
  return 1;
}

struct RecordCollect {
  std::map<std::string, ContactState> contacts;
};
int CALLBACK OnRecord(tagRecordDataFile* record, _PB_ENTRY_ID* entry, SELECTION* selection,
                      LONG_PTR value) {
  auto text = [record](int field) {
    const char* place = GetRecordFieldOffset(record, field);
    // strnlen stops at the field's length, so a text that fills its field with no terminator is
    // not read past the end.
    return std::string(place, strnlen(place, qarnoe::FieldLength(field)));
  };
  ContactState c;
  c.given = text(qarnoe::kFieldSurname);
  c.surname = text(qarnoe::kFieldName);
  c.email = text(qarnoe::kFieldEmailO);
  c.company = text(qarnoe::kFieldCompany);
  c.notes = text(qarnoe::kFieldNotes);
  c.tagged = selection != nullptr && *selection == SEL_TAGGED;
  reinterpret_cast<RecordCollect*>(value)->contacts[IdToHex(*entry)] = c;
  return 1;
}

// out must come in empty, because its size is compared with the folder's count.
bool Records(COutlkExprPbFile& d, const std::string& folder, RecordCollect* out,
             std::string* error) {
  _PB_ENTRY_ID f = HexToId(folder);
  ULONG n = 0;
  if (d.GetFolderRecordCount(&f, &n) != PB_OK) {
    *error = "GetFolderRecordCount " + folder;
    return false;
  }
  if (n == 0) return true;
  if (d.EnumRecords(n, &f, OnRecord, reinterpret_cast<LONG_PTR>(out)) != PB_OK) {
    *error = "EnumRecords " + folder;
    return false;
  }
  // The map keeps one entry per identifier, so a repeated record shows up as well as a missing
  // one: a count of 3 with one contact delivered twice gives size 2.
  if (out->contacts.size() != n) {
    *error = "EnumRecords of " + folder + " gave " + std::to_string(out->contacts.size()) +
             " records, the count is " + std::to_string(n);
    return false;
  }
  return true;
}

}  // namespace

bool ReadBookState(COutlkExprPbFile& d, BookState* state, std::string* error) {
  *state = BookState{};
  FolderCollect folders;
  if (d.EnumFolders(OnFolder, reinterpret_cast<LONG_PTR>(&folders)) != PB_OK) {
    *error = "EnumFolders";
    return false;
  }
  std::vector<std::string> path;  // the list reported last at each level
  for (const auto& [id, nl] : folders.order) {
    const ULONG level = nl.second;
    // A list may go at most one level below the one before it. After a level 1 list path holds 1
    // entry, so level 2 passes and level 3 is refused.
    if (level == 0 || level > path.size() + 1) {
      *error = "folder level " + std::to_string(level) + " out of order";
      return false;
    }
    // Drops the lists at this level and deeper, leaving the parent last. For levels 1, 2, 2 the
    // third report cuts path back to the first list, which becomes its parent too.
    path.resize(level - 1);
    ListState l{nl.first, path.empty() ? "" : path.back()};
    if (!state->lists.emplace(id, l).second) {
      *error = "list " + id + " reported twice";
      return false;
    }
    path.push_back(id);
  }
  RecordCollect root;
  if (!Records(d, "", &root, error)) return false;
  // Contacts are taken from the root walk alone; the list walks below add only memberships.
  state->contacts = root.contacts;
  for (const auto& [id, l] : state->lists) {
    RecordCollect members;
    if (!Records(d, id, &members, error)) return false;
    // A list without members gets no entry in members, which matters to operator== because an
    // empty set differs from a missing key.
    for (const auto& [m, c] : members.contacts) state->members[id].insert(m);
  }
  return true;
}

}  // namespace qarn::test
