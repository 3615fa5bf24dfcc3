// The decoder over arbitrary bytes.
//
// Input: 4 bytes of original_size (little-endian), 2 bytes of stored CRC, one
// byte k, then the compressed data. The entry owns all but the last k % 16
// data bytes (its input_limit); the source still delivers the bytes after it,
// as an archive does with the next entry's bytes. The data is copied into a heap block of exactly its
// size so that AddressSanitizer sees a read one byte past the end; the codec
// state lives on the heap for the same reason.
//
// Properties:
//   - ExpandEntry always ends with one of its documented results;
//   - it never hands the sink more than original_size bytes in all;
//   - a complete result (0 or a CRC mismatch) produced exactly original_size
//     bytes, and the CRC it reports is the CRC of those bytes;
//   - the entry's own bytes bound the work: when the stream needs more than
//     those bytes and the two filler bytes, the call ends as damaged, so the
//     output can never outgrow what the input can code;
//   - bytes past the entry's limit (and its two filler bytes) never change the
//     outcome: a second run over a source cut there gives the same result and
//     the same output.
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/codec.h"
#include "fuzz_support.h"

namespace {

using kestrun::codec::Sink;
using kestrun::codec::Source;

class ExactSource : public Source {
 public:
  ExactSource(const std::uint8_t* data, std::size_t size) : size_(size), data_(new std::uint8_t[size ? size : 1]) {
    if (size) std::memcpy(data_.get(), data, size);
  }
  std::int64_t Read(std::uint8_t* buffer, std::uint32_t n) override {
    std::size_t left = size_ - pos_;
    std::size_t take = n < left ? n : left;
    if (take) std::memcpy(buffer, data_.get() + pos_, take);
    pos_ += take;
    return static_cast<std::int64_t>(take);
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::size_t size_;
  std::size_t pos_ = 0;
  std::unique_ptr<std::uint8_t[]> data_;
};

// Counts and checksums what it is given; keeps nothing.
class CountingSink : public Sink {
 public:
  bool Write(const std::uint8_t* buffer, std::uint32_t n) override {
    total_ += n;
    crc_ = kestrun::codec::Crc16(crc_, buffer, n);
    return true;
  }
  std::uint64_t total_ = 0;
  std::uint16_t crc_ = 0;
};

}  // namespace

namespace {

struct Outcome {
  int result;
  std::uint64_t total;
  std::uint16_t out_crc;
  std::uint16_t crc;
  std::uint32_t left;
};

Outcome Expand(const std::uint8_t* data, std::size_t n, std::uint32_t claimed, std::uint16_t stored_crc,
               std::uint64_t limit) {
  ExactSource source(data, n);
  CountingSink sink;
  auto state = std::make_unique<kestrun::codec::CodecState>();
  std::uint32_t original_size = claimed;
  std::uint16_t crc = stored_crc;
  int r = kestrun::codec::ExpandEntry(*state, source, sink, original_size, crc, limit);
  return {r, sink.total_, sink.crc_, crc, original_size};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  const std::uint32_t claimed = kestrun::fuzz::Le32(data);
  const std::uint16_t stored_crc = static_cast<std::uint16_t>(data[4] | (data[5] << 8));
  const std::size_t payload = size - 7;
  const std::size_t tail = data[6] % 16u < payload ? data[6] % 16u : payload;
  const std::size_t limit = payload - tail;

  const Outcome o = Expand(data + 7, payload, claimed, stored_crc, limit);
  const int r = o.result;
  FUZZ_CHECK(r == 0 || r == kestrun::codec::kExpandCrcMismatch || r == kestrun::codec::kExpandTruncated,
             "unexpected result %d (claimed %u, %zu data bytes)", r, claimed, payload);
  FUZZ_CHECK(o.total <= claimed, "wrote %llu bytes for an entry of %u", static_cast<unsigned long long>(o.total),
             claimed);
  if (r == 0 || r == kestrun::codec::kExpandCrcMismatch) {
    FUZZ_CHECK(o.left == 0, "complete result %d with %u bytes still owed", r, o.left);
    FUZZ_CHECK(o.total == claimed, "complete result %d after %llu of %u bytes", r,
               static_cast<unsigned long long>(o.total), claimed);
    if (claimed != 0) {
      FUZZ_CHECK(o.crc == o.out_crc, "reported CRC %04x, bytes have %04x", o.crc, o.out_crc);
#if !defined(KESTRUN_FUZZING_SKIP_CRC)
      FUZZ_CHECK((r == 0) == (o.crc == stored_crc), "result %d but CRC %04x vs stored %04x", r, o.crc,
                 stored_crc);
#endif
    }
  }
  // Each symbol takes at least one bit and yields at most 60 bytes; with the
  // two filler bytes that bounds what any stream of this size can produce.
  const std::uint64_t bound = (static_cast<std::uint64_t>(limit) + 2) * 8 * 60 + 60;
  FUZZ_CHECK(o.total <= bound, "%llu bytes out of %zu bytes in", static_cast<unsigned long long>(o.total), limit);

  // The same entry over a source that ends two bytes after its limit.
  if (tail > 2) {
    const Outcome cut = Expand(data + 7, limit + 2, claimed, stored_crc, limit);
    FUZZ_CHECK(cut.result == o.result && cut.total == o.total && cut.out_crc == o.out_crc,
               "bytes past the entry changed the outcome: %d/%llu vs %d/%llu", o.result,
               static_cast<unsigned long long>(o.total), cut.result, static_cast<unsigned long long>(cut.total));
  }
  return 0;
}
