/*
 * Text crosses between code pages through UTF-16 in two strict steps, and an ASCII shortcut skips
 * both where the bytes would not change. TextIn handles values on their way into a book and
 * TextOut those on their way out, while FirstUnshowable runs the outward conversion only to learn
 * whether it succeeds. BookRestriction converts the filter instead of the stored values, so
 * comparisons take place in the book's code page. The only state shared between calls is a
 * mutex-guarded table of which code pages keep ASCII unchanged.
 */
#include "platform/wab/text_convert.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/wab/alloc.h"
#include "src/host/win32.h"

namespace qarn::wab {
namespace {

bool IsAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::u16string Wide(UINT code_page, std::string_view text, bool* ok) {
  *ok = false;
  // The first call only measures. The length is passed explicitly, so no terminator is needed or
  // counted. Zero means invalid bytes or empty input, which is why ConvertText deals with empty
  // text beforehand.
  const int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::u16string wide(static_cast<size_t>(n), u'\0');
  if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data(),
                          static_cast<int>(text.size()), reinterpret_cast<LPWSTR>(wide.data()),
                          n) != n)
    return {};
  *ok = true;
  return wide;
}

// The bytes of `wide` in the code page; false when a character of it has none there.
bool Narrow(UINT code_page, const std::u16string& wide, std::string* out) {
  // For UTF-8 the API demands a null used-default pointer and reports bad surrogates through the
  // flag. For other code pages the flag stops look-alike substitutions, and used_default reveals a
  // character that had no mapping.
  const bool utf8 = code_page == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL used_default = FALSE;
  BOOL* used = utf8 ? nullptr : &used_default;
  const auto* units = reinterpret_cast<LPCWSTR>(wide.data());
  const int n = WideCharToMultiByte(code_page, flags, units, static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, used);
  if (n <= 0 || used_default) return false;
  out->assign(static_cast<size_t>(n), '\0');
  return WideCharToMultiByte(code_page, flags, units, static_cast<int>(wide.size()), out->data(),
                             n, nullptr, used) == n &&
         !used_default;
}

// Whether ASCII text is the same bytes in the code page, so that it passes as it is.
bool HoldsAsciiAsIs(UINT code_page) {
  // The lock is held during the probe too, so concurrent callers test a code page once and then
  // share the answer.
  static std::mutex mutex;
  static std::map<UINT, bool> known;
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = known.find(code_page);
  if (it != known.end()) return it->second;
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii.push_back(char(c));
  bool ok = false;
  const std::u16string wide = Wide(code_page, ascii, &ok);
  bool same = ok && wide.size() == ascii.size();
  // Code page 1252 decodes 0x41 to U+0041 and passes; EBCDIC code page 37 decodes that byte to
  // another character and fails.
  for (size_t i = 0; same && i < wide.size(); ++i) same = wide[i] == char16_t(ascii[i]);
  known.emplace(code_page, same);
  return same;
}

}  // namespace

bool ConvertsText(UINT book_code_page) { return book_code_page != GetACP(); }

bool ConvertText(UINT from, UINT to, std::string_view text, std::string* out) {
  if (from == to || text.empty() || (IsAscii(text) && HoldsAsciiAsIs(from) && HoldsAsciiAsIs(to))) {
    out->assign(text);
    return true;
  }
  // This bound also keeps the int casts of the length in Wide in range.
  if (text.size() > kMaxValueBytes) return false;
  bool ok = false;
  const std::u16string wide = Wide(from, text, &ok);
  return ok && Narrow(to, wide, out);
}

SCODE TextIn(UINT book_code_page, Prop* value) {
  if (PROP_TYPE(value->tag) != PT_STRING8 || !ConvertsText(book_code_page)) return S_OK;
  std::string text;
  if (!ConvertText(GetACP(), book_code_page, value->bytes.view(), &text))
    return MAPI_E_UNKNOWN_CPID;
  // Conversion can lengthen text: "ü" is one byte in 1252 but two in UTF-8, so 10 MiB of it
  // becomes 20 MiB and exceeds the 16 MiB limit. The value is assigned only after this check, so a
  // refusal leaves it intact.
  if (text.size() > kMaxValueBytes) return MAPI_E_TOO_BIG;
  value->bytes = text;
  return S_OK;
}

HRESULT TextOut(UINT book_code_page, SPropValue* values, ULONG count, void* block, bool* errors) {
  if (!ConvertsText(book_code_page)) return S_OK;
  const UINT program = GetACP();
  std::string text;
  for (ULONG i = 0; i < count; ++i) {
    SPropValue& v = values[i];
    if (PROP_TYPE(v.ulPropTag) != PT_STRING8 || v.Value.lpszA == nullptr) continue;
    const std::string_view stored(v.Value.lpszA);
    if (!ConvertText(book_code_page, program, stored, &text)) {
      // Only this value turns into an error; the loop carries on with the rest.
      v = ErrorValue(v.ulPropTag, MAPI_E_UNKNOWN_CPID);
      *errors = true;
      continue;
    }
    // Unchanged text keeps its existing pointer and costs no allocation.
    if (text == stored) continue;
    // The size plus terminator must fit a ULONG: 0xFFFFFFFF + 1 would wrap to 0.
    if (text.size() >= 0xFFFFFFFFu) return MAPI_E_NOT_ENOUGH_MEMORY;
    void* place = nullptr;
    const SCODE sc = AllocateMore(ULONG(text.size() + 1), block, &place);
    if (FAILED(sc)) return sc;
    std::memcpy(place, text.c_str(), text.size() + 1);
    v.Value.lpszA = static_cast<char*>(place);
  }
  return S_OK;
}

const Prop* FirstUnshowable(UINT book_code_page, const Props& props) {
  if (!ConvertsText(book_code_page)) return nullptr;
  const UINT program = GetACP();
  std::string text;
  for (const Prop& p : props) {
    if (PROP_TYPE(p.tag) != PT_STRING8) continue;
    // The same conversion as in TextOut, so both agree on what fails. The returned pointer refers
    // into props and lasts only as long as that element stays in place.
    if (!ConvertText(book_code_page, program, p.bytes.view(), &text)) return &p;
  }
  return nullptr;
}

std::string UnshowableText(UINT book_code_page, const Prop& p) {
  char tag[16];
  std::snprintf(tag, sizeof tag, "0x%08X", static_cast<unsigned>(p.tag));
  return std::string("its value of property ") + tag + " holds text of code page " +
         std::to_string(book_code_page) + " that this program's code page " +
         std::to_string(GetACP()) + " cannot hold";
}

const SRestriction* BookRestriction::Make(UINT book_code_page, const SRestriction* r) {
  if (r == nullptr || !ConvertsText(book_code_page)) return r;
  return Copy(book_code_page, *r);
}

SRestriction* BookRestriction::Copy(UINT book_code_page, const SRestriction& r) {
  // A shallow copy: kinds not rewritten below still point into the caller's restriction, which
  // must therefore outlive the result.
  SRestriction& out = nodes_.emplace_back(r);
  switch (r.rt) {
    case RES_AND: case RES_OR: {
      const bool all = r.rt == RES_AND;
      const ULONG n = all ? r.res.resAnd.cRes : r.res.resOr.cRes;
      const SRestriction* sub = all ? r.res.resAnd.lpRes : r.res.resOr.lpRes;
      std::vector<SRestriction>& children = children_.emplace_back(n);
      // Children are copied by value because the array must be contiguous; their own nested
      // pointers still lead to storage held by the deques.
      for (ULONG i = 0; i < n; ++i) children[i] = *Copy(book_code_page, sub[i]);
      (all ? out.res.resAnd.lpRes : out.res.resOr.lpRes) = children.data();
      break;
    }
    case RES_NOT:
      out.res.resNot.lpRes = Copy(book_code_page, *r.res.resNot.lpRes);
      break;
    case RES_PROPERTY: {
      const SPropertyRestriction& p = r.res.resProperty;
      if (PROP_TYPE(p.ulPropTag) != PT_STRING8) break;
      std::string& text = texts_.emplace_back();
      if (ConvertText(GetACP(), book_code_page, p.lpProp->Value.lpszA, &text)) {
        SPropValue& value = values_.emplace_back(*p.lpProp);
        // The pointer stays good because the string never moves inside its deque; moving a short
        // string would relocate its characters.
        value.Value.lpszA = text.data();
        out.res.resProperty.lpProp = &value;
      } else if (p.relop == RELOP_EQ) {
        out = SRestriction{};
        out.rt = RES_OR;  // of nothing: false
      } else {
        out = SRestriction{};
        out.rt = RES_EXIST;
        out.res.resExist.ulPropTag = p.ulPropTag;
      }
      break;
    }
    default:
      break;
  }
  return &out;
}

}  // namespace qarn::wab
