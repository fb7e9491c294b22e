// Commands while another program makes and removes folders in a loop: a command given a
// record identifier does not depend on the folder tree, and one that walks it walks again
// when the walk met the change.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qarnbook/foreign_host.h"
#include "tests/qarnbook/harness.h"

namespace qarnbook_test {
namespace {

int Rounds() {
  if (const char* s = std::getenv("QARN_CHURN_ROUNDS")) return std::max(1, std::atoi(s));
  return kSanitized ? 10 : 25;
}

// tag and update failed ("the book may be damaged") and a folder that existed was reported
// missing while another program ran mkdir and rmdir: every command walked the folders, and
// one failed walk failed the command.
TEST_F(Qarnbook, FolderChurnOfAnotherProgramFailedUnrelatedCommands) {
  ASSERT_EQ(Q({"mkdir", "Stable"}).status, 0);
  ASSERT_EQ(Q({"mkdir", "Stable/Inner"}).status, 0);
  const Result added = Q({"add", "Stable", "NAME=Kept", "COMPANY=Start"});
  ASSERT_EQ(added.status, 0) << added.all();
  const std::string id = added.out.substr(0, added.out.find('\n'));

  // Lists made and removed beside the stable one, nested too, a cycle every few
  // milliseconds: faster than a loop of commands, and slow enough not to starve other
  // writers of SQLite's lock.
  ForeignHost churn(registry_, book_, [](ForeignHost& self, CBasePbFile* driver) {
    int cycles = 0;
    while (!self.stop()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
      _PB_ENTRY_ID outer{}, inner{};
      std::string outer_name = "Churn", inner_name = "Sub";
      if (driver->CreateFolder(nullptr, FOLDER_GENERIC, outer_name.data(), &outer) != PB_OK ||
          driver->CreateFolder(&outer, FOLDER_GENERIC, inner_name.data(), &inner) != PB_OK) {
        self.Report("CreateFolder failed");
        return 1;
      }
      _PB_ENTRY_ID root{};
      if (driver->DeleteFolder(&root, &outer) != PB_OK) {
        self.Report("DeleteFolder failed");
        return 1;
      }
      ++cycles;
    }
    self.Report("cycles " + std::to_string(cycles));
    return 0;
  });

  const int rounds = Rounds();
  int commands = 0;
  std::vector<std::string> failures;
  for (int i = 0; i < rounds; ++i) {
    const std::string company = "c" + std::to_string(i);
    const std::vector<Step> steps = {
        {"tag", {"tag", id}, 0, {"tagged"}},
        {"untag", {"tag", id, "--off"}, 0, {"untagged"}},
        {"update", {"update", id, "COMPANY=" + company}, 0, {"updated"}},
        {"show", {"show", id, "--format", "json"}, 0, {"\"COMPANY\": " + Json(company)}},
        {"list an unrelated folder", {"list", "Stable"}, 0, {"Kept"}},
        {"show by position in it", {"show", "#1", "--in", "Stable"}, 0, {"Kept"}},
        {"count a nested folder", {"count", "Stable/Inner"}, 0, {"Stable/Inner"}},
        {"the whole tree", {"folders"}, 0, {"Stable", "Inner"}},
        {"update through it", {"update", "#1", "--in", "Stable", "PHONE(STD)=" + company}, 0, {"updated"}},
    };
    for (const Step& s : steps) {
      ++commands;
      const Result r = Q(s.args);
      bool ok = r.status == s.status;
      for (const std::string& f : s.expect) ok = ok && r.all().find(f) != std::string::npos;
      if (!ok) failures.push_back(std::string(s.name) + " (round " + std::to_string(i) + "): " + r.all());
    }
  }
  std::string lines;
  EXPECT_EQ(churn.Finish(&lines), 0) << lines;
  const size_t at = lines.find("cycles ");
  ASSERT_NE(at, std::string::npos) << lines;
  const int cycles = std::atoi(lines.c_str() + at + 7);
  EXPECT_GT(cycles, 0);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << commands
                                << " commands failed, the first: " << failures[0];
  std::printf("%d commands while the other program ran %d cycles of mkdir and rmdir\n", commands,
              cycles);
}

}  // namespace
}  // namespace qarnbook_test
