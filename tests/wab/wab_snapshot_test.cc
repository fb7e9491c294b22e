// The book's table follows every change (creations, renames, deletions, lists) through the
// snapshot kept up to date from the change log, across many chunks of rows.

#include <cstring>
#include <random>

#include "tests/wab/wab_fixture.h"

namespace qarn::wab_test {
namespace {

// Random creations, renames and deletions run against a book and, in step, against a plain vector
// of these rows, and the whole table is then read back and compared with that vector. Row order
// counts: a new entry goes at the end of the vector, a rename keeps its place and a deletion
// closes the gap. Two further tests check how table columns come back in different requested
// forms, and that the tables of many lists show a change made to the member they share.
struct Row {
  std::string id;
  std::string name;
  LONG type;
};

// A negative only_type reads the whole book; any other value adds a PR_OBJECT_TYPE restriction, so
// the filtered view is tested as well.
std::vector<Row> ReadTable(const OpenBook& ob, LONG only_type) {
  IABContainer* pab = ob.Pab();
  IMAPITable* t = nullptr;
  EXPECT_EQ(pab->GetContentsTable(0, &t), S_OK);
  SizedSPropTagArray<3> cols{3, {PR_ENTRYID, PR_DISPLAY_NAME_A, PR_OBJECT_TYPE}};
  EXPECT_EQ(t->SetColumns(cols.get(), 0), S_OK);
  if (only_type >= 0) {
    SPropValue v = Long(PR_OBJECT_TYPE, only_type);
    SRestriction r{};
    r.rt = RES_PROPERTY;
    r.res.resProperty = {RELOP_EQ, PR_OBJECT_TYPE, &v};
    EXPECT_EQ(t->Restrict(&r, 0), S_OK);
  }
  std::vector<Row> rows;
  SRowSet* set = nullptr;
  // The largest positive count asks for every row in one call; a negative count would read
  // backwards.
  EXPECT_EQ(t->QueryRows(0x7FFFFFFF, 0, &set), S_OK);
  for (ULONG i = 0; set && i < set->cRows; ++i) {
    const SPropValue* p = set->aRow[i].lpProps;
    // Entry identifiers are binary and may hold zero bytes, so the length comes from cb. The
    // indexes follow the order of cols, and everything is copied before FreeRows releases the set.
    rows.push_back({std::string(reinterpret_cast<char*>(p[0].Value.bin.lpb), p[0].Value.bin.cb),
                    p[1].Value.lpszA, p[2].Value.l});
  }
  FreeRows(ob.wab, set);
  t->Release();
  pab->Release();
  return rows;
}

// Stops at the first difference and describes it in why, which stays untouched when the two are
// equal. The row message prints names only, so a differing id or type can show the same name
// twice.
bool Same(const std::vector<Row>& a, const std::vector<Row>& b, std::string* why) {
  if (a.size() != b.size()) {
    *why = "size " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].name != b[i].name || a[i].type != b[i].type) {
      *why = "row " + std::to_string(i) + ": " + a[i].name + " vs " + b[i].name;
      return false;
    }
  }
  return true;
}

TEST(WabSnapshot, BookTableFollowsChangesAcrossChunks) {
  TempDir dir(true);
  const std::string path = dir.File("book.wab");
  {
    OpenBook ob(path);
    ASSERT_EQ(ob.hr, S_OK);
    std::vector<Row> model;
    // The fixed seed repeats the same run of changes each time, so a failing round can be
    // reproduced.
    std::mt19937 rng(2024);
    auto create = [&](int i) {
      const LONG type = i % 7 == 0 ? MAPI_DISTLIST : MAPI_MAILUSER;
      const std::string name = "n" + std::to_string(i);
      // Appended at the end because the table is expected to list entries in order of creation.
      model.push_back({MakeEntry(ob, name.c_str(), type), name, type});
    };
    int next = 0;
    for (; next < 2600; ++next) create(next);
    auto check = [&](int round) {
      std::string why;
      std::vector<Row> users;
      for (const Row& r : model)
        if (r.type == LONG(MAPI_MAILUSER)) users.push_back(r);
      EXPECT_TRUE(Same(ReadTable(ob, -1), model, &why)) << "round " << round << ": " << why;
      EXPECT_TRUE(Same(ReadTable(ob, MAPI_MAILUSER), users, &why)) << "round " << round << ": " << why;
    };
    // Reads both views before any change, so the later rounds test tables that must catch up with
    // changes rather than a first read.
    check(-1);
    for (int round = 0; round < 150; ++round) {
      // From 1 to 40 changes pile up between two checks, so one read has to take in several of
      // them, even an entry made and deleted in between.
      const int ops = 1 + int(rng() % 40);
      for (int k = 0; k < ops && !model.empty(); ++k) {
        // Of ten values, 0 to 3 create, 4 to 6 rename and 7 to 9 delete.
        const unsigned op = rng() % 10;
        const size_t at = rng() % model.size();
        if (op < 4) {
          create(next++);
        } else if (op < 7) {
          IABContainer* e = ob.OpenId(model[at].id);
          // Shares its counter with create, so no name comes up twice and a stale one cannot pass
          // for a new one.
          const std::string name = "r" + std::to_string(next++);
          SPropValue v = Str(PR_DISPLAY_NAME_A, name.c_str());
          ASSERT_EQ(e->SetProps(1, &v, nullptr), S_OK);
          ASSERT_EQ(e->SaveChanges(0), S_OK);
          e->Release();
          model[at].name = name;
        } else {
          // A run of neighbours at once empties whole chunks now and then.
          const bool run = op == 9 && rng() % 10 == 0;
          // Cut off at the end of the model: with 100 rows, at = 97 and a run of 20, only 3 are
          // deleted.
          const size_t n = std::min<size_t>(run ? 1 + rng() % 50 : 1, model.size() - at);
          // The bins point into the model's own id strings, so the rows may be erased only after
          // DeleteEntries has returned.
          std::vector<SBinary> bins;
          for (size_t j = 0; j < n; ++j)
            bins.push_back({ULONG(model[at + j].id.size()), (LPBYTE)model[at + j].id.data()});
          ENTRYLIST el{ULONG(bins.size()), bins.data()};
          IABContainer* pab = ob.Pab();
          ASSERT_EQ(pab->DeleteEntries(&el, 0), S_OK);
          pab->Release();
          model.erase(model.begin() + long(at), model.begin() + long(at + n));
        }
      }
      check(round);
      // The checks in the lambda do not end the test by themselves; without this, one wrong row
      // would be reported again in every later round.
      if (HasFailure()) break;
    }
    std::printf("[ figures ] %zu rows after 150 rounds, %d entries made\n", model.size(), next);
  }
}

// Columns a table answers from its rows, in every form a caller may ask them, beside a stored
// column in the same row.
TEST(WabSnapshot, TableColumnsOfEveryForm) {
  TempDir dir;
  OpenBook ob(dir.File("b.wab"));
  const std::string a = MakeEntry(ob, "Alice", MAPI_MAILUSER, {Str(PR_SURNAME_A, "Smith")});
  const std::string l = MakeEntry(ob, "Group", MAPI_DISTLIST, {Long(PR_FOLDER_TYPE, 3)});
  IABContainer* pab = ob.Pab();
  IMAPITable* t = nullptr;
  ASSERT_EQ(pab->GetContentsTable(0, &t), S_OK);
  // Mixes proper tags, the PR_NULL placeholder, two properties asked under a wrong type and two
  // under PT_UNSPECIFIED. The checks below use positions in this list, so v[2] is the entry
  // identifier asked as a long.
  SizedSPropTagArray<9> cols{9,
                             {PR_INSTANCE_KEY, PR_NULL, PROP_TAG(PT_LONG, PROP_ID(PR_ENTRYID)),
                              PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_DISPLAY_NAME_A)), PR_SURNAME_A,
                              PR_RECORD_KEY, PROP_TAG(PT_STRING8, PROP_ID(PR_ROWID)),
                              PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_FOLDER_TYPE)), PR_ROWID}};
  ASSERT_EQ(t->SetColumns(cols.get(), 0), S_OK);
  SRowSet* rows = nullptr;
  ASSERT_EQ(t->QueryRows(2, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 2u);
  for (ULONG r = 0; r < 2; ++r) {
    const SPropValue* v = rows->aRow[r].lpProps;
    // A column without a value still fills its slot, which keeps the indexes the same in both
    // rows.
    ASSERT_EQ(rows->aRow[r].cValues, 9u);
    EXPECT_EQ(v[0].ulPropTag, PR_INSTANCE_KEY);
    ASSERT_EQ(v[0].Value.bin.cb, 8u);
    LONG rowid = 0;
    // The first four bytes of the eight-byte instance key must equal the row's PR_ROWID; memcpy
    // avoids relying on the buffer's alignment.
    std::memcpy(&rowid, v[0].Value.bin.lpb, 4);
    EXPECT_EQ(v[8].ulPropTag, PR_ROWID);
    EXPECT_EQ(rowid, v[8].Value.l);
    EXPECT_EQ(v[1].ulPropTag, PR_NULL);
    // A wrong type is not converted: the slot keeps the property's id but has type PT_ERROR, with
    // the reason in Value.err.
    EXPECT_EQ(v[2].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_ENTRYID)));
    EXPECT_EQ(v[2].Value.err, MAPI_E_NOT_FOUND);
    // Asked as PT_UNSPECIFIED, the column comes back under the type of its value.
    EXPECT_EQ(v[3].ulPropTag, PR_DISPLAY_NAME_A);
    EXPECT_STREQ(v[3].Value.lpszA, r == 0 ? "Alice" : "Group");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v[5].Value.bin.lpb), v[5].Value.bin.cb),
              r == 0 ? a : l);
    EXPECT_EQ(v[6].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_ROWID)));
  }
  const SPropValue* u = rows->aRow[0].lpProps;
  EXPECT_STREQ(u[4].Value.lpszA, "Smith");
  // Only the group was given a folder type, so even an unspecified type yields an error here, as
  // the surname does in the group's row.
  EXPECT_EQ(u[7].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_FOLDER_TYPE)));
  const SPropValue* g = rows->aRow[1].lpProps;
  EXPECT_EQ(g[4].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_SURNAME_A)));
  EXPECT_EQ(g[7].ulPropTag, PR_FOLDER_TYPE);
  EXPECT_EQ(g[7].Value.l, 3);
  FreeRows(ob.wab, rows);
  t->Release();
  pab->Release();
}

// Many lists' tables are kept while the book is unchanged, and each one follows a change of
// its members (a rename, a membership removed) at the next table.
TEST(WabSnapshot, ManyListTablesFollowChanges) {
  TempDir dir(true);
  OpenBook ob(dir.File("b.wab"));
  constexpr int kLists = 300;
  // All the lists share this one member, so a single rename must show in all 300 tables.
  const std::string member = MakeEntry(ob, "Member");
  std::vector<std::string> lists;
  for (int i = 0; i < kLists; ++i) {
    lists.push_back(MakeEntry(ob, ("L" + std::to_string(i)).c_str(), MAPI_DISTLIST));
    IABContainer* list = ob.OpenId(lists.back());
    IMAPIProp* m = nullptr;
    ASSERT_EQ(list->CreateEntry(ULONG(member.size()), (LPENTRYID)member.data(), 0, &m), S_OK);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    m->Release();
    list->Release();
  }
  // Opens the list and a new table on each call, since a change is expected to show at the next
  // table, not in one already open.
  auto names = [&](const std::string& id) {
    IABContainer* list = ob.OpenId(id);
    IMAPITable* t = nullptr;
    EXPECT_EQ(list->GetContentsTable(0, &t), S_OK);
    SizedSPropTagArray<1> cols{1, {PR_DISPLAY_NAME_A}};
    EXPECT_EQ(t->SetColumns(cols.get(), 0), S_OK);
    SRowSet* rows = nullptr;
    // Asks for more rows than the single member, so a duplicate would show up.
    EXPECT_EQ(t->QueryRows(10, 0, &rows), S_OK);
    std::vector<std::string> out;
    for (ULONG i = 0; rows && i < rows->cRows; ++i) out.push_back(rows->aRow[i].lpProps[0].Value.lpszA);
    FreeRows(ob.wab, rows);
    t->Release();
    list->Release();
    return out;
  };
  // The second pass reads each list again after all the others were read, with the book unchanged.
  for (int pass = 0; pass < 2; ++pass)
    for (const std::string& id : lists) ASSERT_EQ(names(id), std::vector<std::string>{"Member"});
  IABContainer* m = ob.OpenId(member);
  SPropValue rename = Str(PR_DISPLAY_NAME_A, "Renamed");
  ASSERT_EQ(m->SetProps(1, &rename, nullptr), S_OK);
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  m->Release();
  for (const std::string& id : lists) ASSERT_EQ(names(id), std::vector<std::string>{"Renamed"});
  IABContainer* last = ob.OpenId(lists.back());
  SBinary bin{ULONG(member.size()), (LPBYTE)member.data()};
  ENTRYLIST el{1, &bin};
  // Deleting from a list removes the membership, not the entry: the last list ends up empty while
  // the first still shows the renamed member.
  ASSERT_EQ(last->DeleteEntries(&el, 0), S_OK);
  last->Release();
  EXPECT_TRUE(names(lists.back()).empty());
  EXPECT_EQ(names(lists.front()), std::vector<std::string>{"Renamed"});
}

}  // namespace
}  // namespace qarn::wab_test
