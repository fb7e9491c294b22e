// Folder maintenance: create, delete, rename, empty and count folders.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../driver/folder_access.h"
#include "../driver/holders.h"
#include "../driver/outlk_expr_pb_file.h"
#include "list_rows.h"
#include "row_walk.h"

namespace {

using qarnoe::ComRef;
using qarnoe::FitsHost;
using qarnoe::RowSet;
using qarnoe::Succeeded;
using qarnoe::SucceededOr;
using qarnoe::WabBuffer;

constexpr LONG kCountBatch = 25;

// One level of DeleteDistList: S_OK, the gone status when the list no longer exists (deleted
// by another program since its row was read), or the failing status. `handled` holds every
// list whose walk has begun in this deletion: a list met again (nested twice, or containing
// itself) is left to the walk that has it already, so the recursion ends on any shape of
// nesting.
HRESULT DeleteNestedLists(IAddrBook* book_of_lists, IWABObject* wab, const _PB_ENTRY_ID& list,
                          IABContainer* book, std::vector<_PB_ENTRY_ID>& handled) {
  handled.push_back(list);

  ComRef<IDistList> opened;
  HRESULT hr = qarnoe::OpenById(book_of_lists, list, MAPI_MODIFY, opened);
  if (!Succeeded(hr)) return hr;
  // Past the opening, no status may pass for the list being gone (a short table answers
  // MAPI_E_NOT_FOUND too).
  auto failure = [](HRESULT status) {
    return qarnoe::IsGone(status) ? MAPI_E_CALL_FAILED : status;
  };

  // Every member first, then the removals: removing a member may move the rows behind it.
  std::vector<_PB_ENTRY_ID> members;
  {
    ComRef<IMAPITable> table;
    hr = opened->GetContentsTable(0, table.put());
    if (!Succeeded(hr)) return hr;
    ULONG count = 0;
    hr = qarnoe::PrepareRowWalk(table.get(), &count);
    if (!Succeeded(hr)) return failure(hr);
    for (ULONG i = 0; i < count; ++i) {
      RowSet row(wab);
      hr = qarnoe::QueryRowAt(table.get(), i, row);
      if (!Succeeded(hr)) return failure(hr);
      if (!qarnoe::IsDistListRow(row->aRow[0])) continue;  // contacts are passed over
      _PB_ENTRY_ID member;
      if (!qarnoe::RowEntryId(row->aRow[0], &member) || member.cb == 0) {
        return MAPI_E_CORRUPT_DATA;
      }
      members.push_back(member);
    }
  }

  for (_PB_ENTRY_ID& member : members) {
    bool seen = false;
    for (const _PB_ENTRY_ID& h : handled) seen = seen || qarnoe::SameList(h, member);
    if (seen) continue;
    // A member deleted meanwhile took its memberships with it: nothing left to remove.
    hr = DeleteNestedLists(book_of_lists, wab, member, book, handled);
    if (qarnoe::IsGone(hr)) continue;
    // A nested list that could not be walked stays, and so do the members after it.
    if (!Succeeded(hr)) return S_OK;
    // A member another program took out of this list meanwhile is no longer this folder's
    // to delete; one it deleted meanwhile needs deleting no more.
    qarnoe::OneEntryList one(member);
    hr = opened->DeleteEntries(&one.list, 0);
    if (hr == MAPI_E_NOT_FOUND) continue;
    if (!Succeeded(hr)) return failure(hr);
    hr = book->DeleteEntries(&one.list, 0);
    if (!Succeeded(hr) && hr != MAPI_E_NOT_FOUND) return failure(hr);
  }
  return S_OK;
}

}  // namespace

LONG COutlkExprPbFile::CreateFolder(_PB_ENTRY_ID* parent, FOLDERTYPES kind, char* name,
                                    _PB_ENTRY_ID* entry) {
  return qarnoe::AtEdge([&]() -> LONG {
    if (name == nullptr || (parent != nullptr && !FitsHost(parent))) return PB_ERROR;
    if (addr_book_ == nullptr || wab_object_ == nullptr) return PB_ERROR;

    // A copy of the parent: `entry` is written before the parent is used, and may be the
    // same identifier.
    _PB_ENTRY_ID kept_parent{};
    if (parent != nullptr) kept_parent = *parent;

    // The new list, in the personal address book.
    ComRef<IABContainer> pab;
    if (!Succeeded(qarnoe::OpenRoot(addr_book_, wab_object_, MAPI_MODIFY, pab))) return PB_ERROR;
    ComRef<IDistList> created;
    if (!Succeeded(pab->CreateEntry(0, nullptr, CREATE_REPLACE, created.put_prop()))) {
      return PB_ERROR;
    }
    SPropValue values[3] = {};
    values[0].ulPropTag = PR_DISPLAY_NAME_A;
    values[0].Value.lpszA = name;
    values[1].ulPropTag = PR_OBJECT_TYPE;
    values[1].Value.l = MAPI_DISTLIST;
    values[2].ulPropTag = PR_FOLDER_TYPE;
    values[2].Value.l = kind;
    // A name the book does not take fails the step before the save: nothing is made.
    if (!Succeeded(qarnoe::SetPropsStrict(created.get(), wab_object_, 3, values))) return PB_ERROR;
    if (!Succeeded(created->SaveChanges(KEEP_OPEN_READWRITE))) return PB_ERROR;

    // Without its identifier the new list can be neither reported nor nested: an error,
    // the list staying at level 1.
    _PB_ENTRY_ID new_id{};
    if (!Succeeded(qarnoe::ReadEntryId(created.get(), wab_object_, &new_id))) return PB_ERROR;
    if (entry != nullptr) *entry = new_id;

    // The named properties: a failed resolution is reported, the folder made all the same.
    LONG result = UpdateExtendedProperties(created.get(), true) != 0 ? PB_ERROR : PB_OK;
    created.reset();
    if (qarnoe::IsRoot(kept_parent)) return result;

    // Into its parent.
    ComRef<IDistList> parent_list;
    if (!Succeeded(qarnoe::OpenById(addr_book_, kept_parent, MAPI_BEST_ACCESS, parent_list))) {
      return PB_ERROR;
    }
    qarnoe::JoinStep failed_at{};
    if (!Succeeded(qarnoe::JoinList(parent_list.get(), new_id, &failed_at))) {
      // Only a failed save is undone: a list that never became a member stays at level 1.
      if (failed_at == qarnoe::JoinStep::kSave) {
        parent_list.reset();
        _PB_ENTRY_ID root{};
        DeleteFolder(&root, &new_id);  // its result is not consulted
      }
      return PB_ERROR;
    }
    return result;
  });
}

LONG COutlkExprPbFile::DeleteFolder(_PB_ENTRY_ID*, _PB_ENTRY_ID* folder) {
  return qarnoe::AtEdge([&]() -> LONG {
    // The root is the whole book: it is never deleted.
    if (!FitsHost(folder) || qarnoe::IsRoot(*folder)) return PB_ERROR;
    if (addr_book_ == nullptr || wab_object_ == nullptr) return PB_ERROR;
    ComRef<IABContainer> pab;
    if (!Succeeded(qarnoe::OpenRoot(addr_book_, wab_object_, MAPI_MODIFY, pab))) return PB_ERROR;
    DeleteDistList(folder, pab.get());  // its result is not consulted
    qarnoe::OneEntryList one(*folder);
    return Succeeded(pab->DeleteEntries(&one.list, 0)) ? PB_OK : PB_ERROR;
  });
}

LONG COutlkExprPbFile::DeleteDistList(_PB_ENTRY_ID* list, IABContainer* book) {
  return qarnoe::AtEdge([&]() -> LONG {
    if (!FitsHost(list) || book == nullptr || addr_book_ == nullptr || wab_object_ == nullptr) {
      return PB_ERROR;
    }
    // Compared as whole records with identifiers read from rows: no stray bytes behind cb.
    _PB_ENTRY_ID top{};
    top.cb = list->cb;
    std::memcpy(top.ab, list->ab, list->cb);
    std::vector<_PB_ENTRY_ID> handled;
    return Succeeded(DeleteNestedLists(addr_book_, wab_object_, top, book, handled)) ? PB_OK
                                                                                      : PB_ERROR;
  });
}

LONG COutlkExprPbFile::RenameFolder(_PB_ENTRY_ID* folder, char* name) {
  return qarnoe::AtEdge([&]() -> LONG {
    if (!FitsHost(folder) || qarnoe::IsRoot(*folder) || name == nullptr) return PB_ERROR;
    if (addr_book_ == nullptr || wab_object_ == nullptr) return PB_ERROR;

    // The new name, in one buffer with its value.
    const size_t size = std::strlen(name);
    if (size >= 0xFFFFFFFFu) return PB_ERROR;
    WabBuffer<SPropValue> value(wab_object_);
    if (!qarnoe::Succeeded(wab_object_->AllocateBuffer(sizeof(SPropValue), value.put_void())) || !value) {
      return PB_ERROR;
    }
    LPVOID text = nullptr;
    if (!qarnoe::Succeeded(wab_object_->AllocateMore(static_cast<ULONG>(size + 1), value.get(), &text)) ||
        text == nullptr) {
      return PB_ERROR;
    }
    lstrcpyA(static_cast<char*>(text), name);
    value->ulPropTag = PR_DISPLAY_NAME_A;
    value->dwAlignPad = 0;
    value->Value.lpszA = static_cast<char*>(text);

    // The list, by its identifier alone.
    ComRef<IDistList> opened;
    if (!Succeeded(qarnoe::OpenById(addr_book_, *folder, MAPI_BEST_ACCESS, opened))) {
      return PB_ERROR;
    }
    if (!Succeeded(qarnoe::SetPropsStrict(opened.get(), wab_object_, 1, value.get()))) {
      return PB_ERROR;
    }
    return Succeeded(opened->SaveChanges(KEEP_OPEN_READWRITE)) ? PB_OK : PB_ERROR;
  });
}

LONG COutlkExprPbFile::EmptyFolder(_PB_ENTRY_ID* folder) {
  return qarnoe::AtEdge([&]() -> LONG {
    if (!FitsHost(folder)) return PB_ERROR;
    if (addr_book_ == nullptr || wab_object_ == nullptr) return PB_ERROR;

    // The count it leaves is used, whatever it answers; but a folder that could not be
    // counted whole cannot be reported empty.
    ULONG count = 0;
    LONG result = GetFolderRecordCount(folder, &count) == PB_OK ? PB_OK : PB_ERROR;

    // Every identifier before the first deletion, so that no position shifts.
    std::vector<_PB_ENTRY_ID> ids;
    auto scratch = std::make_unique<tagRecordDataFile>();
    for (ULONG i = 0; i < count; ++i) {
      _PB_ENTRY_ID id{};
      if (ReadRecord(folder, &id, i, scratch.get(), nullptr, nullptr, nullptr) != PB_OK) {
        result = PB_ERROR;
        break;
      }
      if (id.cb == 0) break;  // no contact at this position: the folder ends here
      ids.push_back(id);
    }

    // Then the deletions.
    for (_PB_ENTRY_ID& id : ids) {
      if (DeleteRecord(folder, &id) != PB_OK) return PB_ERROR;
    }
    return result;
  });
}

LONG COutlkExprPbFile::GetFolderRecordCount(_PB_ENTRY_ID* folder, ULONG* count) {
  return qarnoe::AtEdge([&]() -> LONG {
    if (count == nullptr) return PB_ERROR;
    *count = 0;
    if (!FitsHost(folder)) return PB_ERROR;
    if (addr_book_ == nullptr || wab_object_ == nullptr) return PB_ERROR;

    ComRef<IABContainer> opened;
    if (!Succeeded(qarnoe::OpenFolder(addr_book_, wab_object_, *folder, MAPI_MODIFY, opened))) {
      return PB_ERROR;
    }
    ComRef<IMAPITable> table;
    if (!Succeeded(qarnoe::OpenContactsTable(opened.get(), /*seek_before_restrict=*/false,
                                             table))) {
      return PB_ERROR;
    }
    if (!Succeeded(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr))) return PB_ERROR;
    ULONG rows = 0;
    if (!SucceededOr(table->GetRowCount(0, &rows), MAPI_W_APPROX_COUNT)) return PB_ERROR;

    // The rows actually returned are the answer; the (maybe approximate) count bounds the
    // batches.
    for (uint64_t p = 0; p < rows; p += kCountBatch) {
      if (p > 0x7FFFFFFFu) return PB_ERROR;  // beyond what SeekRow can reach
      if (!Succeeded(table->SeekRow(BOOKMARK_BEGINNING, static_cast<LONG>(p), nullptr))) {
        return PB_ERROR;
      }
      RowSet batch(wab_object_);
      if (!Succeeded(table->QueryRows(kCountBatch, 0, batch.put()))) return PB_ERROR;
      if (batch) *count += batch->cRows;
    }
    return PB_OK;
  });
}
