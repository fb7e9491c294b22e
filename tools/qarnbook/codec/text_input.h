#pragma once
// Private to the codecs: a source's text, a piece at a time, and the vCard reader's lines.
// Everything here holds at most one piece of the file and one line of at most the readers'
// bound (kMaxCardText), however large the file.

#include <cstddef>
#include <memory>
#include <string>

#include "charset.h"
#include "stream.h"
#include "vcard.h"  // ParseResult

namespace qarnbook::codec::internal {

// How much of a source is read at a time.
inline constexpr size_t kPiece = size_t{1} << 16;

// What one read of the whole input tells before its contacts are read.
struct InputFacts {
  Charset charset = Charset::kUnknown;  // as DetectFileCharset decides it
  size_t bom = 0;                       // the BOM's length
  bool valid_utf8 = true;               // every byte is well-formed UTF-8
  bool has_line_feed = false;           // the decoded text holds a line feed somewhere
};
// Reads `source` to its end, then rewinds it.
InputFacts ScanInput(ByteSource* source);

// Every contact `reader` gives, with its report.
ParseResult ReadAll(ContactReader* reader);

// The text of a source after its BOM: UTF-8 decoded as `charset` says when `decode`, else the
// bytes as they are.
class TextReader {
 public:
  TextReader(ByteSource* source, size_t bom, Charset charset, bool decode);
  // Appends the next piece of text to *text; false, appending nothing, once the source is done.
  bool Next(std::string* text);
  unsigned long long position() const { return position_; }

 private:
  ByteSource* source_;
  size_t skip_;
  bool decode_;
  TextDecoder decoder_;
  std::unique_ptr<char[]> buffer_;
  unsigned long long position_ = 0;
  bool done_ = false;
};

// Appends `more` to *text unless that makes it longer than `limit` (then nothing is appended
// and false comes back). Past 1 MiB the whole bound is reserved at once, so that a line or
// value near the bound is held once, not once and then again while it grows.
bool AppendBounded(std::string* text, std::string_view more, size_t limit);
// Why a card or row past `limit` is not imported, for the report.
std::string TooLargeReason(const char* what, size_t limit);

struct TextLine {
  std::string text;
  int number = 0;         // from 1
  bool too_long = false;  // longer than the reader's bound: `text` holds its beginning only
};

// Lines of text, each of at most `limit` bytes. With `line_feeds` a line ends at LF, with any
// CRs before it removed (CRLF, CR CR LF), and a CR elsewhere is text; without, at CR. A last
// line without an end counts.
class LineReader {
 public:
  LineReader(TextReader* text, bool line_feeds, size_t limit)
      : text_(text), end_(line_feeds ? '\n' : '\r'), limit_(limit) {}
  bool Next(TextLine* line);

 private:
  TextReader* text_;
  char end_;
  size_t limit_;
  std::string buffer_;
  size_t at_ = 0;
  int number_ = 0;
};

}  // namespace qarnbook::codec::internal
