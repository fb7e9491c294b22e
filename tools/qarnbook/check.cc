// check: every entry of the book that cannot be read, and whether the file's integrity holds,
// from the address-book library's own check; through the driver where the library has none.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "tools/qarnbook/book.h"
#include "tools/qarnbook/causes.h"
#include "tools/qarnbook/cli.h"
#include "tools/qarnbook/commands.h"
#include "tools/qarnbook/output.h"
#include "tools/qarnbook/text_and_ids.h"
#include "tools/qarnbook/wab_check.h"

namespace qarnbook {

namespace {

// Without the library's check: every contact read through the driver, one at a time.
int CheckThroughDriver(Context& ctx) {
  Book book(ctx);
  const FolderInfo root = book.Folder("");
  // The two counts don't overlap: the first callback counts contacts that were read, while Records
  // returns the number it passed over. The total printed at the end is therefore their sum, so 9
  // read and 1 skipped give "10 contact(s), 1 damaged".
  size_t read = 0;
  const size_t skipped = book.Records(
      root, /*whole_notes=*/false, [&](const RecordInfo&) { return ++read, true; },
      [&](const SkippedEntry& e) {
        // Only the position is at hand here, so the line says the identifier is unknown. One is
        // added for display: position 0 prints as contact #1.
        std::printf("damaged: contact #%lu (identifier unknown): %s\n",
                    static_cast<unsigned long>(e.position) + 1, Printable(e.what).c_str());
      });
  std::printf("%s: %zu contact(s), %zu damaged; integrity not checked (the registered "
              "address-book library cannot check books)\n",
              Printable(book.path()).c_str(), read + skipped, skipped);
  if (skipped == 0) return kExitOk;
  std::printf("%s\n", LeaveDamageBehindAdvice().c_str());
  return kExitFailure;
}

}  // namespace

// Settles the book name, the registration and the file type before the library is asked, so that
// each of these gets its own message. Problems up to there are thrown; later findings are printed
// and decide the exit code.
int CmdCheck(Context& ctx, const Args&) {
  const std::string& path = ctx.book;
  if (path.empty()) throw UsageError("no book named: give --book FILE or set QARN_BOOK");
  if (std::string p = RegistrationProblem(ctx.registry); !p.empty()) throw Failure(p);
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    throw Failure("the book " + path + " does not exist: name the book to check with --book");
  }
  if (S_ISDIR(st.st_mode)) throw Failure("the book " + path + " is a folder: name a book file");

  // Counted in the callback, apart from the library's own total in check.damaged; the verdict at
  // the end looks at both.
  size_t damaged = 0;
  size_t unreadable = 0;  // sound, but not under this program's code page
  const BookCheck check = CheckBook(
      path, QARN_WAB_CHECK_ENTRIES | QARN_WAB_CHECK_INTEGRITY | QARN_WAB_CHECK_CODE_PAGE, {},
      [&](const DamagedEntry& e) {
        // Text that this program's code page cannot hold is not damage. Such an entry is listed
        // and counted apart, and on its own it does not make the command fail.
        if (e.status == MAPI_E_UNKNOWN_CPID) {
          ++unreadable;
          std::printf("not under this code page: %s #%lu (identifier %s): %s\n",
                      e.is_list ? "list" : "contact", static_cast<unsigned long>(e.position) + 1,
                      e.id.cb != 0 ? HexId(e.id).c_str() : "unknown", Printable(e.what).c_str());
          return true;
        }
        ++damaged;
        std::printf("damaged: %s #%lu (identifier %s): %s (status %s)\n",
                    e.is_list ? "list" : "contact", static_cast<unsigned long>(e.position) + 1,
                    e.id.cb != 0 ? HexId(e.id).c_str() : "unknown",
                    Printable(e.what).c_str(), StatusText(e.status).c_str());
        return true;
      });
  // Tested before the other results, because without the library's check they say nothing about
  // the book.
  if (!check.available) return CheckThroughDriver(ctx);
  if (check.open_status != S_OK) {
    std::printf("%s does not open: %s (status %s)\n", Printable(path).c_str(),
                Printable(check.open_detail.empty() ? "the address-book library refuses it"
                                                    : check.open_detail)
                    .c_str(),
                StatusText(check.open_status).c_str());
    // The advice for a damaged book is printed for this status alone; a book refused for another
    // reason may be sound.
    if (check.open_status == MAPI_E_CORRUPT_DATA) std::printf("%s\n", UnopenableBookAdvice().c_str());
    return kExitFailure;
  }
  std::string integrity = "integrity not checked";
  if (check.integrity_checked) {
    integrity = check.integrity_ok ? "integrity ok" : "integrity damaged: " + check.integrity;
  }
  // The entries set apart as unreadable are taken out of the library's total: 5 reported with 2
  // unreadable leaves 3 damaged. The min keeps the unsigned subtraction from wrapping, so 1
  // reported with 2 unreadable gives 0.
  const ULONG damaged_entries = check.damaged - std::min<ULONG>(check.damaged, ULONG(unreadable));
  std::printf("%s%s: %lu entr%s read, %lu damaged; %s\n", Printable(path).c_str(),
              check.read_only ? " (read-only)" : "", static_cast<unsigned long>(check.entries),
              check.entries == 1 ? "y" : "ies", static_cast<unsigned long>(damaged_entries),
              Printable(integrity).c_str());
  if (unreadable > 0) {
    if (const std::optional<ULONG> code_page = StoredCodePage(path)) {
      std::printf("%zu entr%s hold%s text this program's code page cannot: %s\n", unreadable,
                  unreadable == 1 ? "y" : "ies", unreadable == 1 ? "s" : "",
                  CodePageAdvice(*code_page).c_str());
    }
  }
  // An integrity check that did not run does not count against the book; one that ran and failed
  // does, even if every entry was read.
  const bool healthy =
      damaged_entries == 0 && damaged == 0 && (!check.integrity_checked || check.integrity_ok);
  if (healthy) return kExitOk;
  std::printf("%s\n", LeaveDamageBehindAdvice().c_str());
  return kExitFailure;
}

}  // namespace qarnbook
