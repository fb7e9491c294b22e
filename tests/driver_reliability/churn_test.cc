// Walks of a book whose folder tree another program keeps changing (driver_churn_child: a list
// with a list and a contact inside, made and deleted again and again). Every walk answers
// PB_OK and reports a consistent tree: the lists nobody touches exactly where they stand, each
// list once, every level one below the list above it; every record walk delivers the
// untouched contacts; a lookup by name finds its list.
//
// QARN_CHURN_MS=<n> sets how long the other program changes the tree (default 2000).
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "book_state.h"
#include "driver_book.h"

namespace qarn::test {
namespace {

struct Report {
  std::string id, name;
  ULONG level;
};

int CALLBACK OnFolder(FOLDERTYPES, char* name, ULONG level, _PB_ENTRY_ID* entry, int,
                      LONG_PTR value) {
  reinterpret_cast<std::vector<Report>*>(value)->push_back(
      {IdToHex(*entry), name != nullptr ? name : "", level});
  return 1;
}

int CALLBACK OnRecord(tagRecordDataFile*, _PB_ENTRY_ID* entry, SELECTION*, LONG_PTR value) {
  reinterpret_cast<std::set<std::string>*>(value)->insert(IdToHex(*entry));
  return 1;
}

// What is wrong with one walk's reports, or "" when the tree is consistent: `stable` gives
// the untouched lists' names and parents (by identifier, "" at level 1).
std::string TreeFault(const std::vector<Report>& reports,
                      const std::map<std::string, ListState>& stable) {
  if (reports.empty() || reports[0].level != 0) return "the root does not come first";
  std::vector<std::string> path;  // the list reported last at each level
  std::set<std::string> seen;
  size_t stable_seen = 0;
  for (size_t i = 1; i < reports.size(); ++i) {
    const Report& r = reports[i];
    if (r.level == 0 || r.level > path.size() + 1) {
      return r.name + " at level " + std::to_string(r.level) + " after level " +
             std::to_string(path.size());
    }
    path.resize(r.level - 1);
    if (!seen.insert(r.id).second) return r.name + " reported twice";
    auto it = stable.find(r.id);
    if (it != stable.end()) {
      ++stable_seen;
      const std::string parent = path.empty() ? "" : path.back();
      if (it->second.name != r.name || it->second.parent != parent) {
        return r.name + " at level " + std::to_string(r.level) + " under the wrong parent";
      }
    } else if (r.name.rfind("churn", 0) != 0) {
      return "a list nobody made: " + r.name;
    }
    path.push_back(r.id);
  }
  return stable_seen == stable.size() ? "" : "an untouched list is missing";
}

TEST(DriverWalkChurn, ListsAnotherProgramDeletesArePassedOverByEveryWalk) {
  // Mended: a list deleted between the walk's table read and its opening made EnumFolders
  // (and every lookup by name) answer PB_ERROR for a healthy book.
  int ms = 2000;
  if (const char* s = std::getenv("QARN_CHURN_MS")) ms = std::atoi(s);
  TestHost host;
  const std::string book = host.Book();
  std::map<std::string, ListState> stable;
  std::set<std::string> contacts;
  HeapId deepest;
  {
    COutlkExprPbFile d;
    std::string p = book;
    ASSERT_EQ(d.CreateBook(nullptr, p.data()), PB_OK);
    // S1 { S2 { S3 } }, S4, and a contact in S2 and one in the root.
    HeapId root, s1, s2, s4;
    char n1[] = "S1", n2[] = "S2", n3[] = "S3", n4[] = "S4";
    ASSERT_EQ(d.CreateFolder(root.get(), FOLDER_GENERIC, n1, s1.get()), PB_OK);
    ASSERT_EQ(d.CreateFolder(s1.get(), FOLDER_GENERIC, n2, s2.get()), PB_OK);
    ASSERT_EQ(d.CreateFolder(s2.get(), FOLDER_GENERIC, n3, deepest.get()), PB_OK);
    ASSERT_EQ(d.CreateFolder(root.get(), FOLDER_GENERIC, n4, s4.get()), PB_OK);
    stable[s1.Hex()] = {"S1", ""};
    stable[s2.Hex()] = {"S2", s1.Hex()};
    stable[deepest.Hex()] = {"S3", s2.Hex()};
    stable[s4.Hex()] = {"S4", ""};
    for (HeapId* folder : {&s2, &root}) {
      HeapRecord r;
      r.Set(1, "Stable").Set(3, "Contact");
      HeapId out;
      ASSERT_EQ(d.CreateRecord(folder->get(), r.get(), out.get(), nullptr), PB_OK);
      contacts.insert(out.Hex());
    }
    d.CloseBook();
  }

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    const std::string duration = std::to_string(ms);
    execl(QARN_CHURN_CHILD, QARN_CHURN_CHILD, book.c_str(), duration.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char ready[2] = {};
  ASSERT_EQ(read(out[0], ready, 2), 2);
  ASSERT_EQ(ready[0], 'R');

  COutlkExprPbFile d;
  std::string p = book;
  ASSERT_EQ(d.OpenBook(nullptr, p.data()), PB_OK);
  size_t walks = 0, churn_seen = 0, failed_walks = 0;
  std::string first_fault;
  for (;;) {
    pollfd ended{out[0], POLLIN, 0};
    if (poll(&ended, 1, 0) > 0) break;  // the child's last line, or its end
    ++walks;
    std::vector<Report> reports;
    const LONG rc = d.EnumFolders(OnFolder, reinterpret_cast<LONG_PTR>(&reports));
    std::string fault =
        rc == PB_OK ? TreeFault(reports, stable) : "EnumFolders answered " + std::to_string(rc);
    for (const Report& r : reports) churn_seen += r.name.rfind("churn", 0) == 0 ? 1 : 0;
    if (fault.empty()) {
      std::set<std::string> delivered;
      HeapId root;
      const LONG walked =
          d.EnumRecords(1000, root.get(), OnRecord, reinterpret_cast<LONG_PTR>(&delivered));
      if (walked != PB_OK) fault = "EnumRecords answered " + std::to_string(walked);
      for (const std::string& c : contacts)
        if (fault.empty() && delivered.count(c) == 0) fault = "an untouched contact is missing";
    }
    if (fault.empty()) {
      char name[] = "S3";
      HeapId found;
      if (d.GetFolderID(name, 4, found.get()) != PB_OK || found.Hex() != deepest.Hex()) {
        fault = "GetFolderID of S3 failed";
      }
    }
    if (!fault.empty() && failed_walks++ == 0) first_fault = fault;
  }
  d.CloseBook();
  std::string tail;
  char chunk[256];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) tail.append(chunk, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other program: " << tail;
  EXPECT_EQ(tail.rfind("A ", 0), 0u) << tail;
  EXPECT_EQ(failed_walks, 0u) << failed_walks << " of " << walks << " walks failed; the first: "
                              << first_fault;
  EXPECT_GT(churn_seen, 0u) << "no walk ever met the other program's lists";
  std::printf("churn: %zu walks (folders, records, a lookup) while the other program ran %s"
              "cycles of making and deleting lists; its lists were reported %zu times\n",
              walks, tail.size() > 2 ? (tail.substr(2, tail.find('\n') - 2) + " ").c_str() : "",
              churn_seen);
}

}  // namespace
}  // namespace qarn::test
