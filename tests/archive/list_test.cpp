// ListEntries: names, offsets and packed sizes as the chain gives them, and a
// walk that stops at the first broken link.
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/chain.h"
#include "extract_fixture.h"
#include "platform/platform.h"

namespace kestrun::testing::readers {
namespace {

// Archives are built in memory, written to disk as ARC.KSA and then walked entry by entry. Two
// tests go through ListEntries, where a callback collects what the walk reports and can end it
// early. The third opens the file itself and drives the chain layer underneath: StartWalk,
// NextEntry, TakeName, then NextEntry again. Expected offsets follow from the layout: entries
// begin at 480, each with a 32-byte header, its data, then its long name.
class ListEntriesTest : public TempDirTest {
 protected:
  // A stop_after of 0 sets no limit. Otherwise the callback returns false once seen holds that
  // many entries, so seen must be empty on entry; with 1, the first push makes the size 1 and the
  // walk ends there.
  std::int32_t List(const Bytes& archive, std::vector<EntryInfo>* seen, std::size_t stop_after = 0,
                    Failure* failure = nullptr) {
    WriteBytes(Path("ARC.KSA"), archive);
    auto ctx = NewContext();
    const std::int32_t r = ListEntries(*ctx, Path("ARC.KSA").c_str(), [&](const EntryInfo& info) {
      seen->push_back(info);
      return stop_after == 0 || seen->size() < stop_after;
    });
    // The context dies with this call, so its failure code has to be copied out here.
    if (failure != nullptr) *failure = ctx->error.failure;
    // Listing must leave the archive's bytes unchanged.
    EXPECT_EQ(ReadBytes(Path("ARC.KSA")), archive);
    return r;
  }
};

TEST_F(ListEntriesTest, NamesOffsetsAndPackedSizes) {
  // This name fits in its entry but lacks a terminator, so the listing falls back to NONUL.TXT
  // while its 13 bytes still stay out of packed_size.
  TestEntry no_nul = Stored("", "NONUL.TXT", AsBytes("x"));
  no_nul.long_name_raw = AsBytes("no terminator");
  TestEntry too_long = Stored(std::string(256, 'L'), "TOOLONG.TXT", AsBytes("y"));  // length 257
  TestEntry bogus = Stored("ok.txt", "BOGUS.TXT", AsBytes("zz"));
  bogus.long_name_length = 65535;
  TestEntry packed = Compressed("Packed Text.txt", "PACKED~1.TXT", Bytes(5000, 'p'));
  const std::vector<TestEntry> entries = {
      Stored("Long Name.txt", "LONGNA~1.TXT", AsBytes("hello")),
      Stored("", "ABCDEFGH.TXT", AsBytes("12 bytes, no NUL")),
      Stored(std::string(255, 'M'), "MAX.TXT", Bytes{}),  // length 256: the largest taken
      no_nul, too_long, bogus, packed,
      Stored("", "", AsBytes("nameless")),
  };
  const Bytes archive = BuildArchive(entries);
  std::vector<EntryInfo> seen;
  ASSERT_EQ(List(archive, &seen), 0);
  const std::vector<std::string> names = {"Long Name.txt", "ABCDEFGH.TXT", std::string(255, 'M'), "NONUL.TXT",
                                          "TOOLONG.TXT", "BOGUS.TXT", "Packed Text.txt", ""};
  ASSERT_EQ(seen.size(), entries.size());
  std::uint32_t offset = 480;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].name, names[i]);
    EXPECT_EQ(seen[i].offset, offset);
    // packed_size is the data alone; a long_name_length that does not fit
    // in the entry counts for nothing.
    EXPECT_EQ(seen[i].packed_size, entries[i].data.size() + (i == 5 ? 7u : 0u));
    EXPECT_EQ(seen[i].header.original_size, entries[i].method == METHOD_STORED ? entries[i].data.size()
                                                                                : entries[i].content.size());
    // Following next_offset ties the entries together: each must start where the one before ends,
    // and the last must end at the archive's size.
    offset = seen[i].header.next_offset;
  }
  EXPECT_EQ(offset, archive.size());
}

TEST_F(ListEntriesTest, WalkResults) {
  const std::vector<TestEntry> three = {Stored("A", "A", AsBytes("a")), Stored("B", "B", AsBytes("b")),
                                        Stored("C", "C", AsBytes("c"))};
  const Bytes good = BuildArchive(three);
  // The first entry takes a 32-byte header, 1 data byte and "A" with its NUL, so the second starts
  // at 515 and the whole archive is 3 * 35 bytes longer than 480, or 585.
  const std::uint32_t second = 480 + 32 + 1 + 2;
  Bytes loop = good;
  PutLe32(loop, second + 19, second);  // the second entry points at itself
  Bytes past = good;
  PutLe32(past, second + 19, static_cast<std::uint32_t>(good.size() + 1));
  Bytes other = good;
  PutLe32(other, 84, 0);
  struct WalkCase {
    const char* label;
    Bytes archive;
    std::size_t stop_after;
    // The result alone does not tell the failure: another format returns 1 and a file that is too
    // short returns -1, yet both report NotArchive.
    std::int32_t result;
    std::size_t visited;
    Failure failure;
  };
  const std::vector<WalkCase> cases = {
      {"whole chain", good, 0, 0, 3, Failure::None},
      {"visit stops early", good, 1, 0, 1, Failure::None},
      {"no entries", BuildArchive({}), 0, 0, 0, Failure::None},
      {"next_offset at itself", loop, 0, -1, 1, Failure::Damaged},
      {"next_offset past the end", past, 0, -1, 1, Failure::Damaged},
      {"cut inside the last header", Bytes(good.begin(), good.end() - 20), 0, -1, 2, Failure::Damaged},
      {"count beyond the chain", BuildArchive(three, 4), 0, -1, 3, Failure::Damaged},
      {"negative count", BuildArchive(three, -3), 0, -1, 0, Failure::Damaged},
      {"other format", other, 0, 1, 0, Failure::NotArchive},
      {"shorter than 128 bytes", Bytes(good.begin(), good.begin() + 100), 0, -1, 0, Failure::NotArchive},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<EntryInfo> seen;
    Failure failure = Failure::None;
    EXPECT_EQ(List(c.archive, &seen, c.stop_after, &failure), c.result);
    EXPECT_EQ(seen.size(), c.visited);
    EXPECT_EQ(failure, c.failure);
  }
  // List would create its file first, so the missing archive is passed to ListEntries directly.
  auto ctx = NewContext();
  EXPECT_EQ(ListEntries(*ctx, Path("MISSING.KSA").c_str(), [](const EntryInfo&) { return true; }), -1);
  EXPECT_EQ(ctx->error.failure, Failure::NotFound);
}

// TakeName with each caller's bound: the long name is used up to the bound
// and never beyond the 256-byte name buffer, whatever bound a caller passes.
TEST_F(ListEntriesTest, TakeNameHonoursTheCallersBoundAndTheBuffer) {
  struct BoundCase {
    std::uint16_t long_name_length;
    std::uint32_t bound;
    bool long_name;
  };
  // Both limits are inclusive and count the NUL: 10 within 10 is taken and 11 is not, while 257
  // fails even within 259 because the buffer holds 256.
  constexpr BoundCase kCases[] = {
      {1, 259, true},     // an empty long name is still the long name
      {2, 259, true},   {10, 10, true},    {11, 10, false},  {255, 259, true},
      {256, 259, true}, {256, 256, true},  {256, 255, false}, {257, 259, false},
      {259, 259, false}, {260, 300, false},
  };
  for (const BoundCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.long_name_length) + " within " + std::to_string(c.bound));
    // The length includes the terminator, so a length of 1 gives an empty string.
    const std::string long_name(c.long_name_length - 1u, 'N');
    TestEntry entry = Stored("", "SHORT.TXT", AsBytes("data"));
    entry.long_name_raw = AsBytes(long_name);
    entry.long_name_raw.push_back(0);
    WriteBytes(Path("ARC.KSA"), BuildArchive({entry}));
    const platform::Handle h = platform::OpenFile(Path("ARC.KSA").c_str(), platform::OpenMode::Read);
    ASSERT_NE(h, platform::kInvalidHandle);
    chain::Walk walk;
    ASSERT_TRUE(chain::StartWalk(&walk, h, 480, 1));
    EntryHeader e{};
    chain::EntryPlace place{};
    ASSERT_EQ(chain::NextEntry(&walk, &e, &place), chain::Step::Entry);
    chain::NameBuffer name;
    chain::NameKind kind = chain::NameKind::Short;
    ASSERT_TRUE(chain::TakeName(h, e, place, c.bound, name, &kind));
    EXPECT_EQ(kind == chain::NameKind::Long, c.long_name);
    EXPECT_EQ(std::string(name), c.long_name ? long_name : "SHORT.TXT");
    // Left at the data, ready for a copy.
    EXPECT_EQ(platform::Seek(h, 0, platform::Origin::Current), 480 + 32);
    EXPECT_EQ(chain::NextEntry(&walk, &e, &place), chain::Step::End);
    // The walk's next offset covers the header, the 4 bytes of "data" and the name, whether or not
    // the name was taken: for length 11 it is 527.
    EXPECT_EQ(walk.next, 480u + 32 + 4 + c.long_name_length);
    platform::Close(h);
  }
}

}  // namespace
}  // namespace kestrun::testing::readers
