// Book: saving and deleting entries, list memberships, and named properties.
#include "platform/wab/book.h"

#include <algorithm>

#include "platform/wab/book_internal.h"

namespace qarn::wab {

// ---- Writes ----
namespace {

// The entry as it is to be stored: `stored` with the request's values set and deleted.
Props ApplyChanges(const Props& stored, const SaveRequest& req) {
  // Compares identifiers alone, so two tags with one identifier but different types count as the
  // same property.
  auto by_id = [](const Prop& a, const Prop& b) { return PROP_ID(a.tag) < PROP_ID(b.tag); };
  if (!std::is_sorted(req.sets.begin(), req.sets.end(), by_id) ||
      !std::is_sorted(req.deletes.begin(), req.deletes.end())) {
    // Deletions go before sets, so an identifier named in both ends up set. The merge below
    // agrees, since it tests deletions against the stored values and not against the request's
    // own.
    Props props = stored;
    for (ULONG id : req.deletes) RemoveProp(props, id);
    for (const Prop& p : req.sets) PutProp(props, p);
    return props;
  }
  // All three sorted by identifier (as SaveChanges makes the request): one merge, a set value
  // winning over the stored one, and only the stored values that stay copied.
  Props out;
  out.reserve(stored.size() + req.sets.size() + 2);  // + the two times every save sets
  // This cursor moves forward only, which works because keep() meets the stored identifiers in
  // ascending order. With stored 1, 3, 5, deletes 3 and sets 5, 7: 1 is kept, 3 is dropped, the
  // stored 5 gives way to the new one and 7 is appended, giving 1, 5, 7.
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
    // The sort test lets equal identifiers through, so a request may set one property twice; the
    // later value then replaces the earlier one instead of standing beside it.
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

// Creates the entry when req.row is 0, else changes it, and can put it on a list in the same
// transaction. A failure in either part returns before CommitEntryChanges, so neither part is
// committed alone.
HRESULT Book::Save(const SaveRequest& req, int64_t* row_out,
                   std::shared_ptr<const Props>* merged_out) {
  // Declared before `write`, so that on an early return the transaction object is destroyed while
  // the mutex is still held.
  std::unique_lock<std::mutex> lock(db_mutex_);
  WriteTransaction write(this);
  HRESULT hr = write.status();
  if (FAILED(hr)) return hr;
  std::vector<ChangeRecord> added;
  // Merge onto what is stored now, not onto what the caller opened: another process may
  // have changed other properties of the entry meanwhile, and those stay.
  std::shared_ptr<const Props> stored;
  Kind kind = req.kind;
  // Inside the write transaction the caches have every change up to now applied (BeginWrite
  // synced them), so a cached entry is the stored one.
  auto cached = req.row != 0 ? entries_.find(req.row) : entries_.end();
  if (cached != entries_.end()) {
    // A row that now holds another kind is answered as a deleted entry, the same as in the
    // database path below.
    if (cached->second.kind != req.kind) return MAPI_E_OBJECT_DELETED;
    stored = cached->second.props;
  } else if (req.row != 0) {
    Stmt s(this, "SELECT kind, props FROM entries WHERE row=?1");
    if (!s.ok()) return MAPI_E_CALL_FAILED;
    s.Int(1, req.row);
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return MAPI_E_OBJECT_DELETED;
    if (rc != SQLITE_ROW) return MapSqlite(rc);
    if (sqlite3_column_int64(s.get(), 0) != int(req.kind)) return MAPI_E_OBJECT_DELETED;
    auto decoded = std::make_shared<Props>();
    // SQLite's column pointer lasts only until the statement is stepped again or reset, so the
    // blob is decoded while `s` is still on its row.
    if (!Decode(sqlite3_column_blob(s.get(), 1), size_t(sqlite3_column_bytes(s.get(), 1)),
                decoded.get()))
      return MAPI_E_CORRUPT_DATA;
    stored = std::move(decoded);
  } else {
    stored = std::make_shared<const Props>();
  }
  // A new entry is written even when the request sets nothing. Merely putting an existing entry on
  // a list leaves its row and its modification time alone.
  const bool entry_changed = req.row == 0 || !req.sets.empty() || !req.deletes.empty();
  int64_t row = req.row;
  size_t blob_size = 0;
  std::shared_ptr<Props> merged;
  if (entry_changed) {
    // The merge builds a new object, because `stored` may be the cache's own and shared with
    // readers.
    merged = std::make_shared<Props>(ApplyChanges(*stored, req));
    const int64_t now = NowFiletime();
    // The times are set after the merge, so the request cannot choose them. One `now` serves both,
    // which makes them equal in a new entry.
    if (req.row == 0) SetTime(merged.get(), PR_CREATION_TIME, now);
    SetTime(merged.get(), PR_LAST_MODIFICATION_TIME, now);
    const std::string blob = Encode(*merged);
    // The limit applies to the encoded entry as a whole, so many values that are each acceptable
    // can still add up to a refusal.
    if (blob.size() > kMaxEntryBytes) return MAPI_E_TOO_BIG;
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
    if (!s.ok()) return MAPI_E_CALL_FAILED;
    // FindProp goes by identifier alone, so the type is tested before the value is used. The
    // columns repeat values that are also in the props blob, and a value of another type leaves
    // its column NULL.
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
    // Parameter 4 differs between the two statements: the kind in the INSERT, the row to change in
    // the UPDATE.
    s.Int(4, req.row == 0 ? int64_t(kind) : req.row);
    const int rc = s.Step();
    if (rc != SQLITE_DONE) return MapSqlite(rc);
    // Read before the membership INSERT, which could replace SQLite's last rowid. If the largest
    // present row is 7, row_hwm is 9 and the sequence gives 0, the new row is 10.
    if (req.row == 0) row = sqlite3_last_insert_rowid(db_);
    hr = AddChange(req.row == 0 ? fnevObjectCreated : fnevObjectModified, row, kind, &added);
    if (FAILED(hr)) return hr;
  }
  if (req.add_to_list != 0) {
    {
      const Kind list = Kind::kDistList;
      // The list is checked inside the transaction, after the entry was written; if it is gone or
      // is no list, the new or changed entry is not committed either.
      hr = EntryOfKind(req.add_to_list, &list, MAPI_E_OBJECT_DELETED);
      if (hr != S_OK) return hr;
    }
    bool exists = false;
    {
      Stmt s(this, "SELECT 1 FROM members WHERE list=?1 AND member=?2");
      if (!s.ok()) return MAPI_E_CALL_FAILED;
      s.Int(1, req.add_to_list);
      s.Int(2, row);
      const int rc = s.Step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return MapSqlite(rc);
      exists = rc == SQLITE_ROW;
    }
    // Without replace_membership an existing membership fails the whole save, including property
    // changes already written in this transaction.
    if (exists && !req.replace_membership) return MAPI_E_COLLISION;
    if (!exists) {
      // The change record comes before the INSERT because the membership stores that record's seq,
      // read from added.back() below.
      hr = AddChange(fnevObjectModified, req.add_to_list, Kind::kDistList, &added);
      if (FAILED(hr)) return hr;
      Stmt s(this, "INSERT INTO members(list, member, seq) VALUES(?1, ?2, ?3)");
      if (!s.ok()) return MAPI_E_CALL_FAILED;
      s.Int(1, req.add_to_list);
      s.Int(2, row);
      s.Int(3, added.back().seq);
      const int rc = s.Step();
      if (rc != SQLITE_DONE) return MapSqlite(rc);
    }
  }
  // A request on an existing entry with no sets, no deletes and no list also ends here, without a
  // commit.
  if (added.empty()) {
    // Nothing to write (an existing membership kept by CREATE_REPLACE).
    *row_out = row;
    if (req.row != 0) *merged_out = std::move(stored);
    return S_OK;
  }
  hr = write.CommitEntryChanges(added);
  if (FAILED(hr)) return hr;
  // The cache is updated only once the commit has succeeded, and still under the mutex, so it does
  // not offer properties that were not stored.
  if (entry_changed) CacheEntry(row, kind, merged, blob_size);
  const bool wake = AfterCommitLocked(added);
  lock.unlock();
  if (wake) WakeNotifier();  // unlocked: the thread it wakes goes straight for the book
  *row_out = row;
  // `merged` is null when just a membership was added; the caller then gets the unchanged stored
  // properties.
  if (merged) *merged_out = std::move(merged);
  else *merged_out = std::move(stored);
  return S_OK;
}

// Deletes all the targets or none: a missing entry, or one of another kind, returns before the
// commit and so undoes the earlier targets too.
HRESULT Book::DeleteEntries(const std::vector<std::pair<Kind, int64_t>>& targets) {
  std::unique_lock<std::mutex> lock(db_mutex_);
  WriteTransaction write(this);
  HRESULT hr = write.status();
  if (FAILED(hr)) return hr;
  std::vector<ChangeRecord> added;
  std::vector<int64_t> touched_lists;
  std::vector<int64_t> deleted;
  for (const auto& [kind, row] : targets) {
    // A repeated target must be skipped, since its second lookup would find the row already gone
    // and fail the call.
    if (std::find(deleted.begin(), deleted.end(), row) != deleted.end()) continue;
    {
      const HRESULT found = EntryOfKind(row, &kind, MAPI_E_NOT_FOUND);
      if (found != S_OK) return found;
    }
    {
      // The lists holding the entry are collected first, because the deletes below erase the rows
      // that name them.
      Stmt s(this, "SELECT list FROM members WHERE member=?1 ORDER BY seq");
      if (!s.ok()) return MAPI_E_CALL_FAILED;
      s.Int(1, row);
      int rc;
      while ((rc = s.Step()) == SQLITE_ROW) {
        const int64_t list = sqlite3_column_int64(s.get(), 0);
        if (std::find(touched_lists.begin(), touched_lists.end(), list) == touched_lists.end())
          touched_lists.push_back(list);
      }
      if (rc != SQLITE_DONE) return MapSqlite(rc);
    }
    // The entry goes out of the lists it is on, then its own member rows go, then the entry
    // itself. The members of a deleted list remain as entries.
    for (const char* sql : {"DELETE FROM members WHERE member=?1",
                            "DELETE FROM members WHERE list=?1",
                            "DELETE FROM entries WHERE row=?1"}) {
      Stmt s(this, sql);
      if (!s.ok()) return MAPI_E_CALL_FAILED;
      s.Int(1, row);
      const int rc = s.Step();
      if (rc != SQLITE_DONE) return MapSqlite(rc);
    }
    hr = AddChange(fnevObjectDeleted, row, kind, &added);
    if (FAILED(hr)) return hr;
    deleted.push_back(row);
  }
  if (!deleted.empty()) {
    // The largest row gone: remember it, so that no later entry takes its number.
    const int64_t largest = *std::max_element(deleted.begin(), deleted.end());
    // Runs after the deletes, so max(row) sees the survivors. With rows 3 and 8, deleting 8
    // records 8; deleting 3 instead records nothing, as 8 still holds the numbering up.
    Stmt s(this, "INSERT INTO meta(key, value) SELECT 'row_hwm', ?1"
                 " WHERE ?1 > coalesce((SELECT max(row) FROM entries), 0)"
                 " ON CONFLICT(key) DO UPDATE SET value=max(value, excluded.value)");
    if (!s.ok()) return MAPI_E_CALL_FAILED;
    s.Int(1, largest);
    const int rc = s.Step();
    if (rc != SQLITE_DONE) return MapSqlite(rc);
  }
  // A list that lost a member gets one modified record however many it lost, and none if it was
  // deleted in this call itself.
  for (int64_t list : touched_lists) {
    if (std::find(deleted.begin(), deleted.end(), list) != deleted.end()) continue;
    hr = AddChange(fnevObjectModified, list, Kind::kDistList, &added);
    if (FAILED(hr)) return hr;
  }
  if (added.empty()) {
    return S_OK;
  }
  hr = write.CommitEntryChanges(added);
  if (FAILED(hr)) return hr;
  for (int64_t row : deleted) EvictEntry(row);
  const bool wake = AfterCommitLocked(added);
  lock.unlock();
  if (wake) WakeNotifier();
  return S_OK;
}

// Takes members off one list and leaves their entries in place. A failure part way returns before
// the commit, so the earlier removals do not stand.
HRESULT Book::RemoveMembers(int64_t list_row, const std::vector<int64_t>& members) {
  std::unique_lock<std::mutex> lock(db_mutex_);
  WriteTransaction write(this);
  HRESULT hr = write.status();
  if (FAILED(hr)) return hr;
  hr = EntryOfKind(list_row, nullptr, MAPI_E_OBJECT_DELETED);
  if (hr != S_OK) return hr;
  for (int64_t member : members) {
    Stmt s(this, "DELETE FROM members WHERE list=?1 AND member=?2");
    if (!s.ok()) return MAPI_E_CALL_FAILED;
    s.Int(1, list_row);
    s.Int(2, member);
    const int rc = s.Step();
    if (rc != SQLITE_DONE) return MapSqlite(rc);
    // A repeated identifier in one call is one removal, not a failure.
    if (sqlite3_changes(db_) == 0 &&
        std::count(members.begin(), members.end(), member) == 1)
      return MAPI_E_NOT_FOUND;
  }
  std::vector<ChangeRecord> added;
  // Tested after the list lookup, so an empty request on a missing list still reports the failure.
  if (members.empty()) {
    return S_OK;
  }
  hr = AddChange(fnevObjectModified, list_row, Kind::kDistList, &added);
  if (SUCCEEDED(hr)) hr = write.CommitEntryChanges(added);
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
  // Tries the cache, then the table. An unknown name is no error: it answers S_OK and leaves *id
  // at PROP_ID_NULL, which the callers below test.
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
    // Identifiers are row numbers shifted into the named range: row 1 is MIN_NAMED_PROP_ID, row 2
    // the next. A row outside the range has no identifier.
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
  // Known names are resolved without a write transaction. Without `create`, unknown ones stay
  // PROP_ID_NULL and the call still succeeds.
  if (!missing || !create) return S_OK;
  WriteTransaction write(this);
  HRESULT hr = write.status();
  if (FAILED(hr)) return hr;
  bool made = false;
  for (size_t i = 0; i < names.size(); ++i) {
    if ((*ids)[i] != PROP_ID_NULL) continue;
    // This second lookup also covers a name given twice in one request: the first occurrence
    // inserts it and the next finds that row.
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
  // Commits even when `made` is false, as when another process had added all the missing names
  // first.
  if (SUCCEEDED(hr)) hr = write.Commit();
  if (FAILED(hr)) {
    // Names made in the failed transaction were never stored.
    names_.clear();
    // The ids are reset as a whole, so a failed call hands out no identifier from rows that were
    // not committed.
    ids->assign(names.size(), PROP_ID_NULL);
    return hr;
  }
  AfterCommitLocked(added);
  for (size_t i = 0; i < names.size(); ++i) names_.emplace(names[i], (*ids)[i]);
  return S_OK;
}

}  // namespace qarn::wab
