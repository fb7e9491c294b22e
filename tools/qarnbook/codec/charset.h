#pragma once
// Character sets of contact files and of the host: everything inside the codecs is UTF-8;
// the host record is Windows-1252. Functions over byte strings, safe on any input.

#include <cstddef>
#include <cstdint>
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

// `bytes` in the charset a file names (Shift_JIS, KOI8-R, GB18030, Big5, windows-1250, ...)
// as UTF-8, through the system's converter: for names CharsetByName does not know. A byte
// sequence that is no text of the charset becomes U+FFFD and sets *damaged. False when the
// system has no converter of that name.
bool DecodeNamedToUtf8(std::string_view bytes, std::string_view charset_name, std::string* out,
                       bool* damaged = nullptr);

// `bytes` from charset `from` to charset `to` (iconv's names) through the system's converter:
// a byte that is no text of `from`, or a character `to` cannot hold, becomes `replacement` and
// sets *replaced. False when the system has no converter between the two.
bool Recode(std::string_view bytes, const std::string& from, const std::string& to,
            std::string_view replacement, std::string* out, bool* replaced = nullptr);

// The charset of a whole file, from its BOM or its bytes: UTF-16 with or without BOM (the
// pattern of zero bytes), UTF-8 (with or without BOM, or plain ASCII), else Windows-1252
// when every byte is defined there and the text does not read as Shift_JIS, else kUnknown.
// *bom_size is the BOM's length.
Charset DetectFileCharset(std::string_view bytes, size_t* bom_size);

// Japanese text in Shift_JIS uses only bytes that Windows-1252 defines often enough, so it
// would pass for Western text. Shift_JIS is taken as the likelier reading when every high byte
// forms a valid Shift_JIS character and at least one double-byte character has a high trail
// byte, which Western text in Windows-1252 almost never shows. Fed the bytes in order.
class ShiftJisRule {
 public:
  void Add(unsigned char b);
  // An ASCII byte changes nothing unless a trail byte is due.
  bool expects_trail() const { return trail_; }
  // False once the bytes can no longer be Shift_JIS.
  bool possible() const { return ok_; }
  // Whether the bytes so far read as Shift_JIS rather than Windows-1252.
  bool Holds() const { return ok_ && !trail_ && high_pair_; }

 private:
  bool ok_ = true;          // every high byte so far forms a Shift_JIS character
  bool trail_ = false;      // the last byte was a lead byte
  bool high_pair_ = false;  // a double-byte character had a high trail byte
};

// DetectFileCharset over a file read a piece at a time: Add every piece in order, then Finish
// gives the same answer as DetectFileCharset on the whole. Holds a few kilobytes, whatever
// the file's size.
class CharsetScanner {
 public:
  void Add(std::string_view bytes);
  Charset Finish(size_t* bom_size);
  // After Finish: whether the text after the BOM, decoded as the charset says, holds a line
  // feed. UTF-16 text is looked at unit by unit.
  bool has_line_feed() const;
  // After Finish: whether every byte is well-formed UTF-8 (a UTF-8 BOM file may not be).
  bool valid_utf8() const { return utf8_ok_ && utf8_carry_.empty(); }

 private:
  std::string head_;        // the first 4096 bytes: BOM and UTF-16 probe
  uint64_t size_ = 0;
  std::string utf8_carry_;  // an unfinished UTF-8 sequence at the end of the last piece
  bool utf8_ok_ = true;
  bool all_cp1252_ = true;  // every byte defined in Windows-1252
  ShiftJisRule shift_jis_;
  bool byte_lf_ = false;    // a 0x0A byte anywhere
  int odd_byte_ = -1;       // the first byte of a UTF-16 unit cut by the end of a piece
  bool unit_lf_le_ = false, unit_lf_be_ = false;
  Charset charset_ = Charset::kUnknown;
};

// DecodeToUtf8 of a file read a piece at a time: the pieces Add gives, then Finish's, joined
// are what DecodeToUtf8 gives for the whole. A character cut by the end of a piece waits for
// the next one.
class TextDecoder {
 public:
  explicit TextDecoder(Charset charset) : charset_(charset) {}
  // Appends the text of `bytes` (and of what waited) to *out.
  void Add(std::string_view bytes, std::string* out) { Decode(bytes, false, out); }
  // Appends what still waits, as the end of the file.
  void Finish(std::string* out) { Decode({}, true, out); }

 private:
  void Decode(std::string_view bytes, bool last, std::string* out);
  Charset charset_;
  std::string carry_;
};

// A whole file as UTF-8 text: BOM removed, UTF-16 converted. For kUnknown and 8-bit files
// the bytes are returned as they are, for the reader to decode value by value.
std::string FileToUtf8(std::string_view bytes, Charset* detected);

// A value in an 8-bit or unknown charset as UTF-8, guessing per value: UTF-8 when it is
// valid, else Shift_JIS when ShiftJisRule holds, else Windows-1252 when it defines every
// byte. False when none fits. *guessed (when given) names the charset taken.
bool GuessToUtf8(std::string_view bytes, std::string* out, const char** guessed = nullptr);

// UTF-8 text as Windows-1252. On a character Windows-1252 cannot hold: false, with
// *bad_char the character as UTF-8 (e.g. "Ł") -- unless `substitute`, which writes '?' in
// its place, counts it in *substituted and goes on. Malformed UTF-8 counts as such a
// character.
bool Utf8ToWindows1252(std::string_view utf8, std::string* out, std::string* bad_char,
                       bool substitute = false, size_t* substituted = nullptr);

// Windows-1252 text (the host's) as UTF-8; bytes undefined in Windows-1252 map to the C1
// control of the same number, so nothing is lost.
std::string Windows1252ToUtf8(std::string_view bytes);

// The 8-bit text of a book as the program's code page reads and writes it.
class BookText {
 public:
  virtual ~BookText() = default;
  // `utf8` in the code page. On a character it cannot hold: false, with *bad_char that
  // character as UTF-8 -- unless `substitute`, which writes a stand-in in its place (a
  // transliteration where one exists, "Ł" as "L", else '?'), counts it in *substituted, adds
  // "Ł → L" to *substitutions (", " between two) and goes on. Malformed UTF-8 counts as such
  // a character.
  virtual bool FromUtf8(std::string_view utf8, std::string* out, std::string* bad_char,
                        bool substitute = false, size_t* substituted = nullptr,
                        std::string* substitutions = nullptr) const = 0;
  // The code page's bytes as UTF-8; nothing is lost.
  virtual std::string ToUtf8(std::string_view bytes) const = 0;
  // How many of the bytes to keep to cut them to at most `limit` bytes between two characters.
  virtual size_t Cut(std::string_view bytes, size_t limit) const = 0;
  // The code page as a message names it: "Windows-1252", "code page 932".
  virtual std::string Name() const = 0;
  // Where a value's UTF-8 is its bytes' characters one after the other (a single-byte code
  // page): 256 texts, each byte's UTF-8, empty for a byte whose character depends on its
  // neighbours (ToUtf8 then needs the whole value). Null where text is not read byte by byte.
  virtual const std::string* ByteTexts() const { return nullptr; }
};

// Windows-1252 through Utf8ToWindows1252 and Windows1252ToUtf8: books made without a code page.
const BookText& Windows1252Text();

// Appends code point `cp` to `out` as UTF-8 (U+FFFD for an invalid one).
void AppendUtf8(char32_t cp, std::string* out);

}  // namespace qarnbook::codec
