// find and list --sort through the built qarnbook: which records a text finds, letter case and
// accents aside, and the order a field gives.
#include <string>
#include <vector>

#include "tests/qarnbook/harness.h"

namespace qarnbook_test {
namespace {

// Two of the tests fill a book by running the add command, then search or sort it and look for
// field texts in what the program prints; the third checks exit statuses and messages, mostly for
// mistaken command lines. Output order is judged by where each text first appears in it. Adding
// order is part of the test data: record positions (#N) and the order of equal sort values follow
// it, so moving or inserting an Add can change what later checks must expect.
class Find : public Qarnbook {
 protected:
  // A failed ASSERT returns from this helper only; the calling test records the failure and goes
  // on with the record missing. A folder name, where given, is the first of the arguments.
  void Add(const std::vector<std::string>& args, const std::string& book = "") {
    std::vector<std::string> line{"add"};
    line.insert(line.end(), args.begin(), args.end());
    const Result r = Q(line, book);
    ASSERT_EQ(r.status, 0) << r.all();
  }

  // Where each of `names` first shows in `text`, in the order given; npos for one missing.
  static std::vector<size_t> Places(const std::string& text, const std::vector<std::string>& names) {
    // Only the first occurrence counts, so a text should not also occur earlier in the output as
    // part of another word.
    std::vector<size_t> places;
    for (const std::string& n : names) places.push_back(text.find(n));
    return places;
  }

  static void ExpectInOrder(const std::string& text, const std::vector<std::string>& names) {
    const std::vector<size_t> places = Places(text, names);
    for (size_t i = 0; i < names.size(); ++i) {
      // npos is the largest size_t, so without this check a missing last name would pass the
      // comparison below as coming after the rest.
      ASSERT_NE(places[i], std::string::npos) << "missing: " << names[i] << "\nin:\n" << text;
      if (i > 0) {
        EXPECT_LT(places[i - 1], places[i]) << names[i - 1] << " before " << names[i] << "\n" << text;
      }
    }
  }
};

TEST_F(Find, FindsATextInAnyFieldLetterCaseAndAccentsAside) {
  const std::string book = dir_.File("world.wab");
  // Code page 65001 is UTF-8, which lets one book hold the Polish, Greek, Cyrillic and Vietnamese
  // names added below.
  ASSERT_EQ(Q({"setup", "--code-page", "65001"}, book).status, 0);
  ASSERT_EQ(Q({"create", book, "--replace"}, book).status, 0);
  ASSERT_EQ(Q({"mkdir", "Friends"}, book).status, 0);
  // The searched word starts after more than 600 characters, so a search that read only the
  // beginning of the notes would miss it.
  const std::string long_notes = std::string(600, 'x') + " rendez-vous à Besançon";
  Add({"Friends", "SURNAME=Jürgen", "NAME=Müller", "COMPANY=Société Générale",
       "E-MAIL(O)=jm@example.org"}, book);
  Add({"SURNAME=Łukasz", "NAME=Żółć", "CITY(H)=Łódź"}, book);
  Add({"SURNAME=Hans", "NAME=Großmann", "ADDRESS(O)=Lange Straße 5"}, book);
  Add({"SURNAME=Ελένη", "NAME=Παπαδοπούλου"}, book);
  Add({"SURNAME=Фёдор", "NAME=Достоевский", "E-MAIL(H)=fd@example.ru"}, book);
  Add({"SURNAME=Nguyễn", "NAME=Thị", "NOTES=" + long_notes}, book);
  // The counterpart to Müller: ü is matched as u, not as ue, so 'muller' must leave this record
  // out. It is the seventh record added but the second in Friends.
  Add({"Friends", "SURNAME=Anna", "NAME=Mueller", "E-MAIL(O)=anna@example.org"}, book);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> found, not_found;
  };
  const Case cases[] = {
      {"plain letters for marked ones", {"find", "muller"}, {"Müller"}, {"Mueller", "Großmann"}},
      {"capitals with marks", {"find", "MÜLLER"}, {"Müller"}, {"Mueller"}},
      {"another field than the name", {"find", "societe gen"}, {"Müller"}, {"Mueller"}},
      {"Polish letters", {"find", "lodz"}, {"Łukasz"}, {"Müller"}},
      {"ß as ss", {"find", "strasse"}, {"Großmann"}, {"Müller"}},
      {"Greek without tonos", {"find", "ελενη"}, {"Ελένη"}, {"Фёдор"}},
      {"Cyrillic capitals, ё as е", {"find", "ФЕДОР"}, {"Фёдор"}, {"Ελένη"}},
      {"Vietnamese", {"find", "nguyen"}, {"Nguyễn"}, {"Müller"}},
      {"beyond the notes field, in the whole notes", {"find", "besancon"}, {"Nguyễn"}, {"Müller"}},
      {"a part of a word, two records", {"find", "example.org"}, {"Müller", "Mueller"}, {"Фёдор"}},
      {"one field alone", {"find", "example", "--field", "e-mail(o)"}, {"Müller", "Mueller"},
       {"Фёдор"}},
      {"one field alone, held elsewhere", {"find", "muller", "--field", "COMPANY"}, {"no record"},
       {"Müller"}},
      {"one folder", {"find", "example", "--in", "Friends"}, {"Müller", "Mueller"}, {"Фёдор"}},
      {"JSON", {"find", "lukasz", "--format", "json"}, {"\"SURNAME\": \"Łukasz\"", "\"CITY(H)\": \"Łódź\""},
       {"Müller"}},
      {"CSV", {"find", "łódź", "--format", "csv"}, {"id,tagged,", "Łukasz"}, {"Müller"}},
      {"nothing holds it", {"find", "zzz"}, {"(no record in / holds 'zzz')"}, {"Müller"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Q(c.args, book);
    // Finding nothing is still success: the 'zzz' search exits 0 too.
    EXPECT_EQ(r.status, 0) << r.all();
    for (const std::string& f : c.found) EXPECT_NE(r.out.find(f), std::string::npos) << f << "\n" << r.all();
    for (const std::string& f : c.not_found) EXPECT_EQ(r.out.find(f), std::string::npos) << f << "\n" << r.all();
  }
  // The table's #N is the record's position in the folder searched, as REF takes it.
  const Result in_folder = Q({"find", "anna", "--in", "Friends"}, book);
  // This is the only hit, so numbering the hits instead of the folder's records would print #1.
  EXPECT_NE(in_folder.out.find("#2"), std::string::npos) << in_folder.out;
  const Result shown = Q({"show", "#2", "--in", "Friends"}, book);
  EXPECT_NE(shown.out.find("Mueller"), std::string::npos) << shown.out;
}

// A malformed command line exits 2, while a well-formed one naming a folder the book lacks exits
// 1. A near miss such as NAEM gets a suggestion; COLOUR is sent to the mapping command.
TEST_F(Find, MistakesAreUsageErrorsNamingTheNearestField) {
  RunSteps({
      {"no text", {"find"}, 2, {"usage: qarnbook find TEXT"}},
      {"empty text", {"find", ""}, 2, {"text to look for", "qarnbook list"}},
      {"mistyped field", {"find", "x", "--field", "E-MIAL(O)"}, 2, {"no field 'E-MIAL(O)'", "E-MAIL(O)"}},
      {"unknown field", {"find", "x", "--field", "COLOUR"}, 2, {"no field 'COLOUR'", "qarnbook mapping"}},
      {"mistyped sort field", {"list", "--sort", "NAEM"}, 2, {"--sort", "did you mean 'NAME'"}},
      {"reverse without sort", {"list", "--reverse"}, 2, {"--sort FIELD"}},
      {"no such folder", {"find", "x", "--in", "Nowhere"}, 1, {"no folder 'Nowhere'"}},
      {"help", {"find", "--help"}, 0, {"usage: qarnbook", "find TEXT", "accents aside"}},
  });
}

TEST_F(Find, ListSortsByAFieldLetterCaseAndAccentsAsideEmptyLast) {
  ASSERT_EQ(Q({"mkdir", "Club"}).status, 0);
  // The adding order differs from the name order, so a sort that did nothing would fail. Émile is
  // added before Adam with the same city, which makes the tie under CITY(H) visible: ordering ties
  // by name would put Adams first.
  Add({"SURNAME=Zoé", "NAME=zola", "CITY(H)=Paris"});
  Add({"COMPANY=Nameless Ltd", "CITY(H)=Berlin"});  // no NAME
  Add({"Club", "SURNAME=Ödön", "NAME=Örkény", "CITY(H)=Budapest"});
  Add({"SURNAME=Émile", "NAME=émond", "CITY(H)=Lyon"});
  Add({"Club", "SURNAME=Adam", "NAME=Adams", "CITY(H)=Lyon"});

  // Compared as adams, emond, orkeny, zola. Plain UTF-8 byte order would instead give Adams, zola,
  // Örkény, émond.
  const std::vector<std::string> by_name = {"Adams", "émond", "Örkény", "zola", "Nameless"};
  ExpectInOrder(Q({"list", "--sort", "NAME"}).out, by_name);
  ExpectInOrder(Q({"list", "--sort", "name", "--format", "csv"}).out, by_name);
  ExpectInOrder(Q({"list", "--sort", "NAME", "--format", "json"}).out, by_name);
  // Reversed, records without the field still come last.
  ExpectInOrder(Q({"list", "--sort", "NAME", "--reverse"}).out,
                {"zola", "Örkény", "émond", "Adams", "Nameless"});
  // Equal values keep the book's order.
  ExpectInOrder(Q({"list", "--sort", "CITY(H)"}).out, {"Nameless", "Örkény", "émond", "Adams", "zola"});
  // In one folder, #N stays each record's position there.
  const Result club = Q({"list", "Club", "--sort", "NAME"});
  // Örkény was added to Club first and Adams second, so sorting by name must print #2 above #1;
  // renumbering the sorted rows would reverse them.
  ExpectInOrder(club.out, {"#2", "Adams", "#1", "Örkény"});
  // find takes the same order.
  ExpectInOrder(Q({"find", "lyon", "--sort", "SURNAME", "--reverse"}).out, {"émond", "Adams"});
  // Unsorted, list keeps the book's order.
  ExpectInOrder(Q({"list"}).out, {"zola", "Nameless", "Örkény", "émond", "Adams"});
}

}  // namespace
}  // namespace qarnbook_test
