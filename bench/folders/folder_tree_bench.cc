// The driver's folder tree beside an adjacency map of the same tree on plain SQLite, in one run.
//
// Books of 10,000 contacts and 100, 1,000 or 10,000 lists (--quick: 1,000 contacts, 10 and 100
// lists): lists in groups of nine, six at level 1 and three nested under the first at levels 2
// to 4 (a third nested), every fifth group's level-2 list also in the next group's first list
// (a list in two lists); list i also holds 1 + i % 20 contacts drawn at random from the book.
// Lists past the last whole group stand at level 1. Workloads, each beside plain SQLite:
//   EnumFolders/cold   a process of its own loads the driver, opens the book (not timed) and
//                      walks the whole tree once (timed): what every qarnbook command pays;
//   EnumFolders/warm   later walks of the same open book;
//   GetFolderID/levelK/cold, /warm   a list reported at level K (2 and 4), drawn at random for
//                      each run (the host asks for it at level K + 1: it counts the root as 1);
//   OpenBook/cold      the driver loaded and the book opened before that first walk, beside
//                      sqlite3_open and its pragmas.
// Plain SQLite holds the same contacts, lists and memberships in tables of its own (lists,
// list_members, contacts, contact_members): a walk reads every list and every list-in-list
// membership in one read transaction into an adjacency map and walks it depth first from the
// lists that stand in no list, by the driver's rules (each list once, under the first list
// that reaches it; an answer of 0 ends the walk of the list holding the answered one), so that
// both sides give the same callbacks and the same GetFolderID answer (checked).
// Figures are medians with their spread over the runs; each run times the driver and SQLite on
// the same target, and the ratio is taken within the run.
//
//   folder_tree_bench [--quick]
//   QARN_BENCH_LISTS=100,1000: other list counts; QARN_BENCH_SEED: the random draws;
//   QARN_BENCH_BUDGET_S: a run longer than this (default 60 s) ends the book's measurement.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/child_run.h"
#include "bench/library_book.h"

namespace {

using qarn::bench::ChildNumber;
using qarn::bench::Die;
using qarn::bench::DriverBook;
using qarn::bench::Seconds;

constexpr int kNoFolderKind = -1;

// ---- The tree both stores hold ----

struct Tree {
  int lists = 0;
  int contacts = 0;
  std::vector<int> kinds;                          // stored folder kind of each list
  std::vector<std::pair<int, int>> nested;         // (list, member list), in the order added
  std::vector<std::vector<int>> contact_members;   // contacts of each list, in the order added
  long memberships() const {
    long m = static_cast<long>(nested.size());
    for (const auto& c : contact_members) m += static_cast<long>(c.size());
    return m;
  }
};

std::string ListName(int i) { return "list " + std::to_string(i); }

Tree MakeTree(int lists, int contacts, uint32_t seed) {
  Tree t;
  t.lists = lists;
  t.contacts = contacts;
  t.kinds.assign(static_cast<size_t>(lists), FOLDER_KIND3);
  for (int g = 0; g + 8 < lists; g += 9) {
    t.nested.push_back({g, g + 6});
    t.nested.push_back({g + 6, g + 7});
    t.nested.push_back({g + 7, g + 8});
    if ((g / 9) % 5 == 0 && g + 9 < lists) t.nested.push_back({g + 9, g + 6});
  }
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> contact(0, contacts - 1);
  t.contact_members.resize(static_cast<size_t>(lists));
  for (int i = 0; i < lists; ++i) {
    std::vector<int>& members = t.contact_members[static_cast<size_t>(i)];
    while (members.size() < static_cast<size_t>(1 + i % 20)) {
      const int c = contact(rng);
      if (std::find(members.begin(), members.end(), c) == members.end()) members.push_back(c);
    }
  }
  return t;
}

// ---- Plain SQLite ----

class PlainFolders {
 public:
  // Opens an existing store (create = false) or makes the tables of a new one.
  PlainFolders(const std::string& path, bool create) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("sqlite3_open " + path);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    if (create) {
      qarn::bench::CreatePlainContacts(db_);
      Exec("CREATE TABLE lists(id INTEGER PRIMARY KEY, name TEXT NOT NULL, kind INTEGER)");
      Exec("CREATE TABLE list_members(list INTEGER NOT NULL, member INTEGER NOT NULL, "
           "seq INTEGER NOT NULL, PRIMARY KEY(list, member)) WITHOUT ROWID");
      Exec("CREATE TABLE contact_members(list INTEGER NOT NULL, contact INTEGER NOT NULL, "
           "seq INTEGER NOT NULL, PRIMARY KEY(list, contact)) WITHOUT ROWID");
    }
    lists_ = qarn::bench::SqlPrepare(db_, "SELECT id, name, kind FROM lists ORDER BY id");
    members_ = qarn::bench::SqlPrepare(
        db_, "SELECT list, member FROM list_members ORDER BY list, seq");
  }
  ~PlainFolders() {
    sqlite3_finalize(lists_);
    sqlite3_finalize(members_);
    sqlite3_close(db_);
  }
  PlainFolders(const PlainFolders&) = delete;
  PlainFolders& operator=(const PlainFolders&) = delete;

  void Exec(const std::string& sql) { qarn::bench::SqlExec(db_, sql); }

  void Fill(const Tree& t) {
    Exec("BEGIN IMMEDIATE");
    qarn::bench::InsertPlainContacts(db_, t.contacts);
    sqlite3_stmt* add = qarn::bench::SqlPrepare(db_, "INSERT INTO lists VALUES(?, ?, ?)");
    for (int i = 0; i < t.lists; ++i) {
      sqlite3_bind_int(add, 1, i);
      sqlite3_bind_text(add, 2, ListName(i).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(add, 3, t.kinds[static_cast<size_t>(i)]);
      Step(add);
    }
    sqlite3_finalize(add);
    long seq = 0;
    add = qarn::bench::SqlPrepare(db_, "INSERT INTO contact_members VALUES(?, ?, ?)");
    for (int i = 0; i < t.lists; ++i) {
      for (int c : t.contact_members[static_cast<size_t>(i)]) {
        sqlite3_bind_int(add, 1, i);
        sqlite3_bind_int(add, 2, c);
        sqlite3_bind_int64(add, 3, ++seq);
        Step(add);
      }
    }
    sqlite3_finalize(add);
    add = qarn::bench::SqlPrepare(db_, "INSERT INTO list_members VALUES(?, ?, ?)");
    for (const auto& [list, member] : t.nested) {
      sqlite3_bind_int(add, 1, list);
      sqlite3_bind_int(add, 2, member);
      sqlite3_bind_int64(add, 3, ++seq);
      Step(add);
    }
    sqlite3_finalize(add);
    Exec("COMMIT");
  }

  // What a walk reports of a list: its kind as the driver reports it, name, level, key.
  struct Folder {
    int kind;
    int kind_known;
    const std::string* name;
    unsigned level;
    int id;
  };
  using Visit = std::function<int(const Folder&)>;

  // Reads the map in one read transaction and walks it; `visit` answers as a folder callback.
  // The root is not reported.
  void Walk(const Visit& visit) {
    Exec("BEGIN");
    names_.clear();
    kinds_.clear();
    while (sqlite3_step(lists_) == SQLITE_ROW) {
      if (sqlite3_column_int(lists_, 0) != static_cast<int>(names_.size())) {
        Die("plain lists are not numbered from 0");
      }
      names_.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(lists_, 1)));
      kinds_.push_back(sqlite3_column_type(lists_, 2) == SQLITE_NULL ? kNoFolderKind
                                                                      : sqlite3_column_int(lists_, 2));
    }
    sqlite3_reset(lists_);
    const size_t n = names_.size();
    children_.assign(n, {});
    nested_.assign(n, 0);
    while (sqlite3_step(members_) == SQLITE_ROW) {
      const auto list = static_cast<size_t>(sqlite3_column_int(members_, 0));
      const auto member = static_cast<size_t>(sqlite3_column_int(members_, 1));
      if (list >= n || member >= n) Die("a plain membership of no list");
      children_[list].push_back(static_cast<int>(member));
      nested_[member] = 1;
    }
    sqlite3_reset(members_);
    Exec("COMMIT");

    visited_.assign(n, 0);
    int go_on = 1;
    for (size_t id = 0; id < n; ++id) {
      if (nested_[id] || visited_[id]) continue;
      // A stored kind 2 at the top is not reported; its nested lists are.
      if (kinds_[id] != FOLDER_KIND2) go_on = visit(FolderOf(static_cast<int>(id), 1));
      visited_[id] = 1;
      Expand(static_cast<int>(id), 2, visit);
      if (go_on == 0) break;
    }
  }

  // The list GetFolderID(name, level + 1) answers: the first match at level 1, the last one
  // deeper (a match ends only the walk of the list holding it); -1 when none.
  int Find(const std::string& name, unsigned level) {
    int found = -1;
    Walk([&](const Folder& f) {
      if (f.level != level) return 1;
      if (*f.name != name) return 1;
      found = f.id;
      return 0;
    });
    return found;
  }

 private:
  static void Step(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) Die("plain insert");
    sqlite3_reset(stmt);
  }

  Folder FolderOf(int id, unsigned level) const {
    const int kind = kinds_[static_cast<size_t>(id)];
    const bool known = kind >= FOLDER_KIND2 && kind <= FOLDER_KIND7;
    return {known ? kind : FOLDER_GENERIC, known ? 1 : 0, &names_[static_cast<size_t>(id)], level,
            id};
  }

  void Expand(int list, unsigned level, const Visit& visit) {
    for (int member : children_[static_cast<size_t>(list)]) {
      if (visited_[static_cast<size_t>(member)]) continue;
      const int answer = visit(FolderOf(member, level));
      visited_[static_cast<size_t>(member)] = 1;
      Expand(member, level + 1, visit);
      if (answer == 0) return;
    }
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* lists_ = nullptr;
  sqlite3_stmt* members_ = nullptr;
  std::vector<std::string> names_;
  std::vector<int> kinds_;
  std::vector<std::vector<int>> children_;
  std::vector<char> nested_;
  std::vector<char> visited_;
};

// ---- The driver's side ----

struct Reported {
  int kind;
  int kind_known;
  std::string name;
  unsigned level;
  _PB_ENTRY_ID id;
};

int CALLBACK RecordFolder(FOLDERTYPES kind, char* name, ULONG level, _PB_ENTRY_ID* entry,
                          int kind_known, LONG_PTR value) {
  auto* seen = reinterpret_cast<std::vector<Reported>*>(value);
  seen->push_back({static_cast<int>(kind), kind_known, name != nullptr ? name : "",
                   static_cast<unsigned>(level), entry != nullptr ? *entry : _PB_ENTRY_ID{}});
  return 1;
}

int CALLBACK CountFolder(FOLDERTYPES, char*, ULONG, _PB_ENTRY_ID*, int, LONG_PTR value) {
  ++*reinterpret_cast<long*>(value);
  return 1;
}

long DriverWalk(DriverBook& driver) {
  long reported = 0;
  if (driver->EnumFolders(&CountFolder, reinterpret_cast<LONG_PTR>(&reported)) != PB_OK) {
    Die("EnumFolders");
  }
  return reported;
}

// GetFolderID of the list reported at `level` under `name`.
_PB_ENTRY_ID DriverFind(DriverBook& driver, const std::string& name, unsigned level) {
  std::string wanted = name;
  _PB_ENTRY_ID found{};
  if (driver->GetFolderID(wanted.data(), level + 1, &found) != PB_OK) Die("GetFolderID " + name);
  return found;
}

std::string Hex(const _PB_ENTRY_ID& id) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (ULONG i = 0; i < id.cb && i < sizeof id.ab; ++i) {
    text += digits[id.ab[i] >> 4];
    text += digits[id.ab[i] & 15];
  }
  return text;
}

// ---- Timed runs in a process of their own ----

// Prints "open S", "first S" and what the first call answered.
int Child(int argc, char** argv) {
  const std::string mode = argv[2];
  const std::string path = argc > 3 ? argv[3] : "";
  if (mode == "driver-enum" || mode == "driver-find") {
    std::unique_ptr<DriverBook> driver;
    const double open_s = Seconds([&] { driver = std::make_unique<DriverBook>(path); });
    std::printf("open %.9f\n", open_s);
    if (mode == "driver-enum") {
      long reported = 0;
      std::printf("first %.9f\n", Seconds([&] { reported = DriverWalk(*driver); }));
      std::printf("folders %ld\n", reported);
    } else {
      if (argc < 6) Die("driver-find BOOK NAME LEVEL");
      _PB_ENTRY_ID found{};
      std::printf("first %.9f\n", Seconds([&] {
                    found = DriverFind(*driver, argv[4], static_cast<unsigned>(std::atoi(argv[5])));
                  }));
      std::printf("found %s\n", Hex(found).c_str());
    }
    return 0;
  }
  if (mode == "plain-enum" || mode == "plain-find") {
    std::unique_ptr<PlainFolders> plain;
    const double open_s = Seconds([&] { plain = std::make_unique<PlainFolders>(path, false); });
    std::printf("open %.9f\n", open_s);
    if (mode == "plain-enum") {
      long reported = 1;  // the root
      std::printf("first %.9f\n", Seconds([&] {
                    plain->Walk([&](const PlainFolders::Folder&) {
                      ++reported;
                      return 1;
                    });
                  }));
      std::printf("folders %ld\n", reported);
    } else {
      if (argc < 6) Die("plain-find STORE NAME LEVEL");
      int found = -1;
      std::printf("first %.9f\n", Seconds([&] {
                    found = plain->Find(argv[4], static_cast<unsigned>(std::atoi(argv[5])));
                  }));
      std::printf("found %d\n", found);
    }
    return 0;
  }
  Die("unknown timed run " + mode);
}

// ---- One book ----

struct Book {
  std::string driver_path;
  std::string plain_path;
  Tree tree;
};

Book BuildBook(qarn::test::TestHost& host, const qarn::bench::StagingDir& staging, int lists,
               int contacts, uint32_t seed) {
  Book b;
  b.tree = MakeTree(lists, contacts, seed);
  const std::string tag = std::to_string(lists);
  b.driver_path = host.Book("tree" + tag + ".wab");
  b.plain_path = host.dir().File("tree" + tag + ".sqlite");
  const std::string built = staging.For(b.driver_path);
  const double build_s = Seconds([&] {
    qarn::bench::LibraryBook library(built);
    std::vector<std::vector<BYTE>> contact_ids;
    contact_ids.reserve(static_cast<size_t>(contacts));
    for (int n = 0; n < contacts; ++n) contact_ids.push_back(library.AddContact(n));
    std::vector<std::vector<BYTE>> list_ids;
    for (int i = 0; i < lists; ++i) {
      list_ids.push_back(library.AddList(ListName(i), b.tree.kinds[static_cast<size_t>(i)]));
    }
    for (int i = 0; i < lists; ++i) {
      std::vector<const std::vector<BYTE>*> members;
      for (int c : b.tree.contact_members[static_cast<size_t>(i)]) {
        members.push_back(&contact_ids[static_cast<size_t>(c)]);
      }
      library.AddMembers(list_ids[static_cast<size_t>(i)], members);
    }
    for (const auto& [list, member] : b.tree.nested) {
      library.AddMember(list_ids[static_cast<size_t>(list)], list_ids[static_cast<size_t>(member)]);
    }
  });
  qarn::bench::MoveBookInto(built, b.driver_path);
  { PlainFolders(b.plain_path, true).Fill(b.tree); }
  std::printf("# tree lists=%d contacts=%d memberships=%ld nested=%zu built in %.1f s\n", lists,
              contacts, b.tree.memberships(), b.tree.nested.size(), build_s);
  std::fflush(stdout);
  return b;
}

// The driver's callbacks must be the plain walk's, in the same order, or the two would not
// compare alike. Returns what the driver reported, the root first.
std::vector<Reported> CheckSameTree(DriverBook& driver, PlainFolders& plain, const Tree& t) {
  std::vector<Reported> seen;
  if (driver->EnumFolders(&RecordFolder, reinterpret_cast<LONG_PTR>(&seen)) != PB_OK) {
    Die("EnumFolders");
  }
  if (seen.empty() || seen[0].kind != FOLDER_ROOT || seen[0].level != 0) Die("no root first");
  size_t at = 1;
  plain.Walk([&](const PlainFolders::Folder& f) {
    if (at >= seen.size() || seen[at].name != *f.name || seen[at].level != f.level ||
        seen[at].kind != f.kind || seen[at].kind_known != f.kind_known) {
      Die("the plain walk is not the driver's tree at folder " + std::to_string(at) + " (" +
          *f.name + " at level " + std::to_string(f.level) + ")");
    }
    ++at;
    return 1;
  });
  if (at != seen.size() || seen.size() != static_cast<size_t>(t.lists) + 1) {
    Die("EnumFolders reported " + std::to_string(seen.size()) + " folders, the plain walk " +
        std::to_string(at));
  }
  return seen;
}

struct Runs {
  std::vector<double> ours;
  std::vector<double> limit;
};

void BenchBook(qarn::test::TestHost& host, const qarn::bench::StagingDir& staging, int lists,
               int contacts, bool quick, std::mt19937& rng) {
  const Book b = BuildBook(host, staging, lists, contacts, static_cast<uint32_t>(rng()));
  const double budget = qarn::bench::RunBudget();

  const std::string folders = std::to_string(lists + 1);

  // The first walk after an open, each in a new process; the first run also says whether the
  // book can be measured within the budget at all (before any walk that has no budget).
  Runs open, cold;
  int runs = quick ? 3 : 5;
  for (int r = 0; r < runs; ++r) {
    auto driver_run = qarn::bench::RunChild({"--child", "driver-enum", b.driver_path}, budget);
    if (!driver_run) {
      for (const char* w : {"EnumFolders/cold", "EnumFolders/warm", "GetFolderID/level2/cold",
                            "GetFolderID/level2/warm", "GetFolderID/level4/cold",
                            "GetFolderID/level4/warm", "OpenBook/cold"}) {
        qarn::bench::ReportOverBudget(w, lists, budget);
      }
      return;
    }
    auto plain_run = qarn::bench::RunChild({"--child", "plain-enum", b.plain_path}, budget);
    if (!plain_run) Die("plain SQLite ran over the budget");
    if ((*driver_run)["folders"] != folders || (*plain_run)["folders"] != folders) {
      Die("a first walk reported " + (*driver_run)["folders"] + " and " + (*plain_run)["folders"] +
          " folders, not " + folders);
    }
    open.ours.push_back(ChildNumber(*driver_run, "open"));
    open.limit.push_back(ChildNumber(*plain_run, "open"));
    cold.ours.push_back(ChildNumber(*driver_run, "first"));
    cold.limit.push_back(ChildNumber(*plain_run, "first"));
    // A slow book gets the fewest runs that still give a median and a spread.
    if (r == 0 && cold.ours[0] > 1) runs = 3;
  }
  qarn::bench::Report("EnumFolders/cold", lists, cold.ours, cold.limit);

  // A walk that fits the budget can be checked: the first walk of this open, not timed.
  DriverBook driver(b.driver_path);
  PlainFolders plain(b.plain_path, false);
  const std::vector<Reported> seen = CheckSameTree(driver, plain, b.tree);
  {
    Runs warm;
    for (int r = 0; r < runs; ++r) {
      long reported = 0;
      warm.ours.push_back(Seconds([&] { reported = DriverWalk(driver); }));
      long plain_reported = 1;
      warm.limit.push_back(Seconds([&] {
        plain.Walk([&](const PlainFolders::Folder&) {
          ++plain_reported;
          return 1;
        });
      }));
      if (reported != lists + 1 || plain_reported != lists + 1) Die("a warm walk lost folders");
    }
    qarn::bench::Report("EnumFolders/warm", lists, warm.ours, warm.limit);
  }

  for (unsigned level : {2u, 4u}) {
    std::vector<const Reported*> at_level;
    for (const Reported& f : seen) {
      if (f.level == level) at_level.push_back(&f);
    }
    if (at_level.empty()) Die("no list at level " + std::to_string(level));
    std::uniform_int_distribution<size_t> pick(0, at_level.size() - 1);
    const std::string level_text = std::to_string(level);
    auto check = [&](const Reported& target, const std::string& driver_found, int plain_found) {
      if (driver_found != Hex(target.id)) Die("GetFolderID found another list than " + target.name);
      if (plain_found < 0 || ListName(plain_found) != target.name) {
        Die("the plain lookup found another list than " + target.name);
      }
    };
    Runs find_cold, find_warm;
    for (int r = 0; r < runs; ++r) {
      const Reported& target = *at_level[pick(rng)];
      auto driver_run = qarn::bench::RunChild(
          {"--child", "driver-find", b.driver_path, target.name, level_text}, budget);
      auto plain_run = qarn::bench::RunChild(
          {"--child", "plain-find", b.plain_path, target.name, level_text}, budget);
      if (!driver_run || !plain_run) Die("a lookup ran over the budget that its walk kept");
      check(target, (*driver_run)["found"], std::atoi((*plain_run)["found"].c_str()));
      find_cold.ours.push_back(ChildNumber(*driver_run, "first"));
      find_cold.limit.push_back(ChildNumber(*plain_run, "first"));
    }
    for (int r = 0; r < runs; ++r) {
      const Reported& target = *at_level[pick(rng)];
      _PB_ENTRY_ID found{};
      find_warm.ours.push_back(Seconds([&] { found = DriverFind(driver, target.name, level); }));
      int plain_found = -1;
      find_warm.limit.push_back(Seconds([&] { plain_found = plain.Find(target.name, level); }));
      check(target, Hex(found), plain_found);
    }
    qarn::bench::Report("GetFolderID/level" + level_text + "/cold", lists, find_cold.ours,
                        find_cold.limit);
    qarn::bench::Report("GetFolderID/level" + level_text + "/warm", lists, find_warm.ours,
                        find_warm.limit);
  }
  qarn::bench::Report("OpenBook/cold", lists, open.ours, open.limit);
}

std::vector<int> Sizes(const char* variable, std::vector<int> fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  std::vector<int> sizes;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) sizes.push_back(std::atoi(item.c_str()));
  }
  return sizes;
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

  const int contacts = quick ? 1000 : 10000;
  std::printf("# folder tree: the driver over libwab32 vs an adjacency map on plain SQLite\n");
  std::printf("# books in %s; seed %u (QARN_BENCH_SEED); budget %.0f s a run; load average %s\n",
              host.dir().path().c_str(), seed, qarn::bench::RunBudget(),
              qarn::bench::LoadAverage().c_str());
  for (int lists : Sizes("QARN_BENCH_LISTS", quick ? std::vector<int>{10, 100}
                                                   : std::vector<int>{100, 1000, 10000})) {
    BenchBook(host, staging, lists, contacts, quick, rng);
  }
  std::printf("# load average at the end: %s\n", qarn::bench::LoadAverage().c_str());
  return 0;
}
