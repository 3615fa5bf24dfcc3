// Splits that cannot be done: each returns -1 and leaves the directory exactly
// as it was (a failed split removes the volumes it created, and only those).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "volumes_fixture.h"

namespace kestrun::volumes::testing {
namespace {

using kestrun::testing::Exists;
using kestrun::testing::RandomBytes;
using kestrun::testing::ReadBytes;
using kestrun::testing::WriteBytes;
using kestrun::testing::WriteText;

void Sparse(const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

struct RefusedSplit {
  const char* label;
  std::function<void(VolumesTest*, const std::string& dir)> setup;
  std::string path;  // relative to the test directory
  std::uint32_t volume_size;
};

class RefusedSplitTest : public VolumesTest, public ::testing::WithParamInterface<RefusedSplit> {
 public:
  using VolumesTest::MakeDir;
};

TEST_P(RefusedSplitTest, ReturnsMinusOneAndChangesNothing) {
  GetParam().setup(this, dir());
  const Snapshot before = TakeSnapshot(dir());
  EXPECT_EQ(DoSplit(Path(GetParam().path), GetParam().volume_size), -1);
  EXPECT_EQ(TakeSnapshot(dir()), before);
}

const std::string kLongDir(150, 'd');

INSTANTIATE_TEST_SUITE_P(
    Refused, RefusedSplitTest,
    ::testing::Values(RefusedSplit{"Missing", [](VolumesTest*, const std::string&) {}, "NONE.TXT",
                                   1001},
                      RefusedSplit{"FourGiB",
                                   [](VolumesTest*, const std::string& d) {
                                     Sparse(d + "/HUGE.BIN", 1ull << 32);
                                   },
                                   "HUGE.BIN", 0},
                      RefusedSplit{"FiveGiB",
                                   [](VolumesTest*, const std::string& d) {
                                     Sparse(d + "/HUGE.BIN", 5ull << 30);
                                   },
                                   "HUGE.BIN", 0},
                      RefusedSplit{"Directory",
                                   [](VolumesTest* t, const std::string&) {
                                     static_cast<RefusedSplitTest*>(t)->MakeDir("D.IR");
                                   },
                                   "D.IR", 1001},
                      // A later volume cannot be created: the volumes written before it are
                      // removed again, the obstacle and an older leftover are not touched.
                      RefusedSplit{"VolumeCannotBeCreated",
                                   [](VolumesTest* t, const std::string& d) {
                                     WriteBytes(d + "/F.TXT", RandomBytes(5000, 2));
                                     static_cast<RefusedSplitTest*>(t)->MakeDir("F.P02");
                                     WriteText(d + "/F.P02/keep", "keep");
                                     WriteText(d + "/F.P07", "old leftover");
                                   },
                                   "F.TXT", 1001},
                      // Splitting X.P01 into two or more volumes would create X.P01 over the
                      // file being read; X.P00 is always its own first volume.
                      RefusedSplit{"OwnNameIsALaterVolume",
                                   [](VolumesTest*, const std::string& d) {
                                     WriteBytes(d + "/X.P01", RandomBytes(3000, 3));
                                   },
                                   "X.P01", 1001},
                      RefusedSplit{"OwnNameIsTheFirstVolume",
                                   [](VolumesTest*, const std::string& d) {
                                     WriteBytes(d + "/X.P00", RandomBytes(30, 3));
                                   },
                                   "X.P00", 1001}),
    [](const ::testing::TestParamInfo<RefusedSplit>& info) {
      return std::string(info.param.label);
    });

TEST_F(VolumesTest, OwnNameIsVolumeNotNeededSplitsAndJoins) {
  // X.P01 in one volume only writes X.P00; the join gives X.P01 back.
  const Bytes content = RandomBytes(900, 5);
  WriteBytes(Path("X.P01"), content);
  ASSERT_EQ(DoSplit(Path("X.P01"), 1001), 1);
  std::remove(Path("X.P01").c_str());
  std::string rebuilt;
  ASSERT_EQ(DoJoin(Path("X.P00"), &rebuilt), 1);
  EXPECT_EQ(rebuilt, Path("X.P01"));
  EXPECT_EQ(ReadBytes(Path("X.P01")), content);
}

// The volumes' stem is the path up to its last dot, also when that dot is
// in a directory name: V1.0/DATA is cut into V1.P00, V1.P01, ... in V1.0's
// parent, the output-mode join of V1.0/DATA reads them back, and nothing
// else is written anywhere.
TEST_F(VolumesTest, ADotInADirectoryNameCutsTheWholePath) {
  struct Case {
    const char* dirs;  // made first
    const char* file;
    const char* volume_stem;  // where the volumes land
  };
  const Case cases[] = {
      {"V1.0", "V1.0/DATA", "V1."},
      {"A.B/C", "A.B/C/DATA", "A."},
      {"V1.0/SUB.X", "V1.0/SUB.X/DATA", "V1.0/SUB."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    MakeDir(c.dirs);
    const Bytes data = RandomBytes(2500, 7);
    WriteBytes(Path(c.file), data);
    const Snapshot before = TakeSnapshot(dir());
    ASSERT_EQ(DoSplit(Path(c.file), 1001), 3);
    Snapshot after = TakeSnapshot(dir());
    const std::string stem = c.volume_stem;
    ASSERT_EQ(after.count(stem + "P00"), 1u);
    const Bytes& first = after[stem + "P00"];
    ASSERT_GE(first.size(), 17u);
    EXPECT_EQ(std::string(first.begin() + 12, first.begin() + 17), std::string("DATA", 5));
    for (const char* k : {"P00", "P01", "P02"}) EXPECT_EQ(after.erase(stem + k), 1u) << k;
    EXPECT_EQ(after, before);

    // Output mode rebuilds the file from them, in place of the original.
    ASSERT_EQ(std::remove(Path(c.file).c_str()), 0);
    EXPECT_EQ(DoJoin(Path(c.file)), 1);
    EXPECT_EQ(ReadBytes(Path(c.file)), data);
    // Keep finds the first volume's name taken there and writes nothing.
    const Snapshot joined = TakeSnapshot(dir());
    std::uint32_t taken = kNoVolume;
    EXPECT_EQ(DoSplitFile(Path(c.file), 1001, VolumePolicy::Keep, &taken), -1);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(TakeSnapshot(dir()), joined);
    for (const std::string& n : kestrun::testing::ListDir(dir())) kestrun::testing::RemoveTree(Path(n));
  }

  // First-volume mode rebuilds the stored name beside the first volume; with
  // no dot in that name the later volumes are not under its stem, so only a
  // one-volume set joins.
  MakeDir("V1.0");
  WriteBytes(Path("V1.0/DATA"), RandomBytes(500, 8));
  ASSERT_EQ(DoSplit(Path("V1.0/DATA"), 1001), 1);
  std::string after;
  EXPECT_EQ(DoJoin(Path("V1.P00"), &after), 1);
  EXPECT_EQ(after, Path("DATA"));
  EXPECT_EQ(ReadBytes(Path("DATA")), ReadBytes(Path("V1.0/DATA")));
  WriteBytes(Path("V1.0/DATA"), RandomBytes(2500, 9));
  ASSERT_EQ(DoSplit(Path("V1.0/DATA"), 1001), 3);
  ASSERT_EQ(std::remove(Path("DATA").c_str()), 0);
  const Snapshot before = TakeSnapshot(dir());
  EXPECT_EQ(DoJoin(Path("V1.P00")), 0);
  EXPECT_EQ(TakeSnapshot(dir()), before);
  EXPECT_EQ(DoJoin(Path("NODOT")), 0);
  EXPECT_EQ(TakeSnapshot(dir()), before);
}

TEST_F(VolumesTest, VolumePathLengthLimit) {
  // The last volume's path may take 259 characters, not one more.
  MakeDir(kLongDir);
  const std::string prefix = Path(kLongDir) + "/";
  for (std::size_t stem_size : {256, 257}) {
    SCOPED_TRACE(stem_size);
    const std::string stem = prefix + std::string(stem_size - 1 - prefix.size(), 'n') + ".";
    WriteBytes(stem + "B", RandomBytes(1500, 8));
    const Snapshot before = TakeSnapshot(dir());
    if (stem_size == 256) {
      ASSERT_EQ(DoSplit(stem + "B", 1001), 2);
      EXPECT_TRUE(Exists(stem + "P01"));
      EXPECT_EQ((stem + "P01").size(), 259u);
    } else {
      EXPECT_EQ(DoSplit(stem + "B", 1001), -1);
      EXPECT_EQ(TakeSnapshot(dir()), before);
    }
  }
}

}  // namespace
}  // namespace kestrun::volumes::testing
