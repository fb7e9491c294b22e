// UpdateRecord on real books.
#include <string>
#include <tuple>

#include "src/mapping/field_table.h"
#include "writing_fixture.h"

namespace qarn::test {
namespace {

using qarnoe::kFieldAnniv1;
using qarnoe::kFieldAnniv2;
using qarnoe::kFieldCompany;
using qarnoe::kFieldName;
using qarnoe::kFieldNotes;
using qarnoe::kFieldSurname;

// Index of the record field that the default mapping stores in PR_BUSINESS_ADDRESS_CITY_A, where
// the test below reads it back.
constexpr int kFieldCityO = 8;

// Copies the identifiers because the driver takes pointers to non-const ones. The whole record is
// sent each time, so a field the test does not change is sent again with its old value. Null notes
// mean that the record's own notes field counts.
LONG Update(COutlkExprPbFile& d, const _PB_ENTRY_ID& folder, const _PB_ENTRY_ID& id, Record& r,
            const char* notes = nullptr) {
  _PB_ENTRY_ID f = folder;
  _PB_ENTRY_ID e = id;
  return d.UpdateRecord(&f, &e, r.get(), notes);
}

TEST_F(OE5Book, EmptiedBirthdayIsRemoved) {
  Record r;
  r.Set(kFieldSurname, "Jean").Set(kFieldAnniv1, "19800101").Set(kFieldAnniv2, "20000615");
  const _PB_ENTRY_ID id = NewContact(r);
  ASSERT_TRUE(Time(id, PR_BIRTHDAY).has_value());
  // An empty date field asks for removal. The anniversary is still in r, so it is sent again and
  // must survive with its year, 2000.
  r.Set(kFieldAnniv1, "");
  EXPECT_EQ(Update(d(), RootId(), id, r), PB_OK);
  EXPECT_FALSE(Time(id, PR_BIRTHDAY).has_value());
  ASSERT_TRUE(Time(id, PR_WEDDING_ANNIVERSARY).has_value());
  EXPECT_EQ(ToSystemTime(*Time(id, PR_WEDDING_ANNIVERSARY)).wYear, 2000);

  // A date that was removed can be set again by a later update of the same contact.
  r.Set(kFieldAnniv1, "19800202");
  EXPECT_EQ(Update(d(), RootId(), id, r), PB_OK);
  ASSERT_TRUE(Time(id, PR_BIRTHDAY).has_value());
  const SYSTEMTIME st = ToSystemTime(*Time(id, PR_BIRTHDAY));
  EXPECT_EQ(std::tuple(st.wYear, st.wMonth, st.wDay), std::tuple(1980, 2, 2));
}

TEST_F(OE5Book, StoredBirthdayTheHostCouldNotSeeSurvivesAnUpdate) {
  // Mended: every update used to delete both dates, so a mapping without a birthday field, or
  // a read-modify-write of a birthday outside the years a read shows, destroyed it.
  struct Case {
    const char* name;
    int year;
    bool unmap_birthday;
    bool survives;
  };
  // An empty birthday field deletes the stored date only if a read could have shown it, that is,
  // if the field is mapped and the year lies from 1752 to 2035. So 1752 is deleted while 1751
  // stays, and 2035 is deleted while 2050 stays.
  const Case cases[] = {
      {"in range, mapped: the host emptied it", 1980, false, false},
      {"1604, the year-less marker", 1604, false, true},
      {"after 2035", 2050, false, true},
      {"1751, before the first year shown", 1751, false, true},
      {"1752, the first year shown", 1752, false, false},
      {"2035, the last year shown", 2035, false, false},
      {"in range but no field mapped to it", 1980, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    r.Set(kFieldSurname, "Jean");
    const _PB_ENTRY_ID id = NewContact(r);
    // Written straight to the book, because r never sets a birthday: the update below carries an
    // empty field for a date that is stored.
    SetTime(id, PR_BIRTHDAY, DateAt(c.year, 7, 14));
    // Done after the contact is created, so that only the update runs with the field unmapped. An
    // entry of -1 ties the field to no property.
    if (c.unmap_birthday) mapping().aMap[kFieldAnniv1] = -1;
    r.Set(kFieldSurname, "Jeanne");
    EXPECT_EQ(Update(d(), RootId(), id, r), PB_OK);
    // Proves that the update took effect, so a surviving birthday is not just the result of a call
    // that did nothing.
    EXPECT_EQ(Text(id, PR_GIVEN_NAME_A).value_or("<none>"), "Jeanne");
    const std::optional<FILETIME> kept = Time(id, PR_BIRTHDAY);
    EXPECT_EQ(kept.has_value(), c.survives);
    if (kept && c.survives) {
      EXPECT_EQ(ToSystemTime(*kept).wYear, c.year);
    }
    // The mapping outlives the pass, so the entry is set again for whatever row comes next.
    mapping().aMap[kFieldAnniv1] = 5;
  }
}

// Counterpart of the test above: keeping a date the host cannot see must not stop a real new date
// from replacing it.
TEST_F(OE5Book, NewBirthdayReplacesOneOutsideTheShownYears) {
  Record r;
  r.Set(kFieldSurname, "Jean");
  const _PB_ENTRY_ID id = NewContact(r);
  SetTime(id, PR_BIRTHDAY, DateAt(1604, 7, 14));
  r.Set(kFieldAnniv1, "19900714");
  EXPECT_EQ(Update(d(), RootId(), id, r), PB_OK);
  ASSERT_TRUE(Time(id, PR_BIRTHDAY).has_value());
  EXPECT_EQ(ToSystemTime(*Time(id, PR_BIRTHDAY)).wYear, 1990);
}

TEST_F(OE5Book, EmptiedTextBecomesAnEmptyStringNotAMissingProperty) {
  Record r;
  r.Set(kFieldSurname, "Jean").Set(kFieldCityO, "Lyon");
  const _PB_ENTRY_ID id = NewContact(r);
  r.Set(kFieldCityO, "");
  EXPECT_EQ(Update(d(), RootId(), id, r), PB_OK);
  EXPECT_EQ(Text(id, PR_BUSINESS_ADDRESS_CITY_A).value_or("<none>"), "");
}

// The two fields treat an empty value in opposite ways: empty ringtones leave the stored text
// alone, an empty category overwrites it.
TEST_F(OE5Book, EmptyRingtonesKeepTheRingtonesAndEmptyCategoryWritesAnEmptyOne) {
  Record r;
  r.Set(kFieldSurname, "Jean").SetCategory("Family").SetRingtones("ring.wav");
  const _PB_ENTRY_ID id = NewContact(r);
  r.SetCategory("").SetRingtones("");
  EXPECT_EQ(Update(d(), RootId(), id, r), PB_OK);
  EXPECT_EQ(Text(id, ringtones_tag()).value_or("<none>"), "ring.wav");
  EXPECT_EQ(Text(id, category_tag()).value_or("<none>"), "");
}

TEST_F(OE5Book, UpdateThroughTheRootOrTheListGivesTheSameContact) {
  const _PB_ENTRY_ID list = NewList("Friends");
  Record r;
  r.Set(kFieldSurname, "Jean").Set(kFieldName, "Martin").Set(kFieldCompany, "Acme");
  // Both contacts are created in the same list from the same record, so the folder passed to
  // Update is the only difference between them.
  const _PB_ENTRY_ID via_root = NewContact(r, list);
  const _PB_ENTRY_ID via_list = NewContact(r, list);
  r.Set(kFieldName, "Durand").Set(kFieldAnniv1, "19700305").SetCategory("Work");
  EXPECT_EQ(Update(d(), RootId(), via_root, r), PB_OK);
  EXPECT_EQ(Update(d(), list, via_list, r), PB_OK);
  EXPECT_EQ(Text(via_root, PR_SURNAME_A).value_or("<none>"), "Durand");
  EXPECT_EQ(AllProps(via_root), AllProps(via_list));
}

TEST_F(OE5Book, AllEntriesUnmappedIsRefusedAndTheContactUnchanged) {
  Record r;
  r.Set(kFieldSurname, "Jean").Set(kFieldAnniv1, "19800101");
  const _PB_ENTRY_ID id = NewContact(r);
  const auto before = AllProps(id);
  // With every entry at -1 no field has a property to go to. The update must answer PB_ERROR then,
  // not PB_OK for a write that stored nothing.
  for (LONG& entry : mapping().aMap) entry = -1;
  r.Set(kFieldSurname, "Paul").Set(kFieldAnniv1, "");
  EXPECT_EQ(Update(d(), RootId(), id, r), PB_ERROR);
  EXPECT_EQ(AllProps(id), before);
}

TEST_F(OE5Book, DateTyposAreRefusedAndNoStoredDateIsLost) {
  Record r;
  r.Set(kFieldSurname, "Jean").Set(kFieldAnniv1, "19800101");
  const _PB_ENTRY_ID id = NewContact(r);
  const auto before = AllProps(id);
  // In turn: a digit short, month 13, the letter O in place of a zero, and 30 February.
  for (const char* typo : {"1980011", "19801301", "1980O101", "19800230"}) {
    SCOPED_TRACE(typo);
    // The name changes along with the bad date, so the comparison with before shows that the whole
    // update is refused and not only the date.
    r.Set(kFieldSurname, "Paul").Set(kFieldAnniv1, typo);
    EXPECT_EQ(Update(d(), RootId(), id, r), PB_ERROR);
    EXPECT_EQ(AllProps(id), before);
  }
}

TEST_F(OE5Book, NotesTextReplacesTheNotesFieldWhole) {
  Record r;
  r.Set(kFieldSurname, "Jean").Set(kFieldNotes, "old");
  const _PB_ENTRY_ID id = NewContact(r);
  const std::string notes(5000, 'x');
  EXPECT_EQ(Update(d(), RootId(), id, r, notes.c_str()), PB_OK);
  EXPECT_EQ(Text(id, PR_COMMENT_A).value_or("<none>"), notes);
  // Without a notes argument the record's field is written again. r still holds "old", so the 5000
  // characters give way to it.
  EXPECT_EQ(Update(d(), RootId(), id, r), PB_OK);
  EXPECT_EQ(Text(id, PR_COMMENT_A).value_or("<none>"), "old");
}

TEST_F(OE5Book, UnmappedPropertiesAreLeftAlone) {
  Record r;
  r.Set(kFieldSurname, "Jean");
  const _PB_ENTRY_ID id = NewContact(r);
  SetText(id, PR_ISDN_NUMBER_A, "12345");  // a catalogue row no default entry uses
  // The update changes a mapped field, so it does write to the contact while the ISDN number
  // stays.
  r.Set(kFieldSurname, "Paul");
  EXPECT_EQ(Update(d(), RootId(), id, r), PB_OK);
  EXPECT_EQ(Text(id, PR_ISDN_NUMBER_A).value_or("<none>"), "12345");
}

TEST_F(OE5Book, UpdateOfAMissingContactOrBadIdentifierFails) {
  Record r;
  r.Set(kFieldSurname, "Jean");
  const _PB_ENTRY_ID id = NewContact(r);
  // gone and id name the same contact. The wrapper call after the delete therefore uses a valid
  // identifier whose contact no longer exists.
  _PB_ENTRY_ID gone = id;
  _PB_ENTRY_ID root = RootId();
  ASSERT_EQ(d().DeleteRecord(&root, &gone), PB_OK);
  EXPECT_EQ(Update(d(), RootId(), id, r), PB_ERROR);
  // Keeps the real bytes and changes only the length, so the refusal comes from cb being 300.
  _PB_ENTRY_ID big = id;
  big.cb = 300;
  EXPECT_EQ(d().UpdateRecord(&root, &big, r.get(), nullptr), PB_ERROR);
  EXPECT_EQ(d().UpdateRecord(&big, &gone, r.get(), nullptr), PB_ERROR);
  EXPECT_EQ(d().UpdateRecord(nullptr, &gone, r.get(), nullptr), PB_ERROR);
  EXPECT_EQ(d().UpdateRecord(&root, nullptr, r.get(), nullptr), PB_ERROR);
}

}  // namespace
}  // namespace qarn::test
