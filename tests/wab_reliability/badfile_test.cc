// Hostile and odd files: bad, foreign and newer books, single-byte flips, read-only books and
// odd path names, all through the library API.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/harness/book_ops.h"
#include "tests/support/host/file_flags.h"
#include "tests/wab_reliability/rel_util.h"

namespace qarn::rel {
namespace {

using qarn::test::SetImmutable;

std::string Status(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
  return buf;
}

std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteAll(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool RawExec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}
long RawPragma(const std::string& path, const char* pragma) {
  sqlite3* db = nullptr;
  long v = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, (std::string("PRAGMA ") + pragma).c_str(), -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return v;
}

// Opens a book and reads everything it holds; the status of WABOpen and of the reading.
struct OpenResult {
  HRESULT open = S_OK;
  HRESULT read = S_OK;
  size_t entries = 0;
};
OpenResult OpenAndReadAll(const std::string& path) {
  OpenResult r;
  harness::Book book;
  r.open = book.Open(path);
  if (FAILED(r.open)) return r;
  harness::Snapshot s = harness::Scan(book, {"n0"});
  r.read = s.hr;
  r.entries = s.entries.size();
  return r;
}

const std::vector<std::string> kSmallBook = {"create u1 6", "create u2 6", "create l1 8",
                                             "madd l1 u1", "named n0"};

TEST(BadFiles, RefusedUnchangedWithoutCrash) {
  TempDir dir;
  const std::string good = dir / "good.wab";
  ASSERT_TRUE(MakeBook(good, kSmallBook, nullptr));
  const std::vector<char> bytes = ReadAll(good);
  ASSERT_GT(bytes.size(), 1024u);
  std::mt19937_64 rng(5);
  auto prefix = [&](size_t n) { return std::vector<char>(bytes.begin(), bytes.begin() + n); };
  std::vector<char> random(8192);
  for (char& c : random) c = static_cast<char>(rng());
  const std::string text_s = "BEGIN:VCARD\nVERSION:3.0\nFN:Not a book\nEND:VCARD\n";
  const std::vector<char> text(text_s.begin(), text_s.end());

  struct Case {
    std::string name;
    std::vector<char> bytes;
  };
  std::vector<Case> cases = {
      {"0 bytes", {}},
      {"1 byte", prefix(1)},
      {"50 bytes", prefix(50)},
      {"99 bytes", prefix(99)},
      {"header only (100 bytes)", prefix(100)},
      {"first page only", prefix(static_cast<size_t>(RawPragma(good, "page_size")))},
      {"truncated at half", prefix(bytes.size() / 2)},
      {"truncated at size-1", prefix(bytes.size() - 1)},
      {"random bytes", random},
      {"text", text}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "bad.wab";
    RemoveBook(path);
    WriteAll(path, c.bytes);
    const std::string before = FileHash(path);
    OpenResult r = OpenAndReadAll(path);
    EXPECT_TRUE(FAILED(r.open)) << "opened with " << r.entries << " entries";
    EXPECT_EQ(FileHash(path), before) << "the file was changed";
    std::printf("[ case ] %-26s WABOpen %s\n", c.name.c_str(), Status(r.open).c_str());
  }

  // SQLite files that are no books of ours: another application's, and a newer book.
  {
    SCOPED_TRACE("another application's SQLite file");
    const std::string path = dir / "foreign.wab";
    ASSERT_TRUE(RawExec(path, "CREATE TABLE notes(x); INSERT INTO notes VALUES('keep me');"));
    const std::string before = FileHash(path);
    OpenResult r = OpenAndReadAll(path);
    EXPECT_TRUE(FAILED(r.open));
    EXPECT_EQ(FileHash(path), before) << "a foreign file was changed (converted to WAL?)";
    std::printf("[ case ] %-26s WABOpen %s\n", "foreign SQLite file", Status(r.open).c_str());
  }
  {
    SCOPED_TRACE("newer book");
    const std::string path = dir / "newer.wab";
    ASSERT_TRUE(CopyFile(good, path));
    const long version = RawPragma(path, "user_version");
    ASSERT_TRUE(RawExec(path, ("PRAGMA user_version=" + std::to_string(version + 1)).c_str()));
    RawExec(path, "PRAGMA wal_checkpoint(TRUNCATE)");
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
    const std::string before = FileHash(path);
    OpenResult r = OpenAndReadAll(path);
    EXPECT_TRUE(FAILED(r.open)) << "a book of version " << version + 1 << " opened";
    EXPECT_EQ(FileHash(path), before);
    std::printf("[ case ] %-26s WABOpen %s\n", "newer user_version", Status(r.open).c_str());
  }
  {
    SCOPED_TRACE("a directory");
    const std::string path = dir / "folder.wab";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    OpenResult r = OpenAndReadAll(path);
    EXPECT_TRUE(FAILED(r.open));
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  {
    // A -wal left by another book: no crash, and a clear answer or a readable book.
    SCOPED_TRACE("leftover -wal of another book");
    const std::string other = dir / "other.wab";
    {
      Helper h(9);
      h.Send("open " + other);
      for (int i = 0; i < 5; ++i) h.Send("create w" + std::to_string(i) + " 6");
      h.Send("sync");
      ASSERT_NE(h.Expect("sync"), "no answer");
      h.Kill();
      h.Wait();
    }
    const std::string path = dir / "victim.wab";
    ASSERT_TRUE(CopyFile(good, path));
    ASSERT_TRUE(CopyFile(other + "-wal", path + "-wal"));
    OpenResult r = OpenAndReadAll(path);
    std::printf("[ case ] %-26s WABOpen %s, read %s, %zu entries\n", "leftover -wal",
                Status(r.open).c_str(), Status(r.read).c_str(), r.entries);
  }
}

// Single-byte changes of a small book at sampled offsets (every offset under QARN_SOAK):
// WABOpen refuses or opens, reading everything answers values or errors, nothing crashes and
// the file keeps its bytes.
TEST(BadFiles, SingleByteFlips) {
  const uint64_t seed = TestSeed("SingleByteFlips");
  TempDir dir;
  const std::string good = dir / "good.wab";
  std::vector<std::string> script = kSmallBook;
  if (Soak()) script.push_back("mix big 400");  // about 100 pages
  ASSERT_TRUE(MakeBook(good, script, nullptr));
  const std::vector<char> bytes = ReadAll(good);
  std::mt19937_64 rng(seed);
  std::vector<size_t> offsets;
  const long samples = EnvLong("QARN_FLIP_SAMPLES", kSanitized ? 500 : 2000);
  if (Soak() || samples >= static_cast<long>(bytes.size())) {
    for (size_t i = 0; i < bytes.size(); ++i) offsets.push_back(i);
  } else {
    for (size_t i = 0; i < 100; ++i) offsets.push_back(i);  // the header, always
    while (static_cast<long>(offsets.size()) < samples) offsets.push_back(rng() % bytes.size());
  }
  long refused = 0, opened = 0, read_errors = 0, changed = 0;
  std::vector<std::string> changed_at;
  const std::string path = dir / "flip.wab";
  for (size_t off : offsets) {
    std::vector<char> b = bytes;
    b[off] = static_cast<char>(b[off] ^ static_cast<char>(1 + rng() % 255));
    RemoveBook(path);
    WriteAll(path, b);
    const std::string before = FileHash(path);
    OpenResult r = OpenAndReadAll(path);
    if (FAILED(r.open)) ++refused;
    else ++opened;
    if (SUCCEEDED(r.open) && FAILED(r.read)) ++read_errors;
    if (FileHash(path) != before) {
      ++changed;
      if (changed_at.size() < 10) changed_at.push_back(std::to_string(off));
    }
  }
  std::printf("[ figures ] SingleByteFlips: book of %zu bytes, %zu flips: refused %ld, opened "
              "%ld (of which reading failed %ld), file changed %ld\n", bytes.size(),
              offsets.size(), refused, opened, read_errors, changed);
  EXPECT_EQ(changed, 0) << "flipped books were written to, e.g. at offsets "
                        << Join(changed_at);
}

// Every change of a read-only book answers MAPI_E_NO_ACCESS; `h` has the book open.
void ExpectNoChanges(Helper& h) {
  for (const char* change : {"create newkey", "modify u1", "deleteprop u1", "delete u2",
                             "named brand-new-name"}) {
    h.Send(std::string("try ") + change);
    EXPECT_EQ(h.Expect("try"), "80070005") << change;
  }
}

TEST(ReadOnlyBooks, ImmutableFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for chattr +i";
  TempDir dir;
  const std::string book = dir / "ro.wab";
  ASSERT_TRUE(MakeBook(book, kSmallBook, nullptr));
  if (!SetImmutable(book, true)) GTEST_SKIP() << "this file system has no immutable flag";
  struct Mutable {  // on every way out, or the folder cannot be removed
    std::string path;
    ~Mutable() { SetImmutable(path, false); }
  } guard{book};
  const std::string before = FileHash(book);
  {
    Helper h(1);
    h.Send("open " + book);
    EXPECT_EQ(h.Expect("open"), "00000000");
    ExpectNoChanges(h);
    h.Send("quit");
    h.Wait();
  }
  SetImmutable(book, false);
  EXPECT_EQ(FileHash(book), before);
}

// As uid 65534 (setpriv): a 0444 book opens read-only, in a writable folder and in a 0555
// folder without -wal/-shm (as an immutable file: SQLite could make neither there); the check
// says so. A 0600 book of another user is refused as one without permission.
TEST(ReadOnlyBooks, ReadOnlyFileAsOtherUser) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv";
  for (int locked_folder = 0; locked_folder <= 1; ++locked_folder) {
    SCOPED_TRACE(locked_folder ? "0555 folder" : "writable folder");
    TempDir dir;
    const std::string folder = dir / "books";
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string book = folder + "/ro.wab";
    ASSERT_TRUE(MakeBook(book, kSmallBook, nullptr));
    ASSERT_EQ(chmod(book.c_str(), 0444), 0);
    ASSERT_EQ(chmod(folder.c_str(), locked_folder ? 0555 : 0777), 0);
    const std::string before = FileHash(book);
    Helper h(1, {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    h.Send("open " + book);
    const std::string opened = h.Expect("open");
    if (opened == "no answer") {
      const int status = h.Wait();
      ASSERT_TRUE(WIFEXITED(status)) << "the helper died as uid 65534: " << status;
      GTEST_SKIP() << "uid 65534 cannot run the helper from this build folder (status "
                   << WEXITSTATUS(status) << ")";
    }
    EXPECT_EQ(opened, "00000000");
    if (opened == "00000000") ExpectNoChanges(h);
    h.Send("check " + book);
    const std::string checked = h.Expect("check");
    EXPECT_EQ(checked.substr(0, 12), "00000000 1 3")
        << "opens, read-only, its 3 entries: " << checked;
    h.Send("quit");
    h.CloseInput();
    const int status = h.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    chmod(folder.c_str(), 0777);
    EXPECT_EQ(FileHash(book), before);
  }
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string mine = dir / "mine.wab";
  ASSERT_TRUE(MakeBook(mine, kSmallBook, nullptr));
  ASSERT_EQ(chmod(mine.c_str(), 0600), 0);
  Helper h(1, {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  h.Send("open " + mine);
  EXPECT_EQ(h.Expect("open"), "80070005");
  h.Send("check " + mine);
  const std::string checked = h.Expect("check");
  EXPECT_EQ(checked.substr(0, 9), "80070005 ") << checked;
  EXPECT_NE(checked.find("no permission"), std::string::npos) << checked;
  h.Send("quit");
  h.CloseInput();
  h.Wait();
}

// Adds `n` contacts with a 3,000-byte comment each, and closes the book.
void Fill(const std::string& path, int n) {
  harness::Book b;
  ASSERT_EQ(b.Open(path), S_OK);
  const std::string comment(3000, 'c');
  for (int i = 0; i < n; ++i) {
    LPMAPIPROP entry = nullptr;
    ASSERT_EQ(b.pab()->CreateEntry(0, nullptr, 0, &entry), S_OK);
    const std::string name = "filler " + std::to_string(i);
    SPropValue v[2]{};
    v[0].ulPropTag = PR_DISPLAY_NAME_A;
    v[0].Value.lpszA = const_cast<LPSTR>(name.c_str());
    v[1].ulPropTag = PR_COMMENT_A;
    v[1].Value.lpszA = const_cast<LPSTR>(comment.c_str());
    HRESULT hr = entry->SetProps(2, v, nullptr);
    if (SUCCEEDED(hr)) hr = entry->SaveChanges(0);
    entry->Release();
    ASSERT_EQ(hr, S_OK);
  }
}

// A reader that may not write the book's folder reads it as an immutable file, which SQLite
// trusts not to change. The owner wrote meanwhile and closed the book, copying its -wal into
// the file under that reader: the reader's next reads of the book it still had open failed the
// integrity check of a healthy book.
TEST(ReadOnlyBooks, OwnersCheckpointUnderAReaderThatMayNotWriteBrokeItsReads) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string book = dir / "shared.wab";
  // Larger than SQLite's page cache, so that the reader reads pages from the file again.
  Fill(book, 800);
  ASSERT_EQ(chmod(book.c_str(), 0644), 0);
  Helper reader(1, {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  reader.Send("open " + book);
  const std::string opened = reader.Expect("open");
  if (opened == "no answer") {
    reader.Wait();
    GTEST_SKIP() << "uid 65534 cannot run the helper from this build folder";
  }
  ASSERT_EQ(opened, "00000000");
  const std::string read_only_as_opened = "00000000 1 800 0 1|";
  reader.Send("check " + book);
  EXPECT_EQ(reader.Expect("check"), read_only_as_opened);

  Fill(book, 800);
  reader.Send("check " + book);
  EXPECT_EQ(reader.Expect("check"), read_only_as_opened)
      << "the reader's book, as it was when opened, through the owner's close";
  reader.Send("quit");
  reader.CloseInput();
  EXPECT_EQ(reader.Wait(), 0);

  harness::Book owner;
  ASSERT_EQ(owner.Open(book), S_OK);
  std::vector<std::vector<BYTE>> ids;
  ASSERT_EQ(owner.ListIds(owner.pab(), &ids), S_OK);
  EXPECT_EQ(ids.size(), 1600u) << "the owner's contacts are the book's";
}

// Objects opened without MAPI_MODIFY are read-only, whatever the file allows.
TEST(ReadOnlyBooks, ObjectsOpenedWithoutModify) {
  TempDir dir;
  const std::string book = dir / "rw.wab";
  ASSERT_TRUE(MakeBook(book, kSmallBook, nullptr));
  const std::string before = FileHash(book);
  harness::Book b;
  ASSERT_EQ(b.Open(book), S_OK);
  harness::Snapshot s = harness::Scan(b, {});
  ASSERT_EQ(s.hr, S_OK);
  IABContainer* entry = nullptr;
  ASSERT_EQ(b.OpenEntry(s.entries["u1"].eid, 0, &entry), S_OK);
  SPropValue v{};
  v.ulPropTag = PR_COMMENT_A;
  v.Value.lpszA = const_cast<LPSTR>("changed");
  HRESULT hr = entry->SetProps(1, &v, nullptr);
  if (SUCCEEDED(hr)) hr = entry->SaveChanges(0);
  EXPECT_EQ(hr, MAPI_E_NO_ACCESS);
  SizedSPropTagArray<1> tags = {1, {PR_DISPLAY_NAME_A}};
  hr = entry->DeleteProps(tags.get(), nullptr);
  if (SUCCEEDED(hr)) hr = entry->SaveChanges(0);
  EXPECT_EQ(hr, MAPI_E_NO_ACCESS);
  entry->Release();
  // The book container itself, opened without MAPI_MODIFY.
  ULONG cb = 0;
  LPENTRYID pab_id = nullptr;
  ASSERT_EQ(b.ab()->GetPAB(&cb, &pab_id), S_OK);
  ULONG type = 0;
  LPUNKNOWN unk = nullptr;
  ASSERT_EQ(b.ab()->OpenEntry(cb, pab_id, nullptr, 0, &type, &unk), S_OK);
  b.Free(pab_id);
  IABContainer* pab = static_cast<IABContainer*>(unk);
  LPMAPIPROP created = nullptr;
  hr = pab->CreateEntry(0, nullptr, 0, &created);
  if (SUCCEEDED(hr)) {
    hr = created->SetProps(1, &v, nullptr);
    if (SUCCEEDED(hr)) hr = created->SaveChanges(0);
    created->Release();
  }
  EXPECT_EQ(hr, MAPI_E_NO_ACCESS);
  std::vector<BYTE> eid = s.entries["u2"].eid;
  SBinary bin{static_cast<ULONG>(eid.size()), eid.data()};
  ENTRYLIST list{1, &bin};
  EXPECT_EQ(pab->DeleteEntries(&list, 0), MAPI_E_NO_ACCESS);
  pab->Release();
  b.Close();
  harness::Book again;
  ASSERT_EQ(again.Open(book), S_OK);
  harness::Snapshot after = harness::Scan(again, {});
  EXPECT_EQ(after.entries.size(), s.entries.size());
  EXPECT_EQ(after.entries["u1"].hash, s.entries["u1"].hash);
}

std::set<std::string> FolderNames(const std::string& path) {
  std::set<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

// Odd names reach the file system as exactly that literal name, relative to the current
// folder; nothing is read as a URI, an option, a command or an in-memory database.
TEST(OddPaths, LiteralNamesOnly) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::vector<std::string> names = {
      "with space.wab", "quote'.wab", "dq\".wab", "semi;colon.wab", "back`tick.wab",
      "$(touch pwned).wab", "new\nline.wab", "-leading.wab", "file:x.wab", "y.wab?mode=ro",
      "hash#frag.wab", "pct%41.wab", ":memory:", "\xff.wab",
      std::string(247, 'n') + ".wab"};  // 251 bytes: the longest whose -wal still fits
  for (const std::string& name : names) {
    SCOPED_TRACE("name: " + name);
    const std::set<std::string> before = FolderNames(".");
    {
      harness::Book b;
      ASSERT_EQ(b.Open(name), S_OK);
      LPMAPIPROP obj = nullptr;
      ASSERT_EQ(b.pab()->CreateEntry(0, nullptr, 0, &obj), S_OK);
      SPropValue v{};
      v.ulPropTag = harness::kKeyTag;
      v.Value.lpszA = const_cast<LPSTR>("odd");
      EXPECT_EQ(obj->SetProps(1, &v, nullptr), S_OK);
      EXPECT_EQ(obj->SaveChanges(0), S_OK);
      obj->Release();
    }
    struct stat st{};
    EXPECT_EQ(lstat(name.c_str(), &st), 0) << "no file of that literal name";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    for (const std::string& n : FolderNames(".")) {
      if (before.count(n)) continue;
      EXPECT_TRUE(n == name || n == name + "-wal" || n == name + "-shm") << "new file: " << n;
    }
    {
      harness::Book b;
      ASSERT_EQ(b.Open(name), S_OK);
      harness::Snapshot s = harness::Scan(b, {});
      EXPECT_EQ(s.entries.count("odd"), 1u) << "reopened another book";
    }
    RemoveBook(name);
  }
  EXPECT_NE(access("pwned", F_OK), 0) << "a name ran a command";
  {
    // 255 bytes: the book itself could exist, its -wal could not; refused, nothing made.
    const std::set<std::string> before = FolderNames(".");
    harness::Book b;
    const std::string name = std::string(251, 'n') + ".wab";
    const HRESULT hr = b.Open(name);
    if (SUCCEEDED(hr)) {
      b.Close();
      struct stat st{};
      EXPECT_EQ(lstat(name.c_str(), &st), 0);
      RemoveBook(name);
    } else {
      EXPECT_EQ(FolderNames("."), before) << "a refused name left files behind";
    }
  }
  {
    harness::Book b;
    EXPECT_TRUE(FAILED(b.Open(""))) << "an empty name opened something";
  }
  {
    // Through a symbolic link: the target is the book, and only it gains -wal/-shm.
    ASSERT_TRUE(MakeBook(dir / "target.wab", {"create t1 6"}, nullptr));
    ASSERT_EQ(symlink("target.wab", "link.wab"), 0);
    const std::set<std::string> before = FolderNames(".");
    {
      harness::Book b;
      ASSERT_EQ(b.Open("link.wab"), S_OK);
      harness::Snapshot s = harness::Scan(b, {});
      EXPECT_EQ(s.entries.count("t1"), 1u);
    }
    for (const std::string& n : FolderNames(".")) {
      if (before.count(n)) continue;
      EXPECT_TRUE(n == "target.wab-wal" || n == "target.wab-shm") << "new file: " << n;
    }
    struct stat st{};
    ASSERT_EQ(lstat("link.wab", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  }
  {
    ASSERT_EQ(mkdir("folder.wab", 0700), 0);
    harness::Book b;
    EXPECT_TRUE(FAILED(b.Open("folder.wab")));
  }
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
}  // namespace qarn::rel
