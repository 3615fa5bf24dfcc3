// AddEntry: one file as one entry, stored or compressed, checked byte for byte
// against entries built by hand from the field table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "archive/writer_internal.h"
#include "create_test_support.h"
#include "platform/fault.h"
#include "platform/platform.h"

namespace kestrun::testing {
namespace {

constexpr std::int64_t kStamp = 1700000000;  // 2023-11-14, an even second

class AddEntryTest : public WriterTest {
 protected:
  AddEntryTest() : WriterTest(kStamp) {}

  // An archive file holding `prefix`, open for AddEntry and positioned at its end.
  platform::Handle OpenArchive(const Bytes& prefix) {
    const platform::Handle h = platform::OpenFile(Path("T.ARC").c_str(), platform::OpenMode::Create);
    EXPECT_NE(h, platform::kInvalidHandle);
    std::uint32_t put = 0;
    if (!prefix.empty()) {
      EXPECT_TRUE(platform::WriteFile(h, prefix.data(), static_cast<std::uint32_t>(prefix.size()), &put));
    }
    return h;
  }

  // Adds one file to a fresh archive of 480 zero bytes; returns the entry's bytes.
  Bytes AddOne(const std::string& path, std::uint8_t method, std::int32_t* result) {
    const platform::Handle h = OpenArchive(Bytes(480, 0));
    *result = AddEntry(*ctx_, path.c_str(), method, h);
    const std::int64_t end = platform::Seek(h, 0, platform::Origin::Current);
    platform::Close(h);
    const Bytes all = ReadBytes(Path("T.ARC"));
    if (*result == 0) {
      EXPECT_EQ(end, static_cast<std::int64_t>(ctx_->entry.next_offset)) << "left at next_offset";
      EXPECT_EQ(static_cast<std::size_t>(end), all.size());
    }
    return Bytes(all.begin() + 480, all.end());
  }
};

TEST_F(AddEntryTest, StoredEntryMatchesHandBuiltBytes) {
  const Bytes data = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd'};
  const std::string path = MakeFile("HELLO.TXT", data);
  std::uint16_t date, time;
  DosStamp(kStamp, &date, &time);
  std::int32_t r = 0;
  const Bytes entry = AddOne(path, METHOD_STORED, &r);
  ASSERT_EQ(r, 0);
  // 0x20: the archive bit of a regular file the owner may write.
  const Bytes expected = EntryImage("HELLO.TXT", 0x20, date, time, 0, 480, 12,
                                    0x0000 /* filled below */, data, "HELLO.TXT");
  Bytes want = expected;
  PutLe16(want, 27, BitwiseCrc16(data));
  EXPECT_EQ(entry, want);
  // The well-known check value of CRC-16/ARC.
  const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(BitwiseCrc16(check), 0xBB3D);
}

TEST_F(AddEntryTest, ReadOnlyFileKeepsItsAttributeAndLargeFilesSpanBlocks) {
  const Bytes data = RandomBytes(3 * 4096 + 17, 7);
  const std::string path = MakeFile("RO.BIN", data);
  chmod(path.c_str(), 0444);
  std::int32_t r = 0;
  const Bytes entry = AddOne(path, METHOD_STORED, &r);
  chmod(path.c_str(), 0644);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(Le16(entry, 12) & 0x01, 0x01) << "read-only bit";
  EXPECT_EQ(Le32(entry, 23), data.size());
  EXPECT_EQ(Le16(entry, 27), BitwiseCrc16(data));
  EXPECT_EQ(Bytes(entry.begin() + 32, entry.begin() + 32 + data.size()), data);
}

// short_name holds the 8.3 alias, at most 12 bytes, with no NUL when it has
// 12 characters; the long name is the last component exactly as given.
TEST_F(AddEntryTest, ShortAndLongNames) {
  struct Case {
    std::string file;
    Bytes short_field;  // the 12 bytes expected, empty: derive from GetShortPath
    std::string long_name;
  };
  auto field = [](const std::string& s) {
    Bytes b(12, 0);
    std::memcpy(b.data(), s.data(), s.size());
    return b;
  };
  const std::vector<Case> cases = {
      {"ABCDEFGH.TXT", field("ABCDEFGH.TXT"), "ABCDEFGH.TXT"},  // 12 characters, no NUL
      {"A.B", field("A.B"), "A.B"},
      {"NOEXT", field("NOEXT"), "NOEXT"},                      // no extension
      {"DOT.", {}, "DOT."},  // not a valid 8.3 name: an alias
      {"Annual report.2000.txt", {}, "Annual report.2000.txt"},  // long name length 23
      {"verylongfilename.extension", {}, "verylongfilename.extension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = MakeFile(c.file, {'x'});
    Bytes want = c.short_field;
    if (want.empty()) {
      char alias[260];
      ASSERT_GT(platform::GetShortPath(path.c_str(), alias, sizeof alias), 0u);
      std::string last = alias;
      last = last.substr(last.rfind('/') + 1);
      ASSERT_LE(last.size(), 12u) << "an 8.3 alias";
      want = field(last);
    }
    std::int32_t r = 0;
    const Bytes entry = AddOne(path, METHOD_STORED, &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(Bytes(entry.begin(), entry.begin() + 12), want);
    EXPECT_EQ(Le16(entry, 29), c.long_name.size() + 1);
    const std::string stored(entry.end() - static_cast<long>(c.long_name.size()) - 1, entry.end() - 1);
    EXPECT_EQ(stored, c.long_name);
    EXPECT_EQ(entry.back(), 0);
  }
}

TEST_F(AddEntryTest, RelativePathGivesItselfAsLongName) {
  MakeFile("REL.DAT", {'1', '2'});
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir().c_str()), 0);
  std::int32_t r = 0;
  const Bytes entry = AddOne("REL.DAT", METHOD_STORED, &r);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(Le16(entry, 29), 8);
  EXPECT_EQ(std::string(entry.end() - 8, entry.end() - 1), "REL.DAT");
}

// An empty file: stored, size 0, crc 0, no data; its long name follows the
// header directly. In both methods.
TEST_F(AddEntryTest, EmptyFileIsAStoredEntryWithNoData) {
  const std::string path = MakeFile("EMPTY", {});
  for (std::uint8_t method : {METHOD_STORED, METHOD_COMPRESSED}) {
    SCOPED_TRACE(static_cast<int>(method));
    std::int32_t r = 0;
    const Bytes entry = AddOne(path, method, &r);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(entry.size(), 32u + 6u);
    EXPECT_EQ(entry[18], METHOD_STORED);
    EXPECT_EQ(Le32(entry, 19), 480u + 38u);
    EXPECT_EQ(Le32(entry, 23), 0u);
    EXPECT_EQ(Le16(entry, 27), 0u);
    EXPECT_EQ(std::string(entry.begin() + 32, entry.end() - 1), "EMPTY");
  }
}

// Files that cannot become an entry fail before anything is written.
TEST_F(AddEntryTest, RefusedFilesWriteNothing) {
  mkdir(Path("SUBDIR").c_str(), 0755);
  const std::vector<std::string> paths = {Path("MISSING.TXT"), Path("NODIR/X.TXT"), Path("SUBDIR"), ""};
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    const platform::Handle h = OpenArchive(Bytes(480, 7));
    EXPECT_EQ(AddEntry(*ctx_, p.c_str(), METHOD_STORED, h), -1);
    EXPECT_NE(ctx_->error.failure, Failure::None);
    EXPECT_EQ(platform::Seek(h, 0, platform::Origin::Current), 480);
    platform::Close(h);
    EXPECT_EQ(ReadBytes(Path("T.ARC")), Bytes(480, 7));
  }
  EXPECT_EQ(platform::fault::OpenHandles(), 0);
}

// Positions are signed 32 bits: a file of 2 GiB, or an entry that would take
// the archive past 0x7FFFFFFF, is refused before a byte is written. Sparse
// files make both cheap.
TEST_F(AddEntryTest, TwoGigabyteLimitsAreRefusedUpFront) {
  const std::string big = Path("BIG.BIN");
  {
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0x80000000LL), 0);
    close(fd);
  }
  const std::string small = MakeFile("SMALL.BIN", Bytes(100, 1));
  {
    const platform::Handle h = OpenArchive(Bytes(480, 0));
    EXPECT_EQ(AddEntry(*ctx_, big.c_str(), METHOD_STORED, h), -1);
    EXPECT_EQ(ctx_->error.failure, Failure::TooLarge);
    EXPECT_EQ(AddEntry(*ctx_, big.c_str(), METHOD_COMPRESSED, h), -1);
    platform::Close(h);
    EXPECT_EQ(ReadBytes(Path("T.ARC")).size(), 480u);
  }
  {
    // An archive whose end is 100 bytes short of the limit: a 100-byte file
    // no longer fits with its header and name.
    const platform::Handle h = OpenArchive({});
    ASSERT_EQ(platform::Seek(h, 0x7FFFFFFF - 100, platform::Origin::Begin), 0x7FFFFFFF - 100);
    EXPECT_EQ(AddEntry(*ctx_, small.c_str(), METHOD_STORED, h), -1);
    EXPECT_EQ(ctx_->error.failure, Failure::TooLarge);
    std::uint64_t size = 1;
    ASSERT_TRUE(platform::GetFileSize(h, &size));
    EXPECT_EQ(size, 0u) << "nothing written";
    platform::Close(h);
  }
}

// A file whose size reads as 0 although it yields bytes (procfs): read to its
// end and stored whole, its CRC that of the bytes read, in both methods, and
// by a worker (PrepareEntry) exactly as by AddEntry. /proc/version says the
// same each time it is read. Skipped where there is no procfs.
TEST_F(AddEntryTest, SizeZeroPseudoFileIsReadToItsEnd) {
  const std::string path = "/proc/version";
  const Bytes content = ReadBytes(path);
  struct stat st;
  if (content.empty() || stat(path.c_str(), &st) != 0 || st.st_size != 0) {
    GTEST_SKIP() << path << " is missing or gives its size";
  }
  for (std::uint8_t method : {METHOD_STORED, METHOD_COMPRESSED}) {
    SCOPED_TRACE(static_cast<int>(method));
    std::int32_t r = -1;
    const Bytes entry = AddOne(path, method, &r);
    ASSERT_EQ(r, 0);
    Bytes image(480, 0);
    image.insert(image.end(), entry.begin(), entry.end());
    PutLe32(image, 84, 300);
    PutLe32(image, 92, 480);
    PutLe16(image, 96, 1);
    std::vector<Parsed> parsed;
    ASSERT_EQ(ParseArchive(image, &parsed), "");
    EXPECT_EQ(parsed[0].original_size, content.size());
    EXPECT_EQ(parsed[0].content, content);
    EXPECT_EQ(parsed[0].long_name, "version");

    PreparedEntry prepared;
    ASSERT_EQ(PrepareEntry(*ctx_, path.c_str(), method, &prepared), PrepareResult::Ready);
    const platform::Handle h = OpenArchive(Bytes(480, 0));
    ASSERT_EQ(WritePreparedEntry(*ctx_, prepared, path.c_str(), h), 0);
    platform::Close(h);
    const Bytes all = ReadBytes(Path("T.ARC"));
    EXPECT_EQ(Bytes(all.begin() + 480, all.end()), entry) << "a worker's entry is AddEntry's";
  }
}

// A source that goes on past what the archive can hold fails with TooLarge
// (one whose size reads as 0, and one that grows while it is read), and
// nothing is written past the two gigabytes. The archive is sparse, its end
// 100 bytes short of the limit: header and name leave the data 60 bytes.
TEST_F(AddEntryTest, SourceGoingOnPastTheArchiveLimitIsTooLarge) {
  const std::string grows = MakeFile("version", Bytes(10, 'g'));
  const Bytes more = RandomBytes(200, 4);
  struct Case {
    std::string path;
    bool grow;  // appended to at the first progress report
  };
  std::vector<Case> cases = {{grows, true}};
  if (ReadBytes("/proc/version").size() > 60) cases.push_back({"/proc/version", false});
  for (const Case& c : cases) {
    for (std::uint8_t method : {METHOD_STORED, METHOD_COMPRESSED}) {
      SCOPED_TRACE(c.path + " method " + std::to_string(method));
      if (c.grow) WriteBytes(grows, Bytes(10, 'g'));
      bool grown = false;
      const ProgressFn progress = [&](const char*, std::uint64_t, std::uint64_t) {
        if (!c.grow || grown) return;
        grown = true;
        Bytes all = Bytes(10, 'g');
        all.insert(all.end(), more.begin(), more.end());
        WriteBytes(grows, all);
      };
      const std::int64_t start = 0x7FFFFFFF - 100;
      const platform::Handle h = OpenArchive({});
      ASSERT_EQ(platform::Seek(h, start, platform::Origin::Begin), start);
      EXPECT_EQ(AddEntry(*ctx_, c.path.c_str(), method, h, &progress), -1);
      EXPECT_EQ(ctx_->error.failure, Failure::TooLarge);
      std::uint64_t size = 0;
      ASSERT_TRUE(platform::GetFileSize(h, &size));
      EXPECT_LE(size, 0x7FFFFFFFu);
      platform::Close(h);
      EXPECT_EQ(platform::fault::OpenHandles(), 0);
      EXPECT_EQ(grown, c.grow);
    }
  }
}

// A failed or short transfer at any step: -1, nothing before the entry start
// touched, the source closed. Steps are counted on a clean run first.
TEST_F(AddEntryTest, EveryFaultFailsCleanly) {
  const std::string path = MakeFile("DATA.BIN", RandomBytes(9000, 3));
  const std::string text = MakeFile("TEXT.TXT", Bytes(20000, 'a'));
  struct Plan {
    std::uint32_t kinds;
    platform::fault::Effect effect;
  };
  const std::vector<Plan> plans = {
      {platform::fault::kRead, platform::fault::Effect::Fail},
      {platform::fault::kWrite, platform::fault::Effect::Fail},
      {platform::fault::kWrite, platform::fault::Effect::Short},
      {platform::fault::kSeek, platform::fault::Effect::Fail},
      {platform::fault::kOpen | platform::fault::kAttr, platform::fault::Effect::Fail},
      {platform::fault::kTruncate, platform::fault::Effect::Fail},
  };
  for (const std::string& file : {path, text}) {
    for (std::uint8_t method : {METHOD_STORED, METHOD_COMPRESSED}) {
      for (const Plan& plan : plans) {
        const Bytes prefix = RandomBytes(480, 11);
        platform::Handle h = OpenArchive(prefix);
        platform::fault::Arm(plan.kinds, 0);
        ASSERT_EQ(AddEntry(*ctx_, file.c_str(), method, h), 0);
        const std::uint64_t calls = platform::fault::Calls();
        platform::fault::Disarm();
        platform::Close(h);
        for (std::uint64_t n = 1; n <= calls; ++n) {
          SCOPED_TRACE(file + " method " + std::to_string(method) + " kinds " +
                       std::to_string(plan.kinds) + " call " + std::to_string(n));
          h = OpenArchive(prefix);
          platform::fault::Arm(plan.kinds, n, plan.effect);
          const std::int32_t r = AddEntry(*ctx_, file.c_str(), method, h);
          const bool fired = platform::fault::Fired();
          platform::fault::Disarm();
          platform::Close(h);
          const Bytes after = ReadBytes(Path("T.ARC"));
          ASSERT_GE(after.size(), 480u);
          EXPECT_EQ(Bytes(after.begin(), after.begin() + 480), prefix);
          if (r == 0) {
            // Only a short read, which the copy simply continues after, may
            // go unnoticed; the entry must then be whole.
            Bytes image = Bytes(480, 0);
            image.insert(image.end(), after.begin() + 480, after.end());
            PutLe32(image, 84, 300);
            PutLe32(image, 92, 480);
            PutLe16(image, 96, 1);
            std::vector<Parsed> entries;
            EXPECT_EQ(ParseArchive(image, &entries), "");
          } else {
            EXPECT_TRUE(fired);
          }
          EXPECT_EQ(platform::fault::OpenHandles(), 0);
        }
      }
    }
  }
}

// Compression pays: kept, method 1, data far shorter. It does not (random
// bytes, tiny files): the entry is byte for byte the stored one and the
// archive holds no trace of the attempt.
TEST_F(AddEntryTest, CompressedEntryOrItsStoredFallBack) {
  struct Case {
    const char* name;
    Bytes data;
    bool compressed;
  };
  std::string text;
  while (text.size() < 50000) text += "The quick brown fox jumps over the lazy dog. ";
  const std::vector<Case> cases = {
      {"TEXT.TXT", Bytes(text.begin(), text.end()), true},
      {"RUN.BIN", Bytes(30000, 0x41), true},
      {"RANDOM.BIN", RandomBytes(20000, 5), false},
      {"ONE.BIN", Bytes(1, 0), false},
      {"B32.BIN", Bytes(32, 'z'), false},  // 32 bytes: header alone equals the file
      {"RAND1M.BIN", RandomBytes(1 << 20, 9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = MakeFile(c.name, c.data);
    std::int32_t r = 0;
    const Bytes stored = AddOne(path, METHOD_STORED, &r);
    ASSERT_EQ(r, 0);
    // Garbage after the entry start, as a failed append leaves it: a kept
    // stream overwrites its start, a fall-back cuts it off.
    const Bytes garbage = RandomBytes(40000, 1);
    Bytes with_garbage(480 + garbage.size(), 0);
    std::copy(garbage.begin(), garbage.end(), with_garbage.begin() + 480);
    const platform::Handle h = OpenArchive(with_garbage);
    ASSERT_EQ(platform::Seek(h, 480, platform::Origin::Begin), 480);
    ASSERT_EQ(AddEntry(*ctx_, path.c_str(), METHOD_COMPRESSED, h), 0);
    const std::uint32_t next = ctx_->entry.next_offset;
    EXPECT_EQ(platform::Seek(h, 0, platform::Origin::Current), next);
    platform::Close(h);
    const Bytes all = ReadBytes(Path("T.ARC"));
    const Bytes entry(all.begin() + 480, all.begin() + next);
    if (c.compressed) {
      EXPECT_EQ(entry[18], METHOD_COMPRESSED);
      EXPECT_LT(entry.size(), c.data.size() / 4);
      EXPECT_EQ(Le16(entry, 27), BitwiseCrc16(c.data));
      Bytes image(all.begin(), all.begin() + next);
      PutLe32(image, 84, 300);
      PutLe32(image, 92, 480);
      PutLe16(image, 96, 1);
      std::vector<Parsed> parsed;
      ASSERT_EQ(ParseArchive(image, &parsed), "");
      EXPECT_EQ(parsed[0].content, c.data);
    } else {
      EXPECT_EQ(entry, stored);
      EXPECT_EQ(all.size(), next) << "the fall-back cuts the archive after the entry";
    }
  }
}

}  // namespace
}  // namespace kestrun::testing
