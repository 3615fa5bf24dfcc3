// Names every reader can extract. `a` and `u` store only a name that Windows
// can create as well as POSIX: a name that extraction refuses everywhere
// (a device name, a trailing dot or space, a control character, ':' or '\')
// is skipped as ever, and so is one holding < > " | ? *, which POSIX
// extracts but Windows cannot create. --allow-unportable-names stores the
// latter (for archives read on POSIX only) and nothing more, and extraction
// here takes what it took before. A '/' cannot be in a POSIX file name, so it
// cannot reach a FILE argument's last part; the library's table has it.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "cli/format.h"
#include "kestrun/archive.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

using cli::Printable;

constexpr const char* kWindowsRefuses = ", which Windows cannot create (--allow-unportable-names stores it)";
constexpr const char* kNowhere = ", so it could not be extracted under it";

struct NameCase {
  std::string name;
  std::string reason;  // the warning after "skipped: " without the option; "" when stored
  bool with_option;    // stored with --allow-unportable-names
};

// True when text holds prefix followed by the number n and then no digit.
bool HasCount(const std::string& text, const std::string& prefix, std::size_t n) {
  const std::string want = prefix + std::to_string(n);
  const std::size_t at = text.find(want);
  return at != std::string::npos &&
         (at + want.size() == text.size() || text[at + want.size()] < '0' || text[at + want.size()] > '9');
}

std::string Holds(char c) { return std::string("the name holds '") + c + "'"; }

std::vector<NameCase> NameTable() {
  const std::string device = std::string("the name is one Windows keeps for a device") + kNowhere;
  const std::string trailing = std::string("the name ends in a dot or a space") + kNowhere;
  const std::string control = std::string("the name holds a control character") + kNowhere;
  std::vector<NameCase> t;
  // The characters Windows refuses and POSIX takes, anywhere in the name.
  for (char c : std::string("<>\"|?*")) {
    t.push_back({std::string("a") + c + "b.txt", Holds(c) + kWindowsRefuses, true});
  }
  t.push_back({"?", Holds('?') + kWindowsRefuses, true});
  t.push_back({"end*", Holds('*') + kWindowsRefuses, true});
  t.push_back({"x<y>z", Holds('<') + kWindowsRefuses, true});  // the first one is named
  // Refused by extraction everywhere: skipped with the option too.
  t.push_back({"a:b.txt", Holds(':') + kNowhere, false});
  t.push_back({"a\\b.txt", Holds('\\') + kNowhere, false});
  for (const char* c : {"\x01", "\t", "\n", "\x1B", "\x1F", "\x7F"}) {
    t.push_back({std::string("c") + c + "c.txt", control, false});
  }
  t.push_back({"trail.", trailing, false});
  t.push_back({"trail ", trailing, false});
  t.push_back({"a.txt. ", trailing, false});
  t.push_back({"a?b.", trailing, false});  // what extraction refuses is named first
  t.push_back({"aux  ", trailing, false});
  // The device names, any case, alone or with extensions, spaces before the dot.
  for (const char* stem : {"CON", "PRN", "AUX", "NUL"}) {
    t.push_back({stem, device, false});
    t.push_back({std::string(stem) + ".txt", device, false});
  }
  for (const char* stem : {"COM", "LPT"}) {
    for (char d = '0'; d <= '9'; ++d) {
      t.push_back({std::string(stem) + d, device, false});
      t.push_back({std::string(stem) + d + ".log", device, false});
    }
    // The superscripts one, two and three, in UTF-8 and as ANSI bytes.
    for (const char* sup : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3", "\xB9", "\xB2", "\xB3"}) {
      t.push_back({std::string(stem) + sup, device, false});
      t.push_back({std::string(stem) + sup + ".txt", device, false});
    }
  }
  for (const char* name : {"con", "cOn.TXT", "nul.tar.gz", "Com1 .log", "CON .txt", "lpt9   .doc", "Aux  .h",
                           "CONIN$", "conout$.x"}) {
    t.push_back({name, device, false});
  }
  // Near misses: ordinary names, stored either way.
  for (const char* name : {"CONSOLE.txt", "COM10", "LPT.TXT", "a.CON", "x.nul.txt", " lead", "a b.txt", "x..y",
                           "\xC3\xA9t\xC3\xA9.txt", "COM\xC2\xB4", "brackets[1].txt", "semi;comma,plus+.txt"}) {
    t.push_back({name, "", true});
  }
  return t;
}

class PortableNamesTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    table_ = NameTable();
    WriteText(Path("first.txt"), "before the table\n");
    for (const NameCase& c : table_) WriteText(Path(c.name), "file " + c.name + "\n");
    WriteText(Path("last.txt"), "after the table\n");
  }

  CliResult Run(const std::vector<std::string>& args) {
    CliOptions options;
    options.cwd = dir();
    return RunCli(args, options);
  }

  // The command line that adds the whole table between first.txt and last.txt.
  std::vector<std::string> Args(const std::string& command, bool option, const std::string& archive) const {
    std::vector<std::string> args = {command};
    if (option) args.push_back("--allow-unportable-names");
    args.push_back(archive);
    args.push_back("first.txt");
    for (const NameCase& c : table_) args.push_back(c.name);
    args.push_back("last.txt");
    return args;
  }

  std::vector<NameCase> table_;
};

// The library's rules agree with the table: extraction's rule is what it was
// (the names stored with the option pass it), and the portable rule passes
// only the names stored without.
TEST_F(PortableNamesTest, LibraryRulesMatchTheTable) {
  for (const NameCase& c : table_) {
    EXPECT_EQ(IsSafeEntryName(c.name.c_str()), c.with_option) << Printable(c.name);
    EXPECT_EQ(IsPortableEntryName(c.name.c_str()), c.reason.empty()) << Printable(c.name);
  }
  for (const char* name : {"a/b", "/x", "", ".", ".."}) {
    EXPECT_FALSE(IsPortableEntryName(name)) << name;
  }
  EXPECT_FALSE(IsPortableEntryName(nullptr));
}

// Each name of the table, given to a and to u (which creates the archive as
// a does), with and without the option: a skipped name is warned about with
// its reason, the rest goes in, in order, and the status is 1.
TEST_F(PortableNamesTest, AddAndUpdateSkipWhatWindowsCannotCreateUnlessAllowed) {
  for (const char* command : {"a", "u"}) {
    for (bool option : {false, true}) {
      const std::string archive = std::string(command) + (option ? "-allowed" : "-default") + ".kst";
      const std::string shown = std::string(command) + (option ? " --allow-unportable-names" : "");
      const CliResult r = Run(Args(command, option, archive));
      EXPECT_EQ(r.status, 1) << shown << "\n" << r.err;
      std::string want_list = "first.txt\n";
      std::size_t skipped = 0;
      for (const NameCase& c : table_) {
        const bool stored = c.reason.empty() || (option && c.with_option);
        const std::string warning = "kestrun: " + Printable(c.name) + ": skipped: " + c.reason + "\n";
        if (stored) {
          want_list += c.name + "\n";
          EXPECT_FALSE(Has(r.err, "kestrun: " + Printable(c.name) + ": ")) << shown << ": " << Printable(c.name);
        } else {
          ++skipped;
          EXPECT_TRUE(Has(r.err, warning)) << shown << ": " << Printable(c.name) << "\nstderr:\n" << r.err;
        }
      }
      want_list += "last.txt\n";
      EXPECT_TRUE(HasCount(r.err, ", skipped ", skipped)) << shown << "\n" << r.err;
      EXPECT_EQ(Run({"l", "-b", archive}).out, want_list) << shown;
      EXPECT_EQ(Run({"t", "-q", archive}).status, 0) << shown;
    }
  }
}

// What the option stored, extraction here takes as before: every file comes
// out under its own name with its bytes, the names Windows refuses included.
TEST_F(PortableNamesTest, ExtractionTakesWhatTheOptionStored) {
  ASSERT_EQ(Run(Args("a", true, "allowed.kst")).status, 1);
  ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
  const CliResult x = Run({"x", "allowed.kst", "-o", "out"});
  EXPECT_EQ(x.status, 0) << x.err;
  std::vector<std::string> want = {"first.txt", "last.txt"};
  for (const NameCase& c : table_) {
    if (!c.with_option) continue;
    want.push_back(c.name);
    EXPECT_EQ(ReadBytes(Path("out/" + c.name)), ReadBytes(Path(c.name))) << Printable(c.name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListDir(Path("out")), want);
}

// The library's operations keep their rule: a list file naming a?b.txt is
// stored by Archive as before; only the tool chooses portable names.
TEST_F(PortableNamesTest, LibraryOperationsStoreAsBefore) {
  WriteBytes(Path("list"), ListFile({Path("first.txt"), Path("a?b.txt"), Path("last.txt")}));
  ContextPtr ctx = NewContext();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(Archive(*ctx, Path("lib.kst").c_str(), Path("list").c_str()), 0);
  EXPECT_EQ(Run({"l", "-b", "lib.kst"}).out, "first.txt\na?b.txt\nlast.txt\n");
}

}  // namespace
}  // namespace kestrun::testing
