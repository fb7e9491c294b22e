#pragma once
// Property values as the library keeps them, their encoding in a book's file (one row per
// entry, see FORMAT.md) and their conversion to and from the MAPI layouts.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wab/check.h"
#include "src/host/mapi.h"

namespace qarn::wab {

// The bytes of a value: up to kInline of them in place, which holds most fields of a contact
// (names, numbers, addresses), longer ones on the heap. Decoding an entry then allocates once
// for all its values instead of once per value.
class Bytes {
 public:
  static constexpr size_t kInline = 40;

  Bytes() = default;
  Bytes(const Bytes& other) { assign(other.data(), other.size()); }
  Bytes(Bytes&& other) noexcept { Take(other); }
  Bytes& operator=(const Bytes& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
  }
  Bytes& operator=(Bytes&& other) noexcept {
    if (this != &other) {
      Release();
      Take(other);
    }
    return *this;
  }
  Bytes& operator=(const std::string& s) {
    assign(s.data(), s.size());
    return *this;
  }
  ~Bytes() { Release(); }

  void assign(const char* p, size_t n) {
    if (n <= kInline) {
      if (n > 0) std::memmove(inline_, p, n);
      Release();
    } else if (n <= capacity_) {
      std::memmove(heap_, p, n);
    } else {
      char* place = new char[n];  // before anything changes: a failure leaves the value as it was
      std::memcpy(place, p, n);
      Release();
      heap_ = place;
      capacity_ = n;
    }
    size_ = n;
  }
  const char* data() const { return size_ <= kInline ? inline_ : heap_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }
  std::string str() const { return std::string(data(), size_); }

 private:
  void Release() {
    delete[] heap_;
    heap_ = nullptr;
    capacity_ = 0;
  }
  void Take(Bytes& other) {
    size_ = other.size_;
    heap_ = other.heap_;
    capacity_ = other.capacity_;
    if (size_ <= kInline) std::memcpy(inline_, other.inline_, size_);
    other.heap_ = nullptr;
    other.capacity_ = 0;
    other.size_ = 0;
  }

  size_t size_ = 0;
  size_t capacity_ = 0;  // of heap_
  char* heap_ = nullptr;
  char inline_[kInline];
};

// One value. Numbers, booleans and times live in num (a time as its 64-bit tick count),
// doubles in dbl, strings, binaries and GUIDs in bytes (a string without its terminator).
struct Prop {
  ULONG tag = 0;
  int64_t num = 0;
  double dbl = 0;
  Bytes bytes;
};

// Sorted by property identifier, one value per identifier.
using Props = std::vector<Prop>;

// The largest value (a string without its terminator, a binary) and the largest encoded
// entry the library accepts or reads back (FORMAT.md, "Limits").
inline constexpr size_t kMaxValueBytes = QARN_WAB_MAX_VALUE_BYTES;
inline constexpr size_t kMaxEntryBytes = QARN_WAB_MAX_ENTRY_BYTES;
static_assert(kMaxValueBytes == 16u << 20 && kMaxEntryBytes == 64u << 20,
              "the limits books were written under");

bool IsStorableType(ULONG type);
const Prop* FindProp(const Props& props, ULONG prop_id);
// Inserts or replaces by identifier; keeps the order.
void PutProp(Props& props, Prop value);
bool RemoveProp(Props& props, ULONG prop_id);

// S_OK and *out from a caller's value; MAPI_E_INVALID_TYPE for a type the library does not
// store, MAPI_E_TOO_BIG for a value over kMaxValueBytes, MAPI_E_INVALID_PARAMETER for a
// malformed one (a null string, a binary without its bytes).
HRESULT FromMapi(const SPropValue& in, Prop* out);

// Bytes a value needs beyond its SPropValue when copied out (string, binary, GUID data).
size_t ExtraBytes(const Prop& p);
// Writes p into *out, its data at *heap, which moves past it (8-byte steps).
void ToMapi(const Prop& p, SPropValue* out, char** heap);
inline size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// An error value for tag (PT_ERROR, same identifier).
SPropValue ErrorValue(ULONG tag, SCODE error);

// True when p equals the caller's value (same type and contents).
bool SameValue(const Prop& p, const SPropValue& v);

std::string Encode(const Props& props);
// False when the bytes are not a well-formed encoding (damage, a foreign writer): every
// length, type, identifier and the checksum are checked before use. *why (when given) then
// says what is wrong, as a phrase that follows an entry's name ("its stored value ...").
bool Decode(const void* data, size_t size, Props* out, const char** why = nullptr);

uint32_t Crc32(const void* data, size_t size, uint32_t crc = 0);

}  // namespace qarn::wab
