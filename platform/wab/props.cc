/*
 * Keeps an entry's property values sorted by property id, converts them to and from MAPI's
 * SPropValue, and stores them as one checksummed byte string. FindProp, PutProp and RemoveProp
 * search by halving and so depend on that order, which PutProp keeps up and Decode insists on.
 * FromMapi checks and copies a caller's value in; ToMapi writes one out, with its variable part in
 * a buffer the caller has sized by ExtraBytes. Encode ends its bytes with Crc32, and Decode
 * verifies that before it reads a field. Crc32 runs over tables or, where the processor allows it,
 * by folding, with the same result.
 */
#include "platform/wab/props.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qarn::wab {
namespace {

constexpr uint8_t kEncodingVersion = 1;

// Order and identity go by the id alone, not the type, so PutProp replaces a value even when the
// new one has another type.
bool ById(const Prop& p, ULONG id) { return PROP_ID(p.tag) < id; }

// Short strings (most of an entry's) a word at a time: a call of memchr costs more than them.
bool HasZeroByte(const char* p, size_t n) {
  if (n > 64) return std::memchr(p, 0, n) != nullptr;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Taking 1 from a byte sets its top bit if it was 0 or above 0x80, and & ~w drops the latter:
    // 0x00 gives 0xFF and counts, 0x41 gives 0x40 and does not, 0x81 gives 0x80 but had the bit
    // already. A borrow can mislead only above a real zero, so the yes or no is right.
    if (((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0) return true;
  }
  for (; i < n; ++i)
    if (p[i] == '\0') return true;
  return false;
}


// A cursor that checks what is left before it reads. A call that fails moves nothing, but for U64,
// which may have used up its low half; Decode gives up at the first failure, so that does not
// matter.
struct Reader {
  const uint8_t* p;
  size_t left;
  bool U8(uint8_t* v) {
    if (left < 1) return false;
    *v = *p++;
    --left;
    return true;
  }
  bool U32(uint32_t* v) {
    if (left < 4) return false;
    *v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    p += 4;
    left -= 4;
    return true;
  }
  bool U64(uint64_t* v) {
    uint32_t lo, hi;
    if (!U32(&lo) || !U32(&hi)) return false;
    *v = uint64_t(lo) | uint64_t(hi) << 32;
    return true;
  }
  bool Take(size_t n, Bytes* out) {
    if (left < n) return false;
    out->assign(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return true;
  }
};

// Slice-by-8 tables: t[0] is the classic byte table, t[k] advances k more bytes.
const std::array<std::array<uint32_t, 256>, 8>& CrcTables() {
  static const auto tables = [] {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One step per bit, low bit first: for i = 128 seven shifts bring c to 1 and the eighth
      // makes t[0][128] = 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
  }();
  return tables;
}

// The register over `size` bytes, eight at a time (no inversions).
uint32_t CrcTable(const uint8_t* p, size_t size, uint32_t crc) {
  const auto& t = CrcTables();
  for (; size >= 8; size -= 8, p += 8) {
    const uint32_t lo = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                               uint32_t(p[3]) << 24);
    // The earliest byte has seven more after it in this step, so it takes t[7], and the last takes
    // t[0].
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; size > 0; --size) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// Folding with carry-less multiplication: 16 bytes at a time become a 128-bit value that
// leaves the same remainder once it stands `distance` bits further on, so the register is
// the table's over the last 16 bytes folded and the tail. The constants are x^(d +- 32)
// mod P, reflected, derived from the polynomial here.
constexpr uint64_t XPowerModP(int e) {
  uint64_t r = 1;
  for (int i = 0; i < e; ++i) {
    r <<= 1;
    // Taking P away clears bit 32, so r stays a 32-bit remainder: e = 31 gives 0x80000000 and e =
    // 32 gives 0x04C11DB7.
    if (r & 0x100000000ull) r ^= 0x104C11DB7ull;
  }
  return r;
}
constexpr uint64_t FoldConstant(int e) {
  uint64_t r = 0;
  const uint64_t v = XPowerModP(e);
  for (int i = 0; i < 32; ++i)
    if ((v >> i) & 1) r |= uint64_t{1} << (31 - i);
  // The product of two bit-reversed factors lies one bit too low, and this shift makes up for it.
  // The result can need 33 bits: FoldConstant(0) is 0x100000000.
  return r << 1;
}

// Folding 16 bytes onto the next 16, and each of four lanes onto its next 64.
constexpr uint64_t kBy16Low = FoldConstant(160), kBy16High = FoldConstant(96);
// In bits, 16 bytes are 128, hence 160 and 96, and 64 bytes are 512, hence 544 and 480. The low
// half holds the earlier bytes, which have further to go, and takes the larger power.
constexpr uint64_t kBy64Low = FoldConstant(544), kBy64High = FoldConstant(480);

// Multiplies low half by low constant and high by high. The processor must have these
// instructions, so HasCarrylessMultiply has to be asked first.
__attribute__((target("pclmul,sse4.1"))) __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00),
                                     _mm_clmulepi64_si128(x, k, 0x11)),
                       next);
}

// Reads 16 bytes before any test, so size must be at least 16. For 200 bytes: the first 16 leave
// 184, three more lanes leave 136, two steps of 64 leave 8, and those go to the table.
__attribute__((target("pclmul,sse4.1"))) uint32_t CrcFolded(const uint8_t* p, size_t size,
                                                             uint32_t crc) {
  const auto load = [](const uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  };
  const __m128i by16 = _mm_set_epi64x(int64_t(kBy16High), int64_t(kBy16Low));
  // The running register goes into the first four bytes, just as the table loop mixes it in.
  __m128i x = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
  p += 16;
  size -= 16;
  if (size >= 64) {  // four lanes, 64 bytes a step
    const __m128i by64 = _mm_set_epi64x(int64_t(kBy64High), int64_t(kBy64Low));
    __m128i x1 = load(p), x2 = load(p + 16), x3 = load(p + 32);
    p += 48;
    size -= 48;
    while (size >= 64) {
      x = Fold(x, by64, load(p));
      x1 = Fold(x1, by64, load(p + 16));
      x2 = Fold(x2, by64, load(p + 32));
      x3 = Fold(x3, by64, load(p + 48));
      p += 64;
      size -= 64;
    }
    x = Fold(Fold(Fold(x, by16, x1), by16, x2), by16, x3);
  }
  for (; size >= 16; size -= 16, p += 16) x = Fold(x, by16, load(p));
  alignas(16) uint8_t folded[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), x);
  // The register is already inside x, so the folded block starts from 0; the tail of at most 15
  // bytes goes on from there.
  return CrcTable(p, size, CrcTable(folded, 16, 0));
}

bool HasCarrylessMultiply() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

}  // namespace

// The inversions on entry and exit cancel between calls, so a result passed as crc carries on over
// the next piece as if both were one.
uint32_t Crc32(const void* data, size_t size, uint32_t crc) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (size >= 32 && HasCarrylessMultiply()) return ~CrcFolded(p, size, ~crc);
#endif
  return ~CrcTable(p, size, ~crc);
}

// Encode, Decode, FromMapi, ToMapi and SameValue each switch over these same types, so a type
// added here needs a case in all of them.
bool IsStorableType(ULONG type) {
  switch (type) {
    case PT_I2: case PT_LONG: case PT_BOOLEAN: case PT_I8: case PT_DOUBLE: case PT_SYSTIME:
    case PT_STRING8: case PT_BINARY: case PT_CLSID:
      return true;
    default:
      return false;
  }
}

// Without branches on the comparisons: a read asks for some 75 tags of an entry in an order
// of its own, and a mispredicted branch per halving cost more than the rest of the lookup.
const Prop* FindProp(const Props& props, ULONG prop_id) {
  size_t n = props.size();
  if (n == 0) return nullptr;
  const Prop* base = props.data();
  while (n > 1) {
    const size_t half = n / 2;
    // The first id not below prop_id stays between base and base + n. With ids 1, 3, 5, 7, 9 and 7
    // sought, base moves to 5, stays there twice, and the step after the loop takes it to 7.
    base = PROP_ID(base[half].tag) < prop_id ? base + half : base;
    n -= half;
  }
  base += PROP_ID(base->tag) < prop_id ? 1 : 0;  // the first not below prop_id
  return base != props.data() + props.size() && PROP_ID(base->tag) == prop_id ? base : nullptr;
}

void PutProp(Props& props, Prop value) {
  const ULONG id = PROP_ID(value.tag);
  auto it = std::lower_bound(props.begin(), props.end(), id, ById);
  if (it != props.end() && PROP_ID(it->tag) == id) {
    *it = std::move(value);
  } else {
    props.insert(it, std::move(value));
  }
}

bool RemoveProp(Props& props, ULONG prop_id) {
  auto it = std::lower_bound(props.begin(), props.end(), prop_id, ById);
  if (it == props.end() || PROP_ID(it->tag) != prop_id) return false;
  props.erase(it);
  return true;
}

HRESULT FromMapi(const SPropValue& in, Prop* out) {
  const ULONG type = PROP_TYPE(in.ulPropTag);
  if (!IsStorableType(type)) return MAPI_E_INVALID_TYPE;
  // Decode refuses these ids, so one let in here would make the whole stored entry unreadable.
  if (PROP_ID(in.ulPropTag) == PROP_ID_NULL || PROP_ID(in.ulPropTag) == PROP_ID_INVALID)
    return MAPI_E_INVALID_PARAMETER;
  Prop p;
  p.tag = in.ulPropTag;
  switch (type) {
    case PT_I2: p.num = in.Value.i; break;
    case PT_LONG: p.num = in.Value.l; break;
    case PT_BOOLEAN: p.num = in.Value.b != 0 ? 1 : 0; break;
    case PT_I8: p.num = in.Value.li; break;
    case PT_DOUBLE: p.dbl = in.Value.dbl; break;
    case PT_SYSTIME:
      p.num = int64_t(uint64_t(in.Value.ft.dwHighDateTime) << 32 | in.Value.ft.dwLowDateTime);
      break;
    case PT_STRING8: {
      if (in.Value.lpszA == nullptr) return MAPI_E_INVALID_PARAMETER;
      // Looks no further than one byte past the limit: kMaxValueBytes + 1 as the answer means too
      // long, whatever follows.
      const size_t n = strnlen(in.Value.lpszA, kMaxValueBytes + 1);
      if (n > kMaxValueBytes) return MAPI_E_TOO_BIG;
      p.bytes.assign(in.Value.lpszA, n);
      break;
    }
    case PT_BINARY:
      if (in.Value.bin.cb > kMaxValueBytes) return MAPI_E_TOO_BIG;
      if (in.Value.bin.cb > 0 && in.Value.bin.lpb == nullptr) return MAPI_E_INVALID_PARAMETER;
      if (in.Value.bin.cb > 0)
        p.bytes.assign(reinterpret_cast<const char*>(in.Value.bin.lpb), in.Value.bin.cb);
      break;
    case PT_CLSID:
      if (in.Value.lpguid == nullptr) return MAPI_E_INVALID_PARAMETER;
      p.bytes.assign(reinterpret_cast<const char*>(in.Value.lpguid), sizeof(GUID));
      break;
  }
  *out = std::move(p);
  return S_OK;
}

size_t ExtraBytes(const Prop& p) {
  switch (PROP_TYPE(p.tag)) {
    // One more for the terminator that ToMapi appends.
    case PT_STRING8: return Align8(p.bytes.size() + 1);
    case PT_BINARY: return Align8(p.bytes.size());
    case PT_CLSID: return Align8(sizeof(GUID));
    default: return 0;
  }
}

// *heap is a cursor into a buffer that must hold the sum of ExtraBytes over the values written;
// each call moves it past its own part. The pointers set in out lead into that buffer, not into p,
// so they last as long as it does.
void ToMapi(const Prop& p, SPropValue* out, char** heap) {
  std::memset(out, 0, sizeof(*out));
  out->ulPropTag = p.tag;
  switch (PROP_TYPE(p.tag)) {
    case PT_I2: out->Value.i = static_cast<short>(p.num); break;
    case PT_LONG: out->Value.l = static_cast<LONG>(p.num); break;
    case PT_BOOLEAN: out->Value.b = p.num != 0 ? 1 : 0; break;
    case PT_I8: out->Value.li = p.num; break;
    case PT_DOUBLE: out->Value.dbl = p.dbl; break;
    case PT_SYSTIME:
      out->Value.ft.dwLowDateTime = static_cast<DWORD>(uint64_t(p.num));
      out->Value.ft.dwHighDateTime = static_cast<DWORD>(uint64_t(p.num) >> 32);
      break;
    case PT_STRING8:
      std::memcpy(*heap, p.bytes.data(), p.bytes.size());
      (*heap)[p.bytes.size()] = '\0';
      out->Value.lpszA = *heap;
      *heap += ExtraBytes(p);
      break;
    case PT_BINARY:
      out->Value.bin.cb = static_cast<ULONG>(p.bytes.size());
      out->Value.bin.lpb = reinterpret_cast<LPBYTE>(*heap);
      if (!p.bytes.empty()) std::memcpy(*heap, p.bytes.data(), p.bytes.size());
      *heap += ExtraBytes(p);
      break;
    case PT_CLSID:
      std::memcpy(*heap, p.bytes.data(), sizeof(GUID));
      out->Value.lpguid = reinterpret_cast<LPGUID>(*heap);
      *heap += ExtraBytes(p);
      break;
  }
}

SPropValue ErrorValue(ULONG tag, SCODE error) {
  SPropValue v;
  std::memset(&v, 0, sizeof(v));
  v.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
  v.Value.err = error;
  return v;
}

// Only types and values are compared; matching the property ids is left to the caller. Doubles
// compare as numbers, so a NaN differs from itself and 0.0 equals -0.0.
bool SameValue(const Prop& p, const SPropValue& v) {
  if (PROP_TYPE(p.tag) != PROP_TYPE(v.ulPropTag)) return false;
  switch (PROP_TYPE(p.tag)) {
    case PT_I2: return p.num == v.Value.i;
    case PT_LONG: return p.num == v.Value.l;
    case PT_BOOLEAN: return (p.num != 0) == (v.Value.b != 0);
    case PT_I8: return p.num == v.Value.li;
    case PT_DOUBLE: return p.dbl == v.Value.dbl;
    case PT_SYSTIME:
      return uint64_t(p.num) ==
             (uint64_t(v.Value.ft.dwHighDateTime) << 32 | v.Value.ft.dwLowDateTime);
    case PT_STRING8:
      return v.Value.lpszA != nullptr && p.bytes.view() == v.Value.lpszA;
    case PT_BINARY:
      return p.bytes.size() == v.Value.bin.cb &&
             (v.Value.bin.cb == 0 ||
              (v.Value.bin.lpb != nullptr &&
               std::memcmp(p.bytes.data(), v.Value.bin.lpb, v.Value.bin.cb) == 0));
    case PT_CLSID:
      return v.Value.lpguid != nullptr &&
             std::memcmp(p.bytes.data(), v.Value.lpguid, sizeof(GUID)) == 0;
    default:
      return false;
  }
}

// version byte, u32 count, then per value: u32 tag and its payload (fixed width by type, or
// u32 length and bytes), then the CRC-32 of everything before it.
std::string Encode(const Props& props) {
  // Version, count and checksum. The sizes added below must match the writes further down case by
  // case, or those would run past the string.
  size_t size = 1 + 4 + 4;
  for (const Prop& p : props) {
    switch (PROP_TYPE(p.tag)) {
      case PT_I2: case PT_LONG: size += 4 + 4; break;
      case PT_BOOLEAN: size += 4 + 1; break;
      case PT_I8: case PT_SYSTIME: case PT_DOUBLE: size += 4 + 8; break;
      case PT_CLSID: size += 4 + sizeof(GUID); break;
      case PT_STRING8: case PT_BINARY: size += 4 + 4 + p.bytes.size(); break;
      default: size += 4; break;
    }
  }
  // Written in place into a string of the exact size: one allocation, no appends.
  std::string s(size, '\0');
  char* out = s.data();
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) *out++ = char(v >> (8 * i));
  };
  auto u64 = [&](uint64_t v) {
    u32(uint32_t(v));
    u32(uint32_t(v >> 32));
  };
  *out++ = char(kEncodingVersion);
  u32(uint32_t(props.size()));
  for (const Prop& p : props) {
    u32(p.tag);
    switch (PROP_TYPE(p.tag)) {
      // Goes through uint16_t so that -1 is stored as 0x0000FFFF and not as 0xFFFFFFFF, which
      // Decode would refuse.
      case PT_I2: u32(uint32_t(uint16_t(p.num))); break;
      case PT_LONG: u32(uint32_t(p.num)); break;
      case PT_BOOLEAN: *out++ = p.num != 0 ? 1 : 0; break;
      case PT_I8: case PT_SYSTIME: u64(uint64_t(p.num)); break;
      case PT_DOUBLE: {
        uint64_t bits;
        std::memcpy(&bits, &p.dbl, 8);
        u64(bits);
        break;
      }
      case PT_CLSID:
        std::memcpy(out, p.bytes.data(), sizeof(GUID));
        out += sizeof(GUID);
        break;
      case PT_STRING8: case PT_BINARY:
        u32(uint32_t(p.bytes.size()));
        if (!p.bytes.empty()) std::memcpy(out, p.bytes.data(), p.bytes.size());
        out += p.bytes.size();
        break;
    }
  }
  u32(Crc32(s.data(), size - 4));
  return s;
}

bool Decode(const void* data, size_t size, Props* out, const char** why) {
  // Emptied first and filled only at the end, so a failure leaves no half-read entry in it.
  out->clear();
  auto fail = [&](const char* what) {
    if (why != nullptr) *why = what;
    return false;
  };
  if (data == nullptr || size < 9) return fail("its stored value is missing or too short");
  if (size > kMaxEntryBytes) return fail("its stored value is larger than an entry may be");
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const uint32_t stored_crc = uint32_t(bytes[size - 4]) | uint32_t(bytes[size - 3]) << 8 |
                              uint32_t(bytes[size - 2]) << 16 | uint32_t(bytes[size - 1]) << 24;
  if (Crc32(data, size - 4) != stored_crc) return fail("its stored value fails its checksum");
  Reader r{bytes, size - 4};
  uint8_t version;
  uint32_t count;
  if (!r.U8(&version) || version != kEncodingVersion)
    return fail("its stored value is of an unknown encoding");
  // Tested before the reserve, so a false count cannot ask for memory out of proportion to the
  // data. The least value is a tag and a boolean's one byte.
  if (!r.U32(&count) || count > r.left / 5)  // every value takes at least 5 bytes
    return fail("its stored value counts more properties than it holds");
  Props props;
  props.reserve(count);
  ULONG last_id = 0;
  constexpr char kCut[] = "its stored value ends inside a property";
  for (uint32_t i = 0; i < count; ++i) {
    Prop& p = props.emplace_back();  // filled in place: no move of its bytes
    uint32_t tag = 0;
    if (!r.U32(&tag)) return fail(kCut);
    p.tag = tag;
    const ULONG id = PROP_ID(p.tag);
    if (id == PROP_ID_NULL || id == PROP_ID_INVALID)
      return fail("its stored value holds an invalid property tag");
    // Strictly rising ids are what the search in FindProp rests on, and they rule out duplicates.
    if (id <= last_id) return fail("its stored properties are out of order or repeated");
    last_id = id;
    uint32_t u32;
    uint64_t u64;
    uint8_t u8;
    switch (PROP_TYPE(p.tag)) {
      case PT_I2:
        if (!r.U32(&u32)) return fail(kCut);
        if (u32 > 0xFFFF) return fail("its stored value holds a short integer out of range");
        p.num = int16_t(uint16_t(u32));
        break;
      case PT_LONG:
        if (!r.U32(&u32)) return fail(kCut);
        p.num = int32_t(u32);
        break;
      case PT_BOOLEAN:
        if (!r.U8(&u8)) return fail(kCut);
        if (u8 > 1) return fail("its stored value holds a boolean other than 0 or 1");
        p.num = u8;
        break;
      case PT_I8: case PT_SYSTIME:
        if (!r.U64(&u64)) return fail(kCut);
        p.num = int64_t(u64);
        break;
      case PT_DOUBLE:
        if (!r.U64(&u64)) return fail(kCut);
        std::memcpy(&p.dbl, &u64, 8);
        break;
      case PT_CLSID:
        // Exactly this length, as ToMapi and SameValue copy or compare sizeof(GUID) bytes without
        // asking.
        if (!r.Take(sizeof(GUID), &p.bytes)) return fail(kCut);
        break;
      case PT_STRING8: case PT_BINARY:
        if (!r.U32(&u32)) return fail(kCut);
        if (u32 > kMaxValueBytes)
          return fail("its stored value holds a property larger than a value may be");
        if (!r.Take(u32, &p.bytes)) return fail(kCut);
        // A zero inside would cut the string short for whoever reads it through lpszA.
        if (PROP_TYPE(p.tag) == PT_STRING8 && HasZeroByte(p.bytes.data(), p.bytes.size()))
          return fail("its stored value holds a string with a zero byte inside");
        break;
      default:
        return fail("its stored value holds a property of an unknown type");
    }
  }
  if (r.left != 0) return fail("its stored value has bytes past its last property");
  *out = std::move(props);
  return true;
}

}  // namespace qarn::wab
