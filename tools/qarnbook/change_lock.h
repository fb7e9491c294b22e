#pragma once
// Private to qarnbook: the lock that every qarnbook changing a book holds from before its
// first read until after the book is closed, so that no two qarnbook read-modify-writes of
// one book interleave. It is an open-file-description lock on one byte of the book file, far
// from SQLite's lock bytes (1 GiB and up) and from the address-book library's open-book byte
// (platform/common/book_lock.h): it never meets either, and it dies with the process.
// Another host may take the same byte to queue with qarnbook; one that does not is
// protected by qarnbook writing only the fields a command names.

#include <sys/types.h>

#include <string>

namespace qarnbook {

inline constexpr off_t kChangeLockOffset = 0x30000000;  // 768 MiB, never part of a book's data
inline constexpr int kChangeLockWaitMs = 30000;

class ChangeLock {
 public:
  ChangeLock() = default;
  // Closes the descriptor, which lets the lock go. Destroy it only after the book is closed:
  // closing any descriptor of the file drops SQLite's POSIX locks in this process.
  ~ChangeLock();
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

  // Takes the lock on the book file `path`, waiting up to kChangeLockWaitMs for another
  // qarnbook to finish. False, holding nothing, when the file cannot be opened for writing
  // (the change is then refused as the book's own answer says) or its file system refuses
  // the lock. Failure when the wait runs out or no descriptor is left. The descriptor, once
  // open, stays until destruction.
  bool Take(const std::string& path);

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace qarnbook
