// Changes that cannot be undone ask first on a terminal, through the built qarnbook with its
// standard input on a pseudo-terminal: y goes ahead, anything else changes nothing, --yes
// answers for scripts, and without a terminal nothing is asked.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/qarnbook/harness.h"

namespace qarnbook_test {
namespace {

// A pseudo-terminal: the controlling side, and the name of the side a program reads.
struct Terminal {
  int master = -1;
  std::string slave;
  Terminal() {
    // O_CLOEXEC keeps this descriptor out of the programs the test starts: a child holding its own
    // copy would keep the terminal alive after the test closes it, and the hang-up case would
    // never hang up. O_NOCTTY stops the pseudo-terminal from becoming the test's own controlling
    // terminal.
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The other side can be opened once it is granted and unlocked. If a step fails, the name
    // stays empty, which callers take as having no terminal.
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
  }
  ~Terminal() {
    if (master >= 0) close(master);
  }
  // A copy would close the same descriptor a second time.
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
};

// The fixture's book holds three records: #1 Jean Martin in Friends, #2 Zoé Roux and #3 Ana Muñoz
// in no folder; the folder Empty has none. The cases below name records by these numbers, so the
// order of the add lines matters.
class Confirm : public Qarnbook {
 protected:
  void SetUp() override {
    Qarnbook::SetUp();
    for (const std::vector<std::string>& line :
         {std::vector<std::string>{"mkdir", "Friends"}, {"mkdir", "Empty"},
          {"add", "Friends", "SURNAME=Jean", "NAME=Martin"}, {"add", "SURNAME=Zoé", "NAME=Roux"},
          {"add", "SURNAME=Ana", "NAME=Muñoz"}}) {
      const Result r = Q(line);
      ASSERT_EQ(r.status, 0) << r.all();
    }
  }

  // Runs `args` with standard input on a terminal; once the question shows, types `answer`
  // (a null answer: the terminal is hung up instead). The question, when asked, is in err.
  Result OnTerminal(const std::vector<std::string>& args, const char* answer) {
    Terminal terminal;
    if (terminal.slave.empty()) return {};
    SpawnOptions options;
    options.stdin_path = terminal.slave;
    Child child = Spawn(Global(args), options);
    std::string asked;
    if (ReadUntil(child.err, &asked, "[y/N] ", std::chrono::seconds(30))) {
      if (answer != nullptr) {
        // A terminal hands over its input by the line, so the newline is what delivers the answer;
        // an empty answer becomes Enter alone.
        const std::string typed = std::string(answer) + "\n";
        EXPECT_EQ(write(terminal.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
      } else {
        // Closing this side hangs up the terminal, so the waiting program gets no answer. The -1
        // keeps the destructor from closing the number again.
        close(terminal.master);
        terminal.master = -1;
      }
    }
    // After a typed answer the terminal stays open until the program has finished, so that no
    // hang-up mixes with the answer.
    Result r = Finish(child);
    // ReadUntil has already taken the question off the stream, so it goes back in front of the
    // rest.
    r.err = asked + r.err;
    return r;
  }

  std::string Count(const std::string& path) {
    const Result r = Q({"count", path, "--format", "csv"});
    // Drops the CSV header and keeps the row, such as "Friends,1\r\n". Without a newline, npos + 1
    // wraps to 0 and the whole output is returned, to show in the failed comparison.
    return r.out.substr(r.out.find('\n') + 1);
  }
};

TEST_F(Confirm, OnATerminalOnlyYesGoesAhead) {
  if (Terminal().slave.empty()) GTEST_SKIP() << "no pseudo-terminal here";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* answer;
    int status;
    std::vector<std::string> expect;
    const char* path;     // whose count
    const char* records;  // it holds after
  };
  // The cases run in order on one book, so moving one changes the later counts. The root counts
  // records in folders too: 3 at first, 2 after Zoé Roux is deleted, still 2 after rmdir because
  // Jean Martin stays in the book, and 0 at the end.
  const Case cases[] = {
      {"empty a folder, no", {"empty", "Friends"}, "n", 1,
       {"take all 1 record(s) out of the folder Friends", "nothing was changed", "--yes"}, "Friends", "1"},
      {"empty a folder, Enter alone", {"empty", "Friends"}, "", 1, {"nothing was changed"}, "Friends", "1"},
      {"empty a folder, hung up", {"empty", "Friends"}, nullptr, 1, {"nothing was changed"}, "Friends", "1"},
      {"delete from the root, no", {"delete", "#2"}, "no", 1, {"delete 'Zoé Roux'", "nothing was changed"},
       "/", "3"},
      {"delete from the root, yes", {"delete", "#2"}, "YES", 0, {"delete 'Zoé Roux'", "deleted 'Zoé Roux'"},
       "/", "2"},
      {"rmdir of a folder with records, no", {"rmdir", "Friends"}, "n", 1,
       {"remove the folder Friends?", "1 record(s) stay in the book", "nothing was changed"}, "Friends", "1"},
      {"rmdir of a folder with records, y", {"rmdir", "Friends"}, "y", 0, {"removed the folder Friends"},
       "/", "2"},
      {"empty the root, y", {"empty", "/"}, " y ", 0, {"delete all 2 record(s) from the book?", "deleted all 2"},
       "/", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = OnTerminal(c.args, c.answer);
    EXPECT_EQ(r.status, c.status) << r.all();
    for (const std::string& f : c.expect) EXPECT_NE(r.all().find(f), std::string::npos) << f << "\n" << r.all();
    EXPECT_EQ(Count(c.path), std::string(c.path) + "," + c.records + "\r\n");
  }
}

TEST_F(Confirm, YesAnswersAndNoQuestionIsAskedWhereNoneIsNeeded) {
  if (Terminal().slave.empty()) GTEST_SKIP() << "no pseudo-terminal here";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> expect;
  };
  // These build on each other as well: --from takes Jean Martin out of Friends, so emptying it
  // removes 0, and with Ana Muñoz deleted the root has 2 left.
  const Case cases[] = {
      {"--yes on a terminal", {"delete", "#3", "--yes"}, {"deleted 'Ana Muñoz'"}},
      {"out of a folder: it stays in the book", {"delete", "#1", "--from", "Friends"}, {"stays in the book"}},
      {"rmdir of a folder without records", {"rmdir", "Empty"}, {"removed the folder Empty"}},
      {"empty of an empty folder", {"empty", "Friends"}, {"removed 0 record(s)"}},
      {"--yes for the root", {"empty", "/", "--yes"}, {"deleted all 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "n" is typed if a question shows up after all, so an unexpected one gets refused and
    // then fails the checks below.
    const Result r = OnTerminal(c.args, "n");
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.all().find("[y/N]"), std::string::npos) << r.all();
    for (const std::string& f : c.expect) EXPECT_NE(r.all().find(f), std::string::npos) << f << "\n" << r.all();
  }
}

TEST_F(Confirm, WithoutATerminalNothingIsAsked) {
  // Deleting Zoé Roux leaves 2 of the 3 records, and rmdir keeps the one in Friends, hence the 2
  // in the last step.
  RunSteps({
      {"delete from the root", {"delete", "#2"}, 0, {"deleted 'Zoé Roux'"}, {"[y/N]"}},
      {"rmdir with records", {"rmdir", "Friends"}, 0, {"removed the folder Friends"}, {"[y/N]"}},
      {"empty the root", {"empty", "/"}, 0, {"deleted all 2"}, {"[y/N]"}},
  });
}

}  // namespace
}  // namespace qarnbook_test
