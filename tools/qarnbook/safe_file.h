#pragma once
// Private to qarnbook: a file replaced whole or not at all, safe in a folder that other users
// can write. The new content goes to a temporary file made exclusively in the target's own
// folder under an unpredictable name (never through a link someone planted there), and is
// renamed over the target only once it is complete and on disk.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qarnbook {

class ReplacementFile {
 public:
  // Makes the temporary file. A new target gets `mode_if_new`; an existing one keeps its
  // permission bits. Failure, naming `what` and the path, when the target is a link, a folder
  // or anything but a regular file, when it belongs to another user (only this user's and
  // root's files are replaced), or when the temporary cannot be made.
  ReplacementFile(std::string target, std::string what, mode_t mode_if_new = 0600);
  // Removes the temporary file unless Commit succeeded.
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Appends; Failure saying why (a full disk, a file-size limit, ...). Nothing reaches the
  // target before Commit.
  void Write(std::string_view bytes);
  // Syncs the file, renames it over the target and syncs the folder; Failure leaves the
  // target as it was.
  void Commit();

 private:
  [[noreturn]] void Fail(const std::string& doing, int err);

  std::string target_;
  std::string what_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// Replaces `path` with `bytes` through a ReplacementFile.
void WriteFileAtomically(const std::string& path, const std::string& bytes,
                         const std::string& what, mode_t mode_if_new = 0600);

// Why an errno of a write is what it is, with what to do, for messages.
std::string WriteErrorText(int err);

// "user NAME (uid N)", or "uid N" for a user without a name, for messages.
std::string UserText(uid_t uid);

// The text of a settings file that decides what qarnbook loads or how it maps fields (the
// registry, the mapping file), nothing when there is no such file. Failure when the file is
// there but may not be trusted: one message naming `what` and the path, what is wrong (owner,
// mode, link, kind) and the chown or chmod that fixes it, else `remake` (what makes a new one).
std::optional<std::string> ReadTrustedSettings(const std::string& path, const std::string& what,
                                               const std::string& remake, size_t max_bytes);

// The registry file named by `path` (nothing to check when empty) passes that rule.
void CheckRegistryFile(const std::string& path);

}  // namespace qarnbook
