// Codec input and output in memory: the one source over bytes the caller
// keeps, the one sink that collects, and the one that only counts. The
// library reads entries ahead through them, and the tests, fuzzers and
// benchmarks use the same ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/codec.h"

namespace kestrun::codec {

// Reads exactly the n bytes at p, never past them (so a heap block of exact
// size lets the sanitizers catch any read beyond it).
class MemorySource : public Source {
 public:
  MemorySource(const std::uint8_t* p, std::size_t n) : p_(p), left_(n) {}
  explicit MemorySource(const std::vector<std::uint8_t>& bytes) : MemorySource(bytes.data(), bytes.size()) {}
  std::int64_t Read(std::uint8_t* buffer, std::uint32_t n) override {
    const std::size_t take = n < left_ ? n : left_;
    if (take == 0) return 0;
    std::memcpy(buffer, p_, take);
    p_ += take;
    left_ -= take;
    return static_cast<std::int64_t>(take);
  }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

// Collects everything written in `bytes`.
class MemorySink : public Sink {
 public:
  bool Write(const std::uint8_t* buffer, std::uint32_t n) override {
    bytes.insert(bytes.end(), buffer, buffer + n);
    return true;
  }
  std::vector<std::uint8_t> bytes;
};

// Takes everything and keeps only the count.
class NullSink : public Sink {
 public:
  bool Write(const std::uint8_t*, std::uint32_t n) override {
    total += n;
    return true;
  }
  std::uint64_t total = 0;
};

}  // namespace kestrun::codec
