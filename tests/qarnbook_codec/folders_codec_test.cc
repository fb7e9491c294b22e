// Folders in files: group cards both ways, the CSV folders column, and Outlook's column names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/qarnbook_codec/codec_test_support.h"
#include "tools/qarnbook/codec/codec.h"

namespace qarnbook::codec {
namespace {

using Paths = std::vector<std::vector<std::string>>;

// Wraps property lines into one card. The body must end each of its lines with CRLF, or END:VCARD
// would run into the last property.
std::string Card(const std::string& body) { return "BEGIN:VCARD\r\n" + body + "END:VCARD\r\n"; }

TEST(GroupCards, EachFormOtherProgramsWriteIsAGroupWithItsMembers) {
  struct Case {
    const char* name;
    std::string card;
    // Expected results; an empty uid stands for a card that has no UID line.
    std::string group_name, uid;
    std::vector<std::string> members;
  };
  // The forms differ in the property that marks a group, in letter case, in where the name comes
  // from (FN, or the first part of N) and in escaping: "A\, B\; C" must read as "A, B; C".
  const Case cases[] = {
      {"4.0", Card("VERSION:4.0\r\nKIND:group\r\nFN:Climbing\r\nUID:urn:uuid:g1\r\n"
                   "MEMBER:urn:uuid:a\r\nMEMBER:urn:uuid:b\r\n"),
       "Climbing", "urn:uuid:g1", {"urn:uuid:a", "urn:uuid:b"}},
      {"3.0 as iCloud writes it",
       Card("VERSION:3.0\r\nUID:G2\r\nN:Staff\r\nFN:Staff\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
            "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:C\r\n"),
       "Staff", "G2", {"urn:uuid:C"}},
      {"lowercase kind, a name from N only",
       Card("VERSION:4.0\r\nkind:Group\r\nN:Team;;;;\r\nmember:urn:uuid:x\r\n"), "Team", "",
       {"urn:uuid:x"}},
      {"escaped name, no members", Card("VERSION:4.0\r\nKIND:group\r\nFN:A\\, B\\; C\r\n"),
       "A, B; C", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ordinary contact follows each group, to show that the group ends at its own END line and
    // does not swallow the next card. In the first case its UID is also a member of the group, yet
    // the members stay plain strings and the contact stays a contact.
    const ParseResult r = ParseVCard(c.card + Card("VERSION:4.0\r\nFN:Jo Doe\r\nUID:urn:uuid:a\r\n"));
    ASSERT_EQ(r.contacts.size(), 1u) << "the contact after the group is read" << Reasons(r.report);
    EXPECT_EQ(r.contacts[0].uid, "urn:uuid:a");
    ASSERT_EQ(r.report.groups.size(), 1u) << Reasons(r.report);
    const GroupCard& g = r.report.groups[0];
    EXPECT_EQ(g.name, c.group_name);
    EXPECT_EQ(g.uid, c.uid);
    // Members keep their order and their letter case, as "urn:uuid:C" shows.
    EXPECT_EQ(g.members, c.members);
    // The group is reported at the line of its BEGIN, here the first of the text.
    EXPECT_EQ(g.line, 1);
    EXPECT_TRUE(r.report.skipped.empty()) << Reasons(r.report);
  }
}

TEST(GroupCards, AGroupWithoutANameIsReportedNotLost) {
  const ParseResult r = ParseVCard(Card("VERSION:4.0\r\nKIND:group\r\nMEMBER:urn:uuid:a\r\n"));
  EXPECT_TRUE(r.report.groups.empty());
  // The card turns up in exactly one place: it is no group, but one skipped entry that states the
  // reason.
  ASSERT_EQ(r.report.skipped.size(), 1u);
  EXPECT_NE(r.report.skipped[0].reason.find("group without a name"), std::string::npos)
      << Reasons(r.report);
}

TEST(GroupCards, OurGroupCardsReadBackInBothVersions) {
  GroupCard g;
  g.uid = "urn:uuid:0d8e0550-4ae6-8627-b1cb-90524a47b162";
  // Comma, semicolon and backslash all have a meaning in vCard text. The backslash at the very end
  // would swallow what follows it if it were written without an escape.
  g.name = "Friends, old; and new\\";
  g.members = {"urn:uuid:0c8e0550-4ae6-8627-b1cb-90524a47b16a",
               "urn:uuid:0c8e0550-4ae6-8627-b1cb-90524a47b169"};
  g.folder_kind = 3;
  for (VCardVersion version : {VCardVersion::k40, VCardVersion::k30}) {
    SCOPED_TRACE(version == VCardVersion::k40 ? "4.0" : "3.0");
    std::string out;
    AppendGroupCard(g, version, &out);
    const ParseResult r = ParseVCard(out);
    EXPECT_TRUE(r.contacts.empty());
    ASSERT_EQ(r.report.groups.size(), 1u) << out << Reasons(r.report);
    const GroupCard& back = r.report.groups[0];
    EXPECT_EQ(back.name, g.name);
    // The two versions may spell the UID differently, so only its key has to agree. The members
    // are compared as exact strings.
    EXPECT_EQ(UidKey(back.uid), UidKey(g.uid)) << out;
    EXPECT_EQ(back.members, g.members);
    EXPECT_EQ(back.folder_kind, 3);
    EXPECT_TRUE(r.report.ignored.empty()) << "nothing of a group card is dropped";
  }
}

TEST(GroupCards, UidKeyMatchesTheFormsOfOneUid) {
  EXPECT_EQ(UidKey("urn:uuid:60EA9405-3E1F"), UidKey("60ea9405-3e1f"));
  // The key drops outer spaces and the urn:uuid: prefix in any letter case, and puts the rest in
  // lower case.
  EXPECT_EQ(UidKey(" URN:UUID:AbC "), "abc");
  EXPECT_NE(UidKey("urn:uuid:a"), UidKey("urn:uuid:b"));
}

TEST(FolderColumn, PathsWithEveryCharacterThatSeparatesReadBack) {
  // The empty list must come back as no paths, not as one empty path. In the fourth case the names
  // hold the slash between names, the semicolon between paths and the backslash, so the writer has
  // to escape all three.
  const Paths cases[] = {
      {},
      {{"Friends"}},
      {{"Friends", "Climbing"}, {"Work"}},
      {{"a/b", "c;d", "e\\f"}, {"g"}},
      {{"Ünïcødé 名前"}},
  };
  for (const Paths& paths : cases) {
    const std::string text = FolderColumn(paths);
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseFolderColumn(text), paths);
  }
  // The semicolons give "", "", "Friends//Climbing" and "". The empty paths go, and so does the
  // empty name between the two slashes, which leaves one path of two names.
  EXPECT_EQ(ParseFolderColumn(";;Friends//Climbing;"), (Paths{{"Friends", "Climbing"}}))
      << "empty names and paths are dropped";
}

// A contact with a value in every field that a CSV file can carry back as it was.
Contact EveryField() {
  Contact c;
  // Comma, quote and semicolon in the value test the quoting. The keyword in front makes each
  // value different, so two swapped columns cannot go unnoticed.
  for (int n = 0; n < kFieldCount; ++n) c[n] = std::string(FieldKeyword(n)) + " v,a\"l;ue";
  c[kAddressO] = "1 Main St\nBuilding B";
  c[kNotes] = "line one\nline two, \"quoted\"";
  // The filler would not do for dates and categories, because the Outlook layout rewrites both:
  // dates as 3/21/1980, and categories with semicolons between them.
  c[kAnniv1] = "19800321";
  c[kAnniv2] = "20011109";
  c[kCategory] = "One,Two words";
  c[kLastModif] = "2026/12/22, 17:09:13";
  c.folders = {{"Friends", "Climbing"}, {"Work; old"}};
  return c;
}

TEST(CsvLayouts, EachLayoutReadsBackFieldForFieldWithItsFolders) {
  const Contact c = EveryField();
  struct Case { const char* name; CsvLayout layout; const char* first_header; };
  const Case cases[] = {{"Outlook's names", {CsvColumns::kOutlook, true}, "Title,First Name,"},
                        {"keywords", {CsvColumns::kKeywords, true}, "TITLE,SURNAME,"},
                        {"keywords, no folders", {CsvColumns::kKeywords, false}, "TITLE,"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string out;
    AppendCsvHeader(k.layout, &out);
    AppendCsvRow(c, k.layout, &out);
    // The row is written twice and the second copy is the one checked, so the first row must also
    // end where it should.
    AppendCsvRow(c, k.layout, &out);
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(out.rfind(k.first_header, 0), 0u) << out.substr(0, 200);
    const ParseResult back = ParseCsv(out);
    EXPECT_TRUE(back.report.skipped.empty()) << Reasons(back.report);
    EXPECT_TRUE(back.report.ignored.empty()) << "every column is read";
    ASSERT_EQ(back.contacts.size(), 2u) << Reasons(back.report);
    for (int n = 0; n < kFieldCount; ++n) {
      EXPECT_EQ(back.contacts[1][n], c[n]) << FieldKeyword(n);
    }
    // Without a folders column there is nowhere to carry the paths, so an empty list is the right
    // result there.
    EXPECT_EQ(back.contacts[1].folders, k.layout.folders ? c.folders : Paths{});
  }
}

TEST(CsvLayouts, OutlooksLayoutWritesItsOwnFormsOfDatesAndCategories) {
  Contact c;
  c[kSurname] = "Jo";
  c[kAnniv1] = "19800321";
  c[kCategory] = "One,Two";
  std::string out;
  AppendCsvHeader({CsvColumns::kOutlook, true}, &out);
  AppendCsvRow(c, {CsvColumns::kOutlook, true}, &out);
  // 19800321 becomes month, day and year without leading zeros. The commas on both sides show that
  // the value is written without quotes.
  EXPECT_NE(out.find(",3/21/1980,"), std::string::npos) << out;
  EXPECT_NE(out.find("\"One;Two\""), std::string::npos) << out;
  // Every header is one the reader knows, so no column is reported as unknown.
  const std::string header = out.substr(0, out.find("\r\n"));
  size_t start = 0;
  // Splits at each comma, which works as long as no header name holds one. Unlike the field
  // values, an empty name is checked as well, so each column needs a header the reader knows.
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    if (comma == std::string::npos) comma = header.size();
    const std::string name = header.substr(start, comma - start);
    EXPECT_TRUE(IsKnownCsvHeader(name)) << name;
    start = comma + 1;
  }
}

}  // namespace
}  // namespace qarnbook::codec
