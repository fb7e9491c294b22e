#pragma once
// Private to qarnbook: the book opened through the driver for one command (Book), the
// folders and records it finds (FolderInfo, RecordInfo), the entries a walk passes over, and
// folder PATHs as the user writes them.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/host.h"
#include "platform/wab/flush.h"
#include "src/host/win32.h"
#include "tools/qarnbook/change_lock.h"
#include "tools/qarnbook/codec/charset.h"
#include "tools/qarnbook/wab_check.h"

namespace qarnbook {

struct Context;

// One folder of the book, as the folder walk finds it.
struct FolderInfo {
  std::string name;                     // as the book holds it (Windows-1252)
  std::vector<std::string> components;  // path from the root, each as the book holds it
  std::string path;                     // the same as the user writes it (UTF-8, '/' escaped)
  ULONG level = 0;                      // 0 for the root
  FOLDERTYPES kind = FOLDER_ROOT;
  int kind_known = 1;
  _PB_ENTRY_ID id{};                    // size 0 for the root
  bool root() const { return id.cb == 0; }
};

// One record as read through the driver.
struct RecordInfo {
  _PB_ENTRY_ID id{};
  tagRecordDataFile record{};
  bool tagged = false;
  std::string notes;  // the whole notes text (Windows-1252)
  ULONG position = 0; // from 0 within its folder; valid when found by position or walk
};

// An entry of a folder that a walk could not read, and passed over.
struct SkippedEntry {
  ULONG position = 0;   // from 0 within its folder, as #N counts it (N = position + 1)
  _PB_ENTRY_ID id{};    // size 0 when nobody can tell
  std::string what;     // what failed, for a person
  bool code_page = false;  // readable, but not under this program's code page (what says so)
};

// The book opened through the driver for one command; closed when the object goes.
class Book {
 public:
  // Checks that the address-book library is registered and that the book exists, then loads
  // the driver, hands it the host's mapping and opens the book. Failure otherwise, naming
  // the cause (the registry's library, the file, the disk, the descriptors).
  explicit Book(const Context& ctx, bool create = false);
  ~Book();
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  CBasePbFile* driver() const { return driver_->get(); }
  const std::string& path() const { return path_; }

  // Every command that changes the book calls this before its first read: from then until
  // the book is closed, no other qarnbook changes it (change_lock.h). Without it a
  // read-modify-write of another qarnbook could fall between this one's read and write.
  void HoldChangeLock();

  // The folder tree; a walk that fails (another program changing folders meanwhile) is
  // walked again a few times before the Failure.
  std::vector<FolderInfo> Folders();
  void Refresh() { folders_valid_ = false; }  // after a change to the folders
  // The folder a PATH names; the root needs no walk. A PATH that is not found is looked for
  // in a new walk a few times before the Failure. UsageError for a malformed PATH.
  FolderInfo Folder(const std::string& path);
  ULONG Count(const FolderInfo& folder);
  // The folder tree with each folder's count; a folder gone between the walk and its count
  // (another program removed it) makes a new walk, a few times before the Failure.
  std::vector<std::pair<FolderInfo, ULONG>> FoldersWithCounts();
  // Walks the records of `folder` in table order, one at a time, each with its whole notes
  // when `whole_notes`; `on_record` answers false to stop. An entry that cannot be read is
  // passed over: `on_skipped` hears it (its position, and its identifier and cause where the
  // address-book library can tell) and the walk goes on. Returns how many were passed over.
  // Failure when the folder cannot be counted; what a callback throws ends the walk and
  // passes on. Holds one record at a time, whatever the folder's size.
  size_t Records(const FolderInfo& folder, bool whole_notes,
                 const std::function<bool(const RecordInfo&)>& on_record,
                 const std::function<void(const SkippedEntry&)>& on_skipped);
  // The record REF names, read with its whole notes and every date: #N counts in `folder`
  // (read at its position, without any walk); an identifier is read by itself and names the
  // record wherever it is.
  RecordInfo Record(const FolderInfo& folder, const std::string& ref);
  // Reads one record by identifier with its whole notes and every date; Failure when the
  // driver cannot.
  RecordInfo Read(const FolderInfo& folder, const _PB_ENTRY_ID& id);
  // UpdateRecord of `info` writing only `fields` (besides what UpdateRecord always writes:
  // the display name and, with mail client version 5 or later, the category and any
  // ringtones), so that what another program changed meanwhile in any other field stays.
  // The mapping is narrowed for that one call and restored. Returns the driver's answer.
  LONG UpdateFields(const FolderInfo& folder, const RecordInfo& info,
                    const std::vector<int>& fields, const std::string& notes);

  // A Failure for a driver operation that answered `code`, with the likeliest reason;
  // `otherwise` is said when no cause is found (else a general one).
  [[noreturn]] void Fail(const std::string& operation, LONG code, const std::string& what,
                         const std::string& otherwise = "");
  // Why a change failed, as far as the file and the machine tell: the book or its folder
  // read-only, a full disk, no descriptors left. "" when none of them.
  std::string WhyWriteFailed() const;

  // From now on this process's commits to the book are written but synced to the disk only
  // at FlushDeferred (the address-book library's deferred flushes, platform/wab/flush.h), so
  // that many contacts in a row need not wait for the disk one by one. False when the
  // library does not offer it: every commit then stays durable as it returns.
  bool DeferFlushes();
  // Makes every commit so far durable and ends the deferral: "" once they are on disk (and
  // without a deferral), else why they may not be, for a message.
  std::string FlushDeferred();

  // The text of the code page the book keeps (QarnWabGetCodePage) when it differs from this
  // program's, so that a value is checked against both before it is written; null when they
  // are the same or the library cannot tell.
  const codec::BookText* StoredText();
  // The code page the book keeps its text in; none when the library cannot tell.
  std::optional<ULONG> StoredCodePage();
  // The text this program writes into the book: WritableText of its code page, else
  // ActiveBookText().
  const codec::BookText& WriteText();

  // Catalogue row tags, for the date fields.
  bool IsDateField(int field);
  _MAPTABLE* mapping() const { return mapping_; }
  _FIELDLIST* catalogue();

 private:
  // Why reading failed, for a message: the cause found, else what to try.
  std::string WhyReadFailed() const;
  std::string FolderWalkFailed(LONG code);
  // ReadRecord by identifier, with every date; false when the driver cannot read it.
  bool TryRead(const FolderInfo& folder, const _PB_ENTRY_ID& id, RecordInfo* info);
  // ReadRecord leaves out dates before 1752 or after 2035: the date fields it left empty
  // take the dates the book holds, through the library's extension (none without it).
  void KeepAllDates(RecordInfo* info);
  // What the address-book library's check says is wrong with the first entry of `folder`
  // that `match` picks, with the advice; "" when it finds none or has no check.
  std::string DamageOf(const FolderInfo& folder,
                       const std::function<bool(const DamagedEntry&)>& match);
  // The library's `what` of an entry this program's code page cannot read, with what to do.
  std::string CodePageProblem(const std::string& what);

  ChangeLock change_lock_;  // first member, so that it goes last: after CloseBook
  struct ModuleRef {
    HMODULE module = nullptr;
    ~ModuleRef() {
      if (module != nullptr) FreeLibrary(module);
    }
  } wab_library_;  // the registered library, checked and kept loaded until the driver is gone
  std::unique_ptr<qarn::PbDriver> driver_;
  std::string path_;
  bool open_ = false;
  LPQARNWABFLUSH deferred_ = nullptr;  // the library's flush while commits are deferred
  _MAPTABLE* mapping_ = nullptr;
  std::vector<FolderInfo> folders_;
  bool folders_valid_ = false;
  std::optional<std::optional<ULONG>> stored_code_page_;  // asked once
};

// Tells the user on standard error about an entry a walk of `folder` passed over.
void ReportSkipped(const FolderInfo& folder, const SkippedEntry& entry);
// After a walk of `folder` that passed over `skipped` entries (none: nothing is printed), says
// so and what to do; kExitFailure when there were any, else kExitOk.
int SkippedStatus(const FolderInfo& folder, size_t skipped);

// A PATH's folder names in order ('\\' escapes '/' and '\\'); UsageError for an empty one.
std::vector<std::string> SplitFolderPath(const std::string& path);
std::string JoinFolderPath(const std::vector<std::string>& utf8_names);

}  // namespace qarnbook
