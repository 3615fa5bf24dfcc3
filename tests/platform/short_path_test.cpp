// 8.3 aliases: names that already fit are kept, others get NAME~N.EXT, unique
// in their directory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::TempDirTest;
using kestrun::testing::WriteText;

class ShortPath : public TempDirTest {
 protected:
  // The last component of the alias of name inside the test directory.
  std::string AliasOf(const std::string& name) {
    char out[kMaxPath];
    const std::string full = Path(name);
    const std::uint32_t n = GetShortPath(full.c_str(), out, sizeof out);
    if (n == 0) return "<failed>";
    const std::string result(out, n);
    EXPECT_EQ(result.compare(0, dir().size() + 1, dir() + "/"), 0) << "directory part changed: " << result;
    return result.substr(dir().size() + 1);
  }
};

TEST_F(ShortPath, NamesThatFitAreKeptAsGiven) {
  const char* names[] = {"A.B", "README", "readme.txt", "ABCDEFGH.TXT", "x1$%'-@.{}~", "Mixed.Cas", "a_b!c#d.t_t"};
  for (const char* name : names) {
    WriteText(Path(name), "x");
    EXPECT_EQ(AliasOf(name), name);
  }
}

TEST_F(ShortPath, OtherNamesGetAnUpperCaseAlias) {
  struct Case {
    const char* name;
    const char* alias;
  };
  const Case cases[] = {
      {"longfilename.txt", "LONGFI~1.TXT"},
      {"report.html", "REPORT~1.HTM"},     // extension cut to three
      {"my file.doc", "MYFILE~1.DOC"},     // spaces dropped
      {"a.tar.gz", "ATAR~1.GZ"},           // inner dots dropped, last dot splits
      {".profile", "PROFIL~1"},            // a leading dot is no extension
      {"a+b=c[1].txt", "A_B_C_~1.TXT"},    // characters 8.3 cannot hold become _
      {"caf\xc3\xa9.txt", "CAF__~1.TXT"},  // and so does every non-ASCII byte
      {"ABCDEFGHI", "ABCDEF~1"},
      {"ab.cdef", "AB~1.CDE"},
      {"x.", "X~1"},                       // an empty extension
      {"...", "_~1"},
  };
  for (const Case& c : cases) {
    WriteText(Path(c.name), "x");
    EXPECT_EQ(AliasOf(c.name), c.alias) << c.name;
  }
}

// Aliases are handed out in name order and skip every short name already in
// the directory, ignoring case; ~10 and beyond shorten the base to fit.
TEST_F(ShortPath, CollisionsTakeTheNextNumber) {
  WriteText(Path("Document One.txt"), "1");
  WriteText(Path("Document Two.txt"), "2");
  WriteText(Path("docume~3.txt"), "taken by a real 8.3 name");
  WriteText(Path("Document Zed.txt"), "4");
  EXPECT_EQ(AliasOf("Document One.txt"), "DOCUME~1.TXT");
  EXPECT_EQ(AliasOf("Document Two.txt"), "DOCUME~2.TXT");
  EXPECT_EQ(AliasOf("Document Zed.txt"), "DOCUME~4.TXT");
  EXPECT_EQ(AliasOf("docume~3.txt"), "docume~3.txt");
  // Another extension is another name.
  WriteText(Path("Document One.doc"), "d");
  EXPECT_EQ(AliasOf("Document One.doc"), "DOCUME~1.DOC");

  for (int i = 0; i < 12; ++i) WriteText(Path("longname" + std::to_string(100 + i)), "x");
  EXPECT_EQ(AliasOf("longname100"), "LONGNA~1");
  EXPECT_EQ(AliasOf("longname108"), "LONGNA~9");
  EXPECT_EQ(AliasOf("longname109"), "LONGN~10");
  EXPECT_EQ(AliasOf("longname111"), "LONGN~12");
}

TEST_F(ShortPath, EveryAliasInADirectoryIsDistinct) {
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back("Quarterly report " + std::to_string(i) + ".xlsx");
  names.push_back("QUARTE~1.XLS");
  names.push_back("quarte~7.xls");
  for (const std::string& n : names) WriteText(Path(n), "x");
  std::vector<std::string> upper;
  for (const std::string& n : names) {
    std::string a = AliasOf(n);
    ASSERT_LE(a.size(), 12u) << n;
    StrUpr(a.data());
    upper.push_back(a);
  }
  std::sort(upper.begin(), upper.end());
  EXPECT_EQ(std::adjacent_find(upper.begin(), upper.end()), upper.end());
  // Asking again gives the same answer.
  EXPECT_EQ(AliasOf(names[5]), AliasOf(names[5]));
}

TEST_F(ShortPath, FailsForMissingFilesAndSmallBuffers) {
  char out[kMaxPath];
  EXPECT_EQ(GetShortPath(Path("missing.txt").c_str(), out, sizeof out), 0u);
  EXPECT_EQ(LastError(), Error::FileNotFound);
  EXPECT_EQ(GetShortPath(Path("nodir/missing.txt").c_str(), out, sizeof out), 0u);

  WriteText(Path("longfilename.txt"), "x");
  const std::string full = Path("longfilename.txt");
  const std::uint32_t n = GetShortPath(full.c_str(), out, sizeof out);
  ASSERT_EQ(n, dir().size() + 1 + 12);
  // The buffer must hold the alias and its NUL.
  char small[kMaxPath];
  EXPECT_EQ(GetShortPath(full.c_str(), small, n), 0u);
  EXPECT_EQ(GetShortPath(full.c_str(), small, n + 1), n);
  EXPECT_STREQ(small, out);
}

TEST_F(ShortPath, DirectoriesAndNestedPaths) {
  ASSERT_EQ(mkdir(Path("Some Directory").c_str(), 0755), 0);
  EXPECT_EQ(AliasOf("Some Directory"), "SOMEDI~1");
  WriteText(Path("Some Directory/inner long name.txt"), "x");
  EXPECT_EQ(AliasOf("Some Directory/inner long name.txt"), "Some Directory/INNERL~1.TXT")
      << "only the last component is shortened";
  // A relative path keeps its directory part too.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir().c_str()), 0);
  char out[kMaxPath];
  const std::uint32_t n = GetShortPath("./Some Directory/inner long name.txt", out, sizeof out);
  const std::uint32_t m = GetShortPath("Some Directory", out + 100, sizeof out - 100);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(std::string(out, n), "./Some Directory/INNERL~1.TXT");
  EXPECT_EQ(std::string(out + 100, m), "SOMEDI~1");
}

}  // namespace
}  // namespace kestrun::platform
