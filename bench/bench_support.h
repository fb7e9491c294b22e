#pragma once
// What the benchmark programs share: a fatal error, the contact every workload stores, the
// driver opened on a book as a host opens it, plain SQLite statements that stop the run when
// they fail, and the one line format in which every program reports a workload (results.py
// reads it).

#include <errno.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/engine/host.h"
#include "src/host/engine.h"
#include "tests/support/host/test_host.h"

namespace qarn::bench {

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// Wall time of `work` in seconds.
template <typename Work>
double Seconds(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- Reports ----

// The median and the spread (smallest to largest) of a workload's runs.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
  size_t runs = 0;
};

// The median of an even count is the mean of the two middle runs.
inline Spread SpreadOf(std::vector<double> v) {
  Spread s;
  s.runs = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t k = v.size() / 2;
  s.median = v.size() % 2 == 1 ? v[k] : (v[k - 1] + v[k]) / 2;
  s.low = v.front();
  s.high = v.back();
  return s;
}

// Three significant digits or so, whatever the size.
inline std::string Figure(double x) {
  char text[64];
  const double a = std::fabs(x);
  if (a >= 100) {
    std::snprintf(text, sizeof text, "%.0f", x);
  } else if (a >= 10) {
    std::snprintf(text, sizeof text, "%.1f", x);
  } else if (a >= 1) {
    std::snprintf(text, sizeof text, "%.2f", x);
  } else {
    std::snprintf(text, sizeof text, "%.3g", x);
  }
  return text;
}

inline std::string SpreadText(const Spread& s, const char* unit) {
  return Figure(s.median) + unit + " (" + Figure(s.low) + "-" + Figure(s.high) + ")";
}

// One workload, one line, read by results.py:
//   = WORKLOAD | n N | ours M us (LOW-HIGH) | limit M us (LOW-HIGH) | ratio M (LOW-HIGH) | runs K
// `ours` and `limit` are seconds per run (divided by `per` for a per-operation figure), run i
// of one side beside run i of the other: the ratio of each run is taken within that run, and
// its median and spread are those of the per-run ratios. An empty `limit` prints "limit -".
// `extra`, when given, is appended as one more " | " field.
inline void Report(const std::string& workload, long n, const std::vector<double>& ours,
                   const std::vector<double>& limit, double per = 1,
                   const std::string& extra = "") {
  auto scaled = [per](std::vector<double> v) {
    for (double& x : v) x = x / per * 1e6;
    return v;
  };
  std::string line = "= " + workload + " | n " + std::to_string(n) + " | ours " +
                     SpreadText(SpreadOf(scaled(ours)), " us");
  if (limit.empty()) {
    line += " | limit -";
  } else {
    line += " | limit " + SpreadText(SpreadOf(scaled(limit)), " us");
    if (limit.size() == ours.size()) {
      std::vector<double> ratios;
      for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / limit[i]);
      line += " | ratio " + SpreadText(SpreadOf(ratios), "");
    }
  }
  line += " | runs " + std::to_string(ours.size());
  if (!extra.empty()) line += " | " + extra;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A workload not measured because one run took longer than the budget (the run was stopped).
inline void ReportOverBudget(const std::string& workload, long n, double budget_s) {
  std::printf("= %s | n %ld | over %s s | runs 0\n", workload.c_str(), n, Figure(budget_s).c_str());
  std::fflush(stdout);
}

inline std::string LoadAverage() {
  char text[128] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(text, sizeof text, f) == nullptr) std::strcpy(text, "?");
    std::fclose(f);
  }
  std::string s = text;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A program's command line ("--quick" alone) and what scripts/bench.sh sets for the whole run:
// QARN_BENCH_LARGE=1 for the 100,000-contact books, QARN_BENCH_SEED to replay the random draws
// (a seed of its own otherwise; every program prints the one it uses).
struct Options {
  bool quick = false;
  bool large = false;
  uint32_t seed = 0;
};

inline Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") != 0) Die(std::string("unknown argument ") + argv[i]);
    o.quick = true;
  }
  const char* large = std::getenv("QARN_BENCH_LARGE");
  o.large = !o.quick && large != nullptr && std::strcmp(large, "1") == 0;
  const char* seed = std::getenv("QARN_BENCH_SEED");
  o.seed = seed != nullptr ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10))
                           : std::random_device{}();
  return o;
}

// ---- The contact of the workloads ----
// Every engine field the driver's default mapping stores with the named properties on (the
// hosts of the benchmarks set mail client version 5): 48 text fields and the two dates, 50
// filled fields per contact.
inline constexpr int kTextFields[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                      12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                      24, 25, 26, 27, 28, 29, 30, 31, 33, 34, 35, 36,
                                      37, 39, 40, 41, 42, 43, 44, 45, 46, 47, 53, 56};
inline constexpr int kTextCount = static_cast<int>(sizeof(kTextFields) / sizeof(kTextFields[0]));
inline constexpr int kBirthdayField = 51;
inline constexpr int kAnniversaryField = 52;
inline constexpr int kFilledFields = kTextCount + 2;

// Bytes of engine field `field` in the record (its text holds one fewer).
inline size_t FieldBytes(int field) {
  tagRecordDataFile r;
  const char* start = GetRecordFieldOffset(&r, field);
  const char* end = field + 1 < PB_FIELD_COUNT ? GetRecordFieldOffset(&r, field + 1)
                                               : reinterpret_cast<const char*>(&r + 1);
  return static_cast<size_t>(end - start);
}

// The text of `field` in version `version` of contact `record`, cut to what the field holds
// (about 20 characters; the 4-byte field keeps 3), as every store of a run keeps it.
inline std::string FieldValue(int record, int field, int version = 1) {
  std::string text = "v" + std::to_string(version) + " field " + std::to_string(field) +
                     " of " + std::to_string(record);
  const size_t fits = FieldBytes(field) - 1;
  if (text.size() > fits) text.resize(fits);
  return text;
}

// The dates as the record carries them (YYYYMMDD) and as numbers for plain stores.
inline int BirthdayOf(int record) {
  const unsigned n = static_cast<unsigned>(record);
  return static_cast<int>(19000000 + n % 100 * 10000 + (n % 12 + 1) * 100 + n % 28 + 1);
}
inline int AnniversaryOf(int record) {
  const unsigned n = static_cast<unsigned>(record);
  return static_cast<int>(20000000 + n % 25 * 10000 + (n / 12 % 12 + 1) * 100 + n / 28 % 28 + 1);
}

// Version `version` of contact `record` as a host record: every field of kTextFields and the
// two dates.
inline void FillRecord(tagRecordDataFile* r, int record, int version = 1) {
  std::memset(r, 0, sizeof *r);
  for (int field : kTextFields) {
    const std::string text = FieldValue(record, field, version);
    std::memcpy(GetRecordFieldOffset(r, field), text.c_str(), text.size() + 1);
  }
  std::snprintf(GetRecordFieldOffset(r, kBirthdayField), 16, "%d", BirthdayOf(record));
  std::snprintf(GetRecordFieldOffset(r, kAnniversaryField), 16, "%d", AnniversaryOf(record));
}

// Stops the run unless the driver's mapping stores exactly the fields FillRecord fills: a
// benchmark must never time fields that are silently dropped.
inline void CheckMapping(CBasePbFile* driver) {
  _MAPTABLE* mapping = nullptr;
  if (driver->GetMapping(&mapping, 0) != PB_OK || mapping == nullptr) Die("GetMapping");
  bool filled[PB_FIELD_COUNT] = {};
  for (int field : kTextFields) filled[field] = true;
  filled[kBirthdayField] = filled[kAnniversaryField] = true;
  for (int field = 0; field < PB_FIELD_COUNT; ++field) {
    if ((mapping->aMap[field] >= 0) != filled[field]) {
      Die("the mapping does not store the benchmark's fields (field " + std::to_string(field) +
          "): is the mail client version 5?");
    }
  }
}

// The driver loaded like a host loads it, with a book open until it goes: a book of `host`,
// or the book at `path` (the registry QARN_REGISTRY names, as a child of a bench finds it).
class DriverBook {
 public:
  DriverBook(qarn::test::TestHost& host, const std::string& name) : DriverBook(host.Book(name)) {}
  explicit DriverBook(std::string path) : driver_(qarn::test::LoadDriverLikeAHost()) {
    if (!driver_->ok()) Die("cannot load the driver: " + driver_->error());
    if ((*driver_)->OpenBook(nullptr, path.data()) != PB_OK) Die("OpenBook " + path);
    CheckMapping(driver_->get());
  }
  ~DriverBook() { (*driver_)->CloseBook(); }
  DriverBook(const DriverBook&) = delete;
  DriverBook& operator=(const DriverBook&) = delete;
  CBasePbFile* operator->() { return driver_->get(); }

 private:
  std::unique_ptr<qarn::PbDriver> driver_;
};

// The host's side of an enumeration: each record copied out (the last one kept), counted.
struct CopiedRecords {
  long count = 0;
  std::unique_ptr<tagRecordDataFile> last = std::make_unique<tagRecordDataFile>();
};

inline int CALLBACK CopyRecord(tagRecordDataFile* record, _PB_ENTRY_ID*, SELECTION*,
                               LONG_PTR value) {
  auto* copied = reinterpret_cast<CopiedRecords*>(value);
  std::memcpy(copied->last.get(), record, sizeof(tagRecordDataFile));
  ++copied->count;
  return 1;
}

inline void SqlExec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    Die(sql + ": " + (error ? error : "?"));
  }
}

inline sqlite3_stmt* SqlPrepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) Die(sql);
  return stmt;
}

// ---- Plain SQLite's contacts ----

// The contacts table of a plain store: a row per contact keyed by its number, a column for
// each of the 48 texts and the two dates (YYYYMMDD), and the entry's kind (2, a mail user, as
// the book marks its entries) with the index that answers count(*).
inline void CreatePlainContacts(sqlite3* db) {
  std::string columns;
  for (int field : kTextFields) columns += ", f" + std::to_string(field) + " TEXT";
  SqlExec(db, "CREATE TABLE contacts(id INTEGER PRIMARY KEY" + columns +
                  ", birthday INTEGER, anniversary INTEGER, kind INTEGER NOT NULL)");
  SqlExec(db, "CREATE INDEX contacts_by_kind ON contacts(kind)");
}

// Contacts 0 to count - 1, inside the caller's transaction.
inline void InsertPlainContacts(sqlite3* db, int count) {
  std::string sql = "INSERT INTO contacts VALUES(?";
  for (int p = 0; p < kTextCount + 2; ++p) sql += ",?";
  sql += ", 2)";
  sqlite3_stmt* add = SqlPrepare(db, sql);
  for (int n = 0; n < count; ++n) {
    sqlite3_bind_int(add, 1, n);
    for (int i = 0; i < kTextCount; ++i) {
      const std::string text = FieldValue(n, kTextFields[i]);
      sqlite3_bind_text(add, i + 2, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_int(add, kTextCount + 2, BirthdayOf(n));
    sqlite3_bind_int(add, kTextCount + 3, AnniversaryOf(n));
    if (sqlite3_step(add) != SQLITE_DONE) Die("insert a plain contact");
    sqlite3_reset(add);
  }
  sqlite3_finalize(add);
}

}  // namespace qarn::bench
