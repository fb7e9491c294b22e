// A host identifier from the input (cb included, so 257 and 0xFFFFFFFF arrive as they are) in
// an exactly 260-byte heap block, handed to the driver's lookups on the fixture book.
//
// Input: op (1 byte), cb (4 bytes, little-endian), then up to 256 bytes of ab (zeros after).
// op & 0x0F chooses the operation, op >> 4 the folder beside it (root, list a, list b, or a
// contact in the folder's place).
//
// Holds: no sanitizer report; no entry is opened but the one given, the folder given and the
// root; nothing is written unless the identifier names an entry of the book (destructive
// operations on a real entry are not run, so the fixture stays as it was); the fixture's
// counts do not change; no object or buffer is left behind.
#include <cstring>

#include "driver_fixture.h"

using namespace qarn::fuzz;

namespace {

int CALLBACK CountRecords(tagRecordDataFile*, _PB_ENTRY_ID*, SELECTION*, LONG_PTR value) {
  ++*reinterpret_cast<int*>(value);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  GetFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  Fixture& f = GetFixture();
  const uint8_t op = data[0] & 0x0F;
  const uint8_t which = (data[0] >> 4) & 3;
  HeapId id;
  std::memcpy(&id.get()->cb, data + 1, 4);
  const size_t n = size - 5 > 256 ? 256 : size - 5;
  std::memcpy(id.get()->ab, data + 5, n);

  const std::string given = IdHex(*id.get());
  const bool names_fixture = id.get()->cb <= 256 && f.fixture_hex.count(given) != 0;
  const bool fits = id.get()->cb <= 256;

  HeapId folder;
  switch (which) {
    case 1: *folder.get() = f.list_a; break;
    case 2: *folder.get() = f.list_b; break;
    case 3: *folder.get() = f.contacts[3]; break;
    default: break;
  }
  HeapId other(f.list_b);
  HeapRecord record;
  record.Set(1, "Fuzz").Set(3, "Entry");
  const std::vector<ULONG> before = f.Counts();
  f.proxy->ClearLog();

  LONG rc = PB_OK;
  bool destructive = false;
  switch (op) {
    case 0: {
      SELECTION sel = SEL_UNTAGGED;
      ACCESS acc = ACC_READWRITE;
      char* notes = nullptr;
      rc = f.d().ReadRecord(folder.get(), id.get(), 0, record.get(), &sel, &acc, &notes);
      std::free(notes);
      break;
    }
    case 1: {
      SELECTION sel = SEL_UNTAGGED;
      char* notes = nullptr;
      HeapId none;
      rc = f.d().ReadRecord(id.get(), none.get(), n > 0 ? data[5] : 0, record.get(), &sel,
                            nullptr, &notes);
      std::free(notes);
      break;
    }
    case 2: {
      ULONG count = 0;
      rc = f.d().GetFolderRecordCount(id.get(), &count);
      break;
    }
    case 3: {
      int seen = 0;
      rc = f.d().EnumRecords(8, id.get(), CountRecords, reinterpret_cast<LONG_PTR>(&seen));
      break;
    }
    case 4:
      destructive = true;  // writes the selection
      if (!names_fixture) rc = f.d().TagRecord(folder.get(), id.get(), SEL_TAGGED);
      break;
    case 5:
      destructive = true;
      if (!names_fixture) rc = f.d().DeleteRecord(folder.get(), id.get());
      break;
    case 6:
      destructive = true;
      if (!names_fixture) rc = f.d().UpdateRecord(folder.get(), id.get(), record.get(), nullptr);
      break;
    case 7:
      destructive = true;
      if (!names_fixture) rc = f.d().MoveRecord(id.get(), folder.get(), other.get());
      break;
    case 8:
      destructive = true;
      if (!names_fixture) rc = f.d().CopyRecord(id.get(), folder.get(), other.get());
      break;
    case 9: {
      destructive = true;
      char name[] = "Renamed";
      if (!names_fixture) rc = f.d().RenameFolder(id.get(), name);
      break;
    }
    case 10:
      destructive = true;
      if (!names_fixture) rc = f.d().DeleteFolder(folder.get(), id.get());
      break;
    case 11:
      destructive = true;
      if (!names_fixture && id.get()->cb != 0) rc = f.d().EmptyFolder(id.get());
      break;
    case 12:
      destructive = true;
      if (!names_fixture) rc = f.d().SetRecordAccess(folder.get(), id.get(), ACC_READONLY);
      break;
    default:
      return 0;
  }

  if (!fits) {
    FUZZ_CHECK(rc == PB_ERROR || rc == PB_NOT_SUPPORTED, "op %d with cb %u answered %ld", op,
               id.get()->cb, long(rc));
  }
  FUZZ_CHECK(rc == PB_OK || rc == PB_ERROR || rc == PB_NOT_SUPPORTED, "op %d answered %ld", op,
             long(rc));

  const std::string folder_hex = IdHex(*folder.get());
  for (const LoggedCall& c : TakeCalls(f)) {
    if (c.method == "OpenEntry" && c.ok) {
      const bool allowed = c.eid == given || c.eid == f.pab_hex || c.eid == folder_hex ||
                           c.eid == IdHex(*other.get()) ||
                           // walking a fixture list the identifier names, or the root
                           ((names_fixture || given.empty()) && f.fixture_hex.count(c.eid) != 0);
      FUZZ_CHECK(allowed, "op %d given %s opened %s", op, given.c_str(), c.eid.c_str());
    }
    if (IsWrite(c.method) && c.ok && !names_fixture && given != "") {
      // An identifier that names nothing of the book can make nothing be written (the address
      // book may be asked, and refuse).
      FUZZ_CHECK(false, "op %d given %s wrote (%s)", op, given.c_str(), c.method.c_str());
    }
  }
  if (!names_fixture || !destructive) {
    const std::vector<ULONG> after = f.Counts();
    FUZZ_CHECK(after == before, "op %d changed the fixture's counts", op);
  }
  f.proxy->ClearLog();
  CheckNothingLeft(f, "an operation");
  return 0;
}
