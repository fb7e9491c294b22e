// The library's value layer on its own: the checksum against its bitwise definition, values
// kept in place or on the heap, and the entry encoding around those boundaries.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/wab/props.h"

namespace qarn::wab {
namespace {

uint32_t BitwiseCrc32(const uint8_t* p, size_t n, uint32_t crc) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

TEST(WabCrc32, AgreesWithTheDefinitionAtEveryLengthAlignmentAndStart) {
  std::mt19937 rng(11);
  std::vector<uint8_t> bytes(1300);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);  // the check value of CRC-32
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n = 0; n + offset <= 1200; ++n) {
      const uint32_t start = n % 3 == 0 ? 0 : static_cast<uint32_t>(rng());
      ASSERT_EQ(Crc32(bytes.data() + offset, n, start),
                BitwiseCrc32(bytes.data() + offset, n, start))
          << "offset " << offset << ", " << n << " bytes";
    }
  }
  // Chained over two parts, as over the whole.
  EXPECT_EQ(Crc32(bytes.data() + 700, 600, Crc32(bytes.data(), 700)), Crc32(bytes.data(), 1300));
}

TEST(WabBytes, KeepValuesAcrossTheInlineBoundary) {
  for (size_t n : {size_t{0}, size_t{1}, Bytes::kInline - 1, Bytes::kInline, Bytes::kInline + 1,
                   size_t{4096}}) {
    const std::string text(n, 'a');
    std::string other(n + 7, 'b');
    Bytes b;
    b.assign(text.data(), text.size());
    EXPECT_EQ(b.view(), text);
    Bytes copy = b;
    Bytes moved = std::move(copy);
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(copy.empty());
    Bytes& same = moved;
    moved = same;  // self-assignment keeps the value
    EXPECT_EQ(moved.view(), text);
    moved.assign(other.data(), other.size());  // grow
    EXPECT_EQ(moved.view(), other);
    moved.assign(text.data(), text.size());  // shrink, maybe back in place
    EXPECT_EQ(moved.view(), text);
    moved.assign(moved.data() + (n > 0 ? 1 : 0), n > 0 ? n - 1 : 0);  // from its own bytes
    EXPECT_EQ(moved.view(), text.substr(0, n > 0 ? n - 1 : 0));
    b = std::move(moved);
    EXPECT_EQ(b.str(), text.substr(0, n > 0 ? n - 1 : 0));
  }
}

TEST(WabEncoding, RoundTripsValuesAroundTheInlineBoundaryAndRefusesZeroBytes) {
  Props props;
  ULONG id = 0x3001;
  for (size_t n : {size_t{0}, size_t{7}, size_t{8}, size_t{9}, Bytes::kInline,
                   Bytes::kInline + 1, size_t{64}, size_t{65}, size_t{300}}) {
    Prop p;
    p.tag = PROP_TAG(PT_STRING8, id++);
    const std::string text(n, 'x');
    p.bytes.assign(text.data(), text.size());
    props.push_back(p);
  }
  const std::string blob = Encode(props);
  Props back;
  ASSERT_TRUE(Decode(blob.data(), blob.size(), &back));
  ASSERT_EQ(back.size(), props.size());
  for (size_t i = 0; i < props.size(); ++i) {
    EXPECT_EQ(back[i].tag, props[i].tag);
    EXPECT_EQ(back[i].bytes.view(), props[i].bytes.view());
  }
  // A zero byte anywhere in a stored string (word or tail, short or long) is damage.
  for (size_t n : {size_t{9}, size_t{40}, size_t{65}, size_t{300}}) {
    for (size_t at : {size_t{0}, size_t{7}, size_t{8}, n - 1}) {
      Prop p;
      p.tag = PR_DISPLAY_NAME_A;
      std::string text(n, 'y');
      text[at] = '\0';
      p.bytes.assign(text.data(), text.size());
      const std::string bad = Encode(Props{p});
      EXPECT_FALSE(Decode(bad.data(), bad.size(), &back)) << n << " bytes, zero at " << at;
    }
  }
}

}  // namespace
}  // namespace qarn::wab
