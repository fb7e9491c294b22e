#pragma once
// The Windows types and services the driver and the stand-ins use, with the widths of the
// 32-bit originals. The services are implemented by platform/win32 (libqarnwin32.so), one
// shared library so that the registry, the module table and the module state exist once per
// process.

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && defined(_WINDOWS_)
#error "src/host declares the platform's types itself: include <windows.h> only apart from it"
#endif

#if defined(_WIN32)
// The platform's conventions: the callee cleans the stack of every Windows and COM call and of
// the host's callbacks; a mismatch corrupts the stack, so the declarations must say it.
#define WINAPI __stdcall
#define CALLBACK __stdcall
#define STDMETHODCALLTYPE __stdcall
#define STDAPICALLTYPE __stdcall
#define QARN_DLL_EXPORT __declspec(dllexport)
#define QARN_DLL_IMPORT __declspec(dllimport)
#else
#define WINAPI
#define CALLBACK
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define QARN_DLL_EXPORT __attribute__((visibility("default")))
#define QARN_DLL_IMPORT __attribute__((visibility("default")))
#endif

// One macro per library: exported while that library is built (its target defines
// <NAME>_BUILD), imported by everyone else. QARN_EXPORT marks what only GetProcAddress finds
// (a module entry, a factory, the entries of a test module).
#if defined(QARNWIN32_BUILD)
#define QARNWIN32_API QARN_DLL_EXPORT
#else
#define QARNWIN32_API QARN_DLL_IMPORT
#endif
#if defined(QARNENGINE_BUILD)
#define QARNENGINE_API QARN_DLL_EXPORT
#else
#define QARNENGINE_API QARN_DLL_IMPORT
#endif
#if defined(QARNRES_BUILD)
#define QARNRES_API QARN_DLL_EXPORT
#else
#define QARNRES_API QARN_DLL_IMPORT
#endif
#if defined(QARNOE_BUILD)
#define QARNOE_API QARN_DLL_EXPORT
#elif defined(QARNOE_STATIC)  // the driver's objects linked into a test
#define QARNOE_API
#else
#define QARNOE_API QARN_DLL_IMPORT
#endif
#if defined(QARNWAB_BUILD)
#define QARNWAB_API QARN_DLL_EXPORT
#else
#define QARNWAB_API QARN_DLL_IMPORT
#endif
#define QARN_EXPORT QARN_DLL_EXPORT

// The services kernel32, advapi32 and user32 provide on Windows, and libqarnwin32 on Linux.
#if defined(_WIN32)
#define QARN_SYSTEM_API __declspec(dllimport)
#else
#define QARN_SYSTEM_API QARNWIN32_API
#endif

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using BOOL = int32_t;
#if defined(_WIN32)
using LONG = long;  // the platform's own types: they are part of every decorated name
using ULONG = unsigned long;
using LONG_PTR = long;
using ULONG_PTR = unsigned long;
#else
using LONG = int32_t;  // 32 bits, as on the original, where long is 64
using ULONG = uint32_t;
using LONG_PTR = intptr_t;  // carries a pointer: see DESIGN.md, widths
using ULONG_PTR = uintptr_t;
#endif
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using HRESULT = int32_t;
using SCODE = int32_t;
using LPVOID = void*;
using LPCVOID = const void*;
using LPBYTE = BYTE*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPDWORD = DWORD*;
using LPLONG = LONG*;
using LPULONG = ULONG*;
using WCHAR = char16_t;  // a UTF-16 unit, as the original's 16-bit wchar_t
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPBOOL = BOOL*;

struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using FARPROC = void (*)();

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define MAX_PATH 260

// ---- HRESULT ----
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_FAIL ((HRESULT)0x80004005)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_ACCESSDENIED ((HRESULT)0x80070005)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define HR_SUCCEEDED(hr) SUCCEEDED(hr)
#define HR_FAILED(hr) FAILED(hr)

// ---- GUID ----
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUIDs are compared as 16-byte values");
using IID = GUID;
using CLSID = GUID;
using LPGUID = GUID*;
using LPCGUID = const GUID*;
using REFIID = const IID&;
using REFGUID = const GUID&;
using LPCIID = const IID*;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         a.Data4[0] == b.Data4[0] && a.Data4[1] == b.Data4[1] && a.Data4[2] == b.Data4[2] &&
         a.Data4[3] == b.Data4[3] && a.Data4[4] == b.Data4[4] && a.Data4[5] == b.Data4[5] &&
         a.Data4[6] == b.Data4[6] && a.Data4[7] == b.Data4[7];
}
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

// ---- Times ----
// 100 ns ticks since 1601-01-01 00:00 UTC.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8, "FILETIME is two 32-bit halves");
using LPFILETIME = FILETIME*;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME is eight 16-bit fields");
using LPSYSTEMTIME = SYSTEMTIME*;

// ---- Registry ----
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003u)

#define KEY_READ 0x20019u
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u

// Windows error codes the stand-ins return.
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MORE_DATA 234L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_DLL_INIT_FAILED 1114L

// ---- Module entry ----
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// The entry a library loaded with LoadLibraryA exports under this name, extern "C".
#define QARN_MODULE_ENTRY_NAME "DllMain"
using QARN_MODULE_ENTRY = BOOL(WINAPI*)(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);

extern "C" {
// Registry over the REGEDIT4 text file named by $QARN_REGISTRY, else
// $XDG_CONFIG_HOME/qarn/registry.reg (default ~/.config). A missing, unreadable or malformed
// file reads as a missing key, and so does one that another user could change (anything but a
// regular file of this user or root without group or other write; a link of another user).
// The file is read at each RegOpenKeyExA.
QARN_SYSTEM_API LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                                          REGSAM samDesired, PHKEY phkResult);
// ERROR_MORE_DATA when *lpcbData is too small (then *lpcbData holds the size needed).
QARN_SYSTEM_API LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
QARN_SYSTEM_API LONG WINAPI RegCloseKey(HKEY hKey);

// Module loading over dlopen, with the loader semantics of the original: the module entry
// runs DLL_PROCESS_ATTACH on the first load (FALSE fails the load) and DLL_PROCESS_DETACH on
// the last FreeLibrary. A Windows name ("qarnres.dll") maps to our library ("libqarnres.so").
QARN_SYSTEM_API HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
QARN_SYSTEM_API BOOL WINAPI FreeLibrary(HMODULE hLibModule);
QARN_SYSTEM_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// Only a module already in the process; nothing is loaded.
QARN_SYSTEM_API HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
QARN_SYSTEM_API DWORD WINAPI GetLastError();
QARN_SYSTEM_API void WINAPI SetLastError(DWORD dwErrCode);
// Our own: why the calling thread's last LoadLibraryA failed (the dynamic loader's text), for
// error messages; empty before any failure.
QARNWIN32_API const char* QarnLoaderErrorText();

// String resources: the module exports QARN_STRING_RESOURCE_NAME (see below).
// Returns the number of characters copied, 0 when the string does not exist.
QARN_SYSTEM_API int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer,
                                       int cchBufferMax);

// Exact conversions; FALSE for what Windows refuses (month 13, 30 February, year < 1601,
// a FILETIME with the high bit set, ...).
QARN_SYSTEM_API BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime,
                                                 LPSYSTEMTIME lpSystemTime);
QARN_SYSTEM_API BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime,
                                                 LPFILETIME lpFileTime);

// wsprintfA (the caller cleans, as for every variadic call): at most 1024 bytes written,
// terminator included; returns the characters written.
QARN_SYSTEM_API int wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...);
QARN_SYSTEM_API LPSTR WINAPI lstrcpyA(LPSTR lpString1, LPCSTR lpString2);
QARN_SYSTEM_API int WINAPI lstrlenA(LPCSTR lpString);

// ---- Code pages ----
// The active code page: the decimal REG_SZ (or a REG_DWORD) value ACP of
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Nls\CodePage, read once per process as
// the original reads it at startup; 1252 when absent or not a code page IsValidCodePage accepts.
QARN_SYSTEM_API UINT WINAPI GetACP();
// 65001 (UTF-8), 1250 to 1258, 874, 932, 936, 949 and 950.
QARN_SYSTEM_API BOOL WINAPI IsValidCodePage(UINT CodePage);
// Conversions through the system's converter (iconv). CodePage CP_ACP is GetACP(). A count of
// -1 converts up to and including the terminator. With an output size of 0 they return the
// units needed; else the units written, or 0 and GetLastError() (ERROR_INSUFFICIENT_BUFFER,
// ERROR_NO_UNICODE_TRANSLATION, ERROR_INVALID_PARAMETER). Bytes that are no character become
// U+FFFD unless MB_ERR_INVALID_CHARS refuses them. A character the code page cannot hold becomes
// the default character ("?") and sets *lpUsedDefaultChar; there is no best-fit mapping, so no
// character silently becomes another. The undefined bytes 0x80 to 0x9F of a single-byte code
// page read as the C1 control of the same number, and write back as that byte.
QARN_SYSTEM_API int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                               int cbMultiByte, LPWSTR lpWideCharStr,
                                               int cchWideChar);
QARN_SYSTEM_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                               int cchWideChar, LPSTR lpMultiByteStr,
                                               int cbMultiByte, LPCSTR lpDefaultChar,
                                               LPBOOL lpUsedDefaultChar);
// Whether `TestChar` begins a two-byte character of a double-byte code page (932, 936, 949,
// 950); FALSE for every other code page.
QARN_SYSTEM_API BOOL WINAPI IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar);
// The next character of the code page's text: past a whole UTF-8 sequence or double-byte
// character, one byte for a byte that begins none; never past the terminator.
QARN_SYSTEM_API LPSTR WINAPI CharNextExA(WORD CodePage, LPCSTR lpCurrentChar, DWORD dwFlags);
// Our own: how many of the cbText bytes at lpText to keep to cut them to at most cbLimit bytes
// between two characters of the code page (CP_ACP: the active one), never inside a UTF-8
// sequence or a double-byte character. Reads nothing past cbText.
QARNWIN32_API size_t QarnCutToCharacters(UINT CodePage, LPCSTR lpText, size_t cbText,
                                         size_t cbLimit);
// Our own, for tests: reads the active code page from the registry again.
QARNWIN32_API void QarnReloadActiveCodePage();
}

// A procedure GetProcAddress found, as the type it has: FARPROC carries no signature, and the
// cast goes through an object pointer so that no compiler takes it for a call of the wrong type.
template <typename Proc>
Proc ProcAddress(HMODULE module, LPCSTR name) {
  return reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

#define CP_ACP 0u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x8u
#define WC_NO_BEST_FIT_CHARS 0x400u
#define WC_ERR_INVALID_CHARS 0x80u

// A resource module exports this function, extern "C": the text of string uID, or null, in
// Windows-1252; LoadStringA hands it out in the active code page.
#define QARN_STRING_RESOURCE_NAME "QarnStringResource"
using QARN_STRING_RESOURCE = const char* (*)(UINT uID);

