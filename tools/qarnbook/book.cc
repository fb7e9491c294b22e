// The book as qarnbook sees it: the driver loaded, the host's mapping handed over, the book
// opened, and folders and records found by PATH and REF. Every access goes through the
// driver's operations.
#include "tools/qarnbook/book.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <exception>
#include <random>
#include <sstream>
#include <thread>

#include "tools/qarnbook/book_text.h"
#include "tools/qarnbook/causes.h"
#include "tools/qarnbook/cli.h"
#include "tools/qarnbook/codec/charset.h"
#include "tools/qarnbook/codec/contact.h"
#include "tools/qarnbook/listing.h"
#include "tools/qarnbook/locations.h"
#include "tools/qarnbook/output.h"
#include "tools/qarnbook/safe_file.h"
#include "tools/qarnbook/search_text.h"
#include "tools/qarnbook/text_and_ids.h"
#include "tools/qarnbook/wab_check.h"

namespace qarnbook {

// The checks run from cheapest to most costly: the path, the library and the file are judged
// before the driver is loaded, and the mapping is settled before the book opens. Each failure
// throws, and as a destructor does not run for an object whose constructor threw, CloseBook is not
// called for a book that did not open.
Book::Book(const Context& ctx, bool create) : path_(ctx.book) {
  if (path_.empty()) throw UsageError("no book named: give --book FILE or set QARN_BOOK");
  // Besides finding a problem, this fills in the module handle in which DeferFlushes later looks
  // up the library's flush entry.
  if (std::string p = WabLibraryProblem(ctx.registry, &wab_library_.module); !p.empty()) {
    throw Failure(p);
  }
  // The last four characters in upper case, so that "a.Wab" gives ".WAB" and passes. A path
  // shorter than four characters is taken whole and fails the comparison. The cast to unsigned
  // char is needed because toupper is undefined for negative values, which bytes above 0x7F can
  // be.
  const std::string upper = [&] {
    std::string s = path_.size() >= 4 ? path_.substr(path_.size() - 4) : path_;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  if (upper != ".WAB") {
    throw UsageError("a book's file name ends in .wab, '" + path_ +
                     "' does not: name the book FILE.wab");
  }
  struct stat st{};
  // Only opening needs a file that is already there and readable; with create set these tests are
  // left out, since the path may not exist yet.
  if (!create) {
    if (stat(path_.c_str(), &st) != 0) {
      throw Failure("the book " + path_ + " does not exist: run 'qarnbook create " + path_ +
                    "' to make it, or name another book with --book");
    }
    if (S_ISDIR(st.st_mode)) throw Failure("the book " + path_ + " is a folder: name a book file");
    if (!S_ISREG(st.st_mode)) {
      throw Failure("the book " + path_ + " is " + FileKind(st.st_mode) +
                    ", not a regular file: name the book file itself");
    }
    if (access(path_.c_str(), R_OK) != 0) {
      throw Failure("you may not read the book " + path_ + ": check its permissions (ls -l)");
    }
  }
  driver_ = LoadDriver();
  // mapping_ points at the table itself: the saved mapping and the loop below change it in place,
  // and the driver learns of it through OnMapTableChanged.
  if (driver()->GetMapping(&mapping_, 0) != PB_OK || mapping_ == nullptr) {
    throw Failure("GetMapping failed: the driver has no mapping table; rebuild qarnbook");
  }
  for (const std::string& w : ApplySavedMapping(ctx, mapping_)) {
    std::fprintf(stderr, "qarnbook: warning: %s\n", w.c_str());
  }
  {
    // A row that is blank now (it needs mail client version 5) would write under tag 0.
    _FIELDLIST* fields = catalogue();
    for (int n = 0; n < PB_FIELD_COUNT; ++n) {
      const LONG row = mapping_->aMap[n];
      // A negative row means the field is not mapped. It must be sorted out before the cast to
      // ULONG below, which would turn it into a huge row number and cause a warning for a field
      // that is merely unmapped.
      if (row < 0) continue;
      if (static_cast<ULONG>(row) >= fields->ulCount || fields->lpRows[row].ulPropTag == 0) {
        std::fprintf(stderr,
                     "qarnbook: warning: the mapping names catalogue row %d for %s, which is not "
                     "in use: the field is left unmapped (run 'qarnbook setup' or 'qarnbook "
                     "mapping')\n",
                     static_cast<int>(row), std::string(codec::FieldKeyword(n)).c_str());
        mapping_->aMap[n] = -1;
      }
    }
  }
  // This comes after both edits of the table and before the book is opened, so the driver does not
  // start work on the book with rows that were replaced or cleared above.
  driver()->OnMapTableChanged();
  // The driver takes a writable char pointer, so it gets its own NUL-terminated copy instead of
  // the string's buffer.
  std::vector<char> name(path_.begin(), path_.end());
  name.push_back('\0');
  const LONG code = create ? driver()->CreateBook(nullptr, name.data())
                           : driver()->OpenBook(nullptr, name.data());
  if (code == PB_BAD_FILE_TYPE) {
    throw UsageError("a book's file name ends in .wab: name the book FILE.wab");
  }
  if (code != PB_OK) {
    if (create) {
      // Causes that can be established (descriptors, then disk space) come first; the text after
      // them can only infer from whether a file is at the path which part of the creation went
      // wrong.
      if (std::string p = DescriptorProblem(); !p.empty()) throw Failure("CreateBook failed: " + p);
      if (std::string p = DiskFullProblem(path_); !p.empty()) throw Failure("CreateBook failed: " + p);
      throw Failure("CreateBook failed for " + path_ + ": " +
                    (FileExists(path_) ? "the old file could not be replaced (it may be open in "
                                         "another program, or its folder is read-only)"
                                       : "the new book could not be made (is its folder "
                                         "writable, and no " + path_ + "-wal left behind?)") +
                    "; close other programs using it or choose another name");
    }
    throw Failure("OpenBook failed: " + WhyBookDoesNotOpen(path_));
  }
  // Set only when the driver has answered PB_OK, because the destructor takes it as leave to call
  // CloseBook.
  open_ = true;
}

// The constructor does not take this lock, so a command that only reads can open the book without
// it; one that changes the book has to ask for it.
void Book::HoldChangeLock() { change_lock_.Take(path_); }

// The result of the flush is dropped here, as a destructor has no way to report it. A command that
// must know whether its changes reached the disk calls FlushDeferred first, which also clears
// deferred_ so that nothing is flushed twice.
Book::~Book() {
  // A command that stopped early: its deferred commits go to the disk before the book closes
  // (the library would also flush them as the book's last object goes).
  if (deferred_ != nullptr) deferred_(0);
  if (open_) driver()->CloseBook();
}

// A non-null deferred_ is the sign that deferral is on, and is also the function that ends it. It
// is stored only after the library has accepted the request, so false means that commits are not
// deferred and the caller can carry on without a later flush. Calling again while deferral is on
// changes nothing.
bool Book::DeferFlushes() {
  if (deferred_ != nullptr) return true;
  if (wab_library_.module == nullptr) return false;
  const auto flush = reinterpret_cast<LPQARNWABFLUSH>(
      GetProcAddress(wab_library_.module, QARN_WAB_FLUSH_ENTRY_NAME));
  if (flush == nullptr) return false;
  if (flush(QARN_WAB_FLUSH_DEFER) != S_OK) {
    flush(0);  // nothing is deferred on a book the library cannot flush
    return false;
  }
  deferred_ = flush;
  return true;
}

// Returns an empty string when all is well or nothing was deferred, else the reason. deferred_ is
// cleared before the result is looked at, so a failure is reported once: a second call returns an
// empty string, and the destructor does not try again.
std::string Book::FlushDeferred() {
  if (deferred_ == nullptr) return "";
  const HRESULT hr = deferred_(0);
  deferred_ = nullptr;
  if (hr == S_OK) return "";
  std::string why = "the disk did not confirm that it holds them (" + StatusText(hr) + ")";
  // A full disk is a reason the user can act on, so it replaces the bare status text.
  if (std::string p = DiskFullProblem(path_); !p.empty()) why = p;
  return why;
}

// The catalogue is asked for on each call and not kept here. The list stays the driver's: nothing
// in this class frees it. The result is never null, since that case throws.
_FIELDLIST* Book::catalogue() {
  _FIELDLIST* fields = nullptr;
  if (driver()->GetAvailableFields(&fields) != PB_OK || fields == nullptr) {
    throw Failure("GetAvailableFields failed: the driver has no catalogue; rebuild qarnbook");
  }
  return fields;
}

// Whether a field is a date depends on the catalogue row it is mapped to now, not on the field's
// number, so the answer can change with the mapping. A true answer also guarantees that the
// field's row is within the catalogue, which KeepAllDates relies on when it indexes lpRows.
bool Book::IsDateField(int field) {
  if (field < 0 || field >= PB_FIELD_COUNT) return false;
  const LONG row = mapping_->aMap[field];
  _FIELDLIST* fields = catalogue();
  if (row < 0 || static_cast<ULONG>(row) >= fields->ulCount) return false;
  const ULONG tag = fields->lpRows[row].ulPropTag;
  return tag == 0x3A420040u || tag == 0x3A410040u;
}

namespace {

// How `path`, which this user may not write, becomes writable: a chmod of one's own (or as
// root), else only through the owner.
std::string HowToMakeWritable(const std::string& path, const std::string& chmod_advice) {
  struct stat st{};
  // When the owner cannot be found out because stat fails, the chmod advice is given as well.
  if (geteuid() == 0 || stat(path.c_str(), &st) != 0 || st.st_uid == geteuid()) {
    return chmod_advice;
  }
  return "it belongs to " + UserText(st.st_uid) +
         ": ask its owner for write permission, or work on a copy in a folder of your own";
}

}  // namespace

// Looks for the cause after the fact, by testing the state of the file, its folder, the size
// limit, the disk and the descriptors in that order; the first that applies is returned. An empty
// string means that none was found, and Fail then turns to its other texts.
std::string Book::WhyWriteFailed() const {
  if (access(path_.c_str(), W_OK) != 0) {
    return "the book file is read-only: " +
           HowToMakeWritable(path_, "make it writable (chmod u+w " + path_ + ") or work on a copy");
  }
  const std::string dir = DirName(path_);
  if (access(dir.c_str(), W_OK) != 0) {
    return "the folder " + dir + " is read-only, and the book needs to write its journal "
           "there: " + HowToMakeWritable(dir, "make the folder writable (chmod u+w " + dir + ")");
  }
  if (std::string p = FileSizeLimitProblem(path_); !p.empty()) return p;
  if (std::string p = DiskFullProblem(path_); !p.empty()) return p;
  return DescriptorProblem();
}

// Unlike WhyWriteFailed this does not return an empty string, so callers can append it to a
// message without a test.
std::string Book::WhyReadFailed() const {
  if (std::string p = DescriptorProblem(); !p.empty()) return p;
  if (std::string p = DiskFullProblem(path_); !p.empty()) return p;
  return "try again; if it keeps failing, 'qarnbook check' tells whether the book is damaged";
}

// This never returns: it ends in a throw on every path. The reason is picked in three steps: a
// cause WhyWriteFailed can establish, then the caller's own explanation, then the general advice.
// It should be called right after the failure, as the cause is judged from how things stand at
// that moment.
void Book::Fail(const std::string& operation, LONG code, const std::string& what,
                const std::string& otherwise) {
  std::string message = operation + " failed for " + what + " (the driver answered " +
                        std::to_string(code) + ")";
  const std::string why = WhyWriteFailed();
  if (!why.empty()) {
    message += ": " + why;
  } else if (!otherwise.empty()) {
    message += ": " + otherwise;
  } else {
    message += ": the address book refused it; another program may have held the book busy: "
               "try again, and if it keeps failing, 'qarnbook check' tells whether the book is "
               "damaged";
  }
  throw Failure(message);
}

namespace {

// The state of one EnumFolders call, handed to CollectFolder through the LONG_PTR value. A new one
// is made for each attempt, because a stack or list left from a broken walk would give wrong
// paths.
struct FolderWalk {
  std::vector<FolderInfo>* out;
  std::vector<std::string> stack;  // components of the folder last reported at each level
  // When set, the walk stops at the folder with these components: a lookup needs no more of
  // the tree, and the less it walks the less another program's change can meet it.
  const std::vector<std::string>* wanted = nullptr;
  bool found = false;
};

// Puts a backslash before each slash or backslash, so the name "a/b" becomes "a\/b" and
// SplitFolderPath can tell it from two levels. It has to be given UTF-8, where these two bytes
// never occur inside a longer character; in some double-byte code pages a backslash byte can be
// the second half of one.
std::string EscapeComponent(const std::string& utf8) {
  std::string out;
  for (char c : utf8) {
    if (c == '/' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Returns 1 to go on and 0 to stop. Exceptions are caught here, since they must not unwind through
// the driver that makes the call.
int CALLBACK CollectFolder(FOLDERTYPES kind, char* name, ULONG level, _PB_ENTRY_ID* entry,
                           int kind_known, LONG_PTR value) {
  try {
    auto* walk = reinterpret_cast<FolderWalk*>(value);
    FolderInfo info;
    info.name = name != nullptr ? std::string(name, strnlen(name, 4096)) : std::string();
    info.level = level;
    info.kind = kind;
    info.kind_known = kind_known;
    // An identifier that claims more bytes than its array holds is not copied; the folder is still
    // listed, with the identifier FolderInfo starts with.
    if (entry != nullptr && entry->cb <= sizeof entry->ab) info.id = *entry;
    if (level > 0) {
      // A list at level L is a child of the one last reported at level L - 1. A parent that
      // is not reported (a top-level list of kind 2) leaves a gap, shown as "?".
      walk->stack.resize(level - 1 < walk->stack.size() ? level - 1 : walk->stack.size());
      while (walk->stack.size() < level - 1) walk->stack.push_back("?");
      // For A at level 1, B at level 2 and C at level 1 the stack goes [A], [A, B], [C], and B
      // gets the path "A/B". If X at level 2 comes first, the stack is filled up to [?] and X gets
      // "?/X".
      walk->stack.push_back(info.name);
      info.components = walk->stack;
      for (size_t i = 0; i < info.components.size(); ++i) {
        if (i) info.path += '/';
        info.path += EscapeComponent(FromBook(info.components[i]));
      }
    } else {
      info.path = "/";
    }
    // Should the driver call again after the match, nothing more may be added: Folder takes the
    // last element of the list as the folder it looked for.
    if (walk->found) return 0;
    const bool match = walk->wanted != nullptr && info.level > 0 && info.components == *walk->wanted;
    walk->out->push_back(std::move(info));
    walk->found = match;
    return match ? 0 : 1;
  } catch (...) {
    return 0;
  }
}

// The whole notes ReadRecord hands over, which the caller frees.
using DriverNotes = std::unique_ptr<char, decltype(&std::free)>;

// The state shared by Records and WalkRecord during one EnumRecords call. The pointers are
// borrowed from Records' arguments, so it must not outlive that call. delivered is a count and at
// the same time the position at which reading goes on when the walk ends early.
struct RecordWalk {
  Book* book;
  const FolderInfo* folder;
  bool whole_notes;
  const std::function<bool(const RecordInfo&)>* on_record;
  const std::function<void(const SkippedEntry&)>* on_skipped;
  ULONG delivered = 0;  // contacts the driver handed over
  size_t skipped = 0;
  bool stopped = false;
  bool read_by_position = false;  // the walk ended early for the rest to be read by position
  std::exception_ptr error;  // what a callback threw; nothing is thrown through the driver
  RecordInfo info;  // each contact's in turn, its room reused
};

void SetInfo(const tagRecordDataFile& record, const _PB_ENTRY_ID& entry, bool tagged,
             RecordInfo* info) {
  info->id = entry;
  info->record = record;
  info->tagged = tagged;
  // The length is bounded by the field, so notes that fill it without a terminator are not read
  // past its end.
  info->notes.assign(record.NOTES, strnlen(record.NOTES, sizeof record.NOTES));
  info->position = 0;
}

RecordInfo InfoOf(const tagRecordDataFile& record, const _PB_ENTRY_ID& entry, bool tagged) {
  RecordInfo info;
  SetInfo(record, entry, tagged, &info);
  return info;
}

// Returns 1 for the next contact and 0 to end the walk. The three ways to end it early are told
// apart by stopped, read_by_position and error, which Records examines after EnumRecords has
// returned.
int CALLBACK WalkRecord(tagRecordDataFile* record, _PB_ENTRY_ID* entry, SELECTION* selection,
                        LONG_PTR value) {
  auto* walk = reinterpret_cast<RecordWalk*>(value);
  try {
    // Counted before any test, so that the number stays in step with the rows the driver hands
    // over even when one of them is passed over.
    const ULONG position = walk->delivered++;
    if (entry == nullptr || record == nullptr || entry->cb > sizeof entry->ab) return 1;
    RecordInfo& info = walk->info;
    SetInfo(*record, *entry, selection != nullptr && *selection == SEL_TAGGED, &info);
    info.position = position;
    // In a field of N bytes, notes of N - 1 characters leave no room for more, so they may have
    // been cut. Only such contacts cost a second read.
    if (walk->whole_notes && info.notes.size() + 1 >= sizeof info.record.NOTES) {
      // The walk cuts notes to the field; a full field may hold the beginning of longer ones.
      // A driver that refuses a read from inside the walk ends it here: the rest is read by
      // position, which gives whole notes.
      try {
        info.notes = walk->book->Read(*walk->folder, info.id).notes;
      } catch (const Failure&) {
        // The count goes back by one because this contact has not been passed to on_record yet:
        // the loop in Records starts with it, and it is neither lost nor delivered twice.
        walk->delivered = position;
        walk->read_by_position = true;
        return 0;
      }
    }
    if (!(*walk->on_record)(info)) {
      walk->stopped = true;
      return 0;
    }
    return 1;
  } catch (...) {
    walk->error = std::current_exception();
    return 0;
  }
}

}  // namespace

// Splits at each unescaped slash and takes the escapes out: "a\/b/c" gives "a/b" and "c". One
// slash at the start or the end is ignored, so "/A/" gives "A", and "/" gives an empty list, which
// Folder takes as the root. "A//B" and "//" are refused.
std::vector<std::string> SplitFolderPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string current;
  bool any = false;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // The character after a backslash is taken as it is, whatever it is. A backslash at the very
    // end has nothing to escape and stands for itself.
    if (c == '\\' && i + 1 < path.size()) {
      current += path[++i];
      any = true;
    } else if (c == '/') {
      if (any || !current.empty()) parts.push_back(current);
      else if (!parts.empty() || i != 0) {
        throw UsageError("the PATH '" + path +
                         "' has an empty folder name between two '/': write it as "
                         "Name/Sub-name");
      }
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any || !current.empty()) parts.push_back(current);
  return parts;
}

// The reverse of SplitFolderPath: the names "a/b" and "c" give "a\/b/c", and an empty list gives
// "/", which splits into an empty list again.
std::string JoinFolderPath(const std::vector<std::string>& utf8_names) {
  if (utf8_names.empty()) return "/";
  std::string path;
  for (size_t i = 0; i < utf8_names.size(); ++i) {
    if (i) path += '/';
    path += EscapeComponent(utf8_names[i]);
  }
  return path;
}

namespace {

// Another program changing folders while a walk runs can fail it or hide a folder from it:
// that many walks before a command gives up, with pauses that grow and vary (so that a
// program changing folders at a steady pace does not meet every walk alike). A PATH that
// is not there costs all of them: about a quarter of a second.
constexpr int kWalkAttempts = 8;

// The pause is base_ms plus a random 0 to base_ms - 1: 5 to 9 ms for attempt 0, 35 to 69 ms for
// attempt 6. Eight walks have seven pauses between them, 140 to 273 ms in all. The process number
// as the seed keeps two running commands from pausing in step.
void PauseBeforeWalk(int attempt) {
  static std::minstd_rand jitter(static_cast<unsigned>(getpid()));
  const int base_ms = 5 * (attempt + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(base_ms + static_cast<int>(jitter() % base_ms)));
}

}  // namespace

// The list is kept after the first good walk and returned as a copy, so a caller's list is not
// disturbed when the tree is walked again. A walk that answers PB_OK but reports no folder at all
// counts as failed and is tried again.
std::vector<FolderInfo> Book::Folders() {
  if (folders_valid_) return folders_;
  LONG code = PB_OK;
  for (int attempt = 0; attempt < kWalkAttempts; ++attempt) {
    if (attempt > 0) PauseBeforeWalk(attempt - 1);
    std::vector<FolderInfo> folders;
    FolderWalk walk{&folders, {}};
    code = driver()->EnumFolders(CollectFolder, reinterpret_cast<LONG_PTR>(&walk));
    if (code == PB_OK && !folders.empty()) {
      folders_ = std::move(folders);
      folders_valid_ = true;
      return folders_;
    }
  }
  throw Failure(FolderWalkFailed(code));
}

// Only builds the text; the caller throws it. It quotes kWalkAttempts as the number of tries, so
// it fits only after all of them have been used up.
std::string Book::FolderWalkFailed(LONG code) {
  // A folder whose name this program's code page cannot hold stops every walk.
  std::string unshowable;
  const ULONG flags = QARN_WAB_CHECK_ENTRIES | QARN_WAB_CHECK_CODE_PAGE;
  CheckBook(path_, flags, {}, [&](const DamagedEntry& d) {
    if (!d.is_list || d.status != MAPI_E_UNKNOWN_CPID) return true;
    unshowable = "the folder " + HexId(d.id) + ": " + d.what;
    return false;
  });
  if (!unshowable.empty()) {
    return "the book's folders cannot be read under this program's code page: " +
           CodePageProblem(unshowable);
  }
  return "EnumFolders failed " + std::to_string(kWalkAttempts) + " times (the driver answered " +
         std::to_string(code) + "): the book's folders could not be read; " + WhyReadFailed();
}

// Finds a folder by comparing whole lists of components, not escaped paths. The root is answered
// without a walk. A kept list is tried first, but a miss there proves nothing, as another program
// may have added the folder since, so the book is then walked afresh.
FolderInfo Book::Folder(const std::string& path) {
  const std::vector<std::string> parts = SplitFolderPath(path);
  std::vector<std::string> wanted;
  wanted.reserve(parts.size());
  // The names are turned into the book's text because CollectFolder keeps components as the driver
  // gave them; the match is byte for byte, which is why case counts.
  for (const std::string& part : parts) wanted.push_back(ToBook(FromTerminal(part, "the folder name"), "the folder name '" + part + "'"));
  if (wanted.empty()) {
    FolderInfo root;
    root.path = "/";
    return root;
  }
  if (folders_valid_) {
    for (const FolderInfo& f : folders_) {
      if (f.level > 0 && f.components == wanted) return f;
    }
  }
  LONG code = PB_OK;
  std::vector<std::string> paths;  // of the last walk, for a suggestion
  for (int attempt = 0; attempt < kWalkAttempts; ++attempt) {
    if (attempt > 0) PauseBeforeWalk(attempt - 1);
    std::vector<FolderInfo> seen;
    FolderWalk walk{&seen, {}, &wanted};
    code = driver()->EnumFolders(CollectFolder, reinterpret_cast<LONG_PTR>(&walk));
    // A match is tested before the driver's code, since finding the folder stops the walk early
    // and the answer is good whatever code that gives.
    if (walk.found) return seen.back();
    paths.clear();
    for (const FolderInfo& f : seen) {
      if (f.level > 0) paths.push_back(f.path);
    }
  }
  // The code of the last walk decides the message: if the walk itself failed, it would be wrong to
  // say that the folder does not exist.
  if (code != PB_OK) throw Failure(FolderWalkFailed(code));
  throw Failure("no folder '" + path + "' in the book " + path_ + DidYouMean(path, paths) +
                ": see 'qarnbook folders' for its folders (names are case-sensitive)");
}

std::vector<std::pair<FolderInfo, ULONG>> Book::FoldersWithCounts() {
  for (int attempt = 0;; ++attempt) {
    std::vector<std::pair<FolderInfo, ULONG>> counted;
    for (const FolderInfo& f : Folders()) {
      _PB_ENTRY_ID id = f.id;
      ULONG count = 0;
      // On a failed count the inner loop is left early, which makes counted shorter than folders_
      // and so leads to a new walk. On the last attempt Count either succeeds or throws, so the
      // outer loop cannot run for ever.
      if (driver()->GetFolderRecordCount(&id, &count) != PB_OK) {
        if (attempt + 1 < kWalkAttempts) break;
        count = Count(f);  // the last attempt: the Failure says why
      }
      counted.emplace_back(f, count);
    }
    if (counted.size() == folders_.size()) return counted;
    // A folder of the walk is gone: the tree is walked again.
    PauseBeforeWalk(attempt);
    Refresh();
  }
}

ULONG Book::Count(const FolderInfo& folder) {
  // The driver takes a pointer to a non-const identifier, so it works on a copy and the caller's
  // folder stays as it was.
  _PB_ENTRY_ID id = folder.id;
  ULONG count = 0;
  const LONG code = driver()->GetFolderRecordCount(&id, &count);
  if (code != PB_OK) {
    throw Failure("GetFolderRecordCount failed for the folder " + folder.path +
                  ": the book could not be read; " + WhyReadFailed());
  }
  return count;
}

// Reads in two stages: one EnumRecords walk, then ReadRecord by position for whatever that walk
// did not reach. on_record can end either stage by returning false. The result is the number of
// entries passed to on_skipped, not the number read.
size_t Book::Records(const FolderInfo& folder, bool whole_notes,
                     const std::function<bool(const RecordInfo&)>& on_record,
                     const std::function<void(const SkippedEntry&)>& on_skipped) {
  const ULONG count = Count(folder);
  if (count == 0) return 0;
  RecordWalk walk{this, &folder, whole_notes, &on_record, &on_skipped};
  _PB_ENTRY_ID id = folder.id;
  const LONG code =
      driver()->EnumRecords(count, &id, WalkRecord, reinterpret_cast<LONG_PTR>(&walk));
  // What a callback threw comes first: the walk ended because of it, so the driver's code says
  // nothing about the book.
  if (walk.error) std::rethrow_exception(walk.error);
  if (walk.stopped) return walk.skipped;
  // The walk ends at the first contact it cannot open, after the ones before it (a driver
  // may also answer PB_OK there): go on from there one position at a time, up to the count
  // as it is now, so that contacts another program deleted meanwhile are not taken for
  // damaged ones. The library's own check names what the driver cannot.
  if (code == PB_OK && !walk.read_by_position && walk.delivered >= count) return walk.skipped;
  // With 10 contacts and a walk that delivered 4, positions 4 to 9 are read one by one. If the
  // folder now holds 8, reading ends after position 7; contacts added meanwhile are not read, as
  // the first count remains the upper limit.
  const ULONG end = std::min(count, Count(folder));
  std::map<ULONG, DamagedEntry> damaged;
  bool checked = false;
  bool check_available = false;
  // The library's check is run at the first skipped entry and at most once per call, so a folder
  // without damage does not pay for it. Its findings are kept by position, up to kMaxKept; an
  // entry beyond that limit is still reported, with the general text.
  auto skip = [&](ULONG position) {
    if (!checked) {
      checked = true;
      constexpr size_t kMaxKept = 10000;
      check_available = CheckBook(path_, QARN_WAB_CHECK_ENTRIES | QARN_WAB_CHECK_CODE_PAGE,
                                  folder.id, [&](const DamagedEntry& d) {
                                    if (!d.is_list && damaged.size() < kMaxKept) {
                                      damaged.emplace(d.position, d);
                                    }
                                    return true;
                                  }).available;
    }
    SkippedEntry entry;
    entry.position = position;
    if (const auto it = damaged.find(position); it != damaged.end()) {
      entry.id = it->second.id;
      entry.code_page = it->second.status == MAPI_E_UNKNOWN_CPID;
      entry.what = entry.code_page
                       ? CodePageProblem(it->second.what)
                       : it->second.what + " (status " + StatusText(it->second.status) + ")";
    } else {
      entry.what = check_available ? "it cannot be read"
                                   : "it cannot be read (the address-book library cannot tell "
                                     "which entry it is or why)";
    }
    ++walk.skipped;
    on_skipped(entry);
  };
  for (ULONG position = walk.delivered; position < end; ++position) {
    _PB_ENTRY_ID folder_id = folder.id;
    _PB_ENTRY_ID entry{};
    tagRecordDataFile record{};
    SELECTION selection = SEL_UNTAGGED;
    char* notes = nullptr;
    // With an empty entry identifier the driver goes by position and fills in the identifier, so
    // one that is still empty afterwards counts as a failed read.
    const LONG read = driver()->ReadRecord(&folder_id, &entry, position, &record, &selection,
                                           nullptr, whole_notes ? &notes : nullptr);
    const DriverNotes notes_holder(notes, &std::free);
    if (read != PB_OK || entry.cb == 0 || entry.cb > sizeof entry.ab) {
      skip(position);
      continue;
    }
    RecordInfo info = InfoOf(record, entry, selection == SEL_TAGGED);
    info.position = position;
    if (notes != nullptr) info.notes = notes;
    KeepAllDates(&info);
    if (!on_record(info)) break;
  }
  return walk.skipped;
}

namespace {
// Entries ReportSkipped told of that only this program's code page kept from being read, for
// SkippedStatus's advice.
size_t g_code_page_skips = 0;
}  // namespace

// Positions count from 0 inside the program but are shown from 1, in the form Book::Record
// accepts: position 4 is printed as #5. The count of code-page skips kept here is used up by
// SkippedStatus, which is therefore called after the entries have been reported.
void ReportSkipped(const FolderInfo& folder, const SkippedEntry& entry) {
  g_code_page_skips += entry.code_page ? 1 : 0;
  std::fprintf(stderr, "qarnbook: skipped #%lu in %s (identifier %s): %s\n",
               static_cast<unsigned long>(entry.position) + 1, Printable(folder.path).c_str(),
               entry.id.cb != 0 ? HexId(entry.id).c_str() : "unknown",
               Printable(entry.what).c_str());
}

int SkippedStatus(const FolderInfo& folder, size_t skipped) {
  if (skipped == 0) return kExitOk;
  // The counter belongs to the whole program, not to this folder, so it is capped at the number
  // skipped here and then set back for the next folder. With 3 skipped and 3 due to the code page,
  // the advice about damage is left out; with 3 and 1 it is given.
  const size_t code_page = std::min(g_code_page_skips, skipped);
  g_code_page_skips = 0;
  if (code_page == skipped) {
    std::fprintf(stderr,
                 "qarnbook: %zu entr%s of %s could not be read under this program's code page "
                 "and %s skipped (see above)\n",
                 skipped, skipped == 1 ? "y" : "ies", Printable(folder.path).c_str(),
                 skipped == 1 ? "was" : "were");
    return kExitFailure;
  }
  std::fprintf(stderr,
               "qarnbook: %zu entr%s of %s could not be read and %s skipped (see above): "
               "'qarnbook check' lists every damaged entry; %s\n",
               skipped, skipped == 1 ? "y" : "ies", Printable(folder.path).c_str(),
               skipped == 1 ? "was" : "were", LeaveDamageBehindAdvice().c_str());
  return kExitFailure;
}

// Reads by identifier and answers false instead of throwing. info is written to directly, so after
// false its contents must not be used.
bool Book::TryRead(const FolderInfo& folder, const _PB_ENTRY_ID& id, RecordInfo* info) {
  _PB_ENTRY_ID folder_id = folder.id;
  info->id = id;
  SELECTION selection = SEL_UNTAGGED;
  char* notes = nullptr;
  const LONG code = driver()->ReadRecord(&folder_id, &info->id, 0, &info->record, &selection,
                                         nullptr, &notes);
  const DriverNotes notes_holder(notes, &std::free);
  if (code != PB_OK || info->id.cb == 0) return false;
  info->tagged = selection == SEL_TAGGED;
  // The separate notes are preferred because they are whole, while the record's own field holds
  // only what fits in it.
  if (notes != nullptr) {
    info->notes = notes;
  } else {
    info->notes.assign(info->record.NOTES, strnlen(info->record.NOTES, sizeof info->record.NOTES));
  }
  KeepAllDates(info);
  return true;
}

// Looks for the reason only after the read has failed: descriptors first, then damage found by the
// library's check, and only when neither explains it is the record said not to be there.
RecordInfo Book::Read(const FolderInfo& folder, const _PB_ENTRY_ID& id) {
  RecordInfo info;
  if (TryRead(folder, id, &info)) return info;
  const std::string ref = HexId(id);
  if (std::string p = DescriptorProblem(); !p.empty()) {
    throw Failure("ReadRecord failed for the record " + ref + ": " + p);
  }
  const std::string damage = DamageOf(folder, [&](const DamagedEntry& d) { return SameId(d.id, id); });
  if (!damage.empty()) throw Failure("the record " + ref + " cannot be read: " + damage);
  throw Failure("no record " + ref + " in the book" +
                (folder.root() ? std::string() : " (or the folder " + folder.path + " is gone)") +
                ": see 'qarnbook list' for the records and their identifiers");
}

// Returns advice for the first entry that match accepts; returning false from the callback ends
// the check there. An empty string means either that no such damage was found or that the library
// offers no check, so it does not prove the entry sound.
std::string Book::DamageOf(const FolderInfo& folder,
                           const std::function<bool(const DamagedEntry&)>& match) {
  std::string what;
  bool code_page = false;
  const BookCheck check = CheckBook(path_, QARN_WAB_CHECK_ENTRIES | QARN_WAB_CHECK_CODE_PAGE,
                                    folder.id, [&](const DamagedEntry& d) {
                                      if (!match(d)) return true;
                                      what = d.what;
                                      code_page = d.status == MAPI_E_UNKNOWN_CPID;
                                      return false;
                                    });
  if (!check.available || what.empty()) return "";
  if (code_page) return CodePageProblem(what);
  return "it is damaged (" + what + "): " + DamagedBookAdvice();
}

// Looked up on first use and then kept for as long as this Book lives. The qualified name is
// needed, as the plain one would find this method itself.
std::optional<ULONG> Book::StoredCodePage() {
  if (!stored_code_page_) stored_code_page_ = qarnbook::StoredCodePage(path_);
  return *stored_code_page_;
}

std::string Book::CodePageProblem(const std::string& what) {
  // The library names the property by its tag: say which field that is, where one is.
  std::string said = what;
  constexpr char kLead[] = "its value of property 0x";
  const size_t at = said.find(kLead);
  // The eight hex digits of the tag must all be there before they are cut out; if the text is
  // shorter, it is left as it is.
  if (at != std::string::npos && said.size() >= at + sizeof kLead - 1 + 8) {
    const size_t digits = at + sizeof kLead - 1;
    const ULONG tag = static_cast<ULONG>(std::strtoul(said.substr(digits, 8).c_str(), nullptr, 16));
    std::string name;
    if (tag == PR_DISPLAY_NAME_A) {
      name = "its display name";
    } else if (_FIELDLIST* fields = catalogue(); fields != nullptr) {
      // The first field mapped to the tag gives the name. When no field is mapped to it, name
      // stays empty and the message keeps the tag.
      for (int n = 0; n < PB_FIELD_COUNT && name.empty(); ++n) {
        const LONG row = mapping_->aMap[n];
        if (row >= 0 && static_cast<ULONG>(row) < fields->ulCount &&
            fields->lpRows[row].ulPropTag == tag) {
          name = "its " + std::string(codec::FieldKeyword(n));
        }
      }
    }
    // Replaces the lead and the digits together: the lead is 24 characters long and the tag 8, so
    // 32 characters give way to the name.
    if (!name.empty()) said.replace(at, digits + 8 - at, name);
  }
  const std::optional<ULONG> code_page = StoredCodePage();
  return code_page ? said + ": " + CodePageAdvice(*code_page) : said;
}

const codec::BookText& Book::WriteText() {
  const std::optional<ULONG> code_page = StoredCodePage();
  return code_page ? WritableText(*code_page) : ActiveBookText();
}

// Null means that no separate conversion applies, because the book's code page is unknown or is
// the one this program already runs under. Callers have to test for it.
const codec::BookText* Book::StoredText() {
  const std::optional<ULONG> code_page = StoredCodePage();
  if (!code_page || *code_page == GetACP()) return nullptr;
  return &CodePageText(*code_page);
}

// Fills in date fields that ReadRecord left empty although the book holds a time for them. Fields
// that already have text are not touched. missing and tags grow together, and times is read by the
// same index, so the three must stay in the same order.
void Book::KeepAllDates(RecordInfo* info) {
  std::vector<int> missing;
  std::vector<ULONG> tags;
  _FIELDLIST* fields = nullptr;
  for (int n = 0; n < PB_FIELD_COUNT; ++n) {
    const char* place = GetRecordFieldOffset(&info->record, n);
    if (!IsDateField(n) || place == nullptr || place[0] != '\0') continue;
    if (fields == nullptr) fields = catalogue();
    missing.push_back(n);
    // The row needs no check of its own: IsDateField has just confirmed that it is mapped and lies
    // within the catalogue.
    tags.push_back(fields->lpRows[mapping_->aMap[n]].ulPropTag);
  }
  if (missing.empty()) return;
  std::vector<std::optional<FILETIME>> times;
  if (!StoredTimes(path_, info->id, tags, &times)) return;  // nothing better than ReadRecord's
  for (size_t i = 0; i < missing.size(); ++i) {
    SYSTEMTIME date{};
    if (!times[i] || !FileTimeToSystemTime(&*times[i], &date)) continue;
    // As the driver writes a date it reads: YYYYMMDD.
    char text[32];
    // The 5th of March 1998 becomes "19980305"; the month and day are padded with zeros to keep
    // the eight digits.
    std::snprintf(text, sizeof text, "%d%02d%02d", date.wYear, date.wMonth, date.wDay);
    const size_t room = codec::FieldLength(missing[i]);
    // A length of 0 must be left out here, since room - 1 below would wrap round to a huge size.
    if (room == 0) continue;
    char* place = GetRecordFieldOffset(&info->record, missing[i]);
    std::memset(place, 0, room);
    // At most room - 1 bytes over the zeroed field: the terminator stays.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(place, text, std::min(std::strlen(text), room - 1));
  }
}

// Takes either "#N", a position counted from 1, or an identifier in hex. Both end in Read, so the
// record comes back with whole notes and the same error texts; only the first form sets the
// position.
RecordInfo Book::Record(const FolderInfo& folder, const std::string& ref) {
  const std::string hint = "see 'qarnbook list " + folder.path + "'";
  if (!ref.empty() && ref[0] == '#') {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(ref.c_str() + 1, &end, 10);
    // strtoul accepts a sign and would turn "#-1" into a huge number, so signs are refused by
    // hand. "#" alone, "#0", trailing characters as in "#5x" and numbers above 32 bits, which the
    // cast to ULONG would cut, are refused too.
    if (ref.size() < 2 || *end != '\0' || errno != 0 || n == 0 || ref[1] == '-' || ref[1] == '+' ||
        n > 0xFFFFFFFFul) {
      throw UsageError("the REF '" + ref + "' is not a position: write #1 for the first record (" +
                       hint + ")");
    }
    // Read at its position first: counting the folder would read every row of it.
    _PB_ENTRY_ID folder_id = folder.id;
    _PB_ENTRY_ID entry{};
    tagRecordDataFile scratch{};
    const LONG code = driver()->ReadRecord(&folder_id, &entry, static_cast<ULONG>(n - 1), &scratch,
                                           nullptr, nullptr, nullptr);
    // Only after a failed read is the folder counted, to tell a position past the end from a
    // record that is there but cannot be read.
    if (code != PB_OK || entry.cb == 0) {
      const ULONG count = Count(folder);
      if (n > count) {
        throw Failure("the folder " + folder.path + " holds " + std::to_string(count) +
                      " record(s), so there is no " + ref + ": " + hint);
      }
      const ULONG position = static_cast<ULONG>(n - 1);
      std::string why = DamageOf(folder, [&](const DamagedEntry& d) {
        return !d.is_list && d.position == position;
      });
      if (why.empty()) why = WhyReadFailed();
      throw Failure("ReadRecord failed for " + ref + " in " + folder.path +
                    ": the record could not be read; " + why);
    }
    // The first read served to learn the identifier. Reading again by it returns that same record
    // even if another program has shifted the positions in between.
    RecordInfo info = Read(folder, entry);
    info.position = static_cast<ULONG>(n - 1);
    return info;
  }
  _PB_ENTRY_ID wanted{};
  if (!ParseHexId(ref, &wanted)) {
    throw UsageError("the REF '" + ref +
                     "' is neither #N (a position from 1) nor a record identifier in hex: " +
                     hint);
  }
  // A folder's identifier is no record's: it is one when the book counts records in it.
  _PB_ENTRY_ID as_folder = wanted;
  ULONG inside = 0;
  if (driver()->GetFolderRecordCount(&as_folder, &inside) == PB_OK) {
    throw UsageError("the REF '" + ref + "' is the identifier of a folder, not of a record: " +
                     hint);
  }
  return Read(folder, wanted);
}

}  // namespace qarnbook
