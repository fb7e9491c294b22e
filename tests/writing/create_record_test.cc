// CreateRecord and the record property list on real books.
#include <cstring>
#include <string>
#include <tuple>

#include "src/mapping/field_table.h"
#include "writing_fixture.h"

namespace qarn::test {
namespace {

using qarnoe::kFieldAnniv1;
using qarnoe::kFieldAnniv2;
using qarnoe::kFieldCompany;
using qarnoe::kFieldEmailO;
using qarnoe::kFieldName;
using qarnoe::kFieldNotes;
using qarnoe::kFieldSurname;
using qarnoe::kFieldTitle;

constexpr int kFieldPhoto = 4;  // default: named row 4 with the OE5 flag, blank without

TEST_F(OE5Book, DisplayNameComesFromFullNameThenCompanyThenEmpty) {
  struct Case {
    const char* name;
    const char* title;
    const char* given;
    const char* surname;
    const char* company;
    const char* expected;
  };
  const Case cases[] = {
      {"full name", "Dr", "Jean", "Martin", "Acme", "Dr Jean Martin"},
      {"company when no name", "", "", "", "Acme SA", "Acme SA"},
      {"empty when neither", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    // The given name goes in under kFieldSurname and the family name under kFieldName. The tests
    // below read kFieldSurname back as PR_GIVEN_NAME_A, so swapping the two here would turn the
    // expected name around.
    r.Set(kFieldTitle, c.title).Set(kFieldSurname, c.given).Set(kFieldName, c.surname);
    r.Set(kFieldCompany, c.company);
    const _PB_ENTRY_ID id = NewContact(r);
    EXPECT_EQ(Text(id, PR_DISPLAY_NAME_A).value_or("<none>"), c.expected);
  }
}

TEST_F(OE5Book, PlaceholderEmailIsOverwrittenWhenMappedAndKeptWhenNot) {
  Record r;
  // Only the given name is set. The e-mail field is mapped but empty, and its empty text still
  // replaces the placeholder.
  r.Set(kFieldSurname, "Jean");
  const _PB_ENTRY_ID mapped = NewContact(r);
  EXPECT_EQ(Text(mapped, PR_EMAIL_ADDRESS_A).value_or("<none>"), "");

  // An entry of -1 unmaps the field, so nothing is written over the placeholder in the contacts
  // made from here on.
  mapping().aMap[kFieldEmailO] = -1;
  const _PB_ENTRY_ID unmapped = NewContact(r);
  const std::string placeholder = Text(unmapped, PR_EMAIL_ADDRESS_A).value_or("<none>");
  // A fixed, well-formed address in a domain reserved for that purpose.
  EXPECT_EQ(placeholder.find('@') != std::string::npos, true) << placeholder;
  const std::string suffix = ".invalid";
  // Stops the test on a text too short for the suffix: the subtraction in the next check is
  // unsigned and would wrap round to a huge position, on which substr throws.
  ASSERT_GT(placeholder.size(), suffix.size());
  EXPECT_EQ(placeholder.substr(placeholder.size() - suffix.size()), suffix) << placeholder;
  const _PB_ENTRY_ID again = NewContact(r);
  EXPECT_EQ(Text(again, PR_EMAIL_ADDRESS_A), placeholder);
}

TEST_F(OE5Book, LongNotesReachTheContactWholeThroughTheNotesText) {
  const std::string notes(1000, 'n');
  Record r;
  r.Set(kFieldSurname, "Jean").Set(kFieldNotes, "short field text");
  // The separate notes text wins over the record's own notes field; the second contact, made
  // without it, shows the field being used.
  const _PB_ENTRY_ID with_text = NewContact(r, RootId(), notes.c_str());
  EXPECT_EQ(Text(with_text, PR_COMMENT_A).value_or("<none>"), notes);

  const _PB_ENTRY_ID without = NewContact(r);
  EXPECT_EQ(Text(without, PR_COMMENT_A).value_or("<none>"), "short field text");
}

TEST_F(OE5Book, BirthdayOfEightDigitsIsMidnightAndEmptyBirthdayWritesNone) {
  Record r;
  // The eight digits are read as year 1970, month 03, day 05. The empty second date must leave its
  // property absent, not write a zero time.
  r.Set(kFieldSurname, "Jean").Set(kFieldAnniv1, "19700305").Set(kFieldAnniv2, "");
  const _PB_ENTRY_ID id = NewContact(r);
  const std::optional<FILETIME> birthday = Time(id, PR_BIRTHDAY);
  ASSERT_TRUE(birthday.has_value());
  const SYSTEMTIME st = ToSystemTime(*birthday);
  EXPECT_EQ(std::tuple(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
                       st.wMilliseconds),
            std::tuple(1970, 3, 5, 0, 0, 0, 0));
  EXPECT_FALSE(Time(id, PR_WEDDING_ANNIVERSARY).has_value());
}

TEST_F(OE5Book, DateFieldThatIsNoDateIsRefusedBeforeAnythingIsCreated) {
  // Seven and nine digits, separators, month 13, 30 February, a year before FILETIME begins in
  // 1601, letters, and a blank that pads seven digits to eight characters. A check of the length
  // alone would let several of these through.
  const char* bad[] = {"1970035", "197003051", "1970-3-5", "19701305", "19700230", "15000101",
                       "abcdefgh", " 1970030"};
  const size_t before = Contacts().size();
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Record r;
    r.Set(kFieldSurname, "Jean").Set(kFieldAnniv1, text);
    _PB_ENTRY_ID id{};
    _PB_ENTRY_ID root = RootId();
    EXPECT_EQ(d().CreateRecord(&root, r.get(), &id, nullptr), PB_ERROR);
    EXPECT_EQ(id.cb, 0u);
  }
  // The refusals are compared by count, so a contact saved before its date was looked at would
  // show here.
  EXPECT_EQ(Contacts().size(), before);
}

TEST_F(OE5Book, CreationIntoTheRootMakesNoMembership) {
  // The list exists before the contact does, so that a membership made by mistake would have
  // somewhere to appear.
  const _PB_ENTRY_ID list = NewList("Friends");
  const _PB_ENTRY_ID id = NewContact("Jean", "Martin");
  const auto contacts = Contacts();
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_TRUE(SameId(contacts[0], id));
  EXPECT_TRUE(Rows(list).empty());
}

TEST_F(OE5Book, CreationIntoAListMakesOneContactThatIsAMember) {
  const _PB_ENTRY_ID list = NewList("Friends");
  const _PB_ENTRY_ID id = NewContact("Jean", "Martin", list);
  const auto contacts = Contacts();
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_TRUE(SameId(contacts[0], id)) << "the contact's identifier is returned";
  const auto members = Rows(list);
  ASSERT_EQ(members.size(), 1u);
  // The list's row carries the contact's own identifier: membership refers to the one contact and
  // is no second copy of it.
  EXPECT_TRUE(SameId(members[0].first, id));
  EXPECT_EQ(Text(id, PR_GIVEN_NAME_A).value_or("<none>"), "Jean");
}

TEST_F(OE5Book, NullIdentifierCreatesTheContactAllTheSame) {
  Record r;
  r.Set(kFieldSurname, "Jean");
  _PB_ENTRY_ID root = RootId();
  EXPECT_EQ(d().CreateRecord(&root, r.get(), nullptr, nullptr), PB_OK);
  // No identifier comes back, so the contact has to be found by listing the book.
  const auto contacts = Contacts();
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(Text(contacts[0], PR_GIVEN_NAME_A).value_or("<none>"), "Jean");
}

TEST_F(OE5Book, CategoryAndRingtonesAreWrittenWithTheOE5Flag) {
  Record r;
  r.Set(kFieldSurname, "Jean").SetCategory("Family").SetRingtones("ring.wav");
  const _PB_ENTRY_ID id = NewContact(r);
  ASSERT_NE(category_tag(), 0u);
  EXPECT_EQ(Text(id, category_tag()).value_or("<none>"), "Family");
  EXPECT_EQ(Text(id, ringtones_tag()).value_or("<none>"), "ring.wav");
}

TEST_F(PreOE5Book, OE5ClearWritesNoCategoryOrRingtonesAndLeavesBlankRowsOut) {
  Record r;
  r.Set(kFieldSurname, "Jean").SetCategory("Family").SetRingtones("ring.wav");
  r.Set(kFieldPhoto, "photo.jpg");
  // PHOTO mapped onto catalogue row 4, blank with the flag clear: that field is left out.
  mapping().aMap[kFieldPhoto] = 4;
  int count = -1;
  EXPECT_EQ(Peer::GetValidMapFieldCount(d(), r.get(), &count), PB_OK);
  // The same record is counted again with PHOTO unmapped. Equal counts show that row 4 added
  // nothing, although the field holds text.
  mapping().aMap[kFieldPhoto] = -1;
  int without = -1;
  Peer::GetValidMapFieldCount(d(), r.get(), &without);
  EXPECT_EQ(count, without) << "a blank row gets no entry";
  // Mapped again, so that the creation itself meets the blank row and not just the count.
  mapping().aMap[kFieldPhoto] = 4;

  const _PB_ENTRY_ID id = NewContact(r);
  const auto props = AllProps(id);
  // MAPI gives named properties identifiers from MIN_NAMED_PROP_ID up. With the flag clear the
  // contact may carry none of them, and no tag 0 either.
  for (const auto& [tag, value] : props) {
    EXPECT_TRUE(PROP_ID(tag) < MIN_NAMED_PROP_ID) << std::hex << tag << " = " << value;
    EXPECT_NE(tag, 0u);
  }
  EXPECT_EQ(Text(id, PR_GIVEN_NAME_A).value_or("<none>"), "Jean");
}

TEST_F(OE5Book, RecordWithNoMappedFieldIsRefusedAndLeavesNoContact) {
  // Mended: the record used to be refused only after a contact had been saved, leaving a
  // junk contact per retry.
  for (LONG& entry : mapping().aMap) entry = -1;
  Record r;
  r.Set(kFieldSurname, "Jean").Set(kFieldCompany, "Acme");
  _PB_ENTRY_ID root = RootId();
  _PB_ENTRY_ID id{};
  // Three attempts, because a contact left behind by each refusal would add up in the book.
  for (int retry = 0; retry < 3; ++retry) {
    EXPECT_EQ(d().CreateRecord(&root, r.get(), &id, nullptr), PB_ERROR);
  }
  EXPECT_EQ(id.cb, 0u);
  EXPECT_TRUE(Contacts().empty());

  // Only empty dates mapped is the same.
  mapping().aMap[kFieldAnniv1] = 5;
  // The record never sets this date, so its entry is dropped and the property list is as empty as
  // with no mapping at all.
  EXPECT_EQ(d().CreateRecord(&root, r.get(), &id, nullptr), PB_ERROR);
  EXPECT_TRUE(Contacts().empty());
}

TEST_F(OE5Book, CountSkipsUnmappedBlankAndOutOfRangeEntriesOnce) {
  for (LONG& entry : mapping().aMap) entry = -1;
  Record r;
  r.Set(kFieldSurname, "Jean").Set(kFieldAnniv1, "");
  struct Case {
    const char* name;
    int field;
    LONG entry;
    int expected;
  };
  // An entry is a row number in the catalogue. kFieldName is not set yet, so its two cases use the
  // same empty text: row 6 is a date and drops it, giving 0, while row 3 is text and keeps it,
  // giving 1. The row's type decides, not the field's.
  const Case cases[] = {
      {"mapped text", kFieldSurname, 1, 1},
      {"entry 57 is outside the catalogue", kFieldSurname, 57, 0},
      {"entry -2 is no row", kFieldSurname, -2, 0},
      {"a huge entry", kFieldSurname, 0x7FFFFFFF, 0},
      {"empty date", kFieldAnniv1, 5, 0},
      {"empty text onto a date row is still a date", kFieldName, 6, 0},
      {"empty text onto a text row", kFieldName, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With all the other fields unmapped, the count can come only from the field under test.
    for (LONG& entry : mapping().aMap) entry = -1;
    mapping().aMap[c.field] = c.entry;
    int count = -1;
    EXPECT_EQ(Peer::GetValidMapFieldCount(d(), r.get(), &count), PB_OK);
    EXPECT_EQ(count, c.expected);
  }
  // An out-of-range entry beside a good one: the record is written, the bad entry ignored.
  for (LONG& entry : mapping().aMap) entry = -1;
  mapping().aMap[kFieldSurname] = 1;
  mapping().aMap[kFieldName] = 1000;
  // Filled in, so that the surname missing below is due to the entry 1000 and not to an empty
  // field.
  r.Set(kFieldName, "Martin");
  const _PB_ENTRY_ID id = NewContact(r);
  EXPECT_EQ(Text(id, PR_GIVEN_NAME_A).value_or("<none>"), "Jean");
  EXPECT_FALSE(Text(id, PR_SURNAME_A).has_value());
}

TEST_F(OE5Book, FieldsWithoutTerminatorAreReadOnlyWithinTheField) {
  Record r;
  // TITLE (32 bytes) filled to its last byte, no terminator: the next field must not leak in.
  char* title = GetRecordFieldOffset(r.get(), kFieldTitle);
  std::memset(title, 'T', qarnoe::FieldLength(kFieldTitle));
  r.Set(kFieldSurname, "Jean");
  const _PB_ENTRY_ID id = NewContact(r);
  // Exactly the 32 bytes of the field: one character more would mean that the read ran on past its
  // end.
  EXPECT_EQ(Text(id, PR_DISPLAY_NAME_PREFIX_A).value_or("<none>"), std::string(32, 'T'));
  EXPECT_EQ(Text(id, PR_GIVEN_NAME_A).value_or("<none>"), "Jean");
}

TEST_F(OE5Book, BadHostIdentifiersAreRefused) {
  Record r;
  r.Set(kFieldSurname, "Jean");
  _PB_ENTRY_ID folder{};
  folder.cb = 257;
  _PB_ENTRY_ID id{};
  EXPECT_EQ(d().CreateRecord(&folder, r.get(), &id, nullptr), PB_ERROR);
  EXPECT_EQ(d().CreateRecord(nullptr, r.get(), &id, nullptr), PB_ERROR);
  _PB_ENTRY_ID root = RootId();
  // The folder is good this time, which leaves the null record as the only ground for refusal.
  EXPECT_EQ(d().CreateRecord(&root, nullptr, &id, nullptr), PB_ERROR);
  EXPECT_TRUE(Contacts().empty());
}

}  // namespace
}  // namespace qarn::test
