// A tiny module for the loader tests. Its entry logs each call to the file named by
// $QARN_TEST_MODULE_LOG and answers process attach with FALSE when $QARN_TEST_MODULE_ATTACH
// is "0".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/host/win32.h"

extern "C" {

QARN_EXPORT int TestFunction() { return 42; }

QARN_EXPORT const char* QarnStringResource(UINT uID) { return uID == 1 ? "un" : nullptr; }

#ifdef QARN_TEST_WITH_ENTRY
QARN_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID) {
  if (const char* log = std::getenv("QARN_TEST_MODULE_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%s\n", dwReason == DLL_PROCESS_ATTACH   ? "attach"
                              : dwReason == DLL_PROCESS_DETACH ? "detach"
                                                               : "other");
      std::fclose(f);
    }
  }
  if (dwReason == DLL_PROCESS_ATTACH) {
    const char* answer = std::getenv("QARN_TEST_MODULE_ATTACH");
    return answer != nullptr && std::strcmp(answer, "0") == 0 ? FALSE : TRUE;
  }
  return TRUE;
}
#endif

}  // extern "C"
