#pragma once
// Private to qarnbook: output for people (aligned tables that fit the terminal) and for
// scripts (JSON, CSV). Everything printed is UTF-8.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tools/qarnbook/cli.h"

namespace qarnbook {

class Book;
struct RecordInfo;

std::string JsonString(const std::string& utf8);
// Text for the terminal: control characters from the book or a file (an escape sequence, a
// carriage return) shown as \xHH, so that they cannot drive the terminal. Line breaks stay
// when `keep_newlines`.
std::string Printable(const std::string& utf8, bool keep_newlines = false);
std::string CsvField(const std::string& utf8);
// Prints rows as an aligned table (first row the header), JSON objects or CSV.
void PrintTable(const std::vector<std::vector<std::string>>& rows);
// Whether standard output is a terminal: tables then fit its width and leave identifiers to --ids.
bool OutputIsTerminal();
// PrintTable a row at a time: the columns get the widths of the first kLookAhead rows, which
// wait until then; a later, wider cell pushes the rest of its own line only. On a terminal
// the widest columns but the last are cut until the table fits its width, later rows too.
class TableWriter {
 public:
  static constexpr size_t kLookAhead = 1000;
  TableWriter() = default;
  ~TableWriter();  // prints what still waits
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;
  void Add(const std::vector<std::string>& row);
  void Finish();

 private:
  void Flush();
  void FitTerminal();
  void Print(const std::vector<std::string>& line);
  std::vector<size_t> widths_;
  std::vector<std::vector<std::string>> waiting_;
  bool printing_ = false;
  bool fitted_ = false;  // widths_ fit the terminal: every cell is cut to them
};
void PrintCsv(const std::vector<std::vector<std::string>>& rows);
std::string RecordJson(const RecordInfo& info);
std::vector<std::pair<std::string, std::string>> RecordFields(const RecordInfo& info);

// Shared by demo: the folder tree and one record, as the commands print them.
// A table draws the tree and shows identifiers when `ids`.
void PrintFolders(Book& book, Format format, bool ids = true);
void PrintRecord(const RecordInfo& info, Format format);

}  // namespace qarnbook
