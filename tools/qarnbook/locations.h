#pragma once
// Private to qarnbook: where it finds what it uses, the program's folder and the libraries
// beside it, the registered address-book library, the driver and the saved mapping.

#include <memory>
#include <string>
#include <vector>

#include "platform/engine/host.h"

namespace qarnbook {

struct Context;

bool FileExists(const std::string& path);
std::string AbsolutePath(const std::string& path);
std::string DirName(const std::string& path);
// The folder of the qarnbook program (where bin/ is), for the libraries beside it.
std::string ProgramDir();
std::string WabLibraryPath();  // lib/libwab32.so beside bin/, absolute
std::string DriverPath();      // $QARN_DRIVER, else lib/libqarnoe.so beside bin/
std::string MappingFilePath(const Context& ctx);  // beside the registry file

// The registered address-book library, or "" when the registry names none that is an
// absolute path to a regular file (RegistrationProblem says why).
std::string RegisteredWabLibrary();
// The registry's DLLPath as it stands, whatever it names; "" when there is no REG_SZ value.
std::string RegisteredWabLibraryValue();
LONG MailClientVersion();

// Loads the driver or throws a Failure saying what to do.
std::unique_ptr<qarn::PbDriver> LoadDriver();
// Applies the host's saved mapping (the file beside the registry) to `table`; returns the
// warnings about lines it could not use.
std::vector<std::string> ApplySavedMapping(const Context& ctx, _MAPTABLE* table);

}  // namespace qarnbook
