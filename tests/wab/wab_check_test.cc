// QarnWabCheckBook: why a book does not open (the same answer WABOpen gives, in words), which
// entries cannot be read and where a host meets them, the file's integrity; never a byte
// written, and the book open in the same process untouched.

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/wab/check.h"
#include "tests/wab/wab_fixture.h"

// Builds small books through the fixture, spoils them with SQL or raw byte edits, and compares
// what the check reports with what WABOpen, OpenEntry and the contents tables answer for the same
// file. Check wraps the C entry point and gathers its status, its result block and its damage
// callbacks in one Checked. Folder snapshots taken around the calls show whether a file changed or
// appeared. The tests close a book before they spoil it. The hook given to Check runs only when a
// damaged entry is reported, so a test that acts in the middle of a check damages an entry first.
extern "C" HRESULT QarnWabCheckBook(LPCSTR lpszFileName, ULONG ulFlags, ULONG cbContainerID,
                                    LPENTRYID lpContainerID, QARN_WAB_DAMAGE_PROC lpfnDamage,
                                    void* lpContext, QARN_WAB_CHECK* lpCheck);

namespace qarn::wab_test {
namespace {

constexpr ULONG kAll = QARN_WAB_CHECK_ENTRIES | QARN_WAB_CHECK_INTEGRITY;

// Creates the file when it is missing, as sqlite3_open does; the foreign and table-less books
// below are made that way. The handle is closed on failure too, since a failed open can still
// leave one.
bool Sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// A file's size and FNV-1a hash; "-" for a missing one.
std::string Fingerprint(const std::string& path) {
  // Only a regular file is read: reading the FIFO of the first test would block. Anything else
  // that exists gets a fixed mark, so its content is not compared.
  if (!std::filesystem::is_regular_file(path))
    return std::filesystem::exists(path) ? "<not a file>" : "-";
  const std::string bytes = ReadAll(path);
  uint64_t h = 1469598103934665603ull;
  // The bytes are taken as unsigned char, so one above 0x7f is not sign-extended into the upper
  // bits of the hash.
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return std::to_string(bytes.size()) + ":" + std::to_string(h);
}

// Every file of a folder: what "nothing was written" compares.
std::map<std::string, std::string> Files(const std::string& dir) {
  // Keyed by name, so a -wal, -shm or journal left beside a book makes the maps differ even when
  // the book's own bytes are unchanged. Subfolders are not entered.
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    files[e.path().filename().string()] = Fingerprint(e.path().string());
  return files;
}

// Owns copies of the identifier and the text, so a test can look at them after the callback's
// record is gone.
struct Damage {
  ULONG position, type;
  std::string id;
  HRESULT status;
  std::string what;
};

// Two statuses are kept apart: hr is what the call itself returned, check.hrOpen is why the book
// does or does not open. hr starts as a failure, so a result never filled in cannot pass for
// success.
struct Checked {
  HRESULT hr = E_FAIL;
  QARN_WAB_CHECK check{};
  std::vector<Damage> damaged;
};

// Runs the check; `stop_after` damaged entries the callback says stop (0: never).
Checked Check(const std::string& path, ULONG flags, const std::string& container = "",
              size_t stop_after = 0, std::function<void()> in_callback = {}) {
  Checked c;
  c.check.cbSize = sizeof c.check;
  // The callback is a plain function pointer and cannot capture, so its state travels through the
  // void pointer. It points at locals of this function and is valid only until the call returns.
  struct Context {
    Checked* c;
    size_t stop_after;
    std::function<void()>* in_callback;
  } context{&c, stop_after, &in_callback};
  auto on_damage = [](const QARN_WAB_DAMAGE* d, void* p) -> int {
    auto* ctx = static_cast<Context*>(p);
    // The identifier is copied by its length, not as a C string, because it is binary and may hold
    // zero bytes.
    ctx->c->damaged.push_back(
        {d->ulPosition, d->ulObjType,
         std::string(reinterpret_cast<const char*>(d->lpEntryID), d->cbEntryID), d->hrStatus,
         d->lpszWhat});
    // Runs after the entry is recorded and before the answer to go on or stop, while the check is
    // still under way.
    if (*ctx->in_callback) (*ctx->in_callback)();
    // Nonzero goes on, 0 stops. With stop_after 2, the first entry gives 1 < 2 and goes on, the
    // second gives 2 < 2 and stops.
    return ctx->stop_after == 0 || ctx->c->damaged.size() < ctx->stop_after;
  };
  // An empty container is passed as length 0 and a null pointer, which checks the whole book
  // instead of one list.
  c.hr = QarnWabCheckBook(path.c_str(), flags, ULONG(container.size()),
                          container.empty()
                              ? nullptr
                              : reinterpret_cast<LPENTRYID>(const_cast<char*>(container.data())),
                          on_damage, &context, &c.check);
  return c;
}

// Whether this process holds SQLite's lasting POSIX locks on an open book, as /proc/locks
// lists them: the shared range of the book file (from 0x40000002) and the -shm's byte 128,
// both held for as long as a connection is open. Closing any descriptor of either file in
// the process would drop them.
bool HoldsSqliteLocks(const std::string& path) {
  auto held = [](const std::string& file, const std::string& start) {
    struct stat st;
    // The inode comes from stat, which opens no descriptor; opening and closing the file here
    // would drop the very locks being looked for.
    if (stat(file.c_str(), &st) != 0) return false;
    std::ifstream in("/proc/locks");
    // The blanks on both sides keep process 12 from matching 123.
    const std::string pid = " " + std::to_string(getpid()) + " ";
    // A line of /proc/locks gives device and inode as 08:01:5678, then the first locked byte. For
    // inode 5678 and start 128 this looks for ":5678 128 "; the last blank keeps 1280 from
    // matching.
    const std::string at = ":" + std::to_string(st.st_ino) + " " + start + " ";
    for (std::string line; std::getline(in, line);)
      if (line.find("POSIX") != std::string::npos && line.find(pid) != std::string::npos &&
          line.find(at) != std::string::npos)
        return true;
    return false;
  };
  return held(path, "1073741826") && held(path + "-shm", "128");
}

// Flips one byte of an entry's stored value, through SQLite: the file stays sound.
void DamageEntry(const std::string& path, const std::string& id) {
  uint64_t row = 0;
  // Bytes 26 to 33 of the identifier hold the row number, lowest byte first: 2 then 1 and six
  // zeros give 2 + 256 = 258. The identifier must therefore have at least 34 bytes. The cast to
  // uint8_t prevents sign extension.
  for (int i = 0; i < 8; ++i) row |= uint64_t(uint8_t(id[26 + i])) << (8 * i);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT props FROM entries WHERE row = ?1", -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(st, 1, int64_t(row));
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // Copied before the statement is finalized, because SQLite's blob pointer does not outlive it.
  std::string props(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                    size_t(sqlite3_column_bytes(st, 0)));
  sqlite3_finalize(st);
  // The exclusive or is certain to change the byte and keeps the length, so only the entry's own
  // checksum can notice. The stored value must be longer than 10 bytes.
  props[10] = char(props[10] ^ 0x20);
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "UPDATE entries SET props = ?2 WHERE row = ?1", -1, &st, nullptr),
      SQLITE_OK);
  sqlite3_bind_int64(st, 1, int64_t(row));
  sqlite3_bind_blob(st, 2, props.data(), int(props.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

class CheckBook : public ::testing::Test {
 protected:
  // A closed book of `n` mail users named m0, m1, ...
  std::string MakeBook(const std::string& name, int n = 3) {
    const std::string path = dir_.File(name);
    OpenBook ob(path);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_EQ(ob.hr, S_OK);
    for (int i = 0; i < n; ++i) MakeEntry(ob, ("m" + std::to_string(i)).c_str());
    return path;
  }
  // GoogleTest builds a new fixture for each test, so no test sees the books of another.
  // Everything one test makes shares this folder, which is what Files looks at.
  TempDir dir_;
};

TEST_F(CheckBook, SaysWhyABookDoesNotOpenAsWABOpenAnswers) {
  // Forty entries make the file at least three pages long, so that cutting it to two pages further
  // down really loses something.
  const std::string good = ReadAll(MakeBook("good.wab", 40));
  ASSERT_GE(good.size(), 3 * 4096u);
  std::string newer = good;
  // Byte 63 is the lowest byte of the big-endian user_version at offset 60 of the SQLite header.
  // Setting it to 3 goes one past the 2 that the table-less book below carries.
  newer[63] = 3;
  std::string two_modes = good;
  two_modes[19] = 1;  // read version of rollback mode, write version of WAL
  const std::string foreign = dir_.File("foreign.wab");
  ASSERT_TRUE(Sql(foreign, "CREATE TABLE notes(x); INSERT INTO notes VALUES('mine')"));
  const std::string no_tables = dir_.File("no_tables.wab");
  // With the application_id and user_version set, the file gets past the tests for a foreign or
  // newer file and is refused for its missing tables.
  ASSERT_TRUE(
      Sql(no_tables, "PRAGMA application_id=1364672834; PRAGMA user_version=2; CREATE TABLE t(x)"));
  const std::string no_id = MakeBook("no_id.wab");
  ASSERT_TRUE(Sql(no_id, "DELETE FROM meta WHERE key='book_id'"));
  const std::string socket_path = dir_.File("socket.wab");
  // bind creates the socket's file in the folder. The path has to fit sun_path, or the socket
  // would be bound under a shortened name.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(mkfifo(dir_.File("fifo.wab").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir_.File("folder.wab").c_str(), 0700), 0);

  // One file that does not open. hr is expected twice: from the check in hrOpen and from WABOpen
  // itself.
  struct Case {
    const char* name;
    std::string path;
    std::string bytes;  // written there first, unless empty
    HRESULT hr;
    const char* says;
    bool wabopen_makes_it = false;  // WABOpen answers S_OK with a new book instead
  };
  const std::vector<Case> cases = {
      {"missing file", dir_.File("missing.wab"), "", MAPI_E_NOT_FOUND, "no file of that name",
       true},
      {"missing folder", dir_.File("nowhere/x.wab"), "", MAPI_E_NOT_FOUND, "folder"},
      {"a folder", dir_.File("folder.wab"), "", MAPI_E_INVALID_PARAMETER, "a folder"},
      {"a FIFO", dir_.File("fifo.wab"), "", MAPI_E_INVALID_PARAMETER, "named pipe (FIFO)"},
      {"a socket", socket_path, "", MAPI_E_INVALID_PARAMETER, "a socket"},
      {"a device", "/dev/null", "", MAPI_E_INVALID_PARAMETER, "a device"},
      {"empty", dir_.File("empty.wab"), "", MAPI_E_CORRUPT_DATA, "empty"},
      {"too short", dir_.File("short.wab"), good.substr(0, 300), MAPI_E_CORRUPT_DATA, "too short"},
      {"text", dir_.File("text.wab"), std::string(2000, 'a'), MAPI_E_CORRUPT_DATA,
       "not an SQLite database"},
      {"another application's SQLite", foreign, "", MAPI_E_CORRUPT_DATA, "another application's"},
      {"newer book", dir_.File("newer.wab"), newer, MAPI_E_VERSION, "newer version"},
      {"our mark, no tables", no_tables, "", MAPI_E_CORRUPT_DATA, "lacks its tables"},
      {"no identity", no_id, "", MAPI_E_CORRUPT_DATA, "identity is missing"},
      {"cut short", dir_.File("cut.wab"), good.substr(0, 2 * 4096), MAPI_E_CORRUPT_DATA,
       "cut short"},
      {"journal modes that disagree", dir_.File("modes.wab"), two_modes, MAPI_E_CORRUPT_DATA,
       "two journal modes"},
  };
  // Written apart from the loop, where empty bytes mean that the file is left as it is.
  WriteAll(dir_.File("empty.wab"), "");
  for (const Case& c : cases)
    if (!c.bytes.empty()) WriteAll(c.path, c.bytes);
  // A blocking open of the FIFO would hang here: end the program instead.
  alarm(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so that anything an earlier WABOpen left in the folder is not
    // blamed on this check.
    const auto before = Files(dir_.path());
    const Checked got = Check(c.path, kAll);
    // The check itself succeeds on a book that does not open; the reason is in hrOpen. Although
    // kAll asks for entries and integrity, neither is looked at then.
    ASSERT_EQ(got.hr, S_OK);
    EXPECT_EQ(got.check.hrOpen, c.hr);
    EXPECT_NE(std::string(got.check.szOpenDetail).find(c.says), std::string::npos)
        << got.check.szOpenDetail;
    EXPECT_EQ(got.check.ulEntries, 0u);
    EXPECT_FALSE(got.check.fIntegrityChecked);
    EXPECT_EQ(Files(dir_.path()), before) << "the check changed or made a file";
    // WABOpen would create the missing book. The missing folder is still tried, since there
    // WABOpen has to fail as well.
    if (c.wabopen_makes_it) continue;
    const std::string book_before = Fingerprint(c.path);
    IAddrBook* book = nullptr;
    IWABObject* wab = nullptr;
    EXPECT_EQ(Open(c.path, &book, &wab), c.hr) << "WABOpen answers otherwise";
    EXPECT_EQ(Fingerprint(c.path), book_before) << "WABOpen changed the file";
  }
  // Without this the pending alarm would end the program during a later test.
  alarm(0);
  close(sock);
}

TEST_F(CheckBook, FindsEachDamagedEntryWhereAHostMeetsIt) {
  const std::string path = dir_.File("book.wab");
  // The inner block closes the book before DamageEntry changes it through a connection of its own.
  std::string m2, l1, l0;
  {
    OpenBook ob(path);
    ASSERT_EQ(ob.hr, S_OK);
    MakeEntry(ob, "m0");
    const std::string m1 = MakeEntry(ob, "m1");
    m2 = MakeEntry(ob, "m2");
    l0 = MakeEntry(ob, "L0", MAPI_DISTLIST);
    const std::string m3 = MakeEntry(ob, "m3");
    l1 = MakeEntry(ob, "L1", MAPI_DISTLIST);
    MakeEntry(ob, "m4");
    IABContainer* list = ob.OpenId(l0);
    // The order of saving sets the places in the list: m1 at 0, m2 at 1, m3 at 2. The member check
    // below expects the damaged m2 at 1.
    for (const std::string& member : {m1, m2, m3}) {
      IMAPIProp* e = nullptr;
      ASSERT_EQ(list->CreateEntry(ULONG(member.size()), (LPENTRYID)member.data(), 0, &e), S_OK);
      ASSERT_EQ(e->SaveChanges(0), S_OK);
      e->Release();
    }
    list->Release();
  }
  DamageEntry(path, m2);
  DamageEntry(path, l1);
  const auto before = Files(dir_.path());

  const Checked root = Check(path, kAll);
  ASSERT_EQ(root.hr, S_OK);
  EXPECT_EQ(root.check.hrOpen, S_OK) << root.check.szOpenDetail;
  EXPECT_FALSE(root.check.fReadOnly);
  // Five contacts and two lists; the three memberships of L0 are not counted again.
  EXPECT_EQ(root.check.ulEntries, 7u);
  EXPECT_EQ(root.check.ulDamaged, 2u);
  EXPECT_TRUE(root.check.fIntegrityChecked);
  EXPECT_TRUE(root.check.fIntegrityOk) << "a flipped byte inside a value is no damage to SQLite";
  // ASSERT, because the loop below indexes both elements.
  ASSERT_EQ(root.damaged.size(), 2u);
  // The positions a host's positional read takes: among the book's contacts, among its lists.
  OpenBook ob(path);
  IABContainer* pab = ob.Pab();
  const auto users = TableIds(pab, ob.wab, MAPI_MAILUSER);
  const auto lists = TableIds(pab, ob.wab, MAPI_DISTLIST);
  pab->Release();
  struct Expected {
    ULONG type;
    std::string id;
    const std::vector<std::string>* table;
  };
  // The contact was made before the list, and the reports are expected in that order.
  const Expected expected[] = {{MAPI_MAILUSER, m2, &users}, {MAPI_DISTLIST, l1, &lists}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Damage& d = root.damaged[i];
    EXPECT_EQ(d.type, expected[i].type);
    EXPECT_EQ(d.id, expected[i].id);
    ASSERT_LT(d.position, expected[i].table->size());
    // Positions are zero-based and count within one type. If the tables come back in the order of
    // creation, m2 is at 2 among the contacts, and L1, after L0, at 1 among the lists.
    EXPECT_EQ((*expected[i].table)[d.position], d.id) << "position " << d.position;
    EXPECT_EQ(d.status, MAPI_E_CORRUPT_DATA);
    EXPECT_NE(d.what.find("checksum"), std::string::npos) << d.what;
    // Starts as S_OK, so an OpenId that left it unset would fail the comparison with the damage
    // status.
    HRESULT opened = S_OK;
    IABContainer* e = ob.OpenId(d.id, 0, &opened);
    EXPECT_EQ(opened, d.status) << "OpenEntry answers what the check said";
    if (e) e->Release();
  }
  ob.Close();

  // Given a list, the check walks its members only: three entries, with the position counted in
  // the list. L1 is damaged too but is no member, so it is not reported.
  const Checked members = Check(path, QARN_WAB_CHECK_ENTRIES, l0);
  ASSERT_EQ(members.hr, S_OK);
  EXPECT_EQ(members.check.ulEntries, 3u);
  ASSERT_EQ(members.damaged.size(), 1u);
  EXPECT_EQ(members.damaged[0].position, 1u) << "the second member of the list";
  EXPECT_EQ(members.damaged[0].id, m2);
  EXPECT_FALSE(members.check.fIntegrityChecked);

  // The callback answers 0 at the first report, as 1 < 1 is false, so the second damaged entry is
  // not reached.
  const Checked stopped = Check(path, QARN_WAB_CHECK_ENTRIES, "", 1);
  EXPECT_EQ(stopped.damaged.size(), 1u);
  EXPECT_EQ(stopped.check.ulDamaged, 1u) << "counted up to where the callback stopped it";

  EXPECT_EQ(Files(dir_.path()), before) << "a check wrote to the book";
}

TEST_F(CheckBook, TellsTheContainersOwnStatusAndBadArguments) {
  const std::string path = dir_.File("book.wab");
  std::string user, list, gone;
  {
    OpenBook ob(path);
    user = MakeEntry(ob, "u");
    list = MakeEntry(ob, "L", MAPI_DISTLIST);
    gone = MakeEntry(ob, "gone", MAPI_DISTLIST);
    IABContainer* pab = ob.Pab();
    // Points into the string gone and owns nothing, so the string must live until DeleteEntries
    // returns.
    SBinary b{ULONG(gone.size()), (LPBYTE)gone.data()};
    ENTRYLIST el{1, &b};
    ASSERT_EQ(pab->DeleteEntries(&el, 0), S_OK);
    pab->Release();
  }
  std::string other_book = list;
  // One changed bit here leaves the identifier well formed but naming a different book, hence an
  // unknown entry and not an invalid one.
  other_book[12] = char(other_book[12] ^ 1);
  struct Case {
    const char* name;
    std::string container;
    HRESULT hr;
  };
  const Case cases[] = {{"a list", list, S_OK},
                        {"a contact", user, MAPI_E_NO_SUPPORT},
                        {"a deleted list", gone, MAPI_E_UNKNOWN_ENTRYID},
                        {"another book's list", other_book, MAPI_E_UNKNOWN_ENTRYID},
                        {"not an identifier", "xyz", MAPI_E_INVALID_ENTRYID}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bad container fails the call itself, unlike a book that does not open, which is told in
    // hrOpen.
    EXPECT_EQ(Check(path, QARN_WAB_CHECK_ENTRIES, c.container).hr, c.hr);
  }
  // Called directly from here on, because Check supplies a name, a result block and its right size
  // and so cannot make these mistakes.
  QARN_WAB_CHECK check{};
  check.cbSize = sizeof check;
  EXPECT_EQ(QarnWabCheckBook(nullptr, 0, 0, nullptr, nullptr, nullptr, &check),
            MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(QarnWabCheckBook(path.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
            MAPI_E_INVALID_PARAMETER);
  check.cbSize = sizeof check - 4;
  EXPECT_EQ(QarnWabCheckBook(path.c_str(), 0, 0, nullptr, nullptr, nullptr, &check),
            MAPI_E_INVALID_PARAMETER);
  // The right size is put back so that the unknown flag is the only thing wrong in the next call.
  check.cbSize = sizeof check;
  EXPECT_EQ(QarnWabCheckBook(path.c_str(), 0x100, 0, nullptr, nullptr, nullptr, &check),
            MAPI_E_UNKNOWN_FLAGS);
}

TEST_F(CheckBook, ReportsAFileWhoseIntegrityFails) {
  // Mail users only and no lists, so no entry depends on the members index that is spoiled below.
  const std::string path = MakeBook("book.wab", 30);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name='members_by_member'",
                         -1, &st, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const int page = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::string bytes = ReadAll(path);
  ASSERT_GE(bytes.size(), size_t(page) * 4096);
  // SQLite numbers pages from 1. For root page 5 this fills bytes 16384 up to, not including,
  // 20480.
  std::fill(bytes.begin() + (page - 1) * 4096, bytes.begin() + page * 4096, '\x7f');
  WriteAll(path, bytes);
  const Checked got = Check(path, kAll);
  ASSERT_EQ(got.hr, S_OK);
  EXPECT_EQ(got.check.hrOpen, S_OK) << got.check.szOpenDetail;
  EXPECT_EQ(got.check.ulEntries, 30u) << "every entry still reads";
  EXPECT_TRUE(got.check.fIntegrityChecked);
  EXPECT_FALSE(got.check.fIntegrityOk);
  EXPECT_STRNE(got.check.szIntegrity, "");
  // Compared inside EXPECT_TRUE so that a failure does not print two whole files.
  EXPECT_TRUE(ReadAll(path) == bytes) << "the check wrote to the file";
}

// A check reads a book nobody has open as an immutable file. Another program that opened the
// book during the check and closed it checkpointed its -wal into the file under that reading,
// and the check said that a healthy book failed its integrity, or found damage in entries.
TEST_F(CheckBook, AnotherProgramsCheckpointDuringACheckFailedAHealthyBook) {
  // Larger than SQLite's page cache, so that the check reads pages from the file again.
  const std::string path = dir_.File("big.wab");
  std::string first;
  {
    OpenBook ob(path);
    ASSERT_EQ(ob.hr, S_OK);
    // Damaged below, because without a damaged entry the callback, and with it the other program,
    // would not run.
    first = MakeEntry(ob, "first");
  }
  ASSERT_NE(RunHelper({path, "fill", "800"}), "<failed>");
  DamageEntry(path, first);

  // In the callback, at the first entry: another program adds as many entries again and
  // closes the book, the last to have it open.
  std::string filled;
  // Exactly one entry is damaged, so the fill runs once. The check has to answer for the book as
  // it stood at the start, 1 + 800 entries, and not for the 800 added under it.
  const Checked got = Check(path, kAll, "", 0, [&] { filled = RunHelper({path, "fill", "800"}); });
  ASSERT_EQ(got.hr, S_OK);
  ASSERT_EQ(got.check.hrOpen, S_OK) << got.check.szOpenDetail;
  EXPECT_NE(filled, "<failed>") << "the other program could not write meanwhile";
  EXPECT_EQ(got.check.ulEntries, 801u);
  EXPECT_EQ(got.check.ulDamaged, 1u);
  ASSERT_EQ(got.damaged.size(), 1u);
  EXPECT_EQ(got.damaged[0].id, first);
  EXPECT_TRUE(got.check.fIntegrityOk) << got.check.szIntegrity;

  // The other program's entries are the book's once anyone opens it.
  OpenBook ob(path);
  ASSERT_EQ(ob.hr, S_OK);
  IABContainer* pab = ob.Pab();
  // 1 + 800 + 800: the entries added during the check were not lost.
  EXPECT_EQ(TableIds(pab, ob.wab).size(), 1601u);
  pab->Release();
}

TEST_F(CheckBook, LeavesTheBookOpenInThisProcessWorking) {
  const std::string path = dir_.File("open.wab");
  OpenBook ob(path);
  ASSERT_EQ(ob.hr, S_OK);
  const std::string damaged = MakeEntry(ob, "first");
  for (int i = 0; i < 5; ++i) MakeEntry(ob, "more");
  // Establishes that the locks can be seen at all; otherwise the same test after the check would
  // prove nothing.
  ASSERT_TRUE(HoldsSqliteLocks(path));

  const Checked got = Check(path, kAll);
  ASSERT_EQ(got.hr, S_OK);
  EXPECT_EQ(got.check.hrOpen, S_OK) << got.check.szOpenDetail;
  EXPECT_EQ(got.check.ulEntries, 6u);
  EXPECT_TRUE(got.check.fIntegrityOk);
  EXPECT_TRUE(HoldsSqliteLocks(path)) << "the check dropped the open book's locks";
  // Writing and reading back through the book opened before the check shows that its connection
  // still works.
  const std::string later = MakeEntry(ob, "after the check");
  IABContainer* e = ob.OpenId(later);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(GetString(e, ob.wab, PR_DISPLAY_NAME_A), "after the check");
  e->Release();
  ob.Close();

  // A book this process opens while a check of it runs, and keeps: the check's end leaves
  // that book's locks in place.
  DamageEntry(path, damaged);
  // Declared outside the callback so that the book stays open after the check has ended.
  std::unique_ptr<OpenBook> during;
  bool locked_during = false;
  const Checked again = Check(path, QARN_WAB_CHECK_ENTRIES, "", 0, [&] {
    during = std::make_unique<OpenBook>(path);
    // Recorded inside the callback, to tell locks that were not taken at all from locks lost when
    // the check ended.
    locked_during = HoldsSqliteLocks(path);
  });
  ASSERT_EQ(again.damaged.size(), 1u);
  ASSERT_NE(during, nullptr);
  ASSERT_EQ(during->hr, S_OK);
  EXPECT_TRUE(locked_during);
  EXPECT_TRUE(HoldsSqliteLocks(path))
      << "the check's end dropped the locks of the book opened meanwhile";
  const std::string last = MakeEntry(*during, "while checking");
  // 34 bytes is a full identifier: 26 bytes and the eight of the row number that DamageEntry
  // reads.
  EXPECT_EQ(last.size(), 34u);
}

}  // namespace
}  // namespace qarn::wab_test
