// Crash cycles through the driver. A child (driver_crash_child) runs random operations on one
// book with its own COutlkExprPbFile and acknowledges each on a pipe; the parent SIGKILLs it
// after a random number of acknowledgements plus 0-2 ms, then checks the book: the integrity
// check on a separate read-only connection is "ok", the book opens through the driver, every
// acknowledged operation is visible, and the one in flight is either absent or in one of the
// states its failure behaviour allows (a contact made in the root but not yet in
// its list, a list made at level 1 but not yet under its parent, a moved contact that has
// left its source list but not yet joined the target). What was found becomes the model for
// the next cycle. Every contact of the book is compared field by field: one that is not exactly
// what an acknowledged (or the interrupted) operation wrote, such as a contact saved with only
// its display name and the placeholder address, fails the cycle.
//
// The power-loss form runs the child on the harness's journal VFS and, after each kill, undoes
// every write not synced (even cycles) or a random subset of them (odd cycles).
//
// QARN_CRASH_CYCLES=<n> sets the number of cycles (default 200; the power-loss form runs half);
// QARN_SEED=<n> replays a run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "book_state.h"
#include "driver_book.h"
#include "tests/wab_reliability/rel_util.h"

namespace qarn::test {
namespace {

struct Op {
  std::vector<std::string> words;  // op and its arguments
  std::string made;                // the new identifier an acknowledgement named
};

void Normalize(BookState* s) {
  for (auto it = s->members.begin(); it != s->members.end();) {
    if (it->second.empty()) it = s->members.erase(it);
    else ++it;
  }
}

void Apply(BookState* s, const Op& op) {
  const auto& w = op.words;
  const std::string& k = w[0];
  if (k == "create") {
    s->contacts[op.made] = ContactFor(w[1]);
    if (w[2] != "-") s->members[w[2]].insert(op.made);
  } else if (k == "update") {
    const bool tagged = s->contacts[w[1]].tagged;
    s->contacts[w[1]] = ContactFor(w[2]);
    s->contacts[w[1]].tagged = tagged;
  } else if (k == "delete") {
    s->RemoveContact(w[1]);
  } else if (k == "tag") {
    s->contacts[w[1]].tagged = w[2] == "1";
  } else if (k == "mkdir") {
    s->lists[op.made] = ListState{w[1], w[2] == "-" ? "" : w[2]};
  } else if (k == "rename") {
    s->lists[w[1]].name = w[2];
  } else if (k == "rmdir") {
    s->RemoveList(w[1]);
  } else if (k == "move") {
    s->members[w[2]].erase(w[1]);
    s->members[w[3]].insert(w[1]);
  } else if (k == "copy") {
    s->members[w[2]].insert(w[1]);
  } else if (k == "unlink") {
    s->members[w[2]].erase(w[1]);
  }
  Normalize(s);
}

// The states the operation in flight may have left, given the state before it.
std::vector<BookState> Allowed(const BookState& base, const Op& op, const BookState& found) {
  std::vector<BookState> out = {base};
  const auto& w = op.words;
  const std::string& k = w[0];
  auto with = [&](auto change) {
    BookState s = base;
    change(s);
    Normalize(&s);
    out.push_back(s);
  };
  if (k == "create") {
    // Whole, in the root; and, for a list, a member of it or not yet. Never part of it.
    const ContactState whole = ContactFor(w[1]);
    for (const auto& entry : found.contacts) {
      const std::string& id = entry.first;
      if (base.contacts.count(id) != 0) continue;
      with([&](BookState& s) { s.contacts[id] = whole; });
      if (w[2] != "-") with([&](BookState& s) {
        s.contacts[id] = whole;
        s.members[w[2]].insert(id);
      });
    }
  } else if (k == "mkdir") {
    for (const auto& entry : found.lists) {
      const std::string& id = entry.first;
      if (base.lists.count(id) != 0 || entry.second.name != w[1]) continue;
      with([&](BookState& s) { s.lists[id] = ListState{w[1], ""}; });
      if (w[2] != "-") with([&](BookState& s) { s.lists[id] = ListState{w[1], w[2]}; });
    }
  } else if (k == "move") {
    with([&](BookState& s) { s.members[w[2]].erase(w[1]); });
    with([&](BookState& s) {
      s.members[w[2]].erase(w[1]);
      s.members[w[3]].insert(w[1]);
    });
  } else {
    Op acked = op;
    with([&](BookState& s) { Apply(&s, acked); });
  }
  return out;
}

struct Child {
  pid_t pid = -1;
  int fd = -1;
  std::string buffer;
  bool Line(std::string* line) {  // false at end of file
    for (;;) {
      const size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        *line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, size_t(n));
    }
  }
};

Child Start(const std::string& book, uint64_t seed, bool journal) {
  int fds[2];
  Child c;
  if (pipe(fds) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    const std::string s = std::to_string(seed);
    if (journal) {
      execl(QARN_CRASH_CHILD, QARN_CRASH_CHILD, book.c_str(), s.c_str(), "--vfs=journal",
            static_cast<char*>(nullptr));
    } else {
      execl(QARN_CRASH_CHILD, QARN_CRASH_CHILD, book.c_str(), s.c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(fds[1]);
  c.fd = fds[0];
  return c;
}

uint64_t Seed() {
  if (const char* s = std::getenv("QARN_SEED")) return std::strtoull(s, nullptr, 10);
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

int Cycles(int fallback) {
  if (const char* s = std::getenv("QARN_CRASH_CYCLES")) return std::atoi(s);
  return fallback;
}

void RunCycles(bool power_loss, int cycles) {
  const uint64_t seed = Seed();
  std::printf("%s: seed %llu (replay with QARN_SEED=%llu), %d cycles\n",
              power_loss ? "power loss" : "crash", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed), cycles);
  std::mt19937_64 rng(seed);
  TestHost host;  // the registry the children inherit
  const std::string book = host.Book();
  {
    COutlkExprPbFile d;
    std::string p = book;
    ASSERT_EQ(d.CreateBook(nullptr, p.data()), PB_OK);
    d.CloseBook();
  }
  BookState model;
  size_t acks = 0, in_flight_present = 0, in_flight_absent = 0, undone = 0, kills_in_op = 0;
  size_t kills_in_create = 0, creates_left_whole = 0;
  for (int cycle = 0; cycle < cycles && !::testing::Test::HasFailure(); ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle) + ", seed " + std::to_string(seed));
    Child child = Start(book, rng(), power_loss);
    ASSERT_GT(child.pid, 0);
    const int kill_after = static_cast<int>(rng() % 21);
    const int delay_us = static_cast<int>(rng() % 2001);
    std::vector<Op> acked;
    Op pending;
    bool have_pending = false, ready = false, killed = false;
    int acked_now = 0;
    std::string line;
    auto kill_it = [&] {
      if (delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      kill(child.pid, SIGKILL);
      killed = true;
    };
    while (child.Line(&line)) {
      std::istringstream in(line);
      std::string tag, seq;
      in >> tag >> seq;
      if (tag == "R") {
        ready = true;
        if (kill_after == 0) kill_it();
      } else if (tag == "T") {
        pending = Op{};
        std::string word;
        while (in >> word) pending.words.push_back(word);
        have_pending = true;
      } else if (tag == "A") {
        in >> pending.made;
        acked.push_back(pending);
        have_pending = false;
        if (++acked_now == kill_after && !killed) kill_it();
      } else if (tag == "F" || tag == "E") {
        ADD_FAILURE() << "the child reported: " << line;
      }
    }
    if (!killed) kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    close(child.fd);
    ASSERT_TRUE(ready) << "the child never opened the book";
    if (have_pending) ++kills_in_op;

    if (power_loss) undone += rel::UndoUnsynced(book, cycle % 2 ? &rng : nullptr);
    ASSERT_EQ(rel::Integrity(book), "ok");

    COutlkExprPbFile d;
    std::string p = book;
    ASSERT_EQ(d.OpenBook(nullptr, p.data()), PB_OK);
    BookState found;
    std::string error;
    ASSERT_TRUE(ReadBookState(d, &found, &error)) << error;
    d.CloseBook();
    Normalize(&found);

    for (const Op& op : acked) Apply(&model, op);
    acks += acked.size();
    bool ok = found == model;
    if (ok && have_pending) ++in_flight_absent;
    if (!ok && have_pending) {
      for (const BookState& s : Allowed(model, pending, found)) ok = ok || s == found;
      if (ok) ++in_flight_present;
    }
    if (have_pending && pending.words[0] == "create") {
      ++kills_in_create;
      if (ok && found.contacts.size() > model.contacts.size()) ++creates_left_whole;
    }
    ASSERT_TRUE(ok) << "after " << acked.size() << " acknowledged operations"
                    << (have_pending ? " and one in flight (" + pending.words[0] + ")" : "")
                    << "\nexpected:\n" << model.Describe() << "found:\n" << found.Describe();
    model = found;
  }
  std::printf("%s: %d cycles, %zu acknowledged operations checked, %zu kills inside an "
              "operation (%zu left it visible, %zu not; %zu inside a create, %zu of them left "
              "the whole contact), %zu unsynced writes undone; %zu contacts and %zu lists at "
              "the end\n",
              power_loss ? "power loss" : "crash", cycles, acks, kills_in_op, in_flight_present,
              in_flight_absent, kills_in_create, creates_left_whole, undone,
              model.contacts.size(), model.lists.size());
}

TEST(DriverCrash, KilledAtRandomMomentsKeepsEveryAcknowledgedOperation) {
  RunCycles(false, Cycles(200));
}

TEST(DriverCrash, PowerLossKeepsEverySyncedOperation) { RunCycles(true, Cycles(200) / 2); }

}  // namespace
}  // namespace qarn::test
