#pragma once
// What the probe library's WABOpen last received (tests/book only).

#include "src/host/mapi.h"

struct WabOpenProbeRecord {
  int calls = 0;
  bool had_block = false;
  ULONG cb_size = 0;
  HWND hwnd = nullptr;
  ULONG ul_flags = 0;
  GUID guid_ps_ext{};
  char file_name[1024] = {};
  DWORD reserved = 0;
};

extern "C" {
using WabOpenProbeFn = WabOpenProbeRecord* (*)();
}
#define WABOPEN_PROBE_ENTRY_NAME "WabOpenProbe"
