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

class Gen {
 public:
  explicit Gen(std::uint32_t seed) : x_(seed * 2654435761u + 1) {}
  std::uint32_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    return x_;
  }
  std::uint32_t Below(std::uint32_t n) { return Next() % n; }

 private:
  std::uint32_t x_;
};

// One generated input: a mix of pieces that stress different paths (literals
// from small and large alphabets, runs, copies from near and far back,
// whole-key repeats, blanks and zeros that match the start content).
Bytes Generate(std::uint32_t seed, std::size_t size) {
  Gen g(seed);
  Bytes b;
  const std::uint32_t alphabet = 2 + g.Below(255);
  while (b.size() < size) {
    const std::size_t room = size - b.size();
    std::size_t n = 1 + g.Below(200);
    if (n > room) n = room;
    switch (g.Below(7)) {
      case 0:  // literals
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(g.Below(alphabet)));
        break;
      case 1:  // a run
        b.insert(b.end(), n, static_cast<std::uint8_t>(g.Below(3) == 0 ? 0x20 : g.Below(256)));
        break;
      case 2:
      case 3:  // a copy from up to a window and a bit back
        if (!b.empty()) {
          const std::size_t back = 1 + g.Below(static_cast<std::uint32_t>(std::min<std::size_t>(b.size(), 4200)));
          const std::size_t from = b.size() - back;
          for (std::size_t i = 0; i < n; ++i) b.push_back(b[from + i]);
        }
        break;
      case 4:  // a copy with one byte changed: long partial matches
        if (b.size() > 70) {
          const std::size_t from = b.size() - 1 - g.Below(static_cast<std::uint32_t>(std::min<std::size_t>(b.size() - 1, 4000)));
          for (std::size_t i = 0; i < n && from + i < b.size(); ++i) b.push_back(b[from + i]);
          b.back() ^= 1;
        }
        break;
      case 5:  // the start content's ramps
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(g.Below(2) ? i : 255 - i));
        break;
      default:  // text-like words from a small vocabulary
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>("etaoin shrdlu\n"[g.Below(14)]));
        break;
    }
  }
  return b;
}

TEST(CodecDifferential, GeneratedInputsMatchTheReference) {
  reference::Encoder ref;
  auto st = NewState();
  for (std::uint32_t seed = 0; seed < 400; ++seed) {
    Gen g(seed + 1000);
    const std::size_t size = seed < 130 ? seed : 1 + g.Below(seed % 10 == 0 ? 60000 : 9000);
    const Bytes input = Generate(seed, size);
    const Compressed z = Compress(*st, input);
    ASSERT_EQ(z.result, 0);
    const Bytes expected = ref.Encode(input);
    ASSERT_EQ(z.stream.size(), expected.size()) << "seed " << seed << " size " << size;
    ASSERT_TRUE(z.stream == expected) << "seed " << seed << " size " << size;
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
