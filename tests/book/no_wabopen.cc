// A library that loads but has no WABOpen: the driver must refuse to open books with it.
#include "src/host/win32.h"

extern "C" QARN_EXPORT int NotAnAddressBook() { return 0; }
