/*
 * Counts a book's mail users per span of rows and keeps the rows of its lists, then turns that
 * state into a checksummed byte string and back. Apply checks one change record against next_row
 * and the counts, and passes a creation on to Add, which does the counting without a check of its
 * own. Neither of them moves seq, so whoever feeds the records has to set it before encoding.
 * DecodePositions rebuilds the state from what EncodePositions wrote and refuses bytes that break
 * the order or the ranges Apply relies on.
 */
#include "platform/wab/positions.h"

#include <algorithm>
#include <cstring>

#include "platform/wab/book.h"
#include "platform/wab/props.h"
#include "platform/wab/wal_check.h"

namespace qarn::wab {

bool Positions::Apply(const ChangeRecord& change) {
  if (change.event != fnevObjectCreated && change.event != fnevObjectDeleted) return true;
  const int64_t row = change.row;
  const bool is_list = change.kind == Kind::kDistList;
  if (change.event == fnevObjectCreated) {
    // Rows are given out in increasing order and never again.
    if (row < next_row) return false;
    Add(row, is_list);
    return true;
  }
  if (row >= next_row) return false;
  if (is_list) {
    auto it = std::lower_bound(lists.begin(), lists.end(), row);
    if (it == lists.end() || *it != row) return false;
    lists.erase(it);
    return true;
  }
  // Mail users are kept only as a count per span, so this proves that the span has some left, not
  // that this very row was counted.
  const int64_t span = SpanOf(row);
  // A stored count is at least 1, so (span, 0) sorts just before the span's own pair: row 300
  // gives (2, 0), which finds (2, 5) if it is there.
  auto it = std::lower_bound(mail_users.begin(), mail_users.end(), std::pair(span, uint32_t{0}));
  if (it == mail_users.end() || it->first != span) return false;
  // An entry at zero must go, as DecodePositions refuses a count of 0.
  if (--it->second == 0) mail_users.erase(it);
  return true;
}

void Positions::Add(int64_t row, bool is_list) {
  next_row = std::max(next_row, row + 1);
  if (is_list) {
    lists.insert(std::upper_bound(lists.begin(), lists.end(), row), row);
    return;
  }
  const int64_t span = SpanOf(row);
  auto it = std::lower_bound(mail_users.begin(), mail_users.end(), std::pair(span, uint32_t{0}));
  if (it != mail_users.end() && it->first == span) ++it->second;
  else mail_users.insert(it, {span, 1});
}

namespace {

// Little-endian throughout, as the encoded entry.
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderBytes = 4 + kStampKeyBytes + 8 + 8;

void PutU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}
void PutU64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(char(v >> (8 * i)));
}
uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Each span and each list row as its distance from the one before (from 0 for the first).
bool PutDelta(std::string& s, int64_t value, int64_t* previous) {
  const int64_t delta = value - *previous;
  if (delta < 0 || delta > int64_t(UINT32_MAX)) return false;
  PutU32(s, uint32_t(delta));
  *previous = value;
  return true;
}

// The book's mark in the state: its stamp key with every bit inverted. Never the key itself,
// which the -wal check reads, wherever it finds it, as a commit's stamp with the two numbers
// after it (here seq and next_row, little-endian, could pass for one).
std::string PositionsMark(const std::string& stamp_key) {
  std::string mark(kStampKeyBytes, '\0');
  for (size_t i = 0; i < kStampKeyBytes && i < stamp_key.size(); ++i)
    mark[i] = char(~uint8_t(stamp_key[i]));
  return mark;
}

}  // namespace

std::string EncodePositions(const Positions& positions, const std::string& stamp_key) {
  std::string s;
  s.reserve(kHeaderBytes + 8 + positions.mail_users.size() * 6 + positions.lists.size() * 4 + 4);
  s.push_back(char(kVersion));
  s.push_back(char(kSpanShift));
  s.append(2, '\0');
  s += PositionsMark(stamp_key);
  PutU64(s, uint64_t(positions.seq));
  PutU64(s, uint64_t(positions.next_row));
  PutU32(s, uint32_t(positions.mail_users.size()));
  int64_t previous = 0;
  for (const auto& [span, count] : positions.mail_users) {
    // An empty result reports a distance that would not fit in 32 bits; a finished encoding has at
    // least its header.
    if (!PutDelta(s, span, &previous)) return {};
    s.push_back(char(count));
    s.push_back(char(count >> 8));
  }
  PutU32(s, uint32_t(positions.lists.size()));
  previous = 0;
  for (int64_t row : positions.lists)
    if (!PutDelta(s, row, &previous)) return {};
  PutU32(s, Crc32(s.data(), s.size()));
  return s;
}

bool DecodePositions(const void* data, size_t size, const std::string& stamp_key,
                     Positions* out) {
  const auto* p = static_cast<const uint8_t*>(data);
  // The least encoding is the header, two counts of 4 bytes and the checksum, hence 12 past the
  // header.
  if (p == nullptr || size < kHeaderBytes + 12 || stamp_key.size() != kStampKeyBytes) return false;
  if (Crc32(p, size - 4) != GetU32(p + size - 4)) return false;
  if (p[0] != kVersion || p[1] != kSpanShift || p[2] != 0 || p[3] != 0) return false;
  if (std::memcmp(p + 4, PositionsMark(stamp_key).data(), kStampKeyBytes) != 0) return false;
  Positions v;
  v.seq = int64_t(GetU64(p + 4 + kStampKeyBytes));
  v.next_row = int64_t(GetU64(p + 12 + kStampKeyBytes));
  if (v.seq < 0 || v.next_row < 1) return false;
  const uint8_t* at = p + kHeaderBytes;
  const uint8_t* end = p + size - 4;
  const uint64_t spans = GetU32(at);
  at += 4;
  // The product is made in 64 bits, so a count near 2^32 cannot wrap and pass; the loop below then
  // needs no length check per entry.
  if (uint64_t(end - at) < spans * 6) return false;
  int64_t span = 0;
  for (uint64_t i = 0; i < spans; ++i, at += 6) {
    const uint32_t delta = GetU32(at);
    const uint32_t count = uint32_t(at[4]) | uint32_t(at[5]) << 8;
    // Only the first span may have distance 0, since span 0 is real; a later 0 would repeat a
    // span.
    if ((i > 0 && delta == 0) || count == 0 || count > kSpanRows) return false;
    span += delta;
    v.mail_users.emplace_back(span, count);
  }
  if (end - at < 4) return false;
  const uint64_t lists = GetU32(at);
  at += 4;
  if (uint64_t(end - at) != lists * 4) return false;
  int64_t row = 0;
  for (uint64_t i = 0; i < lists; ++i, at += 4) {
    const uint32_t delta = GetU32(at);
    if (delta == 0) return false;  // rows from 1, each past the one before
    row += delta;
    v.lists.push_back(row);
  }
  // Every row counted lies below next_row, and no span holds more rows than it has numbers.
  if (!v.lists.empty() && v.lists.back() >= v.next_row) return false;
  // A next_row of 130 makes 129 the highest row, so span 1 is the last that may have a count.
  if (!v.mail_users.empty() && v.mail_users.back().first > SpanOf(v.next_row - 1)) return false;
  auto list = v.lists.begin();
  // Both sequences ascend, so list only moves forward. Lists alone cannot overfill a span, their
  // rows being distinct, so just the spans with mail users are checked. Span 0 has no row 0 and
  // takes at most 127.
  for (const auto& [s, count] : v.mail_users) {
    while (list != v.lists.end() && SpanOf(*list) < s) ++list;
    uint32_t in_span = 0;
    for (auto l = list; l != v.lists.end() && SpanOf(*l) == s; ++l) ++in_span;
    if (count + in_span > kSpanRows || (s == 0 && count + in_span >= kSpanRows)) return false;
  }
  *out = std::move(v);
  return true;
}

}  // namespace qarn::wab
