// MatchPattern: the 8.3 wildcard rule, checked in both argument orders.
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

}  // namespace
}  // namespace kestrun
