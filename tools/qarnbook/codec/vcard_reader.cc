// The vCard reader: lines, unfolding, content lines, value decoding, then the field table.
#include <map>

#include "builder.h"
#include "charset.h"
#include "vcard.h"

namespace qarnbook::codec {
namespace {

using internal::ContactBuilder;
using internal::AddLabelTypes;
using internal::HasType;
using internal::Lowercase;
using internal::TrimBlanks;
using internal::Types;

struct PhysicalLine {
  std::string_view text;
  int number;
};

struct LogicalLine {
  std::string text;
  int number;
};

struct Param {
  std::string name;  // uppercase; for a bare 2.1 parameter the token itself
  std::vector<std::string> values;
  bool bare = false;
};

struct Property {
  int line = 0;
  std::string group;  // lowercase, "" for none
  std::string name;   // uppercase
  std::vector<Param> params;
  std::string value;  // raw, still encoded and escaped
};

std::string Uppercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Lines end with LF, with any CRs before it (CRLF, CR CR LF); a CR elsewhere is text. A
// file without any LF uses CR alone.
std::vector<PhysicalLine> SplitLines(std::string_view text) {
  std::vector<PhysicalLine> lines;
  const bool has_lf = text.find('\n') != std::string_view::npos;
  const char end = has_lf ? '\n' : '\r';
  int number = 1;
  size_t start = 0;
  while (start < text.size()) {
    size_t stop = text.find(end, start);
    const bool last = stop == std::string_view::npos;
    if (last) stop = text.size();
    std::string_view line = text.substr(start, stop - start);
    if (has_lf) {
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    lines.push_back({line, number++});
    start = last ? text.size() : stop + 1;
  }
  return lines;
}

bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.';
}

bool LooksLikeContentLine(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && NameChar(s[i])) ++i;
  return i > 0 && i < s.size() && (s[i] == ':' || s[i] == ';');
}

// The part before the value: up to the first ':' outside double quotes.
std::string_view HeaderOf(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) return line.substr(0, i);
  }
  return line;
}

bool IsQuotedPrintable(std::string_view line) {
  return Uppercase(HeaderOf(line)).find("QUOTED-PRINTABLE") != std::string::npos;
}

bool IsCardBoundary(std::string_view line) {
  const std::string u = Uppercase(TrimBlanks(line));
  return u == "END:VCARD" || u == "BEGIN:VCARD";
}

bool EndsWithOddBackslash(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// Folding (a line starting with a blank continues the one before), quoted-printable soft
// breaks (a QP value ending in '=' continues on the next line, whatever it holds) and the
// backslash line continuation some writers use for multi-line addresses.
std::vector<LogicalLine> Unfold(const std::vector<PhysicalLine>& lines) {
  std::vector<LogicalLine> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out.push_back({std::string(lines[i].text), lines[i].number});
    while (i + 1 < lines.size()) {
      std::string& cur = out.back().text;
      const std::string_view next = lines[i + 1].text;
      if (!cur.empty() && cur.back() == '=' && IsQuotedPrintable(cur) &&
          !IsCardBoundary(next)) {
        cur.pop_back();
        cur.append(next);
      } else if (!next.empty() && (next[0] == ' ' || next[0] == '\t')) {
        cur.append(next.substr(1));
      } else if (EndsWithOddBackslash(cur) && !next.empty() && !LooksLikeContentLine(next) &&
                 !IsQuotedPrintable(cur)) {
        cur.pop_back();
        cur.append("\\n");
        cur.append(next);
      } else {
        break;
      }
      ++i;
    }
  }
  return out;
}

// RFC 6868 escapes in parameter values.
std::string Caret(std::string_view s) {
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
    if (!param.name.empty()) p->params.push_back(std::move(param));
  }
  if (i >= text.size() || text[i] != ':') {
    *why = "malformed line: no ':' between the property name and its value";
    return false;
  }
  p->value.assign(text.substr(i + 1));
  return true;
}

const Param* FindParam(const Property& p, std::string_view name) {
  for (const Param& param : p.params) {
    if (!param.bare && param.name == name) return &param;
  }
  return nullptr;
}

std::string ParamValue(const Property& p, std::string_view name) {
  const Param* param = FindParam(p, name);
  return param && !param->values.empty() ? param->values.front() : std::string();
}

bool IsEncodingToken(std::string_view upper) {
  return upper == "QUOTED-PRINTABLE" || upper == "BASE64" || upper == "B" || upper == "8BIT" ||
         upper == "7BIT";
}

enum class Encoding { kNone, kQuotedPrintable, kBinary };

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
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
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
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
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
        out.push_back('\\');
        out.push_back(c);
    }
  }
  // Line breaks inside a value (a bare CR, a QP =0D=0A) are kept as "\n".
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
  if (s.rfind("_$!<", 0) == 0 && s.size() >= 8 && s.compare(s.size() - 4, 4, ">!$_") == 0) {
    s = s.substr(4, s.size() - 8);
  }
  return s;
}

// "20210314T092838Z" or "2021-03-14T09:28:38Z" in the engine's last-modification form.
bool RevToLastModif(std::string_view rev, std::string* out) {
  std::string digits;
  for (char c : rev) {
    if (c == '-' || c == ':') continue;
    digits.push_back(c);
  }
  if (digits.size() < 15 || (digits[8] != 'T' && digits[8] != 't')) return false;
  for (size_t k = 0; k < 15; ++k) {
    if (k != 8 && (digits[k] < '0' || digits[k] > '9')) return false;
  }
  std::string date;
  std::string why;
  if (!ParseDate(digits.substr(0, 8), &date, &why)) return false;
  const int hh = std::stoi(digits.substr(9, 2));
  const int mm = std::stoi(digits.substr(11, 2));
  const int ss = std::stoi(digits.substr(13, 2));
  if (hh > 23 || mm > 59 || ss > 60) return false;
  *out = std::to_string(std::stoi(date.substr(0, 4))) + "/" + date.substr(4, 2) + "/" +
         date.substr(6, 2) + ", " + digits.substr(9, 2) + ":" + digits.substr(11, 2) + ":" +
         digits.substr(13, 2);
  return true;
}

int FieldOfQarnName(const std::string& name) {
  static const auto* names = [] {
    auto* m = new std::map<std::string, int>;
    for (int n = 0; n < kFieldCount; ++n) m->emplace(QarnPropertyName(n), n);
    return m;
  }();
  const auto it = names->find(name);
  return it == names->end() ? -1 : it->second;
}

class CardReader {
 public:
  CardReader(ParseResult* result, bool text_is_utf8)
      : result_(result), report_(&result->report), text_is_utf8_(text_is_utf8) {}

  void Build(const std::vector<Property>& props, int line);

 private:
  // The property's text value as UTF-8, still escaped; false (reported) when undecodable.
  bool Text(const Property& p, std::string* out);
  void Ignore(const Property& p) { ++report_->ignored[p.name]; }

  ParseResult* result_;
  ImportReport* report_;
  bool text_is_utf8_;
};

bool CardReader::Text(const Property& p, std::string* out) {
  const Encoding encoding = EncodingOf(p);
  if (encoding == Encoding::kBinary) return false;
  const std::string raw =
      encoding == Encoding::kQuotedPrintable ? DecodeQuotedPrintable(p.value) : p.value;
  const std::string charset_name = ParamValue(p, "CHARSET");
  bool damaged = false;
  if (text_is_utf8_ && encoding != Encoding::kQuotedPrintable) {
    DecodeToUtf8(raw, Charset::kUtf8, out, &damaged);
  } else if (!charset_name.empty()) {
    const Charset charset = CharsetByName(charset_name);
    if (!DecodeToUtf8(raw, charset, out, &damaged)) {
      report_->Skip(p.line, p.name,
                    "not imported: text in the character set " + charset_name +
                        ", which cannot be decoded here");
      return false;
    }
  } else if (!GuessToUtf8(raw, out)) {
    report_->Skip(p.line, p.name,
                  "not imported: text in an unknown character set (neither UTF-8 nor "
                  "Windows-1252)");
    return false;
  }
  if (damaged) {
    report_->Skip(p.line, p.name, "malformed bytes in the text were replaced by U+FFFD");
  }
  return true;
}

void CardReader::Build(const std::vector<Property>& props, int line) {
  std::map<std::string, std::string> labels;  // item group -> its X-ABLabel
  for (const Property& p : props) {
    if (p.name == "X-ABLABEL" && !p.group.empty()) {
      std::string text;
      if (Text(p, &text)) labels[p.group] = AppleLabel(Unescape(text));
    }
    if ((p.name == "KIND" || p.name == "X-ADDRESSBOOKSERVER-KIND") &&
        Lowercase(TrimBlanks(p.value)) == "group") {
      report_->Skip(line, "card", "not imported: a contact group (list), not a contact");
      return;
    }
  }
  ContactBuilder b(line, report_);
  std::string role;
  for (const Property& p : props) {
    const std::string& name = p.name;
    if (name == "VERSION" || name == "X-ABLABEL" || name == "KIND") continue;
    if (name == "PHOTO") {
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
    if (auto it = labels.find(p.group); !p.group.empty() && it != labels.end()) {
      AddLabelTypes(it->second, &types);
    }
    const int forced = FieldByKeyword(ParamValue(p, "X-QARN-FIELD"));
    const std::string label = p.group.empty() ? std::string() : labels[p.group];
    auto related = [&](int field) { b.Set(field, Unescape(text), p.line, name); };

    if (name == "N") {
      const std::vector<std::string> parts = SplitEscaped(text, ';');
      static constexpr int kTargets[] = {kName, kSurname, kMiddleName, kTitle};
      for (size_t k = 0; k < parts.size() && k < 4; ++k) {
        b.Set(kTargets[k], Unescape(parts[k]), p.line, name);
      }
      if (parts.size() > 4 && !TrimBlanks(parts[4]).empty()) ++report_->ignored["N (suffix)"];
    } else if (name == "FN") {
      b.DisplayName(Unescape(text));
    } else if (name == "NICKNAME") {
      b.Set(kSurnom, Unescape(text), p.line, name);
    } else if (name == "ORG") {
      const std::vector<std::string> parts = SplitEscaped(text, ';');
      b.Set(kCompany, Unescape(parts[0]), p.line, name);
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
      if (role.empty()) role = Unescape(text);
    } else if (name == "TEL") {
      std::string number = Unescape(text);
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
      for (std::string& part : parts) part = Unescape(part);
      b.Address(types, parts, p.line, name);
    } else if (name == "BDAY") {
      b.Date(kAnniv1, Unescape(text), p.line, name);
    } else if (name == "ANNIVERSARY" || name == "X-ANNIVERSARY" || name == "X-MS-ANNIVERSARY" ||
               name == "X-EVOLUTION-ANNIVERSARY" || name == "X-OUTLOOK-WEDDING-ANNIVERSARY" ||
               (name == "X-ABDATE" && label.find("anniversary") != std::string::npos)) {
      b.Date(kAnniv2, Unescape(text), p.line, name);
    } else if (name == "NOTE") {
      b.Append(kNotes, Unescape(text), "\n");
    } else if (name == "CATEGORIES") {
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
      const std::string kind = label + " " + (types.empty() ? "" : types.front());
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
      b.Set(qarn, Unescape(text), p.line, name);
    } else {
      Ignore(p);
    }
  }
  if (!role.empty()) {
    if (b.Has(kFunction)) {
      ++report_->ignored["ROLE"];
    } else {
      b.Set(kFunction, role, line, "ROLE");
    }
  }
  Contact contact = b.Finish();
  if (contact.Empty()) {
    report_->Skip(line, "card", "not imported: the card holds nothing the book can store");
    return;
  }
  result_->contacts.push_back(std::move(contact));
}

}  // namespace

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

ParseResult ParseVCard(std::string_view bytes) {
  ParseResult result;
  ImportReport& report = result.report;
  Charset charset = Charset::kUnknown;
  const std::string text = FileToUtf8(bytes, &charset);
  const bool utf16 = charset == Charset::kUtf16Le || charset == Charset::kUtf16Be;
  CardReader reader(&result, utf16);

  const std::vector<LogicalLine> lines = Unfold(SplitLines(text));
  bool in_card = false;
  int card_line = 0;
  int nested = 0;
  bool saw_card = false;
  std::vector<Property> props;
  for (const LogicalLine& l : lines) {
    const std::string_view trimmed = TrimBlanks(l.text);
    if (trimmed.empty()) continue;
    const std::string upper = Uppercase(trimmed);
    if (upper == "BEGIN:VCARD") {
      if (in_card) {
        if (nested++ == 0) {
          report.Skip(l.number, "BEGIN", "not imported: a vCard nested in a card (AGENT)");
        }
      } else {
        in_card = true;
        saw_card = true;
        card_line = l.number;
        props.clear();
      }
      continue;
    }
    if (upper == "END:VCARD") {
      if (nested > 0) {
        --nested;
      } else if (in_card) {
        reader.Build(props, card_line);
        in_card = false;
      } else {
        report.Skip(l.number, "END", "skipped: END:VCARD without BEGIN:VCARD");
      }
      continue;
    }
    if (nested > 0) continue;
    if (trimmed[0] == '#') {
      report.Skip(l.number, "line", "skipped: a comment line");
      continue;
    }
    if (!in_card) {
      report.Skip(l.number, "line", "skipped: text outside BEGIN:VCARD ... END:VCARD");
      continue;
    }
    Property p;
    std::string why;
    if (!ParseProperty(l.text, l.number, &p, &why)) {
      report.Skip(l.number, "line", why);
      continue;
    }
    props.push_back(std::move(p));
  }
  if (in_card) {
    report.Skip(card_line, "card", "the card has no END:VCARD; what it held was read");
    reader.Build(props, card_line);
  }
  if (!saw_card && !TrimBlanks(text).empty()) {
    report.Skip(0, "file", "no BEGIN:VCARD found: not a vCard file");
  }
  report.parsed = result.contacts.size();
  return result;
}

}  // namespace qarnbook::codec
