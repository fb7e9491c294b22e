/*
 * Reads and rewrites a -wal held whole in a string. ReadWalCommitted follows the header and the
 * frames as a recovery does and keeps what a commit covers; RechainWal makes an edited file
 * consistent again. Both run one checksum that starts at zero over the header's first 24 bytes and
 * is carried from frame to frame, so an edit in one frame spoils its own stored sum and those
 * after it. The byte accessors check no bounds: callers compare sizes first.
 */
#include "tests/support/harness/wal_file.h"

namespace qarn::harness {
namespace {

constexpr uint32_t kWalMagic = 0x377f0682;  // | 1: checksums of big-endian words

uint32_t Le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
         uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

// SQLite's -wal checksum of [at, at + n), continuing `sum`: 32-bit words taken in pairs.
void WalSum(const std::string& s, size_t at, size_t n, bool big_endian, uint32_t sum[2]) {
  // The order counts: sum[1] takes in the sum[0] just updated. A tail under 8 bytes is left out;
  // callers pass 24, 8 or a page size.
  for (size_t i = at; i + 8 <= at + n; i += 8) {
    const uint32_t a = big_endian ? WalBe32(s, i) : Le32(s, i);
    const uint32_t b = big_endian ? WalBe32(s, i + 4) : Le32(s, i + 4);
    sum[0] += a + sum[1];
    sum[1] += b + sum[0];
  }
}

bool BigEndianSums(const std::string& wal) { return (WalBe32(wal, 0) & 1) != 0; }

}  // namespace

bool IsWalPageSize(uint32_t n) { return n >= 512 && n <= 65536 && (n & (n - 1)) == 0; }

uint32_t WalBe32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
         uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
}

void PutWalBe32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + size_t(i)] = char(uint8_t(v >> (24 - 8 * i)));
}

std::optional<WalCommitted> ReadWalCommitted(const std::string& w) {
  WalCommitted out;
  if (w.size() < kWalHeaderBytes) return out;
  const uint32_t page_size = WalBe32(w, 8);
  if ((WalBe32(w, 0) & ~1u) != kWalMagic || !IsWalPageSize(page_size)) return out;
  const bool big = BigEndianSums(w);
  uint32_t sum[2] = {0, 0};
  WalSum(w, 0, 24, big, sum);
  if (sum[0] != WalBe32(w, 24) || sum[1] != WalBe32(w, 28)) return out;
  if (WalBe32(w, 4) != kWalVersion) return std::nullopt;
  out.page_size = page_size;
  const size_t frame = kWalFrameHeaderBytes + page_size;
  size_t last_commit = 0;
  for (size_t off = kWalHeaderBytes; off + frame <= w.size(); off += frame) {
    // Stale frames from before a reset carry other salts than header bytes 16 to 23, and page
    // number 0 is no page. Either ends the walk.
    if (w.compare(off + 8, 8, w, 16, 8) != 0 || WalBe32(w, off) == 0) break;
    WalSum(w, off, 8, big, sum);
    WalSum(w, off + kWalFrameHeaderBytes, page_size, big, sum);
    if (sum[0] != WalBe32(w, off + 16) || sum[1] != WalBe32(w, off + 20)) break;
    out.frames.push_back(off);
    if (WalBe32(w, off + 4) != 0) {
      ++out.commits;
      out.db_pages = WalBe32(w, off + 4);
      last_commit = out.frames.size();
    }
  }
  // With commits at frames 2 and 5 of 7, last_commit is 5 and the two uncommitted frames go.
  out.frames.resize(last_commit);
  return out;
}

void RechainWal(std::string* w, uint32_t page_size) {
  if (w->size() < kWalHeaderBytes) return;
  const bool big = BigEndianSums(*w);
  uint32_t sum[2] = {0, 0};
  WalSum(*w, 0, 24, big, sum);
  PutWalBe32(w, 24, sum[0]);
  PutWalBe32(w, 28, sum[1]);
  const size_t frame = kWalFrameHeaderBytes + page_size;
  for (size_t off = kWalHeaderBytes; off + frame <= w->size(); off += frame) {
    w->replace(off + 8, 8, *w, 16, 8);
    WalSum(*w, off, 8, big, sum);
    WalSum(*w, off + kWalFrameHeaderBytes, page_size, big, sum);
    PutWalBe32(w, off + 16, sum[0]);
    PutWalBe32(w, off + 20, sum[1]);
  }
}

}  // namespace qarn::harness
