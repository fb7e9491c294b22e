/*
 * Replaces the program's global operator new and delete with malloc and free, adding a count that
 * makes one chosen allocation throw and a table of the blocks handed out while armed. The forms of
 * new end in Allocate and those of delete in Free, and both share g_count with the control
 * functions. Arming wipes that state, so read the results of a run before arming again.
 */
#include "tests/support/alloc/failing_new.h"

#include <cstdlib>
#include <new>

namespace {

struct Count {
  bool armed = false;
  long fail_at = 0;
  long made = 0;
  bool failed = false;
  static constexpr size_t kSlots = 8192;
  // A fixed array, because a growing container would call operator new from inside Allocate.
  void* live[kSlots] = {};
  size_t live_count = 0;
  bool overflow = false;  // more live blocks than slots: every later check fails
};
Count g_count;

void* Allocate(size_t size) {
  Count& c = g_count;
  // The count moves only while armed. With fail_at 3 the third call throws and the fourth
  // succeeds; 0 never matches, since the first call already makes it 1.
  if (c.armed && ++c.made == c.fail_at) {
    c.failed = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which the next line would take for exhausted memory.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (c.armed) {
    if (c.live_count < Count::kSlots) c.live[c.live_count++] = p;
    else c.overflow = true;
  }
  return p;
}

void Free(void* p) noexcept {
  if (p == nullptr) return;
  Count& c = g_count;
  for (size_t i = 0; i < c.live_count; ++i) {
    if (c.live[i] == p) {
      // The last slot fills the hole, so the table stays dense but unordered.
      c.live[i] = c.live[--c.live_count];
      break;
    }
  }
  std::free(p);
}

}  // namespace

namespace qarn::test {

void ArmAllocationFailure(long fail_at) {
  g_count = Count{};
  g_count.fail_at = fail_at;
  g_count.armed = true;
}
void DisarmAllocationFailure() { g_count.armed = false; }
bool AllocationFailed() { return g_count.failed; }
size_t LiveArmedAllocations() { return g_count.overflow ? Count::kSlots + 1 : g_count.live_count; }

}  // namespace qarn::test

// Every form a program may call, so that none reaches another allocator with a block of ours.
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
