// The library on its own: books, entries, properties, tables, lists, named properties and
// the allocator.

#include <algorithm>
#include <cstring>
#include <random>

#include "tests/wab/wab_fixture.h"

namespace qarn::wab_test {
namespace {

// Fixture for the tests that need a book file. GoogleTest builds a new instance for each test, so
// no test sees another's entries. It holds only a path and opens nothing: a test opens the book
// itself, and can close and reopen the same file to check what was really stored.
class WabCore : public ::testing::Test {
 protected:
  TempDir dir_;
  // Must stay declared after dir_: members are initialised in declaration order, and this
  // initialiser calls dir_.File().
  std::string path_ = dir_.File("book.wab");
};

TEST_F(WabCore, NewBookIsEmptyOwnerOnlyAndReopens) {
  std::string id;
  {
    // The scope ends this OpenBook before the second one opens the same path, so the values read
    // further down come from the file and not from objects still in memory.
    OpenBook ob(path_);
    ASSERT_EQ(ob.hr, S_OK);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
#if !defined(_WIN32)  // no owner-only mode bits there: the folder's rights decide
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    IABContainer* pab = ob.Pab();
    ASSERT_NE(pab, nullptr);
    EXPECT_TRUE(TableIds(pab, ob.wab).empty());
    pab->Release();
    id = MakeEntry(ob, "Jean Martin", MAPI_MAILUSER, {Str(PR_EMAIL_ADDRESS_A, "jm@example.org")});
    // Entry identifiers are 34 bytes long. BadIdentifiersOpenNothing builds on this length when it
    // cuts an identifier short or changes single bytes in it.
    ASSERT_EQ(id.size(), 34u);
  }
  OpenBook ob(path_);
  ASSERT_EQ(ob.hr, S_OK);
  ULONG type = 0;
  IABContainer* e = ob.OpenId(id, MAPI_MODIFY, nullptr, &type);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(type, MAPI_MAILUSER);
  EXPECT_EQ(GetString(e, ob.wab, PR_DISPLAY_NAME_A), "Jean Martin");
  EXPECT_EQ(GetString(e, ob.wab, PR_EMAIL_ADDRESS_A), "jm@example.org");
  e->Release();
}

// One GetProps call mixes the possible outcomes for a tag: stored, missing, asked without a type,
// computed, and stored under another type. A second call with no tag list asks for everything.
TEST_F(WabCore, GetPropsMissingUnspecifiedAndAll) {
  OpenBook ob(path_);
  const std::string id = MakeEntry(ob, "A", MAPI_MAILUSER, {Long(0x66000003, 42)});
  IABContainer* e = ob.OpenId(id);
  // The answer comes back in the order asked, so v[i] belongs to the i-th tag. Property 0x6600 was
  // stored as a long (type 3) and is asked for twice: PT_UNSPECIFIED accepts the stored type and
  // yields 0x66000003, while PT_STRING8 does not match and yields an error value.
  SizedSPropTagArray<5> tags{5, {PR_DISPLAY_NAME_A, PR_SURNAME_A, PROP_TAG(PT_UNSPECIFIED, 0x6600),
                                 PR_OBJECT_TYPE, PROP_TAG(PT_STRING8, 0x6600)}};
  ULONG n = 0;
  LPSPropValue v = nullptr;
  // This code is a warning and not a failure: the array is still filled with one value per tag,
  // and the caller still has to free it.
  ASSERT_EQ(e->GetProps(tags.get(), 0, &n, &v), MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(n, 5u);
  EXPECT_STREQ(v[0].Value.lpszA, "A");
  // A missing property keeps its slot. The tag keeps the property id but gets type PT_ERROR, and
  // the reason is in Value.err, so callers must check the type before reading the value.
  EXPECT_EQ(v[1].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_SURNAME_A)));
  EXPECT_EQ(v[1].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(v[2].ulPropTag, 0x66000003u);
  EXPECT_EQ(v[2].Value.l, 42);
  EXPECT_EQ(v[3].Value.l, LONG(MAPI_MAILUSER));
  EXPECT_EQ(PROP_TYPE(v[4].ulPropTag), PT_ERROR) << "a stored type differing from the asked";
  ob.wab->FreeBuffer(v);

  // A null tag list means all properties. The test searches the result instead of indexing it, so
  // neither the order nor extra properties matter here.
  ASSERT_EQ(e->GetProps(nullptr, 0, &n, &v), S_OK);
  std::vector<ULONG> got(n);
  for (ULONG i = 0; i < n; ++i) got[i] = v[i].ulPropTag;
  for (ULONG want : {PR_ENTRYID, PR_RECORD_KEY, PR_OBJECT_TYPE, PR_DISPLAY_NAME_A,
                     PR_CREATION_TIME, PR_LAST_MODIFICATION_TIME, 0x66000003u})
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << std::hex << want;
  ob.wab->FreeBuffer(v);
  e->Release();
}

// Follows one set and one delete through two objects of the same entry: the changing object shows
// its own edits at once, while an object opened in the meantime still reads the stored state until
// SaveChanges.
TEST_F(WabCore, ChangesStayOnTheObjectUntilSaved) {
  OpenBook ob(path_);
  const std::string id = MakeEntry(ob, "Before", MAPI_MAILUSER, {Str(PR_COMMENT_A, "note")});
  IABContainer* a = ob.OpenId(id);
  SPropValue v = Str(PR_DISPLAY_NAME_A, "After");
  ASSERT_EQ(a->SetProps(1, &v, nullptr), S_OK);
  SizedSPropTagArray<1> del{1, {PR_COMMENT_A}};
  ASSERT_EQ(a->DeleteProps(del.get(), nullptr), S_OK);
  EXPECT_EQ(GetString(a, ob.wab, PR_DISPLAY_NAME_A), "After");
  IABContainer* b = ob.OpenId(id);
  EXPECT_EQ(GetString(b, ob.wab, PR_DISPLAY_NAME_A), "Before");
  b->Release();
  ASSERT_EQ(a->SaveChanges(0), S_OK);
  a->Release();
  // Opens a new object after the save, so the check is on what was stored and not on what an older
  // object may have loaded.
  b = ob.OpenId(id);
  EXPECT_EQ(GetString(b, ob.wab, PR_DISPLAY_NAME_A), "After");
  // Starts as true so that only GetString reporting the property as missing can make the check
  // below pass.
  bool found = true;
  GetString(b, ob.wab, PR_COMMENT_A, &found);
  EXPECT_FALSE(found);
  b->Release();
}

// Both objects are opened before either saves, so the second save starts from a state without the
// first one's surname. Writing back the whole entry would lose "Martin"; the test passes only if a
// save applies just the properties its own object changed.
TEST_F(WabCore, SaveMergesPropertiesChangedByAnotherObject) {
  OpenBook ob(path_);
  const std::string id = MakeEntry(ob, "Name");
  IABContainer* a = ob.OpenId(id);
  IABContainer* b = ob.OpenId(id);
  SPropValue va = Str(PR_SURNAME_A, "Martin");
  SPropValue vb = Str(PR_GIVEN_NAME_A, "Jean");
  ASSERT_EQ(a->SetProps(1, &va, nullptr), S_OK);
  ASSERT_EQ(b->SetProps(1, &vb, nullptr), S_OK);
  ASSERT_EQ(a->SaveChanges(0), S_OK);
  ASSERT_EQ(b->SaveChanges(0), S_OK);
  IABContainer* c = ob.OpenId(id);
  EXPECT_EQ(GetString(c, ob.wab, PR_SURNAME_A), "Martin");
  EXPECT_EQ(GetString(c, ob.wab, PR_GIVEN_NAME_A), "Jean");
  c->Release();
  a->Release();
  b->Release();
}

TEST_F(WabCore, TimesAndComputedProperties) {
  OpenBook ob(path_);
  const std::string id = MakeEntry(ob, "T");
  IABContainer* e = ob.OpenId(id);
  SizedSPropTagArray<3> tags{3, {PR_CREATION_TIME, PR_LAST_MODIFICATION_TIME, PR_RECORD_KEY}};
  ULONG n = 0;
  LPSPropValue v = nullptr;
  ASSERT_EQ(e->GetProps(tags.get(), 0, &n, &v), S_OK);
  // A non-zero high half is enough to show that a real time was stamped, without tying the test to
  // the clock.
  EXPECT_GT(v[0].Value.ft.dwHighDateTime, 0u);
  // The record key is the entry identifier byte for byte. The string is built with an explicit
  // length because the bytes may contain zeros.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v[2].Value.bin.lpb), v[2].Value.bin.cb), id);
  ob.wab->FreeBuffer(v);
  // Computed properties cannot be set; the object type only before the first save.
  SPropValue bad[2] = {Long(PR_OBJECT_TYPE, MAPI_DISTLIST), Long(PR_ROWID, 7)};
  LPSPropProblemArray problems = nullptr;
  // Refused values do not fail the call: SetProps returns S_OK and lists each of them in the
  // problem array, which the caller must free. A caller that passes null for the array gets no
  // word of them.
  ASSERT_EQ(e->SetProps(2, bad, &problems), S_OK);
  ASSERT_NE(problems, nullptr);
  EXPECT_EQ(problems->cProblem, 2u);
  ob.wab->FreeBuffer(problems);
  e->Release();
  IABContainer* pab = ob.Pab();
  EXPECT_EQ(GetString(pab, ob.wab, PR_DISPLAY_NAME_A).empty(), false);
  SPropValue name = Str(PR_DISPLAY_NAME_A, "x");
  // The container differs from an entry here: its name can be read, but setting it fails the whole
  // call instead of reporting a problem per value.
  EXPECT_EQ(pab->SetProps(1, &name, nullptr), MAPI_E_NO_ACCESS);
  pab->Release();
}

// Writes one value of each of seven types, closes the book and reads them back from a new one. The
// values are picked to expose a lossy conversion: negative numbers, one beyond 32 bits, and bytes
// that include zero.
TEST_F(WabCore, PropertyTypesRoundTrip) {
  OpenBook ob(path_);
  GUID g = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  // The leading zero byte matters: code that treated the value as a C string would store length 0
  // instead of 3.
  BYTE bin[3] = {0, 0xFF, 7};
  SPropValue v[7] = {};
  v[0].ulPropTag = PROP_TAG(PT_I2, 0x6601);
  v[0].Value.i = -5;
  v[1].ulPropTag = PROP_TAG(PT_BOOLEAN, 0x6602);
  v[1].Value.b = 1;
  v[2].ulPropTag = PROP_TAG(PT_I8, 0x6603);
  // Minus 2 to the power 40 does not fit in 32 bits, so a store that cut it to a long would return
  // 0.
  v[2].Value.li = -(1LL << 40);
  v[3].ulPropTag = PROP_TAG(PT_DOUBLE, 0x6604);
  v[3].Value.dbl = 2.5;
  v[4].ulPropTag = PROP_TAG(PT_SYSTIME, 0x6605);
  // The two halves differ, so swapping or dropping one of them when converting to a single 64-bit
  // time would show.
  v[4].Value.ft = {0x89ABCDEF, 0x01234567};
  v[5].ulPropTag = PROP_TAG(PT_CLSID, 0x6606);
  // The value only points at g, as the binary value below points at bin; both must stay alive
  // until MakeEntry has stored them.
  v[5].Value.lpguid = &g;
  v[6].ulPropTag = PROP_TAG(PT_BINARY, 0x6607);
  v[6].Value.bin = {3, bin};
  const std::string id = MakeEntry(ob, "Types", MAPI_MAILUSER, {v, v + 7});
  ob.Close();
  OpenBook again(path_);
  IABContainer* e = again.OpenId(id);
  SizedSPropTagArray<7> tags{7, {}};
  // Asks for the tags in the order of v, so that got[i] can be compared with v[i] directly.
  for (int i = 0; i < 7; ++i) tags.aulPropTag[i] = v[i].ulPropTag;
  ULONG n = 0;
  LPSPropValue got = nullptr;
  ASSERT_EQ(e->GetProps(tags.get(), 0, &n, &got), S_OK);
  EXPECT_EQ(got[0].Value.i, -5);
  EXPECT_EQ(got[1].Value.b, 1);
  EXPECT_EQ(got[2].Value.li, -(1LL << 40));
  EXPECT_EQ(got[3].Value.dbl, 2.5);
  EXPECT_EQ(got[4].Value.ft.dwLowDateTime, 0x89ABCDEFu);
  EXPECT_EQ(got[4].Value.ft.dwHighDateTime, 0x01234567u);
  EXPECT_EQ(std::memcmp(got[5].Value.lpguid, &g, 16), 0);
  ASSERT_EQ(got[6].Value.bin.cb, 3u);
  EXPECT_EQ(std::memcmp(got[6].Value.bin.lpb, bin, 3), 0);
  again.wab->FreeBuffer(got);
  // A type the book does not store is a problem of that value, not of the call.
  SPropValue uni{};
  uni.ulPropTag = PROP_TAG(PT_UNICODE, 0x6608);
  LPSPropProblemArray problems = nullptr;
  ASSERT_EQ(e->SetProps(1, &uni, &problems), S_OK);
  ASSERT_NE(problems, nullptr);
  EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_INVALID_TYPE);
  again.wab->FreeBuffer(problems);
  e->Release();
}

// ---- Tables ----
TEST_F(WabCore, TableAgainstModelUnderSeekAndQuery) {
  OpenBook ob(path_);
  std::vector<std::string> all, users;
  // The fixed seed gives the same sequence on every run, so a failure seen at some step can be
  // reproduced.
  std::mt19937 rng(1234);
  for (int i = 0; i < 40; ++i) {
    const bool list = rng() % 4 == 0;
    const std::string id = MakeEntry(ob, ("e" + std::to_string(i)).c_str(),
                                     list ? MAPI_DISTLIST : MAPI_MAILUSER);
    all.push_back(id);
    if (!list) users.push_back(id);
  }
  IABContainer* pab = ob.Pab();
  // The table must list entries in the order they were created, since the model is filled in that
  // order and compared without sorting.
  EXPECT_EQ(TableIds(pab, ob.wab), all);
  EXPECT_EQ(TableIds(pab, ob.wab, MAPI_MAILUSER), users);
  for (int restricted = 0; restricted < 2; ++restricted) {
    const auto& model = restricted ? users : all;
    IMAPITable* t = nullptr;
    ASSERT_EQ(pab->GetContentsTable(0, &t), S_OK);
    SizedSPropTagArray<1> cols{1, {PR_ENTRYID}};
    ASSERT_EQ(t->SetColumns(cols.get(), 0), S_OK);
    if (restricted) {
      // Both v and r go out of scope at the end of this block, while the rows are counted and read
      // later. Restrict must therefore evaluate or copy what it is given, and not keep the
      // pointers.
      SPropValue v = Long(PR_OBJECT_TYPE, MAPI_MAILUSER);
      SRestriction r{};
      r.rt = RES_PROPERTY;
      r.res.resProperty = {RELOP_EQ, PR_OBJECT_TYPE, &v};
      ASSERT_EQ(t->Restrict(&r, 0), S_OK);
    }
    ULONG count = 0;
    ASSERT_EQ(t->GetRowCount(0, &count), S_OK);
    ASSERT_EQ(count, model.size());
    int64_t cursor = 0;
    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE(step);
      // The three bookmarks BEGINNING, CURRENT and END have the values 0, 1 and 2, so the
      // remainder picks one of them directly.
      const BOOKMARK origin = BOOKMARK(rng() % 3);
      // Gives a move from -30 to 30, large enough against at most 40 rows to run past either end
      // often.
      const LONG move = LONG(rng() % 61) - 30;
      const int64_t base = origin == BOOKMARK_BEGINNING ? 0
                           : origin == BOOKMARK_CURRENT ? cursor
                                                        : int64_t(model.size());
      // A seek past an end stops at that end. With 40 rows, a cursor at 35 and a move of 20, the
      // target is 40 and the table must report 5 rows sought, not 20.
      const int64_t target = std::clamp<int64_t>(base + move, 0, int64_t(model.size()));
      // No correct answer can be 99, as a move covers at most 30 rows, so a SeekRow that left this
      // untouched would be noticed.
      LONG sought = 99;
      ASSERT_EQ(t->SeekRow(origin, move, &sought), S_OK);
      EXPECT_EQ(sought, target - base);
      cursor = target;
      // Zero to six rows; zero is a valid request and must return an empty set.
      const LONG want = LONG(rng() % 7);
      SRowSet* rows = nullptr;
      ASSERT_EQ(t->QueryRows(want, 0, &rows), S_OK);
      // Near the end fewer rows come back than were asked for: at cursor 38 of 40, a request for 6
      // gives 2, with S_OK.
      const int64_t got = std::min<int64_t>(want, int64_t(model.size()) - cursor);
      ASSERT_EQ(int64_t(rows->cRows), got);
      for (ULONG i = 0; i < rows->cRows; ++i) {
        const SBinary& b = rows->aRow[i].lpProps[0].Value.bin;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b.lpb), b.cb), model[cursor + i]);
      }
      // Reading moves the table's own position by the rows returned. The next seek from
      // BOOKMARK_CURRENT checks this, because its base is this cursor.
      cursor += got;
      FreeRows(ob.wab, rows);
    }
    t->Release();
  }
  pab->Release();
}

TEST_F(WabCore, TableIsASnapshotWithStandardColumns) {
  OpenBook ob(path_);
  const std::string a = MakeEntry(ob, "Alice");
  const std::string l = MakeEntry(ob, "Group", MAPI_DISTLIST, {Long(PR_FOLDER_TYPE, 3)});
  IABContainer* pab = ob.Pab();
  IMAPITable* t = nullptr;
  ASSERT_EQ(pab->GetContentsTable(0, &t), S_OK);
  // Created after the table but before its first read, so a table that queried the book lazily
  // would count three rows.
  MakeEntry(ob, "Later");
  ULONG count = 0;
  ASSERT_EQ(t->GetRowCount(0, &count), S_OK);
  EXPECT_EQ(count, 2u) << "rows committed after the table was made are not in it";
  // The column order fixes the index of each value in every row: 0 is the container flags, 3 the
  // object type, 5 the folder type, 7 the surname. Changing the order means changing the checks
  // below.
  SizedSPropTagArray<8> cols{8, {PR_CONTAINER_FLAGS, PR_DISPLAY_NAME_A, PR_ENTRYID, PR_OBJECT_TYPE,
                                 PR_RECORD_KEY, PR_FOLDER_TYPE, PR_ROWID, PR_SURNAME_A}};
  ASSERT_EQ(t->SetColumns(cols.get(), 0), S_OK);
  SRowSet* rows = nullptr;
  ASSERT_EQ(t->QueryRows(5, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 2u);
  const SPropValue* u = rows->aRow[0].lpProps;
  // A column that does not apply to a row is not left out; it holds an error value so that later
  // columns keep their index. Here the mail user has no container flags, while the list in the
  // second row does.
  EXPECT_EQ(PROP_TYPE(u[0].ulPropTag), PT_ERROR);
  EXPECT_STREQ(u[1].Value.lpszA, "Alice");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(u[2].Value.bin.lpb), u[2].Value.bin.cb), a);
  EXPECT_EQ(u[3].Value.l, LONG(MAPI_MAILUSER));
  EXPECT_EQ(PROP_TYPE(u[5].ulPropTag), PT_ERROR);
  EXPECT_EQ(u[7].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_SURNAME_A)));
  EXPECT_EQ(u[7].Value.err, MAPI_E_NOT_FOUND);
  const SPropValue* g = rows->aRow[1].lpProps;
  EXPECT_EQ(g[0].ulPropTag, PR_CONTAINER_FLAGS);
  EXPECT_EQ(g[3].Value.l, LONG(MAPI_DISTLIST));
  EXPECT_EQ(g[5].ulPropTag, PR_FOLDER_TYPE);
  EXPECT_EQ(g[5].Value.l, 3);
  FreeRows(ob.wab, rows);
  t->Release();
  pab->Release();
}

TEST_F(WabCore, TableArgumentErrors) {
  OpenBook ob(path_);
  MakeEntry(ob, "x");
  IABContainer* pab = ob.Pab();
  IMAPITable* t = nullptr;
  ASSERT_EQ(pab->GetContentsTable(0, &t), S_OK);
  // The array has one slot because it cannot have none, but its count is 0, and the count is what
  // SetColumns must look at.
  SizedSPropTagArray<1> none{0, {0}};
  EXPECT_EQ(t->SetColumns(none.get(), 0), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(t->SetColumns(nullptr, 0), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(t->SeekRow(7, 0, nullptr), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(t->GetRowCount(0, nullptr), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(t->QueryRows(1, 0, nullptr), MAPI_E_INVALID_PARAMETER);
  SRowSet* rows = nullptr;
  // Reading at the end is not an error: the call succeeds with a set of zero rows, which still has
  // to be freed.
  ASSERT_EQ(t->SeekRow(BOOKMARK_END, 0, nullptr), S_OK);
  ASSERT_EQ(t->QueryRows(1, 0, &rows), S_OK);
  EXPECT_EQ(rows->cRows, 0u);
  FreeRows(ob.wab, rows);
  t->Release();
  pab->Release();
}

// Builds a comparison of one property with a value, taking the tag from the value so that the two
// cannot disagree. The result points at v and does not copy it, so v must outlive the restriction
// and anything that includes it.
SRestriction Prop(ULONG relop, SPropValue* v) {
  SRestriction r{};
  r.rt = RES_PROPERTY;
  r.res.resProperty = {relop, v->ulPropTag, v};
  return r;
}

// Checks each kind of restriction against row numbers worked out by hand from four small entries,
// then checks that unsupported and malformed restrictions are refused with the right code.
TEST_F(WabCore, RestrictionsMatchAModel) {
  OpenBook ob(path_);
  struct E { const char* name; const char* city; LONG rank; };
  // Entry "c" has no city on purpose: it separates a property that differs from one that is
  // missing. Ranks repeat across cities so that AND and OR give different rows.
  const E entries[] = {{"a", "Paris", 1}, {"b", "Lyon", 2}, {"c", nullptr, 1}, {"d", "Paris", 3}};
  std::vector<std::string> ids;
  for (const E& e : entries) {
    std::vector<SPropValue> extra = {Long(0x66100003, e.rank)};
    if (e.city) extra.push_back(Str(PR_HOME_ADDRESS_CITY_A, e.city));
    ids.push_back(MakeEntry(ob, e.name, MAPI_MAILUSER, extra));
  }
  SPropValue paris = Str(PR_HOME_ADDRESS_CITY_A, "Paris");
  SPropValue rank1 = Long(0x66100003, 1);
  SRestriction city_eq = Prop(RELOP_EQ, &paris);
  SRestriction city_ne = Prop(RELOP_NE, &paris);
  SRestriction rank_eq = Prop(RELOP_EQ, &rank1);
  SRestriction both[2] = {city_eq, rank_eq};
  SRestriction and_r{}, or_r{}, not_r{}, exist_r{};
  and_r.rt = RES_AND;
  and_r.res.resAnd = {2, both};
  or_r.rt = RES_OR;
  or_r.res.resOr = {2, both};
  not_r.rt = RES_NOT;
  not_r.res.resNot = {0, &city_eq};
  exist_r.rt = RES_EXIST;
  exist_r.res.resExist = {0, PR_HOME_ADDRESS_CITY_A, 0};
  struct Case { const char* name; SRestriction* r; std::vector<int> rows; };
  // The numbers are indexes into entries. Paris matches 0 and 3, and rank 1 matches 0 and 2, so
  // AND leaves 0 and OR gives 0, 2, 3. NE and NOT differ on "c": a comparison with a missing
  // property is false, so NE skips row 2, while NOT turns that false into a match and returns 1
  // and 2.
  Case cases[] = {{"eq", &city_eq, {0, 3}},      {"ne skips missing", &city_ne, {1}},
                  {"and", &and_r, {0}},          {"or", &or_r, {0, 2, 3}},
                  {"not", &not_r, {1, 2}},       {"exist", &exist_r, {0, 1, 3}}};
  IABContainer* pab = ob.Pab();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IMAPITable* t = nullptr;
    ASSERT_EQ(pab->GetContentsTable(0, &t), S_OK);
    ASSERT_EQ(t->Restrict(c.r, 0), S_OK);
    SRowSet* rows = nullptr;
    ASSERT_EQ(t->QueryRows(10, 0, &rows), S_OK);
    std::vector<std::string> got, want;
    for (ULONG i = 0; i < rows->cRows; ++i) {
      // No columns were set on this table, so the test relies on the entry identifier being the
      // first of the default columns.
      const SBinary& b = rows->aRow[i].lpProps[0].Value.bin;
      got.emplace_back(reinterpret_cast<char*>(b.lpb), b.cb);
    }
    for (int i : c.rows) want.push_back(ids[i]);
    EXPECT_EQ(got, want);
    FreeRows(ob.wab, rows);
    t->Release();
  }
  // What is not evaluated is refused, never answered with a guess.
  SRestriction content{};
  content.rt = RES_CONTENT;
  content.res.resContent = {0, PR_HOME_ADDRESS_CITY_A, &paris};
  SRestriction lt = Prop(RELOP_LT, &rank1);
  SRestriction no_value{};
  no_value.rt = RES_PROPERTY;
  no_value.res.resProperty = {RELOP_EQ, PR_DISPLAY_NAME_A, nullptr};
  SRestriction null_tag = exist_r;
  null_tag.res.resExist.ulPropTag = PR_NULL;
  struct Bad { const char* name; SRestriction* r; HRESULT hr; };
  Bad bad[] = {{"content", &content, MAPI_E_TOO_COMPLEX},
               {"less than", &lt, MAPI_E_TOO_COMPLEX},
               {"no value", &no_value, MAPI_E_INVALID_PARAMETER},
               {"names nothing", &null_tag, MAPI_E_INVALID_PARAMETER}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    IMAPITable* t = nullptr;
    ASSERT_EQ(pab->GetContentsTable(0, &t), S_OK);
    EXPECT_EQ(t->Restrict(b.r, 0), b.hr);
    t->Release();
  }
  pab->Release();
}

// ---- Lists ----
TEST_F(WabCore, ListMembershipsAddRemoveAndDelete) {
  OpenBook ob(path_);
  const std::string a = MakeEntry(ob, "A");
  const std::string b = MakeEntry(ob, "B");
  const std::string l = MakeEntry(ob, "L", MAPI_DISTLIST);
  const std::string l2 = MakeEntry(ob, "L2", MAPI_DISTLIST);
  IABContainer* list = ob.OpenId(l);
  ASSERT_NE(list, nullptr);
  // Entry a is added twice. The second time must neither add a row nor move it, so the list reads
  // b, a, l2. A list may also hold another list, as l2 shows.
  for (const std::string* m : {&b, &a, &l2, &a}) {
    IMAPIProp* member = nullptr;
    ASSERT_EQ(list->CreateEntry(ULONG(m->size()), (LPENTRYID)m->data(), CREATE_REPLACE, &member),
              S_OK);
    ASSERT_EQ(member->SaveChanges(FORCE_SAVE), S_OK);
    member->Release();
  }
  EXPECT_EQ(TableIds(list, ob.wab), (std::vector<std::string>{b, a, l2}))
      << "member order, and CREATE_REPLACE makes no second membership";
  EXPECT_EQ(TableIds(list, ob.wab, MAPI_MAILUSER), (std::vector<std::string>{b, a}));
  IMAPIProp* dup = nullptr;
  ASSERT_EQ(list->CreateEntry(ULONG(a.size()), (LPENTRYID)a.data(), 0, &dup), S_OK);
  // Without CREATE_REPLACE a duplicate is accepted by CreateEntry and only refused on saving, so
  // callers must check the result of SaveChanges.
  EXPECT_EQ(dup->SaveChanges(0), MAPI_E_COLLISION);
  dup->Release();
  // A list opens any entry of the book, member or not.
  IUnknown* unk = nullptr;
  ULONG type = 0;
  ASSERT_EQ(list->OpenEntry(ULONG(l.size()), (LPENTRYID)l.data(), nullptr, MAPI_MODIFY, &type,
                            &unk),
            S_OK);
  EXPECT_EQ(type, MAPI_DISTLIST);
  unk->Release();
  // Removing from the list leaves the entry in the book.
  SBinary one{ULONG(b.size()), (LPBYTE)b.data()};
  ENTRYLIST el{1, &one};
  ASSERT_EQ(list->DeleteEntries(&el, 0), S_OK);
  EXPECT_EQ(list->DeleteEntries(&el, 0), MAPI_E_NOT_FOUND);
  EXPECT_EQ(TableIds(list, ob.wab), (std::vector<std::string>{a, l2}));
  IABContainer* pab = ob.Pab();
  EXPECT_EQ(TableIds(pab, ob.wab).size(), 4u);
  // Deleting from the book removes the memberships everywhere.
  SBinary ea{ULONG(a.size()), (LPBYTE)a.data()};
  ENTRYLIST ela{1, &ea};
  ASSERT_EQ(pab->DeleteEntries(&ela, 0), S_OK);
  EXPECT_EQ(TableIds(list, ob.wab), (std::vector<std::string>{l2}));
  EXPECT_EQ(TableIds(pab, ob.wab), (std::vector<std::string>{b, l, l2}));
  pab->Release();
  list->Release();
}

// Deletes the only entry, so no row is left in the book to count on from, then reopens it. The new
// entry must still get an identifier different from the old one, or a saved identifier would
// silently open somebody else's entry.
TEST_F(WabCore, StaleIdentifierOpensNothingAfterDeleteAndNewEntry) {
  OpenBook ob(path_);
  const std::string old = MakeEntry(ob, "Old");
  IABContainer* pab = ob.Pab();
  SBinary b{ULONG(old.size()), (LPBYTE)old.data()};
  ENTRYLIST el{1, &b};
  ASSERT_EQ(pab->DeleteEntries(&el, 0), S_OK);
  EXPECT_EQ(pab->DeleteEntries(&el, 0), MAPI_E_NOT_FOUND);
  pab->Release();
  ob.Close();
  OpenBook again(path_);
  const std::string fresh = MakeEntry(again, "New");
  EXPECT_NE(fresh, old);
  HRESULT hr = S_OK;
  IABContainer* e = again.OpenId(old, MAPI_MODIFY, &hr);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(hr, MAPI_E_UNKNOWN_ENTRYID);
}

// Row numbers past the largest ever made, whichever rows were deleted and in which session;
// a member removed and added again goes to the end of its list.
TEST_F(WabCore, RowsNeverReusedAndReaddedMemberGoesLast) {
  std::vector<std::string> deleted;
  std::string list_id, a, b;
  {
    OpenBook ob(path_);
    a = MakeEntry(ob, "A");
    b = MakeEntry(ob, "B");
    const std::string c = MakeEntry(ob, "C");
    const std::string d = MakeEntry(ob, "D");
    list_id = MakeEntry(ob, "L", MAPI_DISTLIST);
    IABContainer* pab = ob.Pab();
    IABContainer* list = ob.OpenId(list_id);
    // A failed ASSERT inside the lambda returns only from the lambda, so the test body would go on
    // after it; the list order checked below then fails as well.
    auto add = [&](const std::string& m) {
      IMAPIProp* member = nullptr;
      ASSERT_EQ(list->CreateEntry(ULONG(m.size()), (LPENTRYID)m.data(), 0, &member), S_OK);
      ASSERT_EQ(member->SaveChanges(0), S_OK);
      member->Release();
    };
    add(a);
    add(b);
    SBinary one{ULONG(a.size()), (LPBYTE)a.data()};
    ENTRYLIST el{1, &one};
    ASSERT_EQ(list->DeleteEntries(&el, 0), S_OK);
    add(a);
    EXPECT_EQ(TableIds(list, ob.wab), (std::vector<std::string>{b, a}));
    list->Release();
    // The largest row (a new one after the list), then a middle one and the list itself.
    const std::string e = MakeEntry(ob, "E");
    // Deleting e, the newest row, is the critical case: numbering from the largest row still
    // present would give f the number e had. Deleting c checks that gaps are not filled either.
    for (const std::string* gone : {&e, &c}) {
      SBinary bin{ULONG(gone->size()), (LPBYTE)gone->data()};
      ENTRYLIST g{1, &bin};
      ASSERT_EQ(pab->DeleteEntries(&g, 0), S_OK);
      deleted.push_back(*gone);
    }
    const std::string f = MakeEntry(ob, "F");
    EXPECT_NE(f, e);
    EXPECT_NE(f, c);
    SBinary two[2] = {{ULONG(f.size()), (LPBYTE)f.data()}, {ULONG(d.size()), (LPBYTE)d.data()}};
    ENTRYLIST g{2, two};
    ASSERT_EQ(pab->DeleteEntries(&g, 0), S_OK);
    deleted.push_back(f);
    deleted.push_back(d);
    pab->Release();
  }
  OpenBook again(path_);
  // Several new entries are made, not just one, since a reused number could turn up on a later
  // insert. After each one all four deleted identifiers must still open nothing.
  for (int i = 0; i < 3; ++i) {
    const std::string fresh = MakeEntry(again, "New");
    for (const std::string& old : deleted) EXPECT_NE(fresh, old);
    HRESULT hr = S_OK;
    for (const std::string& old : deleted) {
      EXPECT_EQ(again.OpenId(old, 0, &hr), nullptr);
      EXPECT_EQ(hr, MAPI_E_UNKNOWN_ENTRYID);
    }
  }
  IABContainer* list = again.OpenId(list_id);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(TableIds(list, again.wab), (std::vector<std::string>{b, a}));
  list->Release();
}

// All kinds of object share the IABContainer interface, so a mail user has the container methods
// too and must answer them with MAPI_E_NO_SUPPORT.
TEST_F(WabCore, KindsAnswerNoSupportForWhatTheyLack) {
  OpenBook ob(path_);
  const std::string id = MakeEntry(ob, "U");
  IABContainer* u = ob.OpenId(id);
  IMAPITable* t = nullptr;
  EXPECT_EQ(u->GetContentsTable(0, &t), MAPI_E_NO_SUPPORT);
  IMAPIProp* p = nullptr;
  EXPECT_EQ(u->CreateEntry(0, nullptr, 0, &p), MAPI_E_NO_SUPPORT);
  ENTRYLIST el{0, nullptr};
  EXPECT_EQ(u->DeleteEntries(&el, 0), MAPI_E_NO_SUPPORT);
  IUnknown* unk = nullptr;
  EXPECT_EQ(u->OpenEntry(ULONG(id.size()), (LPENTRYID)id.data(), nullptr, 0, nullptr, &unk),
            MAPI_E_NO_SUPPORT);
  void* as = nullptr;
  EXPECT_EQ(u->QueryInterface(IID_IDistList, &as), S_OK);
  // A successful QueryInterface adds a reference, which has to be released here in addition to the
  // one held by u.
  static_cast<IUnknown*>(as)->Release();
  EXPECT_EQ(u->QueryInterface(IID_IMAPITable, &as), E_NOINTERFACE);
  // The pointer still held the earlier interface before this call, so the check shows that a
  // refused QueryInterface sets it to null.
  EXPECT_EQ(as, nullptr);
  u->Release();
}

// Passes damaged, foreign and invented identifiers to the book and to its container. Bytes that
// cannot be an identifier give MAPI_E_INVALID_ENTRYID; a well-formed one that matches nothing in
// this book gives MAPI_E_UNKNOWN_ENTRYID.
TEST_F(WabCore, BadIdentifiersOpenNothing) {
  OpenBook ob(path_);
  const std::string good = MakeEntry(ob, "G");
  TempDir other_dir;
  std::string foreign;
  {
    OpenBook other(other_dir.File("other.wab"));
    foreign = MakeEntry(other, "F");
  }
  std::string truncated = good.substr(0, 20);
  std::string flipped = good;
  flipped[9] = 3;  // a mail user's row called a list
  // Random bytes of the right length may or may not look well formed, so either of the two codes
  // is accepted for them.
  std::string random(34, '\0');
  std::mt19937 rng(7);
  for (char& c : random) c = char(rng());
  std::string far_row = good;
  // Changes only the last byte, so the identifier stays well formed and names this book, but a row
  // that was never made.
  far_row[33] = 0x7F;
  struct Case { const char* name; ULONG cb; const void* p; std::vector<HRESULT> ok; };
  const Case cases[] = {
      {"zero count", 0, good.data(), {MAPI_E_INVALID_ENTRYID}},
      {"null with count", 34, nullptr, {MAPI_E_INVALID_ENTRYID}},
      {"truncated", ULONG(truncated.size()), truncated.data(), {MAPI_E_INVALID_ENTRYID}},
      {"random", 34, random.data(), {MAPI_E_INVALID_ENTRYID, MAPI_E_UNKNOWN_ENTRYID}},
      {"another book", ULONG(foreign.size()), foreign.data(), {MAPI_E_UNKNOWN_ENTRYID}},
      {"wrong kind", 34, flipped.data(), {MAPI_E_UNKNOWN_ENTRYID}},
      {"no such row", 34, far_row.data(), {MAPI_E_UNKNOWN_ENTRYID}},
  };
  IABContainer* pab = ob.Pab();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-null start value that must never be used: it proves that a failing OpenEntry clears
    // the result.
    IUnknown* unk = reinterpret_cast<IUnknown*>(0x1);
    const HRESULT hr = ob.book->OpenEntry(c.cb, (LPENTRYID)c.p, nullptr, MAPI_MODIFY, nullptr, &unk);
    EXPECT_NE(std::find(c.ok.begin(), c.ok.end(), hr), c.ok.end()) << std::hex << hr;
    EXPECT_EQ(unk, nullptr);
    const HRESULT hr2 = pab->OpenEntry(c.cb, (LPENTRYID)c.p, nullptr, MAPI_MODIFY, nullptr, &unk);
    EXPECT_NE(std::find(c.ok.begin(), c.ok.end(), hr2), c.ok.end()) << std::hex << hr2;
    // Null and empty identifiers are only tried on OpenEntry. For the others any failure of
    // DeleteEntries will do, and the row count at the end shows that nothing was removed.
    if (c.p != nullptr && c.cb > 0) {
      SBinary b{c.cb, (LPBYTE)c.p};
      ENTRYLIST el{1, &b};
      EXPECT_TRUE(FAILED(pab->DeleteEntries(&el, 0)));
    }
  }
  EXPECT_EQ(TableIds(pab, ob.wab).size(), 1u) << "no bad identifier deleted anything";
  pab->Release();
}

// ---- Named properties ----
TEST_F(WabCore, NamedPropertiesArePerBookAndStable) {
  GUID set = {0x00062004, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  MAPINAMEID n1{&set, MNID_ID, {}};
  n1.Kind.lID = 0x80E8;
  MAPINAMEID n2{&set, MNID_STRING, {}};
  wchar_t name[] = L"Ringtone";
  n2.Kind.lpwstrName = name;
  LPMAPINAMEID names[2] = {&n1, &n2};
  ULONG first[2];
  {
    OpenBook ob(path_);
    IABContainer* pab = ob.Pab();
    LPSPropTagArray tags = nullptr;
    // Without MAPI_CREATE unknown names are not registered. The call returns a warning and still
    // fills the array, with the null id in the place of each unknown name, so the array must be
    // freed here too.
    ASSERT_EQ(pab->GetIDsFromNames(2, names, 0, &tags), MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(tags->aulPropTag[0], PROP_TAG(PT_UNSPECIFIED, PROP_ID_NULL));
    ob.wab->FreeBuffer(tags);
    ASSERT_EQ(pab->GetIDsFromNames(2, names, MAPI_CREATE, &tags), S_OK);
    for (int i = 0; i < 2; ++i) {
      first[i] = tags->aulPropTag[i];
      EXPECT_GE(PROP_ID(first[i]), MIN_NAMED_PROP_ID);
      // The ids come back without a type, because a name says nothing about the kind of value; the
      // caller adds the type before using the tag.
      EXPECT_EQ(PROP_TYPE(first[i]), PT_UNSPECIFIED);
    }
    EXPECT_NE(first[0], first[1]);
    ob.wab->FreeBuffer(tags);
    pab->Release();
  }
  OpenBook ob(path_);
  const std::string id = MakeEntry(ob, "N");
  IABContainer* e = ob.OpenId(id);
  LPSPropTagArray tags = nullptr;
  // MAPI_CREATE is not passed, so success means that the names were already stored in the book by
  // the first session.
  ASSERT_EQ(e->GetIDsFromNames(2, names, 0, &tags), S_OK) << "works on any object of the book";
  EXPECT_EQ(tags->aulPropTag[0], first[0]);
  EXPECT_EQ(tags->aulPropTag[1], first[1]);
  ob.wab->FreeBuffer(tags);
  MAPINAMEID bad{nullptr, MNID_ID, {}};
  LPMAPINAMEID bads[1] = {&bad};
  EXPECT_EQ(e->GetIDsFromNames(1, bads, 0, &tags), MAPI_E_INVALID_PARAMETER);
  // The variable still held the address of the array freed above, so this shows that a failed call
  // resets it and leaves nothing to free twice.
  EXPECT_EQ(tags, nullptr);
  e->Release();
}

// ---- Allocation ----
// The library carries SQLite's automatic checkpoint on in its own commit hook: the log is
// folded back into the book as it grows and then reused, so it stays bounded.
TEST_F(WabCore, TheLogIsCheckpointedAsItGrows) {
  OpenBook ob(path_);
  ASSERT_EQ(ob.hr, S_OK);
  const std::string filler(3000, 'x');  // an entry a page of its own: a few frames a commit
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "entry " + std::to_string(i);
    MakeEntry(ob, name.c_str(), MAPI_MAILUSER, {Str(PR_COMMENT_A, filler.c_str())});
  }
  struct stat wal;
  // Measured while the book is still open, because SQLite removes the log file when the last
  // connection closes.
  ASSERT_EQ(stat((path_ + "-wal").c_str(), &wal), 0);
  // 1500 commits wrote over 3000 frames (12 MB); a checkpoint every 1000 keeps about 4 MB.
  EXPECT_LT(wal.st_size, 8 << 20);
  OpenBook again(path_);
  ASSERT_EQ(again.hr, S_OK);
  IABContainer* pab = again.Pab();
  EXPECT_EQ(TableIds(pab, again.wab).size(), 1500u);
  pab->Release();
}

// Buffers from AllocateMore belong to the buffer they were linked to and are freed with it;
// nothing here frees a child directly.
TEST_F(WabCore, LinkedBuffersAreFreedWithTheirParent) {
  OpenBook ob(path_);
  void* parent = nullptr;
  ASSERT_EQ(ob.wab->AllocateBuffer(64, &parent), S_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(parent) % 16, 0u);
  for (int i = 0; i < 10; ++i) {
    void* child = nullptr;
    ASSERT_EQ(ob.wab->AllocateMore(100 + i, parent, &child), S_OK);
    // Fills each child to its full size, so that a block smaller than requested would be caught by
    // a memory checker.
    std::memset(child, 0xAB, 100 + i);
  }
  void* bogus = nullptr;
  void* child = nullptr;
  ASSERT_EQ(ob.wab->AllocateMore(8, parent, &child), S_OK);
  EXPECT_EQ(ob.wab->AllocateMore(8, child, &bogus), MAPI_E_INVALID_PARAMETER)
      << "a linked buffer is no parent";
  EXPECT_EQ(ob.wab->FreeBuffer(parent), S_OK);  // ASan reports any child left behind
  EXPECT_EQ(ob.wab->FreeBuffer(nullptr), S_OK);
  // The allocator serves every book alike: a buffer of one WAB object freed by another.
  TempDir other;
  OpenBook ob2(other.File("b.wab"));
  ASSERT_EQ(ob.wab->AllocateBuffer(8, &parent), S_OK);
  EXPECT_EQ(ob2.wab->FreeBuffer(parent), S_OK);
}

// Uses Open directly instead of OpenBook, because the exact reference counts are checked and a
// helper holding its own references would get in the way.
TEST_F(WabCore, ObjectsLiveUntilTheirLastRelease) {
  IAddrBook* book = nullptr;
  IWABObject* wab = nullptr;
  ASSERT_EQ(Open(path_, &book, &wab), S_OK);
  EXPECT_EQ(book->AddRef(), 2u);
  EXPECT_EQ(book->Release(), 1u);
  ULONG cb = 0;
  LPENTRYID pab_id = nullptr;
  ASSERT_EQ(book->GetPAB(&cb, &pab_id), S_OK);
  IUnknown* pab = nullptr;
  // Asking for IID_IABContainer is what makes the static_cast from IUnknown further down valid.
  ASSERT_EQ(book->OpenEntry(cb, pab_id, &IID_IABContainer, MAPI_MODIFY, nullptr, &pab), S_OK);
  // Has to come before the last Release of wab, which is the object used to free the buffer.
  wab->FreeBuffer(pab_id);
  EXPECT_EQ(book->Release(), 0u);
  EXPECT_EQ(wab->Release(), 0u);
  // The book stays usable through the object still held.
  IMAPITable* t = nullptr;
  EXPECT_EQ(static_cast<IABContainer*>(pab)->GetContentsTable(0, &t), S_OK);
  t->Release();
  // The table was released first, so this drops the last reference any caller holds on the book.
  EXPECT_EQ(pab->Release(), 0u);
}

// Needs no fixture, since no book is ever opened: each call has one wrong argument and must be
// refused.
TEST(WabOpen, ArgumentErrors) {
  // Both pointers start as non-null junk so that the checks after the first call prove that a
  // failed open sets them to null.
  IAddrBook* book = reinterpret_cast<IAddrBook*>(1);
  IWABObject* wab = reinterpret_cast<IWABObject*>(1);
  WAB_PARAM wp{};
  wp.cbSize = sizeof(wp);
  EXPECT_EQ(WABOpen(&book, &wab, &wp, 0), MAPI_E_INVALID_PARAMETER) << "no name";
  EXPECT_EQ(book, nullptr);
  EXPECT_EQ(wab, nullptr);
  char empty[] = "";
  wp.szFileName = empty;
  EXPECT_EQ(WABOpen(&book, &wab, &wp, 0), MAPI_E_INVALID_PARAMETER);
  TempDir dir;
  std::string name = dir.File("x.wab");
  wp.szFileName = name.data();
  // The size is one byte short while the name is now valid, so the size alone causes the refusal.
  // It must be checked before the file is touched, as the exists() check below requires.
  wp.cbSize = sizeof(wp) - 1;
  EXPECT_EQ(WABOpen(&book, &wab, &wp, 0), MAPI_E_INVALID_PARAMETER);
  EXPECT_FALSE(std::filesystem::exists(name));
  EXPECT_EQ(WABOpen(&book, &wab, nullptr, 0), MAPI_E_INVALID_PARAMETER);
  // Restores the right size, leaving the null book pointer as the only fault in the last call.
  wp.cbSize = sizeof(wp);
  EXPECT_EQ(WABOpen(nullptr, &wab, &wp, 0), MAPI_E_INVALID_PARAMETER);
}

}  // namespace
}  // namespace qarn::wab_test
