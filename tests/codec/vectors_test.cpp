// Byte-exact vectors of the stream format: the initial Huffman codes, whole
// streams for tiny inputs, the window start content, the rebuild schedule and
// rounding, the back-offset code tables and the CRC check value.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec_test_util.h"

namespace kestrun::codec::test {
namespace {

// The bits run from the highest of len down to bit 0, which is the order from the root and the
// order in the stream. Leading zeros stay, so the string's length is the code's length: symbol 116
// gives "00000000", not "0".
std::string CodeString(const HuffmanModel& m, int s) {
  int len = 0;
  const std::uint64_t code = SymbolCode(m, s, &len);
  std::string bits;
  for (int i = len - 1; i >= 0; --i) bits += ((code >> i) & 1) ? '1' : '0';
  return bits;
}

TEST(CodecVectors, InitialCodes) {
  HuffmanModel m;
  InitModel(m);
  const struct {
    int symbol;
    const char* code;
  } cases[] = {
      {0, "110001100"},   {115, "111111111"}, {116, "00000000"},
      {255, "10001011"},  {256, "10001100"},  {313, "11000101"},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeString(m, c.symbol), c.code) << "symbol " << c.symbol;
  EXPECT_EQ(m.node_weight[ROOT_NODE], 314);
  for (int s = 0; s < SYMBOL_COUNT; ++s) {
    int len = 0;
    SymbolCode(m, s, &len);
    // With every leaf at weight 1 the code is complete: 116 codes of 9 bits and 198 of 8 fill
    // 116/512 + 396/512 = 1.
    EXPECT_EQ(len, s < 116 ? 9 : 8) << "symbol " << s;
  }
}

// The streams can be worked out by hand. Symbol 0 is 110001100, padded with zeros to C6 00. Sixty
// blanks match the prefilled window: 11000101 (symbol 313, length 60), then 000 111011 for offset
// 59, 17 bits in three bytes. For 61 x 0x41 the literal is 111001101; its update swaps that leaf
// with symbol 313, so the length that follows has the same nine bits, then nine zeros for offset
// 0.
TEST(CodecVectors, TinyStreams) {
  const struct {
    const char* name;
    Bytes input;
    Bytes stream;
  } cases[] = {
      {"one zero byte", Bytes{0x00}, Bytes{0xC6, 0x00}},
      {"60 blanks", Bytes(60, 0x20), Bytes{0xC5, 0x1D, 0x80}},
      {"61 x 0x41", Bytes(61, 0x41), Bytes{0xE6, 0xF3, 0x40, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Compressed z = Compress(c.input);
    ASSERT_EQ(z.result, 0);
    EXPECT_EQ(Hex(z.stream), Hex(c.stream));
    // The threaded coder writes the very same bytes.
    for (const unsigned finders : {1u, 3u, 8u}) {
      const Compressed t = Compress(c.input, finders);
      ASSERT_EQ(t.result, 0) << finders;
      EXPECT_EQ(Hex(t.stream), Hex(c.stream)) << finders << " finders";
    }
    EXPECT_EQ(z.size, c.input.size());
    EXPECT_EQ(z.crc, Crc16(0, c.input.data(), c.input.size()));
    // The decoder gets the literal bytes of the table, not the encoder's output, so an error
    // shared by both coders would still show.
    const Expanded x = Expand(c.stream, static_cast<std::uint32_t>(c.input.size()), z.crc);
    EXPECT_EQ(x.result, 0);
    EXPECT_EQ(x.output, c.input);
    EXPECT_EQ(x.left, 0u);
  }
}

// The cases sit at the edges of the runs: position / 13 up to 3327, 0 to 255 rising from 3328, 255
// to 0 falling from 3584, zeros from 3840 and blanks from 3968. So position 1000 holds 76 and 3700
// holds 255 - 116 = 139. The 0x77 fill shows which bytes were left alone, the mirror among them.
TEST(CodecVectors, WindowStartContent) {
  std::uint8_t w[WINDOW_SIZE + MIRROR_LENGTH];
  std::memset(w, 0x77, sizeof w);
  PrefillWindow(w);
  const struct {
    int position;
    int value;
  } cases[] = {{0, 0},      {12, 0},    {13, 1},    {3327, 255}, {3328, 0},    {3583, 255},
               {3584, 255}, {3839, 0},  {3840, 0},  {3967, 0},   {3968, 0x20}, {4095, 0x20},
               {1000, 76},  {3400, 72}, {3700, 139}};
  for (const auto& c : cases) EXPECT_EQ(w[c.position], c.value) << "position " << c.position;
  for (int i = 0; i < MIRROR_LENGTH; ++i) EXPECT_EQ(w[WINDOW_SIZE + i], 0x77) << "mirror written";
}

// The root starts at 314 and gains one per update, so 32454 updates bring it to 32768, the limit.
// The next update must rebuild first and count its symbol afterwards, hence the halved total plus
// one.
TEST(CodecVectors, FirstRebuildAtThe32455thUpdate) {
  HuffmanModel m;
  InitModel(m);
  // Spread the updates over many symbols so the rebuild visibly reshapes the tree.
  auto symbol = [](int i) { return (i * 7) % SYMBOL_COUNT; };
  for (int i = 1; i <= 32454; ++i) {
    UpdateModel(m, symbol(i));
    ASSERT_EQ(m.node_weight[ROOT_NODE], 314 + i) << "no rebuild before update " << i;
  }
  EXPECT_EQ(m.node_weight[ROOT_NODE], FREQ_LIMIT);
  // A copy is rebuilt by hand to learn the halved total, leaving m at the limit for the update
  // under test.
  HuffmanModel rebuilt = m;
  RebuildModel(rebuilt);
  const std::uint16_t halved_total = rebuilt.node_weight[ROOT_NODE];
  EXPECT_LT(halved_total, FREQ_LIMIT / 2 + SYMBOL_COUNT);
  UpdateModel(m, symbol(32455));
  EXPECT_EQ(m.node_weight[ROOT_NODE], halved_total + 1);
  std::string why;
  EXPECT_TRUE(CheckModel(m, &why)) << why;
}

// Rounding up keeps an unused leaf at 1 instead of letting it fall to 0. The other 312 leaves stay
// at 1, so the new total is 316.
TEST(CodecVectors, RebuildRoundsHalvedWeightsUp) {
  // Leaf weights 1, 3 and 4 become 1, 2 and 2; the root is their new total.
  HuffmanModel m;
  InitModel(m);
  for (int i = 0; i < 2; ++i) UpdateModel(m, 10);  // weight 3
  for (int i = 0; i < 3; ++i) UpdateModel(m, 20);  // weight 4
  RebuildModel(m);
  auto leaf_weight = [&](int s) { return m.node_weight[m.node_parent[TREE_SIZE + s]]; };
  EXPECT_EQ(leaf_weight(0), 1);
  EXPECT_EQ(leaf_weight(10), 2);
  EXPECT_EQ(leaf_weight(20), 2);
  EXPECT_EQ(m.node_weight[ROOT_NODE], 312 + 2 + 2);
  std::string why;
  EXPECT_TRUE(CheckModel(m, &why)) << why;
}

// Codes are left-aligned in their byte: u = 1 has 0x20 with length 4, the bits 0010.
TEST(CodecVectors, PositionCodeTable) {
  const std::uint8_t expected_code[64] = {
      0x00, 0x20, 0x30, 0x40, 0x50, 0x58, 0x60, 0x68, 0x70, 0x78, 0x80, 0x88, 0x90,
      0x94, 0x98, 0x9C, 0xA0, 0xA4, 0xA8, 0xAC, 0xB0, 0xB4, 0xB8, 0xBC, 0xC0, 0xC2,
      0xC4, 0xC6, 0xC8, 0xCA, 0xCC, 0xCE, 0xD0, 0xD2, 0xD4, 0xD6, 0xD8, 0xDA, 0xDC,
      0xDE, 0xE0, 0xE2, 0xE4, 0xE6, 0xE8, 0xEA, 0xEC, 0xEE, 0xF0, 0xF1, 0xF2, 0xF3,
      0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
  for (int u = 0; u < 64; ++u) {
    const int len = u < 1 ? 3 : u < 4 ? 4 : u < 12 ? 5 : u < 24 ? 6 : u < 48 ? 7 : 8;
    EXPECT_EQ(POSITION_CODE_TABLE.code[u], expected_code[u]) << "u " << u;
    EXPECT_EQ(POSITION_CODE_TABLE.length[u], len) << "u " << u;
  }
}

// The index is the next eight bits of the stream, so a code of len bits owns 2^(8 - len) entries
// in a row. Byte 0x5A gives 4 + 10 / 8 = 5 with length 5, and code 5 is indeed 0x58.
TEST(CodecVectors, PositionDecodeTable) {
  const struct {
    int first, last, u0, step, len;
  } runs[] = {{0x00, 0x1F, 0, 32, 3},  {0x20, 0x4F, 1, 16, 4}, {0x50, 0x8F, 4, 8, 5},
              {0x90, 0xBF, 12, 4, 6}, {0xC0, 0xEF, 24, 2, 7}, {0xF0, 0xFF, 48, 1, 8}};
  for (const auto& r : runs) {
    for (int b = r.first; b <= r.last; ++b) {
      EXPECT_EQ(POSITION_DECODE_TABLE.upper[b], r.u0 + (b - r.first) / r.step) << "b " << b;
      EXPECT_EQ(POSITION_DECODE_TABLE.length[b], r.len) << "b " << b;
    }
  }
}

TEST(CodecVectors, Crc16) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc16(0, reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xBB3D);
  // No bytes leave the running value as it was, and the null pointer must not be read.
  EXPECT_EQ(Crc16(0x1234, nullptr, 0), 0x1234);
  // Slicing must agree with the bytewise definition at every length and split.
  const Bytes data = [] {
    Bytes b(1000);
    // The i >> 3 term keeps the data from repeating every 256 bytes.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 3));
    return b;
  }();
  for (std::size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 999u, 1000u}) {
    unsigned ref = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ref ^= data[i];
      // The reference takes one bit at a time, lowest first, with the reflected polynomial 0xA001.
      for (int k = 0; k < 8; ++k) ref = (ref & 1) ? (ref >> 1) ^ 0xA001 : ref >> 1;
    }
    EXPECT_EQ(Crc16(0, data.data(), n), ref) << "n " << n;
    // Passing the first part's result as the start of the second must equal one call; for n = 1
    // the first part is empty.
    const std::size_t half = n / 3;
    EXPECT_EQ(Crc16(Crc16(0, data.data(), half), data.data() + half, n - half), ref) << "split " << n;
  }
  // Every length and alignment of the wide paths, continued from any value.
  for (std::size_t off = 0; off < 4; ++off) {
    // Each length up to 300 is tried, then every 37th, at four starting offsets.
    for (std::size_t n = 0; n + off <= data.size(); n += (n < 300 ? 1 : 37)) {
      // The start value changes with n and stays below 0x10000, so the cast to 16 bits loses
      // nothing.
      unsigned ref = 0x1D0F + static_cast<unsigned>(n);
      const std::uint16_t init = static_cast<std::uint16_t>(ref);
      for (std::size_t i = 0; i < n; ++i) {
        ref ^= data[off + i];
        for (int k = 0; k < 8; ++k) ref = (ref & 1) ? (ref >> 1) ^ 0xA001 : ref >> 1;
      }
      ASSERT_EQ(Crc16(init, data.data() + off, n), ref) << "n " << n << " offset " << off;
    }
  }
}

}  // namespace
}  // namespace kestrun::codec::test
