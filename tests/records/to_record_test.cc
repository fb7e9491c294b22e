// The conversion of a contact's values into a host record, on values made here: the property
// list, the mapped fields, dates, the display-name split, the notes buffer, the tag state and
// the fixed fields, and that a conversion that cannot complete writes nothing.
#include "src/records/to_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/wab/unsupported.h"
#include "src/mapping/field_table.h"
#include "tests/support/host/driver_test_peer.h"
#include "tests/support/host/static_driver.h"
#include "tests/support/host/test_host.h"

namespace qarnoe {
namespace {

using qarn::test::DefaultSettings;
using qarn::test::TestHost;

// Identifiers from 0x8000 up are the range MAPI assigns to named properties. They are fixed
// numbers here because no book is open to resolve them.
constexpr ULONG kSelectionTag = PROP_TAG(PT_BOOLEAN, 0x8001);
constexpr ULONG kRingtonesTag = PROP_TAG(PT_STRING8, 0x8002);
constexpr ULONG kCategoryTag = PROP_TAG(PT_STRING8, 0x8003);

// An allocator of the WAB object's shape over malloc, for the property list.
struct MallocWab : qarn::wab::UnsupportedWabObjectMethods<IWABObject> {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, LPVOID*) override { return E_NOINTERFACE; }
  // The object is a member of the fixture and lives as long as each test, so reference counts have
  // no effect on it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  SCODE STDMETHODCALLTYPE AllocateBuffer(ULONG size, LPVOID* buffer) override {
    *buffer = std::malloc(size);
    ++live;
    return *buffer != nullptr ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
  }
  // Refusing linked allocations means the property list has to be built in a single block.
  SCODE STDMETHODCALLTYPE AllocateMore(ULONG, LPVOID, LPVOID*) override { return MAPI_E_NO_SUPPORT; }
  SCODE STDMETHODCALLTYPE FreeBuffer(LPVOID buffer) override {
    std::free(buffer);
    --live;
    return S_OK;
  }
  // Buffers handed out and not yet freed; a test checks that it is back to 0 once its lists have
  // gone out of scope.
  int live = 0;
};

// FILETIME of a UTC calendar time.
FILETIME TimeOf(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return ft;
}

// What GetProps returns for a property list: every value absent (PT_ERROR under the requested
// identifier) until a test gives it one.
class ContactValues {
 public:
  // The requested tags are kept beside the values because an absent value carries PT_ERROR instead
  // of its type. A setter puts the requested tag back, and that is what makes the value present.
  explicit ContactValues(const SPropTagArray* list) {
    for (ULONG i = 0; i < list->cValues; ++i) {
      SPropValue v{};
      v.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(list->aulPropTag[i]));
      v.Value.err = MAPI_E_NOT_FOUND;
      values_.push_back(v);
      tags_.push_back(list->aulPropTag[i]);
    }
  }
  // The tag stored is the one requested, whatever its type, so the caller must pick a position
  // that asks for text. The pointer is taken from the stored copy, not from the argument, which
  // may be a temporary.
  void Text(ULONG position, const std::string& text) {
    texts_.push_back(text);
    values_[position].ulPropTag = tags_[position];
    values_[position].Value.lpszA = texts_.back().data();
  }
  void Time(ULONG position, FILETIME ft) {
    values_[position].ulPropTag = tags_[position];
    values_[position].Value.ft = ft;
  }
  void Bool(ULONG position, unsigned short b) {
    values_[position].ulPropTag = tags_[position];
    values_[position].Value.b = b;
  }
  // The bytes are moved into the member first and the pointer taken afterwards, so the value
  // refers to storage that lives as long as this object.
  void Binary(ULONG position, std::vector<BYTE> bytes) {
    binaries_.push_back(std::move(bytes));
    values_[position].ulPropTag = tags_[position];
    values_[position].Value.bin.cb = static_cast<ULONG>(binaries_.back().size());
    values_[position].Value.bin.lpb = binaries_.back().data();
  }
  const SPropValue* data() const { return values_.data(); }
  ULONG size() const { return static_cast<ULONG>(values_.size()); }

 private:
  std::vector<SPropValue> values_;
  std::vector<ULONG> tags_;
  // A deque does not move its elements on push_back. In a vector, growth would relocate short
  // strings held inside their own objects and leave earlier lpszA pointers dangling. Copying a
  // filled ContactValues would leave the copy pointing into the source.
  std::deque<std::string> texts_;  // stable addresses
  std::deque<std::vector<BYTE>> binaries_;
};

std::string Field(tagRecordDataFile& record, int field) {
  const char* place = GetRecordFieldOffset(&record, field);
  return std::string(place, strnlen(place, FieldLength(field)));
}
// Reads a field by its byte offset instead of its number. The limit on the length keeps a field
// without a terminator from running into its neighbour.
std::string Fixed(tagRecordDataFile& record, size_t offset, size_t length) {
  const char* place = reinterpret_cast<const char*>(&record) + offset;
  return std::string(place, strnlen(place, length));
}

// Positions of the read list (ReadRecord) and of the enumeration list.
constexpr ULONG kReadEntry = 67, kReadObjectType = 68, kReadSelection = 69, kReadDisplay = 70,
                kReadModified = 71, kReadRingtones = 72, kReadCategory = 73;
// Both lists start with the 67 mapped fields, at positions 0 to 66, followed by the identifier at
// 67. The enumeration asks for no object type, so everything after the identifier sits one place
// earlier: the display name is at 69 instead of 70.
constexpr ULONG kEnumEntry = 67, kEnumSelection = 68, kEnumDisplay = 69, kEnumModified = 70,
                kEnumRingtones = 71, kEnumCategory = 72;

class ContactToRecord : public ::testing::Test {
 protected:
  // The plan is made in the body, after the driver member exists, because it is built from the
  // driver's catalogue and mapping.
  ContactToRecord() : host_(DefaultSettings(4)), driver_(qarn::test::MakeStaticDriver()) {
    plan_ = Plan();
  }

  // Builds a plan from the mapping as it stands at the call. A test that changes Mapping() assigns
  // plan_ again before it builds a list or converts.
  ContactReadPlan Plan() {
    return MakeContactReadPlan(DriverTestPeer::catalogue(*driver_),
                               DriverTestPeer::mapping(*driver_), kSelectionTag, kRingtonesTag,
                               kCategoryTag);
  }
  _MAPTABLE& Mapping() { return *DriverTestPeer::mapping(*driver_); }

  // Builds the real property list for the mode and returns one absent value per tag. The list is
  // released on return, which is fine because ContactValues has copied the tags. The result must
  // be converted in the same mode, since the positions after the identifier differ.
  ContactValues Values(ContactConversion mode) {
    WabBuffer<SPropTagArray> list(&wab_);
    EXPECT_EQ(BuildContactTagList(plan_, mode, &wab_, list), S_OK);
    return ContactValues(list.get());
  }

  // Passing {} converts into the fixture's record_ with no other outputs. The struct is taken by
  // value, so filling in the record does not alter the caller's copy.
  bool Convert(ContactConversion mode, const ContactValues& values, ContactRecordOut out) {
    if (out.record == nullptr) out.record = &record_;
    return ConvertContactToRecord(plan_, mode, values.data(), values.size(), out);
  }

  // Declared before the driver, so the host is built first and destroyed last.
  TestHost host_;
  std::unique_ptr<COutlkExprPbFile> driver_;
  MallocWab wab_;
  ContactReadPlan plan_{};
  tagRecordDataFile record_{};
};

TEST_F(ContactToRecord, PropertyListsHoldTheMappedTagsAndTheFixedOnes) {
  Mapping().aMap[34] = 57;    // outside the catalogue: unmapped
  Mapping().aMap[35] = -2;    // likewise
  Mapping().aMap[36] = 4;     // a named row that is blank with the OE5 flag clear
  plan_ = Plan();
  for (ContactConversion mode : {ContactConversion::kRead, ContactConversion::kEnumerate}) {
    const bool read = mode == ContactConversion::kRead;
    SCOPED_TRACE(read ? "read" : "enumerate");
    WabBuffer<SPropTagArray> list(&wab_);
    ASSERT_EQ(BuildContactTagList(plan_, mode, &wab_, list), S_OK);
    // The 67 mapped positions plus seven fixed tags make 74 for a read; without the object type
    // the enumeration has 73.
    ASSERT_EQ(list->cValues, read ? 74u : 73u);
    const ULONG* tag = list->aulPropTag;
    EXPECT_EQ(tag[kFieldTitle], PR_DISPLAY_NAME_PREFIX_A);
    EXPECT_EQ(tag[kFieldSurname], PR_GIVEN_NAME_A);
    EXPECT_EQ(tag[kFieldName], PR_SURNAME_A);
    EXPECT_EQ(tag[kFieldNotes], PR_COMMENT_A);
    EXPECT_EQ(tag[kFieldAnniv1], PR_BIRTHDAY);
    // An unmapped field still takes a place in the list, filled with the display name tag, so that
    // a position below 67 equals the field number.
    for (int unmapped : {34, 35, 36, 48, 49, 50, 66}) EXPECT_EQ(tag[unmapped], PR_DISPLAY_NAME_A);
    EXPECT_EQ(tag[67], PR_ENTRYID);
    const ULONG fixed = read ? 69 : 68;
    if (read) {
      EXPECT_EQ(tag[68], PR_OBJECT_TYPE);
    }
    EXPECT_EQ(tag[fixed], kSelectionTag);
    EXPECT_EQ(tag[fixed + 1], PR_DISPLAY_NAME_A);
    EXPECT_EQ(tag[fixed + 2], PR_LAST_MODIFICATION_TIME);
    EXPECT_EQ(tag[fixed + 3], kRingtonesTag);
    EXPECT_EQ(tag[fixed + 4], kCategoryTag);
  }
  // Each list was released at the end of its round, so no buffer may be left.
  EXPECT_EQ(wab_.live, 0);
}

TEST_F(ContactToRecord, UnresolvedNamedTagsAreNeverAsked) {
  // The OE5 flag clear: the selection tag still PR_DISPLAY_NAME_A, the other two 0.
  plan_ = MakeContactReadPlan(DriverTestPeer::catalogue(*driver_),
                              DriverTestPeer::mapping(*driver_), PR_DISPLAY_NAME_A, 0, 0);
  WabBuffer<SPropTagArray> list(&wab_);
  ASSERT_EQ(BuildContactTagList(plan_, ContactConversion::kRead, &wab_, list), S_OK);
  // A tag of 0 must not reach GetProps, so the positions of unresolved names have to hold
  // something else.
  for (ULONG i = 0; i < list->cValues; ++i) EXPECT_NE(list->aulPropTag[i], 0u) << i;

  // No tag state is stored in that mode: every contact reads as tagged, whatever its display
  // name, in both conversions.
  for (ContactConversion mode : {ContactConversion::kRead, ContactConversion::kEnumerate}) {
    ContactValues values = Values(mode);
    // With the selection tag unresolved, this position asks for the display name and the book
    // answers with text. Reading that value as a boolean would give a tag state that means
    // nothing.
    values.Text(mode == ContactConversion::kRead ? kReadSelection : kEnumSelection, "Jean Martin");
    values.Text(mode == ContactConversion::kRead ? kReadRingtones : kEnumRingtones, "bell");
    values.Text(mode == ContactConversion::kRead ? kReadCategory : kEnumCategory, "work");
    // Starts as the opposite of the expected answer, so a conversion that left it alone would fail
    // the test.
    SELECTION selection = SEL_UNTAGGED;
    tagRecordDataFile record{};
    ContactRecordOut out;
    out.record = &record;
    out.selection = &selection;
    ASSERT_TRUE(Convert(mode, values, out));
    EXPECT_EQ(selection, SEL_TAGGED);
    EXPECT_EQ(Fixed(record, kOffsetRingtones, 254), "");
    EXPECT_EQ(Fixed(record, kOffsetCategory, 254), "");
  }
}

TEST_F(ContactToRecord, DisplayNameSplit) {
  struct Case {
    const char* name;
    const char* given;    // null: absent
    const char* surname;  // null: absent
    const char* display;
    const char* field1;
    const char* field3;
  };
  // The display name is split only if both name parts are absent. With "Martin" stored alone, the
  // first field stays empty although the display name would supply "Jean". A trailing space gives
  // an empty second part.
  const Case cases[] = {
      {"given name and surname", "Jean", "Martin", "Someone Else", "Jean", "Martin"},
      {"split at the last space", nullptr, nullptr, "Jean Paul Martin", "Jean Paul", "Martin"},
      {"one word", nullptr, nullptr, "Odelin", "Odelin", ""},
      {"trailing space", nullptr, nullptr, "Odelin ", "Odelin", ""},
      {"only the surname", nullptr, "Martin", "Jean Martin", "", "Martin"},
      {"only the given name", "Jean", nullptr, "Jean Martin", "Jean", ""},
      {"empty display name", nullptr, nullptr, "", "", ""},
  };
  for (ContactConversion mode : {ContactConversion::kRead, ContactConversion::kEnumerate}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ContactValues values = Values(mode);
      if (c.given) values.Text(kFieldSurname, c.given);
      if (c.surname) values.Text(kFieldName, c.surname);
      // The middle name comes from its own property and must come through whether or not the
      // display name is split.
      values.Text(kFieldMiddleName, "Pierre");
      values.Text(mode == ContactConversion::kRead ? kReadDisplay : kEnumDisplay, c.display);
      tagRecordDataFile record{};
      ContactRecordOut out;
      out.record = &record;
      ASSERT_TRUE(Convert(mode, values, out));
      EXPECT_EQ(Field(record, kFieldSurname), c.field1);
      EXPECT_EQ(Field(record, kFieldName), c.field3);
      EXPECT_EQ(Field(record, kFieldMiddleName), "Pierre");
    }
  }
}

TEST_F(ContactToRecord, SplitPartsAreCutToTheirFields) {
  const std::string first(200, 'a');
  const std::string last(200, 'b');
  ContactValues values = Values(ContactConversion::kRead);
  // The split comes before the cut. Cutting the 401 characters to 127 first would lose the space
  // and the whole second part.
  values.Text(kReadDisplay, first + " " + last);
  ASSERT_TRUE(Convert(ContactConversion::kRead, values, {}));
  EXPECT_EQ(Field(record_, kFieldSurname), first.substr(0, 127));
  EXPECT_EQ(Field(record_, kFieldName), last.substr(0, 127));
}

// A cut that fell inside a character left its first bytes behind: text no program could read.
TEST_F(ContactToRecord, CutsKeepWholeCharactersOfTheActiveCodePage) {
  struct Case { const char* code_page; const char* character; };
  const Case cases[] = {{"65001", "\xC3\xA9"},         {"65001", "\xE6\x97\xA5"},
                        {"65001", "\xF0\x9F\x98\x80"}, {"932", "\x93\xFA"},
                        {"936", "\xD6\xD0"},             {"949", "\xC7\xD1"},
                        {"950", "\xA4\xA4"},             {"1252", "\xE9"}};
  for (const Case& c : cases) {
#if defined(_WIN32)
    // The system's own code page, read once at startup; the registry cannot change it.
    if (std::to_string(GetACP()) != c.code_page) continue;
#endif
    qarn::test::RegistrySettings settings = DefaultSettings(4);
    settings.active_code_page = c.code_page;
    host_.registry().Rewrite(settings);
    // The reload has to follow the rewrite, because the driver goes on using the code page it read
    // last.
    QarnReloadActiveCodePage();
    const std::string character = c.character;
    // Every place the cut can fall in a character.
    for (size_t pad = 0; pad < character.size(); ++pad) {
      SCOPED_TRACE(testing::Message() << c.code_page << ", " << character.size()
                                      << "-byte characters after " << pad << " ASCII");
      // The padding shifts the characters so that the limit falls at a different byte of one each
      // time. 400 bytes is well past the 127 that a field keeps.
      std::string text(pad, 'a');
      while (text.size() < 400) text += character;
      ContactValues values = Values(ContactConversion::kRead);
      values.Text(kFieldCompany, text);
      values.Text(kReadDisplay, text + " " + text);  // split into the two name fields
      record_ = {};
      ASSERT_TRUE(Convert(ContactConversion::kRead, values, {}));
      // The padding plus as many whole characters as fit in 127 bytes; the integer division drops
      // the partial one. With three-byte characters and no padding, 127 / 3 is 42, so 126 bytes
      // are kept and one stays unused. With two bytes of padding, 125 / 3 is 41, so 125 are kept.
      const std::string kept =
          text.substr(0, pad + (127 - pad) / character.size() * character.size());
      EXPECT_EQ(Field(record_, kFieldCompany), kept);
      EXPECT_EQ(Field(record_, kFieldSurname), kept);
      EXPECT_EQ(Field(record_, kFieldName), kept);
    }
  }
  // Puts the default settings back and reloads, so that what runs next does not work under the
  // last code page tried here.
  host_.registry().Rewrite(DefaultSettings(4));
  QarnReloadActiveCodePage();
}

TEST_F(ContactToRecord, SplitIntoFieldsOneAndThreeWhenTheyAreUnmapped) {
  Mapping().aMap[kFieldSurname] = -1;
  Mapping().aMap[kFieldName] = -1;
  plan_ = Plan();
  ContactValues values = Values(ContactConversion::kRead);
  values.Text(kReadDisplay, "Jean Martin");  // the filler at positions 1 and 3 is not a name
  // The filler tag at an unmapped position asks for the display name, so a book returns the full
  // name there. Taking it for a stored name part would put "Jean Martin" into both fields and
  // suppress the split.
  values.Text(kFieldSurname, "Jean Martin");
  values.Text(kFieldName, "Jean Martin");
  ASSERT_TRUE(Convert(ContactConversion::kRead, values, {}));
  EXPECT_EQ(Field(record_, kFieldSurname), "Jean");
  EXPECT_EQ(Field(record_, kFieldName), "Martin");
}

TEST_F(ContactToRecord, DatesInsideAndOutsideTheShownYears) {
  struct Case {
    int year, month, day;
    const char* read;       // ReadRecord
    const char* enumerate;  // EnumRecords
  };
  // The two conversions differ on purpose: a read shows only the years 1752 to 2035 and leaves the
  // others empty, while an enumeration shows the date whatever its year. The rows on each side of
  // both limits pin this down.
  const Case cases[] = {
      {1990, 3, 5, "19900305", "19900305"},  {1752, 1, 1, "17520101", "17520101"},
      {2035, 12, 31, "20351231", "20351231"}, {1751, 12, 31, "", "17511231"},
      {2036, 1, 1, "", "20360101"},          {1601, 1, 1, "", "16010101"},
      {9999, 12, 31, "", "99991231"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    for (ContactConversion mode : {ContactConversion::kRead, ContactConversion::kEnumerate}) {
      ContactValues values = Values(mode);
      // One field gets the last second of the day and the other its first, so a shift of the time
      // in either direction would change one of the two dates.
      values.Time(kFieldAnniv1, TimeOf(c.year, c.month, c.day, 23, 59, 59));
      values.Time(kFieldAnniv2, TimeOf(c.year, c.month, c.day));
      tagRecordDataFile record{};
      ContactRecordOut out;
      out.record = &record;
      ASSERT_TRUE(Convert(mode, values, out));
      const char* expected = mode == ContactConversion::kRead ? c.read : c.enumerate;
      EXPECT_EQ(Field(record, kFieldAnniv1), expected);
      EXPECT_EQ(Field(record, kFieldAnniv2), expected);
    }
  }
}

TEST_F(ContactToRecord, TimesTheCalendarRefusesAreAbsent) {
  const FILETIME refused{0xFFFFFFFFu, 0xFFFFFFFFu};  // the high bit set
  for (ContactConversion mode : {ContactConversion::kRead, ContactConversion::kEnumerate}) {
    ContactValues values = Values(mode);
    values.Time(kFieldAnniv1, refused);
    values.Time(mode == ContactConversion::kRead ? kReadModified : kEnumModified, refused);
    tagRecordDataFile record{};
    // Filled beforehand because the field must be emptied in both modes, including the
    // enumeration, which leaves fields it has no value for as they were.
    std::memset(record.LASTMODIF, 'x', sizeof(record.LASTMODIF));
    ContactRecordOut out;
    out.record = &record;
    ASSERT_TRUE(Convert(mode, values, out));
    EXPECT_EQ(Field(record, kFieldAnniv1), "");
    EXPECT_EQ(Fixed(record, kOffsetLastModif, 48), "");
  }
}

TEST_F(ContactToRecord, DateIntoAShortField) {
  Mapping().aMap[19] = 5;  // EMULATION, four bytes, takes the birthday
  plan_ = Plan();
  for (ContactConversion mode : {ContactConversion::kRead, ContactConversion::kEnumerate}) {
    ContactValues values = Values(mode);
    values.Time(19, TimeOf(1990, 3, 5));
    tagRecordDataFile record{};
    std::memset(&record, 'z', sizeof(record));
    ContactRecordOut out;
    out.record = &record;
    ASSERT_TRUE(Convert(mode, values, out));
    // The date text "19900305" is cut to three characters and a terminator to fit four bytes. The
    // explicit length makes the comparison cover the terminator.
    EXPECT_EQ(std::string(record.EMULATION, 4), std::string("199\0", 4));
    // A read empties PAGER because it has no value, hence the zero byte. The enumeration leaves it
    // alone, so the surviving 'z' shows that the date did not spill into it.
    EXPECT_EQ(record.PAGER[0], mode == ContactConversion::kRead ? '\0' : 'z');
  }
}

TEST_F(ContactToRecord, LastModificationTimeAlwaysWritten) {
  Mapping().aMap[kFieldLastModif] = 0;  // even when the host maps the field elsewhere
  plan_ = Plan();
  for (ContactConversion mode : {ContactConversion::kRead, ContactConversion::kEnumerate}) {
    ContactValues values = Values(mode);
    // The host's mapping puts a text value into the same field. The modification time has to win,
    // so it must be written after the mapped fields.
    values.Text(kFieldLastModif, "Dr");
    values.Time(mode == ContactConversion::kRead ? kReadModified : kEnumModified,
                TimeOf(2024, 3, 5, 7, 8, 9));
    tagRecordDataFile record{};
    ContactRecordOut out;
    out.record = &record;
    ASSERT_TRUE(Convert(mode, values, out));
    EXPECT_EQ(Fixed(record, kOffsetLastModif, 48), "2024/03/05, 07:08:09");
  }

  // None stored: the field is empty, not left with what the record held.
  ContactValues none = Values(ContactConversion::kRead);
  std::strcpy(record_.LASTMODIF, "2000/01/01, 00:00:00");
  ASSERT_TRUE(Convert(ContactConversion::kRead, none, {}));
  EXPECT_EQ(Fixed(record_, kOffsetLastModif, 48), "");
}

TEST_F(ContactToRecord, NotesBufferOnlyWhenTheTextDoesNotFit) {
  const std::string n253(253, 'n');
  const std::string n254(254, 'n');
  const std::string n300 = std::string(150, 'a') + std::string(150, 'b');
  struct Case {
    const char* name;
    ContactConversion mode;
    const std::string* text;
    bool pointer;
    std::string field;
    const std::string* buffer;  // null: none made
  };
  // 253 characters is the most the field holds; one more already goes to the buffer. The buffer is
  // used only when reading with a pointer, and the field is then emptied instead of holding a cut
  // text. The enumeration cuts the text even though a pointer is given.
  const Case cases[] = {
      {"253 with a pointer", ContactConversion::kRead, &n253, true, n253, nullptr},
      {"254 with a pointer", ContactConversion::kRead, &n254, true, "", &n254},
      {"300 with a pointer", ContactConversion::kRead, &n300, true, "", &n300},
      {"300 without a pointer", ContactConversion::kRead, &n300, false, n300.substr(0, 253), nullptr},
      {"300 enumerated", ContactConversion::kEnumerate, &n300, true, n300.substr(0, 253), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContactValues values = Values(c.mode);
    values.Text(kFieldNotes, *c.text);
    tagRecordDataFile record{};
    // The pattern shows that an empty field was emptied by the conversion and did not merely start
    // out that way.
    std::memset(record.NOTES, 'x', sizeof(record.NOTES));
    char sentinel = 0;
    char* notes = &sentinel;
    ContactRecordOut out;
    out.record = &record;
    out.notes = c.pointer ? &notes : nullptr;
    ASSERT_TRUE(Convert(c.mode, values, out));
    EXPECT_EQ(Field(record, kFieldNotes), c.field);
    if (c.buffer != nullptr) {
      // Stops the case before free is given the address of a local variable.
      ASSERT_NE(notes, &sentinel);
      EXPECT_EQ(std::string(notes), *c.buffer);
      std::free(notes);
    } else {
      EXPECT_EQ(notes, &sentinel) << "the pointer is not written";
    }
  }
}

TEST_F(ContactToRecord, SelectionFromTheStoredTagState) {
  struct Case {
    const char* name;
    int stored;  // -1 absent
    SELECTION expected;
  };
  const Case cases[] = {
      {"absent", -1, SEL_TAGGED}, {"TRUE", 1, SEL_TAGGED}, {"FALSE", 0, SEL_UNTAGGED}};
  for (ContactConversion mode : {ContactConversion::kRead, ContactConversion::kEnumerate}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ContactValues values = Values(mode);
      // A stored value of -1 leaves the property as PT_ERROR, the form in which GetProps reports
      // one that does not exist.
      if (c.stored >= 0) {
        values.Bool(mode == ContactConversion::kRead ? kReadSelection : kEnumSelection,
                    static_cast<unsigned short>(c.stored));
      }
      // Starts as the opposite of what is expected, so the result can match only if the conversion
      // wrote it.
      SELECTION selection = c.expected == SEL_TAGGED ? SEL_UNTAGGED : SEL_TAGGED;
      ContactRecordOut out;
      out.selection = &selection;
      ASSERT_TRUE(Convert(mode, values, out));
      EXPECT_EQ(selection, c.expected);
    }
  }
}

TEST_F(ContactToRecord, FieldsEmptiedCutAndLeftAlone) {
  std::memset(&record_, 'x', sizeof(record_));
  ContactValues values = Values(ContactConversion::kRead);
  // The field is 128 bytes with its terminator, so 127 characters remain; the 254-byte field below
  // keeps 253 of its 300.
  values.Text(kFieldCompany, std::string(128, 'c'));       // one character too many
  values.Text(23, std::string(300, 'u'));                   // URL(O), 254 bytes
  values.Text(kFieldTitle, "");                             // present but empty
  values.Text(kReadRingtones, "bell");
  // The value at the object type position must not turn up in the record; text is put there though
  // the property is a number.
  values.Text(kReadObjectType, "unused");
  ASSERT_TRUE(Convert(ContactConversion::kRead, values, {}));

  // No property feeds ALIAS, and unlike the unmapped fields it is not emptied either, so all its
  // bytes keep the pattern.
  EXPECT_EQ(std::string(record_.ALIAS, sizeof(record_.ALIAS)), std::string(24, 'x'));
  EXPECT_EQ(Field(record_, kFieldCompany), std::string(127, 'c'));
  EXPECT_EQ(Field(record_, 23), std::string(253, 'u'));
  EXPECT_EQ(record_.ADDRESS_H[0], '\0') << "mapped and absent: emptied";
  EXPECT_EQ(record_.ADDRESS_H[1], 'x') << "emptying writes the first byte only";
  EXPECT_EQ(Field(record_, kFieldTitle), "");
  EXPECT_EQ(Field(record_, kFieldEmailO), "") << "absent: emptied";
  EXPECT_EQ(Field(record_, 32), "") << "unmapped fields are emptied too";
  EXPECT_EQ(Fixed(record_, kOffsetRingtones, 254), "bell");
  EXPECT_EQ(Fixed(record_, kOffsetCategory, 254), "") << "absent: as the mapped fields left it";

  // Enumerating writes into a zeroed record and touches nothing it has no value for.
  tagRecordDataFile zeroed{};
  ContactValues few = Values(ContactConversion::kEnumerate);
  few.Text(kFieldCompany, "Acme");
  // The fixed fields are cut like the mapped ones: 300 characters into 254 bytes leave 253 and a
  // terminator.
  few.Text(kEnumCategory, std::string(300, 'k'));
  ContactRecordOut out;
  out.record = &zeroed;
  ASSERT_TRUE(Convert(ContactConversion::kEnumerate, few, out));
  EXPECT_EQ(Field(zeroed, kFieldCompany), "Acme");
  EXPECT_EQ(Fixed(zeroed, kOffsetCategory, 254), std::string(253, 'k'));
}

TEST_F(ContactToRecord, IdentifierCopiedWithItsZeroFill) {
  ContactValues values = Values(ContactConversion::kEnumerate);
  values.Binary(kEnumEntry, {1, 2, 3});
  _PB_ENTRY_ID entry;
  // The fill makes leftover bytes visible. Three bytes are stored, and the comparison covers the
  // whole structure, so every byte after them must have been zeroed. Collect in record_walk.h
  // compares identifiers in the same whole-structure way.
  std::memset(&entry, 0xAB, sizeof(entry));
  ContactRecordOut out;
  out.entry = &entry;
  ASSERT_TRUE(Convert(ContactConversion::kEnumerate, values, out));
  _PB_ENTRY_ID expected{};
  expected.cb = 3;
  expected.ab[0] = 1;
  expected.ab[1] = 2;
  expected.ab[2] = 3;
  EXPECT_EQ(std::memcmp(&entry, &expected, sizeof(entry)), 0);
}

TEST_F(ContactToRecord, NothingWrittenWhenTheIdentifierCannotBeGiven) {
  // A size of 0 stands for a contact without an identifier; 257 and 300 are longer than the host's
  // structure can take.
  for (size_t size : {size_t{0}, size_t{257}, size_t{300}}) {
    SCOPED_TRACE(size);
    ContactValues values = Values(ContactConversion::kRead);
    if (size != 0) values.Binary(kReadEntry, std::vector<BYTE>(size, 7));  // 0: absent
    values.Text(kFieldCompany, "Acme");
    // Notes this long would need a buffer. Since the conversion fails, none may be handed out, as
    // the caller has no reason to free one after a failure.
    values.Text(kFieldNotes, std::string(300, 'n'));
    values.Time(kReadModified, TimeOf(2024, 1, 1));
    tagRecordDataFile record;
    std::memset(&record, 'x', sizeof(record));
    const tagRecordDataFile before = record;
    _PB_ENTRY_ID entry;
    std::memset(&entry, 0x5A, sizeof(entry));
    const _PB_ENTRY_ID entry_before = entry;
    SELECTION selection = SEL_UNTAGGED;
    char* notes = nullptr;
    ContactRecordOut out;
    out.record = &record;
    out.entry = &entry;
    out.selection = &selection;
    out.notes = &notes;
    // The identifier has to be checked before the first output is written: the company, the notes
    // and the time are all present and would otherwise already be in the record.
    EXPECT_FALSE(Convert(ContactConversion::kRead, values, out));
    EXPECT_EQ(std::memcmp(&record, &before, sizeof(record)), 0);
    EXPECT_EQ(std::memcmp(&entry, &entry_before, sizeof(entry)), 0);
    EXPECT_EQ(selection, SEL_UNTAGGED);
    EXPECT_EQ(notes, nullptr);
  }
}

TEST_F(ContactToRecord, ShortOrMissingValueArrays) {
  // Fewer values than tags: the missing ones are absent, nothing is read past the end.
  ContactValues values = Values(ContactConversion::kRead);
  values.Text(kFieldTitle, "Dr");
  // Only the first five values are announced, though the array is longer. The identifier at
  // position 67 is then missing as well, which does not matter because no identifier output was
  // asked for.
  ASSERT_TRUE(ConvertContactToRecord(plan_, ContactConversion::kRead, values.data(), 5,
                                     ContactRecordOut{&record_}));
  EXPECT_EQ(Field(record_, kFieldTitle), "Dr");
  // A null array is accepted when the count is 0. Every value is then absent, so the "Dr" left by
  // the call before must be emptied.
  ASSERT_TRUE(ConvertContactToRecord(plan_, ContactConversion::kRead, nullptr, 0,
                                     ContactRecordOut{&record_}));
  EXPECT_EQ(Field(record_, kFieldTitle), "");
}

}  // namespace
}  // namespace qarnoe
