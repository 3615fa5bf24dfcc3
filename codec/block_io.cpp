// Block reader and writer: every byte the codec reads or writes passes through
// a 4096-byte block, and the Source and Sink are called once per block.
//
// Failures are not thrown: a failed transfer sets `failed`, after which the
// reader returns END without reading and the writer drops what it holds. The
// coding loops test the flag once per item and leave, so nothing more is read
// or written once a transfer has failed.
#include <cstring>

#include "codec/codec_internal.h"

namespace kestrun::codec {

void StartCodec(CodecState& state, bool compressing) {
  if (compressing) {
    InitModel(state.model);
  } else {
    InitDecodingModel(state.model);
  }
  state.compressing = compressing;
  state.failed = false;
  state.truncated = false;
  state.in_next = 0;
  state.in_left = 0;
  state.out_next = 0;
  state.out_count = -BLOCK_SIZE;
  state.bit_buffer = 0;
  state.bit_count = 0;
  state.in_taken = 0;
  state.in_budget = ~std::uint64_t{0};
}

int RefillInput(CodecState& state) {
  state.in_next = 0;
  state.in_left = 0;
  if (state.failed || state.truncated) return END;
  if (!state.compressing && state.in_taken >= state.in_budget) {
    // The bit reader wants more than the entry's bytes and the filler a
    // complete stream may take: the entry is damaged or cut short.
    state.truncated = true;
    return END;
  }
  const std::int64_t got = state.source->Read(state.in_buffer, BLOCK_SIZE);
  if (got < 0 || got > BLOCK_SIZE) {
    state.failed = true;
    return END;
  }
  std::int32_t n = static_cast<std::int32_t>(got);
  if (state.compressing) {
    if (n > 0) state.crc = Crc16(state.crc, state.in_buffer, static_cast<std::size_t>(n));
  } else {
    // Count what the bit reader takes, filler included; a block is only ever
    // refilled once it is used up, so the count is exact at every refill.
    const std::uint64_t room = state.in_budget - state.in_taken;
    if (static_cast<std::uint64_t>(n) > room) n = static_cast<std::int32_t>(room);
    state.in_taken += n > 0 ? static_cast<std::uint64_t>(n) : 1;
  }
  if (n == 0) return END;
  state.in_left = n - 1;
  state.in_next = 1;
  return state.in_buffer[0];
}

void FlushOutput(CodecState& state) {
  const std::uint32_t n = static_cast<std::uint32_t>(state.out_count + BLOCK_SIZE);
  state.out_next = 0;
  state.out_count = -BLOCK_SIZE;
  if (n == 0 || state.failed || state.truncated) return;
  if (!state.compressing) state.crc = Crc16(state.crc, state.out_buffer, n);
  if (!state.sink->Write(state.out_buffer, n)) state.failed = true;
}

}  // namespace kestrun::codec
