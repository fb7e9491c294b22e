// A read-only book in a read-only folder, used by someone who may write neither: it reads,
// and every change is refused with a message that says the book is read-only.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qarnbook/harness.h"

namespace qarnbook_test {
namespace {

constexpr uid_t kNobody = 65534;

std::string DirNameOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The test's folder and settings readable by everyone, so that another user can run qarnbook
// with them.
void OpenToOthers(const qarn::test::TempDir& dir, const std::string& registry) {
  for (const std::string& path : {dir.path(), DirNameOf(registry)})
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  for (const std::string& path : {registry, DirNameOf(registry) + "/qarnbook-mapping.txt"}) {
    if (access(path.c_str(), F_OK) == 0) {
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }
  }
}

TEST_F(Qarnbook, AReadOnlyBookInAReadOnlyFolderReadsAndRefusesChanges) {
  const std::string shelf = dir_.File("shelf");
  ASSERT_EQ(mkdir(shelf.c_str(), 0755), 0);
  const std::string book = shelf + "/shared.wab";
  ASSERT_EQ(Q({"create", book}).status, 0);
  for (const char* name : {"NAME=Martin", "NAME=Dubois"})
    ASSERT_EQ(Q({"add", "SURNAME=Jean", name}, book).status, 0);
  ASSERT_EQ(Q({"mkdir", "Friends"}, book).status, 0);
  ASSERT_EQ(access((book + "-wal").c_str(), F_OK), -1) << "a -wal left after qarnbook closed";
  // Readable by everyone, writable by no one; the way there and the settings readable too.
  OpenToOthers(dir_, registry_);
  ASSERT_EQ(chmod(book.c_str(), 0444), 0);
  ASSERT_EQ(chmod(shelf.c_str(), 0555), 0);
  struct Writable {  // so that the folder can be removed
    std::string path;
    ~Writable() { chmod(path.c_str(), 0755); }
  } writable{shelf};
  SpawnOptions nobody;
  nobody.uid = kNobody;
  if (RunQarnbook({"--version"}, nobody).status != 0)
    GTEST_SKIP() << "uid " << kNobody << " cannot run qarnbook from this build folder";
  const std::string before = ReadFile(book);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"list", {"list"}, 0, "Jean Martin"},
      {"show", {"show", "#2"}, 0, "Dubois"},
      {"count", {"count", "--format", "json"}, 0, "\"count\": 2"},
      {"folders", {"folders"}, 0, "Friends"},
      {"add", {"add", "SURNAME=Zoe"}, 1, "read-only"},
      {"update", {"update", "#1", "NAME=Other"}, 1, "read-only"},
      {"mkdir", {"mkdir", "Climbing"}, 1, "read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = RunQarnbook(Global(c.args, book), nobody);
    EXPECT_EQ(r.status, c.status) << r.all();
    EXPECT_NE(r.all().find(c.says), std::string::npos) << r.all();
    EXPECT_EQ(r.all().find("damaged"), std::string::npos) << r.all();
  }
  EXPECT_EQ(ReadFile(book), before) << "the book changed";
  EXPECT_EQ(access((book + "-wal").c_str(), F_OK), -1) << "a -wal was made in the read-only folder";
}

// A change refused because the book or its folder was another user's was answered with
// "make it writable (chmod u+w ...)", which only that user (or root) can do.
TEST_F(Qarnbook, ABookOfAnotherUserWasToBeMadeWritableWithAChmodOnlyItsOwnerMay) {
  SpawnOptions nobody;
  nobody.uid = kNobody;
  OpenToOthers(dir_, registry_);
  if (RunQarnbook({"--version"}, nobody).status != 0)
    GTEST_SKIP() << "uid " << kNobody << " cannot run qarnbook from this build folder";
  struct Case {
    const char* name;
    uid_t book_owner;
    mode_t book_mode;
    mode_t folder_mode;  // the folder is root's
    std::vector<std::string> says;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"root's book in a folder anyone may write", 0, 0644, 01777,
       {"read-only", "belongs to", "its owner", "copy"}, {"chmod"}},
      {"one's own read-only book", kNobody, 0444, 01777, {"read-only", "chmod u+w"}, {}},
      {"one's own book in root's read-only folder", kNobody, 0644, 0755,
       {"read-only", "belongs to", "its owner"}, {"chmod"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shelf = dir_.File("shelf-" + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(shelf.c_str(), 0755), 0);
    const std::string book = shelf + "/book.wab";
    ASSERT_EQ(Q({"create", book}).status, 0);
    ASSERT_EQ(Q({"add", "NAME=Martin"}, book).status, 0);
    ASSERT_EQ(chown(book.c_str(), c.book_owner, c.book_owner), 0);
    ASSERT_EQ(chmod(book.c_str(), c.book_mode), 0);
    ASSERT_EQ(chmod(shelf.c_str(), c.folder_mode), 0);
    const Result r = RunQarnbook(Global({"add", "NAME=Dubois"}, book), nobody);
    EXPECT_EQ(r.status, 1) << r.all();
    for (const std::string& s : c.says) {
      EXPECT_NE(r.err.find(s), std::string::npos) << "missing: " << s << "\nin:\n" << r.err;
    }
    for (const std::string& s : c.absent) {
      EXPECT_EQ(r.err.find(s), std::string::npos) << "unexpected: " << s << "\nin:\n" << r.err;
    }
    EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qarnbook_test
