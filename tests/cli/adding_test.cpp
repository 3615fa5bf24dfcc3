// What `a` makes of the files it is given: a file named twice goes in once;
// two different files of one name are still refused; names that would be
// one file on Windows or macOS, or share an 8.3 alias, are added and named
// in a warning, pair by pair; and -v says which files lose execute bits.
// The name keys are checked against Unicode's own data where it is
// installed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "cli/name_clash.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

class AddingTest : public TempDirTest {
 protected:
  CliResult Run(const std::vector<std::string>& args) {
    CliOptions options;
    options.cwd = dir();
    return RunCli(args, options);
  }

  void MakeDir(const std::string& name) { ASSERT_EQ(::mkdir(Path(name).c_str(), 0755), 0) << name; }
};

std::string Utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// One file named twice, however it is spelled or linked, is one entry, with
// no word said; two different files of one name stop the run as before.
TEST_F(AddingTest, AFileNamedTwiceIsAddedOnce) {
  MakeDir("inc");
  MakeDir("other");
  MakeDir("links");
  WriteText(Path("inc/stdio.h"), "int printf(const char*, ...);\n");
  ASSERT_EQ(::link(Path("inc/stdio.h").c_str(), Path("other/stdio.h").c_str()), 0);
  ASSERT_EQ(::link(Path("inc/stdio.h").c_str(), Path("links/renamed.h").c_str()), 0);
  ASSERT_EQ(::symlink("../inc/stdio.h", Path("links/stdio.h").c_str()), 0);
  WriteText(Path("links/mine.h"), "another file\n");
  ASSERT_EQ(::symlink("mine.h", Path("links/alias.h").c_str()), 0);
  MakeDir("two");
  WriteText(Path("two/stdio.h"), "a different stdio.h\n");

  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> entries;  // empty: refused
  };
  const Case cases[] = {
      {"the same path twice", {"inc/stdio.h", "inc/stdio.h"}, {"stdio.h"}},
      {"another spelling", {"inc/stdio.h", "./inc/stdio.h", "inc//stdio.h"}, {"stdio.h"}},
      {"a hard link of the same name", {"inc/stdio.h", "other/stdio.h"}, {"stdio.h"}},
      {"a hard link of another name: the first place", {"links/renamed.h", "inc/stdio.h"}, {"renamed.h"}},
      {"a symbolic link to it", {"links/stdio.h", "inc/stdio.h"}, {"stdio.h"}},
      {"a symbolic link beside the file", {"links/mine.h", "links/alias.h", "inc/stdio.h"}, {"mine.h", "stdio.h"}},
      {"with -r over both", {"-r", "inc", "other"}, {"stdio.h"}},
      {"two different files of one name", {"inc/stdio.h", "two/stdio.h"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(Path("d.kst").c_str());
    std::vector<std::string> args = {"a", "-q", "d.kst"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const CliResult r = Run(args);
    if (c.entries.empty()) {
      EXPECT_EQ(r.status, 2);
      EXPECT_TRUE(Has(r.err, "inc/stdio.h: same name as two/stdio.h")) << r.err;
      EXPECT_TRUE(Has(r.err, "nothing was written")) << r.err;
      EXPECT_FALSE(Exists(Path("d.kst")));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "silently";
    std::string want;
    for (const std::string& e : c.entries) want += e + "\n";
    EXPECT_EQ(Run({"l", "-b", "d.kst"}).out, want);
  }
}

// Names that are different here but one file elsewhere: each pair is named
// with the systems it would be one file on, and every file is added. Names
// alike but for ASCII case are the archive's own clash, refused as before.
TEST_F(AddingTest, NamesThatWouldBeOneFileElsewhereAreNamedAndAdded) {
  const std::string upper_a = "\xC3\x84";      // U+00C4
  const std::string lower_a = "\xC3\xA4";      // U+00E4
  const std::string a_mark = "a\xCC\x88";      // a, U+0308
  const std::string angstrom = "\xE2\x84\xAB";  // U+212B ANGSTROM SIGN
  const std::string a_ring = "\xC3\x85";        // U+00C5
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> warnings;  // each a whole line after "kestrun: "
  };
  const Case cases[] = {
      {"capital and small A with diaeresis",
       {"u1/" + upper_a + ".txt", "u2/" + lower_a + ".txt"},
       {"u1/" + upper_a + ".txt and u2/" + lower_a + ".txt would be one file on Windows and macOS; both are added",
        "u1/" + upper_a + ".txt and u2/" + lower_a + ".txt would both get the 8.3 alias __~1.TXT; both are added"}},
      {"composed and decomposed",
       {"u2/" + lower_a + ".txt", "u3/" + a_mark + ".txt"},
       {"u2/" + lower_a + ".txt and u3/" + a_mark + ".txt would be one file on macOS; both are added"}},
      {"all three of the report",
       {"u1/" + upper_a + ".txt", "u2/" + lower_a + ".txt", "u3/" + a_mark + ".txt"},
       {"u1/" + upper_a + ".txt and u2/" + lower_a + ".txt would be one file on Windows and macOS; both are added",
        "u1/" + upper_a + ".txt and u3/" + a_mark + ".txt would be one file on macOS; both are added",
        "u1/" + upper_a + ".txt and u2/" + lower_a + ".txt would both get the 8.3 alias __~1.TXT; both are added"}},
      {"a sign that folds to a letter",
       {"u1/" + angstrom, "u2/" + a_ring},
       {"u1/" + angstrom + " and u2/" + a_ring + " would be one file on Windows and macOS; both are added"}},
      {"an 8.3 alias alone", {"u1/long name one.txt", "u2/long name one.txt.bak"}, {}},
      {"8.3 aliases of two long names",
       {"u1/longer name.txt", "u2/longer-name.txt"},
       {"u1/longer name.txt and u2/longer-name.txt would both get the 8.3 alias LONGER~1.TXT; both are added"}},
      {"nothing alike", {"u1/a.txt", "u2/b.txt"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(Path("u1"));
    RemoveTree(Path("u2"));
    RemoveTree(Path("u3"));
    for (const char* d : {"u1", "u2", "u3"}) MakeDir(d);
    for (const std::string& f : c.files) WriteText(Path(f), f + "\n");
    std::remove(Path("n.kst").c_str());
    std::vector<std::string> args = {"a", "n.kst"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const CliResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want;
    for (const std::string& w : c.warnings) want += "kestrun: " + w + "\n";
    want += "kestrun: n.kst: added " + std::to_string(c.files.size()) + " files";
    EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
    const CliResult l = Run({"l", "-b", "n.kst"});
    EXPECT_EQ(static_cast<std::size_t>(std::count(l.out.begin(), l.out.end(), '\n')), c.files.size()) << l.out;
  }
}

// -v notes each file whose execute bits an entry cannot keep, and no other.
TEST_F(AddingTest, VerboseNotesLostExecuteBits) {
  WriteText(Path("run.sh"), "#!/bin/sh\necho hi\n");
  ASSERT_EQ(::chmod(Path("run.sh").c_str(), 0755), 0);
  WriteText(Path("data.txt"), "plain\n");
  WriteText(Path("group.sh"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(Path("group.sh").c_str(), 0640 | S_IXGRP), 0);
  const CliResult r = Run({"a", "-v", "x.kst", "run.sh", "data.txt", "group.sh"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, bool> noted;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    noted[line.substr(6, line.find(' ', 6) - 6)] = Has(line, "; execute bits not kept)");
  }
  EXPECT_EQ(noted, (std::map<std::string, bool>{{"run.sh", true}, {"data.txt", false}, {"group.sh", true}}))
      << r.out;
  const CliResult quiet = Run({"a", "--new", "x.kst", "run.sh"});
  EXPECT_FALSE(Has(quiet.out + quiet.err, "execute")) << "only -v says it";
}

// The keys themselves, on the cases that tell the rules apart.
TEST(NameKeys, WindowsFoldsCaseAndMacAlsoDecomposes) {
  struct Row {
    std::string a, b;
    bool windows, mac;
  };
  const Row rows[] = {
      {"\xC3\x84", "\xC3\xA4", true, true},                      // Ä ä
      {"\xC3\xA4", "a\xCC\x88", false, true},                    // ä, a + diaeresis
      {"Stra\xC3\x9F" "e", "STRASSE", false, false},             // ß folds to no ss (simple folding)
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", true, true},  // ΣΑΣ σας: final sigma
      {"\xE2\x84\xAB", "\xC3\xA5", true, true},                  // Angstrom sign, å
      {"\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1", false, true},  // 가, its two jamo
      {"a\xCC\xA3\xCC\x81", "a\xCC\x81\xCC\xA3", false, true},   // two marks in either order
      {"\xE1\xBA\x9E", "\xC3\x9F", true, true},                  // capital sharp s, ß
      {"\xEF\xAC\x81", "fi", false, false},                      // the ligature fi is no canonical fi
      {"\xC3", "\xC3\x80", false, false},                        // a lone lead byte is itself
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.a + " / " + r.b);
    EXPECT_EQ(cli::WindowsNameKey(r.a) == cli::WindowsNameKey(r.b), r.windows);
    EXPECT_EQ(cli::MacNameKey(r.a) == cli::MacNameKey(r.b), r.mac);
  }
}

// The committed tables are the ones Unicode's data gives: every simple case
// folding (status C and S) of CaseFolding.txt, and for every canonical
// decomposition of UnicodeData.txt a result that is fully decomposed and the
// same as decomposing its parts. Runs where Debian's unicode-data is
// installed at the tables' version.
TEST(NameKeys, TablesMatchTheInstalledUnicodeData) {
  const std::string dir = "/usr/share/unicode/";
  std::ifstream folding(dir + "CaseFolding.txt"), data(dir + "UnicodeData.txt");
  if (!folding || !data) GTEST_SKIP() << "no " << dir << " (apt-get install unicode-data)";
  std::string line;
  std::getline(folding, line);
  const std::string version = cli::FoldingTableVersion();
  if (line != "# CaseFolding-" + version + ".txt") {
    GTEST_SKIP() << "the tables are from Unicode " << version << ", the installed data says '" << line
                 << "': run scripts/gen-unicode-folding and commit the result";
  }
  std::size_t folds = 0;
  while (std::getline(folding, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream in(line);
    for (std::string part; std::getline(in, part, ';');) f.push_back(part);
    if (f.size() < 3) continue;
    const std::string status = f[1].substr(f[1].find_first_not_of(' '));
    if (status != "C" && status != "S") continue;
    const char32_t from = static_cast<char32_t>(std::stoul(f[0], nullptr, 16));
    const char32_t to = static_cast<char32_t>(std::stoul(f[2], nullptr, 16));
    EXPECT_EQ(cli::WindowsNameKey(Utf8(from)), std::u32string(1, to)) << std::hex << "U+" << from;
    ++folds;
  }
  ASSERT_GT(folds, 1000u) << "CaseFolding.txt read wrong";
  std::size_t decompositions = 0;
  while (std::getline(data, line)) {
    std::vector<std::string> f;
    std::stringstream in(line);
    for (std::string part; std::getline(in, part, ';');) f.push_back(part);
    if (f.size() < 6 || f[5].empty() || f[5][0] == '<') continue;
    const char32_t code = static_cast<char32_t>(std::stoul(f[0], nullptr, 16));
    std::string parts;
    std::stringstream p(f[5]);
    for (std::string hex; p >> hex;) parts += Utf8(static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
    const std::u32string nfd = cli::DecomposedName(Utf8(code));
    EXPECT_NE(nfd, std::u32string(1, code)) << std::hex << "U+" << code << " not decomposed";
    EXPECT_EQ(nfd, cli::DecomposedName(parts)) << std::hex << "U+" << code;
    std::string again;
    for (char32_t c : nfd) again += Utf8(c);
    EXPECT_EQ(cli::DecomposedName(again), nfd) << std::hex << "U+" << code << " not fully decomposed";
    ++decompositions;
  }
  ASSERT_GT(decompositions, 1000u) << "UnicodeData.txt read wrong";
  // Hangul syllables, decomposed by their algorithm: the first and the last.
  EXPECT_EQ(cli::DecomposedName("\xEA\xB0\x80"), (std::u32string{0x1100, 0x1161}));
  EXPECT_EQ(cli::DecomposedName("\xED\x9E\xA3"), (std::u32string{0x1112, 0x1175, 0x11C2}));
}

}  // namespace
}  // namespace kestrun::testing
