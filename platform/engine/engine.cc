// The host engine's record access, full names and the mail client version.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "src/host/engine.h"

namespace {

#define QARN_FIELD(name) {offsetof(tagRecordDataFile, name), sizeof(tagRecordDataFile::name)}

struct FieldPlace {
  size_t offset;
  size_t length;
};

// Engine fields 0 to 66 in number order; ALIAS, the leading field, has no number.
constexpr FieldPlace kFields[PB_FIELD_COUNT] = {
    QARN_FIELD(TITLE),     QARN_FIELD(SURNAME),   QARN_FIELD(MIDDLENAME), QARN_FIELD(NAME),
    QARN_FIELD(PHOTO),     QARN_FIELD(COMPANY),   QARN_FIELD(ADDRESS_O),  QARN_FIELD(ZIPCODE_O),
    QARN_FIELD(CITY_O),    QARN_FIELD(COUNTRY_O), QARN_FIELD(REGION_O),   QARN_FIELD(FUNCTION),
    QARN_FIELD(SERVICE),   QARN_FIELD(PHONE_STD), QARN_FIELD(PHONE_DIR),  QARN_FIELD(FAX_O),
    QARN_FIELD(MODEM),     QARN_FIELD(NUMPOSTE),  QARN_FIELD(BBS),        QARN_FIELD(EMULATION),
    QARN_FIELD(PAGER),     QARN_FIELD(MOBIL_O),   QARN_FIELD(EMAIL_O),    QARN_FIELD(URL_O),
    QARN_FIELD(ADDRESS_H), QARN_FIELD(ZIPCODE_H), QARN_FIELD(CITY_H),     QARN_FIELD(COUNTRY_H),
    QARN_FIELD(REGION_H),  QARN_FIELD(PHONE_H),   QARN_FIELD(FAX_H),      QARN_FIELD(MOBIL_H),
    QARN_FIELD(EMAIL_H),   QARN_FIELD(URL_H),     QARN_FIELD(USER1),      QARN_FIELD(USER2),
    QARN_FIELD(USER3),     QARN_FIELD(NOTES),     QARN_FIELD(TYPEPREF),   QARN_FIELD(MINITEL),
    QARN_FIELD(NUMSTUTEL), QARN_FIELD(LOGSTUTEL), QARN_FIELD(PASSTUTEL),  QARN_FIELD(DIRSTUTEL),
    QARN_FIELD(PRIVATEID), QARN_FIELD(IPADDRESS), QARN_FIELD(OTHER),      QARN_FIELD(TALKGROUP),
    QARN_FIELD(LASTMODIF), QARN_FIELD(RINGTONES), QARN_FIELD(CATEGORY),   QARN_FIELD(ANNIV1),
    QARN_FIELD(ANNIV2),    QARN_FIELD(SURNOM),    QARN_FIELD(MANAGER),    QARN_FIELD(ASSISTANT),
    QARN_FIELD(SPOUSE),    QARN_FIELD(TELHOME2),  QARN_FIELD(TELCAR),     QARN_FIELD(TELOFF),
    QARN_FIELD(TELOFF2),   QARN_FIELD(RES1),      QARN_FIELD(RES2),       QARN_FIELD(RES3),
    QARN_FIELD(RES4),      QARN_FIELD(RES5),      QARN_FIELD(RES6),
};
#undef QARN_FIELD

// The fields lie end to end behind ALIAS and fill the record exactly.
constexpr bool FieldsAreContiguous() {
  size_t next = sizeof(tagRecordDataFile::ALIAS);
  for (const FieldPlace& f : kFields) {
    if (f.offset != next) return false;
    next += f.length;
  }
  return next == sizeof(tagRecordDataFile);
}
static_assert(FieldsAreContiguous(), "engine fields 0 to 66 fill the record after ALIAS");
static_assert(kFields[0].offset == 24 && kFields[66].offset == 8254, "TITLE first, RES6 last");

constexpr size_t kFullNameSize = 128;

// A field's text, bounded by its length even when the host left no terminator, without
// leading or trailing blanks.
std::string_view FieldPart(const tagRecordDataFile* record, int field) {
  const FieldPlace& f = kFields[field];
  const char* place = reinterpret_cast<const char*>(record) + f.offset;
  std::string_view text(place, strnlen(place, f.length));
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

char* GetRecordFieldOffset(tagRecordDataFile* record, int field) {
  if (record == nullptr || field < 0 || field >= PB_FIELD_COUNT) return nullptr;
  return reinterpret_cast<char*>(record) + kFields[field].offset;
}

// "prefix given middle surname": TITLE, SURNAME (the given name), MIDDLENAME, NAME (the
// surname), one blank between the parts that are not empty, cut to 127 characters.
int GetFullName(tagRecordDataFile* record, char* name, int, int, int, int) {
  if (name == nullptr) return 0;
  name[0] = '\0';
  if (record == nullptr) return 0;
  size_t used = 0;
  for (int field : {0, 1, 2, 3}) {
    const std::string_view part = FieldPart(record, field);
    if (part.empty()) continue;
    if (used > 0 && used < kFullNameSize - 1) name[used++] = ' ';
    const size_t n = QarnCutToCharacters(CP_ACP, part.data(), part.size(), kFullNameSize - 1 - used);
    std::memcpy(name + used, part.data(), n);
    used += n;
  }
  while (used > 0 && name[used - 1] == ' ') --used;  // a cut right after a blank
  name[used] = '\0';
  return static_cast<int>(used);
}

LONG GetOEVersion() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Qarn\\Engine", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return 0;
  }
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  const LONG status = RegQueryValueExA(key, "MailClientVersion", nullptr, &type,
                                       reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return 0;
  return static_cast<LONG>(value);
}
