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
#include "codec/memory_io.h"
#include "support/test_support.h"

namespace kestrun::testing {

// A working record on the heap, started as the library starts one.
inline std::unique_ptr<Context> NewContext() {
  auto ctx = std::make_unique<Context>();
  InitContext(*ctx);
  return ctx;
}

// Codec input and output in memory, the library's own.
using codec::MemorySink;
using codec::MemorySource;

}  // namespace kestrun::testing
