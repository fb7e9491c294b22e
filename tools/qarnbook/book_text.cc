// The active code page's text through the platform's conversions, and the terminal's through
// iconv.
#include "tools/qarnbook/book_text.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "src/host/win32.h"
#include "tools/qarnbook/cli.h"

namespace qarnbook {
namespace {

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The bytes of the UTF-8 character `text` begins with, from its first byte (1 for a stray one).
size_t Utf8CharacterSize(std::string_view text) {
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  const size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return n < text.size() ? n : text.size();
}

std::u16string ToWide(UINT code_page, std::string_view bytes) {
  if (bytes.empty()) return {};
  const int n = MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()),
                                    nullptr, 0);
  std::u16string wide(n > 0 ? static_cast<size_t>(n) : 0, u'\0');
  if (n > 0) {
    MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  }
  return wide;
}

// The bytes of `wide` in the code page; *missing when a character became the default one.
std::string FromWide(UINT code_page, std::u16string_view wide, bool* missing) {
  *missing = false;
  if (wide.empty()) return {};
  BOOL used_default = FALSE;
  BOOL* used = code_page == CP_UTF8 ? nullptr : &used_default;
  const DWORD flags = code_page == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  const int n = WideCharToMultiByte(code_page, flags, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, used);
  if (n <= 0) {
    *missing = true;
    return {};
  }
  std::string bytes(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(code_page, flags, wide.data(), static_cast<int>(wide.size()), bytes.data(),
                      n, nullptr, used);
  *missing = used_default != FALSE;
  return bytes;
}

// Whether a character of this code point joins the one before it: a converter may compose the
// two into one character (Vietnamese tone marks, Hebrew points), so text holding one is
// converted whole.
bool JoinsPrevious(char16_t unit) {
  return (unit >= 0x300 && unit <= 0x36F) || (unit >= 0x483 && unit <= 0x489) ||
         (unit >= 0x591 && unit <= 0x5C7) || (unit >= 0x610 && unit <= 0x61A) ||
         (unit >= 0x64B && unit <= 0x65F) || unit == 0x670 || (unit >= 0x6D6 && unit <= 0x6ED) ||
         unit == 0xE31 || (unit >= 0xE34 && unit <= 0xE3A) || (unit >= 0xE47 && unit <= 0xE4E);
}

class CodePage : public codec::BookText {
 public:
  explicit CodePage(UINT code_page) : code_page_(code_page) {
    std::string ascii;
    for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
    bool missing = false;
    ascii_as_is_ = FromWide(CP_UTF8, ToWide(code_page_, ascii), &missing) == ascii && !missing;
    by_byte_ = ascii_as_is_ && code_page_ != CP_UTF8;
    // A single-byte code page's text is its bytes' characters one after the other: each byte
    // is read once through the converter, and a value then needs no converter call.
    for (int b = 0x80; b < 0x100 && by_byte_; ++b) {
      by_byte_ = IsDBCSLeadByteEx(code_page_, static_cast<BYTE>(b)) == FALSE;
    }
    for (int b = 0; b < 0x80 && by_byte_; ++b) byte_utf8_[b].assign(1, static_cast<char>(b));
    for (int b = 0x80; b < 0x100 && by_byte_; ++b) {
      const std::string byte(1, static_cast<char>(b));
      const std::u16string wide = ToWide(code_page_, byte);
      byte_utf8_[b] = FromWide(CP_UTF8, wide, &missing);
      if (missing || wide.size() != 1 || wide[0] == 0xFFFD || JoinsPrevious(wide[0])) {
        byte_utf8_[b].clear();
      }
    }
  }

  const std::string* ByteTexts() const override { return by_byte_ ? byte_utf8_ : nullptr; }

  bool FromUtf8(std::string_view utf8, std::string* out, std::string* bad_char, bool substitute,
                size_t* substituted, std::string* substitutions) const override {
    out->clear();
    if (bad_char) bad_char->clear();
    if (substituted) *substituted = 0;
    if (substitutions) substitutions->clear();
    if (ascii_as_is_ && IsAscii(utf8)) {
      out->assign(utf8);
      return true;
    }
    bool missing = !codec::IsValidUtf8(utf8);
    if (!missing) *out = FromWide(code_page_, ToWide(CP_UTF8, utf8), &missing);
    if (!missing) return true;
    // Character by character, to name or replace each one the code page cannot hold.
    out->clear();
    for (const char* p = utf8.data(); p < utf8.data() + utf8.size();) {
      const std::string_view rest(p, static_cast<size_t>(utf8.data() + utf8.size() - p));
      const std::string_view character = rest.substr(0, Utf8CharacterSize(rest));
      bool lacks = !codec::IsValidUtf8(character);
      std::string bytes;
      if (!lacks) bytes = FromWide(code_page_, ToWide(CP_UTF8, character), &lacks);
      if (lacks) {
        if (!substitute) {
          if (bad_char) bad_char->assign(codec::IsValidUtf8(character) ? character : "\xEF\xBF\xBD");
          return false;
        }
        bytes = Transliterated(character);
        if (substituted) ++*substituted;
        if (substitutions) {
          if (!substitutions->empty()) *substitutions += ", ";
          *substitutions += (codec::IsValidUtf8(character) ? std::string(character) : "\xEF\xBF\xBD") +
                            " \xE2\x86\x92 " + ToUtf8(bytes);
        }
      }
      out->append(bytes);
      p += character.size();
    }
    return true;
  }

  std::string ToUtf8(std::string_view bytes) const override {
    if (ascii_as_is_ && IsAscii(bytes)) return std::string(bytes);
    if (code_page_ == CP_UTF8 && codec::IsValidUtf8(bytes)) return std::string(bytes);
    if (by_byte_) {
      std::string utf8;
      utf8.reserve(bytes.size() + bytes.size() / 2);
      size_t i = 0;
      for (; i < bytes.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
          utf8 += static_cast<char>(b);
        } else if (byte_utf8_[b].empty()) {
          break;
        } else {
          utf8 += byte_utf8_[b];
        }
      }
      if (i == bytes.size()) return utf8;
    }
    bool missing = false;
    return FromWide(CP_UTF8, ToWide(code_page_, bytes), &missing);
  }

  size_t Cut(std::string_view bytes, size_t limit) const override {
    return QarnCutToCharacters(code_page_, bytes.data(), bytes.size(), limit);
  }

  // A stand-in for a character the code page lacks: the converter's transliteration ("Ł" as
  // "L"), read under a UTF-8 locale whatever the program's, else '?'.
  std::string Transliterated(std::string_view character) const {
    if (!codec::IsValidUtf8(character) || code_page_ == CP_UTF8) return "?";
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 == nullptr) return "?";
    const locale_t previous = uselocale(utf8);
    std::string result = "?";
    const std::string to = "CP" + std::to_string(code_page_) + "//TRANSLIT";
    iconv_t cd = iconv_open(to.c_str(), "UTF-8");
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      char buffer[32];
      char* in_p = const_cast<char*>(character.data());
      size_t in_left = character.size();
      char* out_p = buffer;
      size_t out_left = sizeof buffer;
      if (iconv(cd, &in_p, &in_left, &out_p, &out_left) != static_cast<size_t>(-1) &&
          in_left == 0 && out_p > buffer) {
        result.assign(buffer, static_cast<size_t>(out_p - buffer));
      }
      iconv_close(cd);
    }
    uselocale(previous);
    freelocale(utf8);
    return result;
  }

  std::string Name() const override {
    if (code_page_ == 1252) return "Windows-1252";
    if (code_page_ == CP_UTF8) return "UTF-8 (code page 65001)";
    return "code page " + std::to_string(code_page_);
  }

 private:
  UINT code_page_;
  // Whether the code page holds ASCII as ASCII, so that ASCII text needs no converter: most
  // values are ASCII, and a converter per field is most of a search's time.
  bool ascii_as_is_ = false;
  // Whether ToUtf8 reads text byte by byte through byte_utf8_, except for a byte whose text
  // there is empty: one the converter cannot read alone, or a mark that joins the character
  // before it.
  bool by_byte_ = false;
  std::string byte_utf8_[256];
};

// What a program writes into a book of another code page: only what both hold. A character
// the book's code page lacks is refused (or substituted) there first, then the result is taken
// into the program's; read back, text is the program's.
class BothCodePages : public codec::BookText {
 public:
  BothCodePages(const codec::BookText& book, const codec::BookText& program)
      : book_(book), program_(program) {}

  bool FromUtf8(std::string_view utf8, std::string* out, std::string* bad_char, bool substitute,
                size_t* substituted, std::string* substitutions) const override {
    std::string in_book;
    if (!book_.FromUtf8(utf8, &in_book, bad_char, substitute, substituted, substitutions)) {
      return false;
    }
    size_t more = 0;
    std::string also;
    if (!program_.FromUtf8(book_.ToUtf8(in_book), out, bad_char, substitute, &more, &also)) {
      return false;
    }
    if (substituted) *substituted += more;
    if (substitutions && !also.empty()) {
      *substitutions += (substitutions->empty() ? "" : ", ") + also;
    }
    return true;
  }
  std::string ToUtf8(std::string_view bytes) const override { return program_.ToUtf8(bytes); }
  const std::string* ByteTexts() const override { return program_.ByteTexts(); }
  size_t Cut(std::string_view bytes, size_t limit) const override {
    return program_.Cut(bytes, limit);
  }
  std::string Name() const override {
    return book_.Name() + " (its own code page; this program works in " + program_.Name() + ")";
  }

 private:
  const codec::BookText& book_;
  const codec::BookText& program_;
};

// The terminal's charset, or "" when text passes as UTF-8.
const std::string& TerminalCharset() {
  static const std::string charset = [] {
    const char* name = nl_langinfo(CODESET);
    std::string n = name != nullptr ? name : "";
    if (n.empty() || n == "UTF-8" || n == "utf8" || n == "ANSI_X3.4-1968" || n == "ASCII" ||
        n == "US-ASCII") {
      return std::string();
    }
    return n;
  }();
  return charset;
}

}  // namespace

const codec::BookText& ActiveBookText() {
  static const CodePage text(GetACP());
  return text;
}

const codec::BookText& CodePageText(UINT code_page) {
  if (code_page == GetACP()) return ActiveBookText();
  static std::mutex mutex;
  static std::map<UINT, std::unique_ptr<CodePage>> texts;
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<CodePage>& text = texts[code_page];
  if (!text) text = std::make_unique<CodePage>(code_page);
  return *text;
}

const codec::BookText& WritableText(UINT book_code_page) {
  if (book_code_page == GetACP()) return ActiveBookText();
  static std::mutex mutex;
  static std::map<UINT, std::unique_ptr<BothCodePages>> texts;
  const codec::BookText& book = CodePageText(book_code_page);
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<BothCodePages>& text = texts[book_code_page];
  if (!text) text = std::make_unique<BothCodePages>(book, ActiveBookText());
  return *text;
}

bool TerminalIsUtf8() { return TerminalCharset().empty(); }

std::string FromTerminal(const std::string& text, const std::string& what) {
  if (TerminalIsUtf8()) return text;
  std::string utf8;
  bool bad = false;
  if (!codec::Recode(text, TerminalCharset(), "UTF-8", "", &utf8, &bad)) return text;
  if (bad) {
    throw UsageError(what + " is not text of the terminal's charset " + TerminalCharset() +
                     ": type it again");
  }
  return utf8;
}

std::string ToTerminal(std::string_view utf8) {
  if (TerminalIsUtf8()) return std::string(utf8);
  std::string out;
  if (!codec::Recode(utf8, "UTF-8", TerminalCharset(), "?", &out)) return std::string(utf8);
  return out;
}

}  // namespace qarnbook
