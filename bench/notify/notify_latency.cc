// Notification latency: a second program commits a change to a book that a driver object holds
// open; how long until the host application has the code in its queue.
//
// Usage: notify_latency [rounds]   (default 50). Prints the median, the 90th percentile and the
// maximum in milliseconds, for changes committed by another process and by this one;
// NOTIFY_LATENCY_VERBOSE=1 adds one line per round on stderr.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/engine/host.h"
#include "src/driver/outlk_expr_pb_file.h"
#include "tests/support/harness/book_ops.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/notify_latency.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

void WriteRegistry(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror("registry");
    std::exit(1);
  }
  std::fprintf(f,
               "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\WAB\\DLLPath]\n@=\"%s\"\n",
               QARN_BENCH_WAB_LIBRARY);
  std::fclose(f);
  setenv("QARN_REGISTRY", path.c_str(), 1);
}

HRESULT SetName(IMAPIProp* entry, const std::string& name) {
  SPropValue value{};
  value.ulPropTag = PR_DISPLAY_NAME_A;
  value.Value.lpszA = const_cast<char*>(name.c_str());
  return entry->SetProps(1, &value, nullptr);
}

// One new contact, committed: the change the driver hears about.
bool Commit(qarn::harness::Book& book, int n) {
  LPMAPIPROP entry = nullptr;
  if (book.pab()->CreateEntry(0, nullptr, 0, &entry) != S_OK) return false;
  HRESULT hr = SetName(entry, "Contact " + std::to_string(n));
  if (hr == S_OK) hr = entry->SaveChanges(0);
  entry->Release();
  return hr == S_OK;
}

// The child: waits for a byte on `go`, commits, repeats until the pipe closes.
int Child(const char* book_path, int go) {
  qarn::harness::Book book;
  if (book.Open(book_path) != S_OK) return 1;
  char byte = 0;
  int n = 0;
  while (read(go, &byte, 1) == 1) {
    if (!Commit(book, n++)) return 1;
  }
  return 0;
}

struct Figures {
  double median, p90, max;
};
Figures Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {0, 0, 0};
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back()};
}

void Report(const char* what, const std::vector<double>& ms, int lost) {
  const Figures f = Summarise(ms);
  std::printf("%-28s n=%zu lost=%d  median %.2f ms  p90 %.2f ms  max %.2f ms\n", what, ms.size(),
              lost, f.median, f.p90, f.max);
}

// Waits for one code after the commit at `start`; the delay in ms, or -1 after 30 s.
double WaitOne(qarn::HostApplication& app, Clock::time_point start) {
  int code = 0;
  if (!app.WaitCode(&code, 30000)) return -1;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // A commit may come with more than one notice: take them all before the next round.
  while (app.WaitCode(&code, 50)) {
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]).rfind("--child=", 0) == 0) {
    return Child(argv[1] + 8, std::atoi(argv[2]));
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const bool verbose = std::getenv("NOTIFY_LATENCY_VERBOSE") != nullptr;  // one line per round
  const std::string dir = TempDir();
  WriteRegistry(dir + "/registry.reg");
  std::string book_path = dir + "/bench.wab";

  qarn::HostApplication app;
  qarn::PbDriver driver(QARN_BENCH_DRIVER_LIBRARY);
  if (!driver.ok()) {
    std::fprintf(stderr, "driver: %s\n", driver.error().c_str());
    return 1;
  }
  if (driver->OpenBook(nullptr, book_path.data()) != PB_OK) {
    std::fprintf(stderr, "OpenBook failed\n");
    return 1;
  }

  // Another process.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  // Only the read end goes to the child: holding the write end it would never see the end.
  fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
  std::string self = "/proc/self/exe";
  char resolved[4096] = {};
  if (readlink(self.c_str(), resolved, sizeof(resolved) - 1) < 0) return 1;
  std::string child_arg = "--child=" + book_path;
  std::string fd_arg = std::to_string(pipe_fds[0]);
  char* child_argv[] = {resolved, child_arg.data(), fd_arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, resolved, nullptr, nullptr, child_argv, environ) != 0) return 1;
  close(pipe_fds[0]);
  usleep(500 * 1000);  // let the child open the book
  app.TakeAll();

  std::vector<double> other;
  int other_lost = 0;
  for (int i = 0; i < rounds; ++i) {
    const Clock::time_point start = Clock::now();
    if (write(pipe_fds[1], "x", 1) != 1) return 1;
    const double ms = WaitOne(app, start);
    if (verbose) std::fprintf(stderr, "another process %d: %.2f ms\n", i, ms);
    if (ms < 0) {
      ++other_lost;
    } else {
      other.push_back(ms);
    }
  }
  close(pipe_fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);

  // This process, through the library alone.
  std::vector<double> same;
  int same_lost = 0;
  {
    qarn::harness::Book book;
    if (book.Open(book_path) != S_OK) return 1;
    app.TakeAll();
    for (int i = 0; i < rounds; ++i) {
      const Clock::time_point start = Clock::now();
      if (!Commit(book, 100000 + i)) return 1;
      const double ms = WaitOne(app, start);
      if (verbose) std::fprintf(stderr, "same process %d: %.2f ms\n", i, ms);
      if (ms < 0) {
        ++same_lost;
      } else {
        same.push_back(ms);
      }
    }
  }
  driver->CloseBook();

  std::printf("notification latency, %d commits each (includes the commit itself)\n", rounds);
  Report("another process", other, other_lost);
  Report("same process", same, same_lost);
  unlink((dir + "/registry.reg").c_str());
  unlink(book_path.c_str());
  unlink((book_path + "-wal").c_str());
  unlink((book_path + "-shm").c_str());
  rmdir(dir.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
