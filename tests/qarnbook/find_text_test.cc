// find and the book's text through the built qarnbook: under every single-byte code page a
// value reads back as it was written and folds as FoldForSearch folds its UTF-8, wherever the
// record stands in a walk longer than the address-book library's cache.
#include <iconv.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "tests/qarnbook/harness.h"

namespace qarnbook_test {
namespace {

class FindText : public Qarnbook {
 protected:
  // `setup --code-page` and a new book made under it, holding the rows of `csv` (UTF-8).
  std::string BookOf(const std::string& code_page, const std::string& csv) {
    const std::string book = dir_.File("book-" + code_page + ".wab");
    const Result setup = Q({"setup", "--code-page", code_page}, book);
    EXPECT_EQ(setup.status, 0) << setup.all();
    const Result created = Q({"create", book, "--replace"}, book);
    EXPECT_EQ(created.status, 0) << created.all();
    WriteFile(dir_.File("in.csv"), csv);
    const Result imported = Q({"import", dir_.File("in.csv")}, book);
    EXPECT_EQ(imported.status, 0) << imported.all();
    return book;
  }

  // The #N of every record a table lists.
  static std::set<int> Listed(const std::string& table) {
    std::set<int> numbers;
    for (size_t at = 0; (at = table.find("\n#", at)) != std::string::npos; ++at) {
      if (at + 2 < table.size() && std::isdigit(static_cast<unsigned char>(table[at + 2]))) {
        numbers.insert(std::stoi(table.substr(at + 2)));
      }
    }
    return numbers;
  }
};

// Each byte of `code_page` from 0x80 up that the system's converter reads alone, as UTF-8.
std::vector<std::string> Characters(const std::string& code_page) {
  iconv_t cd = iconv_open("UTF-8", ("CP" + code_page).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::vector<std::string> characters;
  for (int b = 0x80; b < 0x100; ++b) {
    char in[1] = {static_cast<char>(b)};
    char out[8];
    char* in_p = in;
    size_t in_left = 1;
    char* out_p = out;
    size_t out_left = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in_p, &in_left, &out_p, &out_left) == static_cast<size_t>(-1) ||
        iconv(cd, nullptr, nullptr, &out_p, &out_left) == static_cast<size_t>(-1)) {
      continue;
    }
    const std::string character(out, static_cast<size_t>(out_p - out));
    // C1 controls are shown escaped; they are no text to compare.
    if (character.empty() || (character[0] == '\xC2' && static_cast<unsigned char>(character[1]) < 0xA0)) {
      continue;
    }
    characters.push_back(character);
  }
  iconv_close(cd);
  return characters;
}

// The characters, a blank between two.
std::string Repertoire(const std::string& code_page) {
  std::string text;
  for (const std::string& c : Characters(code_page)) text += (text.empty() ? "" : " ") + c;
  return text;
}

constexpr const char* kSingleByteCodePages[] = {"874",  "1250", "1251", "1252", "1253",
                                                "1254", "1255", "1256", "1257", "1258"};

TEST_F(FindText, EveryCharacterOfASingleByteCodePageReadsBackAsWritten) {
  for (const char* code_page : kSingleByteCodePages) {
    SCOPED_TRACE(code_page);
    const std::string text = Repertoire(code_page);
    ASSERT_GT(text.size(), 100u) << "the system's converter lacks code page " << code_page;
    const std::string book =
        BookOf(code_page, "SURNAME,NAME,NOTES\r\nRepertoire,Of Bytes,\"" + text + "\"\r\n");
    // The whole notes come through the driver's notes text, their beginning through the
    // record: both are read.
    const Result shown = Q({"show", "#1", "--format", "json"}, book);
    EXPECT_EQ(shown.status, 0) << shown.all();
    EXPECT_NE(shown.out.find(Json(text)), std::string::npos) << shown.out;
    const Result found = Q({"find", "repertoire", "--format", "json"}, book);
    EXPECT_NE(found.out.find(Json(text)), std::string::npos) << found.all();
  }
}

// A value of one letter that a tone mark may follow (à, ê under 1258) read back empty: the
// converter held the letter back for a mark, and the end of the text never made it let go.
TEST_F(FindText, AValueOfOneCharacterReadsBackWhole) {
  for (const char* code_page : kSingleByteCodePages) {
    SCOPED_TRACE(code_page);
    const std::vector<std::string> characters = Characters(code_page);
    std::string csv = "SURNAME,NAME\r\n";
    for (const std::string& c : characters) csv += "One," + c + "\r\n";
    const std::string book = BookOf(code_page, csv);
    const Result listed = Q({"list", "--format", "json"}, book);
    EXPECT_EQ(listed.status, 0) << listed.all();
    std::string lost;
    for (const std::string& c : characters) {
      if (listed.out.find("\"NAME\": " + Json(c)) == std::string::npos) lost += " " + c;
    }
    EXPECT_EQ(lost, "") << listed.out.substr(0, 3000);
  }
}

TEST_F(FindText, FoldsTheTextOfEveryCodePageAlike) {
  struct Case {
    const char* code_page;
    const char* stored;
    std::vector<std::string> finding;
    const char* missing;  // folds to something the stored text does not hold
  };
  const Case cases[] = {
      {"1252", "Müller Œuvre Straße", {"muller", "MÜLLER", "oeuvre", "STRASSE", "r œ"}, "mueller"},
      {"1252", "Ødegaard Ÿves", {"odegaard", "øDEGAARD", "yves"}, "oedegaard"},
      {"1250", "Łódź Dvořák", {"lodz", "ŁÓDŹ", "dvorak", "z dv"}, "lodzz"},
      {"1251", "Фёдор Достоевский", {"федор", "ФЁДОР", "достоевский", "ДОСТОЕВ"}, "fedor"},
      {"1253", "Ελένη Παπαδοπούλου", {"ελενη", "ΕΛΕΝΗ", "παπαδοπουλου"}, "eleni"},
      {"1254", "Şükrü Öztürk", {"sukru", "ŞÜKRÜ", "ozturk"}, "shukru"},
      {"1257", "Žąsinas Ūla", {"zasinas", "ŽĄSINAS", "ula"}, "zhasinas"},
      // Vietnamese letters are a letter and a mark in the book: read back whole, composed.
      {"1258", "Nguyễn Thị", {"nguyen", "NGUYỄN", "nguyễn thị", "thi"}, "nguyenn"},
      {"65001", "東京 Müller", {"東京", "muller", "京 m"}, "大阪"},
      {"932", "山田 Taro", {"山田", "TARO", "田 t"}, "taroo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code_page) + ": " + c.stored);
    const std::string book = BookOf(c.code_page, std::string("SURNAME,NAME,COMPANY\r\n") +
                                                     "Decoy,Plain,Nobody Special\r\n" +
                                                     "Stored,Value," + c.stored + "\r\n");
    for (const std::string& needle : c.finding) {
      SCOPED_TRACE(needle);
      const Result found = Q({"find", needle}, book);
      EXPECT_EQ(found.status, 0) << found.all();
      EXPECT_EQ(Listed(found.out), std::set<int>{2}) << found.out;
      EXPECT_NE(found.out.find(c.stored), std::string::npos) << found.out;
    }
    const Result none = Q({"find", c.missing}, book);
    EXPECT_EQ(none.status, 0) << none.all();
    EXPECT_EQ(Listed(none.out), std::set<int>{}) << none.out;
  }
}

TEST_F(FindText, FindsWhatItHoldsAtEveryPositionOfALongWalk) {
  // Past the driver's batches of 25, the library's reads ahead of 32 and its cache of 2,048
  // entries, after which a walk's entries are kept apart.
  const int kContacts = 2300;
  const std::set<int> marked = {0, 24, 25, 31, 32, 33, 63, 64, 1000, 2047, 2048, 2049,
                                2080, 2081, 2112, 2113, 2200, kContacts - 1};
  std::string csv = "SURNAME,NAME,COMPANY,CITY(H),NOTES\r\n";
  for (int i = 0; i < kContacts; ++i) {
    const bool m = marked.count(i) != 0;
    csv += "Given " + std::to_string(i) + "," + (m ? "Lefèvre" : "Plain") + " " +
           std::to_string(i) + "," + (m ? "Société Générale" : "Other Ltd") + "," +
           (i % 2 ? "Zürich" : "Lyon") + "," + (m ? "\"Rendez-vous à Besançon\"" : "Notes") +
           "\r\n";
  }
  const std::string book = BookOf("1252", csv);
  std::set<int> numbers;
  for (int i : marked) numbers.insert(i + 1);
  std::set<int> odd;
  for (int i = 1; i < kContacts; i += 2) odd.insert(i + 1);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::set<int> listed;
  };
  const Case cases[] = {
      {"accents aside, in the name", {"find", "lefevre"}, numbers},
      {"capitals, in the company", {"find", "SOCIÉTÉ GÉN"}, numbers},
      {"in the notes", {"find", "besancon"}, numbers},
      {"one field", {"find", "zurich", "--field", "CITY(H)"}, odd},
      {"one record by its whole name", {"find", "Lefèvre 2049"}, {2050}},
      {"nothing", {"find", "lefevres"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Q(c.args, book);
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(Listed(r.out), c.listed) << r.out.substr(0, 2000);
  }
}

}  // namespace
}  // namespace qarnbook_test
