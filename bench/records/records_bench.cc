// Reading records through the driver, beside plain SQLite reading the same data in the same run,
// on books of 1,000 and 10,000 contacts (QARN_BENCH_LARGE=1 adds 100,000; --quick: 200). Each
// book holds, among its contacts, a list after every hundredth contact (holding the ten before
// it) and a list of 1,000 members spread over the book (--quick: 100). Workloads:
//   ReadRecord/index/cold   a process of its own loads the driver, opens the book (not timed)
//                           and reads the contact at a random position: the first read after
//                           an open; beside plain SQLite's first read by key in a new process;
//   ReadRecord/index/warm   reads at random positions drawn anew for every run (1,000 a run),
//                           each call finding the position, then reading; beside plain by key,
//                           and beside LIMIT 1 OFFSET k (200 a run from 10,000 contacts up);
//   ReadRecord/id/cold, /warm   the same by the contact's entry identifier, beside plain by key;
//   EnumRecords/root/cold, /warm   every contact to a callback copying the record, per contact,
//                           beside one SELECT over the rows filled into host records;
//   EnumRecords/list/warm   the list of 1,000 members, per member, beside the members joined;
//   GetFolderRecordCount/cold, /warm   the root, beside count(*) answered from an index.
// Every contact is the benchmarks' shared one (bench_support.h): 48 texts and two dates, the
// books written through the address-book library alone with each value under the tag the
// driver reads it from; a contact read back through the driver must carry all 50 values, and
// the contact a position or an identifier names is checked on both sides. Figures are medians
// with their spread over the runs; each run times the driver and SQLite on the same positions,
// and the ratio is taken within the run.
//
//   records_bench [--quick]
//   QARN_BENCH_SEED: the random draws; QARN_BENCH_STAGING: where books are built (library_book.h)
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/child_run.h"
#include "bench/library_book.h"

namespace {

using qarn::bench::CheckContact;
using qarn::bench::ChildNumber;
using qarn::bench::ContactOf;
using qarn::bench::Die;
using qarn::bench::DriverBook;
using qarn::bench::FieldSizes;
using qarn::bench::HostId;
using qarn::bench::kTextCount;
using qarn::bench::kTextFields;
using qarn::bench::Seconds;

// ---- Plain SQLite holding the same data ----

class PlainStore {
 public:
  // Opens an existing store (create = false) or makes the tables of a new one.
  PlainStore(const std::string& path, bool create) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("sqlite3_open " + path);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    if (!create) return;
    qarn::bench::CreatePlainContacts(db_);
    Exec("CREATE TABLE lists(id INTEGER PRIMARY KEY, name TEXT, kind INTEGER)");
    Exec("CREATE TABLE members(list INTEGER NOT NULL, member INTEGER NOT NULL, seq INTEGER,"
         " PRIMARY KEY(list, member)) WITHOUT ROWID");
    Exec("CREATE INDEX members_by_member ON members(member)");
  }
  ~PlainStore() { sqlite3_close(db_); }
  PlainStore(const PlainStore&) = delete;
  PlainStore& operator=(const PlainStore&) = delete;

  void Exec(const std::string& sql) { qarn::bench::SqlExec(db_, sql); }
  sqlite3_stmt* Prepare(const std::string& sql) { return qarn::bench::SqlPrepare(db_, sql); }

  // The contacts and every list with its members, in one commit.
  void Fill(int contacts, const std::vector<std::vector<int>>& lists) {
    Exec("BEGIN IMMEDIATE");
    qarn::bench::InsertPlainContacts(db_, contacts);
    sqlite3_stmt* add_list = Prepare("INSERT INTO lists VALUES(?, ?, 3)");
    sqlite3_stmt* add = Prepare("INSERT INTO members VALUES(?, ?, ?)");
    long seq = 0;
    for (size_t l = 0; l < lists.size(); ++l) {
      sqlite3_bind_int64(add_list, 1, static_cast<sqlite3_int64>(l));
      sqlite3_bind_text(add_list, 2, "a list", -1, SQLITE_STATIC);
      if (sqlite3_step(add_list) != SQLITE_DONE) Die("insert list");
      sqlite3_reset(add_list);
      for (int m : lists[l]) {
        sqlite3_bind_int64(add, 1, static_cast<sqlite3_int64>(l));
        sqlite3_bind_int(add, 2, m);
        sqlite3_bind_int64(add, 3, ++seq);
        if (sqlite3_step(add) != SQLITE_DONE) Die("insert member");
        sqlite3_reset(add);
      }
    }
    sqlite3_finalize(add_list);
    sqlite3_finalize(add);
    Exec("COMMIT");
  }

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

// Plain SQLite's reads, each statement prepared once.
class PlainReads {
 public:
  explicit PlainReads(PlainStore& store)
      : by_key_(store.Prepare("SELECT * FROM contacts WHERE id = ?")),
        by_offset_(store.Prepare("SELECT * FROM contacts ORDER BY id LIMIT 1 OFFSET ?")),
        all_(store.Prepare("SELECT * FROM contacts ORDER BY id")),
        of_list_(store.Prepare("SELECT c.* FROM members m JOIN contacts c ON c.id = m.member "
                               "WHERE m.list = ? ORDER BY m.seq")),
        count_(store.Prepare("SELECT count(*) FROM contacts")) {
    // The count must come from an index, the cheapest answer SQLite has.
    sqlite3_stmt* plan = store.Prepare("EXPLAIN QUERY PLAN SELECT count(*) FROM contacts");
    std::string detail;
    while (sqlite3_step(plan) == SQLITE_ROW) {
      detail += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
    }
    sqlite3_finalize(plan);
    if (detail.find("COVERING INDEX") == std::string::npos) {
      Die("plain count(*) is not answered from an index: " + detail);
    }
  }
  ~PlainReads() {
    for (sqlite3_stmt* s : {by_key_, by_offset_, all_, of_list_, count_}) sqlite3_finalize(s);
  }
  PlainReads(const PlainReads&) = delete;
  PlainReads& operator=(const PlainReads&) = delete;

  // The contact number read back.
  int ByKey(sqlite3_int64 key, tagRecordDataFile* record) { return One(by_key_, key, record); }
  int ByOffset(sqlite3_int64 offset, tagRecordDataFile* record) {
    return One(by_offset_, offset, record);
  }
  // Rows delivered; the last one is left in *sink.
  long All(tagRecordDataFile* record, tagRecordDataFile* sink) { return Rows(all_, record, sink); }
  long OfList(sqlite3_int64 list, tagRecordDataFile* record, tagRecordDataFile* sink) {
    sqlite3_bind_int64(of_list_, 1, list);
    return Rows(of_list_, record, sink);
  }
  sqlite3_int64 Count() {
    if (sqlite3_step(count_) != SQLITE_ROW) Die("count(*)");
    const sqlite3_int64 n = sqlite3_column_int64(count_, 0);
    sqlite3_reset(count_);
    return n;
  }

 private:
  static int One(sqlite3_stmt* stmt, sqlite3_int64 value, tagRecordDataFile* record) {
    sqlite3_bind_int64(stmt, 1, value);
    if (sqlite3_step(stmt) != SQLITE_ROW) Die("a plain read found no row");
    FillFromRow(stmt, 1, record);
    const int contact = sqlite3_column_int(stmt, 0);
    sqlite3_reset(stmt);
    return contact;
  }
  static long Rows(sqlite3_stmt* stmt, tagRecordDataFile* record, tagRecordDataFile* sink) {
    long rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      FillFromRow(stmt, 1, record);
      std::memcpy(sink, record, sizeof(tagRecordDataFile));
      ++rows;
    }
    sqlite3_reset(stmt);
    return rows;
  }

  sqlite3_stmt* by_key_;
  sqlite3_stmt* by_offset_;
  sqlite3_stmt* all_;
  sqlite3_stmt* of_list_;
  sqlite3_stmt* count_;
};

// ---- The driver's reads ----

// The contact at `position` of the root (an empty identifier: the position is looked up).
int DriverReadAt(DriverBook& driver, ULONG position, tagRecordDataFile* record) {
  _PB_ENTRY_ID root{};
  _PB_ENTRY_ID entry{};
  SELECTION selection;
  if (driver->ReadRecord(&root, &entry, position, record, &selection, nullptr, nullptr) != PB_OK) {
    Die("ReadRecord at " + std::to_string(position));
  }
  return ContactOf(record);
}

int DriverReadId(DriverBook& driver, _PB_ENTRY_ID entry, tagRecordDataFile* record) {
  _PB_ENTRY_ID root{};
  SELECTION selection;
  if (driver->ReadRecord(&root, &entry, 0, record, &selection, nullptr, nullptr) != PB_OK) {
    Die("ReadRecord by identifier");
  }
  return ContactOf(record);
}

long DriverEnum(DriverBook& driver, _PB_ENTRY_ID folder, ULONG count,
                qarn::bench::CopiedRecords& copied) {
  copied.count = 0;
  if (driver->EnumRecords(count, &folder, &qarn::bench::CopyRecord,
                          reinterpret_cast<LONG_PTR>(&copied)) != PB_OK) {
    Die("EnumRecords");
  }
  return copied.count;
}

ULONG DriverCount(DriverBook& driver) {
  _PB_ENTRY_ID root{};
  ULONG counted = 0;
  if (driver->GetFolderRecordCount(&root, &counted) != PB_OK) Die("GetFolderRecordCount");
  return counted;
}

std::string Hex(const std::vector<BYTE>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (BYTE b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::vector<BYTE> FromHex(const std::string& text) {
  std::vector<BYTE> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<BYTE>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// ---- Timed runs in a process of their own ----

// Prints "open S" (driver loaded and book opened, or sqlite3_open and its pragmas), "first S"
// (the first call) and what it answered.
int Child(int argc, char** argv) {
  if (argc < 4) Die("--child MODE PATH [ARGUMENT]");
  const std::string mode = argv[2];
  const std::string path = argv[3];
  const std::string argument = argc > 4 ? argv[4] : "";
  auto record = std::make_unique<tagRecordDataFile>();
  auto sink = std::make_unique<tagRecordDataFile>();
  if (mode.rfind("driver-", 0) == 0) {
    std::unique_ptr<DriverBook> driver;
    std::printf("open %.9f\n", Seconds([&] { driver = std::make_unique<DriverBook>(path); }));
    long answer = 0;
    double first = 0;
    if (mode == "driver-read-index") {
      const auto position = static_cast<ULONG>(std::stoul(argument));
      first = Seconds([&] { answer = DriverReadAt(*driver, position, record.get()); });
      CheckContact(record.get(), static_cast<int>(answer), "the first read");
    } else if (mode == "driver-read-id") {
      const _PB_ENTRY_ID id = HostId(FromHex(argument));
      first = Seconds([&] { answer = DriverReadId(*driver, id, record.get()); });
      CheckContact(record.get(), static_cast<int>(answer), "the first read");
    } else if (mode == "driver-enum") {
      qarn::bench::CopiedRecords copied;
      first = Seconds([&] {
        answer = DriverEnum(*driver, _PB_ENTRY_ID{}, static_cast<ULONG>(std::stoul(argument)),
                            copied);
      });
    } else if (mode == "driver-count") {
      first = Seconds([&] { answer = static_cast<long>(DriverCount(*driver)); });
    } else {
      Die("unknown timed run " + mode);
    }
    std::printf("first %.9f\nanswer %ld\n", first, answer);
    return 0;
  }
  std::unique_ptr<PlainStore> store;
  std::unique_ptr<PlainReads> reads;
  std::printf("open %.9f\n", Seconds([&] {
                store = std::make_unique<PlainStore>(path, false);
                reads = std::make_unique<PlainReads>(*store);
              }));
  long answer = 0;
  double first = 0;
  if (mode == "plain-read") {
    first = Seconds([&] { answer = reads->ByKey(std::stoll(argument), record.get()); });
  } else if (mode == "plain-enum") {
    first = Seconds([&] { answer = reads->All(record.get(), sink.get()); });
  } else if (mode == "plain-count") {
    first = Seconds([&] { answer = static_cast<long>(reads->Count()); });
  } else {
    Die("unknown timed run " + mode);
  }
  std::printf("first %.9f\nanswer %ld\n", first, answer);
  return 0;
}

// ---- One book ----

struct Book {
  int contacts = 0;
  std::string driver_path;
  std::string plain_path;
  std::vector<std::vector<BYTE>> ids;  // of each contact, by number
  std::vector<BYTE> big_list;
  std::vector<int> big_members;  // contact numbers, in member order
};

Book BuildBook(qarn::test::TestHost& host, const qarn::bench::StagingDir& staging, int contacts,
               int members) {
  Book b;
  b.contacts = contacts;
  const std::string tag = std::to_string(contacts);
  b.driver_path = host.Book("contacts" + tag + ".wab");
  b.plain_path = host.dir().File("contacts" + tag + ".sqlite");
  // Members spread over the whole book, in contact order.
  for (int i = 0; i < members; ++i) {
    b.big_members.push_back(static_cast<int>(static_cast<int64_t>(i) * contacts / members));
  }
  std::vector<std::vector<int>> lists;  // plain SQLite's, the same
  const std::string built = staging.For(b.driver_path);
  const double build_s = Seconds([&] {
    qarn::bench::LibraryBook library(built);
    b.ids.reserve(static_cast<size_t>(contacts));
    for (int n = 0; n < contacts; ++n) {
      b.ids.push_back(library.AddContact(n));
      if (n % 100 != 99) continue;
      std::vector<const std::vector<BYTE>*> group;
      lists.emplace_back();
      for (int k = n - 9; k <= n; ++k) {
        group.push_back(&b.ids[static_cast<size_t>(k)]);
        lists.back().push_back(k);
      }
      library.AddMembers(library.AddList("group " + std::to_string(n / 100)), group);
    }
    b.big_list = library.AddList("a list among the contacts");
    std::vector<const std::vector<BYTE>*> big;
    for (int m : b.big_members) big.push_back(&b.ids[static_cast<size_t>(m)]);
    library.AddMembers(b.big_list, big);
    lists.push_back(b.big_members);
  });
  qarn::bench::MoveBookInto(built, b.driver_path);
  { PlainStore(b.plain_path, true).Fill(contacts, lists); }
  std::printf("# book contacts=%d lists=%zu (one of %d members) built in %.1f s\n", contacts,
              lists.size(), members, build_s);
  std::fflush(stdout);
  return b;
}

struct Runs {
  std::vector<double> ours;
  std::vector<double> limit;
};

// `runs` pairs of timed runs in processes of their own: the driver's with `driver_args`, plain
// SQLite's with `plain_args` (each made for the run), each pair's answers checked by `check`.
using RunArgs = std::function<std::vector<std::string>(int run)>;

Runs ColdRuns(int runs, const RunArgs& driver_args, const RunArgs& plain_args,
              const std::function<void(int run, long driver, long plain)>& check) {
  Runs r;
  for (int i = 0; i < runs; ++i) {
    const std::vector<std::string> ours = driver_args(i), limit = plain_args(i);
    auto driver_run = qarn::bench::RunChild(ours, qarn::bench::RunBudget());
    auto plain_run = qarn::bench::RunChild(limit, qarn::bench::RunBudget());
    if (!driver_run || !plain_run) Die("a first call ran over the budget: " + ours[1]);
    check(i, std::atol((*driver_run)["answer"].c_str()), std::atol((*plain_run)["answer"].c_str()));
    r.ours.push_back(ChildNumber(*driver_run, "first"));
    r.limit.push_back(ChildNumber(*plain_run, "first"));
  }
  return r;
}

void BenchBook(qarn::test::TestHost& host, const qarn::bench::StagingDir& staging, int contacts,
               int members, bool quick, std::mt19937& rng) {
  const Book b = BuildBook(host, staging, contacts, members);
  const int runs = contacts >= 100000 ? 3 : 5;
  const int cold_runs = quick ? 3 : 5;
  const int reads = 1000;
  const int offset_reads = contacts >= 10000 ? 200 : reads;
  std::uniform_int_distribution<int> position(0, contacts - 1);
  auto record = std::make_unique<tagRecordDataFile>();
  auto sink = std::make_unique<tagRecordDataFile>();
  auto same = [](const char* what) {
    return [what](int, long driver, long plain) {
      if (driver != plain) {
        Die(std::string(what) + ": the driver answered " + std::to_string(driver) +
            ", plain SQLite " + std::to_string(plain));
      }
    };
  };

  // The first call after an open, at a position or of an identifier drawn for each run.
  std::vector<int> drawn;
  for (int i = 0; i < cold_runs; ++i) drawn.push_back(position(rng));
  auto plain_read = [&](int i) {
    return std::vector<std::string>{"--child", "plain-read", b.plain_path,
                                    std::to_string(drawn[static_cast<size_t>(i)])};
  };
  Runs cold = ColdRuns(
      cold_runs,
      [&](int i) {
        return std::vector<std::string>{"--child", "driver-read-index", b.driver_path,
                                        std::to_string(drawn[static_cast<size_t>(i)])};
      },
      plain_read, same("the first read at a position"));
  qarn::bench::Report("ReadRecord/index/cold", contacts, cold.ours, cold.limit);
  for (int& d : drawn) d = position(rng);
  cold = ColdRuns(
      cold_runs,
      [&](int i) {
        return std::vector<std::string>{
            "--child", "driver-read-id", b.driver_path,
            Hex(b.ids[static_cast<size_t>(drawn[static_cast<size_t>(i)])])};
      },
      plain_read, same("the first read by identifier"));
  qarn::bench::Report("ReadRecord/id/cold", contacts, cold.ours, cold.limit);
  cold = ColdRuns(
      cold_runs,
      [&](int) {
        return std::vector<std::string>{"--child", "driver-enum", b.driver_path,
                                        std::to_string(contacts)};
      },
      [&](int) { return std::vector<std::string>{"--child", "plain-enum", b.plain_path}; },
      same("the first enumeration"));
  qarn::bench::Report("EnumRecords/root/cold", contacts, cold.ours, cold.limit, contacts);
  cold = ColdRuns(
      cold_runs,
      [&](int) { return std::vector<std::string>{"--child", "driver-count", b.driver_path}; },
      [&](int) { return std::vector<std::string>{"--child", "plain-count", b.plain_path}; },
      same("the first count"));
  qarn::bench::Report("GetFolderRecordCount/cold", contacts, cold.ours, cold.limit);

  DriverBook driver(b.driver_path);
  PlainStore store(b.plain_path, false);
  PlainReads plain(store);
  // The first read after this open was timed above; the runs below are what follows it.
  for (int n : {0, contacts / 2, contacts - 1}) {
    if (DriverReadAt(driver, static_cast<ULONG>(n), record.get()) != n) {
      Die("ReadRecord at " + std::to_string(n) + " read another contact");
    }
    CheckContact(record.get(), n, "the driver");
    if (plain.ByKey(n, record.get()) != n) Die("plain SQLite read another contact");
    CheckContact(record.get(), n, "plain SQLite");
  }

  // Reads at positions drawn anew for each run, the same positions on both sides of a run.
  Runs by_index, by_offset, by_id, by_id_plain;
  std::vector<ULONG> at(static_cast<size_t>(reads));
  int last = 0;
  for (int r = 0; r < runs; ++r) {
    for (ULONG& p : at) p = static_cast<ULONG>(position(rng));
    by_index.ours.push_back(Seconds([&] {
                              for (ULONG p : at) last = DriverReadAt(driver, p, record.get());
                            }) / reads);
    if (last != static_cast<int>(at.back())) Die("a read at a position read another contact");
    by_index.limit.push_back(Seconds([&] {
                               for (ULONG p : at) last = plain.ByKey(p, record.get());
                             }) / reads);
    if (last != static_cast<int>(at.back())) Die("plain read another contact");
    by_offset.ours.push_back(by_index.ours.back());
    by_offset.limit.push_back(Seconds([&] {
                                for (int i = 0; i < offset_reads; ++i) {
                                  last = plain.ByOffset(at[static_cast<size_t>(i)], record.get());
                                }
                              }) / offset_reads);
    if (last != static_cast<int>(at[static_cast<size_t>(offset_reads - 1)])) {
      Die("plain OFFSET read another contact");
    }

    for (ULONG& p : at) p = static_cast<ULONG>(position(rng));
    std::vector<_PB_ENTRY_ID> entries;
    for (ULONG p : at) entries.push_back(HostId(b.ids[p]));
    by_id.ours.push_back(Seconds([&] {
                           for (const _PB_ENTRY_ID& e : entries) {
                             last = DriverReadId(driver, e, record.get());
                           }
                         }) / reads);
    if (last != static_cast<int>(at.back())) Die("a read by identifier read another contact");
    by_id.limit.push_back(Seconds([&] {
                            for (ULONG p : at) last = plain.ByKey(p, record.get());
                          }) / reads);
  }
  CheckContact(record.get(), last, "the reads");
  qarn::bench::Report("ReadRecord/index/warm", contacts, by_index.ours, by_index.limit);
  qarn::bench::Report("ReadRecord/index/warm vs OFFSET", contacts, by_offset.ours,
                      by_offset.limit);
  qarn::bench::Report("ReadRecord/id/warm", contacts, by_id.ours, by_id.limit);

  // Enumerations and counts, the driver's and plain SQLite's runs in turn.
  Runs enum_root, enum_list, count;
  qarn::bench::CopiedRecords copied;
  const _PB_ENTRY_ID list_id = HostId(b.big_list);
  const sqlite3_int64 plain_list = static_cast<sqlite3_int64>(contacts / 100);
  for (int r = 0; r < runs; ++r) {
    long delivered = 0;
    enum_root.ours.push_back(Seconds([&] {
      delivered = DriverEnum(driver, _PB_ENTRY_ID{}, static_cast<ULONG>(contacts), copied);
    }));
    if (delivered != contacts) Die("EnumRecords delivered " + std::to_string(delivered));
    enum_root.limit.push_back(Seconds([&] { delivered = plain.All(record.get(), sink.get()); }));
    if (delivered != contacts) Die("the plain enumeration delivered " + std::to_string(delivered));

    enum_list.ours.push_back(Seconds([&] {
      delivered = DriverEnum(driver, list_id, static_cast<ULONG>(members), copied);
    }));
    if (delivered != members) Die("EnumRecords of the list delivered " + std::to_string(delivered));
    enum_list.limit.push_back(
        Seconds([&] { delivered = plain.OfList(plain_list, record.get(), sink.get()); }));
    if (delivered != members) Die("the plain list delivered " + std::to_string(delivered));

    ULONG counted = 0;
    sqlite3_int64 plain_counted = 0;
    count.ours.push_back(Seconds([&] { counted = DriverCount(driver); }));
    count.limit.push_back(Seconds([&] { plain_counted = plain.Count(); }));
    if (counted != static_cast<ULONG>(contacts) || plain_counted != contacts) {
      Die("the counts are " + std::to_string(counted) + " and " + std::to_string(plain_counted));
    }
  }
  CheckContact(copied.last.get(), b.big_members.back(), "EnumRecords of the list");
  CheckContact(sink.get(), b.big_members.back(), "the plain list");
  qarn::bench::Report("EnumRecords/root/warm", contacts, enum_root.ours, enum_root.limit, contacts);
  qarn::bench::Report("EnumRecords/list/warm", contacts, enum_list.ours, enum_list.limit, members);
  qarn::bench::Report("GetFolderRecordCount/warm", contacts, count.ours, count.limit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--child") == 0) return Child(argc, argv);
  const qarn::bench::Options options = qarn::bench::ParseOptions(argc, argv);
  const bool quick = options.quick;
  const uint32_t seed = options.seed;
  std::mt19937 rng(seed);
  // Static, so that a run stopped by Die (std::exit) still removes its books.
  static qarn::test::TestHost host(qarn::test::DefaultSettings(5));
  static qarn::bench::StagingDir staging;
  qarn::bench::ReadDriverMapping(host);

  std::printf("# records: the driver over libwab32 vs plain SQLite\n");
  std::printf("# books in %s; seed %u (QARN_BENCH_SEED); load average %s\n",
              host.dir().path().c_str(), seed, qarn::bench::LoadAverage().c_str());
  std::vector<int> sizes = quick ? std::vector<int>{200} : std::vector<int>{1000, 10000};
  if (options.large) sizes.push_back(100000);
  for (int contacts : sizes) {
    BenchBook(host, staging, contacts, std::min(contacts, quick ? 100 : 1000), quick, rng);
  }
  std::printf("# load average at the end: %s\n", qarn::bench::LoadAverage().c_str());
  return 0;
}
