// DeleteRecord, MoveRecord and CopyRecord on real books: every row of the effect table.
#include <string>

#include "src/mapping/field_table.h"
#include "writing_fixture.h"

namespace qarn::test {
namespace {

using qarnoe::kFieldAnniv1;
using qarnoe::kFieldCompany;
using qarnoe::kFieldEmailO;
using qarnoe::kFieldName;
using qarnoe::kFieldNotes;
using qarnoe::kFieldSurname;

enum class Op { kDelete, kMove, kCopy };
enum class Where { kRoot, kListA, kListB };

// The contact starts in the root and in list A; list B starts empty.
struct Expect {
  // All rows come back through the root listing, so a contact that only lost a membership still
  // counts here.
  size_t contacts;  // contacts in the book afterwards
  bool in_a;
  bool in_b;
};

// One row of the table. Expect reads as contacts, in A, in B: {1, true, false} is one contact that
// is still in A and not in B, the same state every row starts from.
struct Case {
  const char* name;
  Op op;
  Where source;  // DeleteRecord: the folder
  // The delete rows fill this with kRoot, and the delete branch never passes it on.
  Where target;
  Expect expect;
};

// Turns the symbolic folders of a row into identifiers. a_ and b_ are assigned anew for each row,
// so At gives a useful answer only after both lists of that row exist.
class MoveCopyTable : public OE5Book {
 protected:
  // Returns a copy, so the caller can pass its address to the driver, whose parameters are
  // pointers to non-const identifiers, without exposing a_ or b_. The default branch serves kRoot.
  _PB_ENTRY_ID At(Where w) {
    switch (w) {
      case Where::kListA:
        return a_;
      case Where::kListB:
        return b_;
      default:
        return RootId();
    }
  }
  _PB_ENTRY_ID a_{};
  _PB_ENTRY_ID b_{};
};

// One book serves all the rows, so each pass first clears away the previous row's lists and
// contacts, builds the start state again, runs one operation and compares the result.
TEST_F(MoveCopyTable, EveryRowOfTheEffectTable) {
  const Case cases[] = {
      {"delete from the root deletes the contact", Op::kDelete, Where::kRoot, Where::kRoot,
       {0, false, false}},
      {"delete from a list removes only the membership", Op::kDelete, Where::kListA,
       Where::kRoot, {1, false, false}},
      {"move root to root changes nothing", Op::kMove, Where::kRoot, Where::kRoot,
       {1, true, false}},
      {"move root to list adds a membership", Op::kMove, Where::kRoot, Where::kListB,
       {1, true, true}},
      {"move list to root removes the membership, no copy", Op::kMove, Where::kListA,
       Where::kRoot, {1, false, false}},
      {"move list to list", Op::kMove, Where::kListA, Where::kListB, {1, false, true}},
      {"copy into a list from the root", Op::kCopy, Where::kRoot, Where::kListB,
       {1, true, true}},
      {"copy into a list from a list", Op::kCopy, Where::kListA, Where::kListB,
       {1, true, true}},
      {"copy into the list that holds it already", Op::kCopy, Where::kListA, Where::kListA,
       {1, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lists() hands back a finished vector, so deleting folders inside the loop does not disturb
    // the iteration.
    for (const _PB_ENTRY_ID& old : Lists()) {
      _PB_ENTRY_ID l = old;
      d().DeleteFolder(nullptr, &l);
    }
    // Deleting through the root removes the contact itself, not just a membership. A contact left
    // over from the previous row would spoil the count and could turn up as contacts[0], hence the
    // ASSERT.
    for (_PB_ENTRY_ID old : Contacts()) {
      _PB_ENTRY_ID root = RootId();
      ASSERT_EQ(d().DeleteRecord(&root, &old), PB_OK);
    }
    a_ = NewList("A");
    b_ = NewList("B");
    _PB_ENTRY_ID contact = NewContact("Jean", "Martin", a_);
    // The operations receive a pointer to non-const contact. The checks below compare against this
    // separate copy, so they hold whatever a call does to its argument.
    const _PB_ENTRY_ID original = contact;
    _PB_ENTRY_ID source = At(c.source);
    _PB_ENTRY_ID target = At(c.target);
    // Starts as a failure, so a row whose operation reaches no case below cannot pass the PB_OK
    // check.
    LONG result = PB_ERROR;
    switch (c.op) {
      case Op::kDelete:
        result = d().DeleteRecord(&source, &contact);
        break;
      case Op::kMove:
        result = d().MoveRecord(&contact, &source, &target);
        break;
      case Op::kCopy:
        result = d().CopyRecord(&contact, &source, &target);
        break;
    }
    EXPECT_EQ(result, PB_OK);
    const auto contacts = Contacts();
    EXPECT_EQ(contacts.size(), c.expect.contacts);
    // The first row ends with no contact, and contacts[0] would then be out of range. In the other
    // rows this shows that the surviving contact is the one created above and not a new one put in
    // its place.
    if (!contacts.empty()) {
      EXPECT_TRUE(SameId(contacts[0], original)) << "the same contact";
    }
    EXPECT_EQ(HasMember(a_, original), c.expect.in_a);
    EXPECT_EQ(HasMember(b_, original), c.expect.in_b);
    // HasMember only looks for the original. Counting the rows also catches a second entry, such
    // as a duplicate made while moving or copying into B.
    EXPECT_EQ(Rows(b_).size(), c.expect.in_b ? 1u : 0u) << "no other member appears";
  }
}

// Puts the contact in two lists at once, a start state the table does not have, to show that
// deleting through one list touches that membership alone.
TEST_F(OE5Book, DeletingFromAListLeavesTheContactInTheRootAndInOtherLists) {
  const _PB_ENTRY_ID a = NewList("A");
  const _PB_ENTRY_ID b = NewList("B");
  _PB_ENTRY_ID contact = NewContact("Jean", "Martin", a);
  // The second membership is written straight to the book, so the setup does not depend on
  // CopyRecord or MoveRecord.
  ASSERT_EQ(AddMember(b, contact), S_OK);
  _PB_ENTRY_ID from = a;
  EXPECT_EQ(d().DeleteRecord(&from, &contact), PB_OK);
  EXPECT_FALSE(HasMember(a, contact));
  EXPECT_TRUE(HasMember(b, contact));
  EXPECT_TRUE(Exists(contact));
  EXPECT_EQ(Text(contact, PR_GIVEN_NAME_A).value_or("<none>"), "Jean");
}

TEST_F(OE5Book, DeletingFromTheRootRemovesTheContactFromEveryList) {
  const _PB_ENTRY_ID a = NewList("A");
  _PB_ENTRY_ID contact = NewContact("Jean", "Martin", a);
  _PB_ENTRY_ID root = RootId();
  EXPECT_EQ(d().DeleteRecord(&root, &contact), PB_OK);
  EXPECT_FALSE(Exists(contact));
  // Checks that the list keeps no row for the deleted contact.
  EXPECT_TRUE(Rows(a).empty());
}

TEST_F(OE5Book, CopyIntoTheRootCarriesExactlyWhatPassesThroughTheRecord) {
  Record r;
  // In these records kFieldSurname carries the given name and kFieldName the family name: "Jean"
  // is read back from PR_GIVEN_NAME_A elsewhere in the tests.
  r.Set(kFieldSurname, "Jean").Set(kFieldName, "Martin").Set(kFieldCompany, "Acme");
  r.Set(kFieldEmailO, "jean@example.org").Set(kFieldAnniv1, "19700305");
  r.SetCategory("Family").SetRingtones("ring.wav");
  const std::string long_notes(400, 'n');
  const _PB_ENTRY_ID list = NewList("A");
  _PB_ENTRY_ID source = NewContact(r, list, long_notes.c_str());
  SetText(source, PR_ISDN_NUMBER_A, "12345");  // no field maps it: not carried
  _PB_ENTRY_ID folder = list;
  ASSERT_EQ(d().TagRecord(&folder, &source, SEL_UNTAGGED), PB_OK);  // the mark is not carried

  _PB_ENTRY_ID root = RootId();
  ASSERT_EQ(d().CopyRecord(&source, &folder, &root), PB_OK);
  const auto contacts = Contacts();
  ASSERT_EQ(contacts.size(), 2u);
  // The listing order is not relied on: whichever of the two entries is not the source must be the
  // copy.
  const _PB_ENTRY_ID copy = SameId(contacts[0], source) ? contacts[1] : contacts[0];
  EXPECT_FALSE(HasMember(list, copy)) << "a copy into the root makes no membership";

  auto original = AllProps(source);
  auto duplicate = AllProps(copy);
  // What a record cannot hold stays behind: the unmapped ISDN number, the mark, and the notes
  // beyond the NOTES field (no notes text is passed).
  EXPECT_EQ(duplicate.count(PR_ISDN_NUMBER_A), 0u);
  EXPECT_EQ(duplicate.count(selection_tag()), 0u);
  EXPECT_EQ(Text(copy, PR_COMMENT_A).value_or("<none>"), long_notes.substr(0, 253));
  // The ISDN number and the mark are erased from the original only, as the copy was just shown to
  // lack them. The comment is erased from both, because both have one and the texts differ: 400
  // characters against 253.
  original.erase(PR_ISDN_NUMBER_A);
  original.erase(selection_tag());
  original.erase(PR_COMMENT_A);
  duplicate.erase(PR_COMMENT_A);
  // Works for two different contacts because AllProps leaves out identifiers and timestamps.
  EXPECT_EQ(duplicate, original);
}

TEST_F(OE5Book, RecordsOfBadOrMissingIdentifiersAreRefused) {
  const _PB_ENTRY_ID a = NewList("A");
  _PB_ENTRY_ID contact = NewContact("Jean", "Martin", a);
  _PB_ENTRY_ID root = RootId();
  _PB_ENTRY_ID big{};
  // The bytes stay zero and only the length is out of range. The calls below put this identifier
  // in the place of a record, a source and a target, and null stands in for others.
  big.cb = 257;
  _PB_ENTRY_ID list = a;
  EXPECT_EQ(d().DeleteRecord(&root, &big), PB_ERROR);
  EXPECT_EQ(d().DeleteRecord(&big, &contact), PB_ERROR);
  EXPECT_EQ(d().DeleteRecord(nullptr, &contact), PB_ERROR);
  EXPECT_EQ(d().MoveRecord(&big, &list, &root), PB_ERROR);
  EXPECT_EQ(d().MoveRecord(&contact, &big, &root), PB_ERROR);
  EXPECT_EQ(d().MoveRecord(&contact, &list, nullptr), PB_ERROR);
  EXPECT_EQ(d().CopyRecord(&contact, &list, &big), PB_ERROR);
  EXPECT_EQ(d().CopyRecord(nullptr, &list, &root), PB_ERROR);
  // A refused call must not have done half its work: the membership is still there and no second
  // contact has appeared.
  EXPECT_TRUE(HasMember(a, contact));
  EXPECT_EQ(Contacts().size(), 1u);
}

}  // namespace
}  // namespace qarn::test
