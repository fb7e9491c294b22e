// The Linux side of the Windows services: module loading over dlopen, file find and remove,
// and the one mapping of errno to Windows errors.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "code_page.h"
#include "modules.h"
#include "platform/common/book_lock.h"
#include "src/host/afx.h"
#include "src/host/win32.h"

namespace {

thread_local DWORD last_error = ERROR_SUCCESS;
thread_local std::string loader_error;

// errno to the Windows error the replaced call would report.
LONG WindowsErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
    case EFAULT: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    default: return ERROR_INVALID_DATA;
  }
}

// ---- Modules ----
// An HMODULE is the load address of the object, as on Windows: it can be checked against the
// objects loaded now without following a pointer, so a stale handle fails instead of crashing.

struct LoadedModule {
  void* dl = nullptr;  // the handle of our first dlopen, closed at the last FreeLibrary
  int references = 0;
};

// Recursive: a module entry may load or look up other modules, as under the Windows loader lock.
std::recursive_mutex& LoaderMutex() {
  static std::recursive_mutex m;
  return m;
}
std::map<HMODULE, LoadedModule>& Modules() {
  static std::map<HMODULE, LoadedModule> modules;
  return modules;
}

HMODULE HandleOf(void* dl) {
  link_map* map = nullptr;
  if (dl == nullptr || dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
  return reinterpret_cast<HMODULE>(map->l_addr);
}

// A dlopen reference to the loaded object at `module`, or null; dlclose it after use.
void* OpenLoaded(HMODULE module) {
  if (module == nullptr) return nullptr;
  struct Search {
    ElfW(Addr) address;
    std::string name;
    bool found = false;
  } search{reinterpret_cast<ElfW(Addr)>(module), {}, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        Search* s = static_cast<Search*>(data);
        if (info->dlpi_addr != s->address) return 0;
        s->found = true;
        s->name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        return 1;
      },
      &search);
  if (!search.found) return nullptr;
  void* dl = dlopen(search.name.empty() ? nullptr : search.name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (dl != nullptr && HandleOf(dl) != module) {
    dlclose(dl);
    return nullptr;
  }
  return dl;
}

// The symbol only when the module itself defines it: dlsym also searches the module's
// dependencies, and a Windows export table holds only the module's own entries.
void* OwnSymbol(void* dl, const char* name) {
  void* symbol = dlsym(dl, name);
  if (symbol == nullptr) return nullptr;
  link_map* own = nullptr;
  link_map* holder = nullptr;
  Dl_info info{};
  if (dlinfo(dl, RTLD_DI_LINKMAP, &own) != 0 ||
      dladdr1(symbol, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 ||
      own != holder) {
    return nullptr;
  }
  return symbol;
}

// Runs `use` with a dlopen handle of the module: our own when we loaded it, else a temporary
// reference to a module already in the process.
template <typename F>
auto WithModule(HMODULE module, F&& use) -> decltype(use(static_cast<void*>(nullptr))) {
  std::lock_guard<std::recursive_mutex> lock(LoaderMutex());
  auto it = Modules().find(module);
  if (it != Modules().end()) return use(it->second.dl);
  void* dl = OpenLoaded(module);
  if (dl == nullptr) return use(static_cast<void*>(nullptr));
  auto result = use(dl);
  dlclose(dl);
  return result;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The folder of libqarnwin32.so itself: the libraries of one build sit together.
std::string OwnDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&WindowsErrorFromErrno), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// "qarnres.dll" -> "libqarnres.so"; other names unchanged.
std::string LinuxName(const std::string& name) {
  const std::string lower = Lower(name);
  if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0) {
    return "lib" + lower.substr(0, lower.size() - 4) + ".so";
  }
  return name;
}

// Where a name is looked for, in order: a path as given; a bare name beside this library,
// then wherever the dynamic loader looks.
std::string CandidateBeside(const std::string& name) {
  if (name.find('/') != std::string::npos) return {};
  const std::string dir = OwnDirectory();
  if (dir.empty()) return {};
  std::string path = dir + "/" + LinuxName(name);
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? path : std::string();
}

void* OpenByName(const std::string& name, int flags) {
  if (name.find('/') != std::string::npos) return dlopen(name.c_str(), flags);
  const std::string beside = CandidateBeside(name);
  if (!beside.empty()) {
    if (void* dl = dlopen(beside.c_str(), flags)) return dl;
  }
  return dlopen(LinuxName(name).c_str(), flags);
}

}  // namespace

namespace qarn::win32 {

const char* FindStringResource(HMODULE module, UINT uID) {
  return WithModule(module, [uID](void* dl) -> const char* {
    if (dl == nullptr) return nullptr;
    auto fn = reinterpret_cast<QARN_STRING_RESOURCE>(OwnSymbol(dl, QARN_STRING_RESOURCE_NAME));
    return fn != nullptr ? fn(uID) : nullptr;
  });
}

}  // namespace qarn::win32

extern "C" {

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD dwErrCode) { last_error = dwErrCode; }

const char* QarnLoaderErrorText() { return loader_error.c_str(); }

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
  if (lpLibFileName == nullptr || *lpLibFileName == '\0') {
    loader_error = "no library name";
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    std::lock_guard<std::recursive_mutex> lock(LoaderMutex());
    dlerror();
    void* dl = OpenByName(lpLibFileName, RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
      const char* why = dlerror();
      loader_error = why != nullptr ? why : "cannot load the library";
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    const HMODULE module = HandleOf(dl);
    if (module == nullptr) {
      dlclose(dl);
      loader_error = std::string(lpLibFileName) + ": not a loadable module";
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    auto [it, first] = Modules().try_emplace(module);
    if (!first) {
      // Each LoadLibraryA holds a dlopen reference; the entry runs only on the first.
      ++it->second.references;
      return module;
    }
    it->second.dl = dl;
    it->second.references = 1;
    auto entry = reinterpret_cast<QARN_MODULE_ENTRY>(OwnSymbol(dl, QARN_MODULE_ENTRY_NAME));
    if (entry != nullptr && !entry(module, DLL_PROCESS_ATTACH, nullptr)) {
      // As the Windows loader does: detach, unload, fail the load.
      entry(module, DLL_PROCESS_DETACH, nullptr);
      Modules().erase(module);
      dlclose(dl);
      loader_error = std::string(lpLibFileName) + ": the module refused to load";
      SetLastError(ERROR_DLL_INIT_FAILED);
      return nullptr;
    }
    return module;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL FreeLibrary(HMODULE hLibModule) {
  std::lock_guard<std::recursive_mutex> lock(LoaderMutex());
  auto it = Modules().find(hLibModule);
  if (it == Modules().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  void* dl = it->second.dl;
  if (--it->second.references > 0) {
    dlclose(dl);
    return TRUE;
  }
  auto entry = reinterpret_cast<QARN_MODULE_ENTRY>(OwnSymbol(dl, QARN_MODULE_ENTRY_NAME));
  if (entry != nullptr) entry(hLibModule, DLL_PROCESS_DETACH, nullptr);
  Modules().erase(it);
  dlclose(dl);
  return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (lpProcName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool loaded = false;
  void* symbol = WithModule(hModule, [&](void* dl) -> void* {
    loaded = dl != nullptr;
    return dl != nullptr ? OwnSymbol(dl, lpProcName) : nullptr;
  });
  if (symbol == nullptr) SetLastError(loaded ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
  return reinterpret_cast<FARPROC>(symbol);
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
  if (lpModuleName == nullptr || *lpModuleName == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    std::lock_guard<std::recursive_mutex> lock(LoaderMutex());
    void* dl = OpenByName(lpModuleName, RTLD_LAZY | RTLD_NOLOAD);
    if (dl == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    const HMODULE module = HandleOf(dl);
    dlclose(dl);  // the module stays: it was in the process before this call
    if (module == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
    return module;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
  if (lpBuffer == nullptr) return 0;
  const char* text = nullptr;
  try {
    text = qarn::win32::ResourceTextInActiveCodePage(
        qarn::win32::FindStringResource(hInstance, uID));
  } catch (...) {
    text = nullptr;
  }
  if (cchBufferMax == 0) {
    // As the original: the address of the text itself.
    *reinterpret_cast<const char**>(lpBuffer) = text;
    return text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
  }
  if (cchBufferMax < 0) return 0;
  if (text == nullptr) {
    lpBuffer[0] = '\0';
    return 0;
  }
  // Cut between two characters of the code page, never inside one.
  const size_t n = qarn::win32::FittingPrefix(GetACP(), text, std::strlen(text),
                                              static_cast<size_t>(cchBufferMax - 1));
  std::memcpy(lpBuffer, text, n);
  lpBuffer[n] = '\0';
  return static_cast<int>(n);
}

}  // extern "C"

// ---- Files ----

bool AfxFindFile(LPCSTR lpszFileName) {
  if (lpszFileName == nullptr || *lpszFileName == '\0') return false;
  struct stat st{};
  return lstat(lpszFileName, &st) == 0;
}

LONG QarnRemoveFile(LPCSTR lpszFileName) {
  if (lpszFileName == nullptr || *lpszFileName == '\0') return ERROR_INVALID_PARAMETER;
  // An open book is refused, as the original refuses to delete a file that is open, and so is
  // a file this process has open (looking at it through a descriptor more would cost the
  // process its SQLite locks on it).
  if (qarn::IsBookLocked(lpszFileName)) return ERROR_SHARING_VIOLATION;
  if (unlink(lpszFileName) != 0) return WindowsErrorFromErrno(errno);
  return ERROR_SUCCESS;
}
