// Writing through the driver, beside plain SQLite making the same writes with the same
// durability (WAL, synchronous=FULL, one commit wherever the driver's address book commits)
// in the same run. Every contact is the shared one of bench_support.h: 48 text fields and two
// dates. Per book of n contacts (n = 1,000 and 10,000):
//   CreateRecord/root          n contacts into the root, each on its own (the whole record
//                              in one commit);
//   UpdateRecord               the same contacts again, a second version (one commit each);
//   CreateRecord/list@n        m = 1,000 new contacts into a list of a book of n (the commit
//                              of the root, then the membership: two commits);
// and in the book of 10,000 only:
//   MoveRecord/list->list@n    m contacts from one list to another (the membership removed,
//                              then added: two commits);
//   EmptyFolder/list@n         a list of m members: every member read, then each membership
//                              removed on its own (one commit each). The contacts stay in
//                              the book: from a list the driver removes memberships only.
//                              Three rounds, the list filled again between them;
//   EmptyFolder/root           the root of n contacts: every contact read, then each deleted
//                              on its own with its memberships (one commit each).
// The m contacts made into a list are deleted again (untimed) before the list and the root
// are emptied, so that those run on a book of exactly n contacts.
//
// The driver is loaded as a host loads it. Each operation is timed on its own, the driver's
// and SQLite's in turn, so that both meet the same disk; EmptyFolder is one operation over the
// whole folder and is timed per round. One line per workload:
//   name  n  driver-mean  sqlite-mean  ratio  driver-median  sqlite-median  ratio
// in microseconds per operation (per contact or member for EmptyFolder), ratio = driver /
// SQLite; "-" where a workload has too few rounds for a median.
//
//   writing_bench [--quick]     --quick: books of 200 and 1,000, m = 200, for a smoke run
//
// QARN_BENCH_MARKS=1 writes "begin NAME" and "end NAME" to stderr around each workload, so that
// a syscall trace (strace -y) can be cut into workloads.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/engine/host.h"
#include "src/host/engine.h"
#include "tests/support/host/test_host.h"

namespace {


using qarn::bench::Die;
using qarn::bench::DriverBook;
using qarn::bench::FieldValue;
using qarn::bench::Seconds;
using qarn::bench::FillRecord;
using qarn::bench::kTextCount;
using qarn::bench::kTextFields;

void Mark(const char* what, const std::string& name) {
  static const bool on = std::getenv("QARN_BENCH_MARKS") != nullptr;
  if (on) std::fprintf(stderr, "%s %s\n", what, name.c_str());  // stderr: one write each
}

// Seconds per timed operation (or per round of EmptyFolder).
struct Samples {
  std::vector<double> each;

  void Add(double seconds) { each.push_back(seconds); }
  double Sum() const {
    double sum = 0;
    for (double s : each) sum += s;
    return sum;
  }
  double Median() const {
    std::vector<double> sorted = each;
    std::sort(sorted.begin(), sorted.end());
    const size_t k = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[k] : (sorted[k - 1] + sorted[k]) / 2;
  }
};

// `units` contacts per sample: 1 for a single operation, the folder's size for EmptyFolder.
void Report(const std::string& name, int n, const Samples& driver, const Samples& plain,
            int units = 1) {
  const double count = static_cast<double>(driver.each.size()) * units;
  const double mean_driver = driver.Sum() / count * 1e6;
  const double mean_plain = plain.Sum() / count * 1e6;
  std::printf("%-28s %7d  %10.1f  %10.1f  %6.2f", name.c_str(), n, mean_driver, mean_plain,
              mean_driver / mean_plain);
  if (driver.each.size() >= 3 && plain.each.size() >= 3) {
    const double median_driver = driver.Median() / units * 1e6;
    const double median_plain = plain.Median() / units * 1e6;
    std::printf("  %10.1f  %10.1f  %6.2f\n", median_driver, median_plain,
                median_driver / median_plain);
  } else {
    std::printf("  %10s  %10s  %6s\n", "-", "-", "-");
  }
  std::fflush(stdout);
}

// ---- Plain SQLite: one row per contact, the same values ----

// What plain SQLite writes for version `version` of contact `record`: the display name the
// driver makes (the host's full name), the 48 texts and the two dates. Made outside the timed
// part, as the host record of the driver is.
struct PlainContact {
  std::string display;
  std::vector<std::string> texts;
  int birthday = 0;
  int anniversary = 0;
};

PlainContact PlainValues(int record, int version) {
  PlainContact c;
  tagRecordDataFile r;
  FillRecord(&r, record, version);
  char name[128] = {};
  GetFullName(&r, name, 1, 1, 1, 1);
  name[sizeof name - 1] = '\0';
  c.display = name;
  c.texts.reserve(kTextCount);
  for (int field : kTextFields) c.texts.push_back(FieldValue(record, field, version));
  c.birthday = qarn::bench::BirthdayOf(record);
  c.anniversary = qarn::bench::AnniversaryOf(record);
  return c;
}

class PlainStore {
 public:
  explicit PlainStore(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("sqlite3_open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    std::string columns;
    std::string sets;
    for (int field : kTextFields) {
      columns += ", f" + std::to_string(field) + " TEXT";
      sets += ", f" + std::to_string(field) + " = ?";
    }
    // The leanest layout for these rows, so that the limit writes no page the work does not
    // need: no AUTOINCREMENT (its sqlite_sequence row is one more page per insert), and the
    // memberships keyed by (list, member) with one index by member, as the book keeps them.
    Exec("CREATE TABLE contacts(id INTEGER PRIMARY KEY, display TEXT, email TEXT" + columns +
         ", birthday INTEGER, anniversary INTEGER)");
    Exec("CREATE TABLE lists(id INTEGER PRIMARY KEY, name TEXT, kind INTEGER)");
    Exec("CREATE TABLE members(list INTEGER NOT NULL, member INTEGER NOT NULL, seq INTEGER,"
         " PRIMARY KEY(list, member)) WITHOUT ROWID");
    Exec("CREATE INDEX members_by_member ON members(member)");
    insert_ = Prepare("INSERT INTO contacts(display, email) VALUES(?, ?)");
    update_ = Prepare("UPDATE contacts SET display = ?, birthday = ?, anniversary = ?" + sets +
                      " WHERE id = ?");
    read_ = Prepare("SELECT * FROM contacts WHERE id = ?");
    remove_ = Prepare("DELETE FROM contacts WHERE id = ?");
    remove_memberships_ = Prepare("DELETE FROM members WHERE member = ?");
    leave_ = Prepare("DELETE FROM members WHERE list = ? AND member = ?");
    join_ = Prepare("INSERT INTO members(list, member, seq) VALUES(?, ?, ?)");
    list_members_ = Prepare("SELECT member FROM members WHERE list = ? ORDER BY seq");
  }
  ~PlainStore() {
    for (sqlite3_stmt* s : {insert_, update_, read_, remove_, remove_memberships_, leave_, join_,
                            list_members_}) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db_);
  }
  PlainStore(const PlainStore&) = delete;
  PlainStore& operator=(const PlainStore&) = delete;

  void Exec(const std::string& sql) { qarn::bench::SqlExec(db_, sql); }
  sqlite3_stmt* Prepare(const std::string& sql) { return qarn::bench::SqlPrepare(db_, sql); }
  static void Done(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) Die("statement");
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }

  // The driver's CreateRecord into the root: the whole contact in one commit.
  sqlite3_int64 Create(const PlainContact& c) {
    Exec("BEGIN IMMEDIATE");
    sqlite3_bind_text(insert_, 1, c.display.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, "no-address@qarnoe.invalid", -1, SQLITE_STATIC);
    Done(insert_);
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
    SetValues(id, c);
    Exec("COMMIT");
    return id;
  }
  // Into a list: the commit of the root, then the membership in a second.
  sqlite3_int64 CreateInList(const PlainContact& c, sqlite3_int64 list) {
    const sqlite3_int64 id = Create(c);
    Join(list, id);
    return id;
  }
  void Update(sqlite3_int64 id, const PlainContact& c) {
    Exec("BEGIN IMMEDIATE");
    SetValues(id, c);
    Exec("COMMIT");
  }
  void SetValues(sqlite3_int64 id, const PlainContact& c) {
    sqlite3_bind_text(update_, 1, c.display.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(update_, 2, c.birthday);
    sqlite3_bind_int(update_, 3, c.anniversary);
    for (int i = 0; i < kTextCount; ++i) {
      sqlite3_bind_text(update_, 4 + i, c.texts[i].c_str(), -1, SQLITE_STATIC);
    }
    sqlite3_bind_int64(update_, 4 + kTextCount, id);
    Done(update_);
  }
  sqlite3_int64 NewList(const std::string& name) {
    sqlite3_stmt* s = Prepare("INSERT INTO lists(name, kind) VALUES(?, 1)");
    sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) Die("new list");
    sqlite3_finalize(s);
    return sqlite3_last_insert_rowid(db_);
  }
  void Join(sqlite3_int64 list, sqlite3_int64 member) {
    Exec("BEGIN IMMEDIATE");
    sqlite3_bind_int64(join_, 1, list);
    sqlite3_bind_int64(join_, 2, member);
    sqlite3_bind_int64(join_, 3, ++last_seq_);  // the order of the list
    Done(join_);
    Exec("COMMIT");
  }
  void Leave(sqlite3_int64 list, sqlite3_int64 member) {
    Exec("BEGIN IMMEDIATE");
    sqlite3_bind_int64(leave_, 1, list);
    sqlite3_bind_int64(leave_, 2, member);
    Done(leave_);
    Exec("COMMIT");
  }
  // The driver's MoveRecord between lists: the membership removed (committed), then added.
  void Move(sqlite3_int64 member, sqlite3_int64 from, sqlite3_int64 to) {
    Leave(from, member);
    Join(to, member);
  }
  // A contact deleted with its memberships, in one commit (the book's DeleteEntries).
  void Delete(sqlite3_int64 id) {
    Exec("BEGIN IMMEDIATE");
    sqlite3_bind_int64(remove_memberships_, 1, id);
    Done(remove_memberships_);
    sqlite3_bind_int64(remove_, 1, id);
    Done(remove_);
    Exec("COMMIT");
  }
  void Read(sqlite3_int64 id) {
    sqlite3_bind_int64(read_, 1, id);
    if (sqlite3_step(read_) != SQLITE_ROW) Die("read");
    sqlite3_reset(read_);
  }
  // The driver's EmptyFolder of the root: every contact read, then each deleted on its own.
  size_t EmptyRoot() {
    std::vector<sqlite3_int64> ids;
    sqlite3_stmt* all = Prepare("SELECT id FROM contacts ORDER BY id");
    while (sqlite3_step(all) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(all, 0));
    sqlite3_finalize(all);
    for (sqlite3_int64 id : ids) Read(id);
    for (sqlite3_int64 id : ids) Delete(id);
    return ids.size();
  }
  // The driver's EmptyFolder of a list: every member read, then each membership removed on
  // its own; the contacts stay.
  size_t EmptyList(sqlite3_int64 list) {
    std::vector<sqlite3_int64> ids;
    sqlite3_bind_int64(list_members_, 1, list);
    while (sqlite3_step(list_members_) == SQLITE_ROW) {
      ids.push_back(sqlite3_column_int64(list_members_, 0));
    }
    sqlite3_reset(list_members_);
    for (sqlite3_int64 id : ids) Read(id);
    for (sqlite3_int64 id : ids) Leave(list, id);
    return ids.size();
  }
  int64_t Count(const std::string& sql) {
    sqlite3_stmt* s = Prepare(sql);
    if (sqlite3_step(s) != SQLITE_ROW) Die(sql);
    const int64_t n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* read_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* remove_memberships_ = nullptr;
  sqlite3_stmt* leave_ = nullptr;
  sqlite3_stmt* join_ = nullptr;
  sqlite3_stmt* list_members_ = nullptr;
  sqlite3_int64 last_seq_ = 0;
};

// ---- The workloads ----

struct Books {
  DriverBook& driver;
  PlainStore& plain;
  std::vector<_PB_ENTRY_ID> ids;       // the driver's contacts in the root, by record number
  std::vector<sqlite3_int64> rows;     // plain SQLite's, the same
};

_PB_ENTRY_ID NewList(DriverBook& book, const char* name) {
  _PB_ENTRY_ID root{};
  _PB_ENTRY_ID list{};
  std::string text = name;
  if (book->CreateFolder(&root, FOLDER_GENERIC, text.data(), &list) != PB_OK) Die("CreateFolder");
  return list;
}

ULONG DriverCount(DriverBook& book, _PB_ENTRY_ID* folder) {
  ULONG count = 0;
  if (book->GetFolderRecordCount(folder, &count) != PB_OK) Die("GetFolderRecordCount");
  return count;
}

void CreateInRoot(Books& b, int n, const std::string& name) {
  Samples driver, plain;
  tagRecordDataFile record;
  _PB_ENTRY_ID root{};
  b.ids.resize(n);
  b.rows.resize(n);
  Mark("begin", name);
  for (int i = 0; i < n; ++i) {
    FillRecord(&record, i, 1);
    driver.Add(Seconds([&] {
      if (b.driver->CreateRecord(&root, &record, &b.ids[i], nullptr) != PB_OK) {
        Die("CreateRecord");
      }
    }));
    const PlainContact c = PlainValues(i, 1);
    plain.Add(Seconds([&] { b.rows[i] = b.plain.Create(c); }));
  }
  Mark("end", name);
  Report(name, n, driver, plain);
}

void UpdateAll(Books& b, int n, const std::string& name) {
  Samples driver, plain;
  tagRecordDataFile record;
  _PB_ENTRY_ID root{};
  Mark("begin", name);
  for (int i = 0; i < n; ++i) {
    FillRecord(&record, i, 2);
    driver.Add(Seconds([&] {
      if (b.driver->UpdateRecord(&root, &b.ids[i], &record, nullptr) != PB_OK) {
        Die("UpdateRecord");
      }
    }));
    const PlainContact c = PlainValues(i, 2);
    plain.Add(Seconds([&] { b.plain.Update(b.rows[i], c); }));
  }
  Mark("end", name);
  Report(name, n, driver, plain);
}

// m new contacts (record numbers from `first`) into a new list; then deleted again, untimed,
// so that the book holds what it held before.
void CreateInList(Books& b, int first, int m, const std::string& name) {
  _PB_ENTRY_ID list = NewList(b.driver, "made into");
  const sqlite3_int64 plain_list = b.plain.NewList("made into");
  std::vector<_PB_ENTRY_ID> ids(m);
  std::vector<sqlite3_int64> rows(m);
  Samples driver, plain;
  tagRecordDataFile record;
  Mark("begin", name);
  for (int i = 0; i < m; ++i) {
    FillRecord(&record, first + i, 1);
    driver.Add(Seconds([&] {
      if (b.driver->CreateRecord(&list, &record, &ids[i], nullptr) != PB_OK) {
        Die("CreateRecord into a list");
      }
    }));
    const PlainContact c = PlainValues(first + i, 1);
    plain.Add(Seconds([&] { rows[i] = b.plain.CreateInList(c, plain_list); }));
  }
  Mark("end", name);
  Report(name, m, driver, plain);
  if (DriverCount(b.driver, &list) != static_cast<ULONG>(m) ||
      b.plain.Count("SELECT count(*) FROM members WHERE list = " +
                    std::to_string(plain_list)) != m) {
    Die("the list does not hold the contacts made into it");
  }

  _PB_ENTRY_ID root{};
  for (int i = 0; i < m; ++i) {
    if (b.driver->DeleteRecord(&root, &ids[i]) != PB_OK) Die("DeleteRecord");
    b.plain.Delete(rows[i]);
  }
}

// m contacts of the root into list A (untimed), then moved to list B. Returns B's lists.
std::pair<_PB_ENTRY_ID, sqlite3_int64> MoveBetweenLists(Books& b, int m,
                                                        const std::string& name) {
  _PB_ENTRY_ID list_a = NewList(b.driver, "A");
  _PB_ENTRY_ID list_b = NewList(b.driver, "B");
  const sqlite3_int64 plain_a = b.plain.NewList("A");
  const sqlite3_int64 plain_b = b.plain.NewList("B");
  _PB_ENTRY_ID root{};
  for (int i = 0; i < m; ++i) {
    if (b.driver->CopyRecord(&b.ids[i], &root, &list_a) != PB_OK) Die("CopyRecord");
    b.plain.Join(plain_a, b.rows[i]);
  }
  Samples driver, plain;
  Mark("begin", name);
  for (int i = 0; i < m; ++i) {
    driver.Add(Seconds([&] {
      if (b.driver->MoveRecord(&b.ids[i], &list_a, &list_b) != PB_OK) Die("MoveRecord");
    }));
    plain.Add(Seconds([&] { b.plain.Move(b.rows[i], plain_a, plain_b); }));
  }
  Mark("end", name);
  Report(name, m, driver, plain);
  return {list_b, plain_b};
}

// `rounds` times: the list emptied by each side, then filled again (untimed) with the same
// m contacts of the root.
void EmptyList(Books& b, _PB_ENTRY_ID list, sqlite3_int64 plain_list, int m, int rounds,
               const std::string& name) {
  _PB_ENTRY_ID root{};
  const ULONG book_before = DriverCount(b.driver, &root);
  Samples driver, plain;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) {
      for (int i = 0; i < m; ++i) {
        if (b.driver->CopyRecord(&b.ids[i], &root, &list) != PB_OK) Die("CopyRecord");
        b.plain.Join(plain_list, b.rows[i]);
      }
    }
    if (DriverCount(b.driver, &list) != static_cast<ULONG>(m)) Die("the list is not full");
    Mark("begin", name);
    driver.Add(Seconds([&] {
      if (b.driver->EmptyFolder(&list) != PB_OK) Die("EmptyFolder of a list");
    }));
    size_t removed = 0;
    plain.Add(Seconds([&] { removed = b.plain.EmptyList(plain_list); }));
    Mark("end", name);
    if (removed != static_cast<size_t>(m)) Die("plain list not emptied");
    if (DriverCount(b.driver, &list) != 0) Die("list not emptied");
    if (DriverCount(b.driver, &root) != book_before) Die("emptying a list changed the book");
  }
  Report(name, m, driver, plain, m);
}

void EmptyRoot(Books& b, int n, const std::string& name) {
  _PB_ENTRY_ID root{};
  if (DriverCount(b.driver, &root) != static_cast<ULONG>(n)) Die("the root does not hold n");
  Samples driver, plain;
  Mark("begin", name);
  driver.Add(Seconds([&] {
    if (b.driver->EmptyFolder(&root) != PB_OK) Die("EmptyFolder");
  }));
  size_t removed = 0;
  plain.Add(Seconds([&] { removed = b.plain.EmptyRoot(); }));
  Mark("end", name);
  if (DriverCount(b.driver, &root) != 0) Die("not emptied");
  if (removed != static_cast<size_t>(n)) Die("plain store not emptied");
  Report(name, n, driver, plain, n);
}

// A fresh book of each store with n contacts; m more into a list; in the large book also the
// moves and the emptying.
void RunBook(qarn::test::TestHost& host, int n, int m, bool large) {
  const std::string tag = std::to_string(n);
  DriverBook driver(host, "book" + tag + ".wab");
  PlainStore plain(host.dir().File("book" + tag + ".sqlite"));
  Books b{driver, plain, {}, {}};
  CreateInRoot(b, n, "CreateRecord/root");
  UpdateAll(b, n, "UpdateRecord");
  CreateInList(b, n, m, "CreateRecord/list@" + tag);
  if (!large) return;
  const auto [list, plain_list] = MoveBetweenLists(b, m, "MoveRecord/list->list@" + tag);
  EmptyList(b, list, plain_list, m, 3, "EmptyFolder/list@" + tag);
  EmptyRoot(b, n, "EmptyFolder/root");
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  qarn::test::TestHost host;
  std::printf("%-28s %7s  %10s  %10s  %6s  %10s  %10s  %6s\n", "operation", "n", "drv_mean",
              "sql_mean", "ratio", "drv_median", "sql_median", "ratio");
  const int small = quick ? 200 : 1000;
  const int large = quick ? 1000 : 10000;
  const int m = quick ? 200 : 1000;
  RunBook(host, small, m, false);
  RunBook(host, large, m, true);
  return 0;
}
