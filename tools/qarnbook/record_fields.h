#pragma once
// Private to qarnbook: the fields of a host record as qarnbook reads and writes them, from
// assignments on the command line to the values the book can keep.

#include <string>
#include <utility>
#include <vector>

#include "platform/wab/check.h"
#include "src/host/engine.h"
#include "tools/qarnbook/codec/contact.h"

namespace qarnbook {

class Book;
struct FolderInfo;

// ---- What the book keeps (platform/wab/FORMAT.md) ----
inline constexpr size_t kMaxValueBytes = QARN_WAB_MAX_VALUE_BYTES;  // one value: 16 MiB
inline constexpr size_t kMaxEntryBytes = QARN_WAB_MAX_ENTRY_BYTES;  // one contact: 64 MiB
// Why the book would not keep the values of `record` with the notes text `notes` (null: the
// record's own NOTES field), naming the field and the limit; "" when everything fits.
// `*field`, when given, is the engine field over its limit, or -1 for the record as a whole.
std::string ValueLimitProblem(const tagRecordDataFile& record, const std::string* notes,
                              int* field = nullptr);
// A Failure naming the record `what` when ValueLimitProblem finds something.
void CheckValueLimits(const tagRecordDataFile& record, const std::string* notes,
                      const std::string& what);
// What to say when CreateRecord or UpdateRecord failed and WhyWriteFailed found no cause: the
// book may have refused a value (the limits, and the longest of `fields`, all when null).
std::string WhyValuesRefused(const tagRecordDataFile& record, const std::string* notes,
                             const std::vector<int>* fields = nullptr);

// What to say when CreateRecord into `folder` failed after it had made the contact `created`
// (its size not 0): the contact is stored whole in the root, only not in that folder.
std::string MadeOutsideFolder(const FolderInfo& folder, const _PB_ENTRY_ID& created);

// ---- Records from the command line ----
// Splits "FIELD=VALUE"; UsageError for a missing '=' or an unknown field.
std::pair<int, std::string> ParseAssignment(const std::string& arg);
// Writes `value` (UTF-8) into field `field` of `record` as the book holds it; dates in any
// common form become YYYYMMDD. Returns a warning ("" for none) when the value was cut.
// UsageError for a character Windows-1252 cannot hold or a date that is no date.
std::string SetField(Book& book, tagRecordDataFile* record, int field, const std::string& value,
                     std::string* notes);
// Before anything is written: UsageError, naming `record` ("the new record", "#2 ..."), the
// field and the character, when `value` (UTF-8) holds a character this program's active code
// page or the book's own code page cannot hold.
void CheckValueText(Book& book, const std::string& record, int field, const std::string& value);
// UsageError, naming `what` and the character, when the book's own code page (where it differs
// from this program's) cannot hold `utf8`.
void CheckBookHolds(Book& book, const std::string& what, const std::string& utf8);
// True when the book keeps `field`: mapped, or CATEGORY and RINGTONES from mail client
// version 5 on.
bool IsKept(Book& book, int field);
std::string DisplayName(const tagRecordDataFile& record);
// The text of field `field` of `record`, up to its end or the field's length; "" for a field
// the record has no place for.
std::string FieldText(const tagRecordDataFile& record, int field);

}  // namespace qarnbook
