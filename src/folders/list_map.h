#pragma once
// The lists of the open book as one folder walk reads them: every list opened once, its folder
// kind and its member lists read into memory, so that the walk answers "is this list in another
// list" and "which lists are nested in it" without reading the book again. Private to the
// folder walks.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../host/engine.h"
#include "../host/mapi.h"
#include "list_rows.h"

namespace qarnoe {

class ListMap {
 public:
  // What opening a list answered when the map read it.
  enum class Opened : uint8_t { kYes, kGone, kFailed };

  struct List {
    std::string id;    // the entry identifier's bytes, at most sizeof(_PB_ENTRY_ID::ab)
    std::string name;  // the display name of the first row that named the list
    LONG stored_kind = kNoFolderKind;
    Opened opened = Opened::kYes;
    bool in_a_list = false;         // a member of some list the map read
    bool members_failed = false;    // reading the members failed after those in `members`
    std::vector<uint32_t> members;  // the member lists, in the list's member order
  };

  // Reads the book's lists from its contents table (restricted to distribution lists, never a
  // contact row), then each of them once, through the book's OpenEntry: its kind, and its
  // member lists (a member not among the book's rows is read as well). S_OK, or the status of
  // the first failing step of reading the book's table, and then the map is not to be used.
  // A list gone when opened, one that cannot be opened, and one whose members cannot all be
  // read are kept with that outcome, for the walk to answer as for that step.
  HRESULT Read(IABContainer* book, IWABObject* wab);

  // The book's lists in the order of its contents table.
  const std::vector<uint32_t>& book_lists() const { return book_lists_; }
  const List& at(uint32_t list) const { return lists_[list]; }
  size_t size() const { return lists_.size(); }
  // A list's identifier as the host gets it: count, bytes, zero fill.
  _PB_ENTRY_ID HostId(uint32_t list) const;

 private:
  // The list named by a row, added when it is new. False when the row has no identifier that
  // fits a host identifier.
  bool Intern(const SRow& row, uint32_t* list);
  void ReadList(IABContainer* book, IWABObject* wab, uint32_t list);

  std::deque<List> lists_;  // a deque: the index below holds views of the identifiers
  std::unordered_map<std::string_view, uint32_t> by_id_;
  std::vector<uint32_t> book_lists_;
};

}  // namespace qarnoe
