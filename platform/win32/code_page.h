#pragma once
// The code-page conversions inside libqarnwin32, for LoadStringA and the exported stand-ins.

#include <cstddef>
#include <string>
#include <string_view>

#include "src/host/win32.h"

namespace qarn::win32 {

// 932, 936, 949 and 950.
bool IsDoubleByte(UINT code_page);

// Whether `byte` begins a two-byte character of the double-byte code page, as the platform's
// converter says.
bool IsLeadByte(UINT code_page, unsigned char byte);

// GetACP() for CP_ACP, else the code page itself.
UINT ResolveCodePage(UINT code_page);

// `bytes` of the code page as UTF-16. A sequence that is no character becomes U+FFFD, or fails
// when `strict`. False, *out unspecified, for a code page without a converter.
bool ToWide(UINT code_page, std::string_view bytes, bool strict, std::u16string* out);

// UTF-16 as the code page's bytes: a character it cannot hold becomes `default_char` and sets
// *used_default (a lone surrogate becomes U+FFFD in UTF-8). `strict` fails on a lone surrogate
// instead. False for a code page without a converter.
bool FromWide(UINT code_page, std::u16string_view wide, std::string_view default_char,
              bool strict, std::string* out, bool* used_default);

// The bytes of the character at `text` (`available` bytes readable there): a whole UTF-8
// sequence or double-byte character, else 1; 0 when nothing is available.
size_t CharacterSize(UINT code_page, const char* text, size_t available);

// The longest prefix of `text` (`size` bytes) of at most `limit` bytes that ends between two
// characters of the code page.
size_t FittingPrefix(UINT code_page, const char* text, size_t size, size_t limit);

// A resource string (Windows-1252) in the active code page, a character it lacks as '?'. The
// text lives as long as the process, as the address of a loaded string does; null for null.
const char* ResourceTextInActiveCodePage(const char* text);

}  // namespace qarn::win32
