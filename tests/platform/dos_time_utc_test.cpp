// DOS stamps in UTC: the calendar's arithmetic (dos_time.h) against the C
// library's gmtime_r and timegm over the whole range a stamp holds, its two
// ends and the days that trip calendars up; and the platform's conversion in
// either zone, whatever TZ says.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "platform/dos_time.h"
#include "platform/platform.h"

namespace kestrun::platform {
namespace {

using detail::DosToUtc;
using detail::UtcToDos;

constexpr std::uint16_t Date(int y, int m, int d) { return static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d); }
constexpr std::uint16_t Time(int h, int mi, int s) { return static_cast<std::uint16_t>((h << 11) | (mi << 5) | (s / 2)); }

// The stamp gmtime_r gives, for comparison.
void GmStamp(std::int64_t seconds, std::uint16_t* date, std::uint16_t* time) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm;
  ASSERT_NE(gmtime_r(&t, &tm), nullptr);
  *date = Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  *time = Time(tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TEST(DosTimeUtc, AgreesWithTheCLibraryOverTheWholeRange) {
  // A walk over 1980-2107 in steps that land on every time of day and
  // every day of the month in turn (a prime number of seconds).
  int checked = 0;
  for (std::int64_t t = detail::kFirstDosSecond; t <= detail::kLastDosSecond; t += 86400 * 3 + 7919) {
    std::uint16_t date = 0, time = 0, want_date = 0, want_time = 0;
    ASSERT_TRUE(UtcToDos(t, &date, &time)) << t;
    GmStamp(t, &want_date, &want_time);
    ASSERT_EQ(date, want_date) << t;
    ASSERT_EQ(time, want_time) << t;
    std::int64_t back = 0;
    ASSERT_TRUE(DosToUtc(date, time, &back));
    ASSERT_EQ(back, t - t % 2) << "back to the even second";
    ++checked;
  }
  EXPECT_GT(checked, 10000);
}

TEST(DosTimeUtc, EndsAndCalendarEdges) {
  struct Row {
    std::int64_t seconds;
    std::uint16_t date, time;
    bool in_range;
  };
  const Row rows[] = {
      {315532800, Date(1980, 1, 1), Time(0, 0, 0), true},           // the first stamp
      {315532799, Date(1980, 1, 1), Time(0, 0, 0), false},          // a second before: clamped
      {0, Date(1980, 1, 1), Time(0, 0, 0), false},
      {-86400, Date(1980, 1, 1), Time(0, 0, 0), false},
      {4354819199LL, Date(2107, 12, 31), Time(23, 59, 58), true},   // the last second
      {4354819200LL, Date(2107, 12, 31), Time(23, 59, 58), false},  // 2108: clamped
      {951782400, Date(2000, 2, 29), Time(0, 0, 0), true},          // 2000 is a leap year
      {4107542400LL, Date(2100, 3, 1), Time(0, 0, 0), true},        // 2100 is not: Feb 28, then Mar 1
      {4107542399LL, Date(2100, 2, 28), Time(23, 59, 58), true},
      {1704067199, Date(2023, 12, 31), Time(23, 59, 58), true},
      {1719835259, Date(2024, 7, 1), Time(12, 0, 58), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.seconds);
    std::uint16_t date = 1, time = 1;
    EXPECT_EQ(UtcToDos(r.seconds, &date, &time), r.in_range);
    EXPECT_EQ(date, r.date);
    EXPECT_EQ(time, r.time);
  }
  std::int64_t out = 42;
  EXPECT_FALSE(DosToUtc(Date(2100, 2, 29), 0, &out)) << "no such day";
  EXPECT_FALSE(DosToUtc(Date(2024, 1, 1), Time(24, 0, 0), &out));
  EXPECT_EQ(out, 42) << "nothing set";
}

// DosStampOf in UTC is the same in every zone; in local time it follows TZ.
TEST(DosTimeUtc, PlatformStampsInEitherZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  for (const char* tz : {"UTC0", "JST-9", "EST5EDT,M3.2.0,M11.1.0"}) {
    SCOPED_TRACE(tz);
    setenv("TZ", tz, 1);
    tzset();
    std::uint16_t date = 0, time = 0;
    DosStampOf(1719835259, StampZone::Utc, &date, &time);
    EXPECT_EQ(date, Date(2024, 7, 1));
    EXPECT_EQ(time, Time(12, 0, 58));
    DosStampOf(1719835259, StampZone::Local, &date, &time);
    const int hour = std::string(tz) == "UTC0" ? 12 : std::string(tz) == "JST-9" ? 21 : 8;
    EXPECT_EQ(time, Time(hour, 0, 58));
  }
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace kestrun::platform
