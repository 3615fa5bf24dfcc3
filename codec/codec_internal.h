// The codec's stages, shared by its .cpp files, its tests and its benchmarks.
// Nothing outside codec/, tests/codec/ and bench/ includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/codec.h"

namespace kestrun::codec {

// NextInputByte's value at end of input.
constexpr int END = -1;

// ---------------------------------------------------------------------------
// Block reader and writer (block_io.cpp)

// Resets the blocks, the bit buffer, the failure flags and the model for a
// call in the given direction. Leaves crc alone.
void StartCodec(CodecState& state, bool compressing);

// Slow path of NextInputByte: the input block is empty. Refills it from the
// source (compressing: adding the block to crc) and returns its first byte,
// or END when nothing came. After a failure it reads nothing and returns END.
int RefillInput(CodecState& state);

// Writes the bytes held in the output block (expanding: adding them to crc
// first) and empties it. A failed or short write sets `failed`; after a
// failure nothing more is written and held bytes are dropped.
void FlushOutput(CodecState& state);

inline int NextInputByte(CodecState& state) {
  if (state.in_left == 0) return RefillInput(state);
  --state.in_left;
  return state.in_buffer[state.in_next++];
}

inline void PutOutputByte(CodecState& state, std::uint8_t b) {
  state.out_buffer[state.out_next++] = b;
  if (++state.out_count == 0) FlushOutput(state);
}

// ---------------------------------------------------------------------------
// Adaptive Huffman model (model.cpp)

void InitModel(HuffmanModel& model);
// The same starting tree for the decoder, with its table of the top levels
// built; the encoder's grandparent links and codes are left as they were.
void InitDecodingModel(HuffmanModel& model);
// Adds one occurrence of symbol s (0..313), rebuilding first when the root
// weight has reached FREQ_LIMIT.
void UpdateModel(HuffmanModel& model, int s);
// The rest of an update from node c, whose weight has just become k and now
// breaks the order: moves c up, then climbs to the root from its new place.
void MoveAndClimb(HuffmanModel& model, unsigned c, std::uint16_t k);

// One step of an update's climb along a path known in advance: node c gains
// one. Returns true when that broke the order, in which case the rest of the
// update (the move, then the climb from c's new place) has been done.
inline bool ClimbStep(HuffmanModel& m, std::size_t c) {
  const std::uint16_t k = static_cast<std::uint16_t>(m.node_weight[c] + 1);
  m.node_weight[c] = k;
  if (k > m.node_weight[c + 1]) {
    MoveAndClimb(m, static_cast<unsigned>(c), k);
    return true;
  }
  return false;
}

// The same as UpdateModel(s), given the nodes of s's path in the current tree
// from below the root down to its leaf, as the coder just walked them. Until
// the first move the climb follows that path, with no parent look-up between
// one node and the next, so the steps overlap; the coders inline this part.
inline void UpdateModelOnPath(HuffmanModel& m, int s, const std::uint16_t* path, int depth) {
  if (m.node_weight[ROOT_NODE] >= FREQ_LIMIT) {
    UpdateModel(m, s);  // the rebuild reshapes the tree: the path is stale
    return;
  }
  for (int i = depth - 1; i >= 0; --i) {
    if (ClimbStep(m, path[i])) return;
  }
  ++m.node_weight[ROOT_NODE];
}

// The same, given the path in two pieces: the first `top` nodes from below
// the root (the decoder's table entry, read in place: nothing changes it
// before the first move) and the `walked` nodes after them. A path that fills
// the table's levels climbs them as a fixed run of steps.
inline void UpdateModelOnSplitPath(HuffmanModel& m, int s, const std::uint16_t* top_path,
                                   unsigned top, const std::uint16_t* below, unsigned walked) {
  if (m.node_weight[ROOT_NODE] >= FREQ_LIMIT) {
    UpdateModel(m, s);
    return;
  }
  for (unsigned i = walked; i-- != 0;) {
    if (ClimbStep(m, below[i])) return;
  }
  if (top == DECODE_BITS) {
    for (unsigned i = DECODE_BITS; i-- != 0;) {
      if (ClimbStep(m, top_path[i])) return;
    }
  } else {
    for (unsigned i = top; i-- != 0;) {
      if (ClimbStep(m, top_path[i])) return;
    }
  }
  ++m.node_weight[ROOT_NODE];
}

// The same, given the path leaf first: nodes[0] is s's leaf, nodes[depth - 1]
// the node below the root.
inline void UpdateModelOnLeafPath(HuffmanModel& m, int s, const std::uint16_t* nodes, int depth) {
  if (m.node_weight[ROOT_NODE] >= FREQ_LIMIT) {
    UpdateModel(m, s);
    return;
  }
  for (int i = 0; i < depth; ++i) {
    if (ClimbStep(m, nodes[i])) return;
  }
  ++m.node_weight[ROOT_NODE];
}

// (Re)builds the decoder's table of the top DECODE_BITS levels of the tree.
void BuildDecodeTable(HuffmanModel& model);
// Halves every leaf weight (rounding up) and rebuilds the tree.
void RebuildModel(HuffmanModel& model);

#if KESTRUN_FAULT_INJECTION  // test support, compiled only into the build the tests link
// Debug check of every invariant of the tree: weights ordered up to the
// sentinel, internal weights the sums of their children, left children even,
// parents and children consistent, one leaf per symbol named by the leaf map,
// every node reachable from the root, root weight within FREQ_LIMIT; and,
// while the decoder's table of the top levels is kept, every entry of it.
// Returns true, or false with a description in *why.
bool CheckModel(const HuffmanModel& model, std::string* why);

// The code of symbol s in the current tree, root end first, right-aligned in
// the result; *length receives its length. For tests and reference use.
std::uint64_t SymbolCode(const HuffmanModel& model, int s, int* length);
#endif

// ---------------------------------------------------------------------------
// Window and match finder (match_finder.cpp)

// Writes the fixed start content into positions 0..4095 (not the mirror).
void PrefillWindow(std::uint8_t* window);

// The start of a coder's pass over an entry, on a state whose source and
// match finder are ready: the fixed start content, a zeroed mirror and
// padding, up to MAX_MATCH input bytes at WINDOW_START (lookahead_count),
// the MAX_MATCH positions before it filed, and WINDOW_START filed and
// searched (best_length, best_back_offset).
void StartWindow(CodecState& state);

// Allocates hash_heads (false when it cannot) and marks every bucket empty
// and every position as in no tree.
bool InitMatchFinder(CodecState& state);
// Frees hash_heads if present and clears the reference.
void ReleaseMatchFinder(CodecState& state);

// Bucket of position p: its byte and 7 bits of the XOR of the next two.
inline unsigned BucketOf(const std::uint8_t* window, int p) {
  return window[p] + 256u * ((window[p + 1] ^ window[p + 2]) & 0x7Fu);
}

// Files position p in its bucket's tree; InsertAndMatch also leaves the
// longest (nearest among equal) match on the walk in best_length and
// best_back_offset. The general inserts walk the tree; the inline forms
// below first settle the common case of an empty bucket (most buckets, in
// data that matches little) without a call.
void InsertPositionWalk(CodecState& state, int p);
void InsertAndMatchWalk(CodecState& state, int p);
// The walks alone, from q, the root of p's bucket (not empty), when no repeat
// distance is pending.
void InsertPositionFrom(CodecState& state, int p, unsigned q);
void InsertAndMatchFrom(CodecState& state, int p, unsigned q);
void DeletePosition(CodecState& state, int s);

// The same as InsertPosition(p), right after the insert of p - 1, given a
// position f (or -1) of p's bucket, the one a match copies p from: f's key
// shares `agree` bytes (at least 2, below 59) with p's and is the greater
// when f_above. p is linked without a walk from the root when its neighbour
// in key order is at hand: the one after p - 1's neighbour, or else f.
void InsertPositionNear(CodecState& state, int p, int f, bool f_above, int agree);
// The same, then leaves in best_length and best_back_offset the match that
// InsertAndMatch(p) would have found (the same tree either way). When p was
// placed without a walk, its ancestors are climbed for the match instead.
void InsertNearAndMatch(CodecState& state, int p, int f, bool f_above, int agree);

// Moves the window on by one position: the oldest position (*fill) leaves
// its tree and takes the next input byte, or keeps its old byte once the
// input has ended (one less byte to code). The caller files the new current
// position.
inline void SlideByOne(CodecState& st, int* current, int* fill) {
  DeletePosition(st, *fill);
  const int b = NextInputByte(st);
  if (b == END) {
    --st.lookahead_count;
  } else {
    st.window[*fill] = static_cast<std::uint8_t>(b);
    if (*fill < MIRROR_LENGTH) st.window[WINDOW_SIZE + *fill] = static_cast<std::uint8_t>(b);
  }
  *fill = (*fill + 1) & (WINDOW_SIZE - 1);
  *current = (*current + 1) & (WINDOW_SIZE - 1);
}

// Moves the window on over a match of len (3..60) positions just coded at
// *current, the one best_length and best_back_offset describe (or a shorter
// part of it): for each position the oldest one leaves, the next input byte
// takes its place and the new position is filed; the position after the
// match is also searched. Updates *current, *fill (the position that takes
// the next input byte) and lookahead_count.
void SlideOverMatch(CodecState& state, int len, int* current, int* fill);

// p becomes the root of its empty bucket h.
inline void MakeBucketRoot(CodecState& st, int p, unsigned h) {
  TreeNode& n = st.node[p];
  n.lesser_child = LINK_NIL;
  n.greater_child = LINK_NIL;
  n.parent_link = LINK_ROOT;
  n.root_bucket = static_cast<std::uint16_t>(h);
  st.order[p].key_before = LINK_NIL;
  st.order[p].key_after = LINK_NIL;
  st.hash_heads[h] = static_cast<std::uint16_t>(p);
  st.near_node = LINK_NIL;
}

inline void InsertPosition(CodecState& st, int p) {
  if (st.repeat_distance == 0) {
    const unsigned h = BucketOf(st.window, p);
    const unsigned q = st.hash_heads[h];
    if (q == LINK_NIL) {
      MakeBucketRoot(st, p, h);
    } else {
      InsertPositionFrom(st, p, q);
    }
    return;
  }
  InsertPositionWalk(st, p);
}

inline void InsertAndMatch(CodecState& st, int p) {
  if (st.repeat_distance == 0) {
    const unsigned h = BucketOf(st.window, p);
    const unsigned q = st.hash_heads[h];
    if (q == LINK_NIL) {
      MakeBucketRoot(st, p, h);
      st.best_length = 0;
      st.best_back_offset = -1;
    } else {
      InsertAndMatchFrom(st, p, q);
    }
    return;
  }
  InsertAndMatchWalk(st, p);
}

// ---------------------------------------------------------------------------
// Symbol coding (encoder.cpp, decoder.cpp)

// Writes the Huffman code of symbol c (0..313), however long its path, then
// updates the model with c.
void EmitSymbol(CodecState& state, int c);
// Writes the pending bits as a last byte completed with zeros, then the
// bytes held in the output block.
void FlushBits(CodecState& state);
// Reads one symbol by walking the tree from the root, then updates the model.
int ReadSymbol(CodecState& state);

// ---------------------------------------------------------------------------
// Back-offset prefix codes (for the upper six bits of a back offset)

struct PositionCodeTable {
  std::uint8_t length[64];
  std::uint8_t code[64];  // left-aligned in the byte
};

constexpr PositionCodeTable MakePositionCodeTable() {
  PositionCodeTable t{};
  unsigned code = 0;
  unsigned prev_len = 3;
  for (int u = 0; u < 64; ++u) {
    unsigned len = u < 1 ? 3 : u < 4 ? 4 : u < 12 ? 5 : u < 24 ? 6 : u < 48 ? 7 : 8;
    if (u > 0) {
      code += 1;
      if (len > prev_len) code <<= 1;
    }
    t.length[u] = static_cast<std::uint8_t>(len);
    t.code[u] = static_cast<std::uint8_t>(code << (8 - len));
    prev_len = len;
  }
  return t;
}

constexpr PositionCodeTable POSITION_CODE_TABLE = MakePositionCodeTable();

struct PositionDecodeTable {
  std::uint8_t upper[256];   // upper six bits of the back offset
  std::uint8_t length[256];  // length of the prefix the byte begins with
};

constexpr PositionDecodeTable MakePositionDecodeTable() {
  PositionDecodeTable t{};
  for (int u = 0; u < 64; ++u) {
    const int len = POSITION_CODE_TABLE.length[u];
    const int first = POSITION_CODE_TABLE.code[u];
    for (int b = first; b < first + (1 << (8 - len)); ++b) {
      t.upper[b] = static_cast<std::uint8_t>(u);
      t.length[b] = static_cast<std::uint8_t>(len);
    }
  }
  return t;
}

constexpr PositionDecodeTable POSITION_DECODE_TABLE = MakePositionDecodeTable();

}  // namespace kestrun::codec
