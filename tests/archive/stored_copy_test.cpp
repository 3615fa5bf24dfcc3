// The stored copy of AddEntry at the sizes where its blocks change (the
// context's scratch, one large block, several), whether or not its own
// buffer can be allocated, and with a file that changes size while it is
// being read, stored or compressed.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/writer_internal.h"
#include "create_test_support.h"
#include "platform/fault.h"
#include "platform/platform.h"

namespace kestrun::testing {
namespace {

namespace fault = platform::fault;

constexpr std::int64_t kStamp = 1700000000;
constexpr std::size_t kBlock = 1024 * 1024;  // the stored copy's block

class StoredCopyTest : public WriterTest {
 protected:
  StoredCopyTest() : WriterTest(kStamp) {}

  // Adds one file to a fresh archive of 480 zero bytes; returns the entry's
  // bytes (everything after the 480).
  Bytes AddOne(const std::string& path, std::uint8_t method, std::int32_t* result,
               const ProgressFn* progress = nullptr) {
    const platform::Handle h =
        platform::OpenFile(Path("T.ARC").c_str(), platform::OpenMode::Create);
    EXPECT_NE(h, platform::kInvalidHandle);
    const Bytes zeros(480, 0);
    std::uint32_t put = 0;
    EXPECT_TRUE(platform::WriteFile(h, zeros.data(), 480, &put));
    *result = AddEntry(*ctx_, path.c_str(), method, h, progress);
    platform::Close(h);
    const Bytes all = ReadBytes(Path("T.ARC"));
    return Bytes(all.begin() + 480, all.end());
  }

  // The entry parsed as a reader would see it, as the only entry of an
  // archive: "" when sound.
  std::string ParseEntry(const Bytes& entry, Parsed* out) {
    Bytes image(480, 0);
    image.insert(image.end(), entry.begin(), entry.end());
    PutLe32(image, 84, 300);
    PutLe32(image, 92, 480);
    PutLe16(image, 96, 1);
    std::vector<Parsed> entries;
    const std::string problem = ParseArchive(image, &entries);
    if (problem.empty()) *out = entries.at(0);
    return problem;
  }
};

// Each size is added stored, and (the smaller ones) compressed, which random
// bytes make fall back to the stored form, first with allocations working,
// then with each allocation the add makes failed in turn. The copy's own buffer is only a
// speed-up: failing it must give the very same entry, and any other failure
// (the compressor's tables) must be a clean -1 for lack of memory.
TEST_F(StoredCopyTest, SameEntryAtEveryBlockEdgeWithOrWithoutItsBuffer) {
  const std::size_t sizes[] = {1,          kScratchSize - 1, kScratchSize, kScratchSize + 1,
                               200001,     kBlock - 1,       kBlock,       kBlock + 1,
                               2 * kBlock + 4097};
  std::uint16_t date, time;
  DosStamp(kStamp, &date, &time);
  for (const std::size_t size : sizes) {
    const Bytes data = RandomBytes(size, static_cast<std::uint32_t>(size));
    const std::string path = MakeFile("R.BIN", data);
    const Bytes expected =
        EntryImage("R.BIN", 0x20, date, time, METHOD_STORED, 480, static_cast<std::uint32_t>(size),
                   BitwiseCrc16(data), data, "R.BIN");
    for (const std::uint8_t method : {METHOD_STORED, METHOD_COMPRESSED}) {
      // The fall-back runs the same copy; compressing megabytes of random
      // bytes over and over would only make the test slow.
      if (method == METHOD_COMPRESSED && size > 256 * 1024) continue;
      SCOPED_TRACE("size " + std::to_string(size) + " method " + std::to_string(method));
      std::int32_t r = -1;
      fault::Arm(fault::kAlloc, 0);
      EXPECT_EQ(AddOne(path, method, &r), expected);
      const std::uint64_t allocations = fault::Calls();
      fault::Disarm();
      ASSERT_EQ(r, 0);
      EXPECT_EQ(fault::LiveAllocations(), 0);

      bool one_failure_absorbed = false;
      for (std::uint64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
        ctx_ = NewContext();
        fault::Arm(fault::kAlloc, n);
        const Bytes entry = AddOne(path, method, &r);
        const bool fired = fault::Fired();
        fault::Disarm();
        EXPECT_TRUE(fired);
        EXPECT_EQ(fault::LiveAllocations(), 0);
        EXPECT_EQ(fault::OpenHandles(), 0);
        if (r == 0) {
          EXPECT_EQ(entry, expected);
          one_failure_absorbed = true;
        } else {
          EXPECT_EQ(r, -1);
          EXPECT_EQ(ctx_->error.failure, Failure::NoMemory);
        }
      }
      // A stored add, and the copy after a compressed attempt of a file
      // larger than the scratch, allocate a buffer whose loss must not count.
      if (size > kScratchSize) {
        EXPECT_TRUE(one_failure_absorbed) << "no allocation failure was worked around";
      }
    }
  }
}

// A file that shrinks or grows while it is read: the entry holds what was
// read, to the file's end wherever that has moved (a file that grows is read
// on past the size found at open), and original_size and the CRC describe
// exactly those bytes. The change comes at the first progress report, while
// the copy (or the coder, whose reads are smaller) goes on. Compressed, a
// text keeps its stream; random bytes fall back to the stored copy, which
// reads the file again from its start, as it is by then.
TEST_F(StoredCopyTest, FileChangingSizeDuringTheCopy) {
  struct Case {
    const char* label;
    std::uint8_t method;
    bool text;               // compressible content
    std::size_t size;        // at open
    std::int64_t change_by;  // bytes kept after the first report (shrinking), or added at the end
    bool grow;
  };
  const Case cases[] = {
      {"stored, shrinks inside the second block", METHOD_STORED, false, 3 * kBlock + 10, 1000, false},
      {"stored, shrinks to the first block", METHOD_STORED, false, 3 * kBlock + 10, 0, false},
      {"stored, grows", METHOD_STORED, false, 3 * kBlock + 10, 300000, true},
      {"compressed text, shrinks", METHOD_COMPRESSED, true, 50000, 7000, false},
      {"compressed text, grows", METHOD_COMPRESSED, true, 50000, 300000, true},
      {"compressed random, grows: stored", METHOD_COMPRESSED, false, 50000, 70000, true},
      {"compressed random, shrinks: stored", METHOD_COMPRESSED, false, 50000, 9000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ctx_ = NewContext();
    const std::size_t most = c.size + (c.grow ? static_cast<std::size_t>(c.change_by) : 0);
    Bytes data = RandomBytes(most, 5);
    if (c.text) {
      std::string text;
      for (std::size_t i = 0; text.size() < most; ++i) text += "line " + std::to_string(i % 977) + "\n";
      data.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(most));
    }
    const std::string path = MakeFile("CHANGING.BIN", Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.size)));
    std::uint64_t first_report = 0;
    const ProgressFn progress = [&](const char*, std::uint64_t done, std::uint64_t) {
      if (first_report != 0 || done == 0) return;
      first_report = done;
      if (c.grow) {
        WriteBytes(path, data);
      } else {
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(done + c.change_by)), 0);
      }
    };
    std::int32_t r = -1;
    const Bytes entry = AddOne(path, c.method, &r, &progress);
    ASSERT_EQ(r, 0);
    ASSERT_GT(first_report, 0u);
    ASSERT_LT(first_report, c.size) << "the change must come while the copy goes on";
    const std::size_t expect = c.grow ? most : static_cast<std::size_t>(first_report + c.change_by);
    Parsed p;
    ASSERT_EQ(ParseEntry(entry, &p), "");
    EXPECT_EQ(p.method, c.text ? METHOD_COMPRESSED : METHOD_STORED);
    EXPECT_EQ(p.original_size, expect);
    EXPECT_EQ(ctx_->entry.original_size, expect);
    EXPECT_TRUE(p.content == Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(expect)));
  }
}

}  // namespace
}  // namespace kestrun::testing
