#pragma once
// The import and export formats of qarnbook: vCard (vcard.h) and CSV (csv.h) over the
// contact model (contact.h). Everything here is a function over bytes and values: no driver,
// no files, no output. Nothing throws but std::bad_alloc, and what a ByteSource throws, which
// a reader passes on.
//
// Import:  ParseContacts(name, bytes), or OpenContacts(format, source) card by card ->
//          contacts + report (skipped lines, properties, rows);
//          for each contact ToRecord(contact, &record, &notes): refused (a character
//          Windows-1252 cannot hold, the field named) -> report.failed; cut values -> report
//          (skipped, with the field and line); UnmappedValues(contact, mapping) names what
//          the book's mapping would drop; then the driver's CreateRecord(folder, &record,
//          &entry, notes) -> report.imported, or report.failed with the driver's status.
// Export:  the driver's ReadRecord (with the whole notes) -> FromRecord(record, notes) ->
//          WriteVCard(contacts, version) or WriteCsv(contacts), or a contact at a time
//          AppendVCard / AppendCsvHeader and AppendCsvRow; folders as AppendGroupCard (vCard)
//          or Contact::folders in a CSV layout's folders column. On import, group cards come
//          in report.groups and a CSV row's folders in Contact::folders.

#include <string_view>

#include "contact.h"
#include "csv.h"
#include "stream.h"
#include "vcard.h"

namespace qarnbook::codec {

enum class FileFormat { kUnknown, kVCard, kCsv };

// The format of a file to import: by its name's extension (.vcf, .vcard, .csv), else by its
// content (a BEGIN:VCARD line in any of the encodings ParseVCard reads).
FileFormat DetectFormat(std::string_view file_name, std::string_view bytes);

// ParseVCard or ParseCsv by DetectFormat; an unknown format gives no contacts and one
// skipped entry saying so.
ParseResult ParseContacts(std::string_view file_name, std::string_view bytes);

// The reader of `format` over `source` (VCardReader or CsvReader); nullptr for kUnknown.
std::unique_ptr<ContactReader> OpenContacts(FileFormat format, ByteSource* source);

}  // namespace qarnbook::codec
