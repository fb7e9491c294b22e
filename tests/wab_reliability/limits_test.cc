// Real limits name their own cause: too many open files is MAPI_E_NOT_ENOUGH_RESOURCES and a
// full disk MAPI_E_NOT_ENOUGH_DISK, never MAPI_E_CORRUPT_DATA ("damaged"); what was written
// before stays, and the book works again once the limit is lifted.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/harness/book_ops.h"
#include "tests/wab_reliability/rel_util.h"

namespace qarn::rel {
namespace {

constexpr char kOk[] = "00000000";
constexpr char kTooManyFiles[] = "8004010E";
constexpr char kDiskFull[] = "8004010D";
constexpr char kDamaged[] = "8004011B";

std::string StatusOf(const std::string& line) { return line.substr(0, line.find(' ')); }

// For 0, 1, 2, ... free descriptors: the check, WABOpen and a save each either work or say
// that too many files are open, until enough are free for all of them.
TEST(ResourceLimits, TooManyOpenFilesIsSaidSoNotDamage) {
  // The sanitizers' runtime needs descriptors of its own at every checked call (a pipe to
  // probe memory), and reports errors that are not there when it gets none.
  if (kSanitized)
    GTEST_SKIP() << "descriptor starvation misleads the sanitizers; the plain build runs it";
  TempDir dir;
  const std::string book = dir / "book.wab";
  ASSERT_TRUE(MakeBook(book, {"create a 6", "create b 6", "create l 8", "madd l a"}, nullptr));
  int first_all_working = -1;
  for (int free_fds = 0; free_fds <= 12 && first_all_working < 0; ++free_fds) {
    SCOPED_TRACE("free descriptors: " + std::to_string(free_fds));
    Helper h(1);
    h.Send("nofile " + std::to_string(free_fds));
    EXPECT_EQ(h.Expect("nofile"), kOk);
    h.Send("check " + book);
    const std::string checked = h.Expect("check");
    const std::string check_status = StatusOf(checked);
    EXPECT_TRUE(check_status == kOk || check_status == kTooManyFiles) << checked;
    if (check_status == kTooManyFiles) {
      EXPECT_NE(checked.find("too many open files"), std::string::npos) << checked;
    }
    h.Send("open " + book);
    const std::string opened = h.Expect("open");
    EXPECT_TRUE(opened == kOk || opened == kTooManyFiles) << opened;
    std::string saved = "-";
    if (opened == kOk) {
      h.Send("create c" + std::to_string(free_fds) + " 6");
      std::string line;
      while (h.ReadLine(&line) && line[0] != 'A' && line[0] != 'F') {
      }
      saved = line[0] == 'A' ? kOk : line.substr(line.rfind(' ') + 1);
      EXPECT_TRUE(saved == kOk || saved == kTooManyFiles) << line;
    }
    std::printf("[ case ] %2d free: check %s, WABOpen %s, save %s\n", free_fds,
                check_status.c_str(), opened.c_str(), saved.c_str());
    EXPECT_EQ(checked.find(kDamaged), std::string::npos);
    if (check_status == kOk && opened == kOk && saved == kOk) first_all_working = free_fds;
    h.Send("quit");
    h.CloseInput();
    h.Wait();
  }
  EXPECT_GE(first_all_working, 0) << "12 free descriptors were not enough";
  EXPECT_EQ(Integrity(book), "ok");
}

// A disk that is full before the book is opened, and one that fills while it is written.
TEST(ResourceLimits, AFullDiskIsSaidSo) {
  TempDir dir;
  const std::string mnt = dir / "small";
  SmallDisk disk(mnt, "512k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.error() << ")";
  const std::string book = mnt + "/book.wab";
  ASSERT_TRUE(MakeBook(book, {"create a 6", "create b 6", "create c 6"}, nullptr));
  const std::string filler = mnt + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), block.size())) {
    }
  }
  {
    Helper h(1);
    h.Send("check " + book);
    const std::string checked = h.Expect("check");
    h.Send("open " + book);
    const std::string opened = h.Expect("open");
    std::printf("[ case ] full before opening: check %s, WABOpen %s\n", checked.c_str(),
                opened.c_str());
    EXPECT_EQ(StatusOf(checked), kOk) << "reading needs no room: " << checked;
    EXPECT_EQ(opened, kDiskFull);
    h.Send("quit");
    h.CloseInput();
    h.Wait();
  }
  ASSERT_EQ(unlink(filler.c_str()), 0);
  // Filled by the book itself: the save that finds no room says so, and so does a deletion
  // then (SQLite needs room in the -wal for it).
  Helper h(2);
  h.Send("open " + book);
  ASSERT_EQ(h.Expect("open"), kOk);
  std::string failed;
  int saved = 0;
  for (int i = 0; i < 400 && failed.empty(); ++i) {
    h.Send("setp a 3004001e " + std::string(3000, char('a' + i % 26)));
    h.Send("save a");
    std::string line;
    while (h.ReadLine(&line) && line[0] != 'A' && line[0] != 'F') {
    }
    if (line[0] == 'F')
      failed = line.substr(line.rfind(' ') + 1);
    else
      ++saved;
  }
  h.Send("delete b");
  std::string line;
  while (h.ReadLine(&line) && line[0] != 'A' && line[0] != 'F') {
  }
  std::printf("[ case ] full while writing: %d saves, then %s; a deletion then: %s\n", saved,
              failed.c_str(), line.c_str());
  EXPECT_EQ(failed, kDiskFull);
  EXPECT_TRUE(line[0] == 'A' || line.find(kDiskFull) != std::string::npos) << line;
  h.Send("quit");
  h.CloseInput();
  h.Wait();
  EXPECT_EQ(Integrity(book), "ok");
}

}  // namespace
}  // namespace qarn::rel
