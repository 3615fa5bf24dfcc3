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
#include <cstring>

#include "codec/codec_internal.h"
#include "codec/parallel_finder.h"
#include "platform/platform.h"

namespace kestrun::codec {
namespace {

// Appends the low n bits of code (1 <= n <= 32), most significant first.
// The top 32 pending bits go to the block at every call, complete or not, and
// count only once complete; until then the next call writes over them. No
// branch depends on the code lengths. While encoding, the block only ever
// takes whole words, so a word always fits in it.
inline void PutBits(CodecState& st, std::uint32_t code, std::uint32_t n) {
  const std::uint32_t count = st.bit_count + n;  // at most 31 + 32
  std::uint64_t buffer = st.bit_buffer | std::uint64_t{code} << (64 - count);
  std::uint32_t word = static_cast<std::uint32_t>(buffer >> 32);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  word = __builtin_bswap32(word);
#endif
  std::memcpy(st.out_buffer + st.out_next, &word, sizeof word);
  const std::uint32_t whole = count >> 5;  // 1 when 32 bits are complete, else 0
  st.out_next += whole * 4;
  st.out_count += static_cast<std::int32_t>(whole * 4);
  st.bit_buffer = buffer << (whole * 32);
  st.bit_count = count - whole * 32;
  if (st.out_count == 0) FlushOutput(st);
}

}  // namespace

// Pending bits as whole bytes, the last one completed with zeros; then the
// last block.
void FlushBits(CodecState& st) {
  while (st.bit_count > 0) {
    PutOutputByte(st, static_cast<std::uint8_t>(st.bit_buffer >> 56));
    st.bit_buffer <<= 8;
    st.bit_count = st.bit_count > 8 ? st.bit_count - 8 : 0;
  }
  st.bit_buffer = 0;
  FlushOutput(st);
}

namespace {

// EmitSymbol for a symbol whose code is not kept: the walk from its leaf up
// finds the code, and the nodes on the way, all of whose codes it now knows.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void EmitSymbolWalk(CodecState& st, int c) {
  HuffmanModel& m = st.model;
  // The walk from the leaf up keeps the nodes, leaf first, for the code and
  // for the model update, which then climbs the same path without looking
  // each parent up again. No path in a tree of TREE_SIZE nodes is longer
  // than the array, so the walk needs no bound.
  std::uint16_t nodes[TREE_SIZE + 1];
  // The code gathers in a register as the walk goes: bit i is the low bit of
  // the node i levels above the leaf, so the low n bits read root end first
  // from the top. (Gathering the bits from the stored nodes afterwards makes
  // wide loads wait for the narrow stores just made.) The walk takes two
  // levels per round, each level's next node two levels up through the
  // grandparent links: two chains of loads, each half the path long. (The
  // encoder never builds the decoder's table, so the model keeps them.)
  std::uint64_t bits = 0;
  unsigned n = 0;
  std::size_t a = m.node_parent[TREE_SIZE + c];  // the leaf, never the root
  std::size_t b = m.node_grand[TREE_SIZE + c];   // its parent
  for (;;) {
    nodes[n] = static_cast<std::uint16_t>(a);
    bits |= std::uint64_t{a & 1u} << (n & 63);
    ++n;
    if (b == ROOT_NODE) break;
    nodes[n] = static_cast<std::uint16_t>(b);
    bits |= std::uint64_t{b & 1u} << (n & 63);
    ++n;
    const std::size_t next_a = m.node_grand[a];
    const std::size_t next_b = m.node_grand[b];
    if (next_a == ROOT_NODE) break;
    a = next_a;
    b = next_b;
  }
  if (n <= CODE_BITS) {
    PutBits(st, static_cast<std::uint32_t>(bits), n);
    // Every node on the path now has its code known: the path's upper part.
    for (unsigned i = 0; i < n; ++i) {
      m.node_code[nodes[i]] = (n - i) << CODE_BITS | static_cast<std::uint32_t>(bits >> i);
    }
  } else {
    // Far deeper than the weight limit lets any tree grow; bit by bit.
    for (unsigned i = n; i-- > 0;) PutBits(st, nodes[i] & 1u, 1);
  }
  UpdateModelOnLeafPath(st.model, c, nodes, static_cast<int>(n));
}

// Writes the path from the root to the leaf of c, then updates the model.
// The code is usually kept already: no walk, and the update climbs the path
// by its grandparent links.
inline void EmitSymbolInline(CodecState& st, int c) {
  HuffmanModel& m = st.model;
  const std::uint32_t known = m.node_code[m.node_parent[TREE_SIZE + c]];
  if (known == 0) {
    EmitSymbolWalk(st, c);
    return;
  }
  PutBits(st, known & ((1u << CODE_BITS) - 1), known >> CODE_BITS);
  UpdateModel(m, c);
}

}  // namespace

void EmitSymbol(CodecState& st, int c) { EmitSymbolInline(st, c); }

namespace {

void EmitBackOffset(CodecState& st, unsigned v) {
  const unsigned u = v >> 6;
  const unsigned len = POSITION_CODE_TABLE.length[u];
  const std::uint32_t prefix = POSITION_CODE_TABLE.code[u] >> (8 - len);
  PutBits(st, prefix << 6 | (v & 0x3Fu), len + 6);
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
  StartWindow(st);
  std::uint32_t coded = 0;
  int current = WINDOW_START;
  int fill = 0;

  while (st.lookahead_count > 0 && !st.failed) {
    int len = st.best_length;
    if (len > st.lookahead_count) len = st.lookahead_count;
    if (len <= MATCH_THRESHOLD) {
      len = 1;
      EmitSymbolInline(st, st.window[current]);
    } else {
      EmitSymbolInline(st, 253 + len);
      EmitBackOffset(st, static_cast<unsigned>(st.best_back_offset));
    }
    coded += static_cast<std::uint32_t>(len);
    if (len == 1) {
      // A literal: the window moves on by one and the next position is
      // searched.
      SlideByOne(st, &current, &fill);
      InsertAndMatch(st, current);
    } else {
      SlideOverMatch(st, len, &current, &fill);
    }
  }
  if (!st.failed) FlushBits(st);
  ReleaseMatchFinder(st);
  original_size = coded;
  crc = st.crc;
  return st.failed ? -1 : 0;
}

namespace {

// The bytes the threaded finder read before it gave up, then the rest of the
// file (none when it had ended).
class ReplaySource final : public Source {
 public:
  ReplaySource(const std::uint8_t* first, std::uint64_t count, Source* rest)
      : first_(first), count_(count), rest_(rest) {}
  std::int64_t Read(std::uint8_t* buffer, std::uint32_t n) override {
    if (at_ < count_) {
      const std::uint64_t take = count_ - at_ < n ? count_ - at_ : n;
      std::memcpy(buffer, first_ + at_, static_cast<std::size_t>(take));
      at_ += take;
      return static_cast<std::int64_t>(take);
    }
    return rest_ != nullptr ? rest_->Read(buffer, n) : 0;
  }

 private:
  const std::uint8_t* first_;
  std::uint64_t count_;
  std::uint64_t at_ = 0;
  Source* rest_;
};

}  // namespace

// The coder of the threaded form: the greedy choices, the model and the bit
// writer run here, over the matches the finders report. A match is taken
// where it is 3 bytes or longer, cut to the bytes left, exactly as the
// single coder takes it.
int CompressEntryThreaded(CodecState& st, Sink& archive, Source& file,
                          std::uint32_t& original_size, std::uint16_t& crc, unsigned finders) {
  if (original_size == 0) return 0;
  ParallelFinder pf;
  if (finders < 1 || !pf.Start(finders)) return CompressEntry(st, archive, file, original_size, crc);
  st.sink = &archive;
  st.source = &file;
  st.hash_heads = nullptr;
  StartCodec(st, /*compressing=*/true);
  st.crc = crc;
  if (!pf.Begin(file, &st.crc)) return -1;
  if (pf.alone()) {
    ReplaySource replay(pf.FirstInput(), pf.size(), pf.ended() ? nullptr : &file);
    return CompressEntry(st, archive, replay, original_size, crc);
  }

  std::uint64_t j = 0;
  std::uint64_t released = 0;
  while (!st.failed) {
    const std::uint64_t known = pf.WaitFor(j);
    if (known == j) break;  // the end, or a failed read
    const bool ended = pf.ended();
    const std::uint64_t size = pf.size();
    while (j < known && !st.failed) {
      std::uint64_t len = 0;
      PackedMatch m = 0;
      if (!ended || j + 2 < size) {
        m = pf.MatchAt(j);
        len = MatchLength(m);
        if (ended && len > size - j) len = size - j;
      }
      if (len <= MATCH_THRESHOLD) {
        EmitSymbolInline(st, pf.Byte(j));
        ++j;
      } else {
        EmitSymbolInline(st, 253 + static_cast<int>(len));
        EmitBackOffset(st, MatchBackOffset(m));
        j += len;
      }
    }
    if (j - released >= 4096) {
      if (!pf.Release(j)) break;
      released = j;
    }
  }
  const bool read_failed = pf.failed();
  pf.Stop();
  if (read_failed) st.failed = true;
  if (!st.failed) FlushBits(st);
  original_size = static_cast<std::uint32_t>(j);
  crc = st.crc;
  return st.failed ? -1 : 0;
}

}  // namespace kestrun::codec
