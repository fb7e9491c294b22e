// The folder walk of the driver beside an adjacency map over plain SQLite holding the same
// tree, in the same run: EnumFolders of the whole tree, cold (the first walk after an open)
// and warm, and GetFolderID of a list at level 2 and of one at the deepest level, each timed
// run with a new list drawn at random. Books of 10,000 contacts (50 filled fields each, as the
// other benchmarks store them) and 100, 1,000 and 10,000 lists: about two thirds of the lists
// in an earlier list, one in twenty in two, four contacts in every list.
//
// The map side reads every list and every membership of a list with two statements in one read
// transaction, then walks the tree in memory by the driver's rules (each list once, depth first,
// the lists in no list in the book's order); its lookup is that walk stopping where the
// driver's lookup stops. Both sides read the same files from the same folder, opened afresh for
// every cold run; the operating system's cache holds both. Beside the cold walk, the book's
// list rows read through the library alone on a fresh open: the part of the cold walk that is
// the library's first table.
//
//   folder_walk_bench [--quick] [--runs N] [--other-driver LIB]
//     --quick: 1,000 contacts, 100 and 1,000 lists; --runs: timed runs per figure (default 5)
//     --other-driver: also time the warm walk of another build of libqarnoe.so (books of at
//       most 1,000 lists), beside this one in the same runs
//   QARN_BENCH_STAGING=<dir>: where books are built before they are copied into the measured
//     folder (default /dev/shm; "-" builds them in place)
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
#include "src/host/mapi.h"
#include "tests/support/host/test_host.h"

namespace {

using qarn::bench::Die;
using qarn::bench::Seconds;

// ---- The tree ----

struct Tree {
  int contacts = 0;
  int lists = 0;
  // In insertion order: (list, member list) and (list, contact).
  std::vector<std::pair<int, int>> list_members, contact_members;
};

Tree MakeTree(int contacts, int lists, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Tree t;
  t.contacts = contacts;
  t.lists = lists;
  for (int i = 1; i < lists; ++i) {
    if (rng() % 3 != 0) t.list_members.push_back({static_cast<int>(rng() % i), i});
    if (rng() % 20 == 0) {
      const int second = static_cast<int>(rng() % i);
      if (std::find(t.list_members.begin(), t.list_members.end(), std::pair{second, i}) ==
          t.list_members.end()) {
        t.list_members.push_back({second, i});
      }
    }
  }
  for (int i = 0; i < lists; ++i) {
    for (int k = 0; k < 4; ++k) t.contact_members.push_back({i, static_cast<int>(rng() % contacts)});
  }
  std::sort(t.contact_members.begin(), t.contact_members.end());
  t.contact_members.erase(std::unique(t.contact_members.begin(), t.contact_members.end()),
                          t.contact_members.end());
  std::shuffle(t.contact_members.begin(), t.contact_members.end(), rng);
  return t;
}

std::string ListName(int i) { return "list " + std::to_string(i); }

// ---- The book, written through the address-book library ----

// The benchmarks' contact: 48 texts of about 20 characters, two dates, a display name.
std::vector<BYTE> AddContact(qarn::bench::LibraryBook& book, int n) {
  std::vector<std::string> texts;
  for (int field : qarn::bench::kTextFields) texts.push_back(qarn::bench::FieldValue(n, field));
  std::vector<SPropValue> values;
  for (size_t i = 0; i < texts.size(); ++i) {
    SPropValue v{};
    v.ulPropTag = PROP_TAG(PT_STRING8, 0x3A00 + i);
    v.Value.lpszA = texts[i].data();
    values.push_back(v);
  }
  for (ULONG id : {0x3A42u, 0x3A41u}) {
    SPropValue v{};
    v.ulPropTag = PROP_TAG(PT_SYSTIME, id);
    v.Value.ft.dwLowDateTime = static_cast<DWORD>(n) * 86400u;
    values.push_back(v);
  }
  std::string display = "Contact " + std::to_string(n);
  SPropValue name{};
  name.ulPropTag = PR_DISPLAY_NAME_A;
  name.Value.lpszA = display.data();
  values.push_back(name);
  return book.Create(values);
}

// Contacts first (in the book's order before the lists, as a book that grew lists later),
// then the lists, then the memberships in the tree's order.
void WriteBook(const std::string& path, const Tree& t) {
  qarn::bench::LibraryBook book(path);
  std::vector<std::vector<BYTE>> contacts, lists;
  for (int n = 0; n < t.contacts; ++n) contacts.push_back(AddContact(book, n));
  for (int i = 0; i < t.lists; ++i) lists.push_back(book.AddList(ListName(i)));
  for (const auto& [list, member] : t.list_members) {
    book.AddMember(lists[static_cast<size_t>(list)], lists[static_cast<size_t>(member)]);
  }
  for (const auto& [list, contact] : t.contact_members) {
    book.AddMember(lists[static_cast<size_t>(list)], contacts[static_cast<size_t>(contact)]);
  }
}

// The book's list rows as the walk's first step asks for them, through the library alone: the
// book's table restricted to lists, every row read. Timed on a fresh open, it is the part of a
// cold walk that the library's first table costs whoever asks.
class LibraryLists : public qarn::bench::LibraryBook {
 public:
  using LibraryBook::LibraryBook;

  // The list rows read; Die on any failure.
  size_t ReadListRows() {
    LPMAPITABLE table = nullptr;
    qarn::bench::CheckHr(root_->GetContentsTable(0, &table), "GetContentsTable");
    SizedSPropTagArray<3> columns = {3, {PR_ENTRYID, PR_DISPLAY_NAME_A, PR_OBJECT_TYPE}};
    qarn::bench::CheckHr(table->SetColumns(columns.get(), 0), "SetColumns");
    SPropValue type{};
    type.ulPropTag = PR_OBJECT_TYPE;
    type.Value.l = MAPI_DISTLIST;
    SRestriction lists{};
    lists.rt = RES_PROPERTY;
    lists.res.resProperty.relop = RELOP_EQ;
    lists.res.resProperty.ulPropTag = PR_OBJECT_TYPE;
    lists.res.resProperty.lpProp = &type;
    qarn::bench::CheckHr(table->Restrict(&lists, 0), "Restrict");
    size_t read = 0;
    for (;;) {
      LPSRowSet rows = nullptr;
      qarn::bench::CheckHr(table->QueryRows(256, 0, &rows), "QueryRows");
      const ULONG n = rows == nullptr ? 0 : rows->cRows;
      for (ULONG i = 0; i < n; ++i) {
        if (rows->aRow[i].lpProps != nullptr) wab_->FreeBuffer(rows->aRow[i].lpProps);
      }
      if (rows != nullptr) wab_->FreeBuffer(rows);
      if (n == 0) break;
      read += n;
    }
    table->Release();
    return read;
  }
};

// ---- Plain SQLite: the same contacts, lists and memberships, and the adjacency map ----

void WritePlain(const std::string& path, const Tree& t) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite3_open " + path);
  qarn::bench::SqlExec(db, "PRAGMA journal_mode=WAL");
  qarn::bench::SqlExec(db, "PRAGMA synchronous=FULL");
  std::string columns;
  for (int field : qarn::bench::kTextFields) columns += ", f" + std::to_string(field) + " TEXT";
  qarn::bench::SqlExec(db, "CREATE TABLE contacts(id INTEGER PRIMARY KEY" + columns +
                               ", birthday INTEGER, anniversary INTEGER, name TEXT)");
  qarn::bench::SqlExec(db, "CREATE TABLE lists(id INTEGER PRIMARY KEY, name TEXT, kind INTEGER)");
  // kind: 3 a member list, 2 a member contact.
  qarn::bench::SqlExec(db, "CREATE TABLE members(seq INTEGER PRIMARY KEY, list INTEGER, "
                           "member INTEGER, kind INTEGER)");
  qarn::bench::SqlExec(db, "CREATE INDEX members_of ON members(kind, list, seq)");
  qarn::bench::SqlExec(db, "BEGIN IMMEDIATE");
  std::string sql = "INSERT INTO contacts VALUES(?";
  for (int p = 0; p < qarn::bench::kTextCount + 3; ++p) sql += ",?";
  sqlite3_stmt* contact = qarn::bench::SqlPrepare(db, sql + ")");
  for (int n = 0; n < t.contacts; ++n) {
    sqlite3_bind_int(contact, 1, n);
    int col = 2;
    for (int field : qarn::bench::kTextFields) {
      const std::string text = qarn::bench::FieldValue(n, field);
      sqlite3_bind_text(contact, col++, text.c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int(contact, col++, qarn::bench::BirthdayOf(n));
    sqlite3_bind_int(contact, col++, qarn::bench::AnniversaryOf(n));
    const std::string name = "Contact " + std::to_string(n);
    sqlite3_bind_text(contact, col, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(contact) != SQLITE_DONE) Die("insert contact");
    sqlite3_reset(contact);
  }
  sqlite3_finalize(contact);
  sqlite3_stmt* list = qarn::bench::SqlPrepare(db, "INSERT INTO lists VALUES(?, ?, 3)");
  for (int i = 0; i < t.lists; ++i) {
    sqlite3_bind_int(list, 1, i);
    sqlite3_bind_text(list, 2, ListName(i).c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(list) != SQLITE_DONE) Die("insert list");
    sqlite3_reset(list);
  }
  sqlite3_finalize(list);
  sqlite3_stmt* member =
      qarn::bench::SqlPrepare(db, "INSERT INTO members(list, member, kind) VALUES(?, ?, ?)");
  for (const auto* set : {&t.list_members, &t.contact_members}) {
    for (const auto& [l, m] : *set) {
      sqlite3_bind_int(member, 1, l);
      sqlite3_bind_int(member, 2, m);
      sqlite3_bind_int(member, 3, set == &t.list_members ? 3 : 2);
      if (sqlite3_step(member) != SQLITE_DONE) Die("insert member");
      sqlite3_reset(member);
    }
  }
  sqlite3_finalize(member);
  qarn::bench::SqlExec(db, "COMMIT");
  sqlite3_close(db);
}

// The answer of a visit: nonzero goes on, 0 stops as the driver's callback answer does.
using Visit = std::function<int(const std::string& name, int level)>;

class PlainMap {
 public:
  explicit PlainMap(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      Die("sqlite3_open " + path);
    }
    lists_ = qarn::bench::SqlPrepare(db_, "SELECT id, name FROM lists ORDER BY id");
    members_ = qarn::bench::SqlPrepare(
        db_, "SELECT list, member FROM members WHERE kind = 3 ORDER BY list, seq");
  }
  ~PlainMap() {
    sqlite3_finalize(lists_);
    sqlite3_finalize(members_);
    sqlite3_close(db_);
  }
  PlainMap(const PlainMap&) = delete;
  PlainMap& operator=(const PlainMap&) = delete;

  // The whole tree by the driver's rules, the map read afresh.
  void Walk(const Visit& visit) {
    Read();
    std::vector<char> seen(names_.size(), 0);
    for (size_t id = 0; id < names_.size(); ++id) {
      if (in_a_list_[id] || seen[id]) continue;
      seen[id] = 1;
      const int go_on = visit(names_[id], 1);
      Expand(id, 2, visit, seen);
      if (go_on == 0) return;
    }
  }

 private:
  void Read() {
    qarn::bench::SqlExec(db_, "BEGIN");
    names_.clear();
    while (sqlite3_step(lists_) == SQLITE_ROW) {
      names_.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(lists_, 1)));
    }
    sqlite3_reset(lists_);
    children_.assign(names_.size(), {});
    in_a_list_.assign(names_.size(), 0);
    while (sqlite3_step(members_) == SQLITE_ROW) {
      const auto list = static_cast<size_t>(sqlite3_column_int64(members_, 0));
      const auto member = static_cast<size_t>(sqlite3_column_int64(members_, 1));
      children_[list].push_back(member);
      in_a_list_[member] = 1;
    }
    sqlite3_reset(members_);
    qarn::bench::SqlExec(db_, "COMMIT");
  }

  // A zero answer ends the walk of the list holding the answered one, once the answered one's
  // own nested lists are walked.
  void Expand(size_t list, int level, const Visit& visit, std::vector<char>& seen) {
    for (size_t member : children_[list]) {
      if (seen[member]) continue;
      seen[member] = 1;
      const int go_on = visit(names_[member], level);
      Expand(member, level + 1, visit, seen);
      if (go_on == 0) return;
    }
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* lists_ = nullptr;
  sqlite3_stmt* members_ = nullptr;
  std::vector<std::string> names_;
  std::vector<std::vector<size_t>> children_;
  std::vector<char> in_a_list_;
};

// ---- The driver ----

struct Seen {
  std::vector<std::pair<std::string, int>> folders;  // name, level (the root left out)
};

int CALLBACK RecordFolder(FOLDERTYPES, char* name, ULONG level, _PB_ENTRY_ID*, int,
                          LONG_PTR value) {
  if (level > 0) reinterpret_cast<Seen*>(value)->folders.push_back({name, static_cast<int>(level)});
  return 1;
}

int CALLBACK CountFolder(FOLDERTYPES, char*, ULONG, _PB_ENTRY_ID*, int, LONG_PTR value) {
  ++*reinterpret_cast<long*>(value);
  return 1;
}

// ---- Figures ----

struct Samples {
  std::vector<double> ours, map;
  std::vector<double> Ratios() const {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size() && i < map.size(); ++i) r.push_back(ours[i] / map[i]);
    return r;
  }
};

std::string Spread(std::vector<double> v, double scale, int decimals) {
  std::sort(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.*f (%.*f-%.*f)", decimals, v[v.size() / 2] * scale,
                decimals, v.front() * scale, decimals, v.back() * scale);
  return text;
}

void Print(const char* what, int lists, const Samples& s) {
  std::printf("%-28s %6d  ours ms %-24s map ms %-24s ours/map %s\n", what, lists,
              Spread(s.ours, 1e3, 3).c_str(), Spread(s.map, 1e3, 3).c_str(),
              Spread(s.Ratios(), 1, 1).c_str());
  std::fflush(stdout);
}

// A folder of its own for building books before they are copied into the measured folder.
std::string StagingDir(const std::string& measured) {
  const char* base = std::getenv("QARN_BENCH_STAGING");
  std::string where = base != nullptr && *base != '\0' ? base : "/dev/shm";
  if (where == "-") return measured;
  std::string pattern = where + "/qarn-fwb-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return measured;
  return pattern;
}

void CopyInto(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  if (from == to) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  const int fd = open(to.c_str(), O_RDONLY);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

void BenchTree(qarn::test::TestHost& host, int contacts, int lists, int runs,
               const std::string& other_driver, std::mt19937_64& rng) {
  const Tree tree = MakeTree(contacts, lists, 1000 + static_cast<uint64_t>(lists));
  const std::string name = "walk" + std::to_string(lists);
  const std::string book = host.Book(name + ".wab");
  const std::string plain = host.Book(name + ".sqlite");
  {
    const std::string staging = StagingDir(host.dir().path());
    const std::string built = staging + "/" + name + ".wab";
    const double s = Seconds([&] { WriteBook(built, tree); });
    CopyInto(built, book);
    if (staging != host.dir().path()) std::filesystem::remove_all(staging);
    WritePlain(plain, tree);
    std::printf("# %d lists, %zu memberships of lists, %zu of contacts, %d contacts: built in %.1f s\n",
                lists, tree.list_members.size(), tree.contact_members.size(), contacts, s);
  }

  // Both sides must report the same tree, or the figures would not compare alike.
  Seen seen;
  {
    qarn::bench::DriverBook d(host, name + ".wab");
    if (d->EnumFolders(&RecordFolder, reinterpret_cast<LONG_PTR>(&seen)) != PB_OK) {
      Die("EnumFolders");
    }
  }
  {
    PlainMap map(plain);
    std::vector<std::pair<std::string, int>> walked;
    map.Walk([&](const std::string& n, int level) {
      walked.push_back({n, level});
      return 1;
    });
    if (walked != seen.folders) Die("the map's walk is not the driver's tree");
  }
  if (seen.folders.size() != static_cast<size_t>(lists)) Die("not every list was reported");
  std::vector<std::string> at_two, deepest;
  int depth = 0;
  for (const auto& [n, level] : seen.folders) depth = std::max(depth, level);
  for (const auto& [n, level] : seen.folders) {
    if (level == 1) at_two.push_back(n);  // the host's level 2
    if (level == depth) deepest.push_back(n);
  }

  Samples cold, warm, find_two, find_deep, other, first_table;
  for (int run = 0; run < runs; ++run) {
    // A new target for each run's lookups, the same on both sides.
    const std::string two = at_two[rng() % at_two.size()];
    const std::string deep = deepest[rng() % deepest.size()];
    {
      qarn::bench::DriverBook d(host, name + ".wab");
      long n = 0;
      cold.ours.push_back(Seconds([&] { d->EnumFolders(&CountFolder, reinterpret_cast<LONG_PTR>(&n)); }));
      n = 0;
      warm.ours.push_back(Seconds([&] { d->EnumFolders(&CountFolder, reinterpret_cast<LONG_PTR>(&n)); }));
      if (n != lists + 1) Die("EnumFolders reported " + std::to_string(n));
      for (auto [target, level, samples] :
           {std::tuple{&two, 2, &find_two}, std::tuple{&deep, depth + 1, &find_deep}}) {
        std::string wanted = *target;
        _PB_ENTRY_ID found{};
        samples->ours.push_back(Seconds([&] {
          if (d->GetFolderID(wanted.data(), static_cast<ULONG>(level), &found) != PB_OK) {
            Die("GetFolderID " + wanted);
          }
        }));
      }
    }
    {
      PlainMap map(plain);
      long n = 0;
      auto count = [&](const std::string&, int) {
        ++n;
        return 1;
      };
      cold.map.push_back(Seconds([&] { map.Walk(count); }));
      n = 0;
      warm.map.push_back(Seconds([&] { map.Walk(count); }));
      if (n != lists) Die("the map reported " + std::to_string(n));
      for (auto [target, level, samples] :
           {std::tuple{&two, 1, &find_two}, std::tuple{&deep, depth, &find_deep}}) {
        bool found = false;
        samples->map.push_back(Seconds([&] {
          map.Walk([&](const std::string& list_name, int list_level) {
            if (list_level != level || list_name != *target) return 1;
            found = true;
            return 0;
          });
        }));
        if (!found) Die("the map did not find " + *target);
      }
    }
    {
      LibraryLists library(book);
      size_t read = 0;
      first_table.ours.push_back(Seconds([&] { read = library.ReadListRows(); }));
      first_table.map.push_back(cold.ours.back());
      if (read != static_cast<size_t>(lists)) Die("the library's table of lists is short");
    }
    if (!other_driver.empty() && lists <= 1000) {
      qarn::bench::DriverBook d(host, name + ".wab", other_driver);
      long n = 0;
      d->EnumFolders(&CountFolder, reinterpret_cast<LONG_PTR>(&n));  // the cold walk, untimed
      other.ours.push_back(Seconds([&] { d->EnumFolders(&CountFolder, reinterpret_cast<LONG_PTR>(&n)); }));
      other.map.push_back(warm.ours.back());
    }
  }
  Print("EnumFolders, cold", lists, cold);
  Print("EnumFolders, warm", lists, warm);
  Print("GetFolderID at level 2", lists, find_two);
  Print(("GetFolderID at level " + std::to_string(depth + 1)).c_str(), lists, find_deep);
  const double units = lists + static_cast<double>(tree.list_members.size());
  std::printf("%-28s %6d  warm walk %.3f us per list or membership of a list, %.3f us per list "
              "or membership\n",
              "linearity", lists, qarn::bench::Median(warm.ours) * 1e6 / units,
              qarn::bench::Median(warm.ours) * 1e6 /
                  (units + static_cast<double>(tree.contact_members.size())));
  std::printf("%-28s %6d  library ms %-21s cold walk ms %-19s share %s\n",
              "book's list rows, cold", lists, Spread(first_table.ours, 1e3, 3).c_str(),
              Spread(first_table.map, 1e3, 3).c_str(), Spread(first_table.Ratios(), 1, 2).c_str());
  if (!other.ours.empty()) {
    std::printf("%-28s %6d  other ms %-23s this ms %-23s other/this %s\n", "EnumFolders, warm",
                lists, Spread(other.ours, 1e3, 3).c_str(), Spread(other.map, 1e3, 3).c_str(),
                Spread(other.Ratios(), 1, 1).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int runs = 5;
  std::string other_driver;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(3, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--other-driver") == 0 && i + 1 < argc) {
      other_driver = argv[++i];
    } else {
      Die("usage: folder_walk_bench [--quick] [--runs N] [--other-driver LIB]");
    }
  }
  qarn::test::TestHost host(qarn::test::DefaultSettings(5));
  std::printf("# folder walk: driver over libwab32 vs an adjacency map over plain SQLite; "
              "median (min-max) of %d runs, ratios taken run by run; load %s\n",
              runs, qarn::bench::LoadAverage().c_str());
  std::mt19937_64 rng(std::random_device{}());
  const int contacts = quick ? 1000 : 10000;
  for (int lists : quick ? std::vector<int>{100, 1000} : std::vector<int>{100, 1000, 10000}) {
    BenchTree(host, contacts, lists, runs, other_driver, rng);
  }
  std::printf("# load at the end %s\n", qarn::bench::LoadAverage().c_str());
  return 0;
}
