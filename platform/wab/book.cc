// Book: the book file (its identity, making a new one, the checks before SQLite sees it),
// opening and closing it, and the identifiers of its entries.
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
#include "platform/wab/book_internal.h"

namespace qarn::wab {

// ---- Identity of a book file (see FORMAT.md) ----
namespace {

constexpr uint32_t kApplicationId = QARN_WAB_APPLICATION_ID;
// 2: change-log rows carry the book's stamp.
constexpr uint32_t kUserVersion = QARN_WAB_BOOK_FORMAT;
constexpr uint8_t kIdMagic[4] = {'Q', 'W', 'A', 'B'};
constexpr uint8_t kIdVersion = 1;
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
// What version 1 lacked; added in one transaction on a book's first writable open.
constexpr char kMigrateFrom1[] = "ALTER TABLE changes ADD COLUMN stamp BLOB";


uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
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

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == 0) return "/";
  return path.substr(0, slash);
}



HRESULT RefuseErrno(std::string* why, int err, const std::string& doing) {
  return Refuse(why, FromErrno(err), doing + ": " + ErrnoText(err));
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

// S_OK and *code_page, the code page of the book's text; MAPI_E_UNKNOWN_CPID when it is none
// this library can convert (text of it could reach a program only garbled).
HRESULT ReadCodePage(sqlite3* db, UINT* code_page, std::string* why) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key=?1", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, 1, kCodePageKey, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  int64_t book = kUnrecordedCodePage;
  bool usable = true;
  bool number = true;
  if (rc == SQLITE_ROW) {
    book = sqlite3_column_int64(st, 0);
    number = sqlite3_column_type(st, 0) == SQLITE_INTEGER;
    usable = number && book > 0 && book <= 0xFFFF && IsValidCodePage(static_cast<UINT>(book));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqliteStatus(rc);
  if (!usable) {
    return Refuse(why, MAPI_E_UNKNOWN_CPID,
                  number ? "the book's text is in code page " + std::to_string(book) +
                               ", which this library does not know"
                         : std::string("the book's code page is recorded as no number, so its "
                                       "text cannot be read"));
  }
  *code_page = static_cast<UINT>(book);
  return S_OK;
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
  if (path.back() == '/') {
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
    if (name_max > 0 && path.size() - path.rfind('/') - 1 + 4 > size_t(name_max)) {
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
      if (SUCCEEDED(hr)) hr = ReadCodePage(db_, &code_page_, why);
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
  WriteTransaction write(this);
  HRESULT hr = write.status();
  if (FAILED(hr)) {
    return Refuse(why, hr, "the book cannot be brought to this version's format now: another "
                           "program keeps it locked");
  }
  std::vector<ChangeRecord> added;
  auto fail = [&](HRESULT e) {
    return Refuse(why, e, "the book cannot be brought to this version's format");
  };
  {
    Stmt s(this, "PRAGMA user_version");
    if (!s.ok()) return fail(MAPI_E_CALL_FAILED);
    const int rc = s.Step();
    if (rc != SQLITE_ROW) return fail(MapSqlite(rc));
    if (sqlite3_column_int64(s.get(), 0) >= kUserVersion) {  // another open did it first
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
  hr = write.Commit();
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

}  // namespace qarn::wab
