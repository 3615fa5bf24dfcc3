// Testing and extracting with any number of jobs gives what one job gives:
// the same calls of on_entry in the same order with the same outcomes and
// reasons, the same result and first failure, and the same files (names,
// bytes, modes and times) in the output directory, nothing more. The archive
// mixes entries too large to be expanded in memory (they stream on the
// threads into their own outputs) with small, stored and repeated ones; the
// cases spoil a large entry, meet existing files under each policy, and end
// the walk early at a large entry (a stop from on_entry, a cancel).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "extract_fixture.h"

namespace kestrun::testing::readers {
namespace {

// Just over the largest entry expanded in memory: it streams.
constexpr std::size_t kLarge = (2u << 20) + 4099;

Bytes Lines(std::size_t n, std::uint32_t seed) {
  std::string s;
  while (s.size() < n) s += "entry " + std::to_string(seed) + " line " + std::to_string(s.size() % 977) + "\n";
  s.resize(n);
  return AsBytes(s);
}

// Entry 3 (BIG2.BIN) is the large one the cases spoil, entry 2 (B.TXT) the
// small one; SAME.TXT comes twice, large.
// (Made once: compressing is the slow part of the test.)
const std::vector<TestEntry>& Entries() {
  static const std::vector<TestEntry> entries = {Compressed("A.TXT", "A.TXT", Lines(3000, 1)),
          Compressed("BIG1.TXT", "BIG1.TXT", Lines(kLarge, 2)),
          Compressed("B.TXT", "B.TXT", Lines(900, 3)),
          Compressed("BIG2.BIN", "BIG2.BIN", Lines(kLarge + 777, 4)),
          Stored("C.DAT", "C.DAT", Lines(5000, 5)),
          Compressed("SAME.TXT", "SAME.TXT", Lines(kLarge + 10, 6)),
          Compressed("D.TXT", "D.TXT", Lines(100, 7)),
          Compressed("SAME.TXT", "SAME.TXT", Lines(kLarge + 20, 8)),
          Compressed("BIG3.TXT", "BIG3.TXT", Lines(kLarge + 5000, 9)),
          Compressed("E.TXT", "E.TXT", Lines(2500, 10))};
  return entries;
}

// What one run showed.
struct Seen {
  std::int32_t result = 0;
  std::vector<std::string> calls;  // on_entry: name, outcome, reason
  std::string error;               // the call's first failure
  std::vector<std::string> files;  // the output directory afterwards
};

// A file's size, a hash of its bytes, its mode and its time (read in large
// blocks: the files are a few MiB and there are many runs).
std::string FileFacts(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char block[1 << 16];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.append(block, n);
    std::fclose(f);
  }
  return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(bytes)) +
         ", mode " + std::to_string(st.st_mode & 0777) + ", time " +
         std::to_string(static_cast<long long>(st.st_mtime));
}

std::uint64_t SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : ~std::uint64_t{0};
}

enum class Spoil { None, CutShort, WrongCrc, TooLarge, SmallCutShort };
enum class Ending { Walk, StopAfterBig1, CancelAfterBig1 };

struct Case {
  const char* what;
  Spoil spoil;
  Overwrite policy;
  // Files in the output directory before the call: name, and its time as
  // older or newer than the entries'.
  std::vector<std::pair<std::string, bool>> existing;
  Ending ending;
};

class ExtractParallel : public TempDirTest {
 protected:
  static const Bytes& ArchiveFor(Spoil spoil) {
    static std::vector<Bytes> made(5);
    Bytes& b = made[static_cast<std::size_t>(spoil)];
    if (b.empty()) {
      std::vector<TestEntry> entries = Entries();
      TestEntry& e = entries[3];
      switch (spoil) {
        case Spoil::None:
          break;
        case Spoil::CutShort:
          e.data.resize(e.data.size() / 3);
          break;
        case Spoil::WrongCrc:
          e.crc = static_cast<std::uint16_t>(CrcOf(e.content) ^ 0x200);
          break;
        case Spoil::TooLarge:
          e.original_size = *e.original_size + 5000;
          break;
        case Spoil::SmallCutShort:
          entries[2].data.resize(entries[2].data.size() / 2);
          break;
      }
      b = BuildArchive(entries);
    }
    return b;
  }

  Seen Run(const Case& c, ReadMode mode, unsigned jobs) {
    const std::string out = Path("out" + std::to_string(++runs_));
    EXPECT_EQ(mkdir(out.c_str(), 0755), 0);
    const std::int64_t entry_time = DosToUnix((45 << 9) | (6 << 5) | 15, (10 << 11) | (30 << 5) | 4);
    for (const auto& [name, newer] : c.existing) {
      WriteText(out + "/" + name, "the old " + name);
      SetMtime(out + "/" + name, entry_time + (newer ? 86400 : -86400));
    }
    WriteBytes(Path("ARC.KSA"), ArchiveFor(c.spoil));
    std::atomic<bool> cancel{false};
    auto ctx = NewContext();
    SetCancelFlag(*ctx, &cancel);
    ReadOptions o;
    o.mode = mode;
    const std::string dir = out + "/";
    o.out_dir = dir.c_str();
    o.overwrite = c.policy;
    o.jobs = jobs;
    Seen seen;
    o.on_entry = [&](const EntryInfo& info, int outcome) {
      seen.calls.push_back(std::string(info.name) + " " + std::to_string(outcome) + " " +
                           FailureText(ctx->error.failure) + " " + ctx->error.entry);
      // What on_entry is told of a file has just happened on disk.
      if (mode == ReadMode::Extract && outcome == 0) {
        EXPECT_EQ(SizeOf(out + "/" + info.name), info.header.original_size) << info.name;
      }
      const bool big1 = std::string(info.name) == "BIG1.TXT";
      if (big1 && c.ending == Ending::CancelAfterBig1) cancel = true;
      return !(big1 && c.ending == Ending::StopAfterBig1);
    };
    seen.result = ReadEntries(*ctx, Path("ARC.KSA").c_str(), o);
    seen.error = std::string(FailureText(ctx->error.failure)) + " " + ctx->error.entry;
    for (const std::string& name : ListDir(out)) seen.files.push_back(name + ": " + FileFacts(out + "/" + name));
    return seen;
  }

  int runs_ = 0;

  static std::int64_t DosToUnix(std::uint16_t date, std::uint16_t time) {
    struct tm t {};
    t.tm_year = (date >> 9) + 80;
    t.tm_mon = ((date >> 5) & 15) - 1;
    t.tm_mday = date & 31;
    t.tm_hour = time >> 11;
    t.tm_min = (time >> 5) & 63;
    t.tm_sec = (time & 31) * 2;
    t.tm_isdst = -1;
    return static_cast<std::int64_t>(mktime(&t));
  }
};

const Case kCases[] = {
    {"sound", Spoil::None, Overwrite::Always, {}, Ending::Walk},
    {"a large entry cut short, over an old file of its name", Spoil::CutShort, Overwrite::Always,
     {{"BIG2.BIN", false}}, Ending::Walk},
    {"a large entry with a wrong CRC", Spoil::WrongCrc, Overwrite::Always, {}, Ending::Walk},
    {"a large entry larger than its stream", Spoil::TooLarge, Overwrite::Never, {}, Ending::Walk},
    {"never, a small entry cut short", Spoil::SmallCutShort, Overwrite::Never, {}, Ending::Walk},
    {"never, over existing small and large files", Spoil::None, Overwrite::Never,
     {{"A.TXT", false}, {"BIG1.TXT", false}, {"BIG3.TXT", true}}, Ending::Walk},
    {"newer, over older and newer files", Spoil::CutShort, Overwrite::Newer,
     {{"BIG1.TXT", false}, {"BIG3.TXT", true}, {"B.TXT", true}, {"SAME.TXT", false}}, Ending::Walk},
    {"always, over existing files", Spoil::None, Overwrite::Always,
     {{"BIG1.TXT", true}, {"SAME.TXT", false}, {"E.TXT", true}}, Ending::Walk},
    {"a stop after a large entry", Spoil::None, Overwrite::Always, {}, Ending::StopAfterBig1},
    {"a cancel after a large entry", Spoil::None, Overwrite::Never, {}, Ending::CancelAfterBig1},
};

TEST_F(ExtractParallel, AnyNumberOfJobsGivesWhatOneGives) {
  for (const Case& c : kCases) {
    for (ReadMode mode : {ReadMode::Extract, ReadMode::Test}) {
      SCOPED_TRACE(std::string(c.what) + (mode == ReadMode::Test ? ", testing" : ", extracting"));
      const Seen one = Run(c, mode, 1);
      if (c.spoil == Spoil::None && c.ending == Ending::Walk) {
        ASSERT_EQ(one.calls.size(), Entries().size()) << "every entry was handled";
      }
      for (unsigned jobs : {2u, 3u, 4u, 8u}) {
        SCOPED_TRACE(jobs);
        const Seen many = Run(c, mode, jobs);
        EXPECT_EQ(many.result, one.result);
        EXPECT_EQ(many.calls, one.calls);
        EXPECT_EQ(many.error, one.error);
        EXPECT_EQ(many.files, one.files);
      }
    }
  }
}

// What one job gives is right in the first place: each entry's file holds
// its bytes, a damaged large entry leaves an old file of its name alone and
// makes no file where there was none, and the later SAME.TXT is the one kept.
TEST_F(ExtractParallel, TheFilesHoldTheEntriesBytes) {
  const std::vector<TestEntry>& entries = Entries();
  for (Spoil spoil : {Spoil::None, Spoil::CutShort}) {
    SCOPED_TRACE(static_cast<int>(spoil));
    const std::string out = Path(spoil == Spoil::None ? "sound" : "spoilt");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    if (spoil != Spoil::None) WriteText(out + "/BIG2.BIN", "the old file");
    WriteBytes(Path("ARC.KSA"), ArchiveFor(spoil));
    ReadOptions o;
    o.mode = ReadMode::Extract;
    const std::string dir = out + "/";
    o.out_dir = dir.c_str();
    o.jobs = 4;
    o.overwrite = Overwrite::Always;
    auto ctx = NewContext();
    EXPECT_EQ(ReadEntries(*ctx, Path("ARC.KSA").c_str(), o), spoil == Spoil::None ? 0 : -1);
    std::vector<std::string> want_names;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const TestEntry& e = entries[i];
      if (i == 5) continue;  // the first SAME.TXT, replaced by the second
      want_names.push_back(*e.long_name);
      if (i == 3 && spoil != Spoil::None) {
        EXPECT_EQ(ReadBytes(out + "/BIG2.BIN"), AsBytes("the old file"));
        continue;
      }
      EXPECT_EQ(ReadBytes(out + "/" + *e.long_name), e.method == METHOD_STORED ? e.data : e.content) << i;
    }
    std::sort(want_names.begin(), want_names.end());
    EXPECT_EQ(ListDir(out), want_names) << "no temporary left behind";
  }
}

}  // namespace
}  // namespace kestrun::testing::readers
