// The engine field table and the text rule of the host record.
#include "field_table.h"

#include <cstring>

namespace qarnoe {

// Rows 47 and 51 to 67 carry their keyword padded with spaces to nine characters, as the
// engine's own table has them; the bytes behind every terminator are zero.
constexpr EngineFieldRow kEngineFieldTable[kTableRows] = {
    {"ALIAS", 'C', 24},       {"TITLE", 'C', 32},       {"SURNAME", 'C', 128},
    {"MIDDLENAME", 'C', 128}, {"NAME", 'C', 128},       {"PHOTO", 'C', 254},
    {"COMPANY", 'C', 128},    {"ADDRESS(O)", 'C', 128}, {"ZIPCODE(O)", 'C', 128},
    {"CITY(O)", 'C', 128},    {"COUNTRY(O)", 'C', 128}, {"REGION(O)", 'C', 128},
    {"FUNCTION", 'C', 128},   {"SERVICE", 'C', 128},    {"PHONE(STD)", 'C', 128},
    {"PHONE(DIR)", 'C', 128}, {"FAX(O)", 'C', 128},     {"MODEM", 'C', 128},
    {"NUMPOSTE", 'C', 128},   {"BBS", 'C', 128},        {"EMULATION", 'N', 4},
    {"PAGER", 'C', 128},      {"MOBIL(O)", 'C', 128},   {"E-MAIL(O)", 'C', 254},
    {"URL(O)", 'C', 254},     {"ADDRESS(H)", 'C', 128}, {"ZIPCODE(H)", 'C', 128},
    {"CITY(H)", 'C', 128},    {"COUNTRY(H)", 'C', 128}, {"REGION(H)", 'C', 128},
    {"PHONE(H)", 'C', 128},   {"FAX(H)", 'C', 128},     {"MOBIL(H)", 'C', 128},
    {"E-MAIL(H)", 'C', 254},  {"URL(H)", 'C', 254},     {"USER1", 'C', 24},
    {"USER2", 'C', 24},       {"USER3", 'C', 24},       {"NOTES", 'C', 254},
    {"TYPEPREF", 'N', 2},     {"MINITEL", 'C', 48},     {"NUMSTUTEL", 'C', 48},
    {"LOGSTUTEL", 'C', 32},   {"PASSTUTEL", 'C', 32},   {"DIRSTUTEL", 'C', 72},
    {"PRIVATEID", 'C', 128},  {"IPADDRESS", 'C', 48},   {"OTHER    ", 'C', 128},
    {"TALKGROUP", 'C', 128},  {"LASTMODIF", 'C', 48},   {"RINGTONES", 'C', 254},
    {"CATEGORY ", 'C', 254},  {"ANNIV1   ", 'C', 128},  {"ANNIV2   ", 'C', 128},
    {"SURNOM   ", 'C', 128},  {"MANAGER  ", 'C', 128},  {"ASSISTANT", 'C', 128},
    {"SPOUSE   ", 'C', 128},  {"TELHOME2 ", 'C', 128},  {"TELCAR   ", 'C', 128},
    {"TELOFF   ", 'C', 128},  {"TELOFF2  ", 'C', 128},  {"RES1     ", 'C', 128},
    {"RES2     ", 'C', 128},  {"RES3     ", 'C', 128},  {"RES4     ", 'C', 128},
    {"RES5     ", 'C', 128},  {"RES6     ", 'C', 128},
};

namespace {

// Offset of table row `row` in the record: the lengths of the rows before it.
constexpr size_t RowOffset(int row) {
  // Summing lengths works because the record has no gaps between fields. RowOffset(2) is 24 + 32 =
  // 56, and RowOffset(kTableRows) is the size of the whole record.
  size_t offset = 0;
  for (int r = 0; r < row; ++r) offset += kEngineFieldTable[r].length;
  return offset;
}

// The table and the host's record declaration must describe the same bytes.
static_assert(RowOffset(kTableRows) == sizeof(tagRecordDataFile), "68 fields fill the record");
// Engine field n sits in table row n + 1, because row 0 is ALIAS; hence the + 1 in the checks
// below.
static_assert(RowOffset(1) == offsetof(tagRecordDataFile, TITLE), "field 0 is TITLE");
// Six rows come before COMPANY: 24 + 32 + 3 * 128 + 254 = 694.
static_assert(RowOffset(kFieldCompany + 1) == kOffsetCompany, "COMPANY at 694");
static_assert(RowOffset(kFieldCompany + 1) == offsetof(tagRecordDataFile, COMPANY));
static_assert(RowOffset(kFieldNotes + 1) == offsetof(tagRecordDataFile, NOTES));
// The three fixed offsets from here on follow each other: 5778 + 48 = 5826 for RINGTONES, and 5826
// + 254 = 6080 for CATEGORY. Changing the length of an earlier row breaks the build here.
static_assert(RowOffset(kFieldLastModif + 1) == kOffsetLastModif, "LASTMODIF at 5778");
static_assert(RowOffset(kFieldLastModif + 1) == offsetof(tagRecordDataFile, LASTMODIF));
static_assert(RowOffset(kFieldRingtones + 1) == kOffsetRingtones, "RINGTONES at 5826");
static_assert(RowOffset(kFieldRingtones + 1) == offsetof(tagRecordDataFile, RINGTONES));
static_assert(RowOffset(kFieldCategory + 1) == kOffsetCategory, "CATEGORY at 6080");
static_assert(RowOffset(kFieldCategory + 1) == offsetof(tagRecordDataFile, CATEGORY));
static_assert(RowOffset(kFieldAnniv1 + 1) == offsetof(tagRecordDataFile, ANNIV1));
static_assert(RowOffset(67) == offsetof(tagRecordDataFile, RES6), "field 66 is RES6");
static_assert(kEngineFieldTable[kFieldSurname + 1].length == 128 &&
                  kEngineFieldTable[kFieldName + 1].length == 128 &&
                  kEngineFieldTable[kFieldNotes + 1].length == 254,
              "lengths the display-name split and the notes test use by name");

}  // namespace

// A field number of -1 gives 0, not the length of ALIAS, although row 0 exists. StoreText does
// nothing for a length of 0, so an unknown field number passed on this way writes nothing.
uint32_t FieldLength(int field) {
  if (field < 0 || field >= PB_FIELD_COUNT) return 0;
  return kEngineFieldTable[field + 1].length;
}

void StoreText(char* place, uint32_t length, const char* text) {
  // A length of 0 must stop here: length - 1 is unsigned and would wrap to a huge limit.
  if (place == nullptr || length == 0) return;
  // strnlen stops at the field length, so a long text is not scanned to its end. With length 24
  // and 30 single-byte characters, it reports 24, the cut gives 23, and the zero goes to
  // place[23]. If a two-byte character covered bytes 22 and 23, the cut would fall at 22. A null
  // text counts as empty.
  const size_t size =
      text == nullptr ? 0 : QarnCutToCharacters(CP_ACP, text, strnlen(text, length), length - 1);
  // Skipped for size 0 because text may then be null, which memcpy must not be given. Bytes behind
  // the new terminator keep their old content, so readers have to stop at the first zero.
  if (size > 0) std::memcpy(place, text, size);
  place[size] = '\0';
}

// A 24-byte field without any zero yields size 24, and the returned pointer is then not a
// terminated string: use the size, not strlen. A null place gives size 0 and returns null.
const char* FieldText(const char* place, uint32_t length, size_t* size) {
  const size_t n = place == nullptr ? 0 : strnlen(place, length);
  // Callers that need only the pointer may pass null for size.
  if (size != nullptr) *size = n;
  return place;
}

}  // namespace qarnoe
