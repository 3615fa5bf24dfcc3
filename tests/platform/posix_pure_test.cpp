// The POSIX layer's string logic on its own, with no file behind it: the 8.3
// aliases a set of names gets, wildcard matching of names, and local time to
// MS-DOS stamps and back.
#include <ctime>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dos_time.h"
#include "platform/posix_internal.h"

namespace kestrun::platform::posix {
namespace {

// The aliases of a directory holding `names`; an entry that keeps its own name
// (already 8.3) maps to itself.
AliasMap AliasesOf(const std::vector<std::string>& names) {
  std::vector<std::string> copy = names;
  AliasMap aliases;
  ComputeAliases(&copy, &aliases);
  for (const std::string& n : names) {
    if (IsValidShortName(n)) {
      EXPECT_EQ(aliases.count(n), 0u) << n << " fits 8.3 and needs no alias";
      aliases[n] = n;
    }
  }
  return aliases;
}

TEST(PosixAliases, ADirectorysNamesGetTheirAliases) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> expected;  // name -> alias
  };
  const Case cases[] = {
      // One family: ~N in byte order of the long names.
      {{"longfile_b.txt", "longfile_a.txt", "longfile_c.txt"},
       {{"longfile_a.txt", "LONGFI~1.TXT"}, {"longfile_b.txt", "LONGFI~2.TXT"}, {"longfile_c.txt", "LONGFI~3.TXT"}}},
      // A valid 8.3 name holds its short name, ignoring case: the alias skips it.
      {{"LongFi~1.txt", "longfilename.txt"}, {{"LongFi~1.txt", "LongFi~1.txt"}, {"longfilename.txt", "LONGFI~2.TXT"}}},
      // Families apart: the same base with another extension starts at ~1 again.
      {{"longnames.txt", "longnames.html", "longnames.doc"},
       {{"longnames.doc", "LONGNA~1.DOC"}, {"longnames.html", "LONGNA~1.HTM"}, {"longnames.txt", "LONGNA~1.TXT"}}},
      // Bases that clean up alike share a family.
      {{"my file.txt", "myfile.text", "my.file.txt"},
       {{"my file.txt", "MYFILE~1.TXT"}, {"my.file.txt", "MYFILE~2.TXT"}, {"myfile.text", "MYFILE~1.TEX"}}},
      // Leading dots and names of dots only.
      {{".profile", "...", ". ."}, {{".profile", "PROFIL~1"}, {"...", "_~2"}, {". .", "_~1"}}},
  };
  for (const Case& c : cases) {
    const AliasMap got = AliasesOf(c.names);
    EXPECT_EQ(got.size(), c.expected.size());
    for (const auto& [name, alias] : c.expected) {
      const auto it = got.find(name);
      ASSERT_NE(it, got.end()) << name;
      EXPECT_EQ(it->second, alias) << name;
    }
  }
}

// Past ~9 the number takes a character more of the base; all of them stay
// apart from each other and from the 8.3 names around them.
TEST(PosixAliases, ManyOfOneFamilyStayUniqueAndIndependentOfOrder) {
  std::vector<std::string> names;
  for (int i = 0; i < 120; ++i) names.push_back("document number " + std::to_string(i) + ".text");
  names.push_back("DOCUME~5.TEX");
  names.push_back("docum~12.tex");
  const AliasMap forward = AliasesOf(names);
  std::reverse(names.begin(), names.end());
  EXPECT_EQ(AliasesOf(names), forward) << "the aliases depend on the set of names only";

  std::vector<std::string> shorts;
  for (const auto& [name, alias] : forward) {
    (void)name;
    EXPECT_TRUE(IsValidShortName(alias)) << alias;
    std::string upper = alias;
    for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    shorts.push_back(upper);
  }
  std::sort(shorts.begin(), shorts.end());
  EXPECT_EQ(std::adjacent_find(shorts.begin(), shorts.end()), shorts.end()) << "two entries share a short name";
  // In byte order of the names: 0, 1, 10, 100, 101, ...
  EXPECT_EQ(forward.at("document number 0.text"), "DOCUME~1.TEX");
  EXPECT_EQ(forward.at("document number 100.text"), "DOCUME~4.TEX");
  EXPECT_EQ(forward.at("document number 101.text"), "DOCUME~6.TEX");  // ~5 is taken
  EXPECT_EQ(forward.at("document number 105.text"), "DOCUM~10.TEX");
  EXPECT_EQ(forward.at("document number 107.text"), "DOCUM~13.TEX");  // ~12 is taken, whatever its case
}

TEST(PosixWildcards, NamesMatchByTheWindowsRules) {
  struct Row {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Row rows[] = {
      {"*", "anything.at.all", true},
      {"*.*", "noext", true},
      {"*.txt", "A.TXT", true},  // ASCII case is ignored
      {"*.txt", "a.txt.bak", false},
      {"*.", "noext", true},
      {"*.", "has.ext", false},
      {"readme.*", "readme", true},
      {"readme.*", "readme.md", true},
      {"a?.txt", "a.txt", true},  // '?' matches nothing before a dot
      {"a?.txt", "ab.txt", true},
      {"a?.txt", "abc.txt", false},
      {"a???", "a", true},  // and nothing at the end
      {"a???", "abcde", false},
      {"?.", "a", true},  // a dot at the end also matches no extension
      {"x*y*z", "x-y-y-z", true},
      {"x*y*z", "x-z-y", false},
      {"caf\xc3\xa9", "CAF\xc3\xa9", true},  // other bytes compare as they are
      {"caf\xc3\xa9", "caf\xc3\x89", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const Row& r : rows) EXPECT_EQ(WildMatch(r.pattern, r.name), r.matches) << r.pattern << " vs " << r.name;
  EXPECT_TRUE(HasWildcards("a*"));
  EXPECT_TRUE(HasWildcards("a?b"));
  EXPECT_FALSE(HasWildcards("plain.txt"));
}

// A local time as time_t, whatever the machine's time zone.
time_t Local(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

constexpr std::uint16_t DosDate(int year, int month, int day) {
  return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr std::uint16_t DosTime(int hour, int minute, int second) {
  return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

TEST(PosixDosTime, LocalTimesGiveTheirStampsAndBack) {
  struct Row {
    int y, mo, d, h, mi, s;
    std::uint16_t date, time;
    bool round_trips;  // odd seconds and clamped times come back changed
  };
  const Row rows[] = {
      {1980, 1, 1, 0, 0, 0, DosDate(1980, 1, 1), DosTime(0, 0, 0), true},
      {1999, 12, 31, 23, 59, 58, DosDate(1999, 12, 31), DosTime(23, 59, 58), true},
      {2000, 2, 29, 12, 30, 0, DosDate(2000, 2, 29), DosTime(12, 30, 0), true},
      {2024, 7, 15, 8, 5, 7, DosDate(2024, 7, 15), DosTime(8, 5, 6), false},  // two-second steps
      {2107, 12, 31, 23, 59, 58, DosDate(2107, 12, 31), DosTime(23, 59, 58), true},
      // Before 1980 is clamped to the first stamp, after 2107 to the last.
      {1979, 12, 31, 23, 59, 59, detail::kDosDateMin, detail::kDosTimeMin, false},
      {1970, 1, 2, 0, 0, 0, detail::kDosDateMin, detail::kDosTimeMin, false},
      {2108, 1, 1, 0, 0, 0, detail::kDosDateMax, detail::kDosTimeMax, false},
      {2200, 6, 1, 12, 0, 0, detail::kDosDateMax, detail::kDosTimeMax, false},
  };
  for (const Row& r : rows) {
    const time_t t = Local(r.y, r.mo, r.d, r.h, r.mi, r.s);
    ASSERT_NE(t, static_cast<time_t>(-1)) << r.y;
    std::uint16_t date = 0, time = 0;
    ToDos(t, &date, &time);
    EXPECT_EQ(date, r.date) << r.y << "-" << r.mo << "-" << r.d;
    EXPECT_EQ(time, r.time) << r.h << ":" << r.mi << ":" << r.s;
    time_t back = 0;
    ASSERT_TRUE(FromDos(date, time, &back));
    if (r.round_trips) {
      EXPECT_EQ(back, t) << r.y;
    }
    std::uint16_t date2 = 0, time2 = 0;
    ToDos(back, &date2, &time2);
    EXPECT_EQ(date2, date);
    EXPECT_EQ(time2, time);
  }
}

TEST(PosixDosTime, StampsOfNoRealTimeAreRefused) {
  const std::pair<std::uint16_t, std::uint16_t> bad[] = {
      {DosDate(2001, 2, 29), DosTime(0, 0, 0)},          // no leap day that year
      {DosDate(2000, 13, 1), DosTime(0, 0, 0)},          // month 13
      {DosDate(2000, 4, 31), DosTime(0, 0, 0)},          // April has 30 days
      {DosDate(2000, 1, 0), DosTime(0, 0, 0)},           // day 0
      {DosDate(2000, 1, 1), DosTime(24, 0, 0)},          // hour 24
      {DosDate(2000, 1, 1), DosTime(0, 60, 0)},          // minute 60
      {DosDate(2000, 1, 1), static_cast<std::uint16_t>(30)},  // second 60
  };
  for (const auto& [date, time] : bad) {
    time_t out = 12345;
    EXPECT_FALSE(FromDos(date, time, &out)) << std::hex << date << " " << time;
    EXPECT_EQ(out, 12345) << "left alone";
  }
}

}  // namespace
}  // namespace kestrun::platform::posix
