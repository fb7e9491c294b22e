#pragma once
// The engine field table: the host record's 68 text fields (ALIAS, then engine fields 0 to 66),
// each a keyword, a type letter and a length. Constant data; the driver handles every field as
// zero-terminated text and never writes outside a field's bytes.

#include <cstddef>
#include <cstdint>

#include "../host/engine.h"

namespace qarnoe {

#pragma pack(push, 1)
struct EngineFieldRow {
  char keyword[12];  // rows 47 and 51 to 67 padded with spaces to nine characters
  char type;         // 'C' or 'N'
  uint32_t length;   // little-endian
};
#pragma pack(pop)
static_assert(sizeof(EngineFieldRow) == 17, "packed 17-byte rows");

inline constexpr int kTableRows = 68;  // row 0 is ALIAS; row n + 1 is engine field n
extern const EngineFieldRow kEngineFieldTable[kTableRows];

// Engine field numbers the driver names.
enum EngineField : int {
  kFieldTitle = 0,
  kFieldSurname = 1,  // receives the given name under the default mapping
  kFieldMiddleName = 2,
  kFieldName = 3,     // receives the surname under the default mapping
  kFieldCompany = 5,
  kFieldEmailO = 22,
  kFieldNotes = 37,
  kFieldLastModif = 48,
  kFieldRingtones = 49,
  kFieldCategory = 50,
  kFieldAnniv1 = 51,
  kFieldAnniv2 = 52,
};

// Fixed places of the record format.
inline constexpr size_t kOffsetCompany = 694;
inline constexpr size_t kOffsetLastModif = 5778;
inline constexpr size_t kOffsetRingtones = 5826;
inline constexpr size_t kOffsetCategory = 6080;

// Length of engine field n (0 to 66), the length of table row n + 1; 0 for any other n.
uint32_t FieldLength(int field);

// The text rule: at most length - 1 bytes of `text`, cut between two characters of the active
// code page, then a zero byte behind them.
void StoreText(char* place, uint32_t length, const char* text);
// Emptying a field: a zero byte at its first position.
inline void EmptyField(char* place) { place[0] = '\0'; }

// A field's text read with its length as the bound: never past the field, even when the host
// left it without a terminator. The result points into the record; `*size` its length.
const char* FieldText(const char* place, uint32_t length, size_t* size);

}  // namespace qarnoe
