// The POSIX calls of windows_posix.h over the platform's own. Kept apart from the library's
// headers: the platform's declarations and ours never meet in one file.
#define _CRT_RAND_S  // rand_s: the system's cryptographic generator
#define WIN32_LEAN_AND_MEAN
#include <stdlib.h>
#include <windows.h>
#include <direct.h>

#include <cerrno>
#include <cstring>

#include "platform/wab/windows_posix.h"

namespace {

// The handle still belongs to the descriptor, so users of this must not close it; a bad descriptor
// gives INVALID_HANDLE_VALUE.
HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

int FailWith(int err) {
  errno = err;
  return -1;
}

}  // namespace

// l_start is taken as an offset from the start of the file, whatever l_whence holds.
int fcntl(int fd, int cmd, struct flock* lock) {
  const HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE || lock == nullptr) return FailWith(EBADF);
  OVERLAPPED at{};
  at.Offset = DWORD(uint64_t(lock->l_start));
  at.OffsetHigh = DWORD(uint64_t(lock->l_start) >> 32);
  const DWORD length = lock->l_len == 0 ? MAXDWORD : DWORD(lock->l_len);
  if (cmd == F_OFD_GETLK) {
    // Free for an exclusive lock now means no other open holds any lock there.
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0, &at)) {
      // The probe really took the lock, so it is given back before the answer is reported.
      UnlockFileEx(h, 0, length, 0, &at);
      lock->l_type = F_UNLCK;
    }
    // After a refused probe l_type still holds what the caller put there, which is how a conflict
    // shows; l_pid is not filled in.
    return 0;
  }
  if (cmd != F_OFD_SETLK) return FailWith(EINVAL);
  if (lock->l_type == F_UNLCK) {
    // A range may hold a lock per byte: let go of each one this open holds.
    for (DWORD i = 0; i < length && i < 16; ++i) {
      OVERLAPPED one{};
      one.Offset = at.Offset + i;
      one.OffsetHigh = at.OffsetHigh;
      // Locks of one handle on the same byte stack up, each needing its own unlock, so this
      // repeats until the call fails.
      while (UnlockFileEx(h, 0, 1, 0, &one)) {
      }
    }
    return 0;
  }
  const DWORD flags =
      LOCKFILE_FAIL_IMMEDIATELY | (lock->l_type == F_WRLCK ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(h, flags, 0, length, 0, &at)) return 0;
  // EAGAIN marks a range that another lock holds; other failures become EACCES.
  return FailWith(GetLastError() == ERROR_LOCK_VIOLATION ? EAGAIN : EACCES);
}

namespace {

// On failure the outputs stay untouched. The index joins two 32-bit halves: high 1 and low 2 give
// 0x100000002.
bool IdOfHandle(HANDLE h, uint64_t* volume, uint64_t* index) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  *volume = info.dwVolumeSerialNumber;
  *index = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return true;
}

}  // namespace

bool WindowsFileIdOf(int fd, uint64_t* volume, uint64_t* index) {
  const HANDLE h = HandleOf(fd);
  return h != INVALID_HANDLE_VALUE && IdOfHandle(h, volume, index);
}

// FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened too. Unlike the descriptor overload,
// this one owns its handle and must close it.
bool WindowsFileIdOf(const char* path, uint64_t* volume, uint64_t* index) {
  // No access asked: only the attributes, whatever the sharing of other opens.
  const HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = IdOfHandle(h, volume, index);
  CloseHandle(h);
  return ok;
}

int lstat(const char* path, struct stat* st) { return stat(path, st); }

ssize_t getrandom(void* buffer, size_t size, unsigned) {
  auto* out = static_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < size; i += sizeof(unsigned int)) {
    unsigned int word = 0;
    if (rand_s(&word) != 0) return FailWith(EIO);
    // The last word is cut to the room left: a size of 10 takes 4, 4 and 2 bytes.
    std::memcpy(out + i, &word, size - i < sizeof word ? size - i : sizeof word);
  }
  return ssize_t(size);
}

char* mkdtemp(char* name_template) {
  const size_t length = std::strlen(name_template);
  if (length < 6 || std::strcmp(name_template + length - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = length - 6; i < length; ++i) {
      unsigned int word = 0;
      if (rand_s(&word) != 0) return nullptr;
      // sizeof counts the closing NUL, hence the - 1: the remainder picks one of 36 characters.
      name_template[i] = kLetters[word % (sizeof kLetters - 1)];
    }
    if (_mkdir(name_template) == 0) return name_template;
    // Only a name already taken is worth another try; after 100 of those errno is still EEXIST.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

int fsync(int fd) { return _commit(fd); }

int link(const char* existing, const char* new_name) {
  // CreateHardLinkA takes the new name first, the reverse of link, and fails if that name exists.
  if (CreateHardLinkA(new_name, existing, nullptr)) return 0;
  return FailWith(GetLastError() == ERROR_ALREADY_EXISTS ? EEXIST : EACCES);
}

char* realpath(const char* path, char* resolved) {
  // _fullpath works on the text alone, so a missing path has to be caught here. With a null
  // `resolved` it allocates the result, which the caller frees.
  if (_access(path, 0) != 0) return nullptr;
  return _fullpath(resolved, path, resolved == nullptr ? 0 : MAX_PATH);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  const HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return FailWith(EBADF);
  OVERLAPPED at{};
  at.Offset = DWORD(uint64_t(offset));
  at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  DWORD got = 0;
  if (ReadFile(h, buffer, DWORD(size), &got, &at)) return ssize_t(got);
  // With an OVERLAPPED offset, a read starting at the end fails with this error; returning 0 lets
  // ReadAt in wal_check.cc tell the end of the file from a failure.
  if (GetLastError() == ERROR_HANDLE_EOF) return 0;
  return FailWith(EIO);
}

void* memmem(const void* haystack, size_t haystack_size, const void* needle, size_t needle_size) {
  if (needle_size == 0) return const_cast<void*>(haystack);
  const auto* h = static_cast<const unsigned char*>(haystack);
  // Adding on the left avoids an unsigned wrap: a needle longer than the haystack simply gets no
  // pass.
  for (size_t i = 0; i + needle_size <= haystack_size; ++i) {
    if (std::memcmp(h + i, needle, needle_size) == 0) return const_cast<unsigned char*>(h + i);
  }
  return nullptr;
}

long pathconf(const char*, int name) { return name == _PC_NAME_MAX ? 255 : -1; }

void PinThisLibrary() {
  // The static's initializer runs once, even with several threads calling. The function's own
  // address tells Windows which module to pin.
  static const bool pinned = [] {
    HMODULE self = nullptr;
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN;
    return GetModuleHandleExA(flags, reinterpret_cast<LPCSTR>(&PinThisLibrary), &self) != FALSE;
  }();
  (void)pinned;
}
