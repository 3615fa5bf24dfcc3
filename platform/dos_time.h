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

}  // namespace kestrun::platform::detail
