// EnumRecords on real books: which contacts are delivered, how they differ from ReadRecord's
// records (dates of any year, notes cut to the field), and what a zero answer ends.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/mapping/field_table.h"
#include "tests/folders/book_fixture.h"
#include "tests/records/record_walk.h"

namespace qarn::test {
namespace {

// Fills a book with contacts and lists, runs EnumRecords over a folder and checks what reached the
// callback. Enumerate makes a RecordWalk, hands its address to Collect through the LONG_PTR
// argument and returns the records gathered; the tests of refused arguments and of the PreOE5 book
// call EnumRecords directly. Field reads one text out of a record and stops at the field's length,
// since a value that fills its place need not end in a zero byte.
std::string Field(const tagRecordDataFile& record, int field) {
  const char* place = GetRecordFieldOffset(const_cast<tagRecordDataFile*>(&record), field);
  return std::string(place, strnlen(place, qarnoe::FieldLength(field)));
}

class EnumRecordsTest : public DriverBook {
 protected:
  // answer is given a record's position, counted from 0, and a zero from it ends the walk.
  std::vector<Delivered> Enumerate(ULONG count, _PB_ENTRY_ID folder, LONG* result = nullptr,
                                   std::function<int(size_t)> answer = {}) {
    RecordWalk walk;
    walk.answer = std::move(answer);
    const LONG rc = d().EnumRecords(count, &folder, &Collect, reinterpret_cast<LONG_PTR>(&walk));
    if (result != nullptr) *result = rc;
    // A member of a local is not moved by return alone, so the move is spelt out; walk is not used
    // afterwards.
    return std::move(walk.records);
  }
};

TEST_F(EnumRecordsTest, ContactsOfAListAndOfTheRoot) {
  const _PB_ENTRY_ID list = AddList("L");
  const _PB_ENTRY_ID a = AddNamedContact("Jean", "Martin");
  const _PB_ENTRY_ID b = AddNamedContact("Anne", "Durand");
  AddNamedContact("Paul", "Petit");
  const _PB_ENTRY_ID nested = AddList("nested");
  AddMember(nested, a);
  AddMember(list, b);
  AddMember(list, nested);
  // The nested list holds a as well, so going into it would deliver a twice. b was created after a
  // but added first, which makes the expected order that of membership.
  AddMember(list, a);

  // Starts as an error, so PB_OK below must come from the call.
  LONG rc = PB_ERROR;
  const auto in_list = Enumerate(100, list, &rc);
  EXPECT_EQ(rc, PB_OK);
  ASSERT_EQ(in_list.size(), 2u) << "two contacts; the nested list is no record";
  EXPECT_TRUE(SameId(in_list[0].entry, b));
  EXPECT_TRUE(SameId(in_list[1].entry, a));
  EXPECT_EQ(Field(*in_list[0].record, qarnoe::kFieldSurname), "Anne");

  const auto in_root = Enumerate(100, RootFolder(), &rc);
  EXPECT_EQ(rc, PB_OK);
  ASSERT_EQ(in_root.size(), 3u);
  EXPECT_EQ(Field(*in_root[2].record, qarnoe::kFieldName), "Petit");
}

TEST_F(EnumRecordsTest, ZeroOnTheFirstContactStopsAtOnce) {
  for (int i = 0; i < 30; ++i) AddNamedContact("G" + std::to_string(i), "S");
  LONG rc = PB_ERROR;
  // The contact answered with zero has already been delivered and counts: one record here, 27 for
  // a zero at position 26. Stopping early still returns PB_OK.
  EXPECT_EQ(Enumerate(30, RootFolder(), &rc, [](size_t) { return 0; }).size(), 1u);
  EXPECT_EQ(rc, PB_OK);
  EXPECT_EQ(Enumerate(30, RootFolder(), &rc, [](size_t i) { return i == 26 ? 0 : 1; }).size(),
            27u) << "a zero in the second batch";
}

TEST_F(EnumRecordsTest, SameRecordAsReadRecordBesidesDatesAndNotes) {
  const std::string n300 = std::string(260, 'a') + std::string(40, 'b');
  const _PB_ENTRY_ID plain = AddContact({Prop::Text(PR_GIVEN_NAME_A, "Jean"),
                                         Prop::Text(PR_SURNAME_A, "Martin"),
                                         Prop::Text(PR_DISPLAY_NAME_A, "Jean Martin"),
                                         Prop::Text(PR_COMPANY_NAME_A, "Acme"),
                                         Prop::Text(PR_EMAIL_ADDRESS_A, "jean@example.org"),
                                         Prop::Time(PR_BIRTHDAY, TimeAt(1990, 3, 5))});
  // With a display name alone, the two name fields must come from splitting it at the last space.
  const _PB_ENTRY_ID odd = AddContact({Prop::Text(PR_DISPLAY_NAME_A, "Jean Paul Martin"),
                                       Prop::Time(PR_BIRTHDAY, TimeAt(1700, 1, 2)),
                                       Prop::Time(PR_WEDDING_ANNIVERSARY, TimeAt(2050, 6, 7)),
                                       Prop::Text(PR_COMMENT_A, n300)});
  const auto records = Enumerate(2, RootFolder());
  ASSERT_EQ(records.size(), 2u);
  // Stored between the two enumerations, so records shows the contact without a tag state and
  // again shows it untagged.
  SetProps(plain, {Prop::Text(category_tag(), "work"), Prop::Bool(selection_tag(), false)});
  const auto again = Enumerate(2, RootFolder());
  ASSERT_EQ(again.size(), 2u);

  // ReadRecord of the same contact into a zeroed record gives the same bytes.
  auto read = std::make_unique<tagRecordDataFile>();
  // The memcmp below looks at padding and unfilled fields too, so they must start out as zero.
  std::memset(read.get(), 0, sizeof(tagRecordDataFile));
  _PB_ENTRY_ID root = RootFolder();
  _PB_ENTRY_ID id = plain;
  // The opposite of what is stored, so SEL_UNTAGGED below shows that ReadRecord set it.
  SELECTION selection = SEL_TAGGED;
  ASSERT_EQ(d().ReadRecord(&root, &id, 0, read.get(), &selection, nullptr, nullptr), PB_OK);
  EXPECT_EQ(std::memcmp(read.get(), again[0].record.get(), sizeof(tagRecordDataFile)), 0);
  EXPECT_EQ(Field(*again[0].record, qarnoe::kFieldAnniv1), "19900305");
  EXPECT_EQ(std::string(again[0].record->CATEGORY), "work");
  EXPECT_EQ(again[0].selection, SEL_UNTAGGED);
  EXPECT_EQ(selection, SEL_UNTAGGED);
  EXPECT_EQ(records[0].selection, SEL_TAGGED) << "no tag state stored yet";
  EXPECT_TRUE(SameId(again[0].entry, plain));

  // The differences: dates of any year, notes cut to the field.
  const tagRecordDataFile& e = *again[1].record;
  EXPECT_EQ(Field(e, qarnoe::kFieldAnniv1), "17000102");
  EXPECT_EQ(Field(e, qarnoe::kFieldAnniv2), "20500607");
  // The cut at 253 falls within the 260 a's, so no b is left.
  EXPECT_EQ(Field(e, qarnoe::kFieldNotes), n300.substr(0, 253));
  EXPECT_EQ(Field(e, qarnoe::kFieldSurname), "Jean Paul");
  EXPECT_EQ(Field(e, qarnoe::kFieldName), "Martin");
  EXPECT_NE(std::string(e.LASTMODIF), "");
  EXPECT_TRUE(SameId(again[1].entry, odd));
}

TEST_F(EnumRecordsTest, CountsThatAskForMoreThanThereIs) {
  for (int i = 0; i < 3; ++i) AddNamedContact("G" + std::to_string(i), "S");
  LONG rc = PB_ERROR;
  EXPECT_EQ(Enumerate(0xFFFFFFFFu, RootFolder(), &rc).size(), 3u);
  EXPECT_EQ(rc, PB_OK);
  // The count does not cap what is delivered: asking for 1 still gives 3 contacts.
  EXPECT_EQ(Enumerate(1, RootFolder(), &rc).size(), 3u) << "every contact of a read batch";
  EXPECT_TRUE(Enumerate(5, AddList("empty"), &rc).empty());
  EXPECT_EQ(rc, PB_OK);
}

TEST_F(EnumRecordsTest, RefusedArguments) {
  _PB_ENTRY_ID root = RootFolder();
  RecordWalk walk;
  EXPECT_EQ(d().EnumRecords(5, nullptr, &Collect, reinterpret_cast<LONG_PTR>(&walk)), PB_ERROR);
  EXPECT_EQ(d().EnumRecords(5, &root, nullptr, 0), PB_ERROR);
  // The bytes are still the root's, so it is the length that is refused.
  root.cb = 257;
  EXPECT_EQ(d().EnumRecords(5, &root, &Collect, reinterpret_cast<LONG_PTR>(&walk)), PB_ERROR);
  _PB_ENTRY_ID garbage{};
  garbage.cb = 8;
  std::memset(garbage.ab, 0xEE, 8);
  EXPECT_EQ(d().EnumRecords(5, &garbage, &Collect, reinterpret_cast<LONG_PTR>(&walk)), PB_ERROR);
  // The refused calls that were given this walk never reached the callback.
  EXPECT_TRUE(walk.records.empty());
}

using PreOE5EnumRecords = PreOE5DriverBook;

TEST_F(PreOE5EnumRecords, EveryContactIsDeliveredAsTagged) {
  AddNamedContact("Jean", "Martin");
  RecordWalk walk;
  _PB_ENTRY_ID root = RootFolder();
  ASSERT_EQ(d().EnumRecords(1, &root, &Collect, reinterpret_cast<LONG_PTR>(&walk)), PB_OK);
  ASSERT_EQ(walk.records.size(), 1u);
  // No tag state is set in this test, and the contact counts as tagged.
  EXPECT_EQ(walk.records[0].selection, SEL_TAGGED);
}

}  // namespace
}  // namespace qarn::test
