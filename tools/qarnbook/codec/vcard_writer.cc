// The vCard writer: one card per contact, standard properties where they exist, X-QARN-*
// for the rest, so that ParseVCard gives back the same fields.
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "contact.h"
#include "vcard.h"

namespace qarnbook::codec {
namespace {

// Text value escaping; every line break form becomes "\n".
std::string Escape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ',': out += "\\,"; break;
      case ';': out += "\\;"; break;
      case '\n': out += "\\n"; break;
      // CRLF counts as one break: the LF after a CR is skipped here, or "a\r\nb" would come out
      // with two "\n" marks instead of one. A lone CR gives one mark as well.
      case '\r':
        out += "\\n";
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Folds one content line at 75 octets, moving a break back to the start of a UTF-8
// character, and ends it with CRLF.
void Emit(std::string_view line, std::string* out) {
  // The limit counts octets without the CRLF. A 200-octet ASCII line leaves as 75, then 74 and 51
  // octets, each of the last two behind a blank.
  size_t limit = 75;
  while (line.size() > limit) {
    // line[cut] is the first octet of the next piece. While it is a UTF-8 continuation octet
    // (10xxxxxx) the cut moves left. It stops at 1, so each pass takes at least one octet off and
    // the loop ends.
    size_t cut = limit;
    while (cut > 1 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    out->append(line.substr(0, cut));
    out->append("\r\n ");
    line.remove_prefix(cut);
    limit = 74;  // the leading blank counts
  }
  out->append(line);
  out->append("\r\n");
}

// ParseDate has to give the text back unchanged; a date it accepts in some other spelling is
// refused here, because the card could not restore that spelling.
bool IsEightDigitDate(const std::string& s) {
  std::string date;
  std::string why;
  return s.size() == 8 && ParseDate(s, &date, &why) && date == s;
}

// "YYYY/MM/DD, HH:MM:SS" as a vCard timestamp; "" when the text has another form.
std::string LastModifToRev(const std::string& s) {
  int y, mo, d, h, mi, se;
  char tail;
  // The trailing %c catches text after the seconds: it would make the result 7, so exactly 6 means
  // the six numbers were read and nothing follows them.
  if (std::sscanf(s.c_str(), "%d/%d/%d, %d:%d:%d%c", &y, &mo, &d, &h, &mi, &se, &tail) != 6) {
    return {};
  }
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02d", y, mo, d, h, mi, se);
  std::string rev = buffer;
  // Only what reads back to the same text counts.
  char back[48];
  // sscanf is lenient about blanks and missing zeros, so the text is rebuilt and compared.
  // "2003/1/05, 10:00:00" is rebuilt with "01" and refused. The size test refuses a year of five
  // digits, which would make the stamp 16 characters long.
  std::snprintf(back, sizeof back, "%d/%02d/%02d, %02d:%02d:%02d", y, mo, d, h, mi, se);
  if (s != back || rev.size() != 15) return {};
  std::string date;
  std::string why;
  // Seconds up to 60 pass, so the stamp of a leap second is kept.
  if (!ParseDate(rev.substr(0, 8), &date, &why) || h > 23 || mi > 59 || se > 60) return {};
  return rev;
}

// The field order of the card is fixed here. Each field goes out as a standard or X- property
// where its value fits one; the loop at the end writes what is left under its X-QARN- name.
void WriteCard(const Contact& c, VCardVersion version, std::string* out) {
  std::array<bool, kFieldCount> done{};
  // Reading a field through v marks it as written, and the last loop then passes it over. Use
  // c[field] just to look at a value: a field read through v but not emitted would be lost from
  // the card.
  auto v = [&](int field) -> const std::string& {
    done[static_cast<size_t>(field)] = true;
    return c[field];
  };
  const bool v4 = version == VCardVersion::k40;
  Emit("BEGIN:VCARD", out);
  Emit(v4 ? "VERSION:4.0" : "VERSION:3.0", out);

  // Here kName holds the family name and kSurname the given name, so the two must not be swapped
  // in FN or N.
  const std::string& family = v(kName);
  const std::string& given = v(kSurname);
  const std::string& middle = v(kMiddleName);
  const std::string& prefix = v(kTitle);
  std::string fn;
  for (const std::string* part : {&prefix, &given, &middle, &family}) {
    if (part->empty()) continue;
    if (!fn.empty()) fn += ' ';
    fn += *part;
  }
  // With no name parts, FN borrows the first filled field of this list. It is read through c and
  // not v, because FN is only a label here and the field must still go out under its own property.
  if (fn.empty()) {
    for (int field : {kCompany, kEmailO, kEmailH, kSurnom}) {
      if (!c[field].empty()) {
        fn = c[field];
        break;
      }
    }
  }
  Emit("FN:" + Escape(fn), out);
  if (!c.uid.empty()) Emit("UID:" + Escape(c.uid), out);
  // vCard 3.0 requires N even when it is empty, while 4.0 lets it be left out. The fifth
  // component, for suffixes, stays empty.
  if (!v4 || !(family.empty() && given.empty() && middle.empty() && prefix.empty())) {
    Emit("N:" + Escape(family) + ";" + Escape(given) + ";" + Escape(middle) + ";" +
             Escape(prefix) + ";",
         out);
  }
  auto text = [&](std::string_view name, int field) {
    const std::string& value = v(field);
    if (!value.empty()) Emit(std::string(name) + ":" + Escape(value), out);
  };
  text("NICKNAME", kSurnom);
  // A service without a company keeps its place as the second component: "ORG:;Sales". The service
  // goes through v only when it is filled.
  if (!c[kCompany].empty() || !c[kService].empty()) {
    Emit("ORG:" + Escape(v(kCompany)) + (c[kService].empty() ? "" : ";" + Escape(v(kService))),
         out);
  }
  text("TITLE", kFunction);

  // forced names the field in X-QARN-FIELD where the types alone can't tell it: kPhoneStd, kTelOff
  // and kTelOff2 share "work,voice", so the latter two carry a name. Null means the types are
  // enough.
  struct Typed { int field; const char* types; const char* forced; };
  auto typed = [&](std::string_view name, const Typed& t) {
    const std::string& value = v(t.field);
    if (value.empty()) return;
    std::string line(name);
    line += ";TYPE=";
    line += t.types;
    if (t.forced) {
      line += ";X-QARN-FIELD=";
      line += t.forced;
    }
    // The reader takes a "tel:" or "mailto:" off the front; a value that begins so keeps it.
    const char* scheme = name == "TEL" ? "tel:" : name == "EMAIL" ? "mailto:" : "";
    // The comparison ignores case: a phone value "TEL:12" is written as "tel:TEL:12", and taking
    // one scheme off gives the stored text back. URL has no scheme here and gets no prefix.
    std::string head = value.substr(0, std::strlen(scheme));
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string prefix = *scheme != '\0' && head == scheme ? scheme : "";
    Emit(line + ":" + prefix + Escape(value), out);
  };
  // An entry that repeats the types of an earlier one needs a forced name, or the two fields
  // become indistinguishable in the card.
  static constexpr Typed kPhones[] = {
      {kPhoneStd, "work,voice", nullptr}, {kTelOff, "work,voice", "TELOFF"},
      {kTelOff2, "work,voice", "TELOFF2"}, {kPhoneH, "home,voice", nullptr},
      {kTelHome2, "home,voice", "TELHOME2"}, {kMobilO, "cell", nullptr},
      {kMobilH, "cell,home", nullptr},      {kFaxO, "work,fax", nullptr},
      {kFaxH, "home,fax", nullptr},         {kPager, "pager", nullptr},
      {kTelCar, "car", nullptr},            {kBbs, "textphone", nullptr},
      {kModem, "modem", nullptr},           {kOther, "other", nullptr}};
  for (const Typed& t : kPhones) typed("TEL", t);
  typed("EMAIL", {kEmailO, "work", nullptr});
  typed("EMAIL", {kEmailH, "home", nullptr});
  typed("URL", {kUrlO, "work", nullptr});
  typed("URL", {kUrlH, "home", nullptr});

  struct Adr { const char* type; int street, city, region, zip, country; };
  for (const Adr& a : {Adr{"work", kAddressO, kCityO, kRegionO, kZipcodeO, kCountryO},
                       Adr{"home", kAddressH, kCityH, kRegionH, kZipcodeH, kCountryH}}) {
    // All five parts go through v, even when the address is then skipped. Nothing is lost, since
    // it is skipped only if every part is empty.
    const std::string parts[] = {v(a.street), v(a.city), v(a.region), v(a.zip), v(a.country)};
    bool any = false;
    for (const std::string& p : parts) any |= !p.empty();
    if (!any) continue;
    // The two empty components in front are the post office box and the extended address, which
    // have no field here.
    Emit(std::string("ADR;TYPE=") + a.type + ":;;" + Escape(parts[0]) + ";" + Escape(parts[1]) +
             ";" + Escape(parts[2]) + ";" + Escape(parts[3]) + ";" + Escape(parts[4]),
         out);
  }

  auto date = [&](std::string_view name, int field) {
    const std::string& value = c[field];
    // The value is read through c until it is known to fit; a date in another form stays unmarked.
    if (value.empty() || !IsEightDigitDate(value)) return;  // left for X-QARN- below
    v(field);
    // For 19700131, version 4.0 gets the digits as they are and 3.0 gets 1970-01-31.
    const std::string written =
        v4 ? value : value.substr(0, 4) + "-" + value.substr(4, 2) + "-" + value.substr(6, 2);
    Emit(std::string(name) + ":" + written, out);
  };
  date("BDAY", kAnniv1);
  date(v4 ? "ANNIVERSARY" : "X-ANNIVERSARY", kAnniv2);
  text("NOTE", kNotes);
  if (!c[kCategory].empty()) {
    // CATEGORIES is a comma-separated list, as the field is; a text that the list form would
    // change (empty items, blanks around commas) goes out as X-QARN-CATEGORY instead.
    std::string list;
    // canonical is the list without escapes, as a reader would join it again. "Friends, Work"
    // gives "Friends,Work", which differs from the field, so CATEGORIES is not used;
    // "Friends,Work" matches and is.
    std::string canonical;
    std::string_view rest = c[kCategory];
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      // Dropping an item with a line break makes canonical differ from the field, which sends the
      // whole text to the X-QARN- form.
      if (!item.empty() && item.find_first_of("\r\n") == std::string_view::npos) {
        if (!list.empty()) list += ',', canonical += ',';
        list += Escape(item);
        canonical += item;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (canonical == c[kCategory]) {
      v(kCategory);
      Emit("CATEGORIES:" + list, out);
    }
  }
  text("X-SPOUSE", kSpouse);
  text("X-MANAGER", kManager);
  text("X-ASSISTANT", kAssistant);
  if (!c[kLastModif].empty()) {
    const std::string rev = LastModifToRev(c[kLastModif]);
    if (!rev.empty()) {
      v(kLastModif);
      Emit("REV:" + rev, out);
    }
  }
  // This has to stay behind all the other properties, since it relies on their marks in done.
  // Dates, categories and modification times that did not fit their property are written here as
  // raw text.
  for (int field = 0; field < kFieldCount; ++field) {
    if (done[static_cast<size_t>(field)] || c[field].empty()) continue;
    Emit(QarnPropertyName(field) + ":" + Escape(c[field]), out);
  }
  Emit("END:VCARD", out);
}

}  // namespace

// The card is added to the end of out; what is already there stays.
void AppendVCard(const Contact& contact, VCardVersion version, std::string* out) {
  WriteCard(contact, version, out);
}

void AppendGroupCard(const GroupCard& group, VCardVersion version, std::string* out) {
  const bool v4 = version == VCardVersion::k40;
  Emit("BEGIN:VCARD", out);
  Emit(v4 ? "VERSION:4.0" : "VERSION:3.0", out);
  if (v4) Emit("KIND:group", out);
  Emit("FN:" + Escape(group.name), out);
  if (!v4) {
    // 3.0 needs an N, so the group name takes the family place and the other four components stay
    // empty.
    Emit("N:" + Escape(group.name) + ";;;;", out);
    Emit("X-ADDRESSBOOKSERVER-KIND:group", out);
  }
  // 3.0 group cards carry a bare UID and name their members by urn:uuid:.
  const std::string uid = v4 ? group.uid : UidKey(group.uid);
  if (!uid.empty()) Emit("UID:" + Escape(uid), out);
  for (const std::string& member : group.members) {
    Emit((v4 ? "MEMBER:" : "X-ADDRESSBOOKSERVER-MEMBER:") + Escape(member), out);
  }
  // A negative folder_kind means there is no kind to record; 0 is a kind and is written.
  if (group.folder_kind >= 0) {
    Emit("X-QARN-FOLDER-KIND:" + std::to_string(group.folder_kind), out);
  }
  Emit("END:VCARD", out);
}

// The cards follow each other in the order of contacts with nothing between them; an empty list
// gives an empty string.
std::string WriteVCard(const std::vector<Contact>& contacts, VCardVersion version) {
  std::string out;
  for (const Contact& c : contacts) WriteCard(c, version, &out);
  return out;
}

}  // namespace qarnbook::codec
