#include "tools/qarnbook/change_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tools/qarnbook/causes.h"
#include "tools/qarnbook/cli.h"

namespace qarnbook {

ChangeLock::~ChangeLock() {
  if (fd_ >= 0) close(fd_);
}

bool ChangeLock::Take(const std::string& path) {
  if (held_) return true;
  if (fd_ < 0) {
    // O_NONBLOCK: a FIFO planted at the name must not hang the open.
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) {
      if (errno == EMFILE || errno == ENFILE) throw Failure(DescriptorProblem());
      return false;
    }
  }
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kChangeLockOffset;
  lock.l_len = 1;
  // Polled rather than waited for, so that the wait has an end; the pause grows to 8 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChangeLockWaitMs);
  std::chrono::microseconds pause(500);
  while (fcntl(fd_, F_OFD_SETLK, &lock) != 0) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Failure("another qarnbook has been changing the book " + path + " for " +
                    std::to_string(kChangeLockWaitMs / 1000) +
                    " s and still holds it: let it finish, then try again");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(8000));
  }
  held_ = true;
  return true;
}

}  // namespace qarnbook
