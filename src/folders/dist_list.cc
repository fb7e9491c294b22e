// The traversal behind the folder tree: the walk of a list's nested lists, the visited list,
// and the search for a list among the members of the book's lists.
#include <algorithm>
#include <cstring>

#include "../driver/folder_access.h"
#include "../driver/holders.h"
#include "../driver/outlk_expr_pb_file.h"
#include "list_rows.h"
#include "row_walk.h"

namespace {

// Raises the nesting level for the time of one list's walk.
class NestingScope {
 public:
  explicit NestingScope(ULONG& level) : level_(level) { ++level_; }
  ~NestingScope() { --level_; }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;

 private:
  ULONG& level_;
};

// The set of lists one membership search has searched. The outermost call owns it; nested
// calls share it, so that lists containing each other end the search and a list reached
// through several parents is searched once.
class SearchedListsScope {
 public:
  explicit SearchedListsScope(std::unordered_set<std::string>*& current) : current_(current) {
    if (current_ == nullptr) {
      current_ = &own_;
      owner_ = true;
    }
  }
  ~SearchedListsScope() {
    if (owner_) current_ = nullptr;
  }
  SearchedListsScope(const SearchedListsScope&) = delete;
  SearchedListsScope& operator=(const SearchedListsScope&) = delete;

  // True the first time a list is offered in this search. Lists are the same list when all
  // 260 bytes of their identifiers are equal, so the whole record is the key.
  bool FirstVisit(const _PB_ENTRY_ID& list) {
    return current_->emplace(reinterpret_cast<const char*>(&list), sizeof(list)).second;
  }

 private:
  std::unordered_set<std::string>*& current_;
  std::unordered_set<std::string> own_;
  bool owner_ = false;
};

}  // namespace

LONG COutlkExprPbFile::ExpandDistList(_PB_ENTRY_ID* list, ENUMFOLDERSPROC callback,
                                      LONG_PTR value) {
  NestingScope nesting(nesting_level_);
  if (list == nullptr || callback == nullptr || addr_book_ == nullptr) return PB_ERROR;

  // A list deleted since it was reported holds nothing to report.
  qarnoe::ComRef<IDistList> dist_list;
  HRESULT hr = qarnoe::OpenById(addr_book_, *list, MAPI_MODIFY, dist_list);
  if (qarnoe::IsGone(hr)) return PB_OK;
  if (!qarnoe::Succeeded(hr)) return PB_ERROR;
  qarnoe::ComRef<IMAPITable> table;
  hr = dist_list->GetContentsTable(0, table.put());
  if (qarnoe::IsGone(hr)) return PB_OK;
  if (!qarnoe::Succeeded(hr) || !table) return PB_ERROR;
  ULONG count = 0;
  if (!qarnoe::Succeeded(qarnoe::PrepareRowWalk(table.get(), &count))) return PB_ERROR;

  int go_on = 1;
  for (ULONG i = 0; i < count; ++i) {
    qarnoe::RowSet row(wab_object_);
    if (!qarnoe::Succeeded(qarnoe::QueryRowAt(table.get(), i, row))) return PB_ERROR;
    const SRow& member_row = row->aRow[0];
    if (!qarnoe::IsDistListRow(member_row)) continue;

    auto member_id = std::make_unique<_PB_ENTRY_ID>();
    if (!qarnoe::RowEntryId(member_row, member_id.get())) return PB_ERROR;
    qarnoe::ComRef<IABContainer> member;
    const HRESULT opened = qarnoe::OpenByIdIn(dist_list.get(), *member_id, MAPI_MODIFY, member);
    if (qarnoe::IsGone(opened)) continue;
    if (!qarnoe::Succeeded(opened)) return PB_ERROR;
    const LONG stored_kind = qarnoe::ReadFolderKindAndRelease(member, wab_object_);

    // Reported already under an earlier parent, or one of the lists this walk stands in.
    if (IsDistListExisting(member_id.get()) != 0) continue;

    // Unlike the level-1 walk, a nested list of kind 2 is reported.
    char empty_name[1] = "";
    const qarnoe::ReportedKind reported = qarnoe::KindToReport(stored_kind);
    {
      const qarnoe::CallDepth running(host_callbacks_);
      go_on = callback(reported.kind, qarnoe::RowDisplayName(member_row, empty_name),
                       nesting_level_, member_id.get(), reported.known, value);
    }

    _PB_ENTRY_ID* walked = member_id.get();
    visited_.push_back(std::move(member_id));
    if (ExpandDistList(walked, callback, value) != PB_OK) return PB_OK;

    row.reset();
    if (go_on == 0) return PB_OK;
  }
  return PB_OK;
}

int COutlkExprPbFile::IsDistListExisting(_PB_ENTRY_ID* list) {
  if (list == nullptr) return 0;
  for (const auto& visited : visited_) {
    if (qarnoe::SameList(*visited, *list)) return 1;
  }
  return 0;
}

LONG COutlkExprPbFile::DistListExistsInDistList(_PB_ENTRY_ID* list, int* flag) {
  if (list == nullptr || flag == nullptr) return PB_ERROR;
  SearchedListsScope search(searched_lists_);

  qarnoe::ComRef<IABContainer> book;
  if (!qarnoe::Succeeded(qarnoe::OpenRoot(addr_book_, wab_object_, MAPI_MODIFY, book))) {
    return PB_ERROR;
  }
  qarnoe::ComRef<IMAPITable> table;
  if (!qarnoe::Succeeded(book->GetContentsTable(0, table.put())) || !table) return PB_ERROR;
  ULONG count = 0;
  if (!qarnoe::Succeeded(qarnoe::PrepareRowWalk(table.get(), &count))) return PB_ERROR;

  for (ULONG i = 0; i < count; ++i) {
    qarnoe::RowSet row(wab_object_);
    if (!qarnoe::Succeeded(qarnoe::QueryRowAt(table.get(), i, row))) return PB_ERROR;
    const SRow& list_row = row->aRow[0];
    if (!qarnoe::IsDistListRow(list_row)) continue;

    // Standing in the book is no membership: only the lists' members are compared.
    _PB_ENTRY_ID container{};
    if (!qarnoe::RowEntryId(list_row, &container)) return PB_ERROR;
    DistListExistsInThisDistList(&container, list, flag);
    row.reset();
    if (*flag == 1) return PB_OK;
  }
  return PB_OK;
}

LONG COutlkExprPbFile::DistListExistsInThisDistList(_PB_ENTRY_ID* container, _PB_ENTRY_ID* list,
                                                    int* flag) {
  if (container == nullptr || list == nullptr || flag == nullptr || addr_book_ == nullptr) {
    return PB_ERROR;
  }
  // A list searched before in this search holds nothing new: it was searched in full, or its
  // search is still running further up (lists that contain each other).
  SearchedListsScope search(searched_lists_);
  if (!search.FirstVisit(*container)) return PB_OK;

  // A list deleted since the book's table was read holds no member any more.
  qarnoe::ComRef<IDistList> dist_list;
  HRESULT hr = qarnoe::OpenById(addr_book_, *container, MAPI_MODIFY, dist_list);
  if (qarnoe::IsGone(hr)) return PB_OK;
  if (!qarnoe::Succeeded(hr)) return PB_ERROR;
  qarnoe::ComRef<IMAPITable> table;
  hr = dist_list->GetContentsTable(0, table.put());
  if (qarnoe::IsGone(hr)) return PB_OK;
  if (!qarnoe::Succeeded(hr) || !table) return PB_ERROR;
  ULONG count = 0;
  if (!qarnoe::Succeeded(qarnoe::PrepareRowWalk(table.get(), &count))) return PB_ERROR;

  for (ULONG i = 0; i < count; ++i) {
    qarnoe::RowSet row(wab_object_);
    if (!qarnoe::Succeeded(qarnoe::QueryRowAt(table.get(), i, row))) return PB_ERROR;
    const SRow& member_row = row->aRow[0];
    if (!qarnoe::IsDistListRow(member_row)) continue;

    _PB_ENTRY_ID member{};
    if (!qarnoe::RowEntryId(member_row, &member)) return PB_ERROR;
    if (qarnoe::SameList(member, *list)) {
      *flag = 1;
    } else {
      DistListExistsInThisDistList(&member, list, flag);
    }
    row.reset();
    if (*flag == 1) return PB_OK;
  }
  return PB_OK;
}
