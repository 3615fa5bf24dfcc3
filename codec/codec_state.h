// The codec's working record. Owned by the caller; see codec.h.
// (Filled in by the codec implementation.)
#pragma once

#include <cstdint>

namespace kestrun::codec {

struct CodecState {
  std::uint8_t placeholder;
};

}  // namespace kestrun::codec
