// MatchPattern: the 8.3 wildcard rule, checked in both argument orders; and
// MatchGlob, the shell's rule the tool reads patterns by.
#include <gtest/gtest.h>

#include <string>

#include "archive/archive.h"

namespace kestrun {
namespace {

struct MatchCase {
  const char* name;
  const char* pattern;
  int result;
};

// Every row holds in both argument orders.
constexpr MatchCase kCases[] = {
    {"FOO.TXT", "*.*", 1},
    {"FOO", "*.*", 1},
    {"", "*.*", 1},
    {"FOO", "*", 1},
    {"FOO.", "*", 1},
    {"FOO.TXT", "*", 0},
    {"FOO.TXT", "*.TX", 0},
    {"FOO.TXT", "*.TX?", 1},
    {"FO.TXT", "FO??.TXT", 1},
    {"FOOBA.TXT", "FO??.TXT", 0},
    {"FOOBAR.TXT", "FOO.TXT", 0},
    {"FOO", "FOO.???", 1},
    {"FOOD", "???", 0},
    {"X.Y.Z", "X.Y.*", 1},
    {"X.Y.Z", "X.*", 0},
    {".PROFILE", "*.*", 1},
    {".PROFILE", "*", 0},
    {"AXYZ.DOC", "A*B.DOC", 1},
    {"AB.TXT", "A?D.TXT", 0},
    {"README", "README.", 1},
    // Beyond the basic table: what the rule implies.
    {"FOO.TXT", "foo.txt", 0},    // bytes compare case-sensitively
    {"FOO.TXT", "FOO.TXT", 1},
    {"", "", 1},                  // two empty bases, two "." extensions
    {"", "A", 0},
    {"A?C", "A*C", 1},            // `*` facing `?` is a matching position: goes on
    {"AXC", "A?*", 1},
    {"FOO.TXT", "", 0},           // empty pattern is an empty base with "."
    {"D:/OUT/*.TXT", "FOO.TXT", 0},
};

TEST(MatchPatternTest, TableInBothOrders) {
  for (const MatchCase& c : kCases) {
    EXPECT_EQ(MatchPattern(c.name, c.pattern), c.result) << c.name << " vs " << c.pattern;
    EXPECT_EQ(MatchPattern(c.pattern, c.name), c.result) << c.pattern << " vs " << c.name;
  }
}

// Parts longer than 255 characters are compared in full: a pattern matching
// only the first 255 characters of a long base must not match it.
TEST(MatchPatternTest, LongPartsComparedInFull) {
  const std::string base255(255, 'A');
  const std::string base300(300, 'A');
  EXPECT_EQ(MatchPattern((base300 + ".TXT").c_str(), (base255 + ".TXT").c_str()), 0);
  EXPECT_EQ(MatchPattern((base300 + ".TXT").c_str(), (base300 + ".TXT").c_str()), 1);
  EXPECT_EQ(MatchPattern((base300 + ".TXT").c_str(), (base255 + "*.TXT").c_str()), 1);
  EXPECT_EQ(MatchPattern((base300 + "B.TXT").c_str(), (base300 + "C.TXT").c_str()), 0);
  const std::string ext300 = "." + std::string(299, 'E');
  EXPECT_EQ(MatchPattern(("F" + ext300).c_str(), "F.*"), 1);
  EXPECT_EQ(MatchPattern(("F" + ext300).c_str(), ("F" + ext300.substr(0, 255)).c_str()), 0);
}

struct GlobCase {
  const char* name;
  const char* pattern;
  int glob;  // MatchGlob
  int dos;   // MatchPattern of the upper-cased strings, where the rules differ
};

// Rows where the two rules part are the reason the tool takes globs.
constexpr GlobCase kGlobCases[] = {
    {"stdio.h", "*io*.h", 1, 1},
    {"stdlib.h", "*io*.h", 0, 1},        // 8.3: * ends the base part
    {"stdint.h", "std*io.h", 0, 1},
    {"stdio.h", "std*io.h", 1, 1},
    {"Makefile", "*", 1, 1},
    {"a.tar.gz", "*", 1, 0},            // 8.3: * stops at the dot
    {"a.tar.gz", "*.gz", 1, 1},
    {"a.tar.gz", "a.*", 1, 0},
    {"README", "*.*", 0, 1},            // a glob *.* needs a dot
    {"x.c", "?.c", 1, 1},
    {".c", "?.c", 0, 1},                // ? is exactly one character
    {"ab.c", "?.c", 0, 0},
    {"FOO.txt", "foo.TXT", 1, 1},       // ASCII case is ignored
    {"a1.txt", "a[0-9].txt", 1, 0},
    {"aX.txt", "a[!0-9].txt", 1, 0},
    {"a5.txt", "a[^0-9].txt", 0, 0},
    {"ab.txt", "a[A-C].txt", 1, 0},     // classes ignore case too
    {"a].txt", "a[]].txt", 1, 0},       // ] first in a class is itself
    {"a-.txt", "a[x-].txt", 1, 0},      // - last in a class is itself
    {"a[1].txt", "a\\[1\\].txt", 1, 0},  // escaped brackets are literal
    {"a1.txt", "a\\[1\\].txt", 0, 0},
    {"a*b", "a\\*b", 1, 1},
    {"axb", "a\\*b", 0, 0},
    {"a[b", "a[b", 1, 1},               // no closing bracket: a literal
    {"", "*", 1, 1},
    {"", "", 1, 1},
    {"abc", "", 0, 0},
    {"abc", "a**c", 1, 1},
    {"mississippi", "*sip*", 1, 1},
    {"mississippi", "m*iss*ppi", 1, 1},
    {"mississippi", "m*iss*x", 0, 1},  // 8.3: all after the first * is skipped
    {"trail\\", "trail\\", 1, 1},     // a lone backslash at the end is itself
};

TEST(MatchGlobTest, ShellRulesAgainstTheArchiveRule) {
  for (const GlobCase& c : kGlobCases) {
    EXPECT_EQ(MatchGlob(c.name, c.pattern), c.glob) << c.name << " vs glob " << c.pattern;
    std::string upper_name = c.name, upper_pattern = c.pattern;
    for (std::string* s : {&upper_name, &upper_pattern}) {
      for (char& ch : *s) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
    }
    EXPECT_EQ(MatchEntryName(PatternRule::Glob, upper_name.c_str(), upper_pattern.c_str()), c.glob) << c.name;
    EXPECT_EQ(MatchEntryName(PatternRule::Dos, upper_name.c_str(), upper_pattern.c_str()), c.dos)
        << c.name << " vs 8.3 " << c.pattern;
  }
}

// A pattern of many stars against a long name that nearly matches takes one
// pass per star at most, not a try of every split.
TEST(MatchGlobTest, ManyStarsStayFast) {
  const std::string name(4000, 'a');
  std::string pattern;
  for (int i = 0; i < 100; ++i) pattern += "*a";
  pattern += "b";
  EXPECT_EQ(MatchGlob(name.c_str(), pattern.c_str()), 0);
  EXPECT_EQ(MatchGlob((name + "b").c_str(), pattern.c_str()), 1);
}

}  // namespace
}  // namespace kestrun
