// The CSV reader and writer.
#include "tools/qarnbook/codec/csv.h"
#include "tests/qarnbook_codec/codec_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace qarnbook::codec {
namespace {

// ParseCsv takes the raw bytes of a file, works out character set and separator, matches the
// header to contact fields and returns the contacts with a report of what it left out. The reader
// tests are tables of small files, mostly with one row and one field to look at, and print the
// report's reasons on failure. WriteCsv is tested by reading its output back: its keyword header
// must lead to the same contacts.
TEST(CsvReader, QuotingSeparatorsAndRowEnds) {
  struct Case { const char* name; std::string input; int field; const char* value; };
  // First names go to kSurname and last names to kName, as in the book's own keywords. So "Lee"
  // under NAME beside SURNAME is the family name, while a lone "Name" among another program's
  // columns is a display name and is kept whole. Line breaks inside quotes all become "\n",
  // whether they were CRLF, CR or LF.
  const Case cases[] = {
      {"comma", "First Name,Last Name\r\nAnn,Lee\r\n", kName, "Lee"},
      {"semicolon", "First Name;Last Name;E-Mail\nPeter;Pan;p@x\n", kEmailO, "p@x"},
      {"tab", "First Name\tLast Name\nA\tB\n", kName, "B"},
      {"quoted comma", "Last Name,Company\nLee,\"Acme, Inc.\"\n", kCompany, "Acme, Inc."},
      {"doubled quote", "Last Name,Job Title\nLee,\"\"\"worker\"\"\"\n", kFunction,
       "\"worker\""},
      {"line break in quotes", "Last Name,Notes\r\nLee,\"one\r\ntwo\"\r\n", kNotes,
       "one\ntwo"},
      {"bare LF and CR in quotes", "Last Name,Notes\r\nLee,\"a\nb\rc\"\r\n", kNotes, "a\nb\nc"},
      {"CR row ends", "First Name,Last Name\rAnn,Lee\r", kName, "Lee"},
      {"row shorter than header", "Last Name,Company,Notes\nLee\n", kName, "Lee"},
      {"no final line break", "Last Name\nLee", kName, "Lee"},
      {"quoted header", "\"Nachname\",\"Firma\"\n\"Lee\",\"\"\n", kName, "Lee"},
      {"our keywords", "NAME,surname,E-MAIL(H),PHONE(DIR)\nLee,Ann,a@h,Desk\n", kPhoneDir,
       "Desk"},
      {"keyword NAME is the surname", "NAME,SURNAME\nLee,Ann\n", kSurname, "Ann"},
      {"foreign Name is a display name", "Name,E-mail 1 - Value\nAnn Lee,a@x\n", kName,
       "Ann Lee"},
      {"utf-8 bom", "\xEF\xBB\xBFLast Name\nL\xC3\xA9" "e\n", kName, "Lée"},
      {"windows-1252", "Last Name;Stra\xDF" "e privat\n\xD6zdemir;Hauptstr. 1\n", kAddressH,
       "Hauptstr. 1"},
      {"utf-16le bom", std::string("\xFF\xFEL\0a\0s\0t\0 \0N\0a\0m\0e\0\n\0L\0\xE9\0\n\0", 28),
       kName, "Lé"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader is given no hint of separator or character set; it must find both in the bytes.
    const ParseResult r = ParseCsv(c.input);
    ASSERT_EQ(r.contacts.size(), 1u) << Reasons(r.report);
    EXPECT_EQ(r.contacts[0][c.field], c.value) << Reasons(r.report);
  }
}

TEST(CsvReader, HeadersOfOtherPrograms) {
  struct Case { const char* name; std::string input; int field; const char* value; };
  // Several columns can make one value: 1970, 11 and 5 become 19701105, with the day padded, and
  // two address lines are joined by a line break. In Google's files the Type column picks the
  // field for the Value column beside it, so "Home Fax" leads to kFaxH. Headers whose umlauts were
  // already lost to replacement characters must still be recognised.
  const Case cases[] = {
      {"Thunderbird split birthday",
       "First Name,Birth Year,Birth Month,Birth Day\nA,1970,11,5\n", kAnniv1, "19701105"},
      {"Thunderbird two address lines",
       "Last Name,Home Address,Home Address 2\nL,Street 1,Apt 2\n", kAddressH,
       "Street 1\nApt 2"},
      {"Outlook German umlaut header",
       "\"Nachname\",\"Stra\xC3\x9F" "e gesch\xC3\xA4" "ftlich\"\n\"L\",\"Weg 1\"\n", kAddressO,
       "Weg 1"},
      {"Outlook header with replacement characters",
       "\"Nachname\",\"Stra\xEF\xBF\xBD" "e gesch\xEF\xBF\xBD" "ftlich\"\n\"L\",\"Weg 2\"\n",
       kAddressO, "Weg 2"},
      {"Outlook empty date", "Nachname,Geburtstag\nL,0.0.00\n", kAnniv1, ""},
      {"Outlook German date", "Nachname,Geburtstag\nL,21.3.1980\n", kAnniv1, "19800321"},
      {"Outlook English", "Last Name,Business Phone,Mobile Phone,E-mail 2 Address\nL,1,2,h@x\n",
       kEmailH, "h@x"},
      {"Outlook categories", "Last Name,Categories\nL,A;B\n", kCategory, "A,B"},
      {"Telefon (privat)", "Nachname,Telefon (privat)\nL,030 1\n", kPhoneH, "030 1"},
      {"Google groups", "Name,Group Membership\nA B,* My Contacts ::: Friends\n", kCategory,
       "Friends"},
      {"Google phone type", "Name,Phone 1 - Type,Phone 1 - Value\nA B,Mobile,017 1\n", kMobilO,
       "017 1"},
      {"Google home fax", "Name,Phone 1 - Type,Phone 1 - Value\nA B,Home Fax,030 2\n", kFaxH,
       "030 2"},
      {"Google multiple values",
       "Name,E-mail 1 - Type,E-mail 1 - Value\nA B,* Home,a@x ::: b@x\n", kEmailO, "b@x"},
      {"Google address", "Name,Address 1 - Type,Address 1 - City\nA B,Work,Bonn\n", kCityO,
       "Bonn"},
      {"Google organization",
       "Name,Organization 1 - Name,Organization 1 - Title\nA B,Acme,Boss\n", kFunction, "Boss"},
      {"Google relation", "Name,Relation 1 - Type,Relation 1 - Value\nA B,Spouse,C\n", kSpouse,
       "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r = ParseCsv(c.input);
    ASSERT_EQ(r.contacts.size(), 1u) << Reasons(r.report);
    EXPECT_EQ(r.contacts[0][c.field], c.value) << Reasons(r.report);
  }
}

TEST(CsvReader, ReportsWhatItSkips) {
  struct Case {
    const char* name;
    std::string input;
    size_t contacts;
    int line;
    const char* reason;
  };
  // A value that cannot be used costs only itself: the row with the bad date still gives a
  // contact. No contact comes from a row without any storable value, nor from a file in which no
  // column is known.
  const Case cases[] = {
      {"values beyond the header", "Last Name\nL,extra\n", 1, 2, "beyond the header"},
      {"bad date", "Last Name,Birthday\nL,soon\n", 1, 2, "not a date"},
      {"date without year", "Last Name,Birth Month,Birth Day\nL,3,21\n", 1, 2, "without a year"},
      {"unclosed quote", "Last Name,Notes\nL,\"open\n", 1, 2, "not closed"},
      {"no known header", "foo,bar\n1,2\n", 0, 1, "no column"},
      {"empty row content", "Last Name,Nothing\n,x\n", 0, 2, "nothing the book can store"},
      {"undecodable text", "Last Name,Company\n\x88\xc0\x93\xa1\x8d,Acme\n", 1, 2,
       "unknown character set"},
      {"line numbers count quoted breaks", "Last Name,Notes\nA,\"1\n2\n3\"\nB,x\nC,\"soon\"\n", 3,
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r = ParseCsv(c.input);
    EXPECT_EQ(r.contacts.size(), c.contacts) << Reasons(r.report);
    // The last case has no reason to look for and checks only the number of contacts.
    if (c.reason[0] == '\0') continue;
    bool found = false;
    for (const Issue& i : r.report.skipped) {
      // The line and the reason must be in the same issue; other issues may stand beside it.
      found |= i.line == c.line && i.reason.find(c.reason) != std::string::npos;
    }
    EXPECT_TRUE(found) << Reasons(r.report);
  }
  const ParseResult r = ParseCsv("Last Name,Notes\nA,\"1\n2\n3\"\nB,x\nC,\"soon\"\n");
  ASSERT_EQ(r.contacts.size(), 3u);
  EXPECT_EQ(r.contacts[1].line, 5);
  EXPECT_EQ(r.contacts[2].line, 6);
}

// Values must be UTF-8 without zero bytes, or what is written of them reads back otherwise.
TEST(CsvReader, DamagedUtf8AfterBomIsRepairedAndNulDropped) {
  // The length of 36 carries the text past the zero byte in "B\0x". The byte order mark settles on
  // UTF-8, so the lone 0xE9 is damage and is not read as the Windows-1252 é.
  const ParseResult r = ParseCsv(
      std::string("\xEF\xBB\xBF" "First Name,Notes\r\nA,caf\xE9\r\nB\0x,y\r\n", 36));
  ASSERT_EQ(r.contacts.size(), 2u) << Reasons(r.report);
  EXPECT_EQ(r.contacts[0][kNotes], "caf\xEF\xBF\xBD");
  EXPECT_EQ(r.contacts[1][kSurname], "Bx");
  EXPECT_EQ(r.report.skipped.size(), 1u) << Reasons(r.report);
  // Writing and reading once more must change nothing, which holds only if the first reading left
  // valid UTF-8 without zero bytes.
  const ParseResult back = ParseCsv(WriteCsv(r.contacts));
  ASSERT_EQ(back.contacts.size(), 2u);
  EXPECT_EQ(back.contacts[0], r.contacts[0]);
  EXPECT_EQ(back.contacts[1], r.contacts[1]);
}

TEST(CsvReader, NeverCrashesOnHostileInput) {
  // Among these are quotes that stay open, a header of separators alone, a byte order mark
  // followed by half a character, and a column number too large for 32 bits.
  const std::string inputs[] = {"", "\n\n\n", "\"", "\"\"\"", ",,,,\n,,,", ";", "NAME\n\"",
                                std::string("\xFF\xFE\x00", 3), std::string(5, '\0'),
                                "E-mail 99999999999999 - Value\nx\n", "Phone  - Type\n1\n"};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    const ParseResult r = ParseCsv(input);
    // Beyond coming back at all, the reader must keep its count in step with the contacts it
    // returns.
    EXPECT_EQ(r.report.parsed, r.contacts.size());
  }
}

TEST(CsvWriter, KeywordHeaderAndQuotingRoundTrip) {
  Contact a;
  // A different value in each field shows up any two columns that change places. Field 51, ANNIV1,
  // gets "v51", which is no date; under our own keywords it must come back as it is and without a
  // report.
  for (int n = 0; n < kFieldCount; ++n) a[n] = "v" + std::to_string(n);
  a[kCompany] = "Acme, Inc.";
  a[kFunction] = "\"worker\"";
  a[kNotes] = "line one\nline two; three";
  // The second contact has a single value, so its row is nearly all empty cells, which must read
  // back as empty fields.
  Contact b;
  b[kName] = "Lée";
  const std::string out = WriteCsv({a, b});
  EXPECT_EQ(out.rfind("TITLE,SURNAME,MIDDLENAME,NAME,PHOTO,COMPANY,", 0), 0u) << out;
  // The commas on both sides show that the quotes enclose the whole cell; in the next check the
  // quotes inside the value are doubled as well.
  EXPECT_NE(out.find(",\"Acme, Inc.\","), std::string::npos);
  EXPECT_NE(out.find(",\"\"\"worker\"\"\","), std::string::npos);
  const ParseResult back = ParseCsv(out);
  ASSERT_EQ(back.contacts.size(), 2u) << Reasons(back.report);
  EXPECT_TRUE(back.report.skipped.empty()) << Reasons(back.report);
  EXPECT_EQ(back.contacts[0], a);
  EXPECT_EQ(back.contacts[1], b);
}

}  // namespace
}  // namespace qarnbook::codec
