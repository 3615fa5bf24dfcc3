// The decoder over arbitrary bytes.
//
// Input: 4 bytes of original_size (little-endian), 2 bytes of stored CRC, then
// the compressed data. The data is copied into a heap block of exactly its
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
//     output can never outgrow what the input can code.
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const std::uint32_t claimed = kestrun::fuzz::Le32(data);
  const std::uint16_t stored_crc = static_cast<std::uint16_t>(data[4] | (data[5] << 8));
  const std::size_t payload = size - 6;

  ExactSource source(data + 6, payload);
  CountingSink sink;
  auto state = std::make_unique<kestrun::codec::CodecState>();
  std::uint32_t original_size = claimed;
  std::uint16_t crc = stored_crc;
  int r = kestrun::codec::ExpandEntry(*state, source, sink, original_size, crc, payload);

  FUZZ_CHECK(r == 0 || r == kestrun::codec::kExpandCrcMismatch || r == kestrun::codec::kExpandTruncated,
             "unexpected result %d (claimed %u, %zu data bytes)", r, claimed, payload);
  FUZZ_CHECK(sink.total_ <= claimed, "wrote %llu bytes for an entry of %u",
             static_cast<unsigned long long>(sink.total_), claimed);
  if (r == 0 || r == kestrun::codec::kExpandCrcMismatch) {
    FUZZ_CHECK(original_size == 0, "complete result %d with %u bytes still owed", r, original_size);
    FUZZ_CHECK(sink.total_ == claimed, "complete result %d after %llu of %u bytes", r,
               static_cast<unsigned long long>(sink.total_), claimed);
    if (claimed != 0) {
      FUZZ_CHECK(crc == sink.crc_, "reported CRC %04x, bytes have %04x", crc, sink.crc_);
#if !defined(KESTRUN_FUZZING_SKIP_CRC)
      FUZZ_CHECK((r == 0) == (crc == stored_crc), "result %d but CRC %04x vs stored %04x", r, crc, stored_crc);
#endif
    }
  }
  // Each symbol takes at least one bit and yields at most 60 bytes; with the
  // two filler bytes that bounds what any stream of this size can produce.
  const std::uint64_t bound = (static_cast<std::uint64_t>(payload) + 2) * 8 * 60 + 60;
  FUZZ_CHECK(sink.total_ <= bound, "%llu bytes out of %zu bytes in", static_cast<unsigned long long>(sink.total_),
             payload);
  return 0;
}
