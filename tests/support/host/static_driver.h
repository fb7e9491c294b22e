#pragma once
// The driver object made directly, for tests that link qarnoe_static and reach its internals
// (with DriverTestPeer). The module entry has not run: call it with RunModuleEntry when the
// test needs string loading, or rely on the resource handle being set by the test.

#include <memory>

#include "src/driver/outlk_expr_pb_file.h"
#include "src/host/afx.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);

namespace qarn::test {

inline std::unique_ptr<COutlkExprPbFile> MakeStaticDriver() {
  return std::make_unique<COutlkExprPbFile>();
}

// The linked driver's module entry, as the loader would run it. hInstance stands for the
// module; any non-null value that is not a loaded module works for attach.
inline BOOL RunModuleEntry(DWORD reason, HINSTANCE hInstance) {
  return DllMain(hInstance, reason, nullptr);
}

}  // namespace qarn::test
