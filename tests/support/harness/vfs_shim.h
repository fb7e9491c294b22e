#pragma once
// Fault-injecting file layer of the reliability helper, registered as SQLite's default VFS in
// the helper process only, so that the address-book library needs no test hook.
//
// Modes (whole process):
//   plain    forwards everything
//   journal  before each write or truncate of a book, its -wal or journal, appends the bytes
//            it overwrites to "<file>.undo", and an 'S' record (with the size) at each sync,
//            so that a test can undo the writes a power loss would lose. The real fsync is
//            skipped: only the record counts.
//   nosync   as journal, but a sync records nothing: every write counts as unsynced, as
//            with a store that never syncs (what synchronous=NORMAL risks, and more)
// Independently of the mode, an armed point kills the process (SIGKILL) or fails the call at
// the K-th write/sync/truncate after arming.

#include <cstdint>

namespace qarn::harness {

enum class VfsMode { kPlain, kJournal, kNoSync };

// Registers the shim as the default VFS; false when SQLite refuses.
bool InstallVfsShim(VfsMode mode);

// The K-th I/O point (1-based) after this call raises SIGKILL before it happens.
void ArmKill(uint64_t k);
// The K-th eligible call after this one answers `code` (SQLITE_IOERR_WRITE or SQLITE_FULL:
// writes; SQLITE_IOERR_FSYNC: syncs); persistent: every later one too.
void ArmFail(uint64_t k, int code, bool persistent);
void Disarm();
// I/O points (or eligible calls) seen since the last arming; whether a fault fired.
uint64_t IoPointsSinceArm();
bool FaultFired();

}  // namespace qarn::harness
