// Time values. Expected values come from the documented examples and, for the calendar
// arithmetic over many values, from the C library's own UTC calendar (timegm / gmtime_r).
#include <time.h>

#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "TqSys.h"
#include "platform/clock.h"

namespace {

// Value-initialises first, so reserved and any other field not set below is zero. Each argument is
// narrowed to its field's width, and a caller must keep it within that width.
TqTIME T(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  TqTIME t{};
  t.year = static_cast<uint16_t>(y);
  t.month = static_cast<uint8_t>(mo);
  t.day = static_cast<uint8_t>(d);
  t.hour = static_cast<uint8_t>(h);
  t.minute = static_cast<uint8_t>(mi);
  t.second = static_cast<uint8_t>(s);
  t.msec = static_cast<uint16_t>(ms);
  return t;
}

// The fixed-width text makes one string comparison cover all seven fields, milliseconds included.
// It also labels a failing case in the test output.
std::string Str(const TqTIME& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.msec);
  return buf;
}

// Milliseconds since 1970 by the C library's calendar (UTC, so no daylight-saving gaps).
int64_t EpochMs(const TqTIME& t) {
  // tm counts years from 1900 and months from 0. timegm reads it as UTC and ignores the weekday
  // and day of the year. Milliseconds are added after scaling, so T(1970, 1, 1, 0, 0, 1, 5) gives
  // 1005.
  struct tm tm {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + t.msec;
}

// C++ division truncates toward zero, and values before 1970 are negative. This rounds toward
// negative infinity instead: FloorDiv(-1, 1000) is 0 - 1 = -1, so -1 ms falls in second -1 rather
// than second 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Splits the value into floored seconds and a remainder in 0..999. For ms = -1 that is second -1
// and remainder -1 - (-1000) = 999, which is 1969-12-31 23:59:59.999.
TqTIME FromEpochMs(int64_t ms) {
  int64_t sec = FloorDiv(ms, 1000);
  time_t s = static_cast<time_t>(sec);
  struct tm tm {};
  gmtime_r(&s, &tm);
  return T(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(ms - sec * 1000));
}

TqTIME RandomTime(std::mt19937& rng) {
  // 1900-01-01 .. 9999-12-31 through the C library, so every value is a valid date.
  static const int64_t lo = EpochMs(T(1900, 1, 1));
  static const int64_t hi = EpochMs(T(9999, 12, 31, 23, 59, 59, 999));
  // The bounds are static and computed once. Every draw is uniform in milliseconds across the
  // whole accepted range.
  return FromEpochMs(std::uniform_int_distribution<int64_t>(lo, hi)(rng));
}

// The all-zero value is accepted as the null value. Years run from 1900 to 9999. Feb 29 follows
// the Gregorian rule: 2000 is accepted, but the century years 1900 and 2100 are not. Each upper
// bound is exclusive, so hour 24, minute 60, second 60 and msec 1000 are all rejected.
TEST(TimeValues, CheckAcceptsValidAndNullAndRejectsOutOfRange) {
  struct Case {
    TqTIME t;
    TqErr want;
  } cases[] = {
      {T(0, 0, 0), TQERR_OK},
      {T(1900, 1, 1), TQERR_OK},
      {T(9999, 12, 31, 23, 59, 59, 999), TQERR_OK},
      {T(1899, 12, 31), TQERR_COMMON_WRONG_ARGUMENTS},
      {T(10000, 1, 1), TQERR_COMMON_WRONG_ARGUMENTS},
      {T(2000, 2, 29), TQERR_OK},
      {T(1900, 2, 29), TQERR_COMMON_WRONG_ARGUMENTS},
      {T(2100, 2, 29), TQERR_COMMON_WRONG_ARGUMENTS},
      {T(2023, 4, 31), TQERR_COMMON_WRONG_ARGUMENTS},
      {T(2023, 13, 1), TQERR_COMMON_WRONG_ARGUMENTS},
      {T(2023, 0, 1), TQERR_COMMON_WRONG_ARGUMENTS},
      {T(2023, 1, 0), TQERR_COMMON_WRONG_ARGUMENTS},
      {T(2023, 1, 1, 24), TQERR_COMMON_WRONG_ARGUMENTS},
      {T(2023, 1, 1, 0, 60), TQERR_COMMON_WRONG_ARGUMENTS},
      {T(2023, 1, 1, 0, 0, 60), TQERR_COMMON_WRONG_ARGUMENTS},
      {T(2023, 1, 1, 0, 0, 0, 1000), TQERR_COMMON_WRONG_ARGUMENTS},
      // Only the time fields set: not the null value, and not a date.
      {T(0, 0, 0, 0, 0, 0, 1), TQERR_COMMON_WRONG_ARGUMENTS},
  };
  for (const Case& c : cases) EXPECT_EQ(TqTimeCheck(&c.t), c.want) << Str(c.t);
}

TEST(TimeValues, SettersAndNull) {
  TqTIME t = T(2024, 3, 5, 7, 8, 9, 12);
  // A non-zero reserved byte shows that SetNULL clears the whole value, not only the date and time
  // fields.
  t.reserved = 0x5A;
  EXPECT_EQ(TqTimeIsNULL(&t), 0);
  EXPECT_EQ(TqTimeSetNULL(&t), TQERR_OK);
  EXPECT_EQ(TqTimeIsNULL(&t), 1);
  EXPECT_EQ(t.reserved, 0);  // all ten bytes

  // The minimum and maximum are exactly the ends of the range TqTimeCheck accepts.
  TqTimeSetMin(&t);
  EXPECT_EQ(Str(t), "1900-01-01 00:00:00.000");
  TqTimeSetMax(&t);
  EXPECT_EQ(Str(t), "9999-12-31 23:59:59.999");

  struct {
    int unit;
    const char* want;
  } cases[] = {
      {0, "2024-03-05 07:08:09.000"}, {1, "2024-03-05 07:08:00.000"},
      {2, "2024-03-05 07:00:00.000"}, {3, "2024-03-05 00:00:00.000"},
      {4, "2024-03-01 00:00:00.000"}, {5, "2024-03-05 07:08:09.012"},
      {-1, "2024-03-05 07:08:09.012"},
  };
  // Unit n zeroes the n + 1 lowest fields: 0 clears msec; 1 adds seconds; 2 adds minutes; 3 adds
  // the hour; 4 also sets the day to 1. Units 5 and -1 leave the value unchanged.
  for (const auto& c : cases) {
    TqTIME x = T(2024, 3, 5, 7, 8, 9, 12);
    TqTimeSetMinEx(&x, c.unit);
    EXPECT_EQ(Str(x), c.want) << "unit " << c.unit;
  }
}

TEST(TimeValues, CompareByUnit) {
  TqTIME a = T(2024, 1, 1, 10, 0, 0, 0);
  TqTIME b = T(2024, 1, 1, 10, 0, 0, 999);
  // Unit 1 compares down to the second, so values 999 ms apart are equal. Unit 0 includes msec.
  EXPECT_EQ(TqTimeCmpEx(&a, &b, 1), 0);
  EXPECT_LT(TqTimeCmpEx(&a, &b, 0), 0);
  // TqTimeCmp returns the difference of the first differing field, not -1/0/1. Here that field is
  // msec: 0 - 999.
  EXPECT_EQ(TqTimeCmp(&a, &b), -999);

  TqTIME c = T(2024, 1, 3, 5);
  TqTIME d = T(2024, 1, 1, 23);
  EXPECT_EQ(TqTimeCmp(&c, &d), 2);  // the day field decides first
  EXPECT_EQ(TqTimeCmpEx(&c, &d, 4), 2);
  TqTIME e = T(2024, 1, 3, 9);
  EXPECT_EQ(TqTimeCmpEx(&c, &e, 4), 0);
  // At unit 4 the comparison stops at the day, so 05:00 and 09:00 on the same day are equal. At
  // unit 3 the hours count: 5 - 9 = -4.
  EXPECT_EQ(TqTimeCmpEx(&c, &e, 3), -4);
  EXPECT_EQ(TqTimeCmpEx(&c, &c, 7), 0);
}

// Units run 0 ms, 1 s, 2 min, 3 h, 4 days, 5 months. Month steps clamp the day to the end of the
// target month: Jan 31 + 1 gives Feb 28, and Jan 31 2024 + 25 gives Feb 28 2026. Negative months
// borrow years: Jan 2024 - 13 is Dec 2022. The 146097-day shifts are whole 400-year cycles, so Feb
// 29 stays Feb 29.
TEST(TimeValues, AddDocumentedCases) {
  struct {
    TqTIME from;
    int unit;
    int32_t amount;
    const char* want;
  } cases[] = {
      {T(2024, 3, 1), 0, -1, "2024-02-29 23:59:59.999"},
      {T(2023, 1, 31), 5, 1, "2023-02-28 00:00:00.000"},
      {T(2024, 1, 15), 5, -1, "2023-12-15 00:00:00.000"},
      {T(2024, 1, 15), 5, -13, "2022-12-15 00:00:00.000"},
      {T(2024, 1, 15), 5, -12, "2023-01-15 00:00:00.000"},
      {T(2024, 1, 31), 5, 25, "2026-02-28 00:00:00.000"},
      {T(2023, 3, 31), 5, -1, "2023-02-28 00:00:00.000"},
      {T(2024, 12, 31, 12), 3, 36, "2025-01-02 00:00:00.000"},
      {T(2024, 12, 31, 23, 59, 59, 999), 0, 1, "2025-01-01 00:00:00.000"},
      {T(2024, 3, 5), 6, 100, "2024-03-05 00:00:00.000"},  // unknown unit: unchanged
      // Long day shifts (expected values from Python's datetime).
      {T(1900, 1, 1), 4, 2900000, "9839-12-07 00:00:00.000"},
      {T(9999, 12, 31), 4, -2900000, "2060-01-25 00:00:00.000"},
      {T(2000, 2, 29), 4, 146097, "2400-02-29 00:00:00.000"},
      {T(2000, 3, 1), 4, -(146097 * 2 + 1), "1200-02-29 00:00:00.000"},
  };
  for (const auto& c : cases) {
    TqTIME t = c.from;
    // TQERR_OK is expected for every case, including unit 6, which leaves the value unchanged.
    EXPECT_EQ(TqTimeAddEx(&t, c.unit, c.amount), TQERR_OK);
    EXPECT_EQ(Str(t), c.want) << Str(c.from) << " unit " << c.unit << " amount " << c.amount;
  }
}

TEST(TimeValues, AddMatchesCalendarOverManyValues) {
  std::mt19937 rng(20240305);
  const int64_t unitMs[] = {1, 1000, 60000, 3600000, 86400000};
  const int64_t lo = EpochMs(T(1900, 1, 1));
  const int64_t hi = EpochMs(T(9999, 12, 31, 23, 59, 59, 999));
  // Only units 0..4 take part here, because months have no fixed length in milliseconds.
  for (int i = 0; i < 4000; ++i) {
    TqTIME t = RandomTime(rng);
    int unit = i % 5;
    int32_t amount = std::uniform_int_distribution<int32_t>(INT32_MIN, INT32_MAX)(rng);
    // With full int32 amounts, day and hour steps nearly always leave 1900..9999. Every third case
    // therefore uses a small amount so those units are exercised.
    if (i % 3 == 0) amount = std::uniform_int_distribution<int32_t>(-100000, 100000)(rng);
    // amount is promoted to int64 by unitMs, so even INT32_MAX days (about 1.9e17 ms) does not
    // overflow.
    int64_t want = EpochMs(t) + amount * unitMs[unit];
    if (want < lo || want > hi) continue;  // the caller keeps results in range
    TqTIME got = t;
    // The return code is not checked here; only the resulting fields are compared.
    TqTimeAddEx(&got, unit, amount);
    EXPECT_EQ(Str(got), Str(FromEpochMs(want)))
        << Str(t) << " unit " << unit << " amount " << amount;
  }
}

TEST(TimeValues, DiffDocumentedCases) {
  // Across the leap day of 2024 the day difference is 366, and reversing the operands flips the
  // sign.
  TqTIME a = T(2024, 3, 1), b = T(2023, 3, 1), c = T(2022, 3, 1);
  EXPECT_EQ(TqTimeDiffEx(&a, &b, 4), 366);
  EXPECT_EQ(TqTimeDiffEx(&b, &c, 4), 365);
  EXPECT_EQ(TqTimeDiffEx(&b, &a, 4), -366);
  TqTIME ny = T(2024, 1, 1, 0, 0), eve = T(2023, 12, 31, 23, 59);
  // The difference counts unit boundaries crossed, not whole units elapsed. One minute from 23:59
  // to 00:00 is 1 day, and 10:59 to 11:00 is 1 hour, while 10:00 to 10:59 is 0 hours.
  EXPECT_EQ(TqTimeDiffEx(&ny, &eve, 2), 1);
  EXPECT_EQ(TqTimeDiffEx(&ny, &eve, 4), 1);
  TqTIME h11 = T(2024, 5, 5, 11, 0), h1059 = T(2024, 5, 5, 10, 59), h10 = T(2024, 5, 5, 10, 0);
  EXPECT_EQ(TqTimeDiffEx(&h11, &h1059, 3), 1);
  EXPECT_EQ(TqTimeDiffEx(&h1059, &h10, 3), 0);
  // Unit 5 and unit -1 give 0 for a difference, even though unit 5 means months for TqTimeAddEx.
  EXPECT_EQ(TqTimeDiffEx(&a, &b, 5), 0);
  EXPECT_EQ(TqTimeDiffEx(&a, &b, -1), 0);
}

TEST(TimeValues, DiffMatchesCalendarCutToUnitAndWraps) {
  std::mt19937 rng(7);
  const int64_t unitMs[] = {1, 1000, 60000, 3600000, 86400000};
  for (int i = 0; i < 4000; ++i) {
    TqTIME a = RandomTime(rng), b = RandomTime(rng);
    if (i % 2 == 0) {  // also pairs close together, where the cut to the unit shows
      // ±1e10 ms is about ±115 days. Some results fall outside 1900..9999, and those are skipped
      // by the check below.
      b = FromEpochMs(EpochMs(a) + std::uniform_int_distribution<int64_t>(-1e10, 1e10)(rng));
      if (TqTimeCheck(&b) != TQERR_OK) continue;
    }
    int unit = i % 5;
    // Each value cut down to the unit: whole units since the (midnight UTC) epoch.
    int64_t exact = FloorDiv(EpochMs(a), unitMs[unit]) - FloorDiv(EpochMs(b), unitMs[unit]);
    // The difference is reduced to its low 32 bits and read as two's complement. Millisecond
    // differences across centuries exceed int32, and TqTimeDiffEx must return that truncated
    // value.
    int32_t want = static_cast<int32_t>(static_cast<uint32_t>(exact));  // 32-bit wrap
    EXPECT_EQ(TqTimeDiffEx(&a, &b, unit), want) << Str(a) << " - " << Str(b) << " unit " << unit;
  }
}

// A null value orders before any date, and two nulls are equal. Otherwise the sign compares the
// difference of the two values in the unit with the given count: 3-6 09:00 minus 3-5 10:00 is 1
// day but 23 hours.
TEST(TimeValues, DiffCmpOrdersNullFirstAndComparesShifted) {
  TqTIME null{}, t = T(2024, 3, 5, 10);
  EXPECT_EQ(TqTimeDiffCmpEx(&null, &t, 4, 1), -1);
  EXPECT_EQ(TqTimeDiffCmpEx(&t, &null, 4, 1), 1);
  EXPECT_EQ(TqTimeDiffCmpEx(&null, &null, 4, 1), 0);
  TqTIME later = T(2024, 3, 6, 9);
  EXPECT_EQ(TqTimeDiffCmpEx(&later, &t, 4, 1), 0);   // same day as t + 1 day
  EXPECT_LT(TqTimeDiffCmpEx(&later, &t, 3, 24), 0);  // 23 hours is less than 24
  EXPECT_GT(TqTimeDiffCmpEx(&later, &t, 3, 22), 0);
}

TEST(TimeValues, WeekDay) {
  TqTIME a = T(1998, 2, 22), b = T(1998, 2, 21), c = T(2024, 1, 1);
  // The numbering matches tm_wday, with 0 for Sunday, so 1998-02-22 (a Sunday) gives 0.
  EXPECT_EQ(TqTimeGetWDay(&a), 0);
  EXPECT_EQ(TqTimeGetWDay(&b), 6);
  EXPECT_EQ(TqTimeGetWDay(&c), 1);
  std::mt19937 rng(99);
  for (int i = 0; i < 2000; ++i) {
    TqTIME t = RandomTime(rng);
    struct tm tm {};
    // The flooring keeps pre-1970 times in the right second, and so on the right weekday.
    time_t s = static_cast<time_t>(FloorDiv(EpochMs(t), 1000));
    gmtime_r(&s, &tm);
    ASSERT_EQ(TqTimeGetWDay(&t), tm.tm_wday) << Str(t);
  }
}

TEST(TimeValues, DaysInYearIsOneLessThanTheDays) {
  // The result is one less than the year's length: 364 for common years and 365 for leap years,
  // with 1900 common and 2000 leap.
  EXPECT_EQ(TqTimeGetDaysInYear(2023), 364);
  EXPECT_EQ(TqTimeGetDaysInYear(2024), 365);
  EXPECT_EQ(TqTimeGetDaysInYear(1900), 364);
  EXPECT_EQ(TqTimeGetDaysInYear(2000), 365);
}

// The format is year/month/day, optionally followed by hh:mm, :ss and .ms. Blanks and tabs are
// allowed around the parts. The millisecond digits are read as a count, not a fraction, so ".5" is
// 5 ms. The fields column shows what is stored even on failure. The output is cleared first, and
// fields keep whatever the parse reached before it stopped.
TEST(TimeValues, ParseText) {
  struct {
    const char* text;
    TqErr want;
    const char* fields;  // what the output holds afterwards
  } cases[] = {
      {"2024/3/5", TQERR_OK, "2024-03-05 00:00:00.000"},
      {" 2024 / 03 /\t05 \t 07 : 08 ", TQERR_OK, "2024-03-05 07:08:00.000"},
      {"2024/03/05 07:08:09.5", TQERR_OK, "2024-03-05 07:08:09.005"},
      {"2024/03/05 07:08:09.012", TQERR_OK, "2024-03-05 07:08:09.012"},
      {"2024/03/05 07:08:09", TQERR_OK, "2024-03-05 07:08:09.000"},
      {"2024/03/05 07", TQERR_COMMON_WRONG_ARGUMENTS, "2024-03-05 07:00:00.000"},
      {"2024-03-05", TQERR_COMMON_WRONG_ARGUMENTS, "2024-00-00 00:00:00.000"},
      {"999/01/01", TQERR_COMMON_WRONG_ARGUMENTS, "0000-00-00 00:00:00.000"},
      {"2024/02/30", TQERR_COMMON_WRONG_ARGUMENTS, "2024-02-30 00:00:00.000"},
      {"2024/03/05x", TQERR_COMMON_WRONG_ARGUMENTS, "2024-03-05 00:00:00.000"},
      {"2024/03/05 07:08.5", TQERR_COMMON_WRONG_ARGUMENTS, "2024-03-05 07:08:00.000"},
      {"2024/03/05 07:08:09.5 x", TQERR_COMMON_WRONG_ARGUMENTS, "2024-03-05 07:08:09.005"},
      {"2024/256/01", TQERR_COMMON_WRONG_ARGUMENTS, "2024-00-00 00:00:00.000"},
      {"65536/01/01", TQERR_COMMON_WRONG_ARGUMENTS, "0000-00-00 00:00:00.000"},
      {"+2024/01/01", TQERR_COMMON_WRONG_ARGUMENTS, "0000-00-00 00:00:00.000"},
      {"2024/1/1 99999999999999999999:00", TQERR_COMMON_WRONG_ARGUMENTS,
       "2024-01-01 00:00:00.000"},
      {"2024/1/1 24:00", TQERR_COMMON_WRONG_ARGUMENTS, "2024-01-01 24:00:00.000"},
      {"", TQERR_COMMON_WRONG_ARGUMENTS, "0000-00-00 00:00:00.000"},
  };
  for (const auto& c : cases) {
    // Non-zero seeds show that a failed parse still overwrites every field, including ones it
    // never reached.
    TqTIME t = T(1, 2, 3, 4, 5, 6, 7);
    EXPECT_EQ(TqTimeGetFromStr(&t, c.text), c.want) << c.text;
    EXPECT_EQ(Str(t), c.fields) << c.text;
  }
  TqTIME t = T(2024, 1, 1);
  // A null text is rejected, and the output is left as the null value.
  EXPECT_EQ(TqTimeGetFromStr(&t, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqTimeIsNULL(&t), 1);
}

// Bracketed by the clock the value is read from: time() answers from the kernel's coarse
// clock, which just after a second's rollover still says the old second.
TEST(TimeValues, CurrentIsTheLocalTime) {
  // Both bounds come from the clock named here, at whole-second resolution. That is why the
  // comparisons below use unit 1, which ignores milliseconds.
  time_t before = platform::wallTime().tv_sec;
  TqTIME now;
  TqTimeGetCurrent(&now);
  time_t after = platform::wallTime().tv_sec;
  struct tm b {}, a {};
  localtime_r(&before, &b);
  localtime_r(&after, &a);
  TqTIME tb = T(b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec);
  TqTIME ta = T(a.tm_year + 1900, a.tm_mon + 1, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec);
  EXPECT_EQ(TqTimeCheck(&now), TQERR_OK);
  // The reading must lie between the local times of the two bracketing seconds.
  EXPECT_GE(TqTimeCmpEx(&now, &tb, 1), 0);
  EXPECT_LE(TqTimeCmpEx(&now, &ta, 1), 0);
}

}  // namespace
