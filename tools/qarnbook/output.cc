// Output for people (aligned tables, the tree indented) and for scripts (one JSON array, or
// CSV). Everything printed is UTF-8.
#include "tools/qarnbook/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "tools/qarnbook/book.h"
#include "tools/qarnbook/book_text.h"
#include "tools/qarnbook/cli.h"
#include "tools/qarnbook/codec/contact.h"
#include "tools/qarnbook/search_text.h"
#include "tools/qarnbook/text_and_ids.h"

namespace qarnbook {

// Renders rows, records and folder trees to standard output as aligned tables, JSON or CSV. A
// record is decoded in RecordFields into keyword and value pairs, which its JSON, CSV and plain
// text forms share. Table rows go through TableWriter: Add flattens, escapes and measures the
// cells, Flush settles the column widths and prints the waiting rows, and later rows print at once
// with those widths. Values for people pass through Printable, while JSON and CSV escape by their
// own rules. For a table PrintFolders also reads the records of folders, and starts over when a
// Failure interrupts the walk.
bool OutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  // Taken as unsigned so that the bytes of a multi-byte character, 0x80 and above, do not compare
  // as below 0x20 where char is signed; they pass through unchanged.
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string CsvField(const std::string& utf8) {
  // A field is quoted for a separator, a quote, a line break, or a space at either end, which some
  // readers would trim. The empty() test comes first because front() and back() are undefined on
  // an empty string.
  if (utf8.find_first_of(",\"\r\n") == std::string::npos &&
      (utf8.empty() || (utf8.front() != ' ' && utf8.back() != ' '))) {
    return utf8;
  }
  std::string out = "\"";
  for (char c : utf8) {
    // A quote inside the field is doubled: say "hi" becomes "say ""hi""".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string Printable(const std::string& utf8, bool keep_newlines) {
  // Most text holds nothing to show otherwise: it is passed on whole.
  if (std::none_of(utf8.begin(), utf8.end(), [](char ch) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // 0xC2 leads the two-byte forms of U+0080 to U+00BF, the first half of which are control
        // characters too. It only sends the text to the loop below, which looks at the second
        // byte.
        return c < 0x20 || c == 0x7f || c == 0xC2;
      })) {
    return ToTerminal(utf8);
  }
  std::string out;
  char hex[8];
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if ((c < 0x20 && !(c == '\n' && keep_newlines)) || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == 0xC2 && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      // After 0xC2 the second byte equals the code point, so C2 9B is shown as \x9b. The increment
      // consumes that byte; without it the loop would copy it alone, as broken UTF-8.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(utf8[++i]));
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return ToTerminal(out);
}

namespace {

size_t Width(const std::string& utf8) { return DisplayWidth(utf8); }

// `flat` cut to at most `max_width` columns, an ellipsis where it was cut.
std::string Cut(std::string flat, size_t max_width) {
  if (Width(flat) <= max_width) return flat;
  // Zero has to leave here, because max_width - 1 below would wrap round to a huge width.
  // Otherwise one column is kept for the ellipsis: at 40, a text of 41 columns keeps at most 39 of
  // them.
  if (max_width == 0) return "";
  return flat.substr(0, FitColumns(flat, max_width - 1)) + "\xE2\x80\xA6";  // …
}

// One line of a cell: line breaks shown as a visible mark, long text cut with an ellipsis.
std::string Cell(const std::string& utf8, size_t max_width) {
  // Line breaks and tabs are replaced before Printable sees them, or they would show as \x0a and
  // \x09. Cutting comes last, so that the width counts the escapes as they are printed.
  if (utf8.find_first_of("\n\t") == std::string::npos) return Cut(Printable(utf8), max_width);
  std::string flat;
  for (char c : utf8) {
    if (c == '\n') flat += " \xE2\x8F\x8E ";  // ⏎
    else if (c == '\t') flat += ' ';
    else flat += c;
  }
  return Cut(Printable(flat), max_width);
}

// The terminal's width when standard output is one, else 0.
size_t TerminalColumns() {
  // The 0 makes FitTerminal leave the widths alone, so output to a pipe or file does not depend on
  // any window.
  if (!OutputIsTerminal()) return 0;
  winsize size{};
  // The call can succeed and still report 0 columns, so that case also falls through to COLUMNS,
  // and then to 80 when COLUMNS is unset or not a positive number.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    const long n = std::strtol(columns, nullptr, 10);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 80;
}

}  // namespace

TableWriter::~TableWriter() {
  // An exception leaving a destructor would end the program, so it stops here. Call Finish
  // directly where a failure has to be noticed.
  try {
    Finish();
  } catch (...) {
  }
}

void TableWriter::Add(const std::vector<std::string>& row) {
  constexpr size_t kMaxWidth = 40;
  std::vector<std::string> line;
  for (size_t i = 0; i < row.size(); ++i) {
    // The last column (identifiers) is never cut: scripts and REFs take it whole.
    line.push_back(Cell(row[i], i + 1 == row.size() ? std::string::npos : kMaxWidth));
    // A slot is made even once printing has begun: a later row with more cells than the earlier
    // ones gets a width of 0, and Print can index widths_ for every cell.
    if (widths_.size() <= i) widths_.push_back(0);
    if (!printing_) widths_[i] = std::max(widths_[i], Width(line.back()));
  }
  if (printing_) {
    Print(line);
    return;
  }
  waiting_.push_back(std::move(line));
  // A shorter table prints nothing until Finish or the destructor runs.
  if (waiting_.size() >= kLookAhead) Flush();
}

void TableWriter::Finish() { Flush(); }

void TableWriter::Flush() {
  // The widths are fitted once, before the first line is printed. A second Flush finds no waiting
  // rows and prints nothing, so Finish followed by the destructor does no harm.
  if (!printing_) FitTerminal();
  for (const auto& line : waiting_) Print(line);
  waiting_.clear();
  printing_ = true;
}

void TableWriter::FitTerminal() {
  constexpr size_t kNarrowest = 4;  // a column cut below this says nothing
  const size_t columns = TerminalColumns();
  // With a single column there is nothing to narrow, since the last column is never cut. This also
  // keeps end() - 1 below valid when no row was added.
  if (columns == 0 || widths_.size() < 2) return;
  // Set even when the table already fits, so that a wider cell in a later row is cut to its column
  // too.
  fitted_ = true;
  // Two spaces stand between columns. Widths 40, 10 and 32 make 4 + 82 = 86; on 80 columns the
  // loop takes six from the first, leaving 34, 10 and 32.
  size_t total = 2 * (widths_.size() - 1);
  for (size_t w : widths_) total += w;
  while (total > columns) {
    // The widest column gives up a column first; the last, never cut, stays as it is.
    const auto widest = std::max_element(widths_.begin(), widths_.end() - 1);
    // Once the widest column that may be cut is down to this, the table is left wider than the
    // terminal.
    if (*widest <= kNarrowest) break;
    --*widest;
    --total;
  }
}

void TableWriter::Print(const std::vector<std::string>& line) {
  std::string text;
  for (size_t i = 0; i < line.size(); ++i) {
    const std::string cell = fitted_ && i + 1 < line.size() ? Cut(line[i], widths_[i]) : line[i];
    text += cell;
    if (i + 1 < line.size()) {
      const size_t width = Width(cell);
      // Padding is counted in display columns, not bytes. A cell of 4 in a column of 10 gets 8
      // spaces; one wider than its column still gets 2, so that it never touches the next.
      text.append(widths_[i] > width ? widths_[i] - width + 2 : 2, ' ');
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::printf("%s\n", text.c_str());
}

void PrintTable(const std::vector<std::vector<std::string>>& rows) {
  // The rows still waiting are printed when this goes out of scope.
  TableWriter table;
  for (const auto& row : rows) table.Add(row);
}

void PrintCsv(const std::vector<std::vector<std::string>>& rows) {
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) line += ',';
      line += CsvField(row[i]);
    }
    std::printf("%s\r\n", line.c_str());
  }
}

std::vector<std::pair<std::string, std::string>> RecordFields(const RecordInfo& info) {
  // Empty notes are passed as null rather than as an empty string.
  const codec::Contact contact =
      codec::FromRecord(info.record, info.notes.empty() ? nullptr : info.notes.c_str(), ActiveBookText());
  std::vector<std::pair<std::string, std::string>> fields;
  for (int n = 0; n < codec::kFieldCount; ++n) {
    // Empty fields are left out, so two records can give different JSON keys and different CSV
    // columns.
    if (!contact[n].empty()) fields.emplace_back(std::string(codec::FieldKeyword(n)), contact[n]);
  }
  return fields;
}

std::string RecordJson(const RecordInfo& info) {
  std::string out = "{\"id\": " + JsonString(HexId(info.id)) +
                    ", \"tagged\": " + (info.tagged ? "true" : "false");
  for (const auto& [keyword, value] : RecordFields(info)) {
    out += ", " + JsonString(keyword) + ": " + JsonString(value);
  }
  return out + "}";
}

void PrintRecord(const RecordInfo& info, Format format) {
  if (format == Format::kJson) {
    // A single record is still wrapped in an array, so scripts read the same shape as for a list.
    std::printf("[\n  %s\n]\n", RecordJson(info).c_str());
    return;
  }
  const auto fields = RecordFields(info);
  if (format == Format::kCsv) {
    // Header and values grow in step, one entry each per field, which keeps the two CSV rows
    // aligned.
    std::vector<std::string> header{"id", "tagged"};
    std::vector<std::string> values{HexId(info.id), info.tagged ? "true" : "false"};
    for (const auto& [k, v] : fields) {
      header.push_back(k);
      values.push_back(v);
    }
    PrintCsv({header, values});
    return;
  }
  // Starts at the length of "tagged", the longer of the two labels printed after the fields.
  size_t width = 6;
  for (const auto& field : fields) width = std::max(width, field.first.size());
  auto line = [&](const std::string& key, const std::string& value) {
    std::string text = Printable(value, /*keep_newlines=*/true);
    std::string indent(width + 2, ' ');
    // Continuation lines are indented to the value's column: with width 8 each gets 10 spaces. The
    // step passes the line break and the new indent, so the same break is not found twice.
    for (size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; pos += indent.size() + 1) {
      text.insert(pos + 1, indent);
    }
    std::printf("%-*s  %s\n", static_cast<int>(width), key.c_str(), text.c_str());
  };
  for (const auto& [k, v] : fields) line(k, v);
  line("id", HexId(info.id));
  line("tagged", info.tagged ? "yes" : "no");
}

void PrintFolders(Book& book, Format format, bool ids) {
  // JSON and CSV need this list alone; the counts, which mean reading records, are made for the
  // table.
  const std::vector<FolderInfo> folders = book.Folders();
  if (format == Format::kJson) {
    std::printf("[\n");
    for (size_t i = 0; i < folders.size(); ++i) {
      const FolderInfo& f = folders[i];
      std::printf("  {\"name\": %s, \"path\": %s, \"level\": %u, \"kind\": %d, "
                  "\"kind_known\": %s, \"id\": %s}%s\n",
                  JsonString(FromBook(f.name)).c_str(), JsonString(f.path).c_str(), f.level,
                  static_cast<int>(f.kind), f.kind_known ? "true" : "false",
                  JsonString(HexId(f.id)).c_str(), i + 1 < folders.size() ? "," : "");
    }
    std::printf("]\n");
    return;
  }
  std::vector<std::vector<std::string>> rows;
  if (format == Format::kCsv) {
    rows.push_back({"name", "path", "level", "kind", "kind_known", "id"});
    for (const FolderInfo& f : folders) {
      rows.push_back({FromBook(f.name), f.path, std::to_string(f.level),
                      std::to_string(static_cast<int>(f.kind)), f.kind_known ? "true" : "false",
                      HexId(f.id)});
    }
    PrintCsv(rows);
    return;
  }
  // A folder another program removes while its subtree is counted makes a new walk, a few
  // times before the Failure, as the counts themselves do.
  constexpr int kAttempts = 3;
  for (int attempt = 0;; ++attempt) {
    try {
      // Rows of a failed attempt are dropped, or folders would appear twice. Nothing is printed
      // before the loop ends, so a new attempt leaves no trace in the table.
      rows.clear();
      const auto counted = book.FoldersWithCounts();
      // Each folder's subtree ends before the next entry at its level or above (the walk is
      // depth first); a folder with subfolders counts the records of its subtree, each once.
      auto subtree_end = [&](size_t i) {
        // Returns the index just past the subtree: with levels 0, 1, 2, 2, 1 the entry at index 1
        // ends at 4.
        size_t end = i + 1;
        while (end < counted.size() && counted[end].first.level > counted[i].first.level) ++end;
        return end;
      };
      // Record identifiers by index in `counted`, so a folder inside several subtrees is read once
      // per attempt. It lives inside the try block: a set left half filled by a Failure goes with
      // it.
      std::map<size_t, std::set<std::string>> members;
      auto members_of = [&](size_t i) -> const std::set<std::string>& {
        auto it = members.find(i);
        if (it != members.end()) return it->second;
        std::set<std::string>& ids = members[i];
        const FolderInfo& folder = counted[i].first;
        book.Records(folder, /*whole_notes=*/false, [&](const RecordInfo& r) {
          ids.insert(HexId(r.id));
          return true;
        }, [&](const SkippedEntry& e) { ReportSkipped(folder, e); });
        return ids;
      };
      rows.push_back({"FOLDER", "KIND", "RECORDS", "WITH SUBFOLDERS"});
      if (ids) rows.back().push_back("ID");
      for (size_t i = 0; i < counted.size(); ++i) {
        const auto& [f, count] = counted[i];
        const size_t end = subtree_end(i);
        std::string with = std::to_string(count);
        // The root and folders without subfolders repeat their own count here.
        if (!f.root() && end > i + 1) {
          // A copy, because inserting the subfolders' records into the cached set would spoil the
          // counts of the folders above. If a folder holds A and B and its subfolder B and C, the
          // row shows 2 and 3.
          std::set<std::string> all = members_of(i);
          for (size_t k = i + 1; k < end; ++k) {
            const auto& more = members_of(k);
            all.insert(more.begin(), more.end());
          }
          with = std::to_string(all.size());
        }
        // Guides: a bar for each ancestor level with folders still to come, a corner for the last.
        std::string guides;
        for (ULONG level = 1; level <= f.level; ++level) {
          bool more_at_level = false;
          // The scan stops at the first entry above `level`, where that branch ends. With levels
          // 0, 1, 2, 1 the third entry gets a bar for level 1, as another follows, and a corner
          // for level 2.
          for (size_t k = i + 1; k < counted.size() && counted[k].first.level >= level; ++k) {
            if (counted[k].first.level == level) {
              more_at_level = true;
              break;
            }
          }
          if (level == f.level) {
            guides += more_at_level ? "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 "   // ├──
                                    : "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ";  // └──
          } else {
            guides += more_at_level ? "\xE2\x94\x82   " : "    ";  // │
          }
        }
        const std::string name = guides + (f.root() ? FromBook(f.name) + " (/)" : FromBook(f.name));
        // A folder of unknown kind reads as generic here; JSON and CSV keep the difference in
        // kind_known.
        const std::string kind =
            f.root() ? "root"
            : !f.kind_known || f.kind == FOLDER_GENERIC
                ? "generic"
                : "kind " + std::to_string(static_cast<int>(f.kind));
        rows.push_back({name, kind, std::to_string(count), with});
        if (ids) rows.back().push_back(HexId(f.id));
      }
      break;
    } catch (const Failure&) {
      // The third Failure goes to the caller; before that the book is refreshed and walked again.
      if (attempt + 1 >= kAttempts) throw;
      book.Refresh();
    }
  }
  PrintTable(rows);
}

}  // namespace qarnbook
