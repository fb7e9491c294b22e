// The book's positions kept in the file: the first read by position after an open names the
// right entry whatever became of the stored positions (damaged, planted from another book,
// left behind by a library that does not keep them, gone), and a commit stores them again.

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "tests/wab/wab_fixture.h"

namespace qarn::wab_test {
namespace {

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Raw SQL on a closed book, as another program would.
class RawBook {
 public:
  explicit RawBook(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~RawBook() { sqlite3_close(db_); }
  RawBook(const RawBook&) = delete;
  RawBook& operator=(const RawBook&) = delete;
  void Exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  int64_t Int(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  std::string State() {
    sqlite3_stmt* st = nullptr;
    std::string v;
    if (sqlite3_prepare_v2(db_, "SELECT state FROM positions WHERE id=1", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      v.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
               size_t(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    return v;
  }
  void SetState(const std::string& state, int64_t seq) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "UPDATE positions SET state=?1, seq=?2 WHERE id=1", -1, &st,
                                 nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(st, 1, state.data(), int(state.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, seq);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The entry identifier at `position` of the book's table (of one type when given), read by
// itself right after an open.
std::string FirstReadAt(const std::string& path, size_t position, LONG type) {
  OpenBook ob(path);
  EXPECT_EQ(ob.hr, S_OK);
  if (ob.hr != S_OK) return "<no open>";
  IABContainer* pab = ob.Pab(0);
  IMAPITable* t = nullptr;
  EXPECT_EQ(pab->GetContentsTable(0, &t), S_OK);
  SizedSPropTagArray<1> cols{1, {PR_ENTRYID}};
  EXPECT_EQ(t->SetColumns(cols.get(), 0), S_OK);
  if (type >= 0) RestrictToType(t, type);
  std::string id = "<none>";
  LONG sought = 0;
  EXPECT_EQ(t->SeekRow(BOOKMARK_BEGINNING, LONG(position), &sought), S_OK);
  SRowSet* rows = nullptr;
  EXPECT_EQ(t->QueryRows(1, 0, &rows), S_OK);
  if (rows != nullptr && rows->cRows == 1) {
    const SBinary& b = rows->aRow[0].lpProps[0].Value.bin;
    id.assign(reinterpret_cast<char*>(b.lpb), b.cb);
  }
  FreeRows(ob.wab, rows);
  t->Release();
  pab->Release();
  return id;
}

struct Model {
  std::vector<std::string> all, users, lists;
};

// A book of several spans of rows: mail users and lists mixed, a whole span deleted and holes
// elsewhere, then (after `before` was taken) more of each made and deleted.
Model MakeBook(const std::string& path, std::string* before_state, int64_t* before_seq) {
  std::vector<std::pair<std::string, LONG>> rows;
  {
    OpenBook ob(path);
    EXPECT_EQ(ob.hr, S_OK);
    auto make = [&](int n) {
      for (int i = 0; i < n; ++i) {
        const LONG type = rows.size() % 9 == 4 ? MAPI_DISTLIST : MAPI_MAILUSER;
        const std::string name = "entry " + std::to_string(rows.size());
        rows.emplace_back(MakeEntry(ob, name.c_str(), type), type);
      }
    };
    auto remove = [&](size_t first, size_t n) {
      std::vector<SBinary> bins;
      for (size_t j = first; j < first + n; ++j)
        bins.push_back({ULONG(rows[j].first.size()), (LPBYTE)rows[j].first.data()});
      ENTRYLIST el{ULONG(bins.size()), bins.data()};
      IABContainer* pab = ob.Pab();
      EXPECT_EQ(pab->DeleteEntries(&el, 0), S_OK);
      pab->Release();
      rows.erase(rows.begin() + long(first), rows.begin() + long(first + n));
    };
    make(700);
    remove(130, 128);  // about a span's worth
    for (size_t at : {20, 300, 301, 450}) remove(at, 1);
    ob.Close();
    RawBook raw(path);
    *before_state = raw.State();
    *before_seq = raw.Int("SELECT seq FROM positions");
  }
  {
    OpenBook ob(path);
    for (int i = 0; i < 150; ++i) {
      const LONG type = i % 5 == 0 ? MAPI_DISTLIST : MAPI_MAILUSER;
      const std::string name = "later " + std::to_string(i);
      rows.emplace_back(MakeEntry(ob, name.c_str(), type), type);
    }
    std::vector<SBinary> bins;
    for (size_t j : {0, 5, 6, 7, 400, 500, 620}) {
      bins.push_back({ULONG(rows[j].first.size()), (LPBYTE)rows[j].first.data()});
    }
    ENTRYLIST el{ULONG(bins.size()), bins.data()};
    IABContainer* pab = ob.Pab();
    EXPECT_EQ(pab->DeleteEntries(&el, 0), S_OK);
    pab->Release();
    for (size_t j : {620, 500, 400, 7, 6, 5, 0}) rows.erase(rows.begin() + long(j));
  }
  Model m;
  for (const auto& [id, type] : rows) {
    m.all.push_back(id);
    (type == LONG(MAPI_DISTLIST) ? m.lists : m.users).push_back(id);
  }
  return m;
}

TEST(WabPositions, FirstReadAfterAnOpenIsRightWhateverTheStoredPositions) {
  TempDir dir(true);
  const std::string pristine = dir.File("pristine.wab");
  std::string before_state;
  int64_t before_seq = 0;
  const Model model = MakeBook(pristine, &before_state, &before_seq);
  ASSERT_FALSE(before_state.empty());
  const std::string other = dir.File("other.wab");
  {
    OpenBook ob(other);
    MakeEntry(ob, "someone else");
  }
  std::string other_state;
  {
    RawBook raw(other);
    other_state = raw.State();
  }

  struct Case {
    const char* what;
    std::function<void(RawBook&)> tamper;
    bool stored_again;  // found wrong: the next commit must store them again
  };
  const Case cases[] = {
      {"as stored", [](RawBook&) {}, false},
      {"left behind by a library that does not keep them",
       [&](RawBook& raw) { raw.SetState(before_state, before_seq); }, false},
      {"a byte flipped",
       [](RawBook& raw) {
         std::string s = raw.State();
         s[s.size() / 2] ^= 0x10;
         raw.SetState(s, raw.Int("SELECT seq FROM positions"));
       },
       true},
      {"cut short",
       [](RawBook& raw) {
         std::string s = raw.State();
         raw.SetState(s.substr(0, s.size() - 6), raw.Int("SELECT seq FROM positions"));
       },
       true},
      {"planted from another book",
       [&](RawBook& raw) { raw.SetState(other_state, raw.Int("SELECT seq FROM positions")); },
       true},
      {"counted past the change log",
       [](RawBook& raw) {
         std::string s = raw.State();
         const uint64_t ahead = uint64_t(raw.Int("SELECT max(seq) FROM changes") + 1000);
         for (int i = 0; i < 8; ++i) s[12 + i] = char(ahead >> (8 * i));  // seq, after the key
         const uint32_t crc = Crc32(s.substr(0, s.size() - 4));
         for (int i = 0; i < 4; ++i) s[s.size() - 4 + i] = char(crc >> (8 * i));
         raw.SetState(s, int64_t(ahead));
       },
       true},
      {"gone, as in a book made before they were kept",
       [](RawBook& raw) { raw.Exec("DROP TABLE positions"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("case.wab");
    std::filesystem::remove(path);  // overwrite_existing fails on mingw-w64's runtime
    std::filesystem::copy_file(pristine, path);
    {
      RawBook raw(path);
      c.tamper(raw);
    }
    struct View {
      LONG type;
      const std::vector<std::string>* ids;
    };
    for (const View& v : {View{-1, &model.all}, View{LONG(MAPI_MAILUSER), &model.users},
                          View{LONG(MAPI_DISTLIST), &model.lists}}) {
      const size_t n = v.ids->size();
      for (size_t at : {size_t{0}, size_t{1}, n / 3, n / 2, n - 2, n - 1}) {
        EXPECT_EQ(FirstReadAt(path, at, v.type), (*v.ids)[at])
            << "type " << v.type << ", position " << at << " of " << n;
      }
    }
    {
      OpenBook ob(path);
      FirstReadAt(path, model.all.size() / 2, -1);
      MakeEntry(ob, "one more");
    }
    RawBook raw(path);
    const bool up_to_date =
        raw.Int("SELECT seq FROM positions") == raw.Int("SELECT max(seq) FROM changes");
    if (c.stored_again) {
      EXPECT_TRUE(up_to_date);
    }
    if (up_to_date) {
      const std::string s = raw.State();
      ASSERT_GT(s.size(), 4u);
      uint32_t stored = 0;
      for (int i = 0; i < 4; ++i) stored |= uint32_t(uint8_t(s[s.size() - 4 + i])) << (8 * i);
      EXPECT_EQ(stored, Crc32(s.substr(0, s.size() - 4)));
    }
    if (HasFailure()) break;
  }

  // A flip anywhere in the stored positions: the checksum, or the checks after it, tell.
  const std::string path = dir.File("flipped.wab");
  std::string state;
  {
    RawBook raw(pristine);
    state = raw.State();
  }
  size_t flips = 0;
  for (size_t at = 0; at < state.size() && !HasFailure(); at += 3, ++flips) {
    SCOPED_TRACE("byte " + std::to_string(at) + " of the positions flipped");
    std::filesystem::remove(path);  // overwrite_existing fails on mingw-w64's runtime
    std::filesystem::copy_file(pristine, path);
    {
      RawBook raw(path);
      std::string s = state;
      s[at] ^= char(1 << (at % 8));
      raw.SetState(s, raw.Int("SELECT seq FROM positions"));
    }
    const size_t n = model.users.size();
    for (size_t position : {n / 4, n - 1})
      EXPECT_EQ(FirstReadAt(path, position, LONG(MAPI_MAILUSER)), model.users[position]);
    EXPECT_EQ(FirstReadAt(path, model.lists.size() - 1, LONG(MAPI_DISTLIST)), model.lists.back());
  }
  std::printf("[ figures ] %zu entries (%zu lists), positions of %zu bytes, %zu flips\n",
              model.all.size(), model.lists.size(), state.size(), flips);
}

// The -wal check takes the book's stamp key wherever a page holds it for a commit's stamp,
// with the two numbers after it; stored positions holding the key itself made a leftover -wal
// of this book read as commits that do not follow one another once in a while (a power loss
// in the crash cycles), and the book was refused.
TEST(WabPositions, StoredPositionsNeverHoldTheStampKey) {
  TempDir dir(true);
  const std::string path = dir.File("book.wab");
  std::string state;
  int64_t seq = 0;
  MakeBook(path, &state, &seq);
  RawBook raw(path);
  std::string id;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key='book_id'", -1, &st,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    id.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
              size_t(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  ASSERT_EQ(id.size(), 16u);
  std::string key(8, '\0');
  for (size_t i = 0; i < 8; ++i) key[i] = char(id[i] ^ id[i + 8] ^ "QWABSTMP"[i]);
  ASSERT_GT(raw.Int("SELECT seq FROM positions"), 0) << "stored by a commit";
  for (const std::string& stored : {state, raw.State()}) {
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(key), std::string::npos);
  }
}

}  // namespace
}  // namespace qarn::wab_test
