#pragma once
// What the folder walks read from a row of the standard column set and from an opened list.
// Private to the driver: the folder walks and the record walks.

#include <cstring>

#include "../driver/folder_access.h"
#include "../driver/holders.h"
#include "../host/engine.h"
#include "../host/mapi.h"

namespace qarnoe {

// The value in `column` of a row when it holds `tag`, else null. Rows come from the file, so
// the position and the tag are both checked before the value is read.
inline const SPropValue* RowColumn(const SRow& row, ULONG column, ULONG tag) {
  if (row.lpProps == nullptr || column >= row.cValues) return nullptr;
  const SPropValue* value = &row.lpProps[column];
  return value->ulPropTag == tag ? value : nullptr;
}

inline bool IsDistListRow(const SRow& row) {
  const SPropValue* type = RowColumn(row, kColObjectType, PR_OBJECT_TYPE);
  return type != nullptr && type->Value.ul == MAPI_DISTLIST;
}

// The row's PR_ENTRYID as a host identifier. False when the row has none or it does not fit.
bool RowEntryId(const SRow& row, _PB_ENTRY_ID* id);

// The row's display name, or `empty` (a one-byte buffer of the caller's holding "") when the
// column holds an error value or is missing.
char* RowDisplayName(const SRow& row, char* empty);

// Identity of two lists: the whole 260 bytes, count and zero fill included. Identifiers of one
// book share a long prefix, so the count and the last meaningful byte settle most pairs first.
inline bool SameList(const _PB_ENTRY_ID& a, const _PB_ENTRY_ID& b) {
  if (a.cb != b.cb) return false;
  if (a.cb > 0 && a.cb <= sizeof(a.ab) && a.ab[a.cb - 1] != b.ab[a.cb - 1]) return false;
  return std::memcmp(&a, &b, sizeof(_PB_ENTRY_ID)) == 0;
}

// A folder kind no list can store: what a list without a readable kind property reads as.
inline constexpr LONG kNoFolderKind = -1;

// The folder kind property of an opened list; then the list is released and the property array
// freed, in that order. The status of the read is not consulted: a missing property, or a read
// that returns no array at all, gives kNoFolderKind.
LONG ReadFolderKindAndRelease(ComRef<IABContainer>& list, IWABObject* wab);

// How a list of that stored kind is reported: kinds 2 to 7 as stored with kind-known 1, any
// other value as FOLDER_GENERIC with kind-known 0.
struct ReportedKind {
  FOLDERTYPES kind;
  int known;
};
inline ReportedKind KindToReport(LONG stored) {
  if (stored >= FOLDER_KIND2 && stored <= FOLDER_KIND7) {
    return {static_cast<FOLDERTYPES>(stored), 1};
  }
  return {FOLDER_GENERIC, 0};
}

}  // namespace qarnoe
