// The encoder: greedy LZSS parsing over the match finder, literals and match
// lengths coded with the adaptive Huffman model, back offsets with a fixed
// prefix code for their upper six bits.
//
// Stream format. Bits fill bytes most significant bit first. Each item is
// either the Huffman code of a literal byte c (symbol c), or the code of
// symbol 253 + L for a match of length L (3..60) followed by the prefix code
// of (v >> 6) and the six low bits of the back offset v. The match copies L
// bytes from window position (r - v - 1) mod 4096, where r is the position
// being written. The items cover exactly the entry's original size; the last
// byte is completed with zero bits. There is no end marker.
#include "codec/codec_internal.h"
#include "platform/platform.h"

namespace kestrun::codec {
namespace {

// Appends the low n bits of code (n <= 24), most significant first.
inline void PutBits(CodecState& st, std::uint32_t code, std::uint32_t n) {
  st.bit_buffer |= code << (32 - st.bit_count - n);
  st.bit_count += n;
  while (st.bit_count >= 8) {
    PutOutputByte(st, static_cast<std::uint8_t>(st.bit_buffer >> 24));
    st.bit_buffer <<= 8;
    st.bit_count -= 8;
  }
}

}  // namespace

// Pending bits as a last byte, completed with zeros; then the last block.
void FlushBits(CodecState& st) {
  if (st.bit_count > 0) PutOutputByte(st, static_cast<std::uint8_t>(st.bit_buffer >> 24));
  st.bit_buffer = 0;
  st.bit_count = 0;
  FlushOutput(st);
}

// Writes the path from the root to the leaf of c, then updates the model.
void EmitSymbol(CodecState& st, int c) {
  const HuffmanModel& m = st.model;
  // Gathered leaf end first into the low bits, so the root end lands on top.
  // The model places no bound on the depth; a path too long for the word
  // (far beyond any tree the weight limit allows) takes the general route.
  // The nodes are kept for the model update, which then climbs the same path
  // without looking each parent up again.
  std::uint16_t nodes[56];
  std::uint64_t code = 0;
  unsigned n = 0;
  unsigned k = m.node_parent[TREE_SIZE + c];
  while (k != ROOT_NODE && n < 56) {
    nodes[55 - n] = static_cast<std::uint16_t>(k);
    code |= std::uint64_t{k & 1u} << n;
    ++n;
    k = m.node_parent[k];
  }
  if (k == ROOT_NODE) {
    const int depth = static_cast<int>(n);
    while (n > 24) {
      n -= 24;
      PutBits(st, static_cast<std::uint32_t>(code >> n) & 0xFFFFFFu, 24);
    }
    PutBits(st, static_cast<std::uint32_t>(code) & ((1u << n) - 1u), n);
    UpdateModelOnPath(st.model, c, nodes + 56 - depth, depth);
    return;
  }
  {
    std::uint16_t path[TREE_SIZE];
    int depth = 0;
    for (k = m.node_parent[TREE_SIZE + c]; k != ROOT_NODE; k = m.node_parent[k]) {
      path[depth++] = static_cast<std::uint16_t>(k);
    }
    while (depth > 0) PutBits(st, path[--depth] & 1u, 1);
  }
  UpdateModel(st.model, c);
}

namespace {

void EmitBackOffset(CodecState& st, unsigned v) {
  const unsigned u = v >> 6;
  const unsigned len = POSITION_CODE_TABLE.length[u];
  PutBits(st, static_cast<std::uint32_t>(POSITION_CODE_TABLE.code[u] >> (8 - len)), len);
  PutBits(st, v & 0x3Fu, 6);
}

}  // namespace

int CompressEntry(CodecState& st, Sink& archive, Source& file, std::uint32_t& original_size,
                  std::uint16_t& crc) {
  if (original_size == 0) return 0;
  st.sink = &archive;
  st.source = &file;
  st.hash_heads = nullptr;
  StartCodec(st, /*compressing=*/true);
  if (!InitMatchFinder(st)) return -1;
  st.crc = crc;
  PrefillWindow(st.window);
  // The mirror holds whatever a short input leaves unwritten; start it from
  // zeros so that the same input always codes to the same stream.
  // The padding after it only ever fills the tail of a word-wide key
  // comparison; zeroing it keeps even those bits defined.
  for (int i = 0; i < MIRROR_LENGTH + WINDOW_PAD; ++i) st.window[WINDOW_SIZE + i] = 0;

  int count = 0;
  while (count < MAX_MATCH) {
    const int b = NextInputByte(st);
    if (b == END) break;
    st.window[WINDOW_START + count++] = static_cast<std::uint8_t>(b);
  }
  st.lookahead_count = count;
  std::uint32_t coded = 0;

  for (int p = WINDOW_START - 1; p >= WINDOW_START - MAX_MATCH; --p) InsertPosition(st, p);
  int current = WINDOW_START;
  InsertAndMatch(st, current);
  int fill = 0;

  while (st.lookahead_count > 0 && !st.failed) {
    int len = st.best_length;
    if (len > st.lookahead_count) len = st.lookahead_count;
    if (len <= MATCH_THRESHOLD) {
      len = 1;
      EmitSymbol(st, st.window[current]);
    } else {
      EmitSymbol(st, 253 + len);
      EmitBackOffset(st, static_cast<unsigned>(st.best_back_offset));
    }
    coded += static_cast<std::uint32_t>(len);
    for (int i = 0; i < len; ++i) {
      DeletePosition(st, fill);
      const int b = NextInputByte(st);
      if (b == END) {
        --st.lookahead_count;
      } else {
        st.window[fill] = static_cast<std::uint8_t>(b);
        if (fill < MIRROR_LENGTH) st.window[WINDOW_SIZE + fill] = static_cast<std::uint8_t>(b);
      }
      fill = (fill + 1) & (WINDOW_SIZE - 1);
      current = (current + 1) & (WINDOW_SIZE - 1);
      if (i + 1 < len) InsertPosition(st, current);
    }
    InsertAndMatch(st, current);
  }
  if (!st.failed) FlushBits(st);
  ReleaseMatchFinder(st);
  original_size = coded;
  crc = st.crc;
  return st.failed ? -1 : 0;
}

}  // namespace kestrun::codec
