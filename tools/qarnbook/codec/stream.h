#pragma once
// Contacts read from a file a card (or CSV row) at a time: the readers hold one card and a
// piece of the file, never the whole, so that memory does not grow with the file.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "contact.h"

namespace qarnbook::codec {

// The most text one card or CSV row may take before it is decoded: an entry of the book holds
// at most 64 MiB (platform/wab/FORMAT.md). A larger card or row is reported and passed over
// without being held; the reader goes on with the next one.
inline constexpr size_t kMaxCardText = size_t{64} << 20;

// Where a reader takes its bytes from, front to back.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `buffer`; 0 only at the end. A source that cannot read may throw:
  // the readers hold nothing that the exception would leak.
  virtual size_t Read(char* buffer, size_t size) = 0;
  // Back to the first byte. The readers look at the whole input once (its character set, its
  // line ends) before they read contacts from it.
  virtual void Rewind() = 0;
};

// Bytes in memory as a source.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
  size_t Read(char* buffer, size_t size) override;
  void Rewind() override { at_ = 0; }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// A reader of contacts. Not copyable; the source must outlive it.
class ContactReader {
 public:
  virtual ~ContactReader() = default;
  // The next contact into *contact: true, or false once the input is done. What the reader
  // left out on the way (lines, properties, cards, rows: report.skipped; names no field
  // receives: report.ignored) is added to *report; report->parsed counts the contacts.
  virtual bool Next(Contact* contact, ImportReport* report) = 0;
  // How far into the source the reader is, in bytes, for progress.
  virtual unsigned long long position() const = 0;

  // From the next contact on, values go only to fields of `kept` (builder.h says in which
  // order); one with no free field there is reported. Every field until then.
  void PlaceIn(const FieldSet& kept) { kept_ = kept; }

 protected:
  FieldSet kept_ = AllFields();
};

// `max_card_text` is the bound a card or row is refused past; kMaxCardText but in tests.
std::unique_ptr<ContactReader> VCardReader(ByteSource* source,
                                           size_t max_card_text = kMaxCardText);
std::unique_ptr<ContactReader> CsvReader(ByteSource* source, size_t max_card_text = kMaxCardText);

}  // namespace qarnbook::codec
