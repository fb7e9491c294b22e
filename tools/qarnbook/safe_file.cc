/*
 * Replaces files by way of a temporary one and reads settings files under ownership and permission
 * rules, turning each refusal into a Failure that tells the user what to do. A ReplacementFile is
 * used in one order: the constructor checks the target and makes the temporary, Write fills it,
 * and Commit syncs and renames it. If a step after construction throws, the destructor removes the
 * temporary. ReadTrustedSettings leaves the checks to ReadSettingsFile and words a message for
 * each state it returns.
 */
#include "tools/qarnbook/safe_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/win32/registry_text.h"
#include "platform/win32/settings_file.h"
#include "tools/qarnbook/cli.h"

namespace qarnbook {

namespace {

constexpr size_t kMaxBaseBytes = 200;  // of a target's name in its temporary's, which adds 16

// The login name of `uid`, or "" for a user without one.
std::string UserName(uid_t uid) {
  // The entry's strings live in `buffer`, so the name has to be copied into the returned string
  // before the buffer goes. A failed look-up and an unknown uid both give "".
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return "";
  }
  return found->pw_name;
}

// Fills in the chown command that ReadTrustedSettings suggests; chown takes a number as well as a
// name, so the fallback still works there.
std::string OwnName() {
  const std::string name = UserName(geteuid());
  return name.empty() ? std::to_string(geteuid()) : name;
}

// The mask drops the file-type bits, so a regular file's 0100664 prints as "0664"; four octal
// digits always fit in the buffer.
std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string UserText(uid_t uid) {
  const std::string name = UserName(uid);
  const std::string number = "uid " + std::to_string(uid);
  return name.empty() ? number : "user " + name + " (" + number + ")";
}

// Takes the errno as an argument, so callers must save it before any other call can change it.
std::string WriteErrorText(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return "the disk is full: free some space on it and try again";
    case EFBIG:
      return "the file would exceed the file-size limit of this session (ulimit -f): raise it "
             "and try again";
    case EROFS:
      return "the file system is mounted read-only";
    case EACCES:
    case EPERM:
      return std::string(std::strerror(err)) + ": check the folder's permissions";
    case EMFILE:
    case ENFILE:
      return "too many open files: close some programs or raise the limit (ulimit -n)";
    default:
      return std::strerror(err);
  }
}

ReplacementFile::ReplacementFile(std::string target, std::string what, mode_t mode_if_new)
    : target_(std::move(target)), what_(std::move(what)) {
  mode_t mode = mode_if_new;
  struct stat st{};
  // lstat looks at the link itself where stat would follow it, so the symbolic link test below can
  // work. A missing target is no error: the file is then new and keeps mode_if_new.
  if (lstat(target_.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      throw Failure(what_ + " " + target_ +
                    " is a symbolic link, which qarnbook does not write through: name the file "
                    "itself, or remove the link");
    }
    if (S_ISDIR(st.st_mode)) throw Failure(what_ + " " + target_ + " is a folder: name a file");
    if (!S_ISREG(st.st_mode)) {
      throw Failure(what_ + " " + target_ + " is not a regular file (a device, pipe or socket): "
                    "name a file");
    }
    if (!qarn::win32::TrustedOwner(st.st_uid)) {
      throw Failure(what_ + " " + target_ + " belongs to " + UserText(st.st_uid) +
                    ": qarnbook replaces only your own files; remove it or choose another name");
    }
    mode = st.st_mode & 0777;  // never a set-id bit on a file of ours
  } else if (errno != ENOENT) {
    Fail("look at", errno);
  }
  const size_t slash = target_.rfind('/');
  // Keeps the trailing slash, so "a/b.txt" gives the pattern "a/.b.txt.qarnbook-XXXXXX". Staying
  // in the target's folder keeps the later rename within one directory.
  const std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
  // Cut so that the temporary fits where the target's own name does.
  const std::string base =
      (slash == std::string::npos ? target_ : target_.substr(slash + 1)).substr(0, kMaxBaseBytes);
  // A hidden name with random letters, made with O_EXCL: a link or file planted at any name
  // makes mkostemp try another, never write through it.
  std::string pattern = (slash == std::string::npos ? "" : dir) + "." + base + ".qarnbook-XXXXXX";
  // mkostemp writes the chosen letters over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) Fail("write", errno);
  temp_ = name.data();
  // mkostemp creates the file with mode 0600, and fchmod, unlike open, is not subject to the
  // umask, so the file gets exactly `mode` before any content is written.
  if (fchmod(fd_, mode) != 0) {
    const int err = errno;
    close(fd_);  // no destructor runs for an object whose constructor throws
    fd_ = -1;
    unlink(temp_.c_str());
    Fail("write", err);
  }
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) close(fd_);
  // After a successful rename the temporary's name no longer exists, so there is nothing to
  // unlink.
  if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
}

// `doing` is a bare verb that completes "cannot ...". The folder hint is added for ENOENT, which a
// missing parent folder gives when the temporary is made.
void ReplacementFile::Fail(const std::string& doing, int err) {
  throw Failure("cannot " + doing + " " + what_ + " " + target_ + ": " + WriteErrorText(err) +
                (err == ENOENT ? " (does its folder exist?)" : ""));
}

void ReplacementFile::Write(std::string_view bytes) {
  // write may take only part of the bytes: if 4 of 10 are written, the loop goes on with the other
  // 6. An interrupted call is repeated, and a result of 0 is reported as a full disk, since
  // retrying it could loop forever.
  while (!bytes.empty()) {
    const ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write", n < 0 ? errno : ENOSPC);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void ReplacementFile::Commit() {
  // The content must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (fsync(fd_) != 0) Fail("write", errno);
  const int fd = fd_;
  // Cleared before close, so that the destructor does not close the same descriptor number again
  // when close reports an error.
  fd_ = -1;
  if (close(fd) != 0) Fail("write", errno);
  if (rename(temp_.c_str(), target_.c_str()) != 0) Fail("replace", errno);
  committed_ = true;
  const size_t slash = target_.rfind('/');
  // For a target directly under the root, such as "/x", the text before the slash is empty, so "/"
  // is named explicitly.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target_.substr(0, slash));
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);  // the rename itself on disk; a folder that cannot be synced still has it
    close(dir_fd);
  }
}

void WriteFileAtomically(const std::string& path, const std::string& bytes,
                         const std::string& what, mode_t mode_if_new) {
  // When Write or Commit throws, unwinding destroys `file` and with it the temporary.
  ReplacementFile file(path, what, mode_if_new);
  file.Write(bytes);
  file.Commit();
}

std::optional<std::string> ReadTrustedSettings(const std::string& path, const std::string& what,
                                               const std::string& remake, size_t max_bytes) {
  using qarn::win32::SettingsFileState;
  qarn::win32::SettingsFile file = qarn::win32::ReadSettingsFile(path, max_bytes);
  const std::string named = what + " " + path;
  constexpr const char* kWhy = ": qarnbook uses only settings files that nobody else can change";
  // Each state listed here returns or throws. A missing file gives nullopt, which callers can tell
  // apart from a file that is present but empty.
  switch (file.state) {
    case SettingsFileState::kTrusted:
      return std::move(file.text);
    case SettingsFileState::kMissing:
      return std::nullopt;
    case SettingsFileState::kForeignOwner:
      throw Failure(named + " belongs to " + UserText(file.owner) + ", not to you" + kWhy +
                    "; if the file is yours, take it back (as root: chown " + OwnName() + " " +
                    path + "), else remove it and " + remake);
    case SettingsFileState::kWritableByOthers:
      throw Failure(named + " may be changed by other users (mode " + ModeText(file.mode) + ")" +
                    kWhy + "; check what it holds and run 'chmod go-w " + path +
                    "', or remove it and " + remake);
    case SettingsFileState::kForeignLink:
      throw Failure(named + " is a symbolic link that belongs to " + UserText(file.owner) +
                    ", not to you: qarnbook follows only links of your own or root's; remove it "
                    "(rm " + path + ") and " + remake);
    case SettingsFileState::kNotRegular:
      if (S_ISDIR(file.mode)) throw Failure(named + " is a folder: name a file");
      throw Failure(named + " is not a regular file (a pipe, device or socket): remove it and " +
                    remake);
    case SettingsFileState::kUnreadable:
      // EFBIG here stands for a file over max_bytes, so the advice is to remake it, not to look at
      // its permissions.
      if (file.error == EFBIG) {
        throw Failure(named + " is larger than any " + what + " qarnbook writes: remove it and " +
                      remake);
      }
      throw Failure("cannot read " + named + ": " + std::strerror(file.error) +
                    "; check its permissions (ls -l " + path + ")");
  }
  return std::nullopt;
}

void CheckRegistryFile(const std::string& path) {
  if (!path.empty()) {
    // The text is dropped, since only the Failure matters here; a missing registry file passes.
    ReadTrustedSettings(path, "the registry file", "run 'qarnbook setup'",
                        qarn::win32::kMaxRegistryTextBytes);
  }
}

}  // namespace qarnbook
