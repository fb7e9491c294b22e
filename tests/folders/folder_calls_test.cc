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
  // A table's list rows: the columns, the restriction to lists, the count, the rows.
  const Strings list_rows = {"IMAPITable.SetColumns", "IMAPITable.Restrict",
                             "IMAPITable.GetRowCount"};
  // The book's lists.
  Strings expected = {"IAddrBook.GetPAB", "IAddrBook.OpenEntry", "IABContainer.GetContentsTable"};
  expected.insert(expected.end(), list_rows.begin(), list_rows.end());
  expected.push_back("IMAPITable.QueryRows");
  // The list, opened through the book once: its member lists (none), then its kind.
  for (const char* c : {"IABContainer.OpenEntry", "IABContainer.GetContentsTable"}) {
    expected.push_back(c);
  }
  expected.insert(expected.end(), list_rows.begin(), list_rows.end());
  expected.push_back("IABContainer.GetProps");
  const Strings calls = Calls();
  EXPECT_EQ(Methods(calls), expected);
  for (const std::string& c : calls) {
    if (c.rfind("IMAPITable.Restrict", 0) == 0) {
      EXPECT_NE(c.find("PROP(EQ,0x0FFE0003,"), std::string::npos) << "lists only: " << c;
    }
  }
}

TEST_F(FolderCalls, EachListIsReadOnceAndNoContactRowAtAll) {
  // Slow walks read every row of the book once per list, and every list's members once per
  // list of the book. T1 { A { X }, B, contacts }, T2 { X }, contacts everywhere.
  std::map<std::string, _PB_ENTRY_ID> lists;
  for (const char* name : {"T1", "A", "X", "B", "T2"}) lists[name] = AddList(name);
  for (const auto& [parent, member] :
       std::vector<std::pair<const char*, const char*>>{{"T1", "A"}, {"A", "X"}, {"T1", "B"},
                                                        {"T2", "X"}}) {
    AddMember(lists[parent], lists[member]);
  }
  for (int i = 0; i < 20; ++i) {
    const _PB_ENTRY_ID contact = AddNamedContact("Given" + std::to_string(i), "Family");
    for (const auto& [name, list] : lists) AddMember(list, contact);
  }
  Calls();
  LONG rc = PB_ERROR;
  EXPECT_EQ(Names(Folders(&rc)), (Strings{"<root>", "T1", "A", "X", "B", "T2"}));
  EXPECT_EQ(rc, PB_OK);
  const Strings calls = Calls();
  size_t rows = 0;
  for (const std::string& c : calls) {
    const size_t at = c.find("-> rows=");
    if (c.rfind("IMAPITable.QueryRows", 0) == 0 && at != std::string::npos) {
      rows += std::stoul(c.substr(at + 8));
    }
  }
  EXPECT_EQ(rows, 5u + 4u) << "the book's five lists and the four memberships of lists";
  EXPECT_EQ(Count(calls, "IABContainer.OpenEntry"), 5u) << "each list opened once";
  EXPECT_EQ(Count(calls, "IAddrBook.OpenEntry"), 1u) << "the book, once";
  EXPECT_EQ(Count(calls, "IABContainer.GetContentsTable"), 6u) << "the book's and each list's";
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
      {"the columns", "IMAPITable", "SetColumns", 1},
      {"the restriction to lists", "IMAPITable", "Restrict", 1},
      {"the row count", "IMAPITable", "GetRowCount", 1},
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
  // T1 { A { X, Y }, B }, T2, in creation order. The walk opens each list once, in the book's
  // order, through the book's OpenEntry (#1 T1, #2 A, #3 X, ...), and reads each one's members
  // from its table (GetContentsTable #1 the book's, #2 T1's, #3 A's, #4 X's, ...).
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

  struct Case {
    const char* name;
    const char* method;
    ULONG occurrence;
    Strings shown;
    LONG result;
  };
  const Case cases[] = {
      // X's walk fails, which ends A's (Y not shown); T1's walk goes on with B.
      {"X's members unreadable", "GetContentsTable", 4,
       {"<root>", "T1", "A", "X", "B", "T2"}, PB_OK},
      // A's walk fails, which ends T1's (B not shown); the level-1 walk goes on. X and Y are
      // known to stand in no other list, so they come at level 1.
      {"A's members unreadable", "GetContentsTable", 3,
       {"<root>", "T1", "A", "X", "Y", "T2"}, PB_OK},
      // T1's own walk fails, which ends the enumeration, with PB_OK.
      {"T1's members unreadable", "GetContentsTable", 2, {"<root>", "T1"}, PB_OK},
      {"A cannot be opened", "OpenEntry", 2, {"<root>", "T1"}, PB_OK},
      // A's walk fails at X, which ends T1's; then the level-1 walk meets X's own row, which
      // cannot be opened either: PB_ERROR.
      {"X cannot be opened", "OpenEntry", 3, {"<root>", "T1", "A"}, PB_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy().ClearFailures();
    proxy().FailCall("IABContainer", c.method, MAPI_E_CALL_FAILED, c.occurrence);
    rc = -1;
    EXPECT_EQ(Names(Folders(&rc)), c.shown);
    EXPECT_EQ(rc, c.result);
    ExpectOnlyTheBookHeld();
  }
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
  // Where the walk opens each list (once, through the book), and reads its members.
  const size_t t1_opened = Find(walk, "IABContainer.OpenEntry", "eid=" + ProxyHex(t1));
  const size_t a_opened = Find(walk, "IABContainer.OpenEntry", "eid=" + ProxyHex(a));
  const size_t x_opened = Find(walk, "IABContainer.OpenEntry", "eid=" + ProxyHex(x));
  const size_t t1_table = Find(walk, "IABContainer.GetContentsTable", "", t1_opened);
  const size_t a_table = Find(walk, "IABContainer.GetContentsTable", "", a_opened);
  for (size_t i : {t1_opened, a_opened, x_opened, t1_table, a_table}) {
    ASSERT_LT(i, walk.size()) << "a call the walk no longer makes";
  }

  // A list gone is passed over as if deleted before the walk, its memberships with it: the
  // lists it held stand in the book alone and come at level 1. One deleted once opened is
  // reported, holding nothing.
  struct Case {
    const char* name;
    size_t call;
    Strings shown;
  };
  const Case cases[] = {
      {"T1 when opened", t1_opened, {"<root>", "A", "X", "B", "T2"}},
      {"A when opened", a_opened, {"<root>", "T1", "B", "X", "T2"}},
      {"X when opened", x_opened, {"<root>", "T1", "A", "B", "T2"}},
      {"T1 deleted once opened", t1_table, {"<root>", "T1", "A", "X", "B", "T2"}},
      {"A deleted once opened", a_table, {"<root>", "T1", "A", "B", "X", "T2"}},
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
