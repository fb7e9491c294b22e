// The readers over a file read a piece at a time: whatever the pieces, the same contacts and
// the same report as the file read whole; a card or row too large for one entry is refused
// without being held, and the reader goes on after it.
#include "tools/qarnbook/codec/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tools/qarnbook/codec/codec.h"
#include "tests/qarnbook_codec/codec_test_support.h"

namespace qarnbook::codec {
namespace {

namespace fs = std::filesystem;

// Bytes in memory handed out at most `piece` at a time.
class PieceSource final : public ByteSource {
 public:
  PieceSource(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
  size_t Read(char* buffer, size_t size) override {
    const size_t n = std::min({size, piece_, bytes_.size() - at_});
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  void Rewind() override { at_ = 0; }

 private:
  std::string_view bytes_;
  size_t piece_;
  size_t at_ = 0;
};

// A file made up as it is read: `head`, then `pattern` repeated over `size` bytes, then
// `tail`. Nothing of it is held in memory beyond one piece.
class MadeUpSource final : public ByteSource {
 public:
  MadeUpSource(std::string head, std::string pattern, size_t size, std::string tail)
      : head_(std::move(head)), size_(size), tail_(std::move(tail)) {
    while (pattern_.size() < 4096) pattern_ += pattern;  // whole periods, copied in one go
  }
  size_t Read(char* buffer, size_t size) override {
    const size_t total = head_.size() + size_ + tail_.size();
    const size_t n = std::min(size, total - at_);
    for (size_t k = 0; k < n;) {
      const size_t at = at_ + k;
      std::string_view from;
      if (at < head_.size()) {
        from = std::string_view(head_).substr(at);
      } else if (at < head_.size() + size_) {
        const size_t in = at - head_.size();
        from = std::string_view(pattern_).substr(in % pattern_.size());
        from = from.substr(0, size_ - in);
      } else {
        from = std::string_view(tail_).substr(at - head_.size() - size_);
      }
      const size_t m = std::min(from.size(), n - k);
      std::memcpy(buffer + k, from.data(), m);
      k += m;
    }
    at_ += n;
    return n;
  }
  void Rewind() override { at_ = 0; }

 private:
  std::string head_;
  std::string pattern_;
  size_t size_;
  std::string tail_;
  size_t at_ = 0;
};

ParseResult ReadAll(FileFormat format, ByteSource* source) {
  ParseResult result;
  std::unique_ptr<ContactReader> reader = OpenContacts(format, source);
  Contact contact;
  while (reader->Next(&contact, &result.report)) result.contacts.push_back(std::move(contact));
  return result;
}

std::vector<fs::path> ContactFiles() {
  std::vector<fs::path> files;
  for (const char* dir : {QARN_CODEC_FIXTURES, QARN_SHARED_CONTACTS}) {
    if (!fs::is_directory(dir)) continue;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".vcf" || e.path().extension() == ".csv") {
        files.push_back(e.path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ContactStream, PiecesOfAnySizeReadAsTheWholeFile) {
  const std::vector<fs::path> files = ContactFiles();
  ASSERT_FALSE(files.empty());
  // Cut where a line end, a UTF-8 or UTF-16 character, a quoted value or a fold may fall.
  for (const fs::path& path : files) {
    const std::string bytes = ReadFile(path);
    const std::string name = path.filename().string();
    const ParseResult whole = ParseContacts(name, bytes);
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{64}}) {
      SCOPED_TRACE(name + " in pieces of " + std::to_string(piece));
      PieceSource source(bytes, piece);
      const ParseResult read = ReadAll(DetectFormat(name, bytes), &source);
      EXPECT_EQ(read.contacts, whole.contacts);
      EXPECT_EQ(Reasons(read.report), Reasons(whole.report));
      EXPECT_EQ(read.report.ignored, whole.report.ignored);
      EXPECT_EQ(read.report.parsed, whole.report.parsed);
    }
  }
}

// Here the bound is 4 KiB; the import's own test goes past the real one (64 MiB).
TEST(ContactStream, ACardOrRowLargerThanTheBoundIsRefusedAndTheNextOneRead) {
  constexpr size_t kBound = 4096;
  // Past the bound even once folds and line ends are taken out.
  const size_t huge = kBound + kBound / 2;
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Next One\r\nEND:VCARD\r\n";
  struct Case {
    const char* name;
    FileFormat format;
    std::string head, pattern, tail;
  };
  const Case cases[] = {
      {"one long line", FileFormat::kVCard, "BEGIN:VCARD\r\nNOTE:", "x",
       "\r\nEND:VCARD\r\n" + card},
      {"a value folded over many lines", FileFormat::kVCard, "BEGIN:VCARD\r\nNOTE:x",
       "\r\n " + std::string(70, 'y'), "\r\nEND:VCARD\r\n" + card},
      {"a quoted-printable value over many lines", FileFormat::kVCard,
       "BEGIN:VCARD\r\nNOTE;ENCODING=QUOTED-PRINTABLE:x=\r\n", std::string(70, 'q') + "=\r\n",
       "\r\nEND:VCARD\r\n" + card},
      {"many lines of one card", FileFormat::kVCard, "BEGIN:VCARD\r\n",
       "NOTE:" + std::string(70, 'z') + "\r\n", "\r\nEND:VCARD\r\n" + card},
      {"a line without an end", FileFormat::kVCard, card + "BEGIN:VCARD\r\nNOTE:", "x", ""},
      {"a long csv row", FileFormat::kCsv, "NAME,NOTES\r\nFirst,\"", "x,\r\n",
       "\"\r\nNext One,short\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MadeUpSource source(c.head, c.pattern, huge, c.tail);
    ParseResult read;
    std::unique_ptr<ContactReader> reader = c.format == FileFormat::kCsv
                                                ? CsvReader(&source, kBound)
                                                : VCardReader(&source, kBound);
    Contact contact;
    while (reader->Next(&contact, &read.report)) read.contacts.push_back(contact);
    ASSERT_EQ(read.contacts.size(), 1u) << Reasons(read.report).substr(0, 2000);
    EXPECT_EQ(read.contacts[0][kName], "Next One");
    EXPECT_NE(Reasons(read.report).find("more than 4096 bytes"), std::string::npos)
        << Reasons(read.report).substr(0, 2000);
  }
}

}  // namespace
}  // namespace qarnbook::codec
