// What the folder walks take from a table row: rows come from the file, so a column at the
// wrong place, of the wrong type or too large is never used as if it were right.
#include "src/folders/list_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qarnoe {
namespace {

// A row of the standard column set with every column absent (PT_ERROR) until set.
struct TestRow {
  // The order of the tags is the column order the kCol constants index, so values[kColEntryId] is
  // the PR_ENTRYID column. Moving a tag here would make the tests below set the wrong column.
  TestRow() {
    const ULONG tags[] = {PR_CONTAINER_FLAGS, PR_DISPLAY_NAME_A, PR_ENTRYID, PR_OBJECT_TYPE,
                          PR_RECORD_KEY,      PR_FOLDER_TYPE,    PR_ROWID};
    for (ULONG tag : tags) {
      SPropValue v{};
      // Keeps the property's id and swaps only its type, the way MAPI marks a column that has no
      // value in a row.
      v.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
      v.Value.err = MAPI_E_NOT_FOUND;
      values.push_back(v);
    }
  }
  // The row borrows the vector's storage: a later change to values shows through it, and growing
  // the vector would leave lpProps dangling.
  SRow row() {
    SRow r{};
    r.cValues = static_cast<ULONG>(values.size());
    r.lpProps = values.data();
    return r;
  }
  std::vector<SPropValue> values;
};

TEST(ListRows, DistListRowsByTheirObjectType) {
  TestRow t;
  EXPECT_FALSE(IsDistListRow(t.row())) << "no object type";
  t.values[kColObjectType].ulPropTag = PR_OBJECT_TYPE;
  t.values[kColObjectType].Value.l = MAPI_MAILUSER;
  EXPECT_FALSE(IsDistListRow(t.row()));
  t.values[kColObjectType].Value.l = MAPI_DISTLIST;
  EXPECT_TRUE(IsDistListRow(t.row()));

  // The value still says MAPI_DISTLIST, so only the count can refuse this row: index
  // kColObjectType is the first one past the end.
  SRow short_row = t.row();
  short_row.cValues = kColObjectType;  // the column is not there
  EXPECT_FALSE(IsDistListRow(short_row));
  SRow no_values = t.row();
  no_values.lpProps = nullptr;
  EXPECT_FALSE(IsDistListRow(no_values));
  std::swap(t.values[kColObjectType], t.values[kColEntryId]);  // at the wrong place
  EXPECT_FALSE(IsDistListRow(t.row()));
}

TEST(ListRows, DisplayNameOrTheEmptyName) {
  TestRow t;
  char empty[1] = "";
  // Both sides are char pointers, so this compares addresses: the caller's own buffer must come
  // back, not just an equal text.
  EXPECT_EQ(RowDisplayName(t.row(), empty), empty) << "an error value";
  char name[] = "Work";
  t.values[kColDisplayName].ulPropTag = PR_DISPLAY_NAME_A;
  t.values[kColDisplayName].Value.lpszA = name;
  EXPECT_EQ(RowDisplayName(t.row(), empty), name);
  t.values[kColDisplayName].Value.lpszA = nullptr;
  EXPECT_EQ(RowDisplayName(t.row(), empty), empty);
}

TEST(ListRows, EntryIdentifiersThatFitAndThatDoNot) {
  TestRow t;
  _PB_ENTRY_ID id;
  EXPECT_FALSE(RowEntryId(t.row(), &id)) << "no identifier";
  std::vector<BYTE> bytes(256, 0xA5);
  t.values[kColEntryId].ulPropTag = PR_ENTRYID;
  t.values[kColEntryId].Value.bin = {256, bytes.data()};
  ASSERT_TRUE(RowEntryId(t.row(), &id));
  EXPECT_EQ(id.cb, 256u);
  EXPECT_EQ(std::memcmp(id.ab, bytes.data(), 256), 0);

  bytes.push_back(0xA5);
  // Set again in full, because the push_back may have moved the bytes the old pointer named.
  t.values[kColEntryId].Value.bin = {257, bytes.data()};
  EXPECT_FALSE(RowEntryId(t.row(), &id)) << "longer than a host identifier holds";
  t.values[kColEntryId].Value.bin = {4, nullptr};
  EXPECT_FALSE(RowEntryId(t.row(), &id)) << "a count without bytes";
}

TEST(ListRows, KindsAsReported) {
  struct Case {
    LONG stored;
    FOLDERTYPES kind;
    int known;
  };
  // Kinds 2 to 7 are taken at both ends and at 3; 1 and 8 lie just outside. An error code stored
  // as the kind is negative as a LONG and comes out generic too.
  const Case cases[] = {{kNoFolderKind, FOLDER_GENERIC, 0}, {0, FOLDER_GENERIC, 0},
                        {1, FOLDER_GENERIC, 0},             {2, FOLDER_KIND2, 1},
                        {3, FOLDER_KIND3, 1},               {7, FOLDER_KIND7, 1},
                        {8, FOLDER_GENERIC, 0},             {MAPI_E_NOT_FOUND, FOLDER_GENERIC, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const ReportedKind r = KindToReport(c.stored);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.known, c.known);
  }
}

TEST(ListRows, SameListComparesAllTheBytes) {
  _PB_ENTRY_ID a{};
  a.cb = 3;
  a.ab[0] = 1;
  _PB_ENTRY_ID b = a;
  EXPECT_TRUE(SameList(a, b));
  b.cb = 4;
  EXPECT_FALSE(SameList(a, b)) << "another size";
  b = a;
  // Both counts are 3, yet byte 200 decides. Identifiers to be compared therefore need the same
  // bytes behind their count, such as zeros.
  b.ab[200] = 1;
  EXPECT_FALSE(SameList(a, b)) << "a byte behind the count";
}

}  // namespace
}  // namespace qarnoe
