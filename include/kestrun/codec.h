// The byte streams the codec reads and writes, and the CRC of entry data.
//
// Part of the public interface (include <kestrun/kestrun.hpp>): a program
// hands ReadEntries a Sink to receive entry contents (ReadMode::Print).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrun_export.h"  // KESTRUN_API

namespace kestrun::codec {

// Input of a codec call. Read() fills up to n bytes and returns the count
// (0 at end of input) or -1 when the read failed.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::int64_t Read(std::uint8_t* buffer, std::uint32_t n) = 0;
};

// Output of a codec call. Write() takes all n bytes and returns true, or
// returns false when the write failed or took fewer bytes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Write(const std::uint8_t* buffer, std::uint32_t n) = 0;
};

// CRC-16/ARC (reflected 0x8005, init 0, no final xor), continued from crc:
// the check value every entry stores.
KESTRUN_API std::uint16_t Crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t n);

}  // namespace kestrun::codec
