// The Windows side of the services that the system lacks: string lookup for the module state,
// file find and remove, and the character walk's lead bytes. Everything else the driver calls
// is kernel32, advapi32 or user32 itself.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "code_page.h"
#include "modules.h"
#include "src/host/afx.h"
#include "src/host/win32.h"

// The two kernel32 file calls used here alone, as the platform declares them.
extern "C" {
__declspec(dllimport) DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName);
__declspec(dllimport) BOOL WINAPI DeleteFileA(LPCSTR lpFileName);
}

namespace {

constexpr DWORD kInvalidFileAttributes = 0xFFFFFFFFu;

// Strings stay valid while their module is loaded; the copies live as long as the process.
std::mutex& StringsMutex() {
  static std::mutex m;
  return m;
}
std::map<std::pair<HMODULE, UINT>, std::string>& Strings() {
  static auto* strings = new std::map<std::pair<HMODULE, UINT>, std::string>;
  return *strings;
}

}  // namespace

namespace qarn::win32 {

const char* FindStringResource(HMODULE module, UINT uID) {
  if (module == nullptr) return nullptr;
  char text[4096];
  const int length = LoadStringA(module, uID, text, int(sizeof text));
  if (length <= 0) return nullptr;
  std::lock_guard<std::mutex> lock(StringsMutex());
  std::string& kept = Strings()[{module, uID}];
  kept.assign(text, size_t(length));
  return kept.c_str();
}

bool IsLeadByte(UINT code_page, unsigned char byte) {
  return IsDBCSLeadByteEx(code_page, byte) != FALSE;
}

}  // namespace qarn::win32

extern "C" {

// The system's loader gives only its error number (GetLastError).
const char* QarnLoaderErrorText() { return ""; }

// The system reads the active code page once, at startup.
void QarnReloadActiveCodePage() {}

}  // extern "C"

bool AfxFindFile(LPCSTR lpszFileName) {
  if (lpszFileName == nullptr || *lpszFileName == '\0') return false;
  return GetFileAttributesA(lpszFileName) != kInvalidFileAttributes;
}

// A book open in any process is refused by the system itself: SQLite and the address-book
// library open it without FILE_SHARE_DELETE, so DeleteFileA answers ERROR_SHARING_VIOLATION.
LONG QarnRemoveFile(LPCSTR lpszFileName) {
  if (lpszFileName == nullptr || *lpszFileName == '\0') return ERROR_INVALID_PARAMETER;
  if (DeleteFileA(lpszFileName)) return ERROR_SUCCESS;
  return LONG(GetLastError());
}
