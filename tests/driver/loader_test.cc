// The driver as a host gets it: libqarnoe.so through LoadLibraryA and its factory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/driver/version_info.h"
#include "src/host/afx.h"
#include "tests/support/host/test_host.h"

namespace {

// Everything that uses the library sits in the inner block. driver goes out of scope at its end,
// so the two checks after it see what a host is left with once the library is gone.
TEST(DriverLoaderTest, ConstructAskAndDestroy) {
  qarn::test::TestHost host;
  // Cleared first, so that the qarnres.dll handle found below can only have been set after this
  // point.
  AfxGetModuleState()->m_hCurrentResourceHandle = nullptr;
  {
    auto driver = qarn::test::LoadDriverLikeAHost();
    ASSERT_TRUE(driver->ok()) << driver->error();
    EXPECT_EQ(GetModuleHandleA("qarnoe.dll"), driver->module());
    EXPECT_EQ(AfxGetModuleState()->m_hCurrentResourceHandle, GetModuleHandleA("qarnres.dll"))
        << "the module entry ran";
    char name[] = "OpenBook";
    EXPECT_EQ((*driver)->IsFunctionAvailable(name), PB_OK);
    EXPECT_EQ((*driver)->GetFileInfo(nullptr), PB_NOT_SUPPORTED);
    char bad_name[] = "book.txt";
    EXPECT_EQ((*driver)->OpenBook(nullptr, bad_name), PB_BAD_FILE_TYPE);

    // info points into the loaded module, so it must be read before the block ends and the module
    // is unmapped.
    auto info = static_cast<const QARN_VERSION_INFO*>(driver->Symbol(QARN_VERSION_INFO_NAME));
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->file_version_text, "3.00");
    EXPECT_STREQ(info->product_version_text, "2.18");
    EXPECT_STREQ(info->original_filename, "QARNOE.DLL");
    EXPECT_EQ(info->resource_language, 1036);
  }
  EXPECT_EQ(GetModuleHandleA("qarnoe.dll"), nullptr) << "unloaded with the object";
  EXPECT_EQ(AfxGetModuleState()->m_hCurrentResourceHandle, nullptr);
}

TEST(DriverLoaderTest, TwoObjectsShareOneModule) {
  qarn::test::TestHost host(qarn::test::RegistrySettings{});
  auto first = qarn::test::LoadDriverLikeAHost();
  auto second = qarn::test::LoadDriverLikeAHost("qarnoe.dll");
  ASSERT_TRUE(first->ok()) << first->error();
  ASSERT_TRUE(second->ok()) << second->error();
  // Loading a library again returns the same handle and raises its use count, while each load here
  // still yields its own driver object.
  EXPECT_EQ(first->module(), second->module());
  EXPECT_NE(first->get(), second->get());
  first.reset();
  char name[] = "CloseBook";
  EXPECT_EQ((*second)->IsFunctionAvailable(name), PB_OK) << "still loaded for the second";
}

}  // namespace
