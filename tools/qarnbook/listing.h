#pragma once
// Private to qarnbook: records printed as `list` prints them, for list and find, in the
// book's order or sorted by one field.

#include <cstddef>
#include <string>
#include <vector>

#include "tools/qarnbook/book.h"
#include "tools/qarnbook/cli.h"
#include "tools/qarnbook/codec/contact.h"
#include "tools/qarnbook/output.h"

namespace qarnbook {

struct SortOrder {
  int field = -1;  // engine field; -1 keeps the book's order
  bool reverse = false;
};

// --sort FIELD and --reverse of `args`; UsageError for an unknown field (with the nearest
// names) or --reverse without --sort.
SortOrder ParseSortOrder(const Args& args);
// Every engine field's keyword, by field number.
std::vector<std::string> FieldKeywords();
// The engine field `keyword` names, for the option `option`; UsageError naming the nearest
// keywords otherwise.
int FieldOption(const std::string& option, const std::string& keyword);

// Prints each record given to Add in `format`: at once in the book's order, or all at Finish
// when sorted (case and accents aside, empty values last; equal ones in the book's order).
class RecordListing {
 public:
  // A table shows each record's identifier when `ids`.
  RecordListing(Format format, SortOrder order, bool ids);
  // Whether Add needs the records' whole notes (JSON and CSV print them).
  bool WholeNotes() const { return format_ != Format::kTable; }
  // The fields of the contact Add reads; it may be given without the others.
  codec::FieldSet FieldsRead() const;
  // `contact` is `info` as the codec reads it (FieldsRead at least), with the whole notes
  // where WholeNotes.
  void Add(const RecordInfo& info, const codec::Contact& contact);
  // Prints what waits; in a table, `none` when nothing was added.
  void Finish(const std::string& none);
  size_t added() const { return added_; }

 private:
  void Emit(const std::vector<std::string>& cells);
  struct Waiting {
    std::string key;
    std::vector<std::string> cells;
  };
  Format format_;
  SortOrder order_;
  bool ids_;
  size_t added_ = 0;
  size_t emitted_ = 0;
  TableWriter table_;
  std::vector<Waiting> waiting_;
};

}  // namespace qarnbook
