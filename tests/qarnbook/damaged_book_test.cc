// One contact of a book whose stored value no longer reads (a flipped bit; SQLite's own
// integrity check still holds): every walk of qarnbook passes over it, says which and why,
// and exits 1, with output that stays well-formed; `check` names it; and what can be read
// goes into a new book by export and import.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qarnbook/harness.h"
#include "tests/qarnbook/transfer_support.h"
#include "tests/support/host/stored_entry.h"

namespace qarnbook_test {
namespace {

constexpr int kContacts = 30;
constexpr int kDamaged = 7;  // Given7 Family7

// Flips one bit of the stored properties of the contact whose display name is `name`.
void DamageStoredValue(const std::string& book, const std::string& name) {
  const int64_t row = qarn::test::StoredRowByName(book, 2, name);
  ASSERT_GE(row, 0) << "no contact " << name;
  ASSERT_EQ(qarn::test::DamageStoredProps(book, row), "");
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The identifier `list --format json` gives the record of `given`.
std::string IdOf(const Result& list, const std::string& given) {
  std::smatch m;
  const std::regex record("\\{\"id\": \"([0-9a-f]+)\"[^\\n]*\"SURNAME\": \"" + given + "\"");
  return std::regex_search(list.out, m, record) ? m[1].str() : "";
}

// Was: list and export failed for every contact at the first one the driver could not open,
// and the message asked for an export that could not be made.
TEST_F(Qarnbook, OneDamagedEntryHidesNothingElse) {
  const std::string cards = dir_.File("contacts.vcf");
  WriteFile(cards, NumberedCards(kContacts));
  ASSERT_EQ(Q({"mkdir", "Friends"}).status, 0);
  ASSERT_EQ(Q({"import", cards, "--into", "Friends"}).status, 0);
  const Result before = Q({"list", "--format", "json"});
  const std::vector<std::string> all = Contacts(before);
  const auto damaged_at = std::find(all.begin(), all.end(), "Given7 Family7 c7@example.org");
  ASSERT_NE(damaged_at, all.end());
  // Positions are table order, which is the order of creation here.
  const std::string position = "#" + std::to_string(kDamaged + 1);
  const std::string damaged_id = IdOf(before, "Given7");
  const std::string later_id = IdOf(before, "Given9");
  ASSERT_FALSE(damaged_id.empty());
  DamageStoredValue(book_, "Given7 Family7");

  // Whether the address-book library can name the entry, or only its position is known.
  const Result check = Q({"check"});
  EXPECT_EQ(check.status, 1) << check.all();
  const bool library_check = check.out.find("integrity ok") != std::string::npos;
  const std::string identifier = library_check ? damaged_id : "unknown";
  EXPECT_NE(check.out.find("damaged: contact " + position + " (identifier " + identifier + ")"),
            std::string::npos)
      << check.all();
  EXPECT_NE(check.out.find("1 damaged"), std::string::npos) << check.all();
  EXPECT_NE(check.out.find("import it into a new book"), std::string::npos) << check.all();

  const std::string skipped_root = "skipped " + position + " in / (identifier " + identifier;
  const std::string skipped_friends = "skipped " + position + " in Friends (identifier " + identifier;
  RunSteps({
      {"list", {"list"}, 1, {"Given6 Family6", "Given8 Family8", skipped_root, "qarnbook check"},
       {"Given7"}},
      {"list a folder as csv", {"list", "Friends", "--format", "csv"}, 1, {skipped_friends}, {"Given7"}},
      {"show the damaged one", {"show", position}, 1, {"ReadRecord failed"}},
      {"show the next one", {"show", "#" + std::to_string(kDamaged + 2)}, 0, {"Given8"}},
      {"show one after it by identifier", {"show", later_id}, 0, {"Given9"}},
      {"export", {"export", dir_.File("readable.vcf")}, 1,
       {"exported 29 contact(s)", skipped_root, "1 entry of / could not be read"}},
      {"export a folder as csv", {"export", dir_.File("friends.csv"), "--from", "Friends"}, 1,
       {"exported 29 contact(s)", skipped_friends}},
      // The same import again finds the 29 it can read and brings the damaged one back.
      {"import again", {"import", cards}, 1,
       {"imported 1 of 30", "already there 29", skipped_root}},
  });
  // The outputs stay well-formed: one JSON array, and one CSV row or card per contact.
  const Result json = Q({"list", "Friends", "--format", "json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(std::regex_match(json.out, std::regex("\\[\\n(  \\{[^\\n]*\\},\\n)*  \\{[^\\n]*\\}\\n\\]\\n")))
      << json.out;
  EXPECT_EQ(Contacts(json).size(), 29u);
  const std::string readable = ReadFile(dir_.File("readable.vcf"));
  EXPECT_EQ(Occurrences(readable, "BEGIN:VCARD") - Occurrences(readable, "KIND:group"), 29u)
      << "one card per contact, besides the folders' group cards";
  EXPECT_EQ(Occurrences(ReadFile(dir_.File("friends.csv")), "\r\n"), 30u);

  // The way out: what can be read, in a new book that checks clean.
  const std::string fresh = dir_.File("fresh.wab");
  ASSERT_EQ(Q({"create", fresh}).status, 0);
  RunSteps({{"import the export", {"import", dir_.File("readable.vcf")}, 0, {"imported 29 of 29"}},
            {"check the new book", {"check"}, 0, {"0 damaged"}, {"damaged:"}}},
           fresh);
}

}  // namespace
}  // namespace qarnbook_test
