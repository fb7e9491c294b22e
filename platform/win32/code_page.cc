// GetACP, MultiByteToWideChar, WideCharToMultiByte and the character walk, over glibc's iconv.
#include "code_page.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "src/host/win32.h"

namespace qarn::win32 {
namespace {

// Converts text between code pages and UTF-16 through iconv, behind the Windows calls.
// MultiByteToWideChar and WideCharToMultiByte check their arguments, then hand over to ToWide or
// FromWide, which copy pure ASCII directly and otherwise drive a per-thread converter through
// RunConverter, with a callback for input that does not convert. Lead and undefined bytes come
// from a table probed from the same converters and shared by the process. The active code page is
// read from the registry on first need and kept until QarnReloadActiveCodePage clears it.
constexpr char kCodePageKey[] = "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";
constexpr UINT kDefaultCodePage = 1252;
constexpr char16_t kReplacement = 0xFFFD;

// The one list of supported code pages: IsValidCodePage, the registry value and the converters all
// depend on it. CP_ACP (0) is not in it, so callers resolve that first.
const char* IconvName(UINT code_page) {
  switch (code_page) {
    case 65001: return "UTF-8";
    case 1250: return "CP1250";
    case 1251: return "CP1251";
    case 1252: return "CP1252";
    case 1253: return "CP1253";
    case 1254: return "CP1254";
    case 1255: return "CP1255";
    case 1256: return "CP1256";
    case 1257: return "CP1257";
    case 1258: return "CP1258";
    case 874: return "CP874";
    case 932: return "CP932";
    case 936: return "CP936";
    case 949: return "CP949";
    case 950: return "CP950";
    default: return nullptr;
  }
}

bool IsSingleByte(UINT code_page) { return code_page != CP_UTF8 && !IsDoubleByte(code_page); }

// 0 until the registry has been read.
std::atomic<UINT> active_code_page{0};

// Falls back to 1252 on a missing key, a failed query, another value type or an unsupported
// number. The result is therefore never 0, which active_code_page reserves for "not read yet".
UINT ReadActiveCodePage() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCodePageKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return kDefaultCodePage;
  }
  BYTE data[32] = {};
  DWORD size = sizeof data;
  DWORD type = REG_NONE;
  const LONG status = RegQueryValueExA(key, "ACP", nullptr, &type, data, &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return kDefaultCodePage;
  uint64_t value = 0;
  if (type == REG_DWORD && size == 4) {
    // Little-endian: E4 04 00 00 gives 0x4E4, which is 1252. The top byte is widened to unsigned
    // first, since shifting it as an int could run into the sign bit.
    value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
  } else if (type == REG_SZ) {
    // The stored size may count the terminator, so trailing zeros go first: "932" with its NUL has
    // size 4 and leaves n = 3. Ten digits at most keep the sum far inside 64 bits, and the range
    // check below rejects what exceeds 32.
    DWORD n = size;
    while (n > 0 && data[n - 1] == 0) --n;
    if (n == 0 || n > 10) return kDefaultCodePage;
    for (DWORD i = 0; i < n; ++i) {
      if (data[i] < '0' || data[i] > '9') return kDefaultCodePage;
      value = value * 10 + (data[i] - '0');
    }
  } else {
    return kDefaultCodePage;
  }
  if (value > 0xFFFFFFFFu || IconvName(static_cast<UINT>(value)) == nullptr) {
    return kDefaultCodePage;
  }
  return static_cast<UINT>(value);
}

// Converter descriptors are costly to open: each thread keeps one per code page and direction.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Null when the system has no converter for the code page.
iconv_t ConverterFor(UINT code_page, bool to_wide) {
  // Per thread because an iconv descriptor carries conversion state and must not be used by two
  // threads at once. A failed open stays in the map too, so it is not tried again on that thread.
  thread_local std::map<std::pair<UINT, bool>, std::unique_ptr<Converter>> converters;
  auto& slot = converters[{code_page, to_wide}];
  if (!slot) {
    const char* name = IconvName(code_page);
    if (name == nullptr) return nullptr;
    slot = to_wide ? std::make_unique<Converter>("UTF-16LE", name)
                   : std::make_unique<Converter>(name, "UTF-16LE");
  }
  if (!slot->ok()) return nullptr;
  // The descriptor is shared by all users on this thread, and an earlier conversion may have
  // stopped halfway. A caller must finish with it before anything else asks for the same code page
  // and direction.
  iconv(slot->get(), nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  return slot->get();
}

enum class ByteKind : uint8_t { kCharacter, kLead, kUndefined };
using ByteKinds = std::array<ByteKind, 256>;

// What each single byte is in the code page, as its converter says.
ByteKinds ClassifyBytes(UINT code_page) {
  ByteKinds kinds{};
  for (int b = 0; b < 256; ++b) {
    kinds[b] = b < 0x80 ? ByteKind::kCharacter : ByteKind::kUndefined;
    if (b < 0x80 || code_page == CP_UTF8) continue;
    // Asked for anew for each byte, because ConverterFor also resets the state that the previous
    // probe left behind.
    iconv_t cd = ConverterFor(code_page, true);
    if (cd == nullptr) continue;
    char in[1] = {static_cast<char>(b)};
    char out[16];
    char* in_p = in;
    size_t in_left = 1;
    char* out_p = out;
    size_t out_left = sizeof out;
    // Success counts even when nothing was written, as a converter may hold a letter back. EINVAL
    // means an incomplete sequence, which for one byte of a double-byte page marks a lead; other
    // failures leave the byte undefined.
    if (iconv(cd, &in_p, &in_left, &out_p, &out_left) != static_cast<size_t>(-1)) {
      kinds[b] = ByteKind::kCharacter;
    } else if (errno == EINVAL && IsDoubleByte(code_page)) {
      kinds[b] = ByteKind::kLead;
    }
  }
  return kinds;
}

// The returned reference stays valid after the lock is released: entries are never erased or
// changed, and a std::map does not move its nodes on insertion.
const ByteKinds& KindsOf(UINT code_page) {
  static std::mutex mutex;
  static std::map<UINT, ByteKinds> kinds;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = kinds.find(code_page);
  if (it == kinds.end()) it = kinds.emplace(code_page, ClassifyBytes(code_page)).first;
  return it->second;
}

// Appends the UTF-16LE bytes iconv wrote as units.
void AppendUnits(const char* bytes, size_t size, std::u16string* out) {
  for (size_t i = 0; i + 1 < size; i += 2) {
    out->push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
}

// Runs iconv over all of `in` into *out; at a byte sequence it cannot convert, calls
// on_bad(position) which returns how many input bytes to step over (0 to give up).
template <typename Append, typename OnBad>
bool RunConverter(iconv_t cd, const char* data, size_t size, Append append, OnBad on_bad) {
  // Output goes out in pieces of this size. When the buffer is full iconv reports E2BIG, and the
  // loop goes round with an empty buffer and the input pointer where iconv left it.
  char buffer[1024];
  char* in_p = const_cast<char*>(data);
  size_t in_left = size;
  for (;;) {
    char* out_p = buffer;
    size_t out_left = sizeof buffer;
    // A converter may hold a character back until the end (CP1258 waits for a tone mark that
    // may follow a letter): only a flush that writes nothing ends the text.
    const bool flush = in_left == 0;
    const size_t r = flush ? iconv(cd, nullptr, nullptr, &out_p, &out_left)
                           : iconv(cd, &in_p, &in_left, &out_p, &out_left);
    const int error = r == static_cast<size_t>(-1) ? errno : 0;
    // Appended before the error is looked at, so that a replacement written by on_bad lands after
    // the text converted so far.
    append(buffer, static_cast<size_t>(out_p - buffer));
    if (error == E2BIG) continue;
    if (error == EILSEQ || error == EINVAL) {
      const size_t skip = on_bad(static_cast<size_t>(in_p - data));
      if (skip == 0 || skip > in_left) return false;
      in_p += skip;
      in_left -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    if (error != 0) return false;
    // A held-back CP1258 letter takes three rounds: one consumes the input and writes nothing, a
    // flush writes the letter, and a second flush writes nothing and ends the loop. Empty input
    // starts with the flush.
    if (flush && r != static_cast<size_t>(-1) && out_p == buffer) return true;
  }
}

// Whether the code page's converter turns every ASCII byte into the same code unit and back,
// so that ASCII text, most of a book's, needs no converter.
bool AsciiAsIs(UINT code_page) {
  // Kept per thread, which needs no lock. A missing converter is remembered as false, so ASCII
  // text in such a code page still reaches ConverterFor in ToWide or FromWide and fails there.
  thread_local std::map<UINT, bool> known;
  const auto it = known.find(code_page);
  if (it != known.end()) return it->second;
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  bool as_is = false;
  if (iconv_t cd = ConverterFor(code_page, true); cd != nullptr) {
    std::u16string wide;
    as_is = RunConverter(cd, ascii.data(), ascii.size(),
                         [&](const char* b, size_t n) { AppendUnits(b, n, &wide); },
                         [](size_t) -> size_t { return 0; }) &&
            wide == std::u16string(ascii.begin(), ascii.end());
  }
  // The way back is tried only if the way in passed; otherwise cd is null and the else branch
  // makes the answer false.
  if (iconv_t cd = as_is ? ConverterFor(code_page, false) : nullptr; cd != nullptr) {
    std::string in, back;
    for (char c : ascii) in += {c, '\0'};
    as_is = RunConverter(cd, in.data(), in.size(), [&](const char* b, size_t n) { back.append(b, n); },
                         [](size_t) -> size_t { return 0; }) &&
            back == ascii;
  } else {
    as_is = false;
  }
  known.emplace(code_page, as_is);
  return as_is;
}

template <typename Text>
bool IsAscii(const Text& text) {
  // Where char is signed, a byte such as 0xE9 widens to 0xFFFFFFE9, so it still fails the test.
  // Empty text passes.
  return std::all_of(text.begin(), text.end(), [](auto c) { return static_cast<uint32_t>(c) < 0x80; });
}

}  // namespace

bool IsLeadByte(UINT code_page, unsigned char byte) {
  return KindsOf(code_page)[byte] == ByteKind::kLead;
}

bool ToWide(UINT code_page, std::string_view bytes, bool strict, std::u16string* out) {
  out->clear();
  if (IsAscii(bytes) && AsciiAsIs(code_page)) {
    out->assign(bytes.begin(), bytes.end());
    return true;
  }
  // Has to come before ConverterFor: on first use KindsOf probes with this thread's same
  // descriptor, and ConverterFor then resets it for the real text.
  const ByteKinds* kinds = IsSingleByte(code_page) ? &KindsOf(code_page) : nullptr;
  iconv_t cd = ConverterFor(code_page, true);
  if (cd == nullptr) return false;
  return RunConverter(
      cd, bytes.data(), bytes.size(),
      [&](const char* b, size_t n) { AppendUnits(b, n, out); },
      [&](size_t at) -> size_t {
        const unsigned char b = static_cast<unsigned char>(bytes[at]);
        // A byte from 0x80 to 0x9F that a single-byte page leaves undefined becomes the control
        // character of the same value, even when strict: an undefined 0x81 gives U+0081. FromWide
        // does the reverse, so such bytes survive a round trip.
        if (kinds != nullptr && b >= 0x80 && b <= 0x9F && (*kinds)[b] == ByteKind::kUndefined) {
          out->push_back(static_cast<char16_t>(b));
          return 1;
        }
        if (strict) return 0;
        out->push_back(kReplacement);
        // Only one byte is stepped over, so that a valid character right behind a broken one is
        // kept. A UTF-8 text cut off after E2 82 gives two U+FFFD, one for each byte.
        return 1;
      });
}

bool FromWide(UINT code_page, std::u16string_view wide, std::string_view default_char,
              bool strict, std::string* out, bool* used_default) {
  out->clear();
  if (used_default != nullptr) *used_default = false;
  if (IsAscii(wide) && AsciiAsIs(code_page)) {
    out->assign(wide.begin(), wide.end());
    return true;
  }
  const ByteKinds* kinds = IsSingleByte(code_page) ? &KindsOf(code_page) : nullptr;
  iconv_t cd = ConverterFor(code_page, false);
  if (cd == nullptr) return false;
  std::string in;
  in.reserve(wide.size() * 2);
  for (char16_t u : wide) {
    // Low byte first, to match the converter's "UTF-16LE" whatever the byte order of the machine.
    in.push_back(static_cast<char>(u & 0xFF));
    in.push_back(static_cast<char>(u >> 8));
  }
  return RunConverter(
      cd, in.data(), in.size(), [&](const char* b, size_t n) { out->append(b, n); },
      [&](size_t at) -> size_t {
        // RunConverter reports a byte position, and each unit takes two bytes: position 6 is unit
        // 3.
        const size_t unit = at / 2;
        if (unit >= wide.size()) return 0;
        const char16_t u = wide[unit];
        const bool pair = u >= 0xD800 && u <= 0xDBFF && unit + 1 < wide.size() &&
                          wide[unit + 1] >= 0xDC00 && wide[unit + 1] <= 0xDFFF;
        // A surrogate pair is skipped whole, so a character outside the page gives one default
        // character: D83D DE00 becomes a single "?" and not two.
        const size_t skip = pair ? 4 : 2;
        if (kinds != nullptr && u >= 0x80 && u <= 0x9F && (*kinds)[u] == ByteKind::kUndefined) {
          out->push_back(static_cast<char>(u));
          return skip;
        }
        if (strict) return 0;
        if (code_page == CP_UTF8) {
          out->append("\xEF\xBF\xBD");  // a lone surrogate
        } else {
          out->append(default_char);
          if (used_default != nullptr) *used_default = true;
        }
        return skip;
      });
}

const char* ResourceTextInActiveCodePage(const char* text) {
  constexpr UINT kResourceCodePage = 1252;
  const UINT code_page = GetACP();
  // Null and 1252 return the caller's own pointer; only the other code pages go through the cache.
  if (text == nullptr || code_page == kResourceCodePage) return text;
  static std::mutex mutex;
  // Entries are never erased, which keeps each returned pointer valid. The key is the text and not
  // its address, so equal strings share an entry, and the code page is part of it because the
  // active one can change after a reload.
  static std::map<std::pair<UINT, std::string>, std::string> converted;
  std::lock_guard<std::mutex> lock(mutex);
  auto key = std::make_pair(code_page, std::string(text));
  auto it = converted.find(key);
  if (it == converted.end()) {
    std::u16string wide;
    std::string bytes;
    bool used_default = false;
    if (!ToWide(kResourceCodePage, key.second, false, &wide) ||
        !FromWide(code_page, wide, "?", false, &bytes, &used_default)) {
      // If either conversion fails, the original bytes are cached and returned, so the caller
      // still gets text.
      bytes = key.second;
    }
    it = converted.emplace(std::move(key), std::move(bytes)).first;
  }
  return it->second.c_str();
}

}  // namespace qarn::win32

using qarn::win32::ResolveCodePage;

extern "C" {

// Threads that find 0 at the same time may each read the registry; that costs a repeated read, but
// no lock is needed. An exception is turned into the default because it must not leave a C
// function.
UINT GetACP() {
  UINT code_page = qarn::win32::active_code_page.load();
  if (code_page == 0) {
    try {
      code_page = qarn::win32::ReadActiveCodePage();
    } catch (...) {
      code_page = qarn::win32::kDefaultCodePage;
    }
    qarn::win32::active_code_page.store(code_page);
  }
  return code_page;
}

// Texts that ResourceTextInActiveCodePage has already handed out stay as they are; the next GetACP
// reads the registry again.
void QarnReloadActiveCodePage() { qarn::win32::active_code_page.store(0); }

// CP_ACP itself gives FALSE. TRUE means the number is listed, not that iconv can open a converter
// for it.
BOOL IsValidCodePage(UINT CodePage) {
  return qarn::win32::IconvName(CodePage) != nullptr ? TRUE : FALSE;
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
  const UINT code_page = ResolveCodePage(CodePage);
  if (qarn::win32::IconvName(code_page) == nullptr || lpMultiByteStr == nullptr ||
      cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((dwFlags & ~MB_ERR_INVALID_CHARS) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  try {
    // With -1 the terminator is converted and counted too: "abc" gives size 4 and a result of 4.
    const size_t size = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1
                                          : static_cast<size_t>(cbMultiByte);
    std::u16string wide;
    if (!qarn::win32::ToWide(code_page, std::string_view(lpMultiByteStr, size),
                             (dwFlags & MB_ERR_INVALID_CHARS) != 0, &wide)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    if (wide.size() > 0x7FFFFFFF) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // A zero buffer size asks for the length needed. The text is converted in full for that, so
    // the answer matches a later call with the same input.
    if (cchWideChar == 0) return static_cast<int>(wide.size());
    if (wide.size() > static_cast<size_t>(cchWideChar)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    // Terminated only when the input held its terminator, as the Windows call does.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(lpWideCharStr, wide.data(), wide.size() * sizeof(WCHAR));
    return static_cast<int>(wide.size());
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
  const UINT code_page = ResolveCodePage(CodePage);
  // Cleared before the checks, so that every failure below leaves FALSE. The real value is stored
  // only once the result is known to fit or only its size was asked for.
  if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = FALSE;
  if (qarn::win32::IconvName(code_page) == nullptr || lpWideCharStr == nullptr ||
      cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
      (code_page == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Strict conversion can be asked for with UTF-8 only, so in the other code pages a character
  // that does not fit becomes the default character instead of failing the call.
  const DWORD allowed = code_page == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  if ((dwFlags & ~allowed) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  try {
    size_t units = 0;
    if (cchWideChar == -1) {
      while (lpWideCharStr[units] != 0) ++units;
      ++units;
    } else {
      units = static_cast<size_t>(cchWideChar);
    }
    std::string bytes;
    bool used_default = false;
    // Only the first byte of lpDefaultChar is used; null or an empty string gives "?".
    const std::string_view default_char =
        lpDefaultChar != nullptr && lpDefaultChar[0] != '\0' ? std::string_view(lpDefaultChar, 1)
                                                             : std::string_view("?");
    if (!qarn::win32::FromWide(code_page, std::u16string_view(lpWideCharStr, units),
                               default_char, (dwFlags & WC_ERR_INVALID_CHARS) != 0, &bytes,
                               &used_default)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    if (bytes.size() > 0x7FFFFFFF) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (cbMultiByte > 0 && bytes.size() > static_cast<size_t>(cbMultiByte)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = used_default ? TRUE : FALSE;
    if (cbMultiByte == 0) return static_cast<int>(bytes.size());
    // Terminated only when the input held its terminator, as the Windows call does.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(lpMultiByteStr, bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

BOOL IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar) {
  const UINT code_page = ResolveCodePage(CodePage);
  // UTF-8 and the single-byte pages answer FALSE here without building a table.
  if (!qarn::win32::IsDoubleByte(code_page)) return FALSE;
  try {
    return qarn::win32::KindsOf(code_page)[TestChar] == qarn::win32::ByteKind::kLead ? TRUE
                                                                                   : FALSE;
  } catch (...) {
    return FALSE;
  }
}

LPSTR CharNextExA(WORD CodePage, LPCSTR lpCurrentChar, DWORD) {
  if (lpCurrentChar == nullptr) return nullptr;
  const UINT code_page = ResolveCodePage(CodePage);
  try {
    // At most four bytes are looked at, the longest UTF-8 sequence, and none past the terminator.
    // At the terminator the size is 0, so the pointer stays there and a loop has to test for NUL
    // itself.
    return const_cast<LPSTR>(
        lpCurrentChar +
        qarn::win32::CharacterSize(code_page, lpCurrentChar, strnlen(lpCurrentChar, 4)));
  } catch (...) {
    // If the lead-byte table cannot be built, the step is one byte, and still none at the
    // terminator.
    return const_cast<LPSTR>(lpCurrentChar + (*lpCurrentChar != '\0' ? 1 : 0));
  }
}

}  // extern "C"
