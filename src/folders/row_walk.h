#pragma once
// The row walk of a folder's deletion: one SeekRow from the beginning and a one-row QueryRows
// per position. (The folder tree reads its lists in batches: list_map.h.)

#include "../driver/holders.h"
#include "../host/mapi.h"

namespace qarnoe {

// SeekRow(BOOKMARK_BEGINNING, 0), GetRowCount (MAPI_W_APPROX_COUNT accepted, the count then
// bounding the walk), SetColumns with the standard column set. S_OK and *count, or the failing
// status.
HRESULT PrepareRowWalk(IMAPITable* table, ULONG* count);

// SeekRow(BOOKMARK_BEGINNING, position), then QueryRows(1). S_OK with exactly one row in
// `row`; MAPI_E_NOT_FOUND when the query returned no row; else the failing status.
HRESULT QueryRowAt(IMAPITable* table, ULONG position, RowSet& row);

}  // namespace qarnoe
