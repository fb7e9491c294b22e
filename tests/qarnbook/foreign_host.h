#pragma once
// Another host on a qarnbook book: a child process that loads the driver as any host does and
// works on the book through it, without qarnbook and without qarnbook's change lock. Shared
// by the test files of this folder that need a second program beside qarnbook.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include "tests/qarnbook/harness.h"
#include "tests/support/host/test_host.h"

namespace qarnbook_test {

// Lines from a child to the test, and a signal from the test to stop: the child sees stop()
// once the test calls Stop() (or goes).
class ForeignHost {
 public:
  // Forks; the child opens `book` with the registry `registry`, runs `body` and exits with
  // its result (3 when the driver does not load, 4 when the book does not open). Call it
  // before the test starts threads of its own.
  ForeignHost(const std::string& registry, const std::string& book,
              const std::function<int(ForeignHost&, CBasePbFile*)>& body) {
    int to_test[2], to_child[2];
    if (pipe2(to_test, O_CLOEXEC) != 0 || pipe2(to_child, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      close(to_test[0]);
      close(to_child[1]);
      report_ = to_test[1];
      stop_ = to_child[0];
      setenv("QARN_REGISTRY", registry.c_str(), 1);
      int status = 3;
      {
        auto driver = qarn::test::LoadDriverLikeAHost();
        if (driver->ok()) {
          std::string name = book;
          status = 4;
          if ((*driver)->OpenBook(nullptr, name.data()) == PB_OK) {
            status = body(*this, driver->get());
            (*driver)->CloseBook();
          }
        }
      }
      _exit(status);
    }
    close(to_test[1]);
    close(to_child[0]);
    report_ = to_test[0];
    stop_ = to_child[1];
  }
  ~ForeignHost() {
    if (pid_ > 0) Finish();
  }
  ForeignHost(const ForeignHost&) = delete;
  ForeignHost& operator=(const ForeignHost&) = delete;

  // In the child: true once the test asked it to stop.
  bool stop() const {
    pollfd p{stop_, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
  }
  // In the child: one line to the test.
  void Report(const std::string& line) const {
    const std::string text = line + "\n";
    if (write(report_, text.data(), text.size()) < 0) _exit(5);
  }

  // In the test: asks the child to stop, waits for it and returns its exit status; `lines`
  // gets everything it reported.
  int Finish(std::string* lines = nullptr) {
    if (stop_ >= 0) close(stop_);
    stop_ = -1;
    std::string seen;
    char buf[4096];
    ssize_t n;
    while ((n = read(report_, buf, sizeof buf)) != 0) {
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
      else if (errno != EINTR) break;
    }
    close(report_);
    const int status = Wait(pid_);
    pid_ = -1;
    if (lines != nullptr) *lines = seen;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int stop_ = -1;
};

}  // namespace qarnbook_test
