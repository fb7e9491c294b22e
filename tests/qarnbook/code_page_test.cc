// Text in every language: qarnbook under each code page the registry can name, books that keep
// the code page they were made under, and cuts that never split a character.
#include <langinfo.h>
#include <locale.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qarnbook/harness.h"
#include "tests/qarnbook/transfer_support.h"
#include "tools/qarnbook/codec/codec.h"

namespace qarnbook_test {
namespace {

class CodePage : public Qarnbook {
 protected:
  // `setup --code-page` and a new book made under it.
  void UseCodePage(const std::string& code_page, const std::string& book) {
    const Result setup = RunQarnbook(Global({"setup", "--code-page", code_page}, book));
    ASSERT_EQ(setup.status, 0) << setup.all();
    const Result created = RunQarnbook(Global({"create", book, "--replace"}, book));
    ASSERT_EQ(created.status, 0) << created.all();
  }
};

TEST_F(CodePage, SetupWritesTheActiveCodePageAndRefusesOthers) {
  RunSteps({
      {"UTF-8", {"setup", "--code-page", "65001"}, 0, {"active code page:     65001"}},
      {"again: nothing changes", {"setup", "--code-page", "65001"}, 0, {"is up to date"}},
      {"without it: kept", {"setup"}, 0, {"is up to date"}},
      {"Japanese", {"setup", "--code-page", "932"}, 0, {"wrote the registry"}},
      {"a DOS code page", {"setup", "--code-page", "437"}, 2, {"--code-page takes", "65001"}},
      {"not a number", {"setup", "--code-page", "utf8"}, 2, {"--code-page takes"}},
      {"past 16 bits", {"setup", "--code-page", "66001"}, 2, {"--code-page takes"}},
      {"nothing", {"setup", "--code-page", ""}, 2, {"--code-page takes"}},
  });
  const std::string registry = ReadFile(registry_);
  EXPECT_NE(registry.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage]\n"
                          "\"ACP\"=\"932\""),
            std::string::npos)
      << registry;
}

TEST_F(CodePage, NamesOfEveryLanguageUnderTheirCodePage) {
  struct Case { const char* code_page; const char* given; const char* family; const char* lacking; };
  const Case cases[] = {
      {"65001", "Łukasz", "日本語 😀", nullptr},  // UTF-8 holds every character
      {"1250", "Łukasz", "Żółć", "日"},
      {"1251", "Иван", "Петров", "Ł"},
      {"1252", "Zoë", "Müller", "Ł"},
      {"1253", "Νίκος", "Παπαδόπουλος", "Ж"},
      {"932", "太郎", "山田", "Ł"},
      {"936", "小明", "王", "Ł"},
      {"949", "민준", "김", "😀"},
      {"950", "志明", "陳", "Ł"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_page);
    const std::string book = dir_.File(std::string("book-") + c.code_page + ".wab");
    UseCodePage(c.code_page, book);
    const Result added = RunQarnbook(
        Global({"add", std::string("SURNAME=") + c.given, std::string("NAME=") + c.family}, book));
    ASSERT_EQ(added.status, 0) << added.all();
    const Result shown = RunQarnbook(Global({"show", "#1", "--format", "json"}, book));
    EXPECT_EQ(shown.status, 0) << shown.all();
    EXPECT_NE(shown.out.find(Json(c.given)), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(Json(c.family)), std::string::npos) << shown.out;
    const Result listed = RunQarnbook(Global({"list"}, book));
    EXPECT_NE(listed.out.find(std::string(c.given) + " " + c.family), std::string::npos)
        << listed.all();
    if (c.lacking != nullptr) {
      const Result refused = RunQarnbook(
          Global({"add", std::string("COMPANY=A ") + c.lacking + " B"}, book));
      EXPECT_EQ(refused.status, 2) << refused.all();
      EXPECT_NE(refused.err.find("COMPANY"), std::string::npos) << refused.err;
      EXPECT_NE(refused.err.find(c.lacking), std::string::npos) << refused.err;
    }
  }
}

// Text of one code page handed to a program of another came out garbled. A record this
// program's code page cannot show is refused, naming the book's code page and how to use it;
// the other records read as ever, and the book is not called damaged.
TEST_F(CodePage, ABookOfAnotherCodePageIsRefusedNamingIt) {
  const std::string book = dir_.File("utf8.wab");
  UseCodePage("65001", book);
  ASSERT_EQ(RunQarnbook(Global({"add", "SURNAME=Łukasz", "NAME=日本"}, book)).status, 0);
  ASSERT_EQ(RunQarnbook(Global({"add", "SURNAME=Ann", "NAME=Smith"}, book)).status, 0);
  ASSERT_EQ(RunQarnbook(Global({"add", "SURNAME=Bob", "COMPANY=東京"}, book)).status, 0);
  RunSteps({
      {"under 1252", {"setup", "--code-page", "1252"}, 0, {}},
      {"list", {"list"}, 1,
       {"skipped #1", "its display name holds text of code page 65001", "skipped #3",
        "its COMPANY holds", "qarnbook setup --code-page 65001", "Ann Smith"},
       {"Łukasz", "Bob", "damaged entries"}},
      {"show", {"show", "#1"}, 1, {"code page 65001", "qarnbook setup --code-page 65001"},
       {"Łukasz"}},
      {"export", {"export", "-"}, 1, {"FN:Ann Smith", "qarnbook setup --code-page 65001"},
       {"Łukasz"}},
      {"check says so, and that the book is sound", {"check"}, 0,
       {"not under this code page: contact #1", "code page 65001", "0 damaged"}},
      {"back under 65001", {"setup", "--code-page", "65001"}, 0, {}},
      {"list again", {"list"}, 0, {"Łukasz 日本", "Ann Smith", "東京"}, {"skipped"}},
      {"a folder named in Japanese", {"mkdir", "日本"}, 0, {}},
      {"under 1252 once more", {"setup", "--code-page", "1252"}, 0, {}},
      {"the folders", {"folders"}, 1,
       {"folders cannot be read under this program's code page", "code page 65001",
        "qarnbook setup --code-page 65001"},
       {"damaged entries"}},
  }, book);
}

// A book of Windows-1252 or Shift_JIS text under UTF-8 was refused outright. Its text is read
// and written converted, and stored byte for byte in the book's own code page.
TEST_F(CodePage, ABookOfAnotherCodePageIsReadAndWrittenConverted) {
  struct Case {
    const char* book_code_page;
    const char* surname;        // added under the book's code page
    const char* company;        // added under 65001
    const char* find;           // typed under 65001
    std::string stored;         // both names as the book's code page keeps them, with a space
  };
  const Case cases[] = {
      {"1252", "Müller", "Ça va", "muller", "M\xFCller \xC7" "a va"},
      {"932", "山田", "太郎", "山", "\x8E\x52\x93\x63 \x91\xBE\x98\x59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.book_code_page);
    const std::string book = dir_.File(std::string("book-") + c.book_code_page + ".wab");
    UseCodePage(c.book_code_page, book);
    ASSERT_EQ(RunQarnbook(Global({"add", std::string("SURNAME=") + c.surname}, book)).status, 0);
    RunSteps({
        {"under 65001", {"setup", "--code-page", "65001"}, 0, {}},
        {"shown", {"show", "#1", "--format", "json"}, 0, {Json(c.surname)}},
        {"found", {"find", c.find}, 0, {c.surname}},
        {"written", {"add", std::string("SURNAME=") + c.company}, 0, {}},
        {"updated", {"update", "#1", "COMPANY=" + std::string(c.company)}, 0,
         {"updated '" + std::string(c.surname) + "'"}},
        {"exported", {"export", "-"}, 0, {c.surname, c.company}},
        {"back under the book's", {"setup", "--code-page", c.book_code_page}, 0, {}},
        {"as stored", {"show", "#1", "--format", "json"}, 0,
         {Json(c.surname), "\"COMPANY\": " + Json(c.company)}},
        {"exported under its own", {"export", dir_.File("own.vcf")}, 0, {}},
        {"under 65001 again", {"setup", "--code-page", "65001"}, 0, {}},
        {"exported under 65001", {"export", dir_.File("utf8.vcf")}, 0, {}},
    }, book);
    EXPECT_EQ(ReadFile(dir_.File("utf8.vcf")), ReadFile(dir_.File("own.vcf")));
    // What the book holds, past qarnbook: the book's own bytes for both names.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(book.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT group_concat(name, ' ') FROM entries", -1, &st,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(std::string(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                          size_t(sqlite3_column_bytes(st, 0))),
              c.stored);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

// Two programs under different code pages change one Windows-1252 book at once: each sees the
// other's accented values as it wrote them, and none is lost or garbled.
TEST_F(CodePage, ProgramsOfTwoCodePagesChangeOneBookAtOnce) {
  UseCodePage("1252", book_);
  ASSERT_EQ(Q({"add", "SURNAME=Jan"}).status, 0);
  const std::string utf8_registry = dir_.File("utf8/registry.reg");
  ASSERT_EQ(RunQarnbook({"--registry", utf8_registry, "setup", "--code-page", "65001"}).status, 0);
  struct Change { bool utf8; const char* field; const char* value; };
  const Change changes[] = {
      {false, "COMPANY", "Société Générale"}, {true, "CITY(O)", "Zürich"},
      {false, "FUNCTION", "Gérant"},          {true, "SERVICE", "Ça va"},
      {false, "ADDRESS(O)", "Rue de l'Été"},  {true, "REGION(O)", "Île-de-France"},
  };
  std::vector<Child> children;
  for (const Change& c : changes) {
    children.push_back(Spawn({"--registry", c.utf8 ? utf8_registry : registry_, "--book", book_,
                              "update", "#1", std::string(c.field) + "=" + c.value}));
  }
  for (size_t i = 0; i < children.size(); ++i) {
    const Result r = Finish(children[i]);
    EXPECT_EQ(r.status, 0) << changes[i].field << "\n" << r.all();
  }
  for (const std::string& registry : {registry_, utf8_registry}) {
    SCOPED_TRACE(registry);
    const Result shown = RunQarnbook({"--registry", registry, "--book", book_, "show", "#1",
                                      "--format", "json"});
    ASSERT_EQ(shown.status, 0) << shown.all();
    for (const Change& c : changes) {
      EXPECT_NE(shown.out.find("\"" + std::string(c.field) + "\": " + Json(c.value)),
                std::string::npos)
          << c.field << "\n" << shown.out;
    }
  }
}

// What one of the two code pages could not hold reached the book as another character, or
// failed inside the library with no word of which field. It is refused before anything is
// written, naming the record, the field and the character.
TEST_F(CodePage, AValueEitherCodePageCannotHoldIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    const char* book_code_page;
    const char* program_code_page;
    std::vector<std::string> args;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"added: the book lacks it", "1252", "65001", {"add", "NAME=日本"},
       {"the new record", "NAME", "\"日\"", "Windows-1252"}},
      {"updated: the book lacks it", "1252", "65001", {"update", "#1", "COMPANY=A 日本"},
       {"'Jan'", "COMPANY", "\"日\"", "Windows-1252"}},
      {"added: this program lacks it", "65001", "1252", {"add", "NAME=日本"},
       {"the new record", "NAME", "\"日\"", "qarnbook setup --code-page 65001"}},
      {"updated: this program lacks it", "65001", "1252", {"update", "#1", "NOTES=Łódź"},
       {"'Jan'", "NOTES", "\"Ł\"", "qarnbook setup --code-page 65001"}},
      {"a folder made: the book lacks it", "1252", "65001", {"mkdir", "日本"},
       {"the folder name '日本'", "\"日\"", "Windows-1252"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string book = dir_.File("refusing.wab");
    UseCodePage(c.book_code_page, book);
    ASSERT_EQ(RunQarnbook(Global({"add", "SURNAME=Jan"}, book)).status, 0);
    ASSERT_EQ(RunQarnbook(Global({"setup", "--code-page", c.program_code_page}, book)).status, 0);
    const std::string before = RunQarnbook(Global({"export", "-"}, book)).out;
    const Result refused = RunQarnbook(Global(c.args, book));
    EXPECT_EQ(refused.status, 2) << refused.all();
    for (const std::string& s : c.said) {
      EXPECT_NE(refused.err.find(s), std::string::npos) << s << "\n" << refused.err;
    }
    EXPECT_EQ(RunQarnbook(Global({"export", "-"}, book)).out, before) << "nothing written";
  }
  // An import names the line and field, and --substitute stores what both code pages hold.
  const std::string book = dir_.File("import.wab");
  UseCodePage("1252", book);
  WriteFile(dir_.File("names.csv"), "SURNAME,NAME\r\nJan,日本\r\n");
  RunSteps({
      {"under 65001", {"setup", "--code-page", "65001"}, 0, {}},
      {"refused", {"import", dir_.File("names.csv")}, 1, {"line 2, NAME", "\"日\"", "Windows-1252"}},
      {"substituted", {"import", dir_.File("names.csv"), "--substitute"}, 0, {"日 → ?"}},
      {"stored", {"list"}, 0, {"Jan ??"}},
  }, book);
}

// A cut to the field's length that fell inside a character stored its first bytes alone.
TEST_F(CodePage, ValuesCutToTheirFieldKeepWholeCharacters) {
  struct Case { const char* code_page; const char* character; size_t kept; };
  const Case cases[] = {{"65001", "日", 42}, {"65001", "é", 63}, {"932", "日", 63}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code_page) + " " + c.character);
    const std::string book = dir_.File(std::string("cut-") + c.code_page + ".wab");
    UseCodePage(c.code_page, book);
    std::string company = "A";
    for (int i = 0; i < 80; ++i) company += c.character;
    const Result added = RunQarnbook(Global({"add", "COMPANY=" + company}, book));
    ASSERT_EQ(added.status, 0) << added.all();
    EXPECT_NE(added.all().find("cut"), std::string::npos) << added.all();
    std::string kept = "A";
    for (size_t i = 0; i < c.kept; ++i) kept += c.character;  // 126 bytes after the A
    const Result shown = RunQarnbook(Global({"show", "#1", "--format", "json"}, book));
    EXPECT_NE(shown.out.find("\"COMPANY\": " + Json(kept)), std::string::npos) << shown.out;
  }
}

// --substitute stored '?' for every letter a code page lacked, even where a plain one would do.
TEST_F(CodePage, SubstituteTransliteratesAndSaysWhat) {
  struct Case { const char* code_page; const char* name; const char* stored; const char* said; };
  const Case cases[] = {
      {"1252", "Łukasz Żółć", "Lukasz Zólc", "Ł → L, Ż → Z, ł → l, ć → c"},
      {"1252", "日本", "??", "日 → ?, 本 → ?"},
      {"1251", "Łódź", "Lodz", "Ł → L, ó → o, ź → z"},
      {"932", "Łukasz", "Lukasz", "Ł → L"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code_page) + " " + c.name);
    const std::string book = dir_.File(std::string("subst-") + c.code_page + ".wab");
    UseCodePage(c.code_page, book);
    WriteFile(dir_.File("names.csv"), std::string("SURNAME,NAME\r\nJan,") + c.name + "\r\n");
    const Result refused = RunQarnbook(Global({"import", dir_.File("names.csv")}, book));
    EXPECT_EQ(refused.status, 1) << refused.all();
    EXPECT_NE(refused.out.find("line 2, NAME"), std::string::npos) << refused.all();
    const Result imported =
        RunQarnbook(Global({"import", dir_.File("names.csv"), "--substitute"}, book));
    EXPECT_EQ(imported.status, 0) << imported.all();
    EXPECT_NE(imported.out.find(std::string("line 2, NAME: ")), std::string::npos) << imported.out;
    EXPECT_NE(imported.out.find(c.said), std::string::npos) << imported.out;
    const Result shown = RunQarnbook(Global({"show", "#1", "--format", "json"}, book));
    EXPECT_NE(shown.out.find("\"NAME\": " + Json(c.stored)), std::string::npos) << shown.out;
  }
}

// A terminal in a Latin-1 locale typed bytes that were taken for broken UTF-8.
TEST_F(CodePage, TextOfANonUtf8TerminalIsConvertedBothWays) {
  std::string latin1;
  for (const char* name : {"en_US.ISO-8859-1", "de_DE.ISO-8859-1", "fr_FR.ISO-8859-1",
                           "en_US", "de_DE", "fr_FR"}) {
    locale_t l = newlocale(LC_CTYPE_MASK, name, nullptr);
    if (l == nullptr) continue;
    const bool is_latin1 = std::string(nl_langinfo_l(CODESET, l)) == "ISO-8859-1";
    freelocale(l);
    if (is_latin1) {
      latin1 = name;
      break;
    }
  }
  SpawnOptions terminal;
  if (latin1.empty()) {
    // None installed: one of the test's own, from the system's locale sources.
    const std::string locales = dir_.File("locales");
    const std::string make = "mkdir -p '" + locales + "' && localedef -i en_US -f ISO-8859-1 '" +
                             locales + "/en_US.ISO-8859-1' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      GTEST_SKIP() << "no ISO-8859-1 locale is installed here, and localedef cannot make one";
    }
    latin1 = "en_US.ISO-8859-1";
    terminal.env.push_back("LOCPATH=" + locales);
  }
  terminal.env.push_back("LC_ALL=" + latin1);
  const Result added = RunQarnbook(Global({"add", "SURNAME=Zo\xEB", "NAME=M\xFCller"}), terminal);
  ASSERT_EQ(added.status, 0) << added.all();
  const Result shown = Q({"show", "#1", "--format", "json"});
  EXPECT_NE(shown.out.find(Json("Zoë")), std::string::npos) << shown.out;
  const Result listed = RunQarnbook(Global({"list"}), terminal);
  EXPECT_NE(listed.out.find("Zo\xEB M\xFCller"), std::string::npos) << listed.out;
}

// A book made before books kept their code page holds Windows-1252 text.
TEST_F(CodePage, ABookWithoutItsCodePageHoldsWindows1252) {
  ASSERT_EQ(Q({"add", "SURNAME=Zoë"}).status, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(book_.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "DELETE FROM meta WHERE key='code_page'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_changes(db), 1) << "a new book keeps its code page";
  sqlite3_close(db);
  RunSteps({
      {"under 1252", {"list"}, 0, {"Zoë"}},
      {"under 65001", {"setup", "--code-page", "65001"}, 0, {}},
      {"read as 1252 text", {"list"}, 0, {"Zoë"}},
  });
}

// A book whose code page no converter here knows is refused as a whole, naming it, with no
// setup offered that could not open it either.
TEST_F(CodePage, ABookOfACodePageNoConverterKnowsIsRefusedNamingIt) {
  ASSERT_EQ(Q({"add", "SURNAME=Zoë"}).status, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(book_.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "UPDATE meta SET value=437 WHERE key='code_page'", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  RunSteps({
      {"list", {"list"}, 1, {"code page 437", "does not know"}, {"Zoë", "--code-page"}},
      {"check", {"check"}, 1, {"code page 437"}},
  });
}

// What `import` said of each value: the (line, field) pairs cut to fit and refused.
struct ImportSaid {
  std::set<std::pair<int, std::string>> cut, refused;
};

ImportSaid ReadImportSummary(const std::string& text) {
  ImportSaid said;
  static const std::regex issue(R"(^  line (\d+), ([^:]+): (.*)$)");
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, issue)) continue;
    const std::pair<int, std::string> at{std::stoi(m[1]), m[2]};
    if (m[3].str().rfind("cut to", 0) == 0) said.cut.insert(at);
    if (m[3].str().find("cannot be stored") != std::string::npos) said.refused.insert(at);
  }
  return said;
}

// The contacts of `file` as an import reads them into a book that keeps the `mapped` fields
// (and the name, the category and the ring tones): each value in a field the book keeps.
std::vector<qarnbook::codec::Contact> ReadAsPlaced(const std::filesystem::path& file,
                                                   const std::vector<std::string>& mapped) {
  namespace codec = qarnbook::codec;
  codec::FieldSet kept;
  for (const std::string& keyword : mapped) {
    if (const int field = codec::FieldByKeyword(keyword); field >= 0) kept.set(field);
  }
  for (int field : {codec::kTitle, codec::kSurname, codec::kMiddleName, codec::kName,
                    codec::kCategory, codec::kRingtones}) {
    kept.set(field);
  }
  const std::string bytes = ReadFile(file);
  codec::StringSource source(bytes);
  const std::unique_ptr<codec::ContactReader> reader =
      codec::OpenContacts(codec::DetectFormat(file.filename().string(), bytes), &source);
  reader->PlaceIn(kept);
  std::vector<codec::Contact> contacts;
  codec::ImportReport report;
  for (codec::Contact contact; reader->Next(&contact, &report);) contacts.push_back(contact);
  return contacts;
}

// Every contact of the shared files, imported and exported again: under UTF-8 every mapped
// value comes back as the file had it; under Windows-1252 a contact either does too, or its
// import names the line and the field it could not store.
TEST_F(CodePage, SharedContactsImportIntactOrAreReportedWithFieldAndLine) {
  namespace fs = std::filesystem;
  const std::vector<fs::path> files = SharedContactFiles();
  if (files.empty()) GTEST_SKIP() << "no shared contact fixtures at " << QARNBOOK_SHARED_CONTACTS;
  for (const char* code_page : {"65001", "1252"}) {
    const std::string book = dir_.File(std::string("shared-") + code_page + ".wab");
    UseCodePage(code_page, book);
    const std::vector<std::string> mapped = MappedFields();
    size_t compared = 0, refused_contacts = 0;
    for (const fs::path& file : files) {
      SCOPED_TRACE(std::string(code_page) + " " + file.filename().string());
      ASSERT_EQ(RunQarnbook(Global({"create", book, "--replace"}, book)).status, 0);
      const Result imported = RunQarnbook(Global({"import", file.string()}, book));
      const ImportSaid said = ReadImportSummary(imported.out);
      if (std::string(code_page) == "65001") {
        EXPECT_TRUE(said.refused.empty()) << imported.all();
      }
      const std::string exported = dir_.File("export.vcf");
      const Result out = RunQarnbook(Global({"export", exported}, book));
      ASSERT_EQ(out.status, 0) << out.all();
      const std::vector<qarnbook::codec::Contact> source = ReadAsPlaced(file, mapped);
      const auto back = qarnbook::codec::ParseContacts("export.vcf", ReadFile(exported));
      size_t next = 0;
      for (const qarnbook::codec::Contact& contact : source) {
        bool refused = false;
        for (const auto& [line, field] : said.refused) refused |= line == contact.line;
        refused_contacts += refused;
        if (refused || contact.Empty()) continue;
        ASSERT_LT(next, back.contacts.size()) << "contact of line " << contact.line << " missing\n"
                                             << imported.all();
        const qarnbook::codec::Contact& stored = back.contacts[next++];
        for (const std::string& keyword : mapped) {
          const int field = qarnbook::codec::FieldByKeyword(keyword);
          if (field < 0 || contact[field].empty() || said.cut.count({contact.line, keyword})) {
            continue;
          }
          ++compared;
          EXPECT_EQ(AsKept(stored[field]), AsKept(contact[field]))
              << keyword << " of the contact of line " << contact.line << "\n" << imported.all();
        }
      }
    }
    std::printf("code page %s: %zu values came back intact, %zu contacts reported refused\n",
                code_page, compared, refused_contacts);
    EXPECT_GT(compared, 0u);
    if (std::string(code_page) == "65001") {
      EXPECT_EQ(refused_contacts, 0u);
    }
  }
}

}  // namespace
}  // namespace qarnbook_test
