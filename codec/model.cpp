// Adaptive Huffman model for the literal/length symbols.
//
// Encoder and decoder start each entry from the same tree and update it by
// the same steps after every symbol, so the tree is never stored. The tie
// breaks (where an incremented node moves to, where a joined node goes during
// a rebuild) and the rounding of the halved weights decide the code of every
// later symbol: they are part of the stream format and must not change.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/codec_internal.h"

namespace kestrun::codec {

namespace {

// The encoder's records after the tree was built anew: every grandparent
// link from the parent links, and no code known.
void ResetEncoderLinks(HuffmanModel& m) {
  for (int n = 0; n < TREE_SIZE + SYMBOL_COUNT; ++n) {
    m.node_grand[n] = n == ROOT_NODE ? 0 : m.node_parent[m.node_parent[n]];
  }
  std::memset(m.node_code, 0, sizeof m.node_code);
}

// The codes of the nodes below x are forgotten (x's subtree moved). A node
// whose code is unknown has none known below it, so the walk stops there.
void ForgetCodesBelow(HuffmanModel& m, unsigned x) {
  const unsigned c = m.node_child[x];
  if (c >= TREE_SIZE) return;
  for (unsigned y = c; y <= c + 1; ++y) {
    if (m.node_code[y] != 0) {
      m.node_code[y] = 0;
      ForgetCodesBelow(m, y);
    }
  }
}

}  // namespace

namespace {

// The tree every entry starts from, with the encoder's links.
void BuildInitialModel(HuffmanModel& m) {
  for (int s = 0; s < SYMBOL_COUNT; ++s) {
    m.node_weight[s] = 1;
    m.node_child[s] = static_cast<std::uint16_t>(TREE_SIZE + s);
    m.node_parent[TREE_SIZE + s] = static_cast<std::uint16_t>(s);
  }
  for (int i = 0, j = SYMBOL_COUNT; j < TREE_SIZE; ++j, i += 2) {
    m.node_weight[j] = static_cast<std::uint16_t>(m.node_weight[i] + m.node_weight[i + 1]);
    m.node_child[j] = static_cast<std::uint16_t>(i);
    m.node_parent[i] = m.node_parent[i + 1] = static_cast<std::uint16_t>(j);
  }
  for (int i = 0; i <= WEIGHT_SLACK; ++i) m.node_weight[TREE_SIZE + i] = 0xFFFF;
  std::memset(m.move_hint, 0, sizeof m.move_hint);
  m.node_parent[ROOT_NODE] = 0;
  ResetEncoderLinks(m);
  m.table_valid = false;
}

// The starting tree is the same for every entry, and an archive of small
// files starts it thousands of times: it is built once, for the encoder and
// for the decoder with its table of the top levels, and copied.
struct InitialModels {
  HuffmanModel coder;
  HuffmanModel decoder;
};

const InitialModels& Initial() {
  static const InitialModels initial = [] {
    InitialModels i;
    std::memset(&i, 0, sizeof i);
    BuildInitialModel(i.coder);
    i.decoder = i.coder;
    BuildDecodeTable(i.decoder);
    return i;
  }();
  return initial;
}

}  // namespace

void InitModel(HuffmanModel& m) { std::memcpy(&m, &Initial().coder, sizeof m); }

void InitDecodingModel(HuffmanModel& m) {
  // Only what the decoder reads while its table is kept: the grandparent
  // links and the codes are the encoder's, and a rebuild, which drops the
  // table, makes them anew before anything reads them.
  const HuffmanModel& d = Initial().decoder;
  std::memcpy(m.node_weight, d.node_weight, sizeof m.node_weight);
  std::memcpy(m.node_parent, d.node_parent, sizeof m.node_parent);
  std::memcpy(m.node_child, d.node_child, sizeof m.node_child);
  std::memcpy(m.table_depth, d.table_depth, sizeof m.table_depth);
  std::memcpy(m.table_prefix, d.table_prefix, sizeof m.table_prefix);
  std::memcpy(m.decode_table, d.decode_table, sizeof m.decode_table);
  std::memset(m.move_hint, 0, sizeof m.move_hint);
  m.table_valid = true;
}

void RebuildModel(HuffmanModel& m) {
  m.table_valid = false;
  // Gather the leaves in node order, halving their weights (rounded up).
  int j = 0;
  for (int i = 0; i < TREE_SIZE; ++i) {
    if (m.node_child[i] >= TREE_SIZE) {
      m.node_weight[j] = static_cast<std::uint16_t>((m.node_weight[i] + 1) / 2);
      m.node_child[j] = m.node_child[i];
      ++j;
    }
  }
  // Join pairs from the bottom; each joined node goes above every node of
  // equal weight.
  for (int i = 0, jj = SYMBOL_COUNT; jj < TREE_SIZE; ++jj, i += 2) {
    const std::uint16_t f = static_cast<std::uint16_t>(m.node_weight[i] + m.node_weight[i + 1]);
    // The first node above f: nodes 0..jj-1 are in weight order, and node
    // i + 1 weighs at most f.
    const int k = static_cast<int>(
        std::upper_bound(m.node_weight + i + 2, m.node_weight + jj, f) - m.node_weight);
    for (int n = jj; n > k; --n) {
      m.node_weight[n] = m.node_weight[n - 1];
      m.node_child[n] = m.node_child[n - 1];
    }
    m.node_weight[k] = f;
    m.node_child[k] = static_cast<std::uint16_t>(i);
  }
  for (int i = 0; i < TREE_SIZE; ++i) {
    const unsigned k = m.node_child[i];
    m.node_parent[k] = static_cast<std::uint16_t>(i);
    if (k < TREE_SIZE) m.node_parent[k + 1] = static_cast<std::uint16_t>(i);
  }
  ResetEncoderLinks(m);
}

namespace {

// The search for the last node, from `first` on, whose weight is below k;
// node `first` is known to qualify. Weights never decrease with the node
// number and the sentinel stops the search.
//
// First the next kNearScan weights at once: sorted, so those below k come
// first and the first one at or above k ends the run. No branch depends on
// where. Returns that node, or 0 (never an answer: `first` is at least 1)
// when the run goes on past them.
#if defined(__SSE2__)
constexpr unsigned kNearScan = 16;
#else
constexpr unsigned kNearScan = 8;
#endif

inline unsigned LastBelowNear(const std::uint16_t* weight, unsigned first, unsigned k) {
#if defined(__SSE2__)
  const __m128i key = _mm_set1_epi16(static_cast<short>(k));
  const __m128i zero = _mm_setzero_si128();
  const __m128i* w = reinterpret_cast<const __m128i*>(weight + first + 1);
  // k - weight, saturated at 0, is 0 exactly where weight >= k.
  const __m128i lo8 = _mm_cmpeq_epi16(_mm_subs_epu16(key, _mm_loadu_si128(w)), zero);
  const __m128i hi8 = _mm_cmpeq_epi16(_mm_subs_epu16(key, _mm_loadu_si128(w + 1)), zero);
  const unsigned at_or_above = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(lo8, hi8)));
  return at_or_above != 0 ? first + static_cast<unsigned>(__builtin_ctz(at_or_above)) : 0;
#else
  unsigned run = 0;
  for (unsigned i = 1; i <= kNearScan; ++i) run += weight[first + i] < k;
  return run < kNearScan ? first + run : 0;
#endif
}

// The rest of the search, from node lo, known to weigh below k. Runs of equal
// weight can span hundreds of nodes (every byte value about equally
// frequent), so it gallops and then halves instead of stepping one node at a
// time; it finds the same node.
inline unsigned LastBelowFar(const std::uint16_t* weight, unsigned lo, unsigned k) {
  unsigned step = 1;
  while (weight[lo + step] < k) {
    lo += step;
    step <<= 1;
    if (lo + step > TREE_SIZE) step = TREE_SIZE - lo;  // weight[TREE_SIZE] is the sentinel
  }
  unsigned hi = lo + step;  // weight[hi] >= k
  while (hi - lo > 1) {
    const unsigned mid = lo + (hi - lo) / 2;
    if (weight[mid] < k) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

// --- The decoder's table of the top levels ---------------------------------

namespace {

// Places `node` at `depth` (1..DECODE_BITS) under the bit string `prefix`
// and writes the table entries of its range, or descends.
void FillTable(HuffmanModel& m, unsigned node, unsigned depth, unsigned prefix,
               std::uint16_t* path) {
  m.table_depth[node] = static_cast<std::uint8_t>(depth);
  m.table_prefix[node] = static_cast<std::uint8_t>(prefix);
  path[depth - 1] = static_cast<std::uint16_t>(node);
  const unsigned child = m.node_child[node];
  if (depth == DECODE_BITS || child >= TREE_SIZE) {
    const unsigned first = prefix << (DECODE_BITS - depth);
    const unsigned count = 1u << (DECODE_BITS - depth);
    for (unsigned e = first; e < first + count; ++e) {
      DecodeEntry& d = m.decode_table[e];
      d.child = static_cast<std::uint16_t>(child);
      d.depth = static_cast<std::uint16_t>(depth);
      std::memcpy(d.path, path, sizeof d.path);
    }
    return;
  }
  FillTable(m, child, depth + 1, prefix << 1, path);
  FillTable(m, child + 1, depth + 1, prefix << 1 | 1, path);
}

// Marks the nodes below x as outside the top levels (before x's subtree moves).
void ForgetBelow(HuffmanModel& m, unsigned x) {
  if (m.table_depth[x] == 0 || m.table_depth[x] >= DECODE_BITS) return;
  const unsigned child = m.node_child[x];
  if (child >= TREE_SIZE) return;
  for (unsigned y = child; y <= child + 1; ++y) {
    ForgetBelow(m, y);
    m.table_depth[y] = 0;
  }
}

// Rewrites the table below x, which keeps its place, after its subtree moved.
void RefillBelow(HuffmanModel& m, unsigned x) {
  const unsigned depth = m.table_depth[x];
  if (depth == 0 || depth == DECODE_BITS) return;  // nothing of it in the table
  std::uint16_t path[DECODE_BITS];
  const unsigned prefix = m.table_prefix[x];
  std::memcpy(path, m.decode_table[prefix << (DECODE_BITS - depth)].path, sizeof path);
  FillTable(m, x, depth, prefix, path);
}

}  // namespace

void BuildDecodeTable(HuffmanModel& m) {
  std::memset(m.table_depth, 0, sizeof m.table_depth);
  std::uint16_t path[DECODE_BITS] = {};
  const unsigned child = m.node_child[ROOT_NODE];
  FillTable(m, child, 1, 0, path);
  FillTable(m, child + 1, 1, 1, path);
  m.table_valid = true;
}

namespace {

// Entry x of node_parent (a node, or a leaf marker) now names p: its own
// grandparent link follows, and so do those of the entries below it.
inline void Reparent(HuffmanModel& m, unsigned x, unsigned p) {
  constexpr unsigned kScratch = TREE_SIZE + SYMBOL_COUNT;
  m.node_parent[x] = static_cast<std::uint16_t>(p);
  m.node_grand[x] = m.node_parent[p];
  if (x < TREE_SIZE) {
    const unsigned y = m.node_child[x];
    m.node_grand[y] = static_cast<std::uint16_t>(p);
    m.node_grand[y < TREE_SIZE ? y + 1 : kScratch] = static_cast<std::uint16_t>(p);
  }
}

// Swaps the subtrees hanging at node numbers c and l (the numbers keep their
// parents), weights aside.
inline void SwapSubtrees(HuffmanModel& m, unsigned c, unsigned l) {
  constexpr unsigned kScratch = TREE_SIZE + SYMBOL_COUNT;
  const unsigned i = m.node_child[c];
  m.node_parent[i] = static_cast<std::uint16_t>(l);
  m.node_parent[i < TREE_SIZE ? i + 1 : kScratch] = static_cast<std::uint16_t>(l);
  const unsigned j = m.node_child[l];
  m.node_child[l] = static_cast<std::uint16_t>(i);
  m.node_parent[j] = static_cast<std::uint16_t>(c);
  m.node_parent[j < TREE_SIZE ? j + 1 : kScratch] = static_cast<std::uint16_t>(c);
  m.node_child[c] = static_cast<std::uint16_t>(j);
}

// The same, keeping the grandparent links and the codes.
inline void SwapSubtreesLinked(HuffmanModel& m, unsigned c, unsigned l) {
  const unsigned i = m.node_child[c];
  const unsigned j = m.node_child[l];
  Reparent(m, i, l);
  if (i < TREE_SIZE) Reparent(m, i + 1, l);
  Reparent(m, j, c);
  if (j < TREE_SIZE) Reparent(m, j + 1, c);
  m.node_child[l] = static_cast<std::uint16_t>(i);
  m.node_child[c] = static_cast<std::uint16_t>(j);
  if (std::min(i, j) < TREE_SIZE) {
    ForgetCodesBelow(m, c);
    ForgetCodesBelow(m, l);
  }
}

// The swap of a move that reaches into the decoder's table of the top levels.
// Rare (the top levels hold few, heavy nodes), so kept out of the move itself.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void SwapSubtreesInTable(HuffmanModel& m, unsigned c, unsigned l) {
  const unsigned depth = m.table_depth[c];
  if (depth != 0 && depth == m.table_depth[l]) {
    // Two nodes of one level, the usual case while the weights are young:
    // the subtrees keep their node numbers and their depths, so the two
    // ranges of the table trade their entries, each keeping the path down to
    // its own node.
    SwapSubtrees(m, c, l);
    const unsigned shift = DECODE_BITS - depth;
    const unsigned count = 1u << shift;
    const unsigned first_a = static_cast<unsigned>(m.table_prefix[c]) << shift;
    const unsigned first_b = static_cast<unsigned>(m.table_prefix[l]) << shift;
    DecodeEntry* a = m.decode_table + first_a;
    DecodeEntry* b = m.decode_table + first_b;
#if defined(__SSE2__)
    // Whole entries at once, each keeping the bytes of its path above the
    // two nodes (path[0] to path[depth - 1]).
    static_assert(sizeof(DecodeEntry) == 16 && offsetof(DecodeEntry, path) == 4, "entry layout");
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i keep =
        _mm_and_si128(_mm_cmpgt_epi8(index, _mm_set1_epi8(3)),
                      _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(4 + 2 * depth))));
    for (unsigned e = 0; e < count; ++e) {
      __m128i* pa = reinterpret_cast<__m128i*>(a + e);
      __m128i* pb = reinterpret_cast<__m128i*>(b + e);
      const __m128i va = _mm_loadu_si128(pa);
      const __m128i vb = _mm_loadu_si128(pb);
      _mm_storeu_si128(pa, _mm_or_si128(_mm_and_si128(keep, va), _mm_andnot_si128(keep, vb)));
      _mm_storeu_si128(pb, _mm_or_si128(_mm_and_si128(keep, vb), _mm_andnot_si128(keep, va)));
    }
#else
    for (unsigned e = 0; e < count; ++e) {
      std::swap(a[e].child, b[e].child);
      std::swap(a[e].depth, b[e].depth);
      for (unsigned i = depth; i < DECODE_BITS; ++i) std::swap(a[e].path[i], b[e].path[i]);
    }
#endif
    // The nodes of the top levels inside the moved subtrees now lie under the
    // other prefix (below the last level there are none).
    for (unsigned i = depth; i < DECODE_BITS; ++i) {
      const unsigned down = DECODE_BITS - 1 - i;
      for (unsigned e = 0; e < count; e += 1u << down) {
        if (a[e].depth > i) m.table_prefix[a[e].path[i]] = static_cast<std::uint8_t>((first_a + e) >> down);
        if (b[e].depth > i) m.table_prefix[b[e].path[i]] = static_cast<std::uint8_t>((first_b + e) >> down);
      }
    }
    return;
  }
  ForgetBelow(m, c);
  ForgetBelow(m, l);
  SwapSubtrees(m, c, l);
  RefillBelow(m, c);
  RefillBelow(m, l);
  // A node on the table's last level keeps its one entry, whose child is now
  // that of the subtree moved in.
  for (const unsigned x : {c, l}) {
    if (m.table_depth[x] == DECODE_BITS) {
      m.decode_table[m.table_prefix[x]].child = m.node_child[x];
    }
  }
}

// Move c to the last node of its old weight, k - 1: swap the subtrees hanging
// at the two node numbers. Returns the node number that now holds c's
// subtree.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
unsigned MoveUp(HuffmanModel& m, unsigned c, std::uint16_t k) {
  // The last node weighing k - 1 (nodes c + 1 to l all do). A node above c
  // that weighs k - 1 with a heavier one above it is that node, whatever put
  // it in the hint; else the search finds it. (Below c there may be another
  // such: c itself already weighs k.)
  std::uint16_t& hint = m.move_hint[(k - 1u) & (MOVE_HINTS - 1u)];
  unsigned l = hint;
  if (l <= c || m.node_weight[l] != k - 1u || m.node_weight[l + 1] < k) {
    l = LastBelowNear(m.node_weight, c + 1, k);
    if (l == 0) l = LastBelowFar(m.node_weight, c + 1 + kNearScan, k);
  }
  // Nodes c to l - 1 keep the old weight: l - 1 is its last now.
  hint = static_cast<std::uint16_t>(l - 1);
  m.node_weight[c] = m.node_weight[l];
  m.node_weight[l] = k;
  if (!m.table_valid) {
    SwapSubtreesLinked(m, c, l);
  } else if ((m.table_depth[c] | m.table_depth[l]) != 0) {
    SwapSubtreesInTable(m, c, l);
  } else {
    SwapSubtrees(m, c, l);
  }
  return l;
}

// The climb from c to the root: add 1 to each node, moving it up first
// whenever its new weight breaks the order. (Without grandparent links.)
inline void ClimbOne(HuffmanModel& m, std::size_t c) {
  do {
    const std::uint16_t k = static_cast<std::uint16_t>(m.node_weight[c] + 1);
    m.node_weight[c] = k;
    if (k > m.node_weight[c + 1]) c = MoveUp(m, static_cast<unsigned>(c), k);
    c = m.node_parent[c];
  } while (c != 0);
}

// The climb from c, whose parent is p, to the root: add 1 to each node,
// moving it up first whenever its new weight breaks the order. Two levels per
// round: the next two nodes are the grandparents of these two, so the climb
// is two chains of loads that overlap instead of one twice as long.
// (Node numbers are held in size_t so that c + 1 is an address offset, not a
// 32-bit sum the compiler must wrap.)
inline void ClimbTwo(HuffmanModel& m, std::size_t c, std::size_t p) {
  for (;;) {
    const std::uint16_t k = static_cast<std::uint16_t>(m.node_weight[c] + 1);
    m.node_weight[c] = k;
    if (k > m.node_weight[c + 1]) {
      const unsigned l = MoveUp(m, static_cast<unsigned>(c), k);
      c = m.node_parent[l];  // never 0: the root never moves
      p = m.node_grand[l];
      continue;
    }
    if (p == 0) return;  // c was the root
    const std::size_t next_c = m.node_grand[c];
    const std::size_t next_p = m.node_grand[p];
    const std::uint16_t kp = static_cast<std::uint16_t>(m.node_weight[p] + 1);
    m.node_weight[p] = kp;
    if (kp > m.node_weight[p + 1]) {
      const unsigned l = MoveUp(m, static_cast<unsigned>(p), kp);
      c = m.node_parent[l];
      p = m.node_grand[l];
      continue;
    }
    if (next_c == 0) return;  // p was the root
    c = next_c;
    p = next_p;
  }
}

// The climb from the parent of x (an entry of node_parent: a node, or a
// leaf marker), by two chains of links while the encoder keeps the
// grandparent links, else by one.
inline void ClimbAbove(HuffmanModel& m, std::size_t x) {
  if (m.table_valid) {
    ClimbOne(m, m.node_parent[x]);
  } else {
    ClimbTwo(m, m.node_parent[x], m.node_grand[x]);
  }
}

}  // namespace

void UpdateModel(HuffmanModel& m, int s) {
  if (m.node_weight[ROOT_NODE] >= FREQ_LIMIT) RebuildModel(m);
  ClimbAbove(m, TREE_SIZE + static_cast<std::size_t>(s));
}

void MoveAndClimb(HuffmanModel& m, unsigned c, std::uint16_t k) {
  ClimbAbove(m, MoveUp(m, c, k));
}

// Checks for the tests, compiled only into the build they link.
#if KESTRUN_FAULT_INJECTION
namespace {

// The code of node x (the path from the root to it), root end first,
// right-aligned; *length receives its length.
std::uint64_t NodeCode(const HuffmanModel& m, unsigned x, int* length) {
  std::uint64_t code = 0;
  int n = 0;
  for (unsigned k = x; k != ROOT_NODE; k = m.node_parent[k]) {
    if (n < 64) code |= std::uint64_t{k & 1u} << n;
    ++n;
  }
  *length = n;
  return code;
}

}  // namespace

std::uint64_t SymbolCode(const HuffmanModel& m, int s, int* length) {
  return NodeCode(m, m.node_parent[TREE_SIZE + s], length);
}

bool CheckModel(const HuffmanModel& m, std::string* why) {
  char text[160];
  auto fail = [&](const char* what, int node) {
    std::snprintf(text, sizeof text, "%s (node %d)", what, node);
    if (why) *why = text;
    return false;
  };
  if (m.node_weight[TREE_SIZE] != 0xFFFF) return fail("sentinel weight changed", TREE_SIZE);
  if (m.node_parent[ROOT_NODE] != 0) return fail("root parent is not 0", ROOT_NODE);
  if (m.node_weight[ROOT_NODE] > FREQ_LIMIT) return fail("root weight above limit", ROOT_NODE);
  for (int n = 0; n < TREE_SIZE; ++n) {
    if (m.node_weight[n] > m.node_weight[n + 1]) return fail("weights out of order", n);
  }
  bool seen[SYMBOL_COUNT] = {};
  int reach[TREE_SIZE] = {};
  for (int n = 0; n < TREE_SIZE; ++n) {
    const unsigned c = m.node_child[n];
    if (c >= TREE_SIZE) {
      const unsigned s = c - TREE_SIZE;
      if (s >= SYMBOL_COUNT) return fail("leaf marker out of range", n);
      if (seen[s]) return fail("symbol has two leaves", n);
      seen[s] = true;
      if (m.node_parent[c] != n) return fail("leaf map does not name the leaf", n);
      if (m.node_weight[n] < 1) return fail("leaf weight 0", n);
    } else {
      if (c & 1u) return fail("left child has an odd number", n);
      if (c + 1 >= static_cast<unsigned>(n)) return fail("child not below its parent", n);
      if (m.node_parent[c] != n || m.node_parent[c + 1] != n) {
        return fail("child's parent link is wrong", n);
      }
      if (m.node_weight[n] != m.node_weight[c] + m.node_weight[c + 1]) {
        return fail("weight is not the sum of the children", n);
      }
      ++reach[c];
      ++reach[c + 1];
    }
  }
  for (int n = 0; n < ROOT_NODE; ++n) {
    if (reach[n] != 1) return fail("node is not exactly one node's child", n);
  }
  for (int n = 0; n < TREE_SIZE + SYMBOL_COUNT && !m.table_valid; ++n) {
    if (n == ROOT_NODE) continue;
    if (m.node_grand[n] != m.node_parent[m.node_parent[n]]) {
      return fail("grandparent link is wrong", n);
    }
  }
  for (int n = 0; n < ROOT_NODE && !m.table_valid; ++n) {
    // Every code kept must be the node's code, under a parent whose code is
    // kept too.
    const std::uint32_t known = m.node_code[n];
    if (known == 0) continue;
    const unsigned p = m.node_parent[n];
    if (p != ROOT_NODE && m.node_code[p] == 0) return fail("code kept below an unknown one", n);
    // (The checks above make every walk up end at the root.)
    int length = 0;
    const std::uint64_t code = NodeCode(m, static_cast<unsigned>(n), &length);
    if (known != (std::uint64_t{static_cast<unsigned>(length)} << CODE_BITS | code)) {
      return fail("kept code is wrong", n);
    }
  }
  if (m.table_valid) {
    // Every entry of the decoder's table must be what a walk gives.
    for (unsigned e = 0; e < (1u << DECODE_BITS); ++e) {
      unsigned node = m.node_child[ROOT_NODE] + (e >> (DECODE_BITS - 1));
      unsigned depth = 1;
      std::uint16_t path[DECODE_BITS] = {static_cast<std::uint16_t>(node)};
      while (depth < DECODE_BITS && m.node_child[node] < TREE_SIZE) {
        node = m.node_child[node] + ((e >> (DECODE_BITS - 1 - depth)) & 1u);
        path[depth++] = static_cast<std::uint16_t>(node);
      }
      const DecodeEntry& d = m.decode_table[e];
      if (d.child != m.node_child[node] || d.depth != depth ||
          std::memcmp(d.path, path, depth * sizeof path[0]) != 0) {
        return fail("decode table entry differs from the tree", static_cast<int>(e));
      }
      for (unsigned i = 0; i < depth; ++i) {
        if (m.table_depth[path[i]] != i + 1) return fail("table depth of a node is wrong", path[i]);
        if (m.table_prefix[path[i]] != e >> (DECODE_BITS - 1 - i)) {
          return fail("table prefix of a node is wrong", path[i]);
        }
      }
    }
  }
  return true;
}
#endif  // KESTRUN_FAULT_INJECTION

}  // namespace kestrun::codec
