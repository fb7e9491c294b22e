// Dates outside the years a driver's read shows (before 1752, after 2035) are the book's all
// the same: every command that reads one record by position or identifier shows them, and
// none loses them on the way (an update of other fields, a copy, a move).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qarnbook/harness.h"

namespace qarnbook_test {
namespace {

std::string Card(const std::string& body) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + body + "END:VCARD\r\n";
}

// Was: a copy into the root of a record with long notes, read by identifier, lost both dates.
TEST_F(Qarnbook, DatesOutsideTheShownYearsAreShownAndKeptByEveryRecordCommand) {
  // Contacts before and after the one that matters, so that it is no folder's first.
  std::string cards;
  for (int i = 0; i < 40; ++i) cards += Card("N:Filler;" + std::to_string(i) + ";;;\r\n");
  cards += Card("N:Old;Dates;;;\r\nBDAY:1700-01-02\r\nANNIVERSARY:20400612\r\nNOTE:" +
                std::string(700, 'n') + "\r\n");
  for (int i = 40; i < 60; ++i) cards += Card("N:Filler;" + std::to_string(i) + ";;;\r\n");
  WriteFile(dir_.File("old.vcf"), cards);
  ASSERT_EQ(Q({"import", dir_.File("old.vcf")}).status, 0);
  ASSERT_EQ(Q({"mkdir", "Friends"}).status, 0);
  ASSERT_EQ(Q({"mkdir", "Family"}).status, 0);
  ASSERT_EQ(Q({"add", "Friends", "SURNAME=Before", "NAME=Him"}).status, 0);
  const std::vector<std::string> dates = {"17000102", "20400612"};
  RunSteps({
      {"show by position", {"show", "#41"}, 0, {"Dates", "17000102", "20400612"}},
      {"update another field", {"update", "#41", "PHONE(STD)=+33 1 00"}, 0, {"updated"}},
      {"dates kept", {"show", "#41", "--format", "json"}, 0, {"+33 1 00", "17000102", "20400612"}},
      {"copy into a folder", {"copy", "#41", "--from", "/", "--to", "Friends"}, 0, {}},
      {"shown in the folder", {"show", "#2", "--in", "Friends"}, 0, {"Dates", "17000102", "20400612"}},
      {"copy into the root", {"copy", "#2", "--from", "Friends", "--to", "/"}, 0, {"new record"}},
      {"move on", {"move", "#2", "--from", "Friends", "--to", "Family"}, 0, {}},
      {"shown after the move", {"show", "#1", "--in", "Family"}, 0, {"Dates", "17000102", "20400612"}},
  });
  // The copy in the root is a record of its own, the last: at its position and by identifier.
  const Result by_position = Q({"show", "#63", "--format", "json"});
  EXPECT_EQ(by_position.status, 0) << by_position.all();
  for (const std::string& date : dates) {
    EXPECT_NE(by_position.out.find(date), std::string::npos) << by_position.all();
  }
  const size_t id_at = by_position.out.find("\"id\": \"");
  ASSERT_NE(id_at, std::string::npos) << by_position.all();
  const std::string id = by_position.out.substr(id_at + 7, by_position.out.find('"', id_at + 7) - id_at - 7);
  const Result by_id = Q({"show", id});
  EXPECT_EQ(by_id.status, 0) << by_id.all();
  for (const std::string& date : dates) {
    EXPECT_NE(by_id.out.find(date), std::string::npos) << by_id.all();
  }
  EXPECT_NE(by_id.out.find(std::string(700, 'n')), std::string::npos) << "the whole notes";
}

}  // namespace
}  // namespace qarnbook_test
