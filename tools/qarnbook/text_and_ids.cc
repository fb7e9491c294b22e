// Text and identifiers between the user and the book: UTF-8 and the active code page, hex
// digits and entry identifiers.
#include "tools/qarnbook/text_and_ids.h"

#include <cstring>
#include <string_view>

#include "tools/qarnbook/book_text.h"
#include "tools/qarnbook/cli.h"
#include "tools/qarnbook/codec/charset.h"

namespace qarnbook {

std::string ToBook(const std::string& utf8, const std::string& what) {
  std::string out;
  std::string bad;
  if (!ActiveBookText().FromUtf8(utf8, &out, &bad)) {
    // The conversion fails both for broken UTF-8 and for a character the code page lacks; this
    // check tells them apart, as only the second message quotes `bad`.
    if (!codec::IsValidUtf8(utf8)) {
      throw UsageError(what + " is not valid UTF-8 text: set your terminal to UTF-8 and type it again");
    }
    throw UsageError(what + " holds the character \"" + bad +
                     "\", which the book cannot hold (it keeps " + ActiveBookText().Name() +
                     " text): write it without that character");
  }
  return out;
}

std::string FromBook(const std::string& book_text) { return ActiveBookText().ToUtf8(book_text); }

std::string HexId(const _PB_ENTRY_ID& id) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // A `cb` larger than the array is cut to its size, so the loop never reads past `ab`.
  const ULONG n = id.cb <= sizeof id.ab ? id.cb : sizeof id.ab;
  for (ULONG i = 0; i < n; ++i) {
    hex += kDigits[id.ab[i] >> 4];
    hex += kDigits[id.ab[i] & 15];
  }
  return hex;
}

bool ParseHexId(const std::string& text, _PB_ENTRY_ID* id) {
  std::string_view hex = text;
  // A bare "0x" keeps its prefix and is then refused at the 'x'.
  if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * sizeof id->ab) return false;
  // Built aside, so `*id` stays untouched on failure; the zeroed bytes are what the sum below
  // starts from.
  _PB_ENTRY_ID parsed{};
  for (size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    // Two digits share a byte, high one first: "4f" gives 4, then 4 * 16 + 15 = 79.
    parsed.ab[i / 2] = static_cast<BYTE>(parsed.ab[i / 2] * 16 + v);
  }
  parsed.cb = static_cast<ULONG>(hex.size() / 2);
  *id = parsed;
  return true;
}

bool SameId(const _PB_ENTRY_ID& a, const _PB_ENTRY_ID& b) {
  // Bytes past `cb` are ignored; an identifier with an oversized `cb` equals none, not even
  // itself.
  return a.cb == b.cb && a.cb <= sizeof a.ab && std::memcmp(a.ab, b.ab, a.cb) == 0;
}

}  // namespace qarnbook
