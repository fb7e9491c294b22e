// Reading records: ReadRecord, GetItemEntryID and EnumRecords. The conversion of a contact into
// a record is in to_record.cc.
#include <cstdint>
#include <cstring>
#include <limits>

#include "../driver/folder_access.h"
#include "../driver/holders.h"
#include "../driver/outlk_expr_pb_file.h"
#include "../folders/list_rows.h"
#include "to_record.h"

namespace {

constexpr LONG kEnumBatchRows = 25;

// OpenEntry(MAPI_MODIFY) through `folder` on the PR_ENTRYID of a row of the standard columns.
HRESULT OpenRowEntry(IABContainer* folder, const SRow& row, qarnoe::ComRef<IABContainer>& entry) {
  entry.reset();
  const SPropValue* id = qarnoe::RowColumn(row, qarnoe::kColEntryId, PR_ENTRYID);
  if (id == nullptr || id->Value.bin.lpb == nullptr) return MAPI_E_INVALID_ENTRYID;
  ULONG type = 0;
  const HRESULT hr =
      folder->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb), nullptr,
                        MAPI_MODIFY, &type, entry.put_unknown());
  if (!qarnoe::Succeeded(hr)) entry.reset();
  return hr;
}

}  // namespace

bool COutlkExprPbFile::GetItemEntryID(_PB_ENTRY_ID* folder, ULONG index, _PB_ENTRY_ID* entry) {
  if (entry == nullptr || !qarnoe::FitsHost(folder)) return false;
  // Released in the reverse order: values, contact, row set, table, folder.
  qarnoe::ComRef<IABContainer> container;
  if (!qarnoe::Succeeded(
          qarnoe::OpenFolder(addr_book_, wab_object_, *folder, MAPI_MODIFY, container))) {
    return false;
  }
  qarnoe::ComRef<IMAPITable> table;
  if (!qarnoe::Succeeded(qarnoe::OpenContactsTable(container.get(), /*seek_before_restrict=*/true,
                                                   table))) {
    return false;
  }
  ULONG count = 0;
  if (!qarnoe::SucceededOr(table->GetRowCount(0, &count), MAPI_W_APPROX_COUNT)) return false;
  if (count < index || index > static_cast<ULONG>(std::numeric_limits<LONG>::max())) return false;

  qarnoe::RowSet row(wab_object_);
  if (!qarnoe::Succeeded(table->SeekRow(BOOKMARK_BEGINNING, static_cast<LONG>(index), nullptr))) {
    return false;
  }
  if (!qarnoe::Succeeded(table->QueryRows(1, 0, row.put())) || !row || row->cRows == 0) return false;

  qarnoe::ComRef<IABContainer> contact;
  if (!qarnoe::Succeeded(OpenRowEntry(container.get(), row->aRow[0], contact))) return false;
  return qarnoe::Succeeded(qarnoe::ReadEntryId(contact.get(), wab_object_, entry));
}

LONG COutlkExprPbFile::ReadRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* entry, ULONG index,
                                  tagRecordDataFile* record, SELECTION* selection, ACCESS*,
                                  char** notes) {
  return qarnoe::AtEdge([&]() -> LONG {
    // Without `entry` the contact is named by its position.
    if (!qarnoe::FitsHost(folder) || record == nullptr) return PB_ERROR;
    if (entry != nullptr && !qarnoe::FitsHost(entry)) return PB_ERROR;

    // The contact: named by `entry`, or the one at `index` among the folder's contacts.
    // None there is a failure, and nothing of the caller's is touched.
    _PB_ENTRY_ID at_index{};
    const _PB_ENTRY_ID* contact_id = entry;
    if (entry == nullptr || entry->cb == 0) {
      if (!GetItemEntryID(folder, index, &at_index)) return PB_ERROR;
      contact_id = &at_index;
    }

    // The folder, the named properties, the property list.
    qarnoe::ComRef<IABContainer> container;
    if (!qarnoe::Succeeded(
            qarnoe::OpenFolder(addr_book_, wab_object_, *folder, MAPI_MODIFY, container))) {
      return PB_ERROR;
    }
    if (UpdateExtendedProperties(container.get(), false) != 0) return PB_ERROR;
    const qarnoe::ContactReadPlan plan = qarnoe::MakeContactReadPlan(
        catalogue_, mapping_, selection_tag_, ringtones_tag_, category_tag_);
    qarnoe::WabBuffer<SPropTagArray> tags(wab_object_);
    if (!qarnoe::Succeeded(
            qarnoe::BuildContactTagList(plan, qarnoe::ContactConversion::kRead, wab_object_, tags))) {
      return PB_ERROR;
    }

    // The contact's values. The status is not examined: absent properties answer
    // MAPI_W_ERRORS_RETURNED; only a missing array fails.
    qarnoe::ComRef<IABContainer> contact;
    if (!qarnoe::Succeeded(
            qarnoe::OpenByIdIn(container.get(), *contact_id, MAPI_MODIFY, contact))) {
      return PB_ERROR;
    }
    ULONG count = 0;
    qarnoe::WabBuffer<SPropValue> values(wab_object_);
    contact->GetProps(tags.get(), 0, &count, values.put());
    if (!values) return PB_ERROR;

    // Into the record; a conversion that cannot be completed writes nothing.
    qarnoe::ContactRecordOut out;
    out.record = record;
    out.entry = entry;
    out.selection = selection;
    out.notes = notes;
    if (!qarnoe::ConvertContactToRecord(plan, qarnoe::ContactConversion::kRead, values.get(),
                                        count, out)) {
      return PB_ERROR;
    }

    // Released in this order: values, contact, folder.
    values.reset();
    contact.reset();
    container.reset();
    return PB_OK;
  });
}

LONG COutlkExprPbFile::EnumRecords(ULONG count, _PB_ENTRY_ID* folder, ENUMRECORDSPROC callback,
                                   LONG_PTR value) {
  return qarnoe::AtEdge([&]() -> LONG {
    if (!qarnoe::FitsHost(folder) || callback == nullptr) return PB_ERROR;

    // The folder, the named properties, the property list (once for the whole walk).
    qarnoe::ComRef<IABContainer> container;
    if (!qarnoe::Succeeded(
            qarnoe::OpenFolder(addr_book_, wab_object_, *folder, MAPI_MODIFY, container))) {
      return PB_ERROR;
    }
    if (UpdateExtendedProperties(container.get(), false) != 0) return PB_ERROR;
    const qarnoe::ContactReadPlan plan = qarnoe::MakeContactReadPlan(
        catalogue_, mapping_, selection_tag_, ringtones_tag_, category_tag_);
    qarnoe::WabBuffer<SPropTagArray> tags(wab_object_);
    if (!qarnoe::Succeeded(qarnoe::BuildContactTagList(
            plan, qarnoe::ContactConversion::kEnumerate, wab_object_, tags))) {
      return PB_ERROR;
    }

    // The contacts of the folder.
    qarnoe::ComRef<IMAPITable> table;
    if (!qarnoe::Succeeded(qarnoe::OpenContactsTable(
            container.get(), /*seek_before_restrict=*/false, table))) {
      return PB_ERROR;
    }

    // Batches of 25 from positions 0, 25, 50, ... while the batch starts below `count`.
    // The table is a snapshot: once a batch comes back empty every later one would too, so the
    // walk ends there (a host passing the largest count for "all" is answered at once).
    auto record = std::make_unique<tagRecordDataFile>();
    _PB_ENTRY_ID entry{};
    SELECTION selection = SEL_TAGGED;
    for (uint64_t position = 0; position < count; position += kEnumBatchRows) {
      if (position > static_cast<uint64_t>(std::numeric_limits<LONG>::max())) break;
      qarnoe::RowSet rows(wab_object_);
      if (!qarnoe::Succeeded(
              table->SeekRow(BOOKMARK_BEGINNING, static_cast<LONG>(position), nullptr))) {
        return PB_ERROR;
      }
      if (!qarnoe::Succeeded(table->QueryRows(kEnumBatchRows, 0, rows.put()))) return PB_ERROR;
      if (!rows || rows->cRows == 0) break;

      for (ULONG r = 0; r < rows->cRows; ++r) {
        // A contact deleted since the table was read is not delivered.
        qarnoe::ComRef<IABContainer> contact;
        const HRESULT opened = OpenRowEntry(container.get(), rows->aRow[r], contact);
        if (qarnoe::IsGone(opened)) continue;
        if (!qarnoe::Succeeded(opened)) return PB_ERROR;
        ULONG values_count = 0;
        qarnoe::WabBuffer<SPropValue> values(wab_object_);
        contact->GetProps(tags.get(), 0, &values_count, values.put());
        if (!values) return PB_ERROR;

        std::memset(record.get(), 0, sizeof(tagRecordDataFile));
        qarnoe::ContactRecordOut out;
        out.record = record.get();
        out.entry = &entry;
        out.selection = &selection;
        if (!qarnoe::ConvertContactToRecord(plan, qarnoe::ContactConversion::kEnumerate,
                                            values.get(), values_count, out)) {
          return PB_ERROR;
        }
        values.reset();
        contact.reset();

        const qarnoe::CallDepth running(host_callbacks_);
        if (callback(record.get(), &entry, &selection, value) == 0) return PB_OK;
      }
    }
    return PB_OK;
  });
}
