// The extension-module state: resource handle, chain of extension modules, string loading.
#include <gtest/gtest.h>

#include <string>

#include "src/host/afx.h"
#include "src/host/engine.h"

namespace {

// Follows an extension module into and out of string lookup: AfxInitExtensionModule fills its
// state, a CDynLinkLibrary built on that state brings its strings within reach of AfxLoadString,
// and AfxTermExtensionModule ends that. A null module must be refused with bInitialized left
// false.
TEST(AfxTest, ExtensionModuleNeedsAModule) {
  AFX_EXTENSION_MODULE state{};
  EXPECT_FALSE(AfxInitExtensionModule(state, nullptr));
  EXPECT_FALSE(state.bInitialized);
}

TEST(AfxTest, LoadStringSearchesTheResourceHandleThenTheChain) {
  AFX_MODULE_STATE* module_state = AfxGetModuleState();
  ASSERT_EQ(module_state, AfxGetModuleState()) << "one per process";
  module_state->m_hCurrentResourceHandle = nullptr;
  std::string text = "poison";
  EXPECT_FALSE(AfxLoadString(33683, text));
  EXPECT_EQ(text, "");

  HMODULE test_module = LoadLibraryA(QARN_TEST_NOENTRY_MODULE);
  HMODULE res = LoadLibraryA("qarnres.dll");
  ASSERT_NE(test_module, nullptr);
  ASSERT_NE(res, nullptr);

  // Through the chain only.
  AFX_EXTENSION_MODULE extension{};
  ASSERT_TRUE(AfxInitExtensionModule(extension, test_module));
  // No pointer is kept here; the AfxTermExtensionModule call below is what ends this object's part
  // in lookups.
  new CDynLinkLibrary(extension);
  EXPECT_TRUE(AfxLoadString(1, text));
  EXPECT_EQ(text, "un");
  EXPECT_FALSE(AfxLoadString(33683, text));

  // The resource handle first.
  module_state->m_hCurrentResourceHandle = res;
  EXPECT_EQ(AfxGetResourceHandle(), res);
  EXPECT_TRUE(AfxLoadString(33683, text));
  EXPECT_EQ(text, "Nom");

  AfxTermExtensionModule(extension, FALSE);
  EXPECT_FALSE(AfxLoadString(1, text)) << "the module left the chain";

  // The module state is shared by the whole process, so the handle is cleared before its library
  // is freed; a later lookup would otherwise start from a freed module.
  module_state->m_hCurrentResourceHandle = nullptr;
  FreeLibrary(res);
  FreeLibrary(test_module);
}

}  // namespace
