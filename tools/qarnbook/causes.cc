/*
 * Turns a failure to open or write the book, or to load its library, into a message for the user
 * that names the likeliest cause and what to do about it. Nothing is cached: each probe looks at
 * the machine as it is now, after the failure, and an empty string means that this cause was not
 * found. The two entry points that combine probes, WhyBookDoesNotOpen and WabLibraryProblem,
 * return the first cause found, so their order matters. Descriptors come early, as running out of
 * them would make later probes fail for the wrong reason. The advice functions at the end supply
 * wording that several messages share.
 */
#include "tools/qarnbook/causes.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tools/qarnbook/cli.h"
#include "tools/qarnbook/locations.h"
#include "tools/qarnbook/wab_check.h"

namespace qarnbook {

namespace {

// Fewer free descriptors than this after a failure: the limit is the likeliest cause. An
// open of a book takes about six, and a real limit is in the thousands.
constexpr int kFewDescriptors = 16;

// Less than this left on the book's disk after a failure: a write needs its journal frames,
// so the disk counts as full.
constexpr uint64_t kLowDiskBytes = uint64_t{1} << 20;

// What the book's header holds (platform/wab/FORMAT.md).
constexpr char kSqliteMagic[] = "SQLite format 3";  // and its terminating zero: 16 bytes
// SQLite's smallest page is 512 bytes, so a shorter file cannot be a whole database even if its
// first 16 bytes match.
constexpr size_t kMinBookBytes = 512;
// Offsets of two 4-byte big-endian fields in SQLite's 100-byte file header. Both must lie inside
// the 100 bytes HeaderProblem reads.
constexpr size_t kUserVersionAt = 60;
constexpr size_t kApplicationIdAt = 68;
constexpr uint32_t kBookApplicationId = QARN_WAB_APPLICATION_ID;
constexpr uint32_t kBookVersion = QARN_WAB_BOOK_FORMAT;

// Division rounds down, and a unit is used only from 10 of it upward, so small amounts stay exact:
// 10239 gives "10239 bytes", 10240 gives "10 KiB", and 1048575 gives "1023 KiB".
std::string Bytes(uint64_t n) {
  if (n < 10 * 1024) return std::to_string(n) + " bytes";
  if (n < 10 * 1024 * 1024) return std::to_string(n / 1024) + " KiB";
  return std::to_string(n / (1024 * 1024)) + " MiB";
}

// The highest folder above `dir` on the same device: where its disk is mounted.
std::string MountPoint(const std::string& dir) {
  // Climbs from the resolved folder until the parent's st_dev differs. With a separate disk on
  // /home, /home/u/books climbs to /home and stops there, because / is on another device. Symbolic
  // links are resolved first, since the textual parent of a link may be on another disk than its
  // target. If a lookup fails, the best folder known so far is returned, so the message still
  // names a place.
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) return dir;
  std::string here = resolved;
  struct stat st{};
  if (stat(here.c_str(), &st) != 0) return here;
  while (here != "/") {
    const std::string parent = DirName(here);
    struct stat up{};
    if (stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    here = parent;
  }
  return here;
}

uint32_t BigEndian32(const unsigned char* p) {
  // Each of the first three bytes is widened to uint32_t before its shift; as a plain int, a byte
  // of 0x80 or more shifted by 24 would not fit. The bytes 00 00 01 02 give 258.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool StartsLikeElf(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  unsigned char magic[4] = {};
  // The literal is split because E is a hexadecimal digit: written as one string, the \x escape
  // would take it in.
  const bool elf = pread(fd, magic, sizeof magic, 0) == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
  close(fd);
  return elf;
}

// The start of a message about the registry's DLLPath value `path`.
std::string RegistryNames(const std::string& registry, const std::string& path) {
  // The sentence is left open on purpose: callers append ", which ..." with the reason and then
  // kRegisterTheRightOne, which brings its own colon.
  return "the registry" + (registry.empty() ? "" : " " + registry) + " names '" + path +
         "' as the address-book library (DLLPath)";
}

constexpr char kRegisterTheRightOne[] = ": run 'qarnbook setup' to register the right one";

std::string NotABookAdvice(const std::string& path) {
  return path + " is not an address book (it is another kind of file): check the name, or make "
                "a new book with 'qarnbook create FILE'";
}

// The header's verdict on a book that does not open; "" when the header is a book's.
std::string HeaderProblem(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE) return DescriptorProblem();
    return "you may not read " + path + " (" + std::strerror(errno) +
           "): check its permissions (ls -l)";
  }
  struct stat st{};
  unsigned char header[100] = {};
  const bool stated = fstat(fd, &st) == 0;
  // Only a regular file is read; for anything else got stays -1, and the checks below tell the
  // kinds apart.
  const ssize_t got = stated && S_ISREG(st.st_mode) ? pread(fd, header, sizeof header, 0) : -1;
  close(fd);
  // A folder is left out here because FileKind has no words for one; it gets the "cannot read"
  // message below.
  if (stated && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return path + " is " + FileKind(st.st_mode) + ", not a regular file: name the book file itself";
  }
  if (!stated || got < 0) return "cannot read " + path + ": check the file and its disk";
  // Must come before the magic check, which an empty file would also fail: it would then be called
  // another kind of file, without the advice to remove or replace it.
  if (st.st_size == 0) {
    return path + " is an empty file, not an address book; remove it or run 'qarnbook create " +
           path + " --replace'";
  }
  // A short read counts as no book. The comparison covers 16 bytes, including the zero that ends
  // the magic string.
  if (got != static_cast<ssize_t>(sizeof header) || static_cast<size_t>(st.st_size) < kMinBookBytes ||
      std::memcmp(header, kSqliteMagic, sizeof kSqliteMagic) != 0) {
    return NotABookAdvice(path);
  }
  if (BigEndian32(header + kApplicationIdAt) != kBookApplicationId) {
    return path + " is a database of another program, not an address book: check the name, or "
                  "make a new book with 'qarnbook create FILE'";
  }
  // A version of 0 under the book's mark is damage, which the library's check names.
  const uint32_t version = BigEndian32(header + kUserVersionAt);
  // Only a higher version is refused here. An equal or lower one passes, and the caller goes on to
  // other causes.
  if (version > kBookVersion) {
    return path + " was made by a newer version of the address book (its format is " +
           std::to_string(version) + ", this one reads " + std::to_string(kBookVersion) +
           "): open it with that version";
  }
  return "";
}

}  // namespace

// Measures the shortage by trying: opens up to kFewDescriptors descriptors and closes them all
// before returning. If all 16 open, descriptors are not the cause. With a limit of 1024 and 1020
// in use, four open, the fifth fails with EMFILE, and the message says "only 4 more". O_PATH needs
// no read permission on the folder.
std::string DescriptorProblem() {
  int fds[kFewDescriptors];
  int opened = 0;
  int err = 0;
  for (; opened < kFewDescriptors; ++opened) {
    fds[opened] = open("/", O_PATH | O_CLOEXEC);
    if (fds[opened] < 0) {
      // Saved at once, because the close calls below may change errno.
      err = errno;
      break;
    }
  }
  for (int i = 0; i < opened; ++i) close(fds[i]);
  if (opened == kFewDescriptors) return "";
  if (err == ENFILE) {
    return "the system has too many open files (its whole table is in use): close some "
           "programs, then try again";
  }
  if (err != EMFILE) return "";
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const std::string left = opened == 0 ? "no more" : "only " + std::to_string(opened) + " more";
  return "too many open files: this process may open " + left + " (its limit is " +
         std::to_string(limit.rlim_cur) +
         ", as 'ulimit -n' shows): raise it, e.g. with 'ulimit -n 1024', or close files, then "
         "try again";
}

std::string DiskFullProblem(const std::string& path) {
  const std::string dir = DirName(AbsolutePath(path));
  struct statvfs vfs{};
  // A file system that reports no blocks at all gives no size to judge by; its zero free space
  // must not be taken for a full disk.
  if (statvfs(dir.c_str(), &vfs) != 0 || vfs.f_blocks == 0) return "";
  const bool root = geteuid() == 0;
  // Root may use the blocks reserved for it, so it is measured by f_bfree and others by f_bavail.
  // For example, 200 available blocks of 4096 bytes are 819200 bytes, below kLowDiskBytes, and are
  // shown as "800 KiB free".
  const uint64_t free_bytes =
      uint64_t{root ? vfs.f_bfree : vfs.f_bavail} * (vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
  // Some file systems have no fixed number of inodes and report f_files as 0; their zero free
  // count does not mean they ran out.
  const bool no_inodes = vfs.f_files > 0 && (root ? vfs.f_ffree : vfs.f_favail) == 0;
  if (free_bytes >= kLowDiskBytes && !no_inodes) return "";
  const std::string left = no_inodes ? "no file entries (inodes) left" : Bytes(free_bytes) + " free";
  return "the disk mounted at " + MountPoint(dir) + ", which holds the book, is full (" + left +
         "), and the book needs free space for every change, deletions included: free space "
         "on that disk (remove or move files there; 'df -h " + MountPoint(dir) +
         "' shows what is left), then try again";
}

std::string FileSizeLimitProblem(const std::string& path) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "";
  // The limit applies to each file by itself, so the book and its write-ahead log are tested
  // separately, and one that does not exist is skipped. The megabyte is added to the size rather
  // than taken from the limit, which is unsigned and would wrap when below a megabyte. With a
  // limit of 10 MiB, a file of 9 MiB already counts as having reached it.
  for (const std::string& file : {path, path + "-wal"}) {
    struct stat st{};
    if (stat(file.c_str(), &st) != 0) continue;
    // Within a megabyte: the write that failed may have been a whole commit's pages.
    if (static_cast<rlim_t>(st.st_size) + (rlim_t{1} << 20) >= limit.rlim_cur) {
      return "the book reached the file-size limit of this session (ulimit -f, " +
             std::to_string(limit.rlim_cur) + " bytes): raise it and try again";
    }
  }
  return "";
}

// Gives "" for regular files and folders, so callers must deal with those before putting the
// result into a sentence.
std::string FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO (a named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "";
}

std::string RegistrationProblem(const std::string& registry) {
  const std::string path = RegisteredWabLibraryValue();
  if (path.empty()) {
    // Asked before blaming the registration, so that a process out of descriptors is not sent to
    // run setup.
    if (std::string p = DescriptorProblem(); !p.empty()) return p;
    return "the address-book library is not registered" +
           (registry.empty() ? std::string() : " in " + registry) + ": run 'qarnbook setup' first";
  }
  if (path[0] != '/') {
    return RegistryNames(registry, path) +
           ", a relative path, which the registry must not hold (what it loads would depend on "
           "the folder qarnbook runs in)" + kRegisterTheRightOne;
  }
  struct stat st{};
  // stat follows symbolic links: a link to a library file is accepted, and a dangling one is
  // reported as not existing.
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return RegistryNames(registry, path) + ", which does not exist" + kRegisterTheRightOne;
    }
    return RegistryNames(registry, path) + ", which cannot be reached (" + std::strerror(errno) +
           ")" + kRegisterTheRightOne;
  }
  if (!S_ISREG(st.st_mode)) {
    const std::string kind = S_ISDIR(st.st_mode) ? "a folder" : FileKind(st.st_mode);
    return RegistryNames(registry, path) + ", which is " + kind + ", not a library file" +
           kRegisterTheRightOne;
  }
  return "";
}

// On "" the caller owns the reference in *module and must release it with FreeLibrary; with any
// message *module is null and nothing stays loaded.
std::string WabLibraryProblem(const std::string& registry, HMODULE* module) {
  *module = nullptr;
  if (std::string p = RegistrationProblem(registry); !p.empty()) return p;
  const std::string path = RegisteredWabLibraryValue();
  const HMODULE loaded = LoadLibraryA(path.c_str());
  if (loaded == nullptr) {
    // Loading a file takes a descriptor too, so a shortage is ruled out before the file itself is
    // blamed.
    if (std::string p = DescriptorProblem(); !p.empty()) return p;
    if (!StartsLikeElf(path)) {
      return RegistryNames(registry, path) +
             ", which is not an address-book library (it is not a shared library at all)" +
             kRegisterTheRightOne;
    }
    return RegistryNames(registry, path) + ", which cannot be loaded (" + QarnLoaderErrorText() +
           ")" + kRegisterTheRightOne;
  }
  if (GetProcAddress(loaded, "WABOpen") == nullptr) {
    FreeLibrary(loaded);
    return RegistryNames(registry, path) +
           ", which is not an address-book library (it has no WABOpen)" + kRegisterTheRightOne;
  }
  *module = loaded;
  return "";
}

// Always returns a message, never "". Causes outside the book come first, then its header, and
// only then the library's own check, whose status picks the wording. The last two messages serve
// when that check is not available.
std::string WhyBookDoesNotOpen(const std::string& path) {
  if (std::string p = DescriptorProblem(); !p.empty()) return p;
  if (std::string p = DiskFullProblem(path); !p.empty()) return p;
  if (std::string p = HeaderProblem(path); !p.empty()) return p;
  // Opening writes too (the -shm, a -wal's recovery), so a file-size limit can stop it.
  if (std::string p = FileSizeLimitProblem(path); !p.empty()) return path + " cannot be opened: " + p;
  // The header is a book's: only the library can say what is wrong inside.
  const BookCheck check = CheckBook(path, 0);
  if (check.available && check.open_status != S_OK) {
    const std::string detail = check.open_detail.empty() ? "" : " (" + check.open_detail + ")";
    switch (check.open_status) {
      case MAPI_E_CORRUPT_DATA: {
        // The library says "the book is damaged: what"; say it once.
        std::string what = check.open_detail;
        for (const char* lead : {"the book is damaged: ", "the book is damaged "}) {
          if (what.rfind(lead, 0) == 0) what.erase(0, std::strlen(lead));
        }
        // Removes the brackets of a detail such as "the book is damaged (xyz)", because the
        // message adds its own: both forms of the library's text end as "is damaged (xyz)". The
        // size test keeps front and back off an empty string.
        if (what.size() > 1 && what.front() == '(' && what.back() == ')') {
          what = what.substr(1, what.size() - 2);
        }
        return path + " is damaged" + (what.empty() ? "" : " (" + what + ")") + ": " +
               UnopenableBookAdvice() + "; 'qarnbook check' tells what it finds in it";
      }
      case MAPI_E_VERSION:
        return path + " was made by a newer version of the address book" + detail +
               ": open it with that version";
      case MAPI_E_NOT_ENOUGH_DISK:
        return path + " cannot be opened: its disk is full" + detail +
               "; free space on it, then try again";
      case MAPI_E_NO_ACCESS:
        return path + " cannot be opened" + detail +
               ": check the permissions of the book and of its folder (ls -l)";
      case MAPI_E_UNKNOWN_CPID: {
        // The library names the book's code page last: say how to use it from here.
        const size_t digits = check.open_detail.find_last_not_of("0123456789");
        // Takes the digits that end the detail: one ending in "code page 1250" yields "1250". If
        // it does not end in a digit, substr starts at the end and gives "", and the setup hint is
        // left out.
        const std::string code_page =
            digits == std::string::npos ? "" : check.open_detail.substr(digits + 1);
        return path + " cannot be opened: " + check.open_detail +
               (code_page.empty() ? "" : " ('qarnbook setup --code-page " + code_page +
                                             "' sets it; books made under one code page keep it)");
      }
      case MAPI_E_COLLISION:  // a -wal beside it that is not its own: the detail says what to do
        return path + " cannot be opened: " + check.open_detail;
      default:
        return path + " cannot be opened" + detail + "; try again";
    }
  }
  // The check opened the book where the earlier attempt failed, so the cause is taken to be a
  // passing one.
  if (check.available) {
    return path + " could not be opened just now, though the address book's own check opens "
                  "it: another program may have held it busy; try again";
  }
  const std::string dir = DirName(path);
  // Write access to the folder matters as well as to the file, since SQLite creates the -wal and
  // -shm files there.
  if (access(dir.c_str(), W_OK) != 0 || access(path.c_str(), W_OK) != 0) {
    return path + " could not be opened; it or its folder " + dir +
           " is read-only, and the book keeps its journal beside it: make them writable, or "
           "work on a copy";
  }
  return path + " could not be opened although its header is an address book's, so it is "
                "likely damaged inside: " + UnopenableBookAdvice() +
                "; 'qarnbook check' tells what it finds in it";
}

// For a book that still opens, as it relies on export; UnopenableBookAdvice is the counterpart for
// one that does not.
std::string DamagedBookAdvice() {
  return "run 'qarnbook check' to see what is damaged; " + LeaveDamageBehindAdvice();
}

std::string LeaveDamageBehindAdvice() {
  // The import names the new book with --book; without it the command would not be directed at the
  // book just created.
  return "to leave the damaged entries behind, export what can be read and import it into a "
         "new book: qarnbook export contacts.vcf (it skips what cannot be read), qarnbook "
         "create new.wab, qarnbook --book new.wab import contacts.vcf";
}

std::string CodePageAdvice(ULONG book_code_page) {
  const std::string n = std::to_string(book_code_page);
  return "'qarnbook setup --code-page " + n + "' reads and writes all of it (the book keeps its "
         "text in code page " + n + "; it is not damaged)";
}

std::string UnopenableBookAdvice() {
  // Begins in lower case and ends without a full stop, because WhyBookDoesNotOpen puts it between
  // a colon and a semicolon.
  return "as it does not open, nothing can be read or exported from it: restore it from a "
         "backup, or make a new book ('qarnbook create NEW.wab') and import your contacts there "
         "from a vCard or CSV file; keep the damaged file";
}

}  // namespace qarnbook
