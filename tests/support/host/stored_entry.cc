/*
 * Works on a closed book's SQLite file directly, behind the address-book library. StoredRowByName
 * finds an entry's row; DamageStoredProps alters one byte of that row's props blob and then has
 * SQLite check that the file still holds together. Each call opens its own connection through Db
 * and closes it on return, so no handle stays on the book between calls.
 */
#include "stored_entry.h"

#include <sqlite3.h>

#include <vector>

namespace qarn::test {
namespace {

// A connection that is closed, and its statements finalized, on every way out.
class Db {
 public:
  explicit Db(const std::string& path) {
    // Without SQLITE_OPEN_CREATE a missing book is an error, not a new empty file. A failed open
    // can still leave a handle, which the destructor closes.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      error_ = "cannot open " + path + ": " + sqlite3_errmsg(db_);
    }
  }
  ~Db() {
    // Statements go first: sqlite3_close refuses a connection that still has some.
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  const std::string& error() const { return error_; }
  sqlite3* get() const { return db_; }
  // Null when the statement does not compile.
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) return nullptr;
    statements_.push_back(s);
    return s;
  }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  std::string error_;
};

}  // namespace

int64_t StoredRowByName(const std::string& book, int kind, const std::string& name) {
  Db db(book);
  if (!db.error().empty()) return -1;
  sqlite3_stmt* select = db.Prepare("SELECT row FROM entries WHERE kind = ?1 AND name = ?2");
  if (select == nullptr) return -1;
  sqlite3_bind_int(select, 1, kind);
  // Bound as a blob because SQLite finds no blob equal to a text value, even with the same bytes.
  sqlite3_bind_blob(select, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  return sqlite3_step(select) == SQLITE_ROW ? sqlite3_column_int64(select, 0) : -1;
}

std::string DamageStoredProps(const std::string& book, int64_t row) {
  Db db(book);
  if (!db.error().empty()) return db.error();
  sqlite3_stmt* select = db.Prepare("SELECT props FROM entries WHERE row = ?1");
  if (select == nullptr) return sqlite3_errmsg(db.get());
  sqlite3_bind_int64(select, 1, row);
  if (sqlite3_step(select) != SQLITE_ROW) return "no entry at row " + std::to_string(row);
  // Copied at once: the column's memory lasts until the statement is stepped again or finalized.
  std::string props(static_cast<const char*>(sqlite3_column_blob(select, 0)),
                    static_cast<size_t>(sqlite3_column_bytes(select, 0)));
  if (props.size() <= 16) return "stored properties too short to damage";
  // For 40 bytes this is index 34; the length test above keeps the index in range, and the size
  // stays the same.
  props[props.size() - 6] ^= 0x20;  // inside the last value, before the checksum
  sqlite3_stmt* update = db.Prepare("UPDATE entries SET props = ?1 WHERE row = ?2");
  if (update == nullptr) return sqlite3_errmsg(db.get());
  sqlite3_bind_blob(update, 1, props.data(), static_cast<int>(props.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(update, 2, row);
  if (sqlite3_step(update) != SQLITE_DONE) return sqlite3_errmsg(db.get());
  sqlite3_stmt* check = db.Prepare("PRAGMA integrity_check");
  if (check == nullptr || sqlite3_step(check) != SQLITE_ROW) return "no integrity check";
  const std::string integrity = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
  if (integrity != "ok") return "integrity check: " + integrity;
  sqlite3_exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  return "";
}

}  // namespace qarn::test
