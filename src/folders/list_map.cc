#include "list_map.h"

#include <cstring>

#include "../driver/folder_access.h"
#include "../driver/holders.h"

namespace qarnoe {
namespace {

// Rows per QueryRows: a few dozen kilobytes of rows at a time, however many lists there are.
constexpr LONG kRowBatch = 256;

// The list rows of a contents table, in table order, each handed to `on_row` (which answers
// false to stop at a row it cannot use: then MAPI_E_CORRUPT_DATA). S_OK, or the failing
// status of SetColumns, Restrict, GetRowCount or QueryRows.
template <typename OnRow>
HRESULT ForEachListRow(IMAPITable* table, IWABObject* wab, OnRow&& on_row) {
  HRESULT hr = table->SetColumns(StandardColumns(), 0);
  if (!Succeeded(hr)) return hr;
  hr = table->Restrict(DistListsOnlyRestriction(), 0);
  if (!Succeeded(hr)) return hr;
  // An exact count spares the query that would find the end; an approximate one bounds
  // nothing, and the rows are read until a query returns none.
  ULONG count = 0;
  hr = table->GetRowCount(0, &count);
  if (!SucceededOr(hr, MAPI_W_APPROX_COUNT)) return hr;
  const bool exact = Succeeded(hr);  // not the approximate-count warning
  for (ULONG read = 0; !exact || read < count;) {
    RowSet rows(wab);
    hr = table->QueryRows(kRowBatch, 0, rows.put());
    if (!Succeeded(hr)) return hr;
    if (!rows || rows->cRows == 0) return S_OK;
    read += rows->cRows;
    for (ULONG i = 0; i < rows->cRows; ++i) {
      // The restriction leaves lists only; a row of another type is passed over all the same.
      if (!IsDistListRow(rows->aRow[i])) continue;
      if (!on_row(rows->aRow[i])) return MAPI_E_CORRUPT_DATA;
    }
  }
  return S_OK;
}

}  // namespace

_PB_ENTRY_ID ListMap::HostId(uint32_t list) const {
  _PB_ENTRY_ID id{};
  const std::string& bytes = lists_[list].id;
  id.cb = static_cast<ULONG>(bytes.size());
  std::memcpy(id.ab, bytes.data(), bytes.size());
  return id;
}

bool ListMap::Intern(const SRow& row, uint32_t* list) {
  const SPropValue* value = RowColumn(row, kColEntryId, PR_ENTRYID);
  if (value == nullptr || value->Value.bin.cb > sizeof(_PB_ENTRY_ID::ab) ||
      (value->Value.bin.cb != 0 && value->Value.bin.lpb == nullptr)) {
    return false;
  }
  const std::string_view id(reinterpret_cast<const char*>(value->Value.bin.lpb),
                            value->Value.bin.cb);
  if (auto found = by_id_.find(id); found != by_id_.end()) {
    *list = found->second;
    return true;
  }
  char empty[1] = "";
  List& added = lists_.emplace_back();
  added.id.assign(id);
  added.name = RowDisplayName(row, empty);
  *list = static_cast<uint32_t>(lists_.size() - 1);
  by_id_.emplace(added.id, *list);
  return true;
}

HRESULT ListMap::Read(IABContainer* book, IWABObject* wab) {
  {
    ComRef<IMAPITable> table;
    HRESULT hr = book->GetContentsTable(0, table.put());
    if (!Succeeded(hr)) return hr;
    if (!table) return MAPI_E_CALL_FAILED;
    hr = ForEachListRow(table.get(), wab, [&](const SRow& row) {
      uint32_t list = 0;
      if (!Intern(row, &list)) return false;
      book_lists_.push_back(list);
      return true;
    });
    if (!Succeeded(hr)) return hr;
  }
  // Members met on the way are appended and read in their turn.
  for (uint32_t list = 0; list < lists_.size(); ++list) ReadList(book, wab, list);
  return S_OK;
}

void ListMap::ReadList(IABContainer* book, IWABObject* wab, uint32_t list) {
  const _PB_ENTRY_ID id = HostId(list);
  ComRef<IABContainer> opened;
  const HRESULT open = OpenByIdIn(book, id, MAPI_MODIFY, opened);
  if (IsGone(open)) {
    lists_[list].opened = Opened::kGone;
    return;
  }
  if (!Succeeded(open)) {
    lists_[list].opened = Opened::kFailed;
    return;
  }

  // A list deleted since it was opened holds no member any more.
  ComRef<IMAPITable> table;
  HRESULT hr = opened->GetContentsTable(0, table.put());
  if (!IsGone(hr)) {
    if (!Succeeded(hr) || !table) {
      lists_[list].members_failed = true;
    } else {
      hr = ForEachListRow(table.get(), wab, [&](const SRow& row) {
        uint32_t member = 0;
        if (!Intern(row, &member)) return false;
        lists_[member].in_a_list = true;
        lists_[list].members.push_back(member);
        return true;
      });
      if (!Succeeded(hr)) lists_[list].members_failed = true;
    }
  }
  table.reset();
  lists_[list].stored_kind = ReadFolderKindAndRelease(opened, wab);
}

}  // namespace qarnoe
