// Book: the snapshots that contents tables read (the book's and each list's), and the stored
// positions they are kept by.
#include "platform/wab/book.h"

#include <algorithm>

#include "platform/wab/book_internal.h"

namespace qarn::wab {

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
    const Kind list = Kind::kDistList;
    const HRESULT hr = EntryOfKind(list_row, &list, MAPI_E_OBJECT_DELETED);
    if (hr != S_OK) return hr;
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

}  // namespace qarn::wab
