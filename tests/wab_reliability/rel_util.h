#pragma once
// What the reliability tests share: a temporary folder, the helper process (fork+exec, script
// on its stdin, acknowledgements from its stdout), the read-only integrity check, file hashes
// and the undo of unsynced writes that simulates a power loss.

#include <sys/types.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/build/sanitized.h"
#include "tests/support/harness/book_ops.h"
#include "tests/support/harness/undo_log.h"

namespace qarn::rel {

using qarn::test::kSanitized;

// The seed of a randomized test: $QARN_SEED, else a fresh one; printed for replay.
uint64_t TestSeed(const char* test);
long EnvLong(const char* name, long fallback);
bool Soak();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A small tmpfs mounted at `path` (made for it) while the object lives; mounted() is false
// where mounting is refused, with the reason in error().
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const char* size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// One helper process. Every read waits up to 30 s.
class Helper {
 public:
  // argv after the program: seed and options. `prefix` runs the helper through another
  // program (setpriv ...).
  Helper(uint64_t seed, const std::vector<std::string>& options = {},
         const std::vector<std::string>& prefix = {});
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  bool Send(const std::string& line);
  void CloseInput();
  // The next line; false at end of output or after 30 s without one.
  bool ReadLine(std::string* line, int timeout_ms = 30000);
  bool ReadyToRead(int timeout_ms);
  // The next line of the form "R <what> ...": its status word (or whole rest); lines before
  // it go to `others`.
  std::string Expect(const std::string& what, std::vector<std::string>* others = nullptr);
  void Kill();
  // Exit status as waitpid gives it.
  int Wait();
  int out_fd() const { return out_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

std::string HarnessPath();

// PRAGMA integrity_check on a separate read-only connection; "ok" or what it said.
std::string Integrity(const std::string& path);
// The last sequence number of the book's change log (raw, read-only); -1 when unreadable.
long long LastChangeSeq(const std::string& path);
// FNV-1a of the file's bytes; "missing" when it cannot be read.
std::string FileHash(const std::string& path);
bool CopyFile(const std::string& from, const std::string& to);
void RemoveBook(const std::string& path);  // the book, its -wal, -shm and undo logs

using harness::UndoUnsynced;  // undo_log.h

// A book made by a helper from `script` (then closed cleanly); its lines go to the model.
bool MakeBook(const std::string& path, const std::vector<std::string>& script,
              harness::Model* model, uint64_t seed = 1);

// Verifies a book against a model: it opens through the library, the integrity check is ok,
// and the scan matches. Problems are appended; true when there were none.
bool VerifyBook(const std::string& path, harness::Model* model, std::vector<std::string>* problems);

std::string Join(const std::vector<std::string>& lines);

}  // namespace qarn::rel
