#pragma once
// Constant data of the catalogue and of the named properties, private to src/mapping.

#include "../host/mapi.h"
#include "mapping.h"

namespace qarnoe::catalogue_data {

struct CatalogueRowData {
  UINT label_id;      // string resource of the host's resource library
  ULONG tag;          // a property tag, or the placeholder k of named property k
  bool with_oe5_only; // blank row when the OE5 flag is clear
};

inline constexpr CatalogueRowData kRows[kCatalogueRows] = {
    {33680, PR_DISPLAY_NAME_PREFIX_A, false},
    {33681, PR_GIVEN_NAME_A, false},
    {33682, PR_MIDDLE_NAME_A, false},
    {33683, PR_SURNAME_A, false},
    {33684, 1, true},
    {61693, PR_BIRTHDAY, false},
    {61692, PR_WEDDING_ANNIVERSARY, false},
    {33685, PR_COMPANY_NAME_A, false},
    {33686, PR_BUSINESS_ADDRESS_STREET_A, false},
    {33687, PR_BUSINESS_ADDRESS_POSTAL_CODE_A, false},
    {33688, PR_BUSINESS_ADDRESS_STATE_OR_PROVINCE_A, false},  // 10
    {33689, PR_BUSINESS_ADDRESS_CITY_A, false},
    {33690, PR_BUSINESS_ADDRESS_COUNTRY_A, false},
    {33730, PR_TITLE_A, false},
    {33692, PR_DEPARTMENT_NAME_A, false},
    {33693, PR_EMAIL_ADDRESS_A, false},
    {33697, PR_BUSINESS_HOME_PAGE_A, false},
    {33698, PR_OFFICE_LOCATION_A, false},
    {33722, PR_BUSINESS_TELEPHONE_NUMBER_A, false},
    {33700, PR_BUSINESS_FAX_NUMBER_A, false},
    {61656, 13, true},  // 20
    {33702, 2, true},
    {33703, 3, true},
    {33704, PR_PAGER_TELEPHONE_NUMBER_A, false},
    {33729, 12, true},
    {61657, PR_MOBILE_TELEPHONE_NUMBER_A, false},
    {33705, PR_HOME_ADDRESS_STREET_A, false},
    {33706, PR_HOME_ADDRESS_POSTAL_CODE_A, false},
    {33707, PR_HOME_ADDRESS_CITY_A, false},
    {33708, PR_HOME_ADDRESS_COUNTRY_A, false},
    {33709, PR_HOME_ADDRESS_STATE_OR_PROVINCE_A, false},  // 30
    {33710, PR_HOME_TELEPHONE_NUMBER_A, false},
    {33711, PR_HOME_FAX_NUMBER_A, false},
    {33712, PR_PERSONAL_HOME_PAGE_A, false},
    {33713, 4, true},
    {33714, 5, true},
    {33715, 6, true},
    {33716, 7, true},
    {33717, 8, true},
    {33718, 9, true},
    {33719, 10, true},  // 40
    {33720, 11, true},
    {33721, PR_COMMENT_A, false},
    {33723, PR_ISDN_NUMBER_A, false},
    {33724, PR_OTHER_TELEPHONE_NUMBER_A, false},
    {33725, PR_CAR_TELEPHONE_NUMBER_A, false},
    {33726, PR_RADIO_TELEPHONE_NUMBER_A, false},
    {33727, PR_TELEX_NUMBER_A, false},
    {33728, PR_TTYTDD_PHONE_NUMBER_A, false},
    {33731, PR_NICKNAME_A, false},
    {33734, PR_CALLBACK_TELEPHONE_NUMBER_A, false},  // 50
    {61699, PR_SPOUSE_NAME_A, false},
    {61698, PR_MANAGER_NAME_A, false},
    {33732, PR_ASSISTANT_A, false},
    {61652, 14, true},
    {61653, 15, true},
    {61654, 16, true},
};

// Where a resolved named property goes.
enum NamedTarget : int {
  kToSelectionTag = -1,
  kToRingtonesTag = -2,
  kToCategoryTag = -3,
};

struct NamedPropData {
  ULONG property_set;  // 0: PSETID_Address, 1: the second set
  LONG lid;
  int target;          // a catalogue row, or a NamedTarget
};

inline constexpr int kNamedProps = 19;
inline constexpr NamedPropData kNamed[kNamedProps] = {
    {0, 0x80E8, kToSelectionTag},
    {0, 0x80E9, 4},
    {0, 0x80EA, 21},
    {0, 0x80EB, 22},
    {0, 0x80EC, 34},
    {0, 0x80ED, 35},
    {0, 0x80EE, 36},
    {0, 0x80EF, 37},
    {0, 0x80F0, 38},
    {0, 0x80F1, 39},
    {0, 0x80F2, 40},
    {0, 0x80F3, 41},
    {0, 0x80F4, 24},
    {0, 0x80F5, 20},
    {0, 0x80F6, 54},
    {1, 0x8007, 55},
    {0, 0x80F7, 56},
    {0, 0x80F8, kToRingtonesTag},
    {0, 0x80F9, kToCategoryTag},
};

// Named property k (1 to 16) has its placeholder k in the row it resolves into, and those are
// exactly the rows that only the OE5 flag fills.
constexpr bool NamedRowsAgree() {
  int named_rows = 0;
  for (int k = 1; k <= kNamedCatalogueRows; ++k) {
    const int row = kNamed[k].target;
    if (row < 0 || row >= kCatalogueRows) return false;
    if (kRows[row].tag != static_cast<ULONG>(k) || !kRows[row].with_oe5_only) return false;
  }
  for (const CatalogueRowData& row : kRows) named_rows += row.with_oe5_only ? 1 : 0;
  return named_rows == kNamedCatalogueRows && kNamed[0].target == kToSelectionTag &&
         kNamed[17].target == kToRingtonesTag && kNamed[18].target == kToCategoryTag;
}
static_assert(NamedRowsAgree(), "placeholders and named-property targets must agree");

}  // namespace qarnoe::catalogue_data
