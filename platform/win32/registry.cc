// RegOpenKeyExA and friends over the REGEDIT4 text file of this user.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "registry_text.h"
#include "settings_file.h"
#include "src/host/win32.h"

namespace qarn::win32 {
namespace {

// An open key: the values it had when it was opened. Reading the file at each open lets a
// test or `qarnbook setup` change the registry without restarting anything.
struct OpenKey {
  std::string path;  // folded
  RegistryKey values;
};

// The keys handed out and not yet closed: a stale or foreign handle is refused, not followed.
std::mutex open_keys_mutex;
std::set<OpenKey*>& OpenKeys() {
  static std::set<OpenKey*> keys;
  return keys;
}

std::string RegistryFilePath() {
  if (const char* explicit_path = std::getenv("QARN_REGISTRY"); explicit_path && *explicit_path) {
    return explicit_path;
  }
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.config";
  } else {
    return {};
  }
  return base + "/qarn/registry.reg";
}

// Missing, unreadable, too large, malformed or not to be trusted (another user could change
// it, and with it the library a program loads): an empty tree, so every key reads as missing.
RegistryTree ReadRegistry() {
  const std::string path = RegistryFilePath();
  if (path.empty()) return {};
  SettingsFile file = ReadSettingsFile(path, kMaxRegistryTextBytes);
  if (file.state != SettingsFileState::kTrusted) return {};
  std::optional<RegistryTree> tree = ParseRegistryText(file.text);
  return tree ? std::move(*tree) : RegistryTree{};
}

const char* RootName(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return "hkey_classes_root";
  if (key == HKEY_CURRENT_USER) return "hkey_current_user";
  if (key == HKEY_LOCAL_MACHINE) return "hkey_local_machine";
  if (key == HKEY_USERS) return "hkey_users";
  return nullptr;
}

// The caller uses the key on its own thread; a key is not shared between threads.
OpenKey* AsOpenKey(HKEY key) {
  if (key == nullptr || RootName(key) != nullptr) return nullptr;
  OpenKey* open = reinterpret_cast<OpenKey*>(key);
  std::lock_guard<std::mutex> lock(open_keys_mutex);
  return OpenKeys().count(open) != 0 ? open : nullptr;
}

// Unicode text (UTF-16LE bytes, as hex(2) holds it) to this platform's narrow text, UTF-8.
std::string NarrowFromUtf16(const std::vector<uint8_t>& bytes) {
  std::string out;
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) { return static_cast<uint32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = unit(i);
    if (cp == 0) break;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = '?';
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace
}  // namespace qarn::win32

using qarn::win32::OpenKey;

extern "C" {

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::string base;
  if (const char* root = qarn::win32::RootName(hKey)) {
    base = root;
  } else if (OpenKey* parent = qarn::win32::AsOpenKey(hKey)) {
    base = parent->path;
  } else {
    return ERROR_INVALID_HANDLE;
  }
  const std::string path =
      qarn::win32::FoldKeyPath(base + "\\" + (lpSubKey != nullptr ? lpSubKey : ""));
  try {
    qarn::win32::RegistryTree tree = qarn::win32::ReadRegistry();
    auto it = tree.find(path);
    if (it == tree.end()) return ERROR_FILE_NOT_FOUND;
    auto key = std::make_unique<OpenKey>();
    key->path = path;
    key->values = std::move(it->second);
    {
      std::lock_guard<std::mutex> lock(qarn::win32::open_keys_mutex);
      qarn::win32::OpenKeys().insert(key.get());
    }
    *phkResult = reinterpret_cast<HKEY>(key.release());
    return ERROR_SUCCESS;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  OpenKey* key = qarn::win32::AsOpenKey(hKey);
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  try {
    std::string name = lpValueName != nullptr ? lpValueName : "";
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto it = key->values.find(name);
    if (it == key->values.end()) return ERROR_FILE_NOT_FOUND;
    const qarn::win32::RegistryValue& value = it->second;
    std::vector<uint8_t> data = value.data;
    if (value.type == REG_EXPAND_SZ) {
      const std::string narrow = qarn::win32::NarrowFromUtf16(value.data);
      data.assign(narrow.begin(), narrow.end());
      data.push_back(0);
    }
    if (lpType != nullptr) *lpType = value.type;
    if (lpcbData == nullptr) return ERROR_SUCCESS;
    const DWORD needed = static_cast<DWORD>(data.size());
    if (lpData == nullptr) {
      *lpcbData = needed;
      return ERROR_SUCCESS;
    }
    if (*lpcbData < needed) {
      *lpcbData = needed;
      return ERROR_MORE_DATA;
    }
    if (needed > 0) std::memcpy(lpData, data.data(), needed);
    *lpcbData = needed;
    return ERROR_SUCCESS;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG RegCloseKey(HKEY hKey) {
  if (qarn::win32::RootName(hKey) != nullptr) return ERROR_SUCCESS;
  OpenKey* key = reinterpret_cast<OpenKey*>(hKey);
  {
    std::lock_guard<std::mutex> lock(qarn::win32::open_keys_mutex);
    if (qarn::win32::OpenKeys().erase(key) == 0) return ERROR_INVALID_HANDLE;
  }
  delete key;
  return ERROR_SUCCESS;
}

}  // extern "C"
