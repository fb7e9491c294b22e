// QarnWabGetTimes: an entry's stored times under the tags asked, whatever their year, a flag
// for each that the entry lacks, and a clear status (outputs zeroed) for what it cannot read.

#include <cstring>

#include "platform/wab/check.h"
#include "tests/wab/wab_fixture.h"

// Creates two books in a temporary folder, keeps the identifiers of a dated mail user, a list, a
// deleted entry and an entry of the other book, and then asks the first book for times by path.
// The OpenBook objects go out of scope before the first call, so the function gets just a path, an
// identifier and the tags. Each case poisons the outputs and compares the status, flags and ticks
// with its row; a null tag array and an absent book are tried last.
extern "C" HRESULT QarnWabGetTimes(LPCSTR lpszFileName, ULONG cbEntryID, LPENTRYID lpEntryID,
                                   ULONG cTags, const ULONG* lpulTags, FILETIME* lpftValues,
                                   BOOL* lpfFound);

namespace qarn::wab_test {
namespace {

// Splits the ticks into the two halves of a FILETIME: the first DWORD conversion keeps the low 32
// bits, the shift yields the rest. Ticks joins them again.
SPropValue Time(ULONG tag, uint64_t ticks) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.ft.dwLowDateTime = DWORD(ticks);
  v.Value.ft.dwHighDateTime = DWORD(ticks >> 32);
  return v;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t Ticks(const FILETIME& ft) { return uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime; }

TEST(WabTimes, AnswersEveryStoredTimeAndRefusesWhatItCannotRead) {
  TempDir dir;
  const std::string path = dir.File("book.wab");
  const std::string other = dir.File("other.wab");
  // 1700-01-02 and 2040-06-12, midnight UTC, as 100 ns ticks from 1601.
  constexpr uint64_t kOld = 31242240000000000ull;
  // 160504 days of 864000000000 ticks each.
  constexpr uint64_t kLate = 138675456000000000ull;
  const ULONG birthday = PROP_TAG(PT_SYSTIME, 0x3A42);
  const ULONG anniversary = PROP_TAG(PT_SYSTIME, 0x3A41);
  // The anniversary's property number without a type; the first case expects it to find kLate all
  // the same.
  const ULONG untyped = PROP_TAG(PT_UNSPECIFIED, 0x3A41);
  const ULONG text = PROP_TAG(PT_STRING8, 0x3001);
  std::string dated, list, gone, foreign;
  {
    OpenBook ob(path);
    ASSERT_EQ(ob.hr, S_OK);
    MakeEntry(ob, "first");
    dated = MakeEntry(ob, "dated", MAPI_MAILUSER, {Time(birthday, kOld), Time(anniversary, kLate)});
    list = MakeEntry(ob, "list", MAPI_DISTLIST);
    gone = MakeEntry(ob, "gone");
    // Points into the string itself, so `gone` keeps the identifier for the later query after its
    // entry is deleted.
    SBinary bin{ULONG(gone.size()), (LPBYTE)gone.data()};
    ENTRYLIST el{1, &bin};
    IABContainer* pab = ob.Pab();
    ASSERT_EQ(pab->DeleteEntries(&el, 0), S_OK);
    pab->Release();
  }
  {
    OpenBook ob(other);
    foreign = MakeEntry(ob, "elsewhere");
  }

  // The found and ticks columns of each case follow this order.
  const ULONG tags[] = {birthday, anniversary, untyped, text, PROP_TAG(PT_SYSTIME, 0x3A4F)};
  constexpr ULONG kTags = sizeof tags / sizeof tags[0];
  struct Case {
    const char* what;
    std::string id;
    ULONG count;
    HRESULT status;
    bool found[kTags];
    uint64_t ticks[kTags];
  };
  const Case cases[] = {
      {"dates before 1752 and after 2035", dated, kTags, S_OK,
       {true, true, true, false, false}, {kOld, kLate, kLate, 0, 0}},
      {"a list, which holds none", list, kTags, S_OK, {}, {}},
      {"an entry deleted", gone, kTags, MAPI_E_UNKNOWN_ENTRYID, {}, {}},
      {"another book's entry", foreign, kTags, MAPI_E_UNKNOWN_ENTRYID, {}, {}},
      {"no identifier at all", std::string(3, 'x'), kTags, MAPI_E_INVALID_ENTRYID, {}, {}},
      {"more tags than it takes", dated, 65, MAPI_E_INVALID_PARAMETER, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The copy below needs a count of at least kTags. With 65, the first 5 tags come from the
    // array and the other 60 stay birthday.
    std::vector<ULONG> asked(c.count, birthday);
    std::memcpy(asked.data(), tags, sizeof tags);
    // Poisoned, like the flags set to 7, so an output left untouched where zero is expected fails
    // the comparison.
    std::vector<FILETIME> values(c.count, FILETIME{0xAAAAAAAA, 0xAAAAAAAA});
    std::vector<BOOL> found(c.count, 7);
    std::string id = c.id;
    EXPECT_EQ(QarnWabGetTimes(path.c_str(), ULONG(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                              c.count, asked.data(), values.data(), found.data()),
              c.status);
    for (ULONG i = 0; i < kTags; ++i) {
      EXPECT_EQ(bool(found[i]), c.found[i]) << "tag " << i;
      EXPECT_EQ(Ticks(values[i]), c.ticks[i]) << "tag " << i;
    }
  }
  FILETIME value{};
  BOOL found = FALSE;
  std::string id = dated;
  EXPECT_EQ(QarnWabGetTimes(path.c_str(), ULONG(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                            1, nullptr, &value, &found),
            MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(QarnWabGetTimes(dir.File("none.wab").c_str(), ULONG(id.size()),
                            reinterpret_cast<LPENTRYID>(id.data()), 1, &birthday, &value, &found),
            MAPI_E_NOT_FOUND);
}

}  // namespace
}  // namespace qarn::wab_test
