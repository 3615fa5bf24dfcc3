// Runs under a file-size limit (ulimit -f): a write past it must fail like
// any other failed write, through the run's ordinary failure path (what the
// run made is removed, an append is cut back to its last complete entry, the
// reason is said, status 2), instead of the process being killed by SIGXFSZ
// with a temporary or a partial entry left behind and not a word said.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

constexpr std::size_t kLimitKiB = 2048;

struct LimitCase {
  const char* name;
  std::vector<std::string> args;  // run under the limit, in the test's directory
  std::vector<std::string> kept;  // files that must be byte-identical afterwards
};

class FileSizeLimitTest : public TempDirTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FileSizeLimitTest, AWriteTooLargeFailsCleanly) {
  const LimitCase& c = GetParam();
  CliOptions at_dir;
  at_dir.cwd = dir();
  // Random bytes do not compress: the 2.5 MiB file makes an archive over the limit.
  WriteBytes(Path("big.bin"), RandomBytes(2560 * 1024, 7));
  WriteBytes(Path("mid.bin"), RandomBytes(1536 * 1024, 8));
  WriteText(Path("s.txt"), "a small file\n");
  ASSERT_EQ(RunCli({"a", "-q", "big.kst", "big.bin", "s.txt"}, at_dir).status, 0);
  ASSERT_EQ(RunCli({"a", "-q", "mid.kst", "mid.bin"}, at_dir).status, 0);
  ::mkdir(Path("out").c_str(), 0755);
  WriteText(Path("out/big.bin"), "the user's own file, which a failed -f keeps\n");
  std::vector<Bytes> before;
  for (const std::string& k : c.kept) before.push_back(ReadBytes(Path(k)));
  const std::vector<std::string> listing = ListDir(dir());
  const std::vector<std::string> out_listing = ListDir(Path("out"));

  CliOptions limited = at_dir;
  limited.file_size_kib = kLimitKiB;
  const CliResult r = RunCli(c.args, limited);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(Has(r.err, "File too large")) << r.err;
  for (std::size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(ReadBytes(Path(c.kept[i])), before[i]) << c.kept[i];
  EXPECT_EQ(ListDir(dir()), listing) << "nothing made, nothing left behind";
  EXPECT_EQ(ListDir(Path("out")), out_listing);
  // What is there still reads as before.
  for (const char* archive : {"big.kst", "mid.kst"}) {
    const CliResult t = RunCli({"t", archive}, at_dir);
    EXPECT_EQ(t.status, 0) << archive << ": " << t.out << t.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ulimit, FileSizeLimitTest,
    ::testing::Values(LimitCase{"Delete", {"d", "big.kst", "s.txt"}, {"big.kst"}},
                      LimitCase{"UpdateAll", {"u", "--all", "big.kst", "s.txt"}, {"big.kst"}},
                      LimitCase{"ExtractForced", {"x", "-f", "big.kst", "big.bin", "-o", "out"}, {"big.kst", "out/big.bin"}},
                      LimitCase{"Append", {"a", "mid.kst", "big.bin"}, {"mid.kst"}},
                      LimitCase{"New", {"a", "new.kst", "big.bin"}, {}}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrun::testing
