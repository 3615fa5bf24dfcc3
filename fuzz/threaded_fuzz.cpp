// Compress arbitrary bytes on one thread and with 1, 2, 3 and 8 finder
// threads: every stream, CRC and size must be the same. The finders replay
// the slide on their own copies of the window and links, each for its own
// buckets, and place most positions beside a known neighbour; none of that
// may ever change a byte. The first input byte picks a period to repeat the
// rest with, so that short inputs also reach the cases of long matches and
// of matches across the end of the window.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "fuzz_support.h"

using kestrun::fuzz::BufferSource;
using kestrun::fuzz::VectorSink;

namespace {

struct Coded {
  std::vector<std::uint8_t> stream;
  std::uint32_t size;
  std::uint16_t crc;
};

Coded Compress(const std::vector<std::uint8_t>& input, unsigned finders) {
  auto state = std::make_unique<kestrun::codec::CodecState>();
  BufferSource file(input.data(), input.size());
  VectorSink stream;
  Coded c{{}, static_cast<std::uint32_t>(input.size()), 0};
  const int r = finders == 0
                    ? kestrun::codec::CompressEntry(*state, stream, file, c.size, c.crc)
                    : kestrun::codec::CompressEntryThreaded(*state, stream, file, c.size, c.crc, finders);
  FUZZ_CHECK(r == 0, "compression with %u finders failed (%d) on %zu bytes", finders, r, input.size());
  c.stream = std::move(stream.bytes);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A period of 0 takes the bytes as they are; else the bytes are repeated
  // to a few times 4 KiB past the window.
  const std::size_t period = data[0] < 128 ? 0 : static_cast<std::size_t>(data[0] - 127) * 37;
  std::vector<std::uint8_t> input(data + 1, data + size);
  if (period != 0 && !input.empty()) {
    const std::size_t unit = input.size() < period ? input.size() : period;
    input.resize(unit);
    const std::size_t total = 3 * 4096 + static_cast<std::size_t>(data[0]) * 41;
    while (input.size() < total) input.push_back(input[input.size() - unit]);
  }
  const Coded one = Compress(input, 0);
  for (const unsigned finders : {1u, 2u, 3u, 8u}) {
    const Coded many = Compress(input, finders);
    std::size_t at = 0;
    while (at < one.stream.size() && at < many.stream.size() && one.stream[at] == many.stream[at]) ++at;
    FUZZ_CHECK(many.stream == one.stream && many.crc == one.crc && many.size == one.size,
               "%u finders: the stream differs for %zu input bytes (%zu against %zu bytes, first at %zu)",
               finders, input.size(), many.stream.size(), one.stream.size(), at);
  }
  return 0;
}
