// Writing through the driver, beside plain SQLite making the same durable changes (WAL,
// synchronous=FULL, one commit wherever the driver's address book commits) in the same run.
//
// Books of n = 1,000 and 10,000 contacts (QARN_BENCH_LARGE=1 adds 100,000; --quick: 200 and
// 1,000), made through the driver where a commit costs little (library_book.h's staging
// folder) and holding, besides the contacts, a list after every hundredth contact (the ten
// before it) and three lists: A with m = 1,000 members spread over the book (--quick: 200),
// B and C empty. Each round copies that book and plain SQLite's into the measured folder,
// flushed, commits on each side until its write-ahead log has restarted once (untimed: from
// then on no commit grows the file), and runs there, each operation timed on its own, the
// driver's and SQLite's in turn (which goes first alternates), so that both meet the same disk:
//   CreateRecord/root@n     m new contacts into the root: one commit each;
//   UpdateRecord@n          m contacts drawn at random, every field changed: one commit each;
//   CreateRecord/list@n     m new contacts into list C: the contact, then the membership;
//   MoveRecord/list@n       A's m members to B: the membership removed, then added;
//   DeleteRecord/list@n     B's m members taken out of it: one commit each, contacts stay;
//   EmptyFolder/list@n      C emptied (m members): every member read, then each membership
//                           removed in a commit of its own;
//   DeleteRecord/root@n     m contacts drawn at random deleted with their memberships: one
//                           commit each;
// and, on a copy of its own, up to 10,000 contacts:
//   EmptyFolder/root@n      the root emptied: every contact read, then each deleted on its own.
// A round's figure is the median of its operations (per contact or member for EmptyFolder,
// timed whole), its ratio driver / SQLite taken within the round; three rounds, reported as
// median and spread (bench_support.h), with "flushes D P": the fdatasync and fsync calls per
// operation on the driver's files and on SQLite's, counted in the process. The "/mean" lines
// give each round's mean instead, which counts the checkpoints that stall an operation now
// and then.
//
//   writing_bench [--quick]
//   QARN_BENCH_SEED: the random draws. QARN_BENCH_MARKS=1 writes "begin NAME" and "end NAME"
//   to stderr around each workload, so that a syscall trace (strace -f -y) can be cut into
//   workloads and the commits of both sides counted.
#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/library_book.h"
#include "platform/engine/host.h"
#include "src/host/engine.h"
#include "tests/support/host/test_host.h"

// ---- Flushes, counted ----

// Every flush of the process, counted by the side whose file it flushes, so that each report
// says how many durable flushes an operation made on each side: the same durability is
// checked in every run, not assumed. The program's definitions take the place of the C
// library's for every library in the process (SQLite's among them).
namespace {

enum Side { kDriverFile, kPlainFile, kOtherFile };
long flushes[3] = {};

void CountFlush(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
  auto has = [&path](const char* part) { return path.find(part) != std::string::npos; };
  ++flushes[has(".wab") ? kDriverFile : has(".sqlite") ? kPlainFile : kOtherFile];
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  CountFlush(fd);
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  CountFlush(fd);
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

using qarn::bench::Die;
using qarn::bench::DriverBook;
using qarn::bench::FieldValue;
using qarn::bench::FillRecord;
using qarn::bench::kTextCount;
using qarn::bench::kTextFields;
using qarn::bench::Seconds;

void Mark(const char* what, const std::string& name) {
  static const bool on = std::getenv("QARN_BENCH_MARKS") != nullptr;
  if (on) std::fprintf(stderr, "%s %s\n", what, name.c_str());  // stderr: one write each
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
  // Opens an existing store (create = false) or makes the tables of a new one.
  PlainStore(const std::string& path, bool create) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("sqlite3_open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    std::string columns;
    std::string marks;
    std::string sets;
    for (int field : kTextFields) {
      columns += ", f" + std::to_string(field);
      marks += ", ?";
      sets += ", f" + std::to_string(field) + " = ?";
    }
    // The leanest layout for these rows, so that the limit writes no page the work does not
    // need: no AUTOINCREMENT (its sqlite_sequence row is one more page per insert), and the
    // memberships keyed by (list, member) with one index by member, as the book keeps them.
    if (create) {
      std::string typed;
      for (int field : kTextFields) typed += ", f" + std::to_string(field) + " TEXT";
      Exec("CREATE TABLE contacts(id INTEGER PRIMARY KEY, display TEXT, email TEXT" + typed +
           ", birthday INTEGER, anniversary INTEGER)");
      Exec("CREATE TABLE lists(id INTEGER PRIMARY KEY, name TEXT, kind INTEGER)");
      Exec("CREATE TABLE members(list INTEGER NOT NULL, member INTEGER NOT NULL, seq INTEGER,"
           " PRIMARY KEY(list, member)) WITHOUT ROWID");
      Exec("CREATE INDEX members_by_member ON members(member)");
    }
    insert_ = Prepare("INSERT INTO contacts(display, email" + columns +
                      ", birthday, anniversary) VALUES(?, ?" + marks + ", ?, ?)");
    update_ = Prepare("UPDATE contacts SET display = ?, birthday = ?, anniversary = ?" + sets +
                      " WHERE id = ?");
    read_ = Prepare("SELECT * FROM contacts WHERE id = ?");
    remove_ = Prepare("DELETE FROM contacts WHERE id = ?");
    remove_memberships_ = Prepare("DELETE FROM members WHERE member = ?");
    leave_ = Prepare("DELETE FROM members WHERE list = ? AND member = ?");
    join_ = Prepare("INSERT INTO members(list, member, seq) VALUES(?, ?, ?)");
    list_members_ = Prepare("SELECT member FROM members WHERE list = ? ORDER BY seq");
    last_seq_ = Count("SELECT coalesce(max(seq), 0) FROM members");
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
    const sqlite3_int64 id = Insert(c);
    Exec("COMMIT");
    return id;
  }
  // Into a list: the contact's commit, then the membership in a second.
  sqlite3_int64 CreateInList(const PlainContact& c, sqlite3_int64 list) {
    const sqlite3_int64 id = Create(c);
    Join(list, id);
    return id;
  }
  // Inside the caller's transaction.
  sqlite3_int64 Insert(const PlainContact& c) {
    sqlite3_bind_text(insert_, 1, c.display.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, "no-address@qarnoe.invalid", -1, SQLITE_STATIC);
    for (int i = 0; i < kTextCount; ++i) {
      sqlite3_bind_text(insert_, 3 + i, c.texts[static_cast<size_t>(i)].c_str(), -1,
                        SQLITE_STATIC);
    }
    sqlite3_bind_int(insert_, 3 + kTextCount, c.birthday);
    sqlite3_bind_int(insert_, 4 + kTextCount, c.anniversary);
    Done(insert_);
    return sqlite3_last_insert_rowid(db_);
  }
  void Update(sqlite3_int64 id, const PlainContact& c) {
    Exec("BEGIN IMMEDIATE");
    sqlite3_bind_text(update_, 1, c.display.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(update_, 2, c.birthday);
    sqlite3_bind_int(update_, 3, c.anniversary);
    for (int i = 0; i < kTextCount; ++i) {
      sqlite3_bind_text(update_, 4 + i, c.texts[static_cast<size_t>(i)].c_str(), -1,
                        SQLITE_STATIC);
    }
    sqlite3_bind_int64(update_, 4 + kTextCount, id);
    Done(update_);
    Exec("COMMIT");
  }
  // Inside the caller's transaction.
  sqlite3_int64 NewList(const std::string& name) {
    sqlite3_stmt* s = Prepare("INSERT INTO lists(name, kind) VALUES(?, 1)");
    sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) Die("new list");
    sqlite3_finalize(s);
    return sqlite3_last_insert_rowid(db_);
  }
  // Inside the caller's transaction.
  void Add(sqlite3_int64 list, sqlite3_int64 member) {
    sqlite3_bind_int64(join_, 1, list);
    sqlite3_bind_int64(join_, 2, member);
    sqlite3_bind_int64(join_, 3, ++last_seq_);  // the order of the list
    Done(join_);
  }
  void Join(sqlite3_int64 list, sqlite3_int64 member) {
    Exec("BEGIN IMMEDIATE");
    Add(list, member);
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

// ---- The base book of both sides ----

struct Base {
  int n = 0;
  int m = 0;
  std::string driver_path;  // in the staging folder
  std::string plain_path;
  std::vector<_PB_ENTRY_ID> ids;  // the driver's contacts, by number; plain's key is the number
  _PB_ENTRY_ID list_a{}, list_b{}, list_c{};
  sqlite3_int64 plain_a = 0, plain_b = 0, plain_c = 0;
  std::vector<int> a_members;  // contact numbers
};

_PB_ENTRY_ID NewList(DriverBook& book, const std::string& name) {
  _PB_ENTRY_ID root{};
  _PB_ENTRY_ID list{};
  std::string text = name;
  if (book->CreateFolder(&root, FOLDER_GENERIC, text.data(), &list) != PB_OK) Die("CreateFolder");
  return list;
}

void Join(DriverBook& book, const _PB_ENTRY_ID& contact, const _PB_ENTRY_ID& list) {
  _PB_ENTRY_ID root{};
  _PB_ENTRY_ID record = contact;
  _PB_ENTRY_ID target = list;
  if (book->CopyRecord(&record, &root, &target) != PB_OK) Die("CopyRecord into a list");
}

Base BuildBase(const qarn::test::TestHost& host, const qarn::bench::StagingDir& staging, int n,
               int m) {
  Base b;
  b.n = n;
  b.m = m;
  b.driver_path = staging.For(host.Book("base" + std::to_string(n) + ".wab"));
  b.plain_path = staging.For(host.dir().File("base" + std::to_string(n) + ".sqlite"));
  const double build_s = Seconds([&] {
    PlainStore plain(b.plain_path, true);
    DriverBook driver(b.driver_path);
    tagRecordDataFile record;
    _PB_ENTRY_ID root{};
    b.ids.resize(static_cast<size_t>(n));
    plain.Exec("BEGIN IMMEDIATE");
    for (int i = 0; i < n; ++i) {
      FillRecord(&record, i, 1);
      if (driver->CreateRecord(&root, &record, &b.ids[static_cast<size_t>(i)], nullptr) != PB_OK) {
        Die("CreateRecord");
      }
      if (plain.Insert(PlainValues(i, 1)) != i + 1) Die("plain keys are not the numbers + 1");
      if (i % 100 != 99) continue;
      const std::string name = "group " + std::to_string(i / 100);
      const _PB_ENTRY_ID group = NewList(driver, name);
      const sqlite3_int64 plain_group = plain.NewList(name);
      for (int k = i - 9; k <= i; ++k) {
        Join(driver, b.ids[static_cast<size_t>(k)], group);
        plain.Add(plain_group, k + 1);
      }
    }
    b.list_a = NewList(driver, "A");
    b.list_b = NewList(driver, "B");
    b.list_c = NewList(driver, "C");
    b.plain_a = plain.NewList("A");
    b.plain_b = plain.NewList("B");
    b.plain_c = plain.NewList("C");
    for (int i = 0; i < m; ++i) {
      const int k = static_cast<int>(static_cast<int64_t>(i) * n / m);
      b.a_members.push_back(k);
      Join(driver, b.ids[static_cast<size_t>(k)], b.list_a);
      plain.Add(b.plain_a, k + 1);
    }
    plain.Exec("COMMIT");
  });
  std::printf("# base book of %d contacts, list A of %d, built in %.1f s\n", n, m, build_s);
  std::fflush(stdout);
  return b;
}

// A fresh copy of the base pair in the measured folder.
std::pair<std::string, std::string> CopyBase(const qarn::test::TestHost& host, const Base& b,
                                             const std::string& name) {
  const std::string driver = host.Book(name + ".wab");
  const std::string plain = host.dir().File(name + ".sqlite");
  for (const auto& [from, to] : {std::pair{b.driver_path, driver}, std::pair{b.plain_path, plain}}) {
    struct stat st{};
    if (stat((from + "-wal").c_str(), &st) == 0 && st.st_size > 0) {
      Die("the base still has a write-ahead log: " + from);
    }
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error) Die("copy " + from + ": " + error.message());
    const int fd = open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) Die("fsync " + to);
    close(fd);
  }
  return {driver, plain};
}

void RemoveBook(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

// ---- Rounds ----

// Commits through `commit` (untimed) until the book's write-ahead log at `path` + "-wal" has
// been checkpointed and restarted once: from then on a commit overwrites frames of a file that
// no longer grows, as in any book in use. Until then each commit also extends the file, and a
// flush that extends it costs more than one that does not; the two sides, writing different
// numbers of frames, would leave that phase at different operations of a round.
void WarmLog(const std::string& path, const std::function<void()>& commit) {
  const std::string log = path + "-wal";
  auto size = [&log] {
    struct stat st{};
    return stat(log.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0LL;
  };
  constexpr long long kFullLog = 1000LL * (4096 + 24);  // SQLite's checkpoint threshold
  long long last = size();
  for (int i = 0, steady = 0; i < 100000; ++i) {
    commit();
    const long long now = size();
    steady = now == last && now >= kFullLog ? steady + 1 : 0;
    if (steady >= 2) return;
    last = now;
  }
  Die("the write-ahead log of " + path + " never restarted");
}

// Both sides' logs warmed with updates of contact 0, versions 3 and 4 in turn (a commit that
// changes nothing writes no frame).
void WarmBoth(DriverBook& driver, PlainStore& plain, const Base& b, const std::string& driver_path,
              const std::string& plain_path) {
  tagRecordDataFile versions[2];
  FillRecord(&versions[0], 0, 3);
  FillRecord(&versions[1], 0, 4);
  const PlainContact plain_versions[2] = {PlainValues(0, 3), PlainValues(0, 4)};
  _PB_ENTRY_ID root{};
  int turn = 0;
  WarmLog(driver_path, [&] {
    _PB_ENTRY_ID id = b.ids[0];
    if (driver->UpdateRecord(&root, &id, &versions[turn++ % 2], nullptr) != PB_OK) {
      Die("UpdateRecord");
    }
  });
  WarmLog(plain_path, [&] { plain.Update(1, plain_versions[turn++ % 2]); });
}

// Seconds of each operation of one round, per side.
struct Round {
  std::vector<double> driver;
  std::vector<double> plain;
  long driver_flushes = 0;  // during the driver's timed operations
  long plain_flushes = 0;
};

// Every round's figures of every workload, in the order first met.
class Workloads {
 public:
  Round& At(const std::string& name) {
    if (rounds_.count(name) == 0) order_.push_back(name);
    auto& all = rounds_[name];
    all.emplace_back();
    return all.back();
  }
  // `units`: the contacts of each workload timed whole (EmptyFolder), its figures per contact.
  void ReportAll(int n, const std::map<std::string, int>& units) const {
    for (const std::string& name : order_) {
      std::vector<double> median_d, median_p, mean_d, mean_p;
      double ops = 0, driver_flushes = 0, plain_flushes = 0;
      for (const Round& r : rounds_.at(name)) {
        median_d.push_back(qarn::bench::SpreadOf(r.driver).median);
        median_p.push_back(qarn::bench::SpreadOf(r.plain).median);
        mean_d.push_back(std::accumulate(r.driver.begin(), r.driver.end(), 0.0) /
                         static_cast<double>(r.driver.size()));
        mean_p.push_back(std::accumulate(r.plain.begin(), r.plain.end(), 0.0) /
                         static_cast<double>(r.plain.size()));
        ops += static_cast<double>(r.driver.size());
        driver_flushes += static_cast<double>(r.driver_flushes);
        plain_flushes += static_cast<double>(r.plain_flushes);
      }
      // A workload timed whole has one operation a round: its mean is its median.
      const bool whole = units.count(name) != 0;
      const double per = whole ? units.at(name) : 1;
      char counted[96];
      std::snprintf(counted, sizeof counted, "flushes %.2f %.2f", driver_flushes / ops / per,
                    plain_flushes / ops / per);
      const std::string workload = name + "@" + std::to_string(n);
      qarn::bench::Report(workload, n, median_d, median_p, per, counted);
      if (!whole) qarn::bench::Report(workload + "/mean", n, mean_d, mean_p);
    }
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::vector<Round>> rounds_;
};

// Times one operation of each side, in the order `driver_first` gives.
void Pair(Round& round, bool driver_first, const std::function<void()>& driver,
          const std::function<void()>& plain) {
  auto time_driver = [&] {
    const long before = flushes[kDriverFile];
    round.driver.push_back(Seconds(driver));
    round.driver_flushes += flushes[kDriverFile] - before;
  };
  auto time_plain = [&] {
    const long before = flushes[kPlainFile];
    round.plain.push_back(Seconds(plain));
    round.plain_flushes += flushes[kPlainFile] - before;
  };
  if (driver_first) {
    time_driver();
    time_plain();
  } else {
    time_plain();
    time_driver();
  }
}

ULONG DriverCount(DriverBook& book, _PB_ENTRY_ID folder) {
  ULONG count = 0;
  if (book->GetFolderRecordCount(&folder, &count) != PB_OK) Die("GetFolderRecordCount");
  return count;
}

// m distinct contact numbers of the base, drawn at random.
std::vector<int> Draw(int n, int m, std::mt19937& rng) {
  std::vector<int> all(static_cast<size_t>(n));
  std::iota(all.begin(), all.end(), 0);
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(static_cast<size_t>(m));
  return all;
}

void OperationsRound(const qarn::test::TestHost& host, const Base& b, int round,
                     std::mt19937& rng, Workloads& w) {
  const auto [driver_path, plain_path] =
      CopyBase(host, b, "round" + std::to_string(round) + "-" + std::to_string(b.n));
  {
    DriverBook driver(driver_path);
    PlainStore plain(plain_path, false);
    WarmBoth(driver, plain, b, driver_path, plain_path);
    _PB_ENTRY_ID root{};
    tagRecordDataFile record;
    const int m = b.m;
    int op = round;  // which side goes first alternates from one operation to the next
    auto first = [&op] { return op++ % 2 == 0; };

    Round* r = &w.At("CreateRecord/root");
    Mark("begin", "CreateRecord/root");
    for (int i = 0; i < m; ++i) {
      FillRecord(&record, b.n + i, 1);
      const PlainContact c = PlainValues(b.n + i, 1);
      _PB_ENTRY_ID id{};
      Pair(*r, first(), [&] {
        if (driver->CreateRecord(&root, &record, &id, nullptr) != PB_OK) Die("CreateRecord");
      }, [&] { plain.Create(c); });
    }
    Mark("end", "CreateRecord/root");

    r = &w.At("UpdateRecord");
    Mark("begin", "UpdateRecord");
    for (int k : Draw(b.n, m, rng)) {
      FillRecord(&record, k, 2);
      const PlainContact c = PlainValues(k, 2);
      _PB_ENTRY_ID id = b.ids[static_cast<size_t>(k)];
      Pair(*r, first(), [&] {
        if (driver->UpdateRecord(&root, &id, &record, nullptr) != PB_OK) Die("UpdateRecord");
      }, [&] { plain.Update(k + 1, c); });
    }
    Mark("end", "UpdateRecord");

    r = &w.At("CreateRecord/list");
    Mark("begin", "CreateRecord/list");
    for (int i = 0; i < m; ++i) {
      FillRecord(&record, b.n + m + i, 1);
      const PlainContact c = PlainValues(b.n + m + i, 1);
      _PB_ENTRY_ID list = b.list_c;
      _PB_ENTRY_ID id{};
      Pair(*r, first(), [&] {
        if (driver->CreateRecord(&list, &record, &id, nullptr) != PB_OK) Die("CreateRecord list");
      }, [&] { plain.CreateInList(c, b.plain_c); });
    }
    Mark("end", "CreateRecord/list");
    if (DriverCount(driver, b.list_c) != static_cast<ULONG>(m)) Die("C does not hold its m");

    r = &w.At("MoveRecord/list");
    Mark("begin", "MoveRecord/list");
    for (int k : b.a_members) {
      _PB_ENTRY_ID id = b.ids[static_cast<size_t>(k)];
      _PB_ENTRY_ID from = b.list_a, to = b.list_b;
      Pair(*r, first(), [&] {
        if (driver->MoveRecord(&id, &from, &to) != PB_OK) Die("MoveRecord");
      }, [&] { plain.Move(k + 1, b.plain_a, b.plain_b); });
    }
    Mark("end", "MoveRecord/list");
    if (DriverCount(driver, b.list_b) != static_cast<ULONG>(m) ||
        DriverCount(driver, b.list_a) != 0) {
      Die("the moves did not move A into B");
    }

    r = &w.At("DeleteRecord/list");
    Mark("begin", "DeleteRecord/list");
    std::vector<int> order = b.a_members;
    std::shuffle(order.begin(), order.end(), rng);
    for (int k : order) {
      _PB_ENTRY_ID id = b.ids[static_cast<size_t>(k)];
      _PB_ENTRY_ID list = b.list_b;
      Pair(*r, first(), [&] {
        if (driver->DeleteRecord(&list, &id) != PB_OK) Die("DeleteRecord from a list");
      }, [&] { plain.Leave(b.plain_b, k + 1); });
    }
    Mark("end", "DeleteRecord/list");
    if (DriverCount(driver, b.list_b) != 0) Die("B is not empty");

    r = &w.At("EmptyFolder/list");
    const ULONG book_before = DriverCount(driver, root);
    Mark("begin", "EmptyFolder/list");
    size_t removed = 0;
    Pair(*r, first(), [&] {
      _PB_ENTRY_ID list = b.list_c;
      if (driver->EmptyFolder(&list) != PB_OK) Die("EmptyFolder of a list");
    }, [&] { removed = plain.EmptyList(b.plain_c); });
    Mark("end", "EmptyFolder/list");
    if (removed != static_cast<size_t>(m) || DriverCount(driver, b.list_c) != 0 ||
        DriverCount(driver, root) != book_before) {
      Die("EmptyFolder of a list did not take out exactly its members");
    }

    r = &w.At("DeleteRecord/root");
    Mark("begin", "DeleteRecord/root");
    for (int k : Draw(b.n, m, rng)) {
      _PB_ENTRY_ID id = b.ids[static_cast<size_t>(k)];
      Pair(*r, first(), [&] {
        if (driver->DeleteRecord(&root, &id) != PB_OK) Die("DeleteRecord");
      }, [&] { plain.Delete(k + 1); });
    }
    Mark("end", "DeleteRecord/root");
    const int64_t plain_left = plain.Count("SELECT count(*) FROM contacts");
    if (DriverCount(driver, root) != book_before - static_cast<ULONG>(m) ||
        plain_left != static_cast<int64_t>(book_before) - m) {
      Die("the deletions left another count");
    }
  }
  RemoveBook(driver_path);
  RemoveBook(plain_path);
}

void EmptyRootRound(const qarn::test::TestHost& host, const Base& b, int round, Workloads& w) {
  const auto [driver_path, plain_path] =
      CopyBase(host, b, "empty" + std::to_string(round) + "-" + std::to_string(b.n));
  {
    DriverBook driver(driver_path);
    PlainStore plain(plain_path, false);
    WarmBoth(driver, plain, b, driver_path, plain_path);
    Round& r = w.At("EmptyFolder/root");
    size_t removed = 0;
    Mark("begin", "EmptyFolder/root");
    Pair(r, round % 2 == 0, [&] {
      _PB_ENTRY_ID root{};
      if (driver->EmptyFolder(&root) != PB_OK) Die("EmptyFolder");
    }, [&] { removed = plain.EmptyRoot(); });
    Mark("end", "EmptyFolder/root");
    if (DriverCount(driver, _PB_ENTRY_ID{}) != 0 || removed != static_cast<size_t>(b.n)) {
      Die("the root was not emptied");
    }
  }
  RemoveBook(driver_path);
  RemoveBook(plain_path);
}

}  // namespace

int main(int argc, char** argv) {
  const qarn::bench::Options options = qarn::bench::ParseOptions(argc, argv);
  const bool quick = options.quick;
  const uint32_t seed = options.seed;
  std::mt19937 rng(seed);
  // Static, so that a run stopped by Die (std::exit) still removes its books.
  static qarn::test::TestHost host;
  static qarn::bench::StagingDir staging;
  std::printf("# writing: the driver over libwab32 vs plain SQLite, durable commits on both\n");
  std::printf("# books in %s; seed %u (QARN_BENCH_SEED); load average %s\n",
              host.dir().path().c_str(), seed, qarn::bench::LoadAverage().c_str());
  std::vector<int> sizes = quick ? std::vector<int>{200, 1000} : std::vector<int>{1000, 10000};
  if (options.large) sizes.push_back(100000);
  const int m = quick ? 200 : 1000;
  const int rounds = 3;
  for (int n : sizes) {
    const Base b = BuildBase(host, staging, n, std::min(n, m));
    Workloads w;
    for (int round = 0; round < rounds; ++round) OperationsRound(host, b, round, rng, w);
    if (n <= 10000) {
      for (int round = 0; round < rounds; ++round) EmptyRootRound(host, b, round, w);
    }
    w.ReportAll(n, {{"EmptyFolder/list", b.m}, {"EmptyFolder/root", n}});
    RemoveBook(b.driver_path);
    RemoveBook(b.plain_path);
  }
  std::printf("# load average at the end: %s\n", qarn::bench::LoadAverage().c_str());
  return 0;
}
