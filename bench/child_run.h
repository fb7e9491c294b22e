#pragma once
// A timed run in a process of its own: the bench starts itself again with the arguments of
// one run, so that the run meets a book as the first call of a new process does (nothing of
// it in the driver's or the library's memory, the file in the page cache as after any earlier
// command). The child prints "key value" lines; a child that runs longer than the budget is
// killed, so that a workload far off its target ends the measurement instead of the bench.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace qarn::bench {

// What a child printed, by key (the last value of a key wins).
using ChildOutput = std::map<std::string, std::string>;

// Runs this program again with `args`; its output once it has exited with status 0, nothing
// when it ran past `budget_s` seconds (it is killed) Any other failure stops the bench.
inline std::optional<ChildOutput> RunChild(const std::vector<std::string>& args,
                                           double budget_s) {
  static const std::string self = [] {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) Die("readlink /proc/self/exe");
    return std::string(path, static_cast<size_t>(n));
  }();
  std::vector<std::string> all{self};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) Die("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) Die("posix_spawn " + self);

  std::string text;
  bool over = false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(budget_s);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      over = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) Die("poll");
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child closed its output: it has ended
    text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  if (over) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (over) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("a timed run in a process of its own failed: " + all[1] + "\n" + text);
  }
  ChildOutput result;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) result[line.substr(0, space)] = line.substr(space + 1);
  }
  return result;
}

// The number a child printed under `key`; stops the bench when there is none.
inline double ChildNumber(const ChildOutput& out, const std::string& key) {
  auto it = out.find(key);
  if (it == out.end()) Die("a timed run printed no " + key);
  return std::strtod(it->second.c_str(), nullptr);
}

// The budget of one timed run, in seconds: QARN_BENCH_BUDGET_S, default 60.
inline double RunBudget() {
  const char* text = std::getenv("QARN_BENCH_BUDGET_S");
  const double budget = text != nullptr ? std::strtod(text, nullptr) : 0;
  return budget > 0 ? budget : 60;
}

}  // namespace qarn::bench
