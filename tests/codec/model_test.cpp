// The adaptive Huffman model: invariants under long update sequences and
// rebuilds, codes that decode back to their symbol, and paths deeper than a
// 16-bit word written and read whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec_test_util.h"

namespace kestrun::codec::test {
namespace {

// Walks the decoder's way from the root over a code, as the stream has it.
int WalkCode(const HuffmanModel& m, std::uint64_t code, int len) {
  unsigned c = m.node_child[ROOT_NODE];
  for (int i = len - 1; i >= 0 && c < TREE_SIZE; --i) c = m.node_child[c + ((code >> i) & 1)];
  return c >= TREE_SIZE ? static_cast<int>(c) - TREE_SIZE : -1;
}

TEST(CodecModel, InvariantsHoldThroughUpdatesAndRebuilds) {
  const struct {
    const char* name;
    int (*symbol)(int i);
  } sequences[] = {
      {"one symbol", [](int) { return 42; }},
      {"skewed", [](int i) { return (i % 17) * (i % 17) % 17 == 0 ? (i % SYMBOL_COUNT) : i % 5; }},
      {"all symbols", [](int i) { return (i * 7919) % SYMBOL_COUNT; }},
      {"lengths only", [](int i) { return 256 + (i % 58) / (1 + i % 3); }},
  };
  for (const auto& seq : sequences) {
    SCOPED_TRACE(seq.name);
    HuffmanModel m;
    InitModel(m);
    std::string why;
    int rebuilds = 0;
    for (int i = 0; i < 100000; ++i) {
      const std::uint16_t before = m.node_weight[ROOT_NODE];
      // As the decoder does: keep the table of the top levels up to date.
      if (!m.table_valid) BuildDecodeTable(m);
      UpdateModel(m, seq.symbol(i));
      if (m.node_weight[ROOT_NODE] != before + 1) ++rebuilds;
      if (i % 997 == 0 || m.node_weight[ROOT_NODE] != before + 1) {
        ASSERT_TRUE(CheckModel(m, &why)) << why << " after update " << i;
        for (int s = 0; s < SYMBOL_COUNT; s += 13) {
          int len = 0;
          const std::uint64_t code = SymbolCode(m, s, &len);
          ASSERT_EQ(WalkCode(m, code, len), s) << "update " << i;
        }
      }
    }
    EXPECT_GE(rebuilds, 5);
  }
}

TEST(CodecModel, CheckerCatchesBrokenTrees) {
  HuffmanModel good;
  InitModel(good);
  for (int i = 0; i < 500; ++i) UpdateModel(good, i % 40);
  const struct {
    const char* name;
    void (*damage)(HuffmanModel&);
  } cases[] = {
      {"weights out of order", [](HuffmanModel& m) { m.node_weight[100] = m.node_weight[101] + 1; }},
      {"wrong sum", [](HuffmanModel& m) { m.node_weight[ROOT_NODE] += 1; }},
      {"leaf map", [](HuffmanModel& m) { m.node_parent[TREE_SIZE + 5] ^= 1; }},
      {"parent link", [](HuffmanModel& m) { m.node_parent[3] = 400; }},
      {"two leaves", [](HuffmanModel& m) { m.node_child[0] = m.node_child[1]; }},
      // Node 624 is the root's left child: its code is the one bit 0.
      {"kept code", [](HuffmanModel& m) { m.node_code[624] = 1u << CODE_BITS | 1u; }},
      {"code kept below an unknown one",
       [](HuffmanModel& m) { m.node_code[m.node_child[624]] = 2u << CODE_BITS; }},
  };
  for (const auto& c : cases) {
    HuffmanModel m = good;
    c.damage(m);
    std::string why;
    EXPECT_FALSE(CheckModel(m, &why)) << c.name;
  }
  std::string why;
  EXPECT_TRUE(CheckModel(good, &why)) << why;
}

TEST(CodecModel, NoMoveWhenTheNextNodeIsHeavierOrEqual) {
  HuffmanModel m;
  InitModel(m);
  // Symbol 0 is node 0 with weight 1; node 1 weighs 1 too, so the first
  // update of symbol 0 moves it to the last node of weight 1 (node 313).
  UpdateModel(m, 0);
  EXPECT_EQ(m.node_parent[TREE_SIZE + 0], 313);
  // Symbol 313 is now at node 0; after one update it weighs 2 and moves up to
  // node 312, next to symbol 0 (weight 2) which it does not pass.
  UpdateModel(m, 313);
  EXPECT_EQ(m.node_parent[TREE_SIZE + 313], 312);
  EXPECT_EQ(m.node_parent[TREE_SIZE + 0], 313);
  std::string why;
  EXPECT_TRUE(CheckModel(m, &why)) << why;
}

// Each entry starts from a copy of one starting tree: a model left deep and
// reordered by the last entry (its table and move hints included) must start
// the next one exactly as a tree built from scratch, for either coder.
TEST(CodecModel, EveryEntryStartsFromTheSameTree) {
  HuffmanModel fresh;
  InitModel(fresh);
  for (bool decoding : {false, true}) {
    SCOPED_TRACE(decoding ? "decoder" : "encoder");
    HuffmanModel used;
    InitModel(used);
    for (int i = 0; i < 40000; ++i) {
      if (decoding && !used.table_valid) BuildDecodeTable(used);
      UpdateModel(used, i % 7 == 0 ? i % SYMBOL_COUNT : 256 + i % 5);
    }
    if (decoding) {
      InitDecodingModel(used);
    } else {
      InitModel(used);
    }
    EXPECT_EQ(used.table_valid, decoding);
    EXPECT_EQ(std::memcmp(used.node_weight, fresh.node_weight, sizeof fresh.node_weight), 0);
    EXPECT_EQ(std::memcmp(used.node_parent, fresh.node_parent, sizeof fresh.node_parent), 0);
    EXPECT_EQ(std::memcmp(used.node_child, fresh.node_child, sizeof fresh.node_child), 0);
    std::string why;
    EXPECT_TRUE(CheckModel(used, &why)) << why;  // with the decoder's table, every entry of it
    // And both go on as the same tree.
    HuffmanModel plain = fresh;
    for (int i = 0; i < 5000; ++i) {
      if (decoding && !used.table_valid) BuildDecodeTable(used);
      UpdateModel(used, (i * 31) % 50);
      UpdateModel(plain, (i * 31) % 50);
    }
    EXPECT_EQ(std::memcmp(used.node_child, plain.node_child, sizeof plain.node_child), 0);
    EXPECT_TRUE(CheckModel(used, &why)) << why;
  }
}

// Fibonacci-weighted updates push the rarely used leaves 17 levels down.
void DeepenModel(HuffmanModel& m, std::vector<int>* sequence) {
  unsigned f0 = 1, f1 = 1;
  for (int s = 0; s < 8; ++s) {
    for (unsigned i = 0; i < f1 * 314; ++i) {
      UpdateModel(m, 200 + s);
      if (sequence) sequence->push_back(200 + s);
    }
    const unsigned f2 = f0 + f1;
    f0 = f1;
    f1 = f2;
  }
}

TEST(CodecModel, PathsDeeperThanSixteenBitsAreWrittenAndReadWhole) {
  HuffmanModel m;
  InitModel(m);
  std::vector<int> symbols;
  DeepenModel(m, &symbols);
  int len = 0;
  SymbolCode(m, 3, &len);
  ASSERT_GT(len, 16);
  // Then the deep symbols themselves, each 17+ bits, at every bit alignment.
  for (int i = 0; i < 24; ++i) symbols.push_back(i % 3 == 2 ? 201 : 3 + i);

  // Expected bits from the model, symbol by symbol.
  HuffmanModel replay;
  InitModel(replay);
  Bytes expected;
  long nbits = 0;
  for (int s : symbols) {
    int n = 0;
    const std::uint64_t code = SymbolCode(replay, s, &n);
    for (int i = n - 1; i >= 0; --i, ++nbits) {
      if (nbits % 8 == 0) expected.push_back(0);
      if ((code >> i) & 1) expected.back() |= static_cast<std::uint8_t>(0x80 >> (nbits % 8));
    }
    UpdateModel(replay, s);
  }

  BufferSink sink;
  auto enc = NewSymbolEncoder(sink);
  for (int s : symbols) EmitSymbol(*enc, s);
  FlushBits(*enc);
  ASSERT_FALSE(enc->failed);
  EXPECT_EQ(sink.data, expected);

  BufferSource src(sink.data);
  auto dec = NewSymbolDecoder(src);
  for (std::size_t i = 0; i < symbols.size(); ++i) ASSERT_EQ(ReadSymbol(*dec), symbols[i]) << i;
}

}  // namespace
}  // namespace kestrun::codec::test
