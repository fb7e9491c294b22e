// The conversion of a contact into a host record.
#include "to_record.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "../driver/outlk_expr_pb_file.h"
#include "../host/win32.h"
#include "../mapping/field_table.h"
#include "../mapping/mapping.h"

namespace qarnoe {
namespace {

constexpr ULONG kFiller = PR_DISPLAY_NAME_A;

// Places of the fixed values behind the 67 field values. EnumRecords' list has no
// PR_OBJECT_TYPE, so its fixed values stand one place earlier.
struct FixedPositions {
  ULONG entry_id;
  ULONG object_type;  // kRead only
  ULONG selection;
  ULONG display_name;
  ULONG last_modified;
  ULONG ringtones;
  ULONG category;
  ULONG count;
};
constexpr FixedPositions kReadPositions{67, 68, 69, 70, 71, 72, 73, 74};
constexpr FixedPositions kEnumeratePositions{67, 0, 68, 69, 70, 71, 72, 73};

const FixedPositions& PositionsOf(ContactConversion mode) {
  return mode == ContactConversion::kRead ? kReadPositions : kEnumeratePositions;
}

// A tag that names a property of the book: not 0 and not a named-row placeholder.
bool IsPropertyTag(ULONG tag) { return tag != 0 && !IsNamedPlaceholder(tag); }

// The value at `position` when it carries `tag` (0 never matches); a missing property comes
// back as PT_ERROR under the same identifier and so is absent.
const SPropValue* ValueWithTag(const SPropValue* values, ULONG count, ULONG position, ULONG tag) {
  if (tag == 0 || values == nullptr || position >= count) return nullptr;
  const SPropValue* value = &values[position];
  return value->ulPropTag == tag ? value : nullptr;
}

// The text of a PT_STRING8 value; null when absent or of another type.
const char* TextOf(const SPropValue* value) {
  if (value == nullptr || PROP_TYPE(value->ulPropTag) != PT_STRING8) return nullptr;
  return value->Value.lpszA;
}

bool IsDateTag(ULONG tag) { return tag == PR_WEDDING_ANNIVERSARY || tag == PR_BIRTHDAY; }

// A PT_SYSTIME value as calendar fields, UTC as stored. False when there is none or the
// conversion refuses it: such a time counts as absent.
bool CalendarOf(const SPropValue* value, SYSTEMTIME* calendar) {
  if (value == nullptr || PROP_TYPE(value->ulPropTag) != PT_SYSTIME) return false;
  return FileTimeToSystemTime(&value->Value.ft, calendar) != FALSE;
}

char* FieldPlace(tagRecordDataFile* record, int field) {
  return GetRecordFieldOffset(record, field);
}

char* FixedPlace(tagRecordDataFile* record, size_t offset) {
  return reinterpret_cast<char*>(record) + offset;
}

void StoreDate(char* place, uint32_t length, const SYSTEMTIME& date) {
  char text[32];
  wsprintfA(text, "%d%02d%02d", static_cast<int>(date.wYear), static_cast<int>(date.wMonth),
            static_cast<int>(date.wDay));
  StoreText(place, length, text);
}

void StoreLastModified(char* place, const SYSTEMTIME& time) {
  char text[64];
  wsprintfA(text, "%d/%02d/%02d, %02d:%02d:%02d", static_cast<int>(time.wYear),
            static_cast<int>(time.wMonth), static_cast<int>(time.wDay),
            static_cast<int>(time.wHour), static_cast<int>(time.wMinute),
            static_cast<int>(time.wSecond));
  StoreText(place, FieldLength(kFieldLastModif), text);
}

// The whole notes text when it is to leave through the long-notes buffer, else null.
const char* LongNotes(const ContactReadPlan& plan, ContactConversion mode, const SPropValue* values,
                      ULONG count, const ContactRecordOut& out) {
  if (mode != ContactConversion::kRead || out.notes == nullptr) return nullptr;
  const ULONG tag = plan.field_tag[kFieldNotes];
  if (IsDateTag(tag)) return nullptr;
  const char* text = TextOf(ValueWithTag(values, count, kFieldNotes, tag));
  if (text == nullptr) return nullptr;
  const size_t fits = FieldLength(kFieldNotes) - 1;
  return strnlen(text, fits + 1) > fits ? text : nullptr;
}

}  // namespace

ContactReadPlan MakeContactReadPlan(const _FIELDLIST* catalogue, const _MAPTABLE* mapping,
                                    ULONG selection_tag, ULONG ringtones_tag,
                                    ULONG category_tag) {
  ContactReadPlan plan{};
  for (int n = 0; n < PB_FIELD_COUNT; ++n) {
    const ULONG tag = MappedTag(catalogue, mapping, n);
    plan.field_tag[n] = IsPropertyTag(tag) ? tag : 0;
  }
  // Before the named properties are resolved (always, with the OE5 flag clear) the selection
  // tag still holds PR_DISPLAY_NAME_A: no tag state is stored, so it reads as absent.
  plan.selection_tag = PROP_TYPE(selection_tag) == PT_BOOLEAN ? selection_tag : 0;
  plan.ringtones_tag = IsPropertyTag(ringtones_tag) ? ringtones_tag : 0;
  plan.category_tag = IsPropertyTag(category_tag) ? category_tag : 0;
  return plan;
}

ULONG ContactTagCount(ContactConversion mode) { return PositionsOf(mode).count; }

HRESULT BuildContactTagList(const ContactReadPlan& plan, ContactConversion mode, IWABObject* wab,
                            WabBuffer<SPropTagArray>& tags) {
  tags.reset();
  if (wab == nullptr) return MAPI_E_NOT_INITIALIZED;
  const FixedPositions& at = PositionsOf(mode);
  const HRESULT hr = wab->AllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(at.count)),
                                         tags.put_void());
  if (!Succeeded(hr) || !tags) {
    tags.reset();
    return Succeeded(hr) ? MAPI_E_NOT_ENOUGH_MEMORY : hr;
  }
  SPropTagArray* list = tags.get();
  list->cValues = at.count;
  ULONG* tag = list->aulPropTag;
  for (int n = 0; n < PB_FIELD_COUNT; ++n) tag[n] = plan.field_tag[n] != 0 ? plan.field_tag[n] : kFiller;
  tag[at.entry_id] = PR_ENTRYID;
  if (mode == ContactConversion::kRead) tag[at.object_type] = PR_OBJECT_TYPE;
  tag[at.selection] = plan.selection_tag != 0 ? plan.selection_tag : kFiller;
  tag[at.display_name] = PR_DISPLAY_NAME_A;
  tag[at.last_modified] = PR_LAST_MODIFICATION_TIME;
  tag[at.ringtones] = plan.ringtones_tag != 0 ? plan.ringtones_tag : kFiller;
  tag[at.category] = plan.category_tag != 0 ? plan.category_tag : kFiller;
  return S_OK;
}

bool ConvertContactToRecord(const ContactReadPlan& plan, ContactConversion mode,
                            const SPropValue* values, ULONG count, const ContactRecordOut& out) {
  if (out.record == nullptr) return false;
  const FixedPositions& at = PositionsOf(mode);
  tagRecordDataFile* record = out.record;

  // Everything that can fail is settled before the first byte of the outputs is written.
  const SPropValue* entry_id = ValueWithTag(values, count, at.entry_id, PR_ENTRYID);
  if (out.entry != nullptr) {
    if (entry_id == nullptr || entry_id->Value.bin.cb > sizeof(_PB_ENTRY_ID::ab) ||
        (entry_id->Value.bin.cb != 0 && entry_id->Value.bin.lpb == nullptr)) {
      return false;
    }
  }
  char* notes_buffer = nullptr;
  if (const char* long_notes = LongNotes(plan, mode, values, count, out)) {
    const size_t size = std::strlen(long_notes);
    notes_buffer = static_cast<char*>(std::malloc(size + 1));
    if (notes_buffer == nullptr) return false;
    std::memcpy(notes_buffer, long_notes, size + 1);
  }

  // The mapped fields.
  for (int n = 0; n < PB_FIELD_COUNT; ++n) {
    char* place = FieldPlace(record, n);
    if (place == nullptr) continue;
    const uint32_t length = FieldLength(n);
    if (mode == ContactConversion::kRead) EmptyField(place);
    const ULONG tag = plan.field_tag[n];
    if (tag == 0) continue;
    const SPropValue* value = ValueWithTag(values, count, static_cast<ULONG>(n), tag);
    if (IsDateTag(tag)) {
      SYSTEMTIME date{};
      if (!CalendarOf(value, &date)) continue;
      if (mode == ContactConversion::kRead && (date.wYear < 1752 || date.wYear > 2035)) continue;
      StoreDate(place, length, date);
      continue;
    }
    const char* text = TextOf(value);
    if (text == nullptr || text[0] == '\0') continue;
    if (n == kFieldNotes && notes_buffer != nullptr) continue;  // whole, in the buffer
    StoreText(place, length, text);
  }

  // The name split from the display name, into fields 1 and 3 whatever the mapping says.
  // An unmapped field has no value of its own, so it counts as absent here.
  const SPropValue* given =
      ValueWithTag(values, count, kFieldSurname, plan.field_tag[kFieldSurname]);
  const SPropValue* family = ValueWithTag(values, count, kFieldName, plan.field_tag[kFieldName]);
  const char* display =
      TextOf(ValueWithTag(values, count, at.display_name, PR_DISPLAY_NAME_A));
  if (given == nullptr && family == nullptr && display != nullptr && display[0] != '\0') {
    char* first = FieldPlace(record, kFieldSurname);
    char* last = FieldPlace(record, kFieldName);
    const char* space = std::strrchr(display, ' ');
    if (space == nullptr) {
      if (first != nullptr) StoreText(first, FieldLength(kFieldSurname), display);
    } else {
      if (first != nullptr) {
        // The text before the last space, cut to the field.
        const uint32_t length = FieldLength(kFieldSurname);
        const size_t size = QarnCutToCharacters(CP_ACP, display,
                                                static_cast<size_t>(space - display), length - 1);
        std::memcpy(first, display, size);
        first[size] = '\0';
      }
      if (last != nullptr) StoreText(last, FieldLength(kFieldName), space + 1);
    }
  }

  // The identifier.
  if (out.entry != nullptr) CopyEntryID(out.entry, entry_id->Value.bin);

  // The tag state: tagged unless a stored FALSE says otherwise.
  if (out.selection != nullptr) {
    const SPropValue* state = ValueWithTag(values, count, at.selection, plan.selection_tag);
    *out.selection = (state == nullptr || state->Value.b != 0) ? SEL_TAGGED : SEL_UNTAGGED;
  }

  // The last change, whatever the mapping says; none (or one the calendar refuses) leaves
  // the field empty.
  char* last_modified = FixedPlace(record, kOffsetLastModif);
  EmptyField(last_modified);
  SYSTEMTIME changed{};
  if (CalendarOf(ValueWithTag(values, count, at.last_modified, PR_LAST_MODIFICATION_TIME),
                 &changed)) {
    StoreLastModified(last_modified, changed);
  }

  // Ring tones and category at their fixed places; an absent value leaves the field as the
  // mapped fields left it.
  if (const char* text = TextOf(ValueWithTag(values, count, at.ringtones, plan.ringtones_tag))) {
    StoreText(FixedPlace(record, kOffsetRingtones), FieldLength(kFieldRingtones), text);
  }
  if (const char* text = TextOf(ValueWithTag(values, count, at.category, plan.category_tag))) {
    StoreText(FixedPlace(record, kOffsetCategory), FieldLength(kFieldCategory), text);
  }

  if (notes_buffer != nullptr) *out.notes = notes_buffer;
  return true;
}

}  // namespace qarnoe
