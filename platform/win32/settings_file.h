#pragma once
// A settings file that decides what a program loads (the registry, and what a host keeps beside
// it) is trusted only as a regular file owned by this user or by root and writable by nobody
// else: the platform's registry lets only its owner change the library path. Reached through a
// symbolic link, the link must belong to this user or root too, and the file it reaches must
// pass the same rule.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qarn::win32 {

enum class SettingsFileState {
  kTrusted,           // `text` holds the whole file
  kMissing,           // no file, or a link to nothing
  kUnreadable,        // `error` says why (EFBIG: larger than the caller takes)
  kNotRegular,        // a folder, pipe, device or socket
  kForeignOwner,      // the file belongs to `owner`
  kWritableByOthers,  // `mode` has a group or other write bit
  kForeignLink,       // the name is a symbolic link that belongs to `owner`
};

struct SettingsFile {
  SettingsFileState state = SettingsFileState::kMissing;
  std::string text;
  uid_t owner = 0;
  mode_t mode = 0;  // st_mode of the file (of the link for kForeignLink): type and permissions
  int error = 0;
};

// Whether `owner` may decide what this process loads: this user or root.
bool TrustedOwner(uid_t owner);

// Opens `path` without blocking (a planted pipe cannot stall the caller), checks the opened file
// itself, and reads it when it passes, up to `max_bytes`.
SettingsFile ReadSettingsFile(const std::string& path, size_t max_bytes);

}  // namespace qarn::win32
