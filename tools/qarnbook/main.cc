// qarnbook: the host engine's command-line phone book. Each command is a row of the command
// table; a command that needs the driver gets it loaded through the engine's driver loader.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/host.h"
#include "src/driver/version_info.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The driver library: $QARN_DRIVER, else libqarnoe.so in the lib folder beside our bin folder.
std::string DriverPath() {
  if (const char* path = std::getenv("QARN_DRIVER"); path != nullptr && *path != '\0') return path;
  std::vector<char> exe(4096);
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n <= 0) return "qarnoe.dll";  // the loader's own search: beside the platform libraries
  std::string dir(exe.data(), static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../lib/libqarnoe.so";
}

// Loads the driver, or prints why not and answers null.
std::unique_ptr<qarn::PbDriver> LoadDriver() {
  auto driver = std::make_unique<qarn::PbDriver>(DriverPath());
  if (!driver->ok()) {
    std::fprintf(stderr, "qarnbook: %s\n", driver->error().c_str());
    return nullptr;
  }
  return driver;
}

using Args = std::vector<std::string>;

int Version(const Args&) {
  auto driver = LoadDriver();
  if (!driver) return kExitFailure;
  auto info = static_cast<const QARN_VERSION_INFO*>(driver->Symbol(QARN_VERSION_INFO_NAME));
  if (info == nullptr) {
    std::fprintf(stderr, "qarnbook: the driver has no version record\n");
    return kExitFailure;
  }
  std::printf("%s (%s) %s\n", info->product_name, info->original_filename,
              info->file_description);
  std::printf("file version %u.%u.%u.%u (%s)\n", info->file_version[0], info->file_version[1],
              info->file_version[2], info->file_version[3], info->file_version_text);
  std::printf("product version %u.%u.%u.%u (%s)\n", info->product_version[0],
              info->product_version[1], info->product_version[2], info->product_version[3],
              info->product_version_text);
  std::printf("internal name %s, language %u, texts %s (code page %u)\n", info->internal_name,
              info->resource_language, info->string_block, info->translation_code_page);
  return kExitOk;
}

// The names a host may ask about: the driver's operations and the ones it knows to refuse.
constexpr const char* kCapabilityNames[] = {
    "OpenBook",     "SetOwner",     "CreateBook",   "GetMapping",          "GetAvailableFields",
    "CloseBook",    "GetFolderID",  "EnumFolders",  "CreateFolder",        "DeleteFolder",
    "RenameFolder", "EmptyFolder",  "GetFolderRecordCount", "ReadRecord",  "CreateRecord",
    "UpdateRecord", "DeleteRecord", "MoveRecord",   "CopyRecord",          "TagRecord",
    "SetRecordAccess", "GetRecordState", "GetFileInfo", "OnMapTableChanged",
};

int Capabilities(const Args&) {
  auto driver = LoadDriver();
  if (!driver) return kExitFailure;
  for (const char* name : kCapabilityNames) {
    std::string copy = name;  // the operation takes a mutable name
    const LONG answer = (*driver)->IsFunctionAvailable(copy.data());
    const char* text = answer == PB_OK      ? "PB_OK (available)"
                       : answer == PB_FALSE ? "PB_FALSE (not available)"
                                            : "unexpected answer";
    std::printf("%-22s %s\n", name, text);
  }
  return kExitOk;
}

int Help(const Args&);

struct Command {
  const char* name;
  const char* usage;
  const char* summary;
  int (*run)(const Args& args);
};

constexpr Command kCommands[] = {
    {"--help", "--help", "show this help", Help},
    {"--version", "--version", "show the driver's version information", Version},
    {"capabilities", "capabilities", "list the driver's operations and whether each is available",
     Capabilities},
};

int Help(const Args&) {
  std::printf("usage: qarnbook COMMAND [ARGUMENTS]\n\ncommands:\n");
  for (const Command& c : kCommands) std::printf("  %-28s %s\n", c.usage, c.summary);
  std::printf(
      "\nenvironment:\n"
      "  QARN_REGISTRY   the registry file (default $XDG_CONFIG_HOME/qarn/registry.reg)\n"
      "  QARN_DRIVER     the driver library (default ../lib/libqarnoe.so beside qarnbook)\n");
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Help({});
    return kExitUsage;
  }
  const Args args(argv + 2, argv + argc);
  for (const Command& c : kCommands) {
    if (std::strcmp(argv[1], c.name) == 0) return c.run(args);
  }
  if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "help") == 0) return Help(args);
  std::fprintf(stderr, "qarnbook: unknown command '%s' (see qarnbook --help)\n", argv[1]);
  return kExitUsage;
}
