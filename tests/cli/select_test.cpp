// Choosing entries and files: -x/--exclude, -T/--files-from (with and
// without --null), --literal, and `l -0` feeding `x -T - --null --literal`,
// on every command that takes names.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "cli/cli_runner.h"
#include "cli/select.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

using Names = std::set<std::string>;

std::string Lines(const Names& names) {
  std::string out;
  for (const std::string& n : names) out += "  [" + n + "]\n";
  return out;
}

// Each line of text that starts with prefix, without it.
Names LinesAfter(const std::string& text, const std::string& prefix) {
  Names names;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.compare(0, prefix.size(), prefix) == 0) names.insert(line.substr(prefix.size()));
    at = end + 1;
  }
  return names;
}

class SelectTest : public CliDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The files of the archive, and a tree for a and u.
    for (const char* name : {"a.txt", "b.o", "[a].txt", "notes.md", "*"}) WriteText(Path(name), std::string(name) + "\n");
    ::mkdir(Path("sub").c_str(), 0755);
    WriteText(Path("sub/c.txt"), "c\n");
    WriteText(Path("sub/d.o"), "d\n");
    ::mkdir(Path("sub/build").c_str(), 0755);
    WriteText(Path("sub/build/e.txt"), "e\n");
    const CliResult r =
        Run({"a", "--allow-unportable-names", "A.kst", "a.txt", "b.o", "[a].txt", "notes.md", "*"});
    ASSERT_EQ(r.status, 0) << r.err;
    WriteText(Path("two.list"), "a.txt\nnotes.md\n");
    WriteText(Path("open.list"), "\n\nb.o\n\n[a].txt");  // empty lines, no newline at the end
    WriteBytes(Path("nul.list"), Bytes{'b', '.', 'o', 0, '[', 'a', ']', '.', 't', 'x', 't', 0});
    WriteText(Path("empty.list"), "");
    WriteText(Path("one.list"), "notes.md\n");
  }

  // A shell line run in the test's directory, $K standing for the tool.
  CliResult Shell(const std::string& script) {
    const std::string line = "cd '" + dir() + "' && K='" + CliPath() + "' && export TZ=UTC && (" + script +
                             ") >'" + Path(".out") + "' 2>'" + Path(".err") + "'";
    CliResult r;
    const int raw = std::system(line.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    const Bytes out = ReadBytes(Path(".out"));
    const Bytes err = ReadBytes(Path(".err"));
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    return r;
  }
};

// What each command chooses, read from what it says it does: l -b's names,
// t -v's "OK" lines, x -n's and d -n's "would" lines, p's contents (each
// entry holds its own name), a -n's and u -n's "would add" lines.
TEST_F(SelectTest, EachCommandChoosesByExcludeListAndLiteralName) {
  struct Case {
    std::vector<std::string> args;
    std::string prefix;  // the lines that name what was chosen
    Names chosen;
    int status;
  };
  const Names all = {"a.txt", "b.o", "[a].txt", "notes.md", "*"};
  const std::vector<Case> cases = {
      {{"l", "-b", "A.kst", "-x", "*.o"}, "", {"a.txt", "[a].txt", "notes.md", "*"}, 0},
      {{"l", "-b", "A.kst", "*.txt", "-x", "a*"}, "", {"[a].txt"}, 0},
      {{"l", "-b", "A.kst", "--exclude=*.txt", "--exclude", "*.md"}, "", {"b.o", "*"}, 0},
      // A glob class takes "a.txt"; as a literal name only "[a].txt" itself.
      {{"l", "-b", "A.kst", "[a].txt"}, "", {"a.txt"}, 0},
      {{"l", "-b", "A.kst", "--literal", "[a].txt"}, "", {"[a].txt"}, 0},
      {{"l", "-b", "A.kst", "*"}, "", all, 0},
      {{"l", "-b", "A.kst", "--literal", "*"}, "", {"*"}, 0},
      {{"l", "-b", "A.kst", "--literal", "A.TXT"}, "", {"a.txt"}, 0},  // names ignore ASCII case
      {{"l", "-b", "A.kst", "A.TXT", "-x", "B.O"}, "", {"a.txt"}, 0},
      {{"l", "-b", "A.kst", "-T", "two.list", "*.o", "-x", "A.txt"}, "", {"notes.md", "b.o"}, 0},
      {{"l", "-b", "A.kst", "--literal", "*", "-x", "*"}, "", {}, 0},  // -x is a literal too: "*" goes
      // A list's names are patterns like the operands, unless --literal.
      {{"l", "-b", "A.kst", "-T", "open.list"}, "", {"b.o", "a.txt"}, 0},
      {{"l", "-b", "A.kst", "-T", "open.list", "--literal"}, "", {"b.o", "[a].txt"}, 0},
      {{"l", "-b", "A.kst", "-T", "two.list", "b.o"}, "", {"a.txt", "b.o", "notes.md"}, 0},
      {{"t", "-v", "A.kst", "-x", "*.o", "-x", "notes.md"}, "OK     ", {"a.txt", "[a].txt", "*"}, 0},
      {{"t", "-v", "A.kst", "-T", "two.list", "-x", "a.txt"}, "OK     ", {"notes.md"}, 0},
      {{"x", "-n", "-o", "out", "A.kst", "-T", "two.list"}, "would extract out/", {"a.txt", "notes.md"}, 0},
      {{"x", "-n", "-o", "out", "A.kst", "-T", "nul.list", "--null", "--literal"},
       "would extract out/", {"b.o", "[a].txt"}, 0},
      // Without --null a NUL-separated list is refused, never split oddly.
      {{"x", "-n", "-o", "out", "A.kst", "-T", "nul.list"}, "would extract out/", {}, 2},
      {{"x", "-n", "-o", "out", "A.kst", "-x", "[!a]*"}, "would extract out/", {"a.txt"}, 0},
      {{"p", "A.kst", "--literal", "[a].txt", "*"}, "", {"[a].txt", "*"}, 0},
      {{"p", "A.kst", "-x", "*.*"}, "", {"*"}, 0},
      {{"d", "-n", "A.kst", "-T", "two.list", "-x", "notes.md"}, "would delete ", {"a.txt"}, 0},
      {{"d", "-n", "A.kst", "--literal", "*"}, "would delete ", {"*"}, 0},
      {{"d", "-n", "A.kst", "-T", "one.list"}, "would delete ", {"notes.md"}, 0},
      // a and u: -x against the name and against the path found; an
      // excluded directory is not walked.
      {{"a", "-n", "N.kst", "-r", "a.txt", "b.o", "sub", "-x", "*.o"},
       "would add ", {"a.txt", "sub/c.txt", "sub/build/e.txt"}, 0},
      {{"a", "-n", "N.kst", "-r", "sub", "-x", "sub/build"}, "would add ", {"sub/c.txt", "sub/d.o"}, 0},
      {{"a", "-n", "N.kst", "-r", "sub", "-x", "build"}, "would add ", {"sub/c.txt", "sub/d.o"}, 0},
      {{"a", "-n", "N.kst", "-T", "two.list", "-x", "NOTES.MD"}, "would add ", {"a.txt"}, 0},
      {{"u", "-n", "N.kst", "sub/*", "-x", "*.o"}, "would add ", {"sub/c.txt"}, 0},
      // --literal: "sub/*" is a path, and no file has it.
      {{"u", "-n", "N.kst", "--literal", "sub/*"}, "would add ", {}, 2},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    const CliResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << "kestrun" << shown << "\n" << r.out << r.err;
    const Names got = c.args[0] == "p" || c.prefix.empty() ? LinesAfter(r.out, "") : LinesAfter(r.out, c.prefix);
    EXPECT_EQ(got, c.chosen) << "kestrun" << shown << " chose\n" << Lines(got) << "stdout:\n" << r.out << r.err;
  }
  // Nothing was changed by the previews.
  EXPECT_FALSE(Exists(Path("N.kst")));
  EXPECT_EQ(LinesAfter(Run({"l", "-b", "A.kst"}).out, ""), all);
}

TEST_F(SelectTest, ListsThatCannotBeReadStopTheRunBeforeItStarts) {
  std::string long_line(5000, 'x');
  WriteText(Path("long.list"), "a.txt\n" + long_line + "\n");
  WriteText(Path("edge.list"), std::string(kestrun::cli::kMaxListName, 'y') + "\n");
  ::mkdir(Path("adir").c_str(), 0755);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"x", "A.kst", "-o", "out", "-T", "missing.list"}, 2, "missing.list: cannot read the list of names: not found"},
      {{"d", "A.kst", "-T", "missing.list"}, 2, "not found"},
      {{"a", "N.kst", "-T", "missing.list"}, 2, "not found"},
      {{"l", "A.kst", "-T", "adir"}, 2, "adir: is a directory, not a list of names"},
      {{"t", "A.kst", "-T", "nul.list"}, 2, "line 1 holds a NUL byte (--null reads NUL-separated names)"},
      {{"x", "A.kst", "-o", "out", "-T", "long.list"}, 2, "line 2 is longer than 4,096 bytes"},
      {{"l", "A.kst", "-T", "edge.list"}, 1, "no entry matches yyyy"},  // as long as a name may be
      // A list that names nothing chooses nothing: never every entry.
      {{"x", "A.kst", "-o", "out", "-T", "empty.list"}, 1, "the list of names is empty; nothing chosen"},
      {{"d", "A.kst", "-T", "empty.list"}, 1, "the list of names is empty; nothing chosen"},
      {{"p", "A.kst", "--null"}, 7, "-0/--null says how -T lists are read; give it with -T"},
      {{"l", "-0", "--json", "A.kst"}, 7, "give either -0 or --json"},
      {{"x", "A.kst", "--literal", "--dos-wildcards", "a.txt"}, 7, "give either --literal or --dos-wildcards"},
      {{"l", "-", "-T", "-"}, 7, "-T - and the archive '-' would both read standard input"},
      {{"a", "N.kst", "-", "-T", "-"}, 7, "-T - and the FILE '-' would both read standard input"},
      {{"d", "A.kst"}, 7, "missing pattern"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    const CliResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << "kestrun" << shown << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.err, c.err)) << "kestrun" << shown << ": stderr lacks '" << c.err << "':\n" << r.err;
  }
  EXPECT_FALSE(Exists(Path("out")));
  EXPECT_FALSE(Exists(Path("N.kst")));
  EXPECT_EQ(LinesAfter(Run({"l", "-b", "A.kst"}).out, "").size(), 5u);
}

// `l -0 A | x A -T - --null --literal` takes exactly what was listed, also
// names a line-based list would break (a newline in a name) or read as
// patterns ("*", "[a].txt", "?"), names that start with a dash, and bytes
// that are not UTF-8.
TEST_F(SelectTest, NulListingFeedsBackExactlyTheNamesListed) {
  const std::vector<std::string> names = {"plain.txt", "new\nline.txt", "tab\there.txt", "[a].txt", "a.txt",
                                          "*", "?", "-x.txt", "sp ace.txt", "caf\xc3\xa9.txt", "\xff.bin"};
  WriteBytes(Path("odd.kst"), StoredArchiveOfNames(names));
  // Every entry, then a part of them.
  for (const std::string& pattern : std::vector<std::string>{"*", "*a*"}) {
    const CliResult listed = Run({"l", "-b", "odd.kst", pattern});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const CliResult tested =
        Shell("\"$K\" l -0 odd.kst '" + pattern + "' | \"$K\" t -v odd.kst -T - --null --literal");
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_EQ(LinesAfter(tested.out, "OK     "), LinesAfter(listed.out, "")) << pattern << "\n" << tested.out;
  }
  // x itself, with the names that extraction takes here: the files made are
  // the names listed, with their contents.
  const std::vector<std::string> safe = {"plain.txt", "[a].txt", "a.txt", "*", "?", "-x.txt", "sp ace.txt",
                                         "caf\xc3\xa9.txt"};
  WriteBytes(Path("safe.kst"), StoredArchiveOfNames(safe));
  CliResult r = Shell("\"$K\" l -0 safe.kst '[a]*' '?' | \"$K\" x safe.kst -o out -T - --null --literal");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ListDir(Path("out")), (std::vector<std::string>{"*", "?", "a.txt"})) << r.err;
  r = Shell("\"$K\" l -0 safe.kst | \"$K\" x safe.kst -o all -T - --null --literal");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> sorted = safe;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(ListDir(Path("all")), sorted) << r.err;
  for (const std::string& name : safe) {
    const Bytes got = ReadBytes(Path("all/" + name));
    EXPECT_EQ(std::string(got.begin(), got.end()), name + "\n") << name;
  }
  // A listing that names nothing extracts nothing.
  r = Shell("\"$K\" l -0 safe.kst 'none*' ; \"$K\" l -0 safe.kst 'none*' | \"$K\" x safe.kst -o none -T - --null --literal");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(Exists(Path("none")));
}

// The splitting itself, on the lists a hostile or careless writer makes.
TEST(NameListTest, SplitsByLinesOrNulsAndRefusesWhatNoNameHolds) {
  using kestrun::cli::kMaxListName;
  using kestrun::cli::SplitNameList;
  struct Case {
    std::string data;
    bool nul;
    std::vector<std::string> names;
    std::string error;  // a part of it; "" none
  };
  const std::vector<Case> cases = {
      {"a\nb\n", false, {"a", "b"}, ""},
      {"a\nb", false, {"a", "b"}, ""},             // no newline at the end
      {"\n\na\n\n\nb\n\n", false, {"a", "b"}, ""},  // empty lines are no names
      {" a \n", false, {" a "}, ""},               // spaces are kept
      {"a\r\n", false, {"a\r"}, ""},               // bytes are kept as they are
      {std::string("a\0b", 3), false, {}, "line 1 holds a NUL byte"},
      {std::string("x\ny\0", 4), false, {}, "line 2 holds a NUL byte"},
      {std::string("a\nb\0c\0\0", 7), true, {"a\nb", "c"}, ""},
      {std::string("a\0b", 3), true, {"a", "b"}, ""},
      {std::string(kMaxListName, 'n') + "\n", false, {std::string(kMaxListName, 'n')}, ""},
      {"ok\n" + std::string(kMaxListName + 1, 'n'), false, {}, "line 2 is longer than 4,096 bytes"},
      {std::string(kMaxListName + 1, 'n'), true, {}, "name 1 is longer than 4,096 bytes"},
      {"", false, {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    const std::string error = SplitNameList(c.data, c.nul, &names);
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.data.substr(0, 40);
      EXPECT_EQ(names, c.names) << c.data.substr(0, 40);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace kestrun::testing
