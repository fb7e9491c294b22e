// The limits of FORMAT.md: a value over 16 MiB is a problem of its property, never stored cut
// or empty; an entry whose encoding would pass 64 MiB is not saved, and nothing is written.

#include <cstring>

#include "tests/wab/wab_fixture.h"

namespace qarn::wab_test {
namespace {

constexpr size_t kValueLimit = 16u << 20;
constexpr ULONG kBinaryTag = PROP_TAG(PT_BINARY, 0x6801);

SPropValue Bin(ULONG tag, const std::string& bytes) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.bin.cb = ULONG(bytes.size());
  v.Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char*>(bytes.data()));
  return v;
}

// The size of a stored value of the entry (-1 when it has none).
long StoredSize(const OpenBook& ob, const std::string& id, ULONG tag) {
  IABContainer* e = ob.OpenId(id, 0);
  if (e == nullptr) return -1;
  SizedSPropTagArray<1> tags{1, {tag}};
  ULONG n = 0;
  LPSPropValue v = nullptr;
  long size = -1;
  if (e->GetProps(tags.get(), 0, &n, &v) == S_OK && n == 1) {
    size =
        PROP_TYPE(tag) == PT_BINARY ? long(v[0].Value.bin.cb) : long(std::strlen(v[0].Value.lpszA));
  }
  ob.wab->FreeBuffer(v);
  e->Release();
  return size;
}

TEST(ValueLimits, AValueOverTheLimitIsAProblemOfItsPropertyAndNothingOfItIsStored) {
  TempDir dir(true);
  OpenBook ob(dir.File("limits.wab"));
  ASSERT_EQ(ob.hr, S_OK);
  const std::string id = MakeEntry(ob, "Someone", MAPI_MAILUSER,
                                   {Str(PR_COMMENT_A, "the old note"), Str(PR_TITLE_A, "old")});
  const std::string at_limit(kValueLimit, 'n'), over(kValueLimit + 1, 'n');
  struct Case {
    const char* name;
    SPropValue value;
    bool stored;
    long size_after;  // of the property, read back after the save
  };
  const Case cases[] = {
      {"a string of 16 MiB", Str(PR_COMMENT_A, at_limit.c_str()), true, long(kValueLimit)},
      {"a string of 16 MiB and one byte", Str(PR_COMMENT_A, over.c_str()), false,
       long(kValueLimit)},
      {"a binary of 16 MiB and one byte", Bin(kBinaryTag, over), false, -1},
      {"a binary of 16 MiB", Bin(kBinaryTag, at_limit), true, long(kValueLimit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IABContainer* e = ob.OpenId(id);
    ASSERT_NE(e, nullptr);
    // With a value the book takes in the same call: that one is set all the same.
    SPropValue values[2] = {c.value, Str(PR_TITLE_A, c.name)};
    LPSPropProblemArray problems = reinterpret_cast<LPSPropProblemArray>(1);
    ASSERT_EQ(e->SetProps(2, values, &problems), S_OK);
    if (c.stored) {
      EXPECT_EQ(problems, nullptr);
    } else {
      ASSERT_NE(problems, nullptr);
      ASSERT_EQ(problems->cProblem, 1u);
      EXPECT_EQ(problems->aProblem[0].ulIndex, 0u);
      EXPECT_EQ(problems->aProblem[0].ulPropTag, c.value.ulPropTag);
      EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_TOO_BIG);
      ob.wab->FreeBuffer(problems);
    }
    EXPECT_EQ(e->SaveChanges(0), S_OK);
    e->Release();
    EXPECT_EQ(StoredSize(ob, id, c.value.ulPropTag), c.size_after) << "never cut, never emptied";
    EXPECT_EQ(StoredSize(ob, id, PR_TITLE_A), long(std::strlen(c.name)));
  }
}

TEST(ValueLimits, AnEntryOverTheLimitIsNotSavedAndNothingIsWritten) {
  TempDir dir(true);
  const std::string path = dir.File("big.wab");
  OpenBook ob(path);
  ASSERT_EQ(ob.hr, S_OK);
  const std::string id = MakeEntry(ob, "Someone");
  const std::string at_limit(kValueLimit, 'v');
  // Four values at the limit, with their tags and lengths, pass 64 MiB.
  const ULONG tags[] = {PR_COMMENT_A, PR_TITLE_A, PR_COMPANY_NAME_A, PR_DEPARTMENT_NAME_A};
  IABContainer* e = ob.OpenId(id);
  ASSERT_NE(e, nullptr);
  for (ULONG tag : tags) {
    SPropValue v = Str(tag, at_limit.c_str());
    LPSPropProblemArray problems = nullptr;
    ASSERT_EQ(e->SetProps(1, &v, &problems), S_OK);
    ASSERT_EQ(problems, nullptr);
  }
  const auto size_before = std::filesystem::file_size(path + "-wal");
  EXPECT_EQ(e->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_TOO_BIG);
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), size_before) << "a refused save wrote";
  EXPECT_EQ(StoredSize(ob, id, PR_COMMENT_A), -1);
  // The changes stay on the object: with one of them taken back, it saves.
  SizedSPropTagArray<1> one{1, {PR_DEPARTMENT_NAME_A}};
  ASSERT_EQ(e->DeleteProps(one.get(), nullptr), S_OK);
  EXPECT_EQ(e->SaveChanges(0), S_OK);
  e->Release();
  EXPECT_EQ(StoredSize(ob, id, PR_COMPANY_NAME_A), long(kValueLimit));
  EXPECT_EQ(StoredSize(ob, id, PR_DEPARTMENT_NAME_A), -1);
}

}  // namespace
}  // namespace qarn::wab_test
