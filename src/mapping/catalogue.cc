// The address-book field catalogue and the default mapping.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "../driver/outlk_expr_pb_file.h"
#include "../host/afx.h"
#include "catalogue_data.h"
#include "field_table.h"
#include "mapping.h"

namespace {

using qarnoe::catalogue_data::kRows;

// Pairs an engine field number, the index into aMap, with a catalogue row, the value stored there.
struct DefaultEntry {
  int field;
  int row;
  bool with_oe5_only;  // the entry points at a named row, blank without the flag
};

// Read {5, 7, false} as: engine field 5, COMPANY, takes row 7, PR_COMPANY_NAME_A. Field numbers
// not listed, such as 32, 38 and 48 to 50, stay unmapped.
constexpr DefaultEntry kDefaultMapping[] = {
    {0, 0, false},   {1, 1, false},   {2, 2, false},   {3, 3, false},   {4, 4, true},
    {5, 7, false},   {6, 8, false},   {7, 9, false},   {8, 11, false},  {9, 12, false},
    {10, 10, false}, {11, 13, false}, {12, 14, false}, {13, 18, false}, {14, 17, false},
    {15, 19, false}, {16, 21, true},  {17, 22, true},  {18, 48, false}, {19, 24, true},
    {20, 23, false}, {21, 25, false}, {22, 15, false}, {23, 16, false}, {24, 26, false},
    {25, 27, false}, {26, 28, false}, {27, 29, false}, {28, 30, false}, {29, 31, false},
    {30, 32, false}, {31, 20, true},  {33, 33, false}, {34, 39, true},  {35, 40, true},
    {36, 41, true},  {37, 42, false}, {39, 34, true},  {40, 35, true},  {41, 36, true},
    {42, 37, true},  {43, 38, true},  {44, 54, true},  {45, 55, true},  {46, 44, false},
    {47, 56, true},  {51, 5, false},  {52, 6, false},  {53, 49, false}, {56, 51, false},
};

constexpr bool DefaultMappingAgrees() {
  int always = 0;
  int oe5 = 0;
  for (const DefaultEntry& e : kDefaultMapping) {
    // The range test has to come before kRows is indexed with e.row below.
    if (e.field < 0 || e.field >= PB_FIELD_COUNT || e.row < 0 || e.row >= qarnoe::kCatalogueRows)
      return false;
    // An entry depends on the flag exactly when its row does.
    if (e.with_oe5_only != kRows[e.row].with_oe5_only) return false;
    (e.with_oe5_only ? oe5 : always) += 1;
  }
  return always == 34 && oe5 == 16;
}
static_assert(DefaultMappingAgrees(), "34 entries always set, 16 with the OE5 flag");

// Owns a catalogue until it is handed to the object: its rows, then itself.
struct CatalogueDeleter {
  void operator()(_FIELDLIST* catalogue) const {
    // The rows pointer is read out of the catalogue, so the rows go first. It is null until the
    // rows are allocated, and delete[] accepts that.
    delete[] catalogue->lpRows;
    delete catalogue;
  }
};
using CatalogueHolder = std::unique_ptr<_FIELDLIST, CatalogueDeleter>;

constexpr size_t kLabelMax = sizeof(_FIELDLISTROW{}.szLabel) - 1;  // 255 characters

}  // namespace

// Two passes: the first blanks all rows, the second fills those the OE5 flag allows. A skipped row
// thus keeps tag 0, which MappedTag reports like an unmapped field. Named rows get their
// placeholder 1 to 16 here, and UpdateExtendedProperties later replaces it with a real tag.
void COutlkExprPbFile::BuildCatalogue() {
  FreeCatalogue();
  CatalogueHolder catalogue(new _FIELDLIST{});
  catalogue->ulCount = qarnoe::kCatalogueRows;
  catalogue->lpRows = new _FIELDLISTROW[qarnoe::kCatalogueRows];
  for (int r = 0; r < qarnoe::kCatalogueRows; ++r) {
    _FIELDLISTROW& row = catalogue->lpRows[r];
    std::memset(row.szLabel, 0, sizeof(row.szLabel));
    row.ulPropTag = 0;
    row.lReserved = -1;
  }
  std::string label;
  for (int r = 0; r < qarnoe::kCatalogueRows; ++r) {
    if (kRows[r].with_oe5_only && oe5_ == 0) continue;
    _FIELDLISTROW& row = catalogue->lpRows[r];
    // A label that cannot be loaded stays empty; the row keeps its tag.
    AfxLoadString(kRows[r].label_id, label);
    // The limit leaves one byte of szLabel for the zero written below.
    const size_t size = QarnCutToCharacters(CP_ACP, label.data(), label.size(), kLabelMax);
    std::memcpy(row.szLabel, label.data(), size);
    row.szLabel[size] = '\0';
    row.ulPropTag = kRows[r].tag;
  }
  catalogue_ = catalogue.release();
}

void COutlkExprPbFile::FreeCatalogue() {
  // The member is null before the holder deletes anything, so a repeated call finds nothing to
  // free.
  const CatalogueHolder freed(std::exchange(catalogue_, nullptr));
}

void COutlkExprPbFile::DefaultMapping() {
  if (mapping_ == nullptr) return;
  // Clearing first matters: entries skipped below must read as unmapped, not keep an older row.
  std::fill(std::begin(mapping_->aMap), std::end(mapping_->aMap), -1);
  for (const DefaultEntry& e : kDefaultMapping) {
    // Same test as in BuildCatalogue, so no default entry points at a row left blank there.
    // Without the flag 34 fields are mapped, with it 50.
    if (e.with_oe5_only && oe5_ == 0) continue;
    mapping_->aMap[e.field] = e.row;
  }
}

// Hands out the object's own catalogue, not a copy: the pointer is good only until BuildCatalogue
// or FreeCatalogue runs.
LONG COutlkExprPbFile::GetAvailableFields(_FIELDLIST** fields) {
  if (catalogue_ == nullptr || fields == nullptr) return PB_ERROR;
  *fields = catalogue_;
  return PB_OK;
}

LONG COutlkExprPbFile::GetMapping(_MAPTABLE** table, int reset) {
  if (mapping_ == nullptr || table == nullptr) return PB_ERROR;
  // A reset overwrites the shared table in place, so changes the host made through an earlier
  // pointer are lost.
  if (reset != 0) DefaultMapping();
  *table = mapping_;
  return PB_OK;
}
