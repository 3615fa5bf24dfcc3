// Archives that do not depend on the machine, its time zone or the number
// of threads: SOURCE_DATE_EPOCH (a later stamp clamped to it, every stamp in
// UTC), --mtime with its forms and its refusals, --clamp-mtime, and --utc,
// with which a, u, x, l and x --overwrite=newer read and write stamps as UTC.
#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

constexpr std::int64_t kEpoch = 1700000000;    // 2023-11-14 22:13:20 UTC
constexpr std::int64_t kJuly = 1719835259;     // 2024-07-01 12:00:59 UTC
constexpr std::int64_t kOld = 1577880001;      // 2020-01-01 12:00:01 UTC, before kEpoch

class ReproducibleTest : public TempDirTest {
 protected:
  CliResult Run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    CliOptions options;
    options.cwd = dir();
    options.env = env;
    return RunCli(args, options);
  }

  // The "YYYY-MM-DD HH:MM:SS" that `l` shows for the entry `name`.
  std::string Listed(const std::string& archive, const std::string& name, const std::vector<std::string>& env,
                     bool utc = false) {
    std::vector<std::string> args = {"l", archive};
    if (utc) args.insert(args.begin() + 1, "--utc");
    const CliResult r = Run(args, env);
    const std::regex row("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) \\S+ \\S+ " + name + "\n");
    std::smatch m;
    return std::regex_search(r.out, m, row) ? m[1].str() : "no row for " + name + " in:\n" + r.out + r.err;
  }

  std::int64_t Mtime(const std::string& name) {
    struct stat st;
    return ::stat(Path(name).c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
  }

  // A small tree: a text file, a file over 1 MiB (coded with finders from
  // -j 4), a read-only one and one older than kEpoch, under tree/ and
  // tree/sub/.
  void MakeTree() {
    ASSERT_EQ(::mkdir(Path("tree").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Path("tree/sub").c_str(), 0755), 0);
    WriteText(Path("tree/notes.txt"), "the same files give the same archive\n");
    std::string big;
    for (int i = 0; big.size() < (3u << 19); ++i) big += "line " + std::to_string(i * 7919 % 1000) + " of text\n";
    WriteText(Path("tree/sub/big.txt"), big);
    WriteText(Path("tree/sub/ro.txt"), "read only\n");
    ASSERT_EQ(::chmod(Path("tree/sub/ro.txt").c_str(), 0444), 0);
    WriteText(Path("tree/old.txt"), "from before the epoch\n");
    SetMtime(Path("tree/old.txt"), kOld);
  }

  // `touch` of the tree's newer files: now, as a rebuild leaves them.
  void Touch() {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    for (const char* f : {"tree/notes.txt", "tree/sub/big.txt", "tree/sub/ro.txt"}) SetMtime(Path(f), now);
  }
};

// One tree archived under TZ=UTC and TZ=Asia/Tokyo, at -j 1 and -j 8, with a
// touch between, under SOURCE_DATE_EPOCH: the four archives are one. The
// newer files carry the epoch, the older one its own time, in UTC. Without
// SOURCE_DATE_EPOCH the zones give two archives, which --utc makes one.
TEST_F(ReproducibleTest, SourceDateEpochGivesOneArchiveInAnyZoneAtAnyJobs) {
  MakeTree();
  Touch();
  const std::string epoch = "SOURCE_DATE_EPOCH=" + std::to_string(kEpoch);
  struct Build {
    const char* archive;
    const char* tz;
    const char* jobs;
    bool touch_first;
  };
  const Build builds[] = {
      {"a1.kst", "TZ=UTC", "-j1", false},
      {"a2.kst", "TZ=Asia/Tokyo", "-j8", false},
      {"a3.kst", "TZ=UTC", "-j8", true},
      {"a4.kst", "TZ=Asia/Tokyo", "-j1", false},
  };
  for (const Build& b : builds) {
    if (b.touch_first) Touch();
    const CliResult r = Run({"a", "-q", "-r", b.jobs, b.archive, "tree"}, {b.tz, epoch});
    ASSERT_EQ(r.status, 0) << b.archive << ": " << r.err;
  }
  const Bytes first = ReadBytes(Path("a1.kst"));
  ASSERT_GT(first.size(), 480u);
  for (const Build& b : builds) EXPECT_EQ(ReadBytes(Path(b.archive)), first) << b.archive;
  EXPECT_EQ(Listed("a1.kst", "notes.txt", {"TZ=UTC"}), "2023-11-14 22:13:20");
  EXPECT_EQ(Listed("a1.kst", "big.txt", {"TZ=UTC"}), "2023-11-14 22:13:20");
  EXPECT_EQ(Listed("a1.kst", "old.txt", {"TZ=UTC"}), "2020-01-01 12:00:00") << "older: its own time";
  EXPECT_EQ(Listed("a1.kst", "old.txt", {"TZ=Asia/Tokyo"}, true), "2020-01-01 21:00:00");

  // Without it, the stamps are local; with --utc they are not.
  for (const bool utc : {false, true}) {
    SCOPED_TRACE(utc ? "--utc" : "local");
    for (const char* archive : {"u.kst", "t.kst"}) {
      std::remove(Path(archive).c_str());
      std::vector<std::string> args = {"a", "-q", "-r", archive, "tree"};
      if (utc) args.insert(args.begin() + 1, "--utc");
      const CliResult r = Run(args, {std::string(archive) == "u.kst" ? "TZ=UTC" : "TZ=Asia/Tokyo"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(ReadBytes(Path("u.kst")) == ReadBytes(Path("t.kst")), utc);
  }
}

// Archived with --utc in Tokyo, extracted with --utc in New York: the file
// gets its time back, to the 2-second step; without --utc the reader's zone
// shifts it. l --utc shows the time in the reader's zone. x --overwrite=newer
// and u compare in UTC too: an older file is replaced, an unchanged one is
// not newer.
TEST_F(ReproducibleTest, UtcStampsRoundTripAcrossZones) {
  WriteText(Path("f.txt"), "stamped\n");
  SetMtime(Path("f.txt"), kJuly);
  ASSERT_EQ(Run({"a", "-q", "--utc", "z.kst", "f.txt"}, {"TZ=Asia/Tokyo"}).status, 0);
  EXPECT_EQ(Listed("z.kst", "f.txt", {"TZ=Asia/Tokyo"}), "2024-07-01 12:00:58") << "stored as UTC";
  EXPECT_EQ(Listed("z.kst", "f.txt", {"TZ=Asia/Tokyo"}, true), "2024-07-01 21:00:58");
  EXPECT_EQ(Listed("z.kst", "f.txt", {"TZ=America/New_York"}, true), "2024-07-01 08:00:58");

  struct Read {
    const char* utc;
    std::int64_t mtime;
  };
  for (const Read& c : {Read{"--utc", kJuly - 1}, Read{"", kJuly - 1 + 4 * 3600}}) {
    SCOPED_TRACE(c.utc);
    RemoveTree(Path("out"));
    std::vector<std::string> args = {"x", "-q", "z.kst", "-o", "out"};
    if (*c.utc) args.insert(args.begin() + 1, c.utc);
    ASSERT_EQ(Run(args, {"TZ=America/New_York"}).status, 0);
    EXPECT_EQ(Mtime("out/f.txt"), c.mtime);
  }

  // A file an hour older than the entry: replaced when both are read in
  // UTC; read in Tokyo's time the entry looks nine hours older and the file
  // is kept.
  for (const bool utc : {true, false}) {
    SCOPED_TRACE(utc ? "--utc" : "local");
    WriteText(Path("out/f.txt"), "older\n");
    SetMtime(Path("out/f.txt"), kJuly - 3600);
    std::vector<std::string> args = {"x", "-q", "--overwrite=newer", "z.kst", "-o", "out"};
    if (utc) args.insert(args.begin() + 1, "--utc");
    const CliResult r = Run(args, {"TZ=Asia/Tokyo"});
    EXPECT_LE(r.status, 1) << r.err;
    EXPECT_EQ(ReadBytes(Path("out/f.txt")) == ReadBytes(Path("f.txt")), utc) << "replaced";
  }

  // u of the unchanged file in Tokyo: not newer in UTC; read as local time
  // it looks nine hours newer and replaces the entry.
  for (const char* utc : {"--utc", ""}) {
    SCOPED_TRACE(utc);
    std::vector<std::string> args = {"u", "z.kst", "f.txt"};
    if (*utc) args.insert(args.begin() + 1, utc);
    const CliResult r = Run(args, {"TZ=Asia/Tokyo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Has(r.err, "nothing to update: 1 not newer"), *utc != '\0') << r.err;
  }
}

// Every form --mtime takes, read as UTC whatever the zone, and what it
// refuses (status 7, nothing made); --clamp-mtime lowers only later stamps;
// SOURCE_DATE_EPOCH must be a count of seconds, and --mtime wins over it.
TEST_F(ReproducibleTest, MtimeFormsAndRefusals) {
  WriteText(Path("f.txt"), "x\n");
  SetMtime(Path("f.txt"), kJuly);
  struct Form {
    const char* value;
    const char* listed;
  };
  const Form forms[] = {
      {"@1700000000", "2023-11-14 22:13:20"},
      {"@315532800", "1980-01-01 00:00:00"},
      {"2024-02-29", "2024-02-29 00:00:00"},
      {"2024-02-29 10:11", "2024-02-29 10:11:00"},
      {"2024-02-29 10:11:13", "2024-02-29 10:11:12"},
      {"2024-02-29T10:11:12", "2024-02-29 10:11:12"},
      {"2024-02-29T10:11:12Z", "2024-02-29 10:11:12"},
      {"2107-12-31 23:59:59", "2107-12-31 23:59:58"},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.value);
    std::remove(Path("m.kst").c_str());
    const CliResult r = Run({"a", "-q", std::string("--mtime=") + f.value, "m.kst", "f.txt"}, {"TZ=Asia/Tokyo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Listed("m.kst", "f.txt", {"TZ=Asia/Tokyo"}), f.listed);
  }

  struct Bad {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* says;
  };
  const Bad bad[] = {
      {{"--mtime=bogus"}, {},
       "--mtime: 'bogus' is not a time: give @SECONDS, YYYY-MM-DD, 'YYYY-MM-DD HH:MM[:SS]' or "
       "YYYY-MM-DDTHH:MM:SS[Z]"},
      {{"--mtime="}, {}, "empty value for --mtime"},
      {{"--mtime=2024-1-1"}, {}, "'2024-1-1' is not a time"},
      {{"--mtime=2024-01-01 10"}, {}, "'2024-01-01 10' is not a time"},
      {{"--mtime=2024-01-01 10:00:00+09"}, {}, "is not a time"},
      {{"--mtime=@"}, {}, "'@' is not a time: after '@' give whole seconds"},
      {{"--mtime=@12ab"}, {}, "'@12ab' is not a time"},
      {{"--mtime=2023-02-29"}, {}, "'2023-02-29' names no real date and time"},
      {{"--mtime=2024-04-31"}, {}, "names no real date and time"},
      {{"--mtime=2024-01-01 24:00"}, {}, "names no real date and time"},
      {{"--mtime=1979-12-31 23:59:59"}, {}, "lies before 1980, which an entry's DOS time stamp cannot hold"},
      {{"--mtime=@315532799"}, {}, "lies before 1980"},
      {{"--mtime=2108-01-01"}, {}, "lies after 2107"},
      {{"--clamp-mtime"}, {}, "--clamp-mtime needs a time: give --mtime=DATE or set SOURCE_DATE_EPOCH"},
      {{}, {"SOURCE_DATE_EPOCH=abc"}, "SOURCE_DATE_EPOCH='abc' is not a time"},
      {{}, {"SOURCE_DATE_EPOCH=-5"}, "SOURCE_DATE_EPOCH='-5' is not a time"},
      {{}, {"SOURCE_DATE_EPOCH=1.5"}, "SOURCE_DATE_EPOCH='1.5' is not a time"},
      {{}, {"SOURCE_DATE_EPOCH=99999999999"}, "lies after 2107"},
  };
  std::remove(Path("m.kst").c_str());
  for (const Bad& b : bad) {
    std::vector<std::string> args = {"a"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    args.insert(args.end(), {"m.kst", "f.txt"});
    SCOPED_TRACE(args[1]);
    const CliResult r = Run(args, b.env);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_TRUE(Has(r.err, b.says)) << r.err;
    EXPECT_FALSE(Exists(Path("m.kst")));
    args[0] = "u";
    const CliResult u = Run(args, b.env);
    EXPECT_EQ(u.status, 7) << "u: " << u.err;
    EXPECT_TRUE(Has(u.err, b.says)) << u.err;
  }

  // --clamp-mtime: the older file keeps its own time, the newer gets the
  // clamp. An empty SOURCE_DATE_EPOCH is no epoch; --mtime wins over one.
  WriteText(Path("old.txt"), "old\n");
  SetMtime(Path("old.txt"), kOld);
  struct Clamp {
    std::vector<std::string> options;
    std::vector<std::string> env;
    const char* f_listed;
    const char* old_listed;
  };
  const Clamp clamps[] = {
      {{"--mtime=2023-01-01", "--clamp-mtime"}, {}, "2023-01-01 00:00:00", "2020-01-01 12:00:00"},
      {{}, {"SOURCE_DATE_EPOCH="}, "2024-07-01 12:00:58", "2020-01-01 12:00:00"},
      {{"--mtime=2023-01-01"}, {"SOURCE_DATE_EPOCH=1700000000"}, "2023-01-01 00:00:00", "2023-01-01 00:00:00"},
      {{"--clamp-mtime"}, {"SOURCE_DATE_EPOCH=1700000000"}, "2023-11-14 22:13:20", "2020-01-01 12:00:00"},
  };
  for (const Clamp& c : clamps) {
    SCOPED_TRACE(c.options.empty() ? c.env[0] : c.options[0]);
    std::remove(Path("c.kst").c_str());
    std::vector<std::string> args = {"a", "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"c.kst", "f.txt", "old.txt"});
    std::vector<std::string> env = c.env;
    env.push_back("TZ=UTC");
    const CliResult r = Run(args, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Listed("c.kst", "f.txt", {"TZ=UTC"}), c.f_listed);
    EXPECT_EQ(Listed("c.kst", "old.txt", {"TZ=UTC"}), c.old_listed);
  }
}

}  // namespace
}  // namespace kestrun::testing
