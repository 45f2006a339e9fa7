// TqTIME: a local calendar time to the millisecond, kept field by field.
//
// The operations other than TqTimeCheck and TqTimeGetFromStr take their input as valid and
// compute without range checks (out-of-range fields give defined, if meaningless, results);
// they only guard the month table against months outside 1..12.
#include <time.h>

#include <cstdint>
#include <cstring>

#include "TqSys.h"
#include "core/runtime/time_values.h"
#include "platform/clock.h"

namespace NS_TqSys {
namespace {

constexpr uint8_t kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool isLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Days of a month; 0 for a month outside 1..12 (such a month is stepped over at once).
int daysInMonth(int64_t year, int month) {
  if (month < 1 || month > 12) return 0;
  if (month == 2 && isLeapYear(year)) return 29;
  return kDaysInMonth[month - 1];
}

bool isNull(const TqTIME* t) {
  return t->year == 0 && t->month == 0 && t->day == 0 && t->hour == 0 && t->minute == 0 &&
         t->second == 0 && t->msec == 0;
}

// Days from 1 January of year 0 to the first day of the month, in a calendar where the month
// table holds for every year. The day count of a date is linear in this, so differences of it
// are the exact calendar differences for valid dates.
int64_t daysBeforeMonth(int64_t year, int month) {
  int64_t days = 365 * year;
  if (year > 0) days += 1 + (year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400;
  if (month > 13) month = 13;
  for (int m = 1; m < month; ++m) days += daysInMonth(year, m);
  return days;
}

int64_t dayNumber(const TqTIME* t) { return daysBeforeMonth(t->year, t->month) + t->day; }

int compareFields(const TqTIME* a, const TqTIME* b, int unit) {
  if (a->year != b->year) return a->year - b->year;
  if (a->month != b->month) return a->month - b->month;
  if (a->day != b->day) return a->day - b->day;
  if (unit == TQTIME_UNIT_DAY) return 0;
  if (a->hour != b->hour) return a->hour - b->hour;
  if (unit == TQTIME_UNIT_HOUR) return 0;
  if (a->minute != b->minute) return a->minute - b->minute;
  if (unit == TQTIME_UNIT_MINUTE) return 0;
  if (a->second != b->second) return a->second - b->second;
  if (unit == TQTIME_UNIT_SECOND) return 0;
  return a->msec - b->msec;
}

// Adds amount to a field of the given base; returns the carry into the next larger unit
// (floor division, so a negative sum borrows).
int64_t addWithCarry(int64_t field, int64_t amount, int64_t base, int64_t* stored) {
  int64_t sum = field + amount;
  if (sum >= 0 && sum < base) {
    *stored = sum;
    return 0;
  }
  int64_t carry = sum >= 0 ? sum / base : (sum - base + 1) / base;
  *stored = sum - carry * base;
  return carry;
}

// Steps month by month; whole 400-year cycles (146097 days, 4800 months) are skipped at
// once where the month walk would pass through all of them without wrapping the year.
void addDays(TqTIME* t, int64_t amount) {
  constexpr int64_t kCycleDays = 146097;
  int64_t d = static_cast<int64_t>(t->day) + amount;
  int year = t->year;
  int month = t->month;
  bool validMonth = month >= 1 && month <= 12;
  if (validMonth) {
    while (d <= -kCycleDays && year >= 400) {
      d += kCycleDays;
      year -= 400;
    }
    while (d > kCycleDays && year + 400 <= 0xFFFF) {
      d -= kCycleDays;
      year += 400;
    }
  }
  while (d <= 0) {
    if (month <= 1 || month > 12) {
      month = 12;
      year = static_cast<uint16_t>(year - 1);
    } else {
      --month;
    }
    d += daysInMonth(year, month);
  }
  for (int days = daysInMonth(year, month); d > days; days = daysInMonth(year, month)) {
    d -= days;
    if (month >= 12) {
      month = 1;
      year = static_cast<uint16_t>(year + 1);
    } else {
      ++month;
    }
  }
  t->year = static_cast<uint16_t>(year);
  t->month = static_cast<uint8_t>(month);
  t->day = static_cast<uint8_t>(d);
}

void addMonths(TqTIME* t, int64_t amount) {
  int64_t m = static_cast<int64_t>(t->month) + amount;
  int64_t years = 0;
  if (m <= 0) {
    years = (m - 12) / 12;
    m = (m - 12) % 12 + 12;
  } else if (m > 12) {
    years = (m - 1) / 12;
    m = (m - 1) % 12 + 1;
  }
  t->year = static_cast<uint16_t>(t->year + years);
  t->month = static_cast<uint8_t>(m);
  int last = daysInMonth(t->year, t->month);
  if (t->day > last) t->day = static_cast<uint8_t>(last);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

const char* skipBlanks(const char* p) {
  while (isBlank(*p)) ++p;
  return p;
}

// Reads a decimal number that must begin with a digit and not exceed max.
bool readNumber(const char*& p, uint32_t max, uint32_t* value) {
  if (!isDigit(*p)) return false;
  uint32_t v = 0;
  bool fits = true;
  for (; isDigit(*p); ++p) {
    if (fits) {
      v = v * 10 + static_cast<uint32_t>(*p - '0');
      if (v > max) fits = false;
    }
  }
  *value = v;
  return fits;
}

// After blanks, the separator sep and more blanks.
bool readSeparator(const char*& p, char sep) {
  p = skipBlanks(p);
  if (*p != sep) return false;
  p = skipBlanks(p + 1);
  return true;
}

TqErr parseTime(TqTIME* t, const char* p) {
  uint32_t v;
  p = skipBlanks(p);
  if (!readNumber(p, 0xFFFF, &v) || v < 1000) return TQERR_COMMON_WRONG_ARGUMENTS;
  t->year = static_cast<uint16_t>(v);
  if (!readSeparator(p, '/') || !readNumber(p, 0xFF, &v)) return TQERR_COMMON_WRONG_ARGUMENTS;
  t->month = static_cast<uint8_t>(v);
  if (!readSeparator(p, '/') || !readNumber(p, 0xFF, &v)) return TQERR_COMMON_WRONG_ARGUMENTS;
  t->day = static_cast<uint8_t>(v);

  const char* afterDay = p;
  p = skipBlanks(p);
  if (*p == '\0') return TqTimeCheck(t);
  if (p == afterDay || !readNumber(p, 0xFF, &v)) return TQERR_COMMON_WRONG_ARGUMENTS;
  t->hour = static_cast<uint8_t>(v);
  if (!readSeparator(p, ':') || !readNumber(p, 0xFF, &v)) return TQERR_COMMON_WRONG_ARGUMENTS;
  t->minute = static_cast<uint8_t>(v);

  p = skipBlanks(p);
  if (*p == '\0') return TqTimeCheck(t);
  if (!readSeparator(p, ':') || !readNumber(p, 0xFF, &v)) return TQERR_COMMON_WRONG_ARGUMENTS;
  t->second = static_cast<uint8_t>(v);

  p = skipBlanks(p);
  if (*p == '\0') return TqTimeCheck(t);
  if (!readSeparator(p, '.') || !readNumber(p, 0xFFFF, &v)) return TQERR_COMMON_WRONG_ARGUMENTS;
  t->msec = static_cast<uint16_t>(v);

  p = skipBlanks(p);
  if (*p != '\0') return TQERR_COMMON_WRONG_ARGUMENTS;
  return TqTimeCheck(t);
}

}  // namespace
}  // namespace NS_TqSys

using namespace NS_TqSys;

extern "C" TQSYS_API TqErr TqTimeSetNULL(TqTIME* time) {
  std::memset(time, 0, sizeof *time);
  return TQERR_OK;
}

extern "C" TQSYS_API int TqTimeIsNULL(const TqTIME* time) { return isNull(time) ? 1 : 0; }

extern "C" TQSYS_API TqErr TqTimeSetMin(TqTIME* time) {
  time->year = 1900;
  time->month = 1;
  time->day = 1;
  time->hour = 0;
  time->minute = 0;
  time->second = 0;
  time->msec = 0;
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqTimeSetMax(TqTIME* time) {
  time->year = 9999;
  time->month = 12;
  time->day = 31;
  time->hour = 23;
  time->minute = 59;
  time->second = 59;
  time->msec = 999;
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqTimeSetMinEx(TqTIME* time, int unit) {
  switch (unit) {
    case TQTIME_UNIT_DAY:
      time->day = 1;
      [[fallthrough]];
    case TQTIME_UNIT_HOUR:
      time->hour = 0;
      [[fallthrough]];
    case TQTIME_UNIT_MINUTE:
      time->minute = 0;
      [[fallthrough]];
    case TQTIME_UNIT_SECOND:
      time->second = 0;
      [[fallthrough]];
    case TQTIME_UNIT_MSEC:
      time->msec = 0;
      break;
    default:
      break;
  }
  return TQERR_OK;
}

extern "C" TQSYS_API TqErr TqTimeCheck(const TqTIME* time) {
  if (time == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (isNull(time)) return TQERR_OK;
  if (time->msec >= 1000 || time->second >= 60 || time->minute >= 60 || time->hour >= 24 ||
      time->year < 1900 || time->year > 9999 || time->month == 0 || time->month > 12 ||
      time->day == 0 || time->day > daysInMonth(time->year, time->month))
    return TQERR_COMMON_WRONG_ARGUMENTS;
  return TQERR_OK;
}

extern "C" TQSYS_API int TqTimeCmp(const TqTIME* a, const TqTIME* b) {
  return compareFields(a, b, TQTIME_UNIT_MSEC);
}

extern "C" TQSYS_API int TqTimeCmpEx(const TqTIME* a, const TqTIME* b, int unit) {
  return compareFields(a, b, unit);
}

extern "C" TQSYS_API TqErr TqTimeAddEx(TqTIME* time, int unit, int32_t amount) {
  if (unit < TQTIME_UNIT_MSEC || unit > TQTIME_UNIT_MONTH) return TQERR_OK;
  if (unit == TQTIME_UNIT_MONTH) {
    addMonths(time, amount);
    return TQERR_OK;
  }
  int64_t carry = amount;
  int64_t stored;
  // Start at the unit and carry upward through each larger one.
  switch (unit) {
    case TQTIME_UNIT_MSEC:
      carry = addWithCarry(time->msec, carry, 1000, &stored);
      time->msec = static_cast<uint16_t>(stored);
      if (carry == 0) return TQERR_OK;
      [[fallthrough]];
    case TQTIME_UNIT_SECOND:
      carry = addWithCarry(time->second, carry, 60, &stored);
      time->second = static_cast<uint8_t>(stored);
      if (carry == 0) return TQERR_OK;
      [[fallthrough]];
    case TQTIME_UNIT_MINUTE:
      carry = addWithCarry(time->minute, carry, 60, &stored);
      time->minute = static_cast<uint8_t>(stored);
      if (carry == 0) return TQERR_OK;
      [[fallthrough]];
    case TQTIME_UNIT_HOUR:
      carry = addWithCarry(time->hour, carry, 24, &stored);
      time->hour = static_cast<uint8_t>(stored);
      if (carry == 0) return TQERR_OK;
      [[fallthrough]];
    default:
      addDays(time, carry);
      return TQERR_OK;
  }
}

extern "C" TQSYS_API int TqTimeDiffCmpEx(const TqTIME* a, const TqTIME* b, int unit,
                                         int32_t amount) {
  bool aNull = isNull(a);
  bool bNull = isNull(b);
  if (aNull || bNull) return aNull == bNull ? 0 : (aNull ? -1 : 1);
  TqTIME shifted = *b;
  TqTimeAddEx(&shifted, unit, amount);
  return compareFields(a, &shifted, unit);
}

extern "C" TQSYS_API int32_t TqTimeDiffEx(const TqTIME* a, const TqTIME* b, int unit) {
  if (unit < TQTIME_UNIT_MSEC || unit > TQTIME_UNIT_DAY) return 0;
  // Unsigned arithmetic wraps at 32 bits as the result is defined to.
  uint32_t days = static_cast<uint32_t>(dayNumber(a) - dayNumber(b));
  if (unit == TQTIME_UNIT_DAY) return static_cast<int32_t>(days);
  uint32_t hours = days * 24u + a->hour - b->hour;
  if (unit == TQTIME_UNIT_HOUR) return static_cast<int32_t>(hours);
  uint32_t minutes = hours * 60u + a->minute - b->minute;
  if (unit == TQTIME_UNIT_MINUTE) return static_cast<int32_t>(minutes);
  uint32_t seconds = minutes * 60u + a->second - b->second;
  if (unit == TQTIME_UNIT_SECOND) return static_cast<int32_t>(seconds);
  return static_cast<int32_t>(seconds * 1000u + a->msec - b->msec);
}

extern "C" TQSYS_API TqErr TqTimeGetFromStr(TqTIME* time, const char* text) {
  if (time == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  std::memset(time, 0, sizeof *time);
  if (text == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  return parseTime(time, text);
}

extern "C" TQSYS_API int TqTimeGetWDay(const TqTIME* time) {
  // 1998-02-22 was a Sunday.
  static const TqTIME kSunday = {1998, 2, 22, 0, 0, 0, 0, 0};
  int32_t days = TqTimeDiffEx(time, &kSunday, TQTIME_UNIT_DAY);
  int wday = days % 7;
  return wday < 0 ? wday + 7 : wday;
}

extern "C" TQSYS_API int TqTimeGetDaysInYear(int year) { return isLeapYear(year) ? 365 : 364; }

void NS_TqSys::localTimeOf(const struct timespec& wall, TqTIME* time) {
  struct tm local;
  localtime_r(&wall.tv_sec, &local);
  time->year = static_cast<uint16_t>(local.tm_year + 1900);
  time->month = static_cast<uint8_t>(local.tm_mon + 1);
  time->day = static_cast<uint8_t>(local.tm_mday);
  time->hour = static_cast<uint8_t>(local.tm_hour);
  time->minute = static_cast<uint8_t>(local.tm_min);
  if (local.tm_sec >= 60) {
    // A leap second has no place in the value: it stays on the last millisecond of 59.
    time->second = 59;
    time->msec = 999;
  } else {
    time->second = static_cast<uint8_t>(local.tm_sec);
    time->msec = static_cast<uint16_t>(wall.tv_nsec / 1000000);
  }
}

extern "C" TQSYS_API void TqTimeGetCurrent(TqTIME* time) {
  NS_TqSys::localTimeOf(platform::wallTime(), time);
}
