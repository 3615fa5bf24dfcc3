// Wildcard enumeration over the last path component.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::TempDirTest;
using kestrun::testing::WriteText;

// Compares the names FindFirst and FindNext report for a pattern with the contents of a known
// directory. SetUp fills a temporary directory with nine files and one subdirectory whose name
// looks like a text file. Names runs one whole enumeration from FindFirst to FindClose and returns
// the list, so a test checks order as well as content. Tests about failures call FindFirst
// directly, because Names turns a null handle into an empty list and drops the reason.
class Find : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* n : {"a.txt", "b.TXT", "ab.txt", "abc", "abc.d", "notes.txt.bak", "readme", ".hidden", "x.tar.gz"})
      WriteText(Path(n), "x");
    ASSERT_EQ(mkdir(Path("sub.txt").c_str(), 0755), 0);
  }

  // Every name reported for pattern, in order, directories marked with "/".
  std::vector<std::string> Names(const std::string& pattern) {
    std::vector<std::string> out;
    FindData data;
    const std::string wildcard_path = Path(pattern);
    FindHandle h = FindFirst(wildcard_path.c_str(), &data);
    if (!h) return out;
    // FindFirst has already put the first match into data, so the loop records a name before it
    // asks for the next one. Calling FindNext first would lose that match.
    do {
      out.push_back(std::string(data.name) + ((data.attributes & ATTR_DIRECTORY) ? "/" : ""));
    } while (FindNext(h, &data));
    FindClose(h);
    return out;
  }
};

using NameList = std::vector<std::string>;

TEST_F(Find, WildcardsFollowTheWindowsRules) {
  struct Case {
    const char* pattern;
    NameList expected;
  };
  const Case cases[] = {
      {"*", {".hidden", "a.txt", "ab.txt", "abc", "abc.d", "b.TXT", "notes.txt.bak", "readme", "sub.txt/", "x.tar.gz"}},
      {"*.*", {".hidden", "a.txt", "ab.txt", "abc", "abc.d", "b.TXT", "notes.txt.bak", "readme", "sub.txt/", "x.tar.gz"}},
      {"*.txt", {"a.txt", "ab.txt", "b.TXT", "sub.txt/"}},  // ASCII case ignored
      {"?.txt", {"a.txt", "b.TXT"}},
      {"??.txt", {"a.txt", "ab.txt", "b.TXT"}},             // '?' may match nothing before a dot
      {"ab?", {"abc"}},                                     // one character or none at the end
      {"a???", {"abc"}},
      {"*.", {"abc", "readme"}},                             // no extension
      {"abc.*", {"abc", "abc.d"}},
      {"*.gz", {"x.tar.gz"}},
      {"*.bak", {"notes.txt.bak"}},
      {"*t", {"a.txt", "ab.txt", "b.TXT", "sub.txt/"}},
      {"*.txt.*", {"a.txt", "ab.txt", "b.TXT", "notes.txt.bak", "sub.txt/"}},  // ".*" also matches no extension
      {"zz*", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(c.pattern), c.expected) << c.pattern;
  }
}

// Many stars against a long name must not take exponential time.
TEST_F(Find, ManyStarsMatchQuickly) {
  const std::string name(200, 'a');
  WriteText(Path(name), "x");
  std::string pattern;
  for (int i = 0; i < 50; ++i) pattern += "*a";
  // The name holds no b, so this match has to fail, and failing is the slow case: a matcher that
  // retries every way of sharing 200 letters among the stars would not finish.
  EXPECT_EQ(Names(pattern + "*b"), NameList());
  EXPECT_EQ(Names(pattern + "*"), NameList({name}));
}

TEST_F(Find, NameWithoutWildcardsNamesOneFile) {
  EXPECT_EQ(Names("readme"), NameList({"readme"}));
  EXPECT_EQ(Names("sub.txt"), NameList({"sub.txt/"}));
  EXPECT_EQ(Names("README"), NameList()) << "an exact name is looked up as the file system does";
  FindData data;
  EXPECT_EQ(FindFirst(Path("missing").c_str(), &data), nullptr);
  EXPECT_EQ(LastError(), Error::FileNotFound);
  // The missing part decides the error: an absent last component gives FileNotFound, an absent
  // directory before it PathNotFound.
  EXPECT_EQ(FindFirst(Path("nodir/*").c_str(), &data), nullptr);
  EXPECT_EQ(LastError(), Error::PathNotFound);
  EXPECT_EQ(FindFirst(Path(".").c_str(), &data), nullptr) << "'.' is never reported";
}

TEST_F(Find, RelativeSpecUsesTheCurrentDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir().c_str()), 0);
  FindData data;
  FindHandle h = FindFirst("*.gz", &data);
  const bool found = h != nullptr;
  if (h) FindClose(h);
  // The working directory belongs to the whole process, so it is restored before ASSERT_TRUE can
  // leave the test early.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(found);
  EXPECT_STREQ(data.name, "x.tar.gz");
}

}  // namespace
}  // namespace kestrun::platform
