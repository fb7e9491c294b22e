/*
 * Turns a record's identifier into a UUID text and, for identifiers in the library's own layout,
 * back again. RecordUid either mixes the book id with the row, which can be undone, or hashes the
 * bytes, which cannot. RecordIdOfUid undoes the mix with the book id of a sample entry, so a
 * change to one direction needs the same change in the other, and UIDs already exported depend on
 * both.
 */
#include "tools/qarnbook/record_uid.h"

#include <cstdint>
#include <cstring>

namespace qarnbook {

namespace {

// The library's identifiers: 4 zero flag bytes, "QWAB", version 1, the kind, the 16-byte book
// id, the row as u64 little-endian.
constexpr ULONG kIdSize = 34;
constexpr size_t kBookAt = 10;
constexpr size_t kRowAt = 26;
constexpr BYTE kMailUser = 2;

// The kind byte at index 9 is not compared, so an entry of another kind can also serve as the
// sample.
bool OurForm(const _PB_ENTRY_ID& id) {
  static constexpr BYTE kHead[] = {0, 0, 0, 0, 'Q', 'W', 'A', 'B', 1};
  return id.cb == kIdSize && std::memcmp(id.ab, kHead, sizeof kHead) == 0;
}

std::string Format(const BYTE (&u)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "urn:uuid:";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[u[i] >> 4]);
    text.push_back(kHex[u[i] & 15]);
  }
  return text;
}

bool Parse(const std::string& uid, BYTE (&u)[16]) {
  std::string text = uid;
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (text.rfind("urn:uuid:", 0) == 0) text.erase(0, 9);
  if (text.size() != 36) return false;
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      continue;
    }
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    // The high digit comes first: '4' stores 0x40, then 'a' makes it 0x4a. Four dashes out of 36
    // characters leave 32 digits, so n / 2 stays below 16.
    u[n / 2] = static_cast<BYTE>(n % 2 == 0 ? digit << 4 : u[n / 2] | digit);
    ++n;
  }
  return true;
}

void MarkVersion8(BYTE (&u)[16]) {
  u[6] = static_cast<BYTE>((u[6] & 0x0F) | 0x80);
  u[8] = static_cast<BYTE>((u[8] & 0x3F) | 0x80);
}

}  // namespace

std::string RecordUid(const _PB_ENTRY_ID& id) {
  BYTE u[16] = {};
  if (OurForm(id)) {
    // The first half is the book's, the second the book's mixed with the row (big-endian, so
    // that the variant bits fall on the row's top bits, always zero).
    std::memcpy(u, id.ab + kBookAt, 16);
    // Row 5 has its 5 at kRowAt, the lowest byte, so only u[15] changes.
    for (int i = 0; i < 8; ++i) u[8 + i] ^= id.ab[kRowAt + 7 - i];
  } else {
    uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    for (ULONG i = 0; i < id.cb && i < sizeof id.ab; ++i) {
      a = (a ^ id.ab[i]) * 0x100000001b3ull;
      b = (b ^ id.ab[i]) * 0x100000001b3ull + (b >> 31);
    }
    for (int i = 0; i < 8; ++i) {
      u[i] = static_cast<BYTE>(a >> (8 * i));
      u[8 + i] = static_cast<BYTE>(b >> (8 * i));
    }
  }
  MarkVersion8(u);
  return Format(u);
}

bool RecordIdOfUid(const std::string& uid, const _PB_ENTRY_ID& sample, _PB_ENTRY_ID* id) {
  *id = _PB_ENTRY_ID{};
  BYTE u[16];
  if (!OurForm(sample) || !Parse(uid, u)) return false;
  BYTE expected[16];
  std::memcpy(expected, sample.ab + kBookAt, 16);
  MarkVersion8(expected);
  if (std::memcmp(u, expected, 8) != 0 || (u[8] & 0xC0) != 0x80) return false;
  BYTE row[8];
  for (int i = 0; i < 8; ++i) row[i] = static_cast<BYTE>(u[8 + i] ^ sample.ab[kBookAt + 8 + i]);
  // MarkVersion8 overwrote these two bits, so they hold no row data; rows below 2^62 come back
  // exactly.
  row[0] &= 0x3F;
  _PB_ENTRY_ID found{};
  found.cb = kIdSize;
  std::memcpy(found.ab, sample.ab, kBookAt);
  // The UID does not carry the kind, and the sample's may differ.
  found.ab[9] = kMailUser;
  std::memcpy(found.ab + kBookAt, sample.ab + kBookAt, 16);
  for (int i = 0; i < 8; ++i) found.ab[kRowAt + i] = row[7 - i];
  *id = found;
  return true;
}

}  // namespace qarnbook
