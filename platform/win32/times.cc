// FILETIME and SYSTEMTIME: 100 ns ticks since 1601-01-01 00:00 UTC, proleptic Gregorian.
#include <cstdint>

#include "src/host/win32.h"

namespace {

constexpr int64_t kTicksPerMillisecond = 10'000;
constexpr int64_t kTicksPerSecond = 1000 * kTicksPerMillisecond;
constexpr int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;  // Windows refuses the high bit

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; SystemTimeToFileTime tests the month before it calls
// this.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 0000-03-01 shifted so that the count is exact across every leap rule.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so a leap day comes last and shifts no other month: January 1601
  // belongs to year 1600.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The fraction yields the days before each month counted from March: 0 for March, 31 for April,
  // 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe;
}

// Inverse of DaysFromCivil, on the same day count.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400, a year too far.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// Moves between the two day counts: 584694 days lie between 0000-03-01 and 1601-01-01.
const int64_t kEpochDays = DaysFromCivil(1601, 1, 1);

}  // namespace

extern "C" {

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (lpFileTime == nullptr || lpSystemTime == nullptr) return FALSE;
  const uint64_t ticks =
      (static_cast<uint64_t>(lpFileTime->dwHighDateTime) << 32) | lpFileTime->dwLowDateTime;
  if (ticks > kMaxFileTime) return FALSE;
  const int64_t t = static_cast<int64_t>(ticks);
  const int64_t days = t / kTicksPerDay;
  int64_t rest = t % kTicksPerDay;
  int64_t year = 0;
  int month = 0;
  int day = 0;
  CivilFromDays(days + kEpochDays, &year, &month, &day);
  // Filled locally and stored at the end, so a refused time leaves the caller's structure as it
  // was.
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  // Sunday is 0, so day 0 gives 1, Monday.
  st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st.wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  rest %= 3600 * kTicksPerSecond;
  st.wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond));
  rest %= 60 * kTicksPerSecond;
  st.wSecond = static_cast<WORD>(rest / kTicksPerSecond);
  rest %= kTicksPerSecond;
  // Ticks below a millisecond are dropped: 19,999 left over gives 1, and converting back does not
  // restore them.
  st.wMilliseconds = static_cast<WORD>(rest / kTicksPerMillisecond);
  *lpSystemTime = st;
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  if (lpSystemTime == nullptr || lpFileTime == nullptr) return FALSE;
  const SYSTEMTIME& st = *lpSystemTime;
  // wDayOfWeek is ignored, as Windows does.
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
      st.wSecond > 59 || st.wMilliseconds > 999) {
    return FALSE;
  }
  // The year limit above keeps the tick sum within int64_t: the end of 30827 is about 10,674,943
  // days after 1601, and 10,675,199 fit.
  const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kEpochDays;
  const uint64_t ticks = static_cast<uint64_t>(
      days * kTicksPerDay + st.wHour * 3600 * kTicksPerSecond + st.wMinute * 60 * kTicksPerSecond +
      st.wSecond * kTicksPerSecond + st.wMilliseconds * kTicksPerMillisecond);
  if (ticks > kMaxFileTime) return FALSE;
  lpFileTime->dwLowDateTime = static_cast<DWORD>(ticks);
  lpFileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return TRUE;
}

}  // extern "C"
