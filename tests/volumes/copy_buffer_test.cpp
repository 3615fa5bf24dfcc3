// Split and UnSplit copy large files through a buffer of their own and fall
// back to the caller's scratch when it cannot be allocated. The volumes and
// the rebuilt file must be the same byte for byte either way, at the sizes
// where the copy's blocks meet volume ends and headers.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "volumes_fixture.h"

namespace kestrun::volumes::testing {
namespace {

namespace fault = kestrun::platform::fault;
using kestrun::testing::Le32;
using kestrun::testing::RandomBytes;
using kestrun::testing::ReadBytes;
using kestrun::testing::WriteBytes;

constexpr std::uint32_t kLarge = 128 * 1024;

std::string VolumeName(const std::string& stem, std::uint32_t k) {
  char ext[16];
  std::snprintf(ext, sizeof ext, "P%02u", k);
  return stem + "." + ext;
}

class CopyBufferTest : public VolumesTest {
 protected:
  void TearDown() override {
    fault::Disarm();
    VolumesTest::TearDown();
  }

  // Splits `name`, with the nth allocation failed (0: none); returns every
  // volume's bytes.
  std::vector<Bytes> SplitWith(const std::string& name, std::uint32_t volume_size,
                               std::uint64_t fail_allocation) {
    fault::Arm(fault::kAlloc, fail_allocation);
    const std::int32_t n = DoSplit(Path(name), volume_size);
    fault::Disarm();
    EXPECT_EQ(fault::LiveAllocations(), 0);
    std::vector<Bytes> volumes;
    EXPECT_GE(n, 1);
    for (std::int32_t k = 0; k < n; ++k) {
      volumes.push_back(ReadBytes(Path(VolumeName("F", static_cast<std::uint32_t>(k)))));
    }
    return volumes;
  }

  // Joins F.P00 in first-volume mode with the nth allocation failed and
  // returns the rebuilt file (F.BIN, removed first).
  Bytes JoinWith(std::uint64_t fail_allocation) {
    std::remove(Path("F.BIN").c_str());
    fault::Arm(fault::kAlloc, fail_allocation);
    const std::int32_t r = DoJoin(Path("F.P00"));
    fault::Disarm();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(fault::LiveAllocations(), 0);
    return ReadBytes(Path("F.BIN"));
  }
};

TEST_F(CopyBufferTest, SameVolumesAndFileWithOrWithoutTheBuffer) {
  struct Case {
    std::uint32_t file_size;
    std::uint32_t volume_size;
  };
  const std::uint32_t scratch = static_cast<std::uint32_t>(kCopyBlock);
  const Case cases[] = {
      {scratch, 1001},                     // fits the scratch: no buffer
      {scratch + 1, 1001},                 // small volumes, many of them
      {3 * kLarge + 5, 0},                 // one default volume
      {3 * kLarge + 5, kLarge},            // volumes of exactly one block
      {3 * kLarge + 5, kLarge + 7},        // volume ends drift across blocks
      {5 * kLarge + 12345, 2 * kLarge - 1},
      {kLarge - 21, kLarge},               // the first volume's header and data fill one block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("file " + std::to_string(c.file_size) + ", volumes of " +
                 std::to_string(c.volume_size));
    const Bytes content = RandomBytes(c.file_size, c.file_size);
    WriteBytes(Path("F.BIN"), content);

    const std::vector<Bytes> with = SplitWith("F.BIN", c.volume_size, 0);

    // Independently of how the copy went: every volume but the last is
    // volume_size long, and the data after the headers is the file.
    const std::uint32_t size = c.volume_size > 1000 ? c.volume_size : DEFAULT_VOLUME_SIZE;
    Bytes data;
    for (std::size_t k = 0; k < with.size(); ++k) {
      const Bytes& v = with[k];
      ASSERT_GE(v.size(), 8u);
      EXPECT_EQ(Le32(v, 4), c.file_size);
      if (k + 1 < with.size()) {
        EXPECT_EQ(v.size(), size) << "volume " << k;
      }
      const std::size_t header = k == 0 ? 12 + Le32(v, 8) : 8;
      data.insert(data.end(), v.begin() + static_cast<std::ptrdiff_t>(header), v.end());
    }
    EXPECT_TRUE(data == content);

    // The split with its buffer refused writes the same volumes.
    EXPECT_TRUE(SplitWith("F.BIN", c.volume_size, 1) == with);

    // Both joins give the file back.
    EXPECT_TRUE(JoinWith(0) == content);
    EXPECT_TRUE(JoinWith(1) == content);
    for (std::size_t k = 0; k < with.size(); ++k) {
      std::remove(Path(VolumeName("F", static_cast<std::uint32_t>(k))).c_str());
    }
  }
}

}  // namespace
}  // namespace kestrun::volumes::testing
