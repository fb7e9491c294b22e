#pragma once
// What the driver fuzz targets share: one book per process, a driver on a fresh book through
// the recording proxy (tests/support/driver), with a few contacts and lists made once; the proxy's log read as the
// calls that opened or wrote entries; a check that aborts the process (libFuzzer keeps the
// input) with a message.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "src/driver/outlk_expr_pb_file.h"
#include "tests/support/driver/fresh_book.h"
#include "tests/support/proxy/wab_proxy.h"

namespace qarn::fuzz {

// A zero-filled host record in an exactly sized heap block.
struct HeapRecord {
  HeapRecord();
  ~HeapRecord();
  HeapRecord(const HeapRecord&) = delete;
  HeapRecord& operator=(const HeapRecord&) = delete;
  HeapRecord& Set(int field, const char* text);
  tagRecordDataFile* get() const { return r; }
  tagRecordDataFile* r;
};

// An identifier in an exactly 260-byte heap block.
struct HeapId {
  HeapId();
  explicit HeapId(const _PB_ENTRY_ID& from);
  ~HeapId();
  HeapId(const HeapId&) = delete;
  HeapId& operator=(const HeapId&) = delete;
  _PB_ENTRY_ID* get() const { return id; }
  _PB_ENTRY_ID* id;
};

std::string IdHex(const _PB_ENTRY_ID& id);  // the meaningful bytes, as the proxy logs them

struct Fixture {
  std::unique_ptr<test::FreshBook> fresh;
  test::WabProxy* proxy = nullptr;  // the fresh book's
  std::string book;
  std::string pab_hex;              // the root container's identifier
  std::vector<_PB_ENTRY_ID> contacts;  // c0..c3 in the root; c0, c1 in list a; c2 in list b
  _PB_ENTRY_ID list_a{}, list_b{};     // b is inside a
  std::set<std::string> fixture_hex;   // every identifier above
  long live_objects = 0, buffers = 0;  // the proxy's counts between operations

  COutlkExprPbFile& d() { return fresh->driver(); }
  IAddrBook* ab() { return fresh->ab(); }
  IWABObject* wab() { return fresh->wab(); }
  // The contacts of the root, of list a and of list b, through the driver.
  std::vector<ULONG> Counts();
};

// Made at first use; closed and removed at exit. Call it from LLVMFuzzerInitialize, so that
// what the book keeps for the whole process is not taken for a leak of the first input.
Fixture& GetFixture();

using test::PinLibraries;

struct LoggedCall {
  std::string method;
  std::string eid;  // OpenEntry: the identifier asked for
  bool ok = false;
};
std::vector<LoggedCall> TakeCalls(Fixture& f);
bool IsWrite(const std::string& method);

// The proxy's live objects and outstanding buffers are back where they were.
void CheckNothingLeft(Fixture& f, const char* what);

}  // namespace qarn::fuzz
