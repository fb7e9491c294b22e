#pragma once
// The contact that import and export work on: the engine's 67 numbered fields as UTF-8 text,
// addressed by engine field number or keyword, with the whole notes text in the NOTES field.
// Conversion to and from the host record (Windows-1252, fixed lengths) lives here too, so that
// the import and export commands only move Contacts between the codecs and the driver.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/host/engine.h"
#include "tools/qarnbook/codec/charset.h"

namespace qarnbook::codec {

inline constexpr int kFieldCount = PB_FIELD_COUNT;  // engine fields 0 to 66

// Engine field numbers the codecs name (the engine's own numbering).
enum Field : int {
  kTitle = 0, kSurname = 1 /* given name */, kMiddleName = 2, kName = 3 /* surname */,
  kPhoto = 4, kCompany = 5, kAddressO = 6, kZipcodeO = 7, kCityO = 8, kCountryO = 9,
  kRegionO = 10, kFunction = 11, kService = 12, kPhoneStd = 13, kPhoneDir = 14, kFaxO = 15,
  kModem = 16, kNumposte = 17, kBbs = 18, kEmulation = 19, kPager = 20, kMobilO = 21,
  kEmailO = 22, kUrlO = 23, kAddressH = 24, kZipcodeH = 25, kCityH = 26, kCountryH = 27,
  kRegionH = 28, kPhoneH = 29, kFaxH = 30, kMobilH = 31, kEmailH = 32, kUrlH = 33,
  kUser1 = 34, kUser2 = 35, kUser3 = 36, kNotes = 37, kTypePref = 38, kOther = 46,
  kLastModif = 48, kRingtones = 49, kCategory = 50, kAnniv1 = 51, kAnniv2 = 52, kSurnom = 53,
  kManager = 54, kAssistant = 55, kSpouse = 56, kTelHome2 = 57, kTelCar = 58, kTelOff = 59,
  kTelOff2 = 60,
};

// A set of engine fields: those a book keeps (its mapping, and the fields the driver stores at
// fixed places), for the readers to place values in.
using FieldSet = std::bitset<kFieldCount>;
inline FieldSet AllFields() { return FieldSet().set(); }

// The engine's keyword of field n (0 to 66), without the table's padding; "" for another n.
std::string_view FieldKeyword(int field);
// The byte length of field n in the host record, terminator included; 0 for another n.
uint32_t FieldLength(int field);
// The field named by `keyword`, case-insensitive, surrounding blanks ignored; -1 if none.
int FieldByKeyword(std::string_view keyword);

// One contact. Values are UTF-8 with line breaks as "\n"; an empty value is an empty field.
// The NOTES value is the whole notes text, however long: the record's NOTES field gets its
// beginning and the driver's notes text the whole.
struct Contact {
  std::array<std::string, kFieldCount> fields;
  int line = 0;  // line of the source file where the contact began; 0 when it has none
  // The card's UID as the file gives it (a vCard's UID property; "urn:uuid:..." or bare), ""
  // for none; export writes it as the card's UID, and group cards name their members by it.
  std::string uid;
  // The folders a CSV row names (its folders column), each a path of UTF-8 names below the
  // folder the file was exported from; the contact is a member of each.
  std::vector<std::vector<std::string>> folders;

  std::string& operator[](int field) { return fields[static_cast<size_t>(field)]; }
  const std::string& operator[](int field) const { return fields[static_cast<size_t>(field)]; }
  bool Empty() const;
  bool operator==(const Contact& other) const { return fields == other.fields; }
};

// What happened to one line, property, field or contact of an import or export.
struct Issue {
  int line = 0;         // line (vCard) or row start line (CSV) of the source; 0 for none
  std::string subject;  // the property, column or field concerned ("TEL", "Birthday", "NOTES")
  std::string reason;   // what was done and why, for a person
};

// A group card (vCard 4.0 KIND:group with MEMBER, or the 3.0 X-ADDRESSBOOKSERVER-KIND:group
// with X-ADDRESSBOOKSERVER-MEMBER): a folder whose members are the cards with those UIDs; a
// member that is another group's card is a folder inside this one.
struct GroupCard {
  int line = 0;
  std::string uid;
  std::string name;                  // FN, else N's family name; UTF-8
  std::vector<std::string> members;  // UIDs as written ("urn:uuid:...")
  int folder_kind = -1;              // X-QARN-FOLDER-KIND of our own export; -1 for none
};

// "urn:uuid:ABC" and "abc" name one card: the UID without the urn prefix, lowercase.
std::string UidKey(std::string_view uid);

// The summary that `qarnbook import` prints. The parsers fill `skipped` (lines, properties
// and cards they left out; each card or row they return counts as parsed); the import
// command counts what the driver stored and what it refused.
struct ImportReport {
  size_t parsed = 0;    // contacts the parser produced
  size_t imported = 0;  // contacts stored in the book
  std::vector<Issue> skipped;
  std::vector<Issue> failed;
  // Properties or columns that no engine field receives, by name, with their count.
  std::map<std::string, size_t> ignored;
  // The same values one by one, each with its line (the card's producer, PRODID, aside).
  std::vector<Issue> unkept;
  // What the parser took on a guess: the charset of text the file does not declare.
  std::vector<Issue> guessed;
  // Values stored in another field of their kind than the one of their type, because the
  // book keeps no field of that type (a home e-mail address in E-MAIL(O)).
  std::vector<Issue> placed;
  // The group cards read so far, in file order; a reader adds them, its caller takes them.
  std::vector<GroupCard> groups;

  // Cards or rows left out whole (too large, a group without a name, nothing to store): each
  // is in `skipped`.
  size_t passed_over = 0;

  void Skip(int line, std::string subject, std::string reason) {
    skipped.push_back({line, std::move(subject), std::move(reason)});
  }
  // A value of property or column `name` that no engine field receives.
  void Ignore(int line, const std::string& name) {
    ++ignored[name];
    if (name != "PRODID") unkept.push_back({line, name, "not imported: no field of the book holds it"});
  }
  // Skip for a whole card or row.
  void PassOver(int line, std::string subject, std::string reason) {
    ++passed_over;
    Skip(line, std::move(subject), std::move(reason));
  }
};

// How ToRecord treats a character that the book's code page cannot hold.
enum class Unrepresentable {
  kRefuse,      // fail, naming the field; the record is left partly filled
  kSubstitute,  // write '?' in its place and report it
};

// The result of ToRecord: ok is false only when a value was refused; `issues` lists every
// value that was cut to its field's length or had characters replaced, naming the field.
struct RecordResult {
  bool ok = true;
  std::vector<Issue> issues;
};

// Fills `record` (zeroed first) from `contact`: every value converted to the book's code page
// and cut to its field's length between two characters (reported in the result), the whole
// notes text in `*notes` (nullptr to leave it out). LASTMODIF is filled as any field,
// although the driver ignores it when writing.
RecordResult ToRecord(const Contact& contact, tagRecordDataFile* record, std::string* notes,
                      Unrepresentable policy = Unrepresentable::kRefuse,
                      const BookText& text = Windows1252Text());

// The values of `contact` that a record written under `mapping` would not keep: fields whose
// entry is -1, except CATEGORY and RINGTONES (the driver reads them at their fixed places) and
// LASTMODIF (the driver's own). One issue per such field, naming it, for the import report:
// under the default mapping, for instance, E-MAIL(H), MANAGER and TELCAR are not stored.
std::vector<Issue> UnmappedValues(const Contact& contact, const _MAPTABLE& mapping);

// The bytes FromRecord reads for engine field `field`: the field within its length, for NOTES
// the whole notes text when `notes` holds any; empty for another field number.
std::string_view RecordText(const tagRecordDataFile& record, const char* notes, int field);
// A contact from the host record and the driver's whole notes text (nullptr or "" to take
// the record's NOTES field). Each field is read within its length, terminated or not; only
// the fields of `fields`, the others left empty.
Contact FromRecord(const tagRecordDataFile& record, const char* notes,
                   const BookText& text = Windows1252Text(), const FieldSet& fields = AllFields());

// A date written in any common form (19800321, 1980-03-21, 1980-03-21T10:00:00Z,
// 21.3.1980, 3/21/1980) as the eight digits YYYYMMDD the engine's date fields hold.
// False for an empty text, a date without a year (--0321), an invalid day, or anything else;
// `*why` then says why for the report.
bool ParseDate(std::string_view text, std::string* yyyymmdd, std::string* why);

}  // namespace qarnbook::codec
