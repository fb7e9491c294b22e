// wsprintfA, lstrcpyA, lstrlenA.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "src/host/win32.h"

namespace {
constexpr int kWsprintfLimit = 1024;  // bytes, terminator included, as the original
}

extern "C" {

// The caller passes no buffer size, so lpOut must have room for the formatted text, up to
// kWsprintfLimit bytes.
int wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...) {
  if (lpOut == nullptr) return 0;
  if (lpFmt == nullptr) {
    lpOut[0] = '\0';
    return 0;
  }
  va_list args;
  va_start(args, lpFmt);
  const int n = std::vsnprintf(lpOut, kWsprintfLimit, lpFmt, args);
  va_end(args);
  if (n < 0) {
    lpOut[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length it wanted to write: for 2000 characters the buffer holds 1023,
  // and that is returned.
  return n < kWsprintfLimit ? n : kWsprintfLimit - 1;
}

LPSTR lstrcpyA(LPSTR lpString1, LPCSTR lpString2) {
  // With either pointer null the destination stays unchanged.
  if (lpString1 == nullptr || lpString2 == nullptr) return nullptr;
  return std::strcpy(lpString1, lpString2);
}

int lstrlenA(LPCSTR lpString) {
  return lpString == nullptr ? 0 : static_cast<int>(std::strlen(lpString));
}

}  // extern "C"
