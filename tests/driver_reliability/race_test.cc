// Two-process races through the driver: two processes, each with its own driver object, open
// the book, meet at a barrier and run one operation each at the same moment; every row is run
// several times so that both orders happen. Afterwards: both answered PB_OK or PB_ERROR; the
// integrity check passes; nothing deleted with PB_OK came back (no resurrected contact or
// list, no half-made one); no membership names an entry that is gone; the book reads whole.
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "book_state.h"
#include "driver_book.h"
#include "tests/wab_reliability/rel_util.h"

namespace qarn::test {
namespace {

// The driver on a book for the setup and the check, closed when it goes.
struct Raw {
  explicit Raw(const std::string& path) {
    // OpenBook takes a writable char pointer, so the path is copied first.
    std::string p = path;
    EXPECT_EQ(d.OpenBook(nullptr, p.data()), PB_OK) << path;
  }
  ~Raw() { d.CloseBook(); }
  COutlkExprPbFile d;
};

// Holds identifiers as hex text, the form in which they are passed to the racing processes.
struct Book {
  std::string path;
  std::string c, d, list, inner;  // c in list; d in the root only; inner inside list
};

// One racing process with the parent's ends of its two pipes: in feeds its stdin, out reads its
// stdout. With the -1 defaults left by a failed pipe, Line returns "" and the test fails at the
// "R" check.
struct Racer {
  pid_t pid = -1;
  int in = -1, out = -1;
  // Reads byte by byte, so nothing after the newline is consumed and the next call starts at the
  // next line. Each byte may take up to 30 seconds; a timeout, a closed pipe or an error ends the
  // line with what has arrived.
  std::string Line() {
    std::string s;
    char ch;
    pollfd p{out, POLLIN, 0};
    while (poll(&p, 1, 30000) == 1 && read(out, &ch, 1) == 1 && ch != '\n') s += ch;
    return s;
  }
};

Racer StartRacer(const std::vector<std::string>& args) {
  int to[2], from[2];
  Racer r;
  if (pipe(to) != 0 || pipe(from) != 0) return r;
  r.pid = fork();
  if (r.pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    close(to[1]);
    close(from[0]);
    // execv wants writable pointers, so they point into this copy, which must live until the call.
    std::vector<std::string> a = args;
    std::vector<char*> argv = {const_cast<char*>(QARN_RACE_CHILD)};
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(QARN_RACE_CHILD, argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and output buffers inherited
    // from the test process.
    _exit(127);
  }
  // The parent drops the child's ends. If it kept from[1] open, reading would not see the end of
  // the stream when the child dies.
  close(to[0]);
  close(from[1]);
  r.in = to[1];
  r.out = from[0];
  return r;
}

// Members whose list or entry is no longer in the book (raw, read-only).
long DanglingMembers(const std::string& path) {
  sqlite3* db = nullptr;
  // Stays -1 if the book cannot be opened or queried, so a failed query does not pass for zero
  // dangling members.
  long n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT count(*) FROM members WHERE member NOT IN (SELECT row FROM "
                           "entries) OR list NOT IN (SELECT row FROM entries)",
                           -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  // Needed even when opening failed, as SQLite may still have handed out a connection.
  sqlite3_close(db);
  return n;
}

// a and b build the operation and identifiers for the two processes. check gets the answer of a
// first, whichever process was released first.
struct Row {
  std::string name;
  std::function<std::vector<std::string>(const Book&)> a, b;
  // What must hold given the two answers and what the book holds now.
  std::function<void(const Book&, LONG, LONG, const BookState&)> check;
};

std::vector<Row> Rows() {
  return {
      {"delete while another updates",
       [](const Book& k) { return std::vector<std::string>{"delete", k.d}; },
       [](const Book& k) { return std::vector<std::string>{"update", k.d}; },
       [](const Book& k, LONG a, LONG, const BookState& s) {
         // Checked only if the deletion was answered with PB_OK; after PB_ERROR the contact may
         // still be there.
         if (a == PB_OK) {
           EXPECT_EQ(s.contacts.count(k.d), 0u) << "the deleted contact came back";
         }
       }},
      {"delete while another tags",
       [](const Book& k) { return std::vector<std::string>{"delete", k.c}; },
       [](const Book& k) { return std::vector<std::string>{"tag", k.c}; },
       [](const Book& k, LONG a, LONG, const BookState& s) {
         if (a == PB_OK) {
           EXPECT_EQ(s.contacts.count(k.c), 0u) << "the deleted contact came back";
         }
       }},
      {"remove from a list while another deletes the contact",
       [](const Book& k) { return std::vector<std::string>{"unlink", k.c, k.list}; },
       [](const Book& k) { return std::vector<std::string>{"delete", k.c}; },
       [](const Book& k, LONG, LONG b, const BookState& s) {
         if (b == PB_OK) {
           EXPECT_EQ(s.contacts.count(k.c), 0u);
         }
         // Does not depend on the answers, since both operations end this membership. A list
         // without members may be missing from the map, so both forms are accepted.
         auto it = s.members.find(k.list);
         EXPECT_TRUE(it == s.members.end() || it->second.count(k.c) == 0);
       }},
      {"copy into a list while another deletes the contact",
       [](const Book& k) { return std::vector<std::string>{"copy", k.d, k.list}; },
       [](const Book& k) { return std::vector<std::string>{"delete", k.d}; },
       [](const Book& k, LONG, LONG b, const BookState& s) {
         if (b == PB_OK) {
           EXPECT_EQ(s.contacts.count(k.d), 0u) << "the deleted contact came back";
           // Holds in both orders: a copy that came first loses its membership to the deletion,
           // and one that came later must not leave a new one.
           auto it = s.members.find(k.list);
           EXPECT_TRUE(it == s.members.end() || it->second.count(k.d) == 0);
         }
       }},
      {"delete a list while another copies into it",
       [](const Book& k) { return std::vector<std::string>{"rmdir", k.inner}; },
       [](const Book& k) { return std::vector<std::string>{"copy", k.d, k.inner}; },
       [](const Book& k, LONG a, LONG, const BookState& s) {
         if (a == PB_OK) {
           EXPECT_EQ(s.lists.count(k.inner), 0u) << "the deleted list came back";
         }
         // Holds whatever the answers: deleting a list leaves its contacts, and the copy only adds
         // a membership.
         EXPECT_EQ(s.contacts.count(k.d), 1u) << "the contact stays";
       }},
      {"delete a list while another renames it",
       [](const Book& k) { return std::vector<std::string>{"rmdir", k.list}; },
       [](const Book& k) { return std::vector<std::string>{"rename", k.list}; },
       [](const Book& k, LONG a, LONG, const BookState& s) {
         if (a == PB_OK) {
           EXPECT_EQ(s.lists.count(k.list), 0u) << "the deleted list came back";
         }
       }},
      {"move out of a list while another deletes the target list",
       [](const Book& k) { return std::vector<std::string>{"move", k.c, k.list, k.inner}; },
       [](const Book& k) { return std::vector<std::string>{"rmdir", k.inner}; },
       [](const Book& k, LONG, LONG b, const BookState& s) {
         if (b == PB_OK) {
           EXPECT_EQ(s.lists.count(k.inner), 0u);
         }
         // The contact is in the root as well, so it must survive in either order. Which list it
         // ends up in is left open.
         EXPECT_EQ(s.contacts.count(k.c), 1u) << "a move never deletes the contact";
       }},
  };
}

TEST(DriverRaces, TwoProcessesAtOnceLeaveAConsistentBook) {
  int repeats = 8;
  if (const char* s = std::getenv("QARN_RACE_REPEATS")) repeats = std::atoi(s);
  TestHost host;
  size_t runs = 0;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    std::map<std::string, int> outcomes;  // "a/b" answers, to show that both orders happened
    for (int r = 0; r < repeats; ++r) {
      Book k;
      // A fresh book for each run; runs is not reset between rows, so the file names do not
      // repeat.
      k.path = host.Book("race" + std::to_string(runs) + ".wab");
      {
        // Lives only in this block, so the setup closes the book before the racers open it.
        Raw raw(k.path);
        COutlkExprPbFile& d = raw.d;
        HeapId root, list, inner, c, dd;
        char n1[] = "List", n2[] = "Inner";
        ASSERT_EQ(d.CreateFolder(root.get(), FOLDER_GENERIC, n1, list.get()), PB_OK);
        ASSERT_EQ(d.CreateFolder(list.get(), FOLDER_GENERIC, n2, inner.get()), PB_OK);
        HeapRecord rec;
        rec.Set(1, "Jean").Set(3, "Martin");
        ASSERT_EQ(d.CreateRecord(list.get(), rec.get(), c.get(), nullptr), PB_OK);
        ASSERT_EQ(d.CreateRecord(root.get(), rec.get(), dd.get(), nullptr), PB_OK);
        k.list = list.Hex();
        k.inner = inner.Hex();
        k.c = c.Hex();
        k.d = dd.Hex();
      }
      std::vector<std::string> args_a = row.a(k), args_b = row.b(k);
      // The child expects the book's path before the operation and its identifiers.
      args_a.insert(args_a.begin(), k.path);
      args_b.insert(args_b.begin(), k.path);
      Racer a = StartRacer(args_a), b = StartRacer(args_b);
      // The child writes "R" once it has opened the book and prepared its record, so waiting for
      // both leaves only the operations themselves to race.
      ASSERT_EQ(a.Line(), "R");
      ASSERT_EQ(b.Line(), "R");
      // Alternate who is released first; the rest is up to the scheduler.
      const char go = 1;
      // Even repeats release a first and odd ones b, so 8 repeats give 4 of each.
      Racer& first = r % 2 ? b : a;
      Racer& second = r % 2 ? a : b;
      ASSERT_EQ(write(first.in, &go, 1), 1);
      ASSERT_EQ(write(second.in, &go, 1), 1);
      const LONG rc_a = std::atol(a.Line().c_str()), rc_b = std::atol(b.Line().c_str());
      for (Racer* x : {&a, &b}) {
        int status = 0;
        // Waiting makes sure both processes have ended before the book is inspected, and it reaps
        // them; closing the pipes keeps descriptors from piling up over the repeats.
        waitpid(x->pid, &status, 0);
        close(x->in);
        close(x->out);
      }
      // Losing the race may be answered with PB_ERROR; any other code, or a crash without an
      // expected answer, is a failure.
      EXPECT_TRUE(rc_a == PB_OK || rc_a == PB_ERROR) << rc_a;
      EXPECT_TRUE(rc_b == PB_OK || rc_b == PB_ERROR) << rc_b;
      ASSERT_EQ(rel::Integrity(k.path), "ok");
      EXPECT_EQ(DanglingMembers(k.path), 0) << "a membership names an entry that is gone";
      BookState s;
      {
        // A new driver object reads the book from the file, so the check sees what the two
        // processes left there.
        Raw raw(k.path);
        std::string error;
        ASSERT_TRUE(ReadBookState(raw.d, &s, &error)) << error;
      }
      row.check(k, rc_a, rc_b, s);
      // The key follows the order a/b of the row, not the order of release.
      ++outcomes[std::to_string(rc_a) + "/" + std::to_string(rc_b)];
      ++runs;
    }
    std::printf("races: %s:", row.name.c_str());
    for (const auto& [o, n] : outcomes) std::printf(" %s x%d", o.c_str(), n);
    std::printf("\n");
  }
  std::printf("races: %zu two-process runs checked\n", runs);
}

}  // namespace
}  // namespace qarn::test
