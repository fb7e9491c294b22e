// The shared table of meanings: which engine field a phone, address or date goes to.
#include "builder.h"

#include <initializer_list>
#include <utility>

namespace qarnbook::codec::internal {

bool HasType(const Types& types, std::string_view type) {
  for (const std::string& t : types) {
    if (t == type) return true;
  }
  return false;
}

std::string Lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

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

void ContactBuilder::Set(int field, std::string_view raw, int line, std::string_view subject) {
  const std::string clean = WithoutNul(raw);
  std::string_view value = TrimBlanks(clean);
  if (value.empty() || field < 0 || field >= kFieldCount) return;
  std::string& place = contact_[field];
  if (place.empty()) {
    place = value;
  } else if (place != value) {
    Skip(line, subject,
         "not imported: " + std::string(FieldKeyword(field)) + " already holds \"" + place + "\"");
  }
}

void ContactBuilder::Append(int field, std::string_view raw, std::string_view separator) {
  const std::string clean = WithoutNul(raw);
  std::string_view value = TrimBlanks(clean);
  if (value.empty()) return;
  std::string& place = contact_[field];
  if (!place.empty()) place += separator;
  place += value;
}

void ContactBuilder::Category(std::string_view item) {
  size_t start = 0;
  while (start <= item.size()) {
    size_t comma = item.find(',', start);
    if (comma == std::string_view::npos) comma = item.size();
    Append(kCategory, item.substr(start, comma - start), ",");
    start = comma + 1;
  }
}

void ContactBuilder::Slot(std::initializer_list<int> fields, std::string_view raw, int line,
                          std::string_view subject, std::string_view what) {
  const std::string clean = WithoutNul(raw);
  std::string_view value = TrimBlanks(clean);
  if (value.empty()) return;
  for (int field : fields) {
    if (contact_[field].empty()) {
      contact_[field] = value;
      return;
    }
  }
  Skip(line, subject, "not imported: no free field left for another " + std::string(what) +
                          " (\"" + std::string(value) + "\")");
}

void ContactBuilder::Phone(const Types& t, std::string_view value, int line,
                           std::string_view subject, int forced) {
  if (forced >= 0 && contact_[forced].empty()) return Set(forced, value, line, subject);
  const bool home = HasType(t, "home") && !HasType(t, "work");
  if (HasType(t, "fax")) {
    if (home) return Slot({kFaxH, kFaxO}, value, line, subject, "fax number");
    return Slot({kFaxO, kFaxH}, value, line, subject, "fax number");
  }
  if (HasType(t, "pager")) return Slot({kPager}, value, line, subject, "pager number");
  if (HasType(t, "cell") || HasType(t, "mobile") || HasType(t, "iphone")) {
    if (home) return Slot({kMobilH, kMobilO}, value, line, subject, "mobile number");
    return Slot({kMobilO, kMobilH}, value, line, subject, "mobile number");
  }
  if (HasType(t, "car")) return Slot({kTelCar}, value, line, subject, "car phone number");
  if (HasType(t, "textphone") || HasType(t, "tty") || HasType(t, "tdd") ||
      HasType(t, "ttytdd"))
    return Slot({kBbs}, value, line, subject, "text telephone number");
  if (HasType(t, "modem")) return Slot({kModem}, value, line, subject, "modem number");
  if (home) return Slot({kPhoneH, kTelHome2, kOther}, value, line, subject, "phone number");
  if (HasType(t, "work"))
    return Slot({kPhoneStd, kTelOff, kTelOff2, kOther}, value, line, subject, "phone number");
  if (HasType(t, "other")) return Slot({kOther, kPhoneStd}, value, line, subject, "phone number");
  Slot({kPhoneStd, kOther, kTelOff, kTelOff2}, value, line, subject, "phone number");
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

void ContactBuilder::Address(const Types& t, const std::vector<std::string>& parts, int line,
                             std::string_view subject) {
  std::vector<std::string> clean;
  for (const std::string& p : parts) clean.push_back(WithoutNul(p));
  auto part = [&](size_t k) -> std::string_view {
    return k < clean.size() ? TrimBlanks(clean[k]) : std::string_view();
  };
  std::string street;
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
  auto free = [&](const Set5& s) {
    return contact_[s.street].empty() && contact_[s.city].empty() &&
           contact_[s.region].empty() && contact_[s.zip].empty() && contact_[s.country].empty();
  };
  const bool home = HasType(t, "home") && !HasType(t, "work");
  const bool work = HasType(t, "work");
  const Set5* target = nullptr;
  if (home) {
    if (free(kHome)) target = &kHome;
  } else if (work) {
    if (free(kWork)) target = &kWork;
  } else if (free(kWork)) {
    target = &kWork;
  } else if (free(kHome)) {
    target = &kHome;
  }
  if (target == nullptr) {
    Skip(line, subject, "not imported: no free address fields left for another address");
    return;
  }
  contact_[target->street] = street;
  contact_[target->city] = part(3);
  contact_[target->region] = part(4);
  contact_[target->zip] = part(5);
  contact_[target->country] = part(6);
}

void ContactBuilder::Date(int field, std::string_view text, int line, std::string_view subject) {
  std::string date;
  std::string why;
  if (ParseDate(text, &date, &why)) return Set(field, date, line, subject);
  if (!why.empty()) Skip(line, subject, "not imported: " + why);
}

void ContactBuilder::DisplayName(std::string_view text) {
  if (display_name_.empty()) display_name_ = TrimBlanks(WithoutNul(text));
}

Contact ContactBuilder::Finish() {
  const bool has_name = Has(kTitle) || Has(kSurname) || Has(kMiddleName) || Has(kName);
  if (!has_name && !display_name_.empty()) {
    bool elsewhere = false;
    for (const std::string& value : contact_.fields) elsewhere |= value == display_name_;
    if (!elsewhere) contact_[kName] = display_name_;
  }
  return std::move(contact_);
}

}  // namespace qarnbook::codec::internal
