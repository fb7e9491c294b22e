// The folder tree: EnumFolders, GetFolderID and MatchFolderProc, over the book's lists read
// once per walk (list_map.h).
#include <cstring>
#include <string>

#include "../driver/folder_access.h"
#include "../driver/holders.h"
#include "../driver/outlk_expr_pb_file.h"
#include "../host/afx.h"
#include "list_map.h"
#include "list_rows.h"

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

// The reports of one EnumFolders after the root, from the lists the map read: the lists in no
// list in the book's order, each followed depth first by its nested lists in member order,
// each list once. Every step answers as the address-book call it stands for would make the
// walk answer: a list gone when the map opened it is passed over, one that could not be opened
// fails the walk that meets it, and so does a list whose members could not all be read, once
// those it read are walked.
class TreeWalk {
 public:
  TreeWalk(const qarnoe::ListMap& map, ENUMFOLDERSPROC callback, LONG_PTR value, ULONG& level,
           std::vector<std::unique_ptr<_PB_ENTRY_ID>>& visited, int& host_callbacks)
      : map_(map),
        callback_(callback),
        value_(value),
        level_(level),
        visited_(visited),
        host_callbacks_(host_callbacks),
        walked_(map.size(), 0) {}

  // The level-1 walk: PB_OK, or PB_ERROR when a list of the book could not be opened.
  LONG Run() {
    int go_on = 1;
    for (const uint32_t list : map_.book_lists()) {
      const qarnoe::ListMap::List& entry = map_.at(list);
      if (entry.opened == qarnoe::ListMap::Opened::kGone) continue;
      if (entry.opened == qarnoe::ListMap::Opened::kFailed) return PB_ERROR;
      // A list that stands in another list is reported under it, never at level 1.
      if (entry.in_a_list || walked_[list] != 0) continue;
      // A level-1 list of kind 2 is not reported; its nested lists are.
      if (entry.stored_kind != FOLDER_KIND2) go_on = Report(list);
      walked_[list] = 1;
      if (Expand(list) != PB_OK) return PB_OK;
      if (go_on == 0) return PB_OK;
    }
    return PB_OK;
  }

 private:
  // Reports the lists nested in `top`, depth first, one level below it and further. PB_ERROR
  // when a member of `top` cannot be opened or `top`'s members could not all be read. A failed
  // nested walk ends the walk of the list that holds it, with PB_OK, and so does a zero answer
  // once the answered list's own nested lists are reported; the walk above goes on. Iterative,
  // so that no chain of nested lists can exhaust the stack.
  LONG Expand(uint32_t top) {
    struct Frame {
      uint32_t list;
      size_t next;  // the member to look at next
      int go_on;    // the answer for the member reported last
    };
    const ULONG base = level_;
    std::vector<Frame> stack{{top, 0, 1}};
    for (;;) {
      level_ = base + static_cast<ULONG>(stack.size());
      Frame& frame = stack.back();
      const qarnoe::ListMap::List& list = map_.at(frame.list);
      LONG ended = PB_OK;  // how the walk of frame.list ended
      if (frame.next < list.members.size()) {
        const uint32_t member = list.members[frame.next++];
        const qarnoe::ListMap::List& entry = map_.at(member);
        if (entry.opened == qarnoe::ListMap::Opened::kGone) continue;
        if (entry.opened == qarnoe::ListMap::Opened::kYes) {
          // Reported already under an earlier parent, or one of the lists this walk stands in.
          if (walked_[member] != 0) continue;
          // Unlike the level-1 walk, a nested list of kind 2 is reported.
          frame.go_on = Report(member);
          walked_[member] = 1;
          stack.push_back({member, 0, 1});
          continue;
        }
        ended = PB_ERROR;
      } else if (list.members_failed) {
        ended = PB_ERROR;
      }
      stack.pop_back();
      // A walk that failed, or a zero answer for the list just walked, ends the walk of the
      // list holding it with PB_OK.
      while (!stack.empty() && (ended != PB_OK || stack.back().go_on == 0)) {
        ended = PB_OK;
        stack.pop_back();
      }
      if (stack.empty()) {
        level_ = base;
        return ended;
      }
    }
  }

  // The callback for a list at the current level. The identifier handed out is the copy kept
  // in the visited list, valid until EnumFolders returns.
  int Report(uint32_t list) {
    const qarnoe::ListMap::List& entry = map_.at(list);
    visited_.push_back(std::make_unique<_PB_ENTRY_ID>(map_.HostId(list)));
    _PB_ENTRY_ID* handed = visited_.back().get();
    std::string name = entry.name;  // the host's to write into during the call
    const qarnoe::ReportedKind reported = qarnoe::KindToReport(entry.stored_kind);
    const qarnoe::CallDepth running(host_callbacks_);
    return callback_(reported.kind, name.data(), level_, handed, reported.known, value_);
  }

  const qarnoe::ListMap& map_;
  ENUMFOLDERSPROC callback_;
  LONG_PTR value_;
  ULONG& level_;
  std::vector<std::unique_ptr<_PB_ENTRY_ID>>& visited_;
  int& host_callbacks_;
  std::vector<char> walked_;  // by list: reported or walked in this enumeration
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

    // Each list of the book read once, then the tree walked in memory.
    qarnoe::ListMap lists;
    {
      qarnoe::ComRef<IABContainer> book;
      if (!qarnoe::Succeeded(qarnoe::OpenRoot(addr_book_, wab_object_, MAPI_MODIFY, book))) {
        return PB_ERROR;
      }
      if (!qarnoe::Succeeded(lists.Read(book.get(), wab_object_))) return PB_ERROR;
    }
    nesting_level_ = 1;
    return TreeWalk(lists, callback, value, nesting_level_, visited_, host_callbacks_).Run();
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
