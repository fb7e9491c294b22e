#pragma once
// vCard 2.1, 3.0 and 4.0 in, vCard 4.0 or 3.0 out. Functions over byte strings: any input is
// read without a crash, and whatever cannot be read is reported with its line.
//
// Properties and the engine fields they fill (phones, e-mail, web and postal addresses are
// placed by their types as builder.h lists):
//   N          NAME (family), SURNAME (given), MIDDLENAME (additional), TITLE (prefix)
//   FN         NAME, only when N gives no name and FN is not the company or another value
//   NICKNAME   SURNOM                  ORG        COMPANY; its units SERVICE
//   TITLE      FUNCTION (ROLE when there is no TITLE)
//   TEL        PHONE(STD), PHONE(H), MOBIL(O), FAX(O), PAGER, ... by type
//   EMAIL      E-MAIL(O), E-MAIL(H)    URL        URL(O), URL(H)
//   ADR        ADDRESS/CITY/REGION/ZIPCODE/COUNTRY (O) or (H)
//   BDAY       ANNIV1 as YYYYMMDD      ANNIVERSARY, X-ANNIVERSARY, X-MS-ANNIVERSARY,
//              X-EVOLUTION-ANNIVERSARY, an itemN.X-ABDATE labelled anniversary: ANNIV2
//   NOTE       NOTES (several NOTEs one per line)
//   CATEGORIES CATEGORY, comma-separated
//   X-SPOUSE, X-MS-SPOUSE, X-EVOLUTION-SPOUSE, SPOUSNAME, RELATED;TYPE=spouse: SPOUSE
//   X-MANAGER, X-MS-MANAGER, X-EVOLUTION-MANAGER, MANNAME: MANAGER (ASSISTANT alike)
//   OFFICE, X-OUTLOOK-OFFICE-LOCATION: PHONE(DIR)    X-CUSTOM1 to 3: USER1 to USER3
//   PHOTO      PHOTO when it is a URI; inline photo data is skipped and reported
//   REV        LASTMODIF ("YYYY/MM/DD, HH:MM:SS")
//   UID        Contact::uid (written back as the card's UID)
//   X-QARN-<keyword> (our own export; "(" written "-", ")" dropped): that field as it is
// A card that is a contact group (KIND:group, X-ADDRESSBOOKSERVER-KIND:group) is no contact:
// it goes to the report's `groups`, with its MEMBERs. Other properties are counted in the
// report's `ignored` and listed with their lines in its `unkept`.

#include <string>
#include <string_view>
#include <vector>

#include "contact.h"

namespace qarnbook::codec {

struct ParseResult {
  std::vector<Contact> contacts;
  ImportReport report;  // report.parsed == contacts.size()
};

// Every card of `bytes` (VCardReader in stream.h reads a file card by card the same way):
// UTF-8 (with or without BOM), UTF-16 LE/BE (with or without BOM),
// or 8-bit text whose values are decoded by their CHARSET, else as UTF-8 when valid, else
// as Windows-1252. Text in a charset we cannot decode (Shift_JIS, ...) is skipped and
// reported property by property.
ParseResult ParseVCard(std::string_view bytes);

enum class VCardVersion { k30, k40 };

// The contacts as vCards: CRLF line ends, lines folded at 75 octets (never inside a UTF-8
// character), text escaped. Fields without a standard property are written as X-QARN-*,
// so that a contact comes back from ParseVCard field for field.
std::string WriteVCard(const std::vector<Contact>& contacts,
                       VCardVersion version = VCardVersion::k40);
// One contact's card, as WriteVCard writes it, appended to *out.
void AppendVCard(const Contact& contact, VCardVersion version, std::string* out);

// A group card, appended to *out: 4.0 KIND:group with MEMBER, or 3.0 with
// X-ADDRESSBOOKSERVER-KIND:group and X-ADDRESSBOOKSERVER-MEMBER (a bare UID), as ParseVCard
// reads both back into ImportReport::groups. `members` are written as given.
void AppendGroupCard(const GroupCard& group, VCardVersion version, std::string* out);

// The name of the X-QARN- property of a field ("E-MAIL(O)" -> "X-QARN-E-MAIL-O").
std::string QarnPropertyName(int field);

}  // namespace qarnbook::codec
