// The production encoder against the plain reference encoder over many
// generated inputs: every stream must be byte-identical. This is what lets the
// production match finder, model and bit writer take shortcuts.
#include <gtest/gtest.h>

#include <string>

#include "codec_test_util.h"
#include "reference_encoder.h"
#include "support/test_support.h"

namespace kestrun::codec::test {
namespace {

// The one-thread coder and the threaded one (three finders) alike.
TEST(CodecDifferential, GeneratedInputsMatchTheReference) {
  reference::Encoder ref;
  auto st = NewState();
  for (std::uint32_t seed = 0; seed < 400; ++seed) {
    Gen g(seed + 1000);
    const std::size_t size = seed < 130 ? seed : 1 + g.Below(seed % 10 == 0 ? 60000 : 9000);
    const Bytes input = Generate(seed, size);
    const Bytes expected = ref.Encode(input);
    for (const unsigned finders : {0u, 3u}) {
      const Compressed z = Compress(*st, input, finders);
      ASSERT_EQ(z.result, 0);
      ASSERT_EQ(z.stream.size(), expected.size()) << "seed " << seed << " size " << size << ", finders " << finders;
      ASSERT_TRUE(z.stream == expected) << "seed " << seed << " size " << size << ", finders " << finders;
    }
  }
}

// Under 119 bytes the input never reaches part of the mirror, which then
// differs from the window positions it copies; matches that run across the
// end of the window compare through it. Runs of the start content's own
// values after a few other bytes make such matches (the first one found by
// fuzzing: " $ \x8e\x0f\0\0" and 74 bytes of 1).
TEST(CodecDifferential, ShortInputsWhoseMatchesWrapTheWindow) {
  reference::Encoder ref;
  auto st = NewState();
  const Bytes head = {0x20, 0x24, 0x20, 0x8E, 0x0F, 0x00, 0x00};
  for (std::uint8_t value : {0x00, 0x01, 0x02, 0x20, 0xFF}) {
    for (std::size_t size = 61; size < 119; ++size) {
      for (std::size_t lead : {std::size_t{0}, std::size_t{3}, head.size()}) {
        Bytes input(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(lead));
        input.resize(size, value);
        const Compressed z = Compress(*st, input);
        ASSERT_EQ(z.result, 0);
        ASSERT_TRUE(z.stream == ref.Encode(input))
            << "value " << int{value} << " size " << size << " lead " << lead;
      }
    }
  }
}

TEST(CodecDifferential, LargeInputsWithRebuilds) {
  reference::Encoder ref;
  const Bytes inputs[] = {Generate(77, 300000), testing::RandomBytes(100000, 8)};
  for (const Bytes& input : inputs) {
    const Compressed z = Compress(input);
    ASSERT_EQ(z.result, 0);
    EXPECT_TRUE(z.stream == ref.Encode(input));
  }
}

}  // namespace
}  // namespace kestrun::codec::test
