// Change notices: every registered application receives every code, in posting order per
// poster, and NotifyAllApplications never waits for an application.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "platform/engine/host.h"
#include "src/host/engine.h"

namespace {

// An upper bound on one wait, so that a lost code ends the test with a failure instead of a hang.
constexpr int kWaitMs = 30000;

// Both applications are constructed before the first poster starts; one registered later would
// miss codes.
TEST(NotifyTest, EveryApplicationGetsEveryCodeFromEveryThread) {
  qarn::HostApplication first;
  qarn::HostApplication second;
  constexpr int kThreads = 4;
  constexpr int kCodesPerThread = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([t] {
      // The code carries its poster and position: 20007 is number 7 from thread 2. This works
      // while kCodesPerThread stays below 10000.
      for (int i = 0; i < kCodesPerThread; ++i) NotifyAllApplications(t * 10000 + i, 0, 0, 0, 0, 0);
    });
  }
  // Each application takes its codes on its own thread while the posters run.
  auto take = [](qarn::HostApplication* app, std::vector<int>* got) {
    int code = 0;
    // Stops at 2000 codes or at the first wait that yields nothing, so a loss shows up as a short
    // list in the size check below.
    while (got->size() < kThreads * kCodesPerThread && app->WaitCode(&code, kWaitMs)) {
      got->push_back(code);
    }
  };
  std::vector<int> got_first, got_second;
  std::thread reader(take, &first, &got_first);
  take(&second, &got_second);
  reader.join();
  for (auto& p : posters) p.join();

  for (const std::vector<int>* got : {&got_first, &got_second}) {
    ASSERT_EQ(got->size(), static_cast<size_t>(kThreads * kCodesPerThread));
    std::map<int, int> next;  // per poster: the next code expected
    for (int code : *got) {
      const int poster = code / 10000;
      // next starts at 0 for each poster, so a gap, a repeat or a swap within one poster's codes
      // fails here. How different posters interleave is left open.
      EXPECT_EQ(code % 10000, next[poster]) << "codes of one poster arrive in order";
      next[poster] = code % 10000 + 1;
    }
  }
  EXPECT_TRUE(first.TakeAll().empty());
}

TEST(NotifyTest, RegistrationLastsAsLongAsTheApplication) {
  // The result counts the applications reached. Comparing against this number keeps the test
  // independent of applications registered elsewhere in the process.
  const int before = NotifyAllApplications(PB_NOTIFY_MODIFIED, 0, 0, 0, 0, 0);
  {
    qarn::HostApplication app;
    EXPECT_EQ(NotifyAllApplications(PB_NOTIFY_CREATED, 0, 0, 0, 0, 0), before + 1);
    EXPECT_EQ(NotifyAllApplications(PB_NOTIFY_DELETED, 0, 0, 0, 0, 0), before + 1);
    // The code posted before app existed is not in the list. TakeAll also empties the queue, which
    // is why the wait with a zero timeout then finds nothing.
    EXPECT_EQ(app.TakeAll(), (std::vector<int>{PB_NOTIFY_CREATED, PB_NOTIFY_DELETED}));
    int code = -1;
    EXPECT_FALSE(app.WaitCode(&code, 0));
    EXPECT_EQ(code, -1) << "unchanged when nothing came";
  }
  EXPECT_EQ(NotifyAllApplications(PB_NOTIFY_MODIFIED, 0, 0, 0, 0, 0), before);
}

}  // namespace
