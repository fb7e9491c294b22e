// import and export: contacts between vCard or CSV files and the book, through the codecs
// and the driver's record operations.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tools/qarnbook/cli.h"
#include "tools/qarnbook/codec/codec.h"
#include "tools/qarnbook/safe_file.h"

namespace qarnbook {

namespace {

// A progress bar on a terminal only, for work long enough to wait for.
class Progress {
 public:
  Progress(const char* verb, size_t total)
      : verb_(verb), total_(total), shown_(isatty(STDERR_FILENO) && total >= 200) {}
  ~Progress() { Done(); }
  void Step(size_t done) {
    if (!shown_) return;
    const size_t percent = total_ ? done * 100 / total_ : 100;
    if (percent == last_) return;
    last_ = percent;
    const size_t filled = percent / 4;
    std::fprintf(stderr, "\r%s [%s%s] %zu/%zu", verb_, std::string(filled, '#').c_str(),
                 std::string(25 - filled, ' ').c_str(), done, total_);
    std::fflush(stderr);
  }
  void Done() {
    if (shown_) std::fprintf(stderr, "\r%s\r", std::string(60, ' ').c_str());
    shown_ = false;
  }

 private:
  const char* verb_;
  size_t total_;
  bool shown_;
  size_t last_ = 101;
};

std::string Where(const codec::Issue& issue) {
  std::string text = issue.line > 0 ? "line " + std::to_string(issue.line) : "";
  if (!issue.subject.empty()) text += (text.empty() ? "" : ", ") + issue.subject;
  return text;
}

codec::FileFormat ExportFormat(const std::string& file) {
  const size_t dot = file.rfind('.');
  std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "vcf" || ext == "vcard") return codec::FileFormat::kVCard;
  if (ext == "csv") return codec::FileFormat::kCsv;
  return codec::FileFormat::kUnknown;
}

}  // namespace

int CmdImport(Context& ctx, const Args& args) {
  const std::string& file = args.positional.at(0);
  const bool substitute = args.Has("--substitute");
  Book book(ctx);
  FolderInfo folder = book.Folder(args.Get("--into", args.Get("--in")));
  const std::string bytes = ReadWholeFile(file, "the file");
  if (codec::DetectFormat(file, bytes) == codec::FileFormat::kUnknown) {
    throw Failure(file + " is neither a vCard nor a CSV file: import .vcf or .csv files (a CSV "
                  "file needs a header row)");
  }
  codec::ParseResult parsed = codec::ParseContacts(file, bytes);
  codec::ImportReport& report = parsed.report;
  std::vector<codec::Issue> cut;
  Progress progress("importing", parsed.contacts.size());
  _PB_ENTRY_ID folder_id = folder.id;
  std::vector<int> date_fields;
  for (int n = 0; n < codec::kFieldCount; ++n) {
    if (book.IsDateField(n)) date_fields.push_back(n);
  }
  size_t failures_in_a_row = 0;
  bool stopped = false;
  for (size_t i = 0; i < parsed.contacts.size(); ++i) {
    progress.Step(i);
    codec::Contact& contact = parsed.contacts[i];
    // The driver cannot write a date that is not one: leave such a value out and say so.
    for (int field : date_fields) {
      if (contact[field].empty()) continue;
      std::string digits, why;
      if (codec::ParseDate(contact[field], &digits, &why)) {
        contact[field] = digits;
      } else {
        report.Skip(contact.line, std::string(codec::FieldKeyword(field)),
                    "not imported: '" + contact[field] + "' is not a date");
        contact[field].clear();
      }
    }
    if (stopped) {
      report.failed.push_back({contact.line, "", "not imported: the import stopped earlier"});
      continue;
    }
    tagRecordDataFile record{};
    std::string notes;
    const codec::RecordResult result = codec::ToRecord(
        contact, &record, &notes,
        substitute ? codec::Unrepresentable::kSubstitute : codec::Unrepresentable::kRefuse);
    if (!result.ok) {
      codec::Issue refused{contact.line, "", "a value cannot be stored in the book"};
      for (const codec::Issue& issue : result.issues) {
        if (issue.reason.find("cannot be stored") != std::string::npos) {
          refused = issue;
          break;
        }
      }
      refused.reason += " (import with --substitute to store '?' in its place)";
      report.failed.push_back(refused);
      continue;
    }
    for (const codec::Issue& issue : result.issues) cut.push_back(issue);
    _PB_ENTRY_ID created{};
    const LONG code = book.driver()->CreateRecord(&folder_id, &record, &created,
                                                  contact[codec::kNotes].empty() ? nullptr
                                                                                 : notes.c_str());
    if (code != PB_OK) {
      std::string reason = "CreateRecord failed";
      const std::string why = book.WhyWriteFailed();
      if (!why.empty()) reason += ": " + why;
      if (created.cb != 0) reason += "; a partly written record " + HexId(created) + " stays in the book";
      report.failed.push_back({contact.line, "", reason});
      if (++failures_in_a_row >= 5) stopped = true;
      continue;
    }
    failures_in_a_row = 0;
    ++report.imported;
  }
  progress.Done();
  auto by_line = [](const codec::Issue& a, const codec::Issue& b) { return a.line < b.line; };
  std::stable_sort(report.skipped.begin(), report.skipped.end(), by_line);
  std::stable_sort(cut.begin(), cut.end(), by_line);
  std::printf("imported %zu of %zu contact(s) from %s into %s\n", report.imported,
              parsed.contacts.size(), file.c_str(), folder.path.c_str());
  if (!report.skipped.empty()) {
    std::printf("skipped %zu:\n", report.skipped.size());
    for (const codec::Issue& issue : report.skipped) {
      std::printf("  %s: %s\n", Printable(Where(issue)).c_str(), Printable(issue.reason).c_str());
    }
  }
  if (!cut.empty()) {
    std::printf("cut to fit %zu:\n", cut.size());
    for (const codec::Issue& issue : cut) {
      std::printf("  %s: %s\n", Printable(Where(issue)).c_str(), Printable(issue.reason).c_str());
    }
  }
  if (!report.ignored.empty()) {
    std::string list;
    for (const auto& [name, count] : report.ignored) {
      list += (list.empty() ? "" : ", ") + Printable(name) + " (" + std::to_string(count) + ")";
    }
    std::printf("not kept (no field of the book holds them): %s\n", list.c_str());
  }
  if (!report.failed.empty()) {
    std::printf("failed %zu:\n", report.failed.size());
    for (const codec::Issue& issue : report.failed) {
      std::printf("  %s: %s\n", Printable(Where(issue)).c_str(), Printable(issue.reason).c_str());
    }
    std::fprintf(stderr, "qarnbook: %zu contact(s) were not imported; see the list above\n",
                 report.failed.size());
    return kExitFailure;
  }
  return kExitOk;
}

int CmdExport(Context& ctx, const Args& args) {
  const std::string& file = args.positional.at(0);
  const codec::FileFormat format = ExportFormat(file);
  if (format == codec::FileFormat::kUnknown) {
    throw UsageError("export writes .vcf (vCard) or .csv files: name the file FILE.vcf or FILE.csv");
  }
  if (args.Has("--vcard3") && format != codec::FileFormat::kVCard) {
    throw UsageError("--vcard3 is for vCard files: name the file FILE.vcf");
  }
  Book book(ctx);
  FolderInfo folder = book.Folder(args.Get("--from", args.Get("--in")));
  const std::vector<RecordInfo> records = book.Records(folder, /*whole_notes=*/true);
  std::vector<codec::Contact> contacts;
  contacts.reserve(records.size());
  Progress progress("exporting", records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    progress.Step(i);
    contacts.push_back(codec::FromRecord(records[i].record,
                                         records[i].notes.empty() ? nullptr : records[i].notes.c_str()));
  }
  progress.Done();
  const std::string bytes =
      format == codec::FileFormat::kCsv
          ? codec::WriteCsv(contacts)
          : codec::WriteVCard(contacts, args.Has("--vcard3") ? codec::VCardVersion::k30
                                                             : codec::VCardVersion::k40);
  WriteFileAtomically(file, bytes, "the file");
  std::printf("exported %zu contact(s) from %s to %s\n", contacts.size(), folder.path.c_str(),
              file.c_str());
  return kExitOk;
}

}  // namespace qarnbook
