// The shared table of meanings: which engine field a phone, address or date goes to.
#include "builder.h"

#include <initializer_list>
#include <utility>

namespace qarnbook::codec::internal {

// The comparison is exact, case included, so types must already be in lower case, as AddLabelTypes
// adds them.
bool HasType(const Types& types, std::string_view type) {
  for (const std::string& t : types) {
    if (t == type) return true;
  }
  return false;
}

// Changes only ASCII letters, whatever the locale, so the bytes of multibyte text pass through
// untouched.
std::string Lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the caller's characters, so their owner must outlive it. That is why
// callers below keep the cleaned string in a local before trimming it.
std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Words are sought anywhere in the label and each hit adds a type: "Work Fax" gives fax and work,
// "Cellular" gives cell. A type may be added twice, which does no harm since HasType only asks
// whether it is there.
void AddLabelTypes(std::string_view label, Types* types) {
  const std::string lower = Lowercase(label);
  static constexpr std::pair<const char*, const char*> kWords[] = {
      {"fax", "fax"},     {"home", "home"},   {"work", "work"},   {"mobile", "cell"},
      {"cell", "cell"},   {"pager", "pager"}, {"other", "other"}, {"car", "car"},
      {"business", "work"}, {"office", "work"}};
  for (const auto& [word, type] : kWords) {
    if (lower.find(word) != std::string::npos) types->push_back(type);
  }
}

// Without a report the value is dropped silently, so callers need not test for one.
void ContactBuilder::Skip(int line, std::string_view subject, std::string reason) {
  if (report_) report_->Skip(line, std::string(subject), std::move(reason));
}

// A zero byte cannot live in the host's zero-terminated fields, nor safely in a file we
// write: it is dropped from every value.
std::string WithoutNul(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\0') out.push_back(c);
  }
  return out;
}

// The voice phone fields a phone number of any type but fax may go on to.
#define QARN_VOICE_FIELDS kPhoneStd, kPhoneH, kTelOff, kTelOff2, kTelHome2, kOther

// Stores one value in a named field without ever overwriting another. Blank values and field
// numbers out of range are ignored, and a repeat of what the field holds is dropped without a
// report. If the field is taken or not kept, the value moves to a related field through Slot, or
// is reported as skipped.
void ContactBuilder::Set(int field, std::string_view raw, int line, std::string_view subject) {
  const std::string clean = WithoutNul(raw);
  std::string_view value = TrimBlanks(clean);
  if (value.empty() || field < 0 || field >= kFieldCount) return;
  std::string& place = contact_[field];
  if (place == value) return;
  if (!kept_[field] || !place.empty()) {
    // A field of a kind with other fields (a CSV "Home Phone", a field of our own export),
    // not kept or taken already, hands its value on to a free one of them.
    switch (field) {
      // Each group passes its own field as the only preferred one. Slot finds that one unusable
      // again, goes on to the wider list, and reports the move.
      case kEmailO: case kEmailH:
        return Slot({field}, value, line, subject, "e-mail address", {kEmailO, kEmailH});
      case kUrlO: case kUrlH:
        return Slot({field}, value, line, subject, "web address", {kUrlO, kUrlH});
      case kFaxO: case kFaxH:
        return Slot({field}, value, line, subject, "fax number", {kFaxO, kFaxH});
      case kMobilO: case kMobilH:
        return Slot({field}, value, line, subject, "mobile number",
                    {kMobilO, kMobilH, QARN_VOICE_FIELDS});
      // Pager, car, text telephone and modem numbers may move to a voice field, but the list they
      // move to holds none of those four, so an ordinary number never lands in one of them.
      case kPhoneStd: case kPhoneH: case kTelOff: case kTelOff2: case kTelHome2: case kOther:
      case kTelCar: case kPager: case kBbs: case kModem:
        return Slot({field}, value, line, subject, "phone number", {QARN_VOICE_FIELDS});
      default: break;
    }
  }
  if (!kept_[field]) {
    Skip(line, subject,
         "not imported: the book keeps no " + std::string(FieldKeyword(field)) +
             " (its field mapping has no place for it): \"" + std::string(value) + "\"");
  } else if (place.empty()) {
    place = value;
  } else {
    Skip(line, subject,
         "not imported (\"" + std::string(value) + "\"): " + std::string(FieldKeyword(field)) +
             " already holds \"" + place + "\"");
  }
}

// Joins values where Set would refuse a second one. The separator goes in only when something is
// already there, so blank items leave no stray separators. The field number is not checked here
// and must be valid.
void ContactBuilder::Append(int field, std::string_view raw, std::string_view separator) {
  const std::string clean = WithoutNul(raw);
  std::string_view value = TrimBlanks(clean);
  if (value.empty()) return;
  std::string& place = contact_[field];
  if (!place.empty()) place += separator;
  place += value;
}

// Splits at commas and lets Append trim and drop blanks: "a, b,,c" is stored as "a,b,c". The last
// piece sets start one past the size, which ends the loop; with start equal to the size, substr
// still validly gives an empty piece.
void ContactBuilder::Category(std::string_view item) {
  size_t start = 0;
  while (start <= item.size()) {
    size_t comma = item.find(',', start);
    if (comma == std::string_view::npos) comma = item.size();
    Append(kCategory, item.substr(start, comma - start), ",");
    start = comma + 1;
  }
}

// Puts a value in the first field that is both kept and empty, trying the preferred fields in
// order and then those of the same kind. The preferred list must not be empty, since its first
// entry is taken as the value's own field.
void ContactBuilder::Slot(std::initializer_list<int> fields, std::string_view raw, int line,
                          std::string_view subject, std::string_view what,
                          std::initializer_list<int> same_kind) {
  const std::string clean = WithoutNul(raw);
  std::string_view value = TrimBlanks(clean);
  if (value.empty()) return;
  const int own = *fields.begin();
  auto place = [&](int field, bool of_its_type) {
    contact_[field] = value;
    // A move within the value's own type goes unreported as long as its first field is kept: a
    // second work fax slips into kFaxH silently. It is reported when that first field is not kept,
    // or when the value leaves its type.
    if (field == own || (of_its_type && kept_[own]) || report_ == nullptr) return;
    report_->placed.push_back({line, std::string(subject),
                               "stored in " + std::string(FieldKeyword(field)) +
                                   (kept_[own] ? ": the fields of its type are taken"
                                               : ": the book keeps no " +
                                                     std::string(FieldKeyword(own))) +
                                   " (\"" + std::string(value) + "\")"});
  };
  for (int field : fields) {
    if (kept_[field] && contact_[field].empty()) return place(field, true);
  }
  for (int field : same_kind) {
    if (kept_[field] && contact_[field].empty()) return place(field, false);
  }
  Skip(line, subject, "not imported: no free field left for another " + std::string(what) +
                          " (\"" + std::string(value) + "\")");
}

// Picks the field list from the types, testing the device before the place, so that a number typed
// both fax and work goes to a fax field. A forced field wins only while it is empty; after that
// the types decide.
void ContactBuilder::Phone(const Types& t, std::string_view value, int line,
                           std::string_view subject, int forced) {
  if (forced >= 0 && contact_[forced].empty()) return Set(forced, value, line, subject);
  // Home counts only without work, so a number marked as both is treated as a work one. Email, Url
  // and Address follow the same rule.
  const bool home = HasType(t, "home") && !HasType(t, "work");
  // Fax numbers are given no voice fields to fall back on: with both fax fields taken, a third is
  // reported as not imported.
  if (HasType(t, "fax")) {
    if (home) return Slot({kFaxH, kFaxO}, value, line, subject, "fax number");
    return Slot({kFaxO, kFaxH}, value, line, subject, "fax number");
  }
  auto voice = [&](std::initializer_list<int> fields, const char* what) {
    Slot(fields, value, line, subject, what, {QARN_VOICE_FIELDS});
  };
  if (HasType(t, "pager")) return voice({kPager}, "pager number");
  if (HasType(t, "cell") || HasType(t, "mobile") || HasType(t, "iphone")) {
    if (home) return voice({kMobilH, kMobilO}, "mobile number");
    return voice({kMobilO, kMobilH}, "mobile number");
  }
  if (HasType(t, "car")) return voice({kTelCar}, "car phone number");
  if (HasType(t, "textphone") || HasType(t, "tty") || HasType(t, "tdd") ||
      HasType(t, "ttytdd"))
    return voice({kBbs}, "text telephone number");
  if (HasType(t, "modem")) return voice({kModem}, "modem number");
  if (home) return voice({kPhoneH, kTelHome2, kOther}, "phone number");
  if (HasType(t, "work")) return voice({kPhoneStd, kTelOff, kTelOff2, kOther}, "phone number");
  if (HasType(t, "other")) return voice({kOther, kPhoneStd}, "phone number");
  // Numbers of no known type. With every field kept and empty at first, four of them fill this
  // list in order, and a fifth goes to kPhoneH through the voice fields, with a report.
  voice({kPhoneStd, kOther, kTelOff, kTelOff2}, "phone number");
}

void ContactBuilder::Email(const Types& t, std::string_view value, int line,
                           std::string_view subject, int forced) {
  if (forced >= 0 && contact_[forced].empty()) return Set(forced, value, line, subject);
  if (HasType(t, "home") && !HasType(t, "work"))
    return Slot({kEmailH, kEmailO}, value, line, subject, "e-mail address");
  Slot({kEmailO, kEmailH}, value, line, subject, "e-mail address");
}

void ContactBuilder::Url(const Types& t, std::string_view value, int line,
                         std::string_view subject, int forced) {
  if (forced >= 0 && contact_[forced].empty()) return Set(forced, value, line, subject);
  if (HasType(t, "home") && !HasType(t, "work"))
    return Slot({kUrlH, kUrlO}, value, line, subject, "web address");
  Slot({kUrlO, kUrlH}, value, line, subject, "web address");
}

// Parts are taken by position: 0 to 2 make up the street, then come city, region, postal code and
// country. An address goes as a whole into the work or the home set, or is skipped.
void ContactBuilder::Address(const Types& t, const std::vector<std::string>& parts, int line,
                             std::string_view subject) {
  std::vector<std::string> clean;
  clean.reserve(parts.size());
  for (const std::string& p : parts) clean.push_back(WithoutNul(p));
  // Missing trailing parts read as empty, so a short list is fine. The views point into clean,
  // which must stay unchanged while they are used.
  auto part = [&](size_t k) -> std::string_view {
    return k < clean.size() ? TrimBlanks(clean[k]) : std::string_view();
  };
  std::string street;
  // Part 2 comes first and each further part gets its own line: "Box 5", "Floor 2", "1 Main St"
  // become "1 Main St", "Floor 2", "Box 5".
  for (size_t k : {2, 1, 0}) {
    if (part(k).empty()) continue;
    if (!street.empty()) street += '\n';
    street += part(k);
  }
  if (street.empty() && part(3).empty() && part(4).empty() && part(5).empty() &&
      part(6).empty())
    return;
  struct Set5 { int street, city, region, zip, country; };
  constexpr Set5 kWork{kAddressO, kCityO, kRegionO, kZipcodeO, kCountryO};
  constexpr Set5 kHome{kAddressH, kCityH, kRegionH, kZipcodeH, kCountryH};
  // A set the book keeps no field of is no place for an address.
  auto free = [&](const Set5& s) {
    // One kept field is enough to make the set usable, but all five must be empty, or the lines of
    // two addresses would mix.
    return (kept_[s.street] || kept_[s.city] || kept_[s.region] || kept_[s.zip] ||
            kept_[s.country]) &&
           contact_[s.street].empty() && contact_[s.city].empty() &&
           contact_[s.region].empty() && contact_[s.zip].empty() && contact_[s.country].empty();
  };
  const bool home = HasType(t, "home") && !HasType(t, "work");
  const Set5& own = home ? kHome : kWork;
  const Set5& other = home ? kWork : kHome;
  const Set5* target = free(own) ? &own : free(other) ? &other : nullptr;
  if (target == nullptr) {
    Skip(line, subject, "not imported: no free address fields left for another address");
    return;
  }
  // An address with neither type has no place of its own to miss, so its move to the home set is
  // not reported.
  const bool typed = home || HasType(t, "work");
  if (target != &own && typed && report_ != nullptr) {
    report_->placed.push_back(
        {line, std::string(subject),
         std::string(home ? "a home" : "a work") + " address stored in the " +
             (home ? "work" : "home") + " address fields (" +
             std::string(FieldKeyword(target->street)) + " ...): the " +
             (home ? "home" : "work") + " ones are taken or not kept"});
  }
  contact_[target->street] = street;
  contact_[target->city] = part(3);
  contact_[target->region] = part(4);
  contact_[target->zip] = part(5);
  contact_[target->country] = part(6);
}

// ParseDate rewrites the text into the form that is stored. On failure an entry is reported only
// if it gave a reason.
void ContactBuilder::Date(int field, std::string_view text, int line, std::string_view subject) {
  std::string date;
  std::string why;
  if (ParseDate(text, &date, &why)) return Set(field, date, line, subject);
  if (!why.empty()) Skip(line, subject, "not imported: " + why);
}

// The first name that is not blank wins. It is only held back here, because whether it is needed
// depends on fields that may be set later.
void ContactBuilder::DisplayName(std::string_view text) {
  if (display_name_.empty()) display_name_ = TrimBlanks(WithoutNul(text));
}

// Uses the display name only if no name field was filled and no field already holds exactly that
// text, so a company's name is not repeated as a person's. Call it once, last: the contact is
// moved out of the builder.
Contact ContactBuilder::Finish() {
  const bool has_name = Has(kTitle) || Has(kSurname) || Has(kMiddleName) || Has(kName);
  if (!has_name && !display_name_.empty()) {
    bool elsewhere = false;
    for (const std::string& value : contact_.fields) elsewhere |= value == display_name_;
    if (!elsewhere) contact_[kName] = display_name_;
  }
  return std::move(contact_);
}

#undef QARN_VOICE_FIELDS

}  // namespace qarnbook::codec::internal
