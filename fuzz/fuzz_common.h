#pragma once
// What the fuzz targets share: a check of a target's own invariants, which on a violation says
// which and why on stderr and aborts (libFuzzer keeps the input, the replay test fails), and a
// reader of the input's bytes that reads zeros past the end.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond, ...)                            \
  do {                                                   \
    if (!(cond)) {                                       \
      std::fprintf(stderr, "check failed: %s: ", #cond); \
      std::fprintf(stderr, __VA_ARGS__);                 \
      std::fprintf(stderr, "\n");                        \
      std::abort();                                      \
    }                                                    \
  } while (0)

namespace qarn::fuzz {

struct InputReader {
  const uint8_t* p;
  size_t n;  // bytes left
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string Bytes(size_t k) {
    std::string s;
    for (size_t i = 0; i < k; ++i) s += char(Byte());
    return s;
  }
  // `bytes` (at most 4) bytes as a big-endian number.
  uint32_t Be(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | Byte();
    return v;
  }
};

}  // namespace qarn::fuzz
