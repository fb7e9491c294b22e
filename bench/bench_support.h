#pragma once
// What the benchmark programs share: a fatal error, the contact every workload stores, the
// driver opened on a book as a host opens it, and plain SQLite statements that stop the run
// when they fail.

#include <errno.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// /proc/loadavg as one line, "?" where it cannot be read.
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

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

// The driver loaded like a host loads it (this build's, or the build of `library`), with a
// book of `host` open until it goes.
class DriverBook {
 public:
  DriverBook(qarn::test::TestHost& host, const std::string& name,
             const std::string& library = qarn::test::kDriverLibraryPath)
      : driver_(qarn::test::LoadDriverLikeAHost(library)) {
    if (!driver_->ok()) Die("cannot load the driver " + library + ": " + driver_->error());
    std::string path = host.Book(name);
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

}  // namespace qarn::bench
