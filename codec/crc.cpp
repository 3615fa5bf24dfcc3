// CRC-16/ARC: reflected polynomial 0x8005 (0xA001 bit-reversed), initial value
// chosen by the caller, no final xor.
//
// Sixteen bytes are folded per step with sixteen derived tables (slicing):
// table k maps a byte to its contribution after k further zero bytes, so the
// look-ups of one step are independent and the loop is bound by loads, not
// by the dependency chain of the bytewise update.
#include <cstring>

#include "codec/codec_internal.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

namespace {

std::uint16_t Crc16Sliced(std::uint16_t crc, const std::uint8_t* data, std::size_t n) {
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

#if defined(__x86_64__) && defined(__GNUC__)
#define KESTRUN_CRC_CLMUL 1

// Carry-less multiply folding. A 16-byte block loaded little-endian is the
// message polynomial of those bytes in reflected form: bit t of the register
// is the coefficient of x^(127 - t), so its low half H holds the high-degree
// coefficients and its high half L the low ones. Moving the running value X
// = H x^64 + L past b more bits is X x^b = H x^(64 + b) + L x^b, and modulo
// the generator only x^k mod P, of degree below 16, is needed for each half.
// A reflected carry-less product comes out one degree high (x times the
// product), hence the constants x^(k - 1). At the end the 128-bit remainder
// is written out as 16 message bytes and finished with the table code.

constexpr std::uint32_t XPowerModP(int k) {  // x^k mod (x^16 + x^15 + x^2 + 1)
  std::uint32_t r = 1;
  for (int i = 0; i < k; ++i) {
    r <<= 1;
    if (r & 0x10000u) r ^= 0x18005u;
  }
  return r;
}

constexpr std::uint64_t Reflected64(std::uint32_t poly) {  // degree d -> bit 63 - d
  std::uint64_t r = 0;
  for (int d = 0; d < 16; ++d) {
    if ((poly >> d) & 1u) r |= std::uint64_t{1} << (63 - d);
  }
  return r;
}

constexpr std::uint64_t kFold128H = Reflected64(XPowerModP(64 + 128 - 1));
constexpr std::uint64_t kFold128L = Reflected64(XPowerModP(128 - 1));
constexpr std::uint64_t kFold512H = Reflected64(XPowerModP(64 + 512 - 1));
constexpr std::uint64_t kFold512L = Reflected64(XPowerModP(512 - 1));

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i Load128(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// n >= 64. Four running values, 64 bytes per step, then folded into one.
__attribute__((target("pclmul,sse2"))) std::uint16_t Crc16Clmul(std::uint16_t crc,
                                                                const std::uint8_t* data,
                                                                std::size_t n) {
  // Continuing from crc is the same as xoring it into the first two bytes.
  __m128i a = _mm_xor_si128(Load128(data), _mm_cvtsi32_si128(crc));
  __m128i b = Load128(data + 16);
  __m128i c = Load128(data + 32);
  __m128i d = Load128(data + 48);
  data += 64;
  n -= 64;
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512L),
                                      static_cast<long long>(kFold512H));
  while (n >= 64) {
    a = _mm_xor_si128(Fold(a, k512), Load128(data));
    b = _mm_xor_si128(Fold(b, k512), Load128(data + 16));
    c = _mm_xor_si128(Fold(c, k512), Load128(data + 32));
    d = _mm_xor_si128(Fold(d, k512), Load128(data + 48));
    data += 64;
    n -= 64;
  }
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128L),
                                      static_cast<long long>(kFold128H));
  a = _mm_xor_si128(Fold(a, k128), b);
  a = _mm_xor_si128(Fold(a, k128), c);
  a = _mm_xor_si128(Fold(a, k128), d);
  while (n >= 16) {
    a = _mm_xor_si128(Fold(a, k128), Load128(data));
    data += 16;
    n -= 16;
  }
  alignas(16) std::uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), a);
  return Crc16Sliced(Crc16Sliced(0, rest, sizeof rest), data, n);
}
#endif

}  // namespace

std::uint16_t Crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t n) {
#if defined(KESTRUN_CRC_CLMUL)
  if (n >= 64 && __builtin_cpu_supports("pclmul")) return Crc16Clmul(crc, data, n);
#endif
  return Crc16Sliced(crc, data, n);
}

}  // namespace kestrun::codec
