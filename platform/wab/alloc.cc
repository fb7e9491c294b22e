/*
 * Hands out zero-filled blocks, each preceded by a hidden header whose magic tells a parent from a
 * linked child. Allocate makes parents, AllocateMore pushes children onto the parent's lock-free
 * list, and Free walks that list before deleting the parent. Several threads may link to one
 * parent at once, but Free must not overlap any other call on that parent.
 */
#include "platform/wab/alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qarn::wab {
namespace {

constexpr uint32_t kParentMagic = 0x57414250;  // "PBAW"
constexpr uint32_t kChildMagic = 0x57414243;
constexpr uint32_t kFreedMagic = 0xDEADB10C;

// Sits right before the caller's bytes; 32 bytes keep them 16-byte aligned.
struct alignas(16) Header {
  uint32_t magic;
  uint32_t size;
  std::atomic<Header*> children;  // parents only: linked blocks, newest first
  Header* next;                   // children only: the next sibling
};
static_assert(sizeof(Header) % 16 == 0, "caller's bytes must stay aligned");

Header* HeaderOf(void* block) { return static_cast<Header*>(block) - 1; }

// Aligned as the header says whatever malloc gives (8 bytes on 32-bit Windows).
constexpr std::align_val_t kBlockAlignment{alignof(Header)};

Header* NewBlock(ULONG cb, uint32_t magic) {
  // With 8-byte pointers the header's 24 bytes of fields round up to 32, so cb = 10 requests 42
  // bytes; cb = 0 still yields a non-null block.
  const size_t size = sizeof(Header) + size_t{cb};
  void* raw = ::operator new(size, kBlockAlignment, std::nothrow);
  if (raw == nullptr) return nullptr;
  std::memset(raw, 0, size);
  Header* h = new (raw) Header{};
  h->magic = magic;
  h->size = cb;
  h->children.store(nullptr, std::memory_order_relaxed);
  h->next = nullptr;
  return h;
}

}  // namespace

SCODE Allocate(ULONG cb, void** out) {
  if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  Header* h = NewBlock(cb, kParentMagic);
  if (h == nullptr) return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = h + 1;
  return S_OK;
}

SCODE AllocateMore(ULONG cb, void* parent, void** out) {
  if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (parent == nullptr) return MAPI_E_INVALID_PARAMETER;
  Header* p = HeaderOf(parent);
  // A child is refused as a parent, so lists stay one level deep and Free needs no recursion.
  if (p->magic != kParentMagic) return MAPI_E_INVALID_PARAMETER;
  Header* h = NewBlock(cb, kChildMagic);
  if (h == nullptr) return MAPI_E_NOT_ENOUGH_MEMORY;
  Header* head = p->children.load(std::memory_order_relaxed);
  do {
    // Set again on every retry, because a failed exchange reloads head with the newest block.
    h->next = head;
  } while (!p->children.compare_exchange_weak(head, h, std::memory_order_release,
                                              std::memory_order_relaxed));
  *out = h + 1;
  return S_OK;
}

SCODE Free(void* block) {
  if (block == nullptr) return S_OK;
  Header* h = HeaderOf(block);
  if (h->magic != kParentMagic) return MAPI_E_INVALID_PARAMETER;
  // Acquire pairs with the release in AllocateMore, making each child's next visible here.
  Header* child = h->children.exchange(nullptr, std::memory_order_acquire);
  while (child != nullptr) {
    // Read before the delete, which takes the link with it.
    Header* next = child->next;
    child->magic = kFreedMagic;
    ::operator delete(child, kBlockAlignment);
    child = next;
  }
  h->magic = kFreedMagic;
  h->~Header();
  ::operator delete(h, kBlockAlignment);
  return S_OK;
}

}  // namespace qarn::wab
