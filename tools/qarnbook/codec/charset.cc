// Character set conversion for the codecs: UTF-8, UTF-16, ISO-8859-1/15, Windows-1252, and
// through the system's converter every charset a file may name.
#include "charset.h"

#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>

namespace qarnbook::codec {
namespace {

// Windows-1252 bytes 0x80 to 0x9F; 0 where the code page defines no character.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The index stays inside the table because the tests before it leave only 0x80 to 0x9F. False for
// the five zero entries: 0x81, 0x8D, 0x8F, 0x90 and 0x9D.
bool Cp1252Defined(unsigned char b) { return b < 0x80 || b >= 0xA0 || kCp1252High[b - 0x80]; }

// The length of the ASCII run at the start of `bytes`, eight bytes at a time.
size_t AsciiRun(std::string_view bytes) {
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    // Copied rather than read through a cast pointer, since the text may start at any address.
    std::memcpy(&word, bytes.data() + i, 8);
    // The mask picks the top bit of all eight bytes, so byte order does not matter. On a hit `i`
    // stays at the start of the word and the loop below finds the exact byte.
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

// Stops early once a byte rules Shift_JIS out. Text without high bytes, the empty text included,
// gives false, since no double-byte character was seen.
bool LooksLikeShiftJis(std::string_view bytes) {
  ShiftJisRule rule;
  for (size_t i = 0; i < bytes.size() && rule.possible(); ++i) {
    rule.Add(static_cast<unsigned char>(bytes[i]));
  }
  return rule.Holds();
}

// ISO-8859-15 differs from ISO-8859-1 in these eight places; every other byte is its own code
// point, 0x80 to 0x9F included.
char32_t Latin9(unsigned char b) {
  switch (b) {
    case 0xA4: return 0x20AC;
    case 0xA6: return 0x0160;
    case 0xA8: return 0x0161;
    case 0xB4: return 0x017D;
    case 0xB8: return 0x017E;
    case 0xBC: return 0x0152;
    case 0xBD: return 0x0153;
    case 0xBE: return 0x0178;
    default: return b;
  }
}

// ASCII only and independent of the locale, so charset names compare the same on every host.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One UTF-8 sequence at bytes[i]: its code point and length, or false when malformed.
bool NextUtf8(std::string_view bytes, size_t i, char32_t* cp, size_t* len) {
  // The caller must make sure that `i` is inside `bytes`. *cp and *len are written only on
  // success.
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) {
    *cp = b0;
    *len = 1;
    return true;
  }
  size_t n;
  char32_t value;
  // The smallest code point that needs this many bytes; a lower value is an overlong form. C0 80
  // would give 0, below 0x80, and is refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte without a lead byte, or 0xF8 and above, starts no sequence.
    return false;
  }
  // A sequence cut off by the end counts as malformed, so callers working piece by piece must hold
  // back the last bytes themselves.
  if (i + n > bytes.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *cp = value;
  *len = n;
  return true;
}

// The UTF-8 sequences of `bytes` that start before `end` onto *out, each malformed byte as
// U+FFFD (setting *damaged); returns where the next sequence starts.
size_t RepairUtf8(std::string_view bytes, size_t end, std::string* out, bool* damaged) {
  // `end` must not exceed the size of `bytes`. The last sequence may reach past `end`, so the
  // result can be larger: with `end` 5 and a three-byte sequence at 4 it is 7.
  size_t i = 0;
  while (i < end) {
    char32_t cp;
    size_t len;
    if (NextUtf8(bytes, i, &cp, &len)) {
      out->append(bytes.substr(i, len));
      i += len;
    } else {
      AppendUtf8(0xFFFD, out);
      if (damaged) *damaged = true;
      // Only one byte is passed over, so good text right behind a broken sequence survives: E2 82
      // 41 becomes two U+FFFD and then "A".
      ++i;
    }
  }
  return i;
}

void DecodeUtf16(std::string_view bytes, bool big_endian, std::string* out, bool* damaged) {
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t k) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[2 * k]);
    const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  for (size_t k = 0; k < units; ++k) {
    const char16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char16_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        AppendUtf8(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00), out);
        ++k;
        continue;
      }
    }
    // A surrogate without its partner. Only this unit is replaced; the one after it is decoded on
    // its own in the next round.
    if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(0xFFFD, out);
      if (damaged) *damaged = true;
      continue;
    }
    AppendUtf8(u, out);
  }
  // A single byte left at the end is half a unit and is reported as damage rather than dropped.
  if (bytes.size() % 2 != 0) {
    AppendUtf8(0xFFFD, out);
    if (damaged) *damaged = true;
  }
}

}  // namespace

void AppendUtf8(char32_t cp, std::string* out) {
  // Replaced before the length is chosen, so the branches below see only code points that UTF-8
  // can encode. U+20AC, for instance, takes the three-byte branch and becomes E2 82 AC.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Charset CharsetByName(std::string_view name) {
  std::string n;
  for (char c : name) {
    // Quotes and blanks are dropped wherever they stand, so a quoted parameter value matches as
    // well.
    if (c == '"' || c == ' ' || c == '\t') continue;
    n.push_back(Lower(c));
  }
  if (n == "utf-8" || n == "utf8") return Charset::kUtf8;
  if (n == "utf-16le") return Charset::kUtf16Le;
  // A bare "utf-16" names no byte order and is taken as big-endian; no BOM is looked at here.
  if (n == "utf-16be" || n == "utf-16") return Charset::kUtf16Be;
  if (n == "iso-8859-1" || n == "iso8859-1" || n == "iso_8859-1" || n == "latin1" ||
      n == "latin-1" || n == "l1")
    return Charset::kLatin1;
  if (n == "iso-8859-15" || n == "iso8859-15" || n == "latin9" || n == "latin-9")
    return Charset::kLatin9;
  if (n == "windows-1252" || n == "cp1252" || n == "win-1252" || n == "x-cp1252" ||
      n == "windows1252")
    return Charset::kWindows1252;
  if (n == "us-ascii" || n == "ascii") return Charset::kAscii;
  return Charset::kUnknown;
}

// CharsetByName reads each of these names back to the same value, "unknown" included.
const char* CharsetName(Charset charset) {
  switch (charset) {
    case Charset::kUtf8: return "UTF-8";
    case Charset::kUtf16Le: return "UTF-16LE";
    case Charset::kUtf16Be: return "UTF-16BE";
    case Charset::kLatin1: return "ISO-8859-1";
    case Charset::kLatin9: return "ISO-8859-15";
    case Charset::kWindows1252: return "Windows-1252";
    case Charset::kAscii: return "US-ASCII";
    case Charset::kUnknown: break;
  }
  return "unknown";
}

bool IsValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    i += AsciiRun(bytes.substr(i));
    // NextUtf8 reads the byte at `i`, so text that ends in an ASCII run has to leave here.
    if (i >= bytes.size()) break;
    char32_t cp;
    size_t len;
    if (!NextUtf8(bytes, i, &cp, &len)) return false;
    i += len;
  }
  return true;
}

bool DecodeToUtf8(std::string_view bytes, Charset charset, std::string* out, bool* damaged) {
  // *out is emptied before `bytes` is read, so `bytes` must not point into *out.
  out->clear();
  if (damaged) *damaged = false;
  switch (charset) {
    case Charset::kUnknown:
      return false;
    case Charset::kUtf8:
      RepairUtf8(bytes, bytes.size(), out, damaged);
      return true;
    case Charset::kUtf16Le:
    case Charset::kUtf16Be:
      DecodeUtf16(bytes, charset == Charset::kUtf16Be, out, damaged);
      return true;
    case Charset::kAscii:
    case Charset::kLatin1:
      // 8-bit text labelled ASCII or Latin-1 is in practice Windows-1252 more often than C1
      // controls; take the code page's characters where it defines them.
    case Charset::kWindows1252:
      for (unsigned char b : bytes) {
        // 0x80 becomes U+20AC, while 0x81, which the table leaves at 0, becomes U+0081.
        // Utf8ToWindows1252 turns both back into the same bytes.
        if (b >= 0x80 && b < 0xA0 && kCp1252High[b - 0x80]) {
          AppendUtf8(kCp1252High[b - 0x80], out);
        } else {
          AppendUtf8(b, out);
        }
      }
      return true;
    case Charset::kLatin9:
      for (unsigned char b : bytes) AppendUtf8(Latin9(b), out);
      return true;
  }
  return false;
}

// A small state machine: a lead byte makes the next byte a trail byte, whatever it is. Once `ok_`
// is false nothing sets it again.
void ShiftJisRule::Add(unsigned char b) {
  if (!ok_) return;
  if (trail_) {
    trail_ = false;
    // This is what rules out most Western text: "é " in Windows-1252 is E9 20, a lead byte
    // followed by a byte too low for a trail.
    if (b < 0x40 || b == 0x7F || b > 0xFC) ok_ = false;
    high_pair_ |= b >= 0x80;
    return;
  }
  if (b < 0x80 || (b >= 0xA1 && b <= 0xDF)) return;  // ASCII, half-width katakana
  // 0x80, 0xA0 and 0xF0 to 0xFF are neither lead bytes nor single characters here, so a "ü" (0xFC)
  // outside a pair ends the Shift_JIS reading at once.
  const bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF);
  if (lead) trail_ = true;
  else ok_ = false;
}

void CharsetScanner::Add(std::string_view bytes) {
  if (head_.size() < 4096) head_.append(bytes.substr(0, 4096 - head_.size()));
  // The code below reads the first and the last byte of the piece, so an empty one must not get
  // there.
  if (bytes.empty()) return;
  const size_t n = bytes.size();
  // Line feeds, and UTF-16 units 0x000A: a unit starts at every even offset of the file.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // The last piece ended in the middle of a UTF-16 unit, and this piece's first byte completes it.
  // Little-endian 0A 00 split between two pieces is found only here.
  if (odd_byte_ >= 0) {
    unit_lf_le_ |= odd_byte_ == 0x0A && byte(0) == 0;
    unit_lf_be_ |= odd_byte_ == 0 && byte(0) == 0x0A;
    odd_byte_ = -1;
  }
  for (const char* lf = static_cast<const char*>(std::memchr(bytes.data(), '\n', n)); lf != nullptr;
       lf = static_cast<const char*>(std::memchr(lf + 1, '\n', n - (lf + 1 - bytes.data())))) {
    byte_lf_ = true;
    const size_t i = static_cast<size_t>(lf - bytes.data());
    // `size_` still counts only the earlier pieces, so `size_ + i` is the offset in the file. At
    // an even offset 0x0A can only be the low byte of a little-endian unit, at an odd one that of
    // a big-endian unit. A partner byte in a neighbouring piece is left to `odd_byte_`.
    if (((size_ + i) & 1) == 0) {
      if (i + 1 < n) unit_lf_le_ |= byte(i + 1) == 0;
    } else if (i > 0) {
      unit_lf_be_ |= byte(i - 1) == 0;
    }
    if (i + 1 >= n) break;
  }
  if (((size_ + n) & 1) != 0) odd_byte_ = byte(n - 1);
  // Windows-1252 and Shift_JIS look at high bytes only (and at the byte after a lead byte).
  for (size_t i = 0; i < n && (all_cp1252_ || shift_jis_.possible()); ++i) {
    // A due trail byte may be ASCII and still decide the matter, so it must not be skipped with a
    // run.
    if (!shift_jis_.expects_trail()) {
      i += AsciiRun(bytes.substr(i));
      if (i >= n) break;
    }
    const unsigned char b = byte(i);
    all_cp1252_ &= Cp1252Defined(b);
    shift_jis_.Add(b);
  }
  size_ += n;
  if (!utf8_ok_) return;
  // A sequence is checked once all of its (at most four) bytes are there.
  std::string joined;
  std::string_view text = bytes;
  if (!utf8_carry_.empty()) {
    joined = utf8_carry_;
    joined.append(bytes);
    text = joined;
  }
  size_t i = 0;
  while (i + 4 <= text.size()) {
    // The run stops three bytes before the end, so that the loop leaves at most three bytes to
    // carry over. Ten ASCII bytes give a run of seven, and the last three wait for the next piece.
    i += AsciiRun(text.substr(i, text.size() - 3 - i));
    if (i + 4 > text.size()) break;
    char32_t cp;
    size_t len;
    if (!NextUtf8(text, i, &cp, &len)) {
      utf8_ok_ = false;
      return;
    }
    i += len;
  }
  // `text` views `bytes` or `joined`, not the carry itself, so the assignment does not overwrite
  // its own source.
  utf8_carry_.assign(text.substr(i));
}

Charset CharsetScanner::Finish(size_t* bom_size) {
  *bom_size = 0;
  // The carry was never checked. At the end of the file a cut sequence in it can no longer be
  // completed and makes the file invalid UTF-8.
  if (utf8_ok_ && !IsValidUtf8(utf8_carry_)) utf8_ok_ = false;
  utf8_carry_.clear();
  const std::string_view bytes = head_;
  auto starts = [&](std::string_view p) { return bytes.substr(0, p.size()) == p; };
  // A BOM outranks all that the bytes show, even when the rest is not valid UTF-8. `charset_` is
  // stored at each return because has_line_feed depends on it.
  if (starts("\xEF\xBB\xBF")) {
    *bom_size = 3;
    return charset_ = Charset::kUtf8;
  }
  if (starts("\xFF\xFE")) {
    *bom_size = 2;
    return charset_ = Charset::kUtf16Le;
  }
  if (starts("\xFE\xFF")) {
    *bom_size = 2;
    return charset_ = Charset::kUtf16Be;
  }
  // Without a BOM, UTF-16 of mostly-ASCII text shows as zero bytes in one lane.
  const size_t probe = bytes.size() < 4096 ? bytes.size() & ~size_t{1} : 4096;
  size_t even_zero = 0;
  size_t odd_zero = 0;
  for (size_t i = 0; i < probe; ++i) {
    if (bytes[i] == '\0') ++(i % 2 == 0 ? even_zero : odd_zero);
  }
  const size_t pairs = probe / 2;
  if (pairs > 0) {
    // One lane needs zeros in at least 30% of the units and the other in fewer than 10%: with 100
    // bytes, 50 units, that is 15 or more against 4 or fewer. Zeros in the even lane are high
    // bytes that come first, hence big-endian. This must precede the UTF-8 test, because ASCII
    // text in UTF-16 is also valid UTF-8.
    if (even_zero * 10 >= pairs * 3 && odd_zero * 10 < pairs) return charset_ = Charset::kUtf16Be;
    if (odd_zero * 10 >= pairs * 3 && even_zero * 10 < pairs) return charset_ = Charset::kUtf16Le;
  }
  if (utf8_ok_) return charset_ = Charset::kUtf8;
  if (!all_cp1252_) return charset_ = Charset::kUnknown;
  // Shift_JIS when every high byte formed a character, none was cut off at the end, and
  // one double-byte character had a high trail byte.
  if (shift_jis_.Holds()) return charset_ = Charset::kUnknown;
  return charset_ = Charset::kWindows1252;
}

// A 0x0A byte proves nothing in UTF-16, where U+010A contains one too, so the flag of the matching
// byte order is used.
bool CharsetScanner::has_line_feed() const {
  if (charset_ == Charset::kUtf16Le) return unit_lf_le_;
  if (charset_ == Charset::kUtf16Be) return unit_lf_be_;
  return byte_lf_;
}

void TextDecoder::Decode(std::string_view bytes, bool last, std::string* out) {
  std::string joined;
  std::string_view text = bytes;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    joined.append(bytes);
    text = joined;
  }
  carry_.clear();
  // Where the text may be cut without parting a character: UTF-8 looks at most four bytes
  // ahead, UTF-16 two units (a surrogate pair); other charsets are byte by byte.
  size_t cut = text.size();
  if (!last) {
    if (charset_ == Charset::kUtf8) {
      // Only sequences that start before the last three bytes are decoded, so each has the four
      // bytes it may need and none is taken for damaged just because the piece ends. Of "abc" E2
      // 82, "ab" is written and the rest waits; a following AC then completes the "€".
      const size_t done = RepairUtf8(text, text.size() < 4 ? 0 : text.size() - 3, out, nullptr);
      carry_.assign(text.substr(done));
      return;
    }
    if (charset_ == Charset::kUtf16Le || charset_ == Charset::kUtf16Be) {
      cut = text.size() & ~size_t{1};
      if (cut >= 2) {
        const auto a = static_cast<unsigned char>(text[cut - 2]);
        const auto b = static_cast<unsigned char>(text[cut - 1]);
        const unsigned unit = charset_ == Charset::kUtf16Be ? (a << 8) | b : (b << 8) | a;
        if (unit >= 0xD800 && unit <= 0xDBFF) cut -= 2;  // its low half may follow
      }
    }
  }
  // DecodeToUtf8 empties its output, so it gets a string of its own and the caller's earlier text
  // is kept.
  std::string piece;
  DecodeToUtf8(text.substr(0, cut), charset_, &piece);
  out->append(piece);
  // On the last call `cut` is the whole text: an unfinished character has been decoded as U+FFFD
  // and nothing waits any more.
  carry_.assign(text.substr(cut));
}

Charset DetectFileCharset(std::string_view bytes, size_t* bom_size) {
  CharsetScanner scanner;
  scanner.Add(bytes);
  return scanner.Finish(bom_size);
}

std::string FileToUtf8(std::string_view bytes, Charset* detected) {
  size_t bom = 0;
  const Charset charset = DetectFileCharset(bytes, &bom);
  if (detected) *detected = charset;
  // The decoder would otherwise turn the BOM into a U+FEFF at the start of the text.
  bytes.remove_prefix(bom);
  if (charset == Charset::kUtf16Le || charset == Charset::kUtf16Be) {
    std::string out;
    DecodeToUtf8(bytes, charset, &out);
    return out;
  }
  return std::string(bytes);
}

bool GuessToUtf8(std::string_view bytes, std::string* out, const char** guessed) {
  if (guessed) *guessed = "UTF-8";
  if (IsValidUtf8(bytes)) {
    out->assign(bytes);
    return true;
  }
  bool damaged = false;
  // The byte rule alone is not enough: the converter must also read every character. If it cannot,
  // or the system lacks it, the value goes on to the Windows-1252 test.
  if (LooksLikeShiftJis(bytes) && DecodeNamedToUtf8(bytes, "CP932", out, &damaged) && !damaged) {
    if (guessed) *guessed = "Shift_JIS";
    return true;
  }
  // DecodeToUtf8 accepts undefined bytes as C1 controls, so they have to be ruled out before it is
  // called.
  bool defined = true;
  for (unsigned char b : bytes) defined &= Cp1252Defined(b);
  if (!defined) {
    out->clear();
    return false;
  }
  if (guessed) *guessed = "Windows-1252";
  return DecodeToUtf8(bytes, Charset::kWindows1252, out);
}

bool Utf8ToWindows1252(std::string_view utf8, std::string* out, std::string* bad_char,
                       bool substitute, size_t* substituted) {
  out->clear();
  if (bad_char) bad_char->clear();
  if (substituted) *substituted = 0;
  for (size_t i = 0; i < utf8.size();) {
    // ASCII is the same in both: whole runs at once.
    const size_t run = AsciiRun(utf8.substr(i));
    out->append(utf8.substr(i, run));
    i += run;
    if (i >= utf8.size()) break;
    char32_t cp;
    size_t len;
    const bool well_formed = NextUtf8(utf8, i, &cp, &len);
    // Malformed input is passed byte by byte, and with `substitute` each such byte becomes its own
    // '?'.
    if (!well_formed) len = 1;
    int byte = -1;
    if (well_formed) {
      // NOLINTNEXTLINE(bugprone-branch-clone): the same byte, for another reason
      if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
        byte = static_cast<int>(cp);
      } else if (cp >= 0x80 && cp < 0xA0 && !kCp1252High[cp - 0x80]) {
        byte = static_cast<int>(cp);  // the C1 controls that stand for undefined bytes
      } else {
        // Finds the byte by its place in the table: U+20AC is entry 0, so 0x80. A control such as
        // U+0080, whose byte stands for another character, matches no entry and counts as one that
        // cannot be held.
        for (int k = 0; k < 32; ++k) {
          if (kCp1252High[k] == cp) byte = 0x80 + k;
        }
      }
    }
    if (byte < 0) {
      if (!substitute) {
        if (bad_char) bad_char->assign(well_formed ? utf8.substr(i, len) : "\xEF\xBF\xBD");
        // *out keeps the text converted up to the bad character.
        return false;
      }
      out->push_back('?');
      if (substituted) ++*substituted;
    } else {
      out->push_back(static_cast<char>(byte));
    }
    i += len;
  }
  return true;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
  std::string out;
  DecodeToUtf8(bytes, Charset::kWindows1252, &out);
  return out;
}

bool Recode(std::string_view bytes, const std::string& from, const std::string& to,
            std::string_view replacement, std::string* out, bool* replaced) {
  out->clear();
  if (replaced) *replaced = false;
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string from_lower;
  for (char c : from) from_lower.push_back(Lower(c));
  const bool from_utf8 = from_lower == "utf-8" || from_lower == "utf8";
  // iconv wants a non-const pointer but only moves it and does not write to the text.
  char* in_p = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buffer[1024];
  for (;;) {
    char* out_p = buffer;
    size_t out_left = sizeof buffer;
    // With the input used up, the call without input makes a stateful charset write its closing
    // shift sequence.
    const size_t r = in_left > 0 ? iconv(cd, &in_p, &in_left, &out_p, &out_left)
                                 : iconv(cd, nullptr, nullptr, &out_p, &out_left);
    // Saved at once, before the append below can change errno.
    const int error = r == static_cast<size_t>(-1) ? errno : 0;
    out->append(buffer, static_cast<size_t>(out_p - buffer));
    // The buffer was merely full. iconv has moved `in_p` past what it converted, so the next round
    // goes on from there.
    if (error == E2BIG) continue;
    if (error == EILSEQ || error == EINVAL) {
      // One replacement per byte that is no text, or per whole UTF-8 character `to` lacks.
      size_t skip = 1;
      char32_t cp;
      // For UTF-8 input NextUtf8 sets `skip` to the length of the character: "Ł" is two bytes but
      // gets one replacement.
      if (!from_utf8 || !NextUtf8(std::string_view(in_p, in_left), 0, &cp, &skip)) skip = 1;
      out->append(replacement);
      if (replaced) *replaced = true;
      in_p += skip;
      in_left -= skip;
      // Puts the converter back into its initial state, so that the error does not affect the text
      // after it.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    // The round that uses up the input usually writes something, so another follows to flush; the
    // loop ends when that one writes nothing.
    if (error != 0 || (in_left == 0 && out_p == buffer)) break;
  }
  iconv_close(cd);
  return true;
}

bool DecodeNamedToUtf8(std::string_view bytes, std::string_view charset_name, std::string* out,
                       bool* damaged) {
  const std::string name(charset_name);
  // An empty name is refused too, because GNU iconv takes it for the locale's charset and the
  // result would depend on the host.
  if (name.empty() || name.find('/') != std::string::npos) {  // no //TRANSLIT tricks
    out->clear();
    if (damaged) *damaged = false;
    return false;
  }
  return Recode(bytes, name, "UTF-8", "\xEF\xBF\xBD", out, damaged);
}

const BookText& Windows1252Text() {
  class Windows1252 : public BookText {
   public:
    bool FromUtf8(std::string_view utf8, std::string* out, std::string* bad_char,
                  bool substitute, size_t* substituted, std::string* substitutions) const override {
      // Stays empty even when characters are replaced: this conversion knows only '?', no
      // transliterations.
      if (substitutions) substitutions->clear();
      return Utf8ToWindows1252(utf8, out, bad_char, substitute, substituted);
    }
    std::string ToUtf8(std::string_view bytes) const override { return Windows1252ToUtf8(bytes); }
    // Every byte is a whole character here, so any limit falls between two.
    size_t Cut(std::string_view bytes, size_t limit) const override {
      return bytes.size() < limit ? bytes.size() : limit;
    }
    std::string Name() const override { return "Windows-1252"; }
  };
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const Windows1252 text;
  return text;
}

}  // namespace qarnbook::codec
