// Notification latency and what waiting for notifications costs. A host application holds a
// book open through the driver while other programs commit changes to it.
//
// Usage: notify_latency [rounds]   (default 200 per mode; QARN_SEED=N replays the delays)
//
// - Another process commits one new contact at a random moment (after a delay drawn
//   uniformly from 0 to 200 ms, the poll's period, so that commits fall at every phase of
//   it); the time from its SaveChanges returning until the host has the code. Median, p90,
//   p99 and max over every round, and the spread of the medians of the blocks.
// - This process commits; the time from the start of its SaveChanges until the host has the
//   code.
// - The CPU an idle watcher (a host that only listens) spends: over 3 s without commits, and
//   while 8 other hosts each commit 50 contacts as fast as they can; it must hear every one.
//
// Each part runs in two modes, in alternating blocks of the same run: "wake-up" (the library
// as it is) and "poll only" (QARN_WAB_NOTIFY_WAKEUP=0 on every side: no process gives or takes
// a wake-up, as the library was before them; other processes' changes are found by the poll).
// Both sides do the same work: the same durable commits, the same delivery to the host.
// NOTIFY_LATENCY_VERBOSE=1 adds one line per round on stderr.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/engine/host.h"
#include "src/driver/outlk_expr_pb_file.h"
#include "tests/support/harness/book_ops.h"
#include "tests/support/host/owned_sink.h"

extern char** environ;

namespace {

constexpr int kDelayRangeUs = 200000;  // the default poll period
constexpr int kBlocks = 4;             // per mode, alternating
constexpr int kBurstHosts = 8;
constexpr int kBurstCommits = 50;
constexpr char kWakeupSetting[] = "QARN_WAB_NOTIFY_WAKEUP";

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);  // one clock for every process of the machine
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t CpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);  // every thread of the process
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "notify_latency: %s\n", what);
  std::exit(1);
}

bool ReadFull(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t got = read(fd, b, n);
    if (got <= 0) return false;
    b += got;
    n -= size_t(got);
  }
  return true;
}

void WriteFull(int fd, const void* p, size_t n) {
  if (write(fd, p, n) != ssize_t(n)) Die("a pipe to a child broke");
}

std::string TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/notify_latency.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp failed");
  return pattern;
}

void WriteRegistry(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) Die("cannot write the registry");
  std::fprintf(f,
               "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\WAB\\DLLPath]\n@=\"%s\"\n",
               QARN_BENCH_WAB_LIBRARY);
  std::fclose(f);
  setenv("QARN_REGISTRY", path.c_str(), 1);
}

// The mode of the processes started and the books opened from here on.
void SetMode(bool wakeups) {
  if (wakeups) unsetenv(kWakeupSetting);
  else setenv(kWakeupSetting, "0", 1);
}

// One new contact, committed: the change the hosts hear about.
bool Commit(qarn::harness::Book& book, int n) {
  LPMAPIPROP entry = nullptr;
  if (book.pab()->CreateEntry(0, nullptr, 0, &entry) != S_OK) return false;
  const std::string name = "Contact " + std::to_string(n);
  SPropValue value{};
  value.ulPropTag = PR_DISPLAY_NAME_A;
  value.Value.lpszA = const_cast<char*>(name.c_str());
  HRESULT hr = entry->SetProps(1, &value, nullptr);
  if (hr == S_OK) hr = entry->SaveChanges(0);
  entry->Release();
  return hr == S_OK;
}

// A registration that only counts: what a host that commits also does.
class CountingSink final : public qarn::test::OwnedSink {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  ULONG STDMETHODCALLTYPE OnNotify(ULONG n, LPNOTIFICATION) override {
    heard.fetch_add(n, std::memory_order_relaxed);
    return 0;
  }
  std::atomic<unsigned> heard{0};
};

// ---- children ----

// Waits for a delay in µs on `go`, sleeps it, commits and answers the commit's start and end;
// until `go` closes.
int CommitterMain(const char* book_path, int go, int result) {
  qarn::harness::Book book;
  if (book.Open(book_path) != S_OK) return 1;
  uint32_t delay_us = 0;
  for (int n = 0; ReadFull(go, &delay_us, sizeof delay_us); ++n) {
    const timespec pause{delay_us / 1000000, long(delay_us % 1000000) * 1000};
    nanosleep(&pause, nullptr);
    int64_t times[2];
    times[0] = NowNs();
    if (!Commit(book, n)) return 1;
    times[1] = NowNs();
    WriteFull(result, times, sizeof times);
  }
  return 0;
}

// A host that holds the book open through the driver and only listens. On 'm' it answers its
// CPU time and the codes it has had; on 'w' and a count it first waits (up to 30 s) until it
// has had that many.
int WatcherMain(const char* book_path, int commands, int replies) {
  qarn::HostApplication app;
  qarn::PbDriver driver(QARN_BENCH_DRIVER_LIBRARY);
  if (!driver.ok()) return 1;
  std::string path = book_path;
  if (driver->OpenBook(nullptr, path.data()) != PB_OK) return 1;
  int64_t heard = 0;
  WriteFull(replies, &heard, sizeof heard);  // ready
  char command = 0;
  while (ReadFull(commands, &command, 1)) {
    if (command == 'w') {
      int64_t wanted = 0;
      if (!ReadFull(commands, &wanted, sizeof wanted)) break;
      int code = 0;
      while (heard < wanted && app.WaitCode(&code, 30000)) ++heard;
    }
    heard += int64_t(app.TakeAll().size());
    const int64_t reply[2] = {CpuNs(), heard};
    WriteFull(replies, reply, sizeof reply);
  }
  driver->CloseBook();
  return 0;
}

// A host that commits `n` contacts as fast as it can, registered for the book's changes.
int BurstMain(const char* book_path, int n) {
  qarn::harness::Book book;
  if (book.Open(book_path) != S_OK) return 1;
  CountingSink sink;
  ULONG cb = 0;
  LPENTRYID pab = nullptr;
  if (book.ab()->GetPAB(&cb, &pab) != S_OK) return 1;
  ULONG connection = 0;
  const HRESULT hr = book.ab()->Advise(cb, pab, fnevObjectCreated | fnevObjectModified |
                                                    fnevObjectDeleted, &sink, &connection);
  book.Free(pab);
  if (hr != S_OK) return 1;
  for (int i = 0; i < n; ++i)
    if (!Commit(book, 1000000 + i)) return 1;
  book.ab()->Unadvise(connection);
  return 0;
}

// ---- the parent ----

std::string Self() {
  char resolved[4096] = {};
  if (readlink("/proc/self/exe", resolved, sizeof resolved - 1) < 0) Die("readlink failed");
  return resolved;
}

// Starts this program as a child with `args`; `keep` are the descriptors it inherits (every
// other pipe end stays here, so that a child sees the end of its input when we close it).
pid_t Start(const std::vector<std::string>& args, const std::vector<int>& keep) {
  for (int fd : keep) fcntl(fd, F_SETFD, 0);
  std::vector<std::string> argv_strings = args;
  argv_strings.insert(argv_strings.begin(), Self());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) Die("spawn failed");
  for (int fd : keep) close(fd);
  return pid;
}

void Pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) Die("pipe failed");
}

bool Reap(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child of this program in one role on the book, with a pipe each way. Finish closes its
// input (which ends it) and reaps it.
struct Talking {
  pid_t pid;
  int to, from;
  void Finish() const {
    close(to);
    if (!Reap(pid)) Die("a child failed");
    close(from);
  }
};
Talking StartTalking(const std::string& role, const std::string& book_path) {
  int to[2], from[2];
  Pipe(to);
  Pipe(from);
  const pid_t pid =
      Start({role + book_path, std::to_string(to[0]), std::to_string(from[1])}, {to[0], from[1]});
  return {pid, to[1], from[0]};
}

struct Figures {
  size_t n = 0;
  double median = 0, p90 = 0, p99 = 0, max = 0;
};
Figures Summarise(std::vector<double> v) {
  Figures f;
  std::sort(v.begin(), v.end());
  f.n = v.size();
  if (v.empty()) return f;
  auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
  f.median = at(0.5);
  f.p90 = at(0.9);
  f.p99 = at(0.99);
  f.max = v.back();
  return f;
}

struct ModeResult {
  std::vector<double> latency_ms;    // every round of every block
  std::vector<double> block_median;  // one per block
  std::vector<double> commit_ms;     // the committer's SaveChanges
  std::vector<double> same_ms;       // this process's commits
  int lost = 0, extra = 0, same_lost = 0;
  double idle_cpu_us_per_s = 0, burst_cpu_us_per_commit = 0;
  int64_t burst_heard = 0;
};

const char* ModeName(bool wakeups) { return wakeups ? "wake-up" : "poll only"; }

// One block of both latency measurements: the driver opens the book, a committer is started,
// `rounds` commits at random moments; then `rounds` commits of this process.
void LatencyBlock(bool wakeups, const std::string& book_path, int rounds, std::mt19937_64& rng,
                  bool verbose, ModeResult* r) {
  SetMode(wakeups);
  qarn::HostApplication app;
  qarn::PbDriver driver(QARN_BENCH_DRIVER_LIBRARY);
  if (!driver.ok()) Die(driver.error().c_str());
  std::string path = book_path;
  if (driver->OpenBook(nullptr, path.data()) != PB_OK) Die("OpenBook failed");
  const Talking committer = StartTalking("--committer=", book_path);
  std::uniform_int_distribution<uint32_t> delay(0, kDelayRangeUs - 1);
  app.TakeAll();
  std::vector<double> block;
  for (int i = 0; i < rounds; ++i) {
    const uint32_t delay_us = delay(rng);
    WriteFull(committer.to, &delay_us, sizeof delay_us);
    int code = 0;
    const bool heard = app.WaitCode(&code, 30000);
    const int64_t arrived = NowNs();
    int64_t times[2];
    if (!ReadFull(committer.from, times, sizeof times)) Die("the committer failed");
    r->commit_ms.push_back(double(times[1] - times[0]) / 1e6);
    if (!heard) {
      ++r->lost;
      continue;
    }
    const double ms = double(arrived - times[1]) / 1e6;
    if (verbose) std::fprintf(stderr, "%s, another process %d: %.3f ms\n", ModeName(wakeups), i, ms);
    block.push_back(ms);
  }
  committer.Finish();
  {
    qarn::harness::Book book;
    if (book.Open(book_path) != S_OK) Die("open failed");
    int code = 0;
    while (app.WaitCode(&code, 300)) ++r->extra;  // anything heard twice comes now
    for (int i = 0; i < rounds; ++i) {
      const int64_t start = NowNs();
      if (!Commit(book, 100000 + i)) Die("commit failed");
      if (!app.WaitCode(&code, 30000)) {
        ++r->same_lost;
        continue;
      }
      r->same_ms.push_back(double(NowNs() - start) / 1e6);
    }
    while (app.WaitCode(&code, 300)) ++r->extra;
  }
  driver->CloseBook();
  r->block_median.push_back(Summarise(block).median);
  r->latency_ms.insert(r->latency_ms.end(), block.begin(), block.end());
}

// Part 3 in one mode: a watcher's CPU while nothing happens, then while kBurstHosts commit.
void CpuBlock(bool wakeups, const std::string& book_path, ModeResult* r) {
  SetMode(wakeups);
  const Talking watcher = StartTalking("--watcher=", book_path);
  int64_t ready = 0;
  if (!ReadFull(watcher.from, &ready, sizeof ready)) Die("the watcher failed");
  auto mark = [&](int64_t wait_for) {
    if (wait_for > 0) {
      WriteFull(watcher.to, "w", 1);
      WriteFull(watcher.to, &wait_for, sizeof wait_for);
    } else {
      WriteFull(watcher.to, "m", 1);
    }
    int64_t reply[2];
    if (!ReadFull(watcher.from, reply, sizeof reply)) Die("the watcher failed");
    return std::pair(reply[0], reply[1]);
  };
  const auto [cpu0, heard0] = mark(0);
  const int64_t idle_start = NowNs();
  sleep(3);
  const auto [cpu1, heard1] = mark(0);
  r->idle_cpu_us_per_s = double(cpu1 - cpu0) / 1e3 / (double(NowNs() - idle_start) / 1e9);
  std::vector<pid_t> hosts;
  for (int i = 0; i < kBurstHosts; ++i)
    hosts.push_back(Start({"--burst=" + book_path, std::to_string(kBurstCommits)}, {}));
  for (pid_t pid : hosts)
    if (!Reap(pid)) Die("a committing host failed");
  const int64_t commits = int64_t(kBurstHosts) * kBurstCommits;
  const auto [cpu2, heard2] = mark(heard1 + commits);
  r->burst_cpu_us_per_commit = double(cpu2 - cpu1) / 1e3 / double(commits);
  r->burst_heard = heard2 - heard1;
  (void)heard0;
  watcher.Finish();
}

void Report(const char* what, const std::vector<double>& ms, const std::vector<double>& blocks,
            int lost, int extra) {
  const Figures f = Summarise(ms);
  std::printf("  %-10s n=%zu lost=%d heard twice=%d  median %.3f ms  p90 %.3f ms  p99 %.3f ms"
              "  max %.3f ms",
              what, f.n, lost, extra, f.median, f.p90, f.p99, f.max);
  if (!blocks.empty()) {
    const auto [lo, hi] = std::minmax_element(blocks.begin(), blocks.end());
    std::printf("  (block medians %.3f to %.3f)", *lo, *hi);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strncmp(argv[1], "--burst=", 8) == 0)
    return BurstMain(argv[1] + 8, std::atoi(argv[2]));
  if (argc == 4 && std::strncmp(argv[1], "--committer=", 12) == 0)
    return CommitterMain(argv[1] + 12, std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc == 4 && std::strncmp(argv[1], "--watcher=", 10) == 0)
    return WatcherMain(argv[1] + 10, std::atoi(argv[2]), std::atoi(argv[3]));
  const int rounds = std::max(kBlocks, argc > 1 ? std::atoi(argv[1]) : 200);
  const bool verbose = std::getenv("NOTIFY_LATENCY_VERBOSE") != nullptr;
  const char* seed_text = std::getenv("QARN_SEED");
  const uint64_t seed = seed_text != nullptr ? std::strtoull(seed_text, nullptr, 10)
                                             : std::random_device{}();
  std::mt19937_64 rng(seed);
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = TempDir();
  WriteRegistry(dir + "/registry.reg");
  const std::string book_path = dir + "/bench.wab";
  {
    qarn::harness::Book book;  // made once, before any timing
    if (book.Open(book_path) != S_OK) Die("cannot make the book");
  }

  ModeResult modes[2];  // [0] wake-up, [1] poll only
  const int per_block = rounds / kBlocks;
  for (int b = 0; b < kBlocks; ++b) {
    for (int m = 0; m < 2; ++m) {
      const int mode = (b + m) % 2;  // A B, B A, ...: neither always goes first
      LatencyBlock(mode == 0, book_path, per_block, rng, verbose, &modes[mode]);
    }
  }
  for (int m = 0; m < 2; ++m) CpuBlock(m == 0, book_path, &modes[m]);
  SetMode(true);

  std::printf("notification latency, seed %llu, %d rounds per mode in %d alternating blocks\n",
              static_cast<unsigned long long>(seed), per_block * kBlocks, kBlocks);
  std::printf("another process, committing at random moments (0 to %d ms apart): from its "
              "SaveChanges returning to the host having the code\n", kDelayRangeUs / 1000);
  for (int m = 0; m < 2; ++m)
    Report(ModeName(m == 0), modes[m].latency_ms, modes[m].block_median, modes[m].lost,
           modes[m].extra);
  for (int m = 0; m < 2; ++m) {
    const Figures f = Summarise(modes[m].commit_ms);
    std::printf("  its SaveChanges, %-9s median %.3f ms  p90 %.3f ms\n", ModeName(m == 0),
                f.median, f.p90);
  }
  std::printf("this process: from the start of its SaveChanges to the host having the code\n");
  for (int m = 0; m < 2; ++m)
    Report(ModeName(m == 0), modes[m].same_ms, {}, modes[m].same_lost, 0);
  std::printf("an idle watcher's CPU (every thread of its process)\n");
  for (int m = 0; m < 2; ++m) {
    std::printf("  %-10s no commits: %.1f us a second; %d hosts committing %d each: %.1f us a "
                "commit, heard %lld of %d\n",
                ModeName(m == 0), modes[m].idle_cpu_us_per_s, kBurstHosts, kBurstCommits,
                modes[m].burst_cpu_us_per_commit, static_cast<long long>(modes[m].burst_heard),
                kBurstHosts * kBurstCommits);
  }

  for (const char* f : {"/registry.reg", "/bench.wab", "/bench.wab-wal", "/bench.wab-shm"})
    unlink((dir + f).c_str());
  rmdir(dir.c_str());
  bool complete = true;
  for (const ModeResult& m : modes)
    complete &= m.lost == 0 && m.extra == 0 && m.same_lost == 0 &&
                m.burst_heard == int64_t(kBurstHosts) * kBurstCommits;
  return complete ? 0 : 1;
}
