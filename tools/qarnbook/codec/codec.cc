// Format detection for import.
#include "codec.h"

#include <string>

#include "charset.h"

namespace qarnbook::codec {
namespace {

// Chooses between vCard and CSV for a file to import. The extension of the name settles it first,
// and the bytes are looked at only when no known extension matches. ParseContacts then parses in
// one go, while OpenContacts hands out a reader for a format already chosen.
bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only `s` is folded, so the suffix must be passed in lower case.
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

FileFormat DetectFormat(std::string_view file_name, std::string_view bytes) {
  if (EndsWithNoCase(file_name, ".vcf") || EndsWithNoCase(file_name, ".vcard")) {
    return FileFormat::kVCard;
  }
  if (EndsWithNoCase(file_name, ".csv")) return FileFormat::kCsv;
  Charset charset;
  // Converts the first 65536 bytes only, so a large file is not decoded whole just to be
  // recognised.
  std::string text = FileToUtf8(bytes.substr(0, 1 << 16), &charset);
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Tested before the separators, because a vCard's own lines hold ';' and ',' too.
  if (text.find("BEGIN:VCARD") != std::string::npos) return FileFormat::kVCard;
  if (text.find_first_of(",;\t") != std::string::npos) return FileFormat::kCsv;
  return FileFormat::kUnknown;
}

std::unique_ptr<ContactReader> OpenContacts(FileFormat format, ByteSource* source) {
  switch (format) {
    case FileFormat::kVCard: return VCardReader(source);
    case FileFormat::kCsv: return CsvReader(source);
    case FileFormat::kUnknown: break;
  }
  return nullptr;
}

ParseResult ParseContacts(std::string_view file_name, std::string_view bytes) {
  switch (DetectFormat(file_name, bytes)) {
    case FileFormat::kVCard: return ParseVCard(bytes);
    case FileFormat::kCsv: return ParseCsv(bytes);
    case FileFormat::kUnknown: break;
  }
  ParseResult result;
  result.report.Skip(0, "file", "neither a vCard nor a CSV file");
  return result;
}

}  // namespace qarnbook::codec
