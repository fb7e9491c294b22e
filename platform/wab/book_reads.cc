// Book: entries read one at a time, and the integrity checks of one entry or the whole book.
#include "platform/wab/book.h"

#include <algorithm>

#include "platform/wab/book_internal.h"

namespace qarn::wab {

// ---- Reads ----
HRESULT Book::LoadEntry(int64_t row, Kind kind, std::shared_ptr<const Props>* out) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  HRESULT hr = SyncLocked();
  if (FAILED(hr)) return hr;
  auto it = entries_.find(row);
  if (it != entries_.end()) {
    // A cached row of the other kind answers as if absent, just as a row read from the table does
    // below.
    if (it->second.kind != kind) return MAPI_E_NOT_FOUND;
    *out = it->second.props;
    return S_OK;
  }
  // Misses that walk forward through the rows are an enumeration: read on ahead in one
  // statement (one read transaction) instead of one per entry.
  const bool forward = last_miss_row_ > 0 && row > last_miss_row_ && row - last_miss_row_ <= 4;
  // Gaps of up to 4 rows continue a run: after a last miss at 10, a miss at 11 to 14 is forward,
  // while 10 or 15 starts the count over.
  if (!forward) forward_read_ = 0;
  const bool streamed = forward_read_ > kMaxCachedEntries;
  // With row>=?1 a missing row yields the next one present, even under LIMIT 1, so the loop
  // compares each row with the one asked for.
  Stmt s(this, "SELECT row, kind, props FROM entries WHERE row>=?1 ORDER BY row LIMIT ?2");
  if (!s.ok()) return MAPI_E_CALL_FAILED;
  s.Int(1, row);
  s.Int(2, forward ? kReadAhead : 1);
  int rc;
  HRESULT wanted = MAPI_E_NOT_FOUND;
  // Set before stepping, so a miss that finds nothing still counts. The loop then raises it to the
  // last row read: if that was 40, a miss at 41 continues the run.
  last_miss_row_ = row;
  while ((rc = s.Step()) == SQLITE_ROW) {
    const int64_t r = sqlite3_column_int64(s.get(), 0);
    const int64_t stored_kind = sqlite3_column_int64(s.get(), 1);
    last_miss_row_ = std::max(last_miss_row_, r);
    ++forward_read_;
    const size_t bytes = size_t(sqlite3_column_bytes(s.get(), 2));
    auto props = std::make_shared<Props>();
    const bool valid =
        (stored_kind == int(Kind::kMailUser) || stored_kind == int(Kind::kDistList)) &&
        Decode(sqlite3_column_blob(s.get(), 2), bytes, props.get());
    if (r == row) {
      // Damage is reported for the requested row alone. A damaged row met while reading ahead is
      // not cached, and fails when it is asked for itself.
      if (!valid) {
        wanted = MAPI_E_CORRUPT_DATA;
      } else if (Kind(stored_kind) == kind) {
        wanted = S_OK;
        *out = props;
      }
    }
    if (valid) CacheEntry(r, Kind(stored_kind), std::move(props), bytes, streamed);
  }
  // A failed step outranks an entry already found, so callers must go by the result and not by
  // *out.
  if (rc != SQLITE_DONE) return MapSqlite(rc);
  return wanted;
}

// Takes no lock itself; GetSnapshot calls it with db_mutex_ held. A null kind accepts either kind,
// and the caller picks the code for a missing or mismatched row.
HRESULT Book::EntryOfKind(int64_t row, const Kind* kind, HRESULT absent) {
  Stmt s(this, "SELECT kind FROM entries WHERE row=?1");
  if (!s.ok()) return MAPI_E_CALL_FAILED;
  s.Int(1, row);
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return absent;
  if (rc != SQLITE_ROW) return MapSqlite(rc);
  if (kind != nullptr && sqlite3_column_int64(s.get(), 0) != int(*kind)) return absent;
  return S_OK;
}

// Reads the stored row even when entries_ has it, so a cached copy cannot hide damage on disk.
// *what is written only when the step or the decoding fails.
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

// S_OK means the check reached a verdict, which is in *ok; *first then says what is wrong, or is
// empty.
HRESULT Book::CheckIntegrity(bool* ok, std::string* first) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  *ok = false;
  first->clear();
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA integrity_check(1)", -1, &st, nullptr);
  // A failed prepare keeps its code in rc and so shares the error branch with a failed step.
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
  // Finalizing comes after the row text and error message are copied, and accepts the null left by
  // a failed prepare.
  sqlite3_finalize(st);
  return hr;
}

}  // namespace qarn::wab
