// Compress then expand arbitrary bytes: the decoder must give back exactly the
// input, with the CRC the encoder computed, reading only the stream's own bytes.
// Also catches encoder overreads: the input sits in a heap block of its exact size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "fuzz_support.h"

using kestrun::fuzz::BufferSource;
using kestrun::fuzz::VectorSink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);

  auto state = std::make_unique<kestrun::codec::CodecState>();
  BufferSource file(exact.get(), size);
  VectorSink stream;
  std::uint32_t original_size = static_cast<std::uint32_t>(size);
  std::uint16_t crc = 0;
  int r = kestrun::codec::CompressEntry(*state, stream, file, original_size, crc);
  FUZZ_CHECK(r == 0, "CompressEntry failed (%d) on %zu bytes", r, size);
  FUZZ_CHECK(original_size == size, "encoder counted %u of %zu bytes", original_size, size);
  FUZZ_CHECK(crc == kestrun::codec::Crc16(0, exact.get(), size), "encoder CRC wrong");
  if (size == 0) {
    FUZZ_CHECK(stream.bytes.empty(), "empty input gave %zu stream bytes", stream.bytes.size());
    return 0;
  }

  std::vector<std::uint8_t> packed = stream.bytes;  // exact-size copy for the decoder
  std::unique_ptr<std::uint8_t[]> packed_exact(new std::uint8_t[packed.size() ? packed.size() : 1]);
  if (!packed.empty()) std::memcpy(packed_exact.get(), packed.data(), packed.size());
  BufferSource archive(packed_exact.get(), packed.size());
  VectorSink back;
  auto state2 = std::make_unique<kestrun::codec::CodecState>();
  std::uint32_t left = static_cast<std::uint32_t>(size);
  std::uint16_t stored = crc;
  r = kestrun::codec::ExpandEntry(*state2, archive, back, left, stored, packed.size());
  FUZZ_CHECK(r == 0, "ExpandEntry gave %d on a stream of %zu bytes for %zu", r, packed.size(), size);
  FUZZ_CHECK(back.bytes.size() == size && std::memcmp(back.bytes.data(), exact.get(), size) == 0,
             "round trip changed the data (%zu -> %zu bytes)", size, back.bytes.size());
  return 0;
}
