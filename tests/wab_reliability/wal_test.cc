// A -wal left beside a book that is not its own (another book's, another file's, this book's
// from another moment, one SQLite would never fold in) is never applied: the open is refused
// with the cause, and the book, the -wal and the -shm keep their bytes. The book's own crash
// leftover is recovered.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness/book_ops.h"
#include "tests/support/harness/wal_file.h"
#include "tests/wab_reliability/rel_util.h"

namespace qarn::rel {
namespace {

std::vector<std::string> Creates(const std::string& prefix, int n) {
  std::vector<std::string> script;
  for (int i = 0; i < n; ++i) script.push_back("create " + prefix + std::to_string(i) + " 6");
  return script;
}

// Runs `script` on the book and kills the helper once every line was acknowledged: what a
// crash leaves, the -wal and -shm beside the book.
bool LeaveWal(const std::string& path, const std::vector<std::string>& script) {
  Helper h(7);
  h.Send("open " + path);
  for (const std::string& line : script) h.Send(line);
  h.Send("sync");
  const bool synced = h.Expect("sync") == "00000000";
  h.Kill();
  h.Wait();
  return synced && access((path + "-wal").c_str(), F_OK) == 0;
}

bool MoveJournals(const std::string& from, const std::string& to) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string src = from + suffix;
    if (access(src.c_str(), F_OK) != 0) continue;
    if (rename(src.c_str(), (to + suffix).c_str()) != 0) return false;
  }
  return true;
}

bool CopyJournals(const std::string& from, const std::string& to) {
  for (const char* suffix : {"-wal", "-shm"})
    if (!CopyFile(from + suffix, to + suffix)) return false;
  return true;
}

// Rewrites a -wal with committed frames through `edit`, its checksums chained again so that
// SQLite takes the edited frames as valid.
bool EditWal(const std::string& path,
             const std::function<void(std::string*, const harness::WalCommitted&)>& edit) {
  std::ifstream in(path, std::ios::binary);
  std::string wal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::optional<harness::WalCommitted> committed = harness::ReadWalCommitted(wal);
  if (!committed || committed->commits == 0) return false;
  edit(&wal, *committed);
  harness::RechainWal(&wal, committed->page_size);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << wal;
  return bool(out.flush());
}

std::string Fingerprints(const std::string& book) {
  return FileHash(book) + " " + FileHash(book + "-wal") + " " + FileHash(book + "-shm");
}

// Entries of the book through the library; -1 when it does not open or read.
long Entries(const std::string& path, HRESULT* open = nullptr) {
  harness::Book book;
  const HRESULT hr = book.Open(path);
  if (open != nullptr) *open = hr;
  if (FAILED(hr)) return -1;
  std::vector<std::vector<BYTE>> ids;
  return SUCCEEDED(book.ListIds(book.pab(), &ids)) ? long(ids.size()) : -1;
}

QARN_WAB_CHECK CheckOf(const std::string& path) {
  QARN_WAB_CHECK c{};
  c.cbSize = sizeof c;
  LPQARNWABCHECKBOOK check = harness::WabCheckEntry();
  if (check == nullptr || check(path.c_str(), 0, 0, nullptr, nullptr, nullptr, &c) != S_OK)
    c.hrOpen = E_FAIL;
  return c;
}

// Another application's SQLite file in WAL mode, and a copy of its -wal taken while it was
// open (committed frames SQLite would apply).
bool ForeignSqliteWal(const std::string& path, const std::string& wal_copy) {
  sqlite3* db = nullptr;
  bool ok =
      sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL; CREATE TABLE notes(id INTEGER PRIMARY KEY, text);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
                   " INSERT INTO notes(text) SELECT printf('note %d of someone else', i) FROM n;",
                   nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = ok && CopyFile(path + "-wal", wal_copy);
  sqlite3_close(db);
  return ok;
}

TEST(LeftoverWal, AnotherBooksOrAnotherMomentsIsNeverApplied) {
  TempDir dir;
  const std::string big = dir / "big.wab", small = dir / "small.wab";
  ASSERT_TRUE(MakeBook(big, Creates("big", 200), nullptr));
  ASSERT_TRUE(MakeBook(small, Creates("small", 20), nullptr));
  const std::string big_crashed = dir / "big-crashed.wab",
                    small_crashed = dir / "small-crashed.wab";
  ASSERT_TRUE(LeaveWal(big_crashed, Creates("bc", 200)));
  ASSERT_TRUE(LeaveWal(small_crashed, Creates("sc", 20)));
  const std::string notes = dir / "notes.db";
  ASSERT_TRUE(ForeignSqliteWal(notes, dir / "notes.wal"));

  struct Case {
    const char* name;
    // Puts the book and a -wal in place at `book`; answers how many entries the book's own
    // file holds.
    std::function<long(const std::string& book)> setup;
    HRESULT hr;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a larger book's -wal beside a smaller book",
       [&](const std::string& book) {
         EXPECT_TRUE(CopyFile(small, book) && CopyJournals(big_crashed, book));
         return 20L;
       },
       MAPI_E_COLLISION, "another book"},
      {"a smaller book's -wal beside a larger book",
       [&](const std::string& book) {
         EXPECT_TRUE(CopyFile(big, book) && CopyJournals(small_crashed, book));
         return 200L;
       },
       MAPI_E_COLLISION, "another book"},
      {"another application's -wal",
       [&](const std::string& book) {
         EXPECT_TRUE(CopyFile(small, book) && CopyFile(dir / "notes.wal", book + "-wal"));
         return 20L;
       },
       MAPI_E_COLLISION, "another book or file"},
      {"this book's -wal of a later state beside a restored backup",
       [&](const std::string& book) {
         EXPECT_TRUE(MakeBook(book, Creates("b", 10), nullptr));
         EXPECT_TRUE(CopyFile(book, book + ".backup"));
         EXPECT_TRUE(MakeBook(book, Creates("later", 10), nullptr));
         EXPECT_TRUE(LeaveWal(book, Creates("crashed", 5)));
         EXPECT_TRUE(CopyFile(book + ".backup", book));
         return 10L;
       },
       MAPI_E_COLLISION, "later state"},
      {"this book's -wal of an earlier state beside a newer file",
       [&](const std::string& book) {
         EXPECT_TRUE(MakeBook(book, Creates("b", 10), nullptr));
         EXPECT_TRUE(LeaveWal(book, Creates("crashed", 5)));
         EXPECT_TRUE(MoveJournals(book, book + ".old"));
         EXPECT_TRUE(CopyFile(book + ".old-wal", book + "-wal"));  // recovered, then closed
         EXPECT_TRUE(MakeBook(book, Creates("later", 10), nullptr));
         EXPECT_TRUE(MoveJournals(book + ".old", book));
         return 25L;
       },
       MAPI_E_COLLISION, "older than the book"},
      {"this book's own leftover, its last commit making the book larger than the file and "
       "the -wal could (SQLite reads it but never folds it in, so it stayed and grew)",
       [&](const std::string& book) {
         EXPECT_TRUE(MakeBook(book, Creates("b", 10), nullptr));
         EXPECT_TRUE(LeaveWal(book, Creates("crashed", 5)));
         EXPECT_TRUE(EditWal(book + "-wal", [](std::string* wal, const harness::WalCommitted& c) {
           harness::PutWalBe32(wal, c.frames.back() + 4, 1u << 20);  // pages after that commit
         }));
         return 10L;
       },
       MAPI_E_COLLISION, "is damaged"},
      {"this book's own -wal, already in the file",
       [&](const std::string& book) {
         EXPECT_TRUE(MakeBook(book, Creates("b", 10), nullptr));
         EXPECT_TRUE(LeaveWal(book, Creates("crashed", 5)));
         EXPECT_TRUE(CopyJournals(book, book + ".copy"));
         EXPECT_TRUE(MakeBook(book, {}, nullptr));  // recovers it into the file
         EXPECT_TRUE(MoveJournals(book + ".copy", book));
         return 15L;
       },
       S_OK, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string book = dir / ("case" + std::to_string(n++) + ".wab");
    const long own = c.setup(book);
    if (HasFailure()) return;
    const std::string before = Fingerprints(book);
    const QARN_WAB_CHECK check = CheckOf(book);
    std::printf("[ case ] %s: %08X %s\n", c.name, unsigned(check.hrOpen), check.szOpenDetail);
    EXPECT_EQ(check.hrOpen, c.hr) << check.szOpenDetail;
    EXPECT_NE(std::string(check.szOpenDetail).find(c.says), std::string::npos)
        << check.szOpenDetail;
    EXPECT_EQ(Fingerprints(book), before) << "the check changed the book, its -wal or -shm";
    HRESULT opened = S_OK;
    const long entries = Entries(book, &opened);
    EXPECT_EQ(opened, c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(entries, own);
      continue;
    }
    EXPECT_EQ(Fingerprints(book), before) << "a refused open changed the book, its -wal or -shm";
    ASSERT_TRUE(MoveJournals(book, book + ".aside"));
    EXPECT_EQ(Entries(book), own) << "the book's own content, once the -wal is moved away";
    EXPECT_EQ(Integrity(book), "ok");
  }
}

TEST(LeftoverWal, TheBooksOwnCrashLeftoverIsRecovered) {
  TempDir dir;
  const std::string book = dir / "book.wab";
  ASSERT_TRUE(MakeBook(book, Creates("before", 10), nullptr));
  // Named properties made and entries deleted as well: every kind of commit stamps the log.
  std::vector<std::string> script = Creates("crashed", 30);
  script.insert(script.end(), {"named n1", "delete crashed3", "create l1 8", "madd l1 crashed4"});
  ASSERT_TRUE(LeaveWal(book, script));
  const std::string before = Fingerprints(book);
  const QARN_WAB_CHECK check = CheckOf(book);
  EXPECT_EQ(check.hrOpen, S_OK) << check.szOpenDetail;
  EXPECT_EQ(Fingerprints(book), before) << "the check changed the book, its -wal or -shm";
  EXPECT_EQ(Entries(book), 10 + 30 - 1 + 1) << "every acknowledged change, recovered";
  EXPECT_EQ(Integrity(book), "ok");
}

}  // namespace
}  // namespace qarn::rel
