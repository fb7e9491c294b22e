// import and export: contacts between vCard or CSV files and the book, through the codecs
// and the driver's record operations. Both stream: a contact at a time, whatever the size of
// the file or the folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "tools/qarnbook/book.h"
#include "tools/qarnbook/book_text.h"
#include "tools/qarnbook/cli.h"
#include "tools/qarnbook/codec/codec.h"
#include "tools/qarnbook/codec/contact.h"
#include "tools/qarnbook/commands.h"
#include "tools/qarnbook/folder_transfer.h"
#include "tools/qarnbook/output.h"
#include "tools/qarnbook/record_fields.h"
#include "tools/qarnbook/record_uid.h"
#include "tools/qarnbook/safe_file.h"
#include "tools/qarnbook/stored_contacts.h"
#include "tools/qarnbook/text_and_ids.h"

namespace qarnbook {

namespace {

// A progress bar on a terminal only, for work long enough to wait for.
class Progress {
 public:
  Progress(const char* verb, unsigned long long total, unsigned long long worth_showing)
      : verb_(verb), total_(total), shown_(isatty(STDERR_FILENO) && total >= worth_showing) {}
  ~Progress() { Done(); }
  void Step(unsigned long long done) {
    if (!shown_) return;
    const unsigned long long percent = total_ ? std::min(done * 100 / total_, 100ull) : 100;
    if (percent == last_) return;
    last_ = percent;
    const size_t filled = static_cast<size_t>(percent / 4);
    std::fprintf(stderr, "\r%s [%s%s] %llu%%", verb_, std::string(filled, '#').c_str(),
                 std::string(25 - filled, ' ').c_str(), percent);
    std::fflush(stderr);
  }
  void Done() {
    if (shown_) std::fprintf(stderr, "\r%s\r", std::string(60, ' ').c_str());
    shown_ = false;
  }

 private:
  const char* verb_;
  unsigned long long total_;
  bool shown_;
  unsigned long long last_ = 101;
};

// SIGINT, SIGTERM and SIGHUP (the terminal closed), while an import or export runs, stop it
// between two contacts: the command then says how far it got, removes what it had begun and
// exits as a shell expects (128 + the signal). A second signal ends the program at once, as if
// none had been caught.
volatile sig_atomic_t g_stop_signal = 0;

extern "C" void OnStopSignal(int signal_number) { g_stop_signal = signal_number; }

class StopSignals {
 public:
  StopSignals() {
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
    sigaction(SIGHUP, &action, &old_hup_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGHUP, &old_hup_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool stopped() const { return g_stop_signal != 0; }
  int ExitStatus() const { return 128 + g_stop_signal; }

 private:
  struct sigaction old_int_{}, old_term_{}, old_hup_{};
};

// A descriptor closed on every way out; -1 for none.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Lets the descriptor go without closing it.
  void Release() { fd_ = -1; }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The file to import, read a piece at a time. Anything but a regular file (a pipe, a
// terminal) is first copied to an unnamed temporary file, since the readers look at the whole
// input once before they read its contacts.
class FileSource final : public codec::ByteSource {
 public:
  // "-" reads standard input.
  explicit FileSource(const std::string& path) : path_(path == "-" ? "standard input" : path) {
    fd_.Reset(path == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                          : open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd_.get() < 0) {
      throw Failure("cannot read the file " + path + ": " + std::strerror(errno) +
                    (errno == ENOENT ? "; check the name" : "; check its permissions"));
    }
    struct stat st{};
    if (fstat(fd_.get(), &st) != 0) Fail();
    if (S_ISDIR(st.st_mode)) throw Failure("the file " + path + " is a folder: name a file");
    if (!S_ISREG(st.st_mode)) Spool();
    if (fstat(fd_.get(), &st) != 0) Fail();
    size_ = static_cast<unsigned long long>(st.st_size);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  size_t Read(char* buffer, size_t size) override {
    while (true) {
      const ssize_t n = read(fd_.get(), buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) Fail();
    }
  }
  void Rewind() override {
    if (lseek(fd_.get(), 0, SEEK_SET) != 0) Fail();
  }
  unsigned long long size() const { return size_; }

 private:
  [[noreturn]] void Fail() {
    throw Failure("cannot read the file " + path_ + ": " + std::strerror(errno));
  }

  void Spool() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    Descriptor copy(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (copy.get() < 0) {
      throw Failure("cannot keep a copy of " + path_ + " in " + dir + " to read it: " +
                    WriteErrorText(errno) + "; save it to a file and import that");
    }
    std::vector<char> buffer(1 << 16);
    while (const size_t n = Read(buffer.data(), buffer.size())) {
      for (size_t done = 0; done < n;) {
        const ssize_t w = write(copy.get(), buffer.data() + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          const int err = w < 0 ? errno : ENOSPC;
          throw Failure("cannot keep a copy of " + path_ + " in " + dir + " to read it: " +
                        WriteErrorText(err) + "; save it to a file and import that");
        }
        done += static_cast<size_t>(w);
      }
    }
    fd_.Reset(copy.get());
    copy.Release();
    Rewind();
  }

  std::string path_;
  Descriptor fd_;
  unsigned long long size_ = 0;
};

std::string Where(const codec::Issue& issue) {
  std::string text = issue.line > 0 ? "line " + std::to_string(issue.line) : "";
  if (!issue.subject.empty()) text += (text.empty() ? "" : ", ") + issue.subject;
  return text;
}

// The lines of one part of an import's summary, in the order they come. Past 1 MiB of text
// they wait in an unnamed temporary file, so that a file with a problem on every card does not
// fill memory; a reason is cut after 300 characters (a value quoted in it may be long).
class IssueLog {
 public:
  IssueLog() = default;
  ~IssueLog() {
    if (spill_ != nullptr) std::fclose(spill_);
  }
  IssueLog(const IssueLog&) = delete;
  IssueLog& operator=(const IssueLog&) = delete;

  void Add(const codec::Issue& issue) {
    std::string reason = issue.reason;
    if (reason.size() > 300) reason = reason.substr(0, 300) + "...";
    std::string line = "  " + Printable(Where(issue)) + ": " + Printable(reason) + "\n";
    ++count_;
    if (memory_.size() + line.size() <= kInMemory) {
      memory_ += line;
      return;
    }
    if (spill_ == nullptr && !spill_failed_) {
      spill_ = std::tmpfile();
      spill_failed_ = spill_ == nullptr;
    }
    if (spill_ == nullptr || std::fwrite(line.data(), 1, line.size(), spill_) != line.size()) {
      ++lost_;
    }
  }
  size_t size() const { return count_; }

  void Print(const char* heading) {
    if (count_ == 0) return;
    std::printf("%s %zu:\n%s", heading, count_, memory_.c_str());
    if (spill_ != nullptr && std::fflush(spill_) == 0) {
      std::rewind(spill_);
      char buffer[1 << 16];
      while (const size_t n = std::fread(buffer, 1, sizeof buffer, spill_)) {
        std::fwrite(buffer, 1, n, stdout);
      }
    }
    if (lost_ > 0) std::printf("  ... and %zu more (no room in the temporary folder to keep them)\n", lost_);
  }

 private:
  static constexpr size_t kInMemory = size_t{1} << 20;
  std::string memory_;
  std::FILE* spill_ = nullptr;
  bool spill_failed_ = false;
  size_t count_ = 0;
  size_t lost_ = 0;
};

// Where an export goes: the file, replaced once everything is written, or standard output
// for "-", written as it comes.
class ExportTarget {
 public:
  explicit ExportTarget(const std::string& file) {
    if (file != "-") file_.emplace(file, "the file");
  }
  bool to_stdout() const { return !file_; }
  void Write(const std::string& bytes) {
    if (file_) {
      file_->Write(bytes);
    } else if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
      throw Failure(std::string("cannot write to standard output: ") + WriteErrorText(errno));
    }
  }
  void Commit() {
    if (file_) file_->Commit();
  }

 private:
  std::optional<ReplacementFile> file_;
};

codec::FileFormat ExportFormat(const std::string& file) {
  const size_t dot = file.rfind('.');
  std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "vcf" || ext == "vcard") return codec::FileFormat::kVCard;
  if (ext == "csv") return codec::FileFormat::kCsv;
  return codec::FileFormat::kUnknown;
}

// The fields `book` keeps under its mapping and mail client version. The parts of the name
// are kept whatever the mapping (the driver writes them into the display name), and so is
// LASTMODIF, the driver's own stamp, which it sets itself.
codec::FieldSet KeptFields(Book& book) {
  codec::FieldSet kept;
  for (int n = 0; n < codec::kFieldCount; ++n) kept[static_cast<size_t>(n)] = IsKept(book, n);
  for (int n : {codec::kTitle, codec::kSurname, codec::kMiddleName, codec::kName,
                codec::kLastModif}) {
    kept.set(n);
  }
  return kept;
}

// Takes out of `contact` the values of fields the book does not keep, and reports each (the
// readers place values only in kept fields; this catches what reaches another one, such as a
// name taken from the display name).
void DropUnkept(const codec::FieldSet& kept, codec::Contact* contact,
                codec::ImportReport* report) {
  for (int n = 0; n < codec::kFieldCount; ++n) {
    std::string& value = (*contact)[n];
    if (value.empty() || kept[static_cast<size_t>(n)]) continue;
    report->Skip(contact->line, std::string(codec::FieldKeyword(n)),
                 "not imported: the book keeps no " + std::string(codec::FieldKeyword(n)) +
                     " (its field mapping has no place for it): \"" + value + "\"");
    value.clear();
  }
}

struct UidMatch {
  bool found = false;
  RecordInfo record;
};

// The record of this book that a card's `uid` names, as RecordUid made it; not found for
// another UID, or when the record is gone.
UidMatch RecordOfUid(Book& book, const FolderInfo& folder, const StoredContacts& stored,
                     const std::string& uid) {
  UidMatch match;
  _PB_ENTRY_ID id{};
  if (uid.empty() || !RecordIdOfUid(uid, stored.sample(), &id)) return match;
  try {
    match.record = book.Read(folder, id);
    match.found = true;
  } catch (const Failure&) {
    // Deleted since the export, or never of this book: the card is a new contact.
  }
  return match;
}

// Writes every field the book keeps from `record` (the card, as ToRecord made it) into the
// stored `existing`, its notes too; "" when done, else why not.
std::string UpdateFromCard(Book& book, const FolderInfo& folder, const RecordInfo& existing,
                           const tagRecordDataFile& record, const std::string* notes) {
  RecordInfo changed = existing;
  changed.record = record;
  std::vector<int> fields;
  for (int n = 0; n < codec::kFieldCount; ++n) {
    if (n != codec::kLastModif && IsKept(book, n)) fields.push_back(n);
  }
  const LONG code = book.UpdateFields(folder, changed, fields, notes ? *notes : std::string());
  if (code == PB_OK) return "";
  const std::string why = book.WhyWriteFailed();
  return why.empty() ? WhyValuesRefused(record, notes, &fields) : why;
}

}  // namespace

int CmdImport(Context& ctx, const Args& args) {
  const std::string& file = args.positional.at(0);
  const bool substitute = args.Has("--substitute");
  const bool update = args.Has("--update");
  const bool allow_duplicates = args.Has("--allow-duplicates");
  FileSource source(file);
  const std::string shown = file == "-" ? "standard input" : file;
  codec::FileFormat format;
  {
    std::string head(1 << 16, '\0');
    head.resize(source.Read(head.data(), head.size()));
    source.Rewind();
    format = codec::DetectFormat(file, head);
  }
  if (format == codec::FileFormat::kUnknown) {
    throw Failure(file + " is neither a vCard nor a CSV file: import .vcf or .csv files (a CSV "
                  "file needs a header row)");
  }
  Book book(ctx);
  // From the folder's contents taken below until the last contact is stored, no other
  // qarnbook changes the book: two imports of one file would otherwise both store it.
  book.HoldChangeLock();
  FolderInfo folder = book.Folder(args.Get("--into", args.Get("--in")));
  const StopSignals stop;
  std::vector<int> date_fields;
  for (int n = 0; n < codec::kFieldCount; ++n) {
    if (book.IsDateField(n)) date_fields.push_back(n);
  }
  // What the folder holds already is not imported again: a rerun after an interruption
  // stores the rest only.
  StoredContacts stored(book, folder, [&](const SkippedEntry& e) { ReportSkipped(folder, e); },
                        [&] { return !stop.stopped(); });

  std::unique_ptr<codec::ContactReader> reader = codec::OpenContacts(format, &source);
  const codec::FieldSet kept = KeptFields(book);
  reader->PlaceIn(kept);
  // One flush to the disk for the whole import instead of one per contact: every contact is
  // still a commit of its own (a crash leaves the ones before it, each whole), and nothing is
  // reported as imported before all of it is on disk.
  book.DeferFlushes();
  Progress progress("importing", source.size(), 1 << 20);
  IssueLog skipped, cut, failed, guessed, substituted, placed, known, duplicates, unkept,
      folder_notes, folder_failed;
  ImportedFolders folders(book, folder);
  codec::ImportReport report;
  codec::Contact contact;
  size_t handled = 0, imported = 0, already = 0, updated = 0, failures_in_a_row = 0;
  bool gave_up = false;
  int last_line = 0;
  auto take_skipped = [&](std::vector<codec::Issue>* more) {
    std::stable_sort(more->begin(), more->end(),
                     [](const codec::Issue& a, const codec::Issue& b) { return a.line < b.line; });
    for (const codec::Issue& issue : *more) skipped.Add(issue);
    more->clear();
    for (const codec::Issue& issue : report.guessed) guessed.Add(issue);
    report.guessed.clear();
    for (const codec::Issue& issue : report.placed) placed.Add(issue);
    report.placed.clear();
    for (const codec::Issue& issue : report.unkept) unkept.Add(issue);
    report.unkept.clear();
    report.ignored.clear();
    folders.TakeGroups(&report.groups);
  };
  while (!stop.stopped() && reader->Next(&contact, &report)) {
    progress.Step(reader->position());
    ++handled;
    last_line = contact.line;
    DropUnkept(kept, &contact, &report);
    if (contact.Empty()) {
      report.PassOver(contact.line, "card", "not imported: it holds nothing the book keeps");
      take_skipped(&report.skipped);
      continue;
    }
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
    take_skipped(&report.skipped);
    tagRecordDataFile record{};
    std::string notes;
    const codec::RecordResult result = codec::ToRecord(
        contact, &record, &notes,
        substitute ? codec::Unrepresentable::kSubstitute : codec::Unrepresentable::kRefuse,
        book.WriteText());
    if (!result.ok) {
      codec::Issue refused{contact.line, "", "a value cannot be stored in the book"};
      for (const codec::Issue& issue : result.issues) {
        if (issue.reason.find("cannot be stored") != std::string::npos) {
          refused = issue;
          break;
        }
      }
      refused.reason += " (import with --substitute to store '?' in its place)";
      failed.Add(refused);
      continue;
    }
    const std::string* notes_given = contact[codec::kNotes].empty() ? nullptr : &notes;
    int over = -1;
    if (const std::string why = ValueLimitProblem(record, notes_given, &over); !why.empty()) {
      failed.Add({contact.line, over >= 0 ? std::string(codec::FieldKeyword(over)) : "",
                  "not imported: " + why + "; shorten it"});
      continue;
    }
    for (const codec::Issue& issue : result.issues) {
      (issue.reason.find("were replaced") != std::string::npos ? substituted : cut).Add(issue);
    }
    if (const UidMatch match = RecordOfUid(book, folder, stored, contact.uid);
        match.found) {
      // Into a folder that lacks it, the record joins the folder, as `copy` does.
      std::string joined;
      if (!folder.root() && !stored.Holds(match.record.id)) {
        _PB_ENTRY_ID id = match.record.id, from{}, to = folder.id;
        const LONG code = book.driver()->CopyRecord(&id, &from, &to);
        if (code != PB_OK) {
          const std::string why = book.WhyWriteFailed();
          failed.Add({contact.line, "UID",
                      "the record " + HexId(match.record.id) + " of this book could not be put " +
                          "into " + folder.path + ": CopyRecord failed" +
                          (why.empty() ? std::string() : ": " + why)});
          continue;
        }
        joined = ", now also in " + folder.path;
      }
      // A group card of the file names the record by this UID.
      folders.Stored(contact, match.record.id);
      if (!update) {
        known.Add({contact.line, "UID",
                   "the record " + HexId(match.record.id) + " of this book" + joined +
                       ": not imported again (--update writes the card's values into it)"});
        continue;
      }
      if (const std::string why = UpdateFromCard(book, folder, match.record, record, notes_given);
          !why.empty()) {
        failed.Add({contact.line, "UID", "updating the record " + HexId(match.record.id) +
                                             " failed: " + why});
        continue;
      }
      ++updated;
      continue;
    }
    if (_PB_ENTRY_ID there{}; stored.Take(stored.KeyOfNew(record, notes_given), &there)) {
      ++already;
      folders.Stored(contact, there);
      continue;
    }
    if (!allow_duplicates && stored.LikelyDuplicate(record)) {
      duplicates.Add({contact.line, "",
                      "not imported: " + (DisplayName(record).empty()
                                              ? std::string("the contact")
                                              : FromBook(DisplayName(record))) +
                          " has the name and an e-mail address or phone number of a contact in " +
                          folder.path + " (--allow-duplicates imports it all the same)"});
      continue;
    }
    _PB_ENTRY_ID folder_id = folder.id;
    _PB_ENTRY_ID created{};
    const LONG code = book.driver()->CreateRecord(&folder_id, &record, &created,
                                                  notes_given ? notes_given->c_str() : nullptr);
    if (code != PB_OK) {
      std::string reason = "CreateRecord failed";
      std::string why = book.WhyWriteFailed();
      if (why.empty()) why = WhyValuesRefused(record, notes_given, nullptr);
      reason += ": " + why;
      if (created.cb != 0) reason += "; " + MadeOutsideFolder(folder, created);
      failed.Add({contact.line, "", reason});
      if (++failures_in_a_row >= 5) {
        gave_up = true;
        break;
      }
      continue;
    }
    failures_in_a_row = 0;
    ++imported;
    folders.Stored(contact, created);
  }
  // Interrupted or given up: the rest of the file is only counted.
  size_t rest = 0;
  if (stop.stopped() || gave_up) {
    while (reader->Next(&contact, &report)) ++rest;
    report.skipped.clear();
    report.ignored.clear();
    report.placed.clear();
    report.unkept.clear();
  } else {
    take_skipped(&report.skipped);
  }
  if (gave_up && rest > 0) {
    failed.Add({last_line, "",
                "the " + std::to_string(rest) +
                    " contact(s) after this one were not imported either: the import stopped "
                    "after five failures in a row"});
  }
  progress.Done();
  const size_t total = handled + rest;
  // The folders once their members are stored; an interrupted import makes them when run
  // again.
  ImportedFolders::Outcome made;
  if (!stop.stopped() && !gave_up && !folders.empty()) {
    std::vector<codec::Issue> notes, refused;
    made = folders.Apply(stored.sample(), &notes, &refused);
    for (const codec::Issue& issue : notes) folder_notes.Add(issue);
    for (const codec::Issue& issue : refused) folder_failed.Add(issue);
  }
  if (const std::string why = book.FlushDeferred(); !why.empty()) {
    throw Failure("the " + std::to_string(imported) + " contact(s) this import stored may not be "
                  "on the disk: " + why + ". Were the system to stop now, they could be lost; "
                  "run the same import again once the disk works (what is there already is "
                  "not imported twice)");
  }
  std::printf("imported %zu of %zu contact(s) from %s into %s\n", imported, total, shown.c_str(),
              folder.path.c_str());
  if (already > 0) {
    std::printf("already there %zu: contact(s) equal to one in %s were not imported again\n",
                already, folder.path.c_str());
  }
  if (updated > 0) {
    std::printf("updated %zu: record(s) of this book named by a card's UID\n", updated);
  }
  known.Print("already in the book (by UID)");
  duplicates.Print("likely duplicates");
  if (made.created + made.used > 0) {
    std::printf("folders: %zu made, %zu there already; %zu membership(s)\n", made.created,
                made.used, made.memberships);
  }
  skipped.Print("skipped");
  folder_notes.Print("folders not as in the file");
  placed.Print("placed in another field");
  guessed.Print("charset guessed");
  cut.Print("cut to fit");
  substituted.Print("substituted");
  unkept.Print("not kept (no field of the book holds them)");
  failed.Print("failed");
  folder_failed.Print("folders failed");
  if (stop.stopped()) {
    std::printf("interrupted after %zu of %zu contact(s): run the same import again to import "
                "the rest (what is there already is not imported twice)\n",
                handled, total);
    return stop.ExitStatus();
  }
  if (failed.size() > 0) {
    std::fprintf(stderr, "qarnbook: %zu contact(s) were not imported; see the list above\n",
                 failed.size() - (gave_up && rest > 0 ? 1 : 0) + rest);
    return kExitFailure;
  }
  if (report.passed_over > 0) {
    std::fprintf(stderr, "qarnbook: %zu card(s) or row(s) of %s were not imported; see "
                 "\"skipped\" above\n", report.passed_over, shown.c_str());
    return kExitFailure;
  }
  if (folder_failed.size() > 0) {
    std::fprintf(stderr, "qarnbook: the book refused %zu folder change(s); see the list above\n",
                 folder_failed.size());
    return kExitFailure;
  }
  if (imported + already + updated + known.size() + duplicates.size() + made.created +
              made.used ==
          0 &&
      source.size() > 0) {
    std::fprintf(stderr, "qarnbook: nothing was imported from %s; see the summary above\n",
                 shown.c_str());
    return kExitFailure;
  }
  return SkippedStatus(folder, stored.skipped());
}

int CmdExport(Context& ctx, const Args& args) {
  const std::string& file = args.positional.at(0);
  const bool csv = args.Has("--csv");
  const codec::FileFormat format =
      file == "-" ? (csv ? codec::FileFormat::kCsv : codec::FileFormat::kVCard) : ExportFormat(file);
  if (format == codec::FileFormat::kUnknown) {
    throw UsageError("export writes .vcf (vCard) or .csv files: name the file FILE.vcf or FILE.csv "
                     "(or - for standard output)");
  }
  if (csv && format != codec::FileFormat::kCsv) {
    throw UsageError("--csv is for - (standard output) or a FILE.csv, not " + file);
  }
  if (args.Has("--vcard3") && format != codec::FileFormat::kVCard) {
    throw UsageError("--vcard3 is for vCard files: name the file FILE.vcf");
  }
  codec::CsvLayout layout;
  layout.columns = codec::CsvColumns::kOutlook;
  layout.folders = true;
  if (args.Has("--columns")) {
    const std::string columns = args.Get("--columns");
    if (format != codec::FileFormat::kCsv) {
      throw UsageError("--columns is for CSV files: name the file FILE.csv (or - with --csv)");
    }
    if (columns == "keywords") {
      layout.columns = codec::CsvColumns::kKeywords;
    } else if (columns != "outlook") {
      throw UsageError("--columns takes outlook (Outlook's column names, the default) or "
                       "keywords (the book's field keywords): e.g. --columns keywords");
    }
  }
  const codec::VCardVersion version =
      args.Has("--vcard3") ? codec::VCardVersion::k30 : codec::VCardVersion::k40;
  Book book(ctx);
  FolderInfo folder = book.Folder(args.Get("--from", args.Get("--in")));
  const StopSignals stop;
  // The folders below, with their members, before anything is written. Below the root, the
  // root's own walk names every damaged entry once; below a folder, its sub-folders' are
  // named too.
  size_t skipped = 0;
  const ExportedFolders folders(book, folder, [&](const FolderInfo& f, const SkippedEntry& e) {
    if (folder.root()) return;
    ReportSkipped(f, e);
    ++skipped;
  });
  // Each contact is written as it is read; the target is replaced only once all are.
  ExportTarget out(file);
  std::string pending;
  if (format == codec::FileFormat::kCsv) codec::AppendCsvHeader(layout, &pending);
  Progress progress("exporting", book.Count(folder), 200);
  size_t exported = 0;
  // Below a folder, the members of its folders that it does not hold itself are exported
  // too, so that every group card names cards of the file.
  std::set<std::string> exported_ids;
  const bool track = !folder.root() && !folders.empty();
  auto write = [&](const RecordInfo& r) {
    codec::Contact contact =
        codec::FromRecord(r.record, r.notes.empty() ? nullptr : r.notes.c_str(), ActiveBookText());
    contact.uid = RecordUid(r.id);
    if (format == codec::FileFormat::kCsv) {
      contact.folders = folders.PathsOf(r.id);
      codec::AppendCsvRow(contact, layout, &pending);
    } else {
      codec::AppendVCard(contact, version, &pending);
    }
    if (track) exported_ids.insert(HexId(r.id));
    if (pending.size() >= (size_t{1} << 20)) {
      out.Write(pending);
      pending.clear();
    }
    progress.Step(++exported);
  };
  skipped += book.Records(
      folder, /*whole_notes=*/true,
      [&](const RecordInfo& r) {
        if (stop.stopped()) return false;
        write(r);
        return true;
      },
      [&](const SkippedEntry& e) { ReportSkipped(folder, e); });
  if (track) {
    for (const _PB_ENTRY_ID& id : folders.MembersOutside(exported_ids)) {
      if (stop.stopped()) break;
      write(book.Read(folder, id));
    }
  }
  if (format == codec::FileFormat::kVCard) {
    for (const codec::GroupCard& card : folders.GroupCards()) {
      codec::AppendGroupCard(card, version, &pending);
    }
  }
  progress.Done();
  if (stop.stopped()) {
    if (out.to_stdout()) {
      std::fprintf(stderr, "qarnbook: interrupted after %zu contact(s): the output is incomplete; "
                   "export again\n", exported);
    } else {
      std::fprintf(stderr, "qarnbook: interrupted after %zu contact(s): %s was not written (it is "
                   "as it was); export again\n", exported, file.c_str());
    }
    return stop.ExitStatus();
  }
  out.Write(pending);
  out.Commit();
  // With the contacts on standard output, the summary goes beside them to standard error.
  std::FILE* summary = out.to_stdout() ? stderr : stdout;
  std::fprintf(summary, "%sexported %zu contact(s) from %s to %s", out.to_stdout() ? "qarnbook: " : "",
               exported, folder.path.c_str(), out.to_stdout() ? "standard output" : file.c_str());
  if (!folders.empty()) {
    std::fprintf(summary, ", with the %zu folder(s) below it", folders.size());
  }
  std::fprintf(summary, "\n");
  return SkippedStatus(folder, skipped);
}

}  // namespace qarnbook
