// The reliability tests' temporary folder on Windows, where there is no mkdtemp.
#include <filesystem>
#include <system_error>

#include "tests/support/host/temp_dir.h"
#include "tests/wab_reliability/rel_util.h"

namespace qarn::rel {

TempDir::TempDir() : path_(qarn::test::MakeTempFolder("qarn-rel-")) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qarn::rel
