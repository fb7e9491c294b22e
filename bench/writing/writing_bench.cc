// Writing through the driver, beside plain SQLite making the same writes with the same
// durability (WAL, synchronous=FULL, one commit wherever the driver's address book commits)
// in the same run:
//   CreateRecord of 1,000 and 10,000 records into the root (each record saved on its own:
//     the new contact's first save, then the update's save: two commits);
//   UpdateRecord of the same records (one commit each);
//   MoveRecord of 1,000 contacts from one list to another (removal, then membership: two
//     commits each);
//   EmptyFolder of the root of 10,000 contacts (every record read, then deleted, one commit
//     per deletion).
// The driver is loaded as a host loads it. Times are wall-clock per operation; the ratio is
// driver / SQLite.
//
//   writing_bench [--quick]     --quick: 200 and 1,000 records, for a smoke run
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/engine/host.h"
#include "src/host/engine.h"
#include "tests/support/host/test_host.h"

namespace {

using Clock = std::chrono::steady_clock;

using qarn::bench::Die;

double Time(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The engine fields the records fill (default mapping), and the birthday.
constexpr int kTextFields[] = {0,  1,  2,  3,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                               18, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 33, 37, 46};
constexpr int kTextCount = static_cast<int>(sizeof(kTextFields) / sizeof(kTextFields[0]));
constexpr int kBirthdayField = 51;

std::string FieldValue(int record, int field, int version) {
  return "v" + std::to_string(version) + " f" + std::to_string(field) + " r" +
         std::to_string(record);
}

void FillRecord(tagRecordDataFile* r, int record, int version) {
  std::memset(r, 0, sizeof *r);
  for (int field : kTextFields) {
    const std::string text = FieldValue(record, field, version);
    char* place = GetRecordFieldOffset(r, field);
    std::snprintf(place, 24, "%s", text.c_str());  // every field holds at least 24 bytes
  }
  const unsigned n = static_cast<unsigned>(record);
  std::snprintf(GetRecordFieldOffset(r, kBirthdayField), 16, "19%02u%02u%02u", n % 100,
                n % 12 + 1, n % 28 + 1);
}

// ---- The driver ----

using qarn::bench::DriverBook;

// ---- Plain SQLite: one row per contact, the same columns ----

class PlainStore {
 public:
  explicit PlainStore(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("sqlite3_open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    std::string columns;
    for (int i = 0; i < kTextCount; ++i) columns += ", f" + std::to_string(i) + " TEXT";
    Exec("CREATE TABLE contacts(id INTEGER PRIMARY KEY AUTOINCREMENT, display TEXT, email TEXT" +
         columns + ", birthday INTEGER)");
    Exec("CREATE TABLE lists(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, kind INTEGER)");
    Exec("CREATE TABLE members(seq INTEGER PRIMARY KEY AUTOINCREMENT, list INTEGER, member "
         "INTEGER)");
    Exec("CREATE INDEX members_by_list ON members(list, member)");
    Exec("CREATE INDEX members_by_member ON members(member)");
    std::string sets;
    for (int i = 0; i < kTextCount; ++i) sets += ", f" + std::to_string(i) + " = ?";
    insert_ = Prepare("INSERT INTO contacts(display, email) VALUES(?, ?)");
    update_ = Prepare("UPDATE contacts SET display = ?, birthday = ?" + sets + " WHERE id = ?");
    read_ = Prepare("SELECT * FROM contacts WHERE id = ?");
    remove_ = Prepare("DELETE FROM contacts WHERE id = ?");
    remove_memberships_ = Prepare("DELETE FROM members WHERE member = ?");
    leave_ = Prepare("DELETE FROM members WHERE list = ? AND member = ?");
    join_ = Prepare("INSERT INTO members(list, member) VALUES(?, ?)");
  }
  ~PlainStore() {
    for (sqlite3_stmt* s :
         {insert_, update_, read_, remove_, remove_memberships_, leave_, join_}) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db_);
  }

  void Exec(const std::string& sql) { qarn::bench::SqlExec(db_, sql); }
  sqlite3_stmt* Prepare(const std::string& sql) { return qarn::bench::SqlPrepare(db_, sql); }
  static void Done(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) Die("statement");
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }

  // The driver's CreateRecord: the contact with its display name and an address, committed;
  // then the whole record, committed.
  sqlite3_int64 Create(int record, int version) {
    Exec("BEGIN IMMEDIATE");
    const std::string display = FieldValue(record, 1, version);
    sqlite3_bind_text(insert_, 1, display.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 2, "no-address@qarnoe.invalid", -1, SQLITE_STATIC);
    Done(insert_);
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
    Exec("COMMIT");
    Update(id, record, version);
    return id;
  }
  void Update(sqlite3_int64 id, int record, int version) {
    Exec("BEGIN IMMEDIATE");
    const std::string display = FieldValue(record, 1, version);
    sqlite3_bind_text(update_, 1, display.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(update_, 2, 19000101 + record);
    for (int i = 0; i < kTextCount; ++i) {
      const std::string text = FieldValue(record, kTextFields[i], version);
      sqlite3_bind_text(update_, 3 + i, text.c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(update_, 3 + kTextCount, id);
    Done(update_);
    Exec("COMMIT");
  }
  sqlite3_int64 NewList(const std::string& name) {
    Exec("INSERT INTO lists(name, kind) VALUES('" + name + "', 1)");  // a constant name
    return sqlite3_last_insert_rowid(db_);
  }
  void Join(sqlite3_int64 list, sqlite3_int64 member) {
    Exec("BEGIN IMMEDIATE");
    sqlite3_bind_int64(join_, 1, list);
    sqlite3_bind_int64(join_, 2, member);
    Done(join_);
    Exec("COMMIT");
  }
  // The driver's MoveRecord between lists: the membership removed (committed), then added.
  void Move(sqlite3_int64 member, sqlite3_int64 from, sqlite3_int64 to) {
    Exec("BEGIN IMMEDIATE");
    sqlite3_bind_int64(leave_, 1, from);
    sqlite3_bind_int64(leave_, 2, member);
    Done(leave_);
    Exec("COMMIT");
    Join(to, member);
  }
  // The driver's EmptyFolder of the root: every record read, then each deleted on its own.
  size_t EmptyRoot() {
    std::vector<sqlite3_int64> ids;
    sqlite3_stmt* all = Prepare("SELECT id FROM contacts ORDER BY id");
    while (sqlite3_step(all) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(all, 0));
    sqlite3_finalize(all);
    for (sqlite3_int64 id : ids) {
      sqlite3_bind_int64(read_, 1, id);
      if (sqlite3_step(read_) != SQLITE_ROW) Die("read");
      sqlite3_reset(read_);
    }
    for (sqlite3_int64 id : ids) {
      Exec("BEGIN IMMEDIATE");
      sqlite3_bind_int64(remove_memberships_, 1, id);
      Done(remove_memberships_);
      sqlite3_bind_int64(remove_, 1, id);
      Done(remove_);
      Exec("COMMIT");
    }
    return ids.size();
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
};

void Report(const char* what, int n, double driver, double plain) {
  std::printf("%-34s %7d  %10.1f  %10.1f  %6.2f\n", what, n, driver / n * 1e6, plain / n * 1e6,
              driver / plain);
  std::fflush(stdout);
}

// Create n records, then update them all, in a fresh book of each store.
void CreateAndUpdate(qarn::test::TestHost& host, int n, bool empty_after, int move_count) {
  const std::string tag = std::to_string(n);
  DriverBook book(host, "create" + tag + ".wab");
  PlainStore plain(host.dir().File("create" + tag + ".sqlite"));
  std::vector<_PB_ENTRY_ID> ids(n);
  std::vector<sqlite3_int64> rows(n);
  tagRecordDataFile record;

  _PB_ENTRY_ID root{};
  const double create_driver = Time([&] {
    for (int i = 0; i < n; ++i) {
      FillRecord(&record, i, 1);
      if (book->CreateRecord(&root, &record, &ids[i], nullptr) != PB_OK) Die("CreateRecord");
    }
  });
  const double create_plain = Time([&] {
    for (int i = 0; i < n; ++i) rows[i] = plain.Create(i, 1);
  });
  Report(("CreateRecord x" + tag).c_str(), n, create_driver, create_plain);

  const double update_driver = Time([&] {
    for (int i = 0; i < n; ++i) {
      FillRecord(&record, i, 2);
      if (book->UpdateRecord(&root, &ids[i], &record, nullptr) != PB_OK) Die("UpdateRecord");
    }
  });
  const double update_plain = Time([&] {
    for (int i = 0; i < n; ++i) plain.Update(rows[i], i, 2);
  });
  Report(("UpdateRecord x" + tag).c_str(), n, update_driver, update_plain);

  if (move_count > 0) {
    // Two lists; the first holds move_count contacts, which then move to the second.
    char name_a[] = "A";
    char name_b[] = "B";
    _PB_ENTRY_ID list_a{}, list_b{};
    if (book->CreateFolder(&root, FOLDER_GENERIC, name_a, &list_a) != PB_OK ||
        book->CreateFolder(&root, FOLDER_GENERIC, name_b, &list_b) != PB_OK) {
      Die("CreateFolder");
    }
    const sqlite3_int64 plain_a = plain.NewList("A");
    const sqlite3_int64 plain_b = plain.NewList("B");
    for (int i = 0; i < move_count; ++i) {
      if (book->CopyRecord(&ids[i], &root, &list_a) != PB_OK) Die("CopyRecord");
      plain.Join(plain_a, rows[i]);
    }
    const double move_driver = Time([&] {
      for (int i = 0; i < move_count; ++i) {
        if (book->MoveRecord(&ids[i], &list_a, &list_b) != PB_OK) Die("MoveRecord");
      }
    });
    const double move_plain = Time([&] {
      for (int i = 0; i < move_count; ++i) plain.Move(rows[i], plain_a, plain_b);
    });
    Report(("MoveRecord list->list x" + std::to_string(move_count)).c_str(), move_count,
           move_driver, move_plain);
  }

  if (empty_after) {
    const double empty_driver = Time([&] {
      if (book->EmptyFolder(&root) != PB_OK) Die("EmptyFolder");
    });
    ULONG left = 1;
    if (book->GetFolderRecordCount(&root, &left) != PB_OK || left != 0) Die("not emptied");
    size_t removed = 0;
    const double empty_plain = Time([&] { removed = plain.EmptyRoot(); });
    if (removed != static_cast<size_t>(n)) Die("plain store not emptied");
    Report(("EmptyFolder (root) of " + tag).c_str(), n, empty_driver, empty_plain);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  qarn::test::TestHost host;
  std::printf("%-34s %7s  %10s  %10s  %6s\n", "operation", "n", "driver us", "sqlite us",
              "ratio");
  const int small = quick ? 200 : 1000;
  const int large = quick ? 1000 : 10000;
  CreateAndUpdate(host, small, false, 0);
  CreateAndUpdate(host, large, true, small);
  return 0;
}
