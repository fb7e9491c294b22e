/*
 * Builds the default registry settings and a test host around them, and loads libraries the way
 * the tests need them.
 */
#include "test_host.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace qarn::test {

RegistrySettings DefaultSettings(uint32_t mail_client_version) {
  RegistrySettings settings;
  settings.wab_dll_path = kWabLibraryPath;
  settings.mail_client_version = mail_client_version;
  return settings;
}

// dir_ is declared before registry_, so the folder exists before the file is written and outlives
// the registry object.
TestHost::TestHost(const RegistrySettings& settings)
    : registry_(dir_.File("registry.reg"), settings) {}

bool KeepLibraryMapped(const std::string& path) {
  // The reference is never given back: the library stays until the process ends.
#if defined(_WIN32)
  return LoadLibraryA(path.c_str()) != nullptr;
#else
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) != nullptr;
#endif
}

std::unique_ptr<PbDriver> LoadDriverLikeAHost(const std::string& library) {
  return std::make_unique<PbDriver>(library);
}

}  // namespace qarn::test
