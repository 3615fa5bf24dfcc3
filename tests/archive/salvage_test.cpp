// ScanArchive and RecoverArchive on one small archive damaged in each of the
// ways that happen: a wrong link, a lost header, a count written too low or
// too high, bytes after the chain, a cut, a flipped bit, a lost archive
// header. Each case says which entries must come back, byte for byte, and
// which ranges are reported lost, and why.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "extract_fixture.h"

namespace kestrun::testing::readers {
namespace {

Bytes Text(std::size_t n, char seed) {
  std::string s;
  while (s.size() < n) s += std::string("line ") + seed + " of the salvage fixture, " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return AsBytes(s);
}

// Six entries: stored and compressed, one empty, one holding an archive of
// its own, stored (its inner headers must never be taken for the outer's).
std::vector<TestEntry> FixtureEntries() {
  const Bytes inner = BuildArchive({Stored("inner1.txt", "INNER1.TXT", Text(300, 'i')),
                                    Compressed("inner2.txt", "INNER2.TXT", Text(3000, 'j'))});
  return {Stored("a.txt", "A.TXT", Text(200, 'a')),
          Compressed("b.txt", "B.TXT", Text(5000, 'b')),
          Stored("empty.txt", "EMPTY.TXT", Bytes{}),
          Compressed("c.txt", "C.TXT", Text(7000, 'c')),
          Stored("inner.kst", "INNER.KST", inner),
          Compressed("d.txt", "D.TXT", Text(4000, 'd'))};
}

std::vector<std::uint32_t> Offsets(const Bytes& archive) {
  std::vector<std::uint32_t> at;
  std::uint32_t p = 480;
  for (int i = 0; i < Le16(archive, 96); ++i) {
    at.push_back(p);
    p = Le32(archive, p + 19);
  }
  at.push_back(p);  // the end
  return at;
}

struct Lost {
  int entry;  // the range starts at this entry's offset (6: the end)
  LossReason reason;
  std::string name;
};

struct DamageCase {
  const char* what;
  std::function<void(Bytes& archive, const std::vector<std::uint32_t>& at)> damage;
  std::vector<int> kept;        // fixture entries recovered, in order
  std::vector<Lost> lost;
  bool chain_whole;             // as the counted walk finds it
  std::uint32_t uncounted;      // complete entries found beyond it
  int trailing_from;            // chain whole: it ends at this entry (-1: at the file's end)
  bool recovers_original;       // RecoverArchive gives back the undamaged file
};

const std::vector<DamageCase>& Cases() {
  static const std::vector<DamageCase> cases = {
      {"sound", [](Bytes&, const std::vector<std::uint32_t>&) {}, {0, 1, 2, 3, 4, 5}, {}, true, 0, -1, true},
      {"next_offset of entry 1 far past the end",
       [](Bytes& b, const std::vector<std::uint32_t>& at) { PutLe32(b, at[1] + 19, 0xFFFFFF00u); },
       {0, 1, 2, 3, 4, 5}, {}, false, 5, -1, true},
      {"next_offset of entry 3 inside its own data",
       [](Bytes& b, const std::vector<std::uint32_t>& at) { PutLe32(b, at[3] + 19, at[3] + 100); },
       {0, 1, 2, 3, 4, 5}, {}, false, 3, -1, true},
      {"header of entry 1 zeroed",
       [](Bytes& b, const std::vector<std::uint32_t>& at) { std::fill(b.begin() + at[1], b.begin() + at[1] + 32, 0); },
       {0, 2, 3, 4, 5}, {{1, LossReason::HeaderDamaged, ""}}, false, 4, -1, false},
      {"entry_count lowered from 6 to 3", [](Bytes& b, const std::vector<std::uint32_t>&) { PutLe16(b, 96, 3); },
       {0, 1, 2, 3, 4, 5}, {}, true, 3, 3, true},
      {"entry_count raised from 6 to 9", [](Bytes& b, const std::vector<std::uint32_t>&) { PutLe16(b, 96, 9); },
       {0, 1, 2, 3, 4, 5}, {}, false, 0, -1, true},
      {"70 bytes of garbage after the last entry",
       [](Bytes& b, const std::vector<std::uint32_t>&) {
         for (int i = 0; i < 70; ++i) b.push_back(static_cast<std::uint8_t>(i * 37 + 11));
       },
       {0, 1, 2, 3, 4, 5}, {{6, LossReason::NotEntries, ""}}, true, 0, 6, true},
      {"last entry cut short", [](Bytes& b, const std::vector<std::uint32_t>&) { b.resize(b.size() - 10); },
       {0, 1, 2, 3, 4}, {{5, LossReason::Truncated, "D.TXT"}}, false, 0, -1, false},
      {"a flipped byte in entry 3's compressed stream",
       [](Bytes& b, const std::vector<std::uint32_t>& at) { b[at[3] + 32 + 400] ^= 0x5A; },
       {0, 1, 2, 4, 5}, {{3, LossReason::DataDamaged, "c.txt"}}, true, 0, -1, false},
      {"archive header zeroed",
       [](Bytes& b, const std::vector<std::uint32_t>&) { std::fill(b.begin(), b.begin() + 128, 0); },
       {0, 1, 2, 3, 4, 5}, {}, false, 6, -1, true},
  };
  return cases;
}

class SalvageTest : public TempDirTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(SalvageTest, KeepsEveryEntryThatVerifiesAndNamesWhatIsLost) {
  const DamageCase& c = GetParam();
  const std::vector<TestEntry> fixture = FixtureEntries();
  const Bytes original = BuildArchive(fixture);
  const std::vector<std::uint32_t> at = Offsets(original);
  Bytes damaged = original;
  c.damage(damaged, at);
  const std::string path = Path("damaged.kst");
  WriteBytes(path, damaged);
  auto ctx = NewContext();

  // What a reader is told: the counted walk and what lies beyond it.
  ScanReport tail;
  ASSERT_EQ(ScanArchive(*ctx, path.c_str(), ScanDepth::Tail, &tail), 0);
  EXPECT_EQ(tail.file_size, damaged.size());
  EXPECT_EQ(tail.chain_whole, c.chain_whole);
  EXPECT_EQ(tail.uncounted_entries, c.uncounted);
  EXPECT_EQ(tail.trailing_bytes, c.trailing_from < 0 ? 0 : damaged.size() - at[c.trailing_from]);

  // What recovery keeps.
  ScanReport full;
  ASSERT_EQ(ScanArchive(*ctx, path.c_str(), ScanDepth::Full, &full), 0);
  std::vector<std::string> names, expected;
  for (const ScannedEntry& e : full.entries) {
    names.push_back(e.info.name);
    EXPECT_TRUE(e.verified) << e.info.name;
  }
  for (int k : c.kept) expected.push_back(*fixture[k].long_name);
  EXPECT_EQ(names, expected);
  ASSERT_EQ(full.lost.size(), c.lost.size());
  for (std::size_t i = 0; i < c.lost.size(); ++i) {
    EXPECT_EQ(full.lost[i].begin, at[c.lost[i].entry]);
    EXPECT_EQ(full.lost[i].reason, c.lost[i].reason) << LossText(full.lost[i].reason);
    EXPECT_EQ(full.lost[i].name, c.lost[i].name);
  }

  const std::string out = Path("recovered.kst");
  RecoverOptions options;
  options.out_path = out.c_str();
  ASSERT_EQ(RecoverArchive(*ctx, path.c_str(), options, nullptr), 0) << FailureText(LastFailure(*ctx).failure);
  EXPECT_EQ(ReadBytes(path), damaged) << "the damaged archive is only read";
  const Bytes recovered = ReadBytes(out);
  if (c.recovers_original) {
    EXPECT_EQ(recovered, original);
  } else {
    std::vector<TestEntry> kept;
    for (int k : c.kept) kept.push_back(fixture[k]);
    EXPECT_EQ(recovered, BuildArchive(kept));
  }

  // x --salvage: every entry that verifies comes out whole, past any break,
  // whether the read scans the file itself or takes the caller's scan.
  const ScanReport* const scans[] = {nullptr, &full};
  for (const ScanReport* given : scans) {
    SCOPED_TRACE(given == nullptr ? "the read scans" : "the caller's scan");
    ReadOptions read;
    read.mode = ReadMode::Extract;
    const std::string dir = Path(given == nullptr ? "out" : "out-given");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    read.out_dir = dir.c_str();
    read.salvage = true;
    read.salvage_report = given;
    ReadEntries(*ctx, path.c_str(), read);
    std::vector<std::string> files = ListDir(dir), want;
    for (int k : c.kept) want.push_back(*fixture[k].long_name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);
    for (int k : c.kept) {
      const TestEntry& t = fixture[k];
      EXPECT_EQ(ReadBytes(dir + "/" + *t.long_name), t.method == METHOD_STORED ? t.data : t.content)
          << *t.long_name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, SalvageTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p != '\0'; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

class RecoverTest : public TempDirTest {};

// Over the archive itself: a sound archive is not touched at all; a damaged
// one is replaced by the recovered one, and a destination that exists is
// never replaced.
TEST_F(RecoverTest, InPlaceAndOverAnExistingFile) {
  const Bytes original = BuildArchive(FixtureEntries());
  const std::string path = Path("a.kst");
  WriteBytes(path, original);
  auto ctx = NewContext();
  EXPECT_EQ(RecoverArchive(*ctx, path.c_str(), RecoverOptions{}, nullptr), 0);
  EXPECT_EQ(ReadBytes(path), original);

  Bytes lowered = original;
  PutLe16(lowered, 96, 2);
  WriteBytes(path, lowered);
  RecoverOptions dry;
  dry.dry_run = true;
  ScanReport report;
  EXPECT_EQ(RecoverArchive(*ctx, path.c_str(), dry, &report), 0);
  EXPECT_EQ(report.entries.size(), 6u);
  EXPECT_EQ(ReadBytes(path), lowered) << "a dry run writes nothing";
  EXPECT_EQ(RecoverArchive(*ctx, path.c_str(), RecoverOptions{}, nullptr), 0);
  EXPECT_EQ(ReadBytes(path), original);
  EXPECT_EQ(ListDir(dir()), std::vector<std::string>{"a.kst"}) << "no temporary is left";

  const std::string other = Path("other.kst");
  WriteText(other, "mine");
  RecoverOptions to_other;
  to_other.out_path = other.c_str();
  EXPECT_EQ(RecoverArchive(*ctx, path.c_str(), to_other, nullptr), -1);
  EXPECT_EQ(LastFailure(*ctx).failure, Failure::Exists);
  EXPECT_EQ(ReadBytes(other), AsBytes("mine"));
}

// A caller's scan of the archive as it was before it was cut: the entries
// still whole are read, and the first that no longer lies inside the file
// ends the read as damaged.
TEST_F(RecoverTest, AStaleScanIsJudgedAgainstTheFile) {
  const Bytes original = BuildArchive(FixtureEntries());
  const std::string path = Path("a.kst");
  WriteBytes(path, original);
  auto ctx = NewContext();
  ScanReport report;
  ASSERT_EQ(ScanArchive(*ctx, path.c_str(), ScanDepth::Full, &report), 0);
  ASSERT_EQ(report.entries.size(), 6u);
  WriteBytes(path, Bytes(original.begin(), original.begin() + report.entries[2].end));
  ReadOptions test;
  test.mode = ReadMode::Test;
  test.salvage = true;
  test.salvage_report = &report;
  int good = 0;
  test.on_entry = [&](const EntryInfo&, int outcome) {
    if (outcome == 0) ++good;
    return true;
  };
  EXPECT_EQ(ReadEntries(*ctx, path.c_str(), test), -1);
  EXPECT_EQ(LastFailure(*ctx).failure, Failure::Damaged);
  EXPECT_EQ(good, 3);
}

TEST_F(RecoverTest, AFileThatHoldsNoEntryIsNotAnArchive) {
  const std::string path = Path("text.txt");
  WriteText(path, std::string(2000, 'x'));
  auto ctx = NewContext();
  ScanReport report;
  EXPECT_EQ(ScanArchive(*ctx, path.c_str(), ScanDepth::Full, &report), 1);
  EXPECT_EQ(RecoverArchive(*ctx, path.c_str(), RecoverOptions{}, nullptr), 1);
  EXPECT_EQ(ReadBytes(path), AsBytes(std::string(2000, 'x')));
}

}  // namespace
}  // namespace kestrun::testing::readers
