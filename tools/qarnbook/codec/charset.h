#pragma once
// Character sets of contact files and of the host: everything inside the codecs is UTF-8;
// the host record is Windows-1252. Functions over byte strings, safe on any input.

#include <string>
#include <string_view>

namespace qarnbook::codec {

enum class Charset {
  kUnknown,      // a name we cannot decode (Shift_JIS, ...), or bytes we cannot identify
  kUtf8,
  kUtf16Le,
  kUtf16Be,
  kLatin1,       // ISO-8859-1
  kLatin9,       // ISO-8859-15
  kWindows1252,
  kAscii,
};

// The charset a MIME name ("utf-8", "ISO-8859-1", "windows-1252", "cp1252", ...) stands for,
// case-insensitive; kUnknown for any other name.
Charset CharsetByName(std::string_view name);
const char* CharsetName(Charset charset);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// `bytes` in `charset` as UTF-8. Malformed input never fails: a bad UTF-8 or UTF-16 unit
// becomes U+FFFD and sets *damaged. False only for kUnknown. Bytes that Windows-1252 leaves
// undefined become the C1 control of the same number, so nothing is lost.
bool DecodeToUtf8(std::string_view bytes, Charset charset, std::string* out,
                  bool* damaged = nullptr);

// The charset of a whole file, from its BOM or its bytes: UTF-16 with or without BOM (the
// pattern of zero bytes), UTF-8 (with or without BOM, or plain ASCII), else Windows-1252
// when every byte is defined there and the text does not read as Shift_JIS, else kUnknown.
// *bom_size is the BOM's length.
Charset DetectFileCharset(std::string_view bytes, size_t* bom_size);

// A whole file as UTF-8 text: BOM removed, UTF-16 converted. For kUnknown and 8-bit files
// the bytes are returned as they are, for the reader to decode value by value.
std::string FileToUtf8(std::string_view bytes, Charset* detected);

// A value in an 8-bit or unknown charset as UTF-8, guessing per value: UTF-8 when it is
// valid, else Windows-1252 as DetectFileCharset decides it. False when neither fits.
bool GuessToUtf8(std::string_view bytes, std::string* out);

// UTF-8 text as Windows-1252. On a character Windows-1252 cannot hold: false, with
// *bad_char the character as UTF-8 (e.g. "Ł") -- unless `substitute`, which writes '?' in
// its place, counts it in *substituted and goes on. Malformed UTF-8 counts as such a
// character.
bool Utf8ToWindows1252(std::string_view utf8, std::string* out, std::string* bad_char,
                       bool substitute = false, size_t* substituted = nullptr);

// Windows-1252 text (the host's) as UTF-8; bytes undefined in Windows-1252 map to the C1
// control of the same number, so nothing is lost.
std::string Windows1252ToUtf8(std::string_view bytes);

// Appends code point `cp` to `out` as UTF-8 (U+FFFD for an invalid one).
void AppendUtf8(char32_t cp, std::string* out);

}  // namespace qarnbook::codec
