#pragma once
// A power loss, simulated: the writes a process made through the journal file layer
// (vfs_shim.h) and never synced, undone from the ".undo" logs it kept beside each file.

#include <cstddef>
#include <random>
#include <string>

namespace qarn::harness {

// Undoes the writes that were not synced before the process died, from the ".undo" logs the
// journal VFS kept for the book and its -wal; all of them, or a random subset when `rng` is
// given. Removes the logs and the -shm (a power loss leaves no shared memory behind).
// Returns the number of writes undone.
size_t UndoUnsynced(const std::string& book, std::mt19937_64* rng);

}  // namespace qarn::harness
