// Several processes on one book: concurrent writers lose nothing (and merge distinct
// properties of one entry), and two-process interleavings of deletes, saves, memberships and
// named properties leave no resurrected, partial or dangling data.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness/book_ops.h"
#include "tests/wab_reliability/rel_util.h"

namespace qarn::rel {
namespace {

using harness::Model;

// The value of one string property of the entry with `key`, "<absent>" when it has none, or
// "<no entry>".
std::string PropOf(const std::string& book_path, const std::string& key, ULONG tag) {
  harness::Book book;
  if (FAILED(book.Open(book_path))) return "<book does not open>";
  harness::Snapshot s = harness::Scan(book, {});
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return "<no entry>";
  IABContainer* obj = nullptr;
  if (FAILED(book.OpenEntry(it->second.eid, 0, &obj))) return "<does not open>";
  SizedSPropTagArray<1> tags = {1, {tag}};
  ULONG n = 0;
  LPSPropValue v = nullptr;
  std::string out = "<absent>";
  if (SUCCEEDED(obj->GetProps(tags.get(), 0, &n, &v)) && v != nullptr && n == 1 &&
      v[0].ulPropTag == tag && v[0].Value.lpszA != nullptr)
    out = v[0].Value.lpszA;
  book.Free(v);
  obj->Release();
  return out;
}

// M processes create their own entries and set their own property on shared entries, each
// holding a contents table open across its saves; paced (0.2 to 1 ms apart) or not at all.
// With `deferred`, every other process defers its flushes (QarnWabFlush) beside durable ones.
void RunWriters(const char* name, int procs, long ms, bool paced, bool deferred = false) {
  const uint64_t seed = TestSeed(name);
  TempDir dir;
  const std::string book = dir / "shared.wab";
  const std::vector<std::string> shared = {"s0", "s1", "s2", "s3"};
  Model base;
  ASSERT_TRUE(MakeBook(book, {"create s0 6", "create s1 6", "create s2 6", "create s3 6"}, &base));

  std::vector<std::unique_ptr<Helper>> helpers;
  for (int i = 0; i < procs; ++i) {
    helpers.push_back(std::make_unique<Helper>(seed + static_cast<uint64_t>(i)));
    helpers.back()->Send("open " + book);
    if (deferred && i % 2 == 1) helpers.back()->Send("defer");
    helpers.back()->Send("concurrent " + std::to_string(i) + " " + std::to_string(ms) +
                         " s0,s1,s2,s3" + (paced ? "" : " nopause"));
    helpers.back()->Send("quit");
    helpers.back()->CloseInput();
  }
  std::vector<Model> models(static_cast<size_t>(procs));
  std::map<std::pair<std::string, int>, std::string> last_value;
  std::vector<std::string> summaries(static_cast<size_t>(procs));
  long busy = 0, other = 0, missing = 0, duplicated = 0, changed = 0, saves = 0, misordered = 0;
  long behind = 0;
  for (int i = 0; i < procs; ++i) {
    std::string line;
    // Each helper runs for `ms`, then waits up to 30 s for its notifications.
    while (helpers[static_cast<size_t>(i)]->ReadLine(&line, static_cast<int>(ms) + 60000)) {
      ASSERT_NE(line.rfind("E ", 0), 0u) << line;
      ASSERT_NE(line, "R open 00000001");
      if (line.rfind("R defer ", 0) == 0) {
        ASSERT_EQ(line, "R defer 00000000");
      }
      models[static_cast<size_t>(i)].Feed(line);
      if (line.rfind("V ", 0) == 0) {
        std::istringstream in(line.substr(2));
        std::string key, value;
        int id = 0;
        in >> key >> id >> value;
        last_value[{key, id}] = value;
      } else if (line.rfind("Z ", 0) == 0) {
        summaries[static_cast<size_t>(i)] = line.substr(2);
        auto field = [&](const char* name) {
          const size_t p = line.find(std::string(" ") + name + "=");
          return p == std::string::npos ? -1L : std::stol(line.substr(p + strlen(name) + 2));
        };
        busy += field("busy");
        other += field("other");
        // A sink that fell behind the log the book keeps was told "the book changed" instead
        // of each change it missed: those saves are covered, as the log's contract says.
        if (field("behind") > 0) {
          ++behind;
        } else {
          missing += field("missing");
        }
        duplicated += field("duplicated");
        misordered += field("misordered");
        changed += field("changed");
        saves += field("saves");
      }
    }
    const int status = helpers[static_cast<size_t>(i)]->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << i << ": " << status;
    EXPECT_FALSE(summaries[static_cast<size_t>(i)].empty()) << "writer " << i << " did not finish";
    std::printf("[ figures ] writer %d: %s\n", i, summaries[static_cast<size_t>(i)].c_str());
  }
  std::printf("[ figures ] %s: %d processes x %ld ms, %ld saves, busy=%ld "
              "object-changed=%ld other-failures=%ld fell-behind=%ld\n", name, procs, ms, saves,
              busy, changed, other, behind);
  // Without pauses a save may fail busy; it must then have written nothing, which the
  // checks below see (every entry present was acknowledged, every value is the last one).
  if (paced) {
    EXPECT_EQ(busy, 0) << "paced writers must not fail busy";
  }
  EXPECT_EQ(other, 0);
  EXPECT_EQ(missing, 0) << "a writer's sink missed its own saves";
  EXPECT_EQ(duplicated, 0) << "a writer's sink was told of one save twice";
  EXPECT_EQ(misordered, 0) << "a writer's sink was told of its saves out of commit order";

  harness::Book b;
  ASSERT_EQ(b.Open(book), S_OK);
  harness::Snapshot snap = harness::Scan(b, {});
  ASSERT_EQ(snap.hr, S_OK) << snap.error;
  size_t expected = shared.size();
  for (int i = 0; i < procs; ++i) {
    for (const auto& [key, e] : models[static_cast<size_t>(i)].entries) {
      ++expected;
      auto it = snap.entries.find(key);
      ASSERT_NE(it, snap.entries.end()) << "writer " << i << " lost " << key;
      EXPECT_EQ(it->second.hash, e.hash) << key;
    }
  }
  EXPECT_EQ(snap.entries.size(), expected);
  b.Close();
  // Distinct properties of one entry set by different processes all survive.
  for (const auto& [where, value] : last_value) {
    const ULONG tag =
        harness::kContentTags[1 + static_cast<size_t>(where.second) %
                                      (harness::kContentTags.size() - 1)];
    EXPECT_EQ(PropOf(book, where.first, tag), value)
        << "writer " << where.second << "'s property on " << where.first << " was lost";
  }
  EXPECT_EQ(Integrity(book), "ok");
}

TEST(ConcurrentWriters, NothingAcknowledgedIsLost) {
  RunWriters("ConcurrentWriters",
             static_cast<int>(EnvLong("QARN_WRITERS", Soak() ? 8 : (kSanitized ? 2 : 4))),
             EnvLong("QARN_WRITE_MS", Soak() ? 600000 : (kSanitized ? 2000 : 5000)), true);
}

// The hammer: no pause between saves. Busy failures may happen; they are reported as
// failures and leave nothing behind.
TEST(ConcurrentWriters, HammerWithoutPauses) {
  RunWriters("ConcurrentHammer", static_cast<int>(Soak() ? 8 : (kSanitized ? 2 : 4)),
             Soak() ? 60000 : (kSanitized ? 1000 : 2000), false);
}

// Processes that defer their flushes beside processes that do not, on one book: nothing
// acknowledged is lost, and each is told of its own saves once each, in commit order, though
// a deferred commit does not wake the notification thread every time.
TEST(ConcurrentWriters, DeferredAndDurableWritersTogether) {
  RunWriters("ConcurrentDeferred", static_cast<int>(Soak() ? 8 : (kSanitized ? 2 : 4)),
             Soak() ? 60000 : (kSanitized ? 1000 : 2000), false, true);
}

// Two helpers driven step by step, so that each interleaving is exact.
class Pair {
 public:
  explicit Pair(const std::string& book) : a_(1), b_(2) {
    ok_ = a_.Send("open " + book) && b_.Send("open " + book) &&
          a_.Expect("open") == "00000000" && b_.Expect("open") == "00000000";
  }
  bool ok() const { return ok_; }
  // Runs one command and returns what it answered: "A [value]", "F <status>", "R <status>".
  std::string Run(char who, const std::string& cmd) {
    Helper& h = who == 'A' ? a_ : b_;
    h.Send(cmd);
    return Answer(h);
  }
  void Start(char who, const std::string& cmd) { (who == 'A' ? a_ : b_).Send(cmd); }
  std::string Finish(char who) { return Answer(who == 'A' ? a_ : b_); }
  void Quit() {
    a_.Send("quit");
    b_.Send("quit");
    a_.Wait();
    b_.Wait();
  }

 private:
  static std::string Answer(Helper& h) {
    std::string line;
    while (h.ReadLine(&line)) {
      if (line.rfind("T ", 0) == 0) continue;
      if (line.rfind("A ", 0) == 0) {
        const size_t sp = line.find(' ', 2);
        return sp == std::string::npos ? "A" : "A " + line.substr(sp + 1);
      }
      if (line.rfind("F ", 0) == 0) return "F " + line.substr(line.find(' ', 2) + 1);
      if (line.rfind("R ", 0) == 0) return "R " + line.substr(line.rfind(' ') + 1);
      if (line.rfind("E ", 0) == 0) return line;
    }
    return "no answer";
  }
  Helper a_, b_;
  bool ok_ = false;
};

struct Interleaving {
  const char* name;
  std::vector<std::pair<char, std::string>> steps;  // '+': start both at once (A then B)
};

TEST(TwoProcessRaces, NoResurrectedPartialOrDanglingData) {
  TempDir dir;
  const std::string base = dir / "base.wab";
  Model base_model;
  ASSERT_TRUE(MakeBook(base, {"create u1 6", "create u2 6", "create l1 8", "madd l1 u1"},
                       &base_model));
  const long repeats = Soak() ? 1000 : 1;
  for (long rep = 0; rep < repeats; ++rep) {
    // A deletes u2 while B holds u2 open with changes: B's save must fail, u2 stays deleted.
    {
      SCOPED_TRACE("delete while save");
      const std::string book = dir / "r1.wab";
      RemoveBook(book);
      ASSERT_TRUE(CopyFile(base, book));
      Pair p(book);
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p.Run('B', "prep u2"), "R 00000000");
      EXPECT_EQ(p.Run('A', "delete u2"), "A");
      const std::string save = p.Run('B', "save u2");
      EXPECT_EQ(save[0], 'F') << "a save of a deleted entry reported " << save;
      p.Quit();
      EXPECT_EQ(PropOf(book, "u2", PR_DISPLAY_NAME_A), "<no entry>") << "deleted entry came back";
      EXPECT_EQ(Integrity(book), "ok");
    }
    // A removes u1 from l1 while B deletes u1, both orders.
    for (int order = 0; order < 2; ++order) {
      SCOPED_TRACE(order ? "delete, then member removal" : "member removal, then delete");
      const std::string book = dir / "r2.wab";
      RemoveBook(book);
      ASSERT_TRUE(CopyFile(base, book));
      Pair p(book);
      ASSERT_TRUE(p.ok());
      if (order == 0) {
        EXPECT_EQ(p.Run('A', "mdel l1 u1"), "A");
        EXPECT_EQ(p.Run('B', "delete u1"), "A");
      } else {
        EXPECT_EQ(p.Run('B', "delete u1"), "A");
        const std::string r = p.Run('A', "mdel l1 u1");  // either answer, but no damage
        EXPECT_TRUE(r[0] == 'A' || r[0] == 'F') << r;
      }
      p.Quit();
      harness::Book b;
      ASSERT_EQ(b.Open(book), S_OK);
      harness::Snapshot s = harness::Scan(b, {});
      EXPECT_EQ(s.hr, S_OK) << s.error;
      EXPECT_EQ(s.entries.count("u1"), 0u);
      EXPECT_TRUE(s.entries["l1"].members.empty());
      EXPECT_EQ(s.member_errors, 0u) << "a list names a deleted entry";
    }
    // A adds u2 to l1 (member entry made, not saved) while B deletes u2.
    {
      SCOPED_TRACE("member add while delete");
      const std::string book = dir / "r3.wab";
      RemoveBook(book);
      ASSERT_TRUE(CopyFile(base, book));
      Pair p(book);
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p.Run('A', "mprep l1 u2"), "R 00000000");
      EXPECT_EQ(p.Run('B', "delete u2"), "A");
      const std::string r = p.Run('A', "msave l1 u2");
      EXPECT_EQ(r[0], 'F') << "a membership of a deleted entry was saved: " << r;
      p.Quit();
      harness::Book b;
      ASSERT_EQ(b.Open(book), S_OK);
      harness::Snapshot s = harness::Scan(b, {});
      EXPECT_EQ(s.entries.count("u2"), 0u);
      EXPECT_EQ(s.member_errors, 0u) << "a list names a deleted entry";
      EXPECT_EQ((std::set<std::string>{"u1"}), s.entries["l1"].members);
    }
    // A and B create the same named property, one after the other and at once.
    {
      SCOPED_TRACE("named property race");
      const std::string book = dir / "r4.wab";
      RemoveBook(book);
      ASSERT_TRUE(CopyFile(base, book));
      Pair p(book);
      ASSERT_TRUE(p.ok());
      const std::string a1 = p.Run('A', "named seq");
      const std::string b1 = p.Run('B', "named seq");
      EXPECT_EQ(a1[0], 'A');
      EXPECT_EQ(a1, b1) << "one name, two ids";
      p.Start('A', "named both");
      p.Start('B', "named both");
      const std::string a2 = p.Finish('A');
      const std::string b2 = p.Finish('B');
      EXPECT_EQ(a2[0], 'A') << a2;
      EXPECT_EQ(a2, b2) << "one name, two ids";
      EXPECT_NE(a1, a2) << "two names, one id";
      p.Quit();
    }
    // Both change u2: distinct properties both survive; the same property: last committer
    // wins, or the second save answers MAPI_E_OBJECT_CHANGED and the first value stays.
    for (int same = 0; same < 2; ++same) {
      SCOPED_TRACE(same ? "same property" : "distinct properties");
      const std::string book = dir / "r5.wab";
      RemoveBook(book);
      ASSERT_TRUE(CopyFile(base, book));
      Pair p(book);
      ASSERT_TRUE(p.ok());
      const std::string tag_b = same ? "3004001E" : "3A17001E";
      EXPECT_EQ(p.Run('A', "setp u2 3004001E from-a"), "R 00000000");
      EXPECT_EQ(p.Run('B', "setp u2 " + tag_b + " from-b"), "R 00000000");
      EXPECT_EQ(p.Run('A', "save u2"), "A");
      const std::string rb = p.Run('B', "save u2");
      p.Quit();
      const std::string comment = PropOf(book, "u2", PR_COMMENT_A);
      const std::string title = PropOf(book, "u2", PR_TITLE_A);
      if (rb == "A") {
        if (same) {
          EXPECT_EQ(comment, "from-b");
        } else {
          EXPECT_EQ(comment, "from-a") << "B's save wrote back a property it never changed";
          EXPECT_EQ(title, "from-b");
        }
      } else {
        EXPECT_EQ(rb, "F 80040109") << "the only accepted failure is MAPI_E_OBJECT_CHANGED";
        EXPECT_EQ(comment, "from-a");
      }
    }
  }
}

}  // namespace
}  // namespace qarn::rel
