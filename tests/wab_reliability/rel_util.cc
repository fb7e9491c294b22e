/*
 * Gives the reliability tests repeatable seeds, scratch storage, a helper process driven line by
 * line, and checks on a book's file. Helper starts the harness with pipes on its stdin and stdout
 * and buffers its output until a whole line is there. MakeBook() runs a script through a Helper
 * and feeds the answers to a model; VerifyBook() later opens the book in this process, compares it
 * with such a model and has SQLite check the file. The parts that need processes, mounts or POSIX
 * calls are not built on Windows.
 */
#include "tests/wab_reliability/rel_util.h"

#include <sqlite3.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#ifndef QARN_HARNESS_PATH
// The name has no slash, and execv() does not search PATH, so this fallback is looked up in the
// current directory.
#define QARN_HARNESS_PATH "wab_harness"
#endif

namespace qarn::rel {

// Base 0 lets QARN_SEED be decimal, 0x hex or octal; an empty value counts as unset.
uint64_t TestSeed(const char* test) {
  uint64_t seed;
  const char* env = std::getenv("QARN_SEED");
  if (env != nullptr && *env != '\0') {
    seed = std::strtoull(env, nullptr, 0);
  } else {
    seed = std::random_device{}();
    // Mixes the process id into the low bits: a draw of 1 and pid 1234 give 1048576 ^ 1234 =
    // 1049810.
    seed = (seed << 20) ^ static_cast<uint64_t>(getpid());
  }
  std::printf("[ seed ] %s: QARN_SEED=%llu\n", test, static_cast<unsigned long long>(seed));
  // Flushed at once so that a later crash of the test cannot lose the seed needed to replay it.
  std::fflush(stdout);
  return seed;
}

// Unset or empty gives the fallback, but text that is not a number gives 0.
long EnvLong(const char* name, long fallback) {
  const char* env = std::getenv(name);
  return (env != nullptr && *env != '\0') ? std::strtol(env, nullptr, 0) : fallback;
}

bool Soak() { return EnvLong("QARN_SOAK", 0) != 0; }

// The helper process, tmpfs and the temporary folder are Linux's (rel_temp_windows.cc makes
// the folder there).
#if !defined(_WIN32)
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qarn-rel-XXXXXX";
  // mkdtemp() overwrites the XXXXXX in place and so needs a writable, terminated copy. If it
  // fails, path_ stays empty and the destructor removes nothing.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

SmallDisk::SmallDisk(const std::string& path, const char* size) : path_(path) {
  const std::string options = std::string("size=") + size;
  // A directory that already exists is accepted as the mount point.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error_ = std::strerror(errno);
  } else if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = std::strerror(errno);
  } else {
    mounted_ = true;
  }
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH unmounts even while files on the disk are still open; the directory itself stays.
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}

std::string HarnessPath() {
  const char* env = std::getenv("QARN_HARNESS");
  return (env != nullptr && *env != '\0') ? env : QARN_HARNESS_PATH;
}

Helper::Helper(uint64_t seed, const std::vector<std::string>& options,
               const std::vector<std::string>& prefix) {
  int to_child[2], from_child[2];
  // Close-on-exec shuts the four original ends in the helper, while the dup2() copies on 0 and 1
  // stay open. If a pipe fails, the fields keep -1, and Send() and ReadLine() return false.
  if (pipe2(to_child, O_CLOEXEC) != 0) return;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return;
  }
  std::vector<std::string> args = prefix;
  args.push_back(HarnessPath());
  args.push_back(std::to_string(seed));
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here on.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    execv(argv[0], argv.data());
    // Reached only when execv() fails; _exit() keeps the child from running the parent's exit
    // handlers or flushing its stdio buffers.
    _exit(127);
  }
  close(to_child[0]);
  // While the parent held this write end, reading out_ would never reach end of file.
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  // Applies to the whole process: writing to a dead helper now returns an error, which Send()
  // reports as false, instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
}

Helper::~Helper() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Helper::Send(const std::string& line) {
  if (in_ < 0) return false;
  std::string l = line + "\n";
  return write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

void Helper::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool Helper::ReadyToRead(int timeout_ms) {
  // Lines already buffered are invisible to poll(), so they are checked first. A positive poll()
  // may mean just part of a line, so ReadLine() can still wait.
  if (buffer_.find('\n') != std::string::npos || eof_) return true;
  pollfd p{out_, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

bool Helper::ReadLine(std::string* line, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    if (eof_ || out_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll() goes round again, and the deadline check above decides
    // when to give up.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      // The loop runs once more and then returns false; a last piece without a newline is not
      // handed out.
      eof_ = true;
      continue;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::string Helper::Expect(const std::string& what, std::vector<std::string>* others) {
  std::string line;
  while (ReadLine(&line)) {
    // For what = "sync", the line "R sync 00000000" loses 4 + 3 = 7 characters and gives
    // "00000000". An "E " line ends the wait as an error.
    if (line.rfind("R " + what + " ", 0) == 0) return line.substr(what.size() + 3);
    if (line.rfind("E ", 0) == 0) return "error: " + line;
    if (others) others->push_back(line);
  }
  return "no answer";
}

void Helper::Kill() {
  if (pid_ > 0) kill(pid_, SIGKILL);
}

int Helper::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  // Once reaped, the pid may be reused, so it is forgotten and neither Kill() nor the destructor
  // can signal it.
  pid_ = -1;
  return status;
}

#endif  // !_WIN32

std::string Integrity(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    result = std::string("open: ") + (db ? sqlite3_errmsg(db) : "?");
    // SQLite usually hands out a handle even when the open fails, so it is closed here too;
    // closing null does nothing.
    sqlite3_close(db);
    return result;
  }
  sqlite3_busy_timeout(db, 30000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
    result = std::string("prepare: ") + sqlite3_errmsg(db);
  } else {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (!result.empty()) result += "; ";
      const unsigned char* t = sqlite3_column_text(st, 0);
      result += t ? reinterpret_cast<const char*>(t) : "";
    }
    if (rc != SQLITE_DONE) result += std::string(" step: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return result;
}

long long LastChangeSeq(const std::string& path) {
  sqlite3* db = nullptr;
  long long seq = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 30000);
    sqlite3_stmt* st = nullptr;
    // An empty change log gives 0, which keeps it apart from the -1 for a file that cannot be
    // read.
    if (sqlite3_prepare_v2(db, "SELECT coalesce((SELECT max(seq) FROM changes), 0)", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      seq = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return seq;
}

std::string FileHash(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "missing";
  uint64_t h = 1469598103934665603ull;
  unsigned char buf[65536];
  size_t n;
  size_t total = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    total += n;
    for (size_t i = 0; i < n; ++i) {
      h ^= buf[i];
      h *= 1099511628211ull;
    }
  }
  std::fclose(f);
  // The length follows the hash, so two results match only when both agree.
  return harness::HashHex(h) + "/" + std::to_string(total);
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
#if defined(_WIN32)
  std::filesystem::remove(to, ec);  // overwrite_existing fails in mingw-w64's runtime
#endif
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

#if !defined(_WIN32)
void RemoveBook(const std::string& path) {
  // Most of these files need not exist, so failures of unlink() are ignored.
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".undo", "-wal.undo", "-journal.undo"})
    unlink((path + suffix).c_str());
}

bool MakeBook(const std::string& path, const std::vector<std::string>& script,
              harness::Model* model, uint64_t seed) {
  Helper h(seed);
  h.Send("open " + path);
  for (const auto& l : script) h.Send(l);
  h.Send("quit");
  h.CloseInput();
  std::string line;
  bool ok = true;
  while (h.ReadLine(&line)) {
    // The random mix may remove a member that is none (MAPI_E_NOT_FOUND); nothing else fails.
    if (line.rfind("E ", 0) == 0) ok = false;
    if (line.rfind("F ", 0) == 0 && line.find(" 8004010F") == std::string::npos) ok = false;
    if (line.rfind("R open ", 0) == 0 && line != "R open 00000000") ok = false;
    if (model) model->Feed(line);
  }
  // Results of Send() are not checked above, because a helper that died or never started shows
  // here: exec failure exits with 127, and a missing process gives -1, which is no normal exit.
  const int status = h.Wait();
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif  // !_WIN32

bool VerifyBook(const std::string& path, harness::Model* model,
                std::vector<std::string>* problems) {
  // The caller's list may already hold problems, so success means that it did not grow.
  const size_t before = problems->size();
  {
    // The block closes the book before Integrity() opens the file on its own connection.
    harness::Book book;
    const HRESULT hr = book.Open(path);
    if (FAILED(hr)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "the book does not open: %08X", static_cast<unsigned>(hr));
      problems->push_back(buf);
      return false;
    }
    harness::Snapshot snap = harness::Scan(book, model->Names());
    model->Check(snap, problems);
  }
  const std::string integrity = Integrity(path);
  if (integrity != "ok") problems->push_back("integrity_check: " + integrity);
  return problems->size() == before;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "  " + l + "\n";
  return s;
}

}  // namespace qarn::rel
