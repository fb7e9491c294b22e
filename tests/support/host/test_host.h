#pragma once
// The host side of a driver test: a temporary folder with a registry file naming the real
// address-book library, and the two ways of getting a driver object (loaded like a host does,
// or linked: see static_driver.h).

#include <cstdint>
#include <memory>
#include <string>

#include "platform/engine/host.h"
#include "registry_file.h"
#include "temp_dir.h"

namespace qarn::test {

// Paths of the build tree, given by CMake.
inline constexpr const char* kLibDir = QARN_TEST_LIB_DIR;
inline constexpr const char* kWabLibraryPath = QARN_TEST_WAB_LIBRARY;        // libwab32.so
inline constexpr const char* kDriverLibraryPath = QARN_TEST_DRIVER_LIBRARY;  // libqarnoe.so

// DLLPath naming the real address-book library, and the given mail client version (5 and up
// turn the named properties on).
RegistrySettings DefaultSettings(uint32_t mail_client_version = 5);

// A temporary folder and a registry file in it that QARN_REGISTRY names while the object
// lives. Construct it before the driver object: the constructor reads the registry.
class TestHost {
 public:
  explicit TestHost(const RegistrySettings& settings = DefaultSettings());

  const TempDir& dir() const { return dir_; }
  ScopedRegistry& registry() { return registry_; }
  // A book path in the folder (not created).
  std::string Book(const std::string& name = "book.wab") const { return dir_.File(name); }

 private:
  TempDir dir_;
  ScopedRegistry registry_;
};

// Keeps a library mapped for the rest of the test process, whatever FreeLibrary does later.
// For libraries that keep process-wide state while loaded (the address-book library, the
// proxy): unmapping them with each driver object would hide that state from the leak checker.
// False when the library cannot be loaded.
bool KeepLibraryMapped(const std::string& path);

// The driver as a host gets it: libqarnoe.so through LoadLibraryA, its module entry, the
// factory. Check ok() (error() says why it failed).
std::unique_ptr<PbDriver> LoadDriverLikeAHost(const std::string& library = kDriverLibraryPath);

}  // namespace qarn::test
