// The folder walks through the recording proxy: the calls made, in order, and what a failing
// call ends; nothing is left referenced or allocated afterwards (checked by the fixture).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/folders/book_fixture.h"

namespace qarn::test {
namespace {

using Strings = std::vector<std::string>;

std::vector<std::string> Names(const std::vector<FolderReport>& reports) {
  std::vector<std::string> out;
  for (const FolderReport& r : reports) out.push_back(r.level == 0 ? "<root>" : r.name);
  return out;
}

// Only "Iface.Method", arguments dropped.
std::vector<std::string> Methods(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& c : calls) out.push_back(c.substr(0, c.find(' ')));
  return out;
}

using FolderCalls = ProxiedDriverBook;

TEST_F(FolderCalls, OneListWalkedInTheOrderOfTheWalk) {
  AddList("L");
  Calls();
  LONG rc = PB_ERROR;
  EXPECT_EQ(Names(Folders(&rc)), (Strings{"<root>", "L"}));
  EXPECT_EQ(rc, PB_OK);
  const Strings walk_table = {"IMAPITable.SeekRow", "IMAPITable.GetRowCount",
                              "IMAPITable.SetColumns"};
  Strings expected = {"IAddrBook.GetPAB", "IAddrBook.OpenEntry", "IABContainer.GetContentsTable"};
  expected.insert(expected.end(), walk_table.begin(), walk_table.end());
  // Row 0, the list: opened through the book, its kind read.
  for (const char* c : {"IMAPITable.SeekRow", "IMAPITable.QueryRows", "IABContainer.OpenEntry",
                        "IABContainer.GetProps"}) {
    expected.push_back(c);
  }
  // The membership search: the book's lists, and the members of each.
  for (const char* c : {"IAddrBook.GetPAB", "IAddrBook.OpenEntry", "IABContainer.GetContentsTable"}) {
    expected.push_back(c);
  }
  expected.insert(expected.end(), walk_table.begin(), walk_table.end());
  for (const char* c : {"IMAPITable.SeekRow", "IMAPITable.QueryRows", "IAddrBook.OpenEntry",
                        "IABContainer.GetContentsTable"}) {
    expected.push_back(c);
  }
  expected.insert(expected.end(), walk_table.begin(), walk_table.end());
  // The walk of the list's own members.
  for (const char* c : {"IAddrBook.OpenEntry", "IABContainer.GetContentsTable"}) {
    expected.push_back(c);
  }
  expected.insert(expected.end(), walk_table.begin(), walk_table.end());
  EXPECT_EQ(Methods(Calls()), expected);
}

TEST_F(FolderCalls, ApproximateRowCountIsAccepted) {
  const _PB_ENTRY_ID a = AddList("A");
  AddMember(a, AddList("B"));
  proxy().FailFrom("IMAPITable", "GetRowCount", MAPI_W_APPROX_COUNT);
  LONG rc = PB_ERROR;
  EXPECT_EQ(Names(Folders(&rc)), (Strings{"<root>", "A", "B"}));
  EXPECT_EQ(rc, PB_OK);
}

TEST_F(FolderCalls, FailuresOfTheLevelOneWalk) {
  AddList("A");
  AddList("B");
  struct Case {
    const char* name;
    const char* iface;
    const char* method;
    ULONG occurrence;
  };
  const Case cases[] = {
      {"the book's identifier", "IAddrBook", "GetPAB", 1},
      {"opening the book", "IAddrBook", "OpenEntry", 1},
      {"the book's table", "IABContainer", "GetContentsTable", 1},
      {"the first seek", "IMAPITable", "SeekRow", 1},
      {"the row count", "IMAPITable", "GetRowCount", 1},
      {"the columns", "IMAPITable", "SetColumns", 1},
      {"the first row", "IMAPITable", "QueryRows", 1},
      {"opening the first list", "IABContainer", "OpenEntry", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy().ClearFailures();
    proxy().FailCall(c.iface, c.method, MAPI_E_CALL_FAILED, c.occurrence);
    LONG rc = PB_OK;
    EXPECT_EQ(Names(Folders(&rc)), (Strings{"<root>"})) << "the root comes first, always";
    EXPECT_EQ(rc, PB_ERROR);
    ExpectOnlyTheBookHeld();
  }
}

TEST_F(FolderCalls, KindReadFailingIsAListWithoutKind) {
  AddList("A", 4);
  proxy().FailCall("IABContainer", "GetProps", MAPI_E_CALL_FAILED);
  const std::vector<FolderReport> reports = Folders();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].kind, FOLDER_GENERIC);
  EXPECT_EQ(reports[1].known, 0);
  EXPECT_EQ(Folders()[1].kind, FOLDER_KIND4) << "read again the next time";
}

TEST_F(FolderCalls, FailureInsideANestedWalkEndsItsParentsWalk) {
  // T1 { A { X, Y }, B }, T2, in creation order. Lists are opened through a container's
  // OpenEntry when the level-1 walk reads a kind (#1 T1) and when a walk opens a member
  // (#2 A inside T1, #3 X inside A).
  const _PB_ENTRY_ID t1 = AddList("T1");
  const _PB_ENTRY_ID a = AddList("A");
  const _PB_ENTRY_ID x = AddList("X");
  const _PB_ENTRY_ID y = AddList("Y");
  const _PB_ENTRY_ID b = AddList("B");
  AddList("T2");
  AddMember(t1, a);
  AddMember(t1, b);
  AddMember(a, x);
  AddMember(a, y);
  LONG rc = PB_ERROR;
  EXPECT_EQ(Names(Folders(&rc)), (Strings{"<root>", "T1", "A", "X", "Y", "B", "T2"}));

  // X cannot be opened: A's walk fails, which ends T1's walk (B not shown); the level-1 walk
  // goes on with T2.
  proxy().FailCall("IABContainer", "OpenEntry", MAPI_E_CALL_FAILED, 3);
  EXPECT_EQ(Names(Folders(&rc)), (Strings{"<root>", "T1", "A", "T2"}));
  EXPECT_EQ(rc, PB_OK);

  // A cannot be opened: T1's own walk fails, which ends the enumeration, with PB_OK.
  proxy().ClearFailures();
  proxy().FailCall("IABContainer", "OpenEntry", MAPI_E_CALL_FAILED, 2);
  EXPECT_EQ(Names(Folders(&rc)), (Strings{"<root>", "T1"}));
  EXPECT_EQ(rc, PB_OK);
}

TEST_F(FolderCalls, TooLongANameIsRefusedBeforeTheBookIsAsked) {
  AddList("L");
  Calls();
  std::string name(256, 'n');
  _PB_ENTRY_ID id{};
  EXPECT_EQ(d().GetFolderID(name.data(), 2, &id), PB_ERROR);
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace qarn::test
