// Files that do not hold what their size says: procfs files, whose size
// reads as 0 although they yield bytes, and sysfs files, which say 4096 and
// yield a few. `a` and `u` store what was read, whole, `t` finds it sound,
// `p` gives it back, and -v says that the size was not the file's. Each case
// is skipped where its file system is missing.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

class PseudoFilesTest : public TempDirTest {
 protected:
  CliResult Run(const std::vector<std::string>& args) {
    CliOptions options;
    options.cwd = dir();
    return RunCli(args, options);
  }
};

// The tool's own /proc/self/status, stored, compressed and by four workers:
// the entry is the tool's status as it read it, a non-empty file that starts
// with its name, and -v says its size read as 0.
TEST_F(PseudoFilesTest, ProcSelfStatusIsStoredWhole) {
  struct stat st;
  if (stat("/proc/self/status", &st) != 0 || st.st_size != 0) GTEST_SKIP() << "no procfs";
  const std::vector<std::vector<std::string>> options = {{}, {"-s"}, {"-j", "4"}};
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string archive = "p" + std::to_string(i) + ".kst";
    std::vector<std::string> args = {"a", "-v"};
    args.insert(args.end(), options[i].begin(), options[i].end());
    args.push_back(archive);
    args.push_back("/proc/self/status");
    SCOPED_TRACE(archive + (options[i].empty() ? "" : " " + options[i][0]));
    const CliResult added = Run(args);
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    EXPECT_TRUE(Has(added.out, "added status  ")) << added.out;
    EXPECT_TRUE(Has(added.out, "; size read as 0, ")) << added.out;
    EXPECT_FALSE(Has(added.err, "(0 -> 0 bytes)")) << added.err;
    const CliResult tested = Run({"t", archive});
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
    EXPECT_TRUE(Has(tested.out + tested.err, "1 entry OK")) << tested.out << tested.err;
    const CliResult printed = Run({"p", archive, "status"});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.out.rfind("Name:\tkestrun", 0), 0u) << printed.out;
    EXPECT_TRUE(Has(printed.out, "\nPid:\t")) << printed.out;
    EXPECT_EQ(printed.out.back(), '\n');
  }
}

// Pseudo files whose content holds still, so that the entry can be compared
// with a read of the test's own: /proc/version (size 0) and a sysfs file
// (size 4096). Added, then refreshed by `u`, each with its note, and given
// back byte for byte.
TEST_F(PseudoFilesTest, PseudoFilesComeBackByteForByte) {
  struct Case {
    std::string path;
    std::string name;
  };
  std::vector<Case> cases;
  for (const Case& c : std::vector<Case>{{"/proc/version", "version"}, {"/sys/devices/system/cpu/online", "online"}}) {
    struct stat st;
    const Bytes content = ReadBytes(c.path);
    if (stat(c.path.c_str(), &st) == 0 && !content.empty() && static_cast<std::size_t>(st.st_size) != content.size()) {
      cases.push_back(c);
    }
  }
  if (cases.empty()) GTEST_SKIP() << "neither /proc/version nor a sysfs file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st;
    ASSERT_EQ(stat(c.path.c_str(), &st), 0);
    const Bytes content = ReadBytes(c.path);
    const std::string read = std::to_string(content.size());
    const std::string note = st.st_size == 0
                                 ? "size read as 0, " + read + " bytes read"
                                 : "size changed while it was read: " + std::to_string(st.st_size) + " -> " +
                                       read + " bytes";
    const std::string archive = c.name + ".kst";
    const CliResult added = Run({"a", "-v", archive, c.path});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    EXPECT_TRUE(Has(added.out, "added " + c.name + "  " + read + " -> ")) << added.out;
    EXPECT_TRUE(Has(added.out, "; " + note + ")\n")) << added.out;
    const CliResult updated = Run({"u", "-v", "--all", archive, c.path});
    ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
    EXPECT_TRUE(Has(updated.out, "updated " + c.name + " (" + note + ")\n")) << updated.out;
    EXPECT_EQ(Run({"t", archive}).status, 0);
    const CliResult printed = Run({"p", archive, c.name});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.out, std::string(content.begin(), content.end()));
  }
  // A file that holds what its size says gets no note.
  WriteText(Path("plain.txt"), "plain\n");
  const CliResult plain = Run({"a", "-v", "plain.kst", "plain.txt"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(Has(plain.out, "added plain.txt  6 -> 6 bytes (100%, stored)\n")) << plain.out;
}

}  // namespace
}  // namespace kestrun::testing
