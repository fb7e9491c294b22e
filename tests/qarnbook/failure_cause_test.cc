// What qarnbook says when a command fails for a reason outside the book's contents: the
// registry's library is no address-book library, the book file is of another kind, the disk
// is full, the process has no file descriptors left. Each gets a message of its own, and
// "damaged" is said only of a file that is.
#include <gnu/libc-version.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qarnbook/harness.h"
#include "tests/qarnbook/transfer_support.h"
#include "tests/support/host/registry_file.h"
#include "tests/support/host/test_host.h"

namespace qarnbook_test {
namespace {

std::string LibcPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  char resolved[PATH_MAX];
  return realpath(info.dli_fname, resolved) != nullptr ? std::string(resolved) : std::string(info.dli_fname);
}

std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// What every message of this file must not say: the causes it used to give instead.
const std::vector<std::string> kWrongCauses = {"damaged", "another kind of file", "not registered",
                                               "empty file"};

void ExpectCause(const Result& r, const std::vector<std::string>& expect,
                 const std::vector<std::string>& absent = kWrongCauses) {
  EXPECT_EQ(r.status, 1) << r.all();
  for (const std::string& f : expect) {
    EXPECT_NE(r.err.find(f), std::string::npos) << "missing: " << f << "\nin:\n" << r.err;
  }
  for (const std::string& f : absent) {
    EXPECT_EQ(r.err.find(f), std::string::npos) << "unexpected: " << f << "\nin:\n" << r.err;
  }
}

// A DLLPath that names no address-book library qarnbook may use, and the words that say why.
struct UnusableLibrary {
  const char* name;
  std::string dll_path;
  std::vector<std::string> expect;
  bool found_by_loading;  // only loading it shows what is wrong
};

std::vector<UnusableLibrary> UnusableLibraries(const qarn::test::TempDir& dir) {
  const std::string libc = LibcPath();
  const std::string driver = Resolved(qarn::test::kDriverLibraryPath);
  return {
      {"libc", libc, {"'" + libc + "'", "not an address-book library", "no WABOpen"}, true},
      {"a text file", "/etc/passwd", {"'/etc/passwd'", "not an address-book library", "not a shared library"}, true},
      {"the driver itself", driver, {"'" + driver + "'", "not an address-book library", "no WABOpen"}, true},
      {"a relative path", "lib/libwab32.so", {"'lib/libwab32.so'", "relative path", "must not hold"}, false},
      {"a missing file", dir.File("gone/libwab32.so"), {"does not exist"}, false},
      {"a folder", dir.File("config"), {"is a folder"}, false},
  };
}

// A registry file of its own in `dir` naming `dll_path` as the address-book library.
std::string RegistryNaming(const qarn::test::TempDir& dir, const std::string& dll_path, size_t n) {
  const std::string registry = dir.File("registry-" + std::to_string(n) + ".reg");
  qarn::test::RegistrySettings settings;
  settings.wab_dll_path = dll_path;
  settings.mail_client_version = 6;
  WriteFile(registry, qarn::test::RegistryText(settings));
  EXPECT_EQ(chmod(registry.c_str(), 0600), 0);
  return registry;
}

// DLLPath naming libc, /etc/passwd or the driver made the book "another kind of file,
// damaged"; a relative one said the library was not registered.
TEST_F(Qarnbook, RegistryLibraryThatIsNoneWasBlamedOnTheBook) {
  ASSERT_EQ(Q({"add", "NAME=Roux"}).status, 0);
  ASSERT_FALSE(LibcPath().empty());
  const std::vector<UnusableLibrary> cases = UnusableLibraries(dir_);
  for (const UnusableLibrary& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string registry = RegistryNaming(dir_, c.dll_path, static_cast<size_t>(&c - cases.data()));
    std::vector<std::string> expect = c.expect;
    expect.push_back("qarnbook setup");
    ExpectCause(RunQarnbook({"--registry", registry, "--book", book_, "list"}), expect);
  }
}

// check and mapping said "not registered" of a registry naming a relative path, a missing
// file or a folder, and sent the user to run setup for a library that was registered.
TEST_F(Qarnbook, CheckAndMappingCalledAnUnusableLibraryNotRegistered) {
  ASSERT_EQ(Q({"add", "NAME=Roux"}).status, 0);
  const std::vector<UnusableLibrary> cases = UnusableLibraries(dir_);
  for (const UnusableLibrary& c : cases) {
    const std::string registry = RegistryNaming(dir_, c.dll_path, static_cast<size_t>(&c - cases.data()));
    std::vector<std::string> expect = c.expect;
    expect.push_back("qarnbook setup");
    for (const char* command : {"check", "mapping"}) {
      // mapping needs the driver only: a library that is registered is all it asks for.
      if (c.found_by_loading && std::string(command) == "mapping") continue;
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      ExpectCause(RunQarnbook({"--registry", registry, "--book", book_, command}), expect);
    }
  }
  const std::string none = dir_.File("none.reg");
  WriteFile(none, "REGEDIT4\n");
  ASSERT_EQ(chmod(none.c_str(), 0600), 0);
  for (const char* command : {"check", "mapping"}) {
    SCOPED_TRACE(std::string("nothing registered, ") + command);
    ExpectCause(RunQarnbook({"--registry", none, "--book", book_, command}),
                {"not registered in " + none, "qarnbook setup"}, {"damaged"});
  }
}

// A FIFO was "an empty file"; a database of another program and a book of a newer version
// were "another kind of file, damaged, or a newer version" alike.
TEST_F(Qarnbook, BookFilesOfEachKindAreNamedForWhatTheyAre) {
  ASSERT_EQ(Q({"add", "NAME=Roux"}).status, 0);
  const std::string good = ReadFile(book_);
  ASSERT_GT(good.size(), 4096u);
  auto patched = [&](size_t at, const std::string& bytes) {
    std::string copy = good;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  const std::string fifo = dir_.File("fifo.wab");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string bytes;  // of the book file; a FIFO when empty
    std::vector<std::string> expect;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"a FIFO", "", {"FIFO", "not a regular file"}, kWrongCauses},
      {"text", "just some text\n", {"not an address book", "another kind of file", "qarnbook create"}, {"damaged"}},
      {"another program's database", patched(68, "ABCD"), {"database of another program"}, kWrongCauses},
      {"a newer version", patched(60, std::string("\0\0\0\3", 4)), {"newer version", "format is 3"}, kWrongCauses},
      {"damaged inside", patched(100, std::string(3996, '\0')), {"damaged", "qarnbook check", "import"},
       {"another kind of file", "not registered", "empty file"}},
      // Was: "not an address book (it is another kind of file)".
      {"the book's mark without a format version", patched(60, std::string(4, '\0')),
       {"damaged", "no format version"}, {"another kind of file", "not registered", "empty file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string book = fifo;
    if (!c.bytes.empty()) {
      book = dir_.File(std::string("kind-") + std::to_string(&c - cases.data()) + ".wab");
      WriteFile(book, c.bytes);
    }
    for (const char* command : {"list", "count"}) {
      SCOPED_TRACE(command);
      const Result r = Q({command}, book);
      ExpectCause(r, c.expect, c.absent);
      if (!c.bytes.empty()) {
        EXPECT_EQ(ReadFile(book), c.bytes) << "the file was changed";
      }
    }
  }
}

// A book that does not open at all was said to be damaged with the advice to export what can
// be read, and an export of it fails as every other command does.
TEST_F(Qarnbook, ABookThatDoesNotOpenWasToldToExportWhatCanBeRead) {
  ASSERT_EQ(Q({"add", "NAME=Roux"}).status, 0);
  std::string bytes = ReadFile(book_);
  ASSERT_GT(bytes.size(), 4096u);
  bytes.replace(100, 3996, std::string(3996, '\0'));
  WriteFile(book_, bytes);
  const Result exported = Q({"export", dir_.File("out.vcf")});
  EXPECT_EQ(exported.status, 1) << exported.all();
  for (const char* command : {"list", "export", "check"}) {
    SCOPED_TRACE(command);
    const Result r = command == std::string("export") ? exported : Q({command});
    EXPECT_EQ(r.status, 1) << r.all();
    for (const char* wanted : {"damaged", "backup", "qarnbook create"}) {
      EXPECT_NE(r.all().find(wanted), std::string::npos) << "missing: " << wanted << "\nin:\n" << r.all();
    }
    EXPECT_EQ(r.all().find("export what can be read"), std::string::npos) << r.all();
  }
  EXPECT_EQ(ReadFile(book_), bytes) << "the file was changed";
}

// The -wal of another book beside this one was merged into it, foreign contacts and all.
TEST_F(Qarnbook, AnotherBooksLeftoverWalIsNeverMergedIn) {
  const std::string other = dir_.File("other.wab");
  ASSERT_EQ(Q({"add", "NAME=Own"}).status, 0);
  ASSERT_EQ(Q({"create", other}).status, 0);
  // A process holding the other book keeps its -wal after an add; killed, it leaves it behind.
  Child holder = Spawn(Global({"watch"}, other));
  std::string seen;
  ASSERT_TRUE(ReadUntil(holder.out, &seen, "watching")) << seen;
  ASSERT_EQ(Q({"add", "NAME=Foreign"}, other).status, 0);
  const std::string wal = ReadFile(other + "-wal");
  kill(holder.pid, SIGKILL);
  Finish(holder);
  ASSERT_FALSE(wal.empty());
  WriteFile(book_ + "-wal", wal);
  const std::string book_bytes = ReadFile(book_);
  for (const char* command : {"list", "count"}) {
    SCOPED_TRACE(command);
    ExpectCause(Q({command}), {"holds changes of another book", "move that file"});
  }
  EXPECT_EQ(ReadFile(book_), book_bytes);
  EXPECT_EQ(ReadFile(book_ + "-wal"), wal);
  // Moved away, the book opens as its own file holds it.
  ASSERT_EQ(std::rename((book_ + "-wal").c_str(), dir_.File("moved-wal").c_str()), 0);
  std::remove((book_ + "-shm").c_str());
  const Result list = Q({"list"});
  EXPECT_EQ(list.status, 0) << list.all();
  EXPECT_NE(list.out.find("Own"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("Foreign"), std::string::npos) << list.out;
}

// A file-size limit (ulimit -f) below what opening the book writes (its -shm) was "another
// program may have held it busy".
TEST_F(Qarnbook, FileSizeLimitAtOpenWasBlamedOnABusyBook) {
  ASSERT_EQ(Q({"add", "NAME=Roux"}).status, 0);
  for (const char* command : {"list", "count", "add"}) {
    SCOPED_TRACE(command);
    SpawnOptions options;
    options.limits = {{RLIMIT_FSIZE, 4096}};
    const std::vector<std::string> args =
        command == std::string("add") ? std::vector<std::string>{command, "NAME=y"}
                                      : std::vector<std::string>{command};
    ExpectCause(RunQarnbook(Global(args), options), {"file-size limit", "ulimit -f"},
                {"busy", "damaged", "another kind of file"});
  }
  EXPECT_EQ(Q({"list"}).status, 0);
}

// Output that did not reach its file, on a full disk or past a file-size limit, ended the
// command with status 0 (or, past the limit, killed it).
TEST_F(Qarnbook, OutputLostOnAFullDiskWasReportedAsSuccess) {
  const std::string cards = dir_.File("cards.vcf");
  WriteFile(cards, NumberedCards(600));
  ASSERT_EQ(Q({"import", cards}).status, 0);
  const std::string listed = dir_.File("listed.txt");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    rlim_t file_size;  // 0: no limit; else one that lets the book open (its -shm takes 32 KiB)
    std::string cause;
  };
  const Case cases[] = {
      {"list on a full disk", {"list", "--format", "json"}, "/dev/full", 0, "the disk is full"},
      {"an import's summary on a full disk", {"import", cards}, "/dev/full", 0, "the disk is full"},
      {"list past a file-size limit", {"list", "--format", "json"}, listed, 48 << 10, "file-size limit"},
      {"a table past a file-size limit", {"list"}, listed, 48 << 10, "file-size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.stdout_path = c.out;
    if (c.file_size != 0) options.limits = {{RLIMIT_FSIZE, c.file_size}};
    const Result r = RunQarnbook(Global(c.args), options);
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_NE(r.err.find("the output could not be written"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
  }
  // What fits is written whole and the command succeeds.
  SpawnOptions roomy;
  roomy.stdout_path = listed;
  EXPECT_EQ(RunQarnbook(Global({"list", "--format", "json"}), roomy).status, 0);
  EXPECT_EQ(Contacts(Result{0, ReadFile(listed), ""}), NumberedContacts(600));

  // A reader that goes away ('qarnbook watch | head -1') ends watch, which is no failure.
  Child watch = Spawn(Global({"watch"}));
  std::string seen;
  ASSERT_TRUE(ReadUntil(watch.out, &seen, "watching")) << seen;
  close(watch.out);
  int status = -1;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Q({"add", "NAME=Change" + std::to_string(i)}).status, 0);
    int raw = 0;
    const pid_t ended = waitpid(watch.pid, &raw, WNOHANG);
    if (ended == watch.pid) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string err;
  ReadUntil(watch.err, &err, "\n", std::chrono::seconds(1));
  close(watch.err);
  if (status < 0) {
    kill(watch.pid, SIGKILL);
    Wait(watch.pid);
  }
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err.find("could not be written"), std::string::npos) << err;
}

// At six or fewer free file descriptors the book was "another kind of file, damaged".
TEST_F(Qarnbook, FewFreeDescriptorsWereBlamedOnTheBook) {
  if (kSanitized) {
    // Their runtime opens descriptors of its own in the middle of qarnbook's checks (a pipe
    // to test memory, a symbolizer), and reports a fault when it cannot.
    GTEST_SKIP() << "the sanitizers need file descriptors of their own";
  }
  ASSERT_EQ(Q({"add", "NAME=Roux"}).status, 0);
  int refused = 0;
  for (rlim_t limit = 4; limit <= 14; ++limit) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"list"}, {"update", "#1", "COMPANY=x"}, {"add", "NAME=y"}}) {
      SCOPED_TRACE(args[0] + " with RLIMIT_NOFILE " + std::to_string(limit));
      SpawnOptions options;
      options.limits = {{RLIMIT_NOFILE, limit}};
      const Result r = RunQarnbook(Global(args), options);
      if (r.status == 0) continue;
      // With descriptors inherited from the test's parent, the lowest limits leave none for
      // the loader: qarnbook never starts, and the loader says so itself.
      if (r.status == 127 && r.err.find("error while loading shared libraries") != std::string::npos) continue;
      ++refused;
      ExpectCause(r, {"too many open files", "ulimit -n", "its limit is " + std::to_string(limit)});
    }
  }
  EXPECT_GT(refused, 0);
  const Result after = Q({"list"});
  EXPECT_EQ(after.status, 0) << after.all();
  EXPECT_NE(after.out.find("Roux"), std::string::npos) << after.out;
}

// A full disk was "damaged or busy", and deleting records to make room failed the same way.
TEST_F(Qarnbook, FullDiskWasBlamedOnADamagedOrBusyBook) {
  const std::string disk = dir_.File("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  if (mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string book = disk + "/book.wab";
  const std::string spare = disk + "/spare";
  ASSERT_EQ(Q({"create", book}).status, 0);
  ASSERT_EQ(Q({"mkdir", "F"}, book).status, 0);
  WriteFile(spare, std::string(96 * 1024, 's'));  // room to give back later
  Result full;
  int added = 0;
  for (; added < 200; ++added) {
    full = Q({"add", "F", "NAME=n" + std::to_string(added), "NOTES=" + std::string(8000, 'x')}, book);
    if (full.status != 0) break;
  }
  ASSERT_GT(added, 0) << full.all();
  ASSERT_LT(added, 200) << "the disk did not fill";
  const std::vector<std::string> full_disk = {"the disk mounted at " + Resolved(disk), "is full", "free space"};
  const std::vector<std::string> not_busy = {"damaged", "busy", "another kind of file"};
  ExpectCause(full, full_disk, not_busy);

  // What a user does next: delete records and folders to make room. Where SQLite cannot,
  // the message says how to free space.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"delete", "#1"}, {"delete", "#1", "--from", "F"}, {"rmdir", "F"}}) {
    SCOPED_TRACE(args[0]);
    const Result r = Q(args, book);
    if (r.status != 0) {
      ExpectCause(r, full_disk, not_busy);
    }
  }
  ASSERT_EQ(unlink(spare.c_str()), 0);
  const Result deleted = Q({"delete", "#1"}, book);
  EXPECT_EQ(deleted.status, 0) << deleted.all();
  const Result count = Q({"count", "--format", "json"}, book);
  EXPECT_EQ(count.status, 0) << count.all();
  std::printf("the 256 KiB disk was full after %d records\n", added);
}

}  // namespace
}  // namespace qarnbook_test
