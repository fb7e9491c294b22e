#include "platform/wab/wal_check.h"

#if defined(_WIN32)
#include "platform/wab/windows_posix.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace qarn::wab {
namespace {

constexpr size_t kWalHeader = 32;
constexpr size_t kFrameHeader = 24;
constexpr uint32_t kWalMagic = 0x377f0682;  // the low bit: checksums of big-endian words
constexpr uint32_t kWalVersion = 3007000;
constexpr int64_t kMaxSeq = int64_t{1} << 53;
constexpr uint64_t kNeverWrittenBytes = 65536;  // the lock page, at most this large

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }
void PutBe64(std::string& s, uint64_t v) {
  for (int i = 7; i >= 0; --i) s.push_back(char(uint8_t(v >> (8 * i))));
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// n bytes at off; false at the end of the file (err 0) or on a failure (err its errno).
bool ReadAt(int fd, void* buf, size_t n, uint64_t off, int* err) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const ssize_t r = pread(fd, p, n, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *err = r < 0 ? errno : 0;
      return false;
    }
    p += r;
    off += uint64_t(r);
    n -= size_t(r);
  }
  return true;
}

// SQLite's WAL checksum: pairs of 32-bit words in the byte order the -wal's magic names.
struct Checksum {
  uint32_t s1 = 0, s2 = 0;
  void Add(const uint8_t* p, size_t n, bool big_endian) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint32_t a, b;
      if (big_endian) {
        a = Be32(p + i);
        b = Be32(p + i + 4);
      } else {
        std::memcpy(&a, p + i, 4);
        std::memcpy(&b, p + i + 4, 4);
        a = le32toh(a);
        b = le32toh(b);
      }
      s1 += a + s2;
      s2 += b + s1;
    }
  }
};

// The committed frames of a -wal, as SQLite's recovery counts them.
struct Frames {
  uint32_t page_size = 0;
  std::vector<uint64_t> offset;  // of each frame's page image
  std::vector<uint32_t> page;
  std::vector<uint32_t> txn;  // the transaction each frame belongs to, from 0
  size_t txns = 0;
  uint32_t db_pages = 0;  // the database's size after the last commit
};

enum class Parse { kFrames, kEmpty, kUnknownVersion, kError };

Parse ReadFrames(int fd, uint64_t size, Frames* out, int* err) {
  uint8_t h[kWalHeader];
  if (size < kWalHeader || !ReadAt(fd, h, sizeof h, 0, err))
    return *err ? Parse::kError : Parse::kEmpty;
  const uint32_t magic = Be32(h);
  const uint32_t page_size = Be32(h + 8);
  if ((magic & ~1u) != kWalMagic || page_size < 512 || page_size > 65536 ||
      (page_size & (page_size - 1)) != 0)
    return Parse::kEmpty;  // SQLite reads such a -wal as holding nothing
  const bool big = (magic & 1) != 0;
  Checksum sum;
  sum.Add(h, 24, big);
  if (sum.s1 != Be32(h + 24) || sum.s2 != Be32(h + 28)) return Parse::kEmpty;
  if (Be32(h + 4) != kWalVersion) return Parse::kUnknownVersion;
  out->page_size = page_size;
  const size_t frame = kFrameHeader + page_size;
  std::vector<uint8_t> buf(frame);
  size_t committed = 0;
  uint32_t txn = 0;
  for (uint64_t off = kWalHeader; off + frame <= size; off += frame) {
    if (!ReadAt(fd, buf.data(), frame, off, err)) {
      if (*err) return Parse::kError;
      break;
    }
    const uint8_t* f = buf.data();
    if (std::memcmp(f + 8, h + 16, 8) != 0 || Be32(f) == 0) break;
    sum.Add(f, 8, big);
    sum.Add(f + kFrameHeader, page_size, big);
    if (sum.s1 != Be32(f + 16) || sum.s2 != Be32(f + 20)) break;
    out->offset.push_back(off + kFrameHeader);
    out->page.push_back(Be32(f));
    out->txn.push_back(txn);
    if (Be32(f + 4) != 0) {  // a commit
      committed = out->offset.size();
      out->db_pages = Be32(f + 4);
      ++txn;
    }
  }
  out->offset.resize(committed);
  out->page.resize(committed);
  out->txn.resize(committed);
  out->txns = txn;
  return committed == 0 ? Parse::kEmpty : Parse::kFrames;
}

struct Stamp {
  int64_t seq = 0;
  int64_t base = 0;
};

// The newest stamp of `key` in a page image (seq 0 when there is none).
Stamp NewestStamp(const uint8_t* page, size_t size, const std::string& key) {
  Stamp best;
  const uint8_t* p = page;
  const uint8_t* end = page + size;
  while (size_t(end - p) >= kStampBytes) {
    const void* hit =
        memmem(p, size_t(end - p) - (kStampBytes - kStampKeyBytes), key.data(), kStampKeyBytes);
    if (hit == nullptr) break;
    const uint8_t* s = static_cast<const uint8_t*>(hit);
    const auto seq = int64_t(Be64(s + kStampKeyBytes));
    const auto base = int64_t(Be64(s + kStampKeyBytes + 8));
    if (seq > 0 && seq < kMaxSeq && base >= 0 && base < seq && seq > best.seq) best = {seq, base};
    p = s + 1;
  }
  return best;
}

WalVerdict Verdict(WalVerdict::Kind kind, std::string why, int err = 0) {
  WalVerdict v;
  v.kind = kind;
  v.why = std::move(why);
  v.err = err;
  return v;
}

}  // namespace

bool FindBookId(int book_fd, uint32_t page_size, std::string* id) {
  // The row's record as SQLite encodes it: a header of 3 bytes (its size, TEXT of 7 bytes,
  // BLOB of 16), then 'book_id' and the id.
  static constexpr char kRecord[] =
      "\x03\x1b\x2c"
      "book_id";
  constexpr size_t kRecordBytes = sizeof kRecord - 1;
  std::vector<uint8_t> page(page_size);
  int err = 0;
  if (!ReadAt(book_fd, page.data(), page_size, page_size, &err)) return false;
  const void* hit = memmem(page.data(), page_size - 16, kRecord, kRecordBytes);
  if (hit == nullptr) return false;
  id->assign(static_cast<const char*>(hit) + kRecordBytes, 16);
  return true;
}

std::string StampKey(const std::string& book_id) {
  static constexpr char kMix[kStampKeyBytes + 1] = "QWABSTMP";
  std::string key(kStampKeyBytes, '\0');
  for (size_t i = 0; i < kStampKeyBytes && book_id.size() >= 2 * kStampKeyBytes; ++i)
    key[i] = char(book_id[i] ^ book_id[i + kStampKeyBytes] ^ kMix[i]);
  return key;
}

std::string MakeStamp(const std::string& key, int64_t seq, int64_t base) {
  std::string s = key;
  PutBe64(s, uint64_t(seq));
  PutBe64(s, uint64_t(base));
  return s;
}

WalVerdict InspectLeftoverWal(int book_fd, const std::string& wal_path, uint32_t page_size,
                              uint32_t version, const std::function<bool(std::string*)>& key_of) {
  const std::string name = "'" + BaseName(wal_path) + "'";
  const int fd = open(wal_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return Verdict(WalVerdict::kBadFile, name + " is a symbolic link");
    return Verdict(WalVerdict::kReadError, name + " cannot be read", errno);
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return Verdict(WalVerdict::kReadError, name + " cannot be read", errno);
  if (!S_ISREG(st.st_mode)) return Verdict(WalVerdict::kBadFile, name + " is not a regular file");

  Frames frames;
  int err = 0;
  switch (ReadFrames(fd, uint64_t(st.st_size), &frames, &err)) {
    case Parse::kEmpty: return {};
    case Parse::kError: return Verdict(WalVerdict::kReadError, name + " cannot be read", err);
    case Parse::kUnknownVersion:
      return Verdict(WalVerdict::kForeign, name + " is not a write-ahead log this library reads");
    case Parse::kFrames: break;
  }
  if (frames.page_size != page_size) {
    return Verdict(WalVerdict::kForeign, name + " holds pages of " +
                                             std::to_string(frames.page_size) +
                                             " bytes, the book's are " + std::to_string(page_size) +
                                             ": it belongs to another file");
  }

  struct stat book;
  if (fstat(book_fd, &book) != 0)
    return Verdict(WalVerdict::kReadError, "the book cannot be read", errno);
  // A last commit making the book larger than the file and every committed frame could (with
  // the 64 KiB of the page SQLite never writes) is SQLite's test of a damaged -wal when it
  // checkpoints: applied, the -wal would never be folded into the file, and only grow.
  const uint64_t can_make =
      uint64_t(book.st_size) + kNeverWrittenBytes + uint64_t(frames.page.size()) * page_size;
  if (uint64_t(frames.db_pages) * page_size > can_make) {
    return Verdict(WalVerdict::kDamaged,
                   name + " is damaged: its last change makes the book " +
                       std::to_string(frames.db_pages) +
                       " pages long, more than the book file and the -wal hold");
  }

  // What applying it would change: for each page the image of its last committed frame, and
  // the database's size after the last commit. A transaction none of whose images survive
  // or differ from the file changes nothing, whatever its origin.
  const uint64_t book_pages = uint64_t(book.st_size) / page_size;
  std::unordered_map<uint32_t, size_t> last;
  for (size_t i = 0; i < frames.page.size(); ++i) last[frames.page[i]] = i;
  std::vector<bool> changes(frames.txns, false);
  if (frames.db_pages != book_pages) changes.back() = true;
  std::vector<uint8_t> image(page_size), stored(page_size);
  for (const auto& [page, i] : last) {
    if (changes[frames.txn[i]]) continue;
    if (page > book_pages) {
      changes[frames.txn[i]] = true;
      continue;
    }
    if (!ReadAt(fd, image.data(), page_size, frames.offset[i], &err) ||
        !ReadAt(book_fd, stored.data(), page_size, uint64_t(page - 1) * page_size, &err)) {
      if (err) return Verdict(WalVerdict::kReadError, name + " or the book cannot be read", err);
      changes[frames.txn[i]] = true;  // the book ends before it: it changes the book
      continue;
    }
    if (image != stored) changes[frames.txn[i]] = true;
  }
  if (std::find(changes.begin(), changes.end(), true) == changes.end()) return {};

  std::string key;
  if (!key_of(&key)) return Verdict(WalVerdict::kNoKey, "the book's own identity cannot be read");

  // Each commit of this library stamps its change-log rows, so the newest stamp among a
  // transaction's pages names the commit (its last seq) and the state it followed (its base).
  std::vector<Stamp> stamps(frames.txns);
  for (size_t i = 0; i < frames.page.size(); ++i) {
    if (!ReadAt(fd, image.data(), page_size, frames.offset[i], &err))
      return Verdict(WalVerdict::kReadError, name + " cannot be read", err);
    const Stamp s = NewestStamp(image.data(), page_size, key);
    if (s.seq > stamps[frames.txn[i]].seq) stamps[frames.txn[i]] = s;
  }
  size_t first = frames.txns;
  for (size_t t = 0; t < frames.txns; ++t) {
    if (stamps[t].seq == 0) {
      // An unstamped transaction is an old library's commit (before the book's migration),
      // so it can only come ahead of every stamped one in the same log.
      if (first != frames.txns) {
        return Verdict(WalVerdict::kForeign, name + " holds changes that are not this book's");
      }
      continue;
    }
    if (first == frames.txns) {
      first = t;
    } else if (stamps[t].base != stamps[t - 1].seq) {
      return Verdict(WalVerdict::kForeign,
                     name + " holds changes of this book that do not follow one another");
    }
  }
  if (first == frames.txns) {
    // No stamp of this book at all: another book's, unless the book is an old one, whose
    // commits carried none (its -wal is applied as before: nothing can tell).
    if (version < 2) return Verdict(WalVerdict::kApply, "");
    return Verdict(WalVerdict::kForeign, name + " holds changes of another book or file");
  }

  // The moment: the file must hold a state this -wal continues, from the state its first
  // stamped commit followed up to its last commit (a checkpoint may have copied part of it).
  int64_t in_file = 0;
  constexpr size_t kChunkPages = 64;
  std::vector<uint8_t> chunk(kChunkPages * page_size);
  for (uint64_t p = 0; p < book_pages; p += kChunkPages) {
    const size_t n = size_t(std::min<uint64_t>(kChunkPages, book_pages - p));
    if (!ReadAt(book_fd, chunk.data(), n * page_size, p * page_size, &err)) {
      if (err) return Verdict(WalVerdict::kReadError, "the book cannot be read", err);
      break;
    }
    for (size_t k = 0; k < n; ++k)
      in_file = std::max(in_file, NewestStamp(chunk.data() + k * page_size, page_size, key).seq);
  }
  const Stamp& oldest = stamps[first];
  const Stamp& newest = stamps[frames.txns - 1];
  if (in_file > 0 && in_file < oldest.base) {
    return Verdict(WalVerdict::kOtherMoment,
                   name +
                       " holds changes of this book that follow a later state than the book "
                       "file holds (was an older copy of the book put back?)");
  }
  if (in_file > newest.seq) {
    return Verdict(WalVerdict::kOtherMoment,
                   name +
                       " holds changes of this book older than the book file (was an older "
                       "-wal put back?)");
  }
  return Verdict(WalVerdict::kApply, "");
}

}  // namespace qarn::wab
