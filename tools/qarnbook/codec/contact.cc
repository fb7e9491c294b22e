// The contact model, its keyword table, and its conversion to and from the host record.
#include "contact.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "charset.h"

namespace qarnbook::codec {
namespace {

// Ties the engine's field numbers to places in the host record and moves contact values across
// that boundary. A compile-time table gives each field's keyword, length and offset, and a field's
// number is its index there, so the order of the entries matters. ToRecord converts UTF-8 to the
// book's text and cuts it to fit; RecordText and FromRecord read it back within the same lengths.
// ParseDate and UidKey stand apart and bring dates and card identifiers to one comparable form.
struct FieldInfo {
  const char* keyword;
  uint32_t length;
  size_t offset;
};

// sizeof on the member needs no object, so the length follows the record's declaration by itself.
#define QARN_FIELD(kw, member) \
  FieldInfo { kw, sizeof(tagRecordDataFile::member), offsetof(tagRecordDataFile, member) }

// The engine's keywords without the table's padding, each bound to its member of the host
// record so that lengths and places come from the record's own declaration.
constexpr FieldInfo kFields[kFieldCount] = {
    QARN_FIELD("TITLE", TITLE),           QARN_FIELD("SURNAME", SURNAME),
    QARN_FIELD("MIDDLENAME", MIDDLENAME), QARN_FIELD("NAME", NAME),
    QARN_FIELD("PHOTO", PHOTO),           QARN_FIELD("COMPANY", COMPANY),
    QARN_FIELD("ADDRESS(O)", ADDRESS_O),  QARN_FIELD("ZIPCODE(O)", ZIPCODE_O),
    QARN_FIELD("CITY(O)", CITY_O),        QARN_FIELD("COUNTRY(O)", COUNTRY_O),
    QARN_FIELD("REGION(O)", REGION_O),    QARN_FIELD("FUNCTION", FUNCTION),
    QARN_FIELD("SERVICE", SERVICE),       QARN_FIELD("PHONE(STD)", PHONE_STD),
    QARN_FIELD("PHONE(DIR)", PHONE_DIR),  QARN_FIELD("FAX(O)", FAX_O),
    QARN_FIELD("MODEM", MODEM),           QARN_FIELD("NUMPOSTE", NUMPOSTE),
    QARN_FIELD("BBS", BBS),               QARN_FIELD("EMULATION", EMULATION),
    QARN_FIELD("PAGER", PAGER),           QARN_FIELD("MOBIL(O)", MOBIL_O),
    QARN_FIELD("E-MAIL(O)", EMAIL_O),     QARN_FIELD("URL(O)", URL_O),
    QARN_FIELD("ADDRESS(H)", ADDRESS_H),  QARN_FIELD("ZIPCODE(H)", ZIPCODE_H),
    QARN_FIELD("CITY(H)", CITY_H),        QARN_FIELD("COUNTRY(H)", COUNTRY_H),
    QARN_FIELD("REGION(H)", REGION_H),    QARN_FIELD("PHONE(H)", PHONE_H),
    QARN_FIELD("FAX(H)", FAX_H),          QARN_FIELD("MOBIL(H)", MOBIL_H),
    QARN_FIELD("E-MAIL(H)", EMAIL_H),     QARN_FIELD("URL(H)", URL_H),
    QARN_FIELD("USER1", USER1),           QARN_FIELD("USER2", USER2),
    QARN_FIELD("USER3", USER3),           QARN_FIELD("NOTES", NOTES),
    QARN_FIELD("TYPEPREF", TYPEPREF),     QARN_FIELD("MINITEL", MINITEL),
    QARN_FIELD("NUMSTUTEL", NUMSTUTEL),   QARN_FIELD("LOGSTUTEL", LOGSTUTEL),
    QARN_FIELD("PASSTUTEL", PASSTUTEL),   QARN_FIELD("DIRSTUTEL", DIRSTUTEL),
    QARN_FIELD("PRIVATEID", PRIVATEID),   QARN_FIELD("IPADDRESS", IPADDRESS),
    QARN_FIELD("OTHER", OTHER),           QARN_FIELD("TALKGROUP", TALKGROUP),
    QARN_FIELD("LASTMODIF", LASTMODIF),   QARN_FIELD("RINGTONES", RINGTONES),
    QARN_FIELD("CATEGORY", CATEGORY),     QARN_FIELD("ANNIV1", ANNIV1),
    QARN_FIELD("ANNIV2", ANNIV2),         QARN_FIELD("SURNOM", SURNOM),
    QARN_FIELD("MANAGER", MANAGER),       QARN_FIELD("ASSISTANT", ASSISTANT),
    QARN_FIELD("SPOUSE", SPOUSE),         QARN_FIELD("TELHOME2", TELHOME2),
    QARN_FIELD("TELCAR", TELCAR),         QARN_FIELD("TELOFF", TELOFF),
    QARN_FIELD("TELOFF2", TELOFF2),       QARN_FIELD("RES1", RES1),
    QARN_FIELD("RES2", RES2),             QARN_FIELD("RES3", RES3),
    QARN_FIELD("RES4", RES4),             QARN_FIELD("RES5", RES5),
    QARN_FIELD("RES6", RES6),
};
#undef QARN_FIELD

// Walks the table at compile time: the first entry must sit at TITLE, each must end where the next
// begins, and the last must end at PB_RECORD_SIZE. A missing, doubled or swapped entry breaks the
// build instead of shifting values into a neighbour's place.
constexpr bool FieldsAreContiguous() {
  if (kFields[0].offset != offsetof(tagRecordDataFile, TITLE)) return false;
  for (int n = 0; n + 1 < kFieldCount; ++n) {
    if (kFields[n].offset + kFields[n].length != kFields[n + 1].offset) return false;
  }
  return kFields[kFieldCount - 1].offset + kFields[kFieldCount - 1].length == PB_RECORD_SIZE;
}
static_assert(FieldsAreContiguous(), "the keyword table lists the record's fields in order");
// Contiguity says nothing about the Field enum, so these spot checks confirm that its numbers
// index the entries they are meant for.
static_assert(kFields[kNotes].length == 254 && kFields[kAnniv1].offset == 6334 &&
                  kFields[kCategory].offset == 6080 && kFields[kTelOff2].offset == 7486,
              "engine field numbers of the codecs match the record");

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the array; ParseDate tests the month before it calls this.
// DaysIn(2000, 2) is 29 and DaysIn(1900, 2) is 28.
int DaysIn(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Splits `s` at every character of `seps` into runs of digits; false if anything else occurs.
bool DigitGroups(std::string_view s, std::string_view seps, std::vector<std::string_view>* out) {
  out->clear();
  size_t start = 0;
  // Runs one step past the end so that the last group is closed like the others. An empty group
  // fails, so "1980--21" and the empty text are refused; with no separators the whole text must be
  // one run of digits.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      if (i == start) return false;
      out->push_back(s.substr(start, i - start));
      start = i + 1;
    } else if (s[i] < '0' || s[i] > '9') {
      return false;
    }
  }
  return true;
}

// Has no overflow check: ParseDate passes at most four digits, already checked by DigitGroups.
int Number(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view FieldKeyword(int field) {
  if (field < 0 || field >= kFieldCount) return {};
  return kFields[field].keyword;
}

uint32_t FieldLength(int field) {
  if (field < 0 || field >= kFieldCount) return 0;
  return kFields[field].length;
}

// Only the argument is raised to upper case, so the table's keywords must stay in capitals.
int FieldByKeyword(std::string_view keyword) {
  keyword = Trim(keyword);
  for (int n = 0; n < kFieldCount; ++n) {
    const std::string_view k = kFields[n].keyword;
    if (k.size() != keyword.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) same = Upper(keyword[i]) == k[i];
    if (same) return n;
  }
  return -1;
}

std::string UidKey(std::string_view uid) {
  while (!uid.empty() && (uid.front() == ' ' || uid.front() == '\t')) uid.remove_prefix(1);
  while (!uid.empty() && (uid.back() == ' ' || uid.back() == '\t')) uid.remove_suffix(1);
  std::string key(uid);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Lowercased first, so "URN:UUID:ABC" loses its nine-character prefix as well and becomes "abc".
  if (key.rfind("urn:uuid:", 0) == 0) key.erase(0, 9);
  return key;
}

// Looks at the fields alone: a contact with just a uid or folders counts as empty.
bool Contact::Empty() const {
  for (const std::string& value : fields) {
    if (!value.empty()) return false;
  }
  return true;
}

RecordResult ToRecord(const Contact& contact, tagRecordDataFile* record, std::string* notes,
                      Unrepresentable policy, const BookText& book_text) {
  RecordResult result;
  // The zeroes left here terminate the values copied below and blank the fields that are skipped.
  std::memset(record, 0, sizeof(*record));
  if (notes) notes->clear();
  char* base = reinterpret_cast<char*>(record);
  const bool substitute = policy == Unrepresentable::kSubstitute;
  for (int n = 0; n < kFieldCount; ++n) {
    const std::string& value = contact[n];
    if (value.empty()) continue;
    std::string text;
    std::string bad;
    size_t replaced = 0;
    std::string replacements;
    if (!book_text.FromUtf8(value, &text, &bad, substitute, &replaced, &replacements)) {
      result.ok = false;
      result.issues.push_back({contact.line, kFields[n].keyword,
                               "the character \"" + bad + "\" cannot be stored: the book holds " +
                                   book_text.Name() + " text"});
      // Goes on with the remaining fields, so a single call reports all the values that were
      // refused.
      continue;
    }
    if (replaced > 0) {
      result.issues.push_back(
          {contact.line, kFields[n].keyword,
           std::to_string(replaced) + " character(s) that " + book_text.Name() +
               " cannot hold were replaced" +
               (replacements.empty() ? std::string(" by '?'") : ": " + replacements)});
    }
    // Whole notes go through the driver's notes text; only their beginning is in the field.
    if (n == kNotes && notes != nullptr) *notes = text;
    const uint32_t length = kFields[n].length;
    // One byte is kept for the terminator: NOTES, 254 bytes long, takes at most 253 bytes of text.
    if (text.size() > length - 1) {
      // A cut NOTES field is not reported when the caller takes the whole text through `notes`,
      // since nothing is lost then.
      if (n != kNotes || notes == nullptr) {
        result.issues.push_back({contact.line, kFields[n].keyword,
                                 "cut to " + std::to_string(book_text.Cut(text, length - 1)) + " of " +
                                     std::to_string(text.size()) + " characters"});
      }
      text.resize(book_text.Cut(text, length - 1));
    }
    // Cut to length - 1 above, over the record zeroed at the start: the terminator stays.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(base + kFields[n].offset, text.data(), text.size());
  }
  return result;
}

std::vector<Issue> UnmappedValues(const Contact& contact, const _MAPTABLE& mapping) {
  std::vector<Issue> issues;
  for (int n = 0; n < kFieldCount; ++n) {
    if (n == kCategory || n == kRingtones || n == kLastModif) continue;
    if (contact[n].empty() || mapping.aMap[n] != -1) continue;
    issues.push_back({contact.line, kFields[n].keyword,
                      "not stored: the book's field mapping has no place for " +
                          std::string(kFields[n].keyword) + " (\"" + contact[n] + "\")"});
  }
  return issues;
}

// The result is a view into `notes` or `record` and is valid only as long as they are.
std::string_view RecordText(const tagRecordDataFile& record, const char* notes, int field) {
  if (field < 0 || field >= kFieldCount) return {};
  if (field == kNotes && notes != nullptr && notes[0] != '\0') return notes;
  const char* place = reinterpret_cast<const char*>(&record) + kFields[field].offset;
  // strnlen stops at the field's length, so a field filled to its last byte does not run into the
  // next one.
  return std::string_view(place, strnlen(place, kFields[field].length));
}

Contact FromRecord(const tagRecordDataFile& record, const char* notes, const BookText& text,
                   const FieldSet& fields) {
  Contact contact;
  for (int n = 0; n < kFieldCount; ++n) {
    if (fields.test(static_cast<size_t>(n))) contact[n] = text.ToUtf8(RecordText(record, notes, n));
  }
  return contact;
}

// Tries the written forms one after another, then checks the day against the calendar. A false
// result with `*why` left empty means there was no date at all, which callers can tell from a bad
// one.
bool ParseDate(std::string_view text, std::string* yyyymmdd, std::string* why) {
  yyyymmdd->clear();
  why->clear();
  text = Trim(text);
  // Outlook writes an empty date as 0.0.00; that is no date, not a bad one.
  if (text.empty() || text == "0.0.00" || text == "00.00.0000" || text == "0/0/00") return false;
  if (text.size() >= 2 && text[0] == '-' && text[1] == '-') {
    *why = "date without a year (" + std::string(text) + "): the book keeps whole dates only";
    return false;
  }
  // A date-time keeps its date as written: the zone of the time part is not applied.
  const size_t t = text.find_first_of("Tt ");
  // Drops the time part: "1980-03-21T10:00:00Z" goes on as "1980-03-21".
  std::string_view date = t == std::string_view::npos ? text : text.substr(0, t);
  int y = 0;
  int m = 0;
  int d = 0;
  std::vector<std::string_view> g;
  if (DigitGroups(date, "", &g) && g[0].size() == 8) {
    // Eight digits in one run are cut by position, year first.
    y = Number(date.substr(0, 4)), m = Number(date.substr(4, 2)), d = Number(date.substr(6, 2));
  } else if ((DigitGroups(date, "-", &g) || DigitGroups(date, "/", &g)) && g.size() == 3 &&
             g[0].size() == 4 && g[1].size() <= 2 && g[2].size() <= 2) {
    // A four-digit first group means the year leads, with '-' or '/', as in 1980/3/21.
    y = Number(g[0]), m = Number(g[1]), d = Number(g[2]);
  } else if (DigitGroups(date, ".", &g) && g.size() == 3 && g[2].size() == 4 &&
             g[0].size() <= 2 && g[1].size() <= 2) {
    // Dots put the day first: 21.3.1980 is 21 March.
    d = Number(g[0]), m = Number(g[1]), y = Number(g[2]);
  } else if (DigitGroups(date, "/", &g) && g.size() == 3 && g[2].size() == 4 &&
             g[0].size() <= 2 && g[1].size() <= 2) {
    // Slashes with the year last put the month first. 3/21/1980 is 21 March, while 21/3/1980 gives
    // month 21 and is refused below.
    m = Number(g[0]), d = Number(g[1]), y = Number(g[2]);
  } else {
    *why = "not a date: \"" + std::string(text) + "\"";
    return false;
  }
  // The month is tested before DaysIn, which would otherwise index outside its array. 29.2.1900
  // stops here, as that February has 28 days.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > DaysIn(y, m)) {
    *why = "no such day: \"" + std::string(text) + "\"";
    return false;
  }
  char buffer[40];  // room for any int the compiler can imagine
  // Padding makes 3/21/1980 into "19800321"; the year has at most four digits, so the result is
  // eight long.
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", y, m, d);
  *yyyymmdd = buffer;
  return true;
}

}  // namespace qarnbook::codec
