// Why a run failed, in the system's own words: a failed open, read, write,
// rename or delete names the path and gives the reason other tools give
// ("Not a directory", "Is a directory", "Permission denied"), and a device
// where an archive should be says it is not a plain file. Every case here
// holds for root too (the tests run as root on CI): no case depends on a
// permission that root would pass.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive/archive.h"
#include "cli/cli_runner.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

class ReasonsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    WriteText(Path("plain.txt"), "a file where a directory is expected\n");
    WriteText(Path("good.txt"), "some words to archive\n");
    ASSERT_EQ(::mkdir(Path("folder.kst").c_str(), 0755), 0);
    ASSERT_EQ(Run({"a", "good.kst", "good.txt"}).status, 0);
    // A read-only archive: the read-only attribute refuses writing opens
    // for root as well.
    ASSERT_EQ(Run({"a", "ro.kst", "good.txt"}).status, 0);
    ASSERT_EQ(::chmod(Path("ro.kst").c_str(), 0444), 0);
    // An output directory where a directory sits at the entry's name.
    ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Path("out/good.txt").c_str(), 0755), 0);
    // Volumes of a file, and a directory where the file they rebuild goes.
    WriteBytes(Path("v.dat"), RandomBytes(5000, 3));
    ASSERT_EQ(Run({"split", "v.dat", "2000"}).status, 0);
    ASSERT_EQ(::rename(Path("v.dat").c_str(), Path("v.was").c_str()), 0);
    ASSERT_EQ(::mkdir(Path("v.dat").c_str(), 0755), 0);
    WriteBytes(Path("s.dat"), RandomBytes(5000, 4));
    ASSERT_EQ(::mkdir(Path("s.P00").c_str(), 0755), 0);
  }

  CliResult Run(const std::vector<std::string>& args) {
    CliOptions options;
    options.cwd = dir();
    return RunCli(args, options);
  }
};

TEST_F(ReasonsTest, FailuresGiveTheSystemsReason) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole first line of stderr
  };
  const std::vector<Case> cases = {
      // A file where a directory is expected, on every kind of path.
      {{"a", "plain.txt/a.kst", "good.txt"}, 2, "kestrun: plain.txt/a.kst: Not a directory"},
      {{"l", "plain.txt/a.kst"}, 2, "kestrun: plain.txt/a.kst: Not a directory"},
      {{"a", "new.kst", "plain.txt/good.txt"}, 2, "kestrun: plain.txt/good.txt: skipped: Not a directory"},
      {{"x", "good.kst", "-o", "plain.txt/out"}, 2, "kestrun: plain.txt/out: plain.txt is not a directory"},
      {{"x", "good.kst", "-o", "plain.txt"}, 2, "kestrun: plain.txt: plain.txt is not a directory"},
      // A missing directory on the way.
      {{"a", "nowhere/a.kst", "good.txt"}, 2,
       "kestrun: nowhere/a.kst: No such file or directory; no archive was made"},
      // An archive that is a directory, or a device.
      {{"l", "folder.kst"}, 2, "kestrun: folder.kst: is a directory, not an archive"},
      {{"a", "folder.kst", "good.txt"}, 2, "kestrun: folder.kst: is a directory, not an archive"},
      {{"l", "/dev/null"}, 2, "kestrun: /dev/null: not a plain file"},
      {{"t", "/dev/null"}, 2, "kestrun: /dev/null: not a plain file"},
      {{"a", "/dev/null", "good.txt"}, 2, "kestrun: /dev/null: not a plain file; nothing was added"},
      {{"d", "/dev/null", "*"}, 2,
       "kestrun: /dev/null: not a plain file; nothing deleted, the archive is unchanged"},
      {{"u", "/dev/null", "good.txt"}, 2, "kestrun: /dev/null: not a plain file; nothing updated"},
      // A read-only archive refuses every change.
      {{"a", "ro.kst", "plain.txt"}, 2, "kestrun: ro.kst: Permission denied; nothing was added"},
      {{"d", "ro.kst", "*"}, 2,
       "kestrun: ro.kst: Permission denied; nothing deleted, the archive is unchanged"},
      {{"u", "ro.kst", "good.txt"}, 2, "kestrun: ro.kst: Permission denied; the archive is unchanged"},
      // A directory at the name an entry is extracted to.
      {{"x", "-f", "good.kst", "-o", "out"}, 2, "kestrun: good.kst: out/good.txt: Is a directory"},
      // Volumes: a directory at a volume's name, or at the rebuilt file's.
      {{"split", "-f", "s.dat", "2000"}, 2, "kestrun: s.dat: split failed: Is a directory"},
      {{"join", "-f", "v.P00"}, 2, "kestrun: v.P00: join failed: Is a directory"},
      {{"join", "-f", "v.dat"}, 2, "kestrun: v.dat: join failed: Is a directory"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    const CliResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << "kestrun" << shown << "\nstderr:\n" << r.err;
    const std::string first_line = r.err.substr(0, r.err.find('\n'));
    EXPECT_EQ(first_line, c.err) << "kestrun" << shown;
  }
  // Nothing was changed or left behind by the refused runs.
  EXPECT_FALSE(Exists(Path("new.kst")));
  EXPECT_EQ(ListDir(Path("out/good.txt")), std::vector<std::string>{});
  EXPECT_EQ(ListDir(Path("v.dat")), std::vector<std::string>{});
  EXPECT_EQ(ListDir(Path("s.P00")), std::vector<std::string>{});
  EXPECT_FALSE(Exists(Path("s.P01")));
}

// A dry run only reads: on an archive that refuses writing it says what a
// run would do, and the archive stays as it was.
TEST_F(ReasonsTest, DryRunsOfAReadOnlyArchiveOnlyRead) {
  const Bytes before = ReadBytes(Path("ro.kst"));
  WriteText(Path("extra.txt"), "not in the archive\n");
  const CliResult d = Run({"d", "-n", "ro.kst", "*"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out, "would delete good.txt\n");
  const CliResult u = Run({"u", "-n", "ro.kst", "extra.txt"});
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.out, "would add extra.txt\n");
  EXPECT_EQ(ReadBytes(Path("ro.kst")), before);
}

}  // namespace
}  // namespace kestrun::testing
