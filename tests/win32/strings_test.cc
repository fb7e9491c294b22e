// wsprintfA's limit and the string helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/host/win32.h"

namespace {

TEST(StringsTest, WsprintfFormatsAndStopsAt1024Bytes) {
  char out[2048];
  EXPECT_EQ(wsprintfA(out, "%d%02d%02d", 2024, 3, 7), 8);
  EXPECT_STREQ(out, "20240307");

  const std::string long_text(3000, 'x');
  std::memset(out, '#', sizeof out);
  // The result counts characters without the terminator: 1023 x's and the NUL fill out[0] to
  // out[1023], so out[1024] must still hold the '#' laid down by the memset. The 3000 characters
  // are cut short without an error.
  EXPECT_EQ(wsprintfA(out, "%s", long_text.c_str()), 1023);
  EXPECT_EQ(std::string(out), std::string(1023, 'x'));
  EXPECT_EQ(out[1024], '#') << "nothing written past the 1024 bytes";
}

TEST(StringsTest, CopyAndLength) {
  char out[8];
  EXPECT_EQ(lstrcpyA(out, "abc"), out);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(lstrlenA("abc"), 3);
  EXPECT_EQ(lstrlenA(nullptr), 0);
  EXPECT_EQ(lstrcpyA(out, nullptr), nullptr);
}

}  // namespace
