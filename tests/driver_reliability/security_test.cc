// Security basics through the driver: books are created owner-only whatever the umask; host
// paths are used literally (no shell, no URI parameters); what a user stores is not written to
// the process's output or to any file beside the book. (The ban on system()/popen() in product
// code is wab_static_checks.)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "driver_book.h"
#include "src/mapping/field_table.h"

namespace qarn::test {
namespace {

// Collects bare entry names without "." and "..", so two listings can be compared as sets. A
// directory that can't be opened gives an empty set, just as an empty one does.
std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
  }
  return out;
}

// Binary mode keeps the bytes as stored, line ends included. A file that can't be opened reads as
// an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class UmaskScope {
 public:
  // umask() sets the new mask and returns the old one in the same call. The mask belongs to the
  // whole process, so the destructor must put it back before other tests create files.
  explicit UmaskScope(mode_t mask) : old_(umask(mask)) {}
  ~UmaskScope() { umask(old_); }

 private:
  mode_t old_;
};

TEST(DriverSecurity, BooksAreOwnerOnlyWhateverTheUmask) {
#if defined(_WIN32)
  GTEST_SKIP() << "no owner-only mode bits on Windows: a book's rights are its folder's";
#endif
  // A mask of 0 removes no bits, so the modes seen below are exactly those the driver asked for.
  // Under a mask of 077 even a file requested as 0666 would look owner-only.
  UmaskScope open_umask(0);
  TestHost host;
  for (const char* how : {"CreateBook", "OpenBook of a new file"}) {
    SCOPED_TRACE(how);
    const std::string path = host.Book(std::string(how) == "CreateBook" ? "created.wab" : "opened.wab");
    COutlkExprPbFile d;
    std::string p = path;
    const LONG rc = std::string(how) == "CreateBook" ? d.CreateBook(nullptr, p.data())
                                                     : d.OpenBook(nullptr, p.data());
    ASSERT_EQ(rc, PB_OK);
    HeapRecord r;
    r.Set(qarnoe::kFieldSurname, "Jean");
    HeapId root, out;
    ASSERT_EQ(d.CreateRecord(root.get(), r.get(), out.get(), nullptr), PB_OK);
    // The book and, while it is open, its -wal and -shm.
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      if (stat((path + suffix).c_str(), &st) != 0) {
        // Only the book itself, the empty suffix, has to exist; a missing -wal or -shm is passed
        // over.
        EXPECT_NE(suffix, "") << "the book exists";
        continue;
      }
      // 0077 selects the group and other bits: 0600 gives 0, while 0644 gives 044 and fails.
      EXPECT_EQ(st.st_mode & 0077, 0u) << path + suffix << " mode " << std::oct << (st.st_mode & 0777);
    }
    d.CloseBook();
  }
}

TEST(DriverSecurity, HostPathsAreUsedLiterally) {
  TestHost host;
  const std::string dir = host.dir().path();
  // Each name changes its meaning if something interprets it. As an SQLite URI, "?mode=ro" would
  // open the book read-only, "#frag.wab" would be dropped as a fragment and "%41" would become
  // "A".
  const char* names[] = {"$(touch pwned).wab", "a;touch pwned.wab", "-rf.wab", "`touch pwned`.wab",
                         "file:x.wab", "file:y?mode=ro&x=.wab", "z#frag.wab", "%41.wab", "it's \"quoted\".wab",
                         "new\nline.wab"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
#if defined(_WIN32)
    if (std::strpbrk(name, "<>:\"|?*\n") != nullptr) continue;  // no such file name there
#endif
    // Taken anew for each name, because the books of earlier names stay in the directory.
    const std::set<std::string> before = FilesIn(dir);
    {
      COutlkExprPbFile d;
      std::string p = dir + "/" + name;
      ASSERT_EQ(d.CreateBook(nullptr, p.data()), PB_OK);
      HeapRecord r;
      r.Set(qarnoe::kFieldSurname, "Jean");
      HeapId root, out;
      // Creating the file is not enough: a book opened read-only through its own name would fail
      // at this write.
      EXPECT_EQ(d.CreateRecord(root.get(), r.get(), out.get(), nullptr), PB_OK) << "writable";
      d.CloseBook();
    }
    struct stat st {};
    EXPECT_EQ(stat((dir + "/" + name).c_str(), &st), 0) << "the book has exactly its name";
    for (const std::string& f : FilesIn(dir)) {
      if (before.count(f) != 0) continue;
      const bool own = f == name || f == std::string(name) + "-wal" || f == std::string(name) + "-shm";
      EXPECT_TRUE(own) << "a file the book does not explain: " << f;
    }
    EXPECT_EQ(FilesIn(dir).count("pwned"), 0u);
  }
}

TEST(DriverSecurity, StoredValuesReachNeitherTheOutputNorOtherFiles) {
  const std::string secret = "Secret-7f3a9c-Value";
  TestHost host;
  const std::string dir = host.dir().path();
  const std::string capture = dir + "/captured.txt";
  // The capture file lies in the directory that is searched at the end, so the loop there has to
  // leave it out.
  const int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Text still buffered from before would otherwise be flushed into the capture file.
  fflush(stdout);
  fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  dup2(fd, 1);
  dup2(fd, 2);
  {
    COutlkExprPbFile d;
    std::string p = host.Book();
    d.OpenBook(nullptr, p.data());
    HeapRecord r;
    r.Set(qarnoe::kFieldSurname, secret).Set(qarnoe::kFieldNotes, secret);
    HeapId root, out;
    // Results are not asserted while descriptors 1 and 2 are redirected: a failure message would
    // go into the capture file instead of the test's output.
    d.CreateRecord(root.get(), r.get(), out.get(), secret.c_str());
    r.Set(qarnoe::kFieldAnniv1, "not a date " + secret);
    d.UpdateRecord(root.get(), out.get(), r.get(), nullptr);  // a refused update
    HeapId bad;
    bad->cb = 300;
    d.UpdateRecord(root.get(), bad.get(), r.get(), secret.c_str());
    d.DeleteRecord(root.get(), out.get());
    d.CloseBook();
  }
  // Flushed while 1 and 2 still point at the capture file. After the dup2 calls, leftover text
  // would go to the real output and escape the search.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  close(fd);
  EXPECT_EQ(ReadFile(capture).find(secret), std::string::npos) << "written to stdout or stderr";
  for (const std::string& f : FilesIn(dir)) {
    // The book and its side files are where the value belongs, and captured.txt has been searched
    // above.
    if (f == "book.wab" || f == "book.wab-wal" || f == "book.wab-shm" || f == "captured.txt") continue;
    EXPECT_EQ(ReadFile(dir + "/" + f).find(secret), std::string::npos) << "written to " << f;
  }
}

}  // namespace
}  // namespace qarn::test
