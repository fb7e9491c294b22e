/*
 * Sets up a table once, then fetches single rows by absolute position, with the columns chosen
 * during setup.
 */
#include "row_walk.h"

#include "../driver/folder_access.h"

namespace qarnoe {

HRESULT PrepareRowWalk(IMAPITable* table, ULONG* count) {
  *count = 0;
  HRESULT hr = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
  if (!Succeeded(hr)) return hr;
  // Held here until the columns are set, so a failure leaves *count at 0.
  ULONG rows = 0;
  hr = table->GetRowCount(0, &rows);
  if (!SucceededOr(hr, MAPI_W_APPROX_COUNT)) return hr;
  hr = table->SetColumns(StandardColumns(), 0);
  if (!Succeeded(hr)) return hr;
  *count = rows;
  return S_OK;
}

HRESULT QueryRowAt(IMAPITable* table, ULONG position, RowSet& row) {
  row.reset();
  HRESULT hr = table->SeekRow(BOOKMARK_BEGINNING, static_cast<LONG>(position), nullptr);
  if (!Succeeded(hr)) return hr;
  hr = table->QueryRows(1, 0, row.put());
  if (!Succeeded(hr)) return hr;
  // An approximate count can exceed the rows present, so a position below it may still yield
  // nothing.
  if (!row || row->cRows == 0) return MAPI_E_NOT_FOUND;
  return S_OK;
}

}  // namespace qarnoe
