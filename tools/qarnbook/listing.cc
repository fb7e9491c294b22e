// list and find: the records of a folder, all of them or those holding a text, as a table,
// JSON or CSV.
#include "tools/qarnbook/listing.h"

#include <algorithm>
#include <cstdio>

#include "tools/qarnbook/book_text.h"
#include "tools/qarnbook/commands.h"
#include "tools/qarnbook/record_fields.h"
#include "tools/qarnbook/search_text.h"
#include "tools/qarnbook/text_and_ids.h"

namespace qarnbook {
namespace {

// The book's values as FoldForSearch folds their UTF-8. Where the code page's text is read
// byte by byte, each byte is folded once here and a value costs one look-up per byte, with no
// converter call and no decoding; a value holding a byte that needs its neighbours is
// converted whole.
class ValueFolding {
 public:
  // A null table leaves by_byte_ false, and Fold then converts each value whole. An empty entry in
  // the table marks a byte that has no text of its own.
  explicit ValueFolding(const codec::BookText& text) : text_(text) {
    const std::string* bytes = text.ByteTexts();
    if (bytes == nullptr) return;
    by_byte_ = true;
    for (int b = 0x80; b < 0x100; ++b) {
      whole_[b] = bytes[b].empty();
      if (!whole_[b]) folded_[b] = FoldForSearch(bytes[b]);
    }
  }

  // ASCII letters are lowered in place and other bytes replaced from the table, so "Ab" becomes
  // "ab" without a conversion. The result must match what FoldForSearch gives for the same text,
  // or a search would miss values depending on the path taken.
  void Fold(std::string_view bytes, std::string* folded) const {
    if (by_byte_) {
      folded->clear();
      size_t i = 0;
      for (; i < bytes.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
          folded->push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
        } else if (whole_[b]) {
          break;
        } else {
          folded->append(folded_[b]);
        }
      }
      // i falls short of the end only when the loop met a byte that needs its neighbours; the
      // value is then converted from its start.
      if (i == bytes.size()) return;
    }
    FoldForSearch(text_.ToUtf8(bytes), folded);
  }

 private:
  const codec::BookText& text_;
  bool by_byte_ = false;
  bool whole_[256] = {};
  std::string folded_[256];
};

}  // namespace

std::vector<std::string> FieldKeywords() {
  std::vector<std::string> keywords;
  keywords.reserve(codec::kFieldCount);
  for (int n = 0; n < codec::kFieldCount; ++n) keywords.emplace_back(codec::FieldKeyword(n));
  return keywords;
}

// `option` only serves the error message, so other options that take a field can share this check.
int FieldOption(const std::string& option, const std::string& keyword) {
  const int field = codec::FieldByKeyword(keyword);
  if (field >= 0) return field;
  throw UsageError(option + " takes a field keyword, and there is no field '" + keyword + "'" +
                   DidYouMean(keyword, FieldKeywords()) + ": 'qarnbook mapping' lists them");
}

// A negative field means no sorting, and reversing that order is refused rather than ignored.
SortOrder ParseSortOrder(const Args& args) {
  SortOrder order;
  if (args.Has("--sort")) order.field = FieldOption("--sort", args.Get("--sort"));
  order.reverse = args.Has("--reverse");
  if (order.reverse && order.field < 0) {
    throw UsageError("--reverse turns a sort around: give --sort FIELD with it, e.g. --sort NAME");
  }
  return order;
}

// JSON and CSV output begins here, before any record is added. Create the listing only after the
// steps that may throw, as CmdFind does, or a failure leaves a stray header; Finish must follow to
// close the output.
RecordListing::RecordListing(Format format, SortOrder order, bool ids)
    : format_(format), order_(order), ids_(ids) {
  if (format_ == Format::kTable) {
    std::vector<std::string> header{"#", "NAME", "COMPANY", "E-MAIL", "PHONE", "TAG"};
    if (ids_) header.push_back("ID");
    table_.Add(header);
  } else if (format_ == Format::kJson) {
    std::printf("[\n");
  } else {
    std::vector<std::string> header{"id", "tagged"};
    for (int n = 0; n < codec::kFieldCount; ++n) header.emplace_back(codec::FieldKeyword(n));
    PrintCsv({header});
  }
}

// Tells the caller which fields to fill in the Contact given to Add. A column that Add takes from
// the contact must be listed here too; NAME is not, since it comes from the record. The sort field
// is added for every format, JSON included, because the sort key is read from the contact.
codec::FieldSet RecordListing::FieldsRead() const {
  codec::FieldSet fields;
  switch (format_) {
    case Format::kJson:  // RecordJson reads the record itself
      break;
    case Format::kCsv:
      fields = codec::AllFields();
      break;
    case Format::kTable:
      for (int f : {codec::kCompany, codec::kEmailO, codec::kEmailH, codec::kPhoneStd,
                    codec::kPhoneH, codec::kMobilO, codec::kMobilH}) {
        fields.set(static_cast<size_t>(f));
      }
      break;
  }
  if (order_.field >= 0) fields.set(static_cast<size_t>(order_.field));
  return fields;
}

void RecordListing::Add(const RecordInfo& info, const codec::Contact& c) {
  std::vector<std::string> cells;
  switch (format_) {
    case Format::kJson:
      cells.push_back(RecordJson(info));
      break;
    case Format::kCsv:
      cells = {HexId(info.id), info.tagged ? "true" : "false"};
      for (int n = 0; n < codec::kFieldCount; ++n) cells.push_back(c[n]);
      break;
    case Format::kTable: {
      std::string phone;
      for (int f : {codec::kPhoneStd, codec::kPhoneH, codec::kMobilO, codec::kMobilH}) {
        // The first field with text wins, in the order listed, so kPhoneH is shown only when
        // kPhoneStd is empty.
        if (phone.empty()) phone = c[f];
      }
      const std::string& email = c[codec::kEmailO].empty() ? c[codec::kEmailH] : c[codec::kEmailO];
      // Positions count from 0 in the book and from 1 on screen: position 0 is shown as #1.
      cells = {"#" + std::to_string(info.position + 1), DisplayName(info.record),
               c[codec::kCompany], email, phone, info.tagged ? "*" : ""};
      if (ids_) cells.push_back(HexId(info.id));
      break;
    }
  }
  ++added_;
  // Without a sort the record goes straight out; with one, its finished cells are kept until
  // Finish, so a sorted listing holds all its rows in memory.
  if (order_.field < 0) {
    Emit(cells);
    return;
  }
  waiting_.push_back({FoldForSearch(c[order_.field]), std::move(cells)});
}

// JSON puts the comma before each record but the first, as it cannot know here which one is the
// last.
void RecordListing::Emit(const std::vector<std::string>& cells) {
  switch (format_) {
    case Format::kJson:
      std::printf("%s  %s", emitted_++ ? ",\n" : "", cells[0].c_str());
      break;
    case Format::kCsv:
      PrintCsv({cells});
      break;
    case Format::kTable:
      table_.Add(cells);
      break;
  }
}

void RecordListing::Finish(const std::string& none) {
  const bool reverse = order_.reverse;
  // Records without a sort value come last in both directions: the keys b, empty, a give a, b,
  // empty, and reversed b, a, empty. Equal keys keep the order in which they were added, also when
  // reversed.
  std::stable_sort(waiting_.begin(), waiting_.end(), [reverse](const Waiting& a, const Waiting& b) {
    if (a.key.empty() != b.key.empty()) return b.key.empty();
    return reverse ? b.key < a.key : a.key < b.key;
  });
  for (const Waiting& w : waiting_) Emit(w.cells);
  waiting_.clear();
  // Ends the last record's line before the bracket; with no records the bracket follows the
  // opening line directly.
  if (format_ == Format::kJson) std::printf("%s]\n", added_ ? "\n" : "");
  if (format_ == Format::kTable) {
    table_.Finish();
    if (added_ == 0) std::printf("%s\n", Printable(none).c_str());
  }
}

// Arguments are checked before the book is opened, so a mistyped field is reported without
// touching it. Each record is then tested as it is read, and the listing receives the matches.
int CmdFind(Context& ctx, const Args& args) {
  const std::string text = FromTerminal(args.positional.at(0), "the text to find");
  if (text.empty()) {
    throw UsageError("find needs a text to look for; 'qarnbook list' shows every record");
  }
  const int only = args.Has("--field") ? FieldOption("--field", args.Get("--field")) : -1;
  const SortOrder order = ParseSortOrder(args);
  // Folded once here; the values go through ValueFolding, so both sides of the comparison have the
  // same form.
  const std::string wanted = FoldForSearch(text);
  Book book(ctx);
  FolderInfo folder = book.Folder(args.Get("--in"));
  RecordListing listing(ctx.format, order, ctx.show_ids);
  const codec::BookText& book_text = ActiveBookText();
  const ValueFolding folding(book_text);
  const codec::FieldSet read = listing.FieldsRead();
  std::string folded;
  const size_t passed_over = book.Records(folder, /*whole_notes=*/true, [&](const RecordInfo& r) {
    // Field by field up to the first that holds the text; only a record found is read whole.
    const char* notes = r.notes.empty() ? nullptr : r.notes.c_str();
    bool found = false;
    // With --field naming field 5 the loop runs for n = 5 alone; with -1 it runs from 0 to
    // kFieldCount - 1.
    for (int n = only < 0 ? 0 : only; n < (only < 0 ? codec::kFieldCount : only + 1) && !found; ++n) {
      const std::string_view bytes = codec::RecordText(r.record, notes, n);
      if (bytes.empty()) continue;
      folding.Fold(bytes, &folded);
      found = folded.find(wanted) != std::string::npos;
    }
    if (found) listing.Add(r, codec::FromRecord(r.record, notes, book_text, read));
    return true;
  }, [&](const SkippedEntry& e) { ReportSkipped(folder, e); });
  listing.Finish("(no record in " + folder.path + " holds '" + text + "'" +
                 (only < 0 ? "" : " in " + std::string(codec::FieldKeyword(only))) + ")");
  // Records passed over do not stop the search, but their number decides the exit status.
  return SkippedStatus(folder, passed_over);
}

}  // namespace qarnbook
