// Reading and writing: positions, sizes, local MS-DOS time stamps, attribute
// bits, deleting and replacing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::Bytes;
using kestrun::testing::ReadBytes;
using kestrun::testing::SetMtime;
using kestrun::testing::TempDirTest;
using kestrun::testing::WriteBytes;
using kestrun::testing::WriteText;

// Opens a file for the length of a scope. A failed open leaves kInvalidHandle in h, which the test
// checks itself. Where a test needs the file closed before it looks at it by path, it puts the
// object in a block of its own.
struct Open {
  Handle h;
  Open(const std::string& path, OpenMode mode) : h(OpenFile(path.c_str(), mode)) {}
  ~Open() {
    if (h != kInvalidHandle) Close(h);
  }
};

class ReadWrite : public TempDirTest {};

// A read at the end of the file succeeds with fewer bytes, and past it with none; 300 bytes come
// as 256, 44 and 0. Callers tell the end by the count and not by a failure.
TEST_F(ReadWrite, ShortReadAtEndAndZeroAfterIt) {
  const std::string path = Path("data");
  WriteBytes(path, kestrun::testing::RandomBytes(300, 7));
  Open f(path, OpenMode::Read);
  ASSERT_NE(f.h, kInvalidHandle);
  char buf[512];
  std::uint32_t got = 99;
  ASSERT_TRUE(ReadFile(f.h, buf, 256, &got));
  EXPECT_EQ(got, 256u);
  ASSERT_TRUE(ReadFile(f.h, buf, 256, &got));
  EXPECT_EQ(got, 44u);
  ASSERT_TRUE(ReadFile(f.h, buf, 256, &got));
  EXPECT_EQ(got, 0u);
  // Starts at 99 so that the 0 checked below must come from the refused write.
  std::uint32_t put = 99;
  EXPECT_FALSE(WriteFile(f.h, buf, 1, &put)) << "a Read handle wrote";
  EXPECT_EQ(put, 0u);
}

TEST_F(ReadWrite, SeekStaysWithinSigned32Bits) {
  const std::string path = Path("s");
  WriteBytes(path, Bytes(100, 1));
  Open f(path, OpenMode::Update);
  ASSERT_NE(f.h, kInvalidHandle);
  struct Case {
    std::int64_t distance;
    Origin origin;
    std::int64_t expected;  // -1: refused, position unchanged
  };
  // Each case starts from position 7 in a 100-byte file.
  const Case cases[] = {
      {10, Origin::Begin, 10},
      {0, Origin::Current, 7},
      {5, Origin::Current, 12},
      {-7, Origin::Current, 0},
      {-8, Origin::Current, -1},
      {-1, Origin::Begin, -1},
      {0, Origin::End, 100},
      {50, Origin::End, 150},
      {-100, Origin::End, 0},
      {-101, Origin::End, -1},
      {0x7FFFFFFF, Origin::Begin, 0x7FFFFFFF},
      {0x80000000LL, Origin::Begin, -1},
      {0x7FFFFFFF - 100, Origin::End, 0x7FFFFFFF},
      {0x7FFFFFFF - 99, Origin::End, -1},
      {INT64_MAX, Origin::End, -1},
      {INT64_MIN, Origin::End, -1},
      {INT64_MIN, Origin::Current, -1},
  };
  // The limit applies to the resulting position, not to the distance: from the end at 100, a
  // distance of 0x7FFFFFFF - 100 lands exactly on 0x7FFFFFFF, and one more is refused. The INT64
  // rows would overflow if the distance were simply added to the base and checked afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.distance) + " origin " + std::to_string(static_cast<int>(c.origin)));
    // Puts the position back to 7, since an accepted seek of the row before has moved it.
    ASSERT_EQ(Seek(f.h, 7, Origin::Begin), 7);
    EXPECT_EQ(Seek(f.h, c.distance, c.origin), c.expected);
    if (c.expected < 0) {
      // Read before any other platform call, which might set an error of its own.
      EXPECT_EQ(LastError(), Error::Invalid);
      EXPECT_EQ(Seek(f.h, 0, Origin::Current), 7) << "a refused seek moved the position";
    }
  }
  // Seeking past the end and writing leaves a zero-filled gap, as on Windows.
  ASSERT_EQ(Seek(f.h, 120, Origin::Begin), 120);
  std::uint32_t put = 0;
  ASSERT_TRUE(WriteFile(f.h, "z", 1, &put));
  std::uint64_t size = 0;
  ASSERT_TRUE(GetFileSize(f.h, &size));
  // The byte lands at offset 120, so the size is 121. The far seeks of the table left no trace in
  // it: a seek alone does not make the file longer.
  EXPECT_EQ(size, 121u);
}

// Truncate takes no length: it cuts at the current position and leaves the position there. The
// write after it therefore lands at 480 and 481, which makes 482 bytes, with the old content
// intact up to 479.
TEST_F(ReadWrite, TruncateCutsAtThePosition) {
  const std::string path = Path("t");
  WriteBytes(path, Bytes(1000, 9));
  {
    // The block closes the file before ReadBytes opens it by path.
    Open f(path, OpenMode::Update);
    ASSERT_NE(f.h, kInvalidHandle);
    ASSERT_EQ(Seek(f.h, 480, Origin::Begin), 480);
    ASSERT_TRUE(Truncate(f.h));
    std::uint64_t size = 0;
    ASSERT_TRUE(GetFileSize(f.h, &size));
    EXPECT_EQ(size, 480u);
    std::uint32_t put = 0;
    ASSERT_TRUE(WriteFile(f.h, "ab", 2, &put));
    EXPECT_TRUE(Flush(f.h));
  }
  const Bytes b = ReadBytes(path);
  ASSERT_EQ(b.size(), 482u);
  EXPECT_EQ(b[479], 9);
  EXPECT_EQ(b[480], 'a');
}

// ---------------------------------------------------------------------------

// Runs a test body under a fixed time zone and puts the old one back.
class InTimeZone {
 public:
  // Sets TZ for the whole process, so two of these must be nested or follow one another, and not
  // overlap across threads.
  explicit InTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    // Remembers whether TZ was set at all, because an empty TZ and no TZ are different settings
    // and the destructor restores either.
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the string getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ now; localtime_r is not required to look at it again
    // by itself.
    tzset();
  }
  ~InTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Years since 1980 from bit 9, the month from bit 5, the day in the low five bits: 2024-07-01 is
// 44 << 9 | 7 << 5 | 1 = 22753. Nothing is checked, which lets tests build impossible dates such
// as month 13.
constexpr std::uint16_t DosDate(int y, int m, int d) { return static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d); }
// Hours from bit 11, minutes from bit 5, seconds in steps of two: 58 and 59 both give 29.
constexpr std::uint16_t DosTime(int h, int mi, int s) { return static_cast<std::uint16_t>((h << 11) | (mi << 5) | (s / 2)); }

class DosStamp : public TempDirTest {};

// The stamp is local time: 12:00 UTC reads as 13:00 in Paris in winter and
// 14:00 in summer; seconds are halved (rounded down).
TEST_F(DosStamp, LastWriteIsReportedInLocalTime) {
  InTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");  // Paris rules, no tzdata needed
  const std::string path = Path("f");
  WriteText(path, "x");
  struct Case {
    std::int64_t utc;
    std::uint16_t date, time;
  };
  // The limits hold for local time: 315529200 is still 1979 in UTC, but with the hour added it is
  // midnight of 1980-01-01 and is not clamped. In the first row 12:00:01 becomes 13:00:01, and the
  // odd second is dropped.
  const Case cases[] = {
      {1704110401, DosDate(2024, 1, 1), DosTime(13, 0, 0)},     // 2024-01-01 12:00:01 UTC
      {1719835259, DosDate(2024, 7, 1), DosTime(14, 0, 58)},    // 2024-07-01 12:00:59 UTC
      {315532800, DosDate(1980, 1, 1), DosTime(1, 0, 0)},       // 1980-01-01 00:00 UTC
      {315529200, DosDate(1980, 1, 1), DosTime(0, 0, 0)},       // local midnight, the first DOS second
      {0, DosDate(1980, 1, 1), DosTime(0, 0, 0)},               // before 1980: clamped
      {4354819200LL, DosDate(2107, 12, 31), DosTime(23, 59, 58)},  // 2108: clamped to the last stamp
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc);
    SetMtime(path, c.utc);
    Open f(path, OpenMode::Read);
    ASSERT_NE(f.h, kInvalidHandle);
    FileInfo info{};
    ASSERT_TRUE(GetFileInfo(f.h, &info));
    EXPECT_EQ(info.dos_date, c.date);
    EXPECT_EQ(info.dos_time, c.time);
  }
}

// The seconds in the table are even, as a stamp can't hold odd ones. The dates lie in winter and
// in summer, so both offsets of the zone are used in each direction.
TEST_F(DosStamp, SetAndReadBackRoundTrips) {
  InTimeZone tz("EST5EDT,M3.2.0,M11.1.0");  // New York rules
  const std::string path = Path("f");
  WriteText(path, "x");
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const std::uint16_t stamps[][2] = {
      {DosDate(1980, 1, 1), DosTime(0, 0, 0)},     {DosDate(1999, 12, 31), DosTime(23, 59, 58)},
      {DosDate(2024, 2, 29), DosTime(12, 34, 56)}, {DosDate(2024, 7, 4), DosTime(8, 0, 2)},
      {DosDate(2107, 12, 31), DosTime(23, 59, 58)},
  };
  for (const auto& s : stamps) {
    SCOPED_TRACE(std::to_string(s[0]) + " " + std::to_string(s[1]));
    {
      // The block closes the file before it is opened again, so the stamp has to outlast the
      // close.
      Open f(path, OpenMode::Create);
      ASSERT_NE(f.h, kInvalidHandle);
      ASSERT_TRUE(SetLastWriteDos(f.h, s[0], s[1]));
    }
    Open f(path, OpenMode::Read);
    FileInfo info{};
    ASSERT_TRUE(GetFileInfo(f.h, &info));
    EXPECT_EQ(info.dos_date, s[0]);
    EXPECT_EQ(info.dos_time, s[1]);
  }
  // 2024-07-04 08:00:02 in New York is 12:00:02 UTC.
  {
    Open f(path, OpenMode::Update);
    ASSERT_TRUE(SetLastWriteDos(f.h, DosDate(2024, 7, 4), DosTime(8, 0, 2)));
  }
  // Checked with stat, because reading back through the platform alone would not show an error
  // that cancels out in the two conversions. In July the offset is four hours; the winter offset
  // would give a value 3600 higher.
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtime, 1720094402);
}

// Stamps of one day taken one after the other, as an extraction sets them:
// each is its own local time on a day the offset changes and after the zone
// itself changed.
TEST_F(DosStamp, StampsOfOneDayFollowTheOffsetAndTheZone) {
  const std::string path = Path("f");
  WriteText(path, "x");
  struct Case {
    const char* zone;
    std::uint16_t time;
    std::int64_t utc;
  };
  // The clock goes from 2:00 to 3:00 that night, so 1:30 and 3:30 are only 3600 seconds apart. The
  // third row returns to the earlier offset and the last one to the earlier zone: an offset kept
  // from the stamp before, or for the whole day, would give wrong times there.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", DosTime(1, 30, 0), 1711845000},   // before the change (+1)
      {"CET-1CEST,M3.5.0,M10.5.0/3", DosTime(3, 30, 0), 1711848600},   // after it (+2)
      {"CET-1CEST,M3.5.0,M10.5.0/3", DosTime(1, 30, 0), 1711845000},
      {"CET-1CEST,M3.5.0,M10.5.0/3", DosTime(12, 0, 0), 1711879200},
      {"EST5EDT,M3.2.0,M11.1.0", DosTime(1, 30, 0), 1711863000},       // the same day in New York
      {"CET-1CEST,M3.5.0,M10.5.0/3", DosTime(12, 0, 0), 1711879200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.time));
    // Lives for one row, so the zone is changed and put back between stamps.
    InTimeZone tz(c.zone);
    {
      Open f(path, OpenMode::Update);
      ASSERT_TRUE(SetLastWriteDos(f.h, DosDate(2024, 3, 31), c.time));
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, c.utc);
  }
}

TEST_F(DosStamp, SettingTheStampLeavesAccessTimeAlone) {
  const std::string path = Path("f");
  WriteText(path, "x");
  // The first entry is the access time, the second the modification time. Both start at the same
  // old value, so the checks can tell which of them the call changed.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  {
    Open f(path, OpenMode::Update);
    ASSERT_TRUE(SetLastWriteDos(f.h, DosDate(2020, 5, 5), DosTime(5, 5, 4)));
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1000000000);
  EXPECT_NE(st.st_mtime, 1000000000);
}

TEST_F(DosStamp, ImpossibleStampsAreRefused) {
  const std::string path = Path("f");
  WriteText(path, "x");
  // Opened for writing, so the refusals below are due to the stamps and not to the handle.
  Open f(path, OpenMode::Update);
  ASSERT_NE(f.h, kInvalidHandle);
  // Each row has one field out of range, or a day its month lacks: 2001 is no leap year and April
  // has 30 days. The last row puts 30 in the field of two-second steps, which means second 60.
  const std::uint16_t bad[][2] = {
      {DosDate(2001, 0, 1), 0},   {DosDate(2001, 13, 1), 0},   {DosDate(2001, 1, 0), 0},
      {DosDate(2001, 2, 29), 0},  {DosDate(2001, 4, 31), 0},   {DosDate(2001, 1, 1), DosTime(24, 0, 0)},
      {DosDate(2001, 1, 1), DosTime(0, 60, 0)}, {DosDate(2001, 1, 1), static_cast<std::uint16_t>(30)},
  };
  for (const auto& s : bad) {
    EXPECT_FALSE(SetLastWriteDos(f.h, s[0], s[1])) << s[0] << " " << s[1];
    EXPECT_EQ(LastError(), Error::Invalid);
  }
}

// ---------------------------------------------------------------------------

class Attributes : public TempDirTest {};

TEST_F(Attributes, MappedFromTheFileType) {
  WriteText(Path("file"), "x");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  // A regular file reports the archive bit although nobody set it; a directory reports the
  // directory bit alone.
  EXPECT_EQ(GetAttributes(Path("file").c_str()), ATTR_ARCHIVE);
  EXPECT_EQ(GetAttributes(Path("dir").c_str()), ATTR_DIRECTORY);
  EXPECT_EQ(GetAttributes(Path("missing").c_str()), kInvalidAttributes);
  EXPECT_EQ(LastError(), Error::FileNotFound);
  Open f(Path("file"), OpenMode::Read);
  FileInfo info{};
  ASSERT_TRUE(GetFileInfo(f.h, &info));
  EXPECT_EQ(info.attributes, ATTR_ARCHIVE);
  EXPECT_EQ(info.size, 1u);
}

// GetInfo by path reports what an open file's GetFileInfo reports, through a
// symbolic link the facts of the file it points to (as GetAttributes, which
// follows links), and fails like GetAttributes where nothing is.
TEST_F(Attributes, InfoByPathIsTheOpenFilesInfo) {
  WriteText(Path("file"), "0123456789");
  // A time well in the past, so that the stamp of the link itself, made just now, could not pass
  // for that of the file.
  SetMtime(Path("file"), 1650000000);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink(Path("file").c_str(), Path("link").c_str()), 0);
  FileInfo opened{};
  {
    Open f(Path("file"), OpenMode::Read);
    ASSERT_TRUE(GetFileInfo(f.h, &opened));
  }
  for (const char* name : {"file", "link"}) {
    SCOPED_TRACE(name);
    FileInfo info{};
    ASSERT_TRUE(GetInfo(Path(name).c_str(), &info));
    EXPECT_EQ(info.attributes, opened.attributes);
    EXPECT_EQ(info.size, 10u);
    EXPECT_EQ(info.dos_date, opened.dos_date);
    EXPECT_EQ(info.dos_time, opened.dos_time);
  }
  FileInfo info{};
  ASSERT_TRUE(GetInfo(Path("dir").c_str(), &info));
  EXPECT_EQ(info.attributes, ATTR_DIRECTORY);
  EXPECT_FALSE(GetInfo(Path("missing").c_str(), &info));
  EXPECT_EQ(LastError(), Error::FileNotFound);
}

TEST_F(Attributes, ReadOnlyIsTheOwnerWriteBit) {
  const std::string path = Path("f");
  WriteText(path, "x");
  // Group write is on at the start so that the way back shows: 0664 becomes 0444 and then 0644,
  // not 0664 again.
  ASSERT_EQ(chmod(path.c_str(), 0664), 0);
  ASSERT_TRUE(SetAttributes(path.c_str(), ATTR_READONLY | ATTR_HIDDEN | ATTR_ARCHIVE));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u) << "every write bit is cleared";
  EXPECT_EQ(GetAttributes(path.c_str()), ATTR_READONLY | ATTR_ARCHIVE) << "hidden is not kept on POSIX";
  // Read-only files cannot be deleted or replaced, as on Windows.
  WriteText(Path("g"), "y");
  // POSIX itself would allow this, since unlink and rename go by the permissions of the directory;
  // the platform layer has to look at the write bit of the file.
  EXPECT_FALSE(DeletePath(path.c_str()));
  EXPECT_EQ(LastError(), Error::AccessDenied);
  EXPECT_FALSE(ReplaceFile(Path("g").c_str(), path.c_str()));
  EXPECT_EQ(LastError(), Error::AccessDenied);

  ASSERT_TRUE(SetAttributes(path.c_str(), ATTR_ARCHIVE));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "clearing read-only gives the owner write back only";
  EXPECT_EQ(GetAttributes(path.c_str()), ATTR_ARCHIVE);
  // What counts is that ATTR_READONLY is absent, so ATTR_NORMAL asks for the same as ATTR_ARCHIVE
  // did.
  ASSERT_TRUE(SetAttributes(path.c_str(), ATTR_NORMAL));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "an already writable file keeps its mode";
  EXPECT_TRUE(DeletePath(path.c_str()));
  // Through a link, nothing happens to the file it points to.
  ASSERT_EQ(symlink(Path("g").c_str(), Path("link").c_str()), 0);
  // The call reports success all the same, so true does not mean that the attribute now holds.
  // GetAttributes differs here, as it follows links.
  EXPECT_TRUE(SetAttributes(Path("link").c_str(), ATTR_READONLY));
  ASSERT_EQ(stat(Path("g").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_FALSE(SetAttributes(Path("missing").c_str(), ATTR_ARCHIVE));
  EXPECT_EQ(LastError(), Error::FileNotFound);
}

// ---------------------------------------------------------------------------

class PathOps : public TempDirTest {};

TEST_F(PathOps, DeleteRemovesALinkAndNotItsTarget) {
  WriteText(Path("target"), "t");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  EXPECT_TRUE(DeletePath(Path("link").c_str()));
  EXPECT_FALSE(PathExists(Path("link").c_str()));
  EXPECT_TRUE(PathExists(Path("target").c_str()));
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  // Directories are refused even when empty, with AccessDenied rather than FileNotFound, so a
  // caller can tell the two cases apart.
  EXPECT_FALSE(DeletePath(Path("dir").c_str()));
  EXPECT_EQ(LastError(), Error::AccessDenied);
  EXPECT_FALSE(DeletePath(Path("missing").c_str()));
  EXPECT_EQ(LastError(), Error::FileNotFound);
}

TEST_F(PathOps, ReplaceSwapsInTheNewFile) {
  WriteText(Path("ARCHIVE.BAK"), "new");
  WriteText(Path("ARCHIVE.LZH"), "old");
  // The source comes first and the path to be replaced second; afterwards the source name is gone.
  EXPECT_TRUE(ReplaceFile(Path("ARCHIVE.BAK").c_str(), Path("ARCHIVE.LZH").c_str()));
  EXPECT_FALSE(PathExists(Path("ARCHIVE.BAK").c_str()));
  EXPECT_EQ(ReadBytes(Path("ARCHIVE.LZH")), Bytes({'n', 'e', 'w'}));
  // To a path that does not exist yet, too.
  EXPECT_TRUE(ReplaceFile(Path("ARCHIVE.LZH").c_str(), Path("MOVED.LZH").c_str()));
  EXPECT_EQ(ReadBytes(Path("MOVED.LZH")), Bytes({'n', 'e', 'w'}));
  // A missing source changes nothing.
  EXPECT_FALSE(ReplaceFile(Path("gone").c_str(), Path("MOVED.LZH").c_str()));
  EXPECT_EQ(LastError(), Error::FileNotFound);
  // The old file must survive a failed replace, so the destination can't be removed before the
  // source is known to be there.
  EXPECT_EQ(ReadBytes(Path("MOVED.LZH")), Bytes({'n', 'e', 'w'}));
}

}  // namespace
}  // namespace kestrun::platform
