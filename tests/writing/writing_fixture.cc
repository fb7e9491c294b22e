/*
 * Supports the writing tests from two sides. The New functions go through the driver under test,
 * while the readers and the Set and AddMember functions of BookFixture open entries through the
 * address book interfaces, so a test can check what the driver stored without asking the driver.
 * The readers that return a single value share OneValue, and Contacts, Lists and HasMember all
 * filter what Rows collects. SetUp must have opened the book before any of them is used. Helpers
 * that write commit with SaveChanges before they return.
 */
#include "writing_fixture.h"

#include <cstdio>
#include <cstring>

#include "src/driver/folder_access.h"
#include "src/driver/holders.h"
#include "src/mapping/field_table.h"

namespace qarn::test {

using qarnoe::ComRef;
using qarnoe::RowSet;
using qarnoe::WabBuffer;

Record::Record() : data(std::make_unique<tagRecordDataFile>()) {
  // Zero bytes make each text field an empty string, so a test has to set only the fields it cares
  // about.
  std::memset(data.get(), 0, sizeof(tagRecordDataFile));
}

// Finds the field's place inside the flat record and stores the text with that field's own length
// as the bound. Returns the record so that calls can be chained.
Record& Record::Set(int field, const std::string& text) {
  char* place = GetRecordFieldOffset(data.get(), field);
  qarnoe::StoreText(place, qarnoe::FieldLength(field), text.c_str());
  return *this;
}
Record& Record::SetRingtones(const std::string& text) { return Set(qarnoe::kFieldRingtones, text); }
Record& Record::SetCategory(const std::string& text) { return Set(qarnoe::kFieldCategory, text); }
std::string Record::Get(int field) const {
  const char* place = GetRecordFieldOffset(data.get(), field);
  // strnlen stops at the field's length, so a field filled to its last byte with no terminator
  // does not run on into the next one.
  return std::string(place, strnlen(place, qarnoe::FieldLength(field)));
}

// The time of day stays zero, so the result is midnight. FILETIME counts from 1601, which leaves
// room for the early years the tests use, 1604 and 1751.
FILETIME DateAt(int year, int month, int day) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return ft;
}

SYSTEMTIME ToSystemTime(const FILETIME& ft) {
  SYSTEMTIME st{};
  EXPECT_TRUE(FileTimeToSystemTime(&ft, &st));
  return st;
}

// Writes the length, a colon and the bytes in hex: cb 2 with bytes 0A and FF gives "2:0AFF". The
// loop also stops at the end of ab, because tests build identifiers whose cb is larger than it
// should be.
std::string IdHex(const _PB_ENTRY_ID& id) {
  std::string s = std::to_string(id.cb) + ":";
  char b[4];
  for (ULONG i = 0; i < id.cb && i < sizeof id.ab; ++i) {
    std::snprintf(b, sizeof b, "%02X", id.ab[i]);
    s += b;
  }
  return s;
}

void BookFixture::SetUp() {
  book_ = std::make_unique<FreshBook>(
      FreshBookOptions{options_.mail_client_version, options_.through_proxy});
  ASSERT_TRUE(book_->opened()) << book_->path();
  ASSERT_NE(ab(), nullptr);
  // Tests that arm failures need the proxy in place, so a book that should run through it stops
  // here if it is not loaded.
  if (options_.through_proxy) {
    ASSERT_TRUE(proxy().ok()) << "the proxy is not loaded";
  }
}

void BookFixture::TearDown() { book_.reset(); }

_PB_ENTRY_ID BookFixture::NewList(const std::string& name, const _PB_ENTRY_ID* parent,
                                  FOLDERTYPES kind) {
  _PB_ENTRY_ID id{};
  std::string n = name;
  // A null parent means the root. A failed creation is recorded but does not stop the test, and
  // the caller then gets an identifier with cb 0.
  _PB_ENTRY_ID p = parent != nullptr ? *parent : RootId();
  EXPECT_EQ(d().CreateFolder(&p, kind, n.data(), &id), PB_OK) << name;
  EXPECT_NE(id.cb, 0u);
  return id;
}

_PB_ENTRY_ID BookFixture::NewContact(Record& record, const _PB_ENTRY_ID& folder,
                                     const char* notes) {
  _PB_ENTRY_ID id{};
  _PB_ENTRY_ID f = folder;
  EXPECT_EQ(d().CreateRecord(&f, record.get(), &id, notes), PB_OK);
  EXPECT_NE(id.cb, 0u);
  return id;
}

_PB_ENTRY_ID BookFixture::NewContact(const std::string& given, const std::string& surname,
                                     const _PB_ENTRY_ID& folder) {
  Record r;
  // The given name goes into kFieldSurname and the family name into kFieldName. Swapping them
  // would break the tests that read PR_GIVEN_NAME_A.
  r.Set(qarnoe::kFieldSurname, given).Set(qarnoe::kFieldName, surname);
  return NewContact(r, folder);
}

namespace {

// One value of an entry; nullopt when the entry cannot be opened or lacks the property.
template <typename T, typename Take>
std::optional<T> OneValue(IAddrBook* ab, IWABObject* wab, const _PB_ENTRY_ID& id, ULONG tag,
                          Take take) {
  ComRef<IABContainer> entry;
  if (qarnoe::OpenById(ab, id, 0, entry) != S_OK) return std::nullopt;
  SizedSPropTagArray<1> tags = {1, {tag}};
  ULONG n = 0;
  WabBuffer<SPropValue> values(wab);
  const HRESULT hr = entry->GetProps(tags.get(), 0, &n, values.put());
  // MAPI_W_ERRORS_RETURNED is let through because GetProps answers it when a requested property is
  // missing, and still fills the array.
  if ((hr != S_OK && hr != MAPI_W_ERRORS_RETURNED) || !values || n != 1) return std::nullopt;
  // For a missing property MAPI puts an error-typed tag in the slot, and its value union holds a
  // status code. Without this check that code would be read as the value.
  if (values->ulPropTag != tag) return std::nullopt;
  // take copies the value out while the buffer is still alive, so the result does not point into
  // it.
  return take(*values.get());
}

}  // namespace

bool BookFixture::Exists(const _PB_ENTRY_ID& id) {
  ComRef<IABContainer> entry;
  return qarnoe::OpenById(ab(), id, 0, entry) == S_OK;
}

std::optional<std::string> BookFixture::Text(const _PB_ENTRY_ID& id, ULONG tag) {
  return OneValue<std::string>(ab(), wab(), id, tag, [](const SPropValue& v) {
    // A null string pointer becomes an empty string. nullopt stays reserved for a missing
    // property, a difference the update tests rely on.
    return std::string(v.Value.lpszA != nullptr ? v.Value.lpszA : "");
  });
}
std::optional<FILETIME> BookFixture::Time(const _PB_ENTRY_ID& id, ULONG tag) {
  return OneValue<FILETIME>(ab(), wab(), id, tag, [](const SPropValue& v) { return v.Value.ft; });
}
std::optional<LONG> BookFixture::Long(const _PB_ENTRY_ID& id, ULONG tag) {
  return OneValue<LONG>(ab(), wab(), id, tag, [](const SPropValue& v) { return v.Value.l; });
}
std::optional<bool> BookFixture::Bool(const _PB_ENTRY_ID& id, ULONG tag) {
  return OneValue<bool>(ab(), wab(), id, tag, [](const SPropValue& v) { return v.Value.b != 0; });
}

std::map<ULONG, std::string> BookFixture::AllProps(const _PB_ENTRY_ID& id) {
  std::map<ULONG, std::string> out;
  ComRef<IABContainer> entry;
  if (qarnoe::OpenById(ab(), id, 0, entry) != S_OK) return out;
  ULONG n = 0;
  WabBuffer<SPropValue> values(wab());
  // A null tag array asks for every property, and flags of 0 ask for 8-bit strings, which is why
  // PT_STRING8 is the text type handled below.
  const HRESULT hr = entry->GetProps(nullptr, 0, &n, values.put());
  if ((hr != S_OK && hr != MAPI_W_ERRORS_RETURNED) || !values) return out;
  for (ULONG i = 0; i < n; ++i) {
    const SPropValue& v = values.get()[i];
    switch (v.ulPropTag) {
      // These identify one entry or record when it was written. Left in, they would make two
      // contacts with equal contents differ, and a contact differ from itself after a save.
      case PR_ENTRYID:
      case PR_RECORD_KEY:
      case PR_INSTANCE_KEY:
      case PR_LAST_MODIFICATION_TIME:
      case PR_CREATION_TIME:
      case PR_ROWID:
        continue;
      default:
        break;
    }
    std::string s;
    switch (PROP_TYPE(v.ulPropTag)) {
      case PT_STRING8:
        // The prefix keeps types apart, so a long of 1 ("l:1") does not equal a boolean of true
        // ("b:1").
        s = std::string("s:") + (v.Value.lpszA != nullptr ? v.Value.lpszA : "");
        break;
      case PT_LONG:
        s = "l:" + std::to_string(v.Value.l);
        break;
      case PT_BOOLEAN:
        s = std::string("b:") + (v.Value.b ? "1" : "0");
        break;
      case PT_SYSTIME:
        s = "t:" + std::to_string(v.Value.ft.dwHighDateTime) + "." +
            std::to_string(v.Value.ft.dwLowDateTime);
        break;
      default:
        // Other types are recorded by presence only: two entries with different binary values
        // under the same tag compare as equal.
        s = "?";
        break;
    }
    out[v.ulPropTag] = s;
  }
  return out;
}

void BookFixture::SetTime(const _PB_ENTRY_ID& id, ULONG tag, const FILETIME& when) {
  ComRef<IABContainer> entry;
  // The entry must be opened for modification, and nothing is kept until SaveChanges. A failed
  // ASSERT leaves only this helper: the calling test carries on with the failure recorded.
  ASSERT_EQ(qarnoe::OpenById(ab(), id, MAPI_MODIFY, entry), S_OK);
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.ft = when;
  ASSERT_EQ(entry->SetProps(1, &v, nullptr), S_OK);
  ASSERT_EQ(entry->SaveChanges(0), S_OK);
}

void BookFixture::SetText(const _PB_ENTRY_ID& id, ULONG tag, const std::string& text) {
  ComRef<IABContainer> entry;
  ASSERT_EQ(qarnoe::OpenById(ab(), id, MAPI_MODIFY, entry), S_OK);
  // lpszA points to non-const characters. The copy lives until the end of the function and so
  // outlasts the SetProps call that reads it.
  std::string t = text;
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszA = t.data();
  ASSERT_EQ(entry->SetProps(1, &v, nullptr), S_OK);
  ASSERT_EQ(entry->SaveChanges(0), S_OK);
}

HRESULT BookFixture::AddMember(const _PB_ENTRY_ID& list, const _PB_ENTRY_ID& member) {
  ComRef<IABContainer> opened;
  HRESULT hr = qarnoe::OpenById(ab(), list, MAPI_MODIFY, opened);
  if (hr != S_OK) return hr;
  ComRef<IMAPIProp> entry;
  _PB_ENTRY_ID m = member;
  // Passing an existing contact's identifier to CreateEntry on a list makes a membership of that
  // contact and not a new one. The result goes back to the caller, which decides whether a failure
  // matters.
  hr = opened->CreateEntry(m.cb, reinterpret_cast<LPENTRYID>(m.ab), CREATE_REPLACE, entry.put());
  if (hr != S_OK) return hr;
  return entry->SaveChanges(FORCE_SAVE);
}

std::vector<std::pair<_PB_ENTRY_ID, ULONG>> BookFixture::Rows(const _PB_ENTRY_ID& folder) {
  std::vector<std::pair<_PB_ENTRY_ID, ULONG>> out;
  ComRef<IABContainer> opened;
  if (qarnoe::OpenFolder(ab(), wab(), folder, 0, opened) != S_OK) {
    // A folder that does not open fails the test, because an empty result would otherwise look
    // like an empty folder.
    ADD_FAILURE() << "folder does not open: " << IdHex(folder);
    return out;
  }
  ComRef<IMAPITable> table;
  if (opened->GetContentsTable(0, table.put()) != S_OK) return out;
  // Fixes the column order that the loop relies on: the identifier in lpProps[0], the object type
  // in lpProps[1].
  SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_OBJECT_TYPE}};
  if (table->SetColumns(columns.get(), 0) != S_OK) return out;
  for (;;) {
    RowSet rows(wab());
    // Reads in batches of up to 100 until one comes back empty: 250 full rows would arrive as 100,
    // 100 and 50, and the fourth query ends the loop.
    if (table->QueryRows(100, 0, rows.put()) != S_OK || !rows || rows->cRows == 0) break;
    for (ULONG i = 0; i < rows->cRows; ++i) {
      const SRow& row = rows->aRow[i];
      if (row.cValues < 2 || row.lpProps[0].ulPropTag != PR_ENTRYID) continue;
      _PB_ENTRY_ID id{};
      EXPECT_TRUE(CopyEntryID(&id, row.lpProps[0].Value.bin));
      // A row without a type gets 0. It still counts in Rows and HasMember, but neither Contacts
      // nor Lists reports it.
      const ULONG type =
          row.lpProps[1].ulPropTag == PR_OBJECT_TYPE ? row.lpProps[1].Value.ul : 0;
      out.emplace_back(id, type);
    }
  }
  return out;
}

std::vector<_PB_ENTRY_ID> BookFixture::Contacts(const _PB_ENTRY_ID& folder) {
  std::vector<_PB_ENTRY_ID> out;
  for (const auto& [id, type] : Rows(folder))
    if (type == MAPI_MAILUSER) out.push_back(id);
  return out;
}

std::vector<_PB_ENTRY_ID> BookFixture::Lists(const _PB_ENTRY_ID& folder) {
  std::vector<_PB_ENTRY_ID> out;
  for (const auto& [id, type] : Rows(folder))
    if (type == MAPI_DISTLIST) out.push_back(id);
  return out;
}

bool BookFixture::HasMember(const _PB_ENTRY_ID& list, const _PB_ENTRY_ID& member) {
  for (const auto& [id, type] : Rows(list))
    if (SameId(id, member)) return true;
  return false;
}

std::vector<std::string> ProxyBook::Sequence(const std::vector<ProxyCall>& log) {
  std::vector<std::string> out;
  for (const ProxyCall& c : log) {
    // Drops reference counting, interface queries and the calls on the two named interfaces, so a
    // test can compare the remaining calls in order without depending on how often a pointer was
    // held.
    if (c.method == "AddRef" || c.method == "Release" || c.method == "QueryInterface" ||
        c.iface == "IWABObject" || c.iface == "IMAPIAdviseSink") {
      continue;
    }
    out.push_back(c.iface + "::" + c.method + " " + c.args);
  }
  return out;
}

}  // namespace qarn::test
