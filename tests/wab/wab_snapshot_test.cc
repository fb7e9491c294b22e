// The book's table follows every change (creations, renames, deletions, lists) through the
// snapshot kept up to date from the change log, across many chunks of rows.

#include <random>

#include "tests/wab/wab_fixture.h"

namespace qarn::wab_test {
namespace {

struct Row {
  std::string id;
  std::string name;
  LONG type;
};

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
  EXPECT_EQ(t->QueryRows(0x7FFFFFFF, 0, &set), S_OK);
  for (ULONG i = 0; set && i < set->cRows; ++i) {
    const SPropValue* p = set->aRow[i].lpProps;
    rows.push_back({std::string(reinterpret_cast<char*>(p[0].Value.bin.lpb), p[0].Value.bin.cb),
                    p[1].Value.lpszA, p[2].Value.l});
  }
  FreeRows(ob.wab, set);
  t->Release();
  pab->Release();
  return rows;
}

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
    std::mt19937 rng(2024);
    auto create = [&](int i) {
      const LONG type = i % 7 == 0 ? MAPI_DISTLIST : MAPI_MAILUSER;
      const std::string name = "n" + std::to_string(i);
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
    check(-1);
    for (int round = 0; round < 150; ++round) {
      const int ops = 1 + int(rng() % 40);
      for (int k = 0; k < ops && !model.empty(); ++k) {
        const unsigned op = rng() % 10;
        const size_t at = rng() % model.size();
        if (op < 4) {
          create(next++);
        } else if (op < 7) {
          IABContainer* e = ob.OpenId(model[at].id);
          const std::string name = "r" + std::to_string(next++);
          SPropValue v = Str(PR_DISPLAY_NAME_A, name.c_str());
          ASSERT_EQ(e->SetProps(1, &v, nullptr), S_OK);
          ASSERT_EQ(e->SaveChanges(0), S_OK);
          e->Release();
          model[at].name = name;
        } else {
          // A run of neighbours at once empties whole chunks now and then.
          const bool run = op == 9 && rng() % 10 == 0;
          const size_t n = std::min<size_t>(run ? 1 + rng() % 50 : 1, model.size() - at);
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
      if (HasFailure()) break;
    }
    std::printf("[ figures ] %zu rows after 150 rounds, %d entries made\n", model.size(), next);
  }
}

}  // namespace
}  // namespace qarn::wab_test
