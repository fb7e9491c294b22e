// End to end: a change that another program makes to a book the driver holds open reaches the
// host's applications as notification codes, in commit order.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/host/driver_test_peer.h"
#include "tests/support/host/static_driver.h"
#include "tests/support/host/test_host.h"

extern char** environ;

namespace {

constexpr int kWaitMs = 30000;

// Runs the writer to its end; its exit status.
int RunWriter(const std::string& book) {
  std::string program = QARN_TEST_BOOK_WRITER;
  std::string path = book;
  char* argv[] = {program.data(), path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Codes in arrival order until `count` arrived or a wait ran out.
std::vector<int> WaitCodes(qarn::HostApplication& app, size_t count) {
  std::vector<int> codes;
  int code = 0;
  while (codes.size() < count && app.WaitCode(&code, kWaitMs)) codes.push_back(code);
  return codes;
}

TEST(Notifications, AnotherProgramsCreateChangeAndDeleteArriveAsFourThreeFive) {
  qarn::test::TestHost host;
  qarn::HostApplication app;
  auto driver = qarn::test::MakeStaticDriver();
  std::string book = host.Book();
  ASSERT_EQ(driver->OpenBook(nullptr, book.data()), PB_OK);
  EXPECT_TRUE(app.TakeAll().empty()) << "opening changes nothing";

  ASSERT_EQ(RunWriter(book), 0);
  EXPECT_EQ(WaitCodes(app, 3), (std::vector<int>{PB_NOTIFY_CREATED, PB_NOTIFY_MODIFIED,
                                                 PB_NOTIFY_DELETED}));
  EXPECT_EQ(driver->CloseBook(), PB_OK);
}

TEST(Notifications, NothingArrivesAfterCloseBook) {
  qarn::test::TestHost host;
  qarn::HostApplication app;
  auto driver = qarn::test::MakeStaticDriver();
  std::string book = host.Book();
  ASSERT_EQ(driver->OpenBook(nullptr, book.data()), PB_OK);
  ASSERT_EQ(driver->CloseBook(), PB_OK);

  // A second object keeps watching the same book: once its three codes are in, the first
  // object's registration would have delivered too, had it survived CloseBook.
  auto watcher = qarn::test::MakeStaticDriver();
  ASSERT_EQ(watcher->OpenBook(nullptr, book.data()), PB_OK);
  ASSERT_EQ(RunWriter(book), 0);
  EXPECT_EQ(WaitCodes(app, 3), (std::vector<int>{PB_NOTIFY_CREATED, PB_NOTIFY_MODIFIED,
                                                 PB_NOTIFY_DELETED}));
  EXPECT_EQ(watcher->CloseBook(), PB_OK);
  EXPECT_TRUE(app.TakeAll().empty());
}

}  // namespace
