/*
 * Writes address books through the library's own interface and judges afterwards whether a book
 * holds what was acknowledged. Book wraps the open library objects, and Scan reads a whole book
 * through it into a Snapshot, with each keyed entry's content reduced to a hash and list members
 * to keys. Model builds the expected state from log lines given to Feed in the order they were
 * written, and Check compares it with a Snapshot. Names must be asked after the last line and
 * before Scan, so that the Snapshot covers a named property still in flight. The random content
 * functions and WriteContent supply the data for creates and changes.
 */
#include "tests/support/harness/book_ops.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#ifndef QARN_WAB_PATH
#define QARN_WAB_PATH "libwab32.so"
#endif

namespace qarn::harness {

// The order counts: HashContent mixes the values in it, so another order changes every hash, and
// ChangeContent relies on the display name being first to leave it alone.
const std::vector<ULONG> kContentTags = {
    PR_DISPLAY_NAME_A,      PR_EMAIL_ADDRESS_A,         PR_GIVEN_NAME_A,
    PR_SURNAME_A,           PR_COMPANY_NAME_A,          PR_HOME_TELEPHONE_NUMBER_A,
    PR_MOBILE_TELEPHONE_NUMBER_A, PR_COMMENT_A,         PR_BUSINESS_HOME_PAGE_A,
    PR_TITLE_A};

namespace {
// The property set of the harness's named properties.
GUID kHarnessSet = {0x51A7C0DE, 0x7E57, 0x4B00, {0x8A, 0x11, 0x0C, 0x5E, 0x7B, 0x00, 0x4A, 0x21}};
}  // namespace

// Hashes byte by byte, xor then multiply, over each content tag in turn. The length goes in before
// the text, so that "ab" followed by "c" cannot run together like "a" followed by "bc". Tags
// outside kContentTags do not affect the result.
uint64_t HashContent(const Content& content) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void* p, size_t n) {
    const BYTE* b = static_cast<const BYTE*>(p);
    for (size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  };
  for (ULONG tag : kContentTags) {
    mix(&tag, sizeof tag);
    auto it = content.find(tag);
    if (it == content.end()) {
      // Nine bytes: 0xff and the eight characters of the word, without the closing zero. It keeps
      // an absent property apart from an empty one, which mixes a length of 0.
      mix("\xff<absent>", 9);
    } else {
      const uint64_t n = it->second.size();
      mix(&n, sizeof n);
      mix(it->second.data(), it->second.size());
    }
  }
  return h;
}

std::string HashHex(uint64_t h) {
  // Sixteen digits and the closing zero need 17 bytes. Feed reads this form back with strtoull in
  // base 16.
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string Hex(const void* p, size_t cb) {
  static const char* d = "0123456789abcdef";
  std::string s;
  const BYTE* b = static_cast<const BYTE*>(p);
  // A null pointer gives an empty string, whatever cb says.
  for (size_t i = 0; b != nullptr && i < cb; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

std::vector<BYTE> Unhex(const std::string& hex) {
  std::vector<BYTE> out;
  // Takes two digits at a time and drops an odd last one: "0aff1" gives the bytes 0a and ff.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<BYTE>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

namespace {
// An entry of the address-book library, loaded once for the process.
void* WabEntry(const char* name) {
  // Runs on the first call only, and a failed load is remembered as well. QARN_WAB_LIB therefore
  // has to be set before any entry is asked for. The handle is never closed, so entries stay valid
  // for the life of the process.
  static void* lib = [] {
    const char* env = std::getenv("QARN_WAB_LIB");
    // A variable that is set but empty counts as unset.
    const char* path = (env != nullptr && *env != '\0') ? env : QARN_WAB_PATH;
#if defined(_WIN32)
    void* handle = LoadLibraryA(path);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: error %u\n", path, unsigned(GetLastError()));
    }
#else
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
#endif
    return handle;
  }();
  if (lib == nullptr) return nullptr;
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
#else
  return dlsym(lib, name);
#endif
}
}  // namespace

// Null when the library did not load or lacks the entry, so the result needs a check before the
// call, as in Book::Open.
LPWABOPEN WabOpenEntry() { return reinterpret_cast<LPWABOPEN>(WabEntry(WABOPEN_ENTRY_NAME)); }

LPQARNWABCHECKBOOK WabCheckEntry() {
  return reinterpret_cast<LPQARNWABCHECKBOOK>(WabEntry(QARN_WAB_CHECK_ENTRY_NAME));
}

LPQARNWABFLUSH WabFlushEntry() {
  return reinterpret_cast<LPQARNWABFLUSH>(WabEntry(QARN_WAB_FLUSH_ENTRY_NAME));
}

// Drops any book already held, opens the new one, then asks for the identifier of its main
// container and opens that for writing. On failure all three pointers are null again, so the
// object can be reused for another Open.
HRESULT Book::Open(const std::string& path) {
  Close();
  LPWABOPEN open = WabOpenEntry();
  if (open == nullptr) return MAPI_E_CALL_FAILED;
  WAB_PARAM wp{};
  wp.cbSize = sizeof(WAB_PARAM);
  // szFileName takes a writable pointer, hence a copy of the const path.
  std::string name = path;
  wp.szFileName = name.data();
  HRESULT hr = open(&ab_, &wab_, &wp, 0);
  // The pointers are cleared rather than released, so that a later Close does not touch whatever a
  // failed call left in them.
  if (FAILED(hr)) {
    ab_ = nullptr;
    wab_ = nullptr;
    return hr;
  }
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  hr = ab_->GetPAB(&cb, &eid);
  if (FAILED(hr)) {
    Close();
    return hr;
  }
  ULONG type = 0;
  LPUNKNOWN unk = nullptr;
  hr = ab_->OpenEntry(cb, eid, nullptr, MAPI_MODIFY, &type, &unk);
  // Freed before the result is looked at, so that the failure path does not leak it.
  Free(eid);
  if (FAILED(hr) || unk == nullptr) {
    Close();
    return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
  }
  pab_ = static_cast<IABContainer*>(unk);
  return S_OK;
}

// Lets go of the container before the objects it was obtained from. Nulling the pointers makes a
// second call do nothing, which Open relies on when it starts with Close.
void Book::Close() {
  if (pab_ != nullptr) pab_->Release();
  if (ab_ != nullptr) ab_->Release();
  if (wab_ != nullptr) wab_->Release();
  pab_ = nullptr;
  ab_ = nullptr;
  wab_ = nullptr;
}

// Needs an open book. On success the caller owns the reference in out and must Release it; on
// failure out is null.
HRESULT Book::OpenEntry(const std::vector<BYTE>& eid, ULONG flags, IABContainer** out) const {
  *out = nullptr;
  ULONG type = 0;
  LPUNKNOWN unk = nullptr;
  // The interface takes a non-const identifier, so the call gets a copy.
  std::vector<BYTE> copy = eid;
  HRESULT hr = pab_->OpenEntry(static_cast<ULONG>(copy.size()),
                               reinterpret_cast<LPENTRYID>(copy.data()), nullptr, flags, &type,
                               &unk);
  if (FAILED(hr)) return hr;
  if (unk == nullptr) return MAPI_E_CALL_FAILED;
  *out = static_cast<IABContainer*>(unk);
  return hr;
}

// Asks for key, type and content tags in a single GetProps call and tells the values apart by
// position: 0 is the key, 1 the type, the rest content. A missing key leaves an empty string and a
// missing type 0, which are not errors here. The outputs are only meaningful when the result is a
// success.
HRESULT Book::ReadContent(IMAPIProp* obj, std::string* key, Content* content, ULONG* type) const {
  std::vector<ULONG> tags = {kKeyTag, PR_OBJECT_TYPE};
  tags.insert(tags.end(), kContentTags.begin(), kContentTags.end());
  // SPropTagArray is a count followed by the tags, so a ULONG vector with the count in slot 0 has
  // the same layout.
  std::vector<ULONG> buf(tags.size() + 1);
  buf[0] = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), buf.begin() + 1);
  ULONG n = 0;
  LPSPropValue props = nullptr;
  HRESULT hr = obj->GetProps(reinterpret_cast<LPSPropTagArray>(buf.data()), 0, &n, &props);
  if (FAILED(hr)) return hr;
  if (props == nullptr || n != tags.size()) {
    Free(props);
    return MAPI_E_CALL_FAILED;
  }
  key->clear();
  content->clear();
  *type = 0;
  for (ULONG i = 0; i < n; ++i) {
    const SPropValue& v = props[i];
    // GetProps answers a property the object lacks with an error-typed value in its place, under a
    // success code. Skipping it keeps the tag out of content, and HashContent then marks it
    // absent.
    if (PROP_TYPE(v.ulPropTag) == PT_ERROR) continue;
    if (v.ulPropTag != tags[i]) {
      Free(props);
      return MAPI_E_CORRUPT_DATA;  // a value under another tag than asked for
    }
    if (i == 0) {
      *key = v.Value.lpszA ? v.Value.lpszA : "";
    } else if (i == 1) {
      *type = v.Value.ul;
    } else {
      (*content)[v.ulPropTag] = v.Value.lpszA ? v.Value.lpszA : "";
    }
  }
  Free(props);
  return S_OK;
}

// Reads the contents table in batches of up to 100 rows until a batch comes back empty. The
// identifiers are copied, so they outlive the table. On failure ids may hold the rows read so far.
HRESULT Book::ListIds(IABContainer* container, std::vector<std::vector<BYTE>>* ids) const {
  ids->clear();
  LPMAPITABLE table = nullptr;
  HRESULT hr = container->GetContentsTable(0, &table);
  if (FAILED(hr)) return hr;
  SizedSPropTagArray<1> cols = {1, {PR_ENTRYID}};
  hr = table->SetColumns(cols.get(), 0);
  // The guard ends the loop even if the table never returns an empty batch.
  for (int guard = 0; SUCCEEDED(hr) && guard < 1000000; ++guard) {
    LPSRowSet rows = nullptr;
    hr = table->QueryRows(100, 0, &rows);
    if (FAILED(hr) || rows == nullptr) break;
    const ULONG n = rows->cRows;
    for (ULONG i = 0; i < n; ++i) {
      const SRow& r = rows->aRow[i];
      if (r.cValues >= 1 && r.lpProps != nullptr && r.lpProps[0].ulPropTag == PR_ENTRYID) {
        const SBinary& b = r.lpProps[0].Value.bin;
        ids->emplace_back(b.lpb, b.lpb + b.cb);
      } else {
        // The row loop goes on after a bad row so that the remaining rows are still freed; the
        // outer condition then stops the reading.
        hr = MAPI_E_CORRUPT_DATA;
      }
      // Each row's values are an allocation of their own and go before the row set that points to
      // them.
      Free(r.lpProps);
    }
    Free(rows);
    if (n == 0) break;
  }
  table->Release();
  return FAILED(hr) ? hr : S_OK;
}

// The flags decide whether an unknown name is only looked up, as Scan does with 0, or created. An
// id of 0 stands for no such property, which Check relies on.
HRESULT Book::NamedId(const std::string& name, ULONG flags, ULONG* id) const {
  *id = 0;
  // Widens byte by byte, so names have to be plain ASCII.
  std::wstring wname(name.begin(), name.end());
  MAPINAMEID nid{};
  nid.lpguid = &kHarnessSet;
  nid.ulKind = MNID_STRING;
  nid.Kind.lpwstrName = wname.data();
  LPMAPINAMEID names[1] = {&nid};
  LPSPropTagArray tags = nullptr;
  HRESULT hr = pab_->GetIDsFromNames(1, names, flags, &tags);
  if (FAILED(hr)) return hr;
  if (tags == nullptr || tags->cValues != 1) {
    Free(tags);
    return MAPI_E_CALL_FAILED;
  }
  *id = PROP_ID(tags->aulPropTag[0]);
  Free(tags);
  return hr;
}

// Goes through the book twice. A list can hold an entry that comes later in the table, so key_of
// must be complete before member identifiers are turned into keys. A failure on one object does
// not stop the scan.
Snapshot Scan(const Book& book, const std::vector<std::string>& names) {
  Snapshot s;
  // Keeps the first failure only, as later ones may merely follow from it.
  auto fail = [&](HRESULT hr, const std::string& what) {
    if (s.hr == S_OK) {
      s.hr = hr;
      s.error = what;
    }
  };
  std::vector<std::vector<BYTE>> ids;
  HRESULT hr = book.ListIds(book.pab(), &ids);
  if (FAILED(hr)) {
    fail(hr, "book contents");
    return s;
  }
  std::map<std::vector<BYTE>, std::string> key_of;
  std::vector<std::pair<std::string, std::vector<BYTE>>> lists;
  for (const auto& eid : ids) {
    IABContainer* obj = nullptr;
    hr = book.OpenEntry(eid, 0, &obj);
    if (FAILED(hr)) {
      fail(hr, "OpenEntry " + Hex(eid.data(), eid.size()));
      continue;
    }
    std::string key;
    Content content;
    ULONG type = 0;
    hr = book.ReadContent(obj, &key, &content, &type);
    if (FAILED(hr)) {
      fail(hr, "GetProps " + Hex(eid.data(), eid.size()));
    } else if (key.empty()) {
      // Without a key the entry cannot be matched with the model, so it is only counted, and Check
      // reports the count.
      ++s.unkeyed;
    } else {
      EntryState& e = s.entries[key];
      e.type = type;
      e.hash = HashContent(content);
      e.eid = eid;
      key_of[eid] = key;
      if (type == MAPI_DISTLIST) lists.emplace_back(key, eid);
    }
    obj->Release();
  }
  for (const auto& [key, eid] : lists) {
    IABContainer* list = nullptr;
    hr = book.OpenEntry(eid, 0, &list);
    if (FAILED(hr)) {
      fail(hr, "OpenEntry list " + key);
      continue;
    }
    std::vector<std::vector<BYTE>> members;
    hr = book.ListIds(list, &members);
    if (FAILED(hr)) fail(hr, "list contents " + key);
    for (const auto& m : members) {
      // A member is found only if its identifier equals, byte for byte, the one in the book's
      // contents table.
      auto it = key_of.find(m);
      if (it == key_of.end())
        ++s.member_errors;
      else
        s.entries[key].members.insert(it->second);
    }
    list->Release();
  }
  for (const auto& name : names) {
    ULONG id = 0;
    hr = book.NamedId(name, 0, &id);
    if (FAILED(hr)) fail(hr, "GetIDsFromNames " + name);
    s.names[name] = id;
  }
  return s;
}

// A T line announces an operation, and an A or F line with the same sequence mark acknowledges it
// or reports its failure. After "T 7 madd friends 0 bob", the line "A 7" puts bob into friends,
// while "F 7" leaves the model as it was. If the log ends after the T line, the operation stays
// pending for Check to settle.
void Model::Feed(const std::string& line) {
  std::istringstream in(line);
  std::string kind;
  in >> kind;
  if (kind == "T") {
    Op op;
    std::string hash;
    in >> op.seq >> op.op >> op.key >> hash >> op.extra;
    op.hash = std::strtoull(hash.c_str(), nullptr, 16);
    in_flight = op;
    pending = true;
  } else if (kind == "A" || kind == "F") {
    std::string seq, value;
    in >> seq >> value;
    // An answer that does not belong to the announced operation is ignored.
    if (!pending || seq != in_flight.seq) return;
    pending = false;
    if (kind == "A") {
      ++acks;
      Apply(in_flight, value);
    } else {
      ++failures;
      ++failure_kinds[in_flight.op + " " + value];
    }
  }
}

// Counts the change rows first and updates the state second; the count depends on what the model
// held before the operation. Rows that may or may not be written raise only the maximum.
void Model::Apply(const Op& op, const std::string& value) {
  // What the change log gains: a create or a save one row; a deletion one, plus one for each
  // list that held the entry; a membership change one; a named property made one (its
  // commit's stamp, delivered to no one).
  long rows = 0, optional = 0;
  if (op.op == "named") {
    rows = names.count(op.key) ? 0 : 1;
  } else if (op.op == "create" || op.op == "mdel") {
    rows = 1;
  } else if (op.op == "modify") {
    // A change that ends where it began (a value set, then deleted) saves nothing.
    auto it = entries.find(op.key);
    ((it != entries.end() && it->second.hash == op.hash) ? optional : rows) = 1;
  } else if (op.op == "delete") {
    rows = 1;
    // Deleting an entry held by two lists gives 1 + 2 = 3 rows.
    for (const auto& [l, members] : lists) rows += members.count(op.key) ? 1 : 0;
  } else if (op.op == "madd") {
    auto it = lists.find(op.key);
    ((it != lists.end() && it->second.count(op.extra)) ? optional : rows) = 1;
  }
  change_rows_min += rows;
  change_rows_max += rows + optional;
  if (op.op == "create") {
    Entry e;
    e.type = static_cast<ULONG>(std::strtoul(op.extra.c_str(), nullptr, 10));
    e.hash = op.hash;
    entries[op.key] = e;
    // Creates an empty member set, so that Check also compares a list to which nothing was ever
    // added.
    if (e.type == MAPI_DISTLIST) lists[op.key];
  } else if (op.op == "modify") {
    entries[op.key].hash = op.hash;
  } else if (op.op == "delete") {
    entries.erase(op.key);
    lists.erase(op.key);
    for (auto& [l, members] : lists) members.erase(op.key);
  } else if (op.op == "madd") {
    lists[op.key].insert(op.extra);
  } else if (op.op == "mdel") {
    lists[op.key].erase(op.extra);
  } else if (op.op == "named") {
    // Base 0 takes both "0x8005" from a log and the decimal text that Check passes in.
    names[op.key] = static_cast<ULONG>(std::strtoul(value.c_str(), nullptr, 0));
  }
}

// The names to look up in Scan. One still in flight is included, because Check can only tell from
// its id whether the call took effect.
std::vector<std::string> Model::Names() const {
  std::vector<std::string> out;
  for (const auto& [n, id] : names) out.push_back(n);
  if (pending && in_flight.op == "named" && !names.count(in_flight.key))
    out.push_back(in_flight.key);
  return out;
}

// Returns true if this call added no problem; those already in the vector do not count. It changes
// the model: a pending operation is applied if the book shows its effect and dropped otherwise, so
// that the comparisons below see a single expected state.
bool Model::Check(const Snapshot& snap, std::vector<std::string>* problems) {
  const size_t before = problems->size();
  // A partly read book would make sound entries look missing, so nothing is compared and the
  // pending operation stays unsettled.
  if (FAILED(snap.hr)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(snap.hr));
    problems->push_back("reading the book failed at " + snap.error + ": " + buf);
    return false;
  }
  // Settle the operation in flight from what the reader found.
  if (pending) {
    const Op& op = in_flight;
    auto it = snap.entries.find(op.key);
    bool present = false, known = true;
    if (op.op == "create") {
      // A create may be wholly there or wholly absent. An entry found with another hash is a
      // partial save.
      known = it == snap.entries.end() || it->second.hash == op.hash;
      present = it != snap.entries.end();
    } else if (op.op == "modify") {
      present = it != snap.entries.end() && it->second.hash == op.hash;
    } else if (op.op == "delete") {
      present = it == snap.entries.end();
    } else if (op.op == "madd") {
      present = it != snap.entries.end() && it->second.members.count(op.extra) != 0;
    } else if (op.op == "mdel") {
      // Removing a non-member changes nothing, whether or not it ran.
      auto l = lists.find(op.key);
      present = l != lists.end() && l->second.count(op.extra) != 0 &&
                it != snap.entries.end() && it->second.members.count(op.extra) == 0;
    } else if (op.op == "named") {
      auto n = snap.names.find(op.key);
      present = n != snap.names.end() && n->second != 0;
      if (present) {
        // Applied here because the id found in the book is needed. Clearing pending keeps the step
        // below from applying it again with an empty value, which would store id 0.
        pending = false;
        Apply(op, std::to_string(n->second));
      }
    }
    if (!known) problems->push_back("save in flight is partial: " + op.op + " " + op.key);
    if (pending) {
      if (present) Apply(op, "");
      pending = false;
    }
    ++(present ? resolved_present : resolved_absent);
  }
  for (const auto& [key, e] : entries) {
    auto it = snap.entries.find(key);
    if (it == snap.entries.end()) {
      problems->push_back("acknowledged entry missing: " + key);
      continue;
    }
    if (it->second.hash != e.hash)
      problems->push_back("entry " + key + " holds other values than acknowledged");
    if (it->second.type != e.type)
      problems->push_back("entry " + key + " has type " + std::to_string(it->second.type));
  }
  for (const auto& [key, e] : snap.entries)
    if (!entries.count(key)) problems->push_back("entry present that was never saved: " + key);
  for (const auto& [key, members] : lists) {
    auto it = snap.entries.find(key);
    // A created list that is gone has already been reported as a missing entry.
    if (it == snap.entries.end()) continue;
    if (it->second.members != members)
      problems->push_back("members of list " + key + " differ from the acknowledged ones");
  }
  if (snap.unkeyed) problems->push_back(std::to_string(snap.unkeyed) + " entries without a key");
  if (snap.member_errors)
    problems->push_back(std::to_string(snap.member_errors) + " member rows name no entry");
  // Ids must be unique among the names; insert reports a repeated one.
  std::set<ULONG> ids;
  for (const auto& [name, id] : names) {
    auto it = snap.names.find(name);
    if (it == snap.names.end() || it->second != id)
      problems->push_back("named property " + name + " lost its id");
    if (!ids.insert(id).second) problems->push_back("two names share id " + std::to_string(id));
  }
  return problems->size() == before;
}

namespace {
std::string RandomText(std::mt19937_64& rng, size_t min, size_t max) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-@";
  std::uniform_int_distribution<size_t> len(min, max);
  // The bounds are inclusive and sizeof counts the closing zero, so the last letter is at sizeof -
  // 2: for "abc" that is 4 - 2 = 2.
  std::uniform_int_distribution<size_t> ch(0, sizeof alphabet - 2);
  std::string s(len(rng), ' ');
  for (char& c : s) c = alphabet[ch(rng)];
  return s;
}
}  // namespace

// Leaves out about one property in five, but never the display name, so that absent values get
// tested too.
Content NewContent(std::mt19937_64& rng, const std::string& key) {
  Content c;
  for (ULONG tag : kContentTags) {
    if (rng() % 5 == 0 && tag != PR_DISPLAY_NAME_A) continue;
    // Now and then a long value, so that a save spans several pages.
    c[tag] = (rng() % 16 == 0) ? RandomText(rng, 500, 3000) : RandomText(rng, 1, 40);
  }
  // Replaces the random text drawn in the loop, so that an entry can be recognised by its key.
  c[PR_DISPLAY_NAME_A] = "entry " + key;
  return c;
}

// Makes one to four changes to a copy of old. A tag never ends up both in the result and in
// removed, which WriteContent needs because it deletes after setting.
Content ChangeContent(std::mt19937_64& rng, const Content& old, std::vector<ULONG>* removed) {
  Content c = old;
  removed->clear();
  const int changes = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < changes; ++i) {
    // Skips index 0, the display name: with ten tags the index runs from 1 to 9.
    const ULONG tag = kContentTags[1 + rng() % (kContentTags.size() - 1)];
    if (rng() % 4 == 0 && c.count(tag)) {
      c.erase(tag);
      removed->push_back(tag);
    } else {
      c[tag] = (rng() % 16 == 0) ? RandomText(rng, 500, 3000) : RandomText(rng, 1, 40);
      // A tag deleted earlier in this loop and now set again must leave removed, or the new value
      // would be deleted on writing.
      for (auto it = removed->begin(); it != removed->end();)
        it = (*it == tag) ? removed->erase(it) : it + 1;
    }
  }
  return c;
}

// Sets the values, then deletes the removed tags; if setting fails, nothing is deleted. It does
// not call SaveChanges, so that is left to the caller.
HRESULT WriteContent(IMAPIProp* obj, const Content& content, const std::vector<ULONG>& removed) {
  std::vector<SPropValue> values;
  for (const auto& [tag, value] : content) {
    SPropValue v{};
    v.ulPropTag = tag;
    // Points into the strings of content, which outlive the call. The cast is needed because the
    // structure has only a non-const pointer.
    v.Value.lpszA = const_cast<LPSTR>(value.c_str());
    values.push_back(v);
  }
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = obj->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
  (void)problems;
  if (FAILED(hr) || removed.empty()) return hr;
  std::vector<ULONG> buf(removed.size() + 1);
  buf[0] = static_cast<ULONG>(removed.size());
  std::copy(removed.begin(), removed.end(), buf.begin() + 1);
  return obj->DeleteProps(reinterpret_cast<LPSPropTagArray>(buf.data()), nullptr);
}

}  // namespace qarn::harness
