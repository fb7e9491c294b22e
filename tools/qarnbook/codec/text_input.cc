/*
 * Turns a ByteSource into numbered lines of bounded length without holding the whole input.
 * ScanInput reads the source once for its charset, BOM and line ends and rewinds it; TextReader
 * then drops the BOM and hands on pieces of text, which LineReader cuts into lines across piece
 * boundaries. The scan has to come first, since its facts are the arguments the other two are
 * built with. AppendBounded applies the length bound by refusing text, not by cutting it.
 */
#include "text_input.h"

#include <algorithm>
#include <cstring>

namespace qarnbook::codec {

size_t StringSource::Read(char* buffer, size_t size) {
  const size_t n = std::min(size, bytes_.size() - at_);
  if (n > 0) std::memcpy(buffer, bytes_.data() + at_, n);
  at_ += n;
  return n;
}

namespace internal {


// The same Contact goes back in after it was moved from, so a reader must set it as a whole before
// it returns true.
ParseResult ReadAll(ContactReader* reader) {
  ParseResult result;
  Contact contact;
  while (reader->Next(&contact, &result.report)) result.contacts.push_back(std::move(contact));
  return result;
}

InputFacts ScanInput(ByteSource* source) {
  CharsetScanner scanner;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  while (const size_t n = source->Read(buffer.get(), kPiece)) {
    scanner.Add(std::string_view(buffer.get(), n));
  }
  source->Rewind();
  InputFacts facts;
  facts.charset = scanner.Finish(&facts.bom);
  facts.valid_utf8 = scanner.valid_utf8();
  facts.has_line_feed = scanner.has_line_feed();
  return facts;
}

TextReader::TextReader(ByteSource* source, size_t bom, Charset charset, bool decode)
    : source_(source),
      skip_(bom),
      decode_(decode),
      decoder_(charset),
      buffer_(std::make_unique_for_overwrite<char[]>(kPiece)) {}

// Loops because a piece can yield no text, for example when it holds nothing but the BOM; true
// means that *text grew.
bool TextReader::Next(std::string* text) {
  while (!done_) {
    const size_t n = source_->Read(buffer_.get(), kPiece);
    position_ += n;
    if (n == 0) {
      done_ = true;
      const size_t before = text->size();
      // Finish may add a last bit of text, so the end of the source can still return true once;
      // done_ ends the call after it.
      if (decode_) decoder_.Finish(text);
      return text->size() > before;
    }
    std::string_view bytes(buffer_.get(), n);
    // A BOM split over two short reads is dropped from both, as skip_ keeps what remains.
    const size_t skip = std::min(skip_, bytes.size());
    bytes.remove_prefix(skip);
    skip_ -= skip;
    if (bytes.empty()) continue;
    const size_t before = text->size();
    if (decode_) {
      decoder_.Add(bytes, text);
    } else {
      text->append(bytes);
    }
    if (text->size() > before) return true;
  }
  return false;
}

bool AppendBounded(std::string* text, std::string_view more, size_t limit) {
  if (text->size() + more.size() > limit) return false;
  if (text->size() + more.size() > text->capacity() && text->size() + more.size() > (1u << 20)) {
    text->reserve(limit);
  }
  text->append(more);
  return true;
}

std::string TooLargeReason(const char* what, size_t limit) {
  // A limit of 64 << 20 reads "64 MiB", one of 1000 reads "1000 bytes".
  const std::string bound = limit % (1u << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                                   : std::to_string(limit) + " bytes";
  return std::string("not imported: the ") + what + " holds more than " + bound +
         " of text, more than one entry of the book can take; shorten its values or split it";
}

bool LineReader::Next(TextLine* line) {
  line->text.clear();
  line->too_long = false;
  bool any = false;
  while (true) {
    if (at_ >= buffer_.size()) {
      buffer_.clear();
      at_ = 0;
      if (!text_->Next(&buffer_)) break;
    }
    const char* begin = buffer_.data() + at_;
    const size_t left = buffer_.size() - at_;
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a search of bytes, not of a string
    const void* found = std::memchr(begin, end_, left);
    const size_t take = found ? static_cast<size_t>(static_cast<const char*>(found) - begin) : left;
    any = true;
    if (!line->too_long && !AppendBounded(&line->text, std::string_view(begin, take), limit_)) {
      // Its beginning stays, so that the line is not taken for a blank one.
      AppendBounded(&line->text, std::string_view(begin, limit_ - line->text.size()), limit_);
      line->too_long = true;
    }
    // The rest of a line that is too long is still consumed up to its end, so the next call starts
    // on a new line and the numbers stay right.
    at_ += take;
    if (found) {
      ++at_;
      break;
    }
  }
  if (!any) return false;
  if (end_ == '\n') {
    while (!line->text.empty() && line->text.back() == '\r') line->text.pop_back();
  }
  line->number = ++number_;
  return true;
}

}  // namespace internal
}  // namespace qarnbook::codec
