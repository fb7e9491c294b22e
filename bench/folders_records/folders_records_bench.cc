// The folder tree and record reading of the driver, beside plain SQLite reading the same data
// in the same run:
//   EnumFolders on books of 10, 100 and 1,000 lists with nesting, and GetFolderID of a list at
//   level 2 and at level 4;
//   EnumRecords of every contact and of a list of 1,000 members, ReadRecord by index and by
//   identifier at random positions, GetFolderRecordCount of the root, on books of 1,000 and
//   10,000 contacts (100,000 with QARN_BENCH_LARGE=1).
// Every contact is the benchmarks' shared one (bench_support.h): 48 texts and two dates. The
// driver is loaded as a host loads it; the books are written through the address-book library
// alone, with each value under the tag the driver reads it from (its named properties resolved
// by the same names), and a contact read back through the driver must carry all 50 values.
// Each figure is the median of several runs; the ratio is driver / SQLite.
//
//   folders_records_bench [--quick] [--folders|--records]
//     --quick: smaller books, for a smoke run; --folders or --records: only that half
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

void Check(HRESULT hr, const char* what) {
  if (hr != S_OK) Die(std::string(what) + " failed: " + std::to_string(hr));
}

// ---- The contact, as the host record holds it ----

// Bytes of each engine field, computed once (FieldBytes builds a record each time).
const std::array<size_t, PB_FIELD_COUNT>& FieldSizes() {
  static const std::array<size_t, PB_FIELD_COUNT> sizes = [] {
    std::array<size_t, PB_FIELD_COUNT> s{};
    for (int f = 0; f < PB_FIELD_COUNT; ++f) s[static_cast<size_t>(f)] = qarn::bench::FieldBytes(f);
    return s;
  }();
  return sizes;
}

std::string FieldString(tagRecordDataFile* record, int field) {
  const char* place = GetRecordFieldOffset(record, field);
  return std::string(place, strnlen(place, FieldSizes()[static_cast<size_t>(field)]));
}

// The 50 filled fields, the texts then the dates.
std::vector<int> FilledFields() {
  std::vector<int> fields(std::begin(kTextFields), std::end(kTextFields));
  fields.push_back(qarn::bench::kBirthdayField);
  fields.push_back(qarn::bench::kAnniversaryField);
  return fields;
}

// A text field that holds its value whole, "v1 field F of N": the contact number is read
// back from it.
int NumberField() {
  static const int field = [] {
    for (int f : kTextFields) {
      const std::string value = qarn::bench::FieldValue(99999999, f);
      if (value.size() + 1 < FieldSizes()[static_cast<size_t>(f)]) return f;
    }
    Die("no field holds a whole value");
  }();
  return field;
}

int ContactOf(tagRecordDataFile* record) {
  const std::string text = FieldString(record, NumberField());
  const size_t at = text.rfind(" of ");
  if (at == std::string::npos) Die("no contact number in \"" + text + "\"");
  return std::atoi(text.c_str() + at + 4);
}

// Stops the run unless `record` carries every one of the 50 values of contact `contact`: a
// benchmark must never time fields that are silently dropped.
void CheckContact(tagRecordDataFile* record, int contact, const std::string& who) {
  auto want = std::make_unique<tagRecordDataFile>();
  qarn::bench::FillRecord(want.get(), contact);
  for (int field : FilledFields()) {
    const std::string got = FieldString(record, field);
    const std::string expected = FieldString(want.get(), field);
    if (got != expected) {
      Die(who + ": field " + std::to_string(field) + " of contact " + std::to_string(contact) +
          " reads \"" + got + "\", stored \"" + expected + "\"");
    }
  }
}

// Midnight (UTC) of a YYYYMMDD date, as the driver writes a date field.
FILETIME DateTime(int yyyymmdd) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(yyyymmdd / 10000);
  st.wMonth = static_cast<WORD>(yyyymmdd / 100 % 100);
  st.wDay = static_cast<WORD>(yyyymmdd % 100);
  FILETIME ft{};
  if (!SystemTimeToFileTime(&st, &ft)) Die("SystemTimeToFileTime " + std::to_string(yyyymmdd));
  return ft;
}

// ---- Where the driver keeps each field ----

// The engine field -> catalogue row mapping the driver uses: its default, read from a driver
// at start-up (DriverBook checks that it stores exactly the benchmark's fields).
std::array<LONG, PB_FIELD_COUNT> driver_rows;

// The property sets of the driver's named properties, asked for by the same names.
GUID kPsetidAddress = {0x00062004, 0x0000, 0x0000,
                       {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
GUID kSecondPropertySet = {0xC1843281, 0x0585, 0x11D0,
                           {0xB2, 0x90, 0x00, 0xAA, 0x00, 0x3C, 0xF6, 0x76}};

// ---- The address book through the library ----

// The shared writer, and contacts as the driver's CreateRecord leaves them.
class LibraryBook : public qarn::bench::LibraryBook {
 public:
  using qarn::bench::LibraryBook::LibraryBook;

  // Contact `n` as the driver's CreateRecord leaves it: every mapped field under its tag, the
  // display name made from the record and the empty category.
  std::vector<BYTE> AddContact(int n) {
    if (!tags_resolved_) ResolveTags();
    auto record = std::make_unique<tagRecordDataFile>();
    qarn::bench::FillRecord(record.get(), n);
    std::vector<SPropValue> values;
    for (int field : kTextFields) {
      SPropValue v{};
      v.ulPropTag = field_tag_[static_cast<size_t>(field)];
      v.Value.lpszA = GetRecordFieldOffset(record.get(), field);
      values.push_back(v);
    }
    for (auto [field, date] : {std::pair{qarn::bench::kBirthdayField, qarn::bench::BirthdayOf(n)},
                               std::pair{qarn::bench::kAnniversaryField,
                                         qarn::bench::AnniversaryOf(n)}}) {
      SPropValue v{};
      v.ulPropTag = field_tag_[static_cast<size_t>(field)];
      v.Value.ft = DateTime(date);
      values.push_back(v);
    }
    char display_name[128] = {};
    GetFullName(record.get(), display_name, 1, 1, 1, 1);
    display_name[sizeof display_name - 1] = '\0';
    if (display_name[0] == '\0') Die("no display name for contact " + std::to_string(n));
    char empty[1] = "";
    SPropValue display{}, category{};
    display.ulPropTag = PR_DISPLAY_NAME_A;
    display.Value.lpszA = display_name;
    category.ulPropTag = category_tag_;
    category.Value.lpszA = empty;
    values.push_back(display);
    values.push_back(category);
    return Create(values);
  }

 private:
  // The tag of every filled field in this book: the catalogue's fixed tag of the field's row,
  // or, for a named row, the identifier the book gives the driver's name for it.
  void ResolveTags() {
    namespace data = qarnoe::catalogue_data;
    GUID sets[2] = {kPsetidAddress, kSecondPropertySet};
    MAPINAMEID ids[data::kNamedProps] = {};
    LPMAPINAMEID names[data::kNamedProps] = {};
    for (int k = 0; k < data::kNamedProps; ++k) {
      ids[k].lpguid = &sets[data::kNamed[k].property_set];
      ids[k].ulKind = MNID_ID;
      ids[k].Kind.lID = data::kNamed[k].lid;
      names[k] = &ids[k];
    }
    LPSPropTagArray named = nullptr;
    Check(root_->GetIDsFromNames(data::kNamedProps, names, MAPI_CREATE, &named),
          "GetIDsFromNames");
    if (named == nullptr || named->cValues != static_cast<ULONG>(data::kNamedProps)) {
      Die("GetIDsFromNames answered a short array");
    }
    auto named_tag = [&](int k, ULONG type) {
      const ULONG id = PROP_ID(named->aulPropTag[k]);
      if (id < MIN_NAMED_PROP_ID) Die("named property " + std::to_string(k) + " got no id");
      return PROP_TAG(type, id);
    };
    for (int field : FilledFields()) {
      const LONG row = driver_rows[static_cast<size_t>(field)];
      if (row < 0 || row >= qarnoe::kCatalogueRows) Die("field " + std::to_string(field) + " unmapped");
      const ULONG tag = data::kRows[row].tag;
      field_tag_[static_cast<size_t>(field)] =
          qarnoe::IsNamedPlaceholder(tag) ? named_tag(static_cast<int>(tag), PT_STRING8) : tag;
    }
    for (int k = 0; k < data::kNamedProps; ++k) {
      if (data::kNamed[k].target == data::kToCategoryTag) category_tag_ = named_tag(k, PT_STRING8);
    }
    wab_->FreeBuffer(named);
    for (int field : {qarn::bench::kBirthdayField, qarn::bench::kAnniversaryField}) {
      if (PROP_TYPE(field_tag_[static_cast<size_t>(field)]) != PT_SYSTIME) {
        Die("date field " + std::to_string(field) + " is not mapped onto a date");
      }
    }
    if (category_tag_ == 0) Die("no category name");
    tags_resolved_ = true;
  }

  bool tags_resolved_ = false;
  std::array<ULONG, PB_FIELD_COUNT> field_tag_{};
  ULONG category_tag_ = 0;
};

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

// ---- Folders ----

int CALLBACK CountFolder(FOLDERTYPES, char*, ULONG, _PB_ENTRY_ID*, int, LONG_PTR value) {
  ++*reinterpret_cast<long*>(value);
  return 1;
}

struct SeenFolder {
  std::string name;
  ULONG level;
  _PB_ENTRY_ID id;
};

int CALLBACK RecordFolder(FOLDERTYPES, char* name, ULONG level, _PB_ENTRY_ID* entry, int,
                          LONG_PTR value) {
  auto* seen = reinterpret_cast<std::vector<SeenFolder>*>(value);
  seen->push_back({name != nullptr ? name : "", level, entry != nullptr ? *entry : _PB_ENTRY_ID{}});
  return 1;
}

// The lists of a plain store visited as the driver walks them: the lists in no list in key
// order, each followed depth first by its members in member order, each list once. `visit`
// answering false ends the walk. Runs in one read transaction.
class PlainTree {
 public:
  PlainTree(PlainStore& store, int lists)
      : store_(store),
        lists_(lists),
        top_(store.Prepare("SELECT id, name FROM lists WHERE NOT EXISTS "
                           "(SELECT 1 FROM members WHERE member = lists.id) ORDER BY id")),
        children_(store.Prepare("SELECT l.id, l.name FROM members m JOIN lists l ON l.id = "
                                "m.member WHERE m.list = ? ORDER BY m.seq")) {}
  ~PlainTree() {
    sqlite3_finalize(top_);
    sqlite3_finalize(children_);
  }
  PlainTree(const PlainTree&) = delete;
  PlainTree& operator=(const PlainTree&) = delete;

  using Visit = std::function<bool(const std::string& name, int level)>;

  void Walk(const Visit& visit) {
    seen_.assign(static_cast<size_t>(lists_), 0);
    store_.Exec("BEGIN");
    std::vector<std::pair<sqlite3_int64, std::string>> roots = Rows(top_);
    for (const auto& [id, name] : roots) {
      seen_[static_cast<size_t>(id)] = 1;
      if (!visit(name, 1) || !Expand(id, 2, visit)) break;
    }
    store_.Exec("COMMIT");
  }

 private:
  std::vector<std::pair<sqlite3_int64, std::string>> Rows(sqlite3_stmt* stmt) {
    std::vector<std::pair<sqlite3_int64, std::string>> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.emplace_back(sqlite3_column_int64(stmt, 0),
                        reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
    sqlite3_reset(stmt);
    return rows;
  }

  // False once `visit` has ended the walk.
  bool Expand(sqlite3_int64 list, int level, const Visit& visit) {
    sqlite3_bind_int64(children_, 1, list);
    for (const auto& [id, name] : Rows(children_)) {
      if (seen_[static_cast<size_t>(id)]) continue;
      seen_[static_cast<size_t>(id)] = 1;
      if (!visit(name, level) || !Expand(id, level + 1, visit)) return false;
    }
    return true;
  }

  PlainStore& store_;
  int lists_;
  sqlite3_stmt* top_;
  sqlite3_stmt* children_;
  std::vector<char> seen_;
};

// Lists in groups of nine, a third of them nested up to level 4: six at level 1, the first of
// them holding A, A holding B, B holding C (levels 2 to 4); every fifth group's A is also in
// the next group's first list (a list in two lists). Lists past the last group stand at level 1.
void BenchFolders(qarn::test::TestHost& host, int lists) {
  const std::string name = "lists" + std::to_string(lists) + ".wab";
  PlainStore plain(host.dir().File("lists" + std::to_string(lists) + ".sqlite"));
  {
    LibraryBook library(host.Book(name));
    std::vector<std::vector<BYTE>> ids;
    plain.Exec("BEGIN IMMEDIATE");
    sqlite3_stmt* add_list = plain.Prepare("INSERT INTO lists VALUES(?, ?, 3)");
    sqlite3_stmt* add_member = plain.Prepare("INSERT INTO members(list, member) VALUES(?, ?)");
    for (int i = 0; i < lists; ++i) {
      const std::string list_name = "list " + std::to_string(i);
      ids.push_back(library.AddList(list_name));
      sqlite3_bind_int(add_list, 1, i);
      sqlite3_bind_text(add_list, 2, list_name.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(add_list) != SQLITE_DONE) Die("insert list");
      sqlite3_reset(add_list);
    }
    auto member = [&](int list, int m) {
      library.AddMember(ids[static_cast<size_t>(list)], ids[static_cast<size_t>(m)]);
      sqlite3_bind_int(add_member, 1, list);
      sqlite3_bind_int(add_member, 2, m);
      if (sqlite3_step(add_member) != SQLITE_DONE) Die("insert member");
      sqlite3_reset(add_member);
    };
    for (int g = 0; g + 8 < lists; g += 9) {
      member(g, g + 6);
      member(g + 6, g + 7);
      member(g + 7, g + 8);
      if ((g / 9) % 5 == 0 && g + 9 < lists) member(g + 9, g + 6);
    }
    sqlite3_finalize(add_list);
    sqlite3_finalize(add_member);
    plain.Exec("COMMIT");
  }

  qarn::bench::DriverBook driver(host, name);
  PlainTree tree(plain, lists);
  const int runs = lists >= 1000 ? 3 : 7;

  // The two walks must be the same tree in the same order, or the lookups below would not
  // compare alike.
  std::vector<SeenFolder> seen;
  if (driver->EnumFolders(&RecordFolder, reinterpret_cast<LONG_PTR>(&seen)) != PB_OK) {
    Die("EnumFolders");
  }
  if (seen.size() != static_cast<size_t>(lists) + 1) {
    Die("EnumFolders reported " + std::to_string(seen.size()));
  }
  {
    size_t at = 1;  // after the root
    bool same = true;
    tree.Walk([&](const std::string& list_name, int level) {
      same = same && at < seen.size() && seen[at].name == list_name &&
             seen[at].level == static_cast<ULONG>(level);
      ++at;
      return true;
    });
    if (!same || at != seen.size()) Die("the plain walk is not the driver's tree");
  }

  long reported = 0;
  const double driver_s = Median(runs, [&] {
    reported = 0;
    if (driver->EnumFolders(&CountFolder, reinterpret_cast<LONG_PTR>(&reported)) != PB_OK) {
      Die("EnumFolders");
    }
  });
  if (reported != lists + 1) Die("EnumFolders reported " + std::to_string(reported));
  long plain_reported = 0;
  const double sqlite_s = Median(runs, [&] {
    plain_reported = 1;  // the root
    tree.Walk([&](const std::string&, int) {
      ++plain_reported;
      return true;
    });
  });
  if (plain_reported != lists + 1) Die("plain tree reported " + std::to_string(plain_reported));
  Report({"EnumFolders (whole tree)", lists, driver_s, sqlite_s, "us"});

  // GetFolderID of the list halfway along the walk among those at level 2, then at level 4.
  // The host counts the root as level 1, so a list the walk reports at level L is asked for
  // at level L + 1.
  for (ULONG level : {2u, 4u}) {
    std::vector<const SeenFolder*> at_level;
    for (const SeenFolder& f : seen) {
      if (f.level == level) at_level.push_back(&f);
    }
    if (at_level.empty()) Die("no list at level " + std::to_string(level));
    const SeenFolder& target = *at_level[at_level.size() / 2];
    std::string wanted = target.name;
    _PB_ENTRY_ID found{};
    const double find_s = Median(runs, [&] {
      found = {};
      if (driver->GetFolderID(wanted.data(), level + 1, &found) != PB_OK) {
        Die("GetFolderID " + wanted);
      }
    });
    if (found.cb != target.id.cb || std::memcmp(found.ab, target.id.ab, found.cb) != 0) {
      Die("GetFolderID found another list than " + wanted);
    }
    bool plain_found = false;
    const double plain_find_s = Median(runs, [&] {
      plain_found = false;
      tree.Walk([&](const std::string& list_name, int list_level) {
        plain_found = list_level == static_cast<int>(level) && list_name == wanted;
        return !plain_found;
      });
    });
    if (!plain_found) Die("the plain walk did not find " + wanted);
    Report({"GetFolderID, list at level " + std::to_string(level), lists, find_s, plain_find_s,
            "us"});
  }
}

// ---- Records ----

_PB_ENTRY_ID HostId(const std::vector<BYTE>& bytes) {
  _PB_ENTRY_ID id{};
  if (bytes.size() > sizeof id.ab) Die("an identifier longer than the host's");
  id.cb = static_cast<ULONG>(bytes.size());
  std::memcpy(id.ab, bytes.data(), bytes.size());
  return id;
}

// A folder of its own for building books before they are copied into the measured folder:
// a contact's commits cost little there.
class StagingDir {
 public:
  StagingDir() {
    const char* base = std::getenv("QARN_BENCH_STAGING");
    std::string where = base != nullptr && *base != '\0' ? base : "/dev/shm";
    if (where == "-") return;
    std::string pattern = where + "/qarn-frb-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  // Empty when books are built in place.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies a closed book into place and flushes it, so that no writeback of it runs during the
// timings.
void MoveBookInto(const std::string& from, const std::string& to) {
  struct stat st{};
  if (stat((from + "-wal").c_str(), &st) == 0 && st.st_size > 0) {
    Die("the staged book still has a write-ahead log: " + from);
  }
  std::error_code error;
  if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                  error)) {
    Die("copy " + from + " to " + to + ": " + error.message());
  }
  std::filesystem::remove(from, error);
  const int fd = open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) Die("fsync " + to + ": " + std::strerror(errno));
  close(fd);
}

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

// The default mapping of a driver with mail client version 5 (checked by DriverBook).
void ReadDriverMapping(qarn::test::TestHost& host) {
  { LibraryBook empty(host.Book("mapping.wab")); }
  qarn::bench::DriverBook driver(host, "mapping.wab");
  _MAPTABLE* mapping = nullptr;
  if (driver->GetMapping(&mapping, 0) != PB_OK || mapping == nullptr) Die("GetMapping");
  std::copy(std::begin(mapping->aMap), std::end(mapping->aMap), driver_rows.begin());
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, folders = true, records = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    else if (std::strcmp(argv[i], "--folders") == 0) records = false;
    else if (std::strcmp(argv[i], "--records") == 0) folders = false;
    else Die(std::string("unknown argument ") + argv[i]);
  }
  const char* large = std::getenv("QARN_BENCH_LARGE");
  // Static, so that a run stopped by Die (std::exit) still removes its books.
  static qarn::test::TestHost host(qarn::test::DefaultSettings(5));
  ReadDriverMapping(host);

  std::printf("# folders and records: driver over libwab32 vs plain SQLite, medians\n");
  std::printf("# books in %s; load average at start: %s\n", host.dir().path().c_str(),
              qarn::bench::LoadAverage().c_str());
  const std::vector<int> list_sizes = quick ? std::vector<int>{10, 50} : std::vector<int>{10, 100, 1000};
  if (folders) {
    for (int lists : list_sizes) BenchFolders(host, lists);
  }

  std::vector<int> contact_sizes = quick ? std::vector<int>{200} : std::vector<int>{1000, 10000};
  if (!quick && large != nullptr && std::strcmp(large, "1") == 0) contact_sizes.push_back(100000);
  if (records) {
    static StagingDir staging;
    for (int contacts : contact_sizes) {
      BenchRecords(host, staging, contacts, std::min(contacts, quick ? 100 : 1000));
    }
  }
  std::printf("# load average at the end: %s\n", qarn::bench::LoadAverage().c_str());
  return 0;
}
