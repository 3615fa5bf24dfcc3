// The two gigabytes an archive holds, at the exact byte: an entry may end
// at 0x7FFFFFFF (the archive is then 2 GiB - 1 bytes long, the last position
// a signed 32-bit distance reaches) and not one byte later, its header, data,
// long name and that name's NUL all counted. Each case puts a small file at
// a position near the limit of a sparse archive, so that nothing near 2 GiB
// is written.
#include <string>
#include <vector>

#include "archive/writer_internal.h"
#include "create_test_support.h"
#include "platform/platform.h"

namespace kestrun::testing {
namespace {

constexpr std::int64_t kStamp = 1700000000;
constexpr std::uint64_t kLimit = 0x7FFFFFFFu;

class ArchiveLimitTest : public WriterTest {
 protected:
  ArchiveLimitTest() : WriterTest(kStamp) {}

  // An empty archive file, open, positioned at `at` (nothing written there).
  platform::Handle OpenAt(std::uint64_t at) {
    const platform::Handle h = platform::OpenFile(Path("T.ARC").c_str(), platform::OpenMode::Create);
    EXPECT_NE(h, platform::kInvalidHandle);
    EXPECT_EQ(platform::Seek(h, static_cast<std::int64_t>(at), platform::Origin::Begin),
              static_cast<std::int64_t>(at));
    return h;
  }

  std::uint64_t FileSize(platform::Handle h) {
    std::uint64_t size = 0;
    EXPECT_TRUE(platform::GetFileSize(h, &size));
    return size;
  }
};

// How an entry is written: by AddEntry, stored or compressed (random data
// this short is stored by the fall-back, so the entry ends where a stored
// one does), or prepared by a worker and written by WritePreparedEntry.
enum class Writer { Stored, Compressed, Prepared };

// The entry's end at the limit's last byte, one before
// it and one past it, for a one-letter name and a long one. A check that
// forgot the NUL after the name would take the entry that ends at
// 0x80000000; one that counted a byte too many would refuse 0x7FFFFFFF.
TEST_F(ArchiveLimitTest, AnEntryMayEndAtTheLastPositionAndNotOneByteLater) {
  const std::string long_name = std::string(200, 'n') + ".dat";
  struct Case {
    std::uint64_t end;  // where the entry would end (its next_offset)
    bool fits;
  };
  const Case ends[] = {{kLimit - 1, true}, {kLimit, true}, {kLimit + 1, false}};
  const std::string names[] = {"a", long_name};
  const Writer writers[] = {Writer::Stored, Writer::Compressed, Writer::Prepared};
  const Bytes data = RandomBytes(40, 1);  // too few bytes for the coder to gain on
  for (const std::string& name : names) {
    const std::string path = MakeFile(name, data);
    for (const Case& c : ends) {
      for (const Writer w : writers) {
        SCOPED_TRACE(std::to_string(name.size()) + "-character name, end " + std::to_string(c.end) +
                     ", writer " + std::to_string(static_cast<int>(w)));
        // The entry: 32 header bytes, the data, the name and its NUL.
        const std::uint64_t start = c.end - (kEntryHeaderSize + data.size() + name.size() + 1);
        const platform::Handle h = OpenAt(start);
        std::int32_t r = -1;
        if (w == Writer::Prepared) {
          PreparedEntry prepared;
          ASSERT_EQ(PrepareEntry(*ctx_, path.c_str(), METHOD_STORED, &prepared), PrepareResult::Ready);
          r = WritePreparedEntry(*ctx_, prepared, path.c_str(), h);
        } else {
          r = AddEntry(*ctx_, path.c_str(), w == Writer::Stored ? METHOD_STORED : METHOD_COMPRESSED, h);
        }
        if (c.fits) {
          EXPECT_EQ(r, 0) << FailureText(ctx_->error.failure);
          EXPECT_EQ(ctx_->entry.next_offset, c.end);
          EXPECT_EQ(FileSize(h), c.end);
        } else {
          EXPECT_EQ(r, -1);
          EXPECT_EQ(ctx_->error.failure, Failure::TooLarge);
          EXPECT_EQ(FileSize(h), 0u) << "nothing written";
        }
        platform::Close(h);
        InitContext(*ctx_);
      }
    }
  }
}

// An archive whose chain ends 1,000 bytes before the limit (one stored
// entry of hole): AddFiles with on_too_large skips the file that cannot fit,
// names it with the room it had, and adds the ones before and after it;
// without it, the same file fails the call. When nothing fits the call fails
// too, the archive as it was.
class NearLimitTest : public ArchiveLimitTest {
 protected:
  static constexpr std::uint64_t kChainEnd = kLimit - 1000;

  void MakeNearArchive() {
    const std::string hole = "hole.bin";
    ArchiveHeader header;
    FillNewArchiveHeader(&header);
    SetHeaderEntryCount(&header, 1);
    EntryHeader e{};
    std::memcpy(e.short_name, "HOLE.BIN", 8);
    e.method = METHOD_STORED;
    e.long_name_length = static_cast<std::uint16_t>(hole.size() + 1);
    e.original_size =
        static_cast<std::uint32_t>(kChainEnd - kArchiveHeaderSize - kEntryHeaderSize - hole.size() - 1);
    e.next_offset = static_cast<std::uint32_t>(kChainEnd);
    std::uint8_t bytes[kEntryHeaderSize];
    EncodeEntryHeader(e, bytes);
    const platform::Handle h = platform::OpenFile(Path("near.kst").c_str(), platform::OpenMode::Create);
    ASSERT_NE(h, platform::kInvalidHandle);
    std::uint32_t put = 0;
    ASSERT_TRUE(platform::WriteFile(h, header.bytes, kArchiveHeaderSize, &put));
    ASSERT_TRUE(platform::WriteFile(h, bytes, kEntryHeaderSize, &put));
    const std::int64_t name_at = static_cast<std::int64_t>(kChainEnd - hole.size() - 1);
    ASSERT_EQ(platform::Seek(h, name_at, platform::Origin::Begin), name_at);
    ASSERT_TRUE(platform::WriteFile(h, hole.c_str(), static_cast<std::uint32_t>(hole.size() + 1), &put));
    platform::Close(h);
  }

  // The archive's size and entry count, without reading its 2 GiB.
  std::pair<std::uint64_t, std::uint16_t> SizeAndCount() {
    const platform::Handle h = platform::OpenFile(Path("near.kst").c_str(), platform::OpenMode::Read);
    EXPECT_NE(h, platform::kInvalidHandle);
    const std::uint64_t size = FileSize(h);
    Bytes head(kHeaderPrefixSize);
    std::uint32_t got = 0;
    EXPECT_TRUE(platform::ReadFile(h, head.data(), kHeaderPrefixSize, &got));
    platform::Close(h);
    return {size, Le16(head, 96)};
  }
};

TEST_F(NearLimitTest, AddFilesSkipsWhatCannotFitWhenAsked) {
  // a.txt (100 bytes) fits, big.txt (900) then no longer does, c.txt (10)
  // does; random bytes, which compressed entries store as they are.
  const std::string a = MakeFile("a.txt", RandomBytes(100, 2));
  const std::string big = MakeFile("big.txt", RandomBytes(900, 3));
  const std::string c = MakeFile("c.txt", RandomBytes(10, 4));
  const char* paths[] = {a.c_str(), big.c_str(), c.c_str()};
  const std::uint64_t after_a = kChainEnd + kEntryHeaderSize + 100 + 6;

  MakeNearArchive();
  AddOptions plain;
  plain.method = METHOD_STORED;
  EXPECT_EQ(AddFiles(*ctx_, Path("near.kst").c_str(), paths, 3, plain), -1);
  EXPECT_EQ(ctx_->error.failure, Failure::TooLarge);
  EXPECT_EQ(std::string(ctx_->error.path), big);

  for (const std::uint8_t method : {METHOD_STORED, METHOD_COMPRESSED}) {
    SCOPED_TRACE(static_cast<int>(method));
    InitContext(*ctx_);
    MakeNearArchive();
    AddOptions skipping = plain;
    skipping.method = method;
    std::vector<std::pair<std::string, std::uint64_t>> skipped;
    std::vector<std::string> added;
    skipping.on_too_large = [&](const char* path, std::uint64_t room) { skipped.emplace_back(path, room); };
    skipping.on_entry = [&](const EntryInfo& info) { added.push_back(info.name); };
    ASSERT_EQ(AddFiles(*ctx_, Path("near.kst").c_str(), paths, 3, skipping), 0)
        << FailureText(ctx_->error.failure);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].first, big);
    EXPECT_EQ(skipped[0].second, kLimit - after_a - kEntryHeaderSize - 8) << "big.txt and its NUL";
    EXPECT_EQ(added, (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(SizeAndCount(), (std::pair<std::uint64_t, std::uint16_t>{after_a + kEntryHeaderSize + 10 + 6, 3}))
        << "c.txt right after a.txt";
  }

  // Nothing fits: the call fails, the archive as it was.
  InitContext(*ctx_);
  MakeNearArchive();
  const std::string huge = MakeFile("huge.txt", Bytes(1000, 'h'));
  const std::string huge2 = MakeFile("huge2.txt", Bytes(1000, 'h'));
  const char* none_fit[] = {huge.c_str(), huge2.c_str()};
  AddOptions skipping = plain;
  std::size_t skips = 0;
  skipping.on_too_large = [&](const char*, std::uint64_t) { ++skips; };
  EXPECT_EQ(AddFiles(*ctx_, Path("near.kst").c_str(), none_fit, 2, skipping), -1);
  EXPECT_EQ(ctx_->error.failure, Failure::TooLarge);
  EXPECT_EQ(skips, 2u);
  EXPECT_EQ(SizeAndCount(), (std::pair<std::uint64_t, std::uint16_t>{kChainEnd, 1}));
}

}  // namespace
}  // namespace kestrun::testing
