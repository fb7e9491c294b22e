#pragma once
// What the code of the platform compiler's layout has instead of a C runtime: the few kernel32
// calls it makes (bound through import libraries made from kernel32.def) and the memory
// functions the compiler may call. Memory comes from the process heap, as the platform
// compiler's own runtime takes it, so that a block allocated on one side of a module boundary
// may be freed on the other.

#include "../../host/win32.h"

extern "C" {
__declspec(dllimport) void* WINAPI GetProcessHeap();
__declspec(dllimport) void* WINAPI HeapAlloc(void* heap, DWORD flags, size_t bytes);
__declspec(dllimport) BOOL WINAPI HeapFree(void* heap, DWORD flags, void* block);
[[noreturn]] __declspec(dllimport) void WINAPI ExitProcess(UINT code);
void* memset(void* target, int value, size_t count);
void* memcpy(void* target, const void* source, size_t count);
}
