// _splitpath, _strupr and _stricmp effects.
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace kestrun::platform {
namespace {

// Checks path splitting and the case helpers as they behave on POSIX. Split gathers the four
// outputs of SplitPath in a Parts, so that one EXPECT_EQ compares a whole split and operator<< can
// print both sides when they differ. The expectations sit in tables, and each row is checked on
// its own.
struct Parts {
  std::string drive, dir, name, ext;
  bool operator==(const Parts& o) const {
    return drive == o.drive && dir == o.dir && name == o.name && ext == o.ext;
  }
};

std::ostream& operator<<(std::ostream& os, const Parts& p) {
  return os << "{" << p.drive << "|" << p.dir << "|" << p.name << "|" << p.ext << "}";
}

Parts Split(const std::string& path) {
  // Room for the longest part, 255 characters, and its terminator.
  char drive[256], dir[256], name[256], ext[256];
  SplitPath(path.c_str(), drive, dir, name, ext);
  return Parts{drive, dir, name, ext};
}

TEST(SplitPath, PartsOfPosixPaths) {
  struct Case {
    const char* path;
    Parts parts;
  };
  const Case cases[] = {
      {"", {"", "", "", ""}},
      {"file.txt", {"", "", "file", ".txt"}},
      {"/tmp/dir/file.txt", {"", "/tmp/dir/", "file", ".txt"}},
      {"/tmp/dir/", {"", "/tmp/dir/", "", ""}},
      {"dir.d/noext", {"", "dir.d/", "noext", ""}},   // a dot in the directory is no extension
      {"a/b.tar.gz", {"", "a/", "b.tar", ".gz"}},      // the last dot splits
      {"a/.profile", {"", "a/", "", ".profile"}},
      {"a/name.", {"", "a/", "name", "."}},
      // Only '/' separates on POSIX, and there are no drives.
      {"C:\\dir\\file.txt", {"", "", "C:\\dir\\file", ".txt"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.path), c.parts) << c.path;
  }
}

TEST(SplitPath, PartsAreCutTo255AndOutputsMayBeNull) {
  const std::string long_name(300, 'n');
  const std::string long_ext = "." + std::string(300, 'e');
  const Parts p = Split("/d/" + long_name + long_ext);
  EXPECT_EQ(p.name, std::string(255, 'n'));
  // The dot counts towards the 255, so 254 of the 300 e's are left.
  EXPECT_EQ(p.ext, "." + std::string(254, 'e'));
  EXPECT_EQ(Split(std::string(300, 'd') + "/x").dir, std::string(255, 'd'));
  char name[256];
  SplitPath("/a/b.c", nullptr, nullptr, name, nullptr);
  EXPECT_STREQ(name, "b");
}

TEST(StringHelpers, UpperCaseAndCompareIgnoreOnlyAsciiCase) {
  char s[] = "abc.TXT_z{}\xe9";
  StrUpr(s);
  // Braces, the underscore and the byte 0xE9 stay as they were; only a to z change.
  EXPECT_STREQ(s, "ABC.TXT_Z{}\xe9");

  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"archive.lzh", "ARCHIVE.LZH", 0},
      {"", "", 0},
      {"a", "", 1},
      {"abc", "abd", -1},
      {"ABC", "abd", -1},
      {"_", "a", -1},  // compared lower-cased: '_' (0x5F) sorts before 'a' (0x61)
      {"_", "A", -1},
      {"\xe9", "\xc9", 1},  // bytes beyond ASCII compare as unsigned and are not folded
      {"\xe9", "a", 1},
  };
  for (const Case& c : cases) {
    const int r = StrICmp(c.a, c.b);
    // Only the sign is compared, not the size of the result: r = 32 gives 1 - 0 = 1, and r = -3
    // gives 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    const int back = StrICmp(c.b, c.a);
    // Swapped arguments must give the opposite sign, and equal strings must stay at 0.
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(IsSeparator('/'));
  EXPECT_FALSE(IsSeparator('\\'));
}

}  // namespace
}  // namespace kestrun::platform
