// The vCard reader: lines, unfolding, content lines, value decoding, then the field table.
#include <algorithm>
#include <map>
#include <memory>

#include "builder.h"
#include "charset.h"
#include "text_input.h"
#include "vcard.h"

namespace qarnbook::codec {
namespace {

using internal::ContactBuilder;
using internal::AddLabelTypes;
using internal::HasType;
using internal::Lowercase;
using internal::TrimBlanks;
using internal::Types;

using internal::LineReader;
using internal::TextLine;

// One parameter of a property. In `TEL;HOME;TYPE=work,voice:1` HOME is bare and has no values,
// while TYPE has two.
struct Param {
  std::string name;  // uppercase; for a bare 2.1 parameter the token itself
  std::vector<std::string> values;
  bool bare = false;
};

// One logical line as ParseProperty cuts it. The value stays raw because decoding it depends on
// the parameters, and because a structured value must be split before it is unescaped.
struct Property {
  int line = 0;
  std::string group;  // lowercase, "" for none
  std::string name;   // uppercase
  std::vector<Param> params;
  std::string value;  // raw, still encoded and escaped
};

// Changes ASCII letters only, so the bytes of other characters stay as they are and the locale
// plays no part.
std::string Uppercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The '.' is allowed because it parts the group from the name, as in `item1.TEL`.
bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.';
}

// Tells a new property from the continuation of a line that ended in a backslash. `TEL:1` and
// `ADR;HOME:x` match; `12 Main Street: rear` does not, as the blank comes before any ':' or ';'.
bool LooksLikeContentLine(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && NameChar(s[i])) ++i;
  return i > 0 && i < s.size() && (s[i] == ':' || s[i] == ';');
}

// Keeps a stray '=' at the end of a quoted-printable value from swallowing the line that closes
// the card or opens the next one.
bool IsCardBoundary(std::string_view line) {
  const std::string u = Uppercase(TrimBlanks(line));
  return u == "END:VCARD" || u == "BEGIN:VCARD";
}

// Backslashes pair up as escapes, so only an odd run leaves one over. Two at the end are one
// escaped backslash and do not continue the line; three do.
bool EndsWithOddBackslash(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// Whether a logical line's header (the part before the value) asks for quoted-printable,
// kept as the line grows so that a long folded value is not scanned again at each fold.
class QuotedPrintableHeader {
 public:
  void Reset() { *this = QuotedPrintableHeader(); }
  // Expects the same line on each call, grown at its end: it scans on from where it stopped
  // before. A ':' inside quotes does not end the header. Once the real ':' is found the answer is
  // fixed and later calls scan nothing.
  bool Of(std::string_view line) {
    if (!header_done_) {
      // The match may straddle what was scanned before.
      const size_t from = scanned_ > 15 ? scanned_ - 15 : 0;
      for (size_t i = scanned_; i < line.size(); ++i) {
        if (line[i] == '"') quoted_ = !quoted_;
        if (line[i] == ':' && !quoted_) {
          header_done_ = true;
          header_end_ = i;
          break;
        }
      }
      const size_t end = header_done_ ? header_end_ : line.size();
      if (!qp_ && end > from) {
        // QUOTED-PRINTABLE has 16 characters, so up to 15 of them can lie in the part scanned
        // earlier; that is why the search starts 15 bytes back.
        qp_ = Uppercase(line.substr(from, end - from)).find("QUOTED-PRINTABLE") !=
              std::string::npos;
      }
      scanned_ = end;
    }
    return qp_;
  }

 private:
  size_t scanned_ = 0;
  size_t header_end_ = 0;
  bool quoted_ = false;
  bool header_done_ = false;
  bool qp_ = false;
};

// Logical lines: folding (a line starting with a blank continues the one before),
// quoted-printable soft breaks (a QP value ending in '=' continues on the next line, whatever
// it holds) and the backslash line continuation some writers use for multi-line addresses.
// A logical line longer than `limit` ends there, marked too long.
class LogicalLines {
 public:
  LogicalLines(LineReader* lines, size_t limit) : lines_(lines), limit_(limit) {}

  // Takes one physical line and joins the following ones to it while one of three rules holds. The
  // first line that fits none stays in next_ for the next call. The number stays that of the first
  // physical line, which is the one reports name.
  bool Next(TextLine* out) {
    if (!Peek()) return false;
    *out = std::move(next_);
    peeked_ = false;
    QuotedPrintableHeader qp;
    // Joining stops once the bound is passed. Folded lines left over then come out as logical
    // lines of their own; inside a card VCardStream passes over them, because the line marked too
    // long has made the card oversized.
    while (!out->too_long && Peek()) {
      std::string& cur = out->text;
      const std::string_view next = next_.text;
      // Tested before folding, because after a soft break a leading blank belongs to the value and
      // must not be stripped. The '=' alone is not enough: base64 data can end in one too, so the
      // header has to ask for quoted-printable.
      if (!cur.empty() && cur.back() == '=' && qp.Of(cur) && !IsCardBoundary(next)) {
        cur.pop_back();
        Append(out, next, limit_);
      } else if (!next.empty() && (next[0] == ' ' || next[0] == '\t')) {
        Append(out, next.substr(1), limit_);
      } else if (EndsWithOddBackslash(cur) && !next.empty() && !LooksLikeContentLine(next) &&
                 !qp.Of(cur)) {
        // The backslash gives way to an escaped line break, since the value has yet to pass
        // through Unescape: `12 Main St\` followed by `Rear house` becomes `12 Main St\nRear
        // house`, still on one logical line.
        cur.pop_back();
        cur.append("\\n");
        Append(out, next, limit_);
      } else {
        break;
      }
      // A physical line that LineReader cut short leaves the logical line incomplete as well.
      out->too_long |= next_.too_long;
      peeked_ = false;
    }
    return true;
  }

 private:
  // Looks one line ahead. Whoever uses up next_ must clear peeked_, or the same line would be
  // delivered again.
  bool Peek() {
    if (!peeked_) peeked_ = lines_->Next(&next_);
    return peeked_;
  }
  static void Append(TextLine* line, std::string_view more, size_t limit) {
    if (!internal::AppendBounded(&line->text, more, limit)) line->too_long = true;
  }

  LineReader* lines_;
  size_t limit_;
  TextLine next_;
  bool peeked_ = false;
};

// RFC 6868 escapes in parameter values.
std::string Caret(std::string_view s) {
  // A '^' at the end or before another character than n, N, ' or ^ is kept as text, so `^x` stays
  // `^x`.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '^' && i + 1 < s.size()) {
      const char c = s[i + 1];
      if (c == 'n' || c == 'N') {
        out.push_back('\n');
        ++i;
        continue;
      }
      if (c == '\'') {
        out.push_back('"');
        ++i;
        continue;
      }
      if (c == '^') {
        out.push_back('^');
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Cuts a logical line into group, name, parameters and raw value: `item1.tel;type=CELL:123` gives
// group `item1`, name `TEL`, a parameter TYPE with the value `CELL`, and the value `123`. On false
// *why holds the reason and *p may be partly filled, so the caller has to drop it.
bool ParseProperty(std::string_view text, int number, Property* p, std::string* why) {
  p->line = number;
  size_t i = 0;
  while (i < text.size() && text[i] != ';' && text[i] != ':') ++i;
  const std::string_view full = TrimBlanks(text.substr(0, i));
  if (i == text.size()) {
    *why = "malformed line: no ':' between the property name and its value";
    return false;
  }
  if (full.empty()) {
    *why = "malformed line: no property name";
    return false;
  }
  for (char c : full) {
    if (!NameChar(c)) {
      *why = "malformed line: \"" + std::string(full.substr(0, 40)) + "\" is not a property name";
      return false;
    }
  }
  // The last dot decides: `a.b.TEL` is the property TEL in the group `a.b`.
  const size_t dot = full.rfind('.');
  if (dot != std::string_view::npos) {
    p->group = Lowercase(full.substr(0, dot));
    p->name = Uppercase(full.substr(dot + 1));
  } else {
    p->name = Uppercase(full);
  }
  if (p->name.empty()) {
    *why = "malformed line: no property name";
    return false;
  }
  // Each turn starts on a ';' and leaves i on the next ';', on the ':' or at the end of the text.
  while (i < text.size() && text[i] == ';') {
    ++i;
    size_t start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';' && text[i] != ':') ++i;
    Param param;
    param.name = Uppercase(TrimBlanks(text.substr(start, i - start)));
    if (i < text.size() && text[i] == '=') {
      do {
        ++i;  // past '=' or ','
        std::string value;
        if (i < text.size() && text[i] == '"') {
          const size_t close = text.find('"', i + 1);
          if (close == std::string_view::npos) {
            *why = "malformed line: a quoted parameter value is not closed";
            return false;
          }
          // Inside quotes ',', ';' and ':' are text, so the value runs to the closing quote.
          // Whatever stands between that quote and the next separator is dropped.
          value = Caret(text.substr(i + 1, close - i - 1));
          i = close + 1;
          while (i < text.size() && text[i] != ',' && text[i] != ';' && text[i] != ':') ++i;
        } else {
          start = i;
          while (i < text.size() && text[i] != ',' && text[i] != ';' && text[i] != ':') ++i;
          value = Caret(TrimBlanks(text.substr(start, i - start)));
        }
        param.values.push_back(std::move(value));
      } while (i < text.size() && text[i] == ',');
    } else {
      param.bare = true;
    }
    // An empty parameter, as in `TEL;;HOME:1`, is dropped without making the line malformed.
    if (!param.name.empty()) p->params.push_back(std::move(param));
  }
  // Reached without a ':' when the text ends among the parameters, as in `TEL;HOME`; the test
  // before the loop catches only lines with neither ';' nor ':'.
  if (i >= text.size() || text[i] != ':') {
    *why = "malformed line: no ':' between the property name and its value";
    return false;
  }
  // The first ':' outside a quoted parameter value ended the header, so later ones, as in
  // `TEL:tel:123`, stay in the value.
  p->value.assign(text.substr(i + 1));
  return true;
}

// The first match counts and `name` must be uppercase, as the stored names are. Bare parameters
// are left out, since their name is really a value.
const Param* FindParam(const Property& p, std::string_view name) {
  for (const Param& param : p.params) {
    if (!param.bare && param.name == name) return &param;
  }
  return nullptr;
}

// Gives the first value only. A missing parameter and an empty one look the same to the caller.
std::string ParamValue(const Property& p, std::string_view name) {
  const Param* param = FindParam(p, name);
  return param && !param->values.empty() ? param->values.front() : std::string();
}

// Encoding names that may stand bare in a card; TypesOf uses this to keep them from being taken
// for types.
bool IsEncodingToken(std::string_view upper) {
  return upper == "QUOTED-PRINTABLE" || upper == "BASE64" || upper == "B" || upper == "8BIT" ||
         upper == "7BIT";
}

enum class Encoding { kNone, kQuotedPrintable, kBinary };

// The first parameter that names an encoding decides, whether bare (`;BASE64`) or as `ENCODING=b`.
// 7BIT and 8BIT need no decoding and so end up as kNone.
Encoding EncodingOf(const Property& p) {
  for (const Param& param : p.params) {
    std::string token;
    if (param.bare) {
      token = param.name;
    } else if (param.name == "ENCODING" && !param.values.empty()) {
      token = Uppercase(param.values.front());
    }
    if (token == "QUOTED-PRINTABLE") return Encoding::kQuotedPrintable;
    if (token == "BASE64" || token == "B") return Encoding::kBinary;
  }
  return Encoding::kNone;
}

// Gathers bare tokens and TYPE values in lowercase, in the order written. A quoted list such as
// `TYPE="work,voice"` arrives as a single value, so the commas are split here once more.
Types TypesOf(const Property& p) {
  Types types;
  auto add = [&](std::string_view v) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string_view::npos) comma = v.size();
      const std::string_view t = TrimBlanks(v.substr(start, comma - start));
      if (!t.empty()) types.push_back(Lowercase(t));
      start = comma + 1;
    }
  };
  for (const Param& param : p.params) {
    if (param.bare) {
      if (!IsEncodingToken(param.name)) add(param.name);
    } else if (param.name == "TYPE") {
      for (const std::string& v : param.values) add(v);
    }
  }
  return types;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Gives bytes, not characters: `=C3=A9` becomes the bytes C3 and A9, which Text then reads in the
// right charset. An '=' without two hex digits behind it stays as text.
std::string DecodeQuotedPrintable(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '=' && i + 2 < s.size()) {
      const int hi = HexDigit(s[i + 1]);
      const int lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits a value at `separator` where it is not escaped; the parts stay escaped.
std::vector<std::string> SplitEscaped(std::string_view s, char separator) {
  // Starting with one part means the result is never empty, so callers may take element 0 even of
  // an empty value.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      // The backslash and the character after it cross together, so `a\;b;c` gives the parts
      // `a\;b` and `c`.
      parts.back().push_back(s[i]);
      parts.back().push_back(s[++i]);
    } else if (s[i] == separator) {
      parts.emplace_back();
    } else {
      parts.back().push_back(s[i]);
    }
  }
  return parts;
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the very end also goes this way and is kept as text.
    if (s[i] != '\\' || i + 1 == s.size()) {
      // Text up to the next backslash goes across whole.
      const size_t next = std::min(s.find('\\', i + 1), s.size());
      out.append(s.substr(i, next - i));
      i = next - 1;
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n':
      case 'N': out.push_back('\n'); break;
      case '\\':
      case ',':
      case ';':
      case ':':
      case '"': out.push_back(c); break;
      default:
        // An unknown escape keeps its backslash, so `\d` stays `\d`.
        out.push_back('\\');
        out.push_back(c);
    }
  }
  // Line breaks inside a value (a bare CR, a QP =0D=0A) are kept as "\n".
  if (out.find('\r') == std::string::npos) return out;
  // CR LF gives one line feed and so does a lone CR; a line feed on its own is copied as it is.
  std::string lf;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r') {
      lf.push_back('\n');
      if (i + 1 < out.size() && out[i + 1] == '\n') ++i;
    } else {
      lf.push_back(out[i]);
    }
  }
  return lf;
}

// Apple's item labels, "_$!<HomeFax>!$_" or a custom text, as lowercase words.
std::string AppleLabel(std::string_view label) {
  std::string s = Lowercase(TrimBlanks(label));
  // The prefix and suffix are 4 characters each; asking for at least 8 keeps them from
  // overlapping. `_$!<Spouse>!$_` gives `spouse`.
  if (s.rfind("_$!<", 0) == 0 && s.size() >= 8 && s.compare(s.size() - 4, 4, ">!$_") == 0) {
    s = s.substr(4, s.size() - 8);
  }
  return s;
}

// "20210314T092838Z" or "2021-03-14T09:28:38Z" in the engine's last-modification form.
bool RevToLastModif(std::string_view rev, std::string* out) {
  // Without '-' and ':' both spellings start with the same 15 characters: 8 digits, a T, 6 digits.
  // `2021-03-14T09:28:38Z` thus comes out as `2021/03/14, 09:28:38`. What follows those 15, such
  // as the Z, is not looked at, and the time is not converted between zones.
  std::string digits;
  for (char c : rev) {
    if (c == '-' || c == ':') continue;
    digits.push_back(c);
  }
  if (digits.size() < 15 || (digits[8] != 'T' && digits[8] != 't')) return false;
  // Every character that std::stoi gets below is checked to be a digit first, as it throws on text
  // without a number.
  for (size_t k = 0; k < 15; ++k) {
    if (k != 8 && (digits[k] < '0' || digits[k] > '9')) return false;
  }
  std::string date;
  std::string why;
  if (!ParseDate(digits.substr(0, 8), &date, &why)) return false;
  const int hh = std::stoi(digits.substr(9, 2));
  const int mm = std::stoi(digits.substr(11, 2));
  const int ss = std::stoi(digits.substr(13, 2));
  // A second of 60 is let through, as a leap second has it.
  if (hh > 23 || mm > 59 || ss > 60) return false;
  *out = std::to_string(std::stoi(date.substr(0, 4))) + "/" + date.substr(4, 2) + "/" +
         date.substr(6, 2) + ", " + digits.substr(9, 2) + ":" + digits.substr(11, 2) + ":" +
         digits.substr(13, 2);
  return true;
}

// The inverse of QarnPropertyName, or -1 for a name it does not produce. The map is built on the
// first call and kept until the program ends. If two fields gave the same name, emplace would keep
// the lower field number.
int FieldOfQarnName(const std::string& name) {
  static const auto* names = [] {
    auto* m = new std::map<std::string, int>;
    for (int n = 0; n < kFieldCount; ++n) m->emplace(QarnPropertyName(n), n);
    return m;
  }();
  const auto it = names->find(name);
  return it == names->end() ? -1 : it->second;
}

// Makes a contact or a group out of one card's properties. One object serves the whole file,
// because guess_noted_ has to last from card to card.
class CardReader {
 public:
  explicit CardReader(bool text_is_utf8) : text_is_utf8_(text_is_utf8) {}

  // The contact of one card's properties into *out: true, or false (reported) when the card
  // gives none.
  bool Build(const std::vector<Property>& props, int line, ImportReport* report, Contact* out,
             const FieldSet& kept);

 private:
  // The property's text value as UTF-8, still escaped; false (reported) when undecodable.
  bool Text(const Property& p, std::string* out);
  void Ignore(const Property& p) { report_->Ignore(p.line, p.name); }
  // A group card into report_->groups; one without a name is left out and reported.
  void BuildGroup(const std::vector<Property>& props, int line);

  // Borrowed from the caller and set anew by each Build; the private methods may only run after
  // that.
  ImportReport* report_ = nullptr;
  // True when TextReader has already decoded UTF-16: the values are then UTF-8, whatever their
  // CHARSET says.
  bool text_is_utf8_;
  bool guess_noted_ = false;  // said once per file
};

// Undoes the transfer encoding first and the charset second, since quoted-printable hides the
// bytes that the charset describes. The result is still escaped, so that callers can split it.
bool CardReader::Text(const Property& p, std::string* out) {
  const Encoding encoding = EncodingOf(p);
  // Says nothing in the report; Build counts binary properties as ignored before it gets here.
  if (encoding == Encoding::kBinary) return false;
  const std::string raw =
      encoding == Encoding::kQuotedPrintable ? DecodeQuotedPrintable(p.value) : p.value;
  const std::string charset_name = ParamValue(p, "CHARSET");
  bool damaged = false;
  // Quoted-printable is the exception in a UTF-16 file: its =XX bytes are in the charset the
  // property names, not in the one the file was decoded from.
  if (text_is_utf8_ && encoding != Encoding::kQuotedPrintable) {
    DecodeToUtf8(raw, Charset::kUtf8, out, &damaged);
  } else if (!charset_name.empty()) {
    const Charset charset = CharsetByName(charset_name);
    if (!DecodeToUtf8(raw, charset, out, &damaged) &&
        !DecodeNamedToUtf8(raw, charset_name, out, &damaged)) {
      report_->Skip(p.line, p.name,
                    "not imported: text in the character set " + charset_name +
                        ", which cannot be decoded here");
      return false;
    }
  } else {
    const char* guessed = nullptr;
    if (!GuessToUtf8(raw, out, &guessed)) {
      report_->Skip(p.line, p.name,
                    "not imported: text in an unknown character set (neither UTF-8, Shift_JIS "
                    "nor Windows-1252)");
      return false;
    }
    // Valid UTF-8, plain ASCII included, is not noted as a guess.
    if (!IsValidUtf8(raw) && !guess_noted_) {
      guess_noted_ = true;
      report_->guessed.push_back({p.line, p.name,
                                  std::string("the file declares no charset: its 8-bit text "
                                              "was read as ") + guessed + ", a guess"});
    }
  }
  if (damaged) {
    // Damage does not fail the property: the repaired text is used and the report tells of it.
    report_->Skip(p.line, p.name, "malformed bytes in the text were replaced by U+FFFD");
  }
  return true;
}

// Handles the few properties a group needs and passes over the others without a report. A property
// whose text cannot be decoded is left out, but the group goes on.
void CardReader::BuildGroup(const std::vector<Property>& props, int line) {
  GroupCard group;
  group.line = line;
  std::string family;
  for (const Property& p : props) {
    const std::string& name = p.name;
    if (name != "FN" && name != "N" && name != "UID" && name != "MEMBER" &&
        name != "X-ADDRESSBOOKSERVER-MEMBER" && name != "X-QARN-FOLDER-KIND") {
      continue;
    }
    std::string text;
    if (!Text(p, &text)) continue;
    if (name == "FN") {
      if (group.name.empty()) group.name = TrimBlanks(Unescape(text));
    } else if (name == "N") {
      if (family.empty()) family = TrimBlanks(Unescape(SplitEscaped(text, ';')[0]));
    } else if (name == "UID") {
      group.uid = TrimBlanks(Unescape(text));
    } else if (name == "X-QARN-FOLDER-KIND") {
      const std::string kind(TrimBlanks(text));
      // Anything but a single digit from 0 to 7 leaves folder_kind at its default.
      if (kind.size() == 1 && kind[0] >= '0' && kind[0] <= '7') group.folder_kind = kind[0] - '0';
    } else if (const std::string member(TrimBlanks(Unescape(text))); !member.empty()) {
      group.members.push_back(member);
    }
  }
  // Decided after the loop, so that FN wins over N in whichever order the card has them.
  if (group.name.empty()) group.name = family;
  if (group.name.empty()) {
    report_->PassOver(line, "card", "not imported: a contact group without a name (no FN or N)");
    return;
  }
  report_->groups.push_back(std::move(group));
}

// Goes over the properties twice. The first pass gathers the item labels and finds out whether the
// card is a group; the second hands each value to ContactBuilder. Both facts can stand anywhere in
// the card, behind the properties they bear on, so one pass would not do. UID and ROLE are held
// back until the second pass is over.
bool CardReader::Build(const std::vector<Property>& props, int line, ImportReport* report,
                       Contact* out, const FieldSet& kept) {
  report_ = report;
  std::map<std::string, std::string> labels;  // item group -> its X-ABLabel
  for (const Property& p : props) {
    if (p.name == "X-ABLABEL" && !p.group.empty()) {
      std::string text;
      if (Text(p, &text)) labels[p.group] = AppleLabel(Unescape(text));
    }
    // A group ends the work here, before any field is filled; false tells the stream that no
    // contact came of the card.
    if ((p.name == "KIND" || p.name == "X-ADDRESSBOOKSERVER-KIND") &&
        Lowercase(TrimBlanks(p.value)) == "group") {
      BuildGroup(props, line);
      return false;
    }
  }
  ContactBuilder b(line, report_, kept);
  std::string role, uid;
  int role_line = line;
  for (const Property& p : props) {
    const std::string& name = p.name;
    // These carry no value for a field, so they are not counted as ignored. VERSION changes
    // nothing: cards of each version are read by the same rules.
    if (name == "VERSION" || name == "X-ABLABEL" || name == "KIND") continue;
    if (name == "PHOTO") {
      // Inline data comes as base64 or as a data: URI. Both get a report of their own here, ahead
      // of the general test for binary values, which would merely count the property as ignored.
      if (EncodingOf(p) == Encoding::kBinary || p.value.rfind("data:", 0) == 0) {
        report_->Skip(p.line, name, "not imported: photo data (the PHOTO field holds text only)");
        continue;
      }
    }
    std::string text;
    if (EncodingOf(p) == Encoding::kBinary) {
      Ignore(p);
      continue;
    }
    if (!Text(p, &text)) continue;
    Types types = TypesOf(p);
    // The label of the property's group adds to its types, so that placement by type takes it into
    // account.
    if (auto it = labels.find(p.group); !p.group.empty() && it != labels.end()) {
      AddLabelTypes(it->second, &types);
    }
    // A field named outright by the X-QARN-FIELD parameter; phones, e-mail and web addresses pass
    // it on beside their types.
    const int forced = FieldByKeyword(ParamValue(p, "X-QARN-FIELD"));
    const std::string label = p.group.empty() ? std::string() : labels[p.group];
    auto related = [&](int field) { b.Set(field, Unescape(text), p.line, name); };

    if (name == "UID") {
      if (uid.empty()) uid = TrimBlanks(Unescape(text));
    } else if (name == "N") {
      // Split while still escaped, so that a `\;` inside a name does not start a new part.
      // `Doe;Ann;M.;Dr.;Jr.` fills four fields, and the fifth part is counted as an ignored
      // suffix.
      const std::vector<std::string> parts = SplitEscaped(text, ';');
      static constexpr int kTargets[] = {kName, kSurname, kMiddleName, kTitle};
      for (size_t k = 0; k < parts.size() && k < 4; ++k) {
        b.Set(kTargets[k], Unescape(parts[k]), p.line, name);
      }
      if (parts.size() > 4 && !TrimBlanks(parts[4]).empty()) report_->Ignore(p.line, "N (suffix)");
    } else if (name == "FN") {
      // Not set as a field directly, because whether FN is needed depends on N, which may come
      // later in the card.
      b.DisplayName(Unescape(text));
    } else if (name == "NICKNAME") {
      b.Set(kSurnom, Unescape(text), p.line, name);
    } else if (name == "ORG") {
      const std::vector<std::string> parts = SplitEscaped(text, ';');
      b.Set(kCompany, Unescape(parts[0]), p.line, name);
      // Empty units are left out: `Firm;Sales;;Export` gives the company `Firm` and the service
      // `Sales, Export`.
      std::string units;
      for (size_t k = 1; k < parts.size(); ++k) {
        const std::string unit(TrimBlanks(Unescape(parts[k])));
        if (unit.empty()) continue;
        if (!units.empty()) units += ", ";
        units += unit;
      }
      b.Set(kService, units, p.line, name);
    } else if (name == "TITLE") {
      b.Set(kFunction, Unescape(text), p.line, name);
    } else if (name == "ROLE") {
      // Only remembered here, since a TITLE further down has the first claim on the field. The
      // first ROLE with text is kept and later ones are ignored.
      if (role.empty()) {
        role = Unescape(text);
        role_line = p.line;
      } else {
        Ignore(p);
      }
    } else if (name == "TEL") {
      std::string number = Unescape(text);
      // The number may be written as a tel: URI. Comparing in lowercase accepts `TEL:` too, and
      // substr copes with a number shorter than 4 characters.
      if (Lowercase(number.substr(0, 4)) == "tel:") number.erase(0, 4);
      b.Phone(types, number, p.line, name, forced);
    } else if (name == "EMAIL") {
      std::string address = Unescape(text);
      if (Lowercase(address.substr(0, 7)) == "mailto:") address.erase(0, 7);
      b.Email(types, address, p.line, name, forced);
    } else if (name == "URL") {
      b.Url(types, Unescape(text), p.line, name, forced);
    } else if (name == "ADR") {
      std::vector<std::string> parts = SplitEscaped(text, ';');
      // Unescaping comes after the split; the other way round an escaped ';' in a street would
      // shift the parts behind it.
      for (std::string& part : parts) part = Unescape(part);
      b.Address(types, parts, p.line, name);
    } else if (name == "BDAY") {
      b.Date(kAnniv1, Unescape(text), p.line, name);
    } else if (name == "ANNIVERSARY" || name == "X-ANNIVERSARY" || name == "X-MS-ANNIVERSARY" ||
               name == "X-EVOLUTION-ANNIVERSARY" || name == "X-OUTLOOK-WEDDING-ANNIVERSARY" ||
               (name == "X-ABDATE" && label.find("anniversary") != std::string::npos)) {
      // An X-ABDATE gets here only with a label that holds "anniversary"; with another label it
      // runs on to the last branches.
      b.Date(kAnniv2, Unescape(text), p.line, name);
    } else if (name == "NOTE") {
      b.Append(kNotes, Unescape(text), "\n");
    } else if (name == "CATEGORIES") {
      // `a\,b,c` gives two categories, `a,b` and `c`.
      for (const std::string& item : SplitEscaped(text, ',')) {
        b.Category(Unescape(item));
      }
    } else if (name == "X-SPOUSE" || name == "X-MS-SPOUSE" || name == "X-EVOLUTION-SPOUSE" ||
               name == "SPOUSNAME" || name == "X-OUTLOOK-SPOUSE-NAME") {
      related(kSpouse);
    } else if (name == "X-MANAGER" || name == "X-MS-MANAGER" || name == "X-EVOLUTION-MANAGER" ||
               name == "MANNAME" || name == "X-OUTLOOK-MANAGER-NAME") {
      related(kManager);
    } else if (name == "X-ASSISTANT" || name == "X-MS-ASSISTANT" ||
               name == "X-EVOLUTION-ASSISTANT" || name == "ASSNAME" ||
               name == "X-OUTLOOK-ASSISTANT-NAME") {
      related(kAssistant);
    } else if (name == "X-ABRELATEDNAMES" || name == "RELATED") {
      // Joining the label and the first type lets one search serve both an item label and
      // `RELATED;TYPE=spouse`. Being a search for a part of the text, it also finds "domestic
      // partner".
      const std::string kind = label + " " + (types.empty() ? "" : types.front());
      // In vCard 4.0 a RELATED value is a URI unless VALUE=text is given, and a URI is not a name
      // to store.
      const bool is_text =
          name == "X-ABRELATEDNAMES" || Lowercase(ParamValue(p, "VALUE")) == "text";
      if (is_text && (kind.find("spouse") != std::string::npos ||
                      kind.find("partner") != std::string::npos)) {
        related(kSpouse);
      } else if (is_text && kind.find("manager") != std::string::npos) {
        related(kManager);
      } else if (is_text && kind.find("assistant") != std::string::npos) {
        related(kAssistant);
      } else {
        Ignore(p);
      }
    } else if (name == "X-CUSTOM1" || name == "X-CUSTOM2" || name == "X-CUSTOM3") {
      // Relies on the three user fields having consecutive numbers: X-CUSTOM3 gives kUser1 + 2.
      related(kUser1 + (name.back() - '1'));  // Thunderbird's custom fields 1 to 3
    } else if (name == "OFFICE" || name == "X-OUTLOOK-OFFICE-LOCATION") {
      related(kPhoneDir);
    } else if (name == "PHOTO") {
      const std::string uri = Unescape(text);
      if (!TrimBlanks(uri).empty()) b.Set(kPhoto, uri, p.line, name);
    } else if (name == "REV") {
      std::string stamp;
      if (RevToLastModif(TrimBlanks(Unescape(text)), &stamp)) {
        b.Set(kLastModif, stamp, p.line, name);
      } else {
        Ignore(p);
      }
    } else if (const int qarn = FieldOfQarnName(name); qarn >= 0) {
      // The property name alone picks the field, so no placing by type takes part.
      b.Set(qarn, Unescape(text), p.line, name);
    } else {
      Ignore(p);
    }
  }
  // By now every TITLE has been seen. ROLE fills the field if it is still free, else it is counted
  // as ignored at its own line.
  if (!role.empty()) {
    if (b.Has(kFunction)) {
      report_->Ignore(role_line, "ROLE");
    } else {
      b.Set(kFunction, role, role_line, "ROLE");
    }
  }
  *out = b.Finish();
  // Has to follow Finish, whose result replaces the whole of *out.
  out->uid = uid;
  if (out->Empty()) {
    report_->PassOver(line, "card", "not imported: the card holds nothing the book can store");
    return false;
  }
  return true;
}

}  // namespace

// Parentheses have to go because NameChar does not allow them: ParseProperty would refuse the line
// when the card is read back.
std::string QarnPropertyName(int field) {
  std::string name = "X-QARN-";
  for (char c : FieldKeyword(field)) {
    if (c == '(') {
      name.push_back('-');
    } else if (c != ')') {
      name.push_back(c);
    }
  }
  return name;
}

namespace {

// Comparing lengths first spares an uppercase copy of long lines. `boundary` must be given in
// uppercase.
bool IsBoundaryLine(std::string_view trimmed, std::string_view boundary) {
  return trimmed.size() == boundary.size() && Uppercase(trimmed) == boundary;
}

// Reads a file as a chain: bytes to text, physical lines, logical lines, properties, contact. Each
// link holds a plain pointer to the one before it, so none can be replaced alone. What is known of
// the current card lives in the members, as Next returns in the middle of the file and picks up
// there on the next call.
class VCardStream final : public ContactReader {
 public:
  VCardStream(ByteSource* source, size_t limit) : source_(source), limit_(limit) {}

  bool Next(Contact* contact, ImportReport* report) override;
  // Stays 0 until the first Next, and leaves out the bytes read by the scan. It can run ahead of
  // the contact just returned, because the source is read a piece at a time.
  unsigned long long position() const override { return text_ ? text_->position() : 0; }

 private:
  void Start();
  // At END:VCARD, or at the end of the file inside a card.
  bool EndCard(Contact* contact, ImportReport* report);

  ByteSource* source_;
  size_t limit_;
  std::unique_ptr<internal::TextReader> text_;
  std::unique_ptr<LineReader> physical_;
  std::unique_ptr<LogicalLines> lines_;
  std::unique_ptr<CardReader> reader_;
  bool done_ = false;
  bool in_card_ = false;
  bool oversized_ = false;  // the card passed the bound: its lines are passed over
  int card_line_ = 0;
  // How many cards are open inside the current one; their lines are passed over until it is back
  // at 0.
  int nested_ = 0;
  size_t card_bytes_ = 0;
  bool saw_card_ = false;
  bool saw_text_ = false;
  std::vector<Property> props_;
};

// Runs at the first Next and not in the constructor, since the scan reads the source to its end.
void VCardStream::Start() {
  const internal::InputFacts facts = internal::ScanInput(source_);
  const bool utf16 = facts.charset == Charset::kUtf16Le || facts.charset == Charset::kUtf16Be;
  // UTF-16 must be decoded before lines are cut, as the code below looks for single bytes. Other
  // text stays raw, because each property may name a CHARSET of its own, which CardReader::Text
  // applies later.
  text_ = std::make_unique<internal::TextReader>(source_, facts.bom, facts.charset, utf16);
  physical_ = std::make_unique<LineReader>(text_.get(), facts.has_line_feed, limit_);
  lines_ = std::make_unique<LogicalLines>(physical_.get(), limit_);
  reader_ = std::make_unique<CardReader>(utf16);
}

bool VCardStream::EndCard(Contact* contact, ImportReport* report) {
  in_card_ = false;
  // Emptied before the checks, so that the next card starts without old properties whichever way
  // this returns.
  std::vector<Property> props = std::move(props_);
  props_.clear();
  if (oversized_) {
    report->PassOver(card_line_, "card", internal::TooLargeReason("card", limit_));
    return false;
  }
  if (!reader_->Build(props, card_line_, report, contact, kept_)) return false;
  // Counted only for a card that gave a contact, not for groups, empty cards or oversized ones.
  ++report->parsed;
  return true;
}

// Reads on until a card gives a contact, and reports what it passes on the way. Boundaries are
// tested first so that nesting is followed even in an oversized card; without that, the END of an
// inner card would be taken for the end of the outer one.
bool VCardStream::Next(Contact* contact, ImportReport* report) {
  if (done_) return false;
  if (!text_) Start();
  TextLine l;
  while (lines_->Next(&l)) {
    const std::string_view trimmed = TrimBlanks(l.text);
    if (trimmed.empty()) continue;
    saw_text_ = true;
    if (IsBoundaryLine(trimmed, "BEGIN:VCARD")) {
      if (in_card_) {
        // Deeper levels add no report of their own: only the step from 0 to 1 is noted.
        if (nested_++ == 0) {
          report->Skip(l.number, "BEGIN", "not imported: a vCard nested in a card (AGENT)");
        }
      } else {
        in_card_ = true;
        saw_card_ = true;
        oversized_ = false;
        card_line_ = l.number;
        card_bytes_ = 0;
        props_.clear();
      }
      continue;
    }
    if (IsBoundaryLine(trimmed, "END:VCARD")) {
      if (nested_ > 0) {
        --nested_;
      } else if (in_card_) {
        if (EndCard(contact, report)) return true;
      } else {
        report->Skip(l.number, "END", "skipped: END:VCARD without BEGIN:VCARD");
      }
      continue;
    }
    if (nested_ > 0) continue;
    if (trimmed[0] == '#') {
      if (!oversized_) report->Skip(l.number, "line", "skipped: a comment line");
      continue;
    }
    if (!in_card_) {
      report->Skip(l.number, "line", "skipped: text outside BEGIN:VCARD ... END:VCARD");
      continue;
    }
    if (oversized_) continue;
    // Adds up the lines the card would keep, so many short ones can pass the bound as well as a
    // single long one. Nested cards and comment lines do not count.
    card_bytes_ += l.text.size();
    if (l.too_long || card_bytes_ > limit_) {
      oversized_ = true;
      props_.clear();
      // clear alone would keep the memory; this asks for it back while the rest of the card is
      // passed over.
      props_.shrink_to_fit();
      continue;
    }
    Property p;
    std::string why;
    // A malformed line costs only itself; the card goes on with the next one.
    if (!ParseProperty(l.text, l.number, &p, &why)) {
      report->Skip(l.number, "line", why);
      continue;
    }
    props_.push_back(std::move(p));
  }
  // Set before the last card is finished, so that the call after its contact ends at once.
  done_ = true;
  if (in_card_) {
    if (!oversized_) {
      report->Skip(card_line_, "card", "the card has no END:VCARD; what it held was read");
    }
    if (EndCard(contact, report)) return true;
  }
  if (!saw_card_ && saw_text_) {
    report->Skip(0, "file", "no BEGIN:VCARD found: not a vCard file");
  }
  return false;
}

}  // namespace

std::unique_ptr<ContactReader> VCardReader(ByteSource* source, size_t max_card_text) {
  return std::make_unique<VCardStream>(source, max_card_text);
}

ParseResult ParseVCard(std::string_view bytes) {
  StringSource source(bytes);
  // The temporary reader lives until ReadAll has returned, and the source it points to outlives
  // it.
  return internal::ReadAll(VCardReader(&source).get());
}

}  // namespace qarnbook::codec
