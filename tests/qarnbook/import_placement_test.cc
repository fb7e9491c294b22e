// Where an import puts each value, and what it says of the ones it cannot keep: a value whose
// own field the book does not keep goes to a free field of its kind, in file order, and the
// summary says where; whatever finds no place is named with its line and property. The exit
// status says whether everything came in.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qarnbook/harness.h"

namespace qarnbook_test {
namespace {

std::string Card(const std::string& body) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jane;;;\r\n" + body + "END:VCARD\r\n";
}

// Was: under the default mapping (no E-MAIL(H), MANAGER, TELCAR, TELOFF, ...) such values were
// dropped without a word, so that a contact with only a home e-mail arrived with none.
TEST_F(Qarnbook, ValuesWithoutAFieldOfTheirTypeArePlacedOrNamed) {
  struct Case {
    const char* name;
    const char* file;      // a file name in the test's folder: its extension picks the reader
    std::string contents;
    std::vector<std::string> said;     // fragments of the summary
    std::vector<std::string> stored;   // fragments of `show '#1' --format json`
  };
  const Case cases[] = {
      {"a home e-mail alone lands in the work field",
       "home.vcf", Card("EMAIL;TYPE=HOME:jane@home.example\r\n"),
       {"placed in another field 1:",
        "line 4, EMAIL: stored in E-MAIL(O): the book keeps no E-MAIL(H) (\"jane@home.example\")"},
       {"\"E-MAIL(O)\": \"jane@home.example\""}},
      {"the first e-mail of the file takes the one field, the next is named",
       "two.vcf",
       Card("EMAIL;TYPE=HOME:first@home.example\r\nEMAIL;TYPE=WORK:second@work.example\r\n"),
       {"line 5, EMAIL: not imported: no free field left for another e-mail address "
        "(\"second@work.example\")"},
       {"\"E-MAIL(O)\": \"first@home.example\""}},
      {"a car phone goes to a voice field",
       "car.vcf", Card("TEL;TYPE=CAR:+1 555 0100\r\n"),
       {"line 4, TEL: stored in PHONE(STD): the book keeps no TELCAR (\"+1 555 0100\")"},
       {"\"PHONE(STD)\": \"+1 555 0100\""}},
      {"more work phones than the kept work fields: on to a voice field",
       "phones.vcf",
       Card("TEL;TYPE=WORK:+1 555 0101\r\nTEL;TYPE=WORK:+1 555 0102\r\n"
            "TEL;TYPE=WORK:+1 555 0103\r\n"),
       {"line 6, TEL: stored in PHONE(H): the fields of its type are taken (\"+1 555 0103\")"},
       {"\"PHONE(STD)\": \"+1 555 0101\"", "\"OTHER\": \"+1 555 0102\"",
        "\"PHONE(H)\": \"+1 555 0103\""}},
      {"a kind the book has no field for is named with its line",
       "manager.vcf", Card("X-MANAGER:The Boss\r\nEMAIL:jane@work.example\r\n"),
       {"line 4, X-MANAGER: not imported: the book keeps no MANAGER", "\"The Boss\""},
       {"\"E-MAIL(O)\": \"jane@work.example\""}},
      {"a second home address lands in the work fields, a third is named",
       "address.vcf", Card("ADR;TYPE=HOME:;;1 Main St;Springfield;;12345;USA\r\n"
                           "ADR;TYPE=HOME:;;2 Side St;Shelbyville;;54321;USA\r\n"
                           "ADR;TYPE=HOME:;;3 Far St;Capital City;;99999;USA\r\n"),
       {"line 5, ADR: a home address stored in the work address fields",
        "line 6, ADR: not imported: no free address fields left for another address"},
       {"\"CITY(H)\": \"Springfield\"", "\"CITY(O)\": \"Shelbyville\""}},
      {"a column of our own export for a field the book does not keep",
       "keywords.csv", "NAME,SURNAME,E-MAIL(H),TELCAR\r\nDoe,Jane,jane@home.example,+1 555 0100\r\n",
       {"line 2, E-MAIL(H): stored in E-MAIL(O): the book keeps no E-MAIL(H)",
        "line 2, TELCAR: stored in PHONE(STD): the book keeps no TELCAR"},
       {"\"E-MAIL(O)\": \"jane@home.example\"", "\"PHONE(STD)\": \"+1 555 0100\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Q({"create", book_, "--replace"}).status, 0);
    const std::string file = dir_.File(c.file);
    WriteFile(file, c.contents);
    const Result r = Q({"import", file});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.out.find("imported 1 of 1"), std::string::npos) << r.all();
    for (const std::string& fragment : c.said) {
      EXPECT_NE(r.out.find(fragment), std::string::npos) << fragment << "\n" << r.all();
    }
    const Result shown = Q({"show", "#1", "--format", "json"});
    for (const std::string& fragment : c.stored) {
      EXPECT_NE(shown.out.find(fragment), std::string::npos) << fragment << "\n" << shown.all();
    }
  }
}

// Was: a file that imported nothing (no card at all, or only cards with nothing the book keeps)
// ended with status 0, as if it had all come in.
TEST_F(Qarnbook, AnImportThatLeftContactsOutFails) {
  const std::string good = Card("EMAIL:jane@work.example\r\n");
  const std::string empty = "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//x//y\r\nEND:VCARD\r\n";
  const std::string manager_only =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nX-MANAGER:The Boss\r\nEND:VCARD\r\n";
  struct Case {
    const char* name;
    std::string contents;
    int status;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"everything came in", good, 0, {"imported 1 of 1"}},
      {"everything there already", good, 0, {"imported 0 of 1", "already there 1"}},
      {"no card in the file", "just some text\r\n", 1,
       {"imported 0 of 0", "nothing was imported from"}},
      {"a card left out beside one stored", good + empty, 1,
       {"imported 0 of 1", "1 card(s) or row(s) of", "were not imported"}},
      {"a card with only a value the book does not keep", manager_only, 1,
       {"X-MANAGER: not imported: the book keeps no MANAGER", "were not imported"}},
  };
  ASSERT_EQ(Q({"create", book_, "--replace"}).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.File("cards.vcf");
    WriteFile(file, c.contents);
    const Result r = Q({"import", file});
    EXPECT_EQ(r.status, c.status) << r.all();
    for (const std::string& fragment : c.said) {
      EXPECT_NE(r.all().find(fragment), std::string::npos) << fragment << "\n" << r.all();
    }
  }
}

}  // namespace
}  // namespace qarnbook_test
