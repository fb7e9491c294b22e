// Book files: bad, foreign and newer files refused unchanged, read-only books, the open-book
// lock, the -wal/-shm refusal, the busy status, names.

#include <fcntl.h>
#include <sqlite3.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/common/book_lock.h"
#include "tests/support/host/file_flags.h"
#include "tests/wab/wab_fixture.h"

namespace qarn::wab_test {
namespace {


class WabFiles : public ::testing::Test {
 protected:
  // A real book with one entry, closed.
  std::string MakeBook(const std::string& name) {
    const std::string path = dir_.File(name);
    OpenBook ob(path);
    EXPECT_EQ(ob.hr, S_OK);
    MakeEntry(ob, "Someone");
    return path;
  }
  TempDir dir_;
};

TEST_F(WabFiles, BadFilesAreRefusedUnchanged) {
  const std::string good = ReadAll(MakeBook("good.wab"));
  ASSERT_GT(good.size(), 4096u);
  std::string random(8192, '\0');
  std::mt19937 rng(99);
  for (char& c : random) c = char(rng());
  std::string newer = good;
  newer[63] = 3;  // user_version 3, past this library's 2
  std::string foreign_path = dir_.File("foreign.wab");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign_path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA application_id=1234; CREATE TABLE t(x); INSERT INTO t VALUES(1)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  std::string ours_empty_path = dir_.File("ours_no_tables.wab");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(ours_empty_path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA application_id=1364672834; PRAGMA user_version=1; CREATE TABLE t(x)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  struct Case { const char* name; std::string path; std::string bytes; HRESULT hr; };
  std::vector<Case> cases = {
      {"empty file", dir_.File("empty.wab"), "", MAPI_E_CORRUPT_DATA},
      {"random bytes", dir_.File("random.wab"), random, MAPI_E_CORRUPT_DATA},
      {"text", dir_.File("text.wab"), std::string(3000, 'a') + "\nhello\n", MAPI_E_CORRUPT_DATA},
      {"header only", dir_.File("header.wab"), good.substr(0, 100), MAPI_E_CORRUPT_DATA},
      {"truncated", dir_.File("trunc.wab"), good.substr(0, good.size() / 2), MAPI_E_CORRUPT_DATA},
      {"one byte short", dir_.File("short.wab"), good.substr(0, good.size() - 1),
       MAPI_E_CORRUPT_DATA},
      {"newer book", dir_.File("newer.wab"), newer, MAPI_E_VERSION},
      {"foreign sqlite", foreign_path, "", MAPI_E_CORRUPT_DATA},
      {"our id, no tables", ours_empty_path, "", MAPI_E_CORRUPT_DATA},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.bytes.empty() || std::string(c.name) == "empty file") WriteAll(c.path, c.bytes);
    const std::string before = ReadAll(c.path);
    IAddrBook* book = reinterpret_cast<IAddrBook*>(1);
    IWABObject* wab = reinterpret_cast<IWABObject*>(1);
    EXPECT_EQ(Open(c.path, &book, &wab), c.hr);
    EXPECT_EQ(book, nullptr);
    EXPECT_EQ(wab, nullptr);
    EXPECT_EQ(ReadAll(c.path), before) << "the file changed";
    EXPECT_FALSE(IsBookLocked(c.path.c_str()));
  }
  IAddrBook* book = nullptr;
  IWABObject* wab = nullptr;
  EXPECT_EQ(Open(dir_.path(), &book, &wab), MAPI_E_INVALID_PARAMETER) << "a directory";
  EXPECT_EQ(Open(dir_.File("no/such/dir/x.wab"), &book, &wab), MAPI_E_NOT_FOUND);
}

TEST_F(WabFiles, NewBookRefusedWhileAJournalOfThatNameExists) {
  for (const char* suffix : {"-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    const std::string path = dir_.File(std::string("j") + suffix + ".wab");
    WriteAll(path + suffix, "leftover");
    IAddrBook* book = nullptr;
    IWABObject* wab = nullptr;
    EXPECT_EQ(Open(path, &book, &wab), MAPI_E_COLLISION);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(ReadAll(path + suffix), "leftover");
  }
}

TEST_F(WabFiles, ANameWhoseJournalCannotExistIsRefusedMakingNothing) {
  const std::string name = dir_.File(std::string(251, 'n') + ".wab");  // 255 bytes, -wal 259
  IAddrBook* book = nullptr;
  IWABObject* wab = nullptr;
  EXPECT_EQ(Open(name, &book, &wab), MAPI_E_INVALID_PARAMETER);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  const std::string longest = dir_.File(std::string(247, 'n') + ".wab");
  OpenBook ob(longest);
  EXPECT_EQ(ob.hr, S_OK);
}

TEST_F(WabFiles, OpenBookIsLockedUntilItsLastObjectGoes) {
  const std::string path = MakeBook("lock.wab");
  EXPECT_FALSE(IsBookLocked(path.c_str()));
  {
    OpenBook ob(path);
    ASSERT_EQ(ob.hr, S_OK);
    EXPECT_TRUE(IsBookLocked(path.c_str()));
    OpenBook second(path);  // the same file again in this process shares the book
    ASSERT_EQ(second.hr, S_OK);
    const std::string id = MakeEntry(second, "Via second");
    IABContainer* e = ob.OpenId(id);
    ASSERT_NE(e, nullptr);
    e->Release();
    second.Close();
    EXPECT_TRUE(IsBookLocked(path.c_str()));
  }
  EXPECT_FALSE(IsBookLocked(path.c_str()));
}

TEST_F(WabFiles, RelativeAndOddNamesOpenExactlyThatFile) {
  const std::string odd[] = {"with space.wab", "quote'\".wab", "file:x.wab", "q?mode=ro.wab",
                             "hash#%41.wab", ":memory:", "-dash.wab"};
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  for (const std::string& name : odd) {
    SCOPED_TRACE(name);
    {
      OpenBook ob(name);
      ASSERT_EQ(ob.hr, S_OK);
      MakeEntry(ob, "x");
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_.File(name)));
    OpenBook ob(dir_.File(name));
    ASSERT_EQ(ob.hr, S_OK);
    IABContainer* pab = ob.Pab();
    EXPECT_EQ(TableIds(pab, ob.wab).size(), 1u);
    pab->Release();
  }
  ASSERT_EQ(chdir(cwd), 0);
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, std::size(odd)) << "no other file was made";
}

TEST_F(WabFiles, ObjectsOpenedWithoutModifyChangeNothing) {
  const std::string path = MakeBook("ro.wab");
  OpenBook ob(path);
  const std::string id = MakeEntry(ob, "Keep");
  const std::string before = ReadAll(path);
  IABContainer* e = ob.OpenId(id, 0);
  ASSERT_NE(e, nullptr);
  SPropValue v = Str(PR_DISPLAY_NAME_A, "Changed");
  EXPECT_EQ(e->SetProps(1, &v, nullptr), MAPI_E_NO_ACCESS);
  SizedSPropTagArray<1> del{1, {PR_DISPLAY_NAME_A}};
  EXPECT_EQ(e->DeleteProps(del.get(), nullptr), MAPI_E_NO_ACCESS);
  EXPECT_EQ(e->SaveChanges(0), MAPI_E_NO_ACCESS);
  GUID set = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  MAPINAMEID n{&set, MNID_ID, {}};
  LPMAPINAMEID names[1] = {&n};
  LPSPropTagArray tags = nullptr;
  EXPECT_EQ(e->GetIDsFromNames(1, names, MAPI_CREATE, &tags), MAPI_E_NO_ACCESS);
  e->Release();
  IABContainer* pab = ob.Pab(0);
  IMAPIProp* created = nullptr;
  EXPECT_EQ(pab->CreateEntry(0, nullptr, 0, &created), MAPI_E_NO_ACCESS);
  SBinary b{34, (LPBYTE)id.data()};
  ENTRYLIST el{1, &b};
  EXPECT_EQ(pab->DeleteEntries(&el, 0), MAPI_E_NO_ACCESS);
  pab->Release();
  IABContainer* again = ob.OpenId(id);
  EXPECT_EQ(GetString(again, ob.wab, PR_DISPLAY_NAME_A), "Keep");
  again->Release();
}

// Makes the file unwritable even for root (the immutable attribute), or for this user.
bool MakeUnwritable(const std::string& path, bool on) {
  if (geteuid() != 0) return chmod(path.c_str(), on ? 0400 : 0600) == 0;
  return qarn::test::SetImmutable(path, on);
}

TEST_F(WabFiles, ABookThatCannotBeWrittenOpensReadOnly) {
  const std::string path = MakeBook("locked.wab");
  std::string id;
  {
    OpenBook ob(path);
    IABContainer* pab = ob.Pab();
    id = TableIds(pab, ob.wab).at(0);
    pab->Release();
  }
  if (!MakeUnwritable(path, true)) GTEST_SKIP() << "cannot make a file unwritable here";
  const std::string before = ReadAll(path);
  {
    OpenBook ob(path);
    ASSERT_EQ(ob.hr, S_OK);
    IABContainer* e = ob.OpenId(id, MAPI_MODIFY);
    ASSERT_NE(e, nullptr) << "entries asked for with MAPI_MODIFY still open";
    EXPECT_EQ(GetString(e, ob.wab, PR_DISPLAY_NAME_A), "Someone");
    SPropValue v = Str(PR_DISPLAY_NAME_A, "Changed");
    EXPECT_EQ(e->SetProps(1, &v, nullptr), MAPI_E_NO_ACCESS);
    EXPECT_EQ(e->SaveChanges(0), MAPI_E_NO_ACCESS);
    GUID set = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    MAPINAMEID n{&set, MNID_ID, {}};
    LPMAPINAMEID names[1] = {&n};
    LPSPropTagArray tags = nullptr;
    EXPECT_EQ(e->GetIDsFromNames(1, names, MAPI_CREATE, &tags), MAPI_E_NO_ACCESS);
    e->Release();
    IABContainer* pab = ob.Pab(MAPI_MODIFY);
    IMAPIProp* created = nullptr;
    EXPECT_EQ(pab->CreateEntry(0, nullptr, 0, &created), MAPI_E_NO_ACCESS);
    EXPECT_EQ(TableIds(pab, ob.wab).size(), 1u);
    pab->Release();
  }
  EXPECT_EQ(ReadAll(path), before);
  MakeUnwritable(path, false);
}

TEST_F(WabFiles, AWriteThatFindsTheBookBusyFailsAndWritesNothing) {
  const std::string path = MakeBook("busy.wab");
  OpenBook ob(path);
  const std::string id = MakeEntry(ob, "Before");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  IABContainer* e = ob.OpenId(id);
  SPropValue v = Str(PR_DISPLAY_NAME_A, "After");
  ASSERT_EQ(e->SetProps(1, &v, nullptr), S_OK);
  EXPECT_EQ(e->SaveChanges(0), MAPI_E_BUSY);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  IABContainer* fresh = ob.OpenId(id);
  EXPECT_EQ(GetString(fresh, ob.wab, PR_DISPLAY_NAME_A), "Before");
  fresh->Release();
  EXPECT_EQ(e->SaveChanges(0), S_OK) << "the changes stayed on the object for a retry";
  e->Release();
  fresh = ob.OpenId(id);
  EXPECT_EQ(GetString(fresh, ob.wab, PR_DISPLAY_NAME_A), "After");
  fresh->Release();
}

// A book made while entries had AUTOINCREMENT keeps its largest row ever in sqlite_sequence;
// a new entry goes past it, so no deleted row of such a book is given out again.
TEST_F(WabFiles, NewRowsPassAnEarlierAutoincrementMark) {
  const std::string path = MakeBook("old.wab");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO sqlite_sequence(name, seq) VALUES('entries', 50)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  OpenBook ob(path);
  ASSERT_EQ(ob.hr, S_OK);
  const std::string id = MakeEntry(ob, "After");
  ASSERT_EQ(id.size(), 34u);
  uint64_t row = 0;
  for (int i = 0; i < 8; ++i) row |= uint64_t(uint8_t(id[26 + i])) << (8 * i);
  EXPECT_EQ(row, 51u);
}

// What a raw connection reads of a book: user_version, whether the change log has its stamp
// column, and the newest change-log row's stamp size (-1 without the column).
struct RawFormat {
  int version = -1;
  bool stamp_column = false;
  int newest_stamp = -1;
};
RawFormat ReadFormat(const std::string& path) {
  RawFormat f;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return f;
  auto one = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    int v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return v;
  };
  f.version = one("PRAGMA user_version");
  f.stamp_column = one("SELECT count(*) FROM pragma_table_info('changes') WHERE name='stamp'") == 1;
  if (f.stamp_column)
    f.newest_stamp = one("SELECT length(stamp) FROM changes ORDER BY seq DESC LIMIT 1");
  sqlite3_close(db);
  return f;
}

// A book as the library of format 1 left it: no stamps in its change log.
void MakeFormat1(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE changes DROP COLUMN stamp; PRAGMA user_version=1",
                         nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(WabFiles, AFormat1BookMigratesOnItsFirstWritableOpenOnly) {
  const std::string path = MakeBook("old.wab");
  MakeFormat1(path);
  ASSERT_EQ(ReadFormat(path).version, 1);
  // Read-only, it stays as it is.
  if (MakeUnwritable(path, true)) {
    OpenBook ob(path);
    ASSERT_EQ(ob.hr, S_OK);
    IABContainer* pab = ob.Pab();
    EXPECT_EQ(TableIds(pab, ob.wab).size(), 1u);
    pab->Release();
    ob.Close();
    MakeUnwritable(path, false);
    EXPECT_EQ(ReadFormat(path).version, 1) << "a read-only open migrated the book";
  }
  // A leftover -wal of the old library (a commit without a stamp) is applied as before.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO names(guid, kind, lid, name)"
                           " VALUES(zeroblob(16), 0, 77, x'')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(db);
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
  }
  {
    OpenBook ob(path);
    ASSERT_EQ(ob.hr, S_OK);
    const RawFormat migrated = ReadFormat(path);
    EXPECT_EQ(migrated.version, 2);
    EXPECT_TRUE(migrated.stamp_column);
    EXPECT_EQ(migrated.newest_stamp, 24) << "the migration's own commit is stamped";
    IABContainer* pab = ob.Pab();
    EXPECT_EQ(TableIds(pab, ob.wab).size(), 1u);
    GUID zero{};
    MAPINAMEID n{&zero, MNID_ID, {}};
    n.Kind.lID = 77;
    LPMAPINAMEID names[1] = {&n};
    LPSPropTagArray tags = nullptr;
    EXPECT_EQ(pab->GetIDsFromNames(1, names, 0, &tags), S_OK) << "the old -wal's name is there";
    ob.wab->FreeBuffer(tags);
    pab->Release();
    MakeEntry(ob, "after");
    EXPECT_EQ(ReadFormat(path).newest_stamp, 24);
  }
  OpenBook again(path);
  ASSERT_EQ(again.hr, S_OK);
  EXPECT_EQ(ReadFormat(path).version, 2);
}

}  // namespace
}  // namespace qarn::wab_test
