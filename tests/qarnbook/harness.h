#pragma once
// qarnbook as a user runs it: the built program started with a command line, its output
// collected, on books and a registry in a temporary folder of each test's own. Shared by every
// test file of this folder; several programs at once, signals and limits go through Spawn.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/build/sanitized.h"
#include "tests/support/host/file_flags.h"
#include "tests/support/host/temp_dir.h"

namespace qarnbook_test {

using qarn::test::kSanitized;
using qarn::test::SetImmutable;

struct Result {
  int status = -1;  // the exit status, or 128 + the signal that ended the program
  std::string out, err;
  std::string all() const { return out + err; }
};

// How a child starts, beyond its arguments.
struct SpawnOptions {
  std::vector<std::string> env;                    // added to ours (QARN_ and XDG_ settings dropped)
  uid_t uid = static_cast<uid_t>(-1);              // run as this user (and its own group), when set
  std::vector<std::pair<int, rlim_t>> limits;      // setrlimit(resource, soft and hard) in the child
  std::string stdin_path = "/dev/null";            // standard input
  std::string stdout_path;                         // standard output, when not the pipe to us
  bool own_process_group = false;                  // a process group of its own, for group signals
};

struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;  // read ends of its standard output and error
};

// Starts qarnbook with `args`; aborts the test program when it cannot.
Child Spawn(const std::vector<std::string>& args, const SpawnOptions& options = {});
// Reads what the child writes until it exits, then reaps it.
Result Finish(Child child);
// Reads from `fd` into `seen` until `wanted` is there, the stream ends or `limit` passes.
bool ReadUntil(int fd, std::string* seen, const std::string& wanted,
               std::chrono::seconds limit = std::chrono::seconds(30));
// The same until `done` holds for what was read.
bool ReadUntil(int fd, std::string* seen, const std::function<bool(const std::string&)>& done,
               std::chrono::seconds limit = std::chrono::seconds(30));
int Wait(pid_t pid);
Result RunQarnbook(const std::vector<std::string>& args, const SpawnOptions& options = {});

// The names that the events of an inotify descriptor `inotify` carry, waiting up to
// `wait` for some: empty when none came.
std::vector<std::string> InotifyNames(int inotify, std::chrono::milliseconds wait);

// `line` run by /bin/sh as a user types it (pipes, redirections): its standard output and exit
// status. ShellQuoted makes one word of anything.
Result RunShell(const std::string& line);
std::string ShellQuoted(const std::string& word);

std::string Json(const std::string& utf8);  // a JSON string as qarnbook writes it
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// One command line of a table: what it prints (every fragment, stdout and stderr together),
// what it must not print, and its exit status.
struct Step {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> expect;
  std::vector<std::string> absent = {};
};

// A registry set up with 'qarnbook setup' and an empty book, both in a folder of the test's own.
class Qarnbook : public ::testing::Test {
 protected:
  void SetUp() override;

  std::vector<std::string> Global(std::vector<std::string> args, const std::string& book = "");
  Result Q(const std::vector<std::string>& args, const std::string& book = "");
  void RunSteps(const std::vector<Step>& steps, const std::string& book = "");
  // The fields the mapping in effect keeps, from `qarnbook mapping`.
  std::vector<std::string> MappedFields();

  qarn::test::TempDir dir_;
  std::string registry_ = dir_.File("config/registry.reg");
  std::string book_ = dir_.File("book.wab");
};

}  // namespace qarnbook_test
