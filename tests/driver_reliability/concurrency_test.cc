// Four processes, each with its own driver object and host, write one book at the same time
// (driver_concurrent_child): single-commit changes on shared contacts, any operation in lists
// of their own, 0.2-1 ms apart. Afterwards: the integrity check passes; every acknowledged
// effect in a process's own lists is there exactly; every own contact acknowledged as made is
// there with its values unless acknowledged as deleted, and no other contact exists; each
// shared contact holds a value some process acknowledged (or its first value); no operation
// failed busy; each host received notices of the others' changes, all hosts the same notices
// in the same order.
//
// QARN_CONCURRENT_MS=<n> sets how long each process writes (default 3000); QARN_SEED replays.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "book_state.h"
#include "driver_book.h"
#include "tests/wab_reliability/rel_util.h"

namespace qarn::test {
namespace {

constexpr int kProcesses = 4;
constexpr int kShared = 5;

struct Process {
  pid_t pid = -1;
  std::string out;
  std::string lists[2];
};

TEST(DriverConcurrency, FourProcessesLoseNothingAcknowledged) {
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* s = std::getenv("QARN_SEED")) seed = std::strtoull(s, nullptr, 10);
  int ms = 3000;
  if (const char* s = std::getenv("QARN_CONCURRENT_MS")) ms = std::atoi(s);
  std::printf("concurrency: seed %llu, %d processes x %d ms\n",
              static_cast<unsigned long long>(seed), kProcesses, ms);
  std::mt19937_64 rng(seed);

  TestHost host;
  const std::string book = host.Book();
  std::vector<std::string> shared;
  std::map<std::string, std::set<std::string>> shared_values;  // contact -> possible given names
  std::map<std::string, std::set<bool>> shared_tags;
  Process procs[kProcesses];
  {
    COutlkExprPbFile d;
    std::string p = book;
    ASSERT_EQ(d.CreateBook(nullptr, p.data()), PB_OK);
    for (int i = 0; i < kShared; ++i) {
      HeapRecord r;
      const std::string given = "first" + std::to_string(i);
      r.Set(1, given).Set(3, "Shared");
      HeapId root, out;
      ASSERT_EQ(d.CreateRecord(root.get(), r.get(), out.get(), nullptr), PB_OK);
      shared.push_back(out.Hex());
      shared_values[out.Hex()].insert(given);
      shared_tags[out.Hex()].insert(true);  // never tagged reads as tagged
    }
    for (int i = 0; i < kProcesses; ++i) {
      for (int k = 0; k < 2; ++k) {
        std::string name = "p" + std::to_string(i) + "l" + std::to_string(k);
        HeapId root, out;
        ASSERT_EQ(d.CreateFolder(root.get(), FOLDER_GENERIC, name.data(), out.get()), PB_OK);
        procs[i].lists[k] = out.Hex();
      }
    }
    d.CloseBook();
  }

  setenv("QARN_WRITERS", std::to_string(kProcesses).c_str(), 1);
  for (int i = 0; i < kProcesses; ++i) {
    procs[i].out = host.dir().File("out" + std::to_string(i));
    std::vector<std::string> args = {QARN_CONCURRENT_CHILD, book, std::to_string(i),
                                     std::to_string(rng()), std::to_string(ms), procs[i].lists[0],
                                     procs[i].lists[1]};
    args.insert(args.end(), shared.begin(), shared.end());
    procs[i].pid = fork();
    if (procs[i].pid == 0) {
      const int fd = open(procs[i].out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  for (Process& p : procs) {
    int status = 0;
    waitpid(p.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer ended with " << status;
  }

  // The acknowledged model.
  std::map<std::string, std::string> own;                 // own contacts alive -> given
  std::map<std::string, std::set<std::string>> members;   // own lists
  size_t acks = 0, failures = 0;
  std::vector<size_t> acks_by(kProcesses), notices(kProcesses);
  std::vector<std::string> sequences(kProcesses);
  for (int i = 0; i < kProcesses; ++i) {
    std::ifstream in(procs[i].out);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string tag, op, c, a, b;
      w >> tag >> op;
      if (tag == "N") {
        notices[i] = std::stoul(op);
        w >> sequences[i];
        continue;
      }
      if (tag == "F") {
        ++failures;
        ADD_FAILURE() << "process " << i << ": " << line;
        continue;
      }
      if (tag != "A") continue;
      ++acks;
      ++acks_by[i];
      w >> c >> a >> b;
      if (op == "update") shared_values[c].insert(a);
      else if (op == "tag") shared_tags[c].insert(a == "1");
      else if (op == "create") {
        own[c] = a;
        if (b != "-") members[b].insert(c);
      } else if (op == "delete") {
        own.erase(c);
        for (auto& [l, m] : members) m.erase(c);
      } else if (op == "copy") members[a].insert(c);
      else if (op == "unlink") members[a].erase(c);
      else if (op == "move") {
        members[a].erase(c);
        members[b].insert(c);
      }
    }
  }

  ASSERT_EQ(rel::Integrity(book), "ok");
  COutlkExprPbFile d;
  std::string p = book;
  ASSERT_EQ(d.OpenBook(nullptr, p.data()), PB_OK);
  BookState found;
  std::string error;
  ASSERT_TRUE(ReadBookState(d, &found, &error)) << error;
  d.CloseBook();

  EXPECT_EQ(found.contacts.size(), own.size() + shared.size()) << "no contact beyond the acknowledged";
  for (const auto& [c, given] : own) {
    auto it = found.contacts.find(c);
    ASSERT_NE(it, found.contacts.end()) << "an acknowledged contact is missing: " << given;
    EXPECT_EQ(it->second.given, given);
  }
  for (const std::string& c : shared) {
    auto it = found.contacts.find(c);
    ASSERT_NE(it, found.contacts.end()) << "a shared contact is missing";
    EXPECT_EQ(shared_values[c].count(it->second.given), 1u) << it->second.given;
    EXPECT_EQ(it->second.surname, "Shared");
    EXPECT_EQ(shared_tags[c].count(it->second.tagged), 1u);
  }
  for (const Process& proc : procs) {
    for (const std::string& l : proc.lists) {
      EXPECT_EQ(found.lists.count(l), 1u);
      EXPECT_EQ(found.members[l], members[l]) << "members of an own list";
    }
  }
  EXPECT_EQ(failures, 0u) << "with pauses between writes no operation fails busy";
  for (int i = 0; i < kProcesses; ++i) {
    const size_t others = acks - acks_by[i];
    if (others > 0) {
      EXPECT_GT(notices[i], 0u) << "process " << i << " heard nothing of " << others << " changes";
    }
  }
  // Every host is told of every commit, its own included, in the one order of the change log.
  for (int i = 1; i < kProcesses; ++i) {
    size_t at = 0;
    while (at < sequences[i].size() && at < sequences[0].size() && sequences[i][at] == sequences[0][at]) ++at;
    EXPECT_EQ(sequences[i], sequences[0])
        << "host " << i << " heard the changes in another order, from character " << at << " of "
        << sequences[0].size() << ": ..." << sequences[0].substr(at > 20 ? at - 20 : 0, 60)
        << " against ..." << sequences[i].substr(at > 20 ? at - 20 : 0, 60);
  }
  std::printf("concurrency: %zu acknowledged operations checked; notices per host:", acks);
  for (size_t n : notices) std::printf(" %zu", n);
  std::printf("\n");
}

}  // namespace
}  // namespace qarn::test
