// Random folder trees, built through the address-book library, walked by the driver and by a
// reference written straight from the folder rules (the level-1 walk, the nested walk with its
// visited list, the membership search at any depth), with no shortcut of its own: lists in
// several lists, lists containing themselves directly or through others, kinds 0 to 8,
// negative and missing, names shared by several lists or differing only in letter case, lists
// without a name, contacts in every list, and now and then a list damaged in the file. Every
// EnumFolders callback (kind, name, level, identifier, kind-known) and result must be the
// reference's, under callbacks that answer 0 at chosen points; so must GetFolderID's result
// and identifier for every name at every level.
//
// QARN_SEED=<n> replays a run; QARN_FOLDER_TREES=<n> sets how many trees (default 80).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/host/afx.h"
#include "tests/folders/book_fixture.h"
#include "tests/support/host/stored_entry.h"

namespace qarn::test {
namespace {

// One list of a tree, in the book's order (the order the lists were made in).
struct ModelList {
  std::optional<std::string> name;  // none: the list has no display name at all
  std::optional<LONG> kind;         // none: no folder kind property
  std::vector<size_t> members;      // the member lists, in the order they were added
  bool damaged = false;             // its stored properties fail their checksum
  _PB_ENTRY_ID id{};
};

using Answer = std::function<int(const FolderReport&, size_t)>;

// The folder rules as written, over the model: every step of the walk and of the membership
// search, with the visited list searched one entry after the other. A damaged list cannot be
// opened, wherever it is met.
class ReferenceWalk {
 public:
  ReferenceWalk(const std::vector<ModelList>& lists, Answer answer)
      : lists_(lists), answer_(std::move(answer)) {}

  LONG EnumFolders(std::vector<FolderReport>* reports) {
    reports_ = reports;
    visited_.clear();
    level_ = 0;
    std::string root_name;
    AfxLoadString(IDS_ROOT_FOLDER_NAME, root_name);
    Call(FOLDER_ROOT, root_name, 0, _PB_ENTRY_ID{}, 1);  // its answer is not consulted
    level_ = 1;
    int go_on = 1;
    for (size_t row = 0; row < lists_.size(); ++row) {
      const ModelList& list = lists_[row];
      if (list.damaged) return PB_ERROR;  // a level-1 list that cannot be opened
      const LONG kind = StoredKind(list);
      int member = 0;
      DistListExistsInDistList(row, &member);
      if (member != 0 || IsDistListExisting(row)) continue;
      if (kind >= FOLDER_KIND3 && kind <= FOLDER_KIND7) {
        go_on = Call(static_cast<FOLDERTYPES>(kind), Name(list), level_, list.id, 1);
      } else if (kind != FOLDER_KIND2) {
        go_on = Call(FOLDER_GENERIC, Name(list), level_, list.id, 0);
      }
      visited_.push_back(row);
      if (ExpandDistList(row) != PB_OK) return PB_OK;
      if (go_on == 0) return PB_OK;
    }
    return PB_OK;
  }

 private:
  static LONG StoredKind(const ModelList& list) { return list.kind ? *list.kind : -1; }
  static std::string Name(const ModelList& list) { return list.name ? *list.name : ""; }

  int Call(FOLDERTYPES kind, const std::string& name, ULONG level, const _PB_ENTRY_ID& id,
           int known) {
    reports_->push_back({kind, name, level, id, known});
    return answer_ ? answer_(reports_->back(), reports_->size() - 1) : 1;
  }

  bool IsDistListExisting(size_t list) const {
    for (size_t v : visited_) {
      if (std::memcmp(&lists_[v].id, &lists_[list].id, sizeof(_PB_ENTRY_ID)) == 0) return true;
    }
    return false;
  }

  LONG ExpandDistList(size_t list) {
    ++level_;
    int go_on = 1;
    for (size_t member : lists_[list].members) {
      const ModelList& m = lists_[member];
      if (m.damaged) {
        --level_;
        return PB_ERROR;
      }
      if (IsDistListExisting(member)) continue;
      const LONG kind = StoredKind(m);
      if (kind >= FOLDER_KIND2 && kind <= FOLDER_KIND7) {
        go_on = Call(static_cast<FOLDERTYPES>(kind), Name(m), level_, m.id, 1);
      } else {
        go_on = Call(FOLDER_GENERIC, Name(m), level_, m.id, 0);
      }
      visited_.push_back(member);
      if (ExpandDistList(member) != PB_OK || go_on == 0) {
        --level_;
        return PB_OK;
      }
    }
    --level_;
    return PB_OK;
  }

  // Bounded with the set of lists this search has searched, as the rules leave to us.
  void DistListExistsInDistList(size_t list, int* flag) {
    std::set<size_t> searched;
    for (size_t container = 0; container < lists_.size() && *flag == 0; ++container) {
      DistListExistsInThisDistList(container, list, flag, searched);
    }
  }
  void DistListExistsInThisDistList(size_t container, size_t list, int* flag,
                                    std::set<size_t>& searched) {
    if (!searched.insert(container).second) return;
    if (lists_[container].damaged) return;  // cannot be opened: nothing searched in it
    for (size_t member : lists_[container].members) {
      if (std::memcmp(&lists_[member].id, &lists_[list].id, sizeof(_PB_ENTRY_ID)) == 0) {
        *flag = 1;
      } else {
        DistListExistsInThisDistList(member, list, flag, searched);
      }
      if (*flag == 1) return;
    }
  }

  const std::vector<ModelList>& lists_;
  Answer answer_;
  std::vector<FolderReport>* reports_ = nullptr;
  std::vector<size_t> visited_;
  ULONG level_ = 0;
};

// GetFolderID by the rules: the reference walk with the matching callback.
LONG ReferenceFolderID(const std::vector<ModelList>& lists, const std::string& name, ULONG level,
                       _PB_ENTRY_ID* entry) {
  const ULONG search_level = level - 1u;
  _PB_ENTRY_ID found{};
  ReferenceWalk walk(lists, [&](const FolderReport& r, size_t) {
    if (r.level != search_level) return 1;
    if (name.empty() || r.name == name) {
      found = r.id;
      return 0;
    }
    return 1;
  });
  std::vector<FolderReport> reports;
  walk.EnumFolders(&reports);
  if (found.cb == 0 && !name.empty()) return PB_ERROR;
  *entry = found;
  return PB_OK;
}

std::string Lines(const std::vector<FolderReport>& reports, LONG result) {
  std::string out;
  for (const FolderReport& r : reports) {
    out += std::to_string(r.level) + " '" + r.name + "' " + std::to_string(r.kind) + "/" +
           std::to_string(r.known) + " " + Describe(r.id) + "\n";
  }
  return out + "result " + std::to_string(result) + "\n";
}

std::string TreeText(const std::vector<ModelList>& lists) {
  std::string out;
  for (size_t i = 0; i < lists.size(); ++i) {
    const ModelList& l = lists[i];
    out += "#" + std::to_string(i) + " " + (l.name ? "'" + *l.name + "'" : "(no name)") +
           " kind " + (l.kind ? std::to_string(*l.kind) : "none") + (l.damaged ? " damaged" : "") +
           " members";
    for (size_t m : l.members) out += " #" + std::to_string(m);
    out += "\n";
  }
  return out;
}

// The row of an entry, from its identifier: the last 8 bytes, little-endian.
int64_t RowOf(const _PB_ENTRY_ID& id) {
  uint64_t row = 0;
  for (int i = 7; i >= 0; --i) row = (row << 8) | id.ab[id.cb - 8 + static_cast<ULONG>(i)];
  return static_cast<int64_t>(row);
}

uint64_t Seed() {
  if (const char* s = std::getenv("QARN_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

int Trees() {
  if (const char* s = std::getenv("QARN_FOLDER_TREES")) return std::atoi(s);
  return 80;
}

class RandomTrees : public DriverBook {
 protected:
  // A new book holding a random tree; the model of it in `lists`.
  void Build(std::mt19937_64& rng, int tree, std::vector<ModelList>& lists) {
    d().CloseBook();
    book_ = host().Book("tree" + std::to_string(tree) + ".wab");
    std::string path = book_;
    ASSERT_EQ(d().OpenBook(nullptr, path.data()), PB_OK);

    static const char* const names[] = {"Work", "work", "Friends", "Family", "Sub", "", "A b"};
    static const std::optional<LONG> kinds[] = {std::nullopt, 0, 1, 2, 2, 3, 4, 5, 6, 7, 8, -5};
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const size_t count = pick(5) == 0 ? 15 + pick(26) : 1 + pick(10);
    lists.assign(count, ModelList{});
    std::vector<_PB_ENTRY_ID> contacts;
    for (ModelList& list : lists) {
      if (pick(3) == 0) contacts.push_back(AddNamedContact("Given", "Family"));  // between lists
      if (pick(12) != 0) list.name = names[pick(std::size(names))];
      list.kind = kinds[pick(std::size(kinds))];
      std::vector<Prop> props = {Prop::Long(PR_OBJECT_TYPE, MAPI_DISTLIST)};
      if (list.name) props.push_back(Prop::Text(PR_DISPLAY_NAME_A, *list.name));
      if (list.kind) props.push_back(Prop::Long(PR_FOLDER_TYPE, *list.kind));
      list.id = AddContact(props);
    }
    contacts.push_back(AddNamedContact("Last", "Contact"));

    // Memberships in a random order: every list gets a contact or two and most get parents
    // (itself now and then), so that lists stand in several lists and in cycles.
    struct Membership {
      size_t list;
      std::optional<size_t> member_list;
      size_t contact;
    };
    std::vector<Membership> memberships;
    std::set<std::pair<size_t, size_t>> made;
    for (size_t i = 0; i < count; ++i) {
      const size_t held = 1 + pick(2);
      std::set<size_t> chosen;
      for (size_t k = 0; k < held; ++k) chosen.insert(pick(contacts.size()));
      for (size_t c : chosen) memberships.push_back({i, std::nullopt, c});
      static const int parents_by_chance[] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3};
      const int parents = parents_by_chance[pick(std::size(parents_by_chance))];
      for (int k = 0; k < parents; ++k) {
        const size_t parent = pick(count);
        if (made.insert({parent, i}).second) memberships.push_back({parent, i, 0});
      }
    }
    std::shuffle(memberships.begin(), memberships.end(), rng);
    for (const Membership& m : memberships) {
      if (m.member_list) {
        AddMember(lists[m.list].id, lists[*m.member_list].id);
        lists[m.list].members.push_back(*m.member_list);
      } else {
        AddMember(lists[m.list].id, contacts[m.contact]);
      }
    }

    if (pick(4) == 0) {
      d().CloseBook();
      for (size_t k = 0, n = 1 + pick(2); k < n; ++k) {
        ModelList& list = lists[pick(count)];
        if (list.damaged) continue;
        list.damaged = true;
        ASSERT_EQ(DamageStoredProps(book_, RowOf(list.id)), "");
      }
      path = book_;
      ASSERT_EQ(d().OpenBook(nullptr, path.data()), PB_OK);
    }
  }

  std::string book_;
};

TEST_F(RandomTrees, EveryCallbackAndLookupIsThatOfTheRules) {
  const uint64_t seed = Seed();
  const int trees = Trees();
  std::printf("random folder trees: seed %llu (replay with QARN_SEED=%llu), %d trees\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed),
              trees);
  std::mt19937_64 rng(seed);
  size_t walks = 0, failed_walks = 0, lookups = 0, damaged_trees = 0;
  for (int tree = 0; tree < trees && !HasFailure(); ++tree) {
    std::vector<ModelList> lists;
    Build(rng, tree, lists);
    if (HasFailure()) break;
    damaged_trees += std::any_of(lists.begin(), lists.end(), [](auto& l) { return l.damaged; });
    SCOPED_TRACE("seed " + std::to_string(seed) + ", tree " + std::to_string(tree) + ":\n" +
                 TreeText(lists));

    std::vector<FolderReport> full;
    ReferenceWalk(lists, {}).EnumFolders(&full);
    // Answers by position in the walk: all go on; 0 for the root; 0 at one position, for a few
    // positions; 0 by chance at every position (a fourth of them).
    std::vector<std::pair<std::string, Answer>> answers = {
        {"always 1", {}},
        {"0 for the root", [](const FolderReport&, size_t i) { return i == 0 ? 0 : 1; }}};
    for (int k = 0; k < 3; ++k) {
      const size_t at = 1 + static_cast<size_t>(rng() % std::max<size_t>(full.size(), 1));
      answers.push_back({"0 at report " + std::to_string(at),
                         [at](const FolderReport&, size_t i) { return i == at ? 0 : 1; }});
    }
    const uint64_t chance = rng();
    answers.push_back({"0 by chance", [chance](const FolderReport&, size_t i) {
                         return std::mt19937_64(chance + i)() % 4 == 0 ? 0 : 1;
                       }});
    for (const auto& [what, answer] : answers) {
      SCOPED_TRACE(what);
      std::vector<FolderReport> expected;
      const LONG expected_rc = ReferenceWalk(lists, answer).EnumFolders(&expected);
      LONG rc = -1;
      const std::vector<FolderReport> got = Folders(&rc, answer);
      ASSERT_EQ(Lines(got, rc), Lines(expected, expected_rc));
      ++walks;
      failed_walks += rc == PB_ERROR ? 1 : 0;
    }

    // Every name in the tree, one in none of them, and the empty name, at every level from 0
    // to two past the deepest.
    std::set<std::string> wanted = {"", "Nowhere", "WORK"};
    ULONG deepest = 0;
    for (const FolderReport& r : full) {
      wanted.insert(r.name);
      deepest = std::max(deepest, r.level);
    }
    for (const std::string& name : wanted) {
      for (ULONG level = 0; level <= deepest + 3; ++level) {
        SCOPED_TRACE("GetFolderID '" + name + "' at level " + std::to_string(level));
        _PB_ENTRY_ID expected;
        std::memset(&expected, 0x5A, sizeof expected);
        _PB_ENTRY_ID got = expected;
        const LONG expected_rc = ReferenceFolderID(lists, name, level, &expected);
        std::string text = name;
        const LONG rc = d().GetFolderID(text.data(), level, &got);
        ASSERT_EQ(rc, expected_rc);
        ASSERT_TRUE(SameId(got, expected)) << Describe(got) << " instead of " << Describe(expected);
        ++lookups;
      }
    }
  }
  std::printf("random folder trees: %d trees (%zu with damaged lists), %zu walks (%zu ending in"
              " PB_ERROR), %zu lookups\n",
              trees, damaged_trees, walks, failed_walks, lookups);
}

}  // namespace
}  // namespace qarn::test
