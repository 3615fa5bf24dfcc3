// Internal: MS-DOS date and time stamps, shared by both platform files and
// by the archive's salvage scan, which judges stored stamps by the same rule.
//
// A date packs (year - 1980) << 9 | month << 5 | day; a time packs
// hour << 11 | minute << 5 | second / 2.
#pragma once

#include <cstdint>

namespace kestrun::platform::detail {

constexpr std::uint16_t kDosDateMin = (0 << 9) | (1 << 5) | 1;      // 1980-01-01
constexpr std::uint16_t kDosTimeMin = 0;                            // 00:00:00
constexpr std::uint16_t kDosDateMax = (127 << 9) | (12 << 5) | 31;  // 2107-12-31
constexpr std::uint16_t kDosTimeMax = (23 << 11) | (59 << 5) | 29;  // 23:59:58

constexpr bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

constexpr int DaysInMonth(int year, int month) {
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

// A stamp's fields, as they stand (a stamp read from an archive can hold
// anything, so they may name no real time).
struct DosFields {
  int year, month, day, hour, minute, second;
};

constexpr DosFields DecodeDos(std::uint16_t date, std::uint16_t time) {
  return DosFields{1980 + (date >> 9), (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2};
}

// True when the stamp names a real calendar time: month 1-12, a day of that
// month, hours below 24, minutes below 60, seconds below 60. The time is only
// set from a valid one.
constexpr bool IsValidDosStamp(std::uint16_t date, std::uint16_t time) {
  const DosFields f = DecodeDos(date, time);
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.hour > 23 || f.minute > 59 || f.second > 59) return false;
  return f.day <= DaysInMonth(f.year, f.month);
}

// ---------------------------------------------------------------------------
// Stamps in UTC
//
// An archive made with its stamps in UTC does not depend on the zone of the
// machine that made it or reads it. The conversion is the calendar's own
// arithmetic (days counted from 1970-01-01 in the proleptic Gregorian
// calendar), with no zone file and no system call, so that both platforms
// give the same stamp for the same instant.

// Days from 1970-01-01 to the given date (negative before it).
constexpr std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The first and last seconds since 1970 that a DOS stamp holds in UTC:
// 1980-01-01 00:00:00 and 2107-12-31 23:59:59.
constexpr std::int64_t kFirstDosSecond = DaysFromCivil(1980, 1, 1) * 86400;
constexpr std::int64_t kLastDosSecond = DaysFromCivil(2108, 1, 1) * 86400 - 1;

// The UTC stamp of `seconds` since 1970, seconds halved rounding down. A
// time before 1980 gives the first stamp and one after 2107 the last (as
// the local conversion clamps them); false then.
constexpr bool UtcToDos(std::int64_t seconds, std::uint16_t* date, std::uint16_t* time) {
  if (seconds < kFirstDosSecond || seconds > kLastDosSecond) {
    *date = seconds < kFirstDosSecond ? kDosDateMin : kDosDateMax;
    *time = seconds < kFirstDosSecond ? kDosTimeMin : kDosTimeMax;
    return false;
  }
  const std::int64_t days = seconds / 86400;  // not negative from 1980 on
  const std::int64_t into_day = seconds % 86400;
  // The civil date of a day count, the inverse of DaysFromCivil.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  *date = static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
  *time = static_cast<std::uint16_t>(((into_day / 3600) << 11) | (((into_day / 60) % 60) << 5) |
                                     ((into_day % 60) / 2));
  return true;
}

// The seconds since 1970 of a stamp read as UTC; false (and nothing set)
// when it names no real calendar time.
constexpr bool DosToUtc(std::uint16_t date, std::uint16_t time, std::int64_t* seconds) {
  if (!IsValidDosStamp(date, time)) return false;
  const DosFields f = DecodeDos(date, time);
  *seconds = DaysFromCivil(f.year, f.month, f.day) * 86400 + std::int64_t{f.hour} * 3600 +
             std::int64_t{f.minute} * 60 + f.second;
  return true;
}

}  // namespace kestrun::platform::detail
