#include "tools/qarnbook/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/qarnbook/cli.h"

namespace qarnbook {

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
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    Fail("look at", errno);
  }
  const size_t slash = target_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  // A hidden name with random letters, made with O_EXCL: a link or file planted at any name
  // makes mkostemp try another, never write through it.
  std::string pattern = (slash == std::string::npos ? "" : dir) + "." + base + ".qarnbook-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) Fail("write", errno);
  temp_ = name.data();
  if (fchmod(fd_, mode) != 0) Fail("write", errno);
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
}

void ReplacementFile::Fail(const std::string& doing, int err) {
  throw Failure("cannot " + doing + " " + what_ + " " + target_ + ": " + WriteErrorText(err) +
                (err == ENOENT ? " (does its folder exist?)" : ""));
}

void ReplacementFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write", n < 0 ? errno : ENOSPC);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void ReplacementFile::Commit() {
  if (fsync(fd_) != 0) Fail("write", errno);
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) Fail("write", errno);
  if (rename(temp_.c_str(), target_.c_str()) != 0) Fail("replace", errno);
  committed_ = true;
  const size_t slash = target_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target_.substr(0, slash));
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);  // the rename itself on disk; a folder that cannot be synced still has it
    close(dir_fd);
  }
}

void WriteFileAtomically(const std::string& path, const std::string& bytes,
                         const std::string& what, mode_t mode_if_new) {
  ReplacementFile file(path, what, mode_if_new);
  file.Write(bytes);
  file.Commit();
}

}  // namespace qarnbook
