// The contact model: keywords, the host record conversion, dates, character sets.
#include "tools/qarnbook/codec/contact.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tools/qarnbook/codec/charset.h"

#if QARN_HAVE_ENGINE_FIELD_TABLE
#include "src/mapping/field_table.h"
#endif

namespace qarnbook::codec {
namespace {

// Covers the way of a contact from UTF-8 text to the fixed-size host record and back, and the
// pieces under it. A Contact is indexed by field number, which the keyword lookup yields; ToRecord
// encodes each value as Windows-1252, cuts it to its field and reports the loss as an Issue, and
// FromRecord reverses it. Dates and character sets are tested by themselves, because file readers
// need them before any record exists.
TEST(ContactKeywords, LookupIsCaseInsensitiveAndCoversEveryField) {
  struct Case { const char* keyword; int field; };
  // Blanks around a keyword and its case are ignored, but the rest must match in full: neither the
  // shortened "E-MAIL" nor the longer "NAMEX" finds a field.
  const Case cases[] = {{"NAME", 3},        {"name", 3},        {" Surname ", 1},
                        {"e-mail(o)", 22},  {"E-MAIL(H)", 32},  {"phone(std)", 13},
                        {"CATEGORY", 50},   {"anniv1", 51},     {"RES6", 66},
                        {"ALIAS", -1},      {"", -1},           {"E-MAIL", -1},
                        {"NAMEX", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    EXPECT_EQ(FieldByKeyword(c.keyword), c.field);
  }
  // Lookup must undo FieldKeyword for every number, which also shows that no two fields share a
  // keyword.
  for (int n = 0; n < kFieldCount; ++n) EXPECT_EQ(FieldByKeyword(FieldKeyword(n)), n);
}

#if QARN_HAVE_ENGINE_FIELD_TABLE
// The codecs keep their own copy of the keywords: it must match the driver's table.
TEST(ContactKeywords, MatchTheDriverFieldTable) {
  for (int n = 0; n < kFieldCount; ++n) {
    // The driver's table has one row before the contact fields, so field 0 is row 1.
    const qarnoe::EngineFieldRow& row = qarnoe::kEngineFieldTable[n + 1];
    // A keyword may fill its array with no zero at the end, so its length is bounded by the array;
    // the padding blanks are stripped next.
    std::string keyword(row.keyword, strnlen(row.keyword, sizeof row.keyword));
    while (!keyword.empty() && keyword.back() == ' ') keyword.pop_back();
    EXPECT_EQ(keyword, FieldKeyword(n)) << "field " << n;
    const uint32_t length = row.length;  // a packed member: copied, not bound by reference
    EXPECT_EQ(length, FieldLength(n)) << "field " << n;
  }
}
#endif

TEST(ContactRecord, RoundTripsThroughTheHostRecordInWindows1252) {
  Contact c;
  c[kSurname] = "Jörg";
  c[kName] = "Brüning";
  c[kEmailO] = "j@example.org";
  c[kCategory] = "Kunden,VIP";
  // The dash and the euro sign are in Windows-1252 (0x96 and 0x80) but not in Latin-1, so a mix-up
  // of the two would fail here.
  c[kNotes] = "Zeile eins\nZeile zwei – mit Gedankenstrich €";
  tagRecordDataFile record;
  std::string notes;
  const RecordResult r = ToRecord(c, &record, &notes);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.issues.empty());
  EXPECT_STREQ(record.SURNAME, "J\xF6rg");
  EXPECT_STREQ(record.NAME, "Br\xFCning");
  EXPECT_EQ(notes, "Zeile eins\nZeile zwei \x96 mit Gedankenstrich \x80");
  EXPECT_EQ(FromRecord(record, notes.c_str()), c);
}

TEST(ContactRecord, CutsLongValuesAndReportsThem) {
  Contact c;
  // One value for each case: 300 characters into a field that keeps 253, 127 that fit exactly, 5
  // into one that keeps 3, and notes longer than the NOTES field.
  c[kUrlO] = std::string(300, 'u');
  c[kCompany] = std::string(127, 'c');
  c[kEmulation] = "12345";
  c[kNotes] = std::string(400, 'n');
  c.line = 12;
  tagRecordDataFile record;
  // The fill makes every byte that ToRecord leaves alone visible, so the empty ADDRESS_H and the
  // string ends measured below must have been written by it.
  std::memset(&record, 0x55, sizeof record);
  std::string notes;
  const RecordResult r = ToRecord(c, &record, &notes);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(std::strlen(record.URL_O), 253u);
  EXPECT_EQ(record.ADDRESS_H[0], '\0') << "the next field is untouched";
  EXPECT_EQ(std::strlen(record.COMPANY), 127u);
  EXPECT_STREQ(record.EMULATION, "123");
  // The record gets only the first 253 characters of the notes, yet this is no loss to report, as
  // `notes` carries all 400.
  EXPECT_EQ(std::strlen(record.NOTES), 253u);
  EXPECT_EQ(notes.size(), 400u) << "the notes text holds the whole notes";
  ASSERT_EQ(r.issues.size(), 2u) << "URL(O) and EMULATION were cut, NOTES went whole";
  EXPECT_EQ(r.issues[0].subject, "EMULATION");
  EXPECT_EQ(r.issues[0].line, 12);
  EXPECT_EQ(r.issues[1].subject, "URL(O)");
  EXPECT_NE(r.issues[1].reason.find("253 of 300"), std::string::npos) << r.issues[1].reason;

  // Without a notes text the NOTES field is cut like any other, and says so.
  const RecordResult alone = ToRecord(c, &record, nullptr);
  // The same two cuts, and now NOTES as the third.
  EXPECT_EQ(alone.issues.size(), 3u);
}

TEST(ContactRecord, RefusesCharactersWindows1252CannotHoldNamingTheField) {
  Contact c;
  c[kName] = "Iksiński";
  c[kCityH] = "Kraków";
  tagRecordDataFile record;
  RecordResult r = ToRecord(c, &record, nullptr);
  EXPECT_FALSE(r.ok);
  // Only the ń is refused. The ó of Kraków exists in Windows-1252 as 0xF3, and the refused name
  // does not keep CITY_H from being filled.
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].subject, "NAME");
  EXPECT_NE(r.issues[0].reason.find("ń"), std::string::npos) << r.issues[0].reason;
  EXPECT_STREQ(record.CITY_H, "Krak\xF3w");

  // Substitution puts one "?" for the character and lets the record pass, but the issue is still
  // reported, so the change does not go unnoticed.
  r = ToRecord(c, &record, nullptr, Unrepresentable::kSubstitute);
  EXPECT_TRUE(r.ok);
  EXPECT_STREQ(record.NAME, "Iksi?ski");
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].subject, "NAME");
}

// Under the default mapping the driver drops E-MAIL(H); the import must be able to say so.
TEST(ContactRecord, NamesValuesTheMappingDoesNotKeep) {
  _MAPTABLE mapping;
  for (LONG& entry : mapping.aMap) entry = 3;
  // An entry of -1 marks a field that the mapping does not keep; the 3 set above stands for any
  // that it does.
  for (int field : {kEmailH, kCategory, kRingtones, kLastModif, kManager}) {
    mapping.aMap[field] = -1;
  }
  Contact c;
  c.line = 7;
  c[kName] = "Doe";
  c[kEmailH] = "home@x";
  c[kCategory] = "VIP";
  c[kLastModif] = "2026/12/22, 17:09:13";
  const std::vector<Issue> issues = UnmappedValues(c, mapping);
  // Five fields are unmapped, but RINGTONES and MANAGER are empty here, and CATEGORY and LASTMODIF
  // are left out of the report although they hold values. That leaves E-MAIL(H).
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].subject, "E-MAIL(H)");
  EXPECT_EQ(issues[0].line, 7);
}

TEST(ContactRecord, ReadsUnterminatedFieldsWithinTheirLength) {
  tagRecordDataFile record;
  // With no zero byte anywhere in the record, a reader that trusted the terminator would run from
  // one field into the next.
  std::memset(&record, 'x', sizeof record);
  const Contact c = FromRecord(record, nullptr);
  for (int n = 0; n < kFieldCount; ++n) EXPECT_EQ(c[n].size(), FieldLength(n)) << n;
}

TEST(ContactDates, EveryFormToEightDigits) {
  struct Case { const char* text; const char* date; bool reported; };
  // A time or zone after the date is dropped. Dots mean day first, and 3/21/1980 is read month
  // first. 2000 was a leap year and 1900 was not, so only one of the two 29ths of February is a
  // date.
  const Case cases[] = {
      {"19800321", "19800321", false},          {"1980-03-22", "19800322", false},
      {"19531015T231000Z", "19531015", false},  {"1980-03-22T10:00:00+01:00", "19800322", false},
      {"16040101", "16040101", false},          {"21.3.1980", "19800321", false},
      {"3/21/1980", "19800321", false},         {"2000-02-29", "20000229", false},
      {"0.0.00", "", false},                    {"", "", false},
      {"--0321", "", true},                     {"--03-21", "", true},
      {"1900-02-29", "", true},                 {"1980-13-01", "", true},
      {"yesterday", "", true},                  {"1980", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string date;
    std::string why;
    // False has two meanings: an empty date such as "0.0.00" leaves `why` empty, while text that
    // is no full date gives a reason. Callers must look at `why` to tell them apart.
    EXPECT_EQ(ParseDate(c.text, &date, &why), c.date[0] != '\0');
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(!why.empty(), c.reported) << why;
  }
}

TEST(Charsets, DecodeEveryFileEncoding) {
  struct Case { const char* name; std::string bytes; Charset charset; const char* text; };
  // Strings with zero bytes need their length spelled out, or they would end at the first one.
  // Some literals are split because a following letter such as "e" would be taken into the hex
  // escape. The surrogate pair D83D DE00 makes 0x10000 + 0xF400 + 0x200 = U+1F600.
  const Case cases[] = {
      {"utf-8", "Gr\xC3\xBC\xC3\x9F" "e", Charset::kUtf8, "Grüße"},
      {"utf-8 bom", "\xEF\xBB\xBFok", Charset::kUtf8, "ok"},
      {"utf-16le bom", std::string("\xFF\xFE" "A\0\xFC\0", 6), Charset::kUtf16Le, "Aü"},
      {"utf-16be bom", std::string("\xFE\xFF\0A\0\xFC", 6), Charset::kUtf16Be, "Aü"},
      {"utf-16be no bom", std::string("\0B\0E\0G\0I\0N", 10), Charset::kUtf16Be, "BEGIN"},
      {"utf-16le no bom", std::string("B\0E\0G\0I\0N\0", 10), Charset::kUtf16Le, "BEGIN"},
      {"utf-16 surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), Charset::kUtf16Le,
       "\xF0\x9F\x98\x80"},
      {"windows-1252", "\xD6zdemir \x80", Charset::kWindows1252, "Özdemir €"},
      {"ascii", "plain", Charset::kUtf8, "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Charset detected;
    std::string text = FileToUtf8(c.bytes, &detected);
    // For Windows-1252 FileToUtf8 reports the character set but leaves the bytes as they are, so
    // the caller converts them.
    if (detected == Charset::kWindows1252) text = Windows1252ToUtf8(text);
    EXPECT_EQ(detected, c.charset);
    EXPECT_EQ(text, c.text);
  }
  // Shift_JIS uses bytes that Windows-1252 leaves undefined: left to a guess per value, which
  // reads it as Shift_JIS and says so.
  Charset detected;
  FileToUtf8("\x88\xc0\x93\xa1 \x83\x8d\x83\x43\x83\x68", &detected);
  EXPECT_EQ(detected, Charset::kUnknown);
  std::string out;
  const char* guessed = nullptr;
  EXPECT_TRUE(GuessToUtf8("\x88\xc0\x93\xa1 \x83\x8d\x83\x43\x83\x68", &out, &guessed));
  EXPECT_EQ(out, "安藤 ロイド");
  EXPECT_STREQ(guessed, "Shift_JIS");
  // Shift_JIS is reached only through the guess: asked for by name, even the plain letter "x" is
  // not decoded.
  EXPECT_FALSE(DecodeToUtf8("x", CharsetByName("SHIFT_JIS"), &out));
}

TEST(Charsets, MalformedInputIsReplacedNeverFatal) {
  struct Case { const char* name; std::string bytes; Charset charset; };
  // "\xC0\xAF" is a two-byte spelling of "/", and "\xED\xA0\x80" spells the surrogate D800; UTF-8
  // forbids both although their bit patterns could be decoded.
  const Case cases[] = {{"truncated utf-8", "ab\xC3", Charset::kUtf8},
                        {"overlong", "\xC0\xAF", Charset::kUtf8},
                        {"surrogate in utf-8", "\xED\xA0\x80", Charset::kUtf8},
                        {"lone surrogate", std::string("\x00\xD8", 2), Charset::kUtf16Le},
                        {"odd utf-16 length", std::string("A\0B", 3), Charset::kUtf16Le}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    bool damaged = false;
    // Damage does not make the call fail: it returns true, sets the flag and puts U+FFFD where the
    // bad bytes were.
    EXPECT_TRUE(DecodeToUtf8(c.bytes, c.charset, &out, &damaged));
    EXPECT_TRUE(damaged);
    EXPECT_TRUE(IsValidUtf8(out));
    EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos);
  }
}

TEST(Charsets, Windows1252RoundTripsEveryByte) {
  std::string all;
  // Zero is left out. The bytes to which Windows-1252 gives no character are in, and they must
  // come back unchanged too.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string utf8 = Windows1252ToUtf8(all);
  std::string back;
  std::string bad;
  ASSERT_TRUE(Utf8ToWindows1252(utf8, &back, &bad)) << bad;
  EXPECT_EQ(back, all);
  EXPECT_FALSE(Utf8ToWindows1252("ok \xC5\x81" "odz", &back, &bad));
  // On refusal `bad` holds the offending character itself, whole and in UTF-8, ready for a
  // message.
  EXPECT_EQ(bad, "Ł");
  EXPECT_FALSE(Utf8ToWindows1252("bad \xFF", &back, &bad)) << "malformed UTF-8 is refused too";
}

}  // namespace
}  // namespace qarnbook::codec
