// AfxFindFile and AfxRemoveFile: removal errors as CFileException, and an open book refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/common/book_lock.h"
#include "src/host/afx.h"
#include "tests/support/host/registry_file.h"
#include "tests/support/host/temp_dir.h"

namespace {

// The Windows error of the exception AfxRemoveFile threw, or 0 when it removed the file.
LONG RemoveError(const std::string& path) {
  try {
    AfxRemoveFile(path.c_str());
    return 0;
  } catch (CFileException* e) {
    const LONG error = e->m_lOsError;
    EXPECT_EQ(e->m_strFileName, path);
    e->Delete();
    return error;
  }
}

TEST(FilesTest, FindAndRemove) {
  qarn::test::TempDir dir;
  const std::string file = dir.File("a.wab");
  qarn::test::WriteTextFile(file, "x");
  EXPECT_TRUE(AfxFindFile(file.c_str()));
  EXPECT_TRUE(AfxFindFile(dir.path().c_str()));
  EXPECT_EQ(RemoveError(file), 0);
  EXPECT_FALSE(AfxFindFile(file.c_str()));
  EXPECT_FALSE(AfxFindFile(nullptr));

  EXPECT_EQ(RemoveError(file), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RemoveError(dir.File("no/such/dir")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RemoveError(dir.path()), ERROR_ACCESS_DENIED) << "a folder is not a file";
  qarn::test::WriteTextFile(file, "x");
  EXPECT_EQ(RemoveError(file + "/below"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(RemoveError(""), ERROR_INVALID_PARAMETER);
}

TEST(FilesTest, OpenBookIsRefusedUntilItsLockGoes) {
  qarn::test::TempDir dir;
  const std::string book = dir.File("open.wab");
  qarn::test::WriteTextFile(book, "a book");
  // Another open file description of this process holds the lock, as the address-book
  // library does on every book it has open.
  const int fd = open(book.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qarn::HoldBookLock(fd));

  EXPECT_EQ(RemoveError(book), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(AfxFindFile(book.c_str())) << "the book is still there";

  close(fd);
  EXPECT_EQ(RemoveError(book), 0);
  EXPECT_FALSE(AfxFindFile(book.c_str()));
}

}  // namespace
