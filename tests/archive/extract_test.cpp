// Desarchive and ReadEntries on well-formed archives: targets, names at the
// 260 bound, replacing existing and read-only files, time stamps and
// attributes, the walk's failures, and faults injected at every step.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "extract_fixture.h"
#include "platform/fault.h"
#include "platform/platform.h"

namespace kestrun::testing::readers {
namespace {

namespace fault = platform::fault;

Bytes Text(std::size_t n, std::uint32_t seed = 1) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(seed * 7919 + s.size()) + " of some text\n";
  s.resize(n);
  return AsBytes(s);
}

// Returns the whole st_mode, file type bits included, so callers mask out the permission bits they
// want. lstat reports on the path itself and does not follow a symbolic link.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Reads attributes and DOS stamps through the platform layer, the same way the code under test
// sees them. The checks are EXPECT because gtest's fatal ASSERT only works in functions returning
// void; if the open fails, the caller gets an all-zero info and the test is already marked failed.
platform::FileInfo InfoOf(const std::string& path) {
  platform::FileInfo info{};
  const platform::Handle h = platform::OpenFile(path.c_str(), platform::OpenMode::Read);
  EXPECT_NE(h, platform::kInvalidHandle) << path;
  if (h != platform::kInvalidHandle) {
    EXPECT_TRUE(platform::GetFileInfo(h, &info));
    platform::Close(h);
  }
  return info;
}

// The entries most tests extract: stored and compressed, several extensions.
std::vector<TestEntry> MixedEntries() {
  // The names are picked for the patterns below: two .txt names in differing case, two that both
  // match "DOC?.*", and README, which has no extension and no content.
  return {
      Stored("Report.txt", "REPORT.TXT", Text(5000, 1)),
      Compressed("notes.TXT", "NOTES.TXT", Text(12000, 2)),
      Stored("DOC1.DAT", "DOC1.DAT", Text(10, 3)),
      Compressed("DOCS.BIN", "DOCS.BIN", RandomBytes(3000, 4)),
      Stored("README", "README", Bytes{}),
  };
}

// The bytes a correct extraction must produce. A stored entry's data is the content itself, while
// a compressed entry's data is the packed stream and the plain bytes are kept in content.
Bytes ContentOf(const TestEntry& e) { return e.method == METHOD_STORED ? e.data : e.content; }

class DesarchiveTest : public TempDirTest {
 protected:
  // Runs Desarchive with a context of its own, so no error state carries over from one extraction
  // to the next. Tests that need to look at ctx->error make the context themselves and call
  // Desarchive directly.
  std::int32_t Extract(const std::string& archive, const std::string& target) {
    auto ctx = NewContext();
    return Desarchive(*ctx, archive.c_str(), target.c_str());
  }
};

// Each row runs in a fresh directory through InChild, because the targets are relative: "" and
// "out/" only mean something against a known current directory. A row then checks the result, the
// exact listing of the expected directory, the contents, and that the other directories stayed
// empty.
TEST_F(DesarchiveTest, TargetsSplitIntoDirectoryAndPattern) {
  struct TargetCase {
    const char* target;
    int result;
    const char* dir;                    // where the files land, relative to the child's directory
    std::vector<std::string> files;     // long names of the entries extracted there
  };
  const std::vector<std::string> all = {"DOC1.DAT", "DOCS.BIN", "README", "Report.txt", "notes.TXT"};
  const std::vector<TargetCase> cases = {
      {"out/", 0, "out", all},
      {"", 0, ".", all},                    // the current directory
      {"out/*.txt", 0, "out", {"Report.txt", "notes.TXT"}},
      {"out/DOC?.*", 0, "out", {"DOC1.DAT", "DOCS.BIN"}},
      {"out/README", 0, "out", {"README"}},  // no dot: names without extension only
      {"out/*", 0, "out", {"README"}},
      {"out/*.XYZ", -1, "out", {}},
      {"missing/", -1, "out", {}},           // directories are never created
      {"missing/*.TXT", -1, "out", {}},
      // Only '/' separates on POSIX: this is the directory "D:/OUT/" (':' is an
      // ordinary character) and the pattern "*.TXT". On Windows the directory
      // part is "D:" and the pattern "/OUT/*.TXT", which matches nothing.
      {"D:/OUT/*.TXT", platform::kWindowsPaths ? -1 : 0, "D:/OUT",
       platform::kWindowsPaths ? std::vector<std::string>{} : std::vector<std::string>{"Report.txt", "notes.TXT"}},
  };
  const std::vector<TestEntry> entries = MixedEntries();
  const Bytes archive = BuildArchive(entries);
  int row = 0;
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    // One directory per row, so files left by an earlier target cannot satisfy or disturb a later
    // one.
    const std::string root = Path("row" + std::to_string(row++));
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // Every row gets both possible destinations, "out" and "D:/OUT", whichever one it targets. A
    // file that lands in the wrong one is then found by the check at the end of the row instead of
    // being lost in a failed open.
    ASSERT_EQ(mkdir((root + "/out").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/D:").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/D:/OUT").c_str(), 0755), 0);
    WriteBytes(root + "/ARC.KSA", archive);
    const int result = InChild(root, [&] {
      auto ctx = NewContext();
      return static_cast<int>(Desarchive(*ctx, "ARC.KSA", c.target));
    });
    EXPECT_EQ(result, c.result);
    std::vector<std::string> expected = c.files;
    // When extracting into the current directory, the listing also shows what the test itself put
    // there, so the archive and the two directories are added to the expected names before
    // sorting.
    if (std::string(c.dir) == ".") {
      for (const char* fixed : {"ARC.KSA", "D:", "out"}) expected.push_back(fixed);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListDir(root + "/" + c.dir), expected);
    for (const TestEntry& e : entries) {
      // Contents are compared only for entries this row should extract; the listing above has
      // already ruled out extra files.
      if (std::find(c.files.begin(), c.files.end(), *e.long_name) == c.files.end()) continue;
      EXPECT_EQ(ReadBytes(root + "/" + c.dir + "/" + *e.long_name), ContentOf(e)) << *e.long_name;
    }
    // Nothing anywhere else.
    for (const char* other : {"out", "D:/OUT"}) {
      // The row's own directory was compared above, so it is skipped here. A row with dir "out"
      // checks that "D:/OUT" is empty, and the "." row checks both.
      if (std::string(other) != c.dir) {
        EXPECT_TRUE(ListDir(root + "/" + other).empty()) << other;
      }
    }
    EXPECT_FALSE(Exists(root + "/missing"));
  }
}

// The long name is used while the directory part and long_name_length stay
// below kMaxPath (260 in the DLL, PATH_MAX natively) together; from there on,
// that entry alone uses its short name.
TEST_F(DesarchiveTest, LongNameUpToTheBoundThenShortName) {
  // A directory part ("ddd.../ddd/") of kMaxPath - 160 characters: 100 in
  // the DLL; natively nested, since one component holds at most 255.
  std::string dir;
  // With kMaxPath 260 this is 100, and the loop makes one component of 99 characters plus the
  // separator. With 4096 it is 3936: nineteen components of 200 and a last one of 116, which with
  // 19 inner slashes and the final one add up to 3936.
  const std::size_t dir_part = platform::kMaxPath - 160;
  while (dir.size() + 1 < dir_part) {
    if (!dir.empty()) dir += "/";
    dir += std::string(std::min<std::size_t>(200, dir_part - 1 - dir.size()), 'd');
  }
  // The two name lengths below only sit on either side of the bound if the directory part is
  // exact, so stop here if the loop missed it.
  ASSERT_EQ(dir.size() + 1, dir_part);
  TestEntry fits = Stored(std::string(158, 'A'), "FITS.TXT", AsBytes("fits"));      // dir part + 159: one short
  TestEntry reaches = Stored(std::string(159, 'B'), "REACHES.TXT", AsBytes("reaches"));  // + 160: kMaxPath
  TestEntry after = Stored("after.txt", "AFTER.TXT", AsBytes("after"));
  const std::string root = Path("r");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  // mkdir creates only the last component of a path, so the parents are made first, one for each
  // slash in dir. The full path has no trailing slash and is made after the loop.
  for (std::size_t slash = dir.find('/'); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    ASSERT_EQ(mkdir((root + "/" + dir.substr(0, slash)).c_str(), 0755), 0);
  }
  ASSERT_EQ(mkdir((root + "/" + dir).c_str(), 0755), 0);
  WriteBytes(root + "/ARC.KSA", BuildArchive({fits, reaches, after}));
  // The child runs inside root and passes a relative target, so the length that counts is just the
  // directory part plus the name. The temporary directory's own path, whose length varies, stays
  // out of the sum.
  EXPECT_EQ(InChild(root, [&] {
              auto ctx = NewContext();
              return static_cast<int>(Desarchive(*ctx, "ARC.KSA", (dir + "/").c_str()));
            }),
            0);
  // The entry of 158 characters keeps its long name, the one of 159 falls back to REACHES.TXT, and
  // after.txt, which follows it, is long-named again: the fallback lasts for one entry only.
  EXPECT_EQ(ListDir(root + "/" + dir),
            (std::vector<std::string>{std::string(158, 'A'), "REACHES.TXT", "after.txt"}));
  EXPECT_EQ(ReadBytes(root + "/" + dir + "/REACHES.TXT"), AsBytes("reaches"));

  // The pattern sees the same name: the 8.3 name matches, the long one not.
  ASSERT_EQ(unlink((root + "/" + dir + "/REACHES.TXT").c_str()), 0);
  // The long name is 159 B's without a dot, so "B*" would match it if it were still in use. The -1
  // shows that the pattern is tried against the short name alone.
  EXPECT_EQ(InChild(root, [&] {
              auto ctx = NewContext();
              return static_cast<int>(Desarchive(*ctx, "ARC.KSA", (dir + "/B*").c_str()));
            }),
            -1);
  EXPECT_EQ(InChild(root, [&] {
              auto ctx = NewContext();
              return static_cast<int>(Desarchive(*ctx, "ARC.KSA", (dir + "/REACHES.*").c_str()));
            }),
            0);
  // The file was unlinked before these two calls, so its presence proves that the last one wrote
  // it.
  EXPECT_TRUE(Exists(root + "/" + dir + "/REACHES.TXT"));
}

// Read-only matters on both sides here. A read-only file on disk must not stop the replacement,
// and the new file's write permission must come from the entry's attributes, not from the file it
// replaces.
TEST_F(DesarchiveTest, ReadOnlyFilesAreReplacedAndReadOnlyEntriesStayReadOnly) {
  TestEntry ro = Stored("RO.TXT", "RO.TXT", AsBytes("new read-only content"));
  ro.attributes = platform::ATTR_READONLY | platform::ATTR_ARCHIVE;
  TestEntry plain = Stored("PLAIN.TXT", "PLAIN.TXT", AsBytes("new plain content"));
  const std::string out = Path("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  WriteText(out + "/RO.TXT", "old");
  WriteText(out + "/PLAIN.TXT", "old");
  // Both old files are made read-only although only one entry is. PLAIN.TXT must therefore end up
  // writable again, which would fail if the old file's mode were carried over.
  ASSERT_EQ(chmod((out + "/RO.TXT").c_str(), 0444), 0);
  ASSERT_EQ(chmod((out + "/PLAIN.TXT").c_str(), 0444), 0);
  WriteBytes(Path("ARC.KSA"), BuildArchive({ro, plain}));

  // Twice: the second run replaces the read-only file the first one made.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(Extract(Path("ARC.KSA"), out + "/"), 0);
    EXPECT_EQ(ReadBytes(out + "/RO.TXT"), AsBytes("new read-only content"));
    EXPECT_EQ(ReadBytes(out + "/PLAIN.TXT"), AsBytes("new plain content"));
    // RO.TXT may have no write bit for anyone, whereas for PLAIN.TXT it is enough that the owner
    // can write, since the other bits can depend on the umask.
    EXPECT_EQ(ModeOf(out + "/RO.TXT") & 0222, 0u);
    EXPECT_NE(ModeOf(out + "/PLAIN.TXT") & 0200, 0u);
    EXPECT_EQ(platform::GetAttributes((out + "/RO.TXT").c_str()) & platform::ATTR_READONLY,
              platform::ATTR_READONLY);
    // The exact listing also shows that replacing the files left no temporary file beside them.
    EXPECT_EQ(ListDir(out), (std::vector<std::string>{"PLAIN.TXT", "RO.TXT"}));
  }
}

TEST_F(DesarchiveTest, TimeStampsAndAttributesRestored) {
  // DOS stamps as two packed words. The date holds years since 1980 from bit 9, the month from bit
  // 5 and the day below; the time holds hours from bit 11, minutes from bit 5 and seconds halved.
  // So (45 << 9) | (6 << 5) | 15 is 2025-06-15, and a low time field of 4 is 8 seconds.
  struct Stamp {
    std::uint16_t date, time;
  };
  // Edges of the format: the earliest date it can hold, a leap day at the last stamp of the day,
  // and a year past 2038, which needs more than a signed 32-bit time_t and sets the top bit of the
  // date word.
  const std::vector<Stamp> stamps = {
      {(0 << 9) | (1 << 5) | 1, 0},                            // 1980-01-01 00:00:00
      {(45 << 9) | (6 << 5) | 15, (10 << 11) | (30 << 5) | 4},   // 2025-06-15 10:30:08
      {(20 << 9) | (2 << 5) | 29, (23 << 11) | (59 << 5) | 29},  // 2000-02-29 23:59:58
      {(107 << 9) | (12 << 5) | 31, (12 << 11)},               // 2087-12-31 12:00:00
  };
  std::vector<TestEntry> entries;
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    // Even entries are stored and odd ones compressed, with 0, 101, 200 and 301 bytes. All share
    // the short name F.TXT, so they only end up as separate files because the long names are used.
    TestEntry e = i % 2 ? Compressed("F" + std::to_string(i) + ".TXT", "F.TXT", Text(100 * i + 1))
                        : Stored("F" + std::to_string(i) + ".TXT", "F.TXT", Text(100 * i));
    e.dos_date = stamps[i].date;
    e.dos_time = stamps[i].time;
    // One entry is read-only as well as stamped, so setting the time and taking away write
    // permission have to work together on the same file.
    e.attributes = i == 2 ? platform::ATTR_READONLY | platform::ATTR_ARCHIVE : platform::ATTR_ARCHIVE;
    entries.push_back(e);
  }
  // A file that receives no data must still get its stamp, here with a time that is not midnight.
  TestEntry empty = Stored("EMPTY", "EMPTY", Bytes{});
  empty.dos_date = stamps[1].date;
  empty.dos_time = stamps[1].time;
  entries.push_back(empty);
  const std::string out = Path("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  WriteBytes(Path("ARC.KSA"), BuildArchive(entries));
  ASSERT_EQ(Extract(Path("ARC.KSA"), out + "/"), 0);
  for (const TestEntry& e : entries) {
    SCOPED_TRACE(*e.long_name);
    const std::string path = out + "/" + *e.long_name;
    EXPECT_EQ(ReadBytes(path), ContentOf(e));
    const platform::FileInfo info = InfoOf(path);
    EXPECT_EQ(info.dos_date, e.dos_date);
    EXPECT_EQ(info.dos_time, e.dos_time);
    // Compared for equality rather than by mask, so an attribute that the entry does not have
    // fails the test too.
    EXPECT_EQ(info.attributes, static_cast<std::uint32_t>(e.attributes));
  }
}

// Covers archives that fail before any entry is read. A wrong format tag gives 1 and everything
// else here gives -1; ReadEntries, in contrast, returns -1 for a wrong tag and tells the cases
// apart through ctx->error.
TEST_F(DesarchiveTest, ArchivesThatCannotBeWalkedCreateNothing) {
  const Bytes good = BuildArchive({Stored("A.TXT", "A.TXT", AsBytes("a"))});
  Bytes other_tag = good;
  // The format tag is the little-endian 32-bit value at offset 84. One above the accepted 300
  // shows that the comparison is exact.
  PutLe32(other_tag, 84, 301);
  struct WalkCase {
    const char* label;
    Bytes archive;
    int result;
  };
  const std::vector<WalkCase> cases = {
      {"entry_count 0", BuildArchive({Stored("A.TXT", "A.TXT", AsBytes("a"))}, 0), -1},
      {"entry_count negative", BuildArchive({Stored("A.TXT", "A.TXT", AsBytes("a"))}, -1), -1},
      {"entry_count -32768", BuildArchive({Stored("A.TXT", "A.TXT", AsBytes("a"))}, -32768), -1},
      {"format_tag not 300", other_tag, 1},
      {"127 header bytes", Bytes(good.begin(), good.begin() + 127), -1},
      {"empty file", Bytes{}, -1},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = Path("out");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    WriteBytes(Path("ARC.KSA"), c.archive);
    EXPECT_EQ(Extract(Path("ARC.KSA"), out + "/"), c.result);
    EXPECT_TRUE(ListDir(out).empty());
    // The archive is input only, so even a refused one must be byte for byte what it was.
    EXPECT_EQ(ReadBytes(Path("ARC.KSA")), c.archive);
    // Frees the name for the next row's mkdir. rmdir removes only an empty directory, so a stray
    // file would also make the next row stop at its ASSERT.
    rmdir(out.c_str());
  }
  EXPECT_EQ(Extract(Path("MISSING.KSA"), Path("") + "/"), -1);
  // Only the last row's archive is left: the failed open neither created MISSING.KSA nor wrote
  // anything into the target directory.
  EXPECT_EQ(ListDir(dir()), (std::vector<std::string>{"ARC.KSA"}));
}

// The files on disk carry the names of two entries in the archive, so extraction that ignored the
// pattern would overwrite them. The snapshots compare the directory before and after.
TEST_F(DesarchiveTest, NothingMatchedLeavesTheDirectoryUntouched) {
  const std::string out = Path("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  WriteText(out + "/Report.txt", "mine");
  WriteText(out + "/README", "mine too");
  WriteBytes(Path("ARC.KSA"), BuildArchive(MixedEntries()));
  const std::vector<std::string> before = Snapshot(out);
  EXPECT_EQ(Extract(Path("ARC.KSA"), out + "/*.XYZ"), -1);
  EXPECT_EQ(Snapshot(out), before);
}

// Failure part way is not rolled back. The third entry still has some of its 7000 bytes, but no
// THREE.TXT may appear, not even a partial one, while the two complete files before it stay.
TEST_F(DesarchiveTest, BrokenChainKeepsTheFilesExtractedBefore) {
  const std::vector<TestEntry> entries = {
      Stored("ONE.TXT", "ONE.TXT", Text(5000, 1)),
      Compressed("TWO.TXT", "TWO.TXT", Text(9000, 2)),
      Stored("THREE.TXT", "THREE.TXT", Text(7000, 3)),
  };
  const Bytes whole = BuildArchive(entries);
  const std::string out = Path("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  // Cut inside the third entry's data.
  const Bytes cut(whole.begin(), whole.end() - 3000);
  WriteBytes(Path("ARC.KSA"), cut);
  EXPECT_EQ(Extract(Path("ARC.KSA"), out + "/"), -1);
  EXPECT_EQ(ListDir(out), (std::vector<std::string>{"ONE.TXT", "TWO.TXT"}));
  EXPECT_EQ(ReadBytes(out + "/ONE.TXT"), entries[0].data);
  EXPECT_EQ(ReadBytes(out + "/TWO.TXT"), entries[1].content);
}

// An entry whose data does not give its CRC is refused (a file of its name
// stays as it was) and the walk goes on: the sound entries after it are
// extracted and the call fails. A damaged stream or a broken chain still
// ends the walk there.
TEST_F(DesarchiveTest, AWrongCrcIsRefusedAndTheWalkGoesOn) {
  // Takes the entry by value, so the caller's copy keeps its CRC. The XOR flips the lowest bit of
  // both bytes, for example 0x1234 becomes 0x1335, so the result can never equal the real CRC.
  auto wrong_crc = [](TestEntry e) {
    e.crc = static_cast<std::uint16_t>(CrcOf(ContentOf(e)) ^ 0x0101);
    return e;
  };
  TestEntry empty_with_crc = Stored("EMPTY.TXT", "EMPTY.TXT", Bytes{});
  empty_with_crc.crc = 0x1234;  // the CRC of no bytes is 0
  TestEntry cut_stream = Compressed("CUT.TXT", "CUT.TXT", Text(9000, 5));
  // The archive is built around the shortened data, so the chain to the next entry is intact and
  // only the packed stream ends too early. That is why this row can show that damage in a stream,
  // unlike a wrong CRC, stops the walk.
  cut_stream.data.resize(cut_stream.data.size() / 3);
  const TestEntry first = Stored("FIRST.TXT", "FIRST.TXT", Text(3000, 1));
  const TestEntry last = Compressed("LAST.TXT", "LAST.TXT", Text(8000, 2));
  const TestEntry small = Compressed("SMALL.TXT", "SMALL.TXT", Text(700, 3));
  struct Case {
    const char* label;
    std::vector<TestEntry> entries;
    std::vector<std::string> extracted;
  };
  // The rows put the refused entry in the middle, at the start and at the end, stored, compressed
  // and empty, so that carrying on does not depend on where it stands or how it is packed.
  const std::vector<Case> cases = {
      {"stored", {first, wrong_crc(Stored("BAD.TXT", "BAD.TXT", Text(5000, 4))), last},
       {"FIRST.TXT", "LAST.TXT"}},
      {"compressed", {first, wrong_crc(Compressed("BAD.TXT", "BAD.TXT", Text(9000, 4))), small, last},
       {"FIRST.TXT", "LAST.TXT", "SMALL.TXT"}},
      {"empty entry with a CRC", {first, empty_with_crc, last}, {"FIRST.TXT", "LAST.TXT"}},
      {"the first and the last",
       {wrong_crc(Compressed("BAD.TXT", "BAD.TXT", Text(600, 4))), first, last,
        wrong_crc(Stored("BAD2.TXT", "BAD2.TXT", Text(50, 6)))},
       {"FIRST.TXT", "LAST.TXT"}},
      {"a damaged stream stops the walk", {first, cut_stream, last}, {"FIRST.TXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = Path("out");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    // An old file waits at the path of the refused entry. In the rows without a BAD.TXT entry it
    // is a bystander that has to survive as well.
    WriteText(out + "/BAD.TXT", "the old file");
    WriteBytes(Path("ARC.KSA"), BuildArchive(c.entries));
    auto ctx = NewContext();
    EXPECT_EQ(Desarchive(*ctx, Path("ARC.KSA").c_str(), (out + "/").c_str()), -1);
    EXPECT_EQ(ctx->error.failure, Failure::Damaged);
    // BAD.TXT is expected in each listing because the old file stays. BAD2.TXT had no file on
    // disk, so its refused entry must leave nothing under that name.
    std::vector<std::string> want = c.extracted;
    want.push_back("BAD.TXT");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ListDir(out), want);
    EXPECT_EQ(ReadBytes(out + "/BAD.TXT"), AsBytes("the old file"));
    for (const TestEntry& e : c.entries) {
      if (std::find(c.extracted.begin(), c.extracted.end(), *e.long_name) != c.extracted.end()) {
        EXPECT_EQ(ReadBytes(out + "/" + *e.long_name), ContentOf(e)) << *e.long_name;
      }
    }
    // Empties the directory so that rmdir can remove it and the next row starts from nothing.
    for (const std::string& n : ListDir(out)) unlink((out + "/" + n).c_str());
    rmdir(out.c_str());
  }
}

// Round trip through the decompressor for text and random data. The sizes start at nothing and a
// few bytes, then step across 60 and 4096 one byte at a time, so an off-by-one at either boundary
// shows up as wrong content.
TEST_F(DesarchiveTest, CompressedEntriesOfManySizes) {
  std::vector<TestEntry> entries;
  for (std::size_t n : {0, 1, 2, 59, 60, 61, 4095, 4096, 4097, 20000}) {
    // The size doubles as the seed, so entries of different sizes do not simply share a prefix and
    // mixing two of them up is noticed.
    entries.push_back(Compressed("T" + std::to_string(n), "T", Text(n, static_cast<std::uint32_t>(n))));
    entries.push_back(Compressed("R" + std::to_string(n), "R", RandomBytes(n, static_cast<std::uint32_t>(n))));
  }
  // Long runs of one byte value, the most repetitive input the decompressor can be given.
  entries.push_back(Compressed("ZEROS", "ZEROS", Bytes(10000, 0)));
  entries.push_back(Compressed("BLANKS", "BLANKS", Bytes(10000, ' ')));
  const std::string out = Path("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  WriteBytes(Path("ARC.KSA"), BuildArchive(entries));
  ASSERT_EQ(Extract(Path("ARC.KSA"), out + "/"), 0);
  for (const TestEntry& e : entries) EXPECT_EQ(ReadBytes(out + "/" + *e.long_name), e.content) << *e.long_name;
}

// An output path of kMaxPath - 1 characters (259 in the DLL, 4095 natively)
// is written (the temporary file beside it takes a name short enough to fit
// as well); one of kMaxPath is refused.
TEST_F(DesarchiveTest, OutputPathsUpToTheLimit) {
  const std::size_t limit = platform::kMaxPath - 1;
  // Short names of 1 to 11 characters; one more character would not fit.
  for (std::size_t name_length : {1, 5, 11}) {
    SCOPED_TRACE(name_length);
    // A directory whose path with its separator is limit - name_length long.
    std::string dir = Path("n" + std::to_string(name_length));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // Adds components until only the separator and the name are missing. With limit 259, a name of
    // 5 and a directory path of 161, part is min(100, 91) = 91; the path grows by 92 to 253, and
    // 253 + 1 + 5 = 259.
    while (dir.size() + 1 + name_length < limit) {
      const std::size_t part = std::min<std::size_t>(100, limit - name_length - dir.size() - 2);
      dir += "/" + std::string(part, 'd');
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    ASSERT_EQ(dir.size() + 1 + name_length, limit);
    const std::string fits(name_length, 'F');
    // The long names are left empty on purpose. A long name that did not fit would be swapped for
    // the short one, so only the short name can push the path over the limit.
    WriteBytes(Path("ARC.KSA"), BuildArchive({Stored("", fits, AsBytes("fits")),
                                             Stored("", fits + "X", AsBytes("too long"))}));
    // The second entry's path would have kMaxPath characters: the walk stops there.
    EXPECT_EQ(Extract(Path("ARC.KSA"), dir + "/"), -1);
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{fits}));
    EXPECT_EQ(ReadBytes(dir + "/" + fits), AsBytes("fits"));
    // And through ReadEntries, which goes on after the refused entry.
    ASSERT_EQ(unlink((dir + "/" + fits).c_str()), 0);
    // The same archive again with out_dir given without a trailing separator; the separator still
    // counts towards the length, so the same entry fits and the same one is refused.
    ReadOptions o;
    o.out_dir = dir.c_str();
    auto ctx = NewContext();
    EXPECT_EQ(ReadEntries(*ctx, Path("ARC.KSA").c_str(), o), -1);
    // The reason is BadArgument and not Damaged, since the archive is sound and only the output
    // path is too long.
    EXPECT_EQ(ctx->error.failure, Failure::BadArgument);
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{fits}));
  }
}

// An entry whose output path is the archive itself, or a directory: the
// archive is being read and a directory is no file, so the entry fails and
// both stay exactly as they were.
TEST_F(DesarchiveTest, OutputPathThatIsTheArchiveOrADirectory) {
  const std::string out = Path("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((out + "/SUB").c_str(), 0755), 0);
  // A file inside SUB, so that the directory is not empty and removing or replacing it would lose
  // something.
  WriteText(out + "/SUB/inside", "inside");
  // This archive lies in the output directory under the same name as its only entry, so extracting
  // it would mean replacing the file being read.
  const Bytes self = BuildArchive({Stored("ARC.KSA", "ARC.KSA", AsBytes("not the archive"))});
  const Bytes dir_entry = BuildArchive({Stored("SUB", "SUB", AsBytes("not a directory"))});
  for (const Bytes* archive : {&self, &dir_entry}) {
    for (bool read_only : {false, true}) {
      WriteBytes(out + "/ARC.KSA", *archive);
      // Read-only files are otherwise replaced without complaint, so the archive has to be
      // recognised in that state too.
      if (read_only) chmod((out + "/ARC.KSA").c_str(), 0444);
      const std::vector<std::string> before = Snapshot(out);
      EXPECT_EQ(Extract(out + "/ARC.KSA", out + "/"), -1);
      EXPECT_EQ(Snapshot(out), before);
      // Makes the archive writable again, as the next round rewrites it with WriteBytes.
      chmod((out + "/ARC.KSA").c_str(), 0644);
    }
  }
}

// What the writers make, the reader gives back whole: contents, time stamps
// and the read-only bit, for compressed and stored archives.
TEST_F(DesarchiveTest, WhatTheWritersWriteExtractsWhole) {
  struct FileCase {
    std::string name;
    Bytes content;
  };
  // Besides contents that pack well and badly, the list has an empty file, a name with spaces that
  // is no 8.3 name and so depends on the long name, and one file that will be read-only.
  const std::vector<FileCase> files = {
      {"Small.txt", Text(100, 1)},           {"random.bin", RandomBytes(5000, 2)},
      {"empty", Bytes{}},                    {"Long file name.text", Text(20000, 3)},
      {"ZEROS", Bytes(9000, 0)},             {"READONLY.TXT", Text(300, 4)},
  };
  ASSERT_EQ(mkdir(Path("src").c_str(), 0755), 0);
  std::vector<std::string> paths;
  for (const FileCase& f : files) {
    const std::string path = Path("src/" + f.name);
    WriteBytes(path, f.content);
    SetMtime(path, 1700000000);  // an even second: DOS times keep it exactly
    paths.push_back(path);
  }
  // Done last, after the content and the time are set, because opening a read-only file for
  // writing is normally refused.
  ASSERT_EQ(chmod(Path("src/READONLY.TXT").c_str(), 0444), 0);
  WriteBytes(Path("LIST"), ListFile(paths));
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "Archive" : "ArchiveNC");
    const std::string arc = Path(compressed ? "C.KSA" : "S.KSA");
    const std::string out = Path(compressed ? "outc" : "outs");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    auto ctx = NewContext();
    // Archive and ArchiveNC take the same arguments, so one call serves both rounds. The list
    // names files under src, but the entries must come out directly in the output directory,
    // without that directory part.
    ASSERT_EQ((compressed ? Archive : ArchiveNC)(*ctx, arc.c_str(), Path("LIST").c_str()), 0);
    ASSERT_EQ(Desarchive(*ctx, arc.c_str(), (out + "/").c_str()), 0);
    for (const FileCase& f : files) {
      SCOPED_TRACE(f.name);
      EXPECT_EQ(ReadBytes(out + "/" + f.name), f.content);
      struct stat st;
      ASSERT_EQ(stat((out + "/" + f.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, 1700000000);
      // Checks both directions at once: READONLY.TXT must have lost the owner's write bit and the
      // other files must have it.
      EXPECT_EQ((st.st_mode & 0200) == 0, f.name == "READONLY.TXT");
    }
    EXPECT_EQ(ListDir(out).size(), files.size());
  }
}

// A fault at any platform call during extraction: the call fails (or, for a
// call whose failure does not matter, succeeds), the file already at the
// output path is either exactly the old one or exactly the new one, no
// temporary file is left and no handle stays open. Writes and reads are all
// checked, so a failed or short write or read always leaves the old file.
TEST_F(DesarchiveTest, FaultAtAnyStepLeavesTheOldFileWhole) {
  const Bytes old_content = AsBytes("the old file, which must survive any failure\n");
  const std::vector<TestEntry> entries = {
      Stored("KEEP.TXT", "KEEP.TXT", Text(10000, 5)),  // three blocks
      Compressed("PACKED.TXT", "PACKED.TXT", Text(20000, 6)),
  };
  const std::string out = Path("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  WriteBytes(Path("ARC.KSA"), BuildArchive(entries));
  const Bytes archive = ReadBytes(Path("ARC.KSA"));

  // always_fails is set where a failure of any call of that kind must make the extraction return
  // -1. Where it is false the result may be 0 or -1, but the checks on files, handles and
  // allocations hold all the same.
  struct KindCase {
    std::uint32_t kind;
    fault::Effect effect;
    bool always_fails;
  };
  const KindCase kinds[] = {
      {fault::kWrite, fault::Effect::Fail, true}, {fault::kWrite, fault::Effect::Short, true},
      {fault::kRead, fault::Effect::Fail, true},  {fault::kRead, fault::Effect::Short, false},
      {fault::kOpen, fault::Effect::Fail, true},  {fault::kSeek, fault::Effect::Fail, true},
      {fault::kFlush, fault::Effect::Fail, true}, {fault::kRename, fault::Effect::Fail, true},
      {fault::kClose, fault::Effect::Fail, false}, {fault::kAttr, fault::Effect::Fail, false},
      {fault::kTime, fault::Effect::Fail, false},
      // The large copy buffer: without it the copy goes through the scratch
      // buffer, and the entry is extracted all the same.
      {fault::kAlloc, fault::Effect::Fail, false},
  };
  for (const KindCase& k : kinds) {
    for (bool read_only : {false, true}) {
      // Restores the starting state before each run. The chmod to 0644 comes first because the
      // last run may have left the files read-only and they must be rewritten; on the very first
      // run they do not exist yet and the failed chmod is ignored. Read-only is applied last.
      auto reset = [&] {
        chmod((out + "/KEEP.TXT").c_str(), 0644);
        chmod((out + "/PACKED.TXT").c_str(), 0644);
        WriteBytes(out + "/KEEP.TXT", old_content);
        WriteBytes(out + "/PACKED.TXT", old_content);
        if (read_only) {
          chmod((out + "/KEEP.TXT").c_str(), 0444);
          chmod((out + "/PACKED.TXT").c_str(), 0444);
        }
      };
      reset();
      // Calls are numbered from 1, so arming call 0 injects nothing and only counts. This clean
      // run must succeed, and its count sets how many runs the loop below makes, one for each call
      // that could fail.
      fault::Arm(k.kind, 0);
      ASSERT_EQ(Extract(Path("ARC.KSA"), out + "/"), 0);
      const std::uint64_t calls = fault::Calls();
      fault::Disarm();
      // Without this, a kind that is never used would give an empty loop and the test would pass
      // without having tried anything.
      EXPECT_GE(calls, 1u) << "kind " << k.kind << " never reached";
      for (std::uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE("kind " + std::to_string(k.kind) + " effect " +
                     std::to_string(static_cast<int>(k.effect)) + " call " + std::to_string(n) +
                     (read_only ? " read-only" : ""));
        reset();
        fault::Arm(k.kind, n, k.effect);
        const std::int32_t result = Extract(Path("ARC.KSA"), out + "/");
        // Fired is read before disarming, and the fault is disarmed before the checks, so that
        // nothing they do can run into it.
        const bool fired = fault::Fired();
        fault::Disarm();
        // The run is the same as the counting run up to call n, so that call must be reached. If
        // it is not, the run tested no fault at all.
        EXPECT_TRUE(fired);
        if (k.always_fails) {
          EXPECT_EQ(result, -1);
        }
        if (k.kind == fault::kAlloc) {
          EXPECT_EQ(result, 0);
        }
        EXPECT_EQ(fault::LiveAllocations(), 0);
        EXPECT_TRUE(result == 0 || result == -1) << result;
        for (const TestEntry& e : entries) {
          const Bytes now = ReadBytes(out + "/" + *e.long_name);
          // Never a mixture or a shortened file. After a failure the new content is fine too:
          // KEEP.TXT may be finished before the fault strikes PACKED.TXT.
          EXPECT_TRUE(now == old_content || now == ContentOf(e)) << *e.long_name;
          // Success may only be reported when both files were really replaced, so a harmless fault
          // must not hide an old file left in place.
          if (result == 0) {
            EXPECT_EQ(now, ContentOf(e)) << *e.long_name;
          }
        }
        EXPECT_EQ(ListDir(out), (std::vector<std::string>{"KEEP.TXT", "PACKED.TXT"}));
        EXPECT_EQ(fault::OpenHandles(), 0);
        EXPECT_EQ(ReadBytes(Path("ARC.KSA")), archive);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// ReadEntries

class ReadEntriesTest : public TempDirTest {};

// What on_entry reported, in order; names[i] and outcomes[i] belong together. In these tests an
// outcome is 0 for an entry done, 1 for one skipped because of a file on disk and -1 for one that
// failed.
struct Seen {
  std::vector<std::string> names;
  std::vector<int> outcomes;
};

// The callback keeps the pointer, so the Seen object has to outlive each ReadEntries call made
// with these options. It returns true to let the walk go on; returning false ends it.
ReadOptions Options(ReadMode mode, Seen* seen) {
  ReadOptions o;
  o.mode = mode;
  o.on_entry = [seen](const EntryInfo& info, int outcome) {
    seen->names.push_back(info.name);
    seen->outcomes.push_back(outcome);
    return true;
  };
  return o;
}

TEST_F(ReadEntriesTest, TestAndPrintCheckEveryCrcAndGoOn) {
  TestEntry bad_stored = Stored("BAD1.TXT", "BAD1.TXT", Text(5000, 1));
  // The cast keeps the sum in 16 bits, so a CRC of 0xFFFF becomes 0, which is still a wrong one.
  // For the packed entry below, the CRC is taken over the unpacked content, not over the stream.
  bad_stored.crc = static_cast<std::uint16_t>(CrcOf(bad_stored.data) + 1);
  TestEntry bad_packed = Compressed("BAD2.TXT", "BAD2.TXT", Text(5000, 2));
  bad_packed.crc = static_cast<std::uint16_t>(CrcOf(bad_packed.content) + 1);
  const std::vector<TestEntry> entries = {
      Stored("GOOD1.TXT", "GOOD1.TXT", Text(100, 3)), bad_stored,
      Compressed("GOOD2.DAT", "GOOD2.DAT", Text(7000, 4)), bad_packed,
      Stored("../EVIL.TXT", "EVIL.TXT", AsBytes("not a file name, but fine to test")),
  };
  WriteBytes(Path("ARC.KSA"), BuildArchive(entries));
  const std::vector<std::string> before = ListDir(dir());

  Seen seen;
  auto ctx = NewContext();
  // The overall result is -1, yet all five entries are reported: a wrong CRC does not end the
  // walk. "../EVIL.TXT" counts as good here because testing never turns the name into a path.
  EXPECT_EQ(ReadEntries(*ctx, Path("ARC.KSA").c_str(), Options(ReadMode::Test, &seen)), -1);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"GOOD1.TXT", "BAD1.TXT", "GOOD2.DAT", "BAD2.TXT", "../EVIL.TXT"}));
  EXPECT_EQ(seen.outcomes, (std::vector<int>{0, -1, 0, -1, 0}));
  EXPECT_EQ(ctx->error.failure, Failure::Damaged);
  // Two entries fail, and after the call the context names the first of them.
  EXPECT_STREQ(ctx->error.entry, "BAD1.TXT");
  EXPECT_EQ(ListDir(dir()), before);

  // Print: the contents of the matching entries, in order; the good ones only
  // when asked for the good ones.
  MemorySink sink;
  Seen printed;
  ReadOptions print = Options(ReadMode::Print, &printed);
  // The patterns are in lower case and the names in upper case, so they match only if case is
  // ignored. An entry needs to match just one of them. Neither damaged entry does, so this call
  // returns 0 although the archive contains errors.
  const char* patterns[] = {"good*.txt", "*.dat"};
  print.patterns = patterns;
  print.pattern_count = 2;
  print.sink = &sink;
  // Progress counts up to each entry's size.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> progress;
  // Each report overwrites the one before, so the map ends up with the last one for each name. It
  // must have done equal to total, such as 100 of 100.
  print.on_progress = [&](const char* name, std::uint64_t done, std::uint64_t total) {
    progress[name] = {done, total};
  };
  EXPECT_EQ(ReadEntries(*ctx, Path("ARC.KSA").c_str(), print), 0);
  Bytes expected = entries[0].data;
  expected.insert(expected.end(), entries[2].content.begin(), entries[2].content.end());
  EXPECT_EQ(sink.bytes, expected);
  // Entries that match no pattern are not reported to on_entry at all, so there are two outcomes
  // and not five.
  EXPECT_EQ(printed.outcomes, (std::vector<int>{0, 0}));
  EXPECT_EQ(progress, (std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>{
                          {"GOOD1.TXT", {100, 100}}, {"GOOD2.DAT", {7000, 7000}}}));
  EXPECT_EQ(ListDir(dir()), before);
}

TEST_F(ReadEntriesTest, OverwritePolicies) {
  // Entries from 2025; OLD.TXT on disk is from 2000, NEW.TXT from 2030.
  const std::vector<TestEntry> entries = {
      Stored("OLD.TXT", "OLD.TXT", AsBytes("archived old")),
      Stored("NEW.TXT", "NEW.TXT", AsBytes("archived new")),
      Compressed("ABSENT.TXT", "ABSENT.TXT", Text(3000)),
  };
  WriteBytes(Path("ARC.KSA"), BuildArchive(entries));
  // The result is 1 when files were kept and nothing failed, and 0 when every entry was written.
  // The outcomes follow the order of the entries: OLD.TXT, NEW.TXT, ABSENT.TXT.
  struct PolicyCase {
    Overwrite policy;
    int result;
    std::vector<int> outcomes;
    bool old_replaced, new_replaced;
  };
  const PolicyCase cases[] = {
      {Overwrite::Never, 1, {1, 1, 0}, false, false},
      {Overwrite::Always, 0, {0, 0, 0}, true, true},
      {Overwrite::Newer, 1, {0, 1, 0}, true, false},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    const std::string out = Path("out" + std::to_string(static_cast<int>(c.policy)));
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    WriteText(out + "/OLD.TXT", "disk old");
    WriteText(out + "/NEW.TXT", "disk new");
    // Set after the files are written, because writing would move the time to now.
    SetMtime(out + "/OLD.TXT", 946684800);   // 2000-01-01
    SetMtime(out + "/NEW.TXT", 1893456000);  // 2030-01-01
    Seen seen;
    ReadOptions o = Options(ReadMode::Extract, &seen);
    o.out_dir = out.c_str();  // no trailing separator
    o.overwrite = c.policy;
    auto ctx = NewContext();
    EXPECT_EQ(ReadEntries(*ctx, Path("ARC.KSA").c_str(), o), c.result);
    EXPECT_EQ(seen.outcomes, c.outcomes);
    EXPECT_EQ(ReadBytes(out + "/OLD.TXT"), AsBytes(c.old_replaced ? "archived old" : "disk old"));
    EXPECT_EQ(ReadBytes(out + "/NEW.TXT"), AsBytes(c.new_replaced ? "archived new" : "disk new"));
    EXPECT_EQ(ReadBytes(out + "/ABSENT.TXT"), entries[2].content);
    EXPECT_EQ(ListDir(out), (std::vector<std::string>{"ABSENT.TXT", "NEW.TXT", "OLD.TXT"}));
    // Keeping a file is not an error, but the context still says why the result is not 0.
    if (c.result == 1) {
      EXPECT_EQ(ctx->error.failure, Failure::Exists);
    }
  }
}

// Overwrite::Newer keeps a file at least as new as the entry: one of exactly
// the entry's stamp is kept (also one a second newer, which has the same
// two-second stamp), one a stamp older is replaced.
TEST_F(ReadEntriesTest, NewerKeepsAFileOfTheEntrysOwnStamp) {
  // The entries' stamp, 2025-06-15 10:30:08 local time, as the file system's.
  struct tm local = {};
  // mktime's fields are offset: years count from 1900 and months from 0, so 5 is June. DOS stamps
  // are local time, and tm_isdst = -1 lets the library decide whether daylight saving applies, so
  // the test holds in any time zone.
  local.tm_year = 2025 - 1900;
  local.tm_mon = 5;
  local.tm_mday = 15;
  local.tm_hour = 10;
  local.tm_min = 30;
  local.tm_sec = 8;
  local.tm_isdst = -1;
  const std::int64_t stamp = mktime(&local);
  ASSERT_NE(stamp, -1);
  struct Row {
    const char* name;
    std::int64_t mtime;
    bool kept;
  };
  // DOS seconds are stored halved. The entry's 8 seconds give 4; a file at 9 also gives 4 and is
  // kept, while one at 6 gives 3 and is replaced. Comparing full seconds would not show that
  // SAME.TXT and SECOND.TXT are equals.
  const Row rows[] = {
      {"SAME.TXT", stamp, true},
      {"SECOND.TXT", stamp + 1, true},
      {"OLDER.TXT", stamp - 2, false},
  };
  std::vector<TestEntry> entries;
  for (const Row& row : rows) entries.push_back(Stored(row.name, row.name, AsBytes("archived")));
  WriteBytes(Path("ARC.KSA"), BuildArchive(entries));
  const std::string out = Path("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  for (const Row& row : rows) {
    WriteText(out + "/" + row.name, "on disk");
    SetMtime(out + "/" + row.name, row.mtime);
  }
  Seen seen;
  ReadOptions o = Options(ReadMode::Extract, &seen);
  o.out_dir = out.c_str();
  o.overwrite = Overwrite::Newer;
  auto ctx = NewContext();
  EXPECT_EQ(ReadEntries(*ctx, Path("ARC.KSA").c_str(), o), 1);
  ASSERT_EQ(seen.outcomes.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(seen.outcomes[i], rows[i].kept ? 1 : 0);
    EXPECT_EQ(ReadBytes(out + "/" + rows[i].name), AsBytes(rows[i].kept ? "on disk" : "archived"));
  }
}

TEST_F(ReadEntriesTest, ExtractGoesOnAfterFailedEntriesAndSaysWhy) {
  TestEntry bad = Stored("BAD.TXT", "BAD.TXT", Text(5000, 1));
  bad.crc = static_cast<std::uint16_t>(CrcOf(bad.data) ^ 1);
  const std::vector<TestEntry> entries = {
      Stored("../EVIL.TXT", "EVIL.TXT", AsBytes("evil")),
      Stored("A.TXT", "A.TXT", AsBytes("a")),
      bad,
      Compressed("B.TXT", "B.TXT", Text(6000, 2)),
  };
  WriteBytes(Path("ARC.KSA"), BuildArchive(entries));
  const std::string out = Path("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  Seen seen;
  ReadOptions o = Options(ReadMode::Extract, &seen);
  // Here out_dir ends in a slash, while other tests pass it without one; both must work. The
  // string is a named variable because out_dir is only a pointer into it.
  const std::string out_slash = out + "/";
  o.out_dir = out_slash.c_str();
  auto ctx = NewContext();
  // While an entry is reported, ctx.error gives that entry's own reason.
  std::vector<std::pair<Failure, std::string>> reasons;
  // Replaces the callback from Options, so only the outcomes are recorded in seen. The reason is
  // copied during the callback, since ctx->error holds something else once the next entry is
  // handled: it reads None again for A.TXT after the failure of "../EVIL.TXT".
  o.on_entry = [&](const EntryInfo& info, int outcome) {
    seen.outcomes.push_back(outcome);
    reasons.emplace_back(ctx->error.failure, ctx->error.entry);
    (void)info;
    return true;
  };
  EXPECT_EQ(ReadEntries(*ctx, Path("ARC.KSA").c_str(), o), -1);
  EXPECT_EQ(seen.outcomes, (std::vector<int>{-1, 0, -1, 0}));
  EXPECT_EQ(reasons, (std::vector<std::pair<Failure, std::string>>{{Failure::UnsafeName, "../EVIL.TXT"},
                                                                   {Failure::None, ""},
                                                                   {Failure::Damaged, "BAD.TXT"},
                                                                   {Failure::None, ""}}));
  // Once the call returns, the context is back to the first failure, not the last one, which was
  // BAD.TXT.
  EXPECT_EQ(ctx->error.failure, Failure::UnsafeName);
  EXPECT_STREQ(ctx->error.entry, "../EVIL.TXT");
  EXPECT_EQ(ListDir(out), (std::vector<std::string>{"A.TXT", "B.TXT"}));
  // From "out", the entry's name leads to the directory above it, so that is where a file would
  // have appeared.
  EXPECT_FALSE(Exists(Path("EVIL.TXT")));

  // Stopping early from on_entry.
  Seen first;
  ReadOptions stop = Options(ReadMode::Test, &first);
  // Returning false ends the walk after the first entry. The result is 0 because that entry is
  // sound and BAD.TXT, which would have made it -1, is never reached.
  stop.on_entry = [&first](const EntryInfo& info, int outcome) {
    first.names.push_back(info.name);
    first.outcomes.push_back(outcome);
    return false;
  };
  EXPECT_EQ(ReadEntries(*ctx, Path("ARC.KSA").c_str(), stop), 0);
  EXPECT_EQ(first.names, (std::vector<std::string>{"../EVIL.TXT"}));
}

// Each archive-level failure must have its own reason in ctx->error. An archive without entries is
// not damaged: it gives 1 and NothingMatched, where Desarchive returns -1 for an entry count of 0.
TEST_F(ReadEntriesTest, ArchiveLevelFailures) {
  Bytes other = BuildArchive({Stored("A.TXT", "A.TXT", AsBytes("a"))});
  PutLe32(other, 84, 299);
  WriteBytes(Path("OTHER.KSA"), other);
  WriteBytes(Path("NEG.KSA"), BuildArchive({Stored("A.TXT", "A.TXT", AsBytes("a"))}, -5));
  WriteBytes(Path("EMPTY.KSA"), BuildArchive({}));
  Bytes broken = BuildArchive({Stored("A.TXT", "A.TXT", AsBytes("a")), Stored("B.TXT", "B.TXT", AsBytes("b"))});
  // The patched field is at offset 480 + 32 + 1 + 6 + 19 = 538, and the value written, 480, is
  // where the first entry starts. Followed blindly, the chain would go round forever; instead the
  // first entry is reported with outcome 0 and the walk then ends as Damaged.
  PutLe32(broken, 480 + 32 + 1 + 6 + 19, 480);  // second entry points back at the first
  WriteBytes(Path("LOOP.KSA"), broken);
  struct FailCase {
    const char* file;
    std::int32_t result;
    Failure failure;
    std::vector<int> outcomes;
  };
  const FailCase cases[] = {
      {"MISSING.KSA", -1, Failure::NotFound, {}},
      {"OTHER.KSA", -1, Failure::NotArchive, {}},
      {"NEG.KSA", -1, Failure::Damaged, {}},
      {"EMPTY.KSA", 1, Failure::NothingMatched, {}},
      {"LOOP.KSA", -1, Failure::Damaged, {0}},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.file);
    Seen seen;
    // A new context for each file, so the failure found in it can only come from this call.
    auto ctx = NewContext();
    EXPECT_EQ(ReadEntries(*ctx, Path(c.file).c_str(), Options(ReadMode::Test, &seen)), c.result);
    EXPECT_EQ(ctx->error.failure, c.failure);
    EXPECT_EQ(seen.outcomes, c.outcomes);
  }
}

}  // namespace
}  // namespace kestrun::testing::readers
