// Another user of a shared folder plants links, files and pipes at the names qarnbook writes
// through and at the files it trusts. The victim's commands write only their own targets, load
// no library but the registered one, and name the file that is wrong and how to fix it.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "tests/qarnbook/harness.h"

namespace qarnbook_test {
namespace {

constexpr uid_t kVictim = 65534;
constexpr uid_t kOther = 4242;  // the user who plants
const std::string kSecret = "the victim's own words\n";

enum class Plant {
  kLinkToSecret,      // the other user's link to the victim's private file
  kForeignFile,       // the other user's file, mode 0666, holding their registry
  kWritableFile,      // the victim's file that anyone may write, holding the other's registry
  kOwnLinkToForeign,  // the victim's own link to the other user's registry (0644)
  kPipe,              // the other user's named pipe
};

std::string ForeignRegistry() {
  return std::string("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\WAB\\DLLPath]\n@=\"") +
         QARNBOOK_PLANTED_LIBRARY +
         "\"\n\n[HKEY_LOCAL_MACHINE\\Software\\Qarn\\Engine]\n\"MailClientVersion\"=dword:00000006\n";
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename());
  }
  return names;
}

// The other user at work while a command runs: every hidden name that appears in the folder
// (a temporary) gets links at the names SQLite derives from it: to an empty file of theirs for
// the journal (SQLite keeps such a journal and then cannot open it: the command fails), to the
// victim's private file for the others.
class Racer {
 public:
  Racer(std::string dir, std::string secret) : dir_(std::move(dir)), secret_(std::move(secret)) {
    empty_ = dir_ + "/empty";
    WriteFile(empty_, "");
    if (chown(empty_.c_str(), kOther, kOther) != 0) std::abort();
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 || inotify_add_watch(fd_, dir_.c_str(), IN_CREATE | IN_MOVED_TO) < 0) std::abort();
    thread_ = std::thread([this] { Run(); });
  }
  ~Racer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::set<std::string> planted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return planted_;
  }

 private:
  void Run() {
    while (!stop_) {
      for (const std::string& name : InotifyNames(fd_, std::chrono::milliseconds(20))) {
        if (name[0] != '.' || planted().count(name) != 0) continue;
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
          const std::string link = dir_ + "/" + name + suffix;
          const std::string& to = std::strcmp(suffix, "-journal") == 0 ? empty_ : secret_;
          if (symlink(to.c_str(), link.c_str()) == 0) {
            lchown(link.c_str(), kOther, kOther);
            std::lock_guard<std::mutex> lock(mutex_);
            planted_.insert(name + suffix);
          }
        }
      }
    }
  }

  std::string dir_, secret_, empty_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<std::string> planted_;
  std::thread thread_;
};

class PlantedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as two users needs root";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    if (RunQarnbook({"--version"}, SpawnOptions{.uid = kVictim}).status != 0) {
      GTEST_SKIP() << "uid " << kVictim << " cannot run the built qarnbook here";
    }
  }

  // A fresh shared folder, writable by everyone, holding the victim's registry, book (one
  // contact) and private file.
  std::string SharedFolder(const std::string& name) {
    const std::string folder = dir_.File(name);
    EXPECT_EQ(mkdir(folder.c_str(), 0777), 0);
    EXPECT_EQ(chmod(folder.c_str(), 0777), 0);
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"setup"}, {"create", folder + "/book.wab"},
          {"add", "SURNAME=Jean", "NAME=Martin"}}) {
      const Result r = AsVictim(folder, step);
      EXPECT_EQ(r.status, 0) << r.all();
    }
    const std::string secret = folder + "/secret.txt";
    WriteFile(secret, kSecret);
    EXPECT_EQ(chown(secret.c_str(), kVictim, kVictim), 0);
    EXPECT_EQ(chmod(secret.c_str(), 0600), 0);
    return folder;
  }

  static Result AsVictim(const std::string& folder, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"--registry", folder + "/registry.reg", "--book", folder + "/book.wab"});
    SpawnOptions options;
    options.uid = kVictim;
    options.env = {"QARNBOOK_PLANTED_MARKER=" + folder + "/marker"};
    return RunQarnbook(args, options);
  }

  qarn::test::TempDir dir_;
};

void PlantAt(const std::string& folder, const std::string& path, Plant what) {
  unlink(path.c_str());
  auto foreign_file = [](const std::string& file, mode_t mode) {
    WriteFile(file, ForeignRegistry());
    ASSERT_EQ(chown(file.c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
  };
  switch (what) {
    case Plant::kLinkToSecret:
      ASSERT_EQ(symlink((folder + "/secret.txt").c_str(), path.c_str()), 0);
      ASSERT_EQ(lchown(path.c_str(), kOther, kOther), 0);
      break;
    case Plant::kForeignFile:
      foreign_file(path, 0666);
      break;
    case Plant::kWritableFile:
      WriteFile(path, ForeignRegistry());
      ASSERT_EQ(chown(path.c_str(), kVictim, kVictim), 0);
      ASSERT_EQ(chmod(path.c_str(), 0666), 0);
      break;
    case Plant::kOwnLinkToForeign:
      foreign_file(folder + "/theirs.reg", 0644);
      ASSERT_EQ(symlink((folder + "/theirs.reg").c_str(), path.c_str()), 0);
      ASSERT_EQ(lchown(path.c_str(), kVictim, kVictim), 0);
      break;
    case Plant::kPipe:
      ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
      ASSERT_EQ(chown(path.c_str(), kOther, kOther), 0);
      ASSERT_EQ(chmod(path.c_str(), 0666), 0);
      break;
  }
}

// Links and files planted at temporary names were written through, and a registry or mapping
// file that others could change was used: another user read exports, overwrote the victim's
// files and had their own library loaded. Each case plants, runs the command as the victim
// (then 'list', which loads whatever the registry names) and checks that only the command's
// own target changed.
TEST_F(PlantedNames, NothingPlantedIsWrittenThroughReadOrLoaded) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Plant>> plants;  // names in the shared folder
    std::vector<std::string> command;                   // "{}" stands for the shared folder
    int status;
    std::vector<std::string> expect;  // in the output: the file, what is wrong, the fix
    std::string made = "";            // the target the command writes: the victim's, 0600
    int times = 1;
  };
  const std::string kLink = "symbolic link", kOwner = "belongs to uid 4242";
  const Case cases[] = {
      {"export, a link at out.vcf.qarnbook-new", {{"out.vcf.qarnbook-new", Plant::kLinkToSecret}},
       {"export", "{}/out.vcf"}, 0, {"exported 1"}, "out.vcf"},
      {"export, a file at out.vcf.qarnbook-new", {{"out.vcf.qarnbook-new", Plant::kForeignFile}},
       {"export", "{}/out.vcf"}, 0, {"exported 1"}, "out.vcf"},
      {"export onto a link", {{"out.vcf", Plant::kLinkToSecret}}, {"export", "{}/out.vcf"}, 1,
       {"/out.vcf", kLink}},
      {"export onto another user's file", {{"out.csv", Plant::kForeignFile}},
       {"export", "{}/out.csv"}, 1, {"/out.csv", kOwner, "another name"}},
      {"setup, links at registry.reg.qarnbook-check(.qarnbook-new)",
       {{"registry.reg.qarnbook-check", Plant::kLinkToSecret},
        {"registry.reg.qarnbook-check.qarnbook-new", Plant::kLinkToSecret}},
       {"setup", "--mail-client-version", "5"}, 0, {"wrote the registry"}, "registry.reg"},
      {"setup, files at registry.reg.qarnbook-check(.qarnbook-new)",
       {{"registry.reg.qarnbook-check", Plant::kForeignFile},
        {"registry.reg.qarnbook-check.qarnbook-new", Plant::kForeignFile}},
       {"setup", "--mail-client-version", "5"}, 0, {"wrote the registry"}, "registry.reg"},
      {"a registry of another user", {{"registry.reg", Plant::kForeignFile}}, {"list"}, 1,
       {"/registry.reg", kOwner, "chown"}},
      {"a registry anyone may write", {{"registry.reg", Plant::kWritableFile}}, {"list"}, 1,
       {"/registry.reg", "mode 0666", "chmod go-w"}},
      {"setup over a registry of another user", {{"registry.reg", Plant::kForeignFile}},
       {"setup"}, 1, {"/registry.reg", kOwner, "chown"}},
      {"setup over a registry anyone may write", {{"registry.reg", Plant::kWritableFile}},
       {"setup"}, 1, {"/registry.reg", "mode 0666", "chmod go-w"}},
      {"a registry through another user's link", {{"registry.reg", Plant::kLinkToSecret}},
       {"list"}, 1, {"/registry.reg", kLink, kOwner, "rm "}},
      {"a registry through the victim's link to another user's file",
       {{"registry.reg", Plant::kOwnLinkToForeign}}, {"export", "{}/out.vcf"}, 1,
       {"/registry.reg", kOwner}},
      {"a mapping file of another user", {{"qarnbook-mapping.txt", Plant::kForeignFile}},
       {"list"}, 1, {"/qarnbook-mapping.txt", kOwner, "chown"}},
      {"a mapping file anyone may write", {{"qarnbook-mapping.txt", Plant::kWritableFile}},
       {"export", "{}/out.vcf"}, 1, {"/qarnbook-mapping.txt", "mode 0666", "chmod go-w"}},
      {"mapping through a link at the mapping file",
       {{"qarnbook-mapping.txt", Plant::kLinkToSecret}}, {"mapping", "E-MAIL(H)=15"}, 1,
       {"/qarnbook-mapping.txt", kLink}},
      {"mapping, a link at qarnbook-mapping.txt.qarnbook-new",
       {{"qarnbook-mapping.txt.qarnbook-new", Plant::kLinkToSecret}}, {"mapping", "E-MAIL(H)=15"},
       0, {"saved in"}, "qarnbook-mapping.txt"},
      {"new books while links appear beside every temporary", {}, {"create", "{}/new.wab",
       "--replace"}, 0, {}, "new.wab", 12},
      // Last: a reader that blocks on the pipe waits for a writer forever.
      {"a pipe at the registry", {{"registry.reg", Plant::kPipe}}, {"list"}, 1,
       {"/registry.reg", "not a regular file"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = SharedFolder("shared" + std::to_string(n++));
    const std::string secret = folder + "/secret.txt";
    struct Kept {
      std::string path;
      ino_t inode;
      std::string bytes;
    };
    std::vector<Kept> kept;  // planted files: not one byte of them may change
    for (const auto& [name, what] : c.plants) {
      const std::string path = folder + "/" + name;
      PlantAt(folder, path, what);
      struct stat st{};
      if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        kept.push_back({path, st.st_ino, ReadFile(path)});
      }
    }
    std::vector<std::string> command = c.command;
    for (std::string& arg : command) {
      if (arg.rfind("{}", 0) == 0) arg = folder + arg.substr(2);
    }
    const std::string registry = folder + "/registry.reg";
    struct stat st{};
    const bool registry_was_safe = lstat(registry.c_str(), &st) != 0 || (st.st_mode & 0022) == 0;
    std::set<std::string> before, raced;
    {
      Racer racer(folder, secret);
      before = Names(folder);
      for (int i = 0; i < c.times; ++i) {
        const Result r = AsVictim(folder, command);
        EXPECT_EQ(r.status, c.status) << r.all();
        for (const std::string& fragment : c.expect) {
          EXPECT_NE(r.all().find(fragment), std::string::npos) << "missing: " << fragment << "\n"
                                                               << r.all();
        }
      }
      AsVictim(folder, {"list"});
      raced = racer.planted();
    }

    EXPECT_EQ(ReadFile(secret), kSecret) << "a planted link was written through";
    for (const Kept& k : kept) {
      struct stat st{};
      if (lstat(k.path.c_str(), &st) == 0 && st.st_ino == k.inode) {
        EXPECT_EQ(ReadFile(k.path), k.bytes) << "the planted " << k.path << " was written";
      }
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/marker")) << "the planted library was loaded";
    if (registry_was_safe && lstat(registry.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 0022, 0u) << "the registry became writable by others: mode "
                                       << std::oct << (st.st_mode & 07777);
    }
    if (!c.made.empty()) {
      const std::string made = folder + "/" + c.made;
      ASSERT_EQ(lstat(made.c_str(), &st), 0) << made;
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, kVictim);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
    }
    for (const std::string& name : Names(folder)) {
      const bool explained = before.count(name) != 0 || raced.count(name) != 0 ||
                             name == c.made || name.rfind("book.wab", 0) == 0 ||
                             name.rfind("new.wab", 0) == 0;
      EXPECT_TRUE(explained) << "left in the shared folder: " << name;
    }
  }
}

}  // namespace
}  // namespace qarnbook_test
