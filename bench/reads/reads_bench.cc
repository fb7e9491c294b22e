// Reads by position, beside plain SQLite reading the same contacts by key in the same run:
//   the first ReadRecord after an open (each run: the book closed and opened again, a fresh
//   random position), timed on its own;
//   ReadRecord by index at fresh random positions for every timed run, and the same positions
//   read again (those the library's entry cache may still hold);
//   qarnbook show, update and tag of '#1', of the last record and of a random one, each run
//   a whole process (start, open, folder lookup, the command, close).
// Books of 1,000 and 10,000 contacts (100,000 with QARN_BENCH_LARGE=1) with lists among them:
// one list per 500 contacts, each holding 20 of them. Every contact is the benchmarks' shared
// one (bench_support.h). Figures are the median and the spread (lowest to highest) of every
// run; ratios are taken within this run.
//
//   reads_bench [--quick] [--runs N]
//   QARN_BENCH_SIZES=1000,100000: the books' sizes instead
//   QARN_BENCH_STAGING=<dir>: where books are built before they are copied into the measured
//     folder (default /dev/shm; "-" builds them in place)
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/engine/host.h"
#include "tests/support/host/test_host.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using qarn::bench::Die;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string LoadAverage() {
  char text[128] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(text, sizeof text, f) == nullptr) std::strcpy(text, "?");
    std::fclose(f);
  }
  std::string s = text;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Timings of one workload, in seconds each.
struct Spread {
  std::vector<double> runs;
  double median() const { return qarn::bench::Median(runs); }
  double low() const { return *std::min_element(runs.begin(), runs.end()); }
  double high() const { return *std::max_element(runs.begin(), runs.end()); }
};

// One line: the driver's median and spread, and the limit's when there is one.
void Report(const std::string& what, long size, const Spread& ours, const Spread* limit,
            const char* unit = "us") {
  std::printf("%-40s %7ld  driver %10.1f %s (%.1f-%.1f)", what.c_str(), size,
              ours.median() * 1e6, unit, ours.low() * 1e6, ours.high() * 1e6);
  if (limit != nullptr) {
    std::printf("  sqlite %9.1f %s (%.1f-%.1f)  ratio %7.2f", limit->median() * 1e6, unit,
                limit->low() * 1e6, limit->high() * 1e6, ours.median() / limit->median());
  }
  std::printf("  runs %zu\n", ours.runs.size());
  std::fflush(stdout);
}

void ReportRatio(const std::string& what, double ratio) {
  std::printf("%-40s %7s  ratio %7.2f\n", what.c_str(), "", ratio);
  std::fflush(stdout);
}

// A folder of its own for building books before they are copied into the measured folder.
class StagingDir {
 public:
  StagingDir() {
    const char* base = std::getenv("QARN_BENCH_STAGING");
    std::string where = base != nullptr && *base != '\0' ? base : "/dev/shm";
    if (where == "-") return;
    std::string pattern = where + "/qarn-reads-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- The driver's book ----

// A book of `contacts` contacts made through the driver, with a list every 500 contacts
// holding the next 20 (a list among the contacts, as users make them). The contacts have no
// anniversary.
void BuildBook(const std::string& path, int contacts) {
  std::unique_ptr<qarn::PbDriver> driver = qarn::test::LoadDriverLikeAHost();
  if (!driver->ok()) Die("cannot load the driver: " + driver->error());
  std::string name = path;
  if ((*driver)->CreateBook(nullptr, name.data()) != PB_OK) Die("CreateBook " + path);
  qarn::bench::CheckMapping(driver->get());
  auto record = std::make_unique<tagRecordDataFile>();
  _PB_ENTRY_ID root{};
  _PB_ENTRY_ID list{};
  for (int n = 0; n < contacts; ++n) {
    if (n % 500 == 0) {
      std::string list_name = "list " + std::to_string(n / 500);
      list = {};
      if ((*driver)->CreateFolder(nullptr, FOLDER_KIND3, list_name.data(), &list) != PB_OK) {
        Die("CreateFolder");
      }
    }
    qarn::bench::FillRecord(record.get(), n);
    // Most people enter no anniversary: a date the record leaves empty.
    GetRecordFieldOffset(record.get(), qarn::bench::kAnniversaryField)[0] = '\0';
    _PB_ENTRY_ID created{};
    if ((*driver)->CreateRecord(&root, record.get(), &created, nullptr) != PB_OK) {
      Die("CreateRecord " + std::to_string(n));
    }
    if (n % 500 < 20 && (*driver)->CopyRecord(&created, &root, &list) != PB_OK) {
      Die("CopyRecord");
    }
  }
  (*driver)->CloseBook();
}

// Copies a closed book into place and flushes it, so that no writeback runs during timings.
void MoveBookInto(const std::string& from, const std::string& to) {
  struct stat st{};
  if (stat((from + "-wal").c_str(), &st) == 0 && st.st_size > 0) Die("a -wal was left: " + from);
  std::error_code error;
  if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                  error)) {
    Die("copy " + from + " to " + to + ": " + error.message());
  }
  std::filesystem::remove(from, error);
  const int fd = open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) Die("fsync " + to);
  close(fd);
}

// The contact number a record carries in its first text field ("v1 field 0 of N", cut).
std::string FirstField(tagRecordDataFile* record) {
  const char* place = GetRecordFieldOffset(record, qarn::bench::kTextFields[0]);
  return std::string(place, strnlen(place, qarn::bench::FieldBytes(qarn::bench::kTextFields[0])));
}

// ---- Plain SQLite holding the same contacts ----

class PlainBook {
 public:
  PlainBook(const std::string& path, int contacts) : path_(path) {
    Open();
    qarn::bench::SqlExec(db_, "PRAGMA journal_mode=WAL");
    std::string columns;
    for (int field : qarn::bench::kTextFields) columns += ", f" + std::to_string(field) + " TEXT";
    qarn::bench::SqlExec(db_, "CREATE TABLE contacts(id INTEGER PRIMARY KEY" + columns +
                                  ", birthday INTEGER, anniversary INTEGER)");
    qarn::bench::SqlExec(db_, "BEGIN");
    std::string sql = "INSERT INTO contacts VALUES(?";
    for (int i = 0; i < qarn::bench::kTextCount + 2; ++i) sql += ",?";
    sqlite3_stmt* insert = qarn::bench::SqlPrepare(db_, sql + ")");
    for (int n = 0; n < contacts; ++n) {
      sqlite3_bind_int(insert, 1, n);
      for (int i = 0; i < qarn::bench::kTextCount; ++i) {
        const std::string text = qarn::bench::FieldValue(n, qarn::bench::kTextFields[i]);
        sqlite3_bind_text(insert, i + 2, text.c_str(), -1, SQLITE_TRANSIENT);
      }
      sqlite3_bind_int(insert, qarn::bench::kTextCount + 2, qarn::bench::BirthdayOf(n));
      sqlite3_bind_int(insert, qarn::bench::kTextCount + 3, qarn::bench::AnniversaryOf(n));
      if (sqlite3_step(insert) != SQLITE_DONE) Die("insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    qarn::bench::SqlExec(db_, "COMMIT");
    Close();
  }
  ~PlainBook() { Close(); }
  PlainBook(const PlainBook&) = delete;
  PlainBook& operator=(const PlainBook&) = delete;

  // A fresh connection, as a process that opens the file: WAL and synchronous=FULL as the
  // library sets them.
  void Open() {
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
      Die("sqlite3_open " + path_);
    }
    qarn::bench::SqlExec(db_, "PRAGMA synchronous=FULL");
    by_key_ = nullptr;
  }
  void Close() {
    if (by_key_ != nullptr) sqlite3_finalize(by_key_);
    by_key_ = nullptr;
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

  // Contact `id` into `record`, every column read as the driver fills the record's fields.
  void Read(int id, tagRecordDataFile* record) {
    if (by_key_ == nullptr) by_key_ = qarn::bench::SqlPrepare(db_, "SELECT * FROM contacts WHERE id=?");
    sqlite3_bind_int(by_key_, 1, id);
    if (sqlite3_step(by_key_) != SQLITE_ROW) Die("by key " + std::to_string(id));
    std::memset(record, 0, sizeof *record);
    for (int i = 0; i < qarn::bench::kTextCount; ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(by_key_, i + 1));
      const int field = qarn::bench::kTextFields[i];
      if (text != nullptr) {
        std::snprintf(GetRecordFieldOffset(record, field), qarn::bench::FieldBytes(field), "%s",
                      text);
      }
    }
    sqlite3_reset(by_key_);
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* by_key_ = nullptr;
};

// ---- qarnbook as a user runs it ----

std::string QarnbookPath() {
  return std::string(qarn::test::kLibDir) + "/../bin/qarnbook";
}

// Wall time of one qarnbook process; stops the run when it fails.
double RunQarnbook(const std::vector<std::string>& args) {
  std::vector<std::string> all{QarnbookPath()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    Die("cannot start " + all[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = Since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string& a : all) line += " " + a;
    Die("qarnbook failed:" + line);
  }
  return seconds;
}

// ---- The workloads ----

struct Options {
  int runs = 7;
  bool quick = false;
};

void BenchBook(qarn::test::TestHost& host, const StagingDir& staging, int contacts,
               const Options& options, std::vector<std::pair<int, double>>* warm_medians) {
  const std::string name = "reads" + std::to_string(contacts) + ".wab";
  const std::string book = host.Book(name);
  const std::string built = staging.path().empty() ? book : staging.path() + "/" + name;
  const auto build_start = Clock::now();
  BuildBook(built, contacts);
  if (built != book) MoveBookInto(built, book);
  PlainBook plain(host.dir().File("reads" + std::to_string(contacts) + ".sqlite"), contacts);
  std::printf("# %d contacts and %d lists built in %.1f s\n", contacts, (contacts + 499) / 500,
              Since(build_start));
  std::fflush(stdout);

  std::mt19937 rng(static_cast<unsigned>(contacts) * 7919u + 17u);
  std::uniform_int_distribution<int> position(0, contacts - 1);
  auto record = std::make_unique<tagRecordDataFile>();
  std::unique_ptr<qarn::PbDriver> driver = qarn::test::LoadDriverLikeAHost();
  if (!driver->ok()) Die("cannot load the driver: " + driver->error());
  std::string path = book;
  _PB_ENTRY_ID root{};

  // The first read after an open: the book closed and opened again before each run (the
  // library's caches go with it), a position never read before in this run.
  Spread cold, cold_open, plain_cold;
  plain.Open();
  for (int run = 0; run < options.runs; ++run) {
    const int at = position(rng);
    if (run > 0 && (*driver)->CloseBook() != PB_OK) Die("CloseBook");
    auto start = Clock::now();
    if ((*driver)->OpenBook(nullptr, path.data()) != PB_OK) Die("OpenBook " + path);
    cold_open.runs.push_back(Since(start));
    _PB_ENTRY_ID entry{};
    SELECTION selection;
    start = Clock::now();
    if ((*driver)->ReadRecord(&root, &entry, static_cast<ULONG>(at), record.get(), &selection,
                              nullptr, nullptr) != PB_OK) {
      Die("ReadRecord #" + std::to_string(at));
    }
    cold.runs.push_back(Since(start));
    if (FirstField(record.get()) != qarn::bench::FieldValue(at, qarn::bench::kTextFields[0])) {
      Die("ReadRecord at " + std::to_string(at) + " read " + FirstField(record.get()));
    }
    plain.Close();
    plain.Open();
    const int plain_at = position(rng);
    start = Clock::now();
    plain.Read(plain_at, record.get());
    plain_cold.runs.push_back(Since(start));
  }
  Report("first ReadRecord after OpenBook", contacts, cold, &plain_cold);
  Report("OpenBook before it", contacts, cold_open, nullptr);

  // Warm reads: fresh random positions for every run, then the same positions again.
  const int reads = options.quick ? 200 : 1000;
  Spread fresh, again, plain_fresh;
  for (int run = 0; run < options.runs; ++run) {
    std::vector<int> positions;
    for (int i = 0; i < reads; ++i) positions.push_back(position(rng));
    for (Spread* spread : {&fresh, &again}) {
      const auto start = Clock::now();
      for (int at : positions) {
        _PB_ENTRY_ID entry{};
        SELECTION selection;
        if ((*driver)->ReadRecord(&root, &entry, static_cast<ULONG>(at), record.get(),
                                  &selection, nullptr, nullptr) != PB_OK) {
          Die("ReadRecord #" + std::to_string(at));
        }
      }
      spread->runs.push_back(Since(start) / reads);
    }
    if (FirstField(record.get()) !=
        qarn::bench::FieldValue(positions.back(), qarn::bench::kTextFields[0])) {
      Die("ReadRecord read " + FirstField(record.get()));
    }
    std::vector<int> plain_positions;
    for (int i = 0; i < reads; ++i) plain_positions.push_back(position(rng));
    const auto start = Clock::now();
    for (int at : plain_positions) plain.Read(at, record.get());
    plain_fresh.runs.push_back(Since(start) / reads);
  }
  Report("ReadRecord by index, fresh positions", contacts, fresh, &plain_fresh);
  Report("ReadRecord by index, the same again", contacts, again, &plain_fresh);
  ReportRatio("  fresh / the same again", fresh.median() / again.median());
  warm_medians->emplace_back(contacts, fresh.median());
  (*driver)->CloseBook();
  plain.Close();

  // qarnbook, a process per command: '#1', the last and a random record, interleaved.
  if (options.quick && contacts > 1000) return;
  const std::string last = "#" + std::to_string(contacts);
  Spread show_first, show_last, show_random, update_first, update_last, tag_last;
  for (int run = 0; run < std::max(3, options.runs / 2); ++run) {
    const std::string random = "#" + std::to_string(position(rng) + 1);
    show_first.runs.push_back(RunQarnbook({"--book", book, "show", "#1"}));
    show_last.runs.push_back(RunQarnbook({"--book", book, "show", last}));
    show_random.runs.push_back(RunQarnbook({"--book", book, "show", random}));
    const std::string value = "PHONE(STD)=" + std::to_string(run);
    update_first.runs.push_back(RunQarnbook({"--book", book, "update", "#1", value}));
    update_last.runs.push_back(RunQarnbook({"--book", book, "update", last, value}));
    tag_last.runs.push_back(RunQarnbook({"--book", book, "tag", last}));
  }
  Report("qarnbook show '#1'", contacts, show_first, nullptr, "us");
  Report("qarnbook show '" + last + "'", contacts, show_last, nullptr, "us");
  Report("qarnbook show at a random position", contacts, show_random, nullptr, "us");
  ReportRatio("  show last / show first", show_last.median() / show_first.median());
  Report("qarnbook update '#1'", contacts, update_first, nullptr, "us");
  Report("qarnbook update '" + last + "'", contacts, update_last, nullptr, "us");
  ReportRatio("  update last / update first", update_last.median() / update_first.median());
  Report("qarnbook tag '" + last + "'", contacts, tag_last, nullptr, "us");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      options.quick = true;
      options.runs = 3;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      options.runs = std::max(3, std::atoi(argv[++i]));
    } else {
      Die(std::string("unknown argument ") + argv[i]);
    }
  }
  // Static, so that a run stopped by Die (std::exit) still removes its books.
  static qarn::test::TestHost host(qarn::test::DefaultSettings(5));
  static StagingDir staging;
  std::printf("# reads by position: driver over libwab32 vs plain SQLite by key\n");
  std::printf("# books in %s; load average at start: %s\n", host.dir().path().c_str(),
              LoadAverage().c_str());
  std::vector<int> sizes = options.quick ? std::vector<int>{1000} : std::vector<int>{1000, 10000};
  const char* large = std::getenv("QARN_BENCH_LARGE");
  if (!options.quick && large != nullptr && std::strcmp(large, "1") == 0) sizes.push_back(100000);
  if (const char* chosen = std::getenv("QARN_BENCH_SIZES"); chosen != nullptr && *chosen != '\0') {
    sizes.clear();
    for (const char* p = chosen; *p != '\0';) {
      char* end = nullptr;
      const long n = std::strtol(p, &end, 10);
      if (end == p || n < 1) Die(std::string("QARN_BENCH_SIZES: ") + chosen);
      sizes.push_back(static_cast<int>(n));
      p = *end == ',' ? end + 1 : end;
    }
  }
  std::vector<std::pair<int, double>> warm;
  for (int contacts : sizes) BenchBook(host, staging, contacts, options, &warm);
  for (size_t i = 1; i < warm.size(); ++i) {
    ReportRatio("fresh positions, " + std::to_string(warm[i].first) + " / " +
                    std::to_string(warm[0].first),
                warm[i].second / warm[0].second);
  }
  std::printf("# load average at the end: %s\n", LoadAverage().c_str());
  return 0;
}
