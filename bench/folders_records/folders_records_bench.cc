// Record reading of the driver, beside plain SQLite reading the same data in the same run:
//   EnumRecords of every contact and of a list of 1,000 members, ReadRecord by index and by
//   identifier at random positions, GetFolderRecordCount of the root, on books of 1,000 and
//   10,000 contacts (100,000 with QARN_BENCH_LARGE=1).
// Every contact is the benchmarks' shared one (bench_support.h): 48 texts and two dates. The
// driver is loaded as a host loads it; the books are written through the address-book library
// alone, with each value under the tag the driver reads it from (its named properties resolved
// by the same names), and a contact read back through the driver must carry all 50 values.
// Each figure is the median of several runs; the ratio is driver / SQLite.
//
//   folders_records_bench [--quick]     --quick: smaller books, for a smoke run
//   QARN_BENCH_STAGING=<dir>: where contact books are built before they are copied into the
//     measured folder (default /dev/shm; "-" builds them in place)
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/library_book.h"
#include "platform/engine/host.h"
#include "src/driver/holders.h"
#include "src/host/mapi.h"
#include "src/host/win32.h"
#include "src/mapping/catalogue_data.h"
#include "src/mapping/mapping.h"
#include "tests/support/host/test_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using qarn::bench::Die;
using qarn::bench::kTextCount;
using qarn::bench::kTextFields;
using qarn::bench::CheckContact;
using qarn::bench::ContactOf;
using qarn::bench::FieldSizes;
using qarn::bench::HostId;
using qarn::bench::LibraryBook;
using qarn::bench::LoadAverage;
using qarn::bench::MoveBookInto;
using qarn::bench::StagingDir;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Median of `runs` timings of `work`, in seconds.
double Median(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(Seconds(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// ---- Plain SQLite holding the same data ----

class PlainStore {
 public:
  explicit PlainStore(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("sqlite3_open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    std::string columns;
    for (int field : kTextFields) columns += ", f" + std::to_string(field) + " TEXT";
    Exec("CREATE TABLE contacts(id INTEGER PRIMARY KEY" + columns +
         ", birthday INTEGER, anniversary INTEGER)");
    Exec("CREATE TABLE lists(id INTEGER PRIMARY KEY, name TEXT, kind INTEGER)");
    Exec("CREATE TABLE members(list INTEGER, member INTEGER, seq INTEGER PRIMARY KEY)");
    Exec("CREATE INDEX members_of ON members(list, seq)");
    Exec("CREATE INDEX member_in ON members(member)");
  }
  ~PlainStore() { sqlite3_close(db_); }
  PlainStore(const PlainStore&) = delete;
  PlainStore& operator=(const PlainStore&) = delete;

  void Exec(const std::string& sql) { qarn::bench::SqlExec(db_, sql); }
  sqlite3_stmt* Prepare(const std::string& sql) { return qarn::bench::SqlPrepare(db_, sql); }

  void AddContacts(int count) {
    Exec("BEGIN IMMEDIATE");
    std::string sql = "INSERT INTO contacts VALUES(?";
    for (int p = 0; p < kTextCount + 2; ++p) sql += ",?";
    sql += ")";
    sqlite3_stmt* stmt = Prepare(sql);
    for (int n = 0; n < count; ++n) {
      sqlite3_bind_int(stmt, 1, n);
      for (int i = 0; i < kTextCount; ++i) {
        const std::string text = qarn::bench::FieldValue(n, kTextFields[i]);
        sqlite3_bind_text(stmt, i + 2, text.c_str(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
      }
      sqlite3_bind_int(stmt, kTextCount + 2, qarn::bench::BirthdayOf(n));
      sqlite3_bind_int(stmt, kTextCount + 3, qarn::bench::AnniversaryOf(n));
      if (sqlite3_step(stmt) != SQLITE_DONE) Die("insert contact");
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    Exec("COMMIT");
  }

  // List `list` holding `members` in that order.
  void AddList(int list, const std::vector<int>& members) {
    Exec("BEGIN IMMEDIATE");
    sqlite3_stmt* add_list = Prepare("INSERT INTO lists VALUES(?, 'a list among the contacts', 3)");
    sqlite3_bind_int(add_list, 1, list);
    if (sqlite3_step(add_list) != SQLITE_DONE) Die("insert list");
    sqlite3_finalize(add_list);
    sqlite3_stmt* add = Prepare("INSERT INTO members(list, member) VALUES(?, ?)");
    for (int m : members) {
      sqlite3_bind_int(add, 1, list);
      sqlite3_bind_int(add, 2, m);
      if (sqlite3_step(add) != SQLITE_DONE) Die("insert member");
      sqlite3_reset(add);
    }
    sqlite3_finalize(add);
    Exec("COMMIT");
  }

  sqlite3* db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A host record filled from a contacts row whose columns start at `first_column`, as the
// driver fills one: each text cut to its field, the dates as YYYYMMDD.
void FillFromRow(sqlite3_stmt* stmt, int first_column, tagRecordDataFile* record) {
  std::memset(record, 0, sizeof(*record));
  const auto& sizes = FieldSizes();
  for (int i = 0; i < kTextCount; ++i) {
    const int field = kTextFields[i];
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, first_column + i));
    if (text == nullptr) continue;
    const size_t bytes = static_cast<size_t>(sqlite3_column_bytes(stmt, first_column + i));
    const size_t size = std::min(bytes, sizes[static_cast<size_t>(field)] - 1);
    char* place = GetRecordFieldOffset(record, field);
    std::memcpy(place, text, size);
    place[size] = '\0';
  }
  for (int d = 0; d < 2; ++d) {
    const int field = d == 0 ? qarn::bench::kBirthdayField : qarn::bench::kAnniversaryField;
    if (sqlite3_column_type(stmt, first_column + kTextCount + d) == SQLITE_NULL) continue;
    std::snprintf(GetRecordFieldOffset(record, field), sizes[static_cast<size_t>(field)], "%d",
                  sqlite3_column_int(stmt, first_column + kTextCount + d));
  }
}

// ---- Reports ----

struct Row {
  std::string what;
  long size;
  double driver_s;
  double sqlite_s;
  std::string unit;
};

void Report(const Row& r) {
  // A ratio far under 1 keeps its first digits.
  const double ratio = r.driver_s / r.sqlite_s;
  std::printf("%-38s %7ld  driver %12.1f %s  sqlite %10.1f %s  ratio %9.*f\n", r.what.c_str(),
              r.size, r.driver_s * 1e6, r.unit.c_str(), r.sqlite_s * 1e6, r.unit.c_str(),
              ratio >= 0.01 ? 2 : 5, ratio);
  std::fflush(stdout);
}

// ---- Records ----

void BenchRecords(qarn::test::TestHost& host, const StagingDir& staging, int contacts,
                  int members) {
  const std::string name = "contacts" + std::to_string(contacts) + ".wab";
  const std::string book = host.Book(name);
  const std::string built = staging.path().empty() ? book : staging.path() + "/" + name;
  PlainStore plain(host.dir().File("contacts" + std::to_string(contacts) + ".sqlite"));

  // Members spread over the whole book, in contact order.
  std::vector<int> member_numbers;
  for (int i = 0; i < members; ++i) {
    member_numbers.push_back(static_cast<int>(static_cast<int64_t>(i) * contacts / members));
  }
  std::vector<std::vector<BYTE>> ids;
  std::vector<BYTE> list;
  const auto build_start = Clock::now();
  {
    LibraryBook library(built);
    ids.reserve(static_cast<size_t>(contacts));
    for (int n = 0; n < contacts; ++n) ids.push_back(library.AddContact(n));
    list = library.AddList("a list among the contacts");
    for (int m : member_numbers) library.AddMember(list, ids[static_cast<size_t>(m)]);
  }
  if (built != book) MoveBookInto(built, book);
  plain.AddContacts(contacts);
  plain.AddList(0, member_numbers);
  std::printf("# %d contacts and a list of %d built in %.1f s%s\n", contacts, members,
              Seconds(Clock::now() - build_start),
              built != book ? (" (in " + staging.path() + ", then copied)").c_str() : "");
  std::fflush(stdout);

  qarn::bench::DriverBook driver(host, name);
  _PB_ENTRY_ID root{};
  _PB_ENTRY_ID list_id = HostId(list);
  const int runs = contacts >= 100000 ? 3 : 5;
  auto record = std::make_unique<tagRecordDataFile>();
  auto sink = std::make_unique<tagRecordDataFile>();

  // Every contact read back carries its 50 values, through the driver and through the rows.
  sqlite3_stmt* by_key = plain.Prepare("SELECT * FROM contacts WHERE id = ?");
  for (int n : {0, contacts / 2, contacts - 1}) {
    _PB_ENTRY_ID entry = HostId(ids[static_cast<size_t>(n)]);
    SELECTION selection;
    if (driver->ReadRecord(&root, &entry, 0, record.get(), &selection, nullptr, nullptr) !=
        PB_OK) {
      Die("ReadRecord of contact " + std::to_string(n));
    }
    CheckContact(record.get(), n, "the driver");
    sqlite3_bind_int64(by_key, 1, n);
    if (sqlite3_step(by_key) != SQLITE_ROW) Die("by key");
    FillFromRow(by_key, 1, record.get());
    sqlite3_reset(by_key);
    CheckContact(record.get(), n, "plain SQLite");
  }

  // EnumRecords of every contact.
  qarn::bench::CopiedRecords copied;
  const double enum_s = Median(runs, [&] {
    copied.count = 0;
    if (driver->EnumRecords(static_cast<ULONG>(contacts), &root, &qarn::bench::CopyRecord,
                            reinterpret_cast<LONG_PTR>(&copied)) != PB_OK) {
      Die("EnumRecords");
    }
  });
  if (copied.count != contacts) Die("EnumRecords delivered " + std::to_string(copied.count));
  CheckContact(copied.last.get(), ContactOf(copied.last.get()), "EnumRecords");
  sqlite3_stmt* all = plain.Prepare("SELECT * FROM contacts ORDER BY id");
  long plain_rows = 0;
  const double plain_enum_s = Median(runs, [&] {
    plain_rows = 0;
    while (sqlite3_step(all) == SQLITE_ROW) {
      FillFromRow(all, 1, record.get());
      std::memcpy(sink.get(), record.get(), sizeof(tagRecordDataFile));
      ++plain_rows;
    }
    sqlite3_reset(all);
  });
  sqlite3_finalize(all);
  if (plain_rows != contacts) Die("plain enumeration");
  CheckContact(sink.get(), contacts - 1, "plain enumeration");
  Report({"EnumRecords (all), per contact", contacts, enum_s / contacts,
          plain_enum_s / contacts, "us"});

  // EnumRecords of the list.
  const int list_runs = contacts >= 100000 ? 5 : 7;
  const double list_s = Median(list_runs, [&] {
    copied.count = 0;
    if (driver->EnumRecords(static_cast<ULONG>(members), &list_id, &qarn::bench::CopyRecord,
                            reinterpret_cast<LONG_PTR>(&copied)) != PB_OK) {
      Die("EnumRecords of the list");
    }
  });
  if (copied.count != members) Die("EnumRecords of the list delivered " + std::to_string(copied.count));
  {
    const int last = ContactOf(copied.last.get());
    if (std::find(member_numbers.begin(), member_numbers.end(), last) == member_numbers.end()) {
      Die("EnumRecords of the list delivered contact " + std::to_string(last) + ", no member");
    }
    CheckContact(copied.last.get(), last, "EnumRecords of the list");
  }
  sqlite3_stmt* of_list = plain.Prepare(
      "SELECT c.* FROM members m JOIN contacts c ON c.id = m.member WHERE m.list = ? "
      "ORDER BY m.seq");
  long plain_members = 0;
  const double plain_list_s = Median(list_runs, [&] {
    plain_members = 0;
    sqlite3_bind_int(of_list, 1, 0);
    while (sqlite3_step(of_list) == SQLITE_ROW) {
      FillFromRow(of_list, 1, record.get());
      std::memcpy(sink.get(), record.get(), sizeof(tagRecordDataFile));
      ++plain_members;
    }
    sqlite3_reset(of_list);
  });
  sqlite3_finalize(of_list);
  if (plain_members != members) Die("plain list enumeration");
  CheckContact(sink.get(), member_numbers.back(), "plain list enumeration");
  Report({"EnumRecords (list of " + std::to_string(members) + "), per member", contacts,
          list_s / members, plain_list_s / members, "us"});

  // ReadRecord by index at random positions: each call finds the position, then reads.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> position(0, contacts - 1);
  const int reads = 1000;
  std::vector<ULONG> indices;
  for (int i = 0; i < reads; ++i) indices.push_back(static_cast<ULONG>(position(rng)));
  const double read_s = Median(runs, [&] {
    for (ULONG index : indices) {
      _PB_ENTRY_ID entry{};
      SELECTION selection;
      if (driver->ReadRecord(&root, &entry, index, record.get(), &selection, nullptr,
                             nullptr) != PB_OK) {
        Die("ReadRecord");
      }
    }
  }) / reads;
  CheckContact(record.get(), ContactOf(record.get()), "ReadRecord by index");
  // Plain SQLite, each read its own statement run: by key, and by position (OFFSET).
  const double key_s = Median(runs, [&] {
    for (ULONG index : indices) {
      sqlite3_bind_int64(by_key, 1, index);
      if (sqlite3_step(by_key) != SQLITE_ROW) Die("by key");
      FillFromRow(by_key, 1, record.get());
      sqlite3_reset(by_key);
    }
  }) / reads;
  sqlite3_stmt* by_offset = plain.Prepare("SELECT * FROM contacts ORDER BY id LIMIT 1 OFFSET ?");
  const int offset_reads = std::min(reads, contacts >= 10000 ? 200 : reads);
  const double offset_s = Median(runs, [&] {
    for (int i = 0; i < offset_reads; ++i) {
      sqlite3_bind_int64(by_offset, 1, indices[static_cast<size_t>(i)]);
      if (sqlite3_step(by_offset) != SQLITE_ROW) Die("by offset");
      FillFromRow(by_offset, 1, record.get());
      sqlite3_reset(by_offset);
    }
  }) / offset_reads;
  sqlite3_finalize(by_offset);
  Report({"ReadRecord by index vs SQLite by key", contacts, read_s, key_s, "us"});
  Report({"ReadRecord by index vs SQLite OFFSET", contacts, read_s, offset_s, "us"});

  // ReadRecord by identifier, the same contacts: the driver's entry identifier against the
  // row's key.
  std::vector<_PB_ENTRY_ID> entries;
  for (ULONG n : indices) entries.push_back(HostId(ids[n]));
  const double by_id_s = Median(runs, [&] {
    for (size_t i = 0; i < entries.size(); ++i) {
      _PB_ENTRY_ID entry = entries[i];
      SELECTION selection;
      if (driver->ReadRecord(&root, &entry, 0, record.get(), &selection, nullptr, nullptr) !=
          PB_OK) {
        Die("ReadRecord by identifier");
      }
    }
  }) / reads;
  CheckContact(record.get(), static_cast<int>(indices.back()), "ReadRecord by identifier");
  const double plain_by_id_s = Median(runs, [&] {
    for (ULONG n : indices) {
      sqlite3_bind_int64(by_key, 1, n);
      if (sqlite3_step(by_key) != SQLITE_ROW) Die("by key");
      FillFromRow(by_key, 1, record.get());
      sqlite3_reset(by_key);
    }
  }) / reads;
  sqlite3_finalize(by_key);
  Report({"ReadRecord by id vs SQLite by key", contacts, by_id_s, plain_by_id_s, "us"});

  // GetFolderRecordCount of the root against count(*).
  ULONG counted = 0;
  const double count_s = Median(runs, [&] {
    counted = 0;
    if (driver->GetFolderRecordCount(&root, &counted) != PB_OK) Die("GetFolderRecordCount");
  });
  if (counted != static_cast<ULONG>(contacts)) Die("GetFolderRecordCount: " + std::to_string(counted));
  sqlite3_stmt* count_all = plain.Prepare("SELECT count(*) FROM contacts");
  sqlite3_int64 plain_count = 0;
  const double plain_count_s = Median(runs, [&] {
    if (sqlite3_step(count_all) != SQLITE_ROW) Die("count(*)");
    plain_count = sqlite3_column_int64(count_all, 0);
    sqlite3_reset(count_all);
  });
  sqlite3_finalize(count_all);
  if (plain_count != contacts) Die("count(*)");
  Report({"GetFolderRecordCount (root)", contacts, count_s, plain_count_s, "us"});
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    else Die(std::string("unknown argument ") + argv[i]);
  }
  const char* large = std::getenv("QARN_BENCH_LARGE");
  // Static, so that a run stopped by Die (std::exit) still removes its books.
  static qarn::test::TestHost host(qarn::test::DefaultSettings(5));
  qarn::bench::ReadDriverMapping(host);

  std::printf("# records: driver over libwab32 vs plain SQLite, medians\n");
  std::printf("# books in %s; load average at start: %s\n", host.dir().path().c_str(),
              LoadAverage().c_str());
  std::vector<int> contact_sizes = quick ? std::vector<int>{200} : std::vector<int>{1000, 10000};
  if (!quick && large != nullptr && std::strcmp(large, "1") == 0) contact_sizes.push_back(100000);
  static StagingDir staging;
  for (int contacts : contact_sizes) {
    BenchRecords(host, staging, contacts, std::min(contacts, quick ? 100 : 1000));
  }
  std::printf("# load average at the end: %s\n", LoadAverage().c_str());
  return 0;
}
