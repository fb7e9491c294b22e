// A stand-in address-book library for the tests of OpenBook: its WABOpen records the parameter
// block it was given and refuses to open anything, so what the driver hands the library can be
// checked without a book.
#include <cstring>

#include "src/host/mapi.h"
#include "wabopen_probe.h"

namespace {
WabOpenProbeRecord g_record;
}

extern "C" {

QARN_EXPORT HRESULT STDAPICALLTYPE WABOpen(LPADRBOOK* lppAdrBook, LPWABOBJECT* lppWABObject,
                                           LPWAB_PARAM lpWP, DWORD Reserved2) {
  ++g_record.calls;
  g_record.had_block = lpWP != nullptr;
  if (lpWP != nullptr) {
    g_record.cb_size = lpWP->cbSize;
    g_record.hwnd = lpWP->hwnd;
    g_record.ul_flags = lpWP->ulFlags;
    g_record.guid_ps_ext = lpWP->guidPSExt;
    std::memset(g_record.file_name, 0, sizeof(g_record.file_name));
    if (lpWP->szFileName != nullptr) {
      std::strncpy(g_record.file_name, lpWP->szFileName, sizeof(g_record.file_name) - 1);
    }
  }
  g_record.reserved = Reserved2;
  if (lppAdrBook != nullptr) *lppAdrBook = nullptr;
  if (lppWABObject != nullptr) *lppWABObject = nullptr;
  return MAPI_E_CALL_FAILED;
}

QARN_EXPORT WabOpenProbeRecord* WabOpenProbe() { return &g_record; }

}  // extern "C"
