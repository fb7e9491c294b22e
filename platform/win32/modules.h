#pragma once
// Inside libqarnwin32: what the module-state code needs of the module loader.

#include "src/host/win32.h"

namespace qarn::win32 {

// The text of string uID in the module's string table, or null when the module is not loaded,
// has no string table or has no such string. The text stays valid while the module is loaded.
const char* FindStringResource(HMODULE module, UINT uID);

}  // namespace qarn::win32
