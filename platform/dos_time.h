// Internal: MS-DOS date and time stamps, shared by both platform files.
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

// True when the stamp names a real calendar time: month 1-12, a day of that
// month, hours below 24, minutes below 60, seconds below 60. A stamp read from
// an archive can hold anything; the time is only set from a valid one.
constexpr bool IsValidDosStamp(std::uint16_t date, std::uint16_t time) {
  const int year = 1980 + (date >> 9);
  const int month = (date >> 5) & 15;
  const int day = date & 31;
  const int hour = time >> 11;
  const int minute = (time >> 5) & 63;
  const int second = (time & 31) * 2;
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
  return day <= DaysInMonth(year, month);
}

}  // namespace kestrun::platform::detail
