/*
 * Makes folders with unused names for tests and removes them with their contents in the
 * destructor. On Windows TempDir goes through MakeTempFolder, which tries random names; elsewhere
 * it uses mkdtemp.
 */
#include "temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace qarn::test {

std::string MakeTempFolder(const std::string& prefix) {
  std::random_device random;
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = base / (prefix + std::to_string(random()));
    // False for a name that is already there, so an existing folder is not shared; another number
    // is then tried, up to 100 times.
    if (std::filesystem::create_directory(candidate, ec)) return candidate.generic_string();
  }
  return {};
}

#if defined(_WIN32)
TempDir::TempDir() : path_(MakeTempFolder("qarn-test-")) {
  if (path_.empty()) {
    std::perror("create_directory");
    std::abort();
  }
}
#else
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qarn-test-XXXXXX";
  // mkdtemp writes the name over the X's, so it needs a writable, terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = buffer.data();
}
#endif

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

}  // namespace qarn::test
