// Imports stopped in the middle, by a signal or by a file-size limit: the summary says how far
// they got, the status is what a shell expects, and the same import run again ends with
// exactly the file's contacts, none twice. Exports stopped by a signal leave the file as it was.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qarnbook/harness.h"
#include "tests/qarnbook/transfer_support.h"

namespace qarnbook_test {
namespace {

constexpr int kCards = 600;   // long enough to be stopped well before its end
constexpr int kTwice = 300;  // cards 300 and 301 are one contact, held twice

class InterruptedImport : public Qarnbook {
 protected:
  void SetUp() override {
    Qarnbook::SetUp();
    WriteFile(file_, NumberedCards(kCards, kTwice));
  }

  long Stored() { return CountOf(Q({"count", "--format", "json"})); }

  // Waits until the import has written the book's log `writes` times: a few contacts in.
  // Writes are seen as they happen (asking the book with another program took longer than a
  // fast import needed for all of its 600 contacts). The kernel merges writes not yet read into
  // one event, so the count is of wake-ups, each soon after a write.
  void WaitForWrites(int inotify, int writes) {
    const std::string log = std::filesystem::path(book_).filename().string() + "-wal";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int seen = 0; seen < writes;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the import wrote nothing";
      for (const std::string& name : InotifyNames(inotify, std::chrono::milliseconds(10))) {
        seen += name == log;
      }
    }
  }

  // The same import again, to its end: every contact of the file is in the book as often as
  // the file holds it, and nothing else (a contact is made whole in one commit, so a kill
  // inside CreateRecord leaves it whole or absent).
  void ExpectRerunCompletes(long stored_before) {
    const Result rerun = Q({"import", file_});
    EXPECT_EQ(rerun.status, 0) << rerun.all();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rerun.out, m, std::regex("imported ([0-9]+) of 600 ")))
        << rerun.out;
    const long imported = std::stol(m[1]);
    EXPECT_EQ(stored_before + imported, kCards) << rerun.out;
    if (imported < kCards) {
      EXPECT_NE(rerun.out.find("already there " + std::to_string(kCards - imported)),
                std::string::npos)
          << rerun.out;
    }
    EXPECT_EQ(Contacts(Q({"list", "--format", "json"})), NumberedContacts(kCards, kTwice));
  }

  std::string file_ = dir_.File("contacts.vcf");
};

// Was: no summary, and the rerun imported every contact again.
TEST_F(InterruptedImport, SignalStopsBetweenContactsAndARerunCompletesIt) {
  struct Case {
    const char* name;
    int signal;
    bool summary;  // SIGKILL ends the program with nothing said
  };
  const Case cases[] = {{"SIGINT", SIGINT, true},
                        {"SIGTERM", SIGTERM, true},
                        {"SIGHUP, the terminal closed", SIGHUP, true},
                        {"SIGKILL", SIGKILL, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Q({"create", book_, "--replace"}).status, 0);
    const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotify, 0);
    ASSERT_GE(inotify_add_watch(inotify, std::filesystem::path(book_).parent_path().c_str(), IN_MODIFY), 0);
    const Child child = Spawn(Global({"import", file_}));
    WaitForWrites(inotify, 5);
    close(inotify);
    ASSERT_EQ(kill(child.pid, c.signal), 0);
    const Result first = Finish(child);
    EXPECT_EQ(first.status, 128 + c.signal) << first.all();
    const long stored = Stored();
    EXPECT_LT(stored, kCards) << "the import ended before the signal";
    if (c.summary) {
      // What it says it stored is what the book holds; it went no further.
      EXPECT_NE(first.out.find("imported " + std::to_string(stored) + " of 600 contact(s)"),
                std::string::npos)
          << first.all();
      EXPECT_NE(first.out.find("interrupted after " + std::to_string(stored) + " of 600"),
                std::string::npos)
          << first.all();
    }
    ExpectRerunCompletes(stored);
  }
}

// SIGXFSZ is ignored: the write that meets the limit fails, the import says why and stops,
// and the program is not killed. Was: killed by SIGXFSZ, and the rerun duplicated.
TEST_F(InterruptedImport, FileSizeLimitFailsWithAMessageAndARerunCompletesIt) {
  rlim_t largest = 0;
  for (const std::string& path : {book_, book_ + "-wal"}) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) largest = std::max(largest, static_cast<rlim_t>(st.st_size));
  }
  SpawnOptions options;
  options.limits = {{RLIMIT_FSIZE, largest + 256 * 1024}};
  const Result limited = RunQarnbook(Global({"import", file_}), options);
  EXPECT_EQ(limited.status, 1) << limited.all();
  EXPECT_NE(limited.all().find("file-size limit"), std::string::npos) << limited.all();
  EXPECT_NE(limited.all().find("stopped after five failures in a row"), std::string::npos)
      << limited.all();
  const long stored = Stored();
  EXPECT_GT(stored, 0);
  EXPECT_LT(stored, kCards);
  ExpectRerunCompletes(stored);
}

// Whether a name holding `part` is made in the folder `inotify` watches, within `limit`.
bool NameAppears(int inotify, const std::string& part, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& name : InotifyNames(inotify, std::chrono::milliseconds(10))) {
      if (name.find(part) != std::string::npos) return true;
    }
  }
  return false;
}

// SIGINT, SIGTERM and SIGHUP (the terminal closed) stop an export between two contacts: the
// file is as it was and no temporary stays beside it. Was: a hangup killed the export and
// left its temporary, a hidden copy of the contacts written so far.
TEST_F(InterruptedImport, ExportEndedByAHangupLeftItsTemporaryBehind) {
  WriteFile(file_, NumberedCards(3000));
  ASSERT_EQ(Q({"import", file_}).status, 0);
  const std::string shelf = dir_.File("exports");
  ASSERT_EQ(mkdir(shelf.c_str(), 0700), 0);
  const std::string target = shelf + "/out.vcf";
  WriteFile(target, "the export before\n");
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
      const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      ASSERT_GE(inotify, 0);
      ASSERT_GE(inotify_add_watch(inotify, shelf.c_str(), IN_CREATE), 0);
      const Child child = Spawn(Global({"export", target}));
      if (NameAppears(inotify, ".qarnbook-", std::chrono::seconds(30))) kill(child.pid, signal_number);
      close(inotify);
      const Result r = Finish(child);
      if (r.status == 0) {  // it was done before the signal came: once more
        WriteFile(target, "the export before\n");
        continue;
      }
      caught = true;
      EXPECT_EQ(r.status, 128 + signal_number) << r.all();
      EXPECT_NE(r.err.find("interrupted after"), std::string::npos) << r.all();
      EXPECT_EQ(ReadFile(target), "the export before\n");
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(shelf)) {
        names.push_back(entry.path().filename());
      }
      EXPECT_EQ(names, std::vector<std::string>{"out.vcf"});
      WriteFile(target, "the export before\n");
    }
    EXPECT_TRUE(caught) << "every export ended before the signal";
  }
}

// The same import run twice at once, as from two terminals: between them they store the file
// once. Was: each took the folder's contents before the other had stored anything, and the
// book held every contact twice.
TEST_F(InterruptedImport, TwoImportsOfOneFileAtOnceStoredItTwice) {
  const Child first = Spawn(Global({"import", file_}));
  const Child second = Spawn(Global({"import", file_}));
  const Result a = Finish(first);
  const Result b = Finish(second);
  EXPECT_EQ(a.status, 0) << a.all();
  EXPECT_EQ(b.status, 0) << b.all();
  std::smatch m;
  long imported = 0;
  for (const Result* r : {&a, &b}) {
    ASSERT_TRUE(std::regex_search(r->out, m, std::regex("imported ([0-9]+) of 600 "))) << r->out;
    imported += std::stol(m[1]);
  }
  EXPECT_EQ(imported, kCards) << a.out << b.out;
  EXPECT_EQ(Contacts(Q({"list", "--format", "json"})), NumberedContacts(kCards, kTwice));
}

}  // namespace
}  // namespace qarnbook_test
