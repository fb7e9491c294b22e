#pragma once
// One open book of this process: its SQLite connection, identity, caches, snapshots, named
// properties and notification thread. Shared by every object handed out for it (each holds a
// reference); the last object released closes it. All methods are thread-safe.

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/wab/positions.h"
#include "platform/wab/props.h"
#include "src/host/mapi.h"

namespace qarn::wab {

enum class Kind : uint8_t { kPab = 1, kMailUser = 2, kDistList = 3 };
ULONG ObjectTypeOf(Kind kind);

// A write that still finds the book locked after this long fails with MAPI_E_BUSY.
inline constexpr int kBusyTimeoutMs = 5000;
// Change-log rows kept (up to 63 more between trims); a registration further behind gets one
// "book modified" notice.
inline constexpr int64_t kChangeLogRetention = 4096;
// Decoded entries kept per book, by count and by their encoded size.
inline constexpr size_t kMaxCachedEntries = 2048;
inline constexpr size_t kMaxCachedBytes = 32u << 20;
// Rows of list snapshots kept (each list counts one more); past it they start over.
inline constexpr size_t kMaxCachedListRows = size_t{1} << 20;
// Most memberships read in one pass for every list's table at once (Book::GetSnapshot).
inline constexpr size_t kEveryListReadRows = size_t{1} << 18;
// Entries read at once when misses walk forward through the book (an enumeration).
inline constexpr int kReadAhead = 32;
// A forward walk past kMaxCachedEntries entries is longer than the cache: what it reads would
// only push out what the cache holds, each entry gone before the walk comes round again. From
// there on the entries it reads are kept apart, this many at most, the oldest going first.
inline constexpr size_t kStreamedEntries = 4 * kReadAhead;
// A commit stores the book's positions again once the stored ones are this many change-log
// rows behind: a reader then brings them up to date from at most about as many rows.
inline constexpr int64_t kPositionsRefreshRows = 256;
// How often the notification thread looks for commits that came without a wake-up (from a
// program that gives none, or all of them where this process cannot wait for one).
inline constexpr int kPollIntervalMs = 200;
// While flushes are deferred (flush.h), how often at most a commit wakes the notification
// thread.
inline constexpr int kDeferredWakeMs = 10;

inline constexpr size_t kEntryIdSize = 34;

// One row of a contents table: what every table can answer without reading the entry.
struct SnapshotRow {
  int64_t row = 0;
  Kind kind = Kind::kMailUser;
  bool has_name = false;
  bool has_folder_type = false;
  LONG folder_type = 0;
  std::string name;
};

// The rows of one part of a snapshot, immutable once read, shared between snapshots until
// one changes it.
struct SnapshotChunk {
  std::vector<SnapshotRow> rows;
  std::vector<uint32_t> mail_users;  // positions in rows
  std::vector<uint32_t> dist_lists;
  void Index();
};

// The rows of a container at one moment, shared by every table made while the book has not
// changed. A list's snapshot holds its members in order, read at once in parts of 1024. The
// book's holds its entries in row order, one part per span of row numbers (positions.h),
// counted by its Positions; a part is read only when a table reaches one of its rows, and
// every part is read when the book changes while a table holds the snapshot, so that the
// table keeps the rows of its moment. Positions of each view (all rows, mail users, lists)
// are found through prefix counts over the parts in O(log parts). Read and filled in only
// under the book's lock: Book::SnapshotRows and Book::SnapshotCount.
struct Snapshot {
  enum class View { kAll, kMailUsers, kDistLists };
  struct Part {
    int64_t span = 0;        // the book's: the span of row numbers it covers
    uint32_t count[3] = {};  // its rows in each view
    std::shared_ptr<const SnapshotChunk> chunk;  // null while not read
  };
  std::vector<Part> parts;
  std::vector<size_t> prefix[3];  // per view: rows before each part, then the total
  int64_t seq = 0;                // the change log up to here is in it (the book's snapshot)
  bool by_span = false;           // the book's snapshot
  Positions positions;            // the book's: what its parts count
  size_t unread = 0;              // parts not read yet
  // Lists of the book read by themselves, for the list view of a part not read.
  std::map<int64_t, std::shared_ptr<const SnapshotRow>> lone_lists;

  void Index();  // prefix and unread from the parts
  size_t Count(View v) const { return prefix[int(v)].empty() ? 0 : prefix[int(v)].back(); }
  // The part holding position i (< Count(v)) of view v, and i's place among its rows of v.
  std::pair<size_t, size_t> Locate(View v, size_t i) const;
};

struct NameKey {
  GUID guid{};
  ULONG kind = MNID_ID;
  LONG lid = 0;
  std::string name;  // MNID_STRING: the wide characters as 32-bit little-endian units
  bool operator==(const NameKey& o) const {
    return guid == o.guid && kind == o.kind && lid == o.lid && name == o.name;
  }
};
struct NameKeyHash {
  size_t operator()(const NameKey& k) const;
};

struct SaveRequest {
  int64_t row = 0;  // 0: a new entry
  Kind kind = Kind::kMailUser;
  std::vector<Prop> sets;
  std::vector<ULONG> deletes;  // property identifiers
  int64_t add_to_list = 0;     // a list the entry joins in the same transaction, or 0
  bool replace_membership = false;
};

// A file's identity (device, inode): every open of one file in a process shares its book.
// A file's identity: the device and the inode; on Windows, where st_ino is 0, the volume and
// the file index.
using FileKey = std::pair<uint64_t, uint64_t>;
// The key of the file `st` was stat'ed from, through its name or a descriptor of it.
FileKey KeyOfFile(const char* path, const struct stat& st);
FileKey KeyOfFile(int fd, const struct stat& st);

// kUse: as WABOpen, shared with every other open of the file in this process, a missing file
// made into a new book. kCheck: reading only and never changing a byte of the book, its -wal
// or -shm (a book of its own unless the file is open here already; never made).
enum class OpenMode { kUse, kCheck };

struct ChangeRecord {
  int64_t seq;
  ULONG event;
  int64_t row;
  Kind kind;
};

class Book {
 public:
  // S_OK and the book (shared with earlier opens of the same file in this process), or a
  // failure with the file unchanged and, when `why` is given, its cause in one line of
  // English: MAPI_E_INVALID_PARAMETER (empty name, a folder, a FIFO, device or socket),
  // MAPI_E_CORRUPT_DATA (not a book: empty, damaged, foreign), MAPI_E_VERSION (newer book),
  // MAPI_E_COLLISION (creating while a -wal or -shm exists; a -wal beside the book that is
  // not its own), MAPI_E_NO_ACCESS, MAPI_E_NOT_FOUND, MAPI_E_NOT_ENOUGH_RESOURCES (too many
  // open files), MAPI_E_NOT_ENOUGH_DISK, MAPI_E_BUSY, MAPI_E_DISK_ERROR.
  static HRESULT Open(const char* name, OpenMode mode, std::shared_ptr<Book>* out,
                      std::string* why);
  static HRESULT Open(const char* name, std::shared_ptr<Book>* out) {
    return Open(name, OpenMode::kUse, out, nullptr);
  }
  ~Book();
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  bool read_only() const { return read_only_; }
  // What WABOpen makes of the file: for a book a check opened, whether it would be read-only.
  bool opens_read_only() const { return opens_read_only_; }
  const std::string& path() const { return path_; }
  // The code page of the book's 8-bit text (text_convert.h converts it for the program).
  UINT code_page() const { return code_page_; }

  std::string MakeId(Kind kind, int64_t row) const;
  // The same kEntryIdSize bytes written at out.
  void WriteId(Kind kind, int64_t row, void* out) const;
  // S_OK with kind and row; MAPI_E_INVALID_ENTRYID for a malformed identifier,
  // MAPI_E_UNKNOWN_ENTRYID for one of another book.
  HRESULT ParseId(ULONG cb, const void* id, Kind* kind, int64_t* row) const;

  // The entry's stored properties as committed; MAPI_E_NOT_FOUND when no such entry (or of
  // another kind), MAPI_E_CORRUPT_DATA when its row does not decode.
  HRESULT LoadEntry(int64_t row, Kind kind, std::shared_ptr<const Props>* out);
  // list_row 0: the book's entries in creation order; else the list's members in order.
  // MAPI_E_OBJECT_DELETED when the list no longer exists.
  HRESULT GetSnapshot(int64_t list_row, std::shared_ptr<Snapshot>* out);
  // Appends the rows at positions [first, first + n) of view v of snap (fewer past its end)
  // to *rows, reading the parts they lie in when they have not been read yet; each row stays
  // valid while what it appends to *keep lives. A failure reading the book leaves *rows as far
  // as it came.
  HRESULT SnapshotRows(Snapshot& snap, Snapshot::View v, size_t first, size_t n,
                       std::vector<const SnapshotRow*>* rows,
                       std::vector<std::shared_ptr<const void>>* keep);
  // The rows of view v of snap: fixed from the first row read on, unless reading its parts
  // showed that what the book had counted was wrong (the counts then come from the rows).
  size_t SnapshotCount(const Snapshot& snap, Snapshot::View v);

  // Commits the request in one transaction; on success *row is the entry's row and *merged
  // its properties as stored. MAPI_E_OBJECT_DELETED when the entry or list went away,
  // MAPI_E_COLLISION for an existing membership without replace, MAPI_E_BUSY when the book
  // stayed locked, MAPI_E_TOO_BIG when the encoded entry would pass kMaxEntryBytes; nothing
  // is written on failure.
  HRESULT Save(const SaveRequest& req, int64_t* row, std::shared_ptr<const Props>* merged);
  // Deletes the entries and every membership of or in them; all or nothing
  // (MAPI_E_NOT_FOUND when one does not exist).
  HRESULT DeleteEntries(const std::vector<std::pair<Kind, int64_t>>& entries);
  // Removes memberships of the list; all or nothing.
  HRESULT RemoveMembers(int64_t list_row, const std::vector<int64_t>& members);
  // One property identifier per name (PROP_ID_NULL for an unknown name without create).
  HRESULT ResolveNames(const std::vector<NameKey>& names, bool create, std::vector<ULONG>* ids);

  HRESULT Advise(Kind kind, int64_t row, ULONG mask, IMAPIAdviseSink* sink, ULONG* connection);
  HRESULT Unadvise(ULONG connection);

  // The entry as stored, read again and decoded: S_OK, MAPI_E_NOT_FOUND (gone, or of another
  // kind), MAPI_E_CORRUPT_DATA with *what saying what is wrong with it, or another status
  // when the file cannot be read.
  HRESULT CheckEntry(int64_t row, Kind kind, std::string* what);
  // SQLite's integrity check of the whole file: *ok, and the first problem found.
  HRESULT CheckIntegrity(bool* ok, std::string* first);

  // Ends every registration (releasing the sinks) and stops the notification thread; called
  // when the last object of the book goes. A later Advise starts the thread again.
  void Shutdown();

  // How this process's commits reach the disk, for every book (flush.h): synced as each
  // commits (the default), or deferred to a flush. Takes effect at each book's next write.
  static void DeferFlushes(bool defer);
  // The books open in this process for use (not the checks' own).
  static std::vector<std::shared_ptr<Book>> InUse();
  // Syncs the -wal when a commit since the last flush is not on disk yet. S_OK, or the status
  // of a failed sync, which every later flush of this book answers too.
  HRESULT Flush();

  // A spare descriptor of this file that must stay open while the connection lives (closing
  // it would drop SQLite's POSIX locks of this process).
  void KeepDescriptor(int fd);

 private:
  struct Registration;
  struct ThreadControl;
  class Stmt;

  // What an open found out before SQLite sees the file.
  struct OpenPlan {
    OpenMode mode = OpenMode::kUse;
    bool read_only = false;        // this book never writes
    bool opens_read_only = false;  // WABOpen's book would not
    bool folder_writable = false;
    bool live = false;             // another open of the file holds the book
    bool wal_to_apply = false;     // a leftover -wal of this book whose frames change it
    std::string journal;           // where SQLite keeps the -wal and -shm: path + "-wal"
  };

  Book() = default;
  HRESULT Init(const std::string& path, int fd, const OpenPlan& plan, std::string* why);
  HRESULT Migrate(std::string* why);
  HRESULT RefuseSqlite(int rc, std::string* why) const;
  sqlite3_stmt* Prepare(const char* sql);
  HRESULT SyncLocked();
  HRESULT SyncDataVersionLocked();
  HRESULT ProcessChangesLocked();
  HRESULT BeginWrite();
  HRESULT Commit();
  HRESULT SyncWalLocked();
  void Rollback();
  HRESULT AddChange(ULONG event, int64_t row, Kind kind, std::vector<ChangeRecord>* added);
  HRESULT TrimChangeLog(int64_t last_seq);
  // `streamed`: read by a walk longer than the cache (kStreamedEntries).
  void CacheEntry(int64_t row, Kind kind, std::shared_ptr<const Props> props, size_t bytes,
                  bool streamed = false);
  void EvictEntry(int64_t row);
  bool AfterCommitLocked(const std::vector<ChangeRecord>& added);
  void WakeOtherProcessesLocked();
  void WakeNotifier();
  void StartNotifierLocked();
  static void NotifierMain(std::weak_ptr<Book> weak, std::shared_ptr<ThreadControl> control);
  bool DeliverOnce(const uint32_t* counter_seen);
  HRESULT MapSqlite(int rc) const;
  // S_OK when the entry at `row` exists and, with `kind`, is of that kind; `absent` when not
  // (the caller's status for an entry gone or of another kind). Inside the caller's
  // transaction, with db_mutex_ held.
  HRESULT EntryOfKind(int64_t row, const Kind* kind, HRESULT absent);

  friend class BookRef;
  std::atomic<int> objects_{0};

  std::string path_;
  std::string journal_;    // the -wal is journal_ + "-wal" (a symbolic link's target)
  std::string book_id_;    // 16 random bytes
  std::string stamp_key_;  // of the change-log stamps (wal_check.h)
  uint32_t version_ = 0;   // user_version
  UINT code_page_ = 1252;  // of the book's text (meta 'code_page')
  bool read_only_ = false;
  bool opens_read_only_ = false;
  FileKey key_{};
  bool counted_ = false;   // its descriptors go through the process's registry
  int lock_fd_ = -1;
  std::vector<int> spare_fds_;
  std::weak_ptr<Book> self_;

  void MapWalIndex();

  // The WAL-index header of the -shm file SQLite shares between processes: every commit of
  // any process changes it, so an unchanged header means an unchanged book.
  int shm_fd_ = -1;
  const uint8_t* shm_ = nullptr;
  size_t shm_size_ = 0;

  static constexpr size_t kWalHeaderBytes = 48;
  static constexpr int kAutoCheckpointFrames = 1000;  // SQLite's default
  bool ReadWalHeaders(uint8_t* out) const;
  static int AfterCommitHook(void* self, sqlite3* db, const char* name, int frames);

  // Wake-ups (wakeup.h): the commit counter of the mapped WAL index is the word every process
  // of the book waits on, and a commit of this process wakes them all.
  bool wakeups_ = false;
  const uint32_t* CommitCounter() const;
  // kKnownChange | the commit counter of shm_seen_, once every change-log row up to that state
  // is among the recent rows; 0 while unknown. Lets the thread tell, without the book, that
  // nothing but what it holds has been committed.
  static constexpr uint64_t kKnownChange = uint64_t{1} << 32;
  std::atomic<uint64_t> known_change_{0};
  void PublishKnownLocked();

  std::mutex db_mutex_;  // guards everything below up to the registrations
  uint8_t shm_seen_[kWalHeaderBytes] = {};
  bool shm_seen_valid_ = false;
  uint32_t write_change_ = 0;  // the index's commit counter when the write lock was taken
  bool write_change_valid_ = false;
  bool sync_deferred_ = false;     // the connection commits with synchronous=NORMAL
  bool unflushed_ = false;         // a commit since the last sync of the -wal is not on disk
  HRESULT flush_failure_ = S_OK;   // a sync of deferred commits failed: they may be lost
  std::chrono::steady_clock::time_point last_wake_{};  // of the notifier, by a deferred commit
  bool wake_owed_ = false;  // committed changes whose wake-up of other processes is still due
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
  int64_t data_version_ = -1;
  int64_t seen_seq_ = 0;  // change-log rows up to here have been applied to the caches
  // The newest change-log rows as this process has seen them (its own commits and those it
  // read): every row with a seq in (recent_base_, seen_seq_]. Written under db_mutex_ and
  // log_mutex_, read under log_mutex_ alone: the notification thread hands this process's
  // changes out without taking the book from a writer.
  std::mutex log_mutex_;
  std::deque<ChangeRecord> recent_;
  int64_t recent_base_ = 0;
  void RememberChangeLocked(const ChangeRecord& c);
  bool RecentChanges(int64_t after, size_t most, std::vector<ChangeRecord>* out,
                     int64_t* oldest, int64_t* newest);
  uint64_t generation_ = 0;
  struct CachedEntry {
    Kind kind;
    std::shared_ptr<const Props> props;
    size_t bytes;
  };
  std::unordered_map<int64_t, CachedEntry> entries_;
  size_t cached_bytes_ = 0;
  int64_t last_miss_row_ = 0;
  size_t forward_read_ = 0;  // entries read by the forward walk of the misses so far
  std::deque<int64_t> entry_order_;
  std::deque<int64_t> streamed_order_;
  uint64_t snapshot_generation_ = 0;
  std::unordered_map<int64_t, std::shared_ptr<Snapshot>> snapshots_;  // lists
  size_t snapshot_rows_ = 0;  // rows of the lists' snapshots, each counted one more
  int list_misses_ = 0;       // lists' snapshots read since the book last changed
  std::shared_ptr<Snapshot> book_snapshot_;
  uint64_t book_snapshot_generation_ = 0;
  class ReadTransaction;
  class WriteTransaction;
  HRESULT LogBoundsLocked(int64_t* oldest, int64_t* newest);
  HRESULT ChangesAfterLocked(int64_t after, std::vector<ChangeRecord>* out);
  HRESULT ScanBookLocked(std::vector<SnapshotRow>* rows);
  HRESULT BuildBookSnapshotLocked(std::shared_ptr<Snapshot>* out);
  HRESULT OpenBookSnapshotLocked(std::shared_ptr<Snapshot>* out);
  HRESULT UpdateBookSnapshotLocked(const Snapshot& old, std::shared_ptr<Snapshot>* out);
  HRESULT ReadPartsLocked(Snapshot& snap, size_t first, size_t count);
  HRESULT ReadLoneListLocked(Snapshot& snap, int64_t row, const SnapshotRow** out);
  HRESULT CompleteBookSnapshotLocked(Snapshot& snap);
  void KeepSharedSnapshotLocked();
  void ReadEveryListSnapshotLocked();
  void KeepListSnapshotLocked(int64_t list_row, std::vector<SnapshotRow>&& rows);
  // The stored positions (FORMAT.md, "Positions"): seq of the row this process last read or
  // wrote (-1: not known), and whether reading parts showed the counts to be wrong.
  int64_t stored_positions_seq_ = -1;
  bool stored_positions_wrong_ = false;
  HRESULT RefreshStoredPositionsLocked(const std::vector<ChangeRecord>& added);
  std::unordered_map<NameKey, ULONG, NameKeyHash> names_;

  std::mutex reg_mutex_;
  std::condition_variable reg_cv_;
  std::vector<std::shared_ptr<Registration>> regs_;
  ULONG next_connection_ = 1;
  std::shared_ptr<ThreadControl> control_;
  std::thread notifier_;
};

// What every object handed out holds: the book, counted as one of its objects. The last one
// to go shuts the book's thread down at once; the memory goes with the last reference.
class BookRef {
 public:
  explicit BookRef(std::shared_ptr<Book> book) : book_(std::move(book)) {
    book_->objects_.fetch_add(1, std::memory_order_relaxed);
  }
  BookRef(const BookRef& other) : BookRef(other.book_) {}
  BookRef& operator=(const BookRef&) = delete;
  ~BookRef() {
    if (book_->objects_.fetch_sub(1, std::memory_order_acq_rel) == 1) book_->Shutdown();
  }
  Book* operator->() const { return book_.get(); }
  Book& operator*() const { return *book_; }

 private:
  std::shared_ptr<Book> book_;
};

}  // namespace qarn::wab
