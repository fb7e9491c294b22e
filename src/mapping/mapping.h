#pragma once
// Reading the mapping table and the catalogue safely: the host owns the table's entries and
// may have written anything into them, so every reader goes through these.

#include "../host/engine.h"

namespace qarnoe {

inline constexpr int kCatalogueRows = 57;
inline constexpr int kNamedCatalogueRows = 16;  // rows holding named properties 1 to 16

// The catalogue row that engine field `field` (0 to 66) is mapped to, or -1 when the field is
// not mapped. An entry outside -1 and 0 to 56, or a field number outside 0 to 66, is unmapped.
inline int MappedRow(const _MAPTABLE* mapping, int field) {
  if (mapping == nullptr || field < 0 || field >= PB_FIELD_COUNT) return -1;
  const LONG row = mapping->aMap[field];
  return row >= 0 && row < kCatalogueRows ? static_cast<int>(row) : -1;
}

// The property tag of catalogue row `row`, or 0 for a row outside the catalogue. A blank row
// answers 0 too; a named row not yet resolved answers its placeholder 1 to 16.
inline ULONG CatalogueTag(const _FIELDLIST* catalogue, int row) {
  if (catalogue == nullptr || catalogue->lpRows == nullptr || row < 0 ||
      static_cast<ULONG>(row) >= catalogue->ulCount || row >= kCatalogueRows) {
    return 0;
  }
  return catalogue->lpRows[row].ulPropTag;
}

// The tag that engine field `field` is read from and written to: 0 when the field is unmapped
// or its row blank.
inline ULONG MappedTag(const _FIELDLIST* catalogue, const _MAPTABLE* mapping, int field) {
  const int row = MappedRow(mapping, field);
  return row < 0 ? 0 : CatalogueTag(catalogue, row);
}

// A placeholder of a named row that has not been resolved: never a property tag.
inline bool IsNamedPlaceholder(ULONG tag) { return tag >= 1 && tag <= kNamedCatalogueRows; }

}  // namespace qarnoe
