// The decoder: the exact inverse of the encoder's stream (see encoder.cpp).
//
// The bit reader follows the stream's own conventions for running out of
// input: a 16-bit load for a Huffman walk treats a missing byte as 0xFF, a
// byte appended for a back offset treats it as 0x00. A sound stream never
// depends on either, but damaged or cut streams decode the same way here as
// anywhere else.
//
// Damaged input is harmless by construction: every bit pattern walks to a
// leaf, every copy source is taken modulo the window, a length beyond the
// bytes still owed is cut to them, and the bit reader's consumption is
// bounded by the entry's own size when the caller gives it.
#include <cstring>

#include "codec/codec_internal.h"

namespace kestrun::codec {
namespace {

inline void Load16(CodecState& st) {
  int a = NextInputByte(st);
  int b = NextInputByte(st);
  if (a == END) a = 0xFF;
  if (b == END) b = 0xFF;
  st.bit_buffer = static_cast<std::uint32_t>(a << 8 | b);
  st.bit_count = 16;
}

inline void AppendByte(CodecState& st) {
  int b = NextInputByte(st);
  if (b == END) b = 0;
  st.bit_buffer |= static_cast<std::uint32_t>(b) << (8 - st.bit_count);
  st.bit_count += 8;
}

inline unsigned TakeBits(CodecState& st, unsigned n) {
  if (st.bit_count <= 8) AppendByte(st);
  const unsigned r = st.bit_buffer >> (16 - n);
  st.bit_buffer = (st.bit_buffer << n) & 0xFFFFu;
  st.bit_count -= n;
  return r;
}

}  // namespace

namespace {

// The tree walk over a 64-bit view of the stream: the pending bits followed by
// the next five bytes of the block. It ends in the exact state the bitwise
// walk below leaves (same pending bits, same bytes taken), so the two can be
// mixed freely; it only runs while the block holds enough real bytes that no
// filler can be involved. Returns the symbol, with the model updated, or -1,
// having changed nothing, when the path is longer than the view guarantees.
inline int ReadSymbolFast(CodecState& st) {
  const HuffmanModel& m = st.model;
  const std::uint8_t* in = st.in_buffer + st.in_next;
  std::uint64_t v = std::uint64_t{st.bit_buffer} << 48;
  const std::uint64_t next = std::uint64_t{in[0]} << 32 | std::uint64_t{in[1]} << 24 |
                             std::uint64_t{in[2]} << 16 | std::uint64_t{in[3]} << 8 | in[4];
  v |= next << (24 - st.bit_count);
  // The nodes of the path from below the root, for the model update. The
  // table gives the first up to DECODE_BITS of them at once.
  if (!m.table_valid) BuildDecodeTable(st.model);
  const DecodeEntry& e = m.decode_table[v >> (64 - DECODE_BITS)];
  std::uint16_t nodes[24];
  std::memcpy(nodes, e.path, sizeof e.path);
  unsigned used = e.depth;
  v <<= used;
  unsigned c = e.child;
  while (c < TREE_SIZE) {
    if (used == 24) return -1;
    const unsigned node = c + static_cast<unsigned>(v >> 63);
    nodes[used] = static_cast<std::uint16_t>(node);
    c = m.node_child[node];
    v <<= 1;
    ++used;
  }
  // Replay the bit count: a 16-bit load whenever it reaches 0.
  unsigned count = st.bit_count;
  unsigned taken = 0;
  if (count == 0) {
    count = 16;
    taken = 2;
  }
  unsigned left = used;
  while (left >= count) {
    left -= count;
    count = 16;
    taken += 2;
  }
  count -= left;
  st.in_next += taken;
  st.in_left -= static_cast<std::int32_t>(taken);
  st.bit_count = count;
  st.bit_buffer = static_cast<std::uint32_t>(v >> 48) & (0xFFFFu << (16 - count)) & 0xFFFFu;
  const int s = static_cast<int>(c) - TREE_SIZE;
  UpdateModelOnPath(st.model, s, nodes, static_cast<int>(used));
  return s;
}

}  // namespace

int ReadSymbol(CodecState& st) {
  if (st.in_left >= 8) {
    const int s = ReadSymbolFast(st);
    if (s >= 0) return s;
  }
  const HuffmanModel& m = st.model;
  unsigned c = m.node_child[ROOT_NODE];
  if (st.bit_count == 0) Load16(st);
  while (c < TREE_SIZE) {
    const unsigned bit = st.bit_buffer >> 15;
    st.bit_buffer = (st.bit_buffer << 1) & 0xFFFFu;
    --st.bit_count;
    c = m.node_child[c + bit];
    if (st.bit_count == 0) Load16(st);
  }
  const int s = static_cast<int>(c) - TREE_SIZE;
  UpdateModel(st.model, s);
  return s;
}

namespace {

unsigned ReadBackOffset(CodecState& st) {
  const unsigned b = TakeBits(st, 8);
  const unsigned u = POSITION_DECODE_TABLE.upper[b];
  const unsigned len = POSITION_DECODE_TABLE.length[b];
  const unsigned x = TakeBits(st, len - 2);
  return u * 64 + (((b << (len - 2)) | x) & 63u);
}

}  // namespace

namespace {

// Copies n (1..MAX_MATCH) bytes from src to both a and b, none of the three
// ranges overlapping another, in whole words: the last word ends exactly at
// byte n, overlapping the one before it, so nothing past the ranges is touched.
inline void CopyToBoth(std::uint8_t* a, std::uint8_t* b, const std::uint8_t* src,
                       std::uint32_t n) {
  if (n >= 8) {
    std::uint64_t v;
    for (std::uint32_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&v, src + i, 8);
      std::memcpy(a + i, &v, 8);
      std::memcpy(b + i, &v, 8);
    }
    std::memcpy(&v, src + n - 8, 8);
    std::memcpy(a + n - 8, &v, 8);
    std::memcpy(b + n - 8, &v, 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(a, &head, 4);
    std::memcpy(a + n - 4, &tail, 4);
    std::memcpy(b, &head, 4);
    std::memcpy(b + n - 4, &tail, 4);
  } else {
    for (std::uint32_t i = 0; i < n; ++i) a[i] = b[i] = src[i];
  }
}

// Produces the bytes of one item: a literal, or a match of symbol s - 253
// bytes at back offset p, cut to the bytes still owed.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void ProduceItem(CodecState& st, int s, unsigned p, std::uint32_t& left, unsigned& r) {
  if (s < 256) {
    PutOutputByte(st, static_cast<std::uint8_t>(s));
    st.window[r] = static_cast<std::uint8_t>(s);
    r = (r + 1) & (WINDOW_SIZE - 1);
    --left;
    return;
  }
  unsigned src = (r - p - 1) & (WINDOW_SIZE - 1);
  std::uint32_t len = static_cast<std::uint32_t>(s - 253);
  // Only a damaged stream codes more than is owed: produce what is owed
  // and let the CRC report the entry.
  if (len > left) len = left;
  left -= len;
  std::uint8_t* w = st.window;
  if (st.out_count + static_cast<std::int32_t>(len) < 0) {
    // The whole copy fits in the output block without filling it.
    std::uint8_t* out = st.out_buffer + st.out_next;
    st.out_next += len;
    st.out_count += static_cast<std::int32_t>(len);
    if (p + 1 >= len && src + len <= WINDOW_SIZE && r + len <= WINDOW_SIZE &&
        (src >= r + len || src + len <= r)) {
      // Neither wrapping nor overlapping its own output: word copies.
      CopyToBoth(w + r, out, w + src, len);
      r = (r + len) & (WINDOW_SIZE - 1);
      return;
    }
    for (std::uint32_t i = 0; i < len; ++i) {
      const std::uint8_t b = w[src];
      w[r] = b;
      out[i] = b;
      src = (src + 1) & (WINDOW_SIZE - 1);
      r = (r + 1) & (WINDOW_SIZE - 1);
    }
    return;
  }
  while (len-- != 0) {
    const std::uint8_t b = w[src];
    w[r] = b;
    src = (src + 1) & (WINDOW_SIZE - 1);
    r = (r + 1) & (WINDOW_SIZE - 1);
    PutOutputByte(st, b);
  }
}

inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
#else
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
#endif
}

// After taking n bits of a Huffman code, the bitwise reader's count: a 16-bit
// load each time it reaches 0 (also right after the last bit).
// That is the count minus n, taken into 1..16 (a count of 0 acts as 16).
inline unsigned CountAfterWalk(unsigned count, unsigned n) {
  return ((count - n - 1) & 15u) + 1;
}

// After TakeBits(n): one byte appended first when 8 or fewer bits are held.
inline unsigned CountAfterTake(unsigned count, unsigned n) {
  if (count <= 8) count += 8;
  return count - n;
}

constexpr unsigned kFastMargin = 8;  // bytes the reservoir refill may read

// Decodes items straight from the input block, through a 64-bit reservoir
// of stream bits, while the block holds enough unread bytes that no item can
// reach past them. The bitwise reader's state (its pending bits, its count
// and the bytes it has taken) is tracked alongside and written back on the
// way out, so the bitwise path takes over exactly where this one stops.
// Returns false when it stopped before a symbol whose path is longer than
// the reservoir guarantees (the bitwise path then reads that one).
bool DecodeFromBlock(CodecState& st, std::uint32_t& left, unsigned& r) {
  HuffmanModel& m = st.model;
  const std::uint8_t* const in = st.in_buffer;
  const unsigned end = st.in_next + static_cast<unsigned>(st.in_left);
  unsigned pos = st.in_next;  // next byte for the reservoir
  unsigned count = st.bit_count;
  std::uint64_t res = std::uint64_t{st.bit_buffer} << 48;
  unsigned bits = count;  // valid bits in res, from the top
  bool whole = true;
  while (left != 0 && !st.failed) {
    if (end - pos < kFastMargin) break;
    res |= LoadBigEndian64(in + pos) >> bits;
    pos += (63 - bits) >> 3;
    bits |= 56;
    // The symbol: the table for the top levels (rebuilt after the tree
    // was), then bit by bit.
    if (!m.table_valid) BuildDecodeTable(m);
    const DecodeEntry& e = m.decode_table[res >> (64 - DECODE_BITS)];
    const unsigned top = e.depth;
    // The nodes below the table's levels; the table entry holds those above.
    std::uint16_t below[24];
    const unsigned room = 24 - top;
    unsigned walked = 0;
    std::uint64_t v = res << top;
    unsigned c = e.child;
    while (c < TREE_SIZE && walked < room) {
      const unsigned node = c + static_cast<unsigned>(v >> 63);
      below[walked++] = static_cast<std::uint16_t>(node);
      c = m.node_child[node];
      v <<= 1;
    }
    if (c < TREE_SIZE) {
      whole = false;
      break;
    }
    const unsigned used = top + walked;
    res = v;
    bits -= used;
    count = CountAfterWalk(count, used);
    const int s = static_cast<int>(c) - TREE_SIZE;
    UpdateModelOnSplitPath(m, s, e.path, top, below, walked);
    unsigned p = 0;
    if (s >= 256) {
      const unsigned b = static_cast<unsigned>(res >> 56);
      count = CountAfterTake(count, 8);
      const unsigned len = POSITION_DECODE_TABLE.length[b];
      const unsigned x = static_cast<unsigned>((res << 8) >> (64 - (len - 2)));
      count = CountAfterTake(count, len - 2);
      res <<= 8 + (len - 2);
      bits -= 8 + (len - 2);
      p = POSITION_DECODE_TABLE.upper[b] * 64u + (((b << (len - 2)) | x) & 63u);
    }
    ProduceItem(st, s, p, left, r);
  }
  // Hand back: the bitwise reader has taken the bytes up to its pending bits.
  const unsigned taken_to = pos - (bits - count) / 8;
  st.in_next = taken_to;
  st.in_left = static_cast<std::int32_t>(end - taken_to);
  st.bit_count = count;
  st.bit_buffer = static_cast<std::uint32_t>(res >> 48) & (0xFFFFu << (16 - count)) & 0xFFFFu;
  return whole;
}

}  // namespace

int ExpandEntry(CodecState& st, Source& archive, Sink& file, std::uint32_t& original_size,
                std::uint16_t& crc, std::uint64_t input_limit) {
  if (original_size == 0) return 0;
  st.source = &archive;
  st.sink = &file;
  const std::uint16_t stored_crc = crc;
  StartCodec(st, /*compressing=*/false);
  st.crc = 0;
  // A complete stream may take two bytes past its end into the bit buffer.
  st.in_budget = input_limit > kNoInputLimit - 2 ? kNoInputLimit : input_limit + 2;
  // The start content is the same for every entry: made once, then copied.
  struct StartWindow {
    std::uint8_t bytes[WINDOW_SIZE];
  };
  static const StartWindow start = [] {
    StartWindow w;
    PrefillWindow(w.bytes);
    return w;
  }();
  std::memcpy(st.window, start.bytes, sizeof start.bytes);

  std::uint32_t left = original_size;
  unsigned r = WINDOW_START;
  while (left != 0) {
    if (st.in_left >= static_cast<std::int32_t>(2 * kFastMargin)) {
      DecodeFromBlock(st, left, r);
      if (left == 0 || st.failed) break;
    }
    // One item the bitwise way: near the end of a block, or a long path.
    const int s = ReadSymbol(st);
    unsigned p = 0;
    if (s >= 256) p = ReadBackOffset(st);
    if (st.failed || st.truncated) break;
    ProduceItem(st, s, p, left, r);
  }
  if (!st.failed && !st.truncated) FlushOutput(st);
  original_size = left;
  crc = st.crc;
  if (st.failed) return -1;
  if (st.truncated) return kExpandTruncated;
#if defined(KESTRUN_FUZZING_SKIP_CRC)
  // Fuzzing builds only (never the library or the DLL): take every entry as
  // sound so the fuzzer reaches the code behind the check. `crc` still holds
  // the CRC of the bytes written.
  (void)stored_crc;
  return 0;
#else
  return st.crc == stored_crc ? 0 : kExpandCrcMismatch;
#endif
}

}  // namespace kestrun::codec
