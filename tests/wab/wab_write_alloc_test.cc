// A write whose memory runs out halfway: a program of its own, with the allocation functions
// replaced (tests/support/alloc).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/alloc/failing_new.h"
#include "tests/wab/wab_fixture.h"

namespace qarn::wab_test {
namespace {

using qarn::test::AllocationFailed;
using qarn::test::ArmAllocationFailure;
using qarn::test::DisarmAllocationFailure;

// Whether another program could write the book now: BEGIN IMMEDIATE without waiting.
bool AnotherProgramCanWrite(const std::string& path) {
  sqlite3* other = nullptr;
  if (sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(other);
    return false;
  }
  const bool began = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (began) sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  return began;
}

// One write of the book: set up outside the count, run under it, given back after.
struct Write {
  std::function<HRESULT()> run;
  std::function<void()> done;
};

// A save, a deletion and a removal from a list that ran out of memory inside their
// transaction left it open: the book stayed locked against every other program until this
// one wrote again. (A statement prepared for the first time when memory ran out was lost
// too, and the connection with it: ASan's leak check sees that.)
TEST(WabWriteAllocation, AWriteThatRunsOutOfMemoryLeavesTheBookFreeForOthers) {
  TempDir dir;
  const std::string path = dir.File("book.wab");
  OpenBook ob(path);
  ASSERT_EQ(ob.hr, S_OK);
  MakeEntry(ob, "Kept");
  const std::string list_id = MakeEntry(ob, "List", MAPI_DISTLIST);

  auto save_new_entry = [&] {
    IABContainer* pab = ob.Pab();
    IMAPIProp* created = nullptr;
    EXPECT_EQ(pab->CreateEntry(0, nullptr, CREATE_REPLACE, &created), S_OK);
    SPropValue v = Str(PR_DISPLAY_NAME_A, "New");
    EXPECT_EQ(created->SetProps(1, &v, nullptr), S_OK);
    return Write{[=] { return created->SaveChanges(KEEP_OPEN_READWRITE); },
                 [=] {
                   created->Release();
                   pab->Release();
                 }};
  };
  struct Case {
    const char* name;
    std::function<Write()> prepare;
  };
  const Case cases[] = {
      {"save of a new entry", save_new_entry},
      {"save that first takes in another program's change",
       [&] {
         RunHelper({path, "create", "From another program"});
         return save_new_entry();
       }},
      {"deletion from the book",
       [&] {
         auto id = std::make_shared<std::string>(MakeEntry(ob, "Doomed"));
         IABContainer* pab = ob.Pab();
         return Write{[=] {
                        SBinary bin{ULONG(id->size()), reinterpret_cast<LPBYTE>(id->data())};
                        ENTRYLIST entries{1, &bin};
                        return pab->DeleteEntries(&entries, 0);
                      },
                      [=] { pab->Release(); }};
       }},
      {"removal from a list",
       [&] {
         auto id = std::make_shared<std::string>(MakeEntry(ob, "Member"));
         IABContainer* list = ob.OpenId(list_id);
         IMAPIProp* member = nullptr;
         EXPECT_EQ(list->CreateEntry(ULONG(id->size()), reinterpret_cast<LPENTRYID>(id->data()),
                                     CREATE_REPLACE, &member),
                   S_OK);
         EXPECT_EQ(member->SaveChanges(FORCE_SAVE), S_OK);
         member->Release();
         return Write{[=] {
                        SBinary bin{ULONG(id->size()), reinterpret_cast<LPBYTE>(id->data())};
                        ENTRYLIST entries{1, &bin};
                        return list->DeleteEntries(&entries, 0);
                      },
                      [=] { list->Release(); }};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every allocation of the write, in turn, is the one that fails, until it needs no more.
    for (long fail_at = 1;; ++fail_at) {
      SCOPED_TRACE(fail_at);
      Write write = c.prepare();
      ArmAllocationFailure(fail_at);
      const HRESULT hr = write.run();
      DisarmAllocationFailure();
      write.done();
      EXPECT_TRUE(AnotherProgramCanWrite(path)) << "status " << std::hex << hr;
      if (!AllocationFailed()) {
        EXPECT_EQ(hr, S_OK);
        std::printf("write allocation: %s, each of %ld allocations failed in turn\n", c.name,
                    fail_at - 1);
        break;
      }
      EXPECT_NE(hr, S_OK) << "a write that ran out of memory reported success";
      if (testing::Test::HasFailure()) return;  // one failing step says enough
    }
  }
}

}  // namespace
}  // namespace qarn::wab_test
