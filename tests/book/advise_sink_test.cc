// The change sink: event types to host codes, reference counts, QueryInterface.
#include "src/driver/advise_sink.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/engine/host.h"

namespace {

NOTIFICATION Notice(ULONG event_type) {
  NOTIFICATION n{};
  n.ulEventType = event_type;
  return n;
}

// The codes one OnNotify call posts, as a host application receives them. NotifyAllApplications
// posts before it returns, so everything is queued once OnNotify is back.
std::vector<int> CodesFor(std::vector<NOTIFICATION> notices, ULONG count) {
  qarn::HostApplication app;
  auto* sink = new CAdviseSink(1);
  EXPECT_EQ(sink->OnNotify(count, notices.empty() ? nullptr : notices.data()), 0u);
  sink->Release();
  return app.TakeAll();
}

TEST(AdviseSink, OnNotifyTranslatesExactEventTypes) {
  struct Case {
    const char* name;
    std::vector<ULONG> types;
    std::vector<int> codes;
  };
  const Case cases[] = {
      {"the five listed types",
       {fnevObjectCreated, fnevObjectDeleted, fnevObjectModified, fnevObjectMoved,
        fnevObjectCopied},
       {4, 5, 3, 7, 8}},
      {"modified, unlisted, deleted", {fnevObjectModified, 0x100, fnevObjectDeleted}, {3, 5}},
      {"two bits combined", {0x0C}, {}},
      {"critical error and new mail", {0x1, 0x2}, {}},
      {"all five bits at once", {0x7C}, {}},
      {"zero", {0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NOTIFICATION> notices;
    for (ULONG t : c.types) notices.push_back(Notice(t));
    EXPECT_EQ(CodesFor(notices, static_cast<ULONG>(notices.size())), c.codes);
  }
}

TEST(AdviseSink, OnNotifyWithCountZeroSendsNothing) {
  EXPECT_TRUE(CodesFor({Notice(fnevObjectCreated)}, 0).empty());
  EXPECT_TRUE(CodesFor({}, 0).empty());
}

TEST(AdviseSink, CountsStartAtTheGivenValue) {
  auto* sink = new CAdviseSink(2);
  EXPECT_EQ(sink->AddRef(), 3u);
  EXPECT_EQ(sink->Release(), 2u);
  EXPECT_EQ(sink->Release(), 1u);
  EXPECT_EQ(sink->Release(), 0u);  // freed here; ASan reports a second free or a leak
}

// The address book's notification thread and the host's thread may count at the same time.
TEST(AdviseSink, CountChangesAtomicallyAcrossThreads) {
  auto* sink = new CAdviseSink(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([sink] {
      for (int i = 0; i < 20000; ++i) {
        sink->AddRef();
        sink->Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(sink->Release(), 1u);
  EXPECT_EQ(sink->Release(), 0u);
}

TEST(AdviseSink, QueryInterfaceAcceptsOnlyUnknownAndAdviseSink) {
  auto* sink = new CAdviseSink(2);
  for (const IID* iid : {&IID_IUnknown, &IID_IMAPIAdviseSink}) {
    void* out = nullptr;
    ASSERT_EQ(sink->QueryInterface(*iid, &out), S_OK);
    EXPECT_EQ(out, static_cast<IMAPIAdviseSink*>(sink));
  }
  EXPECT_EQ(sink->AddRef(), 5u) << "each successful QueryInterface added one reference";

  for (const IID* iid : {&IID_IMAPIProp, &IID_IMAPITable, &IID_IAddrBook}) {
    void* out = reinterpret_cast<void*>(0x1);  // poisoned: must come back null
    EXPECT_EQ(sink->QueryInterface(*iid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(sink->AddRef(), 6u) << "a refused QueryInterface leaves the count";
  EXPECT_EQ(sink->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
  for (ULONG expected = 5; expected > 0; --expected) EXPECT_EQ(sink->Release(), expected);
  EXPECT_EQ(sink->Release(), 0u);
}

}  // namespace
