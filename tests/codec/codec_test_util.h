// Buffer-backed Source and Sink for the codec tests, with optional faults.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_internal.h"

namespace kestrun::codec::test {

using Bytes = std::vector<std::uint8_t>;

// Reads from a byte vector. `chunk` caps every read (to exercise short
// blocks); `fail_at` (1-based) makes that read fail.
class BufferSource : public Source {
 public:
  explicit BufferSource(const Bytes& data, std::uint32_t chunk = BLOCK_SIZE, int fail_at = 0)
      : data_(data), chunk_(chunk), fail_at_(fail_at) {}
  std::int64_t Read(std::uint8_t* buffer, std::uint32_t n) override {
    ++reads_;
    if (reads_ == fail_at_) return -1;
    const std::size_t take = std::min<std::size_t>({n, chunk_, data_.size() - pos_});
    std::copy(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
              data_.begin() + static_cast<std::ptrdiff_t>(pos_ + take), buffer);
    pos_ += take;
    return static_cast<std::int64_t>(take);
  }
  int reads() const { return reads_; }
  std::size_t position() const { return pos_; }

 private:
  const Bytes& data_;
  std::size_t pos_ = 0;
  std::uint32_t chunk_;
  int fail_at_;
  int reads_ = 0;
};

// Appends to a byte vector. `fail_at` (1-based) makes that write fail, or,
// with `short_write`, take only half of its bytes and report failure.
class BufferSink : public Sink {
 public:
  explicit BufferSink(int fail_at = 0, bool short_write = false)
      : fail_at_(fail_at), short_(short_write) {}
  bool Write(const std::uint8_t* buffer, std::uint32_t n) override {
    ++writes_;
    sizes_.push_back(n);
    if (writes_ == fail_at_) {
      if (short_) data.insert(data.end(), buffer, buffer + n / 2);
      return false;
    }
    data.insert(data.end(), buffer, buffer + n);
    return true;
  }
  int writes() const { return writes_; }
  const std::vector<std::uint32_t>& sizes() const { return sizes_; }
  Bytes data;

 private:
  int fail_at_;
  bool short_;
  int writes_ = 0;
  std::vector<std::uint32_t> sizes_;
};

inline std::unique_ptr<CodecState> NewState() {
  // Deliberately not zeroed: the codec must not depend on what the record held.
  auto st = std::unique_ptr<CodecState>(new CodecState);
  std::fill_n(reinterpret_cast<std::uint8_t*>(st.get()), sizeof(CodecState), 0xA5);
  st->hash_heads = nullptr;
  return st;
}

// A record started for coding symbols one at a time (EmitSymbol, ReadSymbol)
// into sink or from source, without a whole entry around them.
inline std::unique_ptr<CodecState> NewSymbolEncoder(Sink& sink) {
  auto st = NewState();
  st->sink = &sink;
  StartCodec(*st, /*compressing=*/true);
  return st;
}

inline std::unique_ptr<CodecState> NewSymbolDecoder(Source& source) {
  auto st = NewState();
  st->source = &source;
  StartCodec(*st, /*compressing=*/false);
  return st;
}

struct Compressed {
  int result;
  Bytes stream;
  std::uint32_t size;
  std::uint16_t crc;
};

// With finders, the threaded coder with that many finder threads; reads of
// at most `chunk` bytes each.
inline Compressed Compress(CodecState& st, const Bytes& input, unsigned finders = 0,
                           std::uint32_t chunk = BLOCK_SIZE) {
  BufferSource src(input, chunk);
  BufferSink sink;
  std::uint32_t size = static_cast<std::uint32_t>(input.size());
  std::uint16_t crc = 0;
  const int r = finders == 0 ? CompressEntry(st, sink, src, size, crc)
                             : CompressEntryThreaded(st, sink, src, size, crc, finders);
  return {r, sink.data, size, crc};
}

inline Compressed Compress(const Bytes& input, unsigned finders = 0, std::uint32_t chunk = BLOCK_SIZE) {
  return Compress(*NewState(), input, finders, chunk);
}

struct Expanded {
  int result;
  Bytes output;
  std::uint32_t left;  // original_size after the call
  std::uint16_t crc;
};

inline Expanded Expand(CodecState& st, const Bytes& stream, std::uint32_t size,
                       std::uint16_t crc, std::uint64_t limit = kNoInputLimit) {
  BufferSource src(stream);
  BufferSink sink;
  std::uint32_t left = size;
  const int r = ExpandEntry(st, src, sink, left, crc, limit);
  return {r, sink.data, left, crc};
}

inline Expanded Expand(const Bytes& stream, std::uint32_t size, std::uint16_t crc,
                       std::uint64_t limit = kNoInputLimit) {
  return Expand(*NewState(), stream, size, crc, limit);
}

inline std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// A small xorshift generator, the same sequence on every machine.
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
inline Bytes Generate(std::uint32_t seed, std::size_t size) {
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

}  // namespace kestrun::codec::test
