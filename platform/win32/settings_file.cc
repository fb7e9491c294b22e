/*
 * Checks who could have changed a settings file before handing over its text. The name is examined
 * first for a link, then the opened descriptor for type, owner and write bits, and only a file
 * that passes is read. The result carries the state and, for a refusal, the owner and mode or the
 * errno value behind it.
 */
#include "settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qarn::win32 {

// Uses the effective user, so a process running under a changed effective id trusts that id's
// files.
bool TrustedOwner(uid_t owner) { return owner == geteuid() || owner == 0; }

SettingsFile ReadSettingsFile(const std::string& path, size_t max_bytes) {
  SettingsFile file;
  struct stat st{};
  // lstat describes a link itself, where stat would describe its target and hide the link's owner.
  if (lstat(path.c_str(), &st) != 0) {
    file.state = errno == ENOENT ? SettingsFileState::kMissing : SettingsFileState::kUnreadable;
    file.error = errno;
    return file;
  }
  if (S_ISLNK(st.st_mode) && !TrustedOwner(st.st_uid)) {
    file.state = SettingsFileState::kForeignLink;
    file.owner = st.st_uid;
    file.mode = st.st_mode;
    return file;
  }
  // Everything below looks at the opened file, not the name: a file swapped in after the lstat
  // is the one checked and read.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // A link to nothing passes lstat and fails here with ENOENT, so it counts as missing.
    file.state = errno == ENOENT ? SettingsFileState::kMissing : SettingsFileState::kUnreadable;
    file.error = errno;
    return file;
  }
  if (fstat(fd, &st) != 0) {
    file.state = SettingsFileState::kUnreadable;
    file.error = errno;
  } else {
    file.owner = st.st_uid;
    file.mode = st.st_mode;
    if (!S_ISREG(st.st_mode)) {
      file.state = SettingsFileState::kNotRegular;
    } else if (!TrustedOwner(st.st_uid)) {
      file.state = SettingsFileState::kForeignOwner;
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      file.state = SettingsFileState::kWritableByOthers;
    } else {
      file.state = SettingsFileState::kTrusted;
      char chunk[8192];
      for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          file.state = SettingsFileState::kUnreadable;
          file.error = errno;
          break;
        }
        if (n == 0) break;
        // Checked before appending, so text never exceeds max_bytes; a file of exactly that size
        // is accepted.
        if (file.text.size() + static_cast<size_t>(n) > max_bytes) {
          file.state = SettingsFileState::kUnreadable;
          file.error = EFBIG;
          break;
        }
        file.text.append(chunk, static_cast<size_t>(n));
      }
      // A read that failed midway leaves no partial text behind.
      if (file.state != SettingsFileState::kTrusted) file.text.clear();
    }
  }
  close(fd);
  return file;
}

}  // namespace qarn::win32
