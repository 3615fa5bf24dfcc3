// The page-aligned copy buffer shared by every block copy of the library.
#include <cstdint>

#include "platform/platform.h"

namespace kestrun::platform {

namespace {
constexpr std::size_t kPage = 4096;
}  // namespace

CopyBuffer::CopyBuffer(std::size_t size, std::uint8_t* fallback, std::uint32_t fallback_size)
    : data_(fallback), size_(fallback_size) {
  // The cap keeps the rounded size within size_'s 32 bits: 0x7FFFFFFF rounds up to 0x80000000.
  if (size <= fallback_size || size > 0x7FFFFFFF) return;
  const std::size_t rounded = (size + kPage - 1) & ~(kPage - 1);
  // The extra kPage - 1 bytes let the start move up to a page boundary with rounded bytes still
  // behind it.
  own_ = Allocate(rounded + kPage - 1);
  if (own_ == nullptr) return;
  const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(own_) + kPage - 1) & ~std::uintptr_t{kPage - 1};
  data_ = reinterpret_cast<std::uint8_t*>(at);
  size_ = static_cast<std::uint32_t>(rounded);
}

CopyBuffer::~CopyBuffer() {
  // Frees own_, not data_, which may point inside the block or at the caller's fallback.
  if (own_ != nullptr) Free(own_);
}

}  // namespace kestrun::platform
