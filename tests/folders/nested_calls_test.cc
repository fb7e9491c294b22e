// A host calling the driver from inside its EnumFolders callback: the nested call works, and
// the outer walk goes on exactly as it would have (the same reports, and every identifier it
// handed out still valid until EnumFolders returns). Changing the open book from a callback is
// refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/folders/book_fixture.h"

namespace qarn::test {
namespace {

// One report with the identifier pointer the driver handed out.
struct Seen {
  FolderReport report;
  const _PB_ENTRY_ID* handed;
};

struct Walk {
  std::vector<Seen> seen;
  std::function<void(const FolderReport&)> nested;  // run inside every callback
  std::vector<std::string> faults;
};

bool SameReport(const FolderReport& a, const FolderReport& b) {
  return a.kind == b.kind && a.name == b.name && a.level == b.level && a.known == b.known &&
         SameId(a.id, b.id);
}

int CALLBACK Record(FOLDERTYPES kind, char* name, ULONG level, _PB_ENTRY_ID* entry, int known,
                    LONG_PTR value) {
  auto* walk = reinterpret_cast<Walk*>(value);
  FolderReport report{kind, name != nullptr ? name : "<null>", level, *entry, known};
  walk->seen.push_back({report, entry});
  if (walk->nested) walk->nested(report);
  // What the driver handed to this callback and the earlier ones is still there.
  if (!SameReport(FolderReport{kind, name != nullptr ? name : "<null>", level, *entry, known},
                  report)) {
    walk->faults.push_back("the arguments of the call of " + report.name + " changed");
  }
  for (const Seen& s : walk->seen) {
    if (!SameId(*s.handed, s.report.id)) {
      walk->faults.push_back("the identifier of " + s.report.name + " changed or was freed");
    }
  }
  return 1;
}

std::vector<FolderReport> Reports(const Walk& walk) {
  std::vector<FolderReport> out;
  for (const Seen& s : walk.seen) out.push_back(s.report);
  return out;
}

std::string Show(const std::vector<FolderReport>& reports) {
  std::string out;
  for (const FolderReport& r : reports)
    out += std::to_string(r.level) + " " + r.name + " " + std::to_string(r.kind) + "/" +
           std::to_string(r.known) + " " + Describe(r.id).substr(0, 12) + "\n";
  return out;
}

int CALLBACK AnyRecord(tagRecordDataFile*, _PB_ENTRY_ID*, SELECTION*, LONG_PTR) { return 1; }

using NestedCalls = DriverBook;

TEST_F(NestedCalls, CallsFromTheFolderCallbackLeaveTheOuterWalkAsItWas) {
  // Mended: a GetFolderID from inside the callback reset the walk's nesting level (the rest
  // of the walk came at wrong levels) and freed the identifiers already reported; CloseBook
  // or OpenBook released the book under the walk.
  // A { B { C }, D }, K2 (kind 2) { F }, G, with contacts in A and C.
  const _PB_ENTRY_ID a = AddList("A", 3);
  const _PB_ENTRY_ID b = AddList("B", 4);
  const _PB_ENTRY_ID c = AddList("C", 5);
  const _PB_ENTRY_ID d_list = AddList("D");
  const _PB_ENTRY_ID k2 = AddList("K2", 2);
  const _PB_ENTRY_ID f = AddList("F", 6);
  AddList("G", 7);
  AddMember(a, b);
  AddMember(b, c);
  AddMember(a, d_list);
  AddMember(k2, f);
  AddMember(a, AddNamedContact("Jean", "Martin"));
  AddMember(c, AddNamedContact("Anne", "Durand"));

  Walk plain;
  ASSERT_EQ(d().EnumFolders(&Record, reinterpret_cast<LONG_PTR>(&plain)), PB_OK);
  const std::vector<FolderReport> expected = Reports(plain);
  ASSERT_EQ(expected.size(), 7u) << Show(expected);  // the root, A, B, C, D, F, G

  struct Case {
    const char* name;
    std::function<void(const FolderReport&)> call;
  };
  const Case cases[] = {
      {"GetFolderID of the folder reported",
       [&](const FolderReport& r) {
         // The root is asked for with an empty name; a list by its name and level.
         ExpectFolderID(r.level == 0 ? "" : r.name, r.level + 1, r.id);
       }},
      {"GetFolderID of a deep folder", [&](const FolderReport&) { ExpectFolderID("C", 4, c); }},
      {"a whole EnumFolders",
       [&](const FolderReport&) {
         Walk inner;
         EXPECT_EQ(d().EnumFolders(&Record, reinterpret_cast<LONG_PTR>(&inner)), PB_OK);
         EXPECT_EQ(Show(Reports(inner)), Show(expected));
         EXPECT_TRUE(inner.faults.empty()) << inner.faults.front();
       }},
      {"EnumRecords and the count of the folder reported",
       [&](const FolderReport& r) {
         _PB_ENTRY_ID folder = r.id;
         ULONG count = 0;
         EXPECT_EQ(d().GetFolderRecordCount(&folder, &count), PB_OK);
         EXPECT_EQ(d().EnumRecords(count, &folder, &AnyRecord, 0), PB_OK);
       }},
      {"CloseBook, refused",
       [&](const FolderReport&) { EXPECT_EQ(d().CloseBook(), PB_ERROR); }},
      {"OpenBook of another book, refused",
       [&](const FolderReport&) {
         std::string other = host().Book("other.wab");
         EXPECT_EQ(d().OpenBook(nullptr, other.data()), PB_ERROR);
       }},
  };
  for (const Case& nested : cases) {
    SCOPED_TRACE(nested.name);
    Walk walk;
    walk.nested = nested.call;
    EXPECT_EQ(d().EnumFolders(&Record, reinterpret_cast<LONG_PTR>(&walk)), PB_OK);
    EXPECT_EQ(Show(Reports(walk)), Show(expected));
    for (size_t i = 0; i < expected.size() && i < walk.seen.size(); ++i) {
      EXPECT_TRUE(SameReport(walk.seen[i].report, expected[i])) << i;
    }
    EXPECT_TRUE(walk.faults.empty()) << walk.faults.size() << " faults, the first: "
                                     << walk.faults.front();
    EXPECT_TRUE(DriverTestPeer::visited(d()).empty());
  }
  // The book is still open and whole after the refused calls.
  Walk after;
  EXPECT_EQ(d().EnumFolders(&Record, reinterpret_cast<LONG_PTR>(&after)), PB_OK);
  EXPECT_EQ(Show(Reports(after)), Show(expected));
}

TEST_F(NestedCalls, LookupInsideALookupLeavesTheOuterSearch) {
  // Mended: a derived driver whose EnumFolders (reached through GetFolderID) looks a folder up
  // overwrote the outer search's name and level, and the outer lookup answered the inner one's
  // folder.
  const _PB_ENTRY_ID a = AddList("A");
  const _PB_ENTRY_ID b = AddList("B");
  AddMember(a, b);
  class Deriving : public COutlkExprPbFile {
   public:
    LONG EnumFolders(ENUMFOLDERSPROC callback, LONG_PTR value) override {
      if (!inside_) {
        inside_ = true;
        char name[] = "A";
        inner_result = GetFolderID(name, 2, &inner_found);
        inside_ = false;
      }
      return COutlkExprPbFile::EnumFolders(callback, value);
    }
    LONG inner_result = PB_ERROR;
    _PB_ENTRY_ID inner_found{};

   private:
    bool inside_ = false;
  };
  Deriving derived;
  std::string path = host().Book();
  d().CloseBook();
  ASSERT_EQ(derived.OpenBook(nullptr, path.data()), PB_OK);
  char name[] = "B";
  _PB_ENTRY_ID found{};
  EXPECT_EQ(derived.GetFolderID(name, 3, &found), PB_OK);
  EXPECT_TRUE(SameId(found, b));
  EXPECT_EQ(derived.inner_result, PB_OK);
  EXPECT_TRUE(SameId(derived.inner_found, a));
  derived.CloseBook();
  std::string again = path;
  ASSERT_EQ(d().OpenBook(nullptr, again.data()), PB_OK);
}

}  // namespace
}  // namespace qarn::test
