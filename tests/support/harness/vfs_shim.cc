/*
 * Wraps SQLite's default VFS so that operations on a book, its -wal and its journal can be
 * counted, made to fail or turned into a kill, and recorded for undoing. InstallVfsShim has to run
 * before a connection is opened, because it works by registering the wrapper as the new default.
 * Open places the base VFS's file object behind its own, and the methods in kMethods forward to
 * it. Write, Sync and Truncate first ask Point whether the armed fault strikes; outside plain
 * mode, Write and Truncate then log the old bytes that undo_log.cc needs. The mode and the armed
 * fault are process-wide, shared by the open files.
 */
#include "tests/support/harness/vfs_shim.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace qarn::harness {
namespace {

VfsMode g_mode = VfsMode::kPlain;
sqlite3_vfs* g_base = nullptr;

enum ArmKind { kNone, kKill, kFail };
std::atomic<int> g_arm{kNone};
std::atomic<uint64_t> g_target{0};
std::atomic<uint64_t> g_seen{0};
std::atomic<int> g_code{0};
std::atomic<bool> g_persistent{false};
std::atomic<bool> g_fired{false};

enum OpKind { kWrite, kSync, kTruncate };

// Whether this I/O point fails; kills the process when the armed point is a kill.
bool Point(OpKind op) {
  const int arm = g_arm.load();
  if (arm == kNone) return false;
  if (arm == kFail) {
    const int code = g_code.load();
    // SQLITE_IOERR_FSYNC counts and fails syncs only; another code counts and fails writes only. A
    // kill, in contrast, counts writes, syncs and truncations alike.
    const bool eligible = (code == SQLITE_IOERR_FSYNC) ? op == kSync : op == kWrite;
    if (!eligible) return false;
  }
  // Counting starts at 1. A kill with k = 3 strikes before the third operation is carried out, so
  // two have gone through; with k = 0 it never strikes and the run merely counts.
  const uint64_t n = ++g_seen;
  const uint64_t k = g_target.load();
  if (arm == kKill) {
    if (n == k) raise(SIGKILL);
    return false;
  }
  // With k = 2, a one-off fault fails only the second eligible operation, a persistent one the
  // second and those after it.
  if (n == k || (g_persistent.load() && n > k)) {
    g_fired = true;
    return true;
  }
  return false;
}

struct ShimFile {
  // Must stay the first member: SQLite hands back a sqlite3_file pointer, and F casts it to
  // ShimFile.
  sqlite3_file base;
  sqlite3_file* real;
  bool tracked;  // a book, its -wal or its journal
  int undo_fd;
};

void Append(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = write(fd, c, n);
    if (w <= 0) return;
    c += w;
    n -= static_cast<size_t>(w);
  }
}

// Record: kind byte, then offset, length and the file's size before, then the old bytes.
void Log(ShimFile* f, char kind, int64_t off, int64_t len, int64_t size, const void* old,
         int64_t old_len) {
  if (f->undo_fd < 0) return;
  int64_t head[4] = {off, len, size, old_len};
  // Built in one buffer so that a record normally goes out in a single write, which with O_APPEND
  // keeps records from different descriptors apart.
  std::string rec(1, kind);
  rec.append(reinterpret_cast<const char*>(head), sizeof head);
  if (old_len > 0) rec.append(static_cast<const char*>(old), static_cast<size_t>(old_len));
  Append(f->undo_fd, rec.data(), rec.size());
}

int64_t Size(ShimFile* f) {
  sqlite3_int64 size = 0;
  if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) return 0;
  return size;
}

ShimFile* F(sqlite3_file* p) { return reinterpret_cast<ShimFile*>(p); }

int Close(sqlite3_file* p) {
  ShimFile* f = F(p);
  int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  if (f->undo_fd >= 0) close(f->undo_fd);
  f->undo_fd = -1;
  return rc;
}
int Read(sqlite3_file* p, void* buf, int amt, sqlite3_int64 off) {
  return F(p)->real->pMethods->xRead(F(p)->real, buf, amt, off);
}
int Write(sqlite3_file* p, const void* buf, int amt, sqlite3_int64 off) {
  ShimFile* f = F(p);
  if (f->tracked) {
    // Asked before logging, so an injected failure leaves neither new data nor a record.
    if (Point(kWrite)) return g_code.load();
    if (g_mode != VfsMode::kPlain) {
      const int64_t size = Size(f);
      // Only bytes that already exist can be saved: at size 4096, a write of 200 bytes at 4000
      // saves 96, and one at or past the end saves none.
      const int64_t old_len = size > off ? std::min<int64_t>(amt, size - off) : 0;
      std::vector<char> old(static_cast<size_t>(old_len));
      if (old_len > 0) f->real->pMethods->xRead(f->real, old.data(), static_cast<int>(old_len), off);
      // Logged before the write: dying in between leaves a record that puts back what is already
      // there, while the other order could leave a write with no record.
      Log(f, 'W', off, amt, size, old.data(), old_len);
    }
  }
  return f->real->pMethods->xWrite(f->real, buf, amt, off);
}
int Truncate(sqlite3_file* p, sqlite3_int64 size) {
  ShimFile* f = F(p);
  if (f->tracked) {
    if (Point(kTruncate)) return SQLITE_IOERR_TRUNCATE;
    if (g_mode != VfsMode::kPlain) {
      const int64_t before = Size(f);
      // The tail about to be cut is saved: shrinking 12288 to 4096 keeps 8192 bytes, logged at
      // offset 4096 with the old size. Growing the file saves none.
      const int64_t old_len = before > size ? before - size : 0;
      std::vector<char> old(static_cast<size_t>(old_len));
      if (old_len > 0)
        f->real->pMethods->xRead(f->real, old.data(), static_cast<int>(old_len), size);
      Log(f, 'T', size, 0, before, old.data(), old_len);
    }
  }
  return f->real->pMethods->xTruncate(f->real, size);
}
int Sync(sqlite3_file* p, int flags) {
  ShimFile* f = F(p);
  if (f->tracked) {
    if (Point(kSync)) return SQLITE_IOERR_FSYNC;
    if (g_mode == VfsMode::kJournal) {
      // The real sync is skipped. The 'S' record alone makes the writes before it count as
      // durable, which works because the kernel keeps a dead process's written data while the
      // machine stays up.
      Log(f, 'S', 0, 0, Size(f), nullptr, 0);
      return SQLITE_OK;
    }
    // Reports success without an 'S' record, so to UndoUnsynced the earlier writes remain
    // unsynced.
    if (g_mode == VfsMode::kNoSync) return SQLITE_OK;
  }
  return f->real->pMethods->xSync(f->real, flags);
}
int FileSize(sqlite3_file* p, sqlite3_int64* size) {
  return F(p)->real->pMethods->xFileSize(F(p)->real, size);
}
int Lock(sqlite3_file* p, int l) { return F(p)->real->pMethods->xLock(F(p)->real, l); }
int Unlock(sqlite3_file* p, int l) { return F(p)->real->pMethods->xUnlock(F(p)->real, l); }
int CheckReservedLock(sqlite3_file* p, int* out) {
  return F(p)->real->pMethods->xCheckReservedLock(F(p)->real, out);
}
int FileControl(sqlite3_file* p, int op, void* arg) {
  return F(p)->real->pMethods->xFileControl(F(p)->real, op, arg);
}
int SectorSize(sqlite3_file* p) { return F(p)->real->pMethods->xSectorSize(F(p)->real); }
int DeviceCharacteristics(sqlite3_file* p) {
  return F(p)->real->pMethods->xDeviceCharacteristics(F(p)->real);
}
int ShmMap(sqlite3_file* p, int pg, int sz, int ext, void volatile** pp) {
  return F(p)->real->pMethods->xShmMap(F(p)->real, pg, sz, ext, pp);
}
int ShmLock(sqlite3_file* p, int off, int n, int flags) {
  return F(p)->real->pMethods->xShmLock(F(p)->real, off, n, flags);
}
void ShmBarrier(sqlite3_file* p) { F(p)->real->pMethods->xShmBarrier(F(p)->real); }
int ShmUnmap(sqlite3_file* p, int del) { return F(p)->real->pMethods->xShmUnmap(F(p)->real, del); }
int Fetch(sqlite3_file* p, sqlite3_int64 off, int amt, void** pp) {
  return F(p)->real->pMethods->xFetch(F(p)->real, off, amt, pp);
}
int Unfetch(sqlite3_file* p, sqlite3_int64 off, void* pv) {
  return F(p)->real->pMethods->xUnfetch(F(p)->real, off, pv);
}

// Version 3 tells SQLite that the shared-memory methods, which WAL mode uses, and the
// memory-mapping pair are present. The base file must have them too, since the forwarders call
// straight into it.
const sqlite3_io_methods kMethods = {3,        Close,     Read,       Write,
                                     Truncate, Sync,      FileSize,   Lock,
                                     Unlock,   CheckReservedLock,     FileControl,
                                     SectorSize,          DeviceCharacteristics,
                                     ShmMap,   ShmLock,   ShmBarrier, ShmUnmap,
                                     Fetch,    Unfetch};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* p, int flags, int* out_flags) {
  ShimFile* f = F(p);
  // The base file's object sits directly after the ShimFile, in the extra room that szOsFile makes
  // SQLite allocate.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->undo_fd = -1;
  // Temporary files opened without a name fail this test, so they get neither faults nor a log.
  f->tracked = name != nullptr &&
               (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
  int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite calls xClose only when pMethods is set, so null marks the handle as not open.
    p->pMethods = nullptr;
    return rc;
  }
  if (f->tracked && g_mode != VfsMode::kPlain) {
    const std::string undo = std::string(name) + ".undo";
    // Appended to, not truncated, so unsynced writes made through an earlier handle on the same
    // file can still be undone.
    f->undo_fd = open(undo.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  p->pMethods = &kMethods;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (g_mode != VfsMode::kPlain && name != nullptr) {
    const std::string undo = std::string(name) + ".undo";
    const int fd = open(undo.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ShimFile tmp{};
      tmp.undo_fd = fd;
      // Ends the history of the deleted file: without it, old bytes could be written into a new
      // file of the same name. Log uses only undo_fd, so a bare ShimFile is enough.
      Log(&tmp, 'X', 0, 0, 0, nullptr, 0);
      close(fd);
    }
  }
  return g_base->xDelete(g_base, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void DlError(sqlite3_vfs*, int n, char* msg) { g_base->xDlError(g_base, n, msg); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return g_base->xDlSym(g_base, h, sym);
}
void DlClose(sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int CurrentTime(sqlite3_vfs*, double* t) { return g_base->xCurrentTime(g_base, t); }
int GetLastError(sqlite3_vfs*, int n, char* msg) {
  return g_base->xGetLastError ? g_base->xGetLastError(g_base, n, msg) : 0;
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) {
  return g_base->xCurrentTimeInt64(g_base, t);
}

// SQLite keeps a pointer to a registered VFS, not a copy, so this needs static lifetime.
sqlite3_vfs g_vfs;

}  // namespace

bool InstallVfsShim(VfsMode mode) {
  g_mode = mode;
  // Looked up before the registration below; afterwards the default would be this wrapper itself,
  // and forwarding would recurse.
  g_base = sqlite3_vfs_find(nullptr);
  if (g_base == nullptr) return false;
  std::memset(&g_vfs, 0, sizeof g_vfs);
  // Version 2 is what makes SQLite look at xCurrentTimeInt64.
  g_vfs.iVersion = 2;
  g_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_base->szOsFile;
  g_vfs.mxPathname = g_base->mxPathname;
  g_vfs.zName = "qarn-fault";
  g_vfs.xOpen = Open;
  g_vfs.xDelete = Delete;
  g_vfs.xAccess = Access;
  g_vfs.xFullPathname = FullPathname;
  g_vfs.xDlOpen = DlOpen;
  g_vfs.xDlError = DlError;
  g_vfs.xDlSym = DlSym;
  g_vfs.xDlClose = DlClose;
  g_vfs.xRandomness = Randomness;
  g_vfs.xSleep = Sleep;
  g_vfs.xCurrentTime = CurrentTime;
  g_vfs.xGetLastError = GetLastError;
  g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
}

void ArmKill(uint64_t k) {
  g_seen = 0;
  g_fired = false;
  g_target = k;
  // Stored last: Point reads g_arm first, so a thread that sees the change from kNone also sees
  // the new target and the zeroed count.
  g_arm = kKill;
}
void ArmFail(uint64_t k, int code, bool persistent) {
  g_seen = 0;
  g_fired = false;
  g_target = k;
  g_code = code;
  g_persistent = persistent;
  g_arm = kFail;
}
void Disarm() { g_arm = kNone; }
// Counts only operations eligible for the armed fault, and keeps its value after Disarm until the
// next arming.
uint64_t IoPointsSinceArm() { return g_seen.load(); }
// Set by injected failures only, since a kill leaves no process to ask.
bool FaultFired() { return g_fired.load(); }

}  // namespace qarn::harness
