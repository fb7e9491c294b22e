// Where an import puts each value, and what it says of the ones it cannot keep: a value whose
// own field the book does not keep goes to a free field of its kind, in file order, and the
// summary says where; whatever finds no place is named with its line and property. The exit
// status says whether everything came in.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qarnbook/harness.h"
#include "tests/qarnbook/transfer_support.h"
#include "tools/qarnbook/codec/codec.h"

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

namespace qarnbook_test {
namespace {

// Was: of the values of the shared contact files that an import did not store, more than a
// quarter went without a word (a home e-mail, a manager, extra phone numbers). Now each value
// a card gives either comes back from the book, in its field or another of its kind, or the
// import's summary names it.
TEST_F(Qarnbook, EveryValueOfTheSharedFilesIsStoredOrNamed) {
  namespace fs = std::filesystem;
  namespace codec = qarnbook::codec;
  const std::vector<fs::path> files = SharedContactFiles();
  if (files.empty()) GTEST_SKIP() << "no shared contact fixtures at " << QARNBOOK_SHARED_CONTACTS;
  // Under UTF-8 every character fits: what is left out is left out for want of a field.
  ASSERT_EQ(Q({"setup", "--code-page", "65001"}).status, 0);
  size_t stored = 0, named = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    ASSERT_EQ(Q({"create", book_, "--replace"}).status, 0);
    const Result imported = Q({"import", file.string(), "--allow-duplicates"});
    const std::string exported = dir_.File("export.vcf");
    ASSERT_EQ(Q({"export", exported}).status, 0);
    const codec::ParseResult source =
        codec::ParseContacts(file.filename().string(), ReadFile(file.string()));
    const codec::ParseResult back = codec::ParseContacts("export.vcf", ReadFile(exported));
    ASSERT_EQ(back.contacts.size(), source.contacts.size()) << imported.all();
    for (size_t k = 0; k < source.contacts.size(); ++k) {
      const codec::Contact& card = source.contacts[k];
      const codec::Contact& book = back.contacts[k];
      for (int field = 0; field < codec::kFieldCount; ++field) {
        const std::string& value = card[field];
        if (value.empty() || field == codec::kLastModif) continue;
        bool found = false;
        for (const std::string& kept : book.fields) found |= AsKept(kept) == AsKept(value);
        const std::string keyword(codec::FieldKeyword(field));
        const bool cut = imported.out.find(keyword + ": cut to") != std::string::npos &&
                         book[field].size() < value.size() &&
                         value.compare(0, book[field].size(), book[field]) == 0;
        const bool said = imported.out.find("\"" + value + "\"") != std::string::npos;
        EXPECT_TRUE(found || cut || said)
            << keyword << " \"" << value << "\" of the card of line " << card.line
            << " is neither in the book nor in the summary\n" << imported.all();
        (found || cut ? stored : named) += 1;
      }
    }
  }
  std::printf("shared files: %zu values stored, %zu named in the summary\n", stored, named);
  EXPECT_GT(named, 0u);
}

}  // namespace
}  // namespace qarnbook_test
