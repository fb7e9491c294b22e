#pragma once
// What the parts of Book (book*.cc) share: statements, transactions, the registry of open
// books, the change log's queries and the mapping of errors. Private to those files.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wab/book.h"
#if defined(_WIN32)
#include "platform/wab/windows_posix.h"  // the POSIX error numbers the C runtime lacks
#endif

namespace qarn::wab {

constexpr int64_t kFiletimeUnixEpoch = 116444736000000000LL;
constexpr char kBeginImmediate[] = "BEGIN IMMEDIATE";
constexpr char kBeginRead[] = "BEGIN";
constexpr int64_t kTrimEvery = 64;
// The event of a change-log row that only stamps a commit which changed no entry (named
// properties made, a migration): never delivered.
constexpr ULONG kNoEvent = 0;
// The commit counter in the first copy of the WAL-index header: SQLite moves it at every
// commit (and when it restarts or recovers the log), writing that copy last.
constexpr size_t kCommitCounterOffset = 8;
// Two subqueries: min and max in one query would scan the whole log.
constexpr char kLogBounds[] =
    "SELECT coalesce((SELECT min(seq) FROM changes), 0),"
    " coalesce((SELECT max(seq) FROM changes), 0)";
constexpr char kChangesAfter[] =
    "SELECT seq, event, row, kind FROM changes WHERE seq>?1 ORDER BY seq LIMIT ?2";
constexpr char kCommit[] = "COMMIT";
constexpr char kRollback[] = "ROLLBACK";
// Whether this process's commits wait for the disk (flush.h): read at every write.
inline std::atomic<bool> g_defer_flushes{false};
// Where the entries lie by position (positions.h), one row; an addition a library that does
// not know it leaves alone (it is valid at a change-log seq). A book made before it gains it
// at a commit.
constexpr char kPositionsTable[] =
    "CREATE TABLE IF NOT EXISTS positions(id INTEGER PRIMARY KEY, seq INTEGER NOT NULL,"
    " state BLOB NOT NULL)";

// A row of kChangesAfter; one that does not make sense keeps event 0 and is never delivered.
inline ChangeRecord ChangeFromRow(sqlite3_stmt* st) {
  const int64_t event = sqlite3_column_int64(st, 1);
  const int64_t kind = sqlite3_column_int64(st, 3);
  ChangeRecord c{sqlite3_column_int64(st, 0), ULONG(event), sqlite3_column_int64(st, 2),
                 Kind(kind)};
  const bool valid_kind = kind == int(Kind::kMailUser) || kind == int(Kind::kDistList);
  const bool valid_event = event == fnevObjectCreated || event == fnevObjectDeleted ||
                           event == fnevObjectModified;
  if (!valid_kind || !valid_event || c.row <= 0) c.event = 0;
  return c;
}

inline int64_t NowFiletime() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns / 100 + kFiletimeUnixEpoch;
}

inline HRESULT FromErrno(int err) {
  switch (err) {
    case EACCES: case EPERM: case EROFS: case ETXTBSY: return MAPI_E_NO_ACCESS;
    case ENOENT: case ENOTDIR: return MAPI_E_NOT_FOUND;
    case EISDIR: case ENAMETOOLONG: case ELOOP: return MAPI_E_INVALID_PARAMETER;
    case ENOSPC: case EDQUOT: return MAPI_E_NOT_ENOUGH_DISK;
    case ENOMEM: return MAPI_E_NOT_ENOUGH_MEMORY;
    case EMFILE: case ENFILE: case ENOLCK: return MAPI_E_NOT_ENOUGH_RESOURCES;
    default: return MAPI_E_DISK_ERROR;
  }
}

// The same cause in words, for a refused open.
inline std::string ErrnoText(int err) {
  switch (err) {
    case EACCES: case EPERM: return "no permission";
    case EROFS: return "the medium is read-only";
    case ENOENT: return "there is no such file";
    case ENOTDIR: return "a part of the path is not a folder";
    case EISDIR: return "it is a folder, not a book file";
    case ENAMETOOLONG: return "the name is too long";
    case ELOOP: return "too many symbolic links";
    case ENOSPC: case EDQUOT: return "the disk is full";
    case ENOMEM: return "not enough memory";
    case EMFILE: return "too many open files in this program";
    case ENFILE: return "too many open files in the system";
    case ENOLCK: return "no file locks are left in the system";
    default: return std::strerror(err);
  }
}

// Sets *why (when asked for) and answers hr: why an open was refused, in words.
inline HRESULT Refuse(std::string* why, HRESULT hr, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return hr;
}

// SQLite results to statuses, in one place.
inline HRESULT SqliteStatus(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK: case SQLITE_DONE: case SQLITE_ROW: return S_OK;
    case SQLITE_BUSY: case SQLITE_LOCKED: return MAPI_E_BUSY;
    case SQLITE_NOMEM: return MAPI_E_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY: case SQLITE_PERM: case SQLITE_AUTH: return MAPI_E_NO_ACCESS;
    case SQLITE_FULL: return MAPI_E_NOT_ENOUGH_DISK;
    case SQLITE_IOERR: case SQLITE_CANTOPEN: case SQLITE_PROTOCOL: return MAPI_E_DISK_ERROR;
    case SQLITE_CORRUPT: case SQLITE_NOTADB: case SQLITE_FORMAT: case SQLITE_MISMATCH:
      return MAPI_E_CORRUPT_DATA;
    case SQLITE_TOOBIG: return MAPI_E_TOO_BIG;
    default: return MAPI_E_CALL_FAILED;
  }
}

// The books open in this process, by file identity, so that every open of one file shares
// one connection, one lock descriptor and one cache. A check opens a book of its own beside
// them; descriptors of a file go only when no book of that file is left in the process
// (closing any of them would drop the POSIX locks SQLite holds on it for another).
struct OpenBooks {
  std::mutex mutex;
  std::map<FileKey, std::weak_ptr<Book>> books;
  std::mutex fd_mutex;  // after mutex, never before it
  std::map<FileKey, int> alive;
  std::map<FileKey, std::vector<int>> parked;
};
inline OpenBooks& Registry() {
  static OpenBooks* r = new OpenBooks;  // never destroyed: books may outlive static teardown
  return *r;
}

struct Book::Registration {
  ULONG connection = 0;
  ULONG mask = 0;
  IMAPIAdviseSink* sink = nullptr;  // our reference; null once given back
  int64_t only_row = -1;            // -1: every change of the book
  int64_t cursor = 0;               // last change-log row delivered
  bool removed = false;
  int in_flight = 0;
};

// Shared by the book and its notification thread, which must not keep the book alive while
// it waits.
struct Book::ThreadControl {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  bool wake = false;
  bool exited = false;
  // The commit counter the thread waits on; null: it waits on cv alone, woken by this process.
  const uint32_t* counter = nullptr;
  uint32_t channel = 0;  // of the counter, to wake this thread alone
  int poll_ms = kPollIntervalMs;
};

class Book::Stmt {
 public:
  Stmt(Book* book, const char* sql) : st_(book->Prepare(sql)) {}
  ~Stmt() {
    if (st_ != nullptr) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  sqlite3_stmt* get() const { return st_; }
  void Int(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void Blob(int i, const void* p, size_t n) {
    sqlite3_bind_blob64(st_, i, n ? p : "", n, SQLITE_TRANSIENT);
  }
  // Not copied: the bytes must outlive this statement's use (its destructor clears them).
  void StaticBlob(int i, const void* p, size_t n) {
    sqlite3_bind_blob64(st_, i, n ? p : "", n, SQLITE_STATIC);
  }
  void Null(int i) { sqlite3_bind_null(st_, i); }
  int Step() { return sqlite3_step(st_); }

 private:
  sqlite3_stmt* st_;
};

// A write transaction: BEGIN IMMEDIATE when made, rolled back when it goes unless Commit was
// called (a failed commit rolls itself back). No way out of a write, a thrown std::bad_alloc
// included, leaves the transaction open with the book's write lock held. Made and ended
// under db_mutex_.
class Book::WriteTransaction {
 public:
  explicit WriteTransaction(Book* book) : book_(book) {
    try {
      status_ = book->BeginWrite();
    } catch (...) {  // thrown once BEGIN had run: no destructor would end it
      book->Rollback();
      throw;
    }
  }
  ~WriteTransaction() {
    if (SUCCEEDED(status_) && !ended_) book_->Rollback();
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  // BeginWrite's answer: a failure has left nothing open.
  HRESULT status() const { return status_; }
  HRESULT Commit() {
    ended_ = true;
    return book_->Commit();
  }
  // The commit of a write that changed entries: the stored positions brought up to `added`
  // (not empty), the change log trimmed, then COMMIT. The first failing step's status; the
  // transaction is then rolled back, by the guard if not by the failed commit.
  HRESULT CommitEntryChanges(const std::vector<ChangeRecord>& added) {
    HRESULT hr = book_->RefreshStoredPositionsLocked(added);
    if (SUCCEEDED(hr)) hr = book_->TrimChangeLog(added.back().seq);
    if (FAILED(hr)) return hr;
    return Commit();
  }

 private:
  Book* book_;
  HRESULT status_ = E_FAIL;
  bool ended_ = false;
};

// A read transaction, so that the statements of one step see one state of the book; inside
// a transaction already open (a write's), that one. Rolled back unless ended.
class Book::ReadTransaction {
 public:
  explicit ReadTransaction(Book* book) : book_(book) {
    if (!sqlite3_get_autocommit(book->db_)) return;
    Stmt begin(book, kBeginRead);
    const int rc = begin.ok() ? begin.Step() : SQLITE_NOMEM;
    if (rc == SQLITE_DONE) began_ = true;
    else status_ = book->MapSqlite(rc);
  }
  ~ReadTransaction() {
    if (began_) book_->Rollback();
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  HRESULT status() const { return status_; }
  // hr, or the failure of ending it.
  HRESULT End(HRESULT hr) {
    if (!began_) return hr;
    began_ = false;
    if (SUCCEEDED(hr)) return book_->Commit();
    book_->Rollback();
    return hr;
  }

 private:
  Book* book_;
  bool began_ = false;
  HRESULT status_ = S_OK;
};

}  // namespace qarn::wab
