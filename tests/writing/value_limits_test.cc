// Values over the book's size limit (16 MiB per value): the write that carries one is refused
// whole, and nothing of it is stored.
#include <functional>
#include <string>

#include "src/mapping/field_table.h"
#include "writing_fixture.h"

namespace qarn::test {
namespace {

using qarnoe::kFieldCompany;
using qarnoe::kFieldSurname;

// 16 * 1,048,576 = 16,777,216 bytes. The tests use this size exactly and one byte more.
constexpr size_t kValueLimit = size_t{16} << 20;

TEST_F(OE5Book, ValueOverTheSizeLimitIsRefusedAndNothingOfThatWriteIsStored) {
  // Mended: the book left the value out and the driver, which asked for no problem array,
  // answered PB_OK for a contact or folder without it.
  const std::string too_long(kValueLimit + 1, 'n');
  Record start;
  start.Set(kFieldSurname, "Jean").Set(kFieldCompany, "Acme");
  // Created in the root and not in the list, so the list starts empty and must still be empty
  // after each case.
  const _PB_ENTRY_ID contact = NewContact(start, RootId(), "old notes");
  const _PB_ENTRY_ID list = NewList("Friends");
  const size_t contacts = Contacts().size();
  const size_t lists = Lists().size();

  // Differs from start in both names. If the short fields of a refused write were stored without
  // the long one, "Paul" or "Other" would appear in the checks below.
  Record changed;
  changed.Set(kFieldSurname, "Paul").Set(kFieldCompany, "Other");
  struct Case {
    const char* name;
    // Each row holds its own driver call. The lambdas capture the locals by reference, so they may
    // run only while this test body is active, as the loop below does.
    std::function<LONG()> write;
  };
  const Case cases[] = {
      {"a new contact in the root",
       [&] {
         _PB_ENTRY_ID root = RootId(), id{};
         const LONG rc = d().CreateRecord(&root, changed.get(), &id, too_long.c_str());
         EXPECT_EQ(id.cb, 0u) << "no identifier for a contact that was not made";
         return rc;
       }},
      {"a new contact in a list",
       [&] {
         _PB_ENTRY_ID folder = list, id{};
         return d().CreateRecord(&folder, changed.get(), &id, too_long.c_str());
       }},
      {"an update",
       [&] {
         _PB_ENTRY_ID root = RootId(), id = contact;
         return d().UpdateRecord(&root, &id, changed.get(), too_long.c_str());
       }},
      {"a new folder",
       [&] {
         _PB_ENTRY_ID root = RootId(), id{};
         std::string name = too_long;
         return d().CreateFolder(&root, FOLDER_GENERIC, name.data(), &id);
       }},
      {"a new folder in a list",
       [&] {
         _PB_ENTRY_ID parent = list, id{};
         // CreateFolder and RenameFolder take a pointer to non-const characters, so each call gets
         // its own copy of the long name.
         std::string name = too_long;
         return d().CreateFolder(&parent, FOLDER_GENERIC, name.data(), &id);
       }},
      {"a folder's new name",
       [&] {
         _PB_ENTRY_ID id = list;
         std::string name = too_long;
         return d().RenameFolder(&id, name.data());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), PB_ERROR);
    // A contact or folder made first and refused afterwards would raise these counts. For the
    // cases that target the list, the root is where such a leftover would show.
    EXPECT_EQ(Contacts().size(), contacts);
    EXPECT_EQ(Lists().size(), lists);
    EXPECT_TRUE(Rows(list).empty());
    EXPECT_EQ(Text(contact, PR_GIVEN_NAME_A).value_or("<none>"), "Jean");
    EXPECT_EQ(Text(contact, PR_COMPANY_NAME_A).value_or("<none>"), "Acme");
    EXPECT_EQ(Text(contact, PR_COMMENT_A).value_or("<none>"), "old notes");
    EXPECT_EQ(Text(list, PR_DISPLAY_NAME_A).value_or("<none>"), "Friends");
  }
}

// The other side of the boundary: the limit itself is allowed, and the text must come back without
// losing a byte.
TEST_F(OE5Book, ValueOfExactlyTheSizeLimitIsStoredWhole) {
  const std::string at_limit(kValueLimit, 'n');
  Record r;
  r.Set(kFieldSurname, "Jean");
  const _PB_ENTRY_ID id = NewContact(r, RootId(), at_limit.c_str());
  const std::optional<std::string> notes = Text(id, PR_COMMENT_A);
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(notes->size(), kValueLimit);
  // Compares inside EXPECT_TRUE, so a mismatch does not print two strings of 16 MiB each.
  EXPECT_TRUE(*notes == at_limit);
}

}  // namespace
}  // namespace qarn::test
