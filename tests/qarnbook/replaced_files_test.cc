// Files qarnbook replaces whole: an export over an existing file, and settings kept through a
// link of the user's own.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/qarnbook/harness.h"

namespace qarnbook_test {
namespace {

// An export kept the set-id bits of the file it replaced, and a name near the folder's limit
// failed on a temporary name too long for it.
TEST_F(Qarnbook, ExportKeepsTheReplacedFilesPermissions) {
  ASSERT_EQ(Q({"add", "SURNAME=Jean", "NAME=Martin"}).status, 0);
  struct Case {
    const char* name;
    std::string file;
    int existing_mode;  // -1: no file there before
    unsigned mode;
  };
  const Case cases[] = {
      {"a new file", "new.vcf", -1, 0600},
      {"an own file readable by the group", "shared.vcf", 0640, 0640},
      {"an own file with set-id bits", "setid.csv", 06755, 0755},
      {"a new file with a name of 250 bytes", std::string(246, 'n') + ".vcf", -1, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.file);
    if (c.existing_mode >= 0) {
      WriteFile(path, "older contents\n");
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    const Result r = Q({"export", path});
    ASSERT_EQ(r.status, 0) << r.all();
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
    EXPECT_NE(ReadFile(path).find("Martin"), std::string::npos);
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".qarnbook-"), std::string::npos)
        << "a temporary left behind: " << entry.path();
  }
}

// Setup replaced a registry kept elsewhere through a link with a file of its own, so the link
// and the file it reached parted ways.
TEST_F(Qarnbook, SettingsThroughAnOwnLinkAreReadAndRewrittenWhereTheyAre) {
  const std::string kept = dir_.File("dotfiles");
  ASSERT_EQ(mkdir(kept.c_str(), 0700), 0);
  const std::string mapping = dir_.File("config/qarnbook-mapping.txt");
  ASSERT_EQ(rename(registry_.c_str(), (kept + "/registry.reg").c_str()), 0);
  ASSERT_EQ(symlink((kept + "/registry.reg").c_str(), registry_.c_str()), 0);
  WriteFile(kept + "/mapping.txt", "# kept with the other settings\n");
  ASSERT_EQ(chmod((kept + "/mapping.txt").c_str(), 0600), 0);
  ASSERT_EQ(symlink((kept + "/mapping.txt").c_str(), mapping.c_str()), 0);

  RunSteps({{"through the links", {"list"}, 0, {}},
            {"setup", {"setup", "--mail-client-version", "5"}, 0, {"wrote the registry"}},
            {"mapping", {"mapping", "E-MAIL(H)=15"}, 0, {"saved in"}},
            {"both in effect", {"mapping"}, 0, {"(changed)"}}});
  for (const std::string& link : {registry_, mapping}) {
    struct stat st{};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link << " is no longer a link";
  }
  EXPECT_NE(ReadFile(kept + "/registry.reg").find("dword:00000005"), std::string::npos);
  EXPECT_NE(ReadFile(kept + "/mapping.txt").find("E-MAIL(H)=15"), std::string::npos);
}

}  // namespace
}  // namespace qarnbook_test
