// Another user's library, planted as the address-book library: loading it anywhere leaves a
// line in the file $QARNBOOK_PLANTED_MARKER names.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void MarkLoaded() {
  const char* marker = std::getenv("QARNBOOK_PLANTED_MARKER");
  if (marker == nullptr) return;
  const int fd = open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const char line[] = "the planted library was loaded\n";
  if (write(fd, line, sizeof line - 1) < 0) {
    // nothing more to say from inside a constructor
  }
  close(fd);
}

}  // namespace
