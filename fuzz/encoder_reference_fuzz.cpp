// Compress arbitrary bytes with the production encoder and with the plain
// reference encoder of the tests (its own model, its own byte-by-byte match
// finder, a bit-by-bit writer): the two streams must be identical. The match
// finder's shortcuts (linking a position beside a neighbour found without a
// walk, the repeat distance, word-wide comparisons) must never change a byte.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "fuzz_support.h"
#include "tests/codec/reference_encoder.h"

using kestrun::fuzz::BufferSource;
using kestrun::fuzz::VectorSink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both start every entry with a zeroed mirror, so even the candidates a
  // short input leaves to the unwritten mirror are the same on both sides.
  auto state = std::make_unique<kestrun::codec::CodecState>();
  BufferSource file(data, size);
  VectorSink stream;
  std::uint32_t original_size = static_cast<std::uint32_t>(size);
  std::uint16_t crc = 0;
  const int r = kestrun::codec::CompressEntry(*state, stream, file, original_size, crc);
  FUZZ_CHECK(r == 0, "CompressEntry failed (%d) on %zu bytes", r, size);
  kestrun::codec::reference::Encoder reference;
  const std::vector<std::uint8_t> expected = reference.Encode(std::vector<std::uint8_t>(data, data + size));
  std::size_t at = 0;
  while (at < expected.size() && at < stream.bytes.size() && expected[at] == stream.bytes[at]) ++at;
  FUZZ_CHECK(stream.bytes == expected,
             "streams differ for %zu input bytes: %zu against the reference's %zu, first at %zu",
             size, stream.bytes.size(), expected.size(), at);
  return 0;
}
