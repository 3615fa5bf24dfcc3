// The archive's limits as the tool meets them: a run that would pass 32,767
// entries is refused before anything is read or written, with a message
// naming the limit; a file that cannot fit in the 2 GiB is skipped, named
// with the real bound, and the rest is added; a run that fits exactly goes
// through. Large files are sparse, so these tests take neither time nor disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "cli/cli_runner.h"
#include "cli/commands.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

constexpr std::uint64_t kTwoGiB = 0x80000000u;
constexpr std::uint64_t kMaxArchiveBytes = 0x7FFFFFFFu;

class LimitsTest : public TempDirTest {
 protected:
  // Runs the tool in the test's directory.
  CliResult Run(const std::vector<std::string>& args) {
    CliOptions options;
    options.cwd = dir();
    return RunCli(args, options);
  }

  // A file of `size` bytes that is all hole: no time and no disk.
  void Sparse(const std::string& name, std::uint64_t size) {
    int fd = ::open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << name;
    ::close(fd);
  }

  // count empty files named <prefix>00000, <prefix>00001, ...
  std::vector<std::string> EmptyFiles(const std::string& prefix, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s%05d", prefix.c_str(), i);
      int fd = ::open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      EXPECT_GE(fd, 0) << name;
      if (fd >= 0) ::close(fd);
      names.push_back(name);
    }
    return names;
  }

  // An archive of `count` empty stored entries named e00000.dat, e00001.dat,
  // ..., written directly (as the tool would write them, without the time
  // it takes to add that many files).
  void ArchiveOfEmptyEntries(const std::string& name, int count) {
    ArchiveHeader header;
    FillNewArchiveHeader(&header);
    SetHeaderEntryCount(&header, static_cast<std::int16_t>(count));
    Bytes image(header.bytes, header.bytes + kArchiveHeaderSize);
    for (int i = 0; i < count; ++i) {
      char long_name[32];
      std::snprintf(long_name, sizeof long_name, "e%05d.dat", i);
      EntryHeader e{};
      for (std::size_t k = 0; long_name[k] != '\0'; ++k) {
        e.short_name[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(long_name[k])));
      }
      e.dos_date = static_cast<std::uint16_t>((44 << 9) | (3 << 5) | 5);
      e.method = METHOD_STORED;
      e.long_name_length = static_cast<std::uint16_t>(std::strlen(long_name) + 1);
      e.next_offset =
          static_cast<std::uint32_t>(image.size() + kEntryHeaderSize + e.long_name_length);
      std::uint8_t bytes[kEntryHeaderSize];
      EncodeEntryHeader(e, bytes);
      image.insert(image.end(), bytes, bytes + kEntryHeaderSize);
      image.insert(image.end(), long_name, long_name + e.long_name_length);
    }
    WriteBytes(Path(name), image);
  }

  // An archive whose one stored entry, "hole.bin", is `data` zero bytes of
  // hole, followed by `junk` more bytes of hole after the chain; the last
  // entry ends at the returned offset.
  std::uint64_t SparseArchive(const std::string& name, std::uint64_t data, std::uint64_t junk) {
    ArchiveHeader header;
    FillNewArchiveHeader(&header);
    SetHeaderEntryCount(&header, 1);
    const char long_name[] = "hole.bin";
    EntryHeader e{};
    std::memcpy(e.short_name, "HOLE.BIN", 8);
    e.method = METHOD_STORED;
    e.original_size = static_cast<std::uint32_t>(data);
    e.long_name_length = sizeof long_name;
    const std::uint64_t end = kArchiveHeaderSize + kEntryHeaderSize + data + sizeof long_name;
    e.next_offset = static_cast<std::uint32_t>(end);
    std::uint8_t bytes[kEntryHeaderSize];
    EncodeEntryHeader(e, bytes);
    int fd = ::open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, header.bytes, kArchiveHeaderSize, 0), kArchiveHeaderSize);
    EXPECT_EQ(::pwrite(fd, bytes, kEntryHeaderSize, kArchiveHeaderSize), kEntryHeaderSize);
    EXPECT_EQ(::pwrite(fd, long_name, sizeof long_name,
                       static_cast<off_t>(end - sizeof long_name)),
              static_cast<ssize_t>(sizeof long_name));
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(end + junk)), 0);
    ::close(fd);
    return end;
  }

  // Size, modification time and a digest of the bytes around the header and
  // the end: enough to tell whether a large sparse archive was touched,
  // without reading all of it.
  std::string Fingerprint(const std::string& name) {
    struct stat st;
    if (::stat(Path(name).c_str(), &st) != 0) return "missing";
    std::string bytes;
    int fd = ::open(Path(name).c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    for (off_t at : {off_t{0}, st.st_size > 4096 ? st.st_size - 4096 : off_t{0}}) {
      ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::to_string(st.st_size) + " bytes, modified " + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec) + ", digest " +
           std::to_string(std::hash<std::string>()(bytes));
  }

  std::uint16_t EntryCount(const std::string& name) {
    Bytes head(kHeaderPrefixSize);
    int fd = ::open(Path(name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ::close(fd);
    return Le16(head, 96);
  }
};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 32,768 files are one too many for any archive: refused before a single
// one is read, whether the archive is new or --new replaces one, and no
// archive or temporary file appears.
TEST_F(LimitsTest, AddOfMoreFilesThanAnArchiveHoldsIsRefusedAtOnce) {
  const std::vector<std::string> files = EmptyFiles("f", 32768);
  ArchiveOfEmptyEntries("old.kst", 3);
  const Bytes old = ReadBytes(Path("old.kst"));

  struct Case {
    std::vector<std::string> args;
    std::string because;
    std::string outcome;
  };
  const Case cases[] = {
      {{"a", "new.kst"}, "(it has 0, 32,768 files given)", "no archive was made"},
      {{"a", "-s", "new.kst"}, "(it has 0, 32,768 files given)", "no archive was made"},
      {{"a", "--new", "old.kst"}, "(--new starts it from 0, 32,768 files given)",
       "the archive is unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    CliResult r = Run(Concat(c.args, files));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(Has(r.err, "32,768 entries would pass the limit of 32,767 entries an archive holds " +
                               c.because))
        << r.err;
    EXPECT_TRUE(Has(r.err, c.outcome)) << r.err;
    EXPECT_FALSE(Exists(Path("new.kst")));
    EXPECT_EQ(ReadBytes(Path("old.kst")), old);
    EXPECT_EQ(ListDir(dir()).size(), files.size() + 1) << "a temporary was left";
  }
}

// Near the limit the count decides to the entry: an append that would make
// 32,768 is refused with the archive byte-identical, one that makes 32,767
// goes through. `u` counts an entry it replaces once, so a run that renews
// one entry may give one file more.
TEST_F(LimitsTest, RunsNearTheEntryLimitAreDecidedByTheCountAfterThem) {
  const std::vector<std::string> eight = EmptyFiles("g", 8);
  const std::vector<std::string> seven(eight.begin(), eight.begin() + 7);
  // Two names the archive has already, spelled in another case.
  WriteText(Path("E00005.DAT"), "");
  WriteText(Path("e00006.DAT"), "");
  const std::vector<std::string> renewing = Concat({"E00005.DAT"}, seven);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool accepted;
    std::string message;  // refused: the part after "would pass the limit ..."
  };
  const Case cases[] = {
      {"append one too many", Concat({"a", "big.kst"}, eight), false,
       "(it has 32,760, 8 files given); the archive is unchanged"},
      {"append stored, one too many", Concat({"a", "-s", "big.kst"}, eight), false,
       "(it has 32,760, 8 files given); the archive is unchanged"},
      {"append up to the limit", Concat({"a", "big.kst"}, seven), true, ""},
      {"update adding one too many", Concat({"u", "big.kst"}, eight), false,
       "(it has 32,760, 8 files given); the archive is unchanged"},
      {"update replacing one, one too many", Concat({"u", "big.kst", "E00005.DAT"}, eight), false,
       "(it has 32,760, 9 files given, replacing 1 entry of it); the archive is unchanged"},
      {"update replacing two, one too many",
       Concat({"u", "big.kst", "E00005.DAT", "e00006.DAT"}, eight), false,
       "(it has 32,760, 10 files given, replacing 2 entries of it); the archive is unchanged"},
      {"update replacing one, up to the limit", Concat({"u", "big.kst"}, renewing), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveOfEmptyEntries("big.kst", 32760);
    const Bytes before = ReadBytes(Path("big.kst"));
    CliResult r = Run(c.args);
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(EntryCount("big.kst"), 32767);
      CliResult t = Run({"t", "big.kst"});
      EXPECT_EQ(t.status, 0) << t.err;
    } else {
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_TRUE(Has(r.err, "32,768 entries would pass the limit of 32,767 entries an archive holds " +
                                 c.message))
          << r.err;
      EXPECT_EQ(ReadBytes(Path("big.kst")), before);
    }
  }
  EXPECT_EQ(ListDir(dir()).size(), 8u + 2u + 1u) << "a temporary was left";
}

// A file that cannot fit is skipped, named with the real bound (the archive
// with its headers, names and their NULs ends at byte 2,147,483,647 at the
// latest), and the rest goes in, status 1. A stored entry's size is known in
// advance, so `a -n` says exactly what `a` does; a file that ends the archive
// exactly at its last byte goes in. Bytes lying after the chain, which an
// append writes over, do not count.
TEST_F(LimitsTest, FilesThatCannotFitAreSkippedAndTheRestAdded) {
  // Two files of 1.1 GB: the first fits, then the second does not (480 + 32
  // + 1,100,000,000 + 7 before it, 32 + 7 for its own header and name). Only
  // predicted: the run itself would write a gigabyte.
  Sparse("half_a", 1100000000);
  Sparse("half_b", 1100000000);
  CliResult r = Run({"a", "-s", "-n", "two.kst", "half_a", "half_b"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "would add half_a\n");
  EXPECT_TRUE(Has(r.err, "half_b: skipped: 1,100,000,000 bytes, too large: an archive holds at most "
                         "2,147,483,647 bytes, headers and names included, which leaves 1,047,483,089 "
                         "for this file after the files before it"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "would add 1 file, skip 1; nothing changed")) << r.err;
  EXPECT_FALSE(Exists(Path("two.kst")));

  // An archive whose chain ends close to the limit: `last` fills the rest
  // exactly, or is one byte too many, beside a small file that fits either
  // way; -n first, then the run, which must do what -n said.
  struct Case {
    const char* name;
    std::uint64_t junk;   // hole after the chain
    std::uint64_t extra;  // bytes of `last` beyond what fits
    bool with_small;      // "tiny" given after it
    int status;
    bool last_added;
  };
  const Case cases[] = {
      {"fills the archive exactly", 0, 0, false, 0, true},
      {"one byte too many, alone", 0, 1, false, 2, false},
      {"one byte too many, a small file after it", 0, 1, true, 1, false},
      {"fits before bytes after the chain", 3000, 0, false, 0, true},
      {"one byte too many, bytes after the chain", 3000, 1, true, 1, false},
  };
  WriteText(Path("tiny"), "t");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t end = SparseArchive("near.kst", kMaxArchiveBytes - 480 - 4000, c.junk);
    const std::uint64_t room = kMaxArchiveBytes - end - kEntryHeaderSize - sizeof "last";
    WriteBytes(Path("last"), Bytes(room + c.extra, 'x'));
    std::vector<std::string> args = {"a", "-s", "near.kst", "last"};
    if (c.with_small) args.push_back("tiny");
    const std::string before = Fingerprint("near.kst");
    std::vector<std::string> dry = args;
    dry.insert(dry.begin() + 1, "-n");
    CliResult n = Run(dry);
    EXPECT_EQ(n.status, c.status) << n.err;
    EXPECT_EQ(Has(n.out, "would add last"), c.last_added) << n.out;
    EXPECT_EQ(Has(n.out, "would add tiny"), c.with_small) << n.out;
    EXPECT_EQ(Fingerprint("near.kst"), before);
    r = Run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string skip = "last: skipped: " + cli::Grouped(room + c.extra) +
                             " bytes, too large: an archive holds at most 2,147,483,647 bytes, headers and "
                             "names included, which leaves " + cli::Grouped(room) + " for this file after the "
                             "archive's entries";
    EXPECT_EQ(Has(r.err, skip), !c.last_added) << r.err;
    EXPECT_EQ(Has(n.err, skip), !c.last_added) << n.err;
    CliResult l = Run({"l", "-b", "near.kst"});
    const std::string want = std::string("hole.bin\n") + (c.last_added ? "last\n" : "") + (c.with_small ? "tiny\n" : "");
    EXPECT_EQ(l.out, want) << l.err;
    if (c.status == 2) {
      EXPECT_TRUE(Has(r.err, "near.kst: nothing to add: no file fits; the archive is unchanged")) << r.err;
      EXPECT_EQ(Fingerprint("near.kst"), before);
    }
  }
}

// Compressed files: a file that fits only if the ones before it are stored
// whole is added by -n's reckoning, but the run finds the room the first
// file's compressed entry left, and skips the second there with the bound,
// adding the first. Both are named before the run, in -n; only the run knows
// how well a file compresses.
TEST_F(LimitsTest, ACompressedRunSkipsWhatTheFilesBeforeItLeftNoRoomFor) {
  const std::uint64_t end = SparseArchive("near.kst", kMaxArchiveBytes - 480 - 4000, 0);
  WriteBytes(Path("a1"), Bytes(2000, 'x'));  // compresses to a few bytes
  // What is left after a1's header and name and a2's: a2 fits only if a1's
  // data takes no byte.
  const std::uint64_t a2_size = kMaxArchiveBytes - end - 2 * (kEntryHeaderSize + 3);
  WriteBytes(Path("a2"), Bytes(a2_size, 'y'));
  CliResult n = Run({"a", "-n", "near.kst", "a1", "a2"});
  EXPECT_EQ(n.status, 0) << n.err;
  EXPECT_EQ(n.out, "would add a1\nwould add a2\n");
  // The same on one thread and with workers, which code small files whole.
  for (const char* jobs : {"-j1", "-j4"}) {
    SCOPED_TRACE(jobs);
    SparseArchive("near.kst", kMaxArchiveBytes - 480 - 4000, 0);
    CliResult r = Run({"a", jobs, "near.kst", "a1", "a2"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "a2: skipped: " + cli::Grouped(a2_size) +
                               " bytes, too large: an archive holds at most 2,147,483,647 bytes, headers and "
                               "names included, which leaves "))
        << r.err;
    EXPECT_TRUE(Has(r.err, "added 1 file, skipped 1")) << r.err;
    EXPECT_EQ(Run({"l", "-b", "near.kst"}).out, "hole.bin\na1\n");
  }
}

// The report's case: a file of 2,147,483,131 bytes named with 4 characters
// can never fit (480 + 32 + the file + 5 is 2,147,483,648), so `a -n` and
// `a` alike skip it at once with the real bound and add the file beside it;
// one byte less would fit. Compressed or stored, the bound is the same.
TEST_F(LimitsTest, TheBoundOfAFileCountsTheHeadersAndItsName) {
  Sparse("big4", 2147483131);
  Sparse("fit4", 2147483130);
  WriteText(Path("small.txt"), "small");
  const std::string skip = "big4: skipped: 2,147,483,131 bytes, too large: an archive holds at most "
                           "2,147,483,647 bytes, headers and names included, which leaves 2,147,483,130 for "
                           "this file\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"a", "-n", "new.kst", "big4", "small.txt"},
        std::vector<std::string>{"a", "new.kst", "big4", "small.txt"},
        std::vector<std::string>{"a", "-s", "new.kst", "big4", "small.txt"}}) {
    SCOPED_TRACE(args[1]);
    std::remove(Path("new.kst").c_str());
    CliResult r = Run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, skip)) << r.err;
    if (args[1] == "-n") {
      EXPECT_EQ(r.out, "would add small.txt\n");
    } else {
      EXPECT_EQ(Run({"l", "-b", "new.kst"}).out, "small.txt\n");
    }
  }
  CliResult r = Run({"a", "-s", "-n", "new2.kst", "fit4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "would add fit4\n");
}

// A file of 2 GiB can never go into an archive, stored or compressed: it is
// skipped by name before any file is read, for `a` and `u` alike, and the
// rest goes in; alone, it leaves nothing to do.
TEST_F(LimitsTest, AFileOfTwoGiBIsSkippedAtOnceCompressedOrNot) {
  Sparse("huge.bin", kTwoGiB);
  WriteText(Path("small.txt"), "small");
  ArchiveOfEmptyEntries("has.kst", 2);
  struct Run2GiB {
    std::vector<std::string> args;
    int status;
    const char* summary;
  };
  const Run2GiB runs[] = {
      {{"a", "new.kst", "small.txt", "huge.bin"}, 1, "added 1 file, skipped 1 (5 -> 5 bytes)"},
      {{"a", "-s", "new.kst", "small.txt", "huge.bin"}, 1, "added 1 file, skipped 1 (5 -> 5 bytes)"},
      {{"a", "has.kst", "small.txt", "huge.bin"}, 1, "skipped 1"},
      {{"u", "--all", "has.kst", "small.txt", "huge.bin"}, 1, "skipped 1"},
      {{"u", "new.kst", "huge.bin"}, 2, "nothing to add; no archive was made"},
  };
  for (const Run2GiB& run : runs) {
    const std::vector<std::string>& args = run.args;
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    std::remove(Path("new.kst").c_str());
    CliResult r = Run(args);
    EXPECT_EQ(r.status, run.status) << r.err;
    EXPECT_TRUE(Has(r.err, "huge.bin: skipped: 2,147,483,648 bytes, too large: an archive holds at most "
                           "2,147,483,647 bytes, headers and names included, which leaves 2,147,483,126 for "
                           "this file"))
        << r.err;
    EXPECT_TRUE(Has(r.err, run.summary)) << r.err;
  }
}

// Paths as long as the system takes them: a source, an archive and an
// output directory each 300 characters and more, deeper than the 259 the
// Windows DLL is bound to; the tool names every file relative to its
// directory, so only each name has to fit a directory entry. A path past
// PATH_MAX is refused with the system's reason, and nothing crashes.
TEST_F(LimitsTest, PathsLongerThanTheDllsAreTakenWhole) {
  // Three nested directories of 100 characters: 302 with the separators,
  // relative to the test's directory (and longer from the root).
  const std::string deep = std::string(100, 'd') + "/" + std::string(100, 'e') + "/" + std::string(100, 'f');
  std::string made;
  for (const std::string& part : {std::string(100, 'd'), std::string(100, 'e'), std::string(100, 'f')}) {
    made += (made.empty() ? "" : "/") + part;
    ASSERT_EQ(::mkdir(Path(made).c_str(), 0755), 0);
  }
  ASSERT_GE(deep.size(), 300u);
  const std::string long_name = std::string(200, 'n') + ".txt";
  const std::string source = deep + "/" + long_name;
  WriteText(Path(source), "from deep down\n");
  WriteText(Path("near.txt"), "from near by\n");

  // A source path of 507 characters, added and listed under its name.
  CliResult r = Run({"a", "near.kst", source});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"l", "near.kst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(long_name), std::string::npos) << r.out;

  // An archive at a 310-character path: created, listed, added to, updated,
  // deleted from.
  const std::string archive = deep + "/deep.kst";
  r = Run({"a", archive, "near.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"a", archive, source});
  ASSERT_EQ(r.status, 0) << r.err;
  WriteText(Path("near.txt"), "from near by, changed\n");
  r = Run({"u", "--all", archive, "near.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Run({"d", archive, long_name});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Run({"l", archive});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("near.txt"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(long_name), std::string::npos) << r.out;
  r = Run({"p", archive, "near.txt"});
  EXPECT_EQ(r.out, "from near by, changed\n") << r.err;

  // Extraction into an output directory of 406 characters, made by the run,
  // each file under its long name.
  const std::string out = deep + "/" + std::string(100, 'o') + "/" + "x";
  r = Run({"x", "near.kst", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ListDir(Path(out)), std::vector<std::string>{long_name});
  EXPECT_EQ(ReadBytes(Path(out + "/" + long_name)), ReadBytes(Path(source)));
  EXPECT_EQ(ListDir(Path(deep)), (std::vector<std::string>{"deep.kst", long_name, std::string(100, 'o')}))
      << "only the files the test put there";

  // Past PATH_MAX (4096 with its NUL): refused with the system's reason.
  std::string too_long;
  while (too_long.size() < 4200) too_long += std::string(200, 'z') + "/";
  const std::vector<std::vector<std::string>> refused = {
      {"l", too_long + "a.kst"},
      {"a", too_long + "a.kst", "near.txt"},
      {"x", "near.kst", "-o", too_long},
  };
  for (const std::vector<std::string>& args : refused) {
    r = Run(args);
    EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("File name too long"), std::string::npos) << args[0] << ": " << r.err;
  }
}

}  // namespace
}  // namespace kestrun::testing
