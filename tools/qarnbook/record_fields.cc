// The fields of a host record as qarnbook reads and writes them: assignments from the command
// line, the text each field and the book can hold, and the book's limits on values.
#include "tools/qarnbook/record_fields.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <exception>
#include <random>
#include <sstream>
#include <thread>

#include "tools/qarnbook/book.h"
#include "tools/qarnbook/book_text.h"
#include "tools/qarnbook/causes.h"
#include "tools/qarnbook/cli.h"
#include "tools/qarnbook/codec/charset.h"
#include "tools/qarnbook/listing.h"
#include "tools/qarnbook/locations.h"
#include "tools/qarnbook/safe_file.h"
#include "tools/qarnbook/search_text.h"
#include "tools/qarnbook/text_and_ids.h"
#include "tools/qarnbook/wab_check.h"

namespace qarnbook {

// Takes field values from the command line into a host record and on into the book, and words the
// errors on the way. ParseAssignment splits at the first '=', so a value may hold further ones;
// CheckValueText tests its characters against the active code page and the book's, and SetField
// converts it into the record and returns warnings. UpdateFields then writes chosen fields by
// narrowing the mapping table, shared with the driver, for the length of one call.
// ValueLimitProblem measures a record against the book's size limits before a write, and
// WhyValuesRefused words the likely reasons after a refused one.
std::pair<int, std::string> ParseAssignment(const std::string& arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) {
    throw UsageError("'" + arg + "' is not FIELD=VALUE: write for example NAME=Martin ("
                     "'qarnbook mapping' lists the fields)");
  }
  const std::string keyword = arg.substr(0, eq);
  const int field = codec::FieldByKeyword(keyword);
  if (field < 0) {
    throw UsageError("there is no field '" + keyword + "'" + DidYouMean(keyword, FieldKeywords()) +
                     ": 'qarnbook mapping' lists the fields (NAME, SURNAME, E-MAIL(O), ...)");
  }
  return {field, FromTerminal(arg.substr(eq + 1), keyword)};
}

void CheckValueText(Book& book, const std::string& record, int field, const std::string& value) {
  if (!codec::IsValidUtf8(value)) return;  // SetField says so
  const std::string said =
      record + ": " + std::string(codec::FieldKeyword(field)) + " holds the character \"";
  const codec::BookText* stored = book.StoredText();
  std::string converted;
  std::string bad;
  // The active code page is tested first, since the record is converted through it; `bad` receives
  // the character that failed.
  if (!ActiveBookText().FromUtf8(value, &converted, &bad)) {
    std::string where;
    // Only the failing character is tried against the book's own text. If the book could hold it,
    // the code page setting is the obstacle, and the message adds advice on that.
    if (stored != nullptr && stored->FromUtf8(bad, &converted, nullptr)) {
      where = "; the book keeps " + stored->Name() + " text, which holds it: " +
              CodePageAdvice(*book.StoredCodePage());
    }
    throw UsageError(said + bad + "\", which this program's active code page (" +
                     ActiveBookText().Name() + ") cannot hold: write it without that character" +
                     where);
  }
  // A value can pass the first test and fail here: with UTF-8 active and a book kept as
  // Windows-1252 text, "Ł" gets this far and is refused.
  CheckBookHolds(book, record + ": " + std::string(codec::FieldKeyword(field)), value);
}

void CheckBookHolds(Book& book, const std::string& what, const std::string& utf8) {
  const codec::BookText* stored = book.StoredText();
  std::string converted;
  std::string bad;
  // Passes without a word when the book's text is not known (null) or the input is not valid
  // UTF-8, so a return from here does not prove the text valid.
  if (stored != nullptr && codec::IsValidUtf8(utf8) && !stored->FromUtf8(utf8, &converted, &bad)) {
    throw UsageError(what + " holds the character \"" + bad + "\", which the book cannot hold: it "
                     "keeps " + stored->Name() + " text, the code page it was made under; write it "
                     "without that character, or keep it in a book made under 'qarnbook setup "
                     "--code-page 65001'");
  }
}

// Every check that can throw comes before the first write to `record` or `notes`, so a refused
// value leaves both as they were. The returned text holds the warnings, joined with "; ", and is
// empty when there are none.
std::string SetField(Book& book, tagRecordDataFile* record, int field, const std::string& value,
                     std::string* notes) {
  const std::string keyword(codec::FieldKeyword(field));
  std::string warning;
  if (field == codec::kLastModif) {
    throw UsageError("LASTMODIF is kept by the book itself and cannot be set: leave it out");
  }
  if (!codec::IsValidUtf8(value)) {
    throw UsageError(keyword + " is not valid UTF-8 text: set your terminal to UTF-8 and type it again");
  }
  std::string text = value;
  // An empty value skips the date parser: it clears the field instead of being refused as no date.
  if (!text.empty() && book.IsDateField(field)) {
    std::string why;
    std::string digits;
    if (!codec::ParseDate(value, &digits, &why)) {
      throw UsageError(keyword + ": '" + value + "' is not a date" +
                       (why.empty() ? "" : " (" + why + ")") + ": write it as YYYY-MM-DD");
    }
    text = digits;
  }
  codec::Contact contact;
  contact[field] = text;
  // The value is converted in a scratch record with this one field filled, so the other fields of
  // the caller's record are not touched.
  tagRecordDataFile converted{};
  std::string whole;
  const codec::RecordResult result = codec::ToRecord(
      contact, &converted, &whole, codec::Unrepresentable::kRefuse, ActiveBookText());
  if (!result.ok) {
    const std::string reason = result.issues.empty() ? "cannot be stored" : result.issues[0].reason;
    throw UsageError(keyword + ": " + reason + "; write it without that character");
  }
  // Issues that come with an ok result do not stop the write; they are passed on as warnings that
  // the value was changed to fit.
  for (const codec::Issue& issue : result.issues) {
    warning += (warning.empty() ? "" : "; ") + keyword + " was " + issue.reason +
               " (the field holds no more)";
  }
  char* target = GetRecordFieldOffset(record, field);
  const char* source = GetRecordFieldOffset(&converted, field);
  if (target != nullptr && source != nullptr) {
    // Copies the field's full length, not the text's, so the tail of a longer old value is
    // overwritten as well.
    std::memcpy(target, source, codec::FieldLength(field));
  }
  // The notes buffer in the record has a fixed length; the whole text goes out through `notes`.
  if (field == codec::kNotes && notes != nullptr) *notes = whole;
  // These two have no row in the mapping table, so aMap must not be indexed with them; the mail
  // client's version decides instead.
  const bool fixed_place = field == codec::kRingtones || field == codec::kCategory;
  if (!fixed_place && book.mapping()->aMap[field] < 0) {
    warning += (warning.empty() ? "" : "; ") + keyword +
               " is not mapped to an address-book field, so the book does not keep it "
               "(map it with 'qarnbook mapping " + keyword + "=ROW')";
  } else if (fixed_place && MailClientVersion() < 5) {
    warning += (warning.empty() ? "" : "; ") + keyword +
               " is kept only with mail client version 5 or later: run 'qarnbook setup'";
  }
  return warning;
}

bool IsKept(Book& book, int field) {
  // The same rule as the warnings in SetField: change both together. For other fields the range
  // test has to stand before the aMap lookup.
  if (field == codec::kRingtones || field == codec::kCategory) return MailClientVersion() >= 5;
  return field >= 0 && field < PB_FIELD_COUNT && book.mapping()->aMap[field] >= 0;
}

namespace {

// The mapping narrowed to some fields while the object lives; the driver reads the table the
// host handed it at every conversion, so the whole table is restored afterwards.
class NarrowedMapping {
 public:
  // saved_ copies the table in the initializer list, before the body changes it. A row of -1 means
  // the field is not mapped.
  NarrowedMapping(CBasePbFile* driver, _MAPTABLE* mapping, const std::vector<int>& keep)
      : driver_(driver), mapping_(mapping), saved_(*mapping) {
    for (int n = 0; n < PB_FIELD_COUNT; ++n) {
      if (std::find(keep.begin(), keep.end(), n) == keep.end()) mapping_->aMap[n] = -1;
    }
    // Told after the table is changed, here and in the destructor, so the driver takes up the
    // finished state.
    driver_->OnMapTableChanged();
  }
  // Running from a destructor, the restore also happens when the driver call throws.
  ~NarrowedMapping() {
    *mapping_ = saved_;
    driver_->OnMapTableChanged();
  }
  // A copy would restore the table a second time, perhaps over a later change.
  NarrowedMapping(const NarrowedMapping&) = delete;
  NarrowedMapping& operator=(const NarrowedMapping&) = delete;

 private:
  CBasePbFile* driver_;
  // Points at the live table, which has to outlive this object.
  _MAPTABLE* mapping_;
  _MAPTABLE saved_;
};

std::string Grouped(size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: 1048576 has 6 left after the
    // first digit and 3 after the fourth, giving 1,048,576.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The bytes the book would keep for field `n`: the whole notes when `notes` holds them.
size_t ValueSize(const tagRecordDataFile& record, const std::string* notes, int n) {
  return n == codec::kNotes && notes != nullptr ? notes->size() : FieldText(record, n).size();
}

}  // namespace

std::string FieldText(const tagRecordDataFile& record, int field) {
  // The cast is there because GetRecordFieldOffset takes a non-const record; the bytes are only
  // read here.
  const char* place = GetRecordFieldOffset(const_cast<tagRecordDataFile*>(&record), field);
  // A value that fills its field may have no terminator, so the length is bounded by the field.
  return place == nullptr ? std::string() : std::string(place, strnlen(place, codec::FieldLength(field)));
}

LONG Book::UpdateFields(const FolderInfo& folder, const RecordInfo& info,
                        const std::vector<int>& fields, const std::string& notes) {
  std::vector<int> keep;
  bool writes_a_field = false;  // an entry of UpdateRecord's list: not a date emptied
  for (int field : fields) {
    // Fields without a mapped row are dropped, CATEGORY and RINGTONES among them. The range test
    // protects the aMap lookup.
    if (field < 0 || field >= PB_FIELD_COUNT || mapping_->aMap[field] < 0) continue;
    keep.push_back(field);
    // An emptied text field counts as a write, an emptied date does not, though the date stays in
    // `keep`.
    writes_a_field |= !IsDateField(field) || !FieldText(info.record, field).empty();
  }
  if (!writes_a_field) {
    // Only CATEGORY or RINGTONES, which have no row, or dates emptied, which get no entry:
    // UpdateRecord writes nothing without a mapped field, so one goes along, written as it
    // was just read under the change lock. A name field first: the display name written
    // anyway comes from those.
    int carrier = -1;
    for (int field : {codec::kName, codec::kSurname, codec::kMiddleName, codec::kTitle,
                      codec::kCompany}) {
      if (mapping_->aMap[field] >= 0 && !FieldText(info.record, field).empty()) {
        carrier = field;
        break;
      }
    }
    // Runs only when no name field would do, and takes the lowest mapped field that is neither a
    // date nor the notes. An empty one will serve.
    for (int n = 0; carrier < 0 && n < PB_FIELD_COUNT; ++n) {
      if (mapping_->aMap[n] >= 0 && !IsDateField(n) && n != codec::kNotes) carrier = n;
    }
    if (carrier >= 0) keep.push_back(carrier);
  }
  // The driver takes non-const pointers, so it gets local copies and the caller's folder and
  // record stay as they were.
  tagRecordDataFile record = info.record;
  _PB_ENTRY_ID folder_id = folder.id;
  _PB_ENTRY_ID id = info.id;
  // Has to stay a named object: it holds the narrowed table through the call below and restores it
  // after the result is taken. A temporary would restore it before the call.
  NarrowedMapping narrowed(driver(), mapping_, keep);
  return driver()->UpdateRecord(&folder_id, &id, &record, notes.c_str());
}

std::string ValueLimitProblem(const tagRecordDataFile& record, const std::string* notes,
                              int* field) {
  // `field` names a culprit only when one value is too long by itself. It stays -1 when the record
  // fits or when just the total is over.
  if (field != nullptr) *field = -1;
  // Each value costs its tag and length besides its bytes; the library adds a few values of
  // its own (times, the placeholder address), well inside the margin.
  constexpr size_t kPerValueBytes = 8;
  // 64 << 10 is 65,536 bytes, counted before any field is measured.
  constexpr size_t kEntryMarginBytes = size_t{64} << 10;
  size_t entry = kEntryMarginBytes;
  for (int n = 0; n < PB_FIELD_COUNT; ++n) {
    const size_t size = ValueSize(record, notes, n);
    // A value of exactly the limit passes. Shifting right by 20 in the message turns bytes into
    // whole MiB.
    if (size > kMaxValueBytes) {
      if (field != nullptr) *field = n;
      return std::string(codec::FieldKeyword(n)) + " holds " + Grouped(size) +
             " bytes, and the book keeps at most " + Grouped(kMaxValueBytes) + " bytes (" +
             std::to_string(kMaxValueBytes >> 20) + " MiB) in one field";
    }
    entry += size + kPerValueBytes;
  }
  if (entry > kMaxEntryBytes) {
    return "its fields hold " + Grouped(entry) + " bytes together, and the book keeps at most " +
           Grouped(kMaxEntryBytes) + " bytes (" + std::to_string(kMaxEntryBytes >> 20) +
           " MiB) in one record";
  }
  return "";
}

std::string WhyValuesRefused(const tagRecordDataFile& record, const std::string* notes,
                             const std::vector<int>* fields) {
  size_t longest = 0;
  int longest_field = -1;
  for (int n = 0; n < PB_FIELD_COUNT; ++n) {
    // Null `fields` means every field is considered, otherwise only the ones the caller tried to
    // write.
    if (fields != nullptr && std::find(fields->begin(), fields->end(), n) == fields->end()) continue;
    const size_t size = ValueSize(record, notes, n);
    // The strict comparison keeps the first of equally long values and leaves longest_field at -1
    // when all are empty, so that no field is named.
    if (size > longest) {
      longest = size;
      longest_field = n;
    }
  }
  std::string text = "the address book did not store the record: it refuses a value over " +
                     std::to_string(kMaxValueBytes >> 20) + " MiB and a record over " +
                     std::to_string(kMaxEntryBytes >> 20) + " MiB";
  if (longest_field >= 0) {
    text += " (the longest value given, " + std::string(codec::FieldKeyword(longest_field)) +
            ", holds " + Grouped(longest) + " bytes)";
  }
  return text + ", or another program held the book busy: try again, and if it keeps failing, "
                "'qarnbook check' tells whether the book is damaged";
}

void CheckValueLimits(const tagRecordDataFile& record, const std::string* notes,
                      const std::string& what) {
  const std::string problem = ValueLimitProblem(record, notes);
  // The limits are tested before the write, so the user learns which one was passed and not merely
  // that the book refused.
  if (!problem.empty()) throw Failure(what + " was not written: " + problem + "; shorten it");
}

std::string MadeOutsideFolder(const FolderInfo& folder, const _PB_ENTRY_ID& created) {
  // Only words the message, changing nothing in the book. The identifier is repeated in both
  // commands so that either can be run as printed.
  const std::string id = HexId(created);
  const std::string& path = folder.path;
  return "the record " + id + " was stored whole in the root but not put into the folder " +
         path + ": 'qarnbook copy " + id + " --from / --to " + path +
         "' puts it there, 'qarnbook delete " + id + "' removes it";
}

std::string DisplayName(const tagRecordDataFile& record) {
  // GetFullName takes a non-const record, so it works on a copy.
  tagRecordDataFile copy = record;
  char name[128] = {};
  GetFullName(&copy, name, 1, 1, 1, 1);
  std::string text(name, strnlen(name, sizeof name));
  // The company stands in when no name comes out. Both are still in the book's text here, so one
  // FromBook at the end converts either.
  if (text.empty()) text.assign(record.COMPANY, strnlen(record.COMPANY, sizeof record.COMPANY));
  return FromBook(text);
}

}  // namespace qarnbook
