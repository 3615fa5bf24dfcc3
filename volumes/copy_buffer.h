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

// The copy buffer. A file larger than the caller's scratch moves in blocks of
// kLargeBlock through a page-aligned buffer of the call's own: fewer and
// larger system calls on whole pages are what keep a copy as fast as cp.
// When that buffer cannot be had the copy goes through the scratch in blocks
// of kCopyBlock; the volumes are the same either way, so a failed allocation
// never fails the call.
constexpr std::uint32_t kLargeBlock = 128 * 1024;

class CopyBuffer {
 public:
  CopyBuffer(std::uint8_t* scratch, std::uint64_t count)
      : data_(scratch), size_(static_cast<std::uint32_t>(kCopyBlock)) {
    if (count <= kCopyBlock) return;
    own_ = platform::Allocate(kLargeBlock + kAlign - 1);
    if (own_ == nullptr) return;
    const std::uintptr_t at =
        (reinterpret_cast<std::uintptr_t>(own_) + kAlign - 1) & ~std::uintptr_t{kAlign - 1};
    data_ = reinterpret_cast<std::uint8_t*>(at);
    size_ = kLargeBlock;
  }
  ~CopyBuffer() {
    if (own_ != nullptr) platform::Free(own_);
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  std::uint8_t* data() const { return data_; }
  std::uint32_t size() const { return size_; }

 private:
  static constexpr std::uintptr_t kAlign = 4096;
  void* own_ = nullptr;
  std::uint8_t* data_;
  std::uint32_t size_;
};

}  // namespace kestrun::volumes::detail
