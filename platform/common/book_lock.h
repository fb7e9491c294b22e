#pragma once
// The open-book lock shared by the address-book library (which holds it on every book it has
// open) and the file-removal stand-in (which refuses to remove a book held that way).
// An open-file-description lock dies with the last descriptor of that open, so with the
// process, and closing some other descriptor of the same file never drops it (unlike POSIX
// record locks). The byte lies far from SQLite's lock bytes (1 GiB and up).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qarn {

inline constexpr off_t kBookLockOffset = 0x20000000;  // 512 MiB, never part of a book's data
// The byte after it is held while a process opens the book (the library's opening lock).
inline constexpr off_t kOpeningLockOffset = kBookLockOffset + 1;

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

// True when an open of the file other than fd's own holds the book lock, in any process.
inline bool IsBookLockedFrom(int fd) {
  struct flock lock = OneByte(F_WRLCK, kBookLockOffset);
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// True when any open of the file in any process holds the book lock.
inline bool IsBookLocked(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = IsBookLockedFrom(fd);
  close(fd);
  return held;
}

}  // namespace qarn
