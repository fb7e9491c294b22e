// The folder tree and record reading of the driver, beside plain SQLite reading the same data
// in the same run:
//   EnumFolders on books of 10, 100 and 1,000 lists with nesting;
//   EnumRecords of every contact, and ReadRecord by index at random positions, on books of
//   1,000 and 10,000 contacts (100,000 with QARN_BENCH_LARGE=1).
// The driver is loaded as a host loads it; the books are written through the address-book
// library alone. Each figure is the median of several runs; the ratio is driver / SQLite.
//
//   folders_records_bench [--quick] [--folders|--records]
//     --quick: smaller books, for a smoke run; --folders or --records: only that half
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/engine/host.h"
#include "src/driver/holders.h"
#include "src/host/mapi.h"
#include "tests/support/host/test_host.h"

namespace {

using Clock = std::chrono::steady_clock;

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

using qarn::bench::Die;

void Check(HRESULT hr, const char* what) {
  if (hr != S_OK) Die(std::string(what) + " failed: " + std::to_string(hr));
}

// ---- The contacts and lists, as both stores hold them ----

constexpr ULONG kContactTags[] = {
    PR_GIVEN_NAME_A,          PR_SURNAME_A,
    PR_DISPLAY_NAME_A,        PR_MIDDLE_NAME_A,
    PR_DISPLAY_NAME_PREFIX_A, PR_COMPANY_NAME_A,
    PR_TITLE_A,               PR_DEPARTMENT_NAME_A,
    PR_EMAIL_ADDRESS_A,       PR_BUSINESS_HOME_PAGE_A,
    PR_OFFICE_LOCATION_A,     PR_BUSINESS_TELEPHONE_NUMBER_A,
    PR_BUSINESS_FAX_NUMBER_A, PR_MOBILE_TELEPHONE_NUMBER_A,
    PR_PAGER_TELEPHONE_NUMBER_A, PR_HOME_TELEPHONE_NUMBER_A,
    PR_HOME_FAX_NUMBER_A,     PR_PERSONAL_HOME_PAGE_A,
    PR_BUSINESS_ADDRESS_STREET_A, PR_BUSINESS_ADDRESS_POSTAL_CODE_A,
    PR_BUSINESS_ADDRESS_CITY_A, PR_BUSINESS_ADDRESS_COUNTRY_A,
    PR_HOME_ADDRESS_STREET_A, PR_HOME_ADDRESS_POSTAL_CODE_A,
    PR_HOME_ADDRESS_CITY_A,   PR_HOME_ADDRESS_COUNTRY_A,
    PR_NICKNAME_A,            PR_SPOUSE_NAME_A,
    PR_OTHER_TELEPHONE_NUMBER_A, PR_COMMENT_A,
};
constexpr int kTextProps = static_cast<int>(sizeof(kContactTags) / sizeof(kContactTags[0]));

std::string ContactText(int contact, int prop) {
  return "value " + std::to_string(prop) + " of contact " + std::to_string(contact);
}

// The birthday both stores hold for contact n.
FILETIME BirthdayOf(int n) { return {0x5B7D4000u + static_cast<DWORD>(n), 0x01A0C5D2u}; }

// ---- The address book through the library ----

class LibraryBook {
 public:
  explicit LibraryBook(const std::string& path) {
    library_ = LoadLibraryA(qarn::test::kWabLibraryPath);
    if (library_ == nullptr) Die("cannot load the address-book library");
    auto wab_open = reinterpret_cast<LPWABOPEN>(GetProcAddress(library_, WABOPEN_ENTRY_NAME));
    if (wab_open == nullptr) Die("no WABOpen");
    WAB_PARAM param{};
    param.cbSize = sizeof(param);
    std::string name = path;
    param.szFileName = name.data();
    Check(wab_open(&ab_, &wab_, &param, 0), "WABOpen");
    ULONG cb = 0;
    LPENTRYID pab = nullptr;
    Check(ab_->GetPAB(&cb, &pab), "GetPAB");
    ULONG type = 0;
    LPUNKNOWN unknown = nullptr;
    Check(ab_->OpenEntry(cb, pab, nullptr, MAPI_MODIFY, &type, &unknown), "OpenEntry(PAB)");
    wab_->FreeBuffer(pab);
    root_ = static_cast<IABContainer*>(unknown);
  }
  ~LibraryBook() {
    root_->Release();
    ab_->Release();
    wab_->Release();
    FreeLibrary(library_);
  }

  std::vector<BYTE> Create(std::vector<SPropValue> values) {
    LPMAPIPROP entry = nullptr;
    Check(root_->CreateEntry(0, nullptr, 0, &entry), "CreateEntry");
    Check(entry->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), "SetProps");
    Check(entry->SaveChanges(KEEP_OPEN_READWRITE), "SaveChanges");
    SizedSPropTagArray<1> tags = {1, {PR_ENTRYID}};
    ULONG count = 0;
    LPSPropValue id = nullptr;
    Check(entry->GetProps(tags.get(), 0, &count, &id), "GetProps(PR_ENTRYID)");
    std::vector<BYTE> bytes(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
    wab_->FreeBuffer(id);
    entry->Release();
    return bytes;
  }

  std::vector<BYTE> AddContact(int n) {
    std::vector<std::string> texts;
    for (int p = 0; p < kTextProps; ++p) texts.push_back(ContactText(n, p));
    std::vector<SPropValue> values;
    for (int p = 0; p < kTextProps; ++p) {
      SPropValue v{};
      v.ulPropTag = kContactTags[p];
      v.Value.lpszA = texts[p].data();
      values.push_back(v);
    }
    SPropValue birthday{};
    birthday.ulPropTag = PR_BIRTHDAY;
    birthday.Value.ft = BirthdayOf(n);
    values.push_back(birthday);
    return Create(values);
  }

  std::vector<BYTE> AddList(const std::string& name) {
    SPropValue v[3]{};
    v[0].ulPropTag = PR_OBJECT_TYPE;
    v[0].Value.l = MAPI_DISTLIST;
    v[1].ulPropTag = PR_DISPLAY_NAME_A;
    v[1].Value.lpszA = const_cast<char*>(name.c_str());
    v[2].ulPropTag = PR_FOLDER_TYPE;
    v[2].Value.l = FOLDER_KIND3;
    return Create({v[0], v[1], v[2]});
  }

  void AddMember(const std::vector<BYTE>& list, const std::vector<BYTE>& member) {
    ULONG type = 0;
    LPUNKNOWN unknown = nullptr;
    Check(ab_->OpenEntry(static_cast<ULONG>(list.size()),
                         reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(list.data())), nullptr,
                         MAPI_MODIFY, &type, &unknown),
          "OpenEntry(list)");
    auto* dist_list = static_cast<IDistList*>(unknown);
    LPMAPIPROP entry = nullptr;
    Check(dist_list->CreateEntry(static_cast<ULONG>(member.size()),
                                 reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(member.data())), 0,
                                 &entry),
          "CreateEntry(member)");
    Check(entry->SaveChanges(0), "SaveChanges(member)");
    entry->Release();
    dist_list->Release();
  }

 private:
  HMODULE library_ = nullptr;
  IAddrBook* ab_ = nullptr;
  IWABObject* wab_ = nullptr;
  IABContainer* root_ = nullptr;
};

// ---- Plain SQLite holding the same data ----

class PlainStore {
 public:
  explicit PlainStore(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("sqlite3_open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    std::string columns;
    for (int p = 0; p < kTextProps; ++p) columns += ", p" + std::to_string(p) + " TEXT";
    Exec("CREATE TABLE contacts(id INTEGER PRIMARY KEY" + columns + ", birthday INTEGER)");
    Exec("CREATE TABLE lists(id INTEGER PRIMARY KEY, name TEXT, kind INTEGER)");
    Exec("CREATE TABLE members(list INTEGER, member INTEGER, seq INTEGER PRIMARY KEY)");
    Exec("CREATE INDEX members_of ON members(list, seq)");
    Exec("CREATE INDEX member_in ON members(member)");
  }
  ~PlainStore() { sqlite3_close(db_); }

  void Exec(const std::string& sql) { qarn::bench::SqlExec(db_, sql); }
  sqlite3_stmt* Prepare(const std::string& sql) { return qarn::bench::SqlPrepare(db_, sql); }

  void AddContacts(int count) {
    Exec("BEGIN IMMEDIATE");
    std::string sql = "INSERT INTO contacts VALUES(?";
    for (int p = 0; p <= kTextProps; ++p) sql += ",?";
    sql += ")";
    sqlite3_stmt* stmt = Prepare(sql);
    for (int n = 0; n < count; ++n) {
      sqlite3_bind_int(stmt, 1, n);
      std::vector<std::string> texts;
      for (int p = 0; p < kTextProps; ++p) texts.push_back(ContactText(n, p));
      for (int p = 0; p < kTextProps; ++p) {
        sqlite3_bind_text(stmt, p + 2, texts[p].c_str(), -1, SQLITE_TRANSIENT);
      }
      const FILETIME ft = BirthdayOf(n);
      sqlite3_bind_int64(stmt, kTextProps + 2,
                         static_cast<sqlite3_int64>((uint64_t{ft.dwHighDateTime} << 32) |
                                                    ft.dwLowDateTime));
      if (sqlite3_step(stmt) != SQLITE_DONE) Die("insert contact");
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    Exec("COMMIT");
  }

  sqlite3* db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Lengths of the host fields the rows fill.
size_t FieldSize(int field) {
  switch (field) {
    case 0: return 32;
    case 22: case 23: case 33: case 37: return 254;
    default: return 128;
  }
}

// A record of the host filled from a row, as the driver fills it: each text cut to its field,
// the birthday as a date.
void FillFromRow(sqlite3_stmt* stmt, int first_column, tagRecordDataFile* record) {
  std::memset(record, 0, sizeof(*record));
  static const int kFieldOf[kTextProps] = {1,  3,  -1, 2,  0,  5,  11, 12, 22, 23,
                                           14, 13, 15, 21, 20, 29, 30, 33, 6,  7,
                                           8,  9,  24, 25, 26, 27, 53, 56, 46, 37};
  for (int p = 0; p < kTextProps; ++p) {
    if (kFieldOf[p] < 0) continue;
    const unsigned char* text = sqlite3_column_text(stmt, first_column + p);
    char* place = GetRecordFieldOffset(record, kFieldOf[p]);
    if (text == nullptr || place == nullptr) continue;
    std::snprintf(place, FieldSize(kFieldOf[p]), "%s", reinterpret_cast<const char*>(text));
  }
  const auto ticks = static_cast<uint64_t>(sqlite3_column_int64(stmt, first_column + kTextProps));
  const FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME st{};
  if (FileTimeToSystemTime(&ft, &st)) {
    wsprintfA(record->ANNIV1, "%d%02d%02d", st.wYear, st.wMonth, st.wDay);
  }
}

// ---- The driver, loaded like a host does ----

struct Driver {
  explicit Driver(const std::string& book) : driver(qarn::test::kDriverLibraryPath) {
    if (!driver.ok()) Die("driver: " + driver.error());
    std::string name = book;
    if (driver->OpenBook(nullptr, name.data()) != PB_OK) Die("OpenBook " + book);
  }
  ~Driver() { driver->CloseBook(); }
  qarn::PbDriver driver;
};

int CALLBACK CountFolder(FOLDERTYPES, char*, ULONG, _PB_ENTRY_ID*, int, LONG_PTR value) {
  ++*reinterpret_cast<long*>(value);
  return 1;
}
int CALLBACK CountRecord(tagRecordDataFile*, _PB_ENTRY_ID*, SELECTION*, LONG_PTR value) {
  ++*reinterpret_cast<long*>(value);
  return 1;
}

struct Row {
  std::string what;
  long size;
  double driver_s;
  double sqlite_s;
  std::string unit;
};
std::vector<Row> rows;

void Report(const Row& r) {
  rows.push_back(r);
  std::printf("%-38s %7ld  driver %12.1f %s  sqlite %10.1f %s  ratio %9.2f\n", r.what.c_str(),
              r.size, r.driver_s * 1e6, r.unit.c_str(), r.sqlite_s * 1e6, r.unit.c_str(),
              r.driver_s / r.sqlite_s);
  std::fflush(stdout);
}

// Lists in groups of five: G at level 1 holding A and B, A holding C, C holding D (levels 1 to
// 4), and every fifth group's A also in the next group's B (a list in two lists).
void BenchFolders(const qarn::test::TempDir& dir, int lists) {
  const std::string book = dir.File("lists" + std::to_string(lists) + ".wab");
  PlainStore plain(dir.File("lists" + std::to_string(lists) + ".sqlite"));
  {
    LibraryBook library(book);
    std::vector<std::vector<BYTE>> ids;
    plain.Exec("BEGIN IMMEDIATE");
    sqlite3_stmt* add_list = plain.Prepare("INSERT INTO lists VALUES(?, ?, 3)");
    sqlite3_stmt* add_member = plain.Prepare("INSERT INTO members(list, member) VALUES(?, ?)");
    for (int i = 0; i < lists; ++i) {
      const std::string name = "list " + std::to_string(i);
      ids.push_back(library.AddList(name));
      sqlite3_bind_int(add_list, 1, i);
      sqlite3_bind_text(add_list, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(add_list) != SQLITE_DONE) Die("insert list");
      sqlite3_reset(add_list);
    }
    auto member = [&](int list, int m) {
      library.AddMember(ids[list], ids[m]);
      sqlite3_bind_int(add_member, 1, list);
      sqlite3_bind_int(add_member, 2, m);
      if (sqlite3_step(add_member) != SQLITE_DONE) Die("insert member");
      sqlite3_reset(add_member);
    };
    for (int g = 0; g + 4 < lists; g += 5) {
      member(g, g + 1);
      member(g, g + 2);
      member(g + 1, g + 3);
      member(g + 3, g + 4);
      if ((g / 5) % 5 == 0 && g + 7 < lists) member(g + 7, g + 1);
    }
    sqlite3_finalize(add_list);
    sqlite3_finalize(add_member);
    plain.Exec("COMMIT");
  }

  Driver driver(book);
  long reported = 0;
  const int runs = lists >= 1000 ? 3 : 7;
  const double driver_s = Median(runs, [&] {
    reported = 0;
    if (driver.driver->EnumFolders(&CountFolder, reinterpret_cast<LONG_PTR>(&reported)) != PB_OK) {
      Die("EnumFolders");
    }
  });
  if (reported != lists + 1) Die("EnumFolders reported " + std::to_string(reported));

  // The same tree from plain SQLite: the lists that stand in no list, each followed by its
  // members depth first, each list once.
  sqlite3_stmt* top = plain.Prepare(
      "SELECT id, name, kind FROM lists WHERE NOT EXISTS "
      "(SELECT 1 FROM members WHERE member = lists.id) ORDER BY id");
  sqlite3_stmt* children = plain.Prepare(
      "SELECT l.id, l.name, l.kind FROM members m JOIN lists l ON l.id = m.member "
      "WHERE m.list = ? ORDER BY m.seq");
  long plain_reported = 0;
  const double sqlite_s = Median(runs, [&] {
    plain_reported = 1;  // the root
    std::vector<char> seen(static_cast<size_t>(lists), 0);
    std::function<void(sqlite3_int64)> walk = [&](sqlite3_int64 list) {
      std::vector<sqlite3_int64> found;
      sqlite3_bind_int64(children, 1, list);
      while (sqlite3_step(children) == SQLITE_ROW) {
        const sqlite3_int64 id = sqlite3_column_int64(children, 0);
        if (seen[static_cast<size_t>(id)]) continue;
        seen[static_cast<size_t>(id)] = 1;
        ++plain_reported;
        found.push_back(id);
      }
      sqlite3_reset(children);
      for (sqlite3_int64 id : found) walk(id);
    };
    sqlite3_exec(plain.db(), "BEGIN", nullptr, nullptr, nullptr);
    std::vector<sqlite3_int64> roots;
    while (sqlite3_step(top) == SQLITE_ROW) roots.push_back(sqlite3_column_int64(top, 0));
    sqlite3_reset(top);
    for (sqlite3_int64 id : roots) {
      seen[static_cast<size_t>(id)] = 1;
      ++plain_reported;
      walk(id);
    }
    sqlite3_exec(plain.db(), "COMMIT", nullptr, nullptr, nullptr);
  });
  sqlite3_finalize(top);
  sqlite3_finalize(children);
  if (plain_reported != lists + 1) Die("plain tree reported " + std::to_string(plain_reported));
  Report({"EnumFolders (whole tree)", lists, driver_s, sqlite_s, "us"});
}

void BenchRecords(const qarn::test::TempDir& dir, int contacts) {
  const std::string book = dir.File("contacts" + std::to_string(contacts) + ".wab");
  PlainStore plain(dir.File("contacts" + std::to_string(contacts) + ".sqlite"));
  {
    LibraryBook library(book);
    for (int n = 0; n < contacts; ++n) library.AddContact(n);
    library.AddList("a list among the contacts");
  }
  plain.AddContacts(contacts);

  Driver driver(book);
  _PB_ENTRY_ID root{};
  const int runs = contacts >= 100000 ? 3 : 5;

  // EnumRecords of every contact.
  long delivered = 0;
  const double enum_s = Median(runs, [&] {
    delivered = 0;
    if (driver.driver->EnumRecords(static_cast<ULONG>(contacts), &root, &CountRecord,
                                   reinterpret_cast<LONG_PTR>(&delivered)) != PB_OK) {
      Die("EnumRecords");
    }
  });
  if (delivered != contacts) Die("EnumRecords delivered " + std::to_string(delivered));
  sqlite3_stmt* all = plain.Prepare("SELECT * FROM contacts ORDER BY id");
  auto record = std::make_unique<tagRecordDataFile>();
  long plain_rows = 0;
  const double plain_enum_s = Median(runs, [&] {
    plain_rows = 0;
    while (sqlite3_step(all) == SQLITE_ROW) {
      FillFromRow(all, 1, record.get());
      ++plain_rows;
    }
    sqlite3_reset(all);
  });
  sqlite3_finalize(all);
  if (plain_rows != contacts) Die("plain enumeration");
  Report({"EnumRecords (all), per contact", contacts, enum_s / contacts,
          plain_enum_s / contacts, "us"});

  // ReadRecord by index at random positions: each call finds the position, then reads.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> position(0, contacts - 1);
  const int reads = contacts >= 100000 ? 300 : 1000;
  std::vector<ULONG> indices;
  for (int i = 0; i < reads; ++i) indices.push_back(static_cast<ULONG>(position(rng)));
  const double read_s = Median(runs, [&] {
    for (ULONG index : indices) {
      _PB_ENTRY_ID entry{};
      SELECTION selection;
      if (driver.driver->ReadRecord(&root, &entry, index, record.get(), &selection, nullptr,
                                    nullptr) != PB_OK) {
        Die("ReadRecord");
      }
    }
  }) / reads;
  // Plain SQLite, each read its own statement run: by key, and by position (OFFSET).
  sqlite3_stmt* by_key = plain.Prepare("SELECT * FROM contacts WHERE id = ?");
  const double key_s = Median(runs, [&] {
    for (ULONG index : indices) {
      sqlite3_bind_int64(by_key, 1, index);
      if (sqlite3_step(by_key) != SQLITE_ROW) Die("by key");
      FillFromRow(by_key, 1, record.get());
      sqlite3_reset(by_key);
    }
  }) / reads;
  sqlite3_finalize(by_key);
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
  qarn::test::TestHost host(qarn::test::DefaultSettings(5));

  std::printf("# folders and records: driver over libwab32 vs plain SQLite, medians\n");
  const std::vector<int> list_sizes = quick ? std::vector<int>{10, 50} : std::vector<int>{10, 100, 1000};
  if (folders) {
    for (int lists : list_sizes) BenchFolders(host.dir(), lists);
  }

  std::vector<int> contact_sizes = quick ? std::vector<int>{200} : std::vector<int>{1000, 10000};
  if (!quick && large != nullptr && std::strcmp(large, "1") == 0) contact_sizes.push_back(100000);
  if (records) {
    for (int contacts : contact_sizes) BenchRecords(host.dir(), contacts);
  }
  return 0;
}
