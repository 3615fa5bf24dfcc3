// Joins of damaged, mixed up and crafted volumes: each fails with 0, writes
// nothing outside its directory and leaves every file that was there as it was.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/fault.h"
#include "volumes_fixture.h"

namespace kestrun::volumes::testing {
namespace {

namespace fault = kestrun::platform::fault;
using kestrun::testing::Exists;
using kestrun::testing::PutLe32;
using kestrun::testing::RandomBytes;
using kestrun::testing::ReadBytes;
using kestrun::testing::WriteBytes;
using kestrun::testing::WriteText;

const Bytes kUserFile = {'u', 's', 'e', 'r', ' ', 'd', 'a', 't', 'a'};

// ---------------------------------------------------------------------------
// A good set of three volumes F.P00 .. F.P02 of F.TXT, damaged one way per case,
// with a file of the user's at F.TXT that must survive.

// What the join names as the cause: the volume, and for Short and Long its
// length and the length it should have (F.P00 1001, F.P01 1001, F.P02 532).
struct Accused {
  VolumeProblem problem;
  const char* volume;
  std::uint64_t size = 0;
  std::uint64_t expected = 0;
  std::uint32_t header_volume = 0;  // Misplaced
};

struct DamageCase {
  const char* label;
  std::function<void(const std::string& dir)> damage;
  const char* join;  // the path given to UnSplit, in the directory
  Accused accused;
};

void Move(const std::string& dir, const char* from, const char* to) {
  ASSERT_EQ(std::rename((dir + "/" + from).c_str(), (dir + "/" + to).c_str()), 0);
}

void Cut(const std::string& path, std::size_t size) {
  Bytes b = ReadBytes(path);
  b.resize(size);
  WriteBytes(path, b);
}

void PatchTotal(const std::string& path, std::uint32_t total) {
  Bytes b = ReadBytes(path);
  PutLe32(b, 4, total);
  WriteBytes(path, b);
}

class DamagedSetTest : public VolumesTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedSetTest, FailsAndKeepsEverything) {
  WriteBytes(Path("F.TXT"), RandomBytes(2500, 1));
  ASSERT_EQ(DoSplit(Path("F.TXT"), 1001), 3);
  WriteBytes(Path("F.TXT"), kUserFile);
  GetParam().damage(dir());
  const Snapshot before = TakeSnapshot(dir());

  std::string after;
  EXPECT_EQ(DoJoin(Path(GetParam().join), &after), 0);
  EXPECT_EQ(after, Path(GetParam().join));  // the caller's string is left alone
  EXPECT_EQ(TakeSnapshot(dir()), before);
}

// The failure names the volume at fault, and why, so that a message can say
// which file to look at; a volume found missing is NotFound, one that is
// there but wrong is Damaged.
TEST_P(DamagedSetTest, NamesTheVolumeAtFault) {
  WriteBytes(Path("F.TXT"), RandomBytes(2500, 1));
  ASSERT_EQ(DoSplit(Path("F.TXT"), 1001), 3);
  WriteBytes(Path("F.TXT"), kUserFile);
  GetParam().damage(dir());

  char path[kMaxVolumePath];
  std::snprintf(path, sizeof path, "%s", Path(GetParam().join).c_str());
  ErrorInfo error{};
  VolumeFault got{};
  got.problem = VolumeProblem::Long;  // overwritten by every call
  ASSERT_EQ(JoinVolumes(scratch_.data(), path, VolumePolicy::Replace, nullptr, nullptr, &error, &got), 0);
  const Accused& want = GetParam().accused;
  EXPECT_EQ(static_cast<int>(got.problem), static_cast<int>(want.problem));
  EXPECT_EQ(std::string(got.path), Path(want.volume));
  EXPECT_EQ(got.volume, static_cast<std::uint32_t>(want.volume[4] - '0'));
  if (want.problem == VolumeProblem::Short || want.problem == VolumeProblem::Long) {
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.expected, want.expected);
  }
  if (want.problem == VolumeProblem::Misplaced) {
    EXPECT_EQ(got.header_volume, want.header_volume);
  }
  EXPECT_EQ(error.failure, want.problem == VolumeProblem::Missing ? Failure::NotFound : Failure::Damaged);

  // A good set names nothing.
  std::remove(Path("F.TXT").c_str());
  for (const char* v : {"F.P00", "F.P01", "F.P02"}) std::remove(Path(v).c_str());
  WriteBytes(Path("F.TXT"), RandomBytes(2500, 1));
  ASSERT_EQ(DoSplit(Path("F.TXT"), 1001), 3);
  std::snprintf(path, sizeof path, "%s", Path("F.P00").c_str());
  ASSERT_EQ(JoinVolumes(scratch_.data(), path, VolumePolicy::Replace, nullptr, nullptr, &error, &got), 1);
  EXPECT_EQ(static_cast<int>(got.problem), static_cast<int>(VolumeProblem::None));
}

using P = VolumeProblem;

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedSetTest,
    ::testing::Values(
        DamageCase{"MissingFirst",
                   [](const std::string& d) { std::remove((d + "/F.P00").c_str()); }, "F.TXT",
                   {P::Missing, "F.P00"}},
        DamageCase{"MissingMiddleFirstMode",
                   [](const std::string& d) { std::remove((d + "/F.P01").c_str()); }, "F.P00",
                   {P::Missing, "F.P01"}},
        DamageCase{"MissingMiddleOutputMode",
                   [](const std::string& d) { std::remove((d + "/F.P01").c_str()); }, "F.TXT",
                   {P::Missing, "F.P01"}},
        DamageCase{"MissingLast", [](const std::string& d) { std::remove((d + "/F.P02").c_str()); },
                   "F.P00", {P::Missing, "F.P02"}},
        DamageCase{"Renumbered",
                   [](const std::string& d) {
                     Move(d, "F.P01", "swap");
                     Move(d, "F.P02", "F.P01");
                     Move(d, "swap", "F.P02");
                   },
                   "F.P00", {P::Misplaced, "F.P01", 0, 0, 2}},
        DamageCase{"RenumberedOutputMode",
                   [](const std::string& d) {
                     std::remove((d + "/F.P01").c_str());
                     Move(d, "F.P02", "F.P01");
                   },
                   "F.TXT", {P::Misplaced, "F.P01", 0, 0, 2}},
        // A volume of another split of a file of the same name.
        DamageCase{"VolumeOfAnotherSplit",
                   [](const std::string& d) { PatchTotal(d + "/F.P01", 2600); }, "F.P00",
                   {P::Foreign, "F.P01"}},
        DamageCase{"FirstOfAnotherSplit",
                   [](const std::string& d) { PatchTotal(d + "/F.P00", 2600); }, "F.TXT",
                   {P::Foreign, "F.P01"}},
        // Volumes renamed to another stem: the later ones are looked for under
        // the stored name's stem, F.P01, which is no longer there.
        DamageCase{"RenamedStem",
                   [](const std::string& d) {
                     Move(d, "F.P00", "B.P00");
                     Move(d, "F.P01", "B.P01");
                     Move(d, "F.P02", "B.P02");
                   },
                   "B.P00", {P::Missing, "F.P01"}},
        // A volume shorter than the first while bytes remain was cut short:
        // named as such, also when the join goes on to miss a later one.
        DamageCase{"TruncatedMiddle", [](const std::string& d) { Cut(d + "/F.P01", 500); },
                   "F.P00", {P::Short, "F.P01", 500, 1001}},
        DamageCase{"TruncatedLast", [](const std::string& d) { Cut(d + "/F.P02", 100); },
                   "F.P00", {P::Short, "F.P02", 100, 532}},
        // A later volume longer than the first: the first was cut.
        DamageCase{"TruncatedFirst", [](const std::string& d) { Cut(d + "/F.P00", 500); },
                   "F.TXT", {P::Short, "F.P00", 500, 1001}},
        DamageCase{"MiddleHeaderCut", [](const std::string& d) { Cut(d + "/F.P01", 6); }, "F.TXT",
                   {P::Short, "F.P01", 6, 1001}},
        // A first volume whose name record is out of range, or another
        // volume's header at its name, is named too.
        DamageCase{"FirstNameLengthOutOfRange",
                   [](const std::string& d) {
                     Bytes b = ReadBytes(d + "/F.P00");
                     PutLe32(b, 8, 261);
                     WriteBytes(d + "/F.P00", b);
                   },
                   "F.TXT", {P::NotVolume, "F.P00"}},
        DamageCase{"SecondAtTheFirstsName",
                   [](const std::string& d) {
                     std::remove((d + "/F.P00").c_str());
                     Move(d, "F.P01", "F.P00");
                   },
                   "F.P00", {P::Misplaced, "F.P00", 0, 0, 1}},
        DamageCase{"NotAVolume", [](const std::string& d) { WriteText(d + "/F.P01", "some text"); },
                   "F.P00", {P::NotVolume, "F.P01"}},
        // More data than total_size: fails at once, never writes past it.
        DamageCase{"ExtraDataInLast",
                   [](const std::string& d) {
                     Bytes b = ReadBytes(d + "/F.P02");
                     b.push_back(0);
                     WriteBytes(d + "/F.P02", b);
                   },
                   "F.P00", {P::Long, "F.P02", 533, 532}},
        DamageCase{"TotalBelowData",
                   [](const std::string& d) {
                     for (const char* v : {"/F.P00", "/F.P01", "/F.P02"}) PatchTotal(d + v, 2000);
                   },
                   "F.TXT", {P::Long, "F.P02", 532, 32}},
        DamageCase{"FirstHoldsMoreThanTotal",
                   [](const std::string& d) {
                     for (const char* v : {"/F.P00", "/F.P01", "/F.P02"}) PatchTotal(d + v, 500);
                   },
                   "F.TXT", {P::Long, "F.P00", 1001, 518}}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Crafted first volumes, sub/X.P00, joined in both modes. A sentinel outside
// the volume's directory and a file of the user's at the output must survive.

Bytes Name(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

Bytes Crafted(const std::string& name, const Bytes& data = {'h', 'e', 'l', 'l', 'o'}) {
  Bytes n = Name(name);
  return FirstVolumeImage(static_cast<std::uint32_t>(data.size()),
                          static_cast<std::uint32_t>(n.size()), n, data);
}

Bytes CraftedRaw(std::uint32_t name_length, const Bytes& name_bytes) {
  return FirstVolumeImage(5, name_length, name_bytes, {'h', 'e', 'l', 'l', 'o'});
}

Bytes Head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

Bytes WithTag(Bytes b, const char tag[4]) {
  std::copy(tag, tag + 4, b.begin());
  return b;
}

struct CraftedCase {
  const char* label;
  Bytes volume;
  bool first_mode_ok;   // joins X.P00 into sub/<stored name>
  bool output_mode_ok;  // joins sub/X.DAT, where the stored name is not used
};

class CraftedFirstVolumeTest : public VolumesTest,
                               public ::testing::WithParamInterface<CraftedCase> {
 protected:
  void SetUp() override {
    VolumesTest::SetUp();
    MakeDir("sub");
    WriteText(Path("evil"), "outside");
    WriteText(Path("sub/evil"), "inside");
    WriteBytes(Path("sub/X.DAT"), kUserFile);
    WriteBytes(Path("sub/X.P00"), GetParam().volume);
  }
};

TEST_P(CraftedFirstVolumeTest, FirstVolumeMode) {
  const Snapshot before = TakeSnapshot(dir());
  std::string after;
  const std::int32_t result = DoJoin(Path("sub/X.P00"), &after);
  if (GetParam().first_mode_ok) {
    EXPECT_EQ(result, 1);
    return;
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(after, Path("sub/X.P00"));
  EXPECT_EQ(TakeSnapshot(dir()), before);
}

TEST_P(CraftedFirstVolumeTest, OutputMode) {
  const Snapshot before = TakeSnapshot(dir());
  const std::int32_t result = DoJoin(Path("sub/X.DAT"));
  if (GetParam().output_mode_ok) {
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ReadBytes(Path("sub/X.DAT")), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    return;
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(TakeSnapshot(dir()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Names, CraftedFirstVolumeTest,
    ::testing::Values(
        CraftedCase{"PlainName", Crafted("GOOD.TXT"), true, true},
        CraftedCase{"ParentSlash", Crafted("../evil"), false, true},
        CraftedCase{"ParentBackslash", Crafted("..\\evil"), false, true},
        CraftedCase{"Absolute", Crafted("/etc/x"), false, true},
        CraftedCase{"SubDirectory", Crafted("a/b"), false, true},
        CraftedCase{"WindowsSubDirectory", Crafted("a\\b"), false, true},
        CraftedCase{"Dot", Crafted("."), false, true},
        CraftedCase{"DotDot", Crafted(".."), false, true},
        CraftedCase{"ThreeDots", Crafted("..."), false, true},
        CraftedCase{"TrailingDot", Crafted("evil."), false, true},
        CraftedCase{"TrailingSpace", Crafted("evil "), false, true},
        CraftedCase{"Drive", Crafted("C:evil"), false, true},
        CraftedCase{"Stream", Crafted("x.txt:ads"), false, true},
        CraftedCase{"ControlByte", Crafted("a\nb"), false, true},
        CraftedCase{"Con", Crafted("CON"), false, true},
        CraftedCase{"ConWithExtension", Crafted("con.txt"), false, true},
        CraftedCase{"Nul", Crafted("Nul"), false, true},
        CraftedCase{"Aux", Crafted("AUX.DOC"), false, true},
        CraftedCase{"Prn", Crafted("prn"), false, true},
        CraftedCase{"Lpt1", Crafted("LPT1"), false, true},
        CraftedCase{"Com9WithSpaces", Crafted("COM9  .log"), false, true},
        CraftedCase{"ConOut", Crafted("CONOUT$"), false, true},
        CraftedCase{"NearDeviceIsPlain", Crafted("CONSOLE.TXT"), true, true},
        CraftedCase{"Com10IsPlain", Crafted("COM10"), true, true},
        CraftedCase{"NameOfTheVolumeItself", Crafted("X.P00"), false, true},
        CraftedCase{"EmptyName", Crafted(""), false, true},
        CraftedCase{"NulInsideName", CraftedRaw(6, Bytes{'a', 'b', 0, 'c', 'd', 0}), false, false},
        CraftedCase{"NoNulAtEnd", CraftedRaw(4, Bytes{'a', 'b', 'c', 'd'}), false, false},
        CraftedCase{"NameLength0", CraftedRaw(0, {}), false, false},
        CraftedCase{"NameLength261", CraftedRaw(261, Name(std::string(260, 'a'))), false, false},
        CraftedCase{"NameLength260", CraftedRaw(260, Name(std::string(259, 'a'))), false, true},
        CraftedCase{"NameLengthMax", CraftedRaw(0xFFFFFFFFu, Name("GOOD.TXT")), false, false},
        CraftedCase{"NameLongerThanVolume", CraftedRaw(11, Name("ABC")), false, false},
        CraftedCase{"CutInTag", Head(Crafted("GOOD.TXT"), 2), false, false},
        CraftedCase{"CutInTotal", Head(Crafted("GOOD.TXT"), 6), false, false},
        CraftedCase{"CutInNameLength", Head(Crafted("GOOD.TXT"), 10), false, false},
        CraftedCase{"CutInName", Head(Crafted("GOOD.TXT"), 15), false, false},
        CraftedCase{"CutInData", Head(Crafted("GOOD.TXT"), 23), false, false},
        CraftedCase{"EmptyVolume", Bytes{}, false, false},
        CraftedCase{"TagOfVolume1", WithTag(Crafted("GOOD.TXT"), "P01"), false, false},
        CraftedCase{"LowerCaseTag", WithTag(Crafted("GOOD.TXT"), "p00"), false, false},
        CraftedCase{"TagWithoutNul", WithTag(Crafted("GOOD.TXT"), "P00X"), false, false},
        CraftedCase{"MoreDataThanTotal",
                    FirstVolumeImage(4, 9, Name("GOOD.TXT"), {'h', 'e', 'l', 'l', 'o'}), false,
                    false}),
    [](const ::testing::TestParamInfo<CraftedCase>& info) {
      return std::string(info.param.label);
    });

// Data beyond total_size ends the join before the block that would pass it is
// written, and the next volume is never opened (counted through the seam).
TEST_F(VolumesTest, DataBeyondTotalIsNeverWritten) {
  struct Case {
    std::uint32_t total_size;
    std::size_t data;
    std::uint64_t writes;  // blocks written before the failure
  } const cases[] = {
      {5, 100000, 0}, {140000, 270000, 1},  // the first 128 KiB block fits, the second would not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total_size);
    WriteBytes(Path("X.P00"),
               FirstVolumeImage(c.total_size, 9, Name("GOOD.TXT"), RandomBytes(c.data, 1)));
    WriteBytes(Path("GOOD.P01"), VolumeImage("P01", c.total_size, RandomBytes(c.data, 2)));
    const Snapshot before = TakeSnapshot(dir());
    fault::Arm(fault::kWrite, 0);
    const std::int32_t result = DoJoin(Path("X.P00"));
    const std::uint64_t writes = fault::Calls();
    fault::Arm(fault::kOpen, 0);
    DoJoin(Path("X.P00"));
    const std::uint64_t opens = fault::Calls();
    fault::Disarm();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(opens, 3u);  // the directory, the first volume and the temporary file
    EXPECT_EQ(TakeSnapshot(dir()), before);
  }
}

// A rebuilt name that is one of the volumes still to be read would be
// replaced by the join: refused before anything is written.
TEST_F(VolumesTest, RebuiltNameOfALaterVolumeIsRefused) {
  const Bytes n = Name("F.P01");
  WriteBytes(Path("F.P00"),
             FirstVolumeImage(6, static_cast<std::uint32_t>(n.size()), n, {'a', 'b', 'c'}));
  WriteBytes(Path("F.P01"), VolumeImage("P01", 6, {'d', 'e', 'f'}));
  const Snapshot before = TakeSnapshot(dir());
  EXPECT_EQ(DoJoin(Path("F.P00")), 0);
  EXPECT_EQ(TakeSnapshot(dir()), before);
}

// The longest rebuilt path is 259 characters; one more fails, and the caller's
// 260-byte buffer is never written past (the fixture checks guard bytes).
TEST_F(VolumesTest, RebuiltPathLengthLimit) {
  // A deep directory, as deep as the test directory's path (which depends on
  // where the tree is checked out) leaves room for with a name of 30.
  const std::size_t room = 259 > Path("/").size() + 30 ? 259 - Path("/").size() - 30 : 1;
  const std::string sub(std::min<std::size_t>(150, room), 'd');
  MakeDir(sub);
  const std::string prefix = Path(sub) + "/";
  ASSERT_LT(prefix.size() + 8, 259u);
  const std::size_t fits = 259 - prefix.size();
  for (std::size_t name_size : {fits, fits + 1}) {
    SCOPED_TRACE(name_size);
    const std::string name = std::string(name_size - 4, 'n') + ".TXT";
    WriteBytes(prefix + "X.P00", Crafted(name));
    std::string after;
    const std::int32_t result = DoJoin(prefix + "X.P00", &after);
    if (name_size == fits) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(after, prefix + name);
      EXPECT_EQ(after.size(), 259u);
      EXPECT_EQ(ReadBytes(prefix + name), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(after, prefix + "X.P00");
    }
  }
}

// A link at the rebuilt name is replaced; the file it points to is not written.
TEST_F(VolumesTest, LinkAtRebuiltNameIsReplacedNotFollowed) {
  MakeDir("sub");
  WriteBytes(Path("outside.txt"), kUserFile);
  ASSERT_EQ(symlink(Path("outside.txt").c_str(), Path("sub/LINK.TXT").c_str()), 0);
  WriteBytes(Path("sub/X.P00"), Crafted("LINK.TXT"));
  ASSERT_EQ(DoJoin(Path("sub/X.P00")), 1);
  EXPECT_EQ(ReadBytes(Path("outside.txt")), kUserFile);
  const Snapshot s = TakeSnapshot(Path("sub"));
  EXPECT_EQ(s.at("LINK.TXT"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

// ---------------------------------------------------------------------------
// Output mode on a path that names a volume would rebuild over a volume before
// reading it.

TEST_F(VolumesTest, OutputModeRefusesVolumeNames) {
  const Bytes content = RandomBytes(2500, 9);
  WriteBytes(Path("F.TXT"), content);
  ASSERT_EQ(DoSplit(Path("F.TXT"), 1001), 3);
  for (const char* path : {"F.P01", "F.P02", "f.p02", "F.p99", "F.P100", "F.P1000"}) {
    SCOPED_TRACE(path);
    const Snapshot before = TakeSnapshot(dir());
    EXPECT_EQ(DoJoin(Path(path)), 0);
    EXPECT_EQ(TakeSnapshot(dir()), before);
  }
  // Extensions that are no volume's name are ordinary outputs.
  for (const char* path : {"F.P1", "F.PX1", "F.P0A"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(DoJoin(Path(path)), 1);
    EXPECT_EQ(ReadBytes(Path(path)), content);
  }
}

TEST_F(VolumesTest, OutputThatIsADirectoryFailsCleanly) {
  WriteBytes(Path("F.TXT"), RandomBytes(2500, 4));
  ASSERT_EQ(DoSplit(Path("F.TXT"), 1001), 3);
  std::remove(Path("F.TXT").c_str());
  MakeDir("F.TXT");
  WriteText(Path("F.TXT/inside"), "kept");
  const Snapshot before = TakeSnapshot(dir());
  EXPECT_EQ(DoJoin(Path("F.TXT")), 0);
  EXPECT_EQ(TakeSnapshot(dir()), before);
}

}  // namespace
}  // namespace kestrun::volumes::testing
