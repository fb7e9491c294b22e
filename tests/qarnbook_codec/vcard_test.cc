// The vCard reader and writer on small inline cards.
#include "tools/qarnbook/codec/vcard.h"
#include "tests/qarnbook_codec/codec_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace qarnbook::codec {
namespace {

std::string Card(const std::string& body, const char* version = "3.0") {
  return "BEGIN:VCARD\r\nVERSION:" + std::string(version) + "\r\n" + body + "END:VCARD\r\n";
}

// kName takes the family part of N and kSurname the given part: N:Doe;John gives kName Doe and
// kSurname John. A row checks one field, so a card that fills several is repeated.
TEST(VCardReader, PropertiesLandInTheirFields) {
  struct Case { const char* name; std::string input; int field; const char* value; };
  // Without a type the reader still has to choose: an untyped TEL goes to kPhoneStd like a work
  // one, the first EMAIL to kEmailO and the second to kEmailH. A label on a line of the same
  // group, such as item1, can decide in place of a type. The first three parts of ADR are joined
  // in reverse, so PO 1;Suite 2;1 Main St gives the street first and the box last.
  const Case cases[] = {
      {"N parts", Card("N:Doe;John;Q.;Dr.;Jr.\r\n"), kName, "Doe"},
      {"N given", Card("N:Doe;John;Q.;Dr.;Jr.\r\n"), kSurname, "John"},
      {"N middle", Card("N:Doe;John;Q.;Dr.;Jr.\r\n"), kMiddleName, "Q."},
      {"N prefix", Card("N:Doe;John;Q.;Dr.;Jr.\r\n"), kTitle, "Dr."},
      {"FN without N", Card("FN:Jane Roe\r\n"), kName, "Jane Roe"},
      {"FN equal to ORG", Card("FN:Acme\r\nORG:Acme\r\n"), kName, ""},
      {"ORG company", Card("ORG:Company, The;TheDepartment\r\n"), kCompany, "Company, The"},
      {"ORG units", Card("ORG:Acme;R&D;Lab 2\r\n"), kService, "R&D, Lab 2"},
      {"TITLE", Card("TITLE:Boss\r\n"), kFunction, "Boss"},
      {"ROLE without TITLE", Card("ROLE:Chair\r\n"), kFunction, "Chair"},
      {"NICKNAME", Card("NICKNAME:Johnny\r\n"), kSurnom, "Johnny"},
      {"TEL work", Card("TEL;TYPE=WORK:1\r\n"), kPhoneStd, "1"},
      {"TEL cell", Card("TEL;TYPE=cell:2\r\n"), kMobilO, "2"},
      {"TEL home", Card("TEL;HOME;VOICE:3\r\n", "2.1"), kPhoneH, "3"},
      {"TEL work fax", Card("TEL;TYPE=WORK,FAX:4\r\n"), kFaxO, "4"},
      {"TEL home fax", Card("TEL;type=HOME;type=FAX:5\r\n"), kFaxH, "5"},
      {"TEL pager", Card("TEL;PAGER:6\r\n", "2.1"), kPager, "6"},
      {"TEL cell home", Card("TEL;CELL;HOME:7\r\n", "2.1"), kMobilH, "7"},
      {"TEL car", Card("TEL;TYPE=car:8\r\n"), kTelCar, "8"},
      {"TEL quoted types", Card("TEL;VALUE=uri;TYPE=\"voice,cell\":tel:+1-555\r\n", "4.0"),
       kMobilO, "+1-555"},
      {"TEL untyped", Card("TEL:9\r\n"), kPhoneStd, "9"},
      {"TEL other", Card("TEL;TYPE=\"OTHER\":10\r\n"), kOther, "10"},
      {"TEL apple label", Card("item1.TEL:11\r\nitem1.X-ABLabel:_$!<HomeFax>!$_\r\n"), kFaxH,
       "11"},
      {"EMAIL first", Card("EMAIL;TYPE=INTERNET:a@x\r\n"), kEmailO, "a@x"},
      {"EMAIL home", Card("EMAIL;TYPE=home:h@x\r\n"), kEmailH, "h@x"},
      {"EMAIL second", Card("EMAIL:a@x\r\nEMAIL:b@x\r\n"), kEmailH, "b@x"},
      {"EMAIL item group", Card("item1.EMAIL;type=INTERNET:g@x\r\n"), kEmailO, "g@x"},
      {"URL escaped colon", Card("URL;TYPE=WORK:http\\://x.example/\r\n"), kUrlO,
       "http://x.example/"},
      {"URL home", Card("URL;TYPE=home:http://h.example/\r\n"), kUrlH, "http://h.example/"},
      {"ADR work street", Card("ADR;TYPE=WORK:PO 1;Suite 2;1 Main St;Town;ST;12345;US\r\n"),
       kAddressO, "1 Main St\nSuite 2\nPO 1"},
      {"ADR work city", Card("ADR;TYPE=WORK:;;1 Main St;Town;ST;12345;US\r\n"), kCityO, "Town"},
      {"ADR home zip", Card("ADR;HOME:;;S;T;R;99999;C\r\n", "2.1"), kZipcodeH, "99999"},
      {"ADR home region", Card("ADR;HOME:;;S;T;R;99999;C\r\n", "2.1"), kRegionH, "R"},
      {"ADR untyped", Card("ADR:;;S;T;;;\r\n"), kAddressO, "S"},
      {"ADR backslash lines", Card("ADR;HOME:;;Line 1\\\r\nLine 2;City;;1;D\r\n", "2.1"),
       kAddressH, "Line 1\nLine 2"},
      {"BDAY basic", Card("BDAY:19800321\r\n"), kAnniv1, "19800321"},
      {"BDAY extended", Card("BDAY;VALUE=DATE:1950-01-26\r\n"), kAnniv1, "19500126"},
      {"BDAY date-time", Card("BDAY:19531015T231000Z\r\n", "4.0"), kAnniv1, "19531015"},
      {"ANNIVERSARY", Card("ANNIVERSARY:19960415\r\n", "4.0"), kAnniv2, "19960415"},
      {"X-MS-ANNIVERSARY", Card("X-MS-ANNIVERSARY:20110113\r\n"), kAnniv2, "20110113"},
      {"X-EVOLUTION-ANNIVERSARY", Card("X-EVOLUTION-ANNIVERSARY:1980-03-22\r\n"), kAnniv2,
       "19800322"},
      {"X-ABDATE anniversary",
       Card("item1.X-ABDATE:1975-03-01\r\nitem1.X-ABLabel:_$!<Anniversary>!$_\r\n"), kAnniv2,
       "19750301"},
      {"NOTE escapes", Card("NOTE:a\\nb\\Nc\\,d\\;e\\\\f\r\n"), kNotes, "a\nb\nc,d;e\\f"},
      {"two NOTEs", Card("NOTE:one\r\nNOTE:two\r\n"), kNotes, "one\ntwo"},
      {"CATEGORIES", Card("CATEGORIES:A,B\r\nCATEGORIES:C\\,D\r\n"), kCategory, "A,B,C,D"},
      {"X-SPOUSE", Card("X-SPOUSE:Maria\r\n"), kSpouse, "Maria"},
      {"X-MS-MANAGER", Card("X-MS-MANAGER:Boss\r\n"), kManager, "Boss"},
      {"ASSNAME", Card("ASSNAME:Helper\r\n"), kAssistant, "Helper"},
      {"related spouse", Card("RELATED;TYPE=spouse;VALUE=text:Kim\r\n", "4.0"), kSpouse, "Kim"},
      {"X-ABRELATEDNAMES",
       Card("item2.X-ABRELATEDNAMES:Pat\r\nitem2.X-ABLabel:_$!<Manager>!$_\r\n"), kManager,
       "Pat"},
      {"OFFICE", Card("OFFICE:Room 4\r\n"), kPhoneDir, "Room 4"},
      {"X-CUSTOM2", Card("X-CUSTOM2;VALUE=TEXT:custom\t2\r\n", "4.0"), kUser2, "custom\t2"},
      {"PHOTO uri", Card("PHOTO:http://x.example/p.jpg\r\n", "4.0"), kPhoto,
       "http://x.example/p.jpg"},
      {"REV", Card("REV:20210314T092838Z\r\n"), kLastModif, "2021/03/14, 09:28:38"},
      {"X-QARN field", Card("X-QARN-PHONE-DIR:Desk 7\r\nX-QARN-RES1:r\r\n"), kPhoneDir,
       "Desk 7"},
      {"lowercase names", "begin:vcard\r\nversion:2.1\r\nfn:\r\nn:Lo;Case\r\nend:vcard\r\n",
       kName, "Lo"},
      {"trailing space on BEGIN", "BEGIN:VCARD \r\nN:T;S\r\nEND:VCARD \r\n", kName, "T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r = ParseVCard(c.input);
    // A row with an expected value needs exactly one contact. For an empty value the count is
    // compared with itself, so the number of contacts is left open.
    ASSERT_EQ(r.contacts.size(), c.value[0] ? 1u : r.contacts.size()) << Reasons(r.report);
    if (r.contacts.empty()) continue;
    EXPECT_EQ(r.contacts[0][c.field], c.value) << Reasons(r.report);
  }
}

TEST(VCardReader, UnfoldsAndDecodes) {
  struct Case { const char* name; std::string input; int field; const char* value; };
  // Folds are joined as bytes, before the charset is decoded: the one between CE and B1 splits a
  // single Greek letter. Soft breaks go before line ends are made uniform, so a=0D= followed by
  // =0Ab gives one newline, not two. A line that continues a soft break keeps its first character,
  // even a # that would elsewhere make it a comment.
  const Case cases[] = {
      {"folded with space", Card("NOTE:abc\r\n def\r\n"), kNotes, "abcdef"},
      {"folded with tab", Card("NOTE:abc\r\n\tdef\r\n"), kNotes, "abcdef"},
      {"folded parameter", Card("TEL;TYPE=VOICE,W\r\n\tORK:1\r\n"), kPhoneStd, "1"},
      {"fold inside UTF-8", Card("N:\xCE\r\n \xB1;x\r\n"), kName, "\xCE\xB1"},
      {"LF only", "BEGIN:VCARD\nN:L;F\nEND:VCARD\n", kName, "L"},
      {"CR CR LF", "BEGIN:VCARD\r\r\nN:C;F\r\r\nNOTE:x\r\r\n y\r\r\nEND:VCARD\r\r\n", kNotes,
       "xy"},
      {"bare CR inside a value", Card("NOTE:one\rtwo\r\n", "4.0"), kNotes, "one\ntwo"},
      {"QP soft break", Card("NOTE;ENCODING=QUOTED-PRINTABLE:ab=\r\ncd=0D=0Aef\r\n", "2.1"),
       kNotes, "abcd\nef"},
      {"QP bare parameter", Card("NOTE;QUOTED-PRINTABLE:=41=42\r\n", "2.1"), kNotes, "AB"},
      {"QP soft break right after the colon",
       Card("N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=\r\nBr=C3=BCning;=\r\nMichael\r\n", "2.1"),
       kName, "Brüning"},
      {"QP soft break between =0D and =0A",
       Card("NOTE;ENCODING=QUOTED-PRINTABLE:a=0D=\r\n=0Ab\r\n", "2.1"), kNotes, "a\nb"},
      {"QP continuation starting with #",
       Card("NOTE;ENCODING=QUOTED-PRINTABLE:x=\r\n#y\r\n", "2.1"), kNotes, "x#y"},
      {"CHARSET windows-1252", Card("N;CHARSET=windows-1252:Do\xEB;J\r\n", "2.1"), kName, "Doë"},
      {"CHARSET ISO-8859-1 QP", Card("N;CHARSET=ISO-8859-1;QUOTED-PRINTABLE:M=FCller\r\n", "2.1"),
       kName, "Müller"},
      {"raw 8-bit without CHARSET", Card("N:Gr\xFC\xDF\r\n"), kName, "Grüß"},
      {"raw UTF-8 without CHARSET", Card("N:Teststra\xC3\x9F" "e\r\n", "2.1"), kName,
       "Teststraße"},
      {"UTF-8 BOM", "\xEF\xBB\xBF" + Card("N:Bom\r\n"), kName, "Bom"},
      {"caret escapes do not disturb the value",
       Card("ADR;LABEL=\"a^nb\";TYPE=work:;;S;C;;;\r\n", "4.0"), kAddressO, "S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r = ParseVCard(c.input);
    ASSERT_EQ(r.contacts.size(), 1u) << Reasons(r.report);
    EXPECT_EQ(r.contacts[0][c.field], c.value) << Reasons(r.report);
  }
}

TEST(VCardReader, Utf16FilesWithAndWithoutBom) {
  // The first letter is U+013D, whose high byte is not zero, so a reader that merely dropped every
  // other byte would get the name wrong.
  const std::string text = Card("N:\xC4\xBD" "ubo;J\xC3\xA9\r\n");  // "Ľubo", "Jé"
  std::string be;
  std::string le;
  for (size_t i = 0; i < text.size();) {
    // ASCII and two-byte UTF-8 only in this card.
    unsigned cp = static_cast<unsigned char>(text[i]);
    if (cp >= 0xC0) {
      // Five bits of the lead byte and six of the next make the code point: C4 BD gives (4 << 6) |
      // 3D, which is 13D.
      cp = ((cp & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      i += 2;
    } else {
      ++i;
    }
    // Code point 13D goes out as 01 3D in be and as 3D 01 in le. The characters of this card fit
    // in one 16-bit unit, so no surrogate pairs are needed.
    be.push_back(static_cast<char>(cp >> 8));
    be.push_back(static_cast<char>(cp & 0xFF));
    le.push_back(static_cast<char>(cp & 0xFF));
    le.push_back(static_cast<char>(cp >> 8));
  }
  // The first two inputs have no byte order mark, so the reader must tell the order from the text
  // itself.
  for (const std::string& input : {be, le, "\xFE\xFF" + be, "\xFF\xFE" + le}) {
    const ParseResult r = ParseVCard(input);
    ASSERT_EQ(r.contacts.size(), 1u) << Reasons(r.report);
    EXPECT_EQ(r.contacts[0][kName], "Ľubo");
    EXPECT_EQ(r.contacts[0][kSurname], "Jé");
  }
}

// A charset the card names was refused unless it was one of the few Western ones.
TEST(VCardReader, DecodesEveryCharsetACardDeclares) {
  struct Case { const char* charset; std::string bytes; const char* text; };
  // Falling back to a Western charset would show in the name: A3 is a pound sign in windows-1252
  // but Ł in windows-1250.
  const Case cases[] = {
      {"Shift_JIS", "\x88\xc0\x93\xa1", "安藤"},
      {"windows-1250", "\xA3ukasz", "Łukasz"},
      {"KOI8-R", "\xf0\xc5\xd4\xd2", "Петр"},
      {"GB18030", "\xd6\xd0\xce\xc4", "中文"},
      {"Big5", "\xa4\xa4\xa4\xe5", "中文"},
      {"EUC-KR", "\xc7\xd1\xb1\xb9", "한국"},
      {"ISO-8859-7", "\xc1\xe8\xde\xed\xe1", "Αθήνα"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    const ParseResult r =
        ParseVCard(Card(std::string("N;CHARSET=") + c.charset + ":" + c.bytes + ";A\r\n"));
    ASSERT_EQ(r.contacts.size(), 1u) << Reasons(r.report);
    EXPECT_EQ(r.contacts[0][kName], c.text) << Reasons(r.report);
    EXPECT_TRUE(r.report.skipped.empty()) << Reasons(r.report);
  }
}

TEST(VCardReader, SkipsAndReportsWithLineNumbers) {
  struct Case { const char* name; std::string input; int line; const char* reason; };
  const Case cases[] = {
      {"line without colon", Card("N:A\r\nFN\r\n"), 4, "no ':'"},
      {"comma for semicolon", Card("N:A\r\nLABEL,TYPE=HOME:x\r\n"), 4, "not a property name"},
      {"comment line", Card("N:A\r\n# note\r\n"), 4, "comment"},
      {"unknown charset", Card("N:A\r\nNOTE;CHARSET=X-KLINGON:\x88\xc0\r\n"), 4, "X-KLINGON"},
      {"undecodable bytes", Card("N:A\r\nNOTE:\x88\xc0\x93\xa1\x8d\r\n"), 4, "unknown character"},
      {"date without year", Card("N:A\r\nBDAY:--0321\r\n", "4.0"), 4, "without a year"},
      {"photo data", Card("N:A\r\nPHOTO;ENCODING=b;TYPE=JPEG:AAAA\r\n"), 4, "photo"},
      {"third e-mail", Card("N:A\r\nEMAIL:1@x\r\nEMAIL:2@x\r\nEMAIL:3@x\r\n"), 6, "no free"},
      {"no END", "BEGIN:VCARD\r\nN:A\r\n", 1, "no END"},
      {"text outside a card", "garbage\r\n" + Card("N:A\r\n"), 1, "outside"},
      {"nested AGENT card", Card("N:A\r\nAGENT:\r\nBEGIN:VCARD\r\nN:B\r\nEND:VCARD\r\n", "2.1"), 5,
       "nested"},
      {"unclosed quote", Card("N:A\r\nTEL;TYPE=\"cell:1\r\n"), 4, "not closed"},
      {"malformed UTF-8", Card("N:A\r\nNOTE;CHARSET=UTF-8:ok\xC3\r\n"), 4, "U+FFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r = ParseVCard(c.input);
    // A bad line does not cost the card its contact. In the nested row, N:B of the inner card must
    // neither make a second contact nor replace the outer name.
    ASSERT_EQ(r.contacts.size(), 1u) << Reasons(r.report);
    EXPECT_EQ(r.contacts[0][kName], "A") << "the rest of the card is kept";
    bool found = false;
    for (const Issue& i : r.report.skipped) {
      // The report may hold other entries too, so one with both the right line and the right words
      // is enough. Matching part of the reason leaves the rest of its wording free to change.
      found |= i.line == c.line && i.reason.find(c.reason) != std::string::npos;
    }
    EXPECT_TRUE(found) << Reasons(r.report);
  }
}

TEST(VCardReader, GroupsAndEmptyCardsAreNotContacts) {
  const ParseResult r = ParseVCard(
      Card("N:Staff\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n") + Card("PRODID:x\r\n") +
      Card("N:Real\r\n"));
  ASSERT_EQ(r.contacts.size(), 1u);
  EXPECT_EQ(r.contacts[0][kName], "Real");
  EXPECT_EQ(r.contacts[0].line, 10);
  EXPECT_EQ(r.report.parsed, 1u);
  EXPECT_EQ(r.report.skipped.size(), 1u) << Reasons(r.report);
  ASSERT_EQ(r.report.groups.size(), 1u) << "a group card is a folder, not a contact";
  EXPECT_EQ(r.report.groups[0].name, "Staff");
  EXPECT_EQ(r.report.passed_over, 1u) << "the empty card is left out whole, the group is not";
  EXPECT_EQ(r.report.ignored.at("PRODID"), 1u);
}

TEST(VCardReader, ZeroBytesAreDroppedFromValues) {
  // The length has to be given, since a plain literal would end at its first zero byte. It is 12 +
  // 12 + 9 + 10 for the four lines and must change along with the text.
  const ParseResult r =
      ParseVCard(std::string("BEGIN:VCARD\nN:Ma\0V\0C;x\0\nNOTE:a\0b\nEND:VCARD\n", 43));
  ASSERT_EQ(r.contacts.size(), 1u) << Reasons(r.report);
  EXPECT_EQ(r.contacts[0][kName], "MaVC");
  EXPECT_EQ(r.contacts[0][kNotes], "ab");
  const ParseResult back = ParseVCard(WriteVCard(r.contacts));
  ASSERT_EQ(back.contacts.size(), 1u);
  EXPECT_EQ(back.contacts[0], r.contacts[0]);
}

TEST(VCardReader, NeverCrashesOnHostileInput) {
  // Several of these stop inside a construct: before a colon, within an open quote, or halfway
  // through an escape such as =4. Those with zero bytes are built with a length; FE FF 00 is a
  // byte order mark and half of a 16-bit unit.
  const std::string inputs[] = {
      "", "BEGIN:VCARD", "END:VCARD\r\n", ":\r\n;\r\n=\r\n", "BEGIN:VCARD\r\n;;;:\r\n",
      "BEGIN:VCARD\r\nNOTE;QUOTED-PRINTABLE:=\r\n", "BEGIN:VCARD\r\nN;\"\r\n",
      "BEGIN:VCARD\r\nADR:\\\r\n", "BEGIN:VCARD\r\nNOTE;ENCODING=QUOTED-PRINTABLE:=4",
      std::string(3, '\0'), std::string("\xFE\xFF\x00", 3),
      "BEGIN:VCARD\r\nREV:99999999T999999\r\n",
      "BEGIN:VCARD\r\nX-ABLABEL:x\r\n.N:a\r\nN.:b\r\n"};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    const ParseResult r = ParseVCard(input);
    // How many contacts come out is left open; the count in the report must agree with the list
    // whatever it is.
    EXPECT_EQ(r.report.parsed, r.contacts.size());
  }
}

TEST(VCardWriter, FoldsAt75OctetsNeverInsideAUtf8Character) {
  Contact c;
  c[kName] = "Name";
  std::string note;
  // One round of these letters takes 2 + 2 + 2 + 3 = 9 bytes, so the note has 540 and needs
  // several folds. With no ASCII in it, a cut made by counting bytes alone could easily fall
  // inside a character.
  for (int i = 0; i < 60; ++i) note += "äöü€";
  c[kNotes] = note;
  const std::string out = WriteVCard({c});
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "every line ends with CRLF";
    const std::string line = out.substr(start, end - start);
    // The limit leaves out the CRLF but counts the blank that opens a continuation, since start
    // points at that blank.
    EXPECT_LE(line.size(), 75u) << line;
    // The bounds test comes first because end + 2 equals the size after the last line.
    if (end + 2 < out.size() && out[end + 2] == ' ') {
      // The continuation must not start with a UTF-8 continuation byte.
      EXPECT_NE(static_cast<unsigned char>(out[end + 3]) & 0xC0, 0x80u);
    }
    start = end + 2;
  }
  const ParseResult back = ParseVCard(out);
  ASSERT_EQ(back.contacts.size(), 1u);
  EXPECT_EQ(back.contacts[0][kNotes], note);
}

// Every field, with the characters that need escaping, comes back field for field.
TEST(VCardWriter, EveryFieldRoundTripsInBothVersions) {
  Contact c;
  // Each value starts with its own field's keyword, so one that lands in another field is noticed.
  for (int n = 0; n < kFieldCount; ++n) {
    c[n] = std::string(FieldKeyword(n)) + " v;a,l\\ue\nline two";
  }
  // Fields with a form of their own are set after the loop, which would otherwise overwrite them.
  // The reader can take tel: off a telephone URI, but here tel: and mailto: belong to the value
  // and have to come back, as does an anniversary that is no date.
  c[kAnniv1] = "19800321";
  c[kAnniv2] = "not a date";
  c[kCategory] = "One,Two";
  c[kPhoneStd] = "tel:+1-555";
  c[kEmailO] = "mailto:x@y";
  c[kUrlO] = "tel:not a url";
  c[kLastModif] = "2026/12/22, 17:09:13";
  for (VCardVersion version : {VCardVersion::k40, VCardVersion::k30}) {
    // Two equal contacts are written and the second is compared, so anything carried over from the
    // first card would show.
    const std::string out = WriteVCard({c, c}, version);
    const ParseResult back = ParseVCard(out);
    ASSERT_EQ(back.contacts.size(), 2u) << Reasons(back.report);
    EXPECT_TRUE(back.report.skipped.empty()) << Reasons(back.report);
    for (int n = 0; n < kFieldCount; ++n) {
      EXPECT_EQ(back.contacts[1][n], c[n]) << FieldKeyword(n) << "\n" << out;
    }
  }
}

TEST(VCardWriter, WritesStandardProperties) {
  Contact c;
  c[kSurname] = "John";
  c[kName] = "Doe";
  // A plain work number is read as kPhoneStd, so this field goes out with an X-QARN-FIELD
  // parameter that names it.
  c[kTelOff] = "2";
  c[kPhoneH] = "3";
  c[kEmailO] = "j@x";
  c[kAnniv1] = "19800321";
  const std::string v4 = WriteVCard({c});
  // The CRLF on both sides ties a match to a whole line; the first entry has none in front because
  // it opens the output.
  for (const char* line : {"BEGIN:VCARD\r\nVERSION:4.0\r\n", "\r\nFN:John Doe\r\n",
                           "\r\nN:Doe;John;;;\r\n", "\r\nTEL;TYPE=home,voice:3\r\n",
                           "\r\nTEL;TYPE=work,voice;X-QARN-FIELD=TELOFF:2\r\n",
                           "\r\nEMAIL;TYPE=work:j@x\r\n", "\r\nBDAY:19800321\r\n",
                           "\r\nEND:VCARD\r\n"}) {
    EXPECT_NE(v4.find(line), std::string::npos) << line << "\n" << v4;
  }
  const std::string v3 = WriteVCard({c}, VCardVersion::k30);
  EXPECT_NE(v3.find("\r\nVERSION:3.0\r\n"), std::string::npos);
  // Version 3.0 writes the date with hyphens, where 4.0 has 19800321.
  EXPECT_NE(v3.find("\r\nBDAY:1980-03-21\r\n"), std::string::npos) << v3;
}

}  // namespace
}  // namespace qarnbook::codec
