#pragma once
// A temporary folder of the test's own, removed with everything in it when the object goes.

#include <string>

namespace qarn::test {

// A new folder `prefix` + a random suffix in the system's temporary folder, made exclusively
// (where there is no mkdtemp), its path with '/' separators; empty when none could be made.
std::string MakeTempFolder(const std::string& prefix);

class TempDir {
 public:
  TempDir();  // under $TMPDIR (default /tmp); aborts the test program if none can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace qarn::test
