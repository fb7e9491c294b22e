// Module loading: Windows names, the module entry's attach and detach, reference counts,
// lookups of the module's own exports, and string resources.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "src/host/engine.h"
#include "src/host/win32.h"
#include "tests/support/host/temp_dir.h"

namespace {

// Loads small test modules and the host's resource library, and checks handles, error codes,
// exports and strings. The entry module records each attach and detach in a file named by an
// environment variable, so Log() shows the calls in order, across unloading and reloading. SetUp
// must therefore set that variable before the first load, and it clears the attach override so
// that attaching succeeds unless a test asks otherwise.
class ModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QARN_TEST_MODULE_LOG", log_.c_str(), 1);
    unsetenv("QARN_TEST_MODULE_ATTACH");
  }
  void TearDown() override {
    unsetenv("QARN_TEST_MODULE_LOG");
    unsetenv("QARN_TEST_MODULE_ATTACH");
  }
  // The entry calls so far, one word each, blank-separated.
  std::string Log() {
    // If no entry has run yet there may be no file; the loop then reads nothing and the result is
    // "".
    std::ifstream in(log_);
    std::string word, all;
    while (in >> word) all += (all.empty() ? "" : " ") + word;
    return all;
  }

  qarn::test::TempDir dir_;
  // Initialized from dir_, so it must stay declared after it.
  std::string log_ = dir_.File("entry.log");
};

TEST_F(ModulesTest, AttachOnFirstLoadDetachOnLastFree) {
  // The log can show an attach only if this load is the first, so a copy left loaded by another
  // test would spoil the checks below.
  ASSERT_EQ(GetModuleHandleA(QARN_TEST_ENTRY_MODULE), nullptr) << "not loaded yet";
  HMODULE first = LoadLibraryA(QARN_TEST_ENTRY_MODULE);
  ASSERT_NE(first, nullptr) << QarnLoaderErrorText();
  EXPECT_EQ(Log(), "attach");
  HMODULE second = LoadLibraryA("QARNW32T_ENTRY.DLL");  // the Windows name, any case
  EXPECT_EQ(second, first);
  EXPECT_EQ(GetModuleHandleA("qarnw32t_entry.dll"), first);
  EXPECT_EQ(Log(), "attach") << "the entry runs once per process";

  // Two loads gave one handle with a count of 2. This free lowers it to 1 and must not detach; the
  // next one reaches 0 and does.
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_EQ(Log(), "attach");
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(Log(), "attach detach");
  EXPECT_EQ(GetModuleHandleA("qarnw32t_entry.dll"), nullptr) << "unloaded with the last free";
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ModulesTest, AttachAnsweringFalseFailsTheLoad) {
  // The value "0" makes the module's entry answer FALSE to the attach. The entry is still called
  // for the detach, and then the library is closed.
  setenv("QARN_TEST_MODULE_ATTACH", "0", 1);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA(QARN_TEST_ENTRY_MODULE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  EXPECT_EQ(Log(), "attach detach");
  EXPECT_EQ(GetModuleHandleA(QARN_TEST_ENTRY_MODULE), nullptr) << "the library was closed";

  unsetenv("QARN_TEST_MODULE_ATTACH");
  HMODULE module = LoadLibraryA(QARN_TEST_ENTRY_MODULE);
  ASSERT_NE(module, nullptr) << "a later load attaches afresh";
  EXPECT_EQ(Log(), "attach detach attach");
  FreeLibrary(module);
}

TEST_F(ModulesTest, MissingFilesAndNames) {
  // A full path, a Windows name, a bare library name and an empty name. The test asks for some
  // nonzero error, not for a particular one.
  const char* names[] = {"/nonexistent/libnothing.so", "nothing-at-all.dll", "libnothing.so",
                         ""};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(name), nullptr);
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_EQ(GetModuleHandleA(name), nullptr);
  }
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_NE(std::string(QarnLoaderErrorText()), "");
}

TEST_F(ModulesTest, ProcAddressFindsOnlyTheModulesOwnExports) {
  HMODULE module = LoadLibraryA("qarnw32t_noentry.dll");
  ASSERT_NE(module, nullptr) << QarnLoaderErrorText();
  auto fn = reinterpret_cast<int (*)()>(GetProcAddress(module, "TestFunction"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(GetProcAddress(module, "NoSuchEntry"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // This module has no entry function, and asking for its name must not turn up one from elsewhere
  // in the process.
  EXPECT_EQ(GetProcAddress(module, QARN_MODULE_ENTRY_NAME), nullptr);

  // A module that depends on this one does not export its dependency's entries.
  HMODULE dependent = LoadLibraryA(QARN_TEST_DEPENDENT_MODULE);
  ASSERT_NE(dependent, nullptr) << QarnLoaderErrorText();
  EXPECT_NE(GetProcAddress(dependent, "DependentFunction"), nullptr);
  // On Linux, dlsym on a library handle also searches its dependencies. TestFunction is loaded at
  // this point, through module, so only a check of which library owns the symbol can give null
  // here.
  EXPECT_EQ(GetProcAddress(dependent, "TestFunction"), nullptr);
  EXPECT_TRUE(FreeLibrary(dependent));
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetProcAddress(module, "TestFunction"), nullptr) << "a stale handle finds nothing";
}

TEST_F(ModulesTest, StringResources) {
  HMODULE module = LoadLibraryA(QARN_TEST_NOENTRY_MODULE);
  ASSERT_NE(module, nullptr);
  char text[16] = "poison";
  EXPECT_EQ(LoadStringA(module, 1, text, sizeof text), 2);
  EXPECT_STREQ(text, "un");
  // Finding no string returns 0 and empties the buffer, so the "un" of the previous call does not
  // linger.
  EXPECT_EQ(LoadStringA(module, 2, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  char tiny[2];
  // Two bytes hold one character and the terminator; the return value counts the character only.
  EXPECT_EQ(LoadStringA(module, 1, tiny, sizeof tiny), 1) << "cut to the buffer";
  EXPECT_STREQ(tiny, "u");
  FreeLibrary(module);

  // The host's resource library, by its Windows name.
  HMODULE res = LoadLibraryA("qarnres.dll");
  ASSERT_NE(res, nullptr) << QarnLoaderErrorText();
  char label[64];
  EXPECT_EQ(LoadStringA(res, 33683, label, sizeof label), 3);
  EXPECT_STREQ(label, "Nom");
  EXPECT_GT(LoadStringA(res, IDS_ROOT_FOLDER_NAME, label, sizeof label), 0);
  FreeLibrary(res);
}

}  // namespace
