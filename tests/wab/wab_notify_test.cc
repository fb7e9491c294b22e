// Notifications within one process and between two, Unadvise, and the end of a book's
// thread with its last object.

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/host/owned_sink.h"
#include "tests/wab/wab_fixture.h"

namespace qarn::wab_test {
namespace {

struct Seen {
  ULONG event;
  ULONG type;
  std::string id;
  bool has_parent;
};

class Sink final : public qarn::test::OwnedSink {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack
  ULONG STDMETHODCALLTYPE OnNotify(ULONG n, LPNOTIFICATION notes) override {
    if (block_first.exchange(false)) {
      std::unique_lock<std::mutex> lock(mutex);
      in_call = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (ULONG i = 0; i < n; ++i) {
      const OBJECT_NOTIFICATION& o = notes[i].info.obj;
      seen.push_back({notes[i].ulEventType, o.ulObjType,
                      std::string(reinterpret_cast<char*>(o.lpEntryID), o.cbEntryID),
                      o.cbParentID > 0 && o.lpParentID != nullptr});
    }
    if (std::this_thread::get_id() == test_thread) on_caller_thread = true;
    cv.notify_all();
    return 0;
  }
  // Waits up to 30 s for at least n notifications.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() >= n; });
  }
  std::vector<Seen> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

  std::atomic<ULONG> refs{1};
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Seen> seen;
  std::thread::id test_thread = std::this_thread::get_id();
  bool on_caller_thread = false;
  std::atomic<bool> block_first{false};
  bool in_call = false;
  bool released = false;
};

ULONG Advise(const OpenBook& ob, Sink* sink, ULONG mask = 0x7C) {
  const std::string pab = ob.PabId();
  ULONG conn = 0;
  EXPECT_EQ(ob.book->Advise(ULONG(pab.size()), (LPENTRYID)pab.data(), mask, sink, &conn), S_OK);
  return conn;
}

// Notification threads of this process, by the name the library gives them.
int NotifierThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "wab-notify";
  }
  return n;
}

bool NotifierThreadsEnd() {
  for (int i = 0; i < 3000; ++i) {
    if (NotifierThreads() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Hex(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    char h[3];
    snprintf(h, sizeof h, "%02x", c);
    hex += h;
  }
  return hex;
}

// Settings of this process for the scope: the library reads them when a book opens and when
// its notification thread starts; helpers started meanwhile inherit them.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = getenv(name);
      saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
      setenv(name, value, 1);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const Saved& s : saved_) {
      if (s.had) setenv(s.name.c_str(), s.value.c_str(), 1);
      else unsetenv(s.name.c_str());
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// Where the notification thread's settings go.
constexpr char kPollMs[] = "QARN_WAB_NOTIFY_POLL_MS";
constexpr char kWakeup[] = "QARN_WAB_NOTIFY_WAKEUP";
constexpr char kAnHour[] = "3600000";

int64_t RowOf(const std::string& id) {
  uint64_t row = 0;
  for (int i = 0; i < 8 && 26 + i < int(id.size()); ++i)
    row |= uint64_t(uint8_t(id[26 + i])) << (8 * i);
  return int64_t(row);
}

// Runs `processes` helpers at once, each making `each` entries; all must succeed.
void CommitFromOtherProcesses(const std::string& path, int processes, int each,
                              const std::vector<std::string>& env = {}) {
  std::vector<Helper> helpers;
  for (int i = 0; i < processes; ++i)
    helpers.push_back(StartHelper({path, "fill", std::to_string(each)}, env));
  for (Helper& h : helpers) EXPECT_EQ(FinishHelper(h), "");
}

// The first n notes are the creations of the book's entries, each once and in commit order
// (the book's table order: rows are given out in commit order).
void ExpectEachCreationOnceInCommitOrder(const std::vector<Seen>& seen, size_t n,
                                         const OpenBook& ob) {
  ASSERT_GE(seen.size(), n);
  std::vector<std::string> created;
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].event, fnevObjectCreated);
    EXPECT_EQ(seen[i].type, MAPI_MAILUSER);
    EXPECT_TRUE(seen[i].has_parent);
    if (i > 0) EXPECT_LT(RowOf(seen[i - 1].id), RowOf(seen[i].id)) << "out of commit order";
    created.push_back(seen[i].id);
  }
  IABContainer* pab = ob.Pab();
  EXPECT_EQ(TableIds(pab, ob.wab), created) << "a creation missed or heard twice";
  pab->Release();
}

// A note as wab_helper's watch prints it.
std::string WatchLine(const Seen& s) {
  char event[16];
  snprintf(event, sizeof event, "%x ", unsigned(s.event));
  return event + Hex(s.id);
}

class WabNotify : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.File("book.wab");
};

TEST_F(WabNotify, EachChangeOnceInCommitOrderOnTheLibrarysThread) {
  OpenBook ob(path_);
  Sink sink;
  const ULONG conn = Advise(ob, &sink);
  EXPECT_EQ(sink.refs.load(), 2u) << "Advise holds a reference";
  const std::string a = MakeEntry(ob, "A");                   // created
  const std::string l = MakeEntry(ob, "L", MAPI_DISTLIST);    // created
  IABContainer* list = ob.OpenId(l);
  IMAPIProp* m = nullptr;
  ASSERT_EQ(list->CreateEntry(34, (LPENTRYID)a.data(), CREATE_REPLACE, &m), S_OK);
  ASSERT_EQ(m->SaveChanges(FORCE_SAVE), S_OK);                // list modified
  m->Release();
  list->Release();
  IABContainer* e = ob.OpenId(a);
  SPropValue v = Str(PR_DISPLAY_NAME_A, "A2");
  e->SetProps(1, &v, nullptr);
  ASSERT_EQ(e->SaveChanges(0), S_OK);                         // a modified
  e->Release();
  IABContainer* pab = ob.Pab();
  SBinary b{34, (LPBYTE)a.data()};
  ENTRYLIST el{1, &b};
  ASSERT_EQ(pab->DeleteEntries(&el, 0), S_OK);                // a deleted, list modified
  pab->Release();
  ASSERT_TRUE(sink.WaitFor(6));
  const std::vector<Seen> seen = sink.Snapshot();
  ASSERT_EQ(seen.size(), 6u);
  const struct { ULONG event; ULONG type; const std::string* id; } want[] = {
      {fnevObjectCreated, MAPI_MAILUSER, &a},  {fnevObjectCreated, MAPI_DISTLIST, &l},
      {fnevObjectModified, MAPI_DISTLIST, &l}, {fnevObjectModified, MAPI_MAILUSER, &a},
      {fnevObjectDeleted, MAPI_MAILUSER, &a},  {fnevObjectModified, MAPI_DISTLIST, &l}};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].event, want[i].event);
    EXPECT_EQ(seen[i].type, want[i].type);
    EXPECT_EQ(seen[i].id, *want[i].id);
    EXPECT_TRUE(seen[i].has_parent);
  }
  EXPECT_FALSE(sink.on_caller_thread) << "never inside the committing call";
  ASSERT_EQ(ob.book->Unadvise(conn), S_OK);
  EXPECT_EQ(sink.refs.load(), 1u) << "Unadvise gives the reference back";
  EXPECT_EQ(ob.book->Unadvise(conn), MAPI_E_NOT_FOUND);
  MakeEntry(ob, "after");
  // Nothing more arrives: a second registration sees the new entry, the first does not.
  Sink probe;
  const ULONG c2 = Advise(ob, &probe);
  MakeEntry(ob, "probe");
  ASSERT_TRUE(probe.WaitFor(1));
  EXPECT_EQ(sink.Snapshot().size(), 6u);
  ob.book->Unadvise(c2);
}

TEST_F(WabNotify, MaskFiltersEvents) {
  OpenBook ob(path_);
  Sink sink;
  const ULONG conn = Advise(ob, &sink, fnevObjectDeleted);
  const std::string a = MakeEntry(ob, "A");
  IABContainer* pab = ob.Pab();
  SBinary b{34, (LPBYTE)a.data()};
  ENTRYLIST el{1, &b};
  ASSERT_EQ(pab->DeleteEntries(&el, 0), S_OK);
  pab->Release();
  ASSERT_TRUE(sink.WaitFor(1));
  const auto seen = sink.Snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event, fnevObjectDeleted);
  ob.book->Unadvise(conn);
  ULONG c = 0;
  EXPECT_EQ(ob.book->Advise(0, nullptr, 0, &sink, &c), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(ob.book->Advise(0, nullptr, 0x7C, nullptr, &c), MAPI_E_INVALID_PARAMETER);
}

TEST_F(WabNotify, ChangesOfAnotherProcessArrive) {
  OpenBook ob(path_);
  Sink sink;
  const ULONG conn = Advise(ob, &sink);
  const std::string helper = std::string(QARN_WAB_HELPER);
  std::vector<std::string> args = {helper, path_, "create", "From another process"};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string hex;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) hex.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(sink.WaitFor(1));
  const auto seen = sink.Snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event, fnevObjectCreated);
  std::string id_hex;
  for (unsigned char c : seen[0].id) {
    char h[3];
    snprintf(h, sizeof h, "%02x", c);
    id_hex += h;
  }
  EXPECT_EQ(id_hex + "\n", hex);
  // The other process's entry reads here too, and the book's table shows it.
  IABContainer* pab = ob.Pab();
  EXPECT_EQ(TableIds(pab, ob.wab).size(), 1u);
  pab->Release();
  IABContainer* e = ob.OpenId(seen[0].id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(GetString(e, ob.wab, PR_DISPLAY_NAME_A), "From another process");
  e->Release();
  ob.book->Unadvise(conn);
}

// What this process has read and cached is read again once another process changed it: the
// other process's save returned before we look, so we must see it.
TEST_F(WabNotify, ReadsAfterAnotherProcessCommittedSeeItsChange) {
  OpenBook ob(path_);
  const std::string id = MakeEntry(ob, "Mine");
  MakeEntry(ob, "Other");
  IABContainer* pab = ob.Pab();
  IABContainer* e = ob.OpenId(id);
  EXPECT_EQ(GetString(e, ob.wab, PR_DISPLAY_NAME_A), "Mine");
  e->Release();
  std::vector<std::string> names;
  auto table_names = [&] {
    IMAPITable* t = nullptr;
    EXPECT_EQ(pab->GetContentsTable(0, &t), S_OK);
    SizedSPropTagArray<1> cols{1, {PR_DISPLAY_NAME_A}};
    t->SetColumns(cols.get(), 0);
    SRowSet* rows = nullptr;
    t->QueryRows(10, 0, &rows);
    std::vector<std::string> out;
    for (ULONG i = 0; rows && i < rows->cRows; ++i) out.push_back(rows->aRow[i].lpProps[0].Value.lpszA);
    FreeRows(ob.wab, rows);
    t->Release();
    return out;
  };
  EXPECT_EQ(table_names(), (std::vector<std::string>{"Mine", "Other"}));
  ASSERT_EQ(RunHelper({path_, "rename", Hex(id), "Renamed elsewhere"}), "");
  const std::string made = RunHelper({path_, "create", "Made elsewhere"});
  ASSERT_NE(made, "<failed>");
  e = ob.OpenId(id);
  EXPECT_EQ(GetString(e, ob.wab, PR_DISPLAY_NAME_A), "Renamed elsewhere");
  e->Release();
  EXPECT_EQ(table_names(), (std::vector<std::string>{"Renamed elsewhere", "Other", "Made elsewhere"}));
  pab->Release();
}

// Processes that open one closed book at the same moment (the first recovers its WAL index
// while the others wait) and save all succeed.
TEST_F(WabNotify, ProcessesOpeningOneBookAtOnceAllSucceed) {
  { OpenBook ob(path_); MakeEntry(ob, "seed"); }
  constexpr int kProcs = 6;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    std::vector<std::string> args = {QARN_WAB_HELPER, path_, "create", "p" + std::to_string(i)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  OpenBook ob(path_);
  IABContainer* pab = ob.Pab();
  EXPECT_EQ(TableIds(pab, ob.wab).size(), size_t(kProcs + 1));
  pab->Release();
}

TEST_F(WabNotify, UnadviseWaitsForADeliveryInFlight) {
  OpenBook ob(path_);
  Sink sink;
  sink.block_first = true;
  const ULONG conn = Advise(ob, &sink);
  MakeEntry(ob, "A");
  {
    std::unique_lock<std::mutex> lock(sink.mutex);
    ASSERT_TRUE(sink.cv.wait_for(lock, std::chrono::seconds(30), [&] { return sink.in_call; }));
  }
  std::atomic<bool> returned{false};
  std::thread t([&] {
    EXPECT_EQ(ob.book->Unadvise(conn), S_OK);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load()) << "Unadvise returned while OnNotify was running";
  {
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.released = true;
  }
  sink.cv.notify_all();
  t.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(sink.refs.load(), 1u);
}

TEST(WabNotifyLog, FallingBehindTheLogGivesOneBookModified) {
  TempDir dir(true);
  OpenBook ob(dir.File("book.wab"));
  Sink sink;
  sink.block_first = true;
  const ULONG conn = Advise(ob, &sink, 0x7C);
  const std::string first = MakeEntry(ob, "first");
  {
    std::unique_lock<std::mutex> lock(sink.mutex);
    ASSERT_TRUE(sink.cv.wait_for(lock, std::chrono::seconds(30), [&] { return sink.in_call; }));
  }
  // While the thread is held, more changes than the log keeps.
  const std::string id = MakeEntry(ob, "x");
  IABContainer* e = ob.OpenId(id);
  for (int i = 0; i < 4200; ++i) {
    SPropValue v = Long(0x66000003, i);
    ASSERT_EQ(e->SetProps(1, &v, nullptr), S_OK);
    ASSERT_EQ(e->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  }
  e->Release();
  {
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.released = true;
  }
  sink.cv.notify_all();
  ASSERT_TRUE(sink.WaitFor(2));
  // Wait for the thread to drain whatever else comes, then look.
  Sink probe;
  const ULONG c2 = Advise(ob, &probe);
  MakeEntry(ob, "probe");
  ASSERT_TRUE(probe.WaitFor(1));
  ASSERT_TRUE(sink.WaitFor(3));
  const auto seen = sink.Snapshot();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].event, fnevObjectCreated);
  EXPECT_EQ(seen[0].id, first);
  EXPECT_EQ(seen[1].event, fnevObjectModified);
  EXPECT_EQ(seen[1].type, MAPI_ABCONT);
  EXPECT_EQ(seen[1].id, ob.PabId());
  EXPECT_EQ(seen[2].event, fnevObjectCreated) << "delivery goes on normally afterwards";
  ob.book->Unadvise(conn);
  ob.book->Unadvise(c2);
}

TEST_F(WabNotify, LastReleaseEndsRegistrationsAndTheThread) {
  ASSERT_TRUE(NotifierThreadsEnd()) << "left over from an earlier test";
  Sink sink;
  {
    OpenBook ob(path_);
    Advise(ob, &sink);
    EXPECT_EQ(NotifierThreads(), 1);
    IABContainer* pab = ob.Pab();
    ob.Close();
    EXPECT_EQ(sink.refs.load(), 2u) << "the book lives while an object of it does";
    pab->Release();
  }
  EXPECT_EQ(sink.refs.load(), 1u);
  EXPECT_TRUE(NotifierThreadsEnd());
}

// Other processes' commits are heard with the poll an hour away, so only their wake-ups can
// have delivered them: several processes commit at once, and each registration, here and in
// another process, hears each change once, in commit order.
TEST_F(WabNotify, OtherProcessesCommitsArriveWithoutWaitingForThePoll) {
  ScopedEnv env{{kPollMs, kAnHour}};
  OpenBook ob(path_);
  ASSERT_EQ(ob.hr, S_OK);
  Sink sink;
  const ULONG conn = Advise(ob, &sink);
  constexpr int kProcesses = 4, kEach = 10;
  constexpr size_t kCreated = kProcesses * kEach;
  Helper watcher = StartHelper({path_, "watch", std::to_string(kCreated + 1)});
  std::string said;
  ASSERT_TRUE(HelperSaid(watcher, "ready", &said)) << said;
  CommitFromOtherProcesses(path_, kProcesses, kEach);
  ASSERT_TRUE(sink.WaitFor(kCreated)) << sink.Snapshot().size() << " of " << kCreated;
  const std::string renamed = sink.Snapshot()[kCreated / 2].id;
  ASSERT_EQ(RunHelper({path_, "rename", Hex(renamed), "Renamed elsewhere"}), "");
  ASSERT_TRUE(sink.WaitFor(kCreated + 1));
  const std::vector<Seen> seen = sink.Snapshot();
  ASSERT_EQ(seen.size(), kCreated + 1);
  ExpectEachCreationOnceInCommitOrder(seen, kCreated, ob);
  EXPECT_EQ(seen.back().event, fnevObjectModified);
  EXPECT_EQ(seen.back().id, renamed);
  std::string heard_there;
  for (const Seen& s : seen) heard_there += WatchLine(s) + "\n";
  EXPECT_EQ(FinishHelper(watcher), heard_there) << "the other process's registration";
  ob.book->Unadvise(conn);
}

// This process's commit, which the thread hands out without reading the book, ahead of another
// process's one whose wake-up came while the thread was busy: the round that hands out the
// first goes on to read the second rather than sleeping until the poll.
TEST_F(WabNotify, AnOwnCommitAheadOfAnotherProcesssHidesItNot) {
  ScopedEnv env{{kPollMs, kAnHour}};
  OpenBook ob(path_);
  ASSERT_EQ(ob.hr, S_OK);
  Sink sink;
  sink.block_first = true;
  const ULONG conn = Advise(ob, &sink);
  const std::string first = MakeEntry(ob, "first");
  {
    std::unique_lock<std::mutex> lock(sink.mutex);
    ASSERT_TRUE(sink.cv.wait_for(lock, std::chrono::seconds(30), [&] { return sink.in_call; }));
  }
  const std::string own = MakeEntry(ob, "own");  // while the thread is held in OnNotify
  const std::string other = RunHelper({path_, "create", "other"});
  ASSERT_NE(other, "<failed>");
  {
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.released = true;
  }
  sink.cv.notify_all();
  ASSERT_TRUE(sink.WaitFor(3)) << sink.Snapshot().size() << " of 3";
  const std::vector<Seen> seen = sink.Snapshot();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].id, first);
  EXPECT_EQ(seen[1].id, own);
  EXPECT_EQ(Hex(seen[2].id) + "\n", other);
  ExpectEachCreationOnceInCommitOrder(seen, 3, ob);
  ob.book->Unadvise(conn);
}

// Where no wake-up comes, the poll still delivers every change, once and in order.
TEST_F(WabNotify, ThePollDeliversWhereNoWakeUpComes) {
  struct Case {
    const char* name;
    const char* here;     // QARN_WAB_NOTIFY_WAKEUP of the registered process
    const char* there;    // and of the committing ones
  };
  const Case cases[] = {{"this process waits for no wake-up", "0", "1"},
                        {"the committers give none, as a library without them", "1", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("book.wab");
    ScopedEnv env{{kWakeup, c.here}, {kPollMs, "20"}};
    OpenBook ob(path);
    ASSERT_EQ(ob.hr, S_OK);
    Sink sink;
    const ULONG conn = Advise(ob, &sink);
    constexpr int kProcesses = 2, kEach = 5;
    CommitFromOtherProcesses(path, kProcesses, kEach, {std::string(kWakeup) + "=" + c.there});
    ASSERT_TRUE(sink.WaitFor(kProcesses * kEach));
    ExpectEachCreationOnceInCommitOrder(sink.Snapshot(), kProcesses * kEach, ob);
    ob.book->Unadvise(conn);
  }
}

// A thread asleep until the next wake-up, with the poll an hour away, ends with the book's last
// object all the same: its Shutdown wakes it rather than waiting for the poll.
TEST_F(WabNotify, TheLastReleaseEndsAThreadWaitingForAWakeUp) {
  ASSERT_TRUE(NotifierThreadsEnd()) << "left over from an earlier test";
  ScopedEnv env{{kPollMs, kAnHour}};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Sink sink;
    OpenBook ob(path_);
    ASSERT_EQ(ob.hr, S_OK);
    Advise(ob, &sink);
    if (round % 2 == 1) {  // once it has delivered, too
      MakeEntry(ob, "woken");
      ASSERT_TRUE(sink.WaitFor(1));
    }
    std::promise<void> closed;
    std::thread closer([&] {
      ob.Close();
      closed.set_value();
    });
    if (closed.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // The release waits for the poll: an hour. Nothing to do but leave.
      std::fprintf(stderr, "the last release is still waiting for its thread after 30 s\n");
      std::_Exit(1);
    }
    closer.join();
    EXPECT_EQ(sink.refs.load(), 1u) << "the registration ended";
    EXPECT_TRUE(NotifierThreadsEnd());
  }
}

// A program deferring its flushes saves the wake-ups of a burst of commits; the flush, or the
// release of its last object of the book, gives them, so that with the poll an hour away
// another process still hears every commit of the burst, once and in order.
TEST_F(WabNotify, ABurstOfDeferredCommitsIsHeardOnceFlushedOrReleased) {
  for (const char* then : {"flush", "release"}) {
    SCOPED_TRACE(then);
    TempDir dir;
    const std::string path = dir.File("book.wab");
    ScopedEnv env{{kPollMs, kAnHour}};
    OpenBook ob(path);
    ASSERT_EQ(ob.hr, S_OK);
    Sink sink;
    const ULONG conn = Advise(ob, &sink);
    constexpr size_t kBurst = 40;
    Helper committer = StartHelper({path, "dfill", std::to_string(kBurst), then});
    std::string said;
    ASSERT_TRUE(HelperSaid(committer, "done", &said)) << said;
    ASSERT_TRUE(sink.WaitFor(kBurst)) << sink.Snapshot().size() << " of " << kBurst;
    ExpectEachCreationOnceInCommitOrder(sink.Snapshot(), kBurst, ob);
    ob.book->Unadvise(conn);
  }
}

}  // namespace
}  // namespace qarn::wab_test
