#pragma once
// A registry file of the test's own, in REGEDIT4 text, named by QARN_REGISTRY for this process.

#include <cstdint>
#include <optional>
#include <string>

namespace qarn::test {

// What an installer writes. Unset members are left out of the file.
struct RegistrySettings {
  // The default value of HKEY_LOCAL_MACHINE\Software\Microsoft\WAB\DLLPath (REG_SZ).
  std::optional<std::string> wab_dll_path;
  // DLLPath as REG_EXPAND_SZ instead (hex(2), UTF-16LE), which the driver must not use.
  bool wab_dll_path_expandable = false;
  // MailClientVersion (dword) of HKEY_LOCAL_MACHINE\Software\Qarn\Engine, which GetOEVersion
  // reports.
  std::optional<uint32_t> mail_client_version;
  // ACP of HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Nls\CodePage (REG_SZ), the
  // active code page. A process reads it once: call QarnReloadActiveCodePage() after a change.
  std::optional<std::string> active_code_page;
  // Appended as it is: further sections of the test's own.
  std::string extra;
};

// The REGEDIT4 text for the settings.
std::string RegistryText(const RegistrySettings& settings);

// A REGEDIT4 string as it stands between the quotes (backslash and quote escaped).
std::string EscapeRegistryString(const std::string& text);

// Writes `text` to `path`; aborts the test program when it cannot.
void WriteTextFile(const std::string& path, const std::string& text);

// Writes the registry file at `path` and points QARN_REGISTRY at it. Restores the previous
// value of QARN_REGISTRY when the object goes. Not for tests that run threads while it changes.
class ScopedRegistry {
 public:
  ScopedRegistry(const std::string& path, const RegistrySettings& settings);
  ~ScopedRegistry();
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;

  // Rewrites the file (mode 0644); the next RegOpenKeyExA reads the new text.
  void Rewrite(const RegistrySettings& settings);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> previous_;
};

}  // namespace qarn::test
