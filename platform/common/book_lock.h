#pragma once
// The open-book lock shared by the address-book library (which holds it on every book it has
// open) and the file-removal stand-in (which refuses to remove a book held that way), and the
// library's other bytes beside it.
// An open-file-description lock dies with the last descriptor of that open, so with the
// process, and closing some other descriptor of the same file never drops it (unlike POSIX
// record locks). The bytes lie far from SQLite's lock bytes (1 GiB and up).

#if defined(_WIN32)
#include "platform/wab/windows_posix.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>

namespace qarn {

inline constexpr off_t kBookLockOffset = 0x20000000;  // 512 MiB, never part of a book's data
// The byte after it is held while a process opens the book (the library's opening lock).
inline constexpr off_t kOpeningLockOffset = kBookLockOffset + 1;

// The byte after that is held, shared, by every open that reads the book as an immutable
// file (a check, a read-only book in a folder it cannot write): SQLite then takes no lock and
// trusts the file not to change, so while anyone holds it no open of this library copies its
// -wal into the file (a checkpoint), and the -wal waits for a later one.
inline constexpr off_t kImmutableReadLockOffset = kBookLockOffset + 2;

// A lock request of `type` on the one byte at `offset`.
inline struct flock OneByte(short type, off_t offset) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  return lock;
}

// Takes a shared lock on fd's book byte; false and errno on failure.
inline bool HoldBookLock(int fd) {
  struct flock lock = OneByte(F_RDLCK, kBookLockOffset);
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Lets go of every lock fd's open holds on the bytes above (before a descriptor is kept open
// past the book it served).
inline void ReleaseBookBytes(int fd) {
  struct flock lock = OneByte(F_UNLCK, kBookLockOffset);
  lock.l_len = kImmutableReadLockOffset - kBookLockOffset + 1;
  fcntl(fd, F_OFD_SETLK, &lock);
}

// True when an open of the file other than fd's own holds the lock on the byte at `offset`,
// in any process.
inline bool IsLockedFrom(int fd, off_t offset) {
  struct flock lock = OneByte(F_WRLCK, offset);
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// True when an open of the file other than fd's own holds the book lock, in any process.
inline bool IsBookLockedFrom(int fd) { return IsLockedFrom(fd, kBookLockOffset); }

// True when a descriptor of this process refers to the file `file` was stat'ed from. False
// too when the process's descriptors cannot be listed.
inline bool IsOpenInThisProcess(const struct stat& file) {
#if defined(_WIN32)
  // Not needed there: a second handle and its close drop no lock of another handle.
  (void)file;
  return false;
#else
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const int listing = dirfd(dir);
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == listing) continue;
    struct stat st{};
    if (fstat(static_cast<int>(fd), &st) == 0 && st.st_dev == file.st_dev &&
        st.st_ino == file.st_ino) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
#endif
}

// True when any open of the file in any process holds the book lock, and for a file this
// process has open at all: a descriptor opened to look would have to be closed, and closing
// any descriptor of a file drops every POSIX lock the process holds on it (SQLite's, on a book
// it has open). A symbolic link at `path` is not followed.
inline bool IsBookLocked(const char* path) {
  struct stat st{};
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (IsOpenInThisProcess(st)) return true;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  const bool held = IsBookLockedFrom(fd);
  close(fd);
  return held;
}

}  // namespace qarn
