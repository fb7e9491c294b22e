// CreateFolder, DeleteFolder, RenameFolder, EmptyFolder and GetFolderRecordCount on real books.
#include <string>
#include <vector>

#include "writing_fixture.h"

namespace qarn::test {
namespace {

// One folder as EnumFolders hands it to Collect. The name and identifier are copied by value, so a
// record stays usable after the callback has returned and tests can look folders up by identifier
// later.
struct Reported {
  FOLDERTYPES kind;
  std::string name;
  ULONG level;
  _PB_ENTRY_ID id;
  int known;
};

// The last argument carries the address of the caller's vector, so it must be exactly that pointer
// type. A null name is stored as an empty string, while entry is dereferenced unchecked and must
// not be null.
int CALLBACK Collect(FOLDERTYPES kind, char* name, ULONG level, _PB_ENTRY_ID* entry, int known,
                     LONG_PTR value) {
  auto* out = reinterpret_cast<std::vector<Reported>*>(value);
  out->push_back({kind, name != nullptr ? name : "", level, *entry, known});
  return 1;
}

class Folders : public OE5Book {
 protected:
  // The vector's address is only good during the EnumFolders call. A failed call is recorded as a
  // test failure, but whatever was gathered is still returned.
  std::vector<Reported> Enumerate() {
    std::vector<Reported> out;
    EXPECT_EQ(d().EnumFolders(Collect, reinterpret_cast<LONG_PTR>(&out)), PB_OK);
    return out;
  }
  // Returns a pointer into the given vector, or null when the folder was not reported. Keep the
  // vector in a named variable, as a temporary would leave the pointer dangling.
  const Reported* Find(const std::vector<Reported>& all, const _PB_ENTRY_ID& id) {
    for (const Reported& r : all)
      if (SameId(r.id, id)) return &r;
    return nullptr;
  }
  ULONG Count(const _PB_ENTRY_ID& folder) {
    // The odd starting value exposes a call that returns PB_OK without writing the count:
    // zero-filled, it would pass for an empty folder.
    ULONG n = 12345;
    _PB_ENTRY_ID f = folder;
    EXPECT_EQ(d().GetFolderRecordCount(&f, &n), PB_OK);
    return n;
  }
};

TEST_F(Folders, CreationAtLevelOneAndUnderAParent) {
  const _PB_ENTRY_ID top = NewList("Top");
  _PB_ENTRY_ID root = RootId();
  _PB_ENTRY_ID also_top{};
  std::string name = "Also top";
  // A null parent must give a level-one folder, which the level check below confirms.
  ASSERT_EQ(d().CreateFolder(nullptr, FOLDER_GENERIC, name.data(), &also_top), PB_OK);
  const _PB_ENTRY_ID child = NewList("Child", &top);
  const _PB_ENTRY_ID grandchild = NewList("Grandchild", &child);

  EXPECT_TRUE(HasMember(top, child));
  EXPECT_TRUE(HasMember(child, grandchild));
  // Every list stands in the book itself, whatever lists it is a member of.
  EXPECT_EQ(Lists(root).size(), 4u);

  const auto all = Enumerate();
  struct Want {
    const _PB_ENTRY_ID* id;
    const char* name;
    ULONG level;
  };
  for (const Want& w : {Want{&top, "Top", 1}, Want{&also_top, "Also top", 1},
                        Want{&child, "Child", 2}, Want{&grandchild, "Grandchild", 3}}) {
    SCOPED_TRACE(w.name);
    const Reported* r = Find(all, *w.id);
    // Stops the test here, since the next lines dereference r.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name, w.name);
    EXPECT_EQ(r->level, w.level);
  }
}

TEST_F(Folders, KindsAreStoredAsGiven) {
  struct Case {
    FOLDERTYPES kind;
    FOLDERTYPES reported;
    int known;
    bool at_level_one;
  };
  // Stored and reported kinds can differ: FOLDER_ROOT is stored unchanged but enumerated as
  // FOLDER_GENERIC. The FOLDER_KIND2 row expects no enumeration entry, so its reported and known
  // values are not compared.
  const Case cases[] = {{FOLDER_ROOT, FOLDER_GENERIC, 0, true},
                        {FOLDER_GENERIC, FOLDER_GENERIC, 0, true},
                        {FOLDER_KIND2, FOLDER_KIND2, 1, false}};
  std::vector<_PB_ENTRY_ID> ids;
  for (const Case& c : cases) {
    const _PB_ENTRY_ID id = NewList("Kind " + std::to_string(c.kind), nullptr, c.kind);
    // The fallback matches no expected value, so a missing property fails the comparison instead
    // of passing.
    EXPECT_EQ(Long(id, PR_FOLDER_TYPE).value_or(-99), c.kind);
    EXPECT_EQ(Long(id, PR_OBJECT_TYPE).value_or(-99), static_cast<LONG>(MAPI_DISTLIST));
    // Pushed in the order of cases, because the second loop pairs both by index.
    ids.push_back(id);
  }
  const auto all = Enumerate();
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].kind);
    const Reported* r = Find(all, ids[i]);
    EXPECT_EQ(r != nullptr, cases[i].at_level_one);
    if (r != nullptr) {
      EXPECT_EQ(r->kind, cases[i].reported);
      EXPECT_EQ(r->known, cases[i].known);
    }
  }
}

TEST_F(Folders, NoIdentifierAskedAndTwoFoldersOfOneName) {
  std::string name = "Same";
  _PB_ENTRY_ID root = RootId();
  // The output identifier is optional. A repeated name is no error either: it makes a second list
  // with its own identifier.
  EXPECT_EQ(d().CreateFolder(&root, FOLDER_GENERIC, name.data(), nullptr), PB_OK);
  EXPECT_EQ(d().CreateFolder(&root, FOLDER_GENERIC, name.data(), nullptr), PB_OK);
  const auto lists = Lists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_FALSE(SameId(lists[0], lists[1]));
  for (const _PB_ENTRY_ID& id : lists) EXPECT_EQ(Text(id, PR_DISPLAY_NAME_A), "Same");
}

TEST_F(Folders, DeletionTakesNestedListsAtEveryDepthAndKeepsTheContacts) {
  const _PB_ENTRY_ID top = NewList("Top");
  const _PB_ENTRY_ID a = NewList("A", &top);
  const _PB_ENTRY_ID b = NewList("B", &top);
  const _PB_ENTRY_ID a1 = NewList("A1", &a);
  const _PB_ENTRY_ID a11 = NewList("A11", &a1);
  const _PB_ENTRY_ID other = NewList("Other");
  const _PB_ENTRY_ID c1 = NewContact("Jean", "Martin", top);
  const _PB_ENTRY_ID c2 = NewContact("Paul", "Durand", a11);
  const _PB_ENTRY_ID c3 = NewContact("Anne", "Petit", b);

  // The parent argument is ignored: an unrelated list, or none.
  _PB_ENTRY_ID unrelated = other;
  // DeleteFolder takes non-const pointers, so it gets copies and the originals remain for the
  // checks below.
  _PB_ENTRY_ID doomed = top;
  EXPECT_EQ(d().DeleteFolder(&unrelated, &doomed), PB_OK);
  for (const _PB_ENTRY_ID* gone : {&top, &a, &b, &a1, &a11}) EXPECT_FALSE(Exists(*gone));
  EXPECT_TRUE(Exists(other));
  for (const _PB_ENTRY_ID* kept : {&c1, &c2, &c3}) EXPECT_TRUE(Exists(*kept));
  EXPECT_EQ(Contacts().size(), 3u);
  const auto lists = Lists();
  // Six lists were made and the five from Top down go, leaving one. The size must be asserted
  // before indexing.
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(SameId(lists[0], other));
}

TEST_F(Folders, SubFolderIsDeletedFromTheBookWhicheverParentIsGiven) {
  const _PB_ENTRY_ID top = NewList("Top");
  const _PB_ENTRY_ID child = NewList("Child", &top);
  _PB_ENTRY_ID c = child;
  EXPECT_EQ(d().DeleteFolder(nullptr, &c), PB_OK);
  EXPECT_FALSE(Exists(child));
  // The parent must lose its membership row too, not just the child its entry.
  EXPECT_TRUE(Rows(top).empty());
}

// A holds B and B holds A, so a walk that did not remember visited lists would never end. Shared
// is reached through both, and meeting it twice must not turn the result into an error.
TEST_F(Folders, DeletionEndsOnListsThatContainThemselves) {
  const _PB_ENTRY_ID top = NewList("Top");
  const _PB_ENTRY_ID a = NewList("A", &top);
  const _PB_ENTRY_ID b = NewList("B", &a);
  ASSERT_EQ(AddMember(b, a), S_OK);      // A holds B holds A
  ASSERT_EQ(AddMember(top, top), S_OK);  // and the top holds itself
  const _PB_ENTRY_ID shared = NewList("Shared", &a);
  ASSERT_EQ(AddMember(b, shared), S_OK);  // nested twice
  const _PB_ENTRY_ID contact = NewContact("Jean", "Martin", b);
  _PB_ENTRY_ID doomed = top;
  ASSERT_LT(doomed.cb, sizeof doomed.ab);
  // The byte lies beyond cb and is no part of the identifier. Top is also its own member, so
  // comparing whole structures would take the two for different lists. The assertion above keeps
  // the index inside the array.
  doomed.ab[doomed.cb] = 0xAB;  // a host that left a stray byte behind the count
  EXPECT_EQ(d().DeleteFolder(nullptr, &doomed), PB_OK);
  for (const _PB_ENTRY_ID* gone : {&top, &a, &b, &shared}) EXPECT_FALSE(Exists(*gone));
  EXPECT_TRUE(Exists(contact));
}

TEST_F(Folders, DeletingOrRenamingTheRootIsRefused) {
  // This contact would reveal a refused deletion that had already removed something.
  NewContact("Jean", "Martin");
  _PB_ENTRY_ID root = RootId();
  EXPECT_EQ(d().DeleteFolder(nullptr, &root), PB_ERROR);
  std::string name = "New";
  EXPECT_EQ(d().RenameFolder(&root, name.data()), PB_ERROR);
  EXPECT_EQ(Contacts().size(), 1u);
}

TEST_F(Folders, RenameChangesTheReportedNameAndKeepsTheIdentifier) {
  const _PB_ENTRY_ID list = NewList("Old");
  _PB_ENTRY_ID l = list;
  std::string name(600, 'r');  // no length limit of the driver's own
  EXPECT_EQ(d().RenameFolder(&l, name.data()), PB_OK);
  // Read back through the original identifier, which must still find the list after the rename.
  EXPECT_EQ(Text(list, PR_DISPLAY_NAME_A), name);
  const auto all = Enumerate();
  const Reported* r = Find(all, list);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, name);
  _PB_ENTRY_ID big{};
  big.cb = 257;
  EXPECT_EQ(d().RenameFolder(&big, name.data()), PB_ERROR);
  EXPECT_EQ(d().RenameFolder(&l, nullptr), PB_ERROR);
}

TEST_F(Folders, CountsContactsOnly) {
  const _PB_ENTRY_ID top = NewList("Top");
  const _PB_ENTRY_ID child = NewList("Child", &top);
  EXPECT_EQ(Count(RootId()), 0u);
  EXPECT_EQ(Count(top), 0u);
  NewContact("Jean", "Martin", top);
  NewContact("Paul", "Durand", top);
  NewContact("Anne", "Petit", child);
  NewContact("Luc", "Blanc");
  // Two in Top, one in Child and one in no list make four, and the two lists add nothing.
  EXPECT_EQ(Count(RootId()), 4u) << "every contact of the book and no lists";
  EXPECT_EQ(Count(top), 2u) << "not the contacts of the nested list";
  EXPECT_EQ(Count(child), 1u);

  // Starts non-zero to show that a failing call still clears the count. With a null count pointer,
  // the same identifier must give an error without a write.
  ULONG n = 7;
  _PB_ENTRY_ID big{};
  big.cb = 257;
  EXPECT_EQ(d().GetFolderRecordCount(&big, &n), PB_ERROR);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(d().GetFolderRecordCount(&big, nullptr), PB_ERROR);
}

TEST_F(Folders, EmptyFolderOnAnEmptyFolderTheRootAndAList) {
  const _PB_ENTRY_ID list = NewList("List");
  const _PB_ENTRY_ID other = NewList("Other");
  _PB_ENTRY_ID l = list;
  EXPECT_EQ(d().EmptyFolder(&l), PB_OK) << "empty list";

  const _PB_ENTRY_ID in_list = NewContact("Jean", "Martin", list);
  const _PB_ENTRY_ID in_both = NewContact("Paul", "Durand", list);
  ASSERT_EQ(AddMember(other, in_both), S_OK);
  const _PB_ENTRY_ID root_only = NewContact("Anne", "Petit");
  const _PB_ENTRY_ID nested = NewList("Nested", &list);

  // A list: its contacts leave it and stay in the book; nested lists are no records.
  EXPECT_EQ(d().EmptyFolder(&l), PB_OK);
  EXPECT_TRUE(Contacts(list).empty());
  EXPECT_TRUE(HasMember(list, nested));
  EXPECT_EQ(Contacts().size(), 3u);
  // Emptying one list ends only that list's memberships, so a contact shared with another list
  // stays there.
  EXPECT_TRUE(HasMember(other, in_both));
  EXPECT_TRUE(Exists(in_list));

  // The root: every contact leaves the book; the lists stay.
  _PB_ENTRY_ID root = RootId();
  EXPECT_EQ(d().EmptyFolder(&root), PB_OK);
  EXPECT_TRUE(Contacts().empty());
  EXPECT_FALSE(Exists(root_only));
  EXPECT_EQ(Lists().size(), 3u);
  // The shared contact was this list's only member, so no row may outlive the deleted contact.
  EXPECT_TRUE(Rows(other).empty());
  EXPECT_EQ(d().EmptyFolder(&root), PB_OK) << "empty root";
}

}  // namespace
}  // namespace qarn::test
