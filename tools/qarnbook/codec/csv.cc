// CSV reader and writer, and the table of header names other programs write.
#include "csv.h"

#include <array>
#include <map>
#include <memory>
#include <utility>

#include "builder.h"
#include "charset.h"
#include "text_input.h"

namespace qarnbook::codec {
namespace {

using internal::AddLabelTypes;
using internal::ContactBuilder;
using internal::Lowercase;
using internal::TrimBlanks;
using internal::Types;

// Turns CSV text into contacts and contacts back into CSV text. On reading, CsvStream finds the
// charset, the separator and the header row, then pulls rows from RowSplitter, which draws
// characters through TextCursor, and gives them to RowReader. RowReader decides once per file what
// each column means and then feeds a ContactBuilder for each row. Problems go into the report, and
// a bad value or row does not stop the rows after it. On writing, header and row walk the same
// column list, and cells are formed so that the reader here gives the same text back.
enum class Col {
  kIgnore,
  kField,      // the field, as it is
  kStreet,     // one line more of the field's street
  kEmail,      // the next free e-mail field
  kDate,       // a date into the field
  kBirthYear, kBirthMonth, kBirthDay,
  kAnnivYear, kAnnivMonth, kAnnivDay,
  kDisplayName,
  kCategories,  // a list, separated by `separator`
  kFolders,     // the folders column of our own export
};

// `field` stays -1 for kinds whose target is fixed by the kind itself, and `separator` is set only
// for kCategories.
struct HeaderDef {
  const char* name;  // as programs write it (UTF-8); matched by NormalHeader
  Col kind;
  int field = -1;
  const char* separator = nullptr;
};

// Outlook (English and German, 2007 to 2013), Thunderbird, Google Contacts (the old
// "Given Name" layout and the new "First Name" one; their numbered "E-mail 1 - Value"
// groups are handled apart), and common plain headers.
const HeaderDef kHeaders[] = {
    // Names
    {"Title", Col::kField, kTitle},            {"Anrede", Col::kField, kTitle},
    {"Name Prefix", Col::kField, kTitle},      {"First Name", Col::kField, kSurname},
    {"Vorname", Col::kField, kSurname},        {"Given Name", Col::kField, kSurname},
    {"Firstname", Col::kField, kSurname},      {"Middle Name", Col::kField, kMiddleName},
    {"Weitere Vornamen", Col::kField, kMiddleName},
    {"Additional Name", Col::kField, kMiddleName},
    {"Last Name", Col::kField, kName},         {"Nachname", Col::kField, kName},
    {"Family Name", Col::kField, kName},       {"Lastname", Col::kField, kName},
    {"Surname", Col::kField, kName},
    {"Display Name", Col::kDisplayName},       {"Name", Col::kDisplayName},
    {"Full Name", Col::kDisplayName},
    {"Nickname", Col::kField, kSurnom},        {"Spitzname", Col::kField, kSurnom},
    // Work
    {"Company", Col::kField, kCompany},        {"Firma", Col::kField, kCompany},
    {"Organization", Col::kField, kCompany},   {"Organization Name", Col::kField, kCompany},
    {"Department", Col::kField, kService},     {"Abteilung", Col::kField, kService},
    {"Organization Department", Col::kField, kService},
    {"Job Title", Col::kField, kFunction},     {"Position", Col::kField, kFunction},
    {"Organization Title", Col::kField, kFunction},
    {"Office Location", Col::kField, kPhoneDir}, {"Büro", Col::kField, kPhoneDir},
    // Work address
    {"Business Street", Col::kStreet, kAddressO},
    {"Business Street 2", Col::kStreet, kAddressO},
    {"Business Street 3", Col::kStreet, kAddressO},
    {"Business City", Col::kField, kCityO},    {"Business State", Col::kField, kRegionO},
    {"Business Postal Code", Col::kField, kZipcodeO},
    {"Business Country/Region", Col::kField, kCountryO},
    {"Business Country", Col::kField, kCountryO},
    {"Straße geschäftlich", Col::kStreet, kAddressO},
    {"Straße geschäftlich 2", Col::kStreet, kAddressO},
    {"Straße geschäftlich 3", Col::kStreet, kAddressO},
    {"Ort geschäftlich", Col::kField, kCityO}, {"Region geschäftlich", Col::kField, kRegionO},
    {"Postleitzahl geschäftlich", Col::kField, kZipcodeO},
    {"Land/Region geschäftlich", Col::kField, kCountryO},
    {"Work Address", Col::kStreet, kAddressO}, {"Work Address 2", Col::kStreet, kAddressO},
    {"Work City", Col::kField, kCityO},        {"Work State", Col::kField, kRegionO},
    {"Work ZipCode", Col::kField, kZipcodeO},  {"Work Country", Col::kField, kCountryO},
    // Home address
    {"Home Street", Col::kStreet, kAddressH},  {"Home Street 2", Col::kStreet, kAddressH},
    {"Home Street 3", Col::kStreet, kAddressH},
    {"Home City", Col::kField, kCityH},        {"Home State", Col::kField, kRegionH},
    {"Home Postal Code", Col::kField, kZipcodeH},
    {"Home Country/Region", Col::kField, kCountryH},
    {"Home Country", Col::kField, kCountryH},
    {"Straße privat", Col::kStreet, kAddressH}, {"Straße privat 2", Col::kStreet, kAddressH},
    {"Straße privat 3", Col::kStreet, kAddressH},
    {"Ort privat", Col::kField, kCityH},
    {"Bundesland/Kanton privat", Col::kField, kRegionH},
    {"Postleitzahl privat", Col::kField, kZipcodeH},
    {"Land/Region privat", Col::kField, kCountryH},
    {"Home Address", Col::kStreet, kAddressH}, {"Home Address 2", Col::kStreet, kAddressH},
    {"Home ZipCode", Col::kField, kZipcodeH},
    // Phones
    {"Business Phone", Col::kField, kPhoneStd}, {"Telefon geschäftlich", Col::kField, kPhoneStd},
    {"Work Phone", Col::kField, kPhoneStd},
    {"Business Phone 2", Col::kField, kTelOff},
    {"Telefon geschäftlich 2", Col::kField, kTelOff},
    {"Company Main Phone", Col::kField, kTelOff2}, {"Telefon Firma", Col::kField, kTelOff2},
    {"Home Phone", Col::kField, kPhoneH},      {"Telefon privat", Col::kField, kPhoneH},
    {"Home Phone 2", Col::kField, kTelHome2},  {"Telefon privat 2", Col::kField, kTelHome2},
    {"Mobile Phone", Col::kField, kMobilO},    {"Mobiltelefon", Col::kField, kMobilO},
    {"Mobile Number", Col::kField, kMobilO},   {"Mobile", Col::kField, kMobilO},
    {"Mobiltelefon 2", Col::kField, kMobilH},
    {"Business Fax", Col::kField, kFaxO},      {"Fax geschäftlich", Col::kField, kFaxO},
    {"Fax Number", Col::kField, kFaxO},        {"Fax", Col::kField, kFaxO},
    {"Home Fax", Col::kField, kFaxH},          {"Fax privat", Col::kField, kFaxH},
    {"Pager", Col::kField, kPager},            {"Pager Number", Col::kField, kPager},
    {"Car Phone", Col::kField, kTelCar},       {"Autotelefon", Col::kField, kTelCar},
    {"TTY/TDD Phone", Col::kField, kBbs},
    {"Telefon für Hörbehinderte", Col::kField, kBbs},
    {"Other Phone", Col::kField, kOther},      {"Weiteres Telefon", Col::kField, kOther},
    {"Phone", Col::kField, kPhoneStd},         {"Telefon", Col::kField, kPhoneStd},
    // E-mail and web
    {"E-mail Address", Col::kField, kEmailO},  {"E-Mail-Adresse", Col::kField, kEmailO},
    {"Primary Email", Col::kField, kEmailO},
    {"E-mail 2 Address", Col::kField, kEmailH}, {"E-Mail 2: Adresse", Col::kField, kEmailH},
    {"Secondary Email", Col::kField, kEmailH},
    {"E-mail 3 Address", Col::kEmail},         {"E-Mail 3: Adresse", Col::kEmail},
    {"E-Mail", Col::kEmail},                   {"Email", Col::kEmail},
    {"E-mail", Col::kEmail},                   {"Email Address", Col::kEmail},
    {"Web Page", Col::kField, kUrlO},          {"Webseite", Col::kField, kUrlO},
    {"Web Page 1", Col::kField, kUrlO},        {"Web Page 2", Col::kField, kUrlH},
    {"Personal Web Page", Col::kField, kUrlH},
    // Dates
    {"Birthday", Col::kDate, kAnniv1},         {"Geburtstag", Col::kDate, kAnniv1},
    {"Anniversary", Col::kDate, kAnniv2},      {"Jahrestag", Col::kDate, kAnniv2},
    {"Birth Year", Col::kBirthYear},           {"Birth Month", Col::kBirthMonth},
    {"Birth Day", Col::kBirthDay},             {"Anniversary Year", Col::kAnnivYear},
    {"Anniversary Month", Col::kAnnivMonth},   {"Anniversary Day", Col::kAnnivDay},
    // People
    {"Spouse", Col::kField, kSpouse},          {"Partner", Col::kField, kSpouse},
    {"Manager's Name", Col::kField, kManager},
    {"Name des/der Vorgesetzten", Col::kField, kManager},
    {"Name des/r Vorgesetzten", Col::kField, kManager},
    {"Assistant's Name", Col::kField, kAssistant}, {"Name Assistent", Col::kField, kAssistant},
    {"Assistent(in)", Col::kField, kAssistant},
    // The rest
    {"Notes", Col::kField, kNotes},            {"Notizen", Col::kField, kNotes},
    {"Categories", Col::kCategories, kCategory, ";"},
    {"Kategorien", Col::kCategories, kCategory, ";"},
    {"Group Membership", Col::kCategories, kCategory, ":::"},
    {"Labels", Col::kCategories, kCategory, ":::"},
    {"User 1", Col::kField, kUser1},           {"User 2", Col::kField, kUser2},
    {"User 3", Col::kField, kUser3},           {"Benutzer 1", Col::kField, kUser1},
    {"Benutzer 2", Col::kField, kUser2},       {"Benutzer 3", Col::kField, kUser3},
    {"Custom 1", Col::kField, kUser1},         {"Custom 2", Col::kField, kUser2},
    {"Custom 3", Col::kField, kUser3},
    {"Folders", Col::kFolders},
    // Post office boxes join the street lines, as in a vCard address.
    {"Business PO Box", Col::kStreet, kAddressO},
    {"Postfach geschäftlich", Col::kStreet, kAddressO},
    {"Home PO Box", Col::kStreet, kAddressH},  {"Postfach privat", Col::kStreet, kAddressH},
    // Known, and holding nothing the book keeps: counted as ignored in the report.
    {"Suffix", Col::kIgnore}, {"Name Suffix", Col::kIgnore}, {"Initials", Col::kIgnore},
    {"Initialen", Col::kIgnore}, {"Gender", Col::kIgnore}, {"Geschlecht", Col::kIgnore},
    {"Screen Name", Col::kIgnore}, {"Custom 4", Col::kIgnore}, {"User 4", Col::kIgnore},
    {"Benutzer 4", Col::kIgnore}, {"Yomi Name", Col::kIgnore}, {"Given Name Yomi", Col::kIgnore},
    {"Additional Name Yomi", Col::kIgnore}, {"Family Name Yomi", Col::kIgnore},
    {"Short Name", Col::kIgnore}, {"Maiden Name", Col::kIgnore}, {"Location", Col::kIgnore},
    {"Ort", Col::kIgnore}, {"Billing Information", Col::kIgnore},
    {"Abrechnungsinformation", Col::kIgnore}, {"Directory Server", Col::kIgnore},
    {"Verzeichnisserver", Col::kIgnore}, {"Mileage", Col::kIgnore},
    {"Reisekilometer", Col::kIgnore}, {"Occupation", Col::kIgnore}, {"Profession", Col::kIgnore},
    {"Beruf", Col::kIgnore}, {"Hobby", Col::kIgnore}, {"Sensitivity", Col::kIgnore},
    {"Vertraulichkeit", Col::kIgnore}, {"Priority", Col::kIgnore}, {"Priorität", Col::kIgnore},
    {"Private", Col::kIgnore}, {"Privat", Col::kIgnore}, {"Subject", Col::kIgnore},
    {"Children", Col::kIgnore}, {"Kinder", Col::kIgnore}, {"Account", Col::kIgnore},
    {"Konto", Col::kIgnore}, {"Referred By", Col::kIgnore}, {"Empfohlen von", Col::kIgnore},
    {"Language", Col::kIgnore}, {"Sprache", Col::kIgnore}, {"Keywords", Col::kIgnore},
    {"Stichwörter", Col::kIgnore}, {"Internet Free Busy", Col::kIgnore},
    {"Internet Frei/Gebucht", Col::kIgnore}, {"Internet-Frei/Gebucht", Col::kIgnore},
    {"Government ID Number", Col::kIgnore}, {"Regierungsnr.", Col::kIgnore},
    {"Organizational ID Number", Col::kIgnore}, {"Organisationsnr.", Col::kIgnore},
    {"Sozialversicherungsnr.", Col::kIgnore},
    {"E-mail Type", Col::kIgnore}, {"E-Mail-Typ", Col::kIgnore},
    {"E-mail Display Name", Col::kIgnore}, {"E-Mail: Angezeigter Name", Col::kIgnore},
    {"E-mail 2 Type", Col::kIgnore}, {"E-Mail 2: Typ", Col::kIgnore},
    {"E-mail 2 Display Name", Col::kIgnore}, {"E-Mail 2: Angezeigter Name", Col::kIgnore},
    {"E-mail 3 Type", Col::kIgnore}, {"E-Mail 3: Typ", Col::kIgnore},
    {"E-mail 3 Display Name", Col::kIgnore}, {"E-Mail 3: Angezeigter Name", Col::kIgnore},
    {"Assistant's Phone", Col::kIgnore}, {"Telefon Assistent", Col::kIgnore},
    {"Callback", Col::kIgnore}, {"Rückmeldung", Col::kIgnore}, {"ISDN", Col::kIgnore},
    {"Telex", Col::kIgnore}, {"Radio Phone", Col::kIgnore}, {"Primary Phone", Col::kIgnore},
    {"Haupttelefon", Col::kIgnore}, {"Other Fax", Col::kIgnore}, {"Weiteres Fax", Col::kIgnore},
    {"Other Street", Col::kIgnore}, {"Other Street 2", Col::kIgnore},
    {"Other Street 3", Col::kIgnore}, {"Other City", Col::kIgnore},
    {"Other State", Col::kIgnore}, {"Other Postal Code", Col::kIgnore},
    {"Other Country/Region", Col::kIgnore}, {"Other PO Box", Col::kIgnore},
    {"Weitere Straße", Col::kIgnore}, {"Weitere Straße 2", Col::kIgnore},
    {"Weitere Straße 3", Col::kIgnore}, {"Weiterer Ort", Col::kIgnore},
    {"Weiteres/r Bundesland/Kanton", Col::kIgnore}, {"Weitere Postleitzahl", Col::kIgnore},
    {"Weiteres/e Land/Region", Col::kIgnore}, {"Weiteres Postfach", Col::kIgnore},
};

// Headers compare in lower case, with blanks collapsed, parentheses dropped and every
// non-ASCII character as '?': so "Straße", "Stra\xef\xbf\xbde" (a file whose umlauts were
// replaced) and Windows-1252 "Stra\xdfe" read as the same header.
std::string NormalHeader(std::string_view h) {
  std::string out;
  // Blanks are only remembered here and written before the next character, which collapses runs
  // and drops leading and trailing ones: "  Home   Phone " gives "home phone".
  bool blank = false;
  for (size_t i = 0; i < h.size(); ++i) {
    const auto c = static_cast<unsigned char>(h[i]);
    // Parentheses vanish without leaving a blank, so "Assistent(in)" is looked up as
    // "assistentin".
    if (c == '(' || c == ')') continue;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    if (c >= 0x80) {
      while (i + 1 < h.size() && (static_cast<unsigned char>(h[i + 1]) & 0xC0) == 0x80) ++i;
      // A lead byte and its continuation bytes give a single '?', so the two bytes of a UTF-8 "ß"
      // and the one byte of Windows-1252 both count as one character.
      out.push_back('?');
    } else {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
  }
  return out;
}

// Built on first use and kept for the life of the program. The values point into kHeaders, and
// where two names normalise alike, such as "E-Mail" and "E-mail", emplace keeps the first.
const std::map<std::string, const HeaderDef*>& HeaderTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, const HeaderDef*>;
    for (const HeaderDef& d : kHeaders) t->emplace(NormalHeader(d.name), &d);
    return t;
  }();
  return *table;
}

// Google's numbered groups: "E-mail 1 - Value", "Phone 2 - Type", "Address 1 - City".
struct GroupColumn {
  std::string kind;  // "e-mail", "phone", "address", "organization", "website", ...
  int number = 0;
  std::string part;  // "value", "type", "label", "street", ...
};

// Expects a header already passed through NormalHeader. "phone 2 - type" splits into kind "phone",
// number 2 and part "type". `*g` may be filled even when the result is false, so it counts only on
// true.
bool ParseGroupHeader(const std::string& normal, GroupColumn* g) {
  const size_t dash = normal.find(" - ");
  if (dash == std::string::npos) return false;
  const std::string head = normal.substr(0, dash);
  const size_t space = head.rfind(' ');
  if (space == std::string::npos || space + 1 == head.size()) return false;
  int number = 0;
  for (size_t k = space + 1; k < head.size(); ++k) {
    // The bound is tested before the multiplication, so the number cannot pass 10009 and a long
    // run of digits cannot overflow.
    if (head[k] < '0' || head[k] > '9' || number > 1000) return false;
    number = number * 10 + (head[k] - '0');
  }
  g->kind = head.substr(0, space);
  g->number = number;
  g->part = normal.substr(dash + 3);
  static const char* const kKinds[] = {"e-mail", "phone", "address", "organization", "website",
                                       "relation", "event"};
  // Other numbered groups, for instance "custom field 1 - value", are turned down here and their
  // columns count as unknown.
  for (const char* kind : kKinds) {
    if (g->kind == kind) return true;
  }
  return false;
}

// Columns a header row may have; beyond them a column is reported and left out.
constexpr size_t kMaxColumns = 4096;

// Filled anew by RowSplitter::Next, so one Row can serve a whole file. `line` is where the row
// starts, even if quoted values carry it over several lines.
struct Row {
  int line = 0;
  std::vector<std::string> fields;
  size_t extra = 0;       // values that are not blank beyond kMaxColumns fields
  bool too_long = false;  // more than the reader's bound: the row is refused
};

// The text of a CSV file as characters, read a piece at a time, with a look ahead.
class TextCursor {
 public:
  explicit TextCursor(internal::TextReader* text) : text_(text) {}
  // True when `n` characters from the cursor are there (reading more as needed).
  bool Has(size_t n) {
    while (buffer_.size() - at_ < n && !done_) {
      // Consumed text is dropped only once it makes up half the buffer, which keeps the moving of
      // bytes in proportion to the bytes read. Offsets given to At count from the cursor and stay
      // right across this.
      if (at_ > 0 && at_ >= buffer_.size() / 2) {
        buffer_.erase(0, at_);
        at_ = 0;
      }
      done_ = !text_->Next(&buffer_);
    }
    return buffer_.size() - at_ >= n;
  }
  // Makes no check of its own; reading beyond what Has confirmed would leave the buffer.
  char At(size_t k) const { return buffer_[at_ + k]; }  // after Has(k + 1)
  void Skip(size_t n) { at_ += n; }
  // The length of a line break at the cursor + k, or 0.
  size_t LineBreak(size_t k = 0) {
    if (!Has(k + 1)) return 0;
    // Asks for one more character before deciding, so that a CRLF split between two pieces of
    // input is still one break of length 2 and not two breaks.
    if (At(k) == '\r') return Has(k + 2) && At(k + 1) == '\n' ? 2 : 1;
    return At(k) == '\n' ? 1 : 0;
  }

 private:
  internal::TextReader* text_;
  std::string buffer_;
  size_t at_ = 0;
  bool done_ = false;
};

// The separator the first line uses most, outside quotes: ';', a tab, else ','.
char DetectSeparator(TextCursor* text, size_t limit) {
  size_t comma = 0;
  size_t semicolon = 0;
  size_t tab = 0;
  bool quoted = false;
  for (size_t k = 0; k < limit && text->Has(k + 1); ++k) {
    const char c = text->At(k);
    // A doubled quote toggles twice and leaves the state as it was. Line breaks inside quotes do
    // not end the scan, because the quoted test comes first.
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n' || c == '\r') break;
    comma += c == ',';
    semicolon += c == ';';
    tab += c == '\t';
  }
  // With two semicolons and one comma the answer is ';'. A comma wins any tie it is in, a
  // semicolon wins over an equal number of tabs, and a line without separators gives ','.
  if (semicolon > comma && semicolon >= tab) return ';';
  if (tab > comma && tab > semicolon) return '\t';
  return ',';
}

// Rows one at a time: RFC 4180 quoting, with separators, quotes and line breaks inside
// quoted values; rows ended by CRLF, LF or CR.
class RowSplitter {
 public:
  RowSplitter(TextCursor* text, char separator, size_t limit)
      : text_(text), sep_(separator), limit_(limit) {}

  // Reads one row and returns false only when no text is left. The state is the open field plus
  // the row so far; quoted stretches are consumed in the inner loop, where separators and line
  // breaks are plain text.
  bool Next(Row* row, ImportReport* report) {
    if (!text_->Has(1)) return false;
    // Taken before any quoted line break raises line_, so reports name the line on which the row
    // begins.
    row->line = line_;
    row->fields.clear();
    row->extra = 0;
    row->too_long = false;
    std::string field;
    size_t bytes = 0;
    // The limit holds for the row as a whole, not just for one field. Beyond it characters are
    // dropped but scanning goes on, so the next row still starts in the right place.
    auto keep = [&](char c) {
      if (++bytes > limit_ || !internal::AppendBounded(&field, std::string_view(&c, 1), limit_)) {
        row->too_long = true;
      }
    };
    // Past kMaxColumns a value is no longer stored, only counted if it is not blank, which bounds
    // the memory a row of separators can take.
    auto end_field = [&] {
      if (row->fields.size() < kMaxColumns) {
        row->fields.push_back(std::move(field));
      } else if (!TrimBlanks(field).empty()) {
        ++row->extra;
      }
      // Needed after the move too, since a moved-from string has no promised content.
      field.clear();
    };
    while (true) {
      // The end of the text closes the last value, so a final row without a line break is kept,
      // and "a," gives two values, the second empty.
      if (!text_->Has(1)) {
        end_field();
        break;
      }
      const char c = text_->At(0);
      // A quote opens a quoted value only if nothing but blanks came before it, and those blanks
      // are dropped. In `ab"c` the quote is an ordinary character.
      if (c == '"' && TrimBlanks(field).empty()) {
        field.clear();
        text_->Skip(1);
        bool closed = false;
        while (text_->Has(1)) {
          if (text_->At(0) == '"') {
            // Two quotes inside a quoted value stand for one, which keeps the value open.
            if (text_->Has(2) && text_->At(1) == '"') {
              keep('"');
              text_->Skip(2);
              continue;
            }
            text_->Skip(1);
            closed = true;
            break;
          }
          if (const size_t lb = text_->LineBreak()) {
            // One line is counted per break, whether it has one character or two; the break itself
            // is kept as written and becomes "\n" in RowReader::Read.
            ++line_;
            for (size_t k = 0; k < lb; ++k) keep(text_->At(k));
            text_->Skip(lb);
            continue;
          }
          keep(text_->At(0));
          text_->Skip(1);
        }
        // The value has then taken in the rest of the file. The row is still returned, with this
        // entry explaining why later rows are missing.
        if (!closed) {
          report->Skip(row->line, "row",
                       "a quoted value is not closed; read to the end of the file");
        }
        // Back to the outer loop without ending the field: text after the closing quote is added
        // to it, so `"ab"c` reads as abc.
        continue;
      }
      if (c == sep_) {
        end_field();
        text_->Skip(1);
        continue;
      }
      if (const size_t lb = text_->LineBreak()) {
        end_field();
        text_->Skip(lb);
        ++line_;
        break;
      }
      keep(c);
      text_->Skip(1);
    }
    return true;
  }

 private:
  TextCursor* text_;
  char sep_;
  size_t limit_;
  int line_ = 1;
};

// A line of separators alone counts as blank, as does an empty line, which arrives as one empty
// field.
bool BlankRow(const Row& row) {
  for (const std::string& f : row.fields) {
    if (!TrimBlanks(f).empty()) return false;
  }
  return true;
}

// Trims the items and drops empty ones: "a ; ;b" split at ";" gives "a" and "b". `sep` must not be
// empty, or the loop would find it at 0 again and again without moving on.
std::vector<std::string> SplitList(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  while (true) {
    const size_t at = s.find(sep);
    const std::string_view item = TrimBlanks(s.substr(0, at));
    if (!item.empty()) out.emplace_back(item);
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + sep.size());
  }
  return out;
}

// Google marks its own system groups with "* " ("* My Contacts"); they are not categories.
bool SystemGroup(std::string_view item) { return item.rfind("* ", 0) == 0; }

Types TypesOfLabel(std::string_view label) {
  Types types;
  std::string_view l = TrimBlanks(label);
  // Drops the "* " mark so that "* Home" is typed like "Home".
  if (l.rfind("* ", 0) == 0) l.remove_prefix(2);
  AddLabelTypes(l, &types);
  return types;
}

class RowReader {
 public:
  // Settles the meaning of the columns once, so that Read only follows the result for each row.
  RowReader(std::vector<std::string> header_row, bool legacy_text)
      : headers_(std::move(header_row)), legacy_(legacy_text) {
    const std::vector<std::string>& headers = headers_;
    // Keyword mode needs every header that is not blank to be an engine keyword or "folders". It
    // matters where names clash: beside TITLE alone, NAME is the surname field, but in
    // "Name,Email" it is a display name, because "Email" is no keyword.
    keywords_ = true;
    bool any = false;
    for (const std::string& h : headers) {
      if (TrimBlanks(h).empty()) continue;
      any = true;
      keywords_ &= FieldByKeyword(h) >= 0 || NormalHeader(h) == "folders";
    }
    keywords_ &= any;
    for (const std::string& h : headers) {
      Column col;
      col.normal = NormalHeader(h);
      // Tested first because "folders" is no engine keyword and has to be recognised in both
      // modes.
      if (col.normal == "folders") {
        col.folders = true;
      } else if (keywords_) {
        col.field = FieldByKeyword(h);
      } else if (auto it = HeaderTable().find(col.normal); it != HeaderTable().end()) {
        // In a mixed header the names of other programs go before keywords, so "Name" is a display
        // name there.
        col.def = it->second;
      } else if (const int field = FieldByKeyword(h); field >= 0) {
        // Our own export names the fields no other program has a column for by keyword.
        col.field = field;
      } else {
        // If this fails too, the column has no meaning set and Read counts its values as ignored.
        col.grouped = ParseGroupHeader(col.normal, &col.group);
      }
      // Blank headers get a column as well, because Read matches values to columns by position.
      columns_.push_back(std::move(col));
    }
  }

  // The contact of one data row into *out: true, or false (reported) when the row gives none.
  bool Read(const Row& row, ImportReport* report, Contact* out, const FieldSet& kept);

 private:
  // At most one of `folders`, `field`, `def` and `grouped` is set, as the constructor picks them
  // in a single if-else chain.
  struct Column {
    std::string normal;
    int field = -1;                  // keyword mode, or a keyword among named columns
    bool folders = false;            // the folders column
    const HeaderDef* def = nullptr;  // a known foreign header
    bool grouped = false;            // a Google numbered group column
    GroupColumn group;
  };

  // Says once per file which charset its undeclared 8-bit text was read in.
  void NoteGuess(int line, const std::string& header, const char* charset) {
    if (guess_noted_) return;
    guess_noted_ = true;
    report_->guessed.push_back({line, header,
                                std::string("the file declares no charset: its 8-bit text was "
                                            "read as ") + charset + ", a guess"});
  }

  std::vector<std::string> headers_;
  std::vector<Column> columns_;
  // Borrowed from the caller and set anew by each Read.
  ImportReport* report_ = nullptr;
  bool legacy_;
  bool keywords_ = false;
  bool guess_noted_ = false;
};

// Works in two passes. Values that stand alone go to the builder as their column is met; those
// that make sense only together, such as date parts and numbered groups, are collected and placed
// after the last column.
bool RowReader::Read(const Row& row, ImportReport* report, Contact* out,
                     const FieldSet& kept) {
  report_ = report;
  ContactBuilder b(row.line, report_, kept);
  std::string birth[3];
  std::string anniv[3];
  // Keyed by kind and number, then by part, because value and type of one group come in separate
  // columns. The map's order also puts number 1 of a kind before number 2.
  std::map<std::pair<std::string, int>, std::map<std::string, std::string>> groups;
  std::vector<std::vector<std::string>> folders;
  // A row may be shorter than the header; its missing values are simply absent.
  const size_t count = std::min(row.fields.size(), columns_.size());
  for (size_t k = 0; k < count; ++k) {
    const std::string& raw = row.fields[k];
    // Blank values are passed by before anything is reported, so an empty column adds nothing to
    // the ignored counts.
    if (TrimBlanks(raw).empty()) continue;
    const std::string& header = headers_[k];
    std::string value;
    std::string decoded;
    const char* guessed = nullptr;
    // Applies only when the file as a whole fitted no known charset. Each value is then judged
    // alone: valid UTF-8 is taken as it is, and only the others are guessed.
    if (legacy_ && !IsValidUtf8(raw)) {
      if (!GuessToUtf8(raw, &decoded, &guessed)) {
        report_->Skip(row.line, header,
                      "not imported: text in an unknown character set (neither UTF-8, UTF-16, "
                      "Shift_JIS nor Windows-1252)");
        // Loses this value only; the rest of the row is still imported.
        continue;
      }
      NoteGuess(row.line, header, guessed);
    }
    const std::string& text = guessed != nullptr ? decoded : raw;
    // Line breaks inside a value, in whatever form, are "\n" in a contact.
    for (size_t i = 0; i < text.size(); ++i) {
      // CRLF and a lone CR both become one "\n", so "a\r\nb" is stored as "a\nb".
      if (text[i] == '\r') {
        value.push_back('\n');
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      } else {
        value.push_back(text[i]);
      }
    }
    const Column& col = columns_[k];
    if (col.folders) {
      folders = ParseFolderColumn(value);
      continue;
    }
    if (keywords_ || col.field >= 0) {
      if (col.field >= 0) b.Set(col.field, value, row.line, header);
      continue;
    }
    if (col.grouped) {
      groups[{col.group.kind, col.group.number}][col.group.part] = value;
      continue;
    }
    if (col.def == nullptr || col.def->kind == Col::kIgnore) {
      // Covers both headers listed as kIgnore and headers that nothing recognised.
      report_->Ignore(row.line, header);
      continue;
    }
    const HeaderDef& d = *col.def;
    switch (d.kind) {
      case Col::kIgnore:
      case Col::kFolders: break;
      case Col::kField: b.Set(d.field, value, row.line, header); break;
      // Street columns share one field, joined by line breaks in the order of the columns.
      case Col::kStreet: b.Append(d.field, value, "\n"); break;
      case Col::kEmail: b.Email({}, value, row.line, header); break;
      case Col::kDate: b.Date(d.field, value, row.line, header); break;
      // Year, month and day may stand in any column order, so they wait for split_date below.
      case Col::kBirthYear: birth[0] = TrimBlanks(value); break;
      case Col::kBirthMonth: birth[1] = TrimBlanks(value); break;
      case Col::kBirthDay: birth[2] = TrimBlanks(value); break;
      case Col::kAnnivYear: anniv[0] = TrimBlanks(value); break;
      case Col::kAnnivMonth: anniv[1] = TrimBlanks(value); break;
      case Col::kAnnivDay: anniv[2] = TrimBlanks(value); break;
      case Col::kDisplayName: b.DisplayName(value); break;
      case Col::kCategories:
        for (const std::string& item : SplitList(value, d.separator)) {
          // Leaves out items like "* My Contacts".
          if (!SystemGroup(item)) b.Category(item);
        }
        break;
    }
  }
  size_t extra = row.extra;
  for (size_t k = columns_.size(); k < row.fields.size(); ++k) {
    // Adds the stored values that have no header above them to those RowSplitter only counted.
    // With three headers and five values, the last one blank, the count is 1.
    extra += !TrimBlanks(row.fields[k]).empty();
  }
  if (extra > 0) {
    report_->Skip(row.line, "row",
                  "not imported: " + std::to_string(extra) + " value(s) beyond the header's " +
                      std::to_string(columns_.size()) + " columns");
  }
  auto split_date = [&](const std::string (&ymd)[3], int field, const char* subject) {
    if (ymd[0].empty() && ymd[1].empty() && ymd[2].empty()) return;
    // Builds a text ParseDate can judge: 1980, 3 and 21 make "1980-3-21". Without a year it starts
    // with "--", which ParseDate names as a date lacking its year; a missing month leaves an empty
    // group, which it refuses.
    const std::string text = ymd[0].empty() ? "--" + ymd[1] + "-" + ymd[2]
                                            : ymd[0] + "-" + ymd[1] + "-" + ymd[2];
    b.Date(field, text, row.line, subject);
  };
  split_date(birth, kAnniv1, "Birth Year/Month/Day");
  split_date(anniv, kAnniv2, "Anniversary Year/Month/Day");

  // A group is here only if at least one of its columns held a value. Looking up a part with []
  // adds an empty one when absent, which is why `parts` is not const.
  for (auto& [key, parts] : groups) {
    const std::string& kind = key.first;
    const std::string subject = kind + " " + std::to_string(key.second);
    // The kind of a value may come in a "type" or a "label" column; the first is preferred when
    // both are filled.
    std::string label = parts["type"].empty() ? parts["label"] : parts["type"];
    const Types types = TypesOfLabel(label);
    const std::string lower_label = Lowercase(label);
    if (kind == "e-mail" || kind == "phone" || kind == "website") {
      // One cell may hold several values joined by ":::", and all of them get the type of the
      // group.
      for (const std::string& value : SplitList(parts["value"], ":::")) {
        if (kind == "e-mail") b.Email(types, value, row.line, subject);
        if (kind == "phone") b.Phone(types, value, row.line, subject);
        if (kind == "website") b.Url(types, value, row.line, subject);
      }
    } else if (kind == "address") {
      // The order is that of a vCard ADR value: post office box, extended address, street, city,
      // region, postal code, country. Swapping entries would put them into the wrong fields.
      std::vector<std::string> adr = {parts["po box"], parts["extended address"],
                                      parts["street"], parts["city"],
                                      parts["region"], parts["postal code"],
                                      parts["country"]};
      bool any = false;
      for (const std::string& p : adr) any |= !TrimBlanks(p).empty();
      // The one-piece address is used only when no separate part has text. It goes in as the
      // street, so it is kept without being taken apart.
      if (!any) adr[2] = parts["formatted"];
      b.Address(types, adr, row.line, subject);
    } else if (kind == "organization") {
      // The company fields exist once per contact, so only organization 1 is placed and later ones
      // are reported as ignored.
      if (key.second != 1) {
        report_->Ignore(row.line, "Organization " + std::to_string(key.second));
        continue;
      }
      b.Set(kCompany, parts["name"], row.line, subject);
      b.Set(kFunction, parts["title"], row.line, subject);
      b.Set(kService, parts["department"], row.line, subject);
      b.Set(kPhoneDir, parts["location"], row.line, subject);
    } else if (kind == "relation" || kind == "event") {
      const std::string& value = parts["value"];
      // A type without a value says nothing about the contact and is not worth a report entry.
      if (TrimBlanks(value).empty()) continue;
      // Labels are matched by substring in lower case, so "Domestic Partner" reaches the spouse
      // field. Events other than an anniversary end in Ignore below.
      if (kind == "event" && lower_label.find("anniversary") != std::string::npos) {
        b.Date(kAnniv2, value, row.line, subject);
      } else if (kind == "relation" && (lower_label.find("spouse") != std::string::npos ||
                                        lower_label.find("partner") != std::string::npos)) {
        b.Set(kSpouse, value, row.line, subject);
      } else if (kind == "relation" && lower_label.find("manager") != std::string::npos) {
        b.Set(kManager, value, row.line, subject);
      } else if (kind == "relation" && lower_label.find("assistant") != std::string::npos) {
        b.Set(kAssistant, value, row.line, subject);
      } else {
        report_->Ignore(row.line, subject);
      }
    }
  }
  *out = b.Finish();
  // Has to follow Finish, whose result replaces the whole contact.
  out->folders = std::move(folders);
  // Empty does not look at folders, so a row that names folders and nothing else is passed over.
  if (out->Empty()) {
    report_->PassOver(row.line, "row", "not imported: the row holds nothing the book can store");
    return false;
  }
  return true;
}

void AppendCsvValue(std::string_view value, std::string* out) {
  // Semicolons are quoted although the writer separates with commas, so a program that splits at
  // ';' still sees one value. Blanks at either end are quoted to survive readers that trim.
  const bool quote = value.find_first_of(",\";\r\n") != std::string_view::npos ||
                     (!value.empty() && (value.front() == ' ' || value.back() == ' ' ||
                                         value.front() == '\t' || value.back() == '\t'));
  if (!quote) {
    out->append(value);
    return;
  }
  out->push_back('"');
  for (char c : value) {
    // Doubles inner quotes: `say "hi"` is written as `"say ""hi"""`, which RowSplitter turns back.
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

}  // namespace

// Must make the same lookups as the RowReader constructor, since CsvStream::Start refuses a file
// in which no header passes. Headers listed as kIgnore count as known too.
bool IsKnownCsvHeader(std::string_view header) {
  const std::string normal = NormalHeader(header);
  GroupColumn g;
  return FieldByKeyword(header) >= 0 || HeaderTable().count(normal) > 0 ||
         ParseGroupHeader(normal, &g);
}

namespace {

// Reads on demand and holds one row at a time. The source is borrowed and must outlive the reader.
class CsvStream final : public ContactReader {
 public:
  CsvStream(ByteSource* source, size_t limit) : source_(source), limit_(limit) {}

  bool Next(Contact* contact, ImportReport* report) override;
  // Stays 0 until the first Next has opened the text.
  unsigned long long position() const override { return text_ ? text_->position() : 0; }

 private:
  // The charset, the separator and the header row; false when the file has no header the
  // book knows (reported).
  bool Start(ImportReport* report);

  ByteSource* source_;
  size_t limit_;
  // The next two members hold plain pointers down this chain: rows_ to cursor_, cursor_ to text_.
  // Declared in this order, they are destroyed before what they point to.
  std::unique_ptr<internal::TextReader> text_;
  std::unique_ptr<TextCursor> cursor_;
  std::unique_ptr<RowSplitter> rows_;
  std::unique_ptr<RowReader> reader_;
  bool started_ = false;
  bool done_ = false;
};

// The steps depend on each other: the charset decides how text is decoded, decoded text shows the
// separator, and the separator is needed to split the header row.
bool CsvStream::Start(ImportReport* report) {
  const internal::InputFacts facts = internal::ScanInput(source_);
  // UTF-16 and Windows-1252 become UTF-8; UTF-8 marked as such but damaged has its bad bytes
  // replaced, so that every value is UTF-8; text in no charset we know stays as it is, for
  // the rows to report value by value.
  const bool decode = facts.charset == Charset::kUtf16Le || facts.charset == Charset::kUtf16Be ||
                      facts.charset == Charset::kWindows1252 ||
                      (facts.charset == Charset::kUtf8 && !facts.valid_utf8);
  text_ = std::make_unique<internal::TextReader>(source_, facts.bom, facts.charset, decode);
  if (facts.charset == Charset::kUtf8 && !facts.valid_utf8) {
    report->Skip(0, "file", "malformed UTF-8 bytes were replaced by U+FFFD");
  }
  cursor_ = std::make_unique<TextCursor>(text_.get());
  // DetectSeparator only peeks, so the splitter built here still sees the header row from its
  // first character.
  rows_ = std::make_unique<RowSplitter>(cursor_.get(), DetectSeparator(cursor_.get(), limit_),
                                        limit_);
  Row header;
  bool found = false;
  // Blank lines ahead of the header are skipped instead of being taken for it.
  while (rows_->Next(&header, report)) {
    if (!BlankRow(header)) {
      found = true;
      break;
    }
  }
  if (!found) {
    report->Skip(0, "file", "no header row: the file is empty");
    return false;
  }
  std::vector<std::string> headers;
  // Empty names stay in the list, because dropping one would shift the columns after it.
  for (const std::string& h : header.fields) headers.emplace_back(TrimBlanks(h));
  if (header.extra > 0) {
    report->Skip(header.line, "header",
                 "not imported: the columns beyond the first " + std::to_string(kMaxColumns));
  }
  bool known = false;
  // One familiar header is enough to accept the file; without any, ordinary text with commas would
  // be imported as contacts.
  for (const std::string& h : headers) known |= !h.empty() && IsKnownCsvHeader(h);
  if (!known) {
    report->Skip(header.line, "header",
                 "not imported: no column of the header row is one the book knows");
    return false;
  }
  // Turns on guessing per value only where the scan could not name a charset.
  reader_ = std::make_unique<RowReader>(std::move(headers),
                                        facts.charset == Charset::kUnknown);
  return true;
}

// Returns the next row that yields a contact, passing over blank, oversized and empty ones. Once
// it has returned false it keeps doing so without touching the source again.
bool CsvStream::Next(Contact* contact, ImportReport* report) {
  if (done_) return false;
  if (!started_) {
    // Set before Start, which needs the report and therefore cannot run in the constructor.
    started_ = true;
    if (!Start(report)) {
      done_ = true;
      return false;
    }
  }
  Row row;
  while (rows_->Next(&row, report)) {
    if (BlankRow(row)) continue;
    if (row.too_long) {
      // The fields of such a row are incomplete, so it is refused whole instead of being stored
      // cut.
      report->PassOver(row.line, "row", internal::TooLargeReason("row", limit_));
      continue;
    }
    if (reader_->Read(row, report, contact, kept_)) {
      // Counts only rows handed to the caller; rows refused by Read are already in the report.
      ++report->parsed;
      return true;
    }
  }
  done_ = true;
  return false;
}

}  // namespace

std::unique_ptr<ContactReader> CsvReader(ByteSource* source, size_t max_card_text) {
  return std::make_unique<CsvStream>(source, max_card_text);
}

ParseResult ParseCsv(std::string_view bytes) {
  StringSource source(bytes);
  // The temporary reader lives until the end of this statement, and `source` longer still, so the
  // borrowed pointers hold throughout ReadAll.
  return internal::ReadAll(CsvReader(&source).get());
}

namespace {

enum class Written { kPlain, kDate, kCategories };
// A null `header` means the column is named by the field's keyword and its value is written
// unchanged.
struct NamedColumn {
  const char* header;
  int field;
  Written form = Written::kPlain;
};

// Outlook's names, in the order of its own export, for every field it has a column for.
constexpr NamedColumn kOutlookColumns[] = {
    {"Title", kTitle}, {"First Name", kSurname}, {"Middle Name", kMiddleName},
    {"Last Name", kName}, {"Nickname", kSurnom}, {"Company", kCompany},
    {"Department", kService}, {"Job Title", kFunction}, {"Business Street", kAddressO},
    {"Business City", kCityO}, {"Business State", kRegionO},
    {"Business Postal Code", kZipcodeO}, {"Business Country/Region", kCountryO},
    {"Home Street", kAddressH}, {"Home City", kCityH}, {"Home State", kRegionH},
    {"Home Postal Code", kZipcodeH}, {"Home Country/Region", kCountryH},
    {"Business Fax", kFaxO}, {"Business Phone", kPhoneStd}, {"Business Phone 2", kTelOff},
    {"Car Phone", kTelCar}, {"Company Main Phone", kTelOff2}, {"Home Fax", kFaxH},
    {"Home Phone", kPhoneH}, {"Home Phone 2", kTelHome2}, {"Mobile Phone", kMobilO},
    {"Other Phone", kOther}, {"Pager", kPager}, {"TTY/TDD Phone", kBbs},
    {"Anniversary", kAnniv2, Written::kDate}, {"Assistant's Name", kAssistant},
    {"Birthday", kAnniv1, Written::kDate}, {"Categories", kCategory, Written::kCategories},
    {"E-mail Address", kEmailO}, {"E-mail 2 Address", kEmailH}, {"Manager's Name", kManager},
    {"Notes", kNotes}, {"Office Location", kPhoneDir}, {"Spouse", kSpouse},
    {"User 1", kUser1}, {"User 2", kUser2}, {"User 3", kUser3}, {"Web Page", kUrlO},
    {"Personal Web Page", kUrlH},
};

// The columns of a layout: Outlook's, then by keyword the fields it has no column for.
const std::vector<NamedColumn>& Columns(CsvColumns columns) {
  static const auto* keywords = [] {
    auto* v = new std::vector<NamedColumn>;
    for (int n = 0; n < kFieldCount; ++n) v->push_back({nullptr, n});
    return v;
  }();
  static const auto* outlook = [] {
    auto* v = new std::vector<NamedColumn>(std::begin(kOutlookColumns), std::end(kOutlookColumns));
    std::array<bool, kFieldCount> named{};
    for (const NamedColumn& c : kOutlookColumns) named[static_cast<size_t>(c.field)] = true;
    for (int n = 0; n < kFieldCount; ++n) {
      // Fields Outlook has no name for follow under their keywords, so this layout still covers
      // the whole contact. RowReader finds them again through its keyword fallback.
      if (!named[static_cast<size_t>(n)]) v->push_back({nullptr, n});
    }
    return v;
  }();
  return columns == CsvColumns::kKeywords ? *keywords : *outlook;
}

// A value as a column of `form` holds it so that the reader gives back the same text:
// eight-digit dates as M/D/YYYY, categories separated by ';' (when no item holds one).
std::string Cell(const Contact& contact, const NamedColumn& column) {
  const std::string& value = contact[column.field];
  if (column.header == nullptr || value.empty()) return value;
  if (column.form == Written::kDate) {
    std::string date, why;
    // The comparison makes sure the value was already in the engine's form. "1.3.1980" also has
    // eight characters, but parses to "19800301" and so is written as it stands.
    if (value.size() == 8 && ParseDate(value, &date, &why) && date == value) {
      // stoi drops the leading zero: "19800321" becomes "3/21/1980", which ParseDate reads back to
      // the same eight digits.
      return std::to_string(std::stoi(value.substr(4, 2))) + "/" +
             std::to_string(std::stoi(value.substr(6, 2))) + "/" + value.substr(0, 4);
    }
  } else if (column.form == Written::kCategories && value.find(';') == std::string::npos) {
    std::string list = value;
    for (char& c : list) {
      // The Categories column is split at ';' on import, so "Friends,Work" is written as
      // "Friends;Work".
      if (c == ',') c = ';';
    }
    return list;
  }
  return value;
}

}  // namespace

// Writes paths separated by ';' and names within a path by '/', in the form ParseFolderColumn
// takes apart.
std::string FolderColumn(const std::vector<std::vector<std::string>>& paths) {
  std::string text;
  for (const std::vector<std::string>& names : paths) {
    if (!text.empty()) text += ';';
    for (size_t k = 0; k < names.size(); ++k) {
      if (k > 0) text += '/';
      for (char c : names[k]) {
        // Escapes the three characters that have a meaning here: the paths {"A/B", "C"} and {"D"}
        // give `A\/B/C;D`.
        if (c == '/' || c == '\\' || c == ';') text += '\\';
        text += c;
      }
    }
  }
  return text;
}

std::vector<std::vector<std::string>> ParseFolderColumn(std::string_view text) {
  std::vector<std::vector<std::string>> paths;
  std::vector<std::string> names;
  std::string name;
  auto end_name = [&] {
    // Empty names are dropped, so "A//B" is the same path as "A/B".
    if (!name.empty()) names.push_back(std::move(name));
    name.clear();
  };
  // Goes one step past the end so that the last name and path are closed without a copy of that
  // code after the loop.
  for (size_t i = 0; i <= text.size(); ++i) {
    // Takes the character after a backslash literally, whatever it is. A backslash at the very end
    // has nothing to escape and is kept as part of the name.
    if (i < text.size() && text[i] == '\\' && i + 1 < text.size()) {
      name += text[++i];
    } else if (i < text.size() && text[i] == '/') {
      end_name();
    } else if (i == text.size() || text[i] == ';') {
      end_name();
      // Paths without a name are left out, so a stray ';' does not yield an empty one.
      if (!names.empty()) paths.push_back(std::move(names));
      names.clear();
    } else {
      name += text[i];
    }
  }
  return paths;
}

void AppendCsvHeader(std::string* out) { AppendCsvHeader(CsvLayout{}, out); }

void AppendCsvRow(const Contact& contact, std::string* out) {
  AppendCsvRow(contact, CsvLayout{}, out);
}

// Rows that follow must be written with the same layout, or their values will not match these
// headers.
void AppendCsvHeader(const CsvLayout& layout, std::string* out) {
  bool first = true;
  for (const NamedColumn& c : Columns(layout.columns)) {
    if (!first) out->push_back(',');
    first = false;
    AppendCsvValue(c.header != nullptr ? std::string_view(c.header) : FieldKeyword(c.field), out);
  }
  if (layout.folders) {
    out->push_back(',');
    // Follows the capitals of the keyword layout; NormalHeader folds case, so both spellings are
    // read as the folders column.
    out->append(layout.columns == CsvColumns::kKeywords ? "FOLDERS" : "Folders");
  }
  out->append("\r\n");
}

void AppendCsvRow(const Contact& contact, const CsvLayout& layout, std::string* out) {
  bool first = true;
  for (const NamedColumn& c : Columns(layout.columns)) {
    if (!first) out->push_back(',');
    first = false;
    AppendCsvValue(Cell(contact, c), out);
  }
  if (layout.folders) {
    out->push_back(',');
    // Written even when the contact has no folders, so that rows have as many values as the
    // header. Going through AppendCsvValue quotes a list that holds ';'.
    AppendCsvValue(FolderColumn(contact.folders), out);
  }
  out->append("\r\n");
}

std::string WriteCsv(const std::vector<Contact>& contacts) {
  std::string out;
  AppendCsvHeader(&out);
  for (const Contact& c : contacts) AppendCsvRow(c, &out);
  return out;
}

}  // namespace qarnbook::codec
