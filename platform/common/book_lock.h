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

// Takes a shared lock on fd's book byte; false and errno on failure.
inline bool HoldBookLock(int fd) {
  struct flock lock{};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kBookLockOffset;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// True when any open of the file in any process holds the book lock.
inline bool IsBookLocked(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kBookLockOffset;
  lock.l_len = 1;
  const bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return held;
}

}  // namespace qarn
