// Loaded with LD_PRELOAD into a program the tests run as users run it (qarnbook): registers the
// journal file layer (vfs_shim.h) as SQLite's default before the program opens a book, so that
// a test can undo what the program never synced (undo_log.h), as a power loss would.
// QARN_JOURNAL_FAIL_SYNCS=K in its environment makes the K-th sync of a book and every later
// one fail as well, as on a disk that lost its writes.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/harness/vfs_shim.h"

namespace {

__attribute__((constructor)) void InstallJournal() {
  if (!qarn::harness::InstallVfsShim(qarn::harness::VfsMode::kJournal)) {
    std::fputs("journal_preload: SQLite refused the file layer\n", stderr);
    std::abort();
  }
  const char* fail = std::getenv("QARN_JOURNAL_FAIL_SYNCS");
  if (fail != nullptr && std::atoi(fail) > 0)
    qarn::harness::ArmFail(static_cast<uint64_t>(std::atoi(fail)), SQLITE_IOERR_FSYNC,
                           /*persistent=*/true);
}

}  // namespace
