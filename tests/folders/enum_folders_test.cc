// The folder tree on real books: what EnumFolders reports, in which order, at which level and
// kind; what a zero answer ends; lists that contain each other; failures inside nested walks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/host/afx.h"
#include "tests/folders/book_fixture.h"
#include "tests/support/host/static_driver.h"

namespace qarn::test {
namespace {

std::string RootName() {
  std::string name;
  AfxLoadString(IDS_ROOT_FOLDER_NAME, name);
  return name;
}

// "level name kind/known", the root as "0 <root> 0/1".
std::vector<std::string> Shown(const std::vector<FolderReport>& reports) {
  std::vector<std::string> out;
  const std::string root = RootName();
  for (const FolderReport& r : reports) {
    const std::string name = r.level == 0 && r.name == root ? "<root>" : r.name;
    out.push_back(std::to_string(r.level) + " " + name + " " + std::to_string(r.kind) + "/" +
                  std::to_string(r.known));
  }
  return out;
}

using Strings = std::vector<std::string>;

using FolderTree = DriverBook;

TEST_F(FolderTree, BookWithoutListsReportsOnlyTheRoot) {
  AddNamedContact("Jean", "Martin");
  AddNamedContact("Anne", "Durand");
  LONG rc = PB_ERROR;
  const std::vector<FolderReport> reports = Folders(&rc);
  EXPECT_EQ(rc, PB_OK);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, FOLDER_ROOT);
  EXPECT_EQ(reports[0].level, 0u);
  EXPECT_EQ(reports[0].known, 1);
  EXPECT_EQ(reports[0].name, RootName());
  EXPECT_TRUE(SameId(reports[0].id, RootFolder())) << "size 0 and 256 zero bytes";
}

TEST_F(FolderTree, NestedListsInReportOrderWithTheirLevels) {
  // A { B { C }, contact, D }, E; F stands in no list and holds nothing.
  const _PB_ENTRY_ID a = AddList("A", 3);
  const _PB_ENTRY_ID b = AddList("B", 4);
  const _PB_ENTRY_ID c = AddList("C", 5);
  const _PB_ENTRY_ID d_list = AddList("D", 6);
  const _PB_ENTRY_ID e = AddList("E", 7);
  AddList("F");
  const _PB_ENTRY_ID contact = AddNamedContact("Jean", "Martin");
  AddMember(a, b);
  AddMember(b, c);
  AddMember(a, contact);
  AddMember(a, d_list);
  AddMember(e, contact);

  LONG rc = PB_ERROR;
  const std::vector<FolderReport> reports = Folders(&rc);
  EXPECT_EQ(rc, PB_OK);
  EXPECT_EQ(Shown(reports),
            (Strings{"0 <root> 0/1", "1 A 3/1", "2 B 4/1", "3 C 5/1", "2 D 6/1", "1 E 7/1",
                     "1 F 1/0"}));
  ASSERT_EQ(reports.size(), 7u);
  EXPECT_TRUE(SameId(reports[1].id, a));
  EXPECT_TRUE(SameId(reports[2].id, b));
  EXPECT_TRUE(SameId(reports[3].id, c));
  EXPECT_EQ(DriverTestPeer::nesting_level(d()), 1u) << "each nested walk lowers it again";
}

TEST_F(FolderTree, CallbackAnsweringZeroForTheRootStillReceivesEveryList) {
  const _PB_ENTRY_ID a = AddList("A");
  AddMember(a, AddList("B"));
  LONG rc = PB_ERROR;
  const auto reports = Folders(&rc, [](const FolderReport& r, size_t) { return r.level == 0 ? 0 : 1; });
  EXPECT_EQ(rc, PB_OK);
  EXPECT_EQ(Shown(reports), (Strings{"0 <root> 0/1", "1 A 1/0", "2 B 1/0"}));
}

TEST_F(FolderTree, ListInTwoListsIsReportedOnceUnderTheFirst) {
  const _PB_ENTRY_ID p = AddList("P");
  const _PB_ENTRY_ID q = AddList("Q");
  const _PB_ENTRY_ID x = AddList("X");
  const _PB_ENTRY_ID y = AddList("Y");
  AddMember(x, y);
  AddMember(p, x);
  AddMember(q, x);  // X and its member Y are not shown again under Q
  EXPECT_EQ(Shown(Folders()),
            (Strings{"0 <root> 0/1", "1 P 1/0", "2 X 1/0", "3 Y 1/0", "1 Q 1/0"}));
}

TEST_F(FolderTree, KindsAsStoredAsGenericOrHidden) {
  // Level 1: kinds 0, 1, missing, 8 and -5 are generic; kind 2 is hidden with its members shown
  // at level 2 under no parent; nested, kind 2 is reported as kind 2.
  AddList("zero", 0);
  AddList("one", 1);
  AddList("none");
  AddList("eight", 8);
  AddList("negative", -5);
  const _PB_ENTRY_ID hidden = AddList("hidden", 2);
  const _PB_ENTRY_ID child = AddList("child", 3);
  const _PB_ENTRY_ID nested2 = AddList("nested2", 2);
  const _PB_ENTRY_ID parent = AddList("parent", 5);
  AddMember(hidden, child);
  AddMember(parent, nested2);
  EXPECT_EQ(Shown(Folders()),
            (Strings{"0 <root> 0/1", "1 zero 1/0", "1 one 1/0", "1 none 1/0", "1 eight 1/0",
                     "1 negative 1/0", "2 child 3/1", "1 parent 5/1", "2 nested2 2/1"}));
}

TEST_F(FolderTree, ZeroForALevelOneListEndsAfterItsNestedLists) {
  const _PB_ENTRY_ID a = AddList("A");
  const _PB_ENTRY_ID b = AddList("B");
  AddList("C");
  AddMember(a, b);
  AddMember(b, AddList("B1"));
  LONG rc = PB_ERROR;
  const auto reports =
      Folders(&rc, [](const FolderReport& r, size_t) { return r.name == "A" ? 0 : 1; });
  EXPECT_EQ(rc, PB_OK);
  EXPECT_EQ(Shown(reports), (Strings{"0 <root> 0/1", "1 A 1/0", "2 B 1/0", "3 B1 1/0"}));
}

TEST_F(FolderTree, ZeroForANestedListEndsOnlyItsParentsWalk) {
  // T1 { A { A1 }, B }, T2: a zero for A still shows A1, skips B, goes on with T2.
  const _PB_ENTRY_ID t1 = AddList("T1");
  const _PB_ENTRY_ID a = AddList("A");
  const _PB_ENTRY_ID b = AddList("B");
  AddList("T2");
  AddMember(t1, a);
  AddMember(t1, b);
  AddMember(a, AddList("A1"));
  LONG rc = PB_ERROR;
  const auto reports =
      Folders(&rc, [](const FolderReport& r, size_t) { return r.name == "A" ? 0 : 1; });
  EXPECT_EQ(rc, PB_OK);
  EXPECT_EQ(Shown(reports), (Strings{"0 <root> 0/1", "1 T1 1/0", "2 A 1/0", "3 A1 1/0",
                                     "1 T2 1/0"}));
}

TEST_F(FolderTree, ListsThatContainEachOther) {
  // A and B contain each other, S contains itself: all are members of a list, so none stands at
  // level 1, and neither the membership search nor the walk runs forever.
  const _PB_ENTRY_ID a = AddList("A");
  const _PB_ENTRY_ID b = AddList("B");
  const _PB_ENTRY_ID s = AddList("S");
  AddMember(a, b);
  AddMember(b, a);
  AddMember(s, s);
  LONG rc = PB_ERROR;
  EXPECT_EQ(Shown(Folders(&rc)), (Strings{"0 <root> 0/1"}));
  EXPECT_EQ(rc, PB_OK);

  // Reached from a list outside the cycle: each list once, then the walk comes back up.
  const _PB_ENTRY_ID top = AddList("top");
  AddMember(top, a);
  AddMember(top, s);
  EXPECT_EQ(Shown(Folders(&rc)),
            (Strings{"0 <root> 0/1", "1 top 1/0", "2 A 1/0", "3 B 1/0", "2 S 1/0"}));
  EXPECT_EQ(rc, PB_OK);
}

TEST_F(FolderTree, MembershipSearchAtAnyDepthAndBounded) {
  // A and B contain each other; D holds E, E holds F; C stands only in the book. A list in a
  // list at any depth is not at level 1, standing in the book is no membership, and the cycle
  // ends the walk rather than running forever.
  const _PB_ENTRY_ID a = AddList("A");
  const _PB_ENTRY_ID b = AddList("B");
  AddList("C");
  const _PB_ENTRY_ID d_list = AddList("D");
  const _PB_ENTRY_ID e = AddList("E");
  const _PB_ENTRY_ID f = AddList("F");
  AddMember(a, b);
  AddMember(b, a);
  AddMember(d_list, e);
  AddMember(e, f);
  LONG rc = PB_ERROR;
  EXPECT_EQ(Shown(Folders(&rc)),
            (Strings{"0 <root> 0/1", "1 C 1/0", "1 D 1/0", "2 E 1/0", "3 F 1/0"}));
  EXPECT_EQ(rc, PB_OK);
}

TEST_F(FolderTree, ListNamesThatAreNotText) {
  AddList("");
  AddContact({Prop::Long(PR_OBJECT_TYPE, MAPI_DISTLIST)});  // no display name at all
  EXPECT_EQ(Shown(Folders()), (Strings{"0 <root> 0/1", "1  1/0", "1  1/0"}));
}

// GetFolderID runs EnumFolders with MatchFolderProc.
using FolderLookup = DriverBook;

TEST_F(FolderLookup, RootNamesCaseAndLevels) {
  const _PB_ENTRY_ID work = AddList("Work");
  _PB_ENTRY_ID id;
  const auto reset = [&] { std::memset(&id, 0x5A, sizeof(id)); };
  const _PB_ENTRY_ID untouched = [&] {
    reset();
    return id;
  }();

  reset();
  EXPECT_EQ(d().GetFolderID(const_cast<char*>(""), 1, &id), PB_OK) << "the root";
  EXPECT_TRUE(SameId(id, RootFolder()));

  std::string root = RootName();
  if (!root.empty()) {
    reset();
    EXPECT_EQ(d().GetFolderID(root.data(), 1, &id), PB_ERROR) << "the root by its name";
    EXPECT_TRUE(SameId(id, untouched));
  }

  reset();
  EXPECT_EQ(d().GetFolderID(const_cast<char*>("Work"), 2, &id), PB_OK);
  EXPECT_TRUE(SameId(id, work));

  reset();
  EXPECT_EQ(d().GetFolderID(const_cast<char*>("work"), 2, &id), PB_ERROR) << "case-sensitive";
  EXPECT_TRUE(SameId(id, untouched));

  reset();
  EXPECT_EQ(d().GetFolderID(const_cast<char*>("Work"), 1, &id), PB_ERROR) << "wrong level";

  reset();
  EXPECT_EQ(d().GetFolderID(const_cast<char*>("Work"), 0, &id), PB_ERROR) << "level 0";
  EXPECT_TRUE(SameId(id, untouched));
  reset();
  EXPECT_EQ(d().GetFolderID(const_cast<char*>(""), 0, &id), PB_OK) << "level 0, empty name";
  EXPECT_TRUE(SameId(id, RootFolder()));

  reset();
  EXPECT_EQ(d().GetFolderID(const_cast<char*>(""), 2, &id), PB_OK) << "empty name: first list";
  EXPECT_TRUE(SameId(id, work));
  reset();
  EXPECT_EQ(d().GetFolderID(const_cast<char*>(""), 3, &id), PB_OK) << "nothing at level 3";
  EXPECT_TRUE(SameId(id, RootFolder()));
}

TEST_F(FolderLookup, FirstMatchAtLevelTwoLastMatchDeeper) {
  const _PB_ENTRY_ID first = AddList("Dup");
  const _PB_ENTRY_ID second = AddList("Dup");
  const _PB_ENTRY_ID sub1 = AddList("Sub");
  const _PB_ENTRY_ID sub2 = AddList("Sub");
  AddMember(first, sub1);
  AddMember(second, sub2);
  _PB_ENTRY_ID id{};
  EXPECT_EQ(d().GetFolderID(const_cast<char*>("Dup"), 2, &id), PB_OK);
  EXPECT_TRUE(SameId(id, first));
  EXPECT_EQ(d().GetFolderID(const_cast<char*>("Sub"), 3, &id), PB_OK);
  EXPECT_TRUE(SameId(id, sub2)) << "the last one reported wins below level 2";
}

TEST_F(FolderLookup, NamesOfTheSearchNameSize) {
  const std::string n255(255, 'n');
  const _PB_ENTRY_ID list = AddList(n255);
  _PB_ENTRY_ID id{};
  std::string name = n255;
  EXPECT_EQ(d().GetFolderID(name.data(), 2, &id), PB_OK);
  EXPECT_TRUE(SameId(id, list));

  std::string n256(256, 'n');
  DriverTestPeer::search_level(d()) = 77;
  EXPECT_EQ(d().GetFolderID(n256.data(), 2, &id), PB_ERROR);
  EXPECT_EQ(DriverTestPeer::search_level(d()), 77) << "refused before any search";
  EXPECT_EQ(d().GetFolderID(nullptr, 2, &id), PB_ERROR);
}

TEST(MatchFolderProc, AnswersByLevelAndName) {
  // Driven directly: the search fields decide; kind and kind-known are not looked at.
  TestHost host(DefaultSettings(4));
  auto driver = std::make_unique<COutlkExprPbFile>();
  COutlkExprPbFile& d = *driver;
  std::strcpy(DriverTestPeer::search_name(d), "Work");
  DriverTestPeer::search_level(d) = 1;
  DriverTestPeer::found_folder(d) = {};
  _PB_ENTRY_ID reported{};
  reported.cb = 2;
  reported.ab[0] = 9;
  reported.ab[1] = 8;
  const auto value = reinterpret_cast<LONG_PTR>(&d);
  EXPECT_EQ(DriverTestPeer::MatchFolderProc(FOLDER_KIND3, const_cast<char*>("Work"), 2, &reported, 1, value), 1);
  EXPECT_EQ(DriverTestPeer::MatchFolderProc(FOLDER_KIND3, const_cast<char*>("work"), 1, &reported, 1, value), 1);
  EXPECT_EQ(DriverTestPeer::found_folder(d).cb, 0u);
  EXPECT_EQ(DriverTestPeer::MatchFolderProc(FOLDER_GENERIC, const_cast<char*>("Work"), 1, &reported, 0, value), 0);
  EXPECT_TRUE(SameId(DriverTestPeer::found_folder(d), reported));
  DriverTestPeer::search_name(d)[0] = '\0';
  DriverTestPeer::found_folder(d) = {};
  EXPECT_EQ(DriverTestPeer::MatchFolderProc(FOLDER_KIND7, const_cast<char*>("any"), 1, &reported, 1, value), 0);
  EXPECT_TRUE(SameId(DriverTestPeer::found_folder(d), reported));
}

int CALLBACK CountFolders(FOLDERTYPES kind, char*, ULONG level, _PB_ENTRY_ID* entry, int known,
                          LONG_PTR value) {
  EXPECT_EQ(kind, FOLDER_ROOT);
  EXPECT_EQ(level, 0u);
  EXPECT_EQ(known, 1);
  EXPECT_TRUE(SameId(*entry, RootFolder()));
  ++*reinterpret_cast<int*>(value);
  return 1;
}
int CALLBACK NoRecord(tagRecordDataFile*, _PB_ENTRY_ID*, SELECTION*, LONG_PTR) {
  ADD_FAILURE() << "no record without a book";
  return 1;
}

TEST(WithoutABook, TheRootIsReportedAndEverythingElseFails) {
  TestHost host(DefaultSettings(5));
  auto driver = MakeStaticDriver();
  int reported = 0;
  EXPECT_EQ(driver->EnumFolders(&CountFolders, reinterpret_cast<LONG_PTR>(&reported)), PB_ERROR);
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(driver->EnumFolders(nullptr, 0), PB_ERROR);

  _PB_ENTRY_ID id;
  std::memset(&id, 0x5A, sizeof(id));
  EXPECT_EQ(driver->GetFolderID(const_cast<char*>(""), 1, &id), PB_OK);
  EXPECT_TRUE(SameId(id, RootFolder()));
  EXPECT_EQ(driver->GetFolderID(const_cast<char*>("Work"), 2, &id), PB_ERROR);

  _PB_ENTRY_ID root = RootFolder();
  auto record = std::make_unique<tagRecordDataFile>();
  EXPECT_EQ(driver->ReadRecord(&root, nullptr, 0, record.get(), nullptr, nullptr, nullptr),
            PB_ERROR);
  EXPECT_EQ(driver->EnumRecords(5, &root, &NoRecord, 0), PB_ERROR);
}

}  // namespace
}  // namespace qarn::test
