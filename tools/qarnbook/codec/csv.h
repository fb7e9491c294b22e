#pragma once
// CSV in and out. The reader takes a header row of our engine keywords (as WriteCsv writes
// it), or the headers other programs write: Outlook (English and German), Thunderbird,
// Google Contacts (old and new layout), and plain "First Name;Last Name;E-Mail" files.
// Comma, semicolon or tab separated (detected from the header row); RFC 4180 quoting, with
// separators, quotes and line breaks inside quoted fields; rows ended by CRLF, LF or CR;
// UTF-8 (with or without BOM), UTF-16 (with or without BOM) or Windows-1252.

#include <string>
#include <string_view>
#include <vector>

#include "contact.h"
#include "vcard.h"  // ParseResult

namespace qarnbook::codec {

// Every data row as a contact (CsvReader in stream.h reads a file row by row the same way).
// A row shorter than the header leaves the rest empty; values
// beyond the header, columns no field receives, dates that are not dates and text in a
// character set that cannot be decoded are reported with the row's first line.
ParseResult ParseCsv(std::string_view bytes);

// UTF-8, comma-separated, CRLF row ends, a header row of the 67 engine keywords, and one
// row per contact; values are quoted where they hold a comma, a quote, a line break or
// blanks at either end.
std::string WriteCsv(const std::vector<Contact>& contacts);
// WriteCsv a row at a time: the header row, then each contact's row, appended to *out.
void AppendCsvHeader(std::string* out);
void AppendCsvRow(const Contact& contact, std::string* out);

// The header names of an export: the engine's keywords, or the names of Outlook's own CSV
// export (which Outlook and Google Contacts take as they are) for every field
// it has a column for and the keyword for the others. ParseCsv reads both back field for
// field.
enum class CsvColumns { kKeywords, kOutlook };
struct CsvLayout {
  CsvColumns columns = CsvColumns::kKeywords;
  bool folders = false;  // a last column, FOLDERS (Folders), of Contact::folders
};
void AppendCsvHeader(const CsvLayout& layout, std::string* out);
void AppendCsvRow(const Contact& contact, const CsvLayout& layout, std::string* out);

// The folders column: paths joined by ';', names by '/', and a '/', '\' or ';' inside a
// name escaped by '\'. ParseFolderColumn reads it back (empty names and paths dropped).
std::string FolderColumn(const std::vector<std::vector<std::string>>& paths);
std::vector<std::vector<std::string>> ParseFolderColumn(std::string_view text);

// A column named FOLDERS (any case) is read into Contact::folders (ParseFolderColumn).
// True when the header table knows `header`: our keywords, the headers of other programs
// (also those known to hold nothing the book keeps, which the report counts as ignored), and
// Google's numbered groups ("E-mail 1 - Value").
bool IsKnownCsvHeader(std::string_view header);

}  // namespace qarnbook::codec
