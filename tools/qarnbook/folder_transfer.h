#pragma once
// Private to qarnbook: the folder tree and its memberships in exported files (vCard group
// cards, a folders column in CSV) and recreated from them on import.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/qarnbook/book.h"
#include "tools/qarnbook/codec/contact.h"

namespace qarnbook {

// The folders below `from` with their members, read once before an export writes anything.
// Failure when a folder cannot be read.
class ExportedFolders {
 public:
  ExportedFolders(Book& book, const FolderInfo& from,
                  const std::function<void(const FolderInfo&, const SkippedEntry&)>& on_skipped);

  // The paths (UTF-8 names below `from`) of the folders that hold the record `id`.
  std::vector<std::vector<std::string>> PathsOf(const _PB_ENTRY_ID& id) const;
  // The group cards of every folder below `from`, parents before their children.
  std::vector<codec::GroupCard> GroupCards() const;
  // The records of the folders that `from` itself does not hold (none when it is the root),
  // for an export to carry every member it names.
  std::vector<_PB_ENTRY_ID> MembersOutside(const std::set<std::string>& exported) const;
  bool empty() const { return folders_.empty(); }
  size_t size() const { return folders_.size(); }

 private:
  struct Folder {
    FolderInfo info;
    std::vector<std::string> names;  // UTF-8, below `from`
    std::vector<std::string> members;  // identifiers' bytes, not whole _PB_ENTRY_IDs
    std::vector<size_t> children;
  };
  std::vector<Folder> folders_;
  std::map<std::string, std::vector<size_t>> folders_of_;  // HexId -> indexes in folders_
};

// What an import learns of folders as it goes, and the folders and memberships it then makes
// below `into`. Holds an identifier for each contact that names a UID or folders.
class ImportedFolders {
 public:
  ImportedFolders(Book& book, const FolderInfo& into) : book_(book), into_(into) {}

  void TakeGroups(std::vector<codec::GroupCard>* groups);
  // The contact just stored, or found there already, as `id`.
  void Stored(const codec::Contact& contact, const _PB_ENTRY_ID& id);
  bool empty() const { return groups_.empty() && paths_.empty(); }

  // Makes each folder missing (a folder of that name in its place is used as it is) and puts
  // its members in it: the contacts of the file with a member's UID, else the record of this
  // book that the UID names (RecordUid; `sample` is the identifier of any entry of the book).
  // Problems (a member found nowhere, a group inside two, a folder the book refuses) go to
  // `notes`, or to `failed` when the book refused a change.
  struct Outcome {
    size_t created = 0, used = 0, memberships = 0;
  };
  Outcome Apply(const _PB_ENTRY_ID& sample, std::vector<codec::Issue>* notes,
                std::vector<codec::Issue>* failed);

 private:
  // The identifier's bytes of the record of this book that `uid` names, "" for none.
  std::string RecordOfBook(const std::string& uid, const _PB_ENTRY_ID& sample) const;
  // The folder at `names` below into_, made when missing; false (reported) when it cannot be.
  bool Ensure(const std::vector<std::string>& names, int kind, int line, _PB_ENTRY_ID* id,
              Outcome* outcome, std::vector<codec::Issue>* notes,
              std::vector<codec::Issue>* failed);

  Book& book_;
  FolderInfo into_;
  std::vector<codec::GroupCard> groups_;
  // Identifiers are kept as their bytes alone (34 for the books we write, not the 260 of an
  // _PB_ENTRY_ID), since one is kept for every contact of a file with UIDs.
  std::map<std::string, std::string> by_uid_;  // UidKey -> the stored contact
  // CSV: each path's members, in file order.
  std::map<std::vector<std::string>, std::vector<std::string>> paths_;
};

}  // namespace qarnbook
