// The production model against a plain one written step by step from the
// algorithm's description (linear scans, no tables, no shortcuts): after
// every single update, driven the way each coder drives it, all three arrays
// must be identical, and the encoder's bits must be the plain tree's codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_test_util.h"

namespace kestrun::codec::test {
namespace {

struct PlainModel {
  std::uint16_t weight[TREE_SIZE + 1];
  std::uint16_t parent[TREE_SIZE + SYMBOL_COUNT];
  std::uint16_t child[TREE_SIZE];

  PlainModel() {
    for (int s = 0; s < SYMBOL_COUNT; ++s) {
      weight[s] = 1;
      child[s] = static_cast<std::uint16_t>(TREE_SIZE + s);
      parent[TREE_SIZE + s] = static_cast<std::uint16_t>(s);
    }
    for (int i = 0, j = SYMBOL_COUNT; j < TREE_SIZE; ++j, i += 2) {
      weight[j] = static_cast<std::uint16_t>(weight[i] + weight[i + 1]);
      child[j] = static_cast<std::uint16_t>(i);
      parent[i] = parent[i + 1] = static_cast<std::uint16_t>(j);
    }
    weight[TREE_SIZE] = 0xFFFF;
    parent[ROOT_NODE] = 0;
  }

  void Rebuild() {
    int j = 0;
    for (int i = 0; i < TREE_SIZE; ++i) {
      if (child[i] >= TREE_SIZE) {
        weight[j] = static_cast<std::uint16_t>((weight[i] + 1) / 2);
        child[j] = child[i];
        ++j;
      }
    }
    for (int i = 0, jj = SYMBOL_COUNT; jj < TREE_SIZE; ++jj, i += 2) {
      const std::uint16_t f = static_cast<std::uint16_t>(weight[i] + weight[i + 1]);
      int k = jj - 1;
      while (f < weight[k]) --k;
      ++k;
      for (int n = jj; n > k; --n) {
        weight[n] = weight[n - 1];
        child[n] = child[n - 1];
      }
      weight[k] = f;
      child[k] = static_cast<std::uint16_t>(i);
    }
    for (int i = 0; i < TREE_SIZE; ++i) {
      const int k = child[i];
      parent[k] = static_cast<std::uint16_t>(i);
      if (k < TREE_SIZE) parent[k + 1] = static_cast<std::uint16_t>(i);
    }
  }

  void Update(int s) {
    if (weight[ROOT_NODE] >= FREQ_LIMIT) Rebuild();
    int c = parent[TREE_SIZE + s];
    do {
      const std::uint16_t k = ++weight[c];
      if (k > weight[c + 1]) {
        int l = c + 2;
        while (k > weight[l]) ++l;
        --l;
        weight[c] = weight[l];
        weight[l] = k;
        const int i = child[c];
        parent[i] = static_cast<std::uint16_t>(l);
        if (i < TREE_SIZE) parent[i + 1] = static_cast<std::uint16_t>(l);
        const int j = child[l];
        child[l] = static_cast<std::uint16_t>(i);
        parent[j] = static_cast<std::uint16_t>(c);
        if (j < TREE_SIZE) parent[j + 1] = static_cast<std::uint16_t>(c);
        child[c] = static_cast<std::uint16_t>(j);
        c = l;
      }
      c = parent[c];
    } while (c != 0);
  }

  // The code of s, root end first, as bits.
  std::vector<int> Code(int s) const {
    std::vector<int> leaf_first;
    for (int k = parent[TREE_SIZE + s]; k != ROOT_NODE; k = parent[k]) leaf_first.push_back(k & 1);
    return std::vector<int>(leaf_first.rbegin(), leaf_first.rend());
  }
};

// Empty when equal, else the first difference. With `links`, also the
// grandparent links and the kept codes, which CheckModel checks against the
// parent links just found equal (a slower check, so not made after every
// step).
std::string Difference(const HuffmanModel& m, const PlainModel& p, bool links) {
  auto first = [](const char* name, const std::uint16_t* a, const std::uint16_t* b, int n) {
    if (std::memcmp(a, b, n * sizeof a[0]) == 0) return std::string();
    int i = 0;
    while (a[i] == b[i]) ++i;
    return std::string(name) + "[" + std::to_string(i) + "] is " + std::to_string(a[i]) +
           ", plain " + std::to_string(b[i]);
  };
  std::string d = first("node_weight", m.node_weight, p.weight, TREE_SIZE + 1);
  if (d.empty()) d = first("node_parent", m.node_parent, p.parent, TREE_SIZE + SYMBOL_COUNT);
  if (d.empty()) d = first("node_child", m.node_child, p.child, TREE_SIZE);
  // The grandparent links the encoder walks by and the codes it keeps for
  // its node numbers, both kept while the decoder's table is not.
  std::string why;
  if (links && d.empty() && !CheckModel(m, &why)) d = why;
  return d;
}

class Gen {
 public:
  explicit Gen(std::uint32_t seed) : x_(seed * 2654435761u + 7) {}
  std::uint32_t Below(std::uint32_t n) {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    return x_ % n;
  }

 private:
  std::uint32_t x_;
};

// Symbol sequences that stress different parts of the update: long runs of
// equal weights (uniform literals), moves high in the tree (skewed and
// changing alphabets), single-symbol runs, deep leaves, and many rebuilds.
std::vector<int> Sequence(int kind, int count) {
  Gen g(static_cast<std::uint32_t>(kind) + 1);
  std::vector<int> seq;
  seq.reserve(static_cast<std::size_t>(count));
  int run_symbol = 0, run_left = 0;
  for (int i = 0; i < count; ++i) {
    int s = 0;
    switch (kind) {
      case 0:  // uniform literals, a few lengths
        s = g.Below(10) == 0 ? 256 + static_cast<int>(g.Below(58)) : static_cast<int>(g.Below(256));
        break;
      case 1: {  // skewed: geometric over a shuffled alphabet
        int r = 0;
        while (r < SYMBOL_COUNT - 1 && g.Below(3) != 0) ++r;
        s = (r * 97 + 31) % SYMBOL_COUNT;
        break;
      }
      case 2:  // runs of one symbol with random lengths
        if (run_left == 0) {
          run_symbol = static_cast<int>(g.Below(SYMBOL_COUNT));
          run_left = 1 + static_cast<int>(g.Below(400));
        }
        --run_left;
        s = run_symbol;
        break;
      case 3:  // an alphabet that drifts over time (text-like, then binary-like)
        s = static_cast<int>((i / 5000 * 37 + g.Below(20 + (i / 3000) % 200)) % SYMBOL_COUNT);
        break;
      default: {  // Fibonacci-like weights: very deep leaves, then every symbol
        const int phase = i % 60000;
        s = phase < 50000 ? 200 + (phase < 25000 ? 0 : phase < 40000 ? 1 : phase < 46000 ? 2 : 3)
                          : static_cast<int>(g.Below(SYMBOL_COUNT));
        break;
      }
    }
    seq.push_back(s);
  }
  return seq;
}

const struct {
  const char* name;
  int kind;
  int count;
} kSequences[] = {
    {"uniform literals", 0, 70000},
    {"skewed", 1, 70000},
    {"runs", 2, 70000},
    {"drifting alphabet", 3, 70000},
    {"deep leaves and many rebuilds", 4, 200000},
};

TEST(CodecModelDifferential, UpdateMatchesThePlainModelAfterEveryStep) {
  for (const auto& c : kSequences) {
    for (bool keep_table : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (keep_table ? ", decoder table kept" : ""));
      const std::vector<int> seq = Sequence(c.kind, c.count);
      HuffmanModel m;
      InitModel(m);
      PlainModel plain;
      for (std::size_t i = 0; i < seq.size(); ++i) {
        if (keep_table && !m.table_valid) BuildDecodeTable(m);
        UpdateModel(m, seq[i]);
        plain.Update(seq[i]);
        const std::string d = Difference(m, plain, i % 8 == 0);
        ASSERT_TRUE(d.empty()) << d << " after update " << i << " (symbol " << seq[i] << ")";
      }
      std::string why;
      EXPECT_TRUE(CheckModel(m, &why)) << why;
    }
  }
}

// The encoder walks and updates in its own way, the decoder in another; both
// must leave the plain model's tree after each symbol, and the bits between
// them must be the plain codes.
TEST(CodecModelDifferential, CodersMatchThePlainModelAfterEverySymbol) {
  for (const auto& c : kSequences) {
    SCOPED_TRACE(c.name);
    const std::vector<int> seq = Sequence(c.kind, c.count);

    BufferSink sink;
    auto enc = NewSymbolEncoder(sink);
    PlainModel plain;
    Bytes expected;
    long nbits = 0;
    for (std::size_t i = 0; i < seq.size(); ++i) {
      for (int bit : plain.Code(seq[i])) {
        if (nbits % 8 == 0) expected.push_back(0);
        if (bit) expected.back() |= static_cast<std::uint8_t>(0x80 >> (nbits % 8));
        ++nbits;
      }
      EmitSymbol(*enc, seq[i]);
      plain.Update(seq[i]);
      const std::string d = Difference(enc->model, plain, i % 8 == 0);
      ASSERT_TRUE(d.empty()) << d << " after encoding symbol " << i;
    }
    FlushBits(*enc);
    ASSERT_FALSE(enc->failed);
    ASSERT_EQ(sink.data, expected);

    BufferSource src(sink.data);
    auto dec = NewSymbolDecoder(src);
    PlainModel replay;
    for (std::size_t i = 0; i < seq.size(); ++i) {
      ASSERT_EQ(ReadSymbol(*dec), seq[i]) << "symbol " << i;
      replay.Update(seq[i]);
      const std::string d = Difference(dec->model, replay, i % 8 == 0);
      ASSERT_TRUE(d.empty()) << d << " after decoding symbol " << i;
    }
  }
}

}  // namespace
}  // namespace kestrun::codec::test
