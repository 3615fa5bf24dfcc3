// Local MS-DOS date and time for the POSIX platform layer. Pure conversions:
// nothing here touches a file.

#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/dos_time.h"

#include "platform/posix_internal.h"

namespace kestrun::platform::posix {

// ---------------------------------------------------------------------------
// MS-DOS date and time

using detail::kDosDateMax;
using detail::kDosDateMin;
using detail::kDosTimeMax;
using detail::kDosTimeMin;

namespace {

// The C library keeps one copy of the zone for every thread and may replace
// it on any localtime_r or mktime (when TZ has changed, or on the first
// call). Its own lock is one no race checker sees, so the calls are made
// under this one: extraction sets stamps from several threads.
std::mutex zone_mutex;

bool LocalTime(time_t t, struct tm* tm) {
  std::lock_guard<std::mutex> lock(zone_mutex);
  return localtime_r(&t, tm) != nullptr;
}

time_t MakeTime(struct tm* tm) {
  std::lock_guard<std::mutex> lock(zone_mutex);
  return mktime(tm);
}

}  // namespace

void ToDos(time_t t, std::uint16_t* date, std::uint16_t* time, StampZone zone) {
  if (zone == StampZone::Utc) {
    detail::UtcToDos(static_cast<std::int64_t>(t), date, time);
    return;
  }
  struct tm tm;
  if (!LocalTime(t, &tm) || tm.tm_year < 80) {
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

namespace {

// mktime looks at the time zone's file again on every call (a stat of
// /etc/localtime), which would cost an extraction one system call per file.
// The offset from UTC changes on few days, so each thread keeps where a few
// of the days it met start: a stamp on such a day is that start plus its
// seconds, taken only when localtime_r (which reads no file once the zone is
// loaded) gives back exactly the stamp's fields. Anything else (a day the
// offset changes on, a time in a gap, a zone changed since) goes to mktime,
// whose answer then gives the day's start.
struct DayStart {
  std::uint16_t date = 0;  // 0: no day (no valid stamp has date 0)
  time_t start = 0;
};
constexpr std::size_t kDays = 16;
thread_local DayStart day_starts[kDays];

bool SameFields(time_t t, const detail::DosFields& f) {
  struct tm tm;
  return LocalTime(t, &tm) && tm.tm_year == f.year - 1900 && tm.tm_mon == f.month - 1 &&
         tm.tm_mday == f.day && tm.tm_hour == f.hour && tm.tm_min == f.minute && tm.tm_sec == f.second;
}

}  // namespace

// The stamp is only set when it names a real local time.
bool FromDos(std::uint16_t date, std::uint16_t time, time_t* out, StampZone zone) {
  if (!detail::IsValidDosStamp(date, time)) return false;
  if (zone == StampZone::Utc) {
    std::int64_t seconds = 0;
    if (!detail::DosToUtc(date, time, &seconds)) return false;
    *out = static_cast<time_t>(seconds);
    return true;
  }
  const detail::DosFields f = detail::DecodeDos(date, time);
  const time_t into_day = static_cast<time_t>(f.hour) * 3600 + static_cast<time_t>(f.minute) * 60 + f.second;
  DayStart& day = day_starts[date % kDays];
  if (day.date == date && SameFields(day.start + into_day, f)) {
    *out = day.start + into_day;
    return true;
  }
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  tm.tm_isdst = -1;
  const time_t t = MakeTime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  day.date = date;
  day.start = t - into_day;
  *out = t;
  return true;
}

}  // namespace kestrun::platform::posix

namespace kestrun::platform {

void DosStampOf(std::int64_t seconds, StampZone zone, std::uint16_t* dos_date, std::uint16_t* dos_time) {
  posix::ToDos(static_cast<time_t>(seconds), dos_date, dos_time, zone);
}

bool SecondsOfDosStamp(std::uint16_t dos_date, std::uint16_t dos_time, StampZone zone, std::int64_t* seconds) {
  time_t t = 0;
  if (!posix::FromDos(dos_date, dos_time, &t, zone)) return false;
  *seconds = static_cast<std::int64_t>(t);
  return true;
}

}  // namespace kestrun::platform
