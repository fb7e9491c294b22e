// Book: the change log (what other connections committed, applied to the caches) and the
// transactions that write it.
#include "platform/wab/book.h"

#include <algorithm>

#include "platform/common/book_lock.h"
#include "platform/wab/book_internal.h"
#include "platform/wab/wal_check.h"
#include "platform/wab/wakeup.h"

namespace qarn::wab {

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
    streamed_order_.clear();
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
                      size_t bytes, bool streamed) {
  EvictEntry(row);
  entries_.emplace(row, CachedEntry{kind, std::move(props), bytes});
  cached_bytes_ += bytes;
  if (streamed) {
    streamed_order_.push_back(row);
    while (streamed_order_.size() > kStreamedEntries) {
      EvictEntry(streamed_order_.front());
      streamed_order_.pop_front();
    }
  } else {
    entry_order_.push_back(row);
  }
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

}  // namespace qarn::wab
