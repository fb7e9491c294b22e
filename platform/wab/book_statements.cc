// Book: the prepared statements of the connection and the mapping of SQLite results.
#include "platform/wab/book.h"

#include <algorithm>

#include "platform/wab/book_internal.h"

namespace qarn::wab {

// ---- Statements: prepared once per connection, reset after every use ----

sqlite3_stmt* Book::Prepare(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  // The slot first: a statement prepared and then not kept (the map out of memory) would
  // never be finalized, and the connection could never close.
  it = stmts_.emplace(sql, nullptr).first;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &it->second, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(it->second);
    stmts_.erase(it);
    return nullptr;
  }
  return it->second;
}

// SQLite results to statuses, refined by the system error behind a failed open or I/O: a
// full disk or too many open files is not a damaged book.
HRESULT Book::MapSqlite(int rc) const {
  const int primary = rc & 0xFF;
  if (db_ != nullptr && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) {
    if (rc == SQLITE_IOERR_NOMEM) return MAPI_E_NOT_ENOUGH_MEMORY;
    switch (const int err = sqlite3_system_errno(db_)) {
      case ENOSPC: case EDQUOT: case EMFILE: case ENFILE: case ENOLCK: case ENOMEM:
      case EACCES: case EPERM: case EROFS:
        return FromErrno(err);
      default: break;
    }
  }
  return SqliteStatus(rc);
}

// Why SQLite did not take the book, in words; answers the status.
HRESULT Book::RefuseSqlite(int rc, std::string* why) const {
  const HRESULT hr = MapSqlite(rc);
  const std::string said = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  const int err = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
  switch (hr) {
    case MAPI_E_CORRUPT_DATA: return Refuse(why, hr, "the book is damaged (" + said + ")");
    case MAPI_E_NOT_ENOUGH_DISK: return Refuse(why, hr, "the disk is full");
    case MAPI_E_NOT_ENOUGH_MEMORY: return Refuse(why, hr, "not enough memory");
    case MAPI_E_NOT_ENOUGH_RESOURCES: return Refuse(why, hr, ErrnoText(err));  // from errno only
    case MAPI_E_BUSY: return Refuse(why, hr, "another program keeps the book locked");
    case MAPI_E_NO_ACCESS:
      return Refuse(why, hr, "no permission to use the book's -wal or -shm file beside it (" +
                                 said + ")");
    default:
      return Refuse(why, hr, "the book cannot be read (" + said +
                                 (err != 0 ? std::string(": ") + std::strerror(err) : "") + ")");
  }
}

}  // namespace qarn::wab
