/*
 * Builds the one address book that the driver fuzz targets share and gives them the means to judge
 * an operation. GetFixture creates the lists and contacts through the driver, records their
 * identifiers as hex text, and last takes the object and buffer counts as a baseline. A target
 * then runs an operation, reads the proxy's log through TakeCalls, and compares Counts and
 * CheckNothingLeft with the state before. Identifiers from the log and from the fixture meet as
 * strings, so both must have the form IdHex gives.
 */
#include "driver_fixture.h"

#include <cstring>

#include "src/mapping/field_table.h"

namespace qarn::fuzz {

HeapRecord::HeapRecord()
    : r(static_cast<tagRecordDataFile*>(std::calloc(1, sizeof(tagRecordDataFile)))) {}
HeapRecord::~HeapRecord() { std::free(r); }
HeapRecord& HeapRecord::Set(int field, const char* text) {
  qarnoe::StoreText(GetRecordFieldOffset(r, field), qarnoe::FieldLength(field), text);
  return *this;
}

HeapId::HeapId() : id(static_cast<_PB_ENTRY_ID*>(std::calloc(1, sizeof(_PB_ENTRY_ID)))) {}
// Copies the whole structure, bytes beyond cb included; the delegated constructor has already made
// the block.
HeapId::HeapId(const _PB_ENTRY_ID& from) : HeapId() { std::memcpy(id, &from, sizeof from); }
HeapId::~HeapId() { std::free(id); }

std::string IdHex(const _PB_ENTRY_ID& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  // cb may come straight from fuzz input, so it is capped before it bounds the loop: 0xFFFFFFFF
  // gives 64 bytes, or 128 digits, and 0 gives an empty string. Identifiers that differ only after
  // byte 64 give the same text.
  const ULONG n = id.cb > 64 ? 64 : id.cb;
  for (ULONG i = 0; i < n; ++i) {
    s += digits[id.ab[i] >> 4];
    s += digits[id.ab[i] & 15];
  }
  return s;
}

std::vector<ULONG> Fixture::Counts() {
  std::vector<ULONG> out;
  const _PB_ENTRY_ID* folders[] = {nullptr, &list_a, &list_b};
  for (const _PB_ENTRY_ID* folder : folders) {
    HeapId id;
    // For the root the identifier stays zeroed, with cb 0.
    if (folder != nullptr) *id.get() = *folder;
    ULONG n = ~0u;
    FUZZ_CHECK(d().GetFolderRecordCount(id.get(), &n) == PB_OK, "count of a fixture folder");
    out.push_back(n);
  }
  return out;
}

namespace {

Fixture* g_fixture = nullptr;

void CloseFixture() {
  if (g_fixture == nullptr) return;
  delete g_fixture;  // the fresh book closes
  g_fixture = nullptr;
}

_PB_ENTRY_ID NewContact(Fixture& f, const _PB_ENTRY_ID* folder, const char* given,
                        const char* surname) {
  HeapRecord r;
  r.Set(qarnoe::kFieldSurname, given).Set(qarnoe::kFieldName, surname);
  r.Set(qarnoe::kFieldEmailO, "someone@example.invalid");
  HeapId where;
  if (folder != nullptr) *where.get() = *folder;
  HeapId out;
  FUZZ_CHECK(f.d().CreateRecord(where.get(), r.get(), out.get(), "notes") == PB_OK,
             "fixture contact %s", given);
  return *out.get();
}

_PB_ENTRY_ID NewList(Fixture& f, const _PB_ENTRY_ID* parent, const char* name) {
  HeapId where;
  if (parent != nullptr) *where.get() = *parent;
  HeapId out;
  // CreateFolder is given a writable buffer, which the const name cannot provide.
  std::string n = name;
  FUZZ_CHECK(f.d().CreateFolder(where.get(), FOLDER_GENERIC, n.data(), out.get()) == PB_OK,
             "fixture list %s", name);
  return *out.get();
}

}  // namespace

Fixture& GetFixture() {
  if (g_fixture != nullptr) return *g_fixture;
  PinLibraries();
  g_fixture = new Fixture;
  Fixture& f = *g_fixture;
  f.fresh = std::make_unique<test::FreshBook>(test::FreshBookOptions{5, true});
  f.book = f.fresh->path();
  FUZZ_CHECK(f.fresh->opened(), "open %s", f.book.c_str());
  f.proxy = &f.fresh->proxy();
  FUZZ_CHECK(f.proxy->ok(), "the proxy is loaded");

  // The order matters: list_a must exist before it can be the parent of list_b, and entry_id_fuzz
  // uses contacts[3] by position.
  f.list_a = NewList(f, nullptr, "Friends");
  f.list_b = NewList(f, &f.list_a, "Close friends");
  f.contacts.push_back(NewContact(f, &f.list_a, "Jean", "Martin"));
  f.contacts.push_back(NewContact(f, &f.list_a, "Anne", "Durand"));
  f.contacts.push_back(NewContact(f, &f.list_b, "Paul", "Petit"));
  f.contacts.push_back(NewContact(f, nullptr, "Marie", "Moreau"));
  for (const auto& c : f.contacts) f.fixture_hex.insert(IdHex(c));
  f.fixture_hex.insert(IdHex(f.list_a));
  f.fixture_hex.insert(IdHex(f.list_b));

  ULONG cb = 0;
  LPENTRYID pab = nullptr;
  FUZZ_CHECK(f.ab()->GetPAB(&cb, &pab) == S_OK, "GetPAB");
  _PB_ENTRY_ID p{};
  // The length is checked before the copy, as p.ab has a fixed size.
  FUZZ_CHECK(cb <= sizeof p.ab, "PAB id size");
  p.cb = cb;
  std::memcpy(p.ab, pab, cb);
  f.wab()->FreeBuffer(pab);
  f.pab_hex = IdHex(p);

  // The baseline comes after all setup and after the GetPAB buffer is released; taken earlier, it
  // would make later checks fail.
  f.proxy->ClearLog();
  f.live_objects = f.proxy->LiveObjects();
  f.buffers = f.proxy->OutstandingBuffers();
  std::atexit(CloseFixture);
  return f;
}

std::vector<LoggedCall> TakeCalls(Fixture& f) {
  std::vector<LoggedCall> out;
  for (const test::ProxyCall& c : f.proxy->TakeLog()) {
    LoggedCall l;
    l.method = c.method;
    l.ok = c.status == 0;
    if (c.method == "OpenEntry") {
      const size_t at = c.args.find("eid=");
      if (at != std::string::npos) {
        const size_t end = c.args.find(' ', at);
        // For "eid=0A1B flags" at is 0 and end is 8, so 4 characters from position 4 give "0A1B";
        // without a space the rest of the text is taken.
        l.eid = c.args.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
        // An empty string matches what IdHex gives for an identifier with cb 0.
        if (l.eid == "null") l.eid.clear();
      }
      // A wrapped object is only handed out on success.
      l.ok = l.ok && c.args.find("-> object=") != std::string::npos;
    }
    out.push_back(std::move(l));
  }
  return out;
}

bool IsWrite(const std::string& method) {
  return method == "SaveChanges" || method == "DeleteEntries" || method == "CreateEntry" ||
         method == "SetProps" || method == "DeleteProps";
}

void CheckNothingLeft(Fixture& f, const char* what) {
  const long live = f.proxy->LiveObjects();
  const long buffers = f.proxy->OutstandingBuffers();
  // The test is for equality, so a count below the baseline, such as from a double release, fails
  // too. Callers must drop their own references and buffers first.
  FUZZ_CHECK(live == f.live_objects, "%s left %ld objects (before: %ld)", what, live,
             f.live_objects);
  FUZZ_CHECK(buffers == f.buffers, "%s left %ld buffers (before: %ld)", what, buffers, f.buffers);
}

}  // namespace qarn::fuzz
