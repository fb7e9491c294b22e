// Loaded with LD_PRELOAD into a program the tests run as users run it (qarnbook): registers the
// journal file layer (vfs_shim.h) as SQLite's default before the program opens a book, so that
// a test can undo what the program never synced (undo_log.h), as a power loss would.
#include <cstdio>
#include <cstdlib>

#include "tests/support/harness/vfs_shim.h"

namespace {

__attribute__((constructor)) void InstallJournal() {
  if (!qarn::harness::InstallVfsShim(qarn::harness::VfsMode::kJournal)) {
    std::fputs("journal_preload: SQLite refused the file layer\n", stderr);
    std::abort();
  }
}

}  // namespace
