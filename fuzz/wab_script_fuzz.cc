// An address-book call script decoded from the input, run on one contact of a book opened once
// per process through the library alone (no driver): SetProps, DeleteProps, SaveChanges,
// GetProps and reopening, checked against a plain model of the contact's values.
//
// Input, command by command: a byte c; c % 5 is
//   0 SetProps of tag t = next byte % kTags, value from the next bytes (its type's size; a
//     length byte then the bytes for strings and binaries)
//   1 DeleteProps of tag t          2 SaveChanges(KEEP_OPEN_READWRITE)
//   3 GetProps of tag t, compared with the unsaved state
//   4 save, release, reopen by identifier, every tag compared with the saved state
// The script ends with 4. Holds: every value comes back exactly as set (round trip), deleted
// values are gone, nothing is left allocated.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "tests/support/harness/book_ops.h"
#include "tests/support/host/temp_dir.h"

namespace {

// A byte modulo the 14 entries picks the tag, so byte 20 gives index 6, the PT_I2 one. Adding or
// moving an entry changes what stored inputs do, and a new type needs its case in FixedSize,
// ToMapi and FromMapi.
const ULONG kTags[] = {
    PR_GIVEN_NAME_A,
    PR_SURNAME_A,
    PR_COMMENT_A,
    PR_NICKNAME_A,
    PROP_TAG(PT_STRING8, 0x6610),
    PROP_TAG(PT_LONG, 0x6611),
    PROP_TAG(PT_I2, 0x6612),
    PROP_TAG(PT_BOOLEAN, 0x6613),
    PROP_TAG(PT_I8, 0x6614),
    PROP_TAG(PT_DOUBLE, 0x6615),
    PROP_TAG(PT_SYSTIME, 0x6616),
    PROP_TAG(PT_BINARY, 0x6617),
    PROP_TAG(PT_CLSID, 0x6618),
    PR_BIRTHDAY,
};
constexpr size_t kTagCount = sizeof kTags / sizeof kTags[0];

// A value as bytes: its type's little-endian representation, or the string/binary bytes.
using Value = std::string;
using State = std::map<ULONG, Value>;  // tag -> value

// Zero means the length varies, and the caller then reads a length byte first. A fixed-size type
// missing here would reach the memcpy calls in ToMapi with too few bytes.
size_t FixedSize(ULONG type) {
  switch (type) {
    case PT_I2: return 2;
    case PT_LONG: return 4;
    case PT_BOOLEAN: return 1;
    case PT_I8: case PT_DOUBLE: case PT_SYSTIME: return 8;
    case PT_CLSID: return 16;
    default: return 0;
  }
}

// The value a SetProps of `raw` stores, as the model keeps it.
Value Normal(ULONG type, const std::string& raw) {
  // Any non-zero byte counts as true: a raw 5 goes to SetProps as 5 but is kept as 1, the form
  // FromMapi gives too.
  if (type == PT_BOOLEAN) return std::string(1, raw[0] != 0 ? 1 : 0);
  if (type == PT_DOUBLE) {
    double d;
    std::memcpy(&d, raw.data(), 8);
    // FromMapi answers the same word. Other doubles are compared by their eight bytes, so 0.0 and
    // -0.0 stay different values.
    if (std::isnan(d)) return "nan";  // any NaN stands for every NaN
  }
  return raw;
}

// For strings, binaries and GUIDs the result only points into `keep` or `guid`, so both must stay
// alive and unchanged until SetProps returns. For fixed-size types `raw` must hold at least the
// type's size.
void ToMapi(ULONG tag, const Value& raw, SPropValue* v, std::string* keep, GUID* guid) {
  v->ulPropTag = tag;
  switch (PROP_TYPE(tag)) {
    case PT_I2: std::memcpy(&v->Value.i, raw.data(), 2); break;
    case PT_LONG: std::memcpy(&v->Value.l, raw.data(), 4); break;
    case PT_BOOLEAN: v->Value.b = static_cast<unsigned short>(uint8_t(raw[0])); break;
    case PT_I8: std::memcpy(&v->Value.li, raw.data(), 8); break;
    case PT_DOUBLE: std::memcpy(&v->Value.dbl, raw.data(), 8); break;
    case PT_SYSTIME:
      std::memcpy(&v->Value.ft.dwLowDateTime, raw.data(), 4);
      std::memcpy(&v->Value.ft.dwHighDateTime, raw.data() + 4, 4);
      break;
    case PT_CLSID:
      std::memcpy(guid, raw.data(), 16);
      v->Value.lpguid = guid;
      break;
    case PT_STRING8:
      *keep = raw;
      v->Value.lpszA = keep->data();
      break;
    case PT_BINARY:
      *keep = raw;
      v->Value.bin.cb = ULONG(keep->size());
      v->Value.bin.lpb = reinterpret_cast<LPBYTE>(keep->data());
      break;
  }
}

// The inverse of ToMapi, in the form Normal gives, so that values compare as plain bytes. The
// result owns its bytes and outlives the buffer GetProps returned.
std::optional<Value> FromMapi(const SPropValue& v, ULONG tag) {
  if (v.ulPropTag != tag) return std::nullopt;
  std::string s;
  switch (PROP_TYPE(tag)) {
    case PT_I2: s.assign(reinterpret_cast<const char*>(&v.Value.i), 2); break;
    case PT_LONG: s.assign(reinterpret_cast<const char*>(&v.Value.l), 4); break;
    case PT_BOOLEAN: s.assign(1, v.Value.b != 0 ? 1 : 0); break;
    case PT_I8: s.assign(reinterpret_cast<const char*>(&v.Value.li), 8); break;
    case PT_DOUBLE:
      if (std::isnan(v.Value.dbl)) return Value("nan");
      s.assign(reinterpret_cast<const char*>(&v.Value.dbl), 8);
      break;
    case PT_SYSTIME:
      s.assign(reinterpret_cast<const char*>(&v.Value.ft.dwLowDateTime), 4);
      s.append(reinterpret_cast<const char*>(&v.Value.ft.dwHighDateTime), 4);
      break;
    case PT_CLSID:
      // These 11 characters can't equal a stored GUID, which has 16 bytes, so a null pointer shows
      // up as a mismatch instead of being read.
      if (v.Value.lpguid == nullptr) return Value("<null guid>");
      s.assign(reinterpret_cast<const char*>(v.Value.lpguid), 16);
      break;
    case PT_STRING8: s = v.Value.lpszA != nullptr ? v.Value.lpszA : "<null>"; break;
    case PT_BINARY:
      // Only a non-empty binary must have a pointer; with cb 0 the value is the empty string,
      // which equals an empty binary that was set.
      if (v.Value.bin.cb > 0 && v.Value.bin.lpb == nullptr) return Value("<null bin>");
      s.assign(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb);
      break;
  }
  return s;
}

// Members are destroyed in reverse order, so the book goes before the folder its file lies in.
struct Session {
  qarn::test::TempDir dir;
  qarn::harness::Book book;
};
Session* g_session = nullptr;

void CloseSession() {
  delete g_session;
  g_session = nullptr;
}

// The book is opened by the first input and shared by all later ones, so each run has to delete
// the contact it made.
Session& GetSession() {
  if (g_session == nullptr) {
    g_session = new Session;
    const HRESULT hr = g_session->book.Open(g_session->dir.File("script.wab"));
    FUZZ_CHECK(hr == S_OK, "open the book: %08X", unsigned(hr));
    std::atexit(CloseSession);
  }
  return *g_session;
}

// Gives nullopt when the contact lacks the property. That is a normal answer: GetProps then
// returns the warning MAPI_W_ERRORS_RETURNED and still fills one value, of type PT_ERROR.
std::optional<Value> Get(IMAPIProp* obj, IWABObject* wab, ULONG tag) {
  SizedSPropTagArray<1> tags = {1, {tag}};
  ULONG n = 0;
  LPSPropValue v = nullptr;
  const HRESULT hr = obj->GetProps(tags.get(), 0, &n, &v);
  FUZZ_CHECK(hr == S_OK || hr == MAPI_W_ERRORS_RETURNED, "GetProps %08X", unsigned(hr));
  FUZZ_CHECK(v != nullptr && n == 1, "GetProps gave %u values", unsigned(n));
  std::optional<Value> out;
  if (v[0].ulPropTag == tag) {
    // GCC 12 at -O3 takes the moved-from string's inline buffer for one read before written.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    out = FromMapi(v[0], tag);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  } else {
    // The error value keeps the property's id and changes only its type: asked for 66110003, an
    // absent value comes back as 6611000A.
    FUZZ_CHECK(v[0].ulPropTag == PROP_TAG(PT_ERROR, PROP_ID(tag)), "GetProps answered tag %08X",
               unsigned(v[0].ulPropTag));
  }
  // The value and what it points to live in this buffer, so it is freed only after FromMapi has
  // copied them.
  wab->FreeBuffer(v);
  return out;
}

// Hex keeps unprintable bytes readable in a failure message. An empty value shows as nothing,
// unlike an absent one.
std::string Show(const std::optional<Value>& v) {
  if (!v) return "<absent>";
  std::string s;
  char b[4];
  for (unsigned char c : *v) {
    std::snprintf(b, sizeof b, "%02X", c);
    s += b;
  }
  return s;
}

// Goes through every tag, not just those in `expected`, so a deleted value that came back or a
// write that landed on another property is caught too.
void CompareAll(IMAPIProp* obj, IWABObject* wab, const State& expected, const char* when) {
  for (ULONG tag : kTags) {
    const std::optional<Value> got = Get(obj, wab, tag);
    auto it = expected.find(tag);
    const std::optional<Value> want =
        it == expected.end() ? std::nullopt : std::optional<Value>(it->second);
    FUZZ_CHECK(got == want, "%s: tag %08X holds %s, expected %s", when, unsigned(tag),
               Show(got).c_str(), Show(want).c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Session& s = GetSession();
  IWABObject* wab = s.book.wab();
  LPMAPIPROP obj = nullptr;
  FUZZ_CHECK(s.book.pab()->CreateEntry(0, nullptr, 0, &obj) == S_OK, "CreateEntry");
  // Saved before any command runs, so that the contact has an entry identifier to be reopened and
  // finally deleted by.
  FUZZ_CHECK(obj->SaveChanges(KEEP_OPEN_READWRITE) == S_OK, "first save");
  std::vector<BYTE> eid;
  {
    SizedSPropTagArray<1> tags = {1, {PR_ENTRYID}};
    ULONG n = 0;
    LPSPropValue v = nullptr;
    FUZZ_CHECK(obj->GetProps(tags.get(), 0, &n, &v) == S_OK && v != nullptr, "entry id");
    eid.assign(v[0].Value.bin.lpb, v[0].Value.bin.lpb + v[0].Value.bin.cb);
    wab->FreeBuffer(v);
  }

  // `pending` follows each set and delete at once; `saved` takes its contents only when
  // SaveChanges succeeds.
  State pending, saved;
  qarn::fuzz::InputReader in{data, size};
  bool done = false;
  while (!done) {
    // Without input left the command is 4, so an empty input still makes one save, reopen and
    // comparison.
    const uint8_t c = in.n == 0 ? 4 : in.Byte();
    if (in.n == 0) done = true;
    // This byte is taken for commands 2 and 4 as well, though they ignore it. The bytes 06 05 mean
    // command 1 on index 5: delete the PT_LONG property 0x6611.
    const ULONG tag = kTags[in.Byte() % kTagCount];
    const ULONG type = PROP_TYPE(tag);
    switch (c % 5) {
      case 0: {
        std::string raw;
        if (FixedSize(type) != 0) {
          raw = in.Bytes(FixedSize(type));
        } else {
          raw = in.Bytes(in.Byte());
          // lpszA ends at its first zero byte, so zeros are dropped before both the call and the
          // model see the string: 61 00 62 is set and expected as "ab".
          if (type == PT_STRING8) raw.erase(std::remove(raw.begin(), raw.end(), '\0'), raw.end());
        }
        SPropValue v{};
        std::string keep;
        GUID guid{};
        ToMapi(tag, raw, &v, &keep, &guid);
        LPSPropProblemArray problems = nullptr;
        const HRESULT hr = obj->SetProps(1, &v, &problems);
        FUZZ_CHECK(hr == S_OK, "SetProps %08X of %08X", unsigned(hr), unsigned(tag));
        // SetProps can return S_OK and still list single properties it failed to set, so the list
        // must be empty as well; the caller frees it.
        if (problems != nullptr) {
          FUZZ_CHECK(problems->cProblem == 0, "SetProps reported a problem on %08X",
                     unsigned(tag));
          wab->FreeBuffer(problems);
        }
        pending[tag] = Normal(type, raw);
        break;
      }
      case 1: {
        SizedSPropTagArray<1> tags = {1, {tag}};
        LPSPropProblemArray problems = nullptr;
        const HRESULT hr = obj->DeleteProps(tags.get(), &problems);
        FUZZ_CHECK(hr == S_OK, "DeleteProps %08X", unsigned(hr));
        // The problems are freed unread, as the tag may not be set at all; erasing it from the
        // model then does nothing either.
        if (problems != nullptr) wab->FreeBuffer(problems);
        pending.erase(tag);
        break;
      }
      case 2: {
        const HRESULT hr = obj->SaveChanges(KEEP_OPEN_READWRITE);
        FUZZ_CHECK(hr == S_OK, "SaveChanges %08X", unsigned(hr));
        saved = pending;
        break;
      }
      case 3: {
        // Read from the open object without a save, hence compared with `pending`.
        const std::optional<Value> got = Get(obj, wab, tag);
        auto it = pending.find(tag);
        const std::optional<Value> want =
            it == pending.end() ? std::nullopt : std::optional<Value>(it->second);
        FUZZ_CHECK(got == want, "unsaved: tag %08X holds %s, expected %s", unsigned(tag),
                   Show(got).c_str(), Show(want).c_str());
        break;
      }
      case 4: {
        const HRESULT hr = obj->SaveChanges(KEEP_OPEN_READWRITE);
        FUZZ_CHECK(hr == S_OK, "SaveChanges %08X", unsigned(hr));
        saved = pending;
        // The old object is let go before the reopen, so the comparison reads through a newly
        // opened one and not through the object that took the changes.
        obj->Release();
        obj = nullptr;
        IABContainer* again = nullptr;
        // Opened with MAPI_MODIFY because later commands set, delete and save through this object.
        FUZZ_CHECK(s.book.OpenEntry(eid, MAPI_MODIFY, &again) == S_OK, "reopen");
        obj = again;
        CompareAll(obj, wab, saved, "reopened");
        break;
      }
    }
  }
  obj->Release();
  // The list points to `bin`, which points into `eid`; all three must last through DeleteEntries.
  // Deleting the contact keeps the shared book from growing with each input.
  SBinary bin{ULONG(eid.size()), eid.data()};
  ENTRYLIST list{1, &bin};
  FUZZ_CHECK(s.book.pab()->DeleteEntries(&list, 0) == S_OK, "DeleteEntries");
  return 0;
}
