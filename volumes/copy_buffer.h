// The copy buffer and the whole-block reads and writes that split, join and
// the reading of a first volume's name share (internal to the volumes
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

// Reads n bytes, going on after a read that moved fewer: a header field counts
// only when it arrives whole before the end of the volume.
inline bool ReadWhole(platform::Handle h, void* buffer, std::uint32_t n) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::uint32_t have = 0;
  while (have < n) {
    std::uint32_t got = 0;
    if (!platform::ReadFile(h, p + have, n - have, &got) || got == 0 || got > n - have) return false;
    have += got;
  }
  return true;
}

// A little-endian 32-bit header field.
inline std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The copy buffer of split and join. A file larger than the caller's scratch
// moves in blocks of kLargeBlock through a page-aligned buffer of the call's
// own, else (or when that cannot be had) through the scratch in blocks of
// kCopyBlock; the volumes are the same either way.
constexpr std::uint32_t kLargeBlock = 128 * 1024;

inline std::size_t CopyBufferSize(std::uint64_t count) { return count > kCopyBlock ? kLargeBlock : 0; }

}  // namespace kestrun::volumes::detail
