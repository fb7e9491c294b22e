// Writing records: CreateRecord, UpdateRecord and the record property list.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../driver/folder_access.h"
#include "../driver/holders.h"
#include "../driver/outlk_expr_pb_file.h"
#include "../mapping/field_table.h"
#include "../mapping/mapping.h"

namespace {

using qarnoe::ComRef;
using qarnoe::FitsHost;
using qarnoe::Succeeded;
using qarnoe::SucceededOr;
using qarnoe::WabBuffer;

// The address of every new contact whose e-mail row no field is mapped to, so that it is
// never saved without one; a reserved domain, so that nothing can ever be delivered to it.
constexpr char kPlaceholderEmail[] = "no-address@qarnoe.invalid";

constexpr size_t kDisplayNameSize = 128;  // GetFullName's buffer

inline bool IsDateTag(ULONG tag) { return tag == PR_BIRTHDAY || tag == PR_WEDDING_ANNIVERSARY; }

// The years ReadRecord shows a stored date in: a date outside them reached the host as an
// empty field, so an empty field says nothing about it.
constexpr WORD kFirstShownYear = 1752;
constexpr WORD kLastShownYear = 2035;

// One mapped engine field that gets an entry of the record property list.
struct PlannedField {
  int field;      // engine field number
  int row;        // catalogue row it is mapped to
  bool date;      // a date row: the value is `when`
  FILETIME when;  // only for date rows
};

// What the count decided for one record: the entries, in engine field order, and whether a
// date field held text that is no date (the whole write is then refused).
struct RecordPlan {
  std::vector<PlannedField> fields;
  bool bad_date = false;
  bool ringtones_empty = true;
};

// A record's field text, read with the field's length as the bound; it points into the record.
std::string_view FieldString(tagRecordDataFile* record, int field) {
  const char* place = GetRecordFieldOffset(record, field);
  if (place == nullptr) return {};
  size_t size = 0;
  const char* text = qarnoe::FieldText(place, qarnoe::FieldLength(field), &size);
  return {text, size};
}

std::string_view FixedFieldString(tagRecordDataFile* record, size_t offset, int field) {
  size_t size = 0;
  const char* text = qarnoe::FieldText(reinterpret_cast<const char*>(record) + offset,
                                       qarnoe::FieldLength(field), &size);
  return {text, size};
}

// Eight digits, year, month and day, that SystemTimeToFileTime accepts: midnight of that date.
bool ParseDate(std::string_view text, FILETIME* when) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto number = [&](size_t from, size_t count) {
    WORD n = 0;
    for (size_t i = from; i < from + count; ++i) n = static_cast<WORD>(n * 10 + (text[i] - '0'));
    return n;
  };
  SYSTEMTIME st{};
  st.wYear = number(0, 4);
  st.wMonth = number(4, 2);
  st.wDay = number(6, 2);
  return SystemTimeToFileTime(&st, when) != FALSE;
}

// The count and every skip, decided once: unmapped fields (entries outside -1..56 included),
// fields mapped onto a blank row, and date fields with an empty text. Both passes walk
// `fields`, so tags and values always line up.
RecordPlan PlanRecord(const _FIELDLIST* catalogue, const _MAPTABLE* mapping,
                      tagRecordDataFile* record) {
  RecordPlan plan;
  plan.fields.reserve(PB_FIELD_COUNT);
  for (int field = 0; field < PB_FIELD_COUNT; ++field) {
    const int row = qarnoe::MappedRow(mapping, field);
    if (row < 0) continue;
    const ULONG tag = qarnoe::CatalogueTag(catalogue, row);
    if (tag == 0) continue;  // a blank row: named rows with the OE5 flag clear
    PlannedField planned{field, row, false, {}};
    if (IsDateTag(tag)) {
      const std::string_view text = FieldString(record, field);
      if (text.empty()) continue;
      if (!ParseDate(text, &planned.when)) plan.bad_date = true;
      planned.date = true;
    }
    plan.fields.push_back(planned);
  }
  plan.ringtones_empty =
      FixedFieldString(record, qarnoe::kOffsetRingtones, qarnoe::kFieldRingtones).empty();
  return plan;
}

// The display name: the host's full name, else the COMPANY text.
void DisplayName(tagRecordDataFile* record, char (&name)[kDisplayNameSize]) {
  std::memset(name, 0, sizeof name);
  GetFullName(record, name, 1, 1, 1, 1);
  name[kDisplayNameSize - 1] = '\0';
  if (name[0] == '\0') {
    const char* company = reinterpret_cast<const char*>(record) + qarnoe::kOffsetCompany;
    qarnoe::StoreText(name, kDisplayNameSize, company);
  }
}


// True when some engine field is mapped onto the catalogue row of `tag`.
bool IsTagMapped(const _FIELDLIST* catalogue, const _MAPTABLE* mapping, ULONG tag) {
  for (int field = 0; field < PB_FIELD_COUNT; ++field) {
    if (qarnoe::MappedTag(catalogue, mapping, field) == tag) return true;
  }
  return false;
}

// A stored date that ReadRecord would have shown in a field.
bool IsShownDate(const SPropValue& value) {
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&value.Value.ft, &st)) return false;
  return st.wYear >= kFirstShownYear && st.wYear <= kLastShownYear;
}

// What the record property list is built from besides the record: the book's allocator, the
// catalogue and the named tags, read once they are resolved.
struct RecordListInputs {
  IWABObject* wab;
  const _FIELDLIST* catalogue;
  bool oe5;
  ULONG category_tag;
  ULONG ringtones_tag;
};

// The record property list: the mapped entries in engine field order, the display name, then
// (for a new contact whose e-mail row no field is mapped to) the placeholder address, then
// category and ringtones while the OE5 flag is set. Every string is linked to the values, so
// one FreeBuffer releases it all.
struct RecordList {
  explicit RecordList(IWABObject* wab) : values(wab) {}
  WabBuffer<SPropValue> values;
  ULONG count = 0;
};

HRESULT BuildRecordList(const RecordListInputs& in, const RecordPlan& plan,
                        tagRecordDataFile* record, const char* notes, bool new_contact,
                        RecordList& out) {
  WabBuffer<SPropValue>& list = out.values;
  out.count = 0;
  const size_t mapped = plan.fields.size();
  bool placeholder = false;
  if (new_contact) {
    placeholder = true;
    for (const PlannedField& planned : plan.fields) {
      if (qarnoe::CatalogueTag(in.catalogue, planned.row) == PR_EMAIL_ADDRESS_A) {
        placeholder = false;
      }
    }
  }

  // Every entry's tag and text first (texts point into the record, the notes or a buffer
  // here), then one block linked to the values holds all the strings.
  struct Text {
    ULONG tag;
    bool date;
    FILETIME when;
    std::string_view text;
  };
  std::vector<Text> texts;
  texts.reserve(mapped + 4);
  for (const PlannedField& planned : plan.fields) {
    Text t{qarnoe::CatalogueTag(in.catalogue, planned.row), planned.date, planned.when, {}};
    if (planned.date) {
      // no text
    } else if (planned.field == qarnoe::kFieldNotes && notes != nullptr) {
      t.text = notes;
    } else {
      t.text = FieldString(record, planned.field);
    }
    texts.push_back(t);
  }
  char display_name[kDisplayNameSize];
  DisplayName(record, display_name);
  texts.push_back({PR_DISPLAY_NAME_A, false, {}, display_name});
  if (placeholder) texts.push_back({PR_EMAIL_ADDRESS_A, false, {}, kPlaceholderEmail});
  if (in.oe5) {
    texts.push_back({in.category_tag, false, {},
                     FixedFieldString(record, qarnoe::kOffsetCategory, qarnoe::kFieldCategory)});
    if (!plan.ringtones_empty) {
      texts.push_back(
          {in.ringtones_tag, false, {},
           FixedFieldString(record, qarnoe::kOffsetRingtones, qarnoe::kFieldRingtones)});
    }
  }

  const size_t total = texts.size();
  size_t text_bytes = 0;
  for (const Text& t : texts) {
    if (!t.date) text_bytes += t.text.size() + 1;
  }
  if (text_bytes >= 0xFFFFFFFFu) return MAPI_E_NOT_ENOUGH_MEMORY;
  if (!qarnoe::Succeeded(in.wab->AllocateBuffer(static_cast<ULONG>(total * sizeof(SPropValue)),
                                                 list.put_void())) ||
      !list) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  std::memset(list.get(), 0, total * sizeof(SPropValue));
  SPropValue* values = list.get();
  LPVOID block = nullptr;
  if (!qarnoe::Succeeded(in.wab->AllocateMore(static_cast<ULONG>(text_bytes), values, &block)) ||
      block == nullptr) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  char* place = static_cast<char*>(block);
  for (size_t i = 0; i < total; ++i) {
    const Text& t = texts[i];
    values[i].ulPropTag = t.tag;
    if (t.date) {
      values[i].Value.ft = t.when;
      continue;
    }
    if (!t.text.empty()) std::memcpy(place, t.text.data(), t.text.size());
    place[t.text.size()] = '\0';
    values[i].Value.lpszA = place;
    place += t.text.size() + 1;
  }
  out.count = static_cast<ULONG>(total);
  return S_OK;
}

}  // namespace

LONG COutlkExprPbFile::GetValidMapFieldCount(tagRecordDataFile* record, int* count) {
  if (count == nullptr) return PB_OK;
  *count = 0;
  if (record == nullptr) return PB_OK;
  *count = static_cast<int>(PlanRecord(catalogue_, mapping_, record).fields.size());
  return PB_OK;
}

LONG COutlkExprPbFile::UpdateRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* entry,
                                    tagRecordDataFile* record, const char* notes) {
  return qarnoe::AtEdge([&]() -> LONG {
    if (!FitsHost(folder) || !FitsHost(entry) || record == nullptr) return PB_ERROR;
    if (addr_book_ == nullptr || wab_object_ == nullptr) return PB_ERROR;

    // The count, before anything is opened. A date field that holds no date refuses the
    // whole record: nothing undefined is written and no stored date is lost to a typo.
    const RecordPlan plan = PlanRecord(catalogue_, mapping_, record);
    if (plan.bad_date || plan.fields.empty()) return PB_ERROR;

    // The folder, for the named properties.
    ComRef<IABContainer> opened;
    if (!Succeeded(qarnoe::OpenFolder(addr_book_, wab_object_, *folder, MAPI_MODIFY, opened))) {
      return PB_ERROR;
    }
    if (UpdateExtendedProperties(opened.get(), false) != 0) return PB_ERROR;

    const RecordListInputs inputs{wab_object_, catalogue_, oe5_ != 0, category_tag_,
                                  ringtones_tag_};
    RecordList list(wab_object_);
    if (!Succeeded(BuildRecordList(inputs, plan, record, notes, /*new_contact=*/false, list))) {
      return PB_ERROR;
    }

    // The contact, by its identifier alone.
    ComRef<IMailUser> contact;
    if (!Succeeded(qarnoe::OpenById(addr_book_, *entry, MAPI_BEST_ACCESS, contact))) {
      return PB_ERROR;
    }

    // A stored date goes only where the host could have seen it and emptied it: a field is
    // mapped onto its row and ReadRecord shows its year. Anything else stays.
    const ULONG date_tags[2] = {PR_BIRTHDAY, PR_WEDDING_ANNIVERSARY};
    SizedSPropTagArray<2> stored_tags = {2, {PR_BIRTHDAY, PR_WEDDING_ANNIVERSARY}};
    ULONG stored_count = 0;
    WabBuffer<SPropValue> stored(wab_object_);
    const HRESULT read =
        contact->GetProps(stored_tags.get(), 0, &stored_count, stored.put());
    if (!SucceededOr(read, MAPI_W_ERRORS_RETURNED) || !stored || stored_count != 2) {
      return PB_ERROR;  // nothing written yet: the contact is as it was
    }
    SizedSPropTagArray<2> doomed = {0, {0, 0}};
    for (int k = 0; k < 2; ++k) {
      if (!IsTagMapped(catalogue_, mapping_, date_tags[k])) continue;
      const SPropValue& value = stored.get()[k];
      const bool present = value.ulPropTag == date_tags[k];
      if (present && !IsShownDate(value)) continue;
      doomed.aulPropTag[doomed.cValues++] = date_tags[k];
    }
    stored.reset();
    if (doomed.cValues > 0) contact->DeleteProps(doomed.get(), nullptr);  // status not consulted

    // A value the book does not take fails the update before the save: nothing is written.
    if (!Succeeded(
            qarnoe::SetPropsStrict(contact.get(), wab_object_, list.count, list.values.get()))) {
      return PB_ERROR;
    }
    if (!Succeeded(contact->SaveChanges(0))) return PB_ERROR;
    return PB_OK;
  });
}

LONG COutlkExprPbFile::CreateRecord(_PB_ENTRY_ID* folder, tagRecordDataFile* record,
                                    _PB_ENTRY_ID* entry, const char* notes) {
  return qarnoe::AtEdge([&]() -> LONG {
    if (!FitsHost(folder) || record == nullptr) return PB_ERROR;
    if (addr_book_ == nullptr || wab_object_ == nullptr) return PB_ERROR;

    // A record that could not be written whole is refused before a contact exists.
    const RecordPlan plan = PlanRecord(catalogue_, mapping_, record);
    if (plan.bad_date || plan.fields.empty()) return PB_ERROR;

    // The contact always goes into the personal address book.
    ComRef<IABContainer> pab;
    if (!Succeeded(qarnoe::OpenRoot(addr_book_, wab_object_, MAPI_MODIFY, pab))) return PB_ERROR;
    if (UpdateExtendedProperties(pab.get(), false) != 0) return PB_ERROR;

    // The list that is to hold it must open before anything is made.
    ComRef<IDistList> target;
    if (!qarnoe::IsRoot(*folder) &&
        !Succeeded(qarnoe::OpenById(addr_book_, *folder, MAPI_BEST_ACCESS, target))) {
      return PB_ERROR;
    }
    const RecordListInputs inputs{wab_object_, catalogue_, oe5_ != 0, category_tag_,
                                  ringtones_tag_};
    RecordList list(wab_object_);
    if (!Succeeded(BuildRecordList(inputs, plan, record, notes, /*new_contact=*/true, list))) {
      return PB_ERROR;
    }

    // One save with every value: the contact exists whole from that moment, or not at all.
    ComRef<IMailUser> created;
    if (!Succeeded(pab->CreateEntry(0, nullptr, CREATE_REPLACE, created.put_prop()))) {
      return PB_ERROR;
    }
    if (!Succeeded(
            qarnoe::SetPropsStrict(created.get(), wab_object_, list.count, list.values.get()))) {
      return PB_ERROR;
    }
    if (!Succeeded(created->SaveChanges(KEEP_OPEN_READWRITE))) return PB_ERROR;
    list.values.reset();

    _PB_ENTRY_ID new_id;
    if (!Succeeded(qarnoe::ReadEntryId(created.get(), wab_object_, &new_id))) return PB_ERROR;
    if (entry != nullptr) *entry = new_id;
    created.reset();
    if (!target) return PB_OK;

    // The membership, in a commit of its own: a failure leaves the whole contact in the root.
    return Succeeded(qarnoe::JoinList(target.get(), new_id)) ? PB_OK : PB_ERROR;
  });
}
