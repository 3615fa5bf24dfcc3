// The copy buffer that split and join share (internal to the volumes
// subsystem).
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "volumes/volumes.h"

namespace kestrun::volumes::detail {

// Writes all n bytes; a short write is a failure.
inline bool WriteAll(platform::Handle h, const void* data, std::uint32_t n) {
  std::uint32_t put = 0;
  return platform::WriteFile(h, data, n, &put) && put == n;
}

// The copy buffer of split and join. A file larger than the caller's scratch
// moves in blocks of kLargeBlock through a page-aligned buffer of the call's
// own, else (or when that cannot be had) through the scratch in blocks of
// kCopyBlock; the volumes are the same either way.
constexpr std::uint32_t kLargeBlock = 128 * 1024;

inline std::size_t CopyBufferSize(std::uint64_t count) { return count > kCopyBlock ? kLargeBlock : 0; }

}  // namespace kestrun::volumes::detail
