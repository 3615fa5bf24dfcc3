// Names that differ only by a character that draws nothing (a zero-width
// space, a byte order mark, a tag or variation selector, a Hangul filler)
// must not look the same on the terminal: the display escape shows each such
// character, while letters, combining accents and East Asian text stay as
// they are.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "cli/format.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

using cli::Printable;

std::string Utf8(std::uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Each code point between two letters: escaped ("\u200B", "\U000E0041") or,
// when `shown` is empty, left as its own bytes.
TEST(DisplayTest, InvisibleCharactersAreEscapedOthersStay) {
  struct Row {
    std::uint32_t cp;
    const char* shown;
  };
  const Row rows[] = {
      // The characters of the report, then their kin at the ranges' edges.
      {0x200B, "\\u200B"},      // zero width space
      {0x200C, "\\u200C"},      // zero width non-joiner
      {0x200D, "\\u200D"},      // zero width joiner
      {0x2060, "\\u2060"},      // word joiner
      {0xFEFF, "\\uFEFF"},      // byte order mark
      {0x00AD, "\\u00AD"},      // soft hyphen
      {0x3164, "\\u3164"},      // Hangul filler
      {0xE0041, "\\U000E0041"}, // tag latin capital letter A
      {0xFE0F, "\\uFE0F"},      // variation selector 16
      {0x180E, "\\u180E"},      // Mongolian vowel separator
      {0x115F, "\\u115F"},      // Hangul choseong filler
      {0x1160, "\\u1160"},      // Hangul jungseong filler
      {0xFFA0, "\\uFFA0"},      // halfwidth Hangul filler
      {0x2064, "\\u2064"},      // invisible plus
      {0x2065, "\\u2065"},      // unassigned, but kept ignorable
      {0x034F, "\\u034F"},      // combining grapheme joiner
      {0xFE00, "\\uFE00"},      // variation selector 1
      {0xE0001, "\\U000E0001"}, // language tag
      {0xE007F, "\\U000E007F"}, // cancel tag
      {0xE0100, "\\U000E0100"}, // variation selector 17
      {0xE01EF, "\\U000E01EF"}, // variation selector 256
      {0xE0FFF, "\\U000E0FFF"}, // last of the ignorable block
      {0x0600, "\\u0600"},      // Arabic number sign (Cf)
      {0xFFFB, "\\uFFFB"},      // interlinear annotation terminator (Cf)
      {0x1D173, "\\U0001D173"}, // musical symbol begin beam (Cf)
      {0x202E, "\\u202E"},      // the bidirectional controls as before
      {0x0085, "\\u0085"},      // and C1
      // What stays: letters, accents, spaces that show as spaces, CJK, emoji,
      // and the neighbours of the escaped ranges.
      {'A', ""},
      {0x00E9, ""},    // é
      {0x0301, ""},    // combining acute accent
      {0x0308, ""},    // combining diaeresis
      {0x00A0, ""},    // no-break space
      {0x200A, ""},    // hair space, just before U+200B
      {0x2010, ""},    // hyphen, just after U+200F
      {0x2070, ""},    // superscript zero, just after U+206F
      {0x4E2D, ""},    // 中
      {0xAC00, ""},    // 가
      {0x1161, ""},    // Hangul jungseong A, after the filler
      {0x3165, ""},    // Hangul letter ssangnieun, after U+3164
      {0xFE10, ""},    // presentation form, after the variation selectors
      {0xFFFC, ""},    // object replacement character
      {0x1F600, ""},   // emoji
      {0x20000, ""},   // CJK extension B
      {0xE1000, ""},   // past the ignorable block
      {0x10FFFD, ""},  // last private use character
  };
  for (const Row& r : rows) {
    const std::string raw = Utf8(r.cp);
    const std::string expected = "a" + (*r.shown ? std::string(r.shown) : raw) + "b";
    EXPECT_EQ(Printable("a" + raw + "b"), expected) << std::hex << "U+" << r.cp;
    EXPECT_EQ(cli::IsInvisible(r.cp) || cli::IsHiddenControl(r.cp), *r.shown != '\0')
        << std::hex << "U+" << r.cp;
  }
  // An escape stays unlike the name that spells it: the backslash doubles.
  EXPECT_EQ(Printable("re\\u200Bport"), "re\\\\u200Bport");
  EXPECT_EQ(Printable("\\U000E0041"), "\\\\U000E0041");
  // A name that is not UTF-8 is escaped byte by byte as ever, even around an
  // invisible character.
  EXPECT_EQ(Printable("\xe2\x80" "\xe2\x80\x8b" "\xff"), "\\xE2\\x80\\u200B\\xFF");
  EXPECT_EQ(Printable("\xf3\xa0\x81"), "\\xF3\\xA0\\x81");  // U+E0041 cut short
}

// A cut name keeps an escape whole, and the long form counts ten columns.
TEST(DisplayTest, FittedNamesKeepEscapesWhole) {
  struct Row {
    std::string name;
    std::size_t columns;
    std::string out;
  };
  const std::string tag = Utf8(0xE0041), zwsp = Utf8(0x200B);
  const Row rows[] = {
      {tag, 10, "\\U000E0041"},
      {tag + tag, 13, "\\U000E0041..."},
      {tag + tag, 12, "..."},
      {"ab" + zwsp + "cd", 10, "ab\\u200Bcd"},
      {"ab" + zwsp + "cdef", 11, "ab\\u200B..."},
      {"ab" + zwsp + "cdef", 10, "ab..."},
  };
  for (const Row& r : rows) EXPECT_EQ(cli::PrintableFit(r.name, r.columns), r.out) << r.columns;
}

// The committed table is the one the Unicode data gives: every code point
// that UnicodeData.txt calls Cf or DerivedCoreProperties.txt calls
// Default_Ignorable_Code_Point, and no other. Runs where Debian's
// unicode-data is installed (scripts/test installs it) at the table's version.
TEST(DisplayTest, TableMatchesTheInstalledUnicodeData) {
  const std::string dir = "/usr/share/unicode/";
  std::ifstream data(dir + "UnicodeData.txt"), derived(dir + "DerivedCoreProperties.txt");
  if (!data || !derived) GTEST_SKIP() << "no " << dir << " (apt-get install unicode-data)";
  std::string line;
  std::getline(derived, line);
  const std::string version = cli::InvisibleTableVersion();
  if (line != "# DerivedCoreProperties-" + version + ".txt") {
    GTEST_SKIP() << "the table is from Unicode " << version << ", the installed data says '"
                 << line << "': run scripts/gen-unicode-ranges and commit the result";
  }
  std::vector<bool> want(0x110000, false);
  auto mark = [&](std::uint32_t first, std::uint32_t last) {
    ASSERT_LE(first, last);
    ASSERT_LT(last, want.size());
    for (std::uint32_t cp = first; cp <= last; ++cp) want[cp] = true;
  };
  std::uint32_t range_first = 0;
  std::size_t format_count = 0;
  while (std::getline(data, line)) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, ';');) fields.push_back(f);
    if (fields.size() < 3 || fields[2] != "Cf") continue;
    const std::uint32_t cp = static_cast<std::uint32_t>(std::stoul(fields[0], nullptr, 16));
    const std::string& name = fields[1];
    if (name.size() > 7 && name.compare(name.size() - 7, 7, "First>") == 0) {
      range_first = cp;
    } else {
      mark(name.size() > 6 && name.compare(name.size() - 6, 6, "Last>") == 0 ? range_first : cp,
           cp);
    }
    ++format_count;
  }
  std::size_t ignorable_lines = 0;
  while (std::getline(derived, line)) {
    const std::size_t semi = line.find(';');
    if (line.empty() || line[0] == '#' || semi == std::string::npos) continue;
    if (line.compare(line.find_first_not_of(' ', semi + 1), 28, "Default_Ignorable_Code_Point") != 0) {
      continue;
    }
    const std::string span = line.substr(0, line.find(' '));
    const std::size_t dots = span.find("..");
    const auto first = static_cast<std::uint32_t>(std::stoul(span.substr(0, dots), nullptr, 16));
    mark(first, dots == std::string::npos
                    ? first
                    : static_cast<std::uint32_t>(std::stoul(span.substr(dots + 2), nullptr, 16)));
    ++ignorable_lines;
  }
  ASSERT_GT(format_count, 100u) << "UnicodeData.txt read wrong";
  ASSERT_GT(ignorable_lines, 10u) << "DerivedCoreProperties.txt read wrong";
  int wrong = 0;
  for (std::uint32_t cp = 0; cp < want.size() && wrong < 10; ++cp) {
    if (cli::IsInvisible(cp) != want[cp]) {
      ADD_FAILURE() << std::hex << "U+" << cp << (want[cp] ? " is missing from" : " is wrongly in")
                    << " the table: run scripts/gen-unicode-ranges";
      ++wrong;
    }
  }
}

// The report's case, as a user meets it: two files whose names differ only
// by a zero-width space, and one with a tag character, added and listed.
// The listing tells them apart; the JSON listing keeps each name's exact
// bytes (valid UTF-8, so no name_hex).
class DisplayCliTest : public TempDirTest {};

TEST_F(DisplayCliTest, NamesDifferingByAnInvisibleCharacterListApart) {
  const std::string zwsp = "re\xe2\x80\x8bport.txt", tag = "report.txt\xf3\xa0\x81\x81";
  for (const std::string& name : {std::string("report.txt"), zwsp, tag}) WriteText(Path(name), name);
  CliOptions here;
  here.cwd = dir();
  CliResult a = RunCli({"a", "names.kst", "report.txt", zwsp, tag}, here);
  ASSERT_EQ(a.status, 0) << a.out << a.err;

  CliResult l = RunCli({"l", "names.kst"}, here);
  EXPECT_EQ(l.status, 0) << l.err;
  for (const char* s : {" report.txt\n", " re\\u200Bport.txt\n", " report.txt\\U000E0041\n"}) {
    EXPECT_TRUE(Has(l.out, s)) << s << "\n" << l.out;
  }
  EXPECT_FALSE(Has(l.out, "\xe2\x80\x8b")) << l.out;
  EXPECT_FALSE(Has(l.out, "\xf3\xa0\x81\x81")) << l.out;

  CliResult j = RunCli({"l", "--json", "names.kst"}, here);
  EXPECT_EQ(j.status, 0) << j.err;
  for (const std::string& name : {std::string("report.txt"), zwsp, tag}) {
    EXPECT_TRUE(Has(j.out, "\"name\": \"" + name + "\",")) << name << "\n" << j.out;
  }
  EXPECT_FALSE(Has(j.out, "name_hex")) << j.out;
}

}  // namespace
}  // namespace kestrun::testing
