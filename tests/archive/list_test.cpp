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

// The first two tests build archives in memory and check what List collects from them. The last
// two use just the temporary directory: they open ARC.KSA themselves and drive the chain walk step
// by step.
class ListEntriesTest : public TempDirTest {
 protected:
  // Writes the bytes to ARC.KSA, lists them and returns ListEntries' own result. The visitor
  // counts by seen->size(), so seen must arrive empty; stop_after 0 never stops, while 1 returns
  // false at the first entry. The final check proves that listing left the file byte for byte as
  // it was.
  std::int32_t List(const Bytes& archive, std::vector<EntryInfo>* seen, std::size_t stop_after = 0,
                    Failure* failure = nullptr) {
    WriteBytes(Path("ARC.KSA"), archive);
    auto ctx = NewContext();
    const std::int32_t r = ListEntries(*ctx, Path("ARC.KSA").c_str(), [&](const EntryInfo& info) {
      seen->push_back(info);
      return stop_after == 0 || seen->size() < stop_after;
    });
    if (failure != nullptr) *failure = ctx->error.failure;
    EXPECT_EQ(ReadBytes(Path("ARC.KSA")), archive);
    return r;
  }
};

TEST_F(ListEntriesTest, NamesOffsetsAndPackedSizes) {
  // These 13 name bytes have no NUL, so the short name is expected. They still count as name and
  // not as data: packed_size stays 1.
  TestEntry no_nul = Stored("", "NONUL.TXT", AsBytes("x"));
  no_nul.long_name_raw = AsBytes("no terminator");
  TestEntry too_long = Stored(std::string(256, 'L'), "TOOLONG.TXT", AsBytes("y"));  // length 257
  TestEntry bogus = Stored("ok.txt", "BOGUS.TXT", AsBytes("zz"));
  // The length cannot fit in the entry, so "ok.txt" and its NUL are taken for data: 2 + 7 = 9
  // bytes. This is entry 5, the one the packed_size check below adds 7 for; inserting an entry
  // before it would break that index.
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
  // The last name is empty because that entry has neither a long nor a short name; it is still
  // listed, not treated as damage.
  const std::vector<std::string> names = {"Long Name.txt", "ABCDEFGH.TXT", std::string(255, 'M'), "NONUL.TXT",
                                          "TOOLONG.TXT", "BOGUS.TXT", "Packed Text.txt", ""};
  ASSERT_EQ(seen.size(), entries.size());
  // Entries start at 480, and each next_offset must be the offset of the entry after it. The first
  // has 32 header bytes, 5 of data and 14 of name with NUL, so the second starts at 531. The last
  // next_offset has to be the archive's size.
  std::uint32_t offset = 480;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].name, names[i]);
    EXPECT_EQ(seen[i].offset, offset);
    // packed_size is the data alone; a long_name_length that does not fit
    // in the entry counts for nothing.
    EXPECT_EQ(seen[i].packed_size, entries[i].data.size() + (i == 5 ? 7u : 0u));
    // A stored entry's original size is its data size. For the compressed one it is the 5000 bytes
    // before packing, while packed_size is what the archive holds.
    EXPECT_EQ(seen[i].header.original_size, entries[i].method == METHOD_STORED ? entries[i].data.size()
                                                                                : entries[i].content.size());
    offset = seen[i].header.next_offset;
  }
  EXPECT_EQ(offset, archive.size());
}

TEST_F(ListEntriesTest, WalkResults) {
  const std::vector<TestEntry> three = {Stored("A", "A", AsBytes("a")), Stored("B", "B", AsBytes("b")),
                                        Stored("C", "C", AsBytes("c"))};
  const Bytes good = BuildArchive(three);
  // 480 + 32 header bytes + 1 data byte + "A" and its NUL = 515. The next_offset field lies 19
  // bytes into an entry header, so the patches below write at 534.
  const std::uint32_t second = 480 + 32 + 1 + 2;
  Bytes loop = good;
  PutLe32(loop, second + 19, second);  // the second entry points at itself
  // Three entries of 35 bytes make the archive 585 bytes long, so 586 is the smallest link that
  // leaves the file.
  Bytes past = good;
  PutLe32(past, second + 19, static_cast<std::uint32_t>(good.size() + 1));
  Bytes other = good;
  // Changing these four bytes is enough to get result 1, where a file too short for the header
  // gets -1; both report NotArchive.
  PutLe32(other, 84, 0);
  struct WalkCase {
    const char* label;
    Bytes archive;
    std::size_t stop_after;
    std::int32_t result;
    std::size_t visited;
    Failure failure;
  };
  // A bad link is found before its own entry is shown, so both link cases visit just the first
  // entry. The cut leaves 565 bytes, 15 of the third header's 32, after two good entries. Entries
  // visited before the break stay reported although the result is -1.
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
  auto ctx = NewContext();
  EXPECT_EQ(ListEntries(*ctx, Path("MISSING.KSA").c_str(), [](const EntryInfo&) { return true; }), -1);
  EXPECT_EQ(ctx->error.failure, Failure::NotFound);
}

// TakeName with each caller's bound: the long name is used up to the bound
// and never beyond the 256-byte name buffer, whatever bound a caller passes.
TEST_F(ListEntriesTest, TakeNameHonoursTheCallersBoundAndTheBuffer) {
  // long_name_length counts the NUL. The long name is expected when the length is at most the
  // smaller of bound and 256: 10 within 10 is taken, 11 within 10 is not, and 260 within 300 fails
  // on the buffer.
  struct BoundCase {
    std::uint16_t long_name_length;
    std::uint32_t bound;
    bool long_name;
  };
  constexpr BoundCase kCases[] = {
      {1, 259, true},     // an empty long name is still the long name
      {2, 259, true},   {10, 10, true},    {11, 10, false},  {255, 259, true},
      {256, 259, true}, {256, 256, true},  {256, 255, false}, {257, 259, false},
      {259, 259, false}, {260, 300, false},
  };
  for (const BoundCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.long_name_length) + " within " + std::to_string(c.bound));
    // Every row has a length of at least 1, so the subtraction cannot wrap. Length 1 gives an
    // empty name, which must come back as a long name and not as SHORT.TXT.
    const std::string long_name(c.long_name_length - 1u, 'N');
    TestEntry entry = Stored("", "SHORT.TXT", AsBytes("data"));
    entry.long_name_raw = AsBytes(long_name);
    entry.long_name_raw.push_back(0);
    WriteBytes(Path("ARC.KSA"), BuildArchive({entry}));
    const platform::Handle h = platform::OpenFile(Path("ARC.KSA").c_str(), platform::OpenMode::Read);
    ASSERT_NE(h, platform::kInvalidHandle);
    chain::Walk walk;
    // The walk is given the first offset and the count directly, so the archive header plays no
    // part here.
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
    // The count of 1 is used up, so the walk ends. Its next position covers the long name even
    // when TakeName refused it: length 257 gives 480 + 32 + 4 + 257 = 773.
    EXPECT_EQ(chain::NextEntry(&walk, &e, &place), chain::Step::End);
    EXPECT_EQ(walk.next, 480u + 32 + 4 + c.long_name_length);
    platform::Close(h);
  }
}

// A walk through the read-ahead gives what a walk that seeks and reads each
// piece gives: the same headers, places and names, and the same data bytes,
// with pieces that straddle the read-ahead's block, pieces larger than it,
// and a file that ends inside a header.
TEST_F(ListEntriesTest, AReadAheadWalkGivesWhatSeekingGives) {
  std::vector<TestEntry> entries;
  std::uint32_t seed = 12345;
  // A fixed seed makes each run build the same archive. The data takes the top byte of each value,
  // since the low bits of such a generator repeat after short periods.
  auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
  std::size_t total = 0;
  // Counts packed bytes, so the archive spans more than three blocks however well the entries
  // compress.
  for (int i = 0; total < 3 * chain::ArchiveReader::kBlock; ++i) {
    // Mostly small entries, now and then one of half a block or more than one.
    std::size_t size = 1 + next() % 9000;
    if (i % 40 == 17) size = chain::ArchiveReader::kBlock / 2 + next() % 1000;
    if (i % 40 == 33) size = chain::ArchiveReader::kBlock + 1 + next() % 5000;
    Bytes data(size);
    for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(next() >> 24);
    // The index keeps names distinct, which the extraction at the end needs to give each entry its
    // own file. At most 199 letters are added, so the name stays within the buffer. Every fifth
    // entry goes by its short name.
    const std::string long_name = i % 5 == 0 ? "" : "entry " + std::to_string(i) + std::string(next() % 200, 'n');
    entries.push_back(i % 3 == 0 ? Compressed(long_name, "E" + std::to_string(i), data)
                                 : Stored(long_name, "E" + std::to_string(i), data));
    total += entries.back().data.size() + 32 + long_name.size();
  }
  const Bytes whole = BuildArchive(entries);
  const TestEntry& last = entries.back();
  // Steps back from the end over the last entry's name and NUL, data and header. Cutting 20 bytes
  // after this point leaves a partial header that the previous entry still links to.
  const std::size_t last_start =
      whole.size() - 32 - last.data.size() - (last.long_name ? last.long_name->size() + 1 : 0);
  struct Shape {
    const char* label;
    Bytes archive;
    chain::Step last;
  };
  const std::vector<Shape> shapes = {
      {"whole", whole, chain::Step::End},
      {"cut inside the last header", Bytes(whole.begin(), whole.begin() + last_start + 20), chain::Step::Truncated},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.label);
    WriteBytes(Path("ARC.KSA"), shape.archive);
    const platform::Handle h = platform::OpenFile(Path("ARC.KSA").c_str(), platform::OpenMode::Read);
    ASSERT_NE(h, platform::kInvalidHandle);
    // Both walks share one handle, so the reader has to give the right bytes even when the seeking
    // walk has moved the file position in between.
    chain::ArchiveReader reader(h);
    chain::Walk seeking, ahead;
    ASSERT_TRUE(chain::StartWalk(&seeking, h, 480, static_cast<std::int32_t>(entries.size())));
    ASSERT_TRUE(chain::StartWalk(&ahead, h, 480, static_cast<std::int32_t>(entries.size())));
    // This is what sends the second walk through the reader; until here the two are started alike.
    ahead.reader = &reader;
    for (std::size_t i = 0;; ++i) {
      SCOPED_TRACE(i);
      EntryHeader e1{}, e2{};
      chain::EntryPlace p1{}, p2{};
      const chain::Step s1 = chain::NextEntry(&seeking, &e1, &p1);
      const chain::Step s2 = chain::NextEntry(&ahead, &e2, &p2);
      // Compared before the loop can end, so a walk that stops earlier than the other fails here.
      ASSERT_EQ(s1, s2);
      if (s1 != chain::Step::Entry) {
        EXPECT_EQ(s1, shape.last);
        break;
      }
      EXPECT_EQ(std::memcmp(&e1, &e2, sizeof e1), 0);
      EXPECT_EQ(p1.data_end, p2.data_end);
      chain::NameBuffer n1, n2;
      ASSERT_TRUE(chain::TakeName(h, e1, p1, chain::kMaxLongNameLength, n1, nullptr));
      ASSERT_TRUE(chain::TakeName(reader, e2, p2, chain::kMaxLongNameLength, n2, nullptr));
      EXPECT_STREQ(n1, n2);
      // The data, through the reader in the codec's way and in a copy's.
      const Bytes want(shape.archive.begin() + p2.data_start, shape.archive.begin() + p2.data_end);
      MemorySink copied;
      std::uint8_t scratch[chain::kCopyBlock];
      ASSERT_EQ(chain::CopyBytes(reader, p2.data_start, chain::DataLength(p2), copied, scratch, nullptr),
                chain::CopyResult::Ok);
      EXPECT_EQ(copied.bytes, want);
      // Reads the same range again, so the reader must also go back to data it has already passed.
      chain::ReaderSource source(reader, p2.data_start, chain::DataLength(p2));
      Bytes streamed;
      std::uint8_t block[3000];
      // The loop ends on 0 and on a negative result alike, so failed() is checked afterwards to
      // tell the end of the data from an error.
      for (std::int64_t got; (got = source.Read(block, sizeof block)) > 0;) {
        streamed.insert(streamed.end(), block, block + got);
      }
      EXPECT_FALSE(source.failed());
      EXPECT_EQ(streamed, want);
    }
    // Past the end of the file: nothing, and no failure.
    std::uint8_t tail[64];
    // Starts at a value neither read should give, so a ReadAt that leaves the count unset is
    // noticed.
    std::uint32_t got = 99;
    EXPECT_TRUE(reader.ReadAt(shape.archive.size() - 10, tail, sizeof tail, &got));
    EXPECT_EQ(got, 10u);
    EXPECT_TRUE(reader.ReadAt(shape.archive.size() + 5, tail, sizeof tail, &got));
    EXPECT_EQ(got, 0u);
    platform::Close(h);
  }
  // And what the walk reads extracts whole.
  WriteBytes(Path("ARC.KSA"), whole);
  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  auto ctx = NewContext();
  ReadOptions options;
  options.mode = ReadMode::Extract;
  // Options hold a bare pointer, so the string needs a name that outlives ReadEntries; a temporary
  // would leave it dangling.
  const std::string out = Path("out");
  options.out_dir = out.c_str();
  ASSERT_EQ(ReadEntries(*ctx, Path("ARC.KSA").c_str(), options), 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TestEntry& t = entries[i];
    const std::string name = t.long_name ? *t.long_name : t.short_name;
    // Stored entries must come out as their data, compressed ones as the content from before
    // packing.
    EXPECT_EQ(ReadBytes(Path("out/" + name)), t.method == METHOD_STORED ? t.data : t.content) << name;
  }
}

}  // namespace
}  // namespace kestrun::testing::readers
