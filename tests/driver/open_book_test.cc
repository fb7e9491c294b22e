// The frame around a real open book: the fixed answers do not change, and a driver deleted
// with its book still open closes it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "platform/common/book_lock.h"
#include "tests/support/host/driver_test_peer.h"
#include "tests/support/host/static_driver.h"
#include "tests/support/host/test_host.h"

namespace {

using Peer = DriverTestPeer;

class OpenBookFrameTest : public ::testing::Test {
 protected:
  // gtest runs this once, before the first test of the suite, so the tests share one mapping.
  static void SetUpTestSuite() {
    ASSERT_TRUE(qarn::test::KeepLibraryMapped(qarn::test::kWabLibraryPath));
  }
};

// Called once per stage of a book's life. The checks are EXPECT, so one wrong answer does not hide
// the rest, but a failure is reported at a line in here and does not tell which stage called. The
// names are arrays because a string literal cannot be passed as char*.
void ExpectFixedAnswers(COutlkExprPbFile& driver) {
  char open_book[] = "OpenBook";
  char file_info[] = "GetFileInfo";
  char owner[] = "x";
  EXPECT_EQ(driver.IsFunctionAvailable(open_book), PB_OK);
  EXPECT_EQ(driver.IsFunctionAvailable(file_info), PB_FALSE);
  EXPECT_EQ(driver.SetOwner(owner, 'y'), PB_NOT_SUPPORTED);
  EXPECT_EQ(driver.GetFileInfo(nullptr), PB_NOT_SUPPORTED);
  EXPECT_EQ(driver.SetRecordAccess(nullptr, nullptr, ACC_READONLY), PB_NOT_SUPPORTED);
}

TEST_F(OpenBookFrameTest, FixedAnswersBeforeDuringAndAfterABook) {
  qarn::test::TestHost host;
  auto driver = qarn::test::MakeStaticDriver();
  // Checked before any book is open, so the first round of answers comes from a driver that
  // already has its library.
  ASSERT_NE(Peer::wab_library(*driver), nullptr) << "the registry names " << qarn::test::kWabLibraryPath;
  ExpectFixedAnswers(*driver);
  std::string book = host.Book("frame.wab");
  ASSERT_EQ(driver->OpenBook(nullptr, book.data()), PB_OK);
  ExpectFixedAnswers(*driver);
  EXPECT_EQ(driver->CloseBook(), PB_OK);
  ExpectFixedAnswers(*driver);
}

TEST_F(OpenBookFrameTest, DeletingTheDriverClosesTheBook) {
  qarn::test::TestHost host;
  std::string book = host.Book("left-open.wab");
  {
    auto driver = qarn::test::MakeStaticDriver();
    ASSERT_EQ(driver->OpenBook(nullptr, book.data()), PB_OK);
    // Without this check the last one would prove little, since a book that was never locked also
    // reads as unlocked after the destructor.
    ASSERT_TRUE(qarn::IsBookLocked(book.c_str())) << "the library holds the open book";
  }  // no CloseBook
  EXPECT_FALSE(qarn::IsBookLocked(book.c_str())) << "the book was closed by the destructor";
}

}  // namespace
