// The character walk of the code pages, the same on every platform: only whether a byte
// begins a double-byte character comes from the platform's converter.
#include <cstddef>

#include "code_page.h"
#include "src/host/win32.h"

namespace qarn::win32 {

// Finds where characters end in code-page text, so that it can be stepped through or cut without
// splitting one. CharacterSize measures the character at a position; FittingPrefix walks
// double-byte text with it from the start, but in UTF-8 looks back from the cut.
// QarnCutToCharacters is the C entry, which resolves CP_ACP first and turns a null text or an
// exception into 0.
bool IsDoubleByte(UINT code_page) {
  return code_page == 932 || code_page == 936 || code_page == 949 || code_page == 950;
}

UINT ResolveCodePage(UINT code_page) { return code_page == CP_ACP ? GetACP() : code_page; }

size_t CharacterSize(UINT code_page, const char* text, size_t available) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  if (available == 0) return 0;
  if (code_page == CP_UTF8) {
    size_t n = 0;
    // The range of the second byte, narrowed below to shut out overlong forms (E0, F0), surrogates
    // (ED) and values past U+10FFFF (F4). ED A0 80 thus counts as 1 byte.
    unsigned char low = 0x80, high = 0xBF;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
      n = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
      n = 3;
      if (p[0] == 0xE0) low = 0xA0;
      if (p[0] == 0xED) high = 0x9F;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
      n = 4;
      if (p[0] == 0xF0) low = 0x90;
      if (p[0] == 0xF4) high = 0x8F;
    } else {
      return 1;
    }
    if (n > available || p[1] < low || p[1] > high) return 1;
    for (size_t i = 2; i < n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return 1;
    }
    return n;
  }
  // A lead byte right before a NUL counts as one byte, so a walk cannot step over the terminator.
  if (IsDoubleByte(code_page) && available >= 2 && p[1] != 0 &&
      IsLeadByte(code_page, p[0])) {
    return 2;
  }
  return 1;
}

size_t FittingPrefix(UINT code_page, const char* text, size_t size, size_t limit) {
  if (size <= limit) return size;
  if (code_page == CP_UTF8) {
    // Back off over the continuation bytes of the character the cut falls in, to its lead.
    size_t cut = limit;
    while (cut > 0 && limit - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    if (cut == limit) return limit;
    const unsigned char lead = static_cast<unsigned char>(text[cut]);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return cut + length > limit ? cut : limit;
  }
  if (!IsDoubleByte(code_page)) return limit;
  size_t at = 0;
  // A trail byte can have the value of a lead byte, so looking back from the cut would be
  // ambiguous. Two double-byte characters with limit 3 give 2.
  while (at < limit) {
    const size_t next = at + CharacterSize(code_page, text + at, size - at);
    if (next > limit) break;
    at = next;
  }
  return at;
}

}  // namespace qarn::win32

extern "C" size_t QarnCutToCharacters(UINT CodePage, LPCSTR lpText, size_t cbText,
                                      size_t cbLimit) {
  if (lpText == nullptr) return 0;
  try {
    using namespace qarn::win32;
    return FittingPrefix(ResolveCodePage(CodePage), lpText, cbText, cbLimit);
  } catch (...) {
    return 0;
  }
}
