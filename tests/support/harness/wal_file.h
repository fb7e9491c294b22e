#pragma once
// A -wal file's bytes as SQLite's recovery reads them, for the tests and fuzz targets that
// plant edited leftovers beside a book: the committed frames, and the checksum chain written
// again after an edit, so that SQLite takes the edited frames as its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarn::harness {

inline constexpr size_t kWalHeaderBytes = 32;
inline constexpr size_t kWalFrameHeaderBytes = 24;  // then the page image
inline constexpr uint32_t kWalVersion = 3007000;

// A power of two from 512 to 65536, as a -wal's header must name.
bool IsWalPageSize(uint32_t n);
uint32_t WalBe32(const std::string& bytes, size_t at);
void PutWalBe32(std::string* bytes, size_t at, uint32_t value);

// What recovery applies: the frames while the salts match the header and the checksum chain
// holds, up to the last commit frame.
struct WalCommitted {
  uint32_t page_size = 0;      // 0: a header SQLite reads as no -wal at all
  std::vector<size_t> frames;  // offset of each frame's header
  size_t commits = 0;
  uint32_t db_pages = 0;       // the book's size in pages after the last commit
};
// nullopt when SQLite would not open the -wal at all (a valid header of another version).
std::optional<WalCommitted> ReadWalCommitted(const std::string& wal);

// The header's checksum written again, then each whole frame of `page_size` bytes given the
// header's salts and its checksum in the chain; bytes past the last whole frame stay as they are.
void RechainWal(std::string* wal, uint32_t page_size);

}  // namespace qarn::harness
