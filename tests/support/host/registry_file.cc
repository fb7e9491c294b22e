/*
 * Turns a RegistrySettings into REGEDIT4 text, writes it to a file and makes the process under
 * test see it. Off Windows this is done by pointing QARN_REGISTRY at the file, and the destructor
 * puts the variable back; on Windows settings also go into the system's HKEY_LOCAL_MACHINE, and
 * the destructor removes those keys. A ScopedRegistry writes at construction and again at each
 * Rewrite. A file or key that cannot be written ends the test program, so a test does not go on
 * with settings that are not there.
 */
#include "registry_file.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace qarn::test {

std::string EscapeRegistryString(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The text C:\a"b becomes C:\\a\"b.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace {

// hex(2): the text as UTF-16LE with its terminator. ASCII paths only, as tests use.
std::string ExpandableHex(const std::string& text) {
  std::string out;
  char byte[8];
  // Runs one past the end to write the terminator: C: gives 43,00,3a,00,00,00.
  for (size_t i = 0; i <= text.size(); ++i) {
    const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    std::snprintf(byte, sizeof byte, "%s%02x,00", i == 0 ? "" : ",", c);
    out += byte;
  }
  return out;
}

}  // namespace

std::string RegistryText(const RegistrySettings& settings) {
  std::string text = "REGEDIT4\n\n";
  if (settings.wab_dll_path) {
    text += "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\WAB\\DLLPath]\n";
    if (settings.wab_dll_path_expandable) {
      text += "@=hex(2):" + ExpandableHex(*settings.wab_dll_path) + "\n\n";
    } else {
      text += "@=\"" + EscapeRegistryString(*settings.wab_dll_path) + "\"\n\n";
    }
  }
  if (settings.mail_client_version) {
    char line[64];
    // Eight hex digits with leading zeros: version 5 gives dword:00000005.
    std::snprintf(line, sizeof line, "\"MailClientVersion\"=dword:%08x\n\n",
                  static_cast<unsigned>(*settings.mail_client_version));
    text += "[HKEY_LOCAL_MACHINE\\Software\\Qarn\\Engine]\n";
    text += line;
  }
  if (settings.active_code_page) {
    text += "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage]\n";
    text += "\"ACP\"=\"" + EscapeRegistryString(*settings.active_code_page) + "\"\n\n";
  }
  text += settings.extra;
  return text;
}

void WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check, so that an error in writing out the last buffered bytes is seen too.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

#if defined(_WIN32)
// There the driver reads the system's registry: the settings are written into it (each
// process of a test run its own Wine prefix, or one test at a time), and the file stays as a
// record. Keys the settings leave out are removed.
namespace {

constexpr const char* kDllPathKey = "Software\\Microsoft\\WAB\\DLLPath";
constexpr const char* kEngineKey = "Software\\Qarn\\Engine";

void SetValue(const char* key_name, const char* value_name, DWORD type, const void* data,
              DWORD size) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS ||
      RegSetValueExA(key, value_name, 0, type, static_cast<const BYTE*>(data), size) !=
          ERROR_SUCCESS) {
    std::fprintf(stderr, "cannot write the registry key %s\n", key_name);
    std::abort();
  }
  RegCloseKey(key);
}

void WriteSystemRegistry(const RegistrySettings& settings) {
  // Deleted first, so that a value set by an earlier Rewrite does not survive when it is now
  // unset. The results are ignored, as the keys may not exist yet.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kDllPathKey);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kEngineKey);
  if (settings.wab_dll_path) {
    const std::string& path = *settings.wab_dll_path;
    if (settings.wab_dll_path_expandable) {
      // The size counts the terminating NUL, which registry strings are stored with.
      SetValue(kDllPathKey, nullptr, REG_EXPAND_SZ, path.c_str(), DWORD(path.size() + 1));
    } else {
      SetValue(kDllPathKey, nullptr, REG_SZ, path.c_str(), DWORD(path.size() + 1));
    }
  }
  if (settings.mail_client_version) {
    const DWORD version = *settings.mail_client_version;
    SetValue(kEngineKey, "MailClientVersion", REG_DWORD, &version, sizeof version);
  }
}

}  // namespace

ScopedRegistry::ScopedRegistry(const std::string& path, const RegistrySettings& settings)
    : path_(path) {
  Rewrite(settings);
}

ScopedRegistry::~ScopedRegistry() { WriteSystemRegistry(RegistrySettings{}); }

void ScopedRegistry::Rewrite(const RegistrySettings& settings) {
  WriteTextFile(path_, RegistryText(settings));
  WriteSystemRegistry(settings);
}
#else
ScopedRegistry::ScopedRegistry(const std::string& path, const RegistrySettings& settings)
    : path_(path) {
  // Copied before setenv, which may invalidate the pointer getenv gave. An unset variable leaves
  // previous_ empty, and the destructor then unsets it again.
  if (const char* old = std::getenv("QARN_REGISTRY")) previous_ = old;
  Rewrite(settings);
  setenv("QARN_REGISTRY", path_.c_str(), 1);
}

ScopedRegistry::~ScopedRegistry() {
  if (previous_) {
    setenv("QARN_REGISTRY", previous_->c_str(), 1);
  } else {
    unsetenv("QARN_REGISTRY");
  }
}

void ScopedRegistry::Rewrite(const RegistrySettings& settings) {
  // The path stays the same, so QARN_REGISTRY needs no change after a later Rewrite.
  WriteTextFile(path_, RegistryText(settings));
  // As an installer leaves it, whatever the test's umask: a registry that others may write
  // reads as missing.
  if (chmod(path_.c_str(), 0644) != 0) {
    std::fprintf(stderr, "cannot chmod %s\n", path_.c_str());
    std::abort();
  }
}

#endif

}  // namespace qarn::test
