// Where qarnbook finds what it uses: the program's folder and the libraries beside it, the
// registered address-book library, the driver and the saved mapping.
#include "tools/qarnbook/locations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <exception>
#include <random>
#include <sstream>
#include <thread>

#include "tools/qarnbook/book_text.h"
#include "tools/qarnbook/causes.h"
#include "tools/qarnbook/cli.h"
#include "tools/qarnbook/codec/charset.h"
#include "tools/qarnbook/codec/contact.h"
#include "tools/qarnbook/listing.h"
#include "tools/qarnbook/safe_file.h"
#include "tools/qarnbook/search_text.h"
#include "tools/qarnbook/wab_check.h"

namespace qarnbook {

// Answers where things are: path helpers first, then the library, the driver, the registered
// address-book library and the mapping file. The default library and driver paths are built from
// the folder of the running executable, so they do not depend on the current directory. The
// mapping file's place follows from the registry path in the Context, which must therefore be set
// first. Failures of the path helpers give a fallback value, while LoadDriver throws.
bool FileExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

// Joins text only: nothing is resolved or checked for existence. From /home/u, "a/b" gives
// "/home/u/a/b"; an empty path stays empty.
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// "/x/a.reg" gives "/x", "/a.reg" gives "/" and "a.reg" gives ".", so appending "/name" to the
// result stays a usable path.
std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ProgramDir() {
  std::vector<char> exe(PATH_MAX);
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating NUL, so the length it returned has to bound the string.
  std::string dir(exe.data(), static_cast<size_t>(n));
  return DirName(dir);
}

namespace {
// realpath fails when a part of the path does not exist; the path is then returned as given, with
// any ".." still in it.
std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}
}  // namespace

std::string WabLibraryPath() { return Canonical(ProgramDir() + "/../lib/libwab32.so"); }

std::string DriverPath() {
  if (const char* path = std::getenv("QARN_DRIVER"); path != nullptr && *path != '\0') return path;
  return ProgramDir() + "/../lib/libqarnoe.so";
}

std::string MappingFilePath(const Context& ctx) {
  if (ctx.registry.empty()) return "";
  return DirName(ctx.registry) + "/qarnbook-mapping.txt";
}

std::string RegisteredWabLibraryValue() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\WAB\\DLLPath", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return "";
  }
  char value[PATH_MAX + 1] = {};
  DWORD type = 0;
  // One byte is held back for a terminator, since a registry string may be stored without one.
  DWORD size = sizeof value - 1;
  const LONG status =
      RegQueryValueExA(key, "", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return "";
  value[sizeof value - 1] = '\0';
  return value;
}

std::string RegisteredWabLibrary() {
  // An empty answer from RegistrationProblem means there is none; only then is the value passed
  // on.
  return RegistrationProblem("").empty() ? RegisteredWabLibraryValue() : "";
}

LONG MailClientVersion() { return GetOEVersion(); }

std::unique_ptr<qarn::PbDriver> LoadDriver() {
  auto driver = std::make_unique<qarn::PbDriver>(DriverPath());
  if (!driver->ok()) {
    // A descriptor problem is reported in place of the driver's own error, whose advice to rebuild
    // would not help there.
    if (std::string p = DescriptorProblem(); !p.empty()) throw Failure("cannot load the driver: " + p);
    throw Failure("cannot load the driver: " + driver->error() +
                  "; rebuild qarnbook (make build) or point QARN_DRIVER at libqarnoe.so");
  }
  return driver;
}

std::vector<std::string> ApplySavedMapping(const Context& ctx, _MAPTABLE* table) {
  constexpr size_t kMaxMappingBytes = size_t{1} << 20;  // 57 short lines when qarnbook writes it
  std::vector<std::string> warnings;
  const std::string path = MappingFilePath(ctx);
  if (path.empty()) return warnings;
  const std::optional<std::string> text = ReadTrustedSettings(
      path, "the mapping file", "run 'qarnbook mapping FIELD=ROW ...' again", kMaxMappingBytes);
  if (!text) return warnings;
  std::istringstream in(*text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Lets a file with CRLF line ends read like one with LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    const int field = eq == std::string::npos ? -1 : codec::FieldByKeyword(line.substr(0, eq));
    char* end = nullptr;
    const std::string row_text = eq == std::string::npos ? "" : line.substr(eq + 1);
    const long row = std::strtol(row_text.c_str(), &end, 10);
    // "NAME=5x" fails because strtol stops at the x, "NAME=57" by range, and a number too big for
    // long because strtol saturates. "NAME=" needs the empty test, as strtol would yield 0.
    if (field < 0 || row_text.empty() || *end != '\0' || row < -1 || row > 56) {
      warnings.push_back("line " + std::to_string(number) + " of the mapping file " + path +
                         " is not FIELD=ROW and was ignored; fix it or run 'qarnbook mapping "
                         "--reset'");
      continue;
    }
    // A field named on two lines takes the later row.
    table->aMap[field] = static_cast<LONG>(row);
  }
  return warnings;
}

}  // namespace qarnbook
