#pragma once
// The import and export formats of qarnbook: vCard (vcard.h) and CSV (csv.h) over the
// contact model (contact.h).

#include <string_view>

#include "contact.h"
#include "csv.h"
#include "vcard.h"

namespace qarnbook::codec {

enum class FileFormat { kUnknown, kVCard, kCsv };

// The format of a file to import: by its name's extension (.vcf, .vcard, .csv), else by its
// content (a BEGIN:VCARD line in any of the encodings ParseVCard reads).
FileFormat DetectFormat(std::string_view file_name, std::string_view bytes);

// ParseVCard or ParseCsv by DetectFormat; an unknown format gives no contacts and one
// skipped entry saying so.
ParseResult ParseContacts(std::string_view file_name, std::string_view bytes);

}  // namespace qarnbook::codec
