// Real files: our own small fixture set, and every contact file other programs wrote that the
// shared fixtures hold. Each parses or is reported line by line, and what the fields hold
// survives export and import again, in vCard 4.0, vCard 3.0 and CSV, and through the host
// record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tools/qarnbook/codec/charset.h"
#include "tools/qarnbook/codec/codec.h"
#include "tests/qarnbook_codec/codec_test_support.h"

namespace qarnbook::codec {
namespace {

namespace fs = std::filesystem;

// Gives one KEYWORD=value line for each field that holds something, for failure messages. Empty
// fields are left out, so a contact with only a name prints a single line. A value with line
// breaks in it prints over several lines.
std::string Describe(const Contact& c) {
  std::string s;
  for (int n = 0; n < kFieldCount; ++n) {
    if (!c[n].empty()) s += std::string(FieldKeyword(n)) + "=" + c[n] + "\n";
  }
  return s;
}

// Export and import again in every format: the same contacts, nothing skipped.
std::string OutlookCsv(const std::vector<Contact>& contacts) {
  // The flag is the layout's folders switch. Header and rows must be written with the same layout,
  // or the values would stand under the wrong headers.
  const CsvLayout layout{CsvColumns::kOutlook, true};
  std::string out;
  AppendCsvHeader(layout, &out);
  for (const Contact& c : contacts) AppendCsvRow(c, layout, &out);
  return out;
}

// Writes the contacts in four forms, reads each text back and compares field by field. Each text
// goes straight to its own parser, so format detection plays no part here. Only the fields are
// compared, not the UID, the folders or the line number. An empty list is a valid input: each
// written text must then read back as no contacts and nothing skipped, which matters for files
// that give only groups.
void ExpectRoundTrips(const std::vector<Contact>& contacts) {
  struct Format { const char* name; std::string text; bool csv; };
  const Format formats[] = {{"vCard 4.0", WriteVCard(contacts, VCardVersion::k40), false},
                            {"vCard 3.0", WriteVCard(contacts, VCardVersion::k30), false},
                            {"CSV", WriteCsv(contacts), true},
                            {"CSV, Outlook's columns", OutlookCsv(contacts), true}};
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    const ParseResult back = f.csv ? ParseCsv(f.text) : ParseVCard(f.text);
    // The text is our own output, so even one skipped entry means that writer and reader disagree.
    EXPECT_TRUE(back.report.skipped.empty()) << Reasons(back.report);
    // The sizes must match before the loop below indexes both lists. A failed ASSERT leaves only
    // this helper: the formats still to come go unchecked, but the calling test runs on.
    ASSERT_EQ(back.contacts.size(), contacts.size()) << Reasons(back.report);
    for (size_t k = 0; k < contacts.size(); ++k) {
      for (int n = 0; n < kFieldCount; ++n) {
        // Contacts are matched by position, so a format that changed their order would fail here
        // too.
        EXPECT_EQ(back.contacts[k][n], contacts[k][n])
            << FieldKeyword(n) << " of contact " << k << "\n" << Describe(contacts[k]);
      }
    }
  }
}

// What the host record can hold (Windows-1252, cut to length) is the same after the record
// has gone out as a vCard and come back.
void ExpectRecordRoundTrips(const std::vector<Contact>& contacts) {
  // The first conversion may lose data; what it kept becomes the baseline. That baseline then has
  // to come through a vCard and a second conversion unchanged.
  for (const Contact& c : contacts) {
    tagRecordDataFile first;
    std::string first_notes;
    // kSubstitute lets a contact through whose characters the record cannot hold, such as Ōkubo,
    // which the plain call in OwnVCardFixture refuses. The result is not looked at, because losses
    // at this step are expected.
    ToRecord(c, &first, &first_notes, Unrepresentable::kSubstitute);
    const Contact stored = FromRecord(first, first_notes.c_str());
    const ParseResult back = ParseVCard(WriteVCard({stored}));
    ASSERT_EQ(back.contacts.size(), 1u) << Reasons(back.report);
    tagRecordDataFile second;
    std::string second_notes;
    // No substitution this time: all the text has already been through a record once, so the
    // conversion must succeed as it is.
    const RecordResult r = ToRecord(back.contacts[0], &second, &second_notes);
    EXPECT_TRUE(r.ok);
    // memcmp takes in each byte of the record, also padding and what follows the end of a short
    // text. ToRecord therefore has to fill the whole structure the same way both times; equal
    // visible values are not enough.
    EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0) << Describe(stored);
    // The notes travel beside the record, not inside it, so the comparison above does not cover
    // them.
    EXPECT_EQ(first_notes, second_notes);
  }
}

// The header table covers every header a program wrote, whether a field receives it or not.
void ExpectEveryHeaderKnown(const std::string& bytes) {
  Charset charset;
  std::string decoded = FileToUtf8(bytes, &charset);
  // For this charset the conversion to UTF-8 is a separate step after FileToUtf8. Without it a
  // header with umlauts would be looked up as raw Windows-1252 bytes.
  if (charset == Charset::kWindows1252) decoded = Windows1252ToUtf8(decoded);
  // Takes the text up to the first CR or LF, or all of it if there is none. A quoted header with a
  // line break inside would be cut here.
  const std::string header = decoded.substr(0, decoded.find_first_of("\r\n"));
  // One comma anywhere in the header line makes the comma the separator, otherwise it is the
  // semicolon. A header with a single column has neither and is then taken whole as one name.
  const char separator = header.find(',') == std::string::npos ? ';' : ',';
  size_t start = 0;
  // The loop also runs with start equal to the size, which is the empty name after a trailing
  // separator. For "a,b," it sees "a", "b" and "", then start becomes 5 and the loop ends. An
  // empty header line makes one pass and checks nothing.
  while (start <= header.size()) {
    size_t end = header.find(separator, start);
    if (end == std::string::npos) end = header.size();
    std::string name = header.substr(start, end - start);
    // Strips one pair of enclosing quotes. The size test keeps a lone quote, which is both front
    // and back, from being taken for a pair. A separator inside quotes would still split the name,
    // as the search above does not look at quotes.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    // Columns without a name, also those written as "", have nothing to look up.
    if (!name.empty()) {
      EXPECT_TRUE(IsKnownCsvHeader(name)) << "header \"" << name << "\"";
    }
    start = end + 1;
  }
}

// Checks the values of the three contacts, then which lines were reported, then the round trips,
// and last that a name outside Windows-1252 is refused.
TEST(CodecFixtures, OwnVCardFixture) {
  const ParseResult r = ParseVCard(ReadFile(fs::path(QARN_CODEC_FIXTURES) / "contacts.vcf"));
  // Fatal, because the cases below index contacts 0 to 2.
  ASSERT_EQ(r.contacts.size(), 3u) << Reasons(r.report);
  struct Case { size_t contact; int field; const char* value; };
  // kName holds the family name and kSurname the given name, as in Brüning and Jörg. Dates are
  // stored as year, month and day without separators. An empty expected value, as for the birthday
  // of contact 2, means that the field must stay empty and not receive a partial date.
  const Case cases[] = {
      {0, kSurname, "Jörg"},
      {0, kName, "Brüning"},
      {0, kMiddleName, "Peter"},
      {0, kTitle, "Dr."},
      {0, kCompany, "Qarn Werke GmbH"},
      {0, kService, "Entwicklung"},
      {0, kFunction, "Leiter der Abteilung für sehr lange Titel, die über die Zeilenlänge "
                     "hinausgehen"},
      {0, kPhoneStd, "+49 30 1234567"},
      {0, kMobilO, "+49 170 7654321"},
      {0, kPhoneH, "+49 30 7654321"},
      {0, kFaxO, "+49 30 1234568"},
      {0, kPager, "+49 30 999"},
      {0, kEmailO, "joerg.bruening@qarn.example"},
      {0, kEmailH, "joerg@home.example"},
      {0, kAddressO, "Hauptstraße 1"},
      {0, kCityO, "Berlin"},
      {0, kAddressH, "Gartenweg 7\nHinterhaus"},
      {0, kRegionH, "Brandenburg"},
      {0, kUrlO, "http://www.qarn.example/"},
      {0, kAnniv1, "19800321"},
      {0, kNotes, "Erste Zeile\nZweite Zeile mit Komma, und Semikolon; und Backslash\\."},
      {0, kCategory, "Kunden,VIP"},
      {1, kName, "Müller"},
      {1, kSurname, "Anna"},
      {1, kPhoneH, "030 111"},
      {1, kPhoneStd, "030 222"},
      {1, kMobilO, "0170 333"},
      {1, kFaxH, "030 444"},
      {1, kEmailO, "anna@work.example"},
      {1, kEmailH, "anna@home.example"},
      {1, kAnniv1, "19750812"},
      {1, kAnniv2, "20010615"},
      {1, kSpouse, "Bernd"},
      {1, kNotes, "Zeile eins\nZeile zwei, sehr lang und deshalb mit einem weichen "
                  "Umbruch\nZeile drei"},
      {2, kName, "Ōkubo"},
      {2, kSurname, "Zoë"},
      {2, kEmailH, "zoe@example.org"},
      {2, kMobilO, "+81-3-1234-5678"},
      {2, kAnniv1, ""},
      {2, kSurnom, "Zo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FieldKeyword(c.field)) + " of contact " + std::to_string(c.contact));
    EXPECT_EQ(r.contacts[c.contact][c.field], c.value);
  }
  // Skipped: the third e-mail of Anna, Zoë's birthday without a year, the malformed line.
  std::multimap<int, std::string> skipped;
  // A multimap keeps two issues on the same line apart. A total of 3 with exactly one at each of
  // the three lines leaves no room for a further or a doubled report.
  for (const Issue& i : r.report.skipped) skipped.emplace(i.line, i.reason);
  EXPECT_EQ(skipped.size(), 3u) << Reasons(r.report);
  EXPECT_EQ(skipped.count(32), 1u) << Reasons(r.report);
  EXPECT_EQ(skipped.count(47), 1u) << Reasons(r.report);
  EXPECT_EQ(skipped.count(49), 1u) << Reasons(r.report);
  ExpectRoundTrips(r.contacts);
  ExpectRecordRoundTrips(r.contacts);

  // Ōkubo cannot be stored as it is: the import refuses it naming the field.
  tagRecordDataFile record;
  // Called without kSubstitute, so a character the record cannot hold is an error. Ō is not in
  // Windows-1252 while the ë of Zoë is, so the family name is the first field complained about. A
  // null pointer for the notes is accepted here.
  const RecordResult refused = ToRecord(r.contacts[2], &record, nullptr);
  EXPECT_FALSE(refused.ok);
  // Fatal, since the next line reads the first issue.
  ASSERT_FALSE(refused.issues.empty());
  EXPECT_EQ(refused.issues[0].subject, "NAME");
}

TEST(CodecFixtures, OwnCsvFixture) {
  const ParseResult r = ParseCsv(ReadFile(fs::path(QARN_CODEC_FIXTURES) / "contacts.csv"));
  ASSERT_EQ(r.contacts.size(), 4u) << Reasons(r.report);
  struct Case { size_t contact; int field; const char* value; };
  // The values cover what quoting has to protect: a comma in the company, and a line break,
  // doubled quotes and a comma in the notes. Contact 2 has a company but no name and still counts
  // as a contact.
  const Case cases[] = {
      {0, kSurname, "Jörg"},
      {0, kName, "Brüning"},
      {0, kEmailO, "joerg@work.example"},
      {0, kEmailH, "joerg@home.example"},
      {0, kPhoneStd, "030 1"},
      {0, kPhoneH, "030 2"},
      {0, kMobilO, "0170 3"},
      {0, kAddressH, "Gartenweg 7, Hinterhaus"},
      {0, kCityH, "Potsdam"},
      {0, kCompany, "Qarn, Werke & Söhne"},
      {0, kAnniv1, "19800321"},
      {0, kNotes, "Zeile eins\nZeile zwei mit \"Zitat\", und Komma"},
      {1, kName, "Müller"},
      {1, kEmailO, "anna@example.org"},
      {2, kCompany, "Nur Firma GmbH"},
      {2, kName, ""},
      {3, kName, "Lang"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FieldKeyword(c.field)) + " of contact " + std::to_string(c.contact));
    EXPECT_EQ(r.contacts[c.contact][c.field], c.value);
  }
  EXPECT_EQ(r.contacts[1].line, 4) << "the first row spans two lines";
  ASSERT_EQ(r.report.skipped.size(), 1u) << Reasons(r.report);
  EXPECT_EQ(r.report.skipped[0].line, 6);
  ExpectRoundTrips(r.contacts);
  ExpectRecordRoundTrips(r.contacts);
}

// What each shared file must give: at least this many contacts, and a few values checked.
struct FileCase {
  // Must equal the file name in the shared directory exactly, as the test looks cases up by it.
  const char* file;
  // A lower bound, not an exact count. With 0 the test asks instead for at least one skipped entry
  // or one group.
  size_t contacts;
  std::vector<std::pair<int, const char*>> first;  // fields of the first contact
};

// The list is built on the first call and lives until the program ends. The test below keeps
// pointers to its elements, so it must stay one static object returned by reference.
const std::vector<FileCase>& SharedCases() {
  // A file added to the shared directory needs an entry here, and an entry needs its file; the
  // test fails either way. An empty value list leaves the count, the report and the round trips to
  // be checked.
  static const std::vector<FileCase> cases = {
      {"aosp-v21-adr-backslash-continuation.vcf", 1,
       {{kName, "bogus"}, {kAddressH, "Grindelberg 999"}, {kAnniv1, "20081203"}}},
      {"aosp-v21-comment-lines-qp-soft-break.vcf", 1, {}},
      {"aosp-v21-shiftjis-nec-phone-types-multi.vcf", 3, {}},
      {"aosp-v21-shiftjis-qp-address.vcf", 1, {{kName, "安藤"}, {kSurname, "ロイド1"}}},
      {"aosp-v21-windows-mobile-65-anniversary.vcf", 1, {{kAnniv2, "20091010"}}},
      {"aosp-v40-japanese-sort-as.vcf", 1, {}},
      {"becky-v30-qp-note-multi.vcf", 2, {}},
      {"eds-evolution-v21-label-qp-bare.vcf", 1, {}},
      {"eds-evolution-v21-utf8-qp-cjk.vcf", 1, {}},
      {"eds-malformed-folding-escapes.vcf", 1,
       {{kName, "Ralf Engels"}, {kPhoneStd, "+1-919-676-9515"}, {kFaxO, "+1-919-676-9564"},
        {kEmailO, "Frank_Dawson@Lotus.com"}, {kEmailH, "semicolon;@points.net"},
        {kAddressH, "Evil backslash \\ way"}}},
      {"eds-nokia-v21-utf8-qp-soft-breaks.vcf", 1,
       {{kName, "Brüning"}, {kSurname, "Michael"}, {kMobilO, "+491622433834"},
        {kMobilH, "017623384942"}, {kAddressH, "Münsterplatz 21"}, {kCityH, "Ulm"},
        {kRegionH, "Baden-Württemberg"}, {kZipcodeH, "89073"}, {kAnniv1, "19781229"}}},
      {"ezvcard-android-qp-utf8-multi-photo.vcf", 4, {}},
      {"ezvcard-evolution-v30-categories.vcf", 1,
       {{kCategory, "VIP"}, {kAnniv1, "19800322"}, {kAnniv2, "19800322"}, {kSpouse, "Maria"}}},
      {"ezvcard-fullcontact-v40.vcf", 1, {{kAnniv1, "20160801"}, {kCategory, "Tag"}}},
      {"ezvcard-gmail-anniversary-folded-note.vcf", 1,
       {{kAnniv1, "19800322"}, {kAnniv2, "19750301"}}},
      {"ezvcard-gmail-many-types-custom-labels.vcf", 1, {{kAnniv1, "19120623"}}},
      {"ezvcard-nextcloud-v40-label-param.vcf", 1,
       {{kName, "Dummy"}, {kMobilO, "+49 1234 56789"}, {kPhoneStd, "+49 9876 54321"},
        {kEmailH, "dummy.dummy@dummy.com"}}},
      {"ezvcard-outlook-photo-ol-design.vcf", 1,
       {{kAnniv1, "19800322"}, {kAnniv2, "20110113"}}},
      {"ezvcard-outlook2003-qp-note-x509-key.vcf", 1,
       {{kCompany, "Company, The"}, {kService, "TheDepartment"}, {kAnniv1, "19800321"}}},
      {"ical4j-lowercase-version-last.vcf", 1, {}},
      {"ical4j-macaddressbook-latin1-multi-categories.vcf", 30,
       {{kCategory, "Demo,Nepomuk(SAP)"}}},
      {"ical4j-outlook-trailing-space-begin-end.vcf", 1, {}},
      {"ical4j-outlook2003-qp-8bit-polish.vcf", 1, {{kAnniv1, "19800118"}}},
      {"ical4j-version4-bare-item-group.vcf", 1, {}},
      {"kcontacts-kaddressbook-v40-full.vcf", 1,
       {{kAnniv1, "19531015"}, {kAnniv2, "19960415"}, {kCategory, "FICTION,LITERATURE"}}},
      {"kcontacts-owncloud-v30-fold-inside-utf8.vcf", 1, {}},
      {"kcontacts-v21-qp-all-encoded-multi.vcf", 5, {}},
      {"kcontacts-ximian-fn-without-colon.vcf", 1, {}},
      {"radicale-cardbook-bday-year-1604.vcf", 1, {{kAnniv1, "16040101"}}},
      {"rcmcarddav-emclient8-impp.vcf", 1, {}},
      {"rcmcarddav-icloud-group-v30.vcf", 0, {}},
      {"rcmcarddav-ios14-impp-quoted-params.vcf", 1, {}},
      {"roundcube-gmail-csv-legacy-multiline.csv", 1,
       {{kSurname, "Firstname"}, {kName, "Lastname"}, {kMiddleName, "Middle"},
        {kTitle, "Prefix"}, {kSurnom, "nick"}, {kAnniv1, "19751212"},
        {kNotes, "note\"note"}, {kCategory, "Test"}}},
      {"roundcube-thebat-v21-qp-8bit-polish.vcf", 1, {}},
      {"roundcube-thunderbird-csv.csv", 1,
       {{kSurname, "Firstname"}, {kName, "Lastname"}, {kSurnom, "Nick"},
        {kEmailO, "test@domain.tld"}, {kEmailH, "next@domain.tld"}, {kPhoneStd, "phone work"},
        {kPhoneH, "phone home"}, {kFaxO, "fax"}, {kPager, "pager"}, {kMobilO, "mobile"},
        {kAddressH, "Priv address"}, {kCityH, "City"}, {kRegionH, "region"},
        {kZipcodeH, "xx-xxx"}, {kCountryH, "USA"}, {kAddressO, "Addr work"},
        {kCityO, "Wcity"}, {kCountryO, "Poland"}, {kFunction, "title"},
        {kService, "department"}, {kCompany, "Organization"}, {kUrlO, "http://page.com"},
        {kUrlH, "http://webpage.tld"}, {kAnniv1, "19701115"}}},
      {"roundcube-v21-charset-windows1252.vcf", 1, {}},
      {"roundcube-v30-utf16be-no-bom.vcf", 1, {}},
      {"thunderbird-csv-quoted-empty-fields.csv", 1,
       {{kCompany, "Acer America"}, {kPhoneStd, "(800) 000-0000"}}},
      {"thunderbird-csv-shift-jis.csv", 1,  // undeclared Shift_JIS: guessed, not misread
       {{kSurname, "権兵衛"}, {kName, "名無し"}, {kEmailO, "名無しの権兵衛@host.invalid"}}},
      {"thunderbird-csv-utf16le-bom.csv", 1,
       {{kSurname, "John"}, {kName, "Doe"}, {kEmailO, "johndoe@host.invalid"}}},
      {"thunderbird-export-csv-embedded-newlines.csv", 2,
       {{kSurname, "contact"}, {kName, "one"}, {kEmailO, "contact1@invalid"}}},
      {"thunderbird-export-v40.vcf", 2, {}},
      {"thunderbird-import-v30-cr-cr-lf.vcf", 1, {}},
      {"thunderbird-legacy-export-v21-lowercase.vcf", 2, {}},
      {"tine20-emclient-v30.vcf", 1, {{kAnniv1, "19500126"}}},
      {"tine20-google-csv-legacy-crlf.csv", 5, {{kSurname, "Ando"}, {kCategory, ""}}},
      {"tine20-ios5-v30-blank-line.vcf", 1, {}},
      {"tine20-malformed-label-latin1.vcf", 1, {}},
      {"tine20-outlook2007-de-csv-replacement-chars.csv", 2, {}},
      {"tine20-outlook2013-de-csv-windows1252.csv", 2, {}},
      {"tine20-semicolon-csv-windows1252.csv", 2,
       {{kSurname, "Peter"}, {kName, "Pan"}, {kEmailO, "peter.pan@ecologic.eu"}}},
      {"tine20-sogo-connector-v30-categories.vcf", 1,
       {{kCategory, "CATEGORY 1,CATEGORY 2"}, {kAnniv1, "19750116"}}},
      {"tine20-telefonbuch-v21-raw-utf8.vcf", 1, {}},
      {"tine20-webdav-collaborator-outlook-agent.vcf", 1,
       {{kAnniv1, "19800809"}, {kAnniv2, "20130816"}, {kSpouse, "partner"},
        {kManager, "boss"}, {kPhoneDir, "office"}}},
  };
  return cases;
}

TEST(CodecFixtures, EverySharedFileImportsOrIsReportedAndRoundTrips) {
  const fs::path dir = QARN_SHARED_CONTACTS;
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no shared contact fixtures at " << dir;
  std::map<std::string, const FileCase*> cases;
  // Points into the static list of SharedCases, so the pointers stay valid for the whole test.
  for (const FileCase& c : SharedCases()) cases[c.file] = &c;
  size_t files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The comparison is case sensitive: a file ending in ".VCF" would be passed over and not
    // counted.
    if (entry.path().extension() != ".vcf" && entry.path().extension() != ".csv") continue;
    SCOPED_TRACE(name);
    ++files;
    // Goes through the general entry point, which gets the file name as well as the bytes, unlike
    // the round trips that name their parser.
    const ParseResult r = ParseContacts(name, ReadFile(entry.path()));
    EXPECT_EQ(r.report.parsed, r.contacts.size());
    for (const Issue& i : r.report.skipped) {
      EXPECT_FALSE(i.reason.empty());
      EXPECT_GE(i.line, 0);
    }
    const auto it = cases.find(name);
    if (it == cases.end()) {
      // Not fatal, so a file without a case still has its headers and round trips checked.
      ADD_FAILURE() << "a shared file without a case: " << name;
    } else {
      EXPECT_GE(r.contacts.size(), it->second->contacts) << Reasons(r.report);
      // At least 0 contacts is true of any result, so the check above proves nothing for such a
      // file. It must show in the report instead, as a group card does, and not vanish silently.
      if (it->second->contacts == 0) {
        EXPECT_FALSE(r.report.skipped.empty() && r.report.groups.empty());
      }
      for (const auto& [field, value] : it->second->first) {
        // Guards the index below. If contacts were expected, the count check above has already
        // failed the test.
        if (r.contacts.empty()) break;
        EXPECT_EQ(r.contacts[0][field], value) << FieldKeyword(field) << "\n"
                                               << Describe(r.contacts[0]) << Reasons(r.report);
      }
    }
    if (entry.path().extension() == ".csv") ExpectEveryHeaderKnown(ReadFile(entry.path()));
    ExpectRoundTrips(r.contacts);
    ExpectRecordRoundTrips(r.contacts);
  }
  // File names in one directory are distinct and a file without a case fails above. Equal numbers
  // then mean that files and cases match one to one.
  EXPECT_EQ(files, SharedCases().size()) << "every case names a file that is there";
}

// Damaged copies of every fixture: the parsers never crash (run this under ASan), and what
// they make of the damage still survives export and import. Seeded; QARN_SEED replays a run.
TEST(CodecFixtures, DamagedFilesNeverCrashAndStillRoundTrip) {
  // Our own fixtures are in the list in any event; the shared ones join only if their directory
  // exists, so this test runs without them too.
  std::vector<fs::path> files = {fs::path(QARN_CODEC_FIXTURES) / "contacts.vcf",
                                 fs::path(QARN_CODEC_FIXTURES) / "contacts.csv"};
  const fs::path shared = QARN_SHARED_CONTACTS;
  if (fs::is_directory(shared)) {
    for (const fs::directory_entry& e : fs::directory_iterator(shared)) {
      if (e.path().extension() == ".vcf" || e.path().extension() == ".csv") {
        files.push_back(e.path());
      }
    }
  }
  // The order of a directory iterator is unspecified, and all files draw from one random sequence.
  // Without sorting, the same seed could damage different files on another machine. A replay also
  // needs the same set of files.
  std::sort(files.begin(), files.end());
  const char* env = std::getenv("QARN_SEED");
  // The fixed default makes plain runs repeatable. strtoul gives 0 for text that is not a number,
  // so a mistyped QARN_SEED runs with seed 0; the line printed next shows the seed in use.
  const unsigned seed = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 20261222u;
  std::cout << "QARN_SEED=" << seed << "\n";
  // The standard fixes the sequence of mt19937 but not the results of its distributions. The code
  // below therefore uses rng() with a remainder, which gives the same choices with each standard
  // library.
  std::mt19937 rng(seed);
  // Pieces with a meaning in these formats: separators, line ends, a fold, card borders, a lone
  // UTF-8 lead byte. The NUL needs the count constructor, because a string built from the literal
  // "\0" would be empty.
  static const std::string kTokens[] = {"=",  "\r", "\n", "\r\n ", ";", ":", ",", "\"",
                                        "\\", "\xC3", std::string(1, '\0'), " ",
                                        "=0D=0A=", "BEGIN:VCARD\r\n", "END:VCARD\r\n",
                                        ";ENCODING=QUOTED-PRINTABLE", ";CHARSET=UTF-16"};
  for (const fs::path& path : files) {
    const std::string original = ReadFile(path);
    for (int round = 0; round < 40; ++round) {
      // Each round starts again from the undamaged file, so damage does not pile up over the 40
      // rounds.
      std::string bytes = original;
      const int edits = 1 + static_cast<int>(rng() % 8);
      // One to eight edits. The loop stops once nothing is left, as the remainder by a size of 0
      // below would be undefined.
      for (int k = 0; k < edits && !bytes.empty(); ++k) {
        const size_t at = rng() % bytes.size();
        switch (rng() % 4) {
          case 0: bytes[at] = static_cast<char>(rng()); break;
          case 1: bytes.insert(at, kTokens[rng() % std::size(kTokens)]); break;
          // Removes 1 to 16 bytes, and erase stops at the end of the text: at position 95 of 100,
          // a count of 16 removes five.
          case 2: bytes.erase(at, 1 + rng() % 16); break;
          // Cuts the file off at this point, as an interrupted copy would. Position 0 leaves it
          // empty, which ends the edits but is still parsed.
          case 3: bytes.resize(at); break;
        }
      }
      SCOPED_TRACE(path.filename().string() + " round " + std::to_string(round));
      // Both parsers get each damaged text whatever the file's type, so the vCard parser also
      // meets CSV and the other way round.
      for (bool csv : {false, true}) {
        const ParseResult r = csv ? ParseCsv(bytes) : ParseVCard(bytes);
        ASSERT_EQ(r.report.parsed, r.contacts.size());
        ExpectRoundTrips(r.contacts);
        // A fatal failure inside ExpectRoundTrips returns only from that helper, so it has to be
        // asked for here. Stopping at the first failure keeps the output to one file and round,
        // with the seed to replay it.
        if (::testing::Test::HasFailure()) {
          FAIL() << "replay with QARN_SEED=" << seed;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qarnbook::codec
