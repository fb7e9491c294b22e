#pragma once
// What the benchmark programs share: a fatal error, the driver opened on a book as a host
// opens it, and plain SQLite statements that stop the run when they fail.

#include <errno.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/engine/host.h"
#include "src/host/engine.h"
#include "tests/support/host/test_host.h"

namespace qarn::bench {

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// The driver loaded like a host loads it, with a book of `host` open until it goes.
class DriverBook {
 public:
  DriverBook(qarn::test::TestHost& host, const std::string& name)
      : driver_(qarn::test::LoadDriverLikeAHost()) {
    if (!driver_->ok()) Die("cannot load the driver: " + driver_->error());
    std::string path = host.Book(name);
    if ((*driver_)->OpenBook(nullptr, path.data()) != PB_OK) Die("OpenBook " + path);
  }
  ~DriverBook() { (*driver_)->CloseBook(); }
  DriverBook(const DriverBook&) = delete;
  DriverBook& operator=(const DriverBook&) = delete;
  CBasePbFile* operator->() { return driver_->get(); }

 private:
  std::unique_ptr<qarn::PbDriver> driver_;
};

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
