// A module that exports nothing of its own but depends on one that does: its lookups must not
// find the dependency's exports.
#include "src/host/win32.h"

extern "C" int TestFunction();

extern "C" QARN_EXPORT int DependentFunction() { return TestFunction() + 1; }
