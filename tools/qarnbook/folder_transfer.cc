// Folders in and out of files: group cards and the CSV folders column, read from the book
// before an export writes, and made in the book after an import has stored its contacts.
#include "tools/qarnbook/folder_transfer.h"

#include <algorithm>
#include <cstring>

#include "tools/qarnbook/cli.h"
#include "tools/qarnbook/record_uid.h"
#include "tools/qarnbook/text_and_ids.h"

namespace qarnbook {

namespace {

// Strictly below: {A,B} is below {A}, but {A} is not below itself. The size test comes first
// because std::equal would otherwise read past the end of a shorter folder path.
bool Below(const FolderInfo& folder, const FolderInfo& base) {
  return folder.components.size() > base.components.size() &&
         std::equal(base.components.begin(), base.components.end(), folder.components.begin());
}

std::string PathText(const std::vector<std::string>& names) { return JoinFolderPath(names); }

// Keeps only the bytes in use. The cap at the size of ab stops a cb that is too large from reading
// beyond the array.
std::string IdBytes(const _PB_ENTRY_ID& id) {
  return std::string(reinterpret_cast<const char*>(id.ab), std::min<ULONG>(id.cb, sizeof id.ab));
}

// The reverse of IdBytes: the bytes of ab past cb stay zero, and text longer than ab is cut to
// fit.
_PB_ENTRY_ID IdOf(const std::string& bytes) {
  _PB_ENTRY_ID id{};
  id.cb = static_cast<ULONG>(std::min(bytes.size(), sizeof id.ab));
  std::memcpy(id.ab, bytes.data(), id.cb);
  return id;
}

}  // namespace

// Works in two passes: the first settles which folders are in folders_ and their order, the second
// links children and reads members. Both children and folders_of_ hold indexes into folders_, so
// the vector must not be reordered afterwards.
ExportedFolders::ExportedFolders(
    Book& book, const FolderInfo& from,
    const std::function<void(const FolderInfo&, const SkippedEntry&)>& on_skipped) {
  for (const FolderInfo& f : book.Folders()) {
    if (!Below(f, from)) continue;
    Folder folder;
    folder.info = f;
    // Skips the components of `from` itself: with `from` at {A}, the folder {A,B,C} gets the names
    // {B,C}. Since Below is strict, at least one name is left, which GroupCards relies on when it
    // takes the last.
    for (size_t k = from.components.size(); k < f.components.size(); ++k) {
      folder.names.push_back(FromBook(f.components[k]));
    }
    folders_.push_back(std::move(folder));
  }
  for (size_t i = 0; i < folders_.size(); ++i) {
    for (size_t j = 0; j < folders_.size(); ++j) {
      const auto& parent = folders_[i].info.components;
      const auto& child = folders_[j].info.components;
      // Exactly one component longer means a direct child; deeper folders are linked to their own
      // parents instead.
      if (child.size() == parent.size() + 1 &&
          std::equal(parent.begin(), parent.end(), child.begin())) {
        folders_[i].children.push_back(j);
      }
    }
    Folder& folder = folders_[i];
    book.Records(folder.info, /*whole_notes=*/false,
                 [&](const RecordInfo& r) {
                   folder.members.push_back(IdBytes(r.id));
                   // A record held by several folders collects one index for each, which PathsOf
                   // turns back into paths. The key must be built with HexId in both places.
                   folders_of_[HexId(r.id)].push_back(i);
                   return true;
                 },
                 [&](const SkippedEntry& e) { on_skipped(folder.info, e); });
  }
}

std::vector<std::vector<std::string>> ExportedFolders::PathsOf(const _PB_ENTRY_ID& id) const {
  std::vector<std::vector<std::string>> paths;
  const auto it = folders_of_.find(HexId(id));
  if (it == folders_of_.end()) return paths;
  for (size_t i : it->second) paths.push_back(folders_[i].names);
  return paths;
}

// Members and child folders go into one list, both as RecordUid values. A child's entry is the
// same UID as that child's own card, and this is how Apply recognises nesting when it reads the
// cards back.
std::vector<codec::GroupCard> ExportedFolders::GroupCards() const {
  std::vector<codec::GroupCard> cards;
  for (const Folder& f : folders_) {
    codec::GroupCard card;
    card.uid = RecordUid(f.info.id);
    card.name = f.names.back();
    if (f.info.kind_known) card.folder_kind = static_cast<int>(f.info.kind);
    for (const std::string& member : f.members) card.members.push_back(RecordUid(IdOf(member)));
    for (size_t child : f.children) card.members.push_back(RecordUid(folders_[child].info.id));
    cards.push_back(std::move(card));
  }
  return cards;
}

// `exported` must hold HexId strings, as they are compared directly. `seen` makes a record that
// sits in several folders come out once, in the order first met.
std::vector<_PB_ENTRY_ID> ExportedFolders::MembersOutside(
    const std::set<std::string>& exported) const {
  std::vector<_PB_ENTRY_ID> outside;
  std::set<std::string> seen;
  for (const Folder& f : folders_) {
    for (const std::string& member : f.members) {
      const _PB_ENTRY_ID id = IdOf(member);
      const std::string hex = HexId(id);
      if (!exported.count(hex) && seen.insert(hex).second) outside.push_back(id);
    }
  }
  return outside;
}

// A UID that yields an identifier is not proof that the record exists, so it is read as a check
// and the content is dropped. A Failure from that read counts as no such record.
std::string ImportedFolders::RecordOfBook(const std::string& uid,
                                          const _PB_ENTRY_ID& sample) const {
  _PB_ENTRY_ID id{};
  if (!RecordIdOfUid(uid, sample, &id)) return "";
  try {
    book_.Read(into_, id);
  } catch (const Failure&) {
    return "";  // deleted since the export
  }
  return IdBytes(id);
}

// May be called repeatedly: the cards are moved to the end of groups_ and the caller's vector is
// left empty for the next batch.
void ImportedFolders::TakeGroups(std::vector<codec::GroupCard>* groups) {
  for (codec::GroupCard& g : *groups) groups_.push_back(std::move(g));
  groups->clear();
}

// When two contacts share a UID, the later one replaces the earlier in by_uid_, so group members
// resolve to the last one stored. Folder paths are noted even for a contact without a UID.
void ImportedFolders::Stored(const codec::Contact& contact, const _PB_ENTRY_ID& id) {
  if (!contact.uid.empty()) by_uid_[codec::UidKey(contact.uid)] = IdBytes(id);
  for (const std::vector<std::string>& path : contact.folders) paths_[path].push_back(IdBytes(id));
}

// Works in two stages: every name is converted and checked before the first folder is made, so a
// name the book cannot take leaves no half-made path behind. Then the path is walked from the top,
// using or making one folder per level. `kind` applies to the last folder only, and a negative one
// means a generic folder.
bool ImportedFolders::Ensure(const std::vector<std::string>& names, int kind, int line,
                             _PB_ENTRY_ID* id, Outcome* outcome,
                             std::vector<codec::Issue>* notes,
                             std::vector<codec::Issue>* failed) {
  const std::string shown = PathText(names);
  std::vector<std::string> wanted = into_.components;
  for (const std::string& name : names) {
    std::string held;
    try {
      held = ToBook(name, "the folder name '" + name + "'");
    } catch (const UsageError& e) {
      notes->push_back({line, shown, std::string("folder not made: ") + e.what()});
      return false;
    }
    // Measured after conversion, on the bytes the book will hold, not on the UTF-8 of the file.
    if (held.size() > 255) {
      notes->push_back({line, shown, "folder not made: the name '" + name + "' is longer than "
                                     "the 255 characters the book takes"});
      return false;
    }
    wanted.push_back(std::move(held));
  }
  _PB_ENTRY_ID parent = into_.id;
  // With into_ at {A} and names {B,C}, depth runs over 2 and 3, giving the prefixes {A,B} and
  // {A,B,C}. `parent` carries the folder found or made in one round into the next.
  for (size_t depth = into_.components.size() + 1; depth <= wanted.size(); ++depth) {
    const std::vector<std::string> prefix(wanted.begin(),
                                          wanted.begin() + static_cast<std::ptrdiff_t>(depth));
    const bool last = depth == wanted.size();
    const FolderInfo* found = nullptr;
    // Read anew in each round, because the round before may have made a folder. `found` points
    // into this local copy, so it is good only within the round.
    const std::vector<FolderInfo> all = book_.Folders();
    for (const FolderInfo& f : all) {
      if (f.level > 0 && f.components == prefix) found = &f;
    }
    if (found != nullptr) {
      parent = found->id;
      // Only the end of the path counts as used, while each level made counts as created: for
      // {B,C} with B present and C missing, created grows by 1 and used stays as it was.
      if (last) ++outcome->used;
      continue;
    }
    // A folder of kind 2 is shown only inside another one.
    int made_kind = last && kind >= 0 ? kind : FOLDER_GENERIC;
    if (made_kind == FOLDER_KIND2 && depth == 1) made_kind = FOLDER_GENERIC;
    std::string name = prefix.back();
    _PB_ENTRY_ID created{};
    // An identifier of zero length stands for the root, which the driver is given as a null
    // pointer.
    const bool at_root = parent.cb == 0;
    const LONG code = book_.driver()->CreateFolder(at_root ? nullptr : &parent,
                                                   static_cast<FOLDERTYPES>(made_kind),
                                                   name.data(), &created);
    book_.Refresh();
    if (code != PB_OK) {
      std::string why = book_.WhyWriteFailed();
      failed->push_back({line, shown, "CreateFolder failed" + (why.empty() ? "" : ": " + why)});
      return false;
    }
    ++outcome->created;
    parent = created;
  }
  *id = parent;
  return true;
}

// Runs in steps that depend on each other: find each group's parent, turn the parents into full
// paths, make the folders with the shallowest first, then fill them. The folders column comes
// last. Call it once the contacts have been passed to Stored, since members are looked up in
// by_uid_.
ImportedFolders::Outcome ImportedFolders::Apply(const _PB_ENTRY_ID& sample,
                                                std::vector<codec::Issue>* notes,
                                                std::vector<codec::Issue>* failed) {
  Outcome outcome;
  std::map<std::string, size_t> group_of;  // UidKey -> index in groups_
  for (size_t i = 0; i < groups_.size(); ++i) {
    // emplace keeps the first group when two share a UID. A group without one cannot be named as a
    // member, so it ends up at the top.
    if (!groups_[i].uid.empty()) group_of.emplace(codec::UidKey(groups_[i].uid), i);
  }
  // A group inside another is a folder inside its folder: the first group naming it wins.
  std::vector<long> parent(groups_.size(), -1);
  for (size_t i = 0; i < groups_.size(); ++i) {
    for (const std::string& member : groups_[i].members) {
      const auto it = group_of.find(codec::UidKey(member));
      // Passes over members that are not groups, and a group that lists itself.
      if (it == group_of.end() || it->second == i) continue;
      const size_t child = it->second;
      if (parent[child] < 0) {
        parent[child] = static_cast<long>(i);
      } else if (parent[child] != static_cast<long>(i)) {
        // Reached only for a second, different parent; the same parent naming the group twice is
        // silent.
        notes->push_back({groups_[i].line, groups_[i].name,
                          "the group '" + groups_[child].name + "' is inside '" +
                              groups_[static_cast<size_t>(parent[child])].name +
                              "' already: a folder has one place, so it is made there only"});
      }
    }
  }
  std::vector<std::vector<std::string>> paths(groups_.size());
  for (size_t i = 0; i < groups_.size(); ++i) {
    std::vector<size_t> chain{i};
    bool cycle = false;
    for (long p = parent[i]; p >= 0; p = parent[static_cast<size_t>(p)]) {
      // Without this test a circle of parents would keep the loop going forever.
      if (std::find(chain.begin(), chain.end(), static_cast<size_t>(p)) != chain.end()) {
        cycle = true;
        break;
      }
      chain.push_back(static_cast<size_t>(p));
    }
    if (cycle) {
      notes->push_back({groups_[i].line, groups_[i].name,
                        "the groups contain each other in a circle: this one is made at the "
                        "top"});
      // Cutting the link also opens the circle for groups handled later. If A and B contain each
      // other and A comes first, A gets the path {A}, and B then follows its parent to {A,B}.
      parent[i] = -1;
      chain = {i};
    }
    // The chain runs from the group up to its outermost parent, so it is read backwards to give
    // the path from the top down.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) paths[i].push_back(groups_[*it].name);
  }
  std::vector<size_t> order(groups_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A parent must be made by its own card, with its own kind; if a deeper path came first, Ensure
  // would make the parent as a generic folder. The stable sort keeps file order among paths of
  // equal depth.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return paths[a].size() < paths[b].size(); });

  // Puts one record into a folder. A refusal is noted in `failed` and the caller goes on with the
  // next member, so one bad contact does not stop the import.
  auto add = [&](const std::string& record, const _PB_ENTRY_ID& folder, int line,
                 const std::string& shown) {
    _PB_ENTRY_ID r = IdOf(record), source = into_.id, target = folder;
    if (book_.driver()->CopyRecord(&r, &source, &target) == PB_OK) {
      ++outcome.memberships;
      return;
    }
    const std::string why = book_.WhyWriteFailed();
    failed->push_back({line, shown, "a contact (" + HexId(r) + ") could not be put in the "
                                    "folder" + (why.empty() ? "" : ": " + why)});
  };
  for (size_t i : order) {
    const codec::GroupCard& g = groups_[i];
    _PB_ENTRY_ID folder{};
    if (!Ensure(paths[i], g.folder_kind, g.line, &folder, &outcome, notes, failed)) continue;
    size_t outside = 0;
    for (const std::string& member : g.members) {
      const std::string key = codec::UidKey(member);
      // The order of these tests matters: a contact from the file wins over a record already in
      // the book with the same UID, and the book is read only when neither a contact nor a group
      // matches.
      if (const auto it = by_uid_.find(key); it != by_uid_.end()) {
        add(it->second, folder, g.line, PathText(paths[i]));
      } else if (group_of.count(key)) {
        // A nested group already has its place through `paths`, so it is neither copied as a
        // record nor counted as outside.
        continue;
      } else if (const std::string there = RecordOfBook(member, sample); !there.empty()) {
        add(there, folder, g.line, PathText(paths[i]));
      } else {
        ++outside;
      }
    }
    if (outside > 0) {
      notes->push_back({g.line, PathText(paths[i]),
                        std::to_string(outside) + " member(s) of the group are not contacts "
                        "of this file nor records of this book: they are not in the folder"});
    }
  }
  for (const auto& [names, members] : paths_) {
    _PB_ENTRY_ID folder{};
    if (!Ensure(names, -1, 0, &folder, &outcome, notes, failed)) continue;
    for (const std::string& record : members) add(record, folder, 0, PathText(names));
  }
  return outcome;
}

}  // namespace qarnbook
