// Volume layout and round trips: how a file is cut, what each header holds,
// and that both join modes give the file back byte for byte.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "volumes_fixture.h"

namespace kestrun::volumes::testing {
namespace {

using kestrun::testing::Exists;
using kestrun::testing::Le32;
using kestrun::testing::ListDir;
using kestrun::testing::RandomBytes;
using kestrun::testing::ReadBytes;
using kestrun::testing::WriteBytes;

std::string VolumeName(const std::string& stem, int k) {
  char ext[16];
  std::snprintf(ext, sizeof ext, "P%02d", k);
  return stem + "." + ext;
}

struct LayoutCase {
  const char* label;
  const char* file;  // name of the file split
  std::uint32_t file_size;
  std::uint32_t volume_size;         // as passed to Split
  std::vector<std::uint32_t> sizes;  // every volume's length, header included
  std::vector<std::uint32_t> data;   // data bytes in each volume
};

class LayoutTest : public VolumesTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, CutsHeadersAndJoinsBack) {
  const LayoutCase& c = GetParam();
  const std::string name = c.file;
  const std::string stem = name.substr(0, name.rfind('.'));
  const Bytes content = RandomBytes(c.file_size, c.file_size);
  WriteBytes(Path(name), content);

  ASSERT_EQ(DoSplit(Path(name), c.volume_size), static_cast<std::int32_t>(c.sizes.size()));

  std::vector<std::string> expected_names = {name};
  for (std::size_t k = 0; k < c.sizes.size(); ++k) expected_names.push_back(VolumeName(stem, k));
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(ListDir(dir()), expected_names);

  Bytes joined;
  for (std::size_t k = 0; k < c.sizes.size(); ++k) {
    SCOPED_TRACE("volume " + std::to_string(k));
    const Bytes v = ReadBytes(Path(VolumeName(stem, k)));
    ASSERT_EQ(v.size(), c.sizes[k]);
    char tag[8];
    std::snprintf(tag, sizeof tag, "P%02d", static_cast<int>(k));
    EXPECT_EQ(Bytes(v.begin(), v.begin() + 4), Bytes(tag, tag + 4));  // "P01\0"
    EXPECT_EQ(Le32(v, 4), c.file_size);                               // total_size
    std::size_t header = 8;
    if (k == 0) {
      EXPECT_EQ(Le32(v, 8), name.size() + 1);  // name_length
      EXPECT_EQ(std::string(v.begin() + 12, v.begin() + 12 + name.size() + 1),
                std::string(name.c_str(), name.size() + 1));  // source_name and its NUL
      header = 12 + name.size() + 1;
    }
    EXPECT_EQ(v.size() - header, c.data[k]);
    joined.insert(joined.end(), v.begin() + header, v.end());
  }
  EXPECT_EQ(joined, content);

  // First-volume mode: the file comes back under its stored name and the
  // caller's buffer names it.
  std::remove(Path(name).c_str());
  std::string rebuilt;
  ASSERT_EQ(DoJoin(Path(VolumeName(stem, 0)), &rebuilt), 1);
  EXPECT_EQ(rebuilt, Path(name));
  EXPECT_EQ(ReadBytes(Path(name)), content);

  // Output mode: the file to rebuild is named; it replaces the one there.
  WriteBytes(Path(name), Bytes{'o', 'l', 'd'});
  ASSERT_EQ(DoJoin(Path(name), &rebuilt), 1);
  EXPECT_EQ(rebuilt, Path(name));
  EXPECT_EQ(ReadBytes(Path(name)), content);
  EXPECT_EQ(ListDir(dir()), expected_names);  // no temporary left behind
}

// F.TXT has name_length 6: the first volume holds volume_size - 18 data bytes,
// every later one volume_size - 8.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LayoutTest,
    ::testing::Values(
        LayoutCase{"ReportExample",
                   "REPORT.DOC",
                   2500000,
                   1000000,
                   {1000000, 1000000, 500039},
                   {999977, 999992, 500031}},
        LayoutCase{"SizeZeroMeansDefault",
                   "F.TXT",
                   1500000,
                   0,
                   {DEFAULT_VOLUME_SIZE, 1500000 - 1439214 + 8},
                   {1439214, 1500000 - 1439214}},
        LayoutCase{"Size1000MeansDefault",
                   "F.TXT",
                   1500000,
                   1000,
                   {DEFAULT_VOLUME_SIZE, 1500000 - 1439214 + 8},
                   {1439214, 1500000 - 1439214}},
        LayoutCase{
            "Size1001IsUsed", "F.TXT", 983 + 993 + 10, 1001, {1001, 1001, 18}, {983, 993, 10}},
        LayoutCase{"FillsFirstVolumeExactly", "F.TXT", 983, 1001, {1001}, {983}},
        LayoutCase{"OneByteMoreGivesNineByteVolume", "F.TXT", 984, 1001, {1001, 9}, {983, 1}},
        LayoutCase{"OneByte", "F.TXT", 1, 1001, {19}, {1}},
        LayoutCase{"BlocksCrossVolumes",
                   "DATA.BIN",
                   200000,
                   50000,
                   {50000, 50000, 50000, 50000, 53},
                   {49979, 49992, 49992, 49992, 45}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.label); });

TEST_F(VolumesTest, EmptyFileWritesNoVolume) {
  WriteBytes(Path("EMPTY.DAT"), {});
  EXPECT_EQ(DoSplit(Path("EMPTY.DAT"), 5000), 0);
  EXPECT_EQ(ListDir(dir()), std::vector<std::string>{"EMPTY.DAT"});
}

TEST_F(VolumesTest, LowerCaseFirstVolumeJoins) {
  const Bytes content = RandomBytes(3000, 7);
  WriteBytes(Path("REPORT.DOC"), content);
  ASSERT_EQ(DoSplit(Path("REPORT.DOC"), 1001), 4);
  std::remove(Path("REPORT.DOC").c_str());
  ASSERT_EQ(std::rename(Path("REPORT.P00").c_str(), Path("report.p00").c_str()), 0);

  std::string rebuilt;
  ASSERT_EQ(DoJoin(Path("report.p00"), &rebuilt), 1);
  EXPECT_EQ(rebuilt, Path("REPORT.DOC"));
  EXPECT_EQ(ReadBytes(Path("REPORT.DOC")), content);
}

TEST_F(VolumesTest, DotsInDirectoryNamesDoNotMoveVolumes) {
  MakeDir("V1.0");
  const Bytes content = RandomBytes(2500, 3);
  WriteBytes(Path("V1.0/DATA.BIN"), content);
  ASSERT_EQ(DoSplit(Path("V1.0/DATA.BIN"), 1001), 3);
  EXPECT_EQ(ListDir(Path("V1.0")),
            (std::vector<std::string>{"DATA.BIN", "DATA.P00", "DATA.P01", "DATA.P02"}));
  EXPECT_EQ(ListDir(dir()), std::vector<std::string>{"V1.0"});
  std::remove(Path("V1.0/DATA.BIN").c_str());
  ASSERT_EQ(DoJoin(Path("V1.0/DATA.P00")), 1);
  EXPECT_EQ(ReadBytes(Path("V1.0/DATA.BIN")), content);
}

TEST_F(VolumesTest, LeftoversOfALongerSplitAreIgnored) {
  WriteBytes(Path("F.TXT"), RandomBytes(5000, 1));
  ASSERT_EQ(DoSplit(Path("F.TXT"), 1001), 6);
  const Bytes shorter = RandomBytes(1500, 2);
  WriteBytes(Path("F.TXT"), shorter);
  ASSERT_EQ(DoSplit(Path("F.TXT"), 1001), 2);
  ASSERT_TRUE(Exists(Path("F.P05")));

  std::remove(Path("F.TXT").c_str());
  ASSERT_EQ(DoJoin(Path("F.P00")), 1);
  EXPECT_EQ(ReadBytes(Path("F.TXT")), shorter);
  ASSERT_EQ(DoJoin(Path("F.TXT")), 1);
  EXPECT_EQ(ReadBytes(Path("F.TXT")), shorter);
}

// From volume 100 on the tag is "P" and three digits with no NUL, and the
// volume name has three (then four) digits.
TEST_F(VolumesTest, HundredsOfVolumesRoundTrip) {
  struct Case {
    std::uint32_t file_size;
    int volumes;
  } const cases[] = {
      {983 + 101 * 993, 102},    // P00 .. P101
      {983 + 1001 * 993, 1002},  // P00 .. P1001
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volumes);
    const Bytes content = RandomBytes(c.file_size, c.volumes);
    WriteBytes(Path("H.TXT"), content);
    ASSERT_EQ(DoSplit(Path("H.TXT"), 1001), c.volumes);
    EXPECT_EQ(ReadBytes(Path("H.P99")).size(), 1001u);
    const Bytes p99 = ReadBytes(Path("H.P99"));
    EXPECT_EQ(std::string(p99.begin(), p99.begin() + 4), std::string("P99\0", 4));
    const Bytes p100 = ReadBytes(Path("H.P100"));
    EXPECT_EQ(std::string(p100.begin(), p100.begin() + 4), "P100");
    const Bytes last = ReadBytes(Path("H.P" + std::to_string(c.volumes - 1)));
    EXPECT_EQ(std::string(last.begin(), last.begin() + 4),
              ("P" + std::to_string(c.volumes - 1)).substr(0, 4));
    EXPECT_FALSE(Exists(Path("H.P" + std::to_string(c.volumes))));

    std::remove(Path("H.TXT").c_str());
    ASSERT_EQ(DoJoin(Path("H.P00")), 1);
    EXPECT_EQ(ReadBytes(Path("H.TXT")), content);
    ASSERT_EQ(DoJoin(Path("H.TXT")), 1);
    EXPECT_EQ(ReadBytes(Path("H.TXT")), content);
  }

  // Swapped volumes above 99 are caught by their tags like any others.
  const Bytes before = ReadBytes(Path("H.TXT"));
  ASSERT_EQ(std::rename(Path("H.P100").c_str(), Path("swap").c_str()), 0);
  ASSERT_EQ(std::rename(Path("H.P101").c_str(), Path("H.P100").c_str()), 0);
  ASSERT_EQ(std::rename(Path("swap").c_str(), Path("H.P101").c_str()), 0);
  EXPECT_EQ(DoJoin(Path("H.TXT")), 0);
  EXPECT_EQ(ReadBytes(Path("H.TXT")), before);
}

// A name that Windows takes for a device is never created, by either side:
// Split refuses a file whose volumes would have such names (CON.P00 is the
// console there), and the join refuses to read them as volumes or to create
// one, whether a volume or the caller names it. Nothing is written.
TEST_F(VolumesTest, DeviceNamesAreNeitherSplitNorJoined) {
  const Bytes content = RandomBytes(2000, 11);
  WriteBytes(Path("CON.TXT"), content);
  WriteBytes(Path("Lpt0.dat"), content);
  const Snapshot before = TakeSnapshot(dir());
  EXPECT_EQ(DoSplit(Path("CON.TXT"), 1001), -1);
  EXPECT_EQ(DoSplitFile(Path("Lpt0.dat"), 1001, VolumePolicy::Keep), -1);
  EXPECT_EQ(TakeSnapshot(dir()), before);

  // A sound set, copied to names of a device: AUX.P00, AUX.P01, AUX.P02.
  WriteBytes(Path("SAFE.TXT"), content);
  ASSERT_EQ(DoSplit(Path("SAFE.TXT"), 1001), 3);
  std::remove(Path("SAFE.TXT").c_str());
  for (const char* v : {"P00", "P01", "P02"}) {
    const Bytes volume = ReadBytes(Path(std::string("SAFE.") + v));
    WriteBytes(Path(std::string("AUX.") + v), volume);
  }
  const Snapshot volumes = TakeSnapshot(dir());
  EXPECT_EQ(DoJoin(Path("AUX.P00")), 0);
  EXPECT_EQ(DoJoin(Path("AUX.TXT")), 0);
  EXPECT_EQ(TakeSnapshot(dir()), volumes);
  ASSERT_EQ(DoJoin(Path("SAFE.TXT")), 1);
  EXPECT_EQ(ReadBytes(Path("SAFE.TXT")), content);
}

// Two threads with two scratch buffers split and join different files in the
// same directory at once; their temporary files never collide.
TEST_F(VolumesTest, ConcurrentJoinsInOneDirectory) {
  auto worker = [this](const std::string& name, std::uint32_t seed, bool* ok) {
    std::vector<std::uint8_t> scratch(kCopyBlock);
    const Bytes content = RandomBytes(5000 + seed, seed);
    WriteBytes(Path(name + ".BIN"), content);
    *ok = Split(scratch.data(), Path(name + ".BIN").c_str(), 1001) == 6;
    for (int round = 0; round < 30 && *ok; ++round) {
      char buffer[260];
      std::snprintf(buffer, sizeof buffer, "%s", Path(name + ".P00").c_str());
      *ok = UnSplit(scratch.data(), buffer) == 1 && ReadBytes(Path(name + ".BIN")) == content;
    }
  };
  bool ok_a = false, ok_b = false;
  std::thread a(worker, "A", 1, &ok_a);
  std::thread b(worker, "B", 2, &ok_b);
  a.join();
  b.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
  EXPECT_EQ(ListDir(dir()).size(), 14u);  // two files and their six volumes each, nothing else
}

// 100 MB: a 1 MiB random block, each copy stamped with its index so that a
// misplaced block shows, written and compared in blocks (fast in debug builds).
Bytes BigBlock(std::uint32_t index) {
  static const Bytes base = RandomBytes(1 << 20, 100);
  Bytes b = base;
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(index >> (8 * i));
  return b;
}

TEST_F(VolumesTest, HundredMegabytesRoundTrip) {
  const std::uint32_t size = 100u * 1000 * 1000;
  auto for_each_block = [&](const std::function<void(const Bytes&, std::size_t)>& f) {
    for (std::uint32_t i = 0, done = 0; done < size; ++i) {
      std::size_t n = std::min<std::size_t>(size - done, 1 << 20);
      f(BigBlock(i), n);
      done += static_cast<std::uint32_t>(n);
    }
  };
  std::FILE* out = std::fopen(Path("BIG.BIN").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  for_each_block([&](const Bytes& b, std::size_t n) { std::fwrite(b.data(), 1, n, out); });
  std::fclose(out);

  ASSERT_EQ(DoSplit(Path("BIG.BIN"), 0), 70);  // 69 full default-size volumes and the rest
  std::remove(Path("BIG.BIN").c_str());
  ASSERT_EQ(DoJoin(Path("BIG.P00")), 1);

  std::FILE* in = std::fopen(Path("BIG.BIN").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  Bytes got(1 << 20);
  std::size_t mismatched = 0;
  for_each_block([&](const Bytes& b, std::size_t n) {
    if (std::fread(got.data(), 1, n, in) != n || std::memcmp(got.data(), b.data(), n) != 0)
      ++mismatched;
  });
  EXPECT_EQ(std::fgetc(in), EOF);
  std::fclose(in);
  EXPECT_EQ(mismatched, 0u);
}

}  // namespace
}  // namespace kestrun::volumes::testing
