// The archive tests' working records, and codec input and output in memory.
// Shared by the writer tests and the reader tests, whose other helpers live
// apart.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "archive/archive.h"
#include "codec/codec.h"
#include "support/test_support.h"

namespace kestrun::testing {

// A working record on the heap, started as the library starts one.
inline std::unique_ptr<Context> NewContext() {
  auto ctx = std::make_unique<Context>();
  InitContext(*ctx);
  return ctx;
}

// Codec input from bytes the caller keeps.
class MemorySource : public codec::Source {
 public:
  MemorySource(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  explicit MemorySource(const Bytes& b) : MemorySource(b.data(), b.size()) {}
  std::int64_t Read(std::uint8_t* buffer, std::uint32_t n) override {
    const std::size_t k = std::min<std::size_t>(n, n_ - at_);
    if (k != 0) std::memcpy(buffer, p_ + at_, k);
    at_ += k;
    return static_cast<std::int64_t>(k);
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t at_ = 0;
};

// Codec output collected in memory.
class MemorySink : public codec::Sink {
 public:
  bool Write(const std::uint8_t* buffer, std::uint32_t n) override {
    bytes.insert(bytes.end(), buffer, buffer + n);
    return true;
  }
  Bytes bytes;
};

}  // namespace kestrun::testing
