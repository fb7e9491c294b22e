#pragma once
// What a host sees of a book through the driver: contacts with the fields the crash cycles
// write, lists with their names and parents, memberships. Shared by the crash child, which
// starts from it, and the parent, which compares it with what the child acknowledged.

#include <map>
#include <set>
#include <string>

#include "src/driver/outlk_expr_pb_file.h"

namespace qarn::test {

struct ContactState {
  std::string given, surname, email, company, notes;
  bool tagged = true;
  bool operator==(const ContactState& o) const {
    return given == o.given && surname == o.surname && email == o.email &&
           company == o.company && notes == o.notes && tagged == o.tagged;
  }
};
// The contact the crash cycles write for `key`: every field derived from it, so that a
// contact saved with only some of them never passes for a whole one. Never tagged.
ContactState ContactFor(const std::string& key);
// The contact's fields into a zero-filled host record (default mapping).
void StoreContact(const ContactState& contact, tagRecordDataFile* record);
struct ListState {
  std::string name;
  std::string parent;  // "" at level 1
  bool operator==(const ListState& o) const { return name == o.name && parent == o.parent; }
};
struct BookState {
  std::map<std::string, ContactState> contacts;         // by identifier (hex)
  std::map<std::string, ListState> lists;
  std::map<std::string, std::set<std::string>> members;  // list -> member contacts
  bool operator==(const BookState& o) const {
    return contacts == o.contacts && lists == o.lists && members == o.members;
  }
  std::string Describe() const;
  // Drops a contact and its memberships; a list, its memberships and its member list.
  void RemoveContact(const std::string& id);
  void RemoveList(const std::string& id);
};

// Reads the whole state through the driver; false (with *error) when an operation fails.
bool ReadBookState(COutlkExprPbFile& d, BookState* state, std::string* error);

std::string IdToHex(const _PB_ENTRY_ID& id);
_PB_ENTRY_ID HexToId(const std::string& hex);

}  // namespace qarn::test
