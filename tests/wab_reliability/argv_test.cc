// Odd book names through qarnbook's command line: created under exactly that name, and
// nothing of a name reaches a shell or an option. Its own program, so that the library's
// tests build and run whatever the state of qarnbook.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/wab_reliability/rel_util.h"

namespace qarn::rel {
namespace {

// Runs the qarnbook program in a child process, creating and then counting a book for each odd
// name, and compares folder listings from before and after to see which files appeared. The setup
// run comes first, and all runs share one registry file in the temporary folder. Without a path to
// qarnbook at build time the test is skipped.
std::set<std::string> FolderNames(const std::string& path) {
  std::set<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

TEST(OddPaths, ThroughQarnbookArgv) {
#ifndef QARN_QARNBOOK_PATH
  GTEST_SKIP() << "qarnbook is not part of this build";
#else
  TempDir dir;
  const std::string registry = dir / "registry.reg";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {QARN_QARNBOOK_PATH, "--registry", registry});
    // These pointers reach into the strings of args, so they are taken after the insertion, which
    // may move them.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      // Changes the child's folder alone, so relative names land in the temporary one.
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 11 gives 139, so a crash never looks like success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  ASSERT_EQ(run({"setup"}), 0);
  // The longest name has 251 bytes; a "-wal" suffix brings it to 255, the usual limit for a file
  // name.
  const std::vector<std::string> names = {
      "with space.wab", "quote'.wab", "dq\".wab", "semi;colon.wab", "back`tick.wab",
      "$(touch pwned).wab", "new\nline.wab", "./-leading.wab", "file:x.wab", "hash#frag.wab",
      "pct%41.wab", "\xff.wab", std::string(247, 'n') + ".wab"};
  for (const std::string& name : names) {
    SCOPED_TRACE("name: " + name);
    const std::set<std::string> before = FolderNames(dir.path());
    EXPECT_EQ(run({"create", name}), 0);
    EXPECT_EQ(run({"--book", name, "count"}), 0);
    // "./-leading.wab" is expected on disk as "-leading.wab".
    const std::string literal = name.rfind("./", 0) == 0 ? name.substr(2) : name;
    struct stat st{};
    EXPECT_EQ(lstat((dir / literal).c_str(), &st), 0) << "no file of that literal name";
    for (const std::string& n : FolderNames(dir.path())) {
      if (before.count(n)) continue;
      EXPECT_TRUE(n == literal || n == literal + "-wal" || n == literal + "-shm")
          << "new file: " << n;
    }
    RemoveBook(dir / literal);
  }
  EXPECT_NE(access((dir / "pwned").c_str(), F_OK), 0) << "a name ran a command";
  EXPECT_NE(run({"create", ""}), 0) << "an empty name was accepted";
#endif
}

}  // namespace
}  // namespace qarn::rel
