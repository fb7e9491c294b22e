// The folder walks through the recording proxy: the calls made, in order, and what a failing
// call ends; nothing is left referenced or allocated afterwards (checked by the fixture).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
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

// An identifier as the proxy logs it.
std::string ProxyHex(const _PB_ENTRY_ID& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (ULONG i = 0; i < id.cb && i < sizeof(id.ab); ++i) {
    out += digits[id.ab[i] >> 4];
    out += digits[id.ab[i] & 15];
  }
  return out;
}

// The occurrence (from 1) of the call at `index` among the calls of its interface and method,
// for failing exactly that one.
ULONG OccurrenceAt(const Strings& calls, size_t index) {
  const std::string name = calls[index].substr(0, calls[index].find(' '));
  ULONG n = 0;
  for (size_t i = 0; i <= index; ++i) n += calls[i].rfind(name, 0) == 0 ? 1 : 0;
  return n;
}

// The first call at or after `from` whose text starts with `prefix` and holds `part`.
size_t Find(const Strings& calls, const std::string& prefix, const std::string& part,
            size_t from = 0) {
  for (size_t i = from; i < calls.size(); ++i)
    if (calls[i].rfind(prefix, 0) == 0 && calls[i].find(part) != std::string::npos) return i;
  return calls.size();
}

TEST_F(FolderCalls, ListGoneWhenTheWalkOpensItIsPassedOver) {
  // Mended: a list deleted by another program between the table read and its opening made the
  // whole walk answer PB_ERROR. T1 { A { X }, B }, T2, made in this order.
  const std::pair<const char*, const char*> tree[] = {
      {"T1", nullptr}, {"A", "T1"}, {"X", "A"}, {"B", "T1"}, {"T2", nullptr}};
  std::map<std::string, _PB_ENTRY_ID> lists;
  for (const auto& [name, parent] : tree) {
    lists[name] = AddList(name);
    if (parent != nullptr) AddMember(lists[parent], lists[name]);
  }
  const _PB_ENTRY_ID &t1 = lists["T1"], &a = lists["A"], &x = lists["X"];
  Calls();
  LONG rc = PB_ERROR;
  ASSERT_EQ(Names(Folders(&rc)), (Strings{"<root>", "T1", "A", "X", "B", "T2"}));
  const Strings walk = Calls();
  const std::string eid_t1 = "eid=" + ProxyHex(t1), eid_a = "eid=" + ProxyHex(a);
  const std::string eid_x = "eid=" + ProxyHex(x);
  // Where the walks open each list they read from a table: the level-1 walk and each nested
  // walk through the containing object, a list's own walk through the book.
  const size_t t1_at_level_1 = Find(walk, "IABContainer.OpenEntry", eid_t1);
  const size_t a_in_t1 = Find(walk, "IABContainer.OpenEntry", eid_a);
  const size_t x_in_a = Find(walk, "IABContainer.OpenEntry", eid_x);
  size_t t1_own_open = walk.size();
  for (size_t i = 0; i < a_in_t1 && i < walk.size(); ++i)
    if (walk[i].rfind("IAddrBook.OpenEntry", 0) == 0 && walk[i].find(eid_t1) != std::string::npos)
      t1_own_open = i;
  const size_t t1_own_table = Find(walk, "IABContainer.GetContentsTable", "", t1_own_open);
  for (size_t i : {t1_at_level_1, a_in_t1, x_in_a, t1_own_open, t1_own_table}) {
    ASSERT_LT(i, walk.size()) << "a call the walk no longer makes";
  }

  struct Case {
    const char* name;
    size_t call;
    Strings shown;
  };
  const Case cases[] = {
      {"T1 at level 1", t1_at_level_1, {"<root>", "T2"}},
      {"A inside T1", a_in_t1, {"<root>", "T1", "B", "T2"}},
      {"X inside A", x_in_a, {"<root>", "T1", "A", "B", "T2"}},
      {"T1 deleted once reported", t1_own_open, {"<root>", "T1", "T2"}},
      {"T1's table once reported", t1_own_table, {"<root>", "T1", "T2"}},
  };
  for (const Case& c : cases) {
    for (const HRESULT gone : {MAPI_E_NOT_FOUND, MAPI_E_UNKNOWN_ENTRYID, MAPI_E_OBJECT_DELETED}) {
      SCOPED_TRACE(std::string(c.name) + ", status " + std::to_string(gone) + ": " + walk[c.call]);
      proxy().ClearFailures();
      const std::string call = walk[c.call].substr(0, walk[c.call].find(' '));
      const size_t dot = call.find('.');
      proxy().FailCall(call.substr(0, dot).c_str(), call.substr(dot + 1).c_str(), gone,
                       OccurrenceAt(walk, c.call));
      rc = PB_ERROR;
      EXPECT_EQ(Names(Folders(&rc)), c.shown);
      EXPECT_EQ(rc, PB_OK);
      ExpectOnlyTheBookHeld();
    }
  }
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
