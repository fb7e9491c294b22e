// `qarnbook watch` beside other qarnbook processes that change the book at the same moment:
// every change shows once, whether the watcher was woken by the committing process or found
// the change by its poll.

#include <signal.h>

#include <string>
#include <vector>

#include "tests/qarnbook/harness.h"

namespace qarnbook_test {
namespace {

constexpr char kCreated[] = "4  PB_NOTIFY_CREATED";

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Reads the watcher's output into `seen` until it shows `n` creations or 30 s pass.
bool ReadCreations(int fd, std::string* seen, size_t n) {
  return ReadUntil(fd, seen, [&](const std::string& s) { return Occurrences(s, kCreated) >= n; });
}

TEST_F(Qarnbook, WatchShowsEveryAddOfConcurrentProcessesOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> watcher, adders;  // settings of each side
  };
  // An hour's poll: only the adders' wake-ups can deliver; without wake-ups on one side, the
  // poll must.
  const Case cases[] = {
      {"woken by the adders", {"QARN_WAB_NOTIFY_POLL_MS=3600000"}, {}},
      {"a watcher that waits for no wake-up", {"QARN_WAB_NOTIFY_WAKEUP=0",
                                                "QARN_WAB_NOTIFY_POLL_MS=50"}, {}},
      {"adders that give none", {"QARN_WAB_NOTIFY_POLL_MS=50"}, {"QARN_WAB_NOTIFY_WAKEUP=0"}},
  };
  int book_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string book = dir_.File("watched" + std::to_string(++book_number) + ".wab");
    ASSERT_EQ(Q({"create", book}).status, 0);
    SpawnOptions watcher_options;
    watcher_options.env = c.watcher;
    Child watch = Spawn(Global({"watch"}, book), watcher_options);
    std::string seen;
    ASSERT_TRUE(ReadUntil(watch.out, &seen, "watching")) << seen;
    constexpr size_t kAdders = 8;
    SpawnOptions adder_options;
    adder_options.env = c.adders;
    std::vector<Child> adders;
    for (size_t i = 0; i < kAdders; ++i)
      adders.push_back(Spawn(Global({"add", "NAME=Adder " + std::to_string(i)}, book), adder_options));
    for (Child& adder : adders) {
      const Result r = Finish(adder);
      EXPECT_EQ(r.status, 0) << r.all();
    }
    EXPECT_TRUE(ReadCreations(watch.out, &seen, kAdders)) << seen;
    // One more add after all of them: once it shows, every earlier change has (commit order),
    // and nothing may show twice.
    ASSERT_EQ(RunQarnbook(Global({"add", "NAME=Last"}, book), adder_options).status, 0);
    EXPECT_TRUE(ReadCreations(watch.out, &seen, kAdders + 1)) << seen;
    kill(watch.pid, SIGINT);
    const Result rest = Finish(watch);
    EXPECT_EQ(rest.status, 0) << rest.all();
    EXPECT_EQ(Occurrences(seen + rest.out, kCreated), kAdders + 1) << seen + rest.out;
  }
}

}  // namespace
}  // namespace qarnbook_test
