// Deleting, moving and copying records.
#include <memory>

#include "../driver/folder_access.h"
#include "../driver/holders.h"
#include "../driver/outlk_expr_pb_file.h"

namespace {

using qarnoe::ComRef;
using qarnoe::FitsHost;
using qarnoe::Succeeded;

}  // namespace

LONG COutlkExprPbFile::DeleteRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* record) {
  return qarnoe::AtEdge([&]() -> LONG {
    if (!FitsHost(folder) || !FitsHost(record)) return PB_ERROR;
    if (addr_book_ == nullptr || wab_object_ == nullptr) return PB_ERROR;
    ComRef<IABContainer> opened;
    if (!Succeeded(qarnoe::OpenFolder(addr_book_, wab_object_, *folder, MAPI_MODIFY, opened))) {
      return PB_ERROR;
    }
    // From the book the contact goes; from a list only its membership.
    qarnoe::OneEntryList one(*record);
    return Succeeded(opened->DeleteEntries(&one.list, 0)) ? PB_OK : PB_ERROR;
  });
}

LONG COutlkExprPbFile::MoveRecord(_PB_ENTRY_ID* record, _PB_ENTRY_ID* source,
                                  _PB_ENTRY_ID* target) {
  return qarnoe::AtEdge([&]() -> LONG {
    if (!FitsHost(record) || !FitsHost(source) || !FitsHost(target)) return PB_ERROR;
    if (addr_book_ == nullptr || wab_object_ == nullptr) return PB_ERROR;
    // The root holds every contact: a move from it removes nothing. The record leaves the
    // source list before it joins the target.
    ComRef<IDistList> from;
    if (!qarnoe::IsRoot(*source)) {
      if (!Succeeded(qarnoe::OpenById(addr_book_, *source, MAPI_MODIFY, from))) return PB_ERROR;
      qarnoe::OneEntryList one(*record);
      if (!Succeeded(from->DeleteEntries(&one.list, 0))) return PB_ERROR;
    }
    if (qarnoe::IsRoot(*target)) return PB_OK;
    return CopyRecord(record, source, target) == PB_OK ? PB_OK : PB_ERROR;
  });
}

LONG COutlkExprPbFile::CopyRecord(_PB_ENTRY_ID* record, _PB_ENTRY_ID* source,
                                  _PB_ENTRY_ID* target) {
  return qarnoe::AtEdge([&]() -> LONG {
    if (!FitsHost(record) || !FitsHost(source) || !FitsHost(target)) return PB_ERROR;
    if (addr_book_ == nullptr || wab_object_ == nullptr) return PB_ERROR;

    if (qarnoe::IsRoot(*target)) {
      // A duplicate: what passes through a host record, nothing more.
      auto copy = std::make_unique<tagRecordDataFile>();  // zero-filled
      if (ReadRecord(source, record, 0, copy.get(), nullptr, nullptr, nullptr) != PB_OK) {
        return PB_ERROR;
      }
      return CreateRecord(target, copy.get(), nullptr, nullptr) == PB_OK ? PB_OK : PB_ERROR;
    }

    // Into a list: the same contact becomes a member.
    ComRef<IDistList> list;
    if (!Succeeded(qarnoe::OpenById(addr_book_, *target, MAPI_BEST_ACCESS, list))) {
      return PB_ERROR;
    }
    return Succeeded(qarnoe::JoinList(list.get(), *record)) ? PB_OK : PB_ERROR;
  });
}
