// The folder tree: EnumFolders, GetFolderID and MatchFolderProc. The walk of nested lists and
// the membership tests are in dist_list.cc.
#include <cstring>
#include <string>

#include "../driver/folder_access.h"
#include "../driver/holders.h"
#include "../driver/outlk_expr_pb_file.h"
#include "../host/afx.h"
#include "list_rows.h"
#include "row_walk.h"

namespace qarnoe {

bool RowEntryId(const SRow& row, _PB_ENTRY_ID* id) {
  const SPropValue* value = RowColumn(row, kColEntryId, PR_ENTRYID);
  if (value == nullptr || (value->Value.bin.cb != 0 && value->Value.bin.lpb == nullptr)) {
    return false;
  }
  return CopyEntryID(id, value->Value.bin);
}

char* RowDisplayName(const SRow& row, char* empty) {
  const SPropValue* value = RowColumn(row, kColDisplayName, PR_DISPLAY_NAME_A);
  if (value == nullptr || value->Value.lpszA == nullptr) return empty;
  return value->Value.lpszA;
}

LONG ReadFolderKindAndRelease(ComRef<IABContainer>& list, IWABObject* wab) {
  SizedSPropTagArray<1> tags = {1, {PR_FOLDER_TYPE}};
  ULONG count = 0;
  WabBuffer<SPropValue> values(wab);
  list->GetProps(tags.get(), 0, &count, values.put());
  LONG kind = kNoFolderKind;
  if (values && count >= 1 && values->ulPropTag == PR_FOLDER_TYPE) kind = values->Value.l;
  list.reset();
  values.reset();
  return kind;
}

}  // namespace qarnoe

namespace {

// Empties the visited list on every way out of a folder walk.
class VisitedListScope {
 public:
  explicit VisitedListScope(std::vector<std::unique_ptr<_PB_ENTRY_ID>>& visited)
      : visited_(visited) {}
  ~VisitedListScope() { visited_.clear(); }
  VisitedListScope(const VisitedListScope&) = delete;
  VisitedListScope& operator=(const VisitedListScope&) = delete;

 private:
  std::vector<std::unique_ptr<_PB_ENTRY_ID>>& visited_;
};

}  // namespace

LONG COutlkExprPbFile::EnumFolders(ENUMFOLDERSPROC callback, LONG_PTR value) {
  return qarnoe::AtEdge([&]() -> LONG {
    if (callback == nullptr) return PB_ERROR;
    // Called from a callback of another walk: that walk's state waits aside, untouched.
    const qarnoe::CallDepth walk(folder_walks_);
    const qarnoe::KeepAside<std::vector<std::unique_ptr<_PB_ENTRY_ID>>> outer_visited(
        visited_, walk.nested());
    const qarnoe::KeepAside<ULONG> outer_level(nesting_level_, walk.nested());
    VisitedListScope visited_scope(visited_);

    _PB_ENTRY_ID root_id{};
    nesting_level_ = 0;
    std::string root_name;
    AfxLoadString(IDS_ROOT_FOLDER_NAME, root_name);  // an empty name when it cannot be loaded

    // The root is reported before the book is touched, and whatever the callback answers.
    {
      const qarnoe::CallDepth running(host_callbacks_);
      callback(FOLDER_ROOT, root_name.data(), 0, &root_id, 1, value);
    }

    qarnoe::ComRef<IABContainer> book;
    if (!qarnoe::Succeeded(qarnoe::OpenRoot(addr_book_, wab_object_, MAPI_MODIFY, book))) {
      return PB_ERROR;
    }
    qarnoe::ComRef<IMAPITable> table;
    if (!qarnoe::Succeeded(book->GetContentsTable(0, table.put())) || !table) return PB_ERROR;
    ULONG count = 0;
    if (!qarnoe::Succeeded(qarnoe::PrepareRowWalk(table.get(), &count))) return PB_ERROR;
    nesting_level_ = 1;

    int go_on = 1;
    for (ULONG i = 0; i < count; ++i) {
      qarnoe::RowSet row(wab_object_);
      if (!qarnoe::Succeeded(qarnoe::QueryRowAt(table.get(), i, row))) return PB_ERROR;
      const SRow& list_row = row->aRow[0];
      if (!qarnoe::IsDistListRow(list_row)) continue;

      auto list_id = std::make_unique<_PB_ENTRY_ID>();
      if (!qarnoe::RowEntryId(list_row, list_id.get())) return PB_ERROR;
      qarnoe::ComRef<IABContainer> list;
      const HRESULT opened = qarnoe::OpenByIdIn(book.get(), *list_id, MAPI_MODIFY, list);
      if (qarnoe::IsGone(opened)) continue;
      if (!qarnoe::Succeeded(opened)) return PB_ERROR;
      const LONG stored_kind = qarnoe::ReadFolderKindAndRelease(list, wab_object_);

      // A list that stands in another list is reported under it, never at level 1.
      int member = 0;
      DistListExistsInDistList(list_id.get(), &member);
      if (member != 0 || IsDistListExisting(list_id.get()) != 0) continue;

      if (stored_kind != FOLDER_KIND2) {
        char empty_name[1] = "";
        const qarnoe::ReportedKind reported = qarnoe::KindToReport(stored_kind);
        const qarnoe::CallDepth running(host_callbacks_);
        go_on = callback(reported.kind, qarnoe::RowDisplayName(list_row, empty_name),
                         nesting_level_, list_id.get(), reported.known, value);
      }

      _PB_ENTRY_ID* walked = list_id.get();
      visited_.push_back(std::move(list_id));
      if (ExpandDistList(walked, callback, value) != PB_OK) return PB_OK;

      row.reset();
      if (go_on == 0) return PB_OK;
    }
    return PB_OK;
  });
}

LONG COutlkExprPbFile::GetFolderID(char* name, ULONG level, _PB_ENTRY_ID* entry) {
  return qarnoe::AtEdge([&]() -> LONG {
    // The name must fit the 256-byte search name with its terminator.
    if (name == nullptr || entry == nullptr) return PB_ERROR;
    const size_t size = strnlen(name, sizeof(search_name_));
    if (size >= sizeof(search_name_)) return PB_ERROR;

    // Called from a callback during another search: its fields wait aside, untouched.
    const qarnoe::CallDepth search(folder_searches_);
    const qarnoe::KeepAside<char[sizeof search_name_]> outer_name(search_name_, search.nested());
    const qarnoe::KeepAside<LONG> outer_level(search_level_, search.nested());
    const qarnoe::KeepAside<_PB_ENTRY_ID> outer_found(found_folder_, search.nested());

    std::memcpy(search_name_, name, size);
    search_name_[size] = '\0';
    search_level_ = static_cast<LONG>(level - 1u);  // level 0 wraps and never matches
    std::memset(&found_folder_, 0, sizeof(found_folder_));

    this->EnumFolders(&COutlkExprPbFile::MatchFolderProc, reinterpret_cast<LONG_PTR>(this));

    if (found_folder_.cb == 0 && name[0] != '\0') return PB_ERROR;
    std::memcpy(entry, &found_folder_, sizeof(_PB_ENTRY_ID));
    return PB_OK;
  });
}

int CALLBACK COutlkExprPbFile::MatchFolderProc(FOLDERTYPES, char* name, ULONG level,
                                               _PB_ENTRY_ID* entry, int, LONG_PTR value) {
  auto* self = reinterpret_cast<COutlkExprPbFile*>(value);
  if (self == nullptr || level != static_cast<ULONG>(self->search_level_)) return 1;
  if (self->search_name_[0] == '\0' || (name != nullptr && std::strcmp(name, self->search_name_) == 0)) {
    if (entry != nullptr) std::memcpy(&self->found_folder_, entry, sizeof(_PB_ENTRY_ID));
    return 0;
  }
  return 1;
}
