// Encoding and decoding of the archive's records, field by field, so that the
// layout on disk never depends on the host's struct layout or alignment.
#include <cstring>

#include "archive/archive.h"

namespace kestrun {

namespace {

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Field offsets of the header image.
constexpr std::size_t kSignatureAt = 80;
constexpr std::size_t kFormatTagAt = 84;
constexpr std::size_t kPrefixSizeAt = 88;
constexpr std::size_t kDataOffsetAt = 92;
constexpr std::size_t kEntryCountAt = 96;

constexpr char kBanner[] = "KESTRUN archive";

}  // namespace

void EncodeEntryHeader(const EntryHeader& h, std::uint8_t out[kEntryHeaderSize]) {
  std::memcpy(out, h.short_name, 12);
  Put16(out + 12, h.attributes);
  Put16(out + 14, h.dos_date);
  Put16(out + 16, h.dos_time);
  out[18] = h.method;
  Put32(out + 19, h.next_offset);
  Put32(out + 23, h.original_size);
  Put16(out + 27, h.crc);
  Put16(out + 29, h.long_name_length);
  out[31] = h.reserved;
}

void DecodeEntryHeader(const std::uint8_t in[kEntryHeaderSize], EntryHeader* h) {
  std::memcpy(h->short_name, in, 12);
  h->attributes = Get16(in + 12);
  h->dos_date = Get16(in + 14);
  h->dos_time = Get16(in + 16);
  h->method = in[18];
  h->next_offset = Get32(in + 19);
  h->original_size = Get32(in + 23);
  h->crc = Get16(in + 27);
  h->long_name_length = Get16(in + 29);
  h->reserved = in[31];
}

void FillNewArchiveHeader(ArchiveHeader* h) {
  std::uint8_t* b = h->bytes;
  std::memset(b, 0, kArchiveHeaderSize);
  // Banner: one line of text, CR LF, blanks through byte 75, then 00 0D 0A 1A
  // so that typing the file on a console shows the line and stops.
  std::memset(b, ' ', 76);
  std::memcpy(b, kBanner, sizeof kBanner - 1);
  b[sizeof kBanner - 1] = 0x0D;
  b[sizeof kBanner] = 0x0A;
  b[76] = 0x00;
  b[77] = 0x0D;
  b[78] = 0x0A;
  b[79] = 0x1A;
  Put32(b + kSignatureAt, 0x0106A9D6u);
  Put32(b + kFormatTagAt, kFormatTag);
  Put32(b + kPrefixSizeAt, kHeaderPrefixSize);
  Put32(b + kDataOffsetAt, kArchiveHeaderSize);
  Put16(b + kEntryCountAt, 0);
}

std::uint32_t HeaderFormatTag(const ArchiveHeader& h) { return Get32(h.bytes + kFormatTagAt); }

std::uint32_t HeaderDataOffset(const ArchiveHeader& h) { return Get32(h.bytes + kDataOffsetAt); }

std::int16_t HeaderEntryCount(const ArchiveHeader& h) {
  return static_cast<std::int16_t>(Get16(h.bytes + kEntryCountAt));
}

void SetHeaderEntryCount(ArchiveHeader* h, std::int16_t count) {
  Put16(h->bytes + kEntryCountAt, static_cast<std::uint16_t>(count));
}

}  // namespace kestrun
