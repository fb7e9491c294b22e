// The address-book library beside plain SQLite doing the same work with the same durability
// (WAL, synchronous=FULL, same folder), in one run, at 1,000, 10,000 and 100,000 contacts.
//
//   wab_bench [google benchmark flags]        QARN_BENCH_SIZES=1000,10000,100000 (default)
//   wab_bench --read-all <book>               reads every contact, prints peak RSS (KiB)
//
// Entries and positions are drawn anew for every repetition (QARN_BENCH_SEED replays them).
// Books are built on /dev/shm (where a sync costs nothing) and copied to the measured folder
// ($QARN_BENCH_DIR, default a fresh folder under $TMPDIR or /tmp).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness/book_ops.h"

namespace {

using qarn::harness::Book;

constexpr int kReadProps = 73;   // properties read per contact
constexpr int kSavedProps = 50;  // properties of a new contact

// PROP_TAG puts the id in the high 16 bits and the type in the low 16, so i = 0 gives id 0x3A01
// and i = 72 gives 0x3A49, all of them 8-bit strings.
ULONG Tag(int i) { return PROP_TAG(PT_STRING8, 0x3A01 + i); }

// Builds "v<i>-" followed by 8 to 23 characters from the alphabet. Each call takes one draw for
// the length and one per character, so two generators with the same seed yield the same strings
// only if the calls come in the same order.
std::string Value(std::mt19937_64& rng, int i) {
  static const char a[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s = "v" + std::to_string(i) + "-";
  const size_t n = 8 + rng() % 16;
  // sizeof counts the terminating NUL, hence the minus 1: the index runs from 0 to 35.
  for (size_t k = 0; k < n; ++k) s += a[rng() % (sizeof a - 1)];
  return s;
}

std::string Folder() {
  // The lambda runs once, on the first call, so every dataset and scratch file of the run lands in
  // the same folder.
  static std::string dir = [] {
    const char* env = std::getenv("QARN_BENCH_DIR");
    std::string base;
    if (env != nullptr && *env != '\0') {
      base = env;
      std::filesystem::create_directories(base);
      return base;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qarn-bench-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer with its own
    // terminating NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return std::string(mkdtemp(buf.data()) ? buf.data() : "/tmp");
  }();
  return dir;
}

// A seed for each run of a benchmark, so that every repetition draws entries and positions of
// its own (one that rereads the last one's would find them in the caches). The sequence comes
// from QARN_BENCH_SEED when it is set, printed at start either way.
uint64_t FreshSeed() {
  // The generator is created on the first call and advances by one draw per call. A replay
  // therefore matches only when the benchmarks ask for seeds in the same order, which a different
  // filter or size list changes.
  static std::mt19937_64 seeds = [] {
    const char* text = std::getenv("QARN_BENCH_SEED");
    const uint64_t seed = text != nullptr ? std::strtoull(text, nullptr, 10) : std::random_device{}();
    std::fprintf(stderr, "# seed %llu (QARN_BENCH_SEED)\n", static_cast<unsigned long long>(seed));
    return std::mt19937_64(seed);
  }();
  return seeds();
}

// Ends the whole process on failure, so it is used for setup only; inside the timed loops errors
// go through SkipWithError.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::exit(1);
  }
}

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// One prepared dataset: the library's book and the plain database, N contacts each.
struct Dataset {
  int n = 0;
  std::string book;   // library book
  std::string plain;  // plain SQLite file
  // Entry ids in creation order: eids[i] belongs to "Contact i", which is row i + 1 in the plain
  // database. The plain benchmarks use the size of this vector as their range of positions.
  std::vector<std::vector<BYTE>> eids;
  std::vector<BYTE> list_eid;
};

void BuildBook(const std::string& path, int n, Dataset* d) {
  Book b;
  Check(b.Open(path) == S_OK, "WABOpen of a new book");
  // The fixed seed must equal the one in BuildPlain, and both loops must draw values contact by
  // contact in property order, or the two stores would no longer hold the same data.
  std::mt19937_64 rng(42);
  std::vector<std::string> values(kReadProps);
  // One slot more than the drawn values, for the display name at index kReadProps.
  std::vector<SPropValue> props(kReadProps + 1);
  for (int i = 0; i < n; ++i) {
    LPMAPIPROP obj = nullptr;
    Check(b.pab()->CreateEntry(0, nullptr, 0, &obj) == S_OK, "CreateEntry");
    for (int k = 0; k < kReadProps; ++k) {
      values[k] = Value(rng, k);
      props[k].ulPropTag = Tag(k);
      // The property array borrows the string's buffer. The pointer is taken after the assignment,
      // which may move the buffer, and values must stay unchanged until SetProps has run.
      props[k].Value.lpszA = values[k].data();
    }
    std::string name = "Contact " + std::to_string(i);
    props[kReadProps].ulPropTag = PR_DISPLAY_NAME_A;
    props[kReadProps].Value.lpszA = name.data();
    Check(SUCCEEDED(obj->SetProps(kReadProps + 1, props.data(), nullptr)), "SetProps");
    // KEEP_OPEN_READWRITE keeps the object usable after the save, because its entry id is read
    // from it next.
    Check(obj->SaveChanges(KEEP_OPEN_READWRITE) == S_OK, "SaveChanges");
    SizedSPropTagArray<1> t = {1, {PR_ENTRYID}};
    ULONG c = 0;
    LPSPropValue v = nullptr;
    Check(obj->GetProps(t.get(), 0, &c, &v) == S_OK, "GetProps(PR_ENTRYID)");
    // The id bytes live in the block that v points to, so they are copied out before the block is
    // freed.
    d->eids.emplace_back(v[0].Value.bin.lpb, v[0].Value.bin.lpb + v[0].Value.bin.cb);
    b.Free(v);
    obj->Release();
  }
  // One list, for the membership benchmark.
  LPMAPIPROP obj = nullptr;
  Check(b.pab()->CreateEntry(0, nullptr, 0, &obj) == S_OK, "CreateEntry list");
  SPropValue lp[2]{};
  lp[0].ulPropTag = PR_OBJECT_TYPE;
  lp[0].Value.ul = MAPI_DISTLIST;
  lp[1].ulPropTag = PR_DISPLAY_NAME_A;
  lp[1].Value.lpszA = const_cast<LPSTR>("Bench list");
  Check(SUCCEEDED(obj->SetProps(2, lp, nullptr)), "SetProps list");
  Check(obj->SaveChanges(KEEP_OPEN_READWRITE) == S_OK, "SaveChanges list");
  SizedSPropTagArray<1> t = {1, {PR_ENTRYID}};
  ULONG c = 0;
  LPSPropValue v = nullptr;
  Check(obj->GetProps(t.get(), 0, &c, &v) == S_OK, "GetProps list id");
  d->list_eid.assign(v[0].Value.bin.lpb, v[0].Value.bin.lpb + v[0].Value.bin.cb);
  b.Free(v);
  obj->Release();
}

// The plain counterpart: one row per contact, a column per property, the same values.
void BuildPlain(const std::string& path, int n) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "plain open");
  // WAL mode is recorded in the database file, so the copies opened later are in WAL mode too,
  // even where a benchmark does not set it again.
  Exec(db, "PRAGMA journal_mode=WAL");
  std::string create = "CREATE TABLE contacts(id INTEGER PRIMARY KEY, kind INTEGER, name TEXT";
  for (int k = 0; k < kReadProps; ++k) create += ", c" + std::to_string(k) + " TEXT";
  // The UNIQUE constraint also gives SQLite an index on (list, member), which the membership
  // benchmark's DELETE can use to find its row.
  create += "); CREATE TABLE members(list INTEGER, member INTEGER, UNIQUE(list, member));";
  Check(Exec(db, create.c_str()) == SQLITE_OK, "plain schema");
  // The literal 2 is the kind of a contact; the list row gets 3. Since it is not a placeholder,
  // parameter 1 is the id, 2 the name and 3 + k property k, up to 75.
  std::string ins = "INSERT INTO contacts VALUES(?, 2, ?";
  for (int k = 0; k < kReadProps; ++k) ins += ", ?";
  ins += ")";
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, ins.c_str(), -1, &st, nullptr) == SQLITE_OK, "plain insert");
  std::mt19937_64 rng(42);
  // One transaction covers the whole load, which avoids a commit per row.
  Exec(db, "BEGIN");
  for (int i = 0; i < n; ++i) {
    sqlite3_bind_int64(st, 1, i + 1);
    const std::string name = "Contact " + std::to_string(i);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    for (int k = 0; k < kReadProps; ++k) {
      const std::string v = Value(rng, k);
      // SQLITE_TRANSIENT makes SQLite copy the text at once; v is gone by the end of this pass,
      // before the statement is stepped.
      sqlite3_bind_text(st, 3 + k, v.c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  // A NULL id makes SQLite assign the highest id plus one. With contacts in rows 1 to n the list
  // becomes row n + 1, for example 1001 at 1,000 contacts, and BM_Plain_MemberAddRemove counts on
  // that.
  Exec(db, "INSERT INTO contacts(id, kind, name) VALUES(NULL, 3, 'Bench list')");
  Exec(db, "COMMIT");
  // The statement has to be finalized first, since sqlite3_close refuses to close a connection
  // that still has one. Closing the last connection also checkpoints the log into the main file,
  // which Data then copies alone.
  sqlite3_finalize(st);
  sqlite3_close(db);
}

Dataset& Data(int n) {
  static std::map<int, std::unique_ptr<Dataset>> cache;
  // Datasets are built on first use and kept for the life of the process, because the benchmark
  // library calls each function many times. The unique_ptr keeps the returned reference valid as
  // further sizes are added.
  auto& slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<Dataset>();
  Dataset& d = *slot;
  d.n = n;
  // The process id keeps two runs at the same time from building in the same folder.
  const std::string shm = "/dev/shm/qarn-bench-" + std::to_string(getpid()) + "-" +
                          std::to_string(n);
  std::filesystem::create_directories(shm);
  BuildBook(shm + "/book.wab", n, &d);
  BuildPlain(shm + "/plain.db", n);
  d.book = Folder() + "/book-" + std::to_string(n) + ".wab";
  d.plain = Folder() + "/plain-" + std::to_string(n) + ".db";
  // Just the two main files are copied, without any -wal or -shm companion, so this must come
  // after both builders have returned.
  for (const auto& [from, to] : {std::pair{shm + "/book.wab", d.book},
                                 std::pair{shm + "/plain.db", d.plain}}) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::remove_all(shm);
  return d;
}

// ---- Open an entry and read 73 properties by tag ----

void BM_Wab_OpenAndRead73(benchmark::State& state) {
  Dataset& d = Data(static_cast<int>(state.range(0)));
  Book b;
  Check(b.Open(d.book) == S_OK, "open book");
  // Laid out as an SPropTagArray: a ULONG count followed by the tags. Here tags[0] is 73 and the
  // tags fill slots 1 to 73, which is what the cast at GetProps relies on.
  std::vector<ULONG> tags(kReadProps + 1);
  tags[0] = kReadProps;
  for (int k = 0; k < kReadProps; ++k) tags[k + 1] = Tag(k);
  std::mt19937_64 rng(FreshSeed());
  for (auto _ : state) {
    std::vector<BYTE>& eid = d.eids[rng() % d.eids.size()];
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    b.pab()->OpenEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()),
                       nullptr, 0, &type, &unk);
    IMAPIProp* obj = static_cast<IABContainer*>(unk);
    ULONG n = 0;
    LPSPropValue v = nullptr;
    obj->GetProps(reinterpret_cast<LPSPropTagArray>(tags.data()), 0, &n, &v);
    benchmark::DoNotOptimize(v);
    b.Free(v);
    obj->Release();
  }
}

// in_transaction: every read inside one read transaction held over all of them.
void PlainRead(benchmark::State& state, bool in_transaction) {
  Dataset& d = Data(static_cast<int>(state.range(0)));
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error here instead of a new, empty database.
  Check(sqlite3_open_v2(d.plain.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
        "plain open");
  Exec(db, "PRAGMA synchronous=FULL");
  std::string sql = "SELECT ";
  for (int k = 0; k < kReadProps; ++k) sql += (k ? ", c" : "c") + std::to_string(k);
  sql += " FROM contacts WHERE id=?";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  // A plain BEGIN is deferred and takes no snapshot until something is read. The small SELECT
  // forces that before timing starts, so the loop runs inside a read transaction that is already
  // open.
  if (in_transaction) Exec(db, "BEGIN; SELECT count(*) FROM contacts WHERE id=1;");
  std::mt19937_64 rng(FreshSeed());
  for (auto _ : state) {
    // Row ids start at 1, so a draw from 0 to n - 1 is shifted by one. The list in row n + 1 is
    // never picked.
    sqlite3_bind_int64(st, 1, static_cast<int64_t>(rng() % d.eids.size()) + 1);
    if (sqlite3_step(st) == SQLITE_ROW) {
      for (int k = 0; k < kReadProps; ++k) benchmark::DoNotOptimize(sqlite3_column_text(st, k));
    }
    // Outside an explicit transaction this reset ends the statement's own read transaction, so the
    // next step has to start a new one. That is the difference between the two variants below.
    sqlite3_reset(st);
  }
  if (in_transaction) Exec(db, "COMMIT");
  sqlite3_finalize(st);
  sqlite3_close(db);
}
void BM_Plain_Read73_OwnTransaction(benchmark::State& s) { PlainRead(s, false); }
void BM_Plain_Read73_OneTransaction(benchmark::State& s) { PlainRead(s, true); }

// ---- A contents table restricted to mail users, a seek and a one-row query ----

void BM_Wab_TableSeekQuery(benchmark::State& state) {
  Dataset& d = Data(static_cast<int>(state.range(0)));
  Book b;
  Check(b.Open(d.book) == S_OK, "open book");
  SPropValue type{};
  type.ulPropTag = PR_OBJECT_TYPE;
  type.Value.l = MAPI_MAILUSER;
  SRestriction res{};
  res.rt = RES_PROPERTY;
  res.res.resProperty = {RELOP_EQ, PR_OBJECT_TYPE, &type};
  SizedSPropTagArray<2> cols = {2, {PR_ENTRYID, PR_DISPLAY_NAME_A}};
  std::mt19937_64 rng(FreshSeed());
  for (auto _ : state) {
    LPMAPITABLE t = nullptr;
    b.pab()->GetContentsTable(0, &t);
    t->SetColumns(cols.get(), 0);
    t->Restrict(&res, 0);
    // The seek follows Restrict because the position is meant to count the restricted rows. It is
    // drawn from 0 to n - 1, the same range as the OFFSET in BM_Plain_LimitOffset.
    t->SeekRow(BOOKMARK_BEGINNING, static_cast<LONG>(rng() % d.eids.size()), nullptr);
    LPSRowSet rows = nullptr;
    t->QueryRows(1, 0, &rows);
    benchmark::DoNotOptimize(rows);
    if (rows) {
      // Each row's property array is an allocation of its own, so the rows are freed before the
      // set that points to them.
      for (ULONG i = 0; i < rows->cRows; ++i) b.Free(rows->aRow[i].lpProps);
      b.Free(rows);
    }
    t->Release();
  }
}

void BM_Plain_LimitOffset(benchmark::State& state) {
  Dataset& d = Data(static_cast<int>(state.range(0)));
  sqlite3* db = nullptr;
  sqlite3_open_v2(d.plain.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* st = nullptr;
  // OFFSET has no shortcut in SQLite: the query steps over the skipped rows one by one, so
  // position 500 costs about 500 more rows than position 0.
  sqlite3_prepare_v2(db, "SELECT id, name FROM contacts WHERE kind=2 ORDER BY id LIMIT 1 OFFSET ?",
                     -1, &st, nullptr);
  std::mt19937_64 rng(FreshSeed());
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, static_cast<int64_t>(rng() % d.eids.size()));
    if (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// ---- A new mail user with 50 properties, one durable commit ----

void BM_Wab_SaveNew50(benchmark::State& state) {
  Dataset& d = Data(static_cast<int>(state.range(0)));
  const std::string path = Folder() + "/save-" + std::to_string(d.n) + ".wab";
  // The benchmark writes, so it works on a copy and leaves the shared book as it was. The library
  // may call this function several times, hence the overwrite.
  std::filesystem::copy_file(d.book, path, std::filesystem::copy_options::overwrite_existing);
  Book b;
  Check(b.Open(path) == S_OK, "open book");
  std::mt19937_64 rng(FreshSeed());
  std::vector<std::string> values(kSavedProps);
  std::vector<SPropValue> props(kSavedProps);
  for (auto _ : state) {
    // Drawing the values is kept out of the measured time; creating, filling, saving and releasing
    // the entry are in it. Each iteration leaves one more contact in the copy, so n is the
    // starting size.
    state.PauseTiming();
    for (int k = 0; k < kSavedProps; ++k) {
      values[k] = Value(rng, k);
      props[k].ulPropTag = Tag(k);
      props[k].Value.lpszA = values[k].data();
    }
    state.ResumeTiming();
    LPMAPIPROP obj = nullptr;
    b.pab()->CreateEntry(0, nullptr, 0, &obj);
    obj->SetProps(kSavedProps, props.data(), nullptr);
    if (obj->SaveChanges(0) != S_OK) state.SkipWithError("SaveChanges failed");
    obj->Release();
  }
  b.Close();
  // The same path is used again on the next call, and a leftover log must not sit beside a fresh
  // copy of the database. The files go only after the book is closed; a failed unlink of a missing
  // one is ignored.
  for (const char* s : {"", "-wal", "-shm"}) unlink((path + s).c_str());
}

void BM_Plain_Insert50(benchmark::State& state) {
  Dataset& d = Data(static_cast<int>(state.range(0)));
  const std::string path = Folder() + "/insert-" + std::to_string(d.n) + ".db";
  std::filesystem::copy_file(d.plain, path, std::filesystem::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  Exec(db, "PRAGMA journal_mode=WAL");
  // The synchronous setting belongs to the connection and is not stored in the file, so it has to
  // be set after each open.
  Exec(db, "PRAGMA synchronous=FULL");
  // The id is left out and assigned by SQLite; the name and columns c50 to c72 stay NULL.
  std::string ins = "INSERT INTO contacts(kind";
  for (int k = 0; k < kSavedProps; ++k) ins += ", c" + std::to_string(k);
  ins += ") VALUES(2";
  for (int k = 0; k < kSavedProps; ++k) ins += ", ?";
  ins += ")";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, ins.c_str(), -1, &st, nullptr);
  std::mt19937_64 rng(FreshSeed());
  std::vector<std::string> values(kSavedProps);
  for (auto _ : state) {
    state.PauseTiming();
    for (int k = 0; k < kSavedProps; ++k) values[k] = Value(rng, k);
    state.ResumeTiming();
    // IMMEDIATE takes the write lock at the start instead of at the first write.
    Exec(db, "BEGIN IMMEDIATE");
    // SQLITE_STATIC lets SQLite use the strings without copying them. That holds because values is
    // not touched again until the next iteration, after the step is done.
    for (int k = 0; k < kSavedProps; ++k)
      sqlite3_bind_text(st, 1 + k, values[k].c_str(), -1, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
    if (Exec(db, "COMMIT") != SQLITE_OK) state.SkipWithError("COMMIT failed");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  for (const char* s : {"", "-wal", "-shm"}) unlink((path + s).c_str());
}

// ---- Adding and removing a list member: one durable commit each ----

void BM_Wab_MemberAddRemove(benchmark::State& state) {
  Dataset& d = Data(static_cast<int>(state.range(0)));
  const std::string path = Folder() + "/member-" + std::to_string(d.n) + ".wab";
  std::filesystem::copy_file(d.book, path, std::filesystem::copy_options::overwrite_existing);
  Book b;
  Check(b.Open(path) == S_OK, "open book");
  IABContainer* list = nullptr;
  Check(b.OpenEntry(d.list_eid, MAPI_MODIFY, &list) == S_OK, "open list");
  std::mt19937_64 rng(FreshSeed());
  // One iteration is an add plus a remove of the same contact, so the reported time covers two
  // commits, and the list is empty again before the next round.
  for (auto _ : state) {
    std::vector<BYTE>& eid = d.eids[rng() % d.eids.size()];
    LPMAPIPROP m = nullptr;
    list->CreateEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()),
                      CREATE_REPLACE, &m);
    if (m == nullptr || m->SaveChanges(0) != S_OK) state.SkipWithError("member add failed");
    // SkipWithError does not leave the current pass, so the code below it still runs and the
    // release needs its own null test.
    if (m) m->Release();
    // The SBinary only points at the bytes held in d.eids; nothing is copied, and the id must
    // outlive the DeleteEntries call.
    SBinary bin{static_cast<ULONG>(eid.size()), eid.data()};
    ENTRYLIST el{1, &bin};
    if (list->DeleteEntries(&el, 0) != S_OK) state.SkipWithError("member remove failed");
  }
  list->Release();
  b.Close();
  for (const char* s : {"", "-wal", "-shm"}) unlink((path + s).c_str());
}

void BM_Plain_MemberAddRemove(benchmark::State& state) {
  Dataset& d = Data(static_cast<int>(state.range(0)));
  const std::string path = Folder() + "/pmember-" + std::to_string(d.n) + ".db";
  std::filesystem::copy_file(d.plain, path, std::filesystem::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, "PRAGMA synchronous=FULL");
  sqlite3_stmt* add = nullptr;
  sqlite3_stmt* del = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO members VALUES(?1, ?2)", -1, &add, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM members WHERE list=?1 AND member=?2", -1, &del, nullptr);
  // The row id that BuildPlain's list received, one past the last contact.
  const int64_t list = d.n + 1;
  std::mt19937_64 rng(FreshSeed());
  for (auto _ : state) {
    const int64_t member = static_cast<int64_t>(rng() % d.eids.size()) + 1;
    // Both statements number their parameters ?1 for the list and ?2 for the member, so the same
    // binding code serves the insert and then the delete.
    for (sqlite3_stmt* st : {add, del}) {
      Exec(db, "BEGIN IMMEDIATE");
      sqlite3_bind_int64(st, 1, list);
      sqlite3_bind_int64(st, 2, member);
      sqlite3_step(st);
      sqlite3_reset(st);
      if (Exec(db, "COMMIT") != SQLITE_OK) state.SkipWithError("COMMIT failed");
    }
  }
  sqlite3_finalize(add);
  sqlite3_finalize(del);
  sqlite3_close(db);
  for (const char* s : {"", "-wal", "-shm"}) unlink((path + s).c_str());
}

// ---- One list visit of the driver's folder walk ----
// EnumFolders searches every list of the book for every list that may stand at level 1
// (about 600,000 visits at 1,000 lists); this is the library's side of one visit: open the
// list, make its table, seek, count, set the standard columns, then per member a seek and a
// one-row query, and the list's folder kind by GetProps. The book holds N lists in groups of
// five nested as the folder benchmark's are (levels 1 to 4).

void BM_Wab_ListVisit(benchmark::State& state) {
  const int lists = static_cast<int>(state.range(0));
  const std::string path = Folder() + "/lists-" + std::to_string(lists) + ".wab";
  // A file left by an earlier call would already hold lists, so it is removed and the book is
  // built from nothing.
  unlink(path.c_str());
  Book b;
  Check(b.Open(path) == S_OK, "open list book");
  std::vector<std::vector<BYTE>> ids;
  for (int i = 0; i < lists; ++i) {
    LPMAPIPROP obj = nullptr;
    Check(b.pab()->CreateEntry(0, nullptr, 0, &obj) == S_OK, "CreateEntry list");
    const std::string name = "List " + std::to_string(i);
    SPropValue lp[3]{};
    lp[0].ulPropTag = PR_OBJECT_TYPE;
    lp[0].Value.ul = MAPI_DISTLIST;
    lp[1].ulPropTag = PR_DISPLAY_NAME_A;
    lp[1].Value.lpszA = const_cast<LPSTR>(name.c_str());
    lp[2].ulPropTag = PR_FOLDER_TYPE;
    lp[2].Value.l = 1;
    Check(SUCCEEDED(obj->SetProps(3, lp, nullptr)), "SetProps list");
    Check(obj->SaveChanges(KEEP_OPEN_READWRITE) == S_OK, "SaveChanges list");
    SizedSPropTagArray<1> t = {1, {PR_ENTRYID}};
    ULONG c = 0;
    LPSPropValue v = nullptr;
    Check(obj->GetProps(t.get(), 0, &c, &v) == S_OK, "GetProps list id");
    ids.emplace_back(v[0].Value.bin.lpb, v[0].Value.bin.lpb + v[0].Value.bin.cb);
    b.Free(v);
    obj->Release();
  }
  // Adds list m as a member of another list. Both are looked up in ids, so all lists must have
  // been created before the first call.
  auto member = [&](int list, int m) {
    IABContainer* l = nullptr;
    Check(b.OpenEntry(ids[list], MAPI_MODIFY, &l) == S_OK, "open list");
    LPMAPIPROP obj = nullptr;
    Check(l->CreateEntry(static_cast<ULONG>(ids[m].size()),
                         reinterpret_cast<LPENTRYID>(ids[m].data()), 0, &obj) == S_OK,
          "CreateEntry member");
    Check(obj->SaveChanges(0) == S_OK, "SaveChanges member");
    obj->Release();
    l->Release();
  };
  // In each group the first list holds the second and third, the second holds the fourth, and the
  // fourth holds the fifth: 0 holds 1 and 2, 1 holds 3, 3 holds 4. An incomplete group at the end
  // gets no members.
  for (int g = 0; g + 4 < lists; g += 5) {
    member(g, g + 1);
    member(g, g + 2);
    member(g + 1, g + 3);
    member(g + 3, g + 4);
    // In every fifth group the second list also goes into the third list of the next group, giving
    // it two parents: for g = 0, list 7 gets member 1. At 1,000 lists that makes 800 + 40 members,
    // or 0.84 per visit on average.
    if ((g / 5) % 5 == 0 && g + 7 < lists) member(g + 7, g + 1);
  }
  SizedSPropTagArray<7> cols = {7,
                                {PR_CONTAINER_FLAGS, PR_DISPLAY_NAME_A, PR_ENTRYID, PR_OBJECT_TYPE,
                                 PR_RECORD_KEY, PR_FOLDER_TYPE, PR_ROWID}};
  SizedSPropTagArray<1> kind = {1, {PR_FOLDER_TYPE}};
  size_t next = 0;
  for (auto _ : state) {
    IABContainer* list = nullptr;
    b.OpenEntry(ids[next], MAPI_MODIFY, &list);
    // Lists are visited in turn, not at random, so that lists with two, one and no members get
    // their even share over a full round.
    next = (next + 1) % ids.size();
    LPMAPITABLE t = nullptr;
    list->GetContentsTable(0, &t);
    t->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
    ULONG count = 0;
    t->GetRowCount(0, &count);
    t->SetColumns(cols.get(), 0);
    for (ULONG i = 0; i < count; ++i) {
      t->SeekRow(BOOKMARK_BEGINNING, static_cast<LONG>(i), nullptr);
      LPSRowSet rows = nullptr;
      t->QueryRows(1, 0, &rows);
      benchmark::DoNotOptimize(rows);
      if (rows) {
        for (ULONG r = 0; r < rows->cRows; ++r) b.Free(rows->aRow[r].lpProps);
        b.Free(rows);
      }
    }
    t->Release();
    ULONG n = 0;
    LPSPropValue v = nullptr;
    list->GetProps(kind.get(), 0, &n, &v);
    benchmark::DoNotOptimize(v);
    b.Free(v);
    list->Release();
  }
  b.Close();
  for (const char* s : {"", "-wal", "-shm"}) unlink((path + s).c_str());
}

// ---- Peak resident memory of a process that reads every contact ----

std::string g_self;

void BM_Wab_ReadAllPeakRss(benchmark::State& state) {
  Dataset& d = Data(static_cast<int>(state.range(0)));
  long kib = -1;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      // The child's standard output becomes the write end of the pipe, so the line printed by
      // ReadAll reaches the parent.
      dup2(fds[1], 1);
      execl(g_self.c_str(), g_self.c_str(), "--read-all", d.book.c_str(),
            static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit skips the exit handlers and stdio buffers inherited from
      // the parent; nothing is written, so the parent reads no bytes and reports an error.
      _exit(127);
    }
    // The parent has to drop its own write end, or read would wait forever when the child ends
    // without printing.
    close(fds[1]);
    char buf[64] = {};
    // One byte is held back so that the zeroed buffer always stays terminated for strtol.
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // strtol stops at the space, so only the first number, the peak in KiB, is used: "51200 73000"
    // gives 51200, reported as 50 MiB.
    kib = n > 0 ? std::strtol(buf, nullptr, 10) : -1;
    if (kib <= 0) state.SkipWithError("reader failed");
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(kib) / 1024.0;
}

int ReadAll(const char* path) {
  long read = 0;
  {
    Book b;
    if (b.Open(path) != S_OK) return 1;
    std::vector<std::vector<BYTE>> ids;
    if (b.ListIds(b.pab(), &ids) != S_OK) return 1;
    for (auto& eid : ids) {
      IABContainer* obj = nullptr;
      // An entry that cannot be opened is left out of the count, and the walk goes on.
      if (b.OpenEntry(eid, 0, &obj) != S_OK) continue;
      ULONG n = 0;
      LPSPropValue v = nullptr;
      // A null tag array asks for all properties. SUCCEEDED also accepts MAPI's warning codes,
      // which come with usable data.
      if (SUCCEEDED(obj->GetProps(nullptr, 0, &n, &v))) read += n;
      b.Free(v);
      obj->Release();
    }
  }
  // ru_maxrss is a high-water mark, so it still shows the peak although the book has gone out of
  // scope by now. Linux gives it in KiB.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%ld %ld\n", ru.ru_maxrss, read);
  return 0;
}

std::vector<int64_t> Sizes() {
  const char* env = std::getenv("QARN_BENCH_SIZES");
  std::vector<int64_t> sizes;
  std::stringstream ss(env && *env ? env : "1000,10000,100000");
  for (std::string s; std::getline(ss, s, ',');)
    if (!s.empty()) sizes.push_back(std::stoll(s));
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before anything else, so the child process started by BM_Wab_ReadAllPeakRss neither
  // registers benchmarks nor builds data.
  if (argc == 3 && std::strcmp(argv[1], "--read-all") == 0) return ReadAll(argv[2]);
  // The resolved path of the running program lets the later exec work whatever argv[0] or the
  // current folder is.
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  const std::vector<int64_t> sizes = Sizes();
  // With large_only just the last size listed is registered, 100000 by default, so the list is
  // expected in ascending order. The returned pointer lets a caller override the settings made
  // here.
  auto reg = [&](const char* name, void (*fn)(benchmark::State&), bool large_only = false) {
    auto* b = benchmark::RegisterBenchmark(name, fn);
    for (int64_t n : sizes)
      if (!large_only || n == sizes.back()) b->Arg(n);
    b->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly(true);
    return b;
  };
  reg("Wab/OpenAndRead73", BM_Wab_OpenAndRead73);
  reg("Plain/Read73/OwnTransaction", BM_Plain_Read73_OwnTransaction);
  reg("Plain/Read73/OneTransaction", BM_Plain_Read73_OneTransaction);
  reg("Wab/TableSeekQuery", BM_Wab_TableSeekQuery);
  reg("Plain/LimitOffset", BM_Plain_LimitOffset);
  reg("Wab/SaveNew50", BM_Wab_SaveNew50);
  reg("Plain/Insert50", BM_Plain_Insert50);
  reg("Wab/MemberAddRemove", BM_Wab_MemberAddRemove);
  reg("Plain/MemberAddRemove", BM_Plain_MemberAddRemove);
  // These calls replace the five repetitions set by reg: a single reader process is started and
  // its peak is the result.
  reg("Wab/ReadAllPeakRss", BM_Wab_ReadAllPeakRss, true)->Iterations(1)->Repetitions(1);
  // Registered apart from reg because its argument is a number of lists, not of contacts, and so
  // does not follow QARN_BENCH_SIZES.
  benchmark::RegisterBenchmark("Wab/ListVisit", BM_Wab_ListVisit)
      ->Arg(1000)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(5)
      ->DisplayAggregatesOnly(true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // A folder named by the user is kept, with the prepared book and plain files in it. The
  // error_code overload keeps a failed removal from throwing at the end of a finished run.
  if (std::getenv("QARN_BENCH_DIR") == nullptr) std::filesystem::remove_all(Folder(), ec);
  return 0;
}
