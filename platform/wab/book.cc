#include "platform/wab/book.h"

#if defined(_WIN32)
#include "platform/wab/windows_posix.h"
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "platform/common/book_lock.h"
#include "platform/wab/wal_check.h"
#include "platform/wab/wakeup.h"
#include "src/host/win32.h"

namespace qarn::wab {

// ---- Identity of a book file (see FORMAT.md) ----
namespace {

constexpr uint32_t kApplicationId = QARN_WAB_APPLICATION_ID;
// 2: change-log rows carry the book's stamp.
constexpr uint32_t kUserVersion = QARN_WAB_BOOK_FORMAT;
constexpr uint8_t kIdMagic[4] = {'Q', 'W', 'A', 'B'};
constexpr uint8_t kIdVersion = 1;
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
std::atomic<bool> g_defer_flushes{false};
constexpr char kJournalLeftBehind[] =
    "there is no book of that name, but a -wal or -shm file of that name is there (left by "
    "an earlier book): move it away to make a new book";

// Rows of entries and changes are the largest plus one, without AUTOINCREMENT: its
// sqlite_sequence row would be one more page in every commit. An entry row is never reused
// all the same (meta 'row_hwm', written only when the largest row is deleted), and the change
// log is trimmed only from the bottom, so its newest row always stands. Memberships are keyed
// by (list, member), their order is the seq of the change-log row that added them.
const char* const kSchema[] = {
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value BLOB NOT NULL)",
    "CREATE TABLE entries(row INTEGER PRIMARY KEY, kind INTEGER NOT NULL,"
    " name BLOB, folder_type INTEGER, props BLOB NOT NULL)",
    "CREATE TABLE members(list INTEGER NOT NULL, member INTEGER NOT NULL, seq INTEGER,"
    " PRIMARY KEY(list, member)) WITHOUT ROWID",
    "CREATE INDEX members_by_member ON members(member)",
    "CREATE TABLE names(id INTEGER PRIMARY KEY AUTOINCREMENT, guid BLOB NOT NULL,"
    " kind INTEGER NOT NULL, lid INTEGER NOT NULL, name BLOB NOT NULL,"
    " UNIQUE(guid, kind, lid, name))",
    "CREATE TABLE changes(seq INTEGER PRIMARY KEY, event INTEGER NOT NULL,"
    " row INTEGER NOT NULL, kind INTEGER NOT NULL, stamp BLOB)",
};
// Where the entries lie by position (positions.h), one row; an addition a library that does
// not know it leaves alone (it is valid at a change-log seq). A book made before it gains it
// at a commit.
constexpr char kPositionsTable[] =
    "CREATE TABLE IF NOT EXISTS positions(id INTEGER PRIMARY KEY, seq INTEGER NOT NULL,"
    " state BLOB NOT NULL)";
// What version 1 lacked; added in one transaction on a book's first writable open.
constexpr char kMigrateFrom1[] = "ALTER TABLE changes ADD COLUMN stamp BLOB";

// A row of kChangesAfter; one that does not make sense keeps event 0 and is never delivered.
ChangeRecord ChangeFromRow(sqlite3_stmt* st) {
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

uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

int64_t NowFiletime() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns / 100 + kFiletimeUnixEpoch;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string Absolute(const char* name) {
#if defined(_WIN32)
  // A drive ("C:/...", "C:\\...") or a path from the current drive's root.
  if (name[0] != '\0' && name[1] == ':') return name;
  if (name[0] == '\\') return name;
#endif
  if (name[0] == '/') return name;
  std::string cwd(4096, '\0');
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return {};
  cwd.resize(strlen(cwd.c_str()));
  if (cwd.empty() || cwd.back() != '/') cwd.push_back('/');
  return cwd + name;
}

// Where the last separator of `path` is (npos for none): '/', and on Windows '\\' as well.
size_t LastSeparator(const std::string& path) {
#if defined(_WIN32)
  return path.find_last_of("/\\");
#else
  return path.rfind('/');
#endif
}

std::string DirName(const std::string& path) {
  const size_t slash = LastSeparator(path);
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

HRESULT FromErrno(int err) {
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
std::string ErrnoText(int err) {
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
HRESULT Refuse(std::string* why, HRESULT hr, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return hr;
}
HRESULT RefuseErrno(std::string* why, int err, const std::string& doing) {
  return Refuse(why, FromErrno(err), doing + ": " + ErrnoText(err));
}

// SQLite results to statuses, in one place.
HRESULT SqliteStatus(int rc) {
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

// The code page of a book's 8-bit text, kept in meta; books made before it was kept hold 1252.
constexpr char kCodePageKey[] = "code_page";
constexpr int64_t kUnrecordedCodePage = 1252;

// Records the creating program's code page in a new book (inside its first transaction).
int RecordCodePage(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "INSERT INTO meta(key, value) VALUES(?1, ?2)", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, 1, kCodePageKey, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 2, GetACP());
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc;
}

// S_OK when the book's text is in this program's code page. The library hands 8-bit text out
// as stored, so text of another code page would reach the program garbled: refused, naming both.
HRESULT CodePageRefusal(sqlite3* db, std::string* why) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key=?1", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, 1, kCodePageKey, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  int64_t book = kUnrecordedCodePage;
  bool usable = true;
  if (rc == SQLITE_ROW) {
    book = sqlite3_column_int64(st, 0);
    usable = sqlite3_column_type(st, 0) == SQLITE_INTEGER && book > 0 && book <= 0xFFFF &&
             IsValidCodePage(static_cast<UINT>(book));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqliteStatus(rc);
  if (!usable) {
    return Refuse(why, MAPI_E_UNKNOWN_CPID,
                  "the book's text is in a code page this library does not know");
  }
  const UINT program = GetACP();
  if (static_cast<UINT>(book) == program) return S_OK;
  return Refuse(why, MAPI_E_UNKNOWN_CPID,
                "the book's text is in code page " + std::to_string(book) +
                    " and this program's active code page is " + std::to_string(program) +
                    ": use the book from a program whose active code page is " +
                    std::to_string(book));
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
OpenBooks& Registry() {
  static OpenBooks* r = new OpenBooks;  // never destroyed: books may outlive static teardown
  return *r;
}

void CountBook(const FileKey& key) {
  OpenBooks& r = Registry();
  std::lock_guard<std::mutex> lock(r.fd_mutex);
  ++r.alive[key];
}

// Closes descriptors of the file `key`, or keeps them while another book of it is open;
// `counted`: they are a book's own, which goes now.
void ReleaseDescriptors(const FileKey& key, std::vector<int> fds, bool counted) {
  OpenBooks& r = Registry();
  std::lock_guard<std::mutex> lock(r.fd_mutex);
  auto it = r.alive.find(key);
  if (counted && it != r.alive.end() && --it->second == 0) {
    r.alive.erase(it);
    it = r.alive.end();
  }
  if (it != r.alive.end()) {
    std::vector<int>& kept = r.parked[key];
    kept.insert(kept.end(), fds.begin(), fds.end());
    return;
  }
  auto parked = r.parked.find(key);
  if (parked != r.parked.end()) {
    fds.insert(fds.end(), parked->second.begin(), parked->second.end());
    r.parked.erase(parked);
  }
  for (int fd : fds) close(fd);
}

HRESULT Exec(sqlite3* db, const char* sql) {
  return SqliteStatus(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

// Builds a new book aside and links it into place, so that no one ever sees a half-made
// book and two creators cannot both win. The file is the owner's only (0600).
HRESULT CreateBookFile(const std::string& path, std::string* why) {
  // Inside a folder of its own (0700, a random name beside the book): SQLite makes the new
  // file's journal under a name derived from its name, where another user of a shared folder
  // could otherwise plant a link (the create fails) or a journal of theirs (played into the new
  // book). Short names: the book's own may be as long as the folder allows.
  std::string aside = DirName(path) + "/.wab-new-XXXXXX";
  if (mkdtemp(aside.data()) == nullptr) {
    return RefuseErrno(why, errno, "a new book cannot be made in its folder");
  }
  const std::string tmp = aside + "/book";
  const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    rmdir(aside.c_str());
    return RefuseErrno(why, err, "a new book cannot be made in its folder");
  }
  uint8_t id[16];
  HRESULT hr = S_OK;
  if (getrandom(id, sizeof id, 0) != ssize_t(sizeof id)) hr = MAPI_E_CALL_FAILED;
  sqlite3* db = nullptr;
  if (SUCCEEDED(hr)) {
    const int rc = sqlite3_open_v2(tmp.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) hr = SqliteStatus(rc);
  }
  if (SUCCEEDED(hr)) {
    char pragmas[128];
    snprintf(pragmas, sizeof pragmas, "PRAGMA application_id=%u; PRAGMA user_version=%u;",
             kApplicationId, kUserVersion);
    hr = Exec(db, "BEGIN");
    if (SUCCEEDED(hr)) hr = Exec(db, pragmas);
    for (const char* sql : kSchema)
      if (SUCCEEDED(hr)) hr = Exec(db, sql);
    if (SUCCEEDED(hr)) {
      sqlite3_stmt* st = nullptr;
      int rc = sqlite3_prepare_v2(db, "INSERT INTO meta(key, value) VALUES('book_id', ?)", -1,
                                  &st, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_bind_blob(st, 1, id, sizeof id, SQLITE_STATIC);
      if (rc == SQLITE_OK) rc = sqlite3_step(st);
      sqlite3_finalize(st);
      hr = SqliteStatus(rc);
    }
    if (SUCCEEDED(hr)) hr = Exec(db, kPositionsTable);
    if (SUCCEEDED(hr)) {
      // Nothing to count yet, valid from the first change-log row on.
      const std::string state =
          EncodePositions(Positions{}, StampKey(std::string(reinterpret_cast<char*>(id), sizeof id)));
      sqlite3_stmt* st = nullptr;
      int rc = sqlite3_prepare_v2(db, "INSERT INTO positions(id, seq, state) VALUES(1, 0, ?)",
                                  -1, &st, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_bind_blob(st, 1, state.data(), int(state.size()), SQLITE_STATIC);
      if (rc == SQLITE_OK) rc = sqlite3_step(st);
      sqlite3_finalize(st);
      hr = SqliteStatus(rc);
    }
    if (SUCCEEDED(hr)) hr = SqliteStatus(RecordCodePage(db));
    if (SUCCEEDED(hr)) hr = Exec(db, "COMMIT");
    if (SUCCEEDED(hr)) hr = Exec(db, "PRAGMA journal_mode=WAL");
  }
  if (db != nullptr) sqlite3_close(db);
  if (FAILED(hr)) Refuse(why, hr, "a new book cannot be made");
  if (SUCCEEDED(hr) && fsync(fd) != 0) hr = RefuseErrno(why, errno, "a new book cannot be made");
  close(fd);
  if (SUCCEEDED(hr)) {
    if (Exists(path + "-wal") || Exists(path + "-shm")) {
      hr = Refuse(why, MAPI_E_COLLISION, kJournalLeftBehind);
    } else if (link(tmp.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST) hr = S_FALSE;  // someone else made it
      else hr = RefuseErrno(why, errno, "a new book cannot be made");
    }
  }
  unlink(tmp.c_str());
  unlink((tmp + "-wal").c_str());
  unlink((tmp + "-shm").c_str());
  unlink((tmp + "-journal").c_str());
  rmdir(aside.c_str());
  if (hr == S_OK) {
    const int dfd = open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
  }
  return hr;
}

// What the header of a book says, read with our own descriptor before SQLite sees the file.
struct HeaderFacts {
  uint32_t page_size = 0;
  uint32_t version = 0;
};

// The identity in the header: a foreign or newer file must not be touched, and SQLite would
// write to some of them. `wal` is where SQLite keeps the book's -wal.
HRESULT CheckHeader(int fd, const std::string& wal, HeaderFacts* facts, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) return RefuseErrno(why, errno, "the file cannot be read");
  if (st.st_size == 0)
    return Refuse(why, MAPI_E_CORRUPT_DATA, "the file is empty (0 bytes), not an address book");
  if (st.st_size < 512) {
    return Refuse(why, MAPI_E_CORRUPT_DATA, "the file is too short to be an address book (" +
                                                std::to_string(st.st_size) + " bytes)");
  }
  uint8_t h[100];
  const ssize_t got = pread(fd, h, sizeof h, 0);
  if (got < 0) return RefuseErrno(why, errno, "the file cannot be read");
  if (got != ssize_t(sizeof h))
    return Refuse(why, MAPI_E_CORRUPT_DATA, "the file is too short to be an address book");
  if (std::memcmp(h, "SQLite format 3", 16) != 0) {
    return Refuse(why, MAPI_E_CORRUPT_DATA,
                  "the file is not an address book (not an SQLite database)");
  }
  if (BigEndian32(h + 68) != kApplicationId) {
    return Refuse(why, MAPI_E_CORRUPT_DATA,
                  "the file is another application's SQLite database, not an address book");
  }
  const uint32_t version = BigEndian32(h + 60);
  if (version > kUserVersion) {
    return Refuse(why, MAPI_E_VERSION,
                  "the book was made by a newer version of the address book (format " +
                      std::to_string(version) + "; this one reads up to " +
                      std::to_string(kUserVersion) + ")");
  }
  if (version == 0) {
    return Refuse(why, MAPI_E_CORRUPT_DATA,
                  "the book is damaged: it carries the address book's mark but no format version");
  }
  // Bytes 18 and 19 are 2 and 2 in WAL mode, 1 and 1 in rollback mode; SQLite never writes
  // one of each, and would rewrite such a header on the way to WAL mode.
  if (h[18] != h[19] && h[18] <= 2 && h[19] <= 2) {
    return Refuse(why, MAPI_E_CORRUPT_DATA,
                  "the book is damaged: its header names two journal modes");
  }
  uint32_t page = uint32_t(h[16]) << 8 | h[17];
  if (page == 1) page = 65536;
  if (page < 512 || (page & (page - 1)) != 0) {
    return Refuse(why, MAPI_E_CORRUPT_DATA,
                  "the book is damaged: its page size (" + std::to_string(page) + ") is invalid");
  }
  facts->page_size = page;
  facts->version = version;
  // A cut file: SQLite would only notice at the missing page. While a -wal holds frames the
  // file may be short or end in part of a page (a checkpoint cut off by a full disk), and
  // the frames are what counts.
  struct stat wal_st;
  if (stat(wal.c_str(), &wal_st) == 0 && wal_st.st_size > 0) return S_OK;
  if (st.st_size % page != 0) {
    return Refuse(why, MAPI_E_CORRUPT_DATA, "the book is damaged: it ends inside a page (" +
                                                std::to_string(st.st_size) + " bytes)");
  }
  const uint32_t pages = BigEndian32(h + 28);
  const bool pages_valid = BigEndian32(h + 24) == BigEndian32(h + 92) && pages != 0;
  if (pages_valid && uint64_t(st.st_size) < uint64_t(pages) * page) {
    return Refuse(why, MAPI_E_CORRUPT_DATA,
                  "the book is damaged: it is cut short (" + std::to_string(st.st_size) +
                      " of " + std::to_string(uint64_t(pages) * page) + " bytes)");
  }
  return S_OK;
}

// A URI for SQLite that names exactly this path with one parameter (immutable=1 for a
// read-only book, readonly_shm=1 for a check); every byte outside [A-Za-z0-9/._-] is
// escaped, so nothing in the name is a parameter.
std::string UriWith(const std::string& path, const char* parameter) {
  std::string uri = "file:";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-') {
      uri.push_back(char(c));
    } else {
      uri.push_back('%');
      uri.push_back(hex[c >> 4]);
      uri.push_back(hex[c & 15]);
    }
  }
  return uri + "?" + parameter;
}

}  // namespace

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

ULONG ObjectTypeOf(Kind kind) {
  switch (kind) {
    case Kind::kPab: return MAPI_ABCONT;
    case Kind::kDistList: return MAPI_DISTLIST;
    default: return MAPI_MAILUSER;
  }
}

size_t NameKeyHash::operator()(const NameKey& k) const {
  size_t h = std::hash<std::string>()(k.name);
  h ^= size_t(Crc32(&k.guid, sizeof k.guid)) * 0x9E3779B97F4A7C15ull;
  h ^= size_t(uint32_t(k.lid)) << 1 ^ k.kind;
  return h;
}

// ---- Statements: prepared once per connection, reset after every use ----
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

sqlite3_stmt* Book::Prepare(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
    return nullptr;
  stmts_.emplace(sql, st);
  return st;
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

// ---- Opening ----
#if defined(_WIN32)
FileKey KeyOfFile(const char* path, const struct stat&) {
  FileKey key{};
  return WindowsFileIdOf(path, &key.first, &key.second) ? key : FileKey{};
}
FileKey KeyOfFile(int fd, const struct stat&) {
  FileKey key{};
  return WindowsFileIdOf(fd, &key.first, &key.second) ? key : FileKey{};
}
#else
FileKey KeyOfFile(const char*, const struct stat& st) { return {st.st_dev, st.st_ino}; }
FileKey KeyOfFile(int, const struct stat& st) { return {st.st_dev, st.st_ino}; }
#endif

namespace {

// While a process opens a book (the verdict on a leftover -wal, SQLite's recovery, a
// migration) it holds the opening lock: exclusively when it may write, shared when it only
// reads. Another open then either waits, or finds an open that has finished (the book lock
// held) and whose -wal is therefore this book's.
class OpeningLock {
 public:
  OpeningLock(int fd, bool exclusive) : fd_(fd), exclusive_(exclusive) {}
  ~OpeningLock() { Release(); }
  OpeningLock(const OpeningLock&) = delete;
  OpeningLock& operator=(const OpeningLock&) = delete;

  HRESULT Take(std::string* why) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
      if (Set(exclusive_ ? F_WRLCK : F_RDLCK)) {
        held_ = true;
        return S_OK;
      }
      if (errno != EAGAIN && errno != EACCES && errno != EINTR)
        return RefuseErrno(why, errno, "the book cannot be locked");
      if (std::chrono::steady_clock::now() >= deadline)
        return Refuse(why, MAPI_E_BUSY, "another program kept the book busy while opening it");
      usleep(2000);
    }
  }
  void Release() {
    if (held_) Set(F_UNLCK);
    held_ = false;
  }

 private:
  bool Set(short type) {
    struct flock lock = OneByte(type, kOpeningLockOffset);
    return fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  int fd_;
  bool exclusive_;
  bool held_ = false;
};

std::string NotARegularFile(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder, not a book file";
  if (S_ISFIFO(mode)) return "it is a named pipe (FIFO), not a book file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a book file";
  if (S_ISSOCK(mode)) return "it is a socket, not a book file";
  return "it is not a regular file";
}

// Where SQLite keeps the book's -wal and -shm: beside the file a symbolic link names.
std::string JournalBase(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  free(real);
  return out;
}

// The book's stamp key from its id as the file alone holds it: found in its page, else
// through SQLite reading the file as immutable, with no lock, -wal or -shm (its descriptor is
// SQLite's own, which it keeps open while another connection of this process holds locks).
bool ReadStampKey(int fd, const std::string& path, uint32_t page_size, std::string* key) {
  std::string id;
  if (FindBookId(fd, page_size, &id)) {
    *key = StampKey(id);
    return true;
  }
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(UriWith(path, "immutable=1").c_str(), &db,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                            nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  if (ok) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    ok = sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key='book_id'", -1, &st,
                            nullptr) == SQLITE_OK &&
         sqlite3_step(st) == SQLITE_ROW && sqlite3_column_bytes(st, 0) == 16;
  }
  if (ok) *key = StampKey(std::string(static_cast<const char*>(sqlite3_column_blob(st, 0)), 16));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

// The open's answer to the verdict on a leftover -wal: S_OK to go on, else the refusal.
HRESULT WalRefusal(const WalVerdict& wal, std::string* why) {
  constexpr char kAdvice[] =
      "; nothing was changed. To open the book as its own file holds it, move that file and "
      "the -shm beside it elsewhere";
  switch (wal.kind) {
    case WalVerdict::kNothingToApply: case WalVerdict::kApply: return S_OK;
    case WalVerdict::kForeign: case WalVerdict::kOtherMoment: case WalVerdict::kBadFile:
    case WalVerdict::kDamaged:
      return Refuse(why, MAPI_E_COLLISION, wal.why + kAdvice);
    case WalVerdict::kNoKey:
      return Refuse(why, MAPI_E_CORRUPT_DATA,
                    "the book is damaged: its own identity cannot be read, so the changes in "
                    "its -wal cannot be told from another book's");
    case WalVerdict::kReadError: return RefuseErrno(why, wal.err, wal.why);
  }
  return S_OK;
}

}  // namespace

HRESULT Book::Open(const char* name, OpenMode mode, std::shared_ptr<Book>* out,
                   std::string* why) {
  out->reset();
  if (why != nullptr) why->clear();
  if (name == nullptr || name[0] == '\0')
    return Refuse(why, MAPI_E_INVALID_PARAMETER, "no book name was given");
  const std::string path = Absolute(name);
  if (path.empty())
    return RefuseErrno(why, errno != 0 ? errno : ENOENT, "the current folder cannot be found");
  if (LastSeparator(path) == path.size() - 1) {
    return Refuse(why, MAPI_E_INVALID_PARAMETER,
                  "the name ends in '/': it names a folder, not a book file");
  }
  const bool checking = mode == OpenMode::kCheck;

  OpenBooks& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  std::erase_if(registry.books, [](const auto& kv) { return kv.second.expired(); });
  bool read_only = checking;
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    // What the name is before anything opens it: opening a FIFO to read blocks, and opening
    // a device may act on it.
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode))
        return Refuse(why, MAPI_E_INVALID_PARAMETER, NotARegularFile(st.st_mode));
      // Open here already: shared, without a descriptor more.
      auto open_here = registry.books.find(KeyOfFile(path.c_str(), st));
      if (open_here != registry.books.end()) {
        if (std::shared_ptr<Book> existing = open_here->second.lock()) {
          *out = std::move(existing);
          return S_OK;
        }
      }
      constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
      if (!checking) {
        fd = open(path.c_str(), O_RDWR | kFlags);
        read_only = fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS ||
                               errno == ETXTBSY);
      }
      if (fd < 0 && read_only) fd = open(path.c_str(), O_RDONLY | kFlags);
      if (fd >= 0) break;
      if (errno != ENOENT) return RefuseErrno(why, errno, "the book cannot be opened");
      continue;  // removed meanwhile: look again
    }
    if (errno != ENOENT) return RefuseErrno(why, errno, "the book cannot be reached");
    struct stat folder;
    if (stat(DirName(path).c_str(), &folder) != 0)
      return RefuseErrno(why, errno, "the book's folder cannot be reached");
    if (!S_ISDIR(folder.st_mode))
      return Refuse(why, MAPI_E_NOT_FOUND, "the book's folder is not a folder");
    if (checking) {
      return Refuse(why, MAPI_E_NOT_FOUND,
                    "there is no file of that name (opening it would make a new book)");
    }
    // A missing file becomes a new book, but never beside a journal of an earlier one, and
    // never under a name whose -wal the folder could not hold.
    if (Exists(path + "-wal") || Exists(path + "-shm"))
      return Refuse(why, MAPI_E_COLLISION, kJournalLeftBehind);
    const long name_max = pathconf(DirName(path).c_str(), _PC_NAME_MAX);
    if (name_max > 0 && path.size() - LastSeparator(path) - 1 + 4 > size_t(name_max)) {
      return Refuse(why, MAPI_E_INVALID_PARAMETER,
                    "the name is too long for a book: the name of its -wal would not fit");
    }
    const HRESULT hr = CreateBookFile(path, why);
    if (FAILED(hr)) return hr;
    read_only = false;
  }
  if (fd < 0) return Refuse(why, MAPI_E_NOT_FOUND, "the file went away while it was being opened");

  // Files the loop did not see as books (not regular) were never opened by one of ours, so
  // their descriptors may simply be closed.
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return RefuseErrno(why, err, "the book cannot be read");
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Refuse(why, MAPI_E_INVALID_PARAMETER, NotARegularFile(st.st_mode));
  }
  const FileKey key = KeyOfFile(fd, st);
  auto it = registry.books.find(key);
  if (it != registry.books.end()) {
    if (std::shared_ptr<Book> existing = it->second.lock()) {
      existing->KeepDescriptor(fd);
      *out = std::move(existing);
      return S_OK;
    }
    registry.books.erase(it);
  }
  // From here the descriptor goes only through ReleaseDescriptors: a check in this process
  // may have the file open through SQLite.
  const std::string journal = JournalBase(path);
  HeaderFacts header;
  HRESULT hr = CheckHeader(fd, journal + "-wal", &header, why);
  OpeningLock opening(fd, !read_only);
  if (SUCCEEDED(hr)) hr = opening.Take(why);
  // A -wal some open of the book is using is the book's own; only a leftover is judged.
  const bool live = SUCCEEDED(hr) && IsBookLockedFrom(fd);
  WalVerdict wal;
  if (SUCCEEDED(hr) && !live) {
    wal = InspectLeftoverWal(
        fd, journal + "-wal", header.page_size, header.version,
        [&](std::string* k) { return ReadStampKey(fd, path, header.page_size, k); });
    hr = WalRefusal(wal, why);
  }
  if (FAILED(hr)) {
    opening.Release();
    ReleaseDescriptors(key, {fd}, false);
    return hr;
  }
  OpenPlan plan;
  plan.mode = mode;
  plan.folder_writable = access(DirName(path).c_str(), W_OK) == 0;
  plan.read_only = read_only || !plan.folder_writable;
  // A check opens for reading only, but says what WABOpen would make of the book.
  plan.opens_read_only = checking ? access(path.c_str(), W_OK) != 0 || !plan.folder_writable
                                  : plan.read_only;
  plan.live = live;
  plan.wal_to_apply = wal.kind == WalVerdict::kApply;
  plan.journal = journal;
  std::shared_ptr<Book> book(new Book);
  book->self_ = book;
  book->key_ = key;
  CountBook(key);
  book->counted_ = true;
  hr = book->Init(path, fd, plan, why);  // owns fd from here on
  opening.Release();
  if (FAILED(hr)) return hr;
  if (!checking) registry.books[key] = book;
  *out = std::move(book);
  return S_OK;
}

HRESULT Book::Init(const std::string& path, int fd, const OpenPlan& plan, std::string* why) {
  path_ = path;
  journal_ = plan.journal;
  lock_fd_ = fd;
  read_only_ = plan.read_only;
  opens_read_only_ = plan.opens_read_only;
  if (!HoldBookLock(lock_fd_)) return RefuseErrno(why, errno, "the book cannot be locked");

  // How SQLite reads it. A check never writes a byte: an immutable file when no -wal waits,
  // else the -wal read into memory (readonly_shm) or through the open that uses it. A book
  // that cannot be written, in a folder where no -wal or -shm can be made, is read as an
  // immutable file.
  enum class How { kShared, kReadOnlyShm, kImmutable };
  const bool wal_exists = Exists(journal_ + "-wal");
  const bool shm_exists = Exists(journal_ + "-shm");
  How how = How::kShared;
  if (plan.mode == OpenMode::kCheck) {
    if (plan.live && wal_exists) how = How::kShared;
    else if (plan.wal_to_apply) how = shm_exists ? How::kReadOnlyShm : How::kShared;
    else how = How::kImmutable;
  } else if (read_only_ && !wal_exists && !shm_exists && !plan.folder_writable) {
    how = How::kImmutable;
  }
  const int flags = (read_only_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  auto open_as = [&](How h) {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
    // An absolute path without SQLITE_OPEN_URI: no part of the name is read as a parameter.
    int rc = h == How::kShared
                 ? sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr)
                 : sqlite3_open_v2(UriWith(path_, h == How::kImmutable ? "immutable=1"
                                                                        : "readonly_shm=1")
                                       .c_str(),
                                   &db_, flags | SQLITE_OPEN_URI, nullptr);
    if (db_ == nullptr) return rc;
    if (plan.mode == OpenMode::kCheck)
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // The busy timeout before the first statement: another process opening the book at the
    // same moment may hold the WAL index while it recovers it.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (rc == SQLITE_OK)
      rc = sqlite3_exec(db_, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    return rc;
  };
  // SQLite trusts an immutable file not to change: held from before the first read, the
  // lock keeps every open of this library from checkpointing into it (book_lock.h).
  auto hold_immutable = [&]() {
    struct flock lock = OneByte(F_RDLCK, kImmutableReadLockOffset);
    return fcntl(lock_fd_, F_OFD_SETLK, &lock) == 0;
  };
  if (how == How::kImmutable && !hold_immutable())
    return RefuseErrno(why, errno, "the book cannot be locked");
  int rc = open_as(how);
  const int primary = rc & 0xFF;
  if (rc != SQLITE_OK && how == How::kShared && read_only_ && plan.mode == OpenMode::kUse &&
      (primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY)) {
    // A read-only book whose -wal or -shm cannot be made or used here: read the file as it
    // stands, unless committed changes wait in its -wal.
    if (plan.wal_to_apply || plan.live) {
      if (db_ != nullptr) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      return Refuse(why, MAPI_E_NO_ACCESS,
                    "the book is read-only here, and changes wait in its -wal that only an "
                    "open with write access to its folder can apply");
    }
    how = How::kImmutable;
    if (!hold_immutable()) return RefuseErrno(why, errno, "the book cannot be locked");
    rc = open_as(how);
  }
  HRESULT hr = rc == SQLITE_OK ? S_OK : RefuseSqlite(rc, why);
  if (SUCCEEDED(hr)) {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // The identity once more through SQLite (the header copy in a WAL may be newer).
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db_, "SELECT (SELECT application_id FROM pragma_application_id),"
                            " (SELECT user_version FROM pragma_user_version),"
                            " (SELECT value FROM meta WHERE key='book_id')",
                            -1, &st, nullptr);
    if (rc == SQLITE_ERROR) {  // no meta table
      hr = Refuse(why, MAPI_E_CORRUPT_DATA,
                  "the book is damaged: it carries the address book's mark but lacks its tables");
    } else if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
    }
    if (SUCCEEDED(hr) && rc == SQLITE_ROW) {
      const int64_t app = sqlite3_column_int64(st, 0);
      const int64_t ver = sqlite3_column_int64(st, 1);
      const void* id = sqlite3_column_blob(st, 2);
      const int id_size = sqlite3_column_bytes(st, 2);
      if (app != int64_t(kApplicationId)) {
        hr = Refuse(why, MAPI_E_CORRUPT_DATA,
                    "the file is another application's SQLite database, not an address book");
      } else if (ver > kUserVersion) {
        hr = Refuse(why, MAPI_E_VERSION,
                    "the book was made by a newer version of the address book (format " +
                        std::to_string(ver) + ")");
      } else if (ver < 1 || id == nullptr || id_size != 16) {
        hr = Refuse(why, MAPI_E_CORRUPT_DATA, "the book is damaged: its identity is missing");
      } else {
        book_id_.assign(static_cast<const char*>(id), 16);
        stamp_key_ = StampKey(book_id_);
        version_ = uint32_t(ver);
      }
      if (SUCCEEDED(hr)) hr = CodePageRefusal(db_, why);
    } else if (SUCCEEDED(hr) && rc == SQLITE_DONE) {
      hr = Refuse(why, MAPI_E_CORRUPT_DATA, "the book is damaged: its identity is missing");
    } else if (SUCCEEDED(hr)) {
      hr = RefuseSqlite(rc, why);
    }
    sqlite3_finalize(st);
  }
  // Every statement the book uses must prepare: a file without our tables is not a book.
  static const char* const kProbe[] = {
      "SELECT kind, props FROM entries WHERE row=?1",
      "SELECT seq, list, member FROM members WHERE list=?1",
      "SELECT id FROM names WHERE guid=?1 AND kind=?2 AND lid=?3 AND name=?4",
      kChangesAfter};
  for (const char* sql : kProbe) {
    if (FAILED(hr) || Prepare(sql) != nullptr) continue;
    rc = sqlite3_extended_errcode(db_);
    hr = rc == SQLITE_ERROR ? Refuse(why, MAPI_E_CORRUPT_DATA,
                                     "the book is damaged: some of its tables are missing")
                            : RefuseSqlite(rc, why);
  }
  // Prepared now, so that ending a transaction never needs memory it may not get.
  for (const char* sql : {kBeginImmediate, kBeginRead, kCommit, kRollback})
    if (SUCCEEDED(hr) && Prepare(sql) == nullptr)
      hr = RefuseSqlite(sqlite3_extended_errcode(db_), why);
  if (SUCCEEDED(hr) && !read_only_) {
    // Only now, with the identity known, may anything write: WAL mode (a no-op for our
    // books, which are made in it) and a full sync at every commit.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
      rc = sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        hr = RefuseSqlite(rc, why);
        break;
      }
    }
    // Replaces SQLite's own hook, whose automatic checkpoint it carries on.
    if (SUCCEEDED(hr)) sqlite3_wal_hook(db_, &Book::AfterCommitHook, this);
    if (SUCCEEDED(hr) && version_ < kUserVersion) hr = Migrate(why);
  }
  if (SUCCEEDED(hr)) {
    std::lock_guard<std::mutex> lock(db_mutex_);
    // Only a connection that may write is sure to keep the -shm attached (and so never
    // truncated under the mapping by another process).
    if (!read_only_) MapWalIndex();
    wakeups_ = shm_ != nullptr && WakeupsEnabled();
    hr = SyncLocked();
    if (FAILED(hr)) Refuse(why, hr, "the book cannot be read");
    Stmt s(this, "SELECT coalesce(max(seq), 0) FROM changes");
    if (SUCCEEDED(hr) && !s.ok()) hr = RefuseSqlite(sqlite3_extended_errcode(db_), why);
    if (SUCCEEDED(hr)) {
      rc = s.Step();
      if (rc == SQLITE_ROW) seen_seq_ = sqlite3_column_int64(s.get(), 0);
      else hr = RefuseSqlite(rc, why);
    }
    recent_base_ = seen_seq_;
    entries_.clear();
  }
  if (FAILED(hr)) {
    // A refused file is left exactly as it was: no checkpoint at close.
    if (db_ != nullptr) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  return hr;
}

// Version 1 books gain the stamp column of the change log, in one transaction with a first
// stamped row, so that every commit from here on carries the book's stamp.
HRESULT Book::Migrate(std::string* why) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  HRESULT hr = BeginWrite();
  if (FAILED(hr)) {
    return Refuse(why, hr, "the book cannot be brought to this version's format now: another "
                           "program keeps it locked");
  }
  std::vector<ChangeRecord> added;
  auto fail = [&](HRESULT e) {
    Rollback();
    return Refuse(why, e, "the book cannot be brought to this version's format");
  };
  {
    Stmt s(this, "PRAGMA user_version");
    if (!s.ok()) return fail(MAPI_E_CALL_FAILED);
    const int rc = s.Step();
    if (rc != SQLITE_ROW) return fail(MapSqlite(rc));
    if (sqlite3_column_int64(s.get(), 0) >= kUserVersion) {  // another open did it first
      Rollback();
      version_ = kUserVersion;
      return S_OK;
    }
  }
  char set_version[64];
  snprintf(set_version, sizeof set_version, "PRAGMA user_version=%u", kUserVersion);
  for (const char* sql : {kMigrateFrom1, static_cast<const char*>(set_version)}) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(MapSqlite(rc));
  }
  hr = AddChange(kNoEvent, 0, Kind::kPab, &added);
  if (SUCCEEDED(hr)) hr = TrimChangeLog(added.back().seq);
  if (FAILED(hr)) return fail(hr);
  hr = Commit();
  if (FAILED(hr)) return Refuse(why, hr, "the book cannot be brought to this version's format");
  version_ = kUserVersion;
  return S_OK;
}

// Maps the header of the WAL index read-only when SQLite keeps it in the -shm file (it does
// not for an immutable read-only book). The descriptor stays open until the connection is
// closed: closing it would drop SQLite's locks on the -shm in this process.
void Book::MapWalIndex() {
#if defined(_WIN32)
  // SQLite on Windows retries its close for as long as another handle of the -shm is open:
  // no handle of ours, and the poll finds every commit.
  return;
#else
  const int fd = open((journal_ + "-shm").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st;
  constexpr size_t kMap = 4096;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 32768) {
    spare_fds_.push_back(fd);
    return;
  }
  void* p = mmap(nullptr, kMap, PROT_READ, MAP_SHARED, fd, 0);
  shm_fd_ = fd;
  if (p == MAP_FAILED) return;
  const uint8_t* h = static_cast<const uint8_t*>(p);
  uint32_t version;
  std::memcpy(&version, h, 4);
  if (version != 3007000 || h[12] != 1) {  // a WAL index SQLite has initialised
    munmap(p, kMap);
    return;
  }
  shm_ = h;
  shm_size_ = kMap;
#endif
}

void Book::KeepDescriptor(int fd) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  spare_fds_.push_back(fd);
}

void Book::Shutdown() {
  std::shared_ptr<ThreadControl> control;
  std::thread thread;
  std::vector<std::shared_ptr<Registration>> regs;
  {
    std::lock_guard<std::mutex> lock(reg_mutex_);
    control = std::move(control_);
    thread = std::move(notifier_);
    regs.swap(regs_);
    for (auto& r : regs) r->removed = true;
  }
  if (control) {
    {
      std::lock_guard<std::mutex> lock(control->mutex);
      control->stop = true;
    }
    control->cv.notify_all();
  }
  if (thread.joinable()) {
    // From inside a delivery (a sink that released the last object) we cannot wait for
    // ourselves; the thread ends when that delivery returns.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      // A thread waiting on the commit counter hears only its wake-ups, and one given just
      // before it goes to wait is lost: wake it until it has gone.
      if (control->counter != nullptr) {
        std::unique_lock<std::mutex> lock(control->mutex);
        while (!control->exited) {
          WakeChannel(control->counter, control->channel);
          control->cv.wait_for(lock, std::chrono::milliseconds(1),
                               [&] { return control->exited; });
        }
      }
      thread.join();
    }
  }
  for (auto& r : regs) {
    IMAPIAdviseSink* sink = r->sink;
    r->sink = nullptr;
    if (sink != nullptr) sink->Release();
  }
}

Book::~Book() {
  Shutdown();
  // Deferred commits reach the disk when the book's last object goes, whoever else keeps the
  // book open (the last connection's checkpoint at close would sync them too).
  if (db_ != nullptr && unflushed_ && SUCCEEDED(flush_failure_)) SyncWalLocked();
  WakeOtherProcessesLocked();
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  // While the file is read as immutable somewhere, the last writer leaves its -wal to the
  // next open instead of copying it into the file.
  if (db_ != nullptr && !read_only_ && IsLockedFrom(lock_fd_, kImmutableReadLockOffset))
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (db_ != nullptr) sqlite3_close(db_);
#if !defined(_WIN32)
  if (shm_ != nullptr) munmap(const_cast<uint8_t*>(shm_), shm_size_);
#endif
  // The book is gone for other opens even when its descriptor must stay open a while longer.
  if (lock_fd_ >= 0) ReleaseBookBytes(lock_fd_);
  // Only after the connection is gone, and only when no other book of this process has the
  // file open: closing a descriptor drops this process's locks on it.
  std::vector<int> fds = spare_fds_;
  if (shm_fd_ >= 0) fds.push_back(shm_fd_);
  if (lock_fd_ >= 0) fds.push_back(lock_fd_);
  if (counted_) {
    ReleaseDescriptors(key_, std::move(fds), true);
  } else {
    for (int fd : fds) close(fd);
  }
}

// ---- Identifiers ----
// flags(4)=0, "QWAB", version, kind, book id(16), row (8, little-endian): 34 bytes.
std::string Book::MakeId(Kind kind, int64_t row) const {
  std::string id(kEntryIdSize, '\0');
  WriteId(kind, row, id.data());
  return id;
}

void Book::WriteId(Kind kind, int64_t row, void* out) const {
  uint8_t* id = static_cast<uint8_t*>(out);
  std::memset(id, 0, 4);
  std::memcpy(id + 4, kIdMagic, 4);
  id[8] = kIdVersion;
  id[9] = uint8_t(kind);
  std::memcpy(id + 10, book_id_.data(), 16);
  for (int i = 0; i < 8; ++i) id[26 + i] = uint8_t(uint64_t(row) >> (8 * i));
}

HRESULT Book::ParseId(ULONG cb, const void* id, Kind* kind, int64_t* row) const {
  if (id == nullptr || cb != kEntryIdSize) return MAPI_E_INVALID_ENTRYID;
  const uint8_t* b = static_cast<const uint8_t*>(id);
  if (b[0] | b[1] | b[2] | b[3]) return MAPI_E_INVALID_ENTRYID;
  if (std::memcmp(b + 4, kIdMagic, 4) != 0 || b[8] != kIdVersion) return MAPI_E_INVALID_ENTRYID;
  const uint8_t k = b[9];
  if (k < uint8_t(Kind::kPab) || k > uint8_t(Kind::kDistList)) return MAPI_E_INVALID_ENTRYID;
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r |= uint64_t(b[26 + i]) << (8 * i);
  if (r > uint64_t(INT64_MAX)) return MAPI_E_INVALID_ENTRYID;
  if ((Kind(k) == Kind::kPab) != (r == 0)) return MAPI_E_INVALID_ENTRYID;
  if (std::memcmp(b + 10, book_id_.data(), 16) != 0) return MAPI_E_UNKNOWN_ENTRYID;
  *kind = Kind(k);
  *row = int64_t(r);
  return S_OK;
}

// ---- Change detection ----
// A commit of another process moves data_version; the change log then says which entries
// to drop from the cache. Costs one pragma when nothing changed.
HRESULT Book::SyncLocked() {
  uint8_t header[sizeof shm_seen_];
  if (shm_ != nullptr) {
    std::memcpy(header, shm_, sizeof header);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (shm_seen_valid_ && std::memcmp(header, shm_seen_, sizeof header) == 0) {
      PublishKnownLocked();
      return S_OK;
    }
  }
  const HRESULT hr = SyncDataVersionLocked();
  if (SUCCEEDED(hr) && shm_ != nullptr) {
    // The copy taken before the pragma: a commit in between shows as a change next time.
    std::memcpy(shm_seen_, header, sizeof header);
    shm_seen_valid_ = true;
    PublishKnownLocked();
  }
  return hr;
}

// Outside a write, every row up to the state in shm_seen_ has been applied and remembered.
void Book::PublishKnownLocked() {
  if (!shm_seen_valid_) return;
  uint32_t change;
  std::memcpy(&change, shm_seen_ + kCommitCounterOffset, sizeof change);
  known_change_.store(kKnownChange | change, std::memory_order_release);
}

const uint32_t* Book::CommitCounter() const {
  return shm_ == nullptr ? nullptr
                         : reinterpret_cast<const uint32_t*>(shm_ + kCommitCounterOffset);
}

HRESULT Book::SyncDataVersionLocked() {
  Stmt s(this, "PRAGMA data_version");
  if (!s.ok()) return MAPI_E_CALL_FAILED;
  const int rc = s.Step();
  if (rc != SQLITE_ROW) return MapSqlite(rc);
  const int64_t version = sqlite3_column_int64(s.get(), 0);
  if (version == data_version_) return S_OK;
  const bool first = data_version_ < 0;
  data_version_ = version;
  if (first) return S_OK;
  return ProcessChangesLocked();
}

HRESULT Book::ProcessChangesLocked() {
  ++generation_;
  int64_t oldest = 0;
  {
    Stmt s(this, "SELECT coalesce(min(seq), 0) FROM changes");
    if (!s.ok()) return MAPI_E_CALL_FAILED;
    const int rc = s.Step();
    if (rc != SQLITE_ROW) return MapSqlite(rc);
    oldest = sqlite3_column_int64(s.get(), 0);
  }
  if (oldest > seen_seq_ + 1) {
    // Fell behind the retained log: anything may have changed.
    entries_.clear();
    entry_order_.clear();
    cached_bytes_ = 0;
  }
  for (;;) {
    Stmt s(this, kChangesAfter);
    if (!s.ok()) return MAPI_E_CALL_FAILED;
    s.Int(1, seen_seq_);
    s.Int(2, 1024);
    int n = 0, rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      ++n;
      seen_seq_ = sqlite3_column_int64(s.get(), 0);
      EvictEntry(sqlite3_column_int64(s.get(), 2));
      RememberChangeLocked(ChangeFromRow(s.get()));
    }
    if (rc != SQLITE_DONE) return MapSqlite(rc);
    if (n < 1024) break;
  }
  KeepSharedSnapshotLocked();
  WakeNotifier();
  return S_OK;
}

void Book::CacheEntry(int64_t row, Kind kind, std::shared_ptr<const Props> props,
                      size_t bytes) {
  EvictEntry(row);
  entries_.emplace(row, CachedEntry{kind, std::move(props), bytes});
  cached_bytes_ += bytes;
  entry_order_.push_back(row);
  // Oldest first; the order may name rows evicted meanwhile, which are skipped.
  while ((entries_.size() > kMaxCachedEntries || cached_bytes_ > kMaxCachedBytes) &&
         !entry_order_.empty()) {
    EvictEntry(entry_order_.front());
    entry_order_.pop_front();
  }
  if (entry_order_.size() > 4 * kMaxCachedEntries) {
    std::erase_if(entry_order_, [&](int64_t r) { return !entries_.count(r); });
  }
}

void Book::EvictEntry(int64_t row) {
  auto it = entries_.find(row);
  if (it == entries_.end()) return;
  cached_bytes_ -= it->second.bytes;
  entries_.erase(it);
}


// ---- Transactions ----
// BEGIN IMMEDIATE is the one point where the busy timeout works; a deferred transaction
// that reads first would fail at once when another process writes.
HRESULT Book::BeginWrite() {
  if (read_only_) return MAPI_E_NO_ACCESS;
  Rollback();  // a transaction a failed commit left open
  const bool defer = g_defer_flushes.load(std::memory_order_acquire);
  if (defer != sync_deferred_) {
    // Outside any transaction. NORMAL keeps the book consistent (a crash of the system
    // leaves a prefix of the commits) and syncs the -wal at each checkpoint.
    const int rc = sqlite3_exec(db_, defer ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL",
                                nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return MapSqlite(rc);
    sync_deferred_ = defer;
  }
  Stmt s(this, kBeginImmediate);
  if (!s.ok()) return MAPI_E_CALL_FAILED;
  const int rc = s.Step();
  if (rc != SQLITE_DONE) {
    if (!sqlite3_get_autocommit(db_)) Rollback();
    return MapSqlite(rc);
  }
  const HRESULT hr = SyncLocked();
  if (FAILED(hr)) {
    Rollback();
    return hr;
  }
  // Under the write lock nobody else moves the WAL index: its commit counter now, so that
  // the commit can tell whether the index afterwards shows this commit alone.
  write_change_valid_ = false;
  if (shm_ != nullptr) {
    uint8_t header[2 * kWalHeaderBytes];
    if (ReadWalHeaders(header)) {
      std::memcpy(&write_change_, header + 8, 4);
      write_change_valid_ = true;
    }
  }
  return S_OK;
}

// Both copies of the WAL-index header; false while a commit is writing them (they differ).
bool Book::ReadWalHeaders(uint8_t* out) const {
  std::memcpy(out, shm_, 2 * kWalHeaderBytes);
  std::atomic_thread_fence(std::memory_order_acquire);
  return std::memcmp(out, out + kWalHeaderBytes, kWalHeaderBytes) == 0;
}

// SQLite's call after each commit of this connection. The automatic checkpoint first, as
// SQLite's own hook makes it (held off while the file is read as immutable somewhere). Then,
// when the index shows this commit and nothing after it (its counter one past the one read
// under the write lock, its last frame the commit's), that is the state the caches hold: the
// next read need not ask SQLite whether the book changed. Anything else (another commit, a
// restarted log, a torn read) leaves the slower check in place.
int Book::AfterCommitHook(void* self, sqlite3* db, const char* name, int frames) {
  auto* book = static_cast<Book*>(self);
  // Not while the file is read as immutable somewhere: a later commit checkpoints.
  if (frames >= kAutoCheckpointFrames && !IsLockedFrom(book->lock_fd_, kImmutableReadLockOffset))
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (!book->write_change_valid_ || book->shm_ == nullptr) return SQLITE_OK;
  book->write_change_valid_ = false;
  uint8_t header[2 * kWalHeaderBytes];
  if (!book->ReadWalHeaders(header)) return SQLITE_OK;
  uint32_t change, last_frame;
  std::memcpy(&change, header + 8, 4);
  std::memcpy(&last_frame, header + 16, 4);
  if (change == book->write_change_ + 1 && last_frame == uint32_t(frames) && header[12] == 1) {
    static_assert(sizeof book->shm_seen_ == kWalHeaderBytes);
    std::memcpy(book->shm_seen_, header, kWalHeaderBytes);
  }
  return SQLITE_OK;
}

HRESULT Book::Commit() {
  Stmt s(this, kCommit);
  if (!s.ok()) {
    Rollback();
    return MAPI_E_CALL_FAILED;
  }
  const int rc = s.Step();
  if (rc == SQLITE_DONE) {
    if (sync_deferred_) unflushed_ = true;
    return S_OK;
  }
  const HRESULT hr = MapSqlite(rc);
  if (!sqlite3_get_autocommit(db_)) Rollback();
  return hr;
}

// The -wal synced as SQLite syncs it at a commit (its first sync also syncs the folder that
// holds it, as a new -wal's name must be on disk too).
HRESULT Book::SyncWalLocked() {
  sqlite3_file* wal = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK ||
      wal == nullptr || wal->pMethods == nullptr)
    return MAPI_E_CALL_FAILED;
  const int rc = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL);
  if (rc == SQLITE_OK) return S_OK;
  int err = 0;
  if (wal->pMethods->xFileControl(wal, SQLITE_FCNTL_LAST_ERRNO, &err) == SQLITE_OK &&
      (err == ENOSPC || err == EDQUOT))
    return MAPI_E_NOT_ENOUGH_DISK;
  return MAPI_E_DISK_ERROR;
}

void Book::DeferFlushes(bool defer) { g_defer_flushes.store(defer, std::memory_order_release); }

std::vector<std::shared_ptr<Book>> Book::InUse() {
  OpenBooks& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  std::vector<std::shared_ptr<Book>> books;
  for (const auto& [key, weak] : registry.books)
    if (std::shared_ptr<Book> book = weak.lock()) books.push_back(std::move(book));
  return books;
}

HRESULT Book::Flush() {
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> lock(db_mutex_);
    if (FAILED(flush_failure_)) return flush_failure_;
    if (!unflushed_) return S_OK;
    hr = SyncWalLocked();
    if (FAILED(hr)) flush_failure_ = hr;
    else unflushed_ = false;
    WakeOtherProcessesLocked();
  }
  WakeNotifier();  // for the commits whose wake-up the deferral saved
  return hr;
}

void Book::Rollback() {
  if (sqlite3_get_autocommit(db_)) return;
  Stmt s(this, kRollback);
  if (s.ok()) s.Step();
  // The caches may hold what the failed transaction read; nothing of it was kept.
}

// Each row carries the book's stamp with its seq and the seq its commit started from (the
// newest row before the commit), so that a -wal can be told to be this book's and from
// which moment (FORMAT.md). `added` holds the rows of this transaction so far.
HRESULT Book::AddChange(ULONG event, int64_t row, Kind kind, std::vector<ChangeRecord>* added) {
  // Under the write lock, synced, the caches have applied the whole log: its newest row is
  // seen_seq_. Should that ever be wrong, the row collides and the log is asked once.
  int64_t base = added->empty() ? seen_seq_ : added->front().seq - 1;
  for (bool asked = false;; asked = true) {
    const int64_t seq = (added->empty() ? base : added->back().seq) + 1;
    const std::string stamp = MakeStamp(stamp_key_, seq, base);
    Stmt s(this, "INSERT INTO changes(seq, event, row, kind, stamp) VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!s.ok()) return MAPI_E_CALL_FAILED;
    s.Int(1, seq);
    s.Int(2, event);
    s.Int(3, row);
    s.Int(4, int(kind));
    s.StaticBlob(5, stamp.data(), stamp.size());
    const int rc = s.Step();
    if (rc == SQLITE_DONE) {
      added->push_back({seq, event, row, kind});
      return S_OK;
    }
    if (rc != SQLITE_CONSTRAINT_PRIMARYKEY || asked || !added->empty()) return MapSqlite(rc);
    Stmt m(this, "SELECT coalesce(max(seq), 0) FROM changes");
    if (!m.ok()) return MAPI_E_CALL_FAILED;
    const int found = m.Step();
    if (found != SQLITE_ROW) return MapSqlite(found);
    base = sqlite3_column_int64(m.get(), 0);
  }
}

// Every 64th row only: the trim dirties the log's first page, which a save need not touch.
HRESULT Book::TrimChangeLog(int64_t last_seq) {
  if (last_seq % kTrimEvery != 0) return S_OK;
  Stmt s(this, "DELETE FROM changes WHERE seq <= (SELECT max(seq) FROM changes) - ?1");
  if (!s.ok()) return MAPI_E_CALL_FAILED;
  s.Int(1, kChangeLogRetention);
  const int rc = s.Step();
  return rc == SQLITE_DONE ? S_OK : MapSqlite(rc);
}

// Every change up to our own last row has been applied to the caches: the write transaction
// started from the newest state (SyncLocked inside it), and what we wrote we apply ourselves.
// True when the caller is to wake the notification thread, once it has let go of the book:
// after every commit, or while flushes are deferred at most every kDeferredWakeMs (a burst of
// commits wakes it once instead of once each; the flush wakes it too).
// Every process's notification thread, ours included, now that SQLite's index shows the
// commits; their rounds need nothing of ours. Commits no one is told of wake no one.
void Book::WakeOtherProcessesLocked() {
  if (wakeups_ && wake_owed_) WakeAll(CommitCounter());
  wake_owed_ = false;
}

bool Book::AfterCommitLocked(const std::vector<ChangeRecord>& added) {
  ++generation_;
  if (!added.empty()) seen_seq_ = added.back().seq;
  for (const ChangeRecord& c : added) RememberChangeLocked(c);
  KeepSharedSnapshotLocked();
  PublishKnownLocked();
  if (std::any_of(added.begin(), added.end(),
                  [](const ChangeRecord& c) { return c.event != kNoEvent; }))
    wake_owed_ = true;
  if (sync_deferred_) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_wake_ < std::chrono::milliseconds(kDeferredWakeMs)) return false;
    last_wake_ = now;
  }
  WakeOtherProcessesLocked();
  return true;
}

void Book::RememberChangeLocked(const ChangeRecord& c) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  const int64_t expected = (recent_.empty() ? recent_base_ : recent_.back().seq) + 1;
  if (c.seq != expected) {
    // Rows missed between: only what follows is known here; earlier cursors read the book.
    recent_.clear();
    recent_base_ = c.seq - 1;
  }
  recent_.push_back(c);
  while (recent_.size() > size_t(kChangeLogRetention)) {
    recent_base_ = recent_.front().seq;
    recent_.pop_front();
  }
}

// The known rows past `after` (at most `most`); false when rows past it are no longer known
// here. Nobody whose cursor is known here is behind the log.
bool Book::RecentChanges(int64_t after, size_t most, std::vector<ChangeRecord>* out,
                         int64_t* oldest, int64_t* newest) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  if (after < recent_base_) return false;
  *oldest = recent_base_ + 1;
  *newest = recent_.empty() ? recent_base_ : recent_.back().seq;
  auto it = std::upper_bound(recent_.begin(), recent_.end(), after,
                             [](int64_t seq, const ChangeRecord& c) { return seq < c.seq; });
  for (; it != recent_.end() && out->size() < most; ++it) out->push_back(*it);
  return true;
}

// ---- Reads ----
HRESULT Book::LoadEntry(int64_t row, Kind kind, std::shared_ptr<const Props>* out) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  HRESULT hr = SyncLocked();
  if (FAILED(hr)) return hr;
  auto it = entries_.find(row);
  if (it != entries_.end()) {
    if (it->second.kind != kind) return MAPI_E_NOT_FOUND;
    *out = it->second.props;
    return S_OK;
  }
  // Misses that walk forward through the rows are an enumeration: read on ahead in one
  // statement (one read transaction) instead of one per entry.
  const bool forward = last_miss_row_ > 0 && row > last_miss_row_ && row - last_miss_row_ <= 4;
  Stmt s(this, "SELECT row, kind, props FROM entries WHERE row>=?1 ORDER BY row LIMIT ?2");
  if (!s.ok()) return MAPI_E_CALL_FAILED;
  s.Int(1, row);
  s.Int(2, forward ? kReadAhead : 1);
  int rc;
  HRESULT wanted = MAPI_E_NOT_FOUND;
  last_miss_row_ = row;
  while ((rc = s.Step()) == SQLITE_ROW) {
    const int64_t r = sqlite3_column_int64(s.get(), 0);
    const int64_t stored_kind = sqlite3_column_int64(s.get(), 1);
    last_miss_row_ = std::max(last_miss_row_, r);
    const size_t bytes = size_t(sqlite3_column_bytes(s.get(), 2));
    auto props = std::make_shared<Props>();
    const bool valid =
        (stored_kind == int(Kind::kMailUser) || stored_kind == int(Kind::kDistList)) &&
        Decode(sqlite3_column_blob(s.get(), 2), bytes, props.get());
    if (r == row) {
      if (!valid) {
        wanted = MAPI_E_CORRUPT_DATA;
      } else if (Kind(stored_kind) == kind) {
        wanted = S_OK;
        *out = props;
      }
    }
    if (valid) CacheEntry(r, Kind(stored_kind), std::move(props), bytes);
  }
  if (rc != SQLITE_DONE) return MapSqlite(rc);
  return wanted;
}

HRESULT Book::CheckEntry(int64_t row, Kind kind, std::string* what) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  HRESULT hr = SyncLocked();
  if (FAILED(hr)) return hr;
  Stmt s(this, "SELECT kind, props FROM entries WHERE row=?1");
  if (!s.ok()) return MapSqlite(sqlite3_extended_errcode(db_));
  s.Int(1, row);
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return MAPI_E_NOT_FOUND;
  if (rc != SQLITE_ROW) {
    hr = MapSqlite(rc);
    *what = hr == MAPI_E_CORRUPT_DATA ? "the part of the file that holds it is damaged"
                                      : std::string("it cannot be read: ") + sqlite3_errmsg(db_);
    return hr;
  }
  if (sqlite3_column_int64(s.get(), 0) != int(kind)) return MAPI_E_NOT_FOUND;
  Props props;
  const char* why = nullptr;
  if (!Decode(sqlite3_column_blob(s.get(), 1), size_t(sqlite3_column_bytes(s.get(), 1)), &props,
              &why)) {
    *what = why;
    return MAPI_E_CORRUPT_DATA;
  }
  return S_OK;
}

HRESULT Book::CheckIntegrity(bool* ok, std::string* first) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  *ok = false;
  first->clear();
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA integrity_check(1)", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  HRESULT hr = S_OK;
  if (rc == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    *first = text != nullptr ? text : "";
    *ok = *first == "ok";
    if (*ok) first->clear();
  } else {
    hr = MapSqlite(rc);
    *first = sqlite3_errmsg(db_);
    // A file too damaged to check fails its integrity all the same.
    if (hr == MAPI_E_CORRUPT_DATA) hr = S_OK;
  }
  sqlite3_finalize(st);
  return hr;
}

// ---- Snapshots ----
namespace {

// Fills the fields a table serves without reading the entry: kind, name, folder kind.
// Rows whose stored kind is not one of ours are left out (damage must not show as entries).
// The columns row, kind, name, folder_type from column `at` on.
bool ReadSnapshotRowAt(sqlite3_stmt* st, int at, SnapshotRow* row) {
  row->row = sqlite3_column_int64(st, at);
  const int64_t kind = sqlite3_column_int64(st, at + 1);
  if (row->row <= 0 || (kind != int(Kind::kMailUser) && kind != int(Kind::kDistList)))
    return false;
  row->kind = Kind(kind);
  row->has_name = sqlite3_column_type(st, at + 2) != SQLITE_NULL;
  if (row->has_name) {
    const char* p = static_cast<const char*>(sqlite3_column_blob(st, at + 2));
    const size_t n = size_t(sqlite3_column_bytes(st, at + 2));
    row->name.assign(p == nullptr ? "" : p, p == nullptr ? 0 : strnlen(p, n));
  }
  row->has_folder_type = sqlite3_column_type(st, at + 3) == SQLITE_INTEGER;
  if (row->has_folder_type) row->folder_type = LONG(sqlite3_column_int64(st, at + 3));
  return true;
}

bool ReadSnapshotRow(sqlite3_stmt* st, SnapshotRow* row) { return ReadSnapshotRowAt(st, 0, row); }

// Rows of the table columns, read without `props`; every query here appends its condition.
constexpr char kRowsOfBook[] = "SELECT row, kind, name, folder_type FROM entries ORDER BY row";
constexpr char kRowsOfSpans[] =
    "SELECT row, kind, name, folder_type FROM entries WHERE row>=?1 AND row<?2 ORDER BY row";
// Parts read at once when a table walks on from a part it read (an enumeration).
constexpr size_t kReadAheadParts = 16;
constexpr char kRowOfBook[] = "SELECT row, kind, name, folder_type FROM entries WHERE row=?1";
constexpr size_t kListChunkRows = 1024;

const SnapshotRow& RowOf(const SnapshotChunk& c, Snapshot::View v, size_t j) {
  switch (v) {
    case Snapshot::View::kAll: return c.rows[j];
    // A chunk of mail users only (most of a large book) needs no position lookup.
    case Snapshot::View::kMailUsers:
      return c.dist_lists.empty() ? c.rows[j] : c.rows[c.mail_users[j]];
    default: return c.rows[c.dist_lists[j]];
  }
}

std::shared_ptr<const SnapshotChunk> ChunkOf(std::vector<SnapshotRow>::iterator begin,
                                             std::vector<SnapshotRow>::iterator end) {
  auto c = std::make_shared<SnapshotChunk>();
  c->rows.assign(std::make_move_iterator(begin), std::make_move_iterator(end));
  c->Index();
  return c;
}

Snapshot::Part PartOf(int64_t span, std::shared_ptr<const SnapshotChunk> chunk) {
  Snapshot::Part part;
  part.span = span;
  part.count[1] = uint32_t(chunk->mail_users.size());
  part.count[2] = uint32_t(chunk->dist_lists.size());
  part.count[0] = part.count[1] + part.count[2];
  part.chunk = std::move(chunk);
  return part;
}

// The book's parts from its rows in row order: one per span that holds any, each read.
std::vector<Snapshot::Part> PartsOfRows(std::vector<SnapshotRow>&& rows) {
  std::vector<Snapshot::Part> parts;
  for (auto begin = rows.begin(); begin != rows.end();) {
    const int64_t span = SpanOf(begin->row);
    auto end = begin;
    while (end != rows.end() && SpanOf(end->row) == span) ++end;
    parts.push_back(PartOf(span, ChunkOf(begin, end)));
    begin = end;
  }
  return parts;
}

Positions PositionsOfRows(const std::vector<SnapshotRow>& rows) {
  Positions p;
  for (const SnapshotRow& r : rows) p.Add(r.row, r.kind == Kind::kDistList);
  return p;
}

// The book's parts as the positions count them, none read.
std::vector<Snapshot::Part> PartsOfPositions(const Positions& p) {
  std::vector<Snapshot::Part> parts;
  auto u = p.mail_users.begin();
  auto l = p.lists.begin();
  while (u != p.mail_users.end() || l != p.lists.end()) {
    int64_t span = INT64_MAX;
    if (u != p.mail_users.end()) span = u->first;
    if (l != p.lists.end()) span = std::min(span, SpanOf(*l));
    Snapshot::Part part;
    part.span = span;
    if (u != p.mail_users.end() && u->first == span) part.count[1] = (u++)->second;
    for (; l != p.lists.end() && SpanOf(*l) == span; ++l) ++part.count[2];
    part.count[0] = part.count[1] + part.count[2];
    parts.push_back(std::move(part));
  }
  return parts;
}

// Whether the rows read for a part are the ones its positions count: as many mail users, and
// the same lists.
bool PartMatches(const Snapshot::Part& part, const SnapshotChunk& chunk, const Positions& p) {
  if (chunk.mail_users.size() != part.count[1] || chunk.dist_lists.size() != part.count[2])
    return false;
  auto l = std::lower_bound(p.lists.begin(), p.lists.end(), part.span << kSpanShift);
  for (uint32_t at : chunk.dist_lists)
    if (l == p.lists.end() || *l++ != chunk.rows[at].row) return false;
  return true;
}

bool SameCounts(const Positions& a, const Positions& b) {
  return a.mail_users == b.mail_users && a.lists == b.lists;
}

}  // namespace

void SnapshotChunk::Index() {
  mail_users.clear();
  dist_lists.clear();
  for (uint32_t i = 0; i < rows.size(); ++i)
    (rows[i].kind == Kind::kDistList ? dist_lists : mail_users).push_back(i);
}

void Snapshot::Index() {
  for (auto& p : prefix) {
    p.assign(1, 0);
    p.reserve(parts.size() + 1);
  }
  unread = 0;
  for (const Part& part : parts) {
    for (int v = 0; v < 3; ++v) prefix[v].push_back(prefix[v].back() + part.count[v]);
    if (!part.chunk) ++unread;
  }
}

std::pair<size_t, size_t> Snapshot::Locate(View v, size_t i) const {
  const std::vector<size_t>& p = prefix[int(v)];
  // The part k with p[k] <= i < p[k + 1].
  const size_t k = size_t(std::upper_bound(p.begin(), p.end(), i) - p.begin()) - 1;
  return {k, i - p[k]};
}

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

HRESULT Book::LogBoundsLocked(int64_t* oldest, int64_t* newest) {
  Stmt s(this, kLogBounds);
  const int rc = s.ok() ? s.Step() : SQLITE_NOMEM;
  if (rc != SQLITE_ROW) return MapSqlite(rc);
  *oldest = sqlite3_column_int64(s.get(), 0);
  *newest = sqlite3_column_int64(s.get(), 1);
  return S_OK;
}

HRESULT Book::ChangesAfterLocked(int64_t after, std::vector<ChangeRecord>* out) {
  for (;;) {
    Stmt s(this, kChangesAfter);
    if (!s.ok()) return MAPI_E_CALL_FAILED;
    s.Int(1, after);
    s.Int(2, 1024);
    int n = 0, rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      ++n;
      out->push_back(ChangeFromRow(s.get()));
      after = out->back().seq;
    }
    if (rc != SQLITE_DONE) return MapSqlite(rc);
    if (n < 1024) return S_OK;
  }
}

HRESULT Book::ScanBookLocked(std::vector<SnapshotRow>* rows) {
  Stmt s(this, kRowsOfBook);
  if (!s.ok()) return MAPI_E_CALL_FAILED;
  int rc;
  SnapshotRow row;
  while ((rc = s.Step()) == SQLITE_ROW) {
    if (!ReadSnapshotRow(s.get(), &row)) continue;
    rows->push_back(std::move(row));
    row = SnapshotRow{};
  }
  return rc == SQLITE_DONE ? S_OK : MapSqlite(rc);
}

// Every row read, in a read transaction of its own, so that the rows and the change-log
// position agree.
HRESULT Book::BuildBookSnapshotLocked(std::shared_ptr<Snapshot>* out) {
  ReadTransaction t(this);
  HRESULT hr = t.status();
  int64_t oldest = 0, newest = 0;
  std::vector<SnapshotRow> rows;
  if (SUCCEEDED(hr)) hr = LogBoundsLocked(&oldest, &newest);
  if (SUCCEEDED(hr)) hr = ScanBookLocked(&rows);
  hr = t.End(hr);
  if (FAILED(hr)) return hr;
  auto snap = std::make_shared<Snapshot>();
  snap->by_span = true;
  snap->seq = newest;
  snap->positions = PositionsOfRows(rows);
  snap->positions.seq = newest;
  snap->parts = PartsOfRows(std::move(rows));
  snap->Index();
  *out = std::move(snap);
  return S_OK;
}

// From the positions stored in the book, brought up to date from the change log: no part is
// read yet. When they are missing, damaged, out of reach of the log or contradicted by it,
// every row is read instead.
HRESULT Book::OpenBookSnapshotLocked(std::shared_ptr<Snapshot>* out) {
  ReadTransaction t(this);
  HRESULT hr = t.status();
  int64_t oldest = 0, newest = 0;
  if (SUCCEEDED(hr)) hr = LogBoundsLocked(&oldest, &newest);
  Positions p;
  bool usable = false;
  if (SUCCEEDED(hr) && !stored_positions_wrong_) {
    // A book made before positions were kept has no such table: the statement does not
    // prepare. A row that cannot be read counts as none; reading every row then tells.
    Stmt s(this, "SELECT state FROM positions WHERE id=1");
    if (s.ok() && s.Step() == SQLITE_ROW) {
      usable = DecodePositions(sqlite3_column_blob(s.get(), 0),
                               size_t(sqlite3_column_bytes(s.get(), 0)), stamp_key_, &p);
      // Damaged: the next commit stores them again, whatever the seq column says.
      stored_positions_wrong_ = !usable;
    }
    if (usable) stored_positions_seq_ = p.seq;
    if (usable && !(p.seq <= newest && (p.seq == newest || oldest <= p.seq + 1))) {
      usable = false;
      stored_positions_wrong_ = true;
    }
  }
  if (SUCCEEDED(hr) && usable && p.seq < newest) {
    std::vector<ChangeRecord> changes;
    hr = ChangesAfterLocked(p.seq, &changes);
    for (const ChangeRecord& c : changes) usable = usable && p.Apply(c);
    if (SUCCEEDED(hr) && !usable) stored_positions_wrong_ = true;
  }
  std::vector<SnapshotRow> rows;
  if (SUCCEEDED(hr) && !usable) hr = ScanBookLocked(&rows);
  hr = t.End(hr);
  if (FAILED(hr)) return hr;
  auto snap = std::make_shared<Snapshot>();
  snap->by_span = true;
  snap->seq = newest;
  if (usable) {
    snap->positions = std::move(p);
    snap->parts = PartsOfPositions(snap->positions);
  } else {
    snap->positions = PositionsOfRows(rows);
    snap->parts = PartsOfRows(std::move(rows));
  }
  snap->positions.seq = newest;
  snap->Index();
  *out = std::move(snap);
  return S_OK;
}

// The next state from the change log: the counts follow the log, the rows it names are read
// again where their part was read (or their span held no row before, so that every row in it
// is named), only the parts holding them are copied. Every row is read again when the log no
// longer reaches back or contradicts the counts.
HRESULT Book::UpdateBookSnapshotLocked(const Snapshot& old, std::shared_ptr<Snapshot>* out) {
  ReadTransaction t(this);
  HRESULT hr = t.status();
  int64_t oldest = 0, newest = 0;
  if (SUCCEEDED(hr)) hr = LogBoundsLocked(&oldest, &newest);
  const bool reachable = newest >= old.seq && (newest == old.seq || oldest <= old.seq + 1);
  std::vector<ChangeRecord> changes;
  if (SUCCEEDED(hr) && reachable && newest > old.seq) hr = ChangesAfterLocked(old.seq, &changes);
  Positions p = old.positions;
  bool consistent = reachable;
  for (const ChangeRecord& c : changes) consistent = consistent && p.Apply(c);
  auto old_part = [&](int64_t span) -> const Snapshot::Part* {
    auto it = std::lower_bound(old.parts.begin(), old.parts.end(), span,
                               [](const Snapshot::Part& a, int64_t s) { return a.span < s; });
    return it != old.parts.end() && it->span == span ? &*it : nullptr;
  };
  struct Touched {
    int64_t row;
    bool present;
    SnapshotRow value;
  };
  std::vector<Touched> touched;
  for (const ChangeRecord& c : changes) {
    if (c.row <= 0) continue;
    const Snapshot::Part* part = old_part(SpanOf(c.row));
    if (part == nullptr || part->chunk) touched.push_back({c.row, false, {}});
  }
  std::sort(touched.begin(), touched.end(),
            [](const Touched& a, const Touched& b) { return a.row < b.row; });
  touched.erase(std::unique(touched.begin(), touched.end(),
                            [](const Touched& a, const Touched& b) { return a.row == b.row; }),
                touched.end());
  for (Touched& r : touched) {
    if (FAILED(hr) || !consistent) break;
    Stmt s(this, kRowOfBook);
    if (!s.ok()) {
      hr = MAPI_E_CALL_FAILED;
      break;
    }
    s.Int(1, r.row);
    const int rc = s.Step();
    if (rc == SQLITE_ROW) r.present = ReadSnapshotRow(s.get(), &r.value);
    else if (rc != SQLITE_DONE) hr = MapSqlite(rc);
  }
  hr = t.End(hr);
  if (FAILED(hr)) return hr;
  if (!consistent) {
    if (reachable) stored_positions_wrong_ = true;
    return BuildBookSnapshotLocked(out);
  }

  // The new parts as counted, each with the old part's rows where nothing in it changed,
  // else those merged with the rows read again, in row order.
  auto snap = std::make_shared<Snapshot>();
  snap->by_span = true;
  snap->seq = newest;
  snap->positions = std::move(p);
  snap->positions.seq = newest;
  snap->parts = PartsOfPositions(snap->positions);
  auto next = touched.begin();
  for (Snapshot::Part& part : snap->parts) {
    while (next != touched.end() && SpanOf(next->row) < part.span) ++next;
    auto end = next;
    while (end != touched.end() && SpanOf(end->row) == part.span) ++end;
    const Snapshot::Part* before = old_part(part.span);
    if (before != nullptr && !before->chunk) continue;  // not read: nothing to keep
    if (before != nullptr && next == end) {
      part.chunk = before->chunk;
      continue;
    }
    auto merged = std::make_shared<SnapshotChunk>();
    const std::vector<SnapshotRow> none;
    const std::vector<SnapshotRow>& rows = before != nullptr ? before->chunk->rows : none;
    merged->rows.reserve(rows.size() + size_t(end - next));
    auto r = rows.begin();
    for (auto c = next; c != end; ++c) {
      while (r != rows.end() && r->row < c->row) merged->rows.push_back(*r++);
      if (r != rows.end() && r->row == c->row) ++r;  // replaced or gone
      if (c->present) merged->rows.push_back(std::move(c->value));
    }
    merged->rows.insert(merged->rows.end(), r, rows.end());
    merged->Index();
    if (!PartMatches(part, *merged, snap->positions)) {
      stored_positions_wrong_ = true;
      return BuildBookSnapshotLocked(out);
    }
    part.chunk = std::move(merged);
    next = end;
  }
  snap->Index();
  *out = std::move(snap);
  return S_OK;
}

// Reads the parts [k, k + count), none of them read yet, at the snapshot's state. S_FALSE
// when the book is no longer at that state or the rows are not the ones counted: the whole
// snapshot was read then, and its parts may have changed.
HRESULT Book::ReadPartsLocked(Snapshot& snap, size_t k, size_t count) {
  ReadTransaction t(this);
  HRESULT hr = t.status();
  int64_t oldest = 0, newest = 0;
  if (SUCCEEDED(hr)) hr = LogBoundsLocked(&oldest, &newest);
  std::vector<SnapshotRow> rows;
  if (SUCCEEDED(hr) && newest == snap.seq) {
    Stmt s(this, kRowsOfSpans);
    if (!s.ok()) hr = MAPI_E_CALL_FAILED;
    else {
      s.Int(1, snap.parts[k].span << kSpanShift);
      s.Int(2, (snap.parts[k + count - 1].span + 1) << kSpanShift);
    }
    int rc = SQLITE_DONE;
    SnapshotRow row;
    while (SUCCEEDED(hr) && (rc = s.Step()) == SQLITE_ROW) {
      if (!ReadSnapshotRow(s.get(), &row)) continue;
      rows.push_back(std::move(row));
      row = SnapshotRow{};
    }
    if (SUCCEEDED(hr) && rc != SQLITE_DONE) hr = MapSqlite(rc);
  }
  hr = t.End(hr);
  if (FAILED(hr)) return hr;
  if (newest == snap.seq) {
    std::vector<Snapshot::Part> read = PartsOfRows(std::move(rows));
    bool match = read.size() == count;
    for (size_t j = 0; match && j < count; ++j) {
      match = read[j].span == snap.parts[k + j].span &&
              PartMatches(snap.parts[k + j], *read[j].chunk, snap.positions);
    }
    if (match) {
      for (size_t j = 0; j < count; ++j) snap.parts[k + j].chunk = std::move(read[j].chunk);
      snap.unread -= count;
      return S_OK;
    }
    stored_positions_wrong_ = true;
  }
  hr = CompleteBookSnapshotLocked(snap);
  return FAILED(hr) ? hr : S_FALSE;
}

// The list at `row` alone, for the list view of a part not read. S_FALSE as ReadPartsLocked.
HRESULT Book::ReadLoneListLocked(Snapshot& snap, int64_t row, const SnapshotRow** out) {
  auto it = snap.lone_lists.find(row);
  if (it != snap.lone_lists.end()) {
    *out = it->second.get();
    return S_OK;
  }
  ReadTransaction t(this);
  HRESULT hr = t.status();
  int64_t oldest = 0, newest = 0;
  if (SUCCEEDED(hr)) hr = LogBoundsLocked(&oldest, &newest);
  auto found = std::make_shared<SnapshotRow>();
  bool present = false;
  if (SUCCEEDED(hr) && newest == snap.seq) {
    Stmt s(this, kRowOfBook);
    if (!s.ok()) hr = MAPI_E_CALL_FAILED;
    else s.Int(1, row);
    const int rc = SUCCEEDED(hr) ? s.Step() : SQLITE_DONE;
    if (rc == SQLITE_ROW) present = ReadSnapshotRow(s.get(), found.get());
    else if (rc != SQLITE_DONE) hr = MapSqlite(rc);
  }
  hr = t.End(hr);
  if (FAILED(hr)) return hr;
  if (newest == snap.seq) {
    if (present && found->kind == Kind::kDistList) {
      *out = found.get();
      snap.lone_lists.emplace(row, std::move(found));
      return S_OK;
    }
    stored_positions_wrong_ = true;
  }
  hr = CompleteBookSnapshotLocked(snap);
  return FAILED(hr) ? hr : S_FALSE;
}

// Reads every part not read yet, as the book stood at the snapshot's state: the rows as they
// are now, less those made since and with those deleted since (their kind from the change
// log; their name and folder kind are gone), so that every position keeps its row. A row
// changed since shows its new name. When the rows do not come out as counted, or the log no
// longer reaches back, the rows read become the snapshot, counts and all.
HRESULT Book::CompleteBookSnapshotLocked(Snapshot& snap) {
  ReadTransaction t(this);
  HRESULT hr = t.status();
  int64_t oldest = 0, newest = 0;
  if (SUCCEEDED(hr)) hr = LogBoundsLocked(&oldest, &newest);
  const bool reachable = newest >= snap.seq && (newest == snap.seq || oldest <= snap.seq + 1);
  std::vector<ChangeRecord> changes;
  if (SUCCEEDED(hr) && reachable && newest > snap.seq) hr = ChangesAfterLocked(snap.seq, &changes);
  std::vector<SnapshotRow> rows;
  if (SUCCEEDED(hr)) hr = ScanBookLocked(&rows);
  hr = t.End(hr);
  if (FAILED(hr)) return hr;
  if (!changes.empty()) {
    std::vector<int64_t> made;
    std::vector<SnapshotRow> gone;
    for (const ChangeRecord& c : changes) {
      if (c.event == fnevObjectCreated) made.push_back(c.row);
      if (c.event == fnevObjectDeleted) gone.push_back(SnapshotRow{c.row, c.kind});
    }
    std::sort(made.begin(), made.end());
    std::erase_if(rows, [&](const SnapshotRow& r) {
      return std::binary_search(made.begin(), made.end(), r.row);
    });
    for (SnapshotRow& r : gone)
      if (!std::binary_search(made.begin(), made.end(), r.row)) rows.push_back(std::move(r));
    std::sort(rows.begin(), rows.end(),
              [](const SnapshotRow& a, const SnapshotRow& b) { return a.row < b.row; });
  }
  Positions found = PositionsOfRows(rows);
  if (!reachable || !SameCounts(found, snap.positions)) {
    if (reachable) stored_positions_wrong_ = true;
    found.seq = reachable ? snap.seq : newest;
    snap.seq = found.seq;
    snap.positions = std::move(found);
    snap.parts = PartsOfRows(std::move(rows));
    snap.lone_lists.clear();
    snap.Index();
    return S_OK;
  }
  std::vector<Snapshot::Part> parts = PartsOfRows(std::move(rows));
  for (size_t k = 0; k < snap.parts.size(); ++k)
    if (!snap.parts[k].chunk) snap.parts[k].chunk = std::move(parts[k].chunk);
  snap.Index();
  return S_OK;
}

// A change came while a table holds the book's snapshot with parts not read: they are read
// now, while the change log still tells what the book held at the snapshot's moment. A
// failure is left for the table's next read, which tries again.
void Book::KeepSharedSnapshotLocked() {
  if (book_snapshot_ && book_snapshot_->unread > 0 && book_snapshot_.use_count() > 1)
    CompleteBookSnapshotLocked(*book_snapshot_);
}

HRESULT Book::SnapshotRows(Snapshot& snap, Snapshot::View v, size_t first, size_t n,
                           std::vector<const SnapshotRow*>* rows,
                           std::vector<std::shared_ptr<const void>>* keep) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  HRESULT hr = snap.unread > 0 ? SyncLocked() : S_OK;
  if (FAILED(hr)) return hr;
  // Reading a part may change the parts once (S_FALSE); the snapshot is whole after that.
  const size_t rows_before = rows->size(), keep_before = keep->size();
  for (int attempt = 0;; ++attempt) {
    rows->resize(rows_before);
    keep->resize(keep_before);
    const size_t end = first + std::min(n, snap.Count(v) - std::min(first, snap.Count(v)));
    for (size_t i = first; i < end && hr == S_OK; ++i) {
      const auto [k, j] = snap.Locate(v, i);
      if (!snap.parts[k].chunk && v == Snapshot::View::kDistLists && snap.by_span) {
        const SnapshotRow* list = nullptr;
        hr = ReadLoneListLocked(snap, snap.positions.lists[i], &list);
        if (hr == S_OK) {
          rows->push_back(list);
          keep->push_back(snap.lone_lists[list->row]);
        }
        continue;
      }
      if (!snap.parts[k].chunk) {
        // Rows asked for past the end of the part before: a walk, which goes on.
        size_t count = 1;
        if (i > first && k > 0 && snap.Locate(v, i - 1).first == k - 1) {
          while (count < kReadAheadParts && k + count < snap.parts.size() &&
                 !snap.parts[k + count].chunk)
            ++count;
        }
        hr = ReadPartsLocked(snap, k, count);
      }
      if (hr != S_OK) break;
      const auto& chunk = snap.parts[k].chunk;
      if (keep->size() == keep_before || keep->back() != chunk) keep->push_back(chunk);
      rows->push_back(&RowOf(*chunk, v, j));
    }
    if (hr != S_FALSE || attempt > 0) return FAILED(hr) ? hr : S_OK;
    hr = S_OK;
  }
}

size_t Book::SnapshotCount(const Snapshot& snap, Snapshot::View v) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  return snap.Count(v);
}

HRESULT Book::GetSnapshot(int64_t list_row, std::shared_ptr<Snapshot>* out) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  HRESULT hr = SyncLocked();
  if (FAILED(hr)) return hr;
  if (snapshot_generation_ != generation_) {
    snapshots_.clear();
    snapshot_rows_ = 0;
    list_misses_ = 0;
    snapshot_generation_ = generation_;
  }
  if (list_row == 0) {
    if (book_snapshot_ && book_snapshot_generation_ != generation_) {
      std::shared_ptr<Snapshot> next;
      hr = UpdateBookSnapshotLocked(*book_snapshot_, &next);
      if (FAILED(hr)) return hr;
      book_snapshot_ = std::move(next);
    }
    if (!book_snapshot_) {
      hr = OpenBookSnapshotLocked(&book_snapshot_);
      if (FAILED(hr)) return hr;
    }
    book_snapshot_generation_ = generation_;
    *out = book_snapshot_;
    return S_OK;
  }
  auto it = snapshots_.find(list_row);
  if (it == snapshots_.end() && ++list_misses_ == 2) {
    ReadEveryListSnapshotLocked();
    it = snapshots_.find(list_row);
  }
  if (it != snapshots_.end()) {
    *out = it->second;
    return S_OK;
  }
  {
    Stmt s(this, "SELECT kind FROM entries WHERE row=?1");
    if (!s.ok()) return MAPI_E_CALL_FAILED;
    s.Int(1, list_row);
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return MAPI_E_OBJECT_DELETED;
    if (rc != SQLITE_ROW) return MapSqlite(rc);
    if (sqlite3_column_int64(s.get(), 0) != int(Kind::kDistList)) return MAPI_E_OBJECT_DELETED;
  }
  {
    Stmt s(this, "SELECT e.row, e.kind, e.name, e.folder_type FROM members m"
                 " JOIN entries e ON e.row = m.member WHERE m.list=?1 ORDER BY m.seq");
    if (!s.ok()) return MAPI_E_CALL_FAILED;
    s.Int(1, list_row);
    std::vector<SnapshotRow> rows;
    int rc;
    SnapshotRow row;
    while ((rc = s.Step()) == SQLITE_ROW) {
      if (!ReadSnapshotRow(s.get(), &row)) continue;
      rows.push_back(std::move(row));
      row = SnapshotRow{};
    }
    if (rc != SQLITE_DONE) return MapSqlite(rc);
    KeepListSnapshotLocked(list_row, std::move(rows));
  }
  *out = snapshots_[list_row];
  return S_OK;
}

// Every list's members in one statement, once a second list's snapshot was missing since the
// book last changed: a folder walk asks for each list in turn, and one pass over the
// memberships costs about what two lists' own statements do. Lists without members are read
// by themselves when asked for. Best effort: a failure leaves the lists to their own reads.
// Memberships past kEveryListReadRows end it: a book that large reads only the lists asked for,
// so that two lists' tables never cost a pass over millions of rows.
void Book::ReadEveryListSnapshotLocked() {
  Stmt s(this, "SELECT m.list, e.row, e.kind, e.name, e.folder_type FROM members m"
               " JOIN entries l ON l.row = m.list JOIN entries e ON e.row = m.member"
               " WHERE l.kind = ?1 ORDER BY m.list, m.seq");
  if (!s.ok()) return;
  s.Int(1, int(Kind::kDistList));
  std::map<int64_t, std::vector<SnapshotRow>> lists;
  size_t total = 0;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    SnapshotRow row;
    if (!ReadSnapshotRowAt(s.get(), 1, &row)) continue;
    if (++total > kEveryListReadRows) return;
    lists[sqlite3_column_int64(s.get(), 0)].push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return;
  for (auto& [list, rows] : lists)
    if (snapshots_.find(list) == snapshots_.end()) KeepListSnapshotLocked(list, std::move(rows));
}

void Book::KeepListSnapshotLocked(int64_t list_row, std::vector<SnapshotRow>&& rows) {
  auto snap = std::make_shared<Snapshot>();
  for (size_t i = 0; i < rows.size(); i += kListChunkRows) {
    const auto begin = rows.begin() + long(i);
    snap->parts.push_back(PartOf(0, ChunkOf(begin, begin + long(std::min(kListChunkRows, rows.size() - i)))));
  }
  snap->Index();
  // Every list of a book stays shared while the book is unchanged (a folder walk visits each
  // list once per list of the book); only a book of huge lists starts over.
  const size_t rows_in = snap->Count(Snapshot::View::kAll) + 1;
  if (snapshot_rows_ + rows_in > kMaxCachedListRows) {
    snapshots_.clear();
    snapshot_rows_ = 0;
  }
  snapshot_rows_ += rows_in;
  snapshots_[list_row] = std::move(snap);
}

// Stores the book's positions again, in the caller's write transaction, once the stored ones
// are kPositionsRefreshRows change-log rows behind `added` (or missing, or found wrong): from
// this process's snapshot of the book, else from the stored ones, brought up to date from the
// log with this transaction's rows. When neither can be had nothing is stored: the next reader
// of positions reads every row, and the next commit of a process that has done so stores them.
// Anything but a failure that lost the transaction leaves the commit to go on without them.
HRESULT Book::RefreshStoredPositionsLocked(const std::vector<ChangeRecord>& added) {
  if (added.empty()) return S_OK;
  const int64_t newest = added.back().seq;
  auto due = [&] {
    return stored_positions_wrong_ || stored_positions_seq_ < 0 ||
           newest - stored_positions_seq_ >= kPositionsRefreshRows;
  };
  if (!due()) return S_OK;
  // A book made before positions were kept has no table for them.
  bool table = false;
  {
    Stmt s(this, "SELECT seq FROM positions WHERE id=1");
    table = s.ok();
    if (table && s.Step() == SQLITE_ROW) stored_positions_seq_ = sqlite3_column_int64(s.get(), 0);
  }
  if (!due()) return S_OK;
  stored_positions_seq_ = newest;  // looked at again after as many rows, whatever comes below
  int64_t oldest = 0, last = 0;
  if (FAILED(LogBoundsLocked(&oldest, &last))) return S_OK;
  auto bring_up = [&](Positions* p) {
    if (p->seq > newest || (p->seq < newest && oldest > p->seq + 1)) return false;
    std::vector<ChangeRecord> changes;
    if (FAILED(ChangesAfterLocked(p->seq, &changes))) return false;
    for (const ChangeRecord& c : changes)
      if (!p->Apply(c)) return false;
    p->seq = newest;
    return true;
  };
  Positions p;
  bool have = false;
  // Counts found wrong are trusted again only from a snapshot whose every part was read.
  if (book_snapshot_ && (!stored_positions_wrong_ || book_snapshot_->unread == 0)) {
    p = book_snapshot_->positions;
    have = bring_up(&p);
  }
  if (!have && table && !stored_positions_wrong_) {
    Stmt s(this, "SELECT state FROM positions WHERE id=1");
    have = s.ok() && s.Step() == SQLITE_ROW &&
           DecodePositions(sqlite3_column_blob(s.get(), 0),
                           size_t(sqlite3_column_bytes(s.get(), 0)), stamp_key_, &p);
    have = have && bring_up(&p);
  }
  if (!have) return S_OK;
  const std::string state = EncodePositions(p, stamp_key_);
  if (state.empty()) return S_OK;
  int rc = table ? SQLITE_OK : sqlite3_exec(db_, kPositionsTable, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    Stmt s(this, "INSERT OR REPLACE INTO positions(id, seq, state) VALUES(1, ?1, ?2)");
    if (!s.ok()) return S_OK;
    s.Int(1, newest);
    s.StaticBlob(2, state.data(), state.size());
    rc = s.Step();
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) return sqlite3_get_autocommit(db_) ? MapSqlite(rc) : S_OK;
  stored_positions_wrong_ = false;
  return S_OK;
}

// ---- Writes ----
namespace {

// The entry as it is to be stored: `stored` with the request's values set and deleted.
Props ApplyChanges(const Props& stored, const SaveRequest& req) {
  auto by_id = [](const Prop& a, const Prop& b) { return PROP_ID(a.tag) < PROP_ID(b.tag); };
  if (!std::is_sorted(req.sets.begin(), req.sets.end(), by_id) ||
      !std::is_sorted(req.deletes.begin(), req.deletes.end())) {
    Props props = stored;
    for (ULONG id : req.deletes) RemoveProp(props, id);
    for (const Prop& p : req.sets) PutProp(props, p);
    return props;
  }
  // All three sorted by identifier (as SaveChanges makes the request): one merge, a set value
  // winning over the stored one, and only the stored values that stay copied.
  Props out;
  out.reserve(stored.size() + req.sets.size() + 2);  // + the two times every save sets
  auto deleted = req.deletes.begin();
  auto keep = [&](const Prop& p) {
    const ULONG id = PROP_ID(p.tag);
    while (deleted != req.deletes.end() && *deleted < id) ++deleted;
    if (deleted == req.deletes.end() || *deleted != id) out.push_back(p);
  };
  auto a = stored.begin();
  for (const Prop& p : req.sets) {
    while (a != stored.end() && PROP_ID(a->tag) < PROP_ID(p.tag)) keep(*a++);
    if (a != stored.end() && PROP_ID(a->tag) == PROP_ID(p.tag)) ++a;
    if (!out.empty() && PROP_ID(out.back().tag) == PROP_ID(p.tag)) out.back() = p;
    else out.push_back(p);
  }
  while (a != stored.end()) keep(*a++);
  return out;
}

void SetTime(Props* props, ULONG tag, int64_t ft) {
  Prop p;
  p.tag = tag;
  p.num = ft;
  PutProp(*props, std::move(p));
}

}  // namespace

HRESULT Book::Save(const SaveRequest& req, int64_t* row_out,
                   std::shared_ptr<const Props>* merged_out) {
  std::unique_lock<std::mutex> lock(db_mutex_);
  HRESULT hr = BeginWrite();
  if (FAILED(hr)) return hr;
  std::vector<ChangeRecord> added;
  auto fail = [&](HRESULT e) {
    Rollback();
    return e;
  };
  // Merge onto what is stored now, not onto what the caller opened: another process may
  // have changed other properties of the entry meanwhile, and those stay.
  std::shared_ptr<const Props> stored;
  Kind kind = req.kind;
  // Inside the write transaction the caches have every change up to now applied (BeginWrite
  // synced them), so a cached entry is the stored one.
  auto cached = req.row != 0 ? entries_.find(req.row) : entries_.end();
  if (cached != entries_.end()) {
    if (cached->second.kind != req.kind) return fail(MAPI_E_OBJECT_DELETED);
    stored = cached->second.props;
  } else if (req.row != 0) {
    Stmt s(this, "SELECT kind, props FROM entries WHERE row=?1");
    if (!s.ok()) return fail(MAPI_E_CALL_FAILED);
    s.Int(1, req.row);
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return fail(MAPI_E_OBJECT_DELETED);
    if (rc != SQLITE_ROW) return fail(MapSqlite(rc));
    if (sqlite3_column_int64(s.get(), 0) != int(req.kind)) return fail(MAPI_E_OBJECT_DELETED);
    auto decoded = std::make_shared<Props>();
    if (!Decode(sqlite3_column_blob(s.get(), 1), size_t(sqlite3_column_bytes(s.get(), 1)),
                decoded.get()))
      return fail(MAPI_E_CORRUPT_DATA);
    stored = std::move(decoded);
  } else {
    stored = std::make_shared<const Props>();
  }
  const bool entry_changed = req.row == 0 || !req.sets.empty() || !req.deletes.empty();
  int64_t row = req.row;
  size_t blob_size = 0;
  std::shared_ptr<Props> merged;
  if (entry_changed) {
    merged = std::make_shared<Props>(ApplyChanges(*stored, req));
    const int64_t now = NowFiletime();
    if (req.row == 0) SetTime(merged.get(), PR_CREATION_TIME, now);
    SetTime(merged.get(), PR_LAST_MODIFICATION_TIME, now);
    const std::string blob = Encode(*merged);
    if (blob.size() > kMaxEntryBytes) return fail(MAPI_E_TOO_BIG);
    blob_size = blob.size();
    const Prop* name = FindProp(*merged, PROP_ID(PR_DISPLAY_NAME_A));
    const Prop* folder_type = FindProp(*merged, PROP_ID(PR_FOLDER_TYPE));
    // A new row lies past every row there ever was (the largest deleted one is in meta; a
    // book made while entries had AUTOINCREMENT keeps it in sqlite_sequence).
    Stmt s(this, req.row == 0
                     ? "INSERT INTO entries(row, name, folder_type, props, kind) VALUES("
                       "max(coalesce((SELECT max(row) FROM entries), 0),"
                       " coalesce((SELECT value FROM meta WHERE key='row_hwm'), 0),"
                       " coalesce((SELECT seq FROM sqlite_sequence WHERE name='entries'), 0)) + 1,"
                       " ?1, ?2, ?3, ?4)"
                     : "UPDATE entries SET name=?1, folder_type=?2, props=?3 WHERE row=?4");
    if (!s.ok()) return fail(MAPI_E_CALL_FAILED);
    if (name != nullptr && PROP_TYPE(name->tag) == PT_STRING8) {
      s.StaticBlob(1, name->bytes.data(), name->bytes.size());
    } else {
      s.Null(1);
    }
    if (folder_type != nullptr && PROP_TYPE(folder_type->tag) == PT_LONG) {
      s.Int(2, folder_type->num);
    } else {
      s.Null(2);
    }
    s.StaticBlob(3, blob.data(), blob.size());
    s.Int(4, req.row == 0 ? int64_t(kind) : req.row);
    const int rc = s.Step();
    if (rc != SQLITE_DONE) return fail(MapSqlite(rc));
    if (req.row == 0) row = sqlite3_last_insert_rowid(db_);
    hr = AddChange(req.row == 0 ? fnevObjectCreated : fnevObjectModified, row, kind, &added);
    if (FAILED(hr)) return fail(hr);
  }
  if (req.add_to_list != 0) {
    {
      Stmt s(this, "SELECT kind FROM entries WHERE row=?1");
      if (!s.ok()) return fail(MAPI_E_CALL_FAILED);
      s.Int(1, req.add_to_list);
      const int rc = s.Step();
      if (rc == SQLITE_DONE) return fail(MAPI_E_OBJECT_DELETED);
      if (rc != SQLITE_ROW) return fail(MapSqlite(rc));
      if (sqlite3_column_int64(s.get(), 0) != int(Kind::kDistList))
        return fail(MAPI_E_OBJECT_DELETED);
    }
    bool exists = false;
    {
      Stmt s(this, "SELECT 1 FROM members WHERE list=?1 AND member=?2");
      if (!s.ok()) return fail(MAPI_E_CALL_FAILED);
      s.Int(1, req.add_to_list);
      s.Int(2, row);
      const int rc = s.Step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(MapSqlite(rc));
      exists = rc == SQLITE_ROW;
    }
    if (exists && !req.replace_membership) return fail(MAPI_E_COLLISION);
    if (!exists) {
      hr = AddChange(fnevObjectModified, req.add_to_list, Kind::kDistList, &added);
      if (FAILED(hr)) return fail(hr);
      Stmt s(this, "INSERT INTO members(list, member, seq) VALUES(?1, ?2, ?3)");
      if (!s.ok()) return fail(MAPI_E_CALL_FAILED);
      s.Int(1, req.add_to_list);
      s.Int(2, row);
      s.Int(3, added.back().seq);
      const int rc = s.Step();
      if (rc != SQLITE_DONE) return fail(MapSqlite(rc));
    }
  }
  if (added.empty()) {
    // Nothing to write (an existing membership kept by CREATE_REPLACE).
    Rollback();
    *row_out = row;
    if (req.row != 0) *merged_out = std::move(stored);
    return S_OK;
  }
  hr = RefreshStoredPositionsLocked(added);
  if (SUCCEEDED(hr)) hr = TrimChangeLog(added.back().seq);
  if (FAILED(hr)) return fail(hr);
  hr = Commit();
  if (FAILED(hr)) return hr;
  if (entry_changed) CacheEntry(row, kind, merged, blob_size);
  const bool wake = AfterCommitLocked(added);
  lock.unlock();
  if (wake) WakeNotifier();  // unlocked: the thread it wakes goes straight for the book
  *row_out = row;
  if (merged) *merged_out = std::move(merged);
  else *merged_out = std::move(stored);
  return S_OK;
}

HRESULT Book::DeleteEntries(const std::vector<std::pair<Kind, int64_t>>& targets) {
  std::unique_lock<std::mutex> lock(db_mutex_);
  HRESULT hr = BeginWrite();
  if (FAILED(hr)) return hr;
  std::vector<ChangeRecord> added;
  auto fail = [&](HRESULT e) {
    Rollback();
    return e;
  };
  std::vector<int64_t> touched_lists;
  std::vector<int64_t> deleted;
  for (const auto& [kind, row] : targets) {
    if (std::find(deleted.begin(), deleted.end(), row) != deleted.end()) continue;
    {
      Stmt s(this, "SELECT kind FROM entries WHERE row=?1");
      if (!s.ok()) return fail(MAPI_E_CALL_FAILED);
      s.Int(1, row);
      const int rc = s.Step();
      if (rc == SQLITE_DONE) return fail(MAPI_E_NOT_FOUND);
      if (rc != SQLITE_ROW) return fail(MapSqlite(rc));
      if (sqlite3_column_int64(s.get(), 0) != int(kind)) return fail(MAPI_E_NOT_FOUND);
    }
    {
      Stmt s(this, "SELECT list FROM members WHERE member=?1 ORDER BY seq");
      if (!s.ok()) return fail(MAPI_E_CALL_FAILED);
      s.Int(1, row);
      int rc;
      while ((rc = s.Step()) == SQLITE_ROW) {
        const int64_t list = sqlite3_column_int64(s.get(), 0);
        if (std::find(touched_lists.begin(), touched_lists.end(), list) == touched_lists.end())
          touched_lists.push_back(list);
      }
      if (rc != SQLITE_DONE) return fail(MapSqlite(rc));
    }
    for (const char* sql : {"DELETE FROM members WHERE member=?1",
                            "DELETE FROM members WHERE list=?1",
                            "DELETE FROM entries WHERE row=?1"}) {
      Stmt s(this, sql);
      if (!s.ok()) return fail(MAPI_E_CALL_FAILED);
      s.Int(1, row);
      const int rc = s.Step();
      if (rc != SQLITE_DONE) return fail(MapSqlite(rc));
    }
    hr = AddChange(fnevObjectDeleted, row, kind, &added);
    if (FAILED(hr)) return fail(hr);
    deleted.push_back(row);
  }
  if (!deleted.empty()) {
    // The largest row gone: remember it, so that no later entry takes its number.
    const int64_t largest = *std::max_element(deleted.begin(), deleted.end());
    Stmt s(this, "INSERT INTO meta(key, value) SELECT 'row_hwm', ?1"
                 " WHERE ?1 > coalesce((SELECT max(row) FROM entries), 0)"
                 " ON CONFLICT(key) DO UPDATE SET value=max(value, excluded.value)");
    if (!s.ok()) return fail(MAPI_E_CALL_FAILED);
    s.Int(1, largest);
    const int rc = s.Step();
    if (rc != SQLITE_DONE) return fail(MapSqlite(rc));
  }
  for (int64_t list : touched_lists) {
    if (std::find(deleted.begin(), deleted.end(), list) != deleted.end()) continue;
    hr = AddChange(fnevObjectModified, list, Kind::kDistList, &added);
    if (FAILED(hr)) return fail(hr);
  }
  if (added.empty()) {
    Rollback();
    return S_OK;
  }
  hr = RefreshStoredPositionsLocked(added);
  if (SUCCEEDED(hr)) hr = TrimChangeLog(added.back().seq);
  if (FAILED(hr)) return fail(hr);
  hr = Commit();
  if (FAILED(hr)) return hr;
  for (int64_t row : deleted) EvictEntry(row);
  const bool wake = AfterCommitLocked(added);
  lock.unlock();
  if (wake) WakeNotifier();
  return S_OK;
}

HRESULT Book::RemoveMembers(int64_t list_row, const std::vector<int64_t>& members) {
  std::unique_lock<std::mutex> lock(db_mutex_);
  HRESULT hr = BeginWrite();
  if (FAILED(hr)) return hr;
  auto fail = [&](HRESULT e) {
    Rollback();
    return e;
  };
  {
    Stmt s(this, "SELECT kind FROM entries WHERE row=?1");
    if (!s.ok()) return fail(MAPI_E_CALL_FAILED);
    s.Int(1, list_row);
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return fail(MAPI_E_OBJECT_DELETED);
    if (rc != SQLITE_ROW) return fail(MapSqlite(rc));
  }
  for (int64_t member : members) {
    Stmt s(this, "DELETE FROM members WHERE list=?1 AND member=?2");
    if (!s.ok()) return fail(MAPI_E_CALL_FAILED);
    s.Int(1, list_row);
    s.Int(2, member);
    const int rc = s.Step();
    if (rc != SQLITE_DONE) return fail(MapSqlite(rc));
    // A repeated identifier in one call is one removal, not a failure.
    if (sqlite3_changes(db_) == 0 &&
        std::count(members.begin(), members.end(), member) == 1)
      return fail(MAPI_E_NOT_FOUND);
  }
  std::vector<ChangeRecord> added;
  if (members.empty()) {
    Rollback();
    return S_OK;
  }
  hr = AddChange(fnevObjectModified, list_row, Kind::kDistList, &added);
  if (SUCCEEDED(hr)) hr = RefreshStoredPositionsLocked(added);
  if (SUCCEEDED(hr)) hr = TrimChangeLog(added.back().seq);
  if (FAILED(hr)) return fail(hr);
  hr = Commit();
  if (FAILED(hr)) return hr;
  const bool wake = AfterCommitLocked(added);
  lock.unlock();
  if (wake) WakeNotifier();
  return S_OK;
}

// ---- Named properties ----
HRESULT Book::ResolveNames(const std::vector<NameKey>& names, bool create,
                           std::vector<ULONG>* ids) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  ids->assign(names.size(), PROP_ID_NULL);
  auto lookup = [&](const NameKey& key, ULONG* id) -> HRESULT {
    auto it = names_.find(key);
    if (it != names_.end()) {
      *id = it->second;
      return S_OK;
    }
    Stmt s(this, "SELECT id FROM names WHERE guid=?1 AND kind=?2 AND lid=?3 AND name=?4");
    if (!s.ok()) return MAPI_E_CALL_FAILED;
    s.Blob(1, &key.guid, sizeof key.guid);
    s.Int(2, key.kind);
    s.Int(3, key.lid);
    s.Blob(4, key.name.data(), key.name.size());
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return S_OK;
    if (rc != SQLITE_ROW) return MapSqlite(rc);
    const int64_t n = sqlite3_column_int64(s.get(), 0);
    if (n < 1 || n > int64_t(MAX_NAMED_PROP_ID - MIN_NAMED_PROP_ID + 1)) return MAPI_E_CORRUPT_DATA;
    *id = ULONG(MIN_NAMED_PROP_ID + n - 1);
    names_.emplace(key, *id);
    return S_OK;
  };
  bool missing = false;
  for (size_t i = 0; i < names.size(); ++i) {
    const HRESULT hr = lookup(names[i], &(*ids)[i]);
    if (FAILED(hr)) return hr;
    missing |= (*ids)[i] == PROP_ID_NULL;
  }
  if (!missing || !create) return S_OK;
  HRESULT hr = BeginWrite();
  if (FAILED(hr)) return hr;
  bool made = false;
  for (size_t i = 0; i < names.size(); ++i) {
    if ((*ids)[i] != PROP_ID_NULL) continue;
    hr = lookup(names[i], &(*ids)[i]);  // another process may have made it meanwhile
    if (FAILED(hr)) break;
    if ((*ids)[i] != PROP_ID_NULL) continue;
    Stmt s(this, "INSERT INTO names(guid, kind, lid, name) VALUES(?1, ?2, ?3, ?4)");
    if (!s.ok()) {
      hr = MAPI_E_CALL_FAILED;
      break;
    }
    s.Blob(1, &names[i].guid, sizeof(GUID));
    s.Int(2, names[i].kind);
    s.Int(3, names[i].lid);
    s.Blob(4, names[i].name.data(), names[i].name.size());
    const int rc = s.Step();
    if (rc != SQLITE_DONE) {
      hr = MapSqlite(rc);
      break;
    }
    const int64_t n = sqlite3_last_insert_rowid(db_);
    if (n > int64_t(MAX_NAMED_PROP_ID - MIN_NAMED_PROP_ID + 1)) {
      hr = MAPI_E_NOT_ENOUGH_RESOURCES;
      break;
    }
    (*ids)[i] = ULONG(MIN_NAMED_PROP_ID + n - 1);
    made = true;
  }
  // Every commit stamps the change log, this one with a row no one is told of.
  std::vector<ChangeRecord> added;
  if (SUCCEEDED(hr) && made) hr = AddChange(kNoEvent, 0, Kind::kPab, &added);
  if (SUCCEEDED(hr) && made) hr = TrimChangeLog(added.back().seq);
  if (SUCCEEDED(hr)) hr = Commit();
  else Rollback();
  if (FAILED(hr)) {
    // Names made in the failed transaction were never stored.
    names_.clear();
    ids->assign(names.size(), PROP_ID_NULL);
    return hr;
  }
  AfterCommitLocked(added);
  for (size_t i = 0; i < names.size(); ++i) names_.emplace(names[i], (*ids)[i]);
  return S_OK;
}

// ---- Notifications ----
// Each registration has a cursor in the change log; the book's own thread delivers what lies
// past it, in log order (= commit order), whichever process committed.
HRESULT Book::Advise(Kind kind, int64_t row, ULONG mask, IMAPIAdviseSink* sink,
                     ULONG* connection) {
  auto reg = std::make_shared<Registration>();
  reg->mask = mask;
  reg->sink = sink;
  reg->only_row = kind == Kind::kPab ? -1 : row;
  {
    std::lock_guard<std::mutex> lock(db_mutex_);
    Stmt s(this, "SELECT coalesce(max(seq), 0) FROM changes");
    if (!s.ok()) return MAPI_E_CALL_FAILED;
    const int rc = s.Step();
    if (rc != SQLITE_ROW) return MapSqlite(rc);
    reg->cursor = sqlite3_column_int64(s.get(), 0);
  }
  sink->AddRef();
  std::lock_guard<std::mutex> lock(reg_mutex_);
  reg->connection = next_connection_++;
  if (next_connection_ == 0) next_connection_ = 1;
  *connection = reg->connection;
  regs_.push_back(reg);
  StartNotifierLocked();
  return S_OK;
}

HRESULT Book::Unadvise(ULONG connection) {
  IMAPIAdviseSink* sink = nullptr;
  {
    std::unique_lock<std::mutex> lock(reg_mutex_);
    auto it = std::find_if(regs_.begin(), regs_.end(), [&](const auto& r) {
      return r->connection == connection && !r->removed;
    });
    if (it == regs_.end()) return MAPI_E_NOT_FOUND;
    std::shared_ptr<Registration> reg = *it;
    reg->removed = true;
    // Wait for a delivery in flight: the caller may free the sink once we return. A sink
    // that unadvises itself from inside OnNotify cannot be waited for.
    if (std::this_thread::get_id() != notifier_.get_id())
      reg_cv_.wait(lock, [&] { return reg->in_flight == 0; });
    sink = reg->sink;
    reg->sink = nullptr;
    regs_.erase(std::find(regs_.begin(), regs_.end(), reg));
  }
  if (sink != nullptr) sink->Release();
  return S_OK;
}

void Book::StartNotifierLocked() {
  if (control_) return;
  control_ = std::make_shared<ThreadControl>();
  control_->counter = wakeups_ ? CommitCounter() : nullptr;
  control_->channel = NewWakeChannel();
  control_->poll_ms = PollIntervalMs();
  notifier_ = std::thread(&Book::NotifierMain, self_, control_);
#if !defined(_WIN32)
  pthread_setname_np(notifier_.native_handle(), "wab-notify");
#endif
}

void Book::WakeNotifier() {
  std::shared_ptr<ThreadControl> control;
  {
    std::lock_guard<std::mutex> lock(reg_mutex_);
    control = control_;
  }
  if (!control) return;
  {
    std::lock_guard<std::mutex> lock(control->mutex);
    control->wake = true;
  }
  control->cv.notify_one();
}

// With a commit counter the thread sleeps until a committing process wakes it (or the poll
// interval passes, for commits that came without a wake-up); without one, until this
// process's own commit or read finds a change, or the poll interval passes.
void Book::NotifierMain(std::weak_ptr<Book> weak, std::shared_ptr<ThreadControl> control) {
  struct Exit {
    ThreadControl* control;
    ~Exit() {
      std::lock_guard<std::mutex> lock(control->mutex);
      control->exited = true;
      control->cv.notify_all();
    }
  } on_exit{control.get()};
  const uint32_t* counter = control->counter;
  for (;;) {
    // Read before the round: a commit after it moves the counter, and the wait returns at once.
    const uint32_t seen = counter != nullptr ? LoadWakeWord(counter) : 0;
    bool more = false;
    {
      std::shared_ptr<Book> book = weak.lock();
      if (!book) return;
      more = book->DeliverOnce(counter != nullptr ? &seen : nullptr);
    }  // may end the book here, on this thread: its destructor detaches us
    std::unique_lock<std::mutex> lock(control->mutex);
    if (control->stop) return;
    if (!more && counter == nullptr) {
      control->cv.wait_for(lock, std::chrono::milliseconds(control->poll_ms),
                           [&] { return control->stop || control->wake; });
    } else if (!more) {
      lock.unlock();
      // Mapped until Shutdown has joined us.
      WaitForWake(counter, seen, control->channel, control->poll_ms);
      lock.lock();
    }
    if (control->stop) return;
    control->wake = false;
  }
}

namespace {

struct Batch {
  std::vector<NOTIFICATION> notes;
  std::vector<std::string> ids;  // entry identifiers the notes point into
};

}  // namespace

// One round: reads the log past the oldest cursor and hands each registration its part.
// True when more rows may be waiting. counter_seen: the commit counter read before the round,
// whose every commit the round must deliver; null without one.
bool Book::DeliverOnce(const uint32_t* counter_seen) {
  std::vector<std::shared_ptr<Registration>> regs;
  int64_t from = INT64_MAX;
  {
    std::lock_guard<std::mutex> lock(reg_mutex_);
    for (auto& r : regs_) {
      if (r->removed) continue;
      regs.push_back(r);
      from = std::min(from, r->cursor);
    }
  }
  if (regs.empty()) return false;
  constexpr int kBatchRows = 256;
  std::vector<ChangeRecord> changes;
  int64_t oldest = 0, newest = 0;
  // This process's own commits are known without the book; only when nothing new is known
  // does the round look at the book for other processes' commits. With the counter it knows
  // whether there are any: every commit up to the state it read is among the known rows.
  const bool all_known =
      counter_seen != nullptr &&
      known_change_.load(std::memory_order_acquire) == (kKnownChange | *counter_seen);
  bool looked = false;
  if (!RecentChanges(from, kBatchRows, &changes, &oldest, &newest) ||
      (changes.empty() && !all_known)) {
    looked = true;
    changes.clear();
    std::lock_guard<std::mutex> lock(db_mutex_);
    if (FAILED(SyncLocked())) return false;
    if (!RecentChanges(from, kBatchRows, &changes, &oldest, &newest)) {
      Stmt m(this, kLogBounds);
      if (!m.ok() || m.Step() != SQLITE_ROW) return false;
      oldest = sqlite3_column_int64(m.get(), 0);
      newest = sqlite3_column_int64(m.get(), 1);
      Stmt s(this, kChangesAfter);
      if (!s.ok()) return false;
      s.Int(1, from);
      s.Int(2, kBatchRows);
      int rc;
      while ((rc = s.Step()) == SQLITE_ROW) changes.push_back(ChangeFromRow(s.get()));
      if (rc != SQLITE_DONE) return false;
    }
  }
  if (changes.empty()) return false;
  const int64_t last = changes.back().seq;
  const std::string pab_id = MakeId(Kind::kPab, 0);
  for (auto& reg : regs) {
    Batch batch;
    {
      std::lock_guard<std::mutex> lock(reg_mutex_);
      if (reg->removed) continue;
      ++reg->in_flight;
    }
    // Behind the retained log: one notice stands for everything up to now.
    const bool behind = reg->cursor + 1 < oldest;
    int64_t next_cursor = last;
    if (behind) {
      next_cursor = std::max(last, newest);
      if (reg->mask & fnevObjectModified) {
        batch.ids.push_back(pab_id);
        NOTIFICATION n{};
        n.ulEventType = fnevObjectModified;
        n.info.obj.ulObjType = MAPI_ABCONT;
        batch.notes.push_back(n);
      }
    } else {
      for (const ChangeRecord& c : changes) {
        if (c.seq <= reg->cursor || c.event == 0 || !(reg->mask & c.event)) continue;
        if (reg->only_row >= 0 && reg->only_row != c.row) continue;
        batch.ids.push_back(MakeId(c.kind, c.row));
        NOTIFICATION n{};
        n.ulEventType = c.event;
        n.info.obj.ulObjType = ObjectTypeOf(c.kind);
        batch.notes.push_back(n);
      }
    }
    // Pointers into the strings are taken only now that the vector no longer grows.
    std::string parent = pab_id;
    for (size_t i = 0; i < batch.notes.size(); ++i) {
      OBJECT_NOTIFICATION& obj = batch.notes[i].info.obj;
      obj.cbEntryID = ULONG(batch.ids[i].size());
      obj.lpEntryID = reinterpret_cast<LPENTRYID>(batch.ids[i].data());
      const bool is_pab = obj.ulObjType == MAPI_ABCONT;
      obj.cbParentID = is_pab ? 0 : ULONG(parent.size());
      obj.lpParentID = is_pab ? nullptr : reinterpret_cast<LPENTRYID>(parent.data());
    }
    if (!batch.notes.empty() && reg->sink != nullptr)
      reg->sink->OnNotify(ULONG(batch.notes.size()), batch.notes.data());
    {
      std::lock_guard<std::mutex> lock(reg_mutex_);
      reg->cursor = std::max(reg->cursor, next_cursor);
      --reg->in_flight;
    }
    reg_cv_.notify_all();
  }
  // Commits of other processes may wait behind this process's own: a round goes on to them.
  return changes.size() == size_t(kBatchRows) ||
         (counter_seen != nullptr && !all_known && !looked);
}

}  // namespace qarn::wab
