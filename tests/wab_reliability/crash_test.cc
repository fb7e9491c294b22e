// Crash, power-loss, kill-at-every-I/O, I/O-error and out-of-memory tests of the address-book
// library, through the helper process (tests/support/harness) and the library API alone.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness/book_ops.h"
#include "tests/wab_reliability/rel_util.h"

namespace qarn::rel {
namespace {

using harness::Model;

struct CycleFigures {
  long cycles = 0, acks = 0, in_flight = 0, lost_cycles = 0, undone = 0, logged = 0;
  std::vector<std::string> lines;  // of the last cycle, for the failure message
};

enum class Loss { kNone, kAllUnsynced, kAllOrSubset, kNoSyncAll };

// Flushes deferred (QarnWabFlush) with one after every `flush_every` operations, or not at all
// (0); `flushed`, when given, is set to the acks of the cycle before its last good flush.
struct Deferral {
  long flush_every = 0;
  size_t* flushed = nullptr;
};

// One crash cycle: a helper runs random operations on the book and is killed after k acks
// (plus 0-2 ms); the model takes every line it wrote. Returns false with a message on a
// harness failure (not a finding about the book).
bool RunCycle(const std::string& book, uint64_t seed, long cycle, Loss loss, std::mt19937_64& rng,
              Model* model, std::vector<Model>* prefixes, CycleFigures* fig, std::string* error,
              Deferral deferral = {}) {
  const char* vfs = loss == Loss::kNone ? "--vfs=plain"
                    : loss == Loss::kNoSyncAll ? "--vfs=nosync"
                                                : "--vfs=journal";
  Helper h(seed + static_cast<uint64_t>(cycle), {vfs});
  h.Send("open " + book);
  if (deferral.flush_every > 0) h.Send("defer");
  h.Send("mix " + std::to_string(cycle) + " 0" +
         (deferral.flush_every > 0 ? " " + std::to_string(deferral.flush_every) : ""));
  if (deferral.flushed) *deferral.flushed = 0;
  const long k = static_cast<long>(rng() % 21);
  const long extra_us = static_cast<long>(rng() % 2001);
  std::string line;
  long acks = 0;
  bool opened = false;
  fig->lines.clear();
  if (prefixes) prefixes->assign(1, *model);
  while (!opened || acks < k) {
    if (!h.ReadLine(&line)) {
      *error = "helper stopped before the kill (cycle " + std::to_string(cycle) + ")";
      return false;
    }
    if (line.rfind("R open ", 0) == 0) {
      if (line != "R open 00000000") {
        *error = "helper could not open the book: " + line;
        return false;
      }
      opened = true;
    } else if (line.rfind("E ", 0) == 0 ||
               ((line.rfind("R defer ", 0) == 0 || line.rfind("R flush ", 0) == 0) &&
                line.substr(8) != "00000000")) {
      *error = line;
      return false;
    } else if (line == "R flush 00000000" && deferral.flushed) {
      *deferral.flushed = static_cast<size_t>(acks);
    }
    model->Feed(line);
    fig->lines.push_back(line);
    if (line[0] == 'A') {
      ++acks;
      if (prefixes) prefixes->push_back(*model);
    }
  }
  std::this_thread::sleep_for(std::chrono::microseconds(extra_us));
  h.Kill();
  while (h.ReadLine(&line)) {  // what it acknowledged before the kill counts too
    model->Feed(line);
    fig->lines.push_back(line);
    if (line[0] == 'A') {
      ++acks;
      if (prefixes) prefixes->push_back(*model);
    }
    if (line == "R flush 00000000" && deferral.flushed)
      *deferral.flushed = static_cast<size_t>(acks);
  }
  const int status = h.Wait();
  if (!WIFSIGNALED(status)) {
    *error = "helper ended by itself, status " + std::to_string(status);
    return false;
  }
  fig->acks += acks;
  if (model->pending) ++fig->in_flight;
  if (loss == Loss::kAllUnsynced || loss == Loss::kNoSyncAll) {
    fig->undone += static_cast<long>(UndoUnsynced(book, nullptr));
  } else if (loss == Loss::kAllOrSubset) {
    fig->undone += static_cast<long>(UndoUnsynced(book, cycle % 2 ? &rng : nullptr));
  }
  ++fig->cycles;
  return true;
}

void PrintFigures(const char* test, const CycleFigures& f, const Model& m) {
  std::printf("[ figures ] %s: cycles=%ld acks=%ld kills-inside-a-save=%ld (found whole %zu, "
              "absent %zu) undone-writes=%ld lost-cycles=%ld failed-calls=%zu change-log-rows=%ld\n",
              test, f.cycles, f.acks, f.in_flight, m.resolved_present, m.resolved_absent,
              f.undone, f.lost_cycles, m.failures, f.logged);
}

// Kill cycles of one kind against one book: after each, the book holds every acknowledged save
// with exactly its values and the change log one row per committed change, no more, no fewer.
void RunVerifiedCycles(const std::string& book, uint64_t seed, long cycles, Loss loss,
                       Model* model, CycleFigures* fig, long flush_every = 0) {
  std::mt19937_64 rng(seed);
  for (long c = 0; c < cycles; ++c) {
    std::string error;
    const long long seq_before = c == 0 ? 0 : LastChangeSeq(book);
    const long min_before = model->change_rows_min, max_before = model->change_rows_max;
    ASSERT_TRUE(RunCycle(book, seed, c, loss, rng, model, nullptr, fig, &error,
                         {flush_every, nullptr}))
        << error << " seed=" << seed;
    std::vector<std::string> problems;
    ASSERT_TRUE(VerifyBook(book, model, &problems))
        << "cycle " << c << " (QARN_SEED=" << seed << "):\n" << Join(problems);
    const long long logged = LastChangeSeq(book) - seq_before;
    ASSERT_GE(logged, model->change_rows_min - min_before)
        << "cycle " << c << " seed=" << seed << "\n" << Join(fig->lines);
    ASSERT_LE(logged, model->change_rows_max - max_before)
        << "cycle " << c << " seed=" << seed << "\n" << Join(fig->lines);
    fig->logged += logged;
  }
}

// Process-crash atomicity and durability: every acknowledged save survives a SIGKILL with
// exactly its values, the one in flight is whole or absent, nothing else appears.
TEST(CrashCycles, AcknowledgedSavesSurviveKill) {
  const uint64_t seed = TestSeed("CrashCycles");
  TempDir dir;
  Model model;
  CycleFigures fig;
  RunVerifiedCycles(dir / "crash.wab", seed, EnvLong("QARN_CRASH_CYCLES", Soak() ? 10000 : 200),
                    Loss::kNone, &model, &fig);
  if (HasFatalFailure()) return;
  PrintFigures("CrashCycles", fig, model);
  // Removing an entry that is no member is the one failure the random mix may ask for.
  for (const auto& [kind, n] : model.failure_kinds)
    EXPECT_EQ(kind, "mdel 8004010F") << n << " calls failed without any fault injected";
}

// Power loss with synchronous=FULL: after the kill, every write that was not synced is undone
// (all of them, or a random subset every other cycle); acknowledged saves must still be there.
TEST(PowerLoss, AcknowledgedSavesSurviveUnsyncedLoss) {
  const uint64_t seed = TestSeed("PowerLoss");
  TempDir dir;
  Model model;
  CycleFigures fig;
  RunVerifiedCycles(dir / "power.wab", seed, EnvLong("QARN_POWER_CYCLES", Soak() ? 2000 : 100),
                    Loss::kAllOrSubset, &model, &fig);
  if (HasFatalFailure()) return;
  PrintFigures("PowerLoss", fig, model);
  EXPECT_GT(fig.undone, 0) << "no unsynced write was ever undone: the check proves nothing";
}

// The proof that the power-loss check works: with syncs ignored (what synchronous=NORMAL
// risks, and more), acknowledged saves are lost, yet the book stays intact and what survives
// is a prefix of what was acknowledged, with no hole.
TEST(PowerLoss, IgnoredSyncsLoseAcknowledgedSavesWithoutHoles) {
  const uint64_t seed = TestSeed("PowerLossNoSync");
  const long cycles = EnvLong("QARN_POWER_CYCLES", 20);
  TempDir dir;
  const std::string book = dir / "nosync.wab";
  std::mt19937_64 rng(seed);
  Model model;
  CycleFigures fig;
  for (long c = 0; c < cycles; ++c) {
    std::vector<Model> prefixes;
    std::string error;
    ASSERT_TRUE(RunCycle(book, seed, c, Loss::kNoSyncAll, rng, &model, &prefixes, &fig, &error))
        << error;
    prefixes.push_back(model);  // with the save in flight
    std::vector<std::string> problems;
    Model full = model;
    if (!VerifyBook(book, &full, &problems)) ++fig.lost_cycles;
    bool prefix_found = false;
    for (auto it = prefixes.rbegin(); it != prefixes.rend() && !prefix_found; ++it) {
      Model candidate = *it;
      std::vector<std::string> p;
      if (VerifyBook(book, &candidate, &p)) {
        prefix_found = true;
        model = candidate;
      }
    }
    const std::string integrity = Integrity(book);
    ASSERT_EQ(integrity, "ok") << "cycle " << c << " seed=" << seed;
    ASSERT_TRUE(prefix_found) << "cycle " << c << " (QARN_SEED=" << seed
                              << "): what survived is no prefix of what was acknowledged:\n"
                              << Join(problems);
  }
  PrintFigures("PowerLossNoSync", fig, model);
  EXPECT_GT(fig.lost_cycles, 0) << "ignoring syncs lost nothing: the power-loss check is blind";
}

// Deferred flushes (QarnWabFlush): a killed process loses nothing it was told was saved, since
// its writes are with the system; a power loss keeps every save acknowledged before the last
// flush, and what survives past it is a prefix of the commits, each whole, never a hole.
TEST(PowerLoss, DeferredFlushesKeepWhatWasFlushedAndLeaveAPrefix) {
  const uint64_t seed = TestSeed("DeferredFlushes");
  const long cycles = EnvLong("QARN_POWER_CYCLES", Soak() ? 1000 : 60);
  TempDir dir;
  {
    SCOPED_TRACE("process killed");
    Model model;
    CycleFigures fig;
    RunVerifiedCycles(dir / "killed.wab", seed, cycles, Loss::kNone, &model, &fig, 4);
    if (HasFatalFailure()) return;
    PrintFigures("DeferredFlushesKilled", fig, model);
  }
  SCOPED_TRACE("power lost");
  const std::string book = dir / "power.wab";
  std::mt19937_64 rng(seed);
  Model model;
  CycleFigures fig;
  long acks_lost = 0;
  for (long c = 0; c < cycles; ++c) {
    std::vector<Model> prefixes;
    size_t flushed = 0;
    std::string error;
    ASSERT_TRUE(RunCycle(book, seed, c, Loss::kAllOrSubset, rng, &model, &prefixes, &fig, &error,
                         {1 + static_cast<long>(rng() % 8), &flushed}))
        << error << " seed=" << seed;
    prefixes.push_back(model);  // with the save in flight
    size_t survived = prefixes.size();
    std::vector<std::string> problems;
    for (size_t i = prefixes.size(); i-- > 0 && survived == prefixes.size();) {
      Model candidate = prefixes[i];
      std::vector<std::string> p;
      if (VerifyBook(book, &candidate, &p)) {
        survived = i;
        model = candidate;
      } else if (problems.empty()) {
        problems = p;
      }
    }
    ASSERT_LT(survived, prefixes.size())
        << "cycle " << c << " (QARN_SEED=" << seed
        << "): what survived is no prefix of what was acknowledged:\n" << Join(problems)
        << Join(fig.lines);
    ASSERT_GE(survived, flushed) << "cycle " << c << " (QARN_SEED=" << seed
                                 << "): a save acknowledged before a flush was lost\n"
                                 << Join(fig.lines);
    ASSERT_EQ(Integrity(book), "ok") << "cycle " << c << " seed=" << seed;
    if (survived + 1 < prefixes.size()) {
      ++fig.lost_cycles;
      acks_lost += static_cast<long>(prefixes.size() - 1 - survived) - (model.pending ? 1 : 0);
    }
  }
  PrintFigures("DeferredFlushesPowerLost", fig, model);
  std::printf("[ figures ] DeferredFlushesPowerLost: unflushed acks lost=%ld\n", acks_lost);
  // Without this the test would not tell deferred flushes from durable commits.
  EXPECT_GT(fig.lost_cycles, 0) << "no unflushed save was ever lost: the check proves nothing";
}

// The operations of one call each, on a small book made once.
const std::vector<std::string> kBaseScript = {
    "create u1 6", "create u2 6", "create u3 6", "create l1 8", "madd l1 u1", "named n0"};
const std::vector<std::pair<const char*, const char*>> kOneCall = {
    {"create", "create x1 6"}, {"modify", "modify u2"},   {"delete", "delete u1"},
    {"member-add", "madd l1 u2"}, {"member-remove", "mdel l1 u1"}, {"named", "named n1"}};

// Kill at the K-th write, sync or truncate of one call (and the close after it), for every K:
// the book is in the old state or the new one, whole.
TEST(KillAtEveryIoPoint, OldOrNewStateAtEachPoint) {
  TempDir dir;
  const std::string base = dir / "base.wab";
  Model base_model;
  std::vector<std::string> script = kBaseScript;
  if (Soak()) script.push_back("mix base 10000");  // the same sweep in a book of 10 k entries
  ASSERT_TRUE(MakeBook(base, script, &base_model));
  long total_points = 0, total_kills = 0;
  for (const auto& [name, call] : kOneCall) {
    long points = -1;
    long old_state = 0, new_state = 0;
    for (long k = 1; k < 2000 && points < 0; ++k) {
      const std::string work = dir / "work.wab";
      RemoveBook(work);
      ASSERT_TRUE(CopyFile(base, work));
      Model model = base_model;
      Helper h(static_cast<uint64_t>(k));
      h.Send("open " + work);
      h.Send("armkill " + std::to_string(k));
      h.Send(call);
      h.Send("close");
      h.Send("quit");
      h.CloseInput();
      std::string line;
      while (h.ReadLine(&line)) {
        ASSERT_NE(line.rfind("E ", 0), 0u) << line;
        model.Feed(line);
      }
      const int status = h.Wait();
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        points = k - 1;
        break;
      }
      ASSERT_TRUE(WIFSIGNALED(status));
      ++total_kills;
      const bool was_pending = model.pending;
      std::vector<std::string> problems;
      ASSERT_TRUE(VerifyBook(work, &model, &problems))
          << name << " killed at I/O point " << k << ":\n" << Join(problems);
      if (was_pending) ++(model.resolved_present ? new_state : old_state);
      else ++new_state;  // killed during the close, after the call returned
    }
    ASSERT_GE(points, 1) << name << ": no I/O point was reached";
    std::printf("[ figures ] KillAtEveryIoPoint %s: %ld I/O points, old state after %ld kills, "
                "new after %ld\n", name, points, old_state, new_state);
    total_points += points;
  }
  std::printf("[ figures ] KillAtEveryIoPoint: %ld points, %ld kills\n", total_points,
              total_kills);
}

// I/O errors and a full disk at the K-th eligible I/O, once and persistently: the call
// fails (never S_OK while its change is missing), a second reader sees the old or the new
// state, and once the fault clears the same call on the same objects works.
TEST(IoErrors, FailedCallsLeaveOldOrNewStateAndRecover) {
  TempDir dir;
  const std::string base = dir / "base.wab";
  ASSERT_TRUE(MakeBook(base, kBaseScript, nullptr));
  struct Code {
    const char* name;
    int code;
  };
  const Code codes[] = {{"IOERR_WRITE", SQLITE_IOERR_WRITE},
                        {"IOERR_FSYNC", SQLITE_IOERR_FSYNC},
                        {"FULL", SQLITE_FULL}};
  for (const char* op : {"save", "delete"}) {
    for (const Code& c : codes) {
      for (int persistent = 0; persistent <= 1; ++persistent) {
        SCOPED_TRACE(std::string(op) + " " + c.name + (persistent ? " persistent" : " once"));
        const std::string work = dir / "work.wab";
        RemoveBook(work);
        ASSERT_TRUE(CopyFile(base, work));
        Helper h(7);
        h.Send("open " + work);
        h.Send("ioerr " + std::string(op) + " " + std::to_string(c.code) + " " +
               std::to_string(persistent));
        h.Send("quit");
        h.CloseInput();
        std::string line;
        long points = -1, failed = 0, silent = 0;
        while (h.ReadLine(&line)) {
          ASSERT_NE(line.rfind("E ", 0), 0u) << line;
          if (line.rfind("R ioerr-done points=", 0) == 0) points = std::stol(line.substr(20));
          if (line.rfind("R ioerr k=", 0) != 0) continue;
          const bool fired = line.find("fired=1") != std::string::npos;
          const bool call_failed = line.find(" hr=8") != std::string::npos;
          if (fired && call_failed) {
            ++failed;
            EXPECT_TRUE(line.find("seen=old") != std::string::npos ||
                        line.find("seen=new") != std::string::npos)
                << line;
            EXPECT_NE(line.find("retry=00000000"), std::string::npos)
                << "the call did not work again once the fault cleared: " << line;
          } else if (fired) {
            ++silent;  // the fault hit work after the commit (a checkpoint): no change lost
          }
        }
        const int status = h.Wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper status " << status;
        EXPECT_GE(points, 1) << "the sweep never finished";
        EXPECT_GT(failed, 0) << "no injected fault made the call fail";
        EXPECT_EQ(Integrity(work), "ok");
        harness::Book b;
        EXPECT_EQ(b.Open(work), S_OK);
        std::printf("[ figures ] IoErrors %s %s %s: %ld I/O points, %ld failed calls, %ld faults "
                    "after the commit\n", op, c.name, persistent ? "persistent" : "once", points,
                    failed, silent);
      }
    }
  }
}

// A deferred flush whose sync fails says so, and so does every later flush of that book, even
// once syncs work again: the failed sync may have dropped the commits, and a later success
// would prove nothing about them. Commits made durable after it are durable as ever.
TEST(IoErrors, AFailedFlushIsReportedByEveryLaterFlushOfTheBook) {
  TempDir dir;
  const std::string book = dir / "flush.wab";
  Helper h(11, {"--vfs=journal"});
  struct Step {
    std::string command;
    const char* status;  // its acknowledgement, or null for a command that has none
    const char* why;
  };
  const Step steps[] = {
      {"open " + book, "00000000", "open"},
      {"durable", "00000000", "a flush with nothing deferred"},
      {"defer", "00000000", "defer"},
      {"create u1 6", nullptr, ""},
      {"armfail 1 " + std::to_string(SQLITE_IOERR_FSYNC) + " 0", "00000000", "armfail"},
      {"flush", "80040116", "the failed sync of the deferred save"},
      {"disarm", "00000000", "disarm"},
      {"flush", "80040116", "a later flush, with syncs working again"},
      {"durable", "80040116", "the flush that ends the deferral"},
  };
  for (const Step& step : steps) {
    h.Send(step.command);
    if (step.status == nullptr) continue;
    const std::string verb = step.command.substr(0, step.command.find(' '));
    ASSERT_EQ(h.Expect(verb), step.status) << step.why;
  }
  h.Send("quit");
  h.CloseInput();
  std::string line;
  while (h.ReadLine(&line)) EXPECT_NE(line.rfind("E ", 0), 0u) << line;
  ASSERT_TRUE(WIFEXITED(h.Wait()));
  // The book as a new process finds it: whole, and its flushes work.
  Helper again(12, {"--vfs=journal"});
  again.Send("open " + book);
  ASSERT_EQ(again.Expect("open"), "00000000");
  again.Send("defer");
  again.Send("create u2 6");
  again.Send("flush");
  EXPECT_EQ(again.Expect("flush"), "00000000");
  again.Send("quit");
  again.CloseInput();
  while (again.ReadLine(&line)) {}
  again.Wait();
  EXPECT_EQ(Integrity(book), "ok");
}

// A real full disk: a 256 KiB tmpfs, filled through the library until a save fails.
TEST(IoErrors, RealDiskFullFailsCleanly) {
  TempDir dir;
  const std::string mnt = dir / "small";
  SmallDisk disk(mnt, "256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.error() << ")";
  const std::string book = mnt + "/full.wab";
  HRESULT last = S_OK;
  int saved = 0;
  {
    harness::Book b;
    ASSERT_EQ(b.Open(book), S_OK);
    std::string big(3000, 'x');
    for (int i = 0; i < 2000 && SUCCEEDED(last); ++i) {
      LPMAPIPROP obj = nullptr;
      last = b.pab()->CreateEntry(0, nullptr, 0, &obj);
      if (FAILED(last)) break;
      SPropValue v[2]{};
      v[0].ulPropTag = PR_DISPLAY_NAME_A;
      v[0].Value.lpszA = const_cast<LPSTR>("filler");
      v[1].ulPropTag = PR_COMMENT_A;
      v[1].Value.lpszA = big.data();
      last = obj->SetProps(2, v, nullptr);
      if (SUCCEEDED(last)) last = obj->SaveChanges(0);
      obj->Release();
      if (SUCCEEDED(last)) ++saved;
    }
  }
  std::printf("[ figures ] RealDiskFull: %d saves before status %08X\n", saved,
              static_cast<unsigned>(last));
  EXPECT_TRUE(FAILED(last)) << "2000 saves of 3 KB fitted in 256 KiB?";
  EXPECT_EQ(Integrity(book), "ok");
  {
    harness::Book b;
    EXPECT_EQ(b.Open(book), S_OK);
    if (b.open()) {
      std::vector<std::vector<BYTE>> ids;
      EXPECT_EQ(b.ListIds(b.pab(), &ids), S_OK);
      EXPECT_EQ(static_cast<int>(ids.size()), saved) << "a failed save left an entry behind";
    }
  }
}

// Out of memory: the n-th SQLite allocation fails (once, then persistently), n = 1, 2, ...,
// during WABOpen and during SaveChanges; never a success that is not one, never a crash or a
// leak (the helper runs under LeakSanitizer in the sanitizer build), the book intact.
TEST(OutOfMemory, OpenAndSaveFailCleanly) {
  TempDir dir;
  const std::string book = dir / "oom.wab";
  Model model;
  ASSERT_TRUE(MakeBook(book, kBaseScript, &model));
  for (int persistent = 0; persistent <= 1; ++persistent) {
    Helper h(3, {"--malloc"});
    h.Send("open " + book);
    h.Send("oom open " + std::to_string(persistent));
    h.Send("oom save " + std::to_string(persistent));
    h.Send("quit");
    h.CloseInput();
    std::string line;
    int done = 0;
    while (h.ReadLine(&line)) {
      model.Feed(line);
      EXPECT_NE(line.rfind("E ", 0), 0u) << line;
      EXPECT_EQ(line.find("oom-open-unusable"), std::string::npos) << line;
      EXPECT_EQ(line.find("oom-failed-without-fault"), std::string::npos) << line;
      if (line.rfind("R oom-done", 0) == 0) {
        ++done;
        std::printf("[ figures ] OutOfMemory %s: %s\n", persistent ? "persistent" : "once",
                    line.c_str() + 2);
      }
    }
    const int status = h.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper status " << status;
    EXPECT_EQ(done, 2);
  }
  std::vector<std::string> problems;
  EXPECT_TRUE(VerifyBook(book, &model, &problems)) << Join(problems);
}

}  // namespace
}  // namespace qarn::rel
