// Book: change notifications, the registrations and the notification thread.
#include "platform/wab/book.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <algorithm>

#include "platform/wab/book_internal.h"
#include "platform/wab/wakeup.h"

namespace qarn::wab {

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
// NOLINTNEXTLINE(performance-unnecessary-value-param): the thread's own references, for its life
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
