// FILETIME <-> SYSTEMTIME: exact in both directions, and refusing what Windows refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>

#include "src/host/win32.h"

namespace {

// Splits a count of 100 ns ticks into two halves: the first cast keeps the low 32 bits, the shift
// brings the high ones down. 0x8000000000000000 becomes low 0 and high 0x80000000.
FILETIME ToFileTime(uint64_t ticks) {
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}
uint64_t Ticks(const FILETIME& ft) {
  // The high half is widened before the shift; shifting a 32-bit DWORD by 32 would be undefined.
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

TEST(TimesTest, KnownInstantsBothWays) {
  struct Case {
    const char* name;
    uint64_t ticks;
    WORD year, month, day, day_of_week, hour, minute, second, ms;
  };
  // A day is 864000000000 ticks and a millisecond 10000. The last millisecond of 1601 is thus 365
  // days less 10000 ticks, 315359999990000. Days of the week count from Sunday as 0, so the first
  // tick falls on a Monday.
  const Case cases[] = {
      {"first tick", 0, 1601, 1, 1, 1, 0, 0, 0, 0},
      {"last millisecond of 1601", 315359999990000ull, 1601, 12, 31, 1, 23, 59, 59, 999},
      {"unix epoch", 116444736000000000ull, 1970, 1, 1, 4, 0, 0, 0, 0},
      {"leap day 2000", 125962560000000000ull, 2000, 2, 29, 2, 0, 0, 0, 0},
      {"day after 1900-02-28 (no leap day)", 94405824000000000ull, 1900, 3, 1, 4, 0, 0, 0, 0},
      {"2038 rollover second", 137919572470000000ull, 2038, 1, 19, 2, 3, 14, 7, 0},
      {"afternoon with ms", 133485860615430000ull, 2024, 1, 1, 1, 12, 34, 21, 543},
      {"largest FILETIME", 0x7FFFFFFFFFFFFFFFull, 30828, 9, 14, 4, 2, 48, 5, 477},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FILETIME ft = ToFileTime(c.ticks);
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(std::tuple(st.wYear, st.wMonth, st.wDay, st.wDayOfWeek),
              std::tuple(c.year, c.month, c.day, c.day_of_week));
    EXPECT_EQ(std::tuple(st.wHour, st.wMinute, st.wSecond, st.wMilliseconds),
              std::tuple(c.hour, c.minute, c.second, c.ms));
    if (c.year > 30827) continue;  // SystemTimeToFileTime stops at 30827, as Windows
    FILETIME back{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
    // SYSTEMTIME holds whole milliseconds, so a remainder below 10000 ticks cannot come back.
    EXPECT_EQ(Ticks(back), c.ticks - c.ticks % 10000) << "exact to the millisecond";
  }
}

TEST(TimesTest, RoundTripsEveryDayOfFourCenturies) {
  // 1601-01-01 to 2001-01-01 covers every leap rule; each day at a different time of day.
  const uint64_t day = 864000000000ull;
  for (uint64_t d = 0; d < 146097; ++d) {
    // The time of day advances by 7919 seconds a day, modulo 86400, and the milliseconds by one;
    // day 1 is 02:11:59.001. Whole milliseconds let the round trip be compared without rounding.
    const uint64_t ticks = d * day + (d * 7919 % 86400) * 10000000ull + (d % 1000) * 10000;
    const FILETIME ft = ToFileTime(ticks);
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << d;
    // Day 0 is a Monday, so day 6 gives 7 % 7 = 0, Sunday.
    ASSERT_EQ(st.wDayOfWeek, (d + 1) % 7) << d;
    FILETIME back{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &back)) << d;
    ASSERT_EQ(Ticks(back), ticks) << d;
  }
}

TEST(TimesTest, RefusesWhatWindowsRefuses) {
  struct Case {
    const char* name;
    SYSTEMTIME st;  // year, month, day of week, day, hour, minute, second, ms
  };
  // Apart from the field its name points at, each row is in range, so the refusal can come from
  // that field alone.
  const Case cases[] = {
      {"month 13", {2020, 13, 0, 1, 0, 0, 0, 0}},
      {"month 0", {2020, 0, 0, 1, 0, 0, 0, 0}},
      {"30 February", {2020, 2, 0, 30, 0, 0, 0, 0}},
      {"29 February of a common year", {2021, 2, 0, 29, 0, 0, 0, 0}},
      {"29 February 1900", {1900, 2, 0, 29, 0, 0, 0, 0}},
      {"31 April", {2020, 4, 0, 31, 0, 0, 0, 0}},
      {"day 0", {2020, 1, 0, 0, 0, 0, 0, 0}},
      {"year before 1601", {1600, 12, 0, 31, 23, 59, 59, 999}},
      {"year after 30827", {30828, 1, 0, 1, 0, 0, 0, 0}},
      {"hour 24", {2020, 1, 0, 1, 24, 0, 0, 0}},
      {"minute 60", {2020, 1, 0, 1, 0, 60, 0, 0}},
      {"second 60", {2020, 1, 0, 1, 0, 0, 60, 0}},
      {"millisecond 1000", {2020, 1, 0, 1, 0, 0, 0, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILETIME ft{0x12345678, 0x9abcdef};
    EXPECT_FALSE(SystemTimeToFileTime(&c.st, &ft));
  }
  // 29 February 2000 is a leap day; the day of week given is ignored.
  const SYSTEMTIME leap{2000, 2, 6, 29, 0, 0, 0, 0};
  FILETIME ft{};
  // The 6 given is a Saturday, while the first table has this date as day 2, a Tuesday.
  EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));

  // One tick past the largest FILETIME that the first table converts.
  const FILETIME high_bit = ToFileTime(0x8000000000000000ull);
  SYSTEMTIME st{};
  EXPECT_FALSE(FileTimeToSystemTime(&high_bit, &st));
  EXPECT_FALSE(FileTimeToSystemTime(nullptr, &st));
  EXPECT_FALSE(SystemTimeToFileTime(nullptr, &ft));
}

}  // namespace
