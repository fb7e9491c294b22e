// ReadRecord on real books: by identifier and by position, what the record receives from the
// stored contact, the tag state, long notes, and that every failure leaves the caller's
// record, identifier, selection and notes as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "src/mapping/field_table.h"
#include "tests/folders/book_fixture.h"

namespace qarn::test {
namespace {

// The length is bounded by FieldLength because a field still holding the fill pattern has no
// terminator, and an unbounded read would run on into the next field. The const_cast is there only
// because GetRecordFieldOffset takes a non-const pointer; nothing is written through it.
std::string Field(const tagRecordDataFile& record, int field) {
  const char* place = GetRecordFieldOffset(const_cast<tagRecordDataFile*>(&record), field);
  return std::string(place, strnlen(place, qarnoe::FieldLength(field)));
}

// Everything ReadRecord may write, filled with a pattern, so that "untouched" can be checked.
struct ReadOutputs {
  // The identifier starts zeroed rather than patterned, since an empty one (cb 0) is what makes
  // ReadRecord go by position. A test that wants a read by identifier sets entry afterwards.
  ReadOutputs() {
    record = std::make_unique<tagRecordDataFile>();
    std::memset(record.get(), 'x', sizeof(tagRecordDataFile));
    std::memset(&entry, 0, sizeof(entry));
  }
  // The identifier is compared with the caller's copy because tests load different ones before the
  // call. The other outputs are compared with the values set at construction, so a call that
  // writes even one byte of the record, or stores null in notes, is noticed.
  bool Untouched(const _PB_ENTRY_ID& entry_before) const {
    tagRecordDataFile pattern;
    std::memset(&pattern, 'x', sizeof(pattern));
    return std::memcmp(record.get(), &pattern, sizeof(pattern)) == 0 &&
           SameId(entry, entry_before) && selection == static_cast<SELECTION>(7) &&
           access == static_cast<ACCESS>(9) && notes == &sentinel;
  }
  std::unique_ptr<tagRecordDataFile> record;
  _PB_ENTRY_ID entry;
  SELECTION selection = static_cast<SELECTION>(7);
  ACCESS access = static_cast<ACCESS>(9);
  char sentinel = 0;
  // Pointing at a member lets a test tell "not written" from both null and a real buffer. It is
  // not heap memory, so notes may be freed only after a check that it no longer points here.
  // Moving a ReadOutputs would leave the pointer aimed at the old object.
  char* notes = &sentinel;
};

class ReadRecordTest : public DriverBook {
 protected:
  // The folder is taken by value because ReadRecord wants a non-const pointer. The identifier is
  // passed in place, so what a read by position stores there can be seen in out.entry.
  LONG Read(_PB_ENTRY_ID folder, ReadOutputs& out, ULONG index = 0) {
    return d().ReadRecord(&folder, &out.entry, index, out.record.get(), &out.selection,
                          &out.access, &out.notes);
  }
  // Only the identifier is replaced. Record, selection and notes keep what an earlier read left,
  // which some tests use to show that a second read empties the fields its contact lacks.
  LONG ReadById(const _PB_ENTRY_ID& id, ReadOutputs& out, _PB_ENTRY_ID folder = RootFolder()) {
    out.entry = id;
    return Read(folder, out);
  }
};

TEST_F(ReadRecordTest, ByIdentifierAndByPositionWithListsNotCounted) {
  const _PB_ENTRY_ID c0 = AddNamedContact("Jean", "Martin");
  const _PB_ENTRY_ID list = AddList("L");
  const _PB_ENTRY_ID c1 = AddNamedContact("Anne", "Durand");
  const _PB_ENTRY_ID c2 = AddNamedContact("Paul", "Petit");
  // The members go in as Paul, a nested list, Jean, the reverse of their order in the root. Index
  // 0 is therefore Paul in the list but Jean in the root, and index 1 in the list must skip the
  // nested list to reach Jean.
  AddMember(list, c2);
  AddMember(list, AddList("nested"));
  AddMember(list, c0);

  ReadOutputs by_id;
  ASSERT_EQ(ReadById(c1, by_id), PB_OK);
  // The constants are crossed relative to their names: kFieldSurname holds the given name and
  // kFieldName the surname. The same pairing holds in all these tests.
  EXPECT_EQ(Field(*by_id.record, qarnoe::kFieldSurname), "Anne");
  EXPECT_EQ(Field(*by_id.record, qarnoe::kFieldName), "Durand");
  EXPECT_TRUE(SameId(by_id.entry, c1));
  EXPECT_EQ(by_id.access, static_cast<ACCESS>(9)) << "ACCESS is never written";

  struct Case {
    _PB_ENTRY_ID folder;
    ULONG index;
    _PB_ENTRY_ID expected;
    const char* given;
  };
  const Case cases[] = {{RootFolder(), 0, c0, "Jean"}, {RootFolder(), 1, c1, "Anne"},
                        {RootFolder(), 2, c2, "Paul"}, {list, 0, c2, "Paul"},
                        {list, 1, c0, "Jean"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ReadOutputs out;
    ASSERT_EQ(Read(c.folder, out, c.index), PB_OK);
    EXPECT_TRUE(SameId(out.entry, c.expected)) << "an empty identifier receives the contact's";
    EXPECT_EQ(Field(*out.record, qarnoe::kFieldSurname), c.given);
  }

  // A null identifier reads by position too.
  auto record = std::make_unique<tagRecordDataFile>();
  _PB_ENTRY_ID root = RootFolder();
  // Only the folder and the record are given here; the selection, access and notes pointers may be
  // null as well.
  EXPECT_EQ(d().ReadRecord(&root, nullptr, 2, record.get(), nullptr, nullptr, nullptr), PB_OK);
  EXPECT_EQ(Field(*record, qarnoe::kFieldSurname), "Paul");
}

TEST_F(ReadRecordTest, NoContactThereLeavesEverythingUntouched) {
  AddNamedContact("Jean", "Martin");
  const _PB_ENTRY_ID empty_list = AddList("empty");
  AddNamedContact("Anne", "Durand");
  const _PB_ENTRY_ID stale = AddNamedContact("Gone", "Away");
  // Deleting the entry leaves an identifier that is well formed but leads nowhere. It also brings
  // the root down to two contacts, so index 2 below is the first one past the end.
  DeleteEntry(stale);
  _PB_ENTRY_ID garbage{};
  garbage.cb = 16;
  std::memset(garbage.ab, 0xC3, 16);

  struct Case {
    const char* name;
    _PB_ENTRY_ID folder;
    _PB_ENTRY_ID entry;
    ULONG index;
  };
  // The stale and random identifiers come with index 0, where a contact does exist, so the failure
  // shows that a bad identifier does not fall back to the position. The largest index would wrap
  // to 0 if one were added to it.
  const Case cases[] = {
      {"index at the count", RootFolder(), {}, 2},
      {"index far beyond", RootFolder(), {}, 1000},
      {"index in an empty list", empty_list, {}, 0},
      {"the largest index", RootFolder(), {}, 0xFFFFFFFFu},
      {"an identifier of no entry", RootFolder(), stale, 0},
      {"random bytes", RootFolder(), garbage, 0},
      {"a folder of no entry", garbage, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOutputs out;
    out.entry = c.entry;
    EXPECT_EQ(Read(c.folder, out, c.index), PB_ERROR);
    EXPECT_TRUE(out.Untouched(c.entry));
  }
}

TEST_F(ReadRecordTest, NameSplitFromTheDisplayName) {
  const _PB_ENTRY_ID split =
      AddContact({Prop::Text(PR_DISPLAY_NAME_A, "Jean Paul Martin"),
                  Prop::Text(PR_MIDDLE_NAME_A, "Marie")});
  const _PB_ENTRY_ID single = AddContact({Prop::Text(PR_DISPLAY_NAME_A, "Odelin")});
  // Stored name parts win over the display name: "M. Martin" is not split, and the given name
  // stays "Jean".
  const _PB_ENTRY_ID given = AddContact({Prop::Text(PR_GIVEN_NAME_A, "Jean"),
                                         Prop::Text(PR_SURNAME_A, "Martin"),
                                         Prop::Text(PR_DISPLAY_NAME_A, "M. Martin")});
  ReadOutputs out;
  ASSERT_EQ(ReadById(split, out), PB_OK);
  EXPECT_EQ(Field(*out.record, qarnoe::kFieldSurname), "Jean Paul");
  EXPECT_EQ(Field(*out.record, qarnoe::kFieldName), "Martin");
  EXPECT_EQ(Field(*out.record, qarnoe::kFieldMiddleName), "Marie");
  // The same outputs are reused, so the "Martin" and "Marie" of the previous contact must be
  // cleared for a contact whose display name has one word.
  ASSERT_EQ(ReadById(single, out), PB_OK);
  EXPECT_EQ(Field(*out.record, qarnoe::kFieldSurname), "Odelin");
  EXPECT_EQ(Field(*out.record, qarnoe::kFieldName), "");
  EXPECT_EQ(Field(*out.record, qarnoe::kFieldMiddleName), "");
  ASSERT_EQ(ReadById(given, out), PB_OK);
  EXPECT_EQ(Field(*out.record, qarnoe::kFieldSurname), "Jean");
  EXPECT_EQ(Field(*out.record, qarnoe::kFieldName), "Martin");
}

TEST_F(ReadRecordTest, DatesShownOnlyFrom1752To2035) {
  struct Case {
    int year, month, day;
    const char* shown;
  };
  // Both ends of the range are inclusive, and the refused dates include the day just outside each
  // end: 31 December 1751 and 1 January 2036.
  const Case cases[] = {{1990, 3, 5, "19900305"}, {1752, 1, 1, "17520101"},
                        {2035, 12, 31, "20351231"}, {1751, 12, 31, ""},
                        {2036, 1, 1, ""},           {1604, 6, 1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    // The anniversary is stored one second before midnight. A conversion that moved the time
    // forward would turn 5 March 1990 into 19900306, so both fields must show the same day.
    const _PB_ENTRY_ID id = AddContact({Prop::Text(PR_DISPLAY_NAME_A, "D"),
                                        Prop::Time(PR_BIRTHDAY, TimeAt(c.year, c.month, c.day)),
                                        Prop::Time(PR_WEDDING_ANNIVERSARY,
                                                   TimeAt(c.year, c.month, c.day, 23, 59, 59))});
    ReadOutputs out;
    ASSERT_EQ(ReadById(id, out), PB_OK);
    EXPECT_EQ(Field(*out.record, qarnoe::kFieldAnniv1), c.shown);
    EXPECT_EQ(Field(*out.record, qarnoe::kFieldAnniv2), c.shown);
  }
}

TEST_F(ReadRecordTest, LongNotesWithAndWithoutAPointer) {
  const std::string n253(253, 'n');
  // Two different letters show where a cut falls: the first 253 characters are 200 a's and 53 b's.
  const std::string n300 = std::string(200, 'a') + std::string(100, 'b');
  const _PB_ENTRY_ID short_notes = AddContact({Prop::Text(PR_COMMENT_A, n253)});
  const _PB_ENTRY_ID long_notes = AddContact({Prop::Text(PR_COMMENT_A, n300)});

  ReadOutputs out;
  ASSERT_EQ(ReadById(short_notes, out), PB_OK);
  EXPECT_EQ(Field(*out.record, qarnoe::kFieldNotes), n253);
  EXPECT_EQ(out.notes, &out.sentinel) << "no buffer for notes that fit";

  ASSERT_EQ(ReadById(long_notes, out), PB_OK);
  EXPECT_EQ(Field(*out.record, qarnoe::kFieldNotes), "");
  // This has to be an ASSERT: going on with the sentinel would pass a non-heap address to free
  // below.
  ASSERT_NE(out.notes, &out.sentinel);
  EXPECT_EQ(std::string(out.notes), n300);
  std::free(out.notes);

  auto record = std::make_unique<tagRecordDataFile>();
  _PB_ENTRY_ID root = RootFolder();
  _PB_ENTRY_ID id = long_notes;
  // With no notes pointer there is nowhere to put the whole text, so the field takes the first 253
  // characters instead of being left empty.
  ASSERT_EQ(d().ReadRecord(&root, &id, 0, record.get(), nullptr, nullptr, nullptr), PB_OK);
  EXPECT_EQ(Field(*record, qarnoe::kFieldNotes), n300.substr(0, 253));
}

TEST_F(ReadRecordTest, TagStateAbsentTrueAndFalse) {
  const _PB_ENTRY_ID absent = AddNamedContact("A", "Absent");
  const _PB_ENTRY_ID tagged = AddNamedContact("T", "Tagged");
  const _PB_ENTRY_ID untagged = AddNamedContact("U", "Untagged");
  ReadOutputs out;
  ASSERT_EQ(ReadById(absent, out), PB_OK);  // resolves the named properties
  // The tag is usable only once a read has resolved it. Stopping here keeps SetProps from storing
  // a boolean under a tag of another type.
  ASSERT_EQ(PROP_TYPE(selection_tag()), PT_BOOLEAN);
  SetProps(tagged, {Prop::Bool(selection_tag(), true)});
  SetProps(untagged, {Prop::Bool(selection_tag(), false)});

  const std::pair<_PB_ENTRY_ID, SELECTION> cases[] = {
      {absent, SEL_TAGGED}, {tagged, SEL_TAGGED}, {untagged, SEL_UNTAGGED}};
  for (const auto& [id, expected] : cases) {
    ReadOutputs o;
    ASSERT_EQ(ReadById(id, o), PB_OK);
    EXPECT_EQ(o.selection, expected);
  }
}

TEST_F(ReadRecordTest, MappedFieldsEmptiedFixedFieldsWritten) {
  const _PB_ENTRY_ID bare = AddContact({Prop::Text(PR_DISPLAY_NAME_A, "Bare")});
  const _PB_ENTRY_ID full = AddContact({Prop::Text(PR_DISPLAY_NAME_A, "Full"),
                                        Prop::Text(PR_COMPANY_NAME_A, "Acme")});
  ReadOutputs out;
  // This read resolves the named properties, so that ringtones_tag() and category_tag() can be
  // used on the next line.
  ASSERT_EQ(ReadById(full, out), PB_OK);
  SetProps(full, {Prop::Text(ringtones_tag(), "bell"), Prop::Text(category_tag(), "work")});

  ReadOutputs o;
  ASSERT_EQ(ReadById(full, o), PB_OK);
  EXPECT_EQ(Field(*o.record, qarnoe::kFieldCompany), "Acme");
  EXPECT_EQ(std::string(o.record->RINGTONES), "bell");
  EXPECT_EQ(std::string(o.record->CATEGORY), "work");
  EXPECT_EQ(std::string(o.record->ALIAS, 24), std::string(24, 'x')) << "ALIAS is the host's";

  // Read into the same record: what the second contact lacks is emptied.
  ASSERT_EQ(ReadById(bare, o), PB_OK);
  EXPECT_EQ(Field(*o.record, qarnoe::kFieldCompany), "");
  EXPECT_EQ(std::string(o.record->RINGTONES), "");
  EXPECT_EQ(std::string(o.record->CATEGORY), "");
  // Only the form is checked, because the time itself is whatever the book stamped on the contact.
  EXPECT_TRUE(std::regex_match(std::string(o.record->LASTMODIF),
                               std::regex(R"(\d{4}/\d\d/\d\d, \d\d:\d\d:\d\d)")))
      << o.record->LASTMODIF;
}

TEST_F(ReadRecordTest, HostIdentifiersThatClaimTooMuch) {
  AddNamedContact("Jean", "Martin");
  _PB_ENTRY_ID folder = RootFolder();
  _PB_ENTRY_ID entry{};
  // The claimed length is larger than an identifier can hold, so the call has to refuse it before
  // using cb as a byte count. The folder below makes the same claim with the largest ULONG.
  entry.cb = 257;
  ReadOutputs out;
  out.entry = entry;
  EXPECT_EQ(Read(folder, out), PB_ERROR);
  EXPECT_TRUE(out.Untouched(entry));
  folder.cb = 0xFFFFFFFFu;
  ReadOutputs by_index;
  EXPECT_EQ(Read(folder, by_index), PB_ERROR);
  EXPECT_TRUE(by_index.Untouched(_PB_ENTRY_ID{}));
  EXPECT_EQ(d().ReadRecord(nullptr, nullptr, 0, out.record.get(), nullptr, nullptr, nullptr),
            PB_ERROR);
}

using PreOE5ReadRecord = PreOE5DriverBook;

TEST_F(PreOE5ReadRecord, EveryContactReadsAsTagged) {
  const _PB_ENTRY_ID id = AddNamedContact("Jean", "Martin");
  ReadOutputs out;
  out.entry = id;
  _PB_ENTRY_ID root = RootFolder();
  // This fixture does not derive from ReadRecordTest, so the call is written out. The selection
  // must come back as tagged though no tag state is stored, and RINGTONES must lose its fill
  // pattern.
  ASSERT_EQ(d().ReadRecord(&root, &out.entry, 0, out.record.get(), &out.selection, &out.access,
                           &out.notes),
            PB_OK);
  EXPECT_EQ(out.selection, SEL_TAGGED);
  EXPECT_EQ(Field(*out.record, qarnoe::kFieldSurname), "Jean");
  EXPECT_EQ(std::string(out.record->RINGTONES), "");
}

}  // namespace
}  // namespace qarn::test
