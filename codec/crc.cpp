// CRC-16/ARC: reflected polynomial 0x8005 (0xA001 bit-reversed), initial value
// chosen by the caller, no final xor.
//
// Sixteen bytes are folded per step with sixteen derived tables (slicing):
// table k maps a byte to its contribution after k further zero bytes, so the
// look-ups of one step are independent and the loop is bound by loads, not
// by the dependency chain of the bytewise update.
#include <cstring>

#include "codec/codec_internal.h"

namespace kestrun::codec {
namespace {

struct CrcTables {
  std::uint16_t t[16][256];
};

constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (unsigned n = 0; n < 256; ++n) {
    unsigned v = n;
    for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ 0xA001u : v >> 1;
    tables.t[0][n] = static_cast<std::uint16_t>(v);
  }
  for (int k = 1; k < 16; ++k) {
    for (unsigned n = 0; n < 256; ++n) {
      const unsigned prev = tables.t[k - 1][n];
      tables.t[k][n] = static_cast<std::uint16_t>((prev >> 8) ^ tables.t[0][prev & 0xFF]);
    }
  }
  return tables;
}

constexpr CrcTables kCrc = MakeCrcTables();

}  // namespace

std::uint16_t Crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t n) {
  unsigned c = crc;
  const auto& t = kCrc.t;
  while (n >= 16) {
    // Little-endian assembly by shifts: correct on any host byte order.
    const unsigned lo = (data[0] | data[1] << 8) ^ c;
    c = t[15][lo & 0xFF] ^ t[14][lo >> 8] ^ t[13][data[2]] ^ t[12][data[3]] ^ t[11][data[4]] ^
        t[10][data[5]] ^ t[9][data[6]] ^ t[8][data[7]] ^ t[7][data[8]] ^ t[6][data[9]] ^
        t[5][data[10]] ^ t[4][data[11]] ^ t[3][data[12]] ^ t[2][data[13]] ^ t[1][data[14]] ^
        t[0][data[15]];
    data += 16;
    n -= 16;
  }
  while (n--) c = (c >> 8) ^ t[0][(c ^ *data++) & 0xFF];
  return static_cast<std::uint16_t>(c);
}

}  // namespace kestrun::codec
