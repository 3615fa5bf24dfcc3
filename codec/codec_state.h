// The codec's working record, owned by the caller (see codec.h).
//
// Everything one compression or expansion needs lives in CodecState except the
// 64 KiB table of hash heads, which exists only while CompressEntry runs. The
// record is plain data (about 71 KiB): it can be a static, a member or a
// heap object, and it needs no initialisation before the first call, because
// every call rebuilds what it reads.
#pragma once

#include <cstdint>

namespace kestrun::codec {

class Source;
class Sink;

// Window and match limits.
constexpr int WINDOW_SIZE = 4096;                  // positions 0..4095, arithmetic mod 4096
constexpr int MAX_MATCH = 60;                      // longest match and look-ahead length
constexpr int MATCH_THRESHOLD = 2;                 // matches of 1 or 2 bytes are never coded
constexpr int WINDOW_START = WINDOW_SIZE - MAX_MATCH;  // 4036: first coded position
constexpr int MIRROR_LENGTH = MAX_MATCH - 1;       // 59 bytes after the window repeat 0..58
constexpr int WINDOW_PAD = 16;                     // slack for word-wide key comparison

// Huffman model sizes.
constexpr int SYMBOL_COUNT = 256 + MAX_MATCH - MATCH_THRESHOLD;  // 314: bytes, then lengths 3..60
constexpr int TREE_SIZE = 2 * SYMBOL_COUNT - 1;                 // 627 nodes
constexpr int ROOT_NODE = TREE_SIZE - 1;                        // 626
constexpr std::uint16_t FREQ_LIMIT = 0x8000;  // root weight at which the tree is rebuilt

// Match finder.
constexpr int HASH_HEAD_COUNT = 0x8000;      // buckets keyed on the first three bytes
constexpr std::uint16_t LINK_NIL = 4096;     // "no node": the spare last link element
constexpr std::uint16_t LINK_ROOT = 0xFFFF;  // parent_link of a bucket's root

// Block I/O.
constexpr int BLOCK_SIZE = 4096;

// The adaptive Huffman tree. Leaves carry node_child = TREE_SIZE + symbol;
// an internal node's children are node_child and node_child + 1.
//
// The decoder also keeps a table of the tree's top DECODE_BITS levels, so one
// look-up replaces the first steps of a walk. Moves that reach into those
// levels refill the part of the table below the two node numbers involved;
// a rebuild of the tree drops it. table_depth places every node of the top
// levels (depth 1..DECODE_BITS, 0 for the nodes below them) and table_prefix
// its place in the table (the low bits of the node numbers on its path).
constexpr int DECODE_BITS = 6;

struct DecodeEntry {
  // node_child of the node reached after `depth` bits, so that the walk goes on
  // without looking it up (a leaf marker when depth < DECODE_BITS).
  std::uint16_t child;
  std::uint16_t depth;  // 1..DECODE_BITS
  std::uint16_t path[DECODE_BITS];  // the nodes on the way, from below the root
};

constexpr int WEIGHT_SLACK = 16;
constexpr int MOVE_HINTS = 256;

// node_code: codes of up to CODE_BITS bits are kept.
constexpr int CODE_BITS = 27;

struct HuffmanModel {
  // [627] is a 0xFFFF sentinel; WEIGHT_SLACK more copies of it after it let
  // the move search test a group of up to 16 weights at once.
  std::uint16_t node_weight[TREE_SIZE + 1 + WEIGHT_SLACK];
  // [627 + s]: leaf of symbol s. The last element is scratch: it takes the
  // "right child's parent" write of a move whose subtree is a single leaf, so
  // that write needs no test.
  std::uint16_t node_parent[TREE_SIZE + SYMBOL_COUNT + 1];
  // node_parent of node_parent, for every entry of node_parent (the root's
  // and its children's are 0): the walks to the root follow two chains, one
  // per other level, each half as long as the path. Same scratch element.
  // Kept while table_valid is clear (the encoder's case); the decoder, which
  // walks down, leaves them until the next rebuild relinks them.
  std::uint16_t node_grand[TREE_SIZE + SYMBOL_COUNT + 1];
  // The encoder's record of each node number's code: (length << CODE_BITS)
  // | code, the root end in the top bit of the code; 0 while unknown. A move
  // keeps every node number's parent, so swapping two leaves, the usual move,
  // changes no code; only the nodes below a moved internal node get new ones,
  // and those are forgotten until next needed. A code is known only while its
  // parent's is. Kept, like the grandparent links, while table_valid is
  // clear.
  std::uint32_t node_code[TREE_SIZE];
  std::uint16_t node_child[TREE_SIZE];
  // A hint for the move search, by weight modulo MOVE_HINTS: the node a move
  // at that weight last left as the new last of its weight. Taken only when
  // the weights around it prove it still is, so stale entries cost nothing
  // but the search.
  std::uint16_t move_hint[MOVE_HINTS];
  bool table_valid;  // kept up to date only while set (the decoder sets it)
  std::uint8_t table_depth[TREE_SIZE];
  // For the nodes of the top levels (table_depth not 0): the bits of the path
  // from the root, the root end in the top bit, so that a move finds a
  // node's part of the table without a climb.
  std::uint8_t table_prefix[TREE_SIZE];
  DecodeEntry decode_table[1 << DECODE_BITS];
};

// Match finder links of one window position.
struct TreeNode {
  std::uint16_t lesser_child;   // subtree of smaller keys, or LINK_NIL
  std::uint16_t greater_child;  // subtree of greater keys, or LINK_NIL
  std::uint16_t parent_link;    // LINK_NIL: in no tree; LINK_ROOT: a bucket's root
  std::uint16_t root_bucket;    // while a root: the bucket whose head holds it
};

// The positions whose keys come just before and just after a position's in
// its tree, or LINK_NIL: the neighbours that a delete and an insert beside a
// known node need, without a walk up or down the tree to find them. (Apart
// from TreeNode, so that both arrays keep power-of-two elements.)
struct KeyOrder {
  std::uint16_t key_before;
  std::uint16_t key_after;
};

struct CodecState {
  // --- Frame of the running call -------------------------------------------
  // Compressing: source = the plain file, sink = the archive.
  // Expanding:   source = the archive,    sink = the plain file.
  Source* source;
  Sink* sink;
  bool compressing;  // which direction the block reader and writer serve
  bool failed;       // a read or write failed: the call is being abandoned
  bool truncated;    // expanding: the entry's own bytes ran out

  // Input block: in_buffer[in_next .. in_next + in_left) is unread.
  std::uint32_t in_next;
  std::int32_t in_left;
  // Output block: out_count is the number of bytes held minus BLOCK_SIZE, so the
  // block is full exactly when it reaches 0.
  std::uint32_t out_next;
  std::int32_t out_count;

  // CRC-16 accumulator of the bytes read (compressing) or written (expanding).
  std::uint16_t crc;

  // Expanding: bytes the bit reader has taken from the archive, filler
  // included, and how many it may take before the entry counts as truncated.
  std::uint64_t in_taken;
  std::uint64_t in_budget;

  // Pending bits, left-aligned: the next bit to write or take is the top one,
  // the bits below the valid ones are zero. The bit writer holds up to 31
  // bits at the top of the 64; the bit reader up to 16 in the low 16 bits,
  // the next one at bit 15.
  std::uint64_t bit_buffer;
  std::uint32_t bit_count;

  // --- Model ---------------------------------------------------------------
  HuffmanModel model;

  // --- Dictionary and match finder -----------------------------------------
  // The window plus a mirror of its first MIRROR_LENGTH bytes, so that the 60
  // bytes from any position (and the two bytes the bucket function reads) are
  // consecutive.
  // WINDOW_PAD spare bytes after the mirror let the key comparison load whole
  // words near the end; they never decide a result.
  std::uint8_t window[WINDOW_SIZE + MIRROR_LENGTH + WINDOW_PAD];
  std::uint16_t* hash_heads;  // HASH_HEAD_COUNT links; only during a compression
  // The links of each position, side by side so that a step of a walk
  // touches one cache line; node[LINK_NIL] is the spare element.
  TreeNode node[WINDOW_SIZE + 1];
  KeyOrder order[WINDOW_SIZE + 1];
  std::int32_t best_length;       // 0, or 3..60
  std::int32_t best_back_offset;  // (position - match start) mod 4096, minus 1
  // Distance of the last insert whose key equalled a linked node's, or 0:
  // in repeated data the next position usually repeats at the same distance.
  std::int32_t repeat_distance;
  // The neighbour in key order next to which the last insert linked its
  // position, how many key bytes the two share and whether the neighbour's
  // key is the greater; LINK_NIL when there is none to go by. The next
  // position's likely neighbour is the position after it.
  std::uint16_t near_node;
  std::int32_t near_agree;
  bool near_above;

  // --- Encoder -------------------------------------------------------------
  std::int32_t lookahead_count;  // uncoded input bytes at and after the current position

  // --- Blocks --------------------------------------------------------------
  std::uint8_t in_buffer[BLOCK_SIZE];
  std::uint8_t out_buffer[BLOCK_SIZE];
};

}  // namespace kestrun::codec
