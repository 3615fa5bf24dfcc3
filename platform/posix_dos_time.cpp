// Local MS-DOS date and time for the POSIX platform layer. Pure conversions:
// nothing here touches a file.

#include <cstring>
#include <ctime>

#include "platform/dos_time.h"

#include "platform/posix_internal.h"

namespace kestrun::platform::posix {

// ---------------------------------------------------------------------------
// MS-DOS date and time

using detail::kDosDateMax;
using detail::kDosDateMin;
using detail::kDosTimeMax;
using detail::kDosTimeMin;

void ToDos(time_t t, std::uint16_t* date, std::uint16_t* time) {
  struct tm tm;
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) {
    *date = kDosDateMin;
    *time = kDosTimeMin;
    return;
  }
  if (tm.tm_year > 207) {
    *date = kDosDateMax;
    *time = kDosTimeMax;
    return;
  }
  *date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  *time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// The stamp is only set when it names a real local time.
bool FromDos(std::uint16_t date, std::uint16_t time, time_t* out) {
  if (!detail::IsValidDosStamp(date, time)) return false;
  const detail::DosFields f = detail::DecodeDos(date, time);
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  *out = t;
  return true;
}

}  // namespace kestrun::platform::posix
