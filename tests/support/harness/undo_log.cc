/*
 * Rolls files back to their last logged sync by replaying undo logs backwards. ReadUndo loads the
 * records that vfs_shim.cc appended, and UndoFile skips those up to the last sync or deletion,
 * then reverses the rest, either completely or as a random part. UndoUnsynced applies this to the
 * book, its -wal and its -journal, each with a log of its own.
 */
#include "tests/support/harness/undo_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace qarn::harness {

namespace {

struct Rec {
  char kind;
  int64_t off, len, size;
  std::string old;
};

std::vector<Rec> ReadUndo(const std::string& path) {
  std::vector<Rec> recs;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return recs;
  for (;;) {
    Rec r;
    int64_t head[4];
    // A record cut short, as when the process died while appending it, ends the reading; the whole
    // records before it still count.
    if (std::fread(&r.kind, 1, 1, f) != 1 || std::fread(head, sizeof head, 1, f) != 1) break;
    r.off = head[0];
    r.len = head[1];
    r.size = head[2];
    r.old.resize(static_cast<size_t>(head[3]));
    if (head[3] > 0 && std::fread(r.old.data(), 1, r.old.size(), f) != r.old.size()) break;
    recs.push_back(std::move(r));
  }
  std::fclose(f);
  return recs;
}

size_t UndoFile(const std::string& file, std::mt19937_64* rng) {
  const std::string log = file + ".undo";
  std::vector<Rec> recs = ReadUndo(log);
  unlink(log.c_str());
  // Index after the last 'S' or 'X': with records W S W W it is 2, so only the last two writes are
  // candidates.
  size_t first = 0;
  for (size_t i = 0; i < recs.size(); ++i)
    if (recs[i].kind == 'S' || recs[i].kind == 'X') first = i + 1;
  if (first >= recs.size()) return 0;
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  const int64_t synced_size = recs[first].size;
  int64_t kept_end = 0;
  size_t undone = 0;
  // Newest first, so the oldest saved bytes land last: a page that went a, b, c is set to b, then
  // to a.
  for (size_t i = recs.size(); i-- > first;) {
    const Rec& r = recs[i];
    const bool undo = rng == nullptr || r.kind == 'T' || (*rng)() % 2 == 0;
    if (!undo) {
      if (r.kind == 'W') kept_end = std::max(kept_end, r.off + r.len);
      continue;
    }
    ++undone;
    if (r.kind == 'W') {
      if (!r.old.empty()) (void)!pwrite(fd, r.old.data(), r.old.size(), r.off);
      if (rng == nullptr) {
        (void)!ftruncate(fd, r.size);
      } else if (r.off + r.len > r.size) {
        // Bytes this write appended: back to zeros, as never written.
        const int64_t from = std::max(r.off, r.size);
        std::string zeros(static_cast<size_t>(r.off + r.len - from), '\0');
        (void)!pwrite(fd, zeros.data(), zeros.size(), from);
      }
    } else if (r.kind == 'T') {
      (void)!ftruncate(fd, r.size);
      if (!r.old.empty()) (void)!pwrite(fd, r.old.data(), r.old.size(), r.off);
    }
  }
  if (rng != nullptr) {
    struct stat st{};
    // With a synced size of 4096 and appends of 4096 bytes at 4096 and 8192, keeping only the
    // first gives 8192 and cuts the zeroed tail.
    const int64_t end = std::max(synced_size, kept_end);
    if (fstat(fd, &st) == 0 && st.st_size > end) (void)!ftruncate(fd, end);
  }
  close(fd);
  return undone;
}

}  // namespace

size_t UndoUnsynced(const std::string& book, std::mt19937_64* rng) {
  size_t n = UndoFile(book, rng) + UndoFile(book + "-wal", rng) + UndoFile(book + "-journal", rng);
  unlink((book + "-shm").c_str());
  return n;
}

}  // namespace qarn::harness
