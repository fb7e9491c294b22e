// operator new and delete over the process heap, and the memory functions the compiler emits
// calls to; linked into every module of the platform compiler's layout.
#include "runtime.h"

extern "C" {

// Byte loops through a volatile pointer, so that the compiler does not make them a call of
// themselves.
void* memset(void* target, int value, size_t count) {
  volatile unsigned char* out = static_cast<unsigned char*>(target);
  while (count-- != 0) *out++ = static_cast<unsigned char>(value);
  return target;
}

void* memcpy(void* target, const void* source, size_t count) {
  volatile unsigned char* out = static_cast<unsigned char*>(target);
  const unsigned char* in = static_cast<const unsigned char*>(source);
  while (count-- != 0) *out++ = *in++;
  return target;
}

// A pure virtual function called (through a half-built or half-destroyed object): stop.
int _purecall() { ExitProcess(255); }

// The entry of a DLL of this layout: nothing to set up (the driver's own module entry runs in
// the core it forwards to).
BOOL WINAPI QarnFreestandingEntry(HINSTANCE, DWORD, LPVOID) { return TRUE; }

}  // extern "C"

// Without exceptions there is no bad_alloc: a failed allocation is null, and the callers
// test for it.
void* operator new(size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes != 0 ? bytes : 1); }
void* operator new[](size_t bytes) { return operator new(bytes); }
void operator delete(void* block) noexcept {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}
void operator delete(void* block, size_t) noexcept { operator delete(block); }
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete[](void* block, size_t) noexcept { operator delete(block); }
