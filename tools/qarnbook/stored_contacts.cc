#include "tools/qarnbook/stored_contacts.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "tools/qarnbook/codec/contact.h"
#include "tools/qarnbook/locations.h"
#include "tools/qarnbook/record_fields.h"

namespace qarnbook {

namespace {

constexpr ULONG kDisplayNameTag = 0x3001001Eu;  // PR_DISPLAY_NAME_A
constexpr size_t kDisplayNameSize = 128;         // GetFullName's buffer

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// Two independent 64-bit lanes over the bytes, eight at a time, each keyed by its own seed.
class Hasher {
 public:
  Hasher(uint64_t seed_a, uint64_t seed_b) : a_(seed_a), b_(seed_b) {}
  void Add(std::string_view bytes) {
    Word(bytes.size());
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      Word(w);
    }
    uint64_t last = 0;
    std::memcpy(&last, bytes.data() + i, bytes.size() - i);
    Word(last);
  }
  void Word(uint64_t w) {
    a_ = Mix(a_ ^ w) + 0x9e3779b97f4a7c15ull;
    b_ = Mix(b_ + w * 0xbf58476d1ce4e5b9ull) ^ (b_ >> 29);
  }
  ContactKey Key() const { return {Mix(a_), Mix(b_ ^ a_) & ~uint64_t{1}}; }

 private:
  uint64_t a_, b_;
};

bool KeyLess(const ContactKey& x, const ContactKey& y) {
  return x.a != y.a ? x.a < y.a : (x.b & ~uint64_t{1}) < (y.b & ~uint64_t{1});
}

void StoreField(tagRecordDataFile* record, int field, std::string_view text) {
  char* place = GetRecordFieldOffset(record, field);
  if (place == nullptr) return;
  const size_t size = std::min<size_t>(text.size(), codec::FieldLength(field) - 1);
  std::memcpy(place, text.data(), size);
  place[size] = '\0';
}

// The date texts of the book, "%d%02d%02d": the year without leading zeros.
std::string DateKey(const std::string& text) {
  if (text.size() < 5) return text;
  size_t year = 0;
  while (year + 5 < text.size() && text[year] == '0') ++year;
  return text.substr(year);
}

// `text` in lowercase (ASCII letters) without blanks, for comparing; for a name
// (`sort_words`) punctuation is dropped too and its words sorted, so that "Doe, Jane" and
// "Jane Doe" are one name.
std::string Folded(std::string_view text, bool sort_words) {
  std::vector<std::string> words(1);
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'A' && u <= 'Z') {
      words.back().push_back(static_cast<char>(u - 'A' + 'a'));
      // NOLINTNEXTLINE(bugprone-branch-clone): letters and digits always, marks unless sorting
    } else if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u >= 0x80) {
      words.back().push_back(c);
    } else if (!sort_words && c != ' ' && c != '\t') {
      words.back().push_back(c);
    } else if (!words.back().empty()) {
      words.emplace_back();
    }
  }
  if (sort_words) std::sort(words.begin(), words.end());
  std::string out;
  for (const std::string& w : words) {
    if (w.empty()) continue;
    if (!out.empty() && sort_words) out.push_back(' ');
    out += w;
  }
  return out;
}

uint64_t IdHash(const _PB_ENTRY_ID& id) {
  Hasher hasher(0x51574142, 0x49445321);
  hasher.Add(std::string_view(reinterpret_cast<const char*>(id.ab), std::min<size_t>(id.cb, sizeof id.ab)));
  return hasher.Key().a;
}

constexpr int kEmailFields[] = {codec::kEmailO, codec::kEmailH};
constexpr int kPhoneFields[] = {codec::kPhoneStd, codec::kPhoneH, codec::kMobilO, codec::kMobilH,
                                codec::kTelHome2, codec::kTelCar, codec::kTelOff, codec::kTelOff2,
                                codec::kOther, codec::kPager};

}  // namespace

StoredContacts::StoredContacts(Book& book, const FolderInfo& folder,
                               const std::function<void(const SkippedEntry&)>& on_skipped,
                               const std::function<bool()>& go_on) {
  std::random_device random;
  seed_a_ = (uint64_t{random()} << 32) ^ random();
  seed_b_ = (uint64_t{random()} << 32) ^ random();
  for (int n = 0; n < PB_FIELD_COUNT; ++n) dates_.push_back(book.IsDateField(n));
  std::vector<std::pair<ContactKey, std::string>> found;
  found.reserve(book.Count(folder));  // once, not doubled on the way
  skipped_ = book.Records(folder, /*whole_notes=*/true, [&](const RecordInfo& r) {
    const ULONG n = r.id.cb <= sizeof r.id.ab ? r.id.cb : sizeof r.id.ab;
    found.emplace_back(KeyOf(r.record, r.notes),
                       std::string(reinterpret_cast<const char*>(r.id.ab), n));
    for (uint64_t identity : IdentityKeys(r.record)) {
      identities_.emplace_back(identity, found.back().first);
    }
    if (sample_.cb == 0) sample_ = r.id;
    ids_.push_back(IdHash(r.id));
    return go_on();
  }, on_skipped);
  if (sample_.cb == 0) sample_ = folder.id;
  std::sort(found.begin(), found.end(),
            [](const auto& x, const auto& y) { return KeyLess(x.first, y.first); });
  keys_.reserve(found.size());
  key_ids_.reserve(found.size());
  for (auto& [key, id] : found) {
    keys_.push_back(key);
    key_ids_.push_back(std::move(id));
  }
  std::sort(ids_.begin(), ids_.end());
  std::sort(identities_.begin(), identities_.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  // Read after the walk, which has the named properties resolved.
  _FIELDLIST* catalogue = book.catalogue();
  for (int n = 0; n < PB_FIELD_COUNT; ++n) {
    const LONG row = book.mapping()->aMap[n];
    const bool mapped = row >= 0 && static_cast<ULONG>(row) < catalogue->ulCount;
    tags_.push_back(mapped ? catalogue->lpRows[row].ulPropTag : 0);
  }
  oe5_ = MailClientVersion() >= 5;
}

ContactKey StoredContacts::KeyOf(const tagRecordDataFile& record, const std::string& notes) const {
  Hasher hasher(seed_a_, seed_b_);
  for (int n = 0; n < PB_FIELD_COUNT; ++n) {
    if (n == codec::kLastModif || n == codec::kNotes) continue;
    const std::string text = FieldText(record, n);
    hasher.Add(dates_[static_cast<size_t>(n)] ? DateKey(text) : text);
  }
  hasher.Add(notes);
  return hasher.Key();
}

ContactKey StoredContacts::KeyOfNew(const tagRecordDataFile& record,
                                    const std::string* notes) const {
  // What CreateRecord writes, property by property, the later value of a property winning:
  // the mapped fields in field order (a date only when given), then the display name.
  std::map<ULONG, std::string> written;
  for (int n = 0; n < PB_FIELD_COUNT; ++n) {
    const ULONG tag = tags_[static_cast<size_t>(n)];
    if (tag == 0) continue;
    std::string text = n == codec::kNotes && notes != nullptr ? *notes : FieldText(record, n);
    if (dates_[static_cast<size_t>(n)] && text.empty()) continue;
    written[tag] = std::move(text);
  }
  tagRecordDataFile copy = record;
  char display[kDisplayNameSize] = {};
  GetFullName(&copy, display, 1, 1, 1, 1);
  display[kDisplayNameSize - 1] = '\0';
  std::string display_name(display);
  if (display_name.empty()) {
    display_name = FieldText(record, codec::kCompany).substr(0, kDisplayNameSize - 1);
  }
  written[kDisplayNameTag] = display_name;

  // What ReadRecord and EnumRecords give back for it.
  auto back = std::make_unique<tagRecordDataFile>();
  std::memset(back.get(), 0, sizeof *back);
  std::string back_notes;
  for (int n = 0; n < PB_FIELD_COUNT; ++n) {
    const ULONG tag = tags_[static_cast<size_t>(n)];
    if (tag == 0 || n == codec::kLastModif) continue;
    const auto it = written.find(tag);
    if (it == written.end() || it->second.empty()) continue;
    if (n == codec::kNotes) {
      back_notes = it->second;
    } else {
      StoreField(back.get(), n, it->second);
    }
  }
  const auto present = [&](int field) {
    const ULONG tag = tags_[static_cast<size_t>(field)];
    return tag != 0 && written.count(tag) > 0;
  };
  if (!present(codec::kSurname) && !present(codec::kName) && !display_name.empty()) {
    // The name split from the display name at its last blank.
    const size_t space = display_name.rfind(' ');
    if (space == std::string::npos) {
      StoreField(back.get(), codec::kSurname, display_name);
    } else {
      StoreField(back.get(), codec::kSurname, std::string_view(display_name).substr(0, space));
      StoreField(back.get(), codec::kName, std::string_view(display_name).substr(space + 1));
    }
  }
  if (oe5_) {
    // Category always, ring tones when given, at their own places.
    StoreField(back.get(), codec::kCategory, FieldText(record, codec::kCategory));
    const std::string ringtones = FieldText(record, codec::kRingtones);
    if (!ringtones.empty()) StoreField(back.get(), codec::kRingtones, ringtones);
  }
  if (tags_[codec::kNotes] == 0) back_notes.clear();
  return KeyOf(*back, back_notes);
}

std::vector<uint64_t> StoredContacts::IdentityKeys(const tagRecordDataFile& record) const {
  std::vector<uint64_t> keys;
  const std::string name = Folded(FieldText(record, codec::kSurname) + " " +
                                      FieldText(record, codec::kMiddleName) + " " +
                                      FieldText(record, codec::kName),
                                  /*sort_words=*/true);
  if (name.empty()) return keys;
  auto add = [&](char kind, const std::string& value) {
    if (value.empty()) return;
    Hasher hasher(seed_a_, seed_b_);
    hasher.Add(name);
    hasher.Add(std::string(1, kind) + value);
    keys.push_back(hasher.Key().a);
  };
  for (int field : kEmailFields) add('e', Folded(FieldText(record, field), false));
  for (int field : kPhoneFields) {
    std::string digits;
    for (char c : FieldText(record, field)) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    // The last nine digits: "+33 1 23 45 67 89" and "01 23 45 67 89" are one number.
    if (digits.size() >= 6) add('p', digits.substr(digits.size() > 9 ? digits.size() - 9 : 0));
  }
  return keys;
}

bool StoredContacts::LikelyDuplicate(const tagRecordDataFile& record) const {
  for (uint64_t identity : IdentityKeys(record)) {
    auto it = std::lower_bound(identities_.begin(), identities_.end(), identity,
                               [](const auto& x, uint64_t y) { return x.first < y; });
    for (; it != identities_.end() && it->first == identity; ++it) {
      // A contact an exact copy of the file took is accounted for already.
      auto key = std::lower_bound(keys_.begin(), keys_.end(), it->second, KeyLess);
      for (; key != keys_.end() && !KeyLess(it->second, *key); ++key) {
        if ((key->b & 1) == 0) return true;
      }
    }
  }
  return false;
}

bool StoredContacts::Holds(const _PB_ENTRY_ID& id) const {
  return std::binary_search(ids_.begin(), ids_.end(), IdHash(id));
}

bool StoredContacts::Take(const ContactKey& key, _PB_ENTRY_ID* id) {
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key, KeyLess);
  for (; it != keys_.end() && !KeyLess(key, *it); ++it) {
    if ((it->b & 1) == 0) {
      it->b |= 1;
      if (id != nullptr) {
        const std::string& bytes = key_ids_[static_cast<size_t>(it - keys_.begin())];
        *id = _PB_ENTRY_ID{};
        id->cb = static_cast<ULONG>(bytes.size());
        std::memcpy(id->ab, bytes.data(), bytes.size());
      }
      return true;
    }
  }
  return false;
}

}  // namespace qarnbook
