// The tool on a disk that fills up part way through a run: every command
// fails with the system's "No space left on device" and a nonzero status, keeps whatever it completed,
// and gives back every byte of the rest. An append keeps its complete entries
// and nothing after them; a new archive, a rewrite (d, u), a split and a join
// leave nothing behind and the old files as they were; an extraction keeps the
// files it finished and no partial one.
//
// Each test mounts a small tmpfs in its own directory and fills it with a
// filler file until exactly the room the case wants is left. tmpfs counts
// whole pages, so the free space after a run is compared exactly with the
// free space before it less the pages of the outputs that should be there.
// The data is random, so it never compresses and its sizes are known. Without
// root, or where mounting is not allowed (a container without the
// capability), the tests are skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "cli/cli_runner.h"
#include "support/test_support.h"

// Last: <sys/mount.h> defines BLOCK_SIZE as a macro, which the codec's
// headers use as a name.
#include <sys/mount.h>

namespace kestrun::testing {
namespace {

constexpr std::uint64_t kPage = 4096;
constexpr const char* kFiller = "filler";

std::uint64_t Pages(std::uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

std::uint64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The bytes one stored entry of `size` bytes named `name` takes in an archive.
std::uint64_t EntryBytes(const std::string& name, std::uint64_t size) {
  return kEntryHeaderSize + name.size() + 1 + size;
}

// The number in "...; N of M files were added before it", or 0 when the
// message reports none.
int ReportedAdded(const std::string& err) {
  std::size_t at = err.find(" files were added before it");
  if (at == std::string::npos) return 0;
  std::size_t of = err.rfind(" of ", at);
  std::size_t start = err.rfind("; ", of);
  if (of == std::string::npos || start == std::string::npos) return -1;
  return std::atoi(err.substr(start + 2, of - start - 2).c_str());
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

class FullDiskTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    disk_ = Path("disk");
    ASSERT_EQ(::mkdir(disk_.c_str(), 0755), 0) << std::strerror(errno);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_) {
      // What was on the small disk goes with it: keep a copy for a failed test.
      if (HasFailure()) KeepCopy(disk_, Path("disk-kept"));
      if (::umount2(disk_.c_str(), 0) != 0) ::umount2(disk_.c_str(), MNT_DETACH);
      mounted_ = false;
    }
    TempDirTest::TearDown();
  }

  // Path of name on the small disk.
  std::string OnDisk(const std::string& name) const { return disk_ + "/" + name; }

  std::uint64_t FreeBytes() const {
    struct statvfs vfs;
    if (::statvfs(disk_.c_str(), &vfs) != 0) return 0;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }

  // Fills the disk until `room` bytes (rounded down to whole pages) are free.
  void LeaveRoom(std::uint64_t room) {
    room = room / kPage * kPage;
    const std::uint64_t free_now = FreeBytes();
    ASSERT_GE(free_now, room) << "the small disk is too small for the case";
    int fd = ::open(OnDisk(kFiller).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::uint64_t fill = free_now - room;
    int rc = fill == 0 ? 0 : ::posix_fallocate(fd, 0, static_cast<off_t>(fill));
    ::close(fd);
    ASSERT_EQ(rc, 0) << std::strerror(rc);
    ASSERT_EQ(FreeBytes(), room);
  }

  // Runs the tool with the small disk as its working directory.
  CliResult Run(const std::vector<std::string>& args) {
    CliOptions options;
    options.cwd = disk_;
    return RunCli(args, options);
  }

  // A random file outside the small disk; returns its path.
  std::string Input(const std::string& name, std::size_t size, std::uint32_t seed) {
    inputs_[name] = RandomBytes(size, seed);
    WriteBytes(Path(name), inputs_[name]);
    return Path(name);
  }

  // Runs `kestrun t` and extracts the archive away from the small disk:
  // the entries it really holds, each checked against the input of its name.
  std::vector<std::string> CheckedEntries(const std::string& archive) {
    CliResult t = RunCli({"t", "-q", archive});
    EXPECT_EQ(t.status, 0) << "kestrun t: " << t.err;
    const std::string out = Path("check");
    CliResult x = RunCli({"x", "-q", "-f", "-o", out, archive});
    EXPECT_EQ(x.status, 0) << "kestrun x: " << x.err;
    std::vector<std::string> names = ListDir(out);
    for (const std::string& n : names) {
      EXPECT_TRUE(ReadBytes(out + "/" + n) == inputs_[n]) << "entry " << n << " differs from its file";
      ::unlink((out + "/" + n).c_str());
    }
    return names;
  }

  // The names on the small disk, without the filler.
  std::vector<std::string> DiskNames(const std::string& sub = "") {
    std::vector<std::string> names;
    for (const std::string& n : ListDir(sub.empty() ? disk_ : OnDisk(sub))) {
      if (n != kFiller) names.push_back(n);
    }
    return names;
  }

  // The bytes and free space of everything on the disk, to compare after a
  // run that must change nothing.
  struct Snapshot {
    std::map<std::string, Bytes> files;
    std::uint64_t free = 0;
  };
  Snapshot Take() {
    Snapshot s;
    for (const std::string& n : DiskNames()) s.files[n] = ReadBytes(OnDisk(n));
    s.free = FreeBytes();
    return s;
  }
  void ExpectUnchanged(const Snapshot& before) {
    std::vector<std::string> want;
    for (const auto& f : before.files) want.push_back(f.first);
    EXPECT_EQ(Join(DiskNames()), Join(want)) << "a file was left behind or removed";
    for (const auto& f : before.files) {
      EXPECT_TRUE(ReadBytes(OnDisk(f.first)) == f.second) << f.first << " was changed";
    }
    EXPECT_EQ(FreeBytes(), before.free) << "the run did not give back all the space it took";
  }

  static void ExpectDiskFull(const CliResult& r) {
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(Has(r.err, "No space left on device")) << "stderr: " << r.err;
  }

 private:
  static void KeepCopy(const std::string& from, const std::string& to) {
    ::mkdir(to.c_str(), 0755);
    for (const std::string& n : ListDir(from)) {
      if (n == kFiller) continue;
      struct stat st;
      if (::lstat((from + "/" + n).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        KeepCopy(from + "/" + n, to + "/" + n);
      } else if (S_ISREG(st.st_mode)) {
        WriteBytes(to + "/" + n, ReadBytes(from + "/" + n));
      }
    }
  }

  std::string disk_;
  bool mounted_ = false;
  std::map<std::string, Bytes> inputs_;
};

// --- a: appending to an existing archive ---------------------------------

// The disk fills `into` bytes into the entry after the first `complete` new
// ones: in its data, its header or its name. The old entry's size is chosen
// so that this point is a page boundary, where tmpfs refuses the next byte.
struct AppendCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::size_t> sizes;  // of the files added, n0.bin, n1.bin, ...
  int complete;                    // how many of them fit
  std::uint64_t into;              // bytes of the next one that fit
};
void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

class FullDiskAppend : public FullDiskTest, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(FullDiskAppend, KeepsTheCompleteEntriesAndNothingAfterThem) {
  const AppendCase& c = GetParam();
  std::vector<std::string> names, paths;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    names.push_back("n" + std::to_string(i) + ".bin");
    paths.push_back(Input(names.back(), c.sizes[i], 100 + static_cast<std::uint32_t>(i)));
  }
  // The archive after k complete new entries, for an old entry of old_size.
  auto end_after = [&](std::uint64_t old_size, int k) {
    std::uint64_t end = kArchiveHeaderSize + EntryBytes("old.bin", old_size);
    for (int i = 0; i < k; ++i) end += EntryBytes(names[i], c.sizes[i]);
    return end;
  };
  const std::uint64_t base = 5000;
  const std::uint64_t limit = Pages(end_after(base, c.complete) + c.into);
  const std::uint64_t old_size = base + (limit - (end_after(base, c.complete) + c.into));
  ASSERT_EQ((end_after(old_size, c.complete) + c.into) % kPage, 0u);

  const std::string old_path = Input("old.bin", old_size, 7);
  CliResult made = Run({"a", "-q", "-s", "arc.kst", old_path});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::uint64_t old_end = FileSize(OnDisk("arc.kst"));
  ASSERT_EQ(old_end, end_after(old_size, 0));
  LeaveRoom(limit - Pages(old_end));
  const std::uint64_t free_before = FreeBytes();

  std::vector<std::string> args = {"a"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back("arc.kst");
  args.insert(args.end(), paths.begin(), paths.end());
  CliResult r = Run(args);
  ExpectDiskFull(r);
  EXPECT_EQ(ReportedAdded(r.err), c.complete) << "stderr: " << r.err;

  const std::uint64_t end = FileSize(OnDisk("arc.kst"));
  EXPECT_EQ(end, end_after(old_size, c.complete)) << "the archive is not cut back to its last complete entry";
  std::vector<std::string> want = {"old.bin"};
  want.insert(want.end(), names.begin(), names.begin() + c.complete);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Join(CheckedEntries(OnDisk("arc.kst"))), Join(want));
  EXPECT_EQ(Join(DiskNames()), "arc.kst") << "a temporary was left behind";
  EXPECT_EQ(FreeBytes(), free_before - (Pages(end) - Pages(old_end)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDiskAppend,
    ::testing::Values(
        AppendCase{"StoredNoneFits", {"-s"}, {20000, 30000, 40000}, 0, 5000},
        AppendCase{"StoredCutInData", {"-s"}, {20000, 30000, 40000}, 1, 10000},
        AppendCase{"StoredCutInHeader", {"-s"}, {20000, 30000, 40000}, 2, 20},
        AppendCase{"StoredCutInName", {"-s"}, {20000, 30000, 40000}, 1, kEntryHeaderSize + 3},
        AppendCase{"StoredCutRightAfterAnEntry", {"-s"}, {20000, 30000, 40000}, 1, 0},
        AppendCase{"CompressedOneJob", {"-j1"}, {20000, 30000, 40000}, 1, 10000},
        AppendCase{"CompressedManyJobs", {"-j4"}, {20000, 30000, 40000, 25000}, 2, 20},
        AppendCase{"CompressedNoneFits", {"-j4"}, {60000, 1000}, 0, 30000}),
    [](const ::testing::TestParamInfo<AppendCase>& info) { return std::string(info.param.name); });

// --- a: making a new archive ------------------------------------------------

struct CreateCase {
  const char* name;
  std::vector<std::string> options;
  bool old_archive;       // an archive is there already (and --new replaces it)
  std::uint64_t room;     // bytes free for the run
};
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class FullDiskCreate : public FullDiskTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(FullDiskCreate, LeavesNoArchiveAndNoTemporary) {
  const CreateCase& c = GetParam();
  const std::vector<std::string> paths = {Input("a.bin", 40000, 1), Input("b.bin", 50000, 2),
                                          Input("c.bin", 30000, 3)};
  if (c.old_archive) {
    CliResult made = Run({"a", "-q", "-s", "arc.kst", Input("old.bin", 9000, 4)});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  LeaveRoom(c.room);
  const Snapshot before = Take();

  std::vector<std::string> args = {"a"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back("arc.kst");
  args.insert(args.end(), paths.begin(), paths.end());
  CliResult r = Run(args);
  ExpectDiskFull(r);
  EXPECT_TRUE(Has(r.err, c.old_archive ? "the archive is unchanged" : "no archive was made")) << r.err;
  ExpectUnchanged(before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDiskCreate,
    ::testing::Values(CreateCase{"StoredNoRoomAtAll", {"-s"}, false, 0},
                      CreateCase{"StoredRoomForTwoFiles", {"-s"}, false, 100000},
                      CreateCase{"CompressedRoomForOneFile", {"-j1"}, false, 45000},
                      CreateCase{"CompressedManyJobs", {"-j4"}, false, 100000},
                      CreateCase{"NewOverAnOldArchive", {"-s", "--new"}, true, 60000}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.name); });

// --- x: extracting ------------------------------------------------------------

struct ExtractCase {
  const char* name;
  std::vector<std::string> options;
  bool old_b;              // out/b.bin is there already, with other contents
  std::uint64_t room;      // bytes free for the run
  std::vector<std::string> complete;  // the files that fit whole before the disk is full
};
void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.name; }

class FullDiskExtract : public FullDiskTest, public ::testing::WithParamInterface<ExtractCase> {};

// The archive, away from the small disk, holds a.bin (60,000 bytes), b.bin
// (80,000) and c.bin (30,000) in that order. Where the room left after the
// file that did not fit still holds c.bin, the tool may go on and write it:
// every file there must then be whole, and the space it takes is its own.
TEST_P(FullDiskExtract, KeepsTheFilesItFinishedAndNoPartOfTheOthers) {
  const ExtractCase& c = GetParam();
  const std::map<std::string, Bytes> files = {
      {"a.bin", RandomBytes(60000, 11)}, {"b.bin", RandomBytes(80000, 12)}, {"c.bin", RandomBytes(30000, 13)}};
  std::vector<std::string> paths;
  for (const auto& f : files) {
    WriteBytes(Path(f.first), f.second);
    paths.push_back(Path(f.first));
  }
  CliResult made = RunCli({"a", "-q", "-s", Path("arc.kst"), paths[0], paths[1], paths[2]});
  ASSERT_EQ(made.status, 0) << made.err;
  const Bytes old_b = RandomBytes(7000, 14);
  if (c.old_b) {
    ASSERT_EQ(::mkdir(OnDisk("out").c_str(), 0755), 0);
    WriteBytes(OnDisk("out/b.bin"), old_b);
  }
  LeaveRoom(c.room);
  const std::uint64_t free_before = FreeBytes();

  std::vector<std::string> args = {"x"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"-o", "out", Path("arc.kst")});
  CliResult r = Run(args);
  ExpectDiskFull(r);

  const std::vector<std::string> there = DiskNames("out");
  for (const std::string& n : c.complete) {
    EXPECT_TRUE(std::find(there.begin(), there.end(), n) != there.end()) << n << " was not kept";
  }
  std::uint64_t taken = 0;
  for (const std::string& n : there) {
    if (c.old_b && n == "b.bin") continue;
    if (files.count(n) == 0) {
      ADD_FAILURE() << "out/" << n << " left behind";
      continue;
    }
    EXPECT_TRUE(ReadBytes(OnDisk("out/" + n)) == files.at(n))
        << "out/" << n << " is a partial file (" << FileSize(OnDisk("out/" + n)) << " bytes)";
    taken += Pages(FileSize(OnDisk("out/" + n)));
  }
  if (c.old_b) {
    EXPECT_TRUE(ReadBytes(OnDisk("out/b.bin")) == old_b) << "the old b.bin was lost";
  }
  EXPECT_EQ(FreeBytes(), free_before - taken) << "files there: " << Join(there);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDiskExtract,
    ::testing::Values(
        ExtractCase{"NoRoomAtAll", {}, false, 0, {}},
        ExtractCase{"NoFileFits", {}, false, 28000, {}},
        ExtractCase{"RoomForTheLastButNotTheFirst", {}, false, 56000, {}},
        ExtractCase{"RoomForTheFirstFileAndPartOfTheSecond", {}, false, 90000, {"a.bin"}},
        ExtractCase{"RoomForTheFirstAndTheLast", {}, false, 100000, {"a.bin"}},
        ExtractCase{"RoomForAllButTheLast", {}, false, 150000, {"a.bin", "b.bin"}},
        ExtractCase{"ReplacingAnOldFileThatCannotBeWritten", {"-f"}, true, 90000, {"a.bin"}}),
    [](const ::testing::TestParamInfo<ExtractCase>& info) { return std::string(info.param.name); });

// --- d and u: rewriting an archive -------------------------------------------

struct RewriteCase {
  const char* name;
  std::vector<std::string> args;  // after the command word; "arc.kst" is on the disk
  std::uint64_t room;             // bytes free for the run
};
void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class FullDiskRewrite : public FullDiskTest, public ::testing::WithParamInterface<RewriteCase> {};

// The archive on the small disk holds a.bin (60,000 bytes), b.bin (50,000)
// and c.bin (30,000); newer copies of a.bin and a new d.bin wait in src/.
TEST_P(FullDiskRewrite, LeavesTheArchiveAsItWas) {
  const RewriteCase& c = GetParam();
  CliResult made = Run({"a", "-q", "-s", "arc.kst", Input("a.bin", 60000, 21), Input("b.bin", 50000, 22),
                        Input("c.bin", 30000, 23)});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(::mkdir(Path("src").c_str(), 0755), 0);
  WriteBytes(Path("src/a.bin"), RandomBytes(60000, 24));
  WriteBytes(Path("src/d.bin"), RandomBytes(20000, 25));
  LeaveRoom(c.room);
  const Snapshot before = Take();

  std::vector<std::string> args = c.args;
  for (std::string& a : args) {
    if (a.compare(0, 4, "src/") == 0) a = Path(a);
  }
  CliResult r = Run(args);
  ExpectDiskFull(r);
  ExpectUnchanged(before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDiskRewrite,
    ::testing::Values(RewriteCase{"DeleteTheFirstEntry", {"d", "arc.kst", "a.bin"}, 40000},
                      RewriteCase{"DeleteTheLastEntry", {"d", "arc.kst", "c.bin"}, 100000},
                      RewriteCase{"DeleteEverythingWithoutRoom", {"d", "arc.kst", "*.bin"}, 0},
                      RewriteCase{"UpdateAnEntry", {"u", "--all", "arc.kst", "src/a.bin"}, 120000},
                      RewriteCase{"UpdateAnEntryAndAddOne", {"u", "--all", "-j4", "arc.kst", "src/a.bin", "src/d.bin"},
                                  150000},
                      RewriteCase{"UpdateByWildcard", {"u", "--all", "arc.kst", "src/*.bin"}, 100000},
                      RewriteCase{"UpdateWithoutRoom", {"u", "--all", "arc.kst", "src/d.bin"}, 0}),
    [](const ::testing::TestParamInfo<RewriteCase>& info) { return std::string(info.param.name); });

// --- split and join -----------------------------------------------------------

struct VolumeCase {
  const char* name;
  bool join;                      // join the volumes of s.dat, else split s.dat
  std::vector<std::string> args;  // after the command word
  bool old_target;                // s.dat is there (for a join, with other contents)
  std::uint64_t room;             // bytes free for the run
};
void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

class FullDiskVolumes : public FullDiskTest, public ::testing::WithParamInterface<VolumeCase> {};

// s.dat is 150,000 bytes, cut into volumes of 40,000.
TEST_P(FullDiskVolumes, LeavesNoVolumeOrFileBehind) {
  const VolumeCase& c = GetParam();
  WriteBytes(OnDisk("s.dat"), RandomBytes(150000, 31));
  if (c.join) {
    CliResult split = Run({"split", "s.dat", "40000"});
    ASSERT_EQ(split.status, 0) << split.err;
    ASSERT_EQ(Join(DiskNames()), "s.P00 s.P01 s.P02 s.P03 s.dat");
    if (c.old_target) {
      WriteBytes(OnDisk("s.dat"), RandomBytes(5000, 32));
    } else {
      ASSERT_EQ(::unlink(OnDisk("s.dat").c_str()), 0);
    }
  }
  LeaveRoom(c.room);
  const Snapshot before = Take();

  std::vector<std::string> args = {c.join ? "join" : "split"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  CliResult r = Run(args);
  ExpectDiskFull(r);
  EXPECT_TRUE(Has(r.err, c.join ? "join failed" : "split failed")) << r.err;
  ExpectUnchanged(before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDiskVolumes,
    ::testing::Values(VolumeCase{"SplitWithoutRoom", false, {"s.dat", "40000"}, true, 0},
                      VolumeCase{"SplitRoomForTwoVolumes", false, {"s.dat", "40000"}, true, 90000},
                      VolumeCase{"SplitRoomForAllButTheLast", false, {"s.dat", "40000"}, true, 125000},
                      VolumeCase{"JoinFromTheFirstVolume", true, {"s.P00"}, false, 100000},
                      VolumeCase{"JoinNamingTheFile", true, {"s.dat"}, false, 140000},
                      VolumeCase{"JoinWithoutRoom", true, {"s.P00"}, false, 0},
                      VolumeCase{"JoinOverAnOldFile", true, {"-f", "s.P00"}, true, 120000}),
    [](const ::testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrun::testing
