// Where each microsecond of a contact goes when the driver enumerates a book, measured as
// layers over the same book in the same process, each a full pass in row order:
//   sqlite   another SQLite connection stepping every stored entry row (the store's floor);
//   decode   the same, each row's checksum verified and its values decoded as the library does;
//   library  the library through WABOpen: the contents table, then per contact OpenEntry,
//            GetProps of every property and the release (what the driver asks of it);
//   driver   EnumRecords of the root, the callback copying the record.
// The differences between layers are what each adds. Median and spread of five passes,
// microseconds per contact (bench_support.h's report lines). Books are made through the driver (CreateRecord, the benchmarks' 50-field
// contact) in $TMPDIR.
//
//   enum_breakdown [--quick]    1,000 and 10,000 contacts (--quick: 1,000);
//                               QARN_BENCH_LARGE=1 adds 100,000
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/wab/props.h"
#include "tests/support/harness/book_ops.h"

namespace {

using qarn::bench::Die;
using qarn::bench::Seconds;

// The store's floor: every entry row stepped and its stored bytes touched.
size_t SqlitePass(const std::string& path, bool decode) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    Die("sqlite3_open_v2 " + path);
  qarn::bench::SqlExec(db, "BEGIN");
  sqlite3_stmt* st = qarn::bench::SqlPrepare(db, "SELECT row, kind, props FROM entries ORDER BY row");
  size_t seen = 0;
  qarn::wab::Props props;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const void* blob = sqlite3_column_blob(st, 2);
    const auto size = static_cast<size_t>(sqlite3_column_bytes(st, 2));
    if (decode) {
      if (!qarn::wab::Decode(blob, size, &props)) Die("a stored entry does not decode");
      seen += props.size() > 0 ? 1 : 0;
    } else {
      seen += size > 0 && static_cast<const char*>(blob)[size - 1] != 1 ? 1 : 1;
    }
  }
  sqlite3_finalize(st);
  qarn::bench::SqlExec(db, "COMMIT");
  sqlite3_close(db);
  return seen;
}

// What the driver asks of the library per contact, without the driver.
size_t LibraryPass(qarn::harness::Book& lib) {
  LPMAPITABLE table = nullptr;
  if (lib.pab()->GetContentsTable(0, &table) != S_OK) Die("GetContentsTable");
  SizedSPropTagArray<1> cols = {1, {PR_ENTRYID}};
  if (table->SetColumns(cols.get(), 0) != S_OK) Die("SetColumns");
  size_t seen = 0;
  for (;;) {
    LPSRowSet rows = nullptr;
    if (FAILED(table->QueryRows(25, 0, &rows)) || rows == nullptr) Die("QueryRows");
    const ULONG n = rows->cRows;
    for (ULONG i = 0; i < n; ++i) {
      const SBinary& id = rows->aRow[i].lpProps[0].Value.bin;
      ULONG type = 0;
      LPUNKNOWN object = nullptr;
      if (lib.ab()->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, 0, &type,
                              &object) != S_OK) {
        Die("OpenEntry");
      }
      auto* entry = static_cast<IMAPIProp*>(static_cast<void*>(object));
      ULONG count = 0;
      LPSPropValue values = nullptr;
      if (FAILED(entry->GetProps(nullptr, 0, &count, &values))) Die("GetProps");
      seen += type == MAPI_MAILUSER && count > 0 ? 1 : 0;
      lib.Free(values);
      object->Release();
      lib.Free(rows->aRow[i].lpProps);
    }
    lib.Free(rows);
    if (n == 0) break;
  }
  table->Release();
  return seen;
}

void Measure(qarn::test::TestHost& host, int n) {
  const std::string name = "enum-" + std::to_string(n) + ".wab";
  const std::string path = host.Book(name);
  qarn::bench::DriverBook book(host, name);
  _PB_ENTRY_ID root{};
  tagRecordDataFile record;
  const double build = Seconds([&] {
    for (int i = 0; i < n; ++i) {
      qarn::bench::FillRecord(&record, i);
      _PB_ENTRY_ID id{};
      if (book->CreateRecord(&root, &record, &id, nullptr) != PB_OK) Die("CreateRecord");
    }
  });
  std::printf("# %d contacts made through the driver in %.1f s\n", n, build);

  qarn::harness::Book lib;
  if (lib.Open(path) != S_OK) Die("WABOpen " + path);
  std::vector<double> sqlite, decode, library, driver;
  const auto un = static_cast<size_t>(n);
  for (int pass = 0; pass < 5; ++pass) {
    qarn::bench::CopiedRecords copy;
    driver.push_back(Seconds([&] {
      if (book->EnumRecords(static_cast<ULONG>(n), &root, &qarn::bench::CopyRecord,
                            reinterpret_cast<LONG_PTR>(&copy)) != PB_OK) {
        Die("EnumRecords");
      }
    }));
    if (copy.count != n) Die("EnumRecords delivered " + std::to_string(copy.count));
    size_t seen = 0;
    library.push_back(Seconds([&] { seen = LibraryPass(lib); }));
    if (seen != un) Die("the library read " + std::to_string(seen));
    decode.push_back(Seconds([&] { seen = SqlitePass(path, true); }));
    if (seen < un) Die("decoded " + std::to_string(seen));
    sqlite.push_back(Seconds([&] { seen = SqlitePass(path, false); }));
    if (seen < un) Die("stepped " + std::to_string(seen));
  }
  qarn::bench::Report("layers: SQLite stepping the rows, per contact", n, sqlite, {}, n);
  qarn::bench::Report("layers: + checksum and decoding, per contact", n, decode, {}, n);
  qarn::bench::Report("layers: the library (table, OpenEntry, GetProps), per contact", n,
                      library, {}, n);
  qarn::bench::Report("layers: the driver (EnumRecords, record copied), per contact", n, driver,
                      {}, n);
  // This process is a host that has made and enumerated the book through the driver.
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("# peak resident set of the host: %.1f MiB after %d contacts\n",
              static_cast<double>(usage.ru_maxrss) / 1024, n);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const qarn::bench::Options options = qarn::bench::ParseOptions(argc, argv);
  qarn::test::TestHost host;
  std::vector<int> sizes = options.quick ? std::vector<int>{1000} : std::vector<int>{1000, 10000};
  if (options.large) sizes.push_back(100000);
  for (int n : sizes) Measure(host, n);
  return 0;
}
