// TagRecord on real books.
#include "writing_fixture.h"

namespace qarn::test {
namespace {

// Reads the mark the way a host would, through ReadRecord by identifier, while the tests check the
// stored property separately with Bool.
SELECTION ReadBack(COutlkExprPbFile& d, const _PB_ENTRY_ID& folder, const _PB_ENTRY_ID& id) {
  Record r;
  _PB_ENTRY_ID f = folder;
  _PB_ENTRY_ID e = id;
  // Starts at -1 so that a read which leaves the selection alone does not pass for a real mark.
  SELECTION s = static_cast<SELECTION>(-1);
  EXPECT_EQ(d.ReadRecord(&f, &e, 0, r.get(), &s, nullptr, nullptr), PB_OK);
  return s;
}

// Only SEL_TAGGED is stored as true. The value 7 is stored as false and so reads back as
// SEL_UNTAGGED, not as 7.
TEST_F(OE5Book, TaggedUntaggedAndAnyOtherValueAreStoredAndReadBack) {
  struct Case {
    const char* name;
    SELECTION given;
    bool stored;
    SELECTION read;
  };
  // The rows run in order on one contact, so the last one also shows that a stored false can
  // return to true.
  const Case cases[] = {{"tagged", SEL_TAGGED, true, SEL_TAGGED},
                        {"untagged", SEL_UNTAGGED, false, SEL_UNTAGGED},
                        {"another value", static_cast<SELECTION>(7), false, SEL_UNTAGGED},
                        {"tagged again", SEL_TAGGED, true, SEL_TAGGED}};
  const _PB_ENTRY_ID id = NewContact("Jean", "Martin");
  EXPECT_EQ(ReadBack(d(), RootId(), id), SEL_TAGGED) << "never tagged reads as tagged";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _PB_ENTRY_ID root = RootId();
    _PB_ENTRY_ID e = id;
    EXPECT_EQ(d().TagRecord(&root, &e, c.given), PB_OK);
    // Comparing with a filled optional demands that the property exists: untagging writes false
    // and does not remove the property.
    EXPECT_EQ(Bool(id, selection_tag()), std::optional<bool>(c.stored));
    EXPECT_EQ(ReadBack(d(), RootId(), id), c.read);
  }
}

// The mark belongs to the contact and not to a membership, so setting it through one folder shows
// through the other.
TEST_F(OE5Book, TheSameMarkThroughTheRootAndAList) {
  const _PB_ENTRY_ID list = NewList("Friends");
  const _PB_ENTRY_ID id = NewContact("Jean", "Martin", list);
  _PB_ENTRY_ID l = list;
  _PB_ENTRY_ID e = id;
  EXPECT_EQ(d().TagRecord(&l, &e, SEL_UNTAGGED), PB_OK);
  EXPECT_EQ(ReadBack(d(), RootId(), id), SEL_UNTAGGED);
  EXPECT_EQ(ReadBack(d(), list, id), SEL_UNTAGGED);
  _PB_ENTRY_ID root = RootId();
  EXPECT_EQ(d().TagRecord(&root, &e, SEL_TAGGED), PB_OK);
  EXPECT_EQ(ReadBack(d(), list, id), SEL_TAGGED);
  EXPECT_EQ(Bool(id, selection_tag()), std::optional<bool>(true));
}

TEST_F(OE5Book, TaggingAMissingContactOrThroughABadIdentifierFails) {
  _PB_ENTRY_ID id = NewContact("Jean", "Martin");
  _PB_ENTRY_ID root = RootId();
  _PB_ENTRY_ID big{};
  big.cb = 257;
  EXPECT_EQ(d().TagRecord(&root, &big, SEL_TAGGED), PB_ERROR);
  EXPECT_EQ(d().TagRecord(&big, &id, SEL_TAGGED), PB_ERROR);
  EXPECT_EQ(d().TagRecord(nullptr, &id, SEL_TAGGED), PB_ERROR);
  // From here the identifier is well formed but its contact is gone, which is a different failure
  // from the bad lengths above.
  ASSERT_EQ(d().DeleteRecord(&root, &id), PB_OK);
  EXPECT_EQ(d().TagRecord(&root, &id, SEL_TAGGED), PB_ERROR);
}

TEST_F(PreOE5Book, WithTheOE5FlagClearTaggingAnswersOkAndChangesNothing) {
  const _PB_ENTRY_ID id = NewContact("Jean", "Martin");
  const auto before = AllProps(id);
  for (SELECTION s : {SEL_TAGGED, SEL_UNTAGGED}) {
    _PB_ENTRY_ID root = RootId();
    _PB_ENTRY_ID e = id;
    EXPECT_EQ(d().TagRecord(&root, &e, s), PB_OK);
  }
  // The comparison covers every property AllProps reports, so a mark written in spite of the clear
  // flag would show up as an extra entry.
  EXPECT_EQ(AllProps(id), before);
}

}  // namespace
}  // namespace qarn::test
