/*
 * Turns a path and a number into volume names, tags and temporary names by plain text work,
 * touching the disk only in CreateTemporary. The stem found by StemLength, final dot included, is
 * what VolumePath extends; SplitFile measures it once and reuses it for every volume.
 * TemporaryName and CreateTemporary share one formatter, so both spell number i alike. No state is
 * kept between calls.
 */
#include "volumes/volume_names.h"

#include <cstdio>
#include <cstring>

namespace kestrun::volumes::detail {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t FileNameStart(const char* path, std::size_t length) {
  std::size_t start = 0;
  if (platform::kWindowsPaths && length >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    start = 2;
  }
  for (std::size_t i = start; i < length; ++i) {
    if (platform::IsSeparator(path[i])) start = i + 1;
  }
  return start;
}

std::size_t StemLength(const char* path, std::size_t length) {
  std::size_t name = FileNameStart(path, length);
  // Scans backwards and returns a length that includes the dot, so ".cfg" gives 1 and 0 can only
  // mean no dot.
  for (std::size_t i = length; i > name; --i) {
    if (path[i - 1] == '.') return i;
  }
  return 0;
}

bool VolumePath(const char* stem, std::size_t stem_length, std::uint32_t number,
                char out[platform::kMaxPath]) {
  // The stem is usually the front of a longer string, so it is copied and terminated for %s:
  // "REPORT.DOC" with length 7 and number 1 gives "REPORT.P01".
  char prefix[platform::kMaxPath];
  if (stem_length >= platform::kMaxPath) return false;
  std::memcpy(prefix, stem, stem_length);
  prefix[stem_length] = '\0';
  int n = std::snprintf(out, platform::kMaxPath, "%sP%02d", prefix, static_cast<int>(number));
  // snprintf returns the length it needed, so a truncated name is detected here.
  return n > 0 && static_cast<std::size_t>(n) < platform::kMaxPath;
}

void VolumeTag(std::uint32_t number, std::uint8_t tag[4]) {
  char ext[16] = {};
  std::snprintf(ext, sizeof ext, "P%02d", static_cast<int>(number));
  // Copies the NUL of "P01" as the fourth byte; "P100" fills all four.
  std::memcpy(tag, ext, 4);
}

bool IsVolumeExtension(const char* ext) {
  if (ext[0] != 'P' && ext[0] != 'p') return false;
  std::size_t digits = 0;
  while (IsDigit(ext[1 + digits])) ++digits;
  return digits >= 2 && ext[1 + digits] == '\0';
}

namespace {

// "~K<letter>" and `digits` hex digits of id, then ".TMP", when that fits in
// room characters; else "~" and room - 1 hex digits (room 1: one digit).
bool FormatTemporary(std::size_t room, char letter, std::uint64_t id, int digits, char* out) {
  constexpr char kHex[] = "0123456789ABCDEF";
  // 12 characters for 5 digits, 15 for 8.
  const std::size_t full = 3 + static_cast<std::size_t>(digits) + 4;
  if (room == 0 || room >= platform::kMaxPath) return false;
  std::size_t at = 0;
  std::size_t hex = 0;
  if (room >= full) {
    out[at++] = '~';
    out[at++] = 'K';
    out[at++] = letter;
    hex = static_cast<std::size_t>(digits);
  } else {
    if (room >= 2) out[at++] = '~';
    hex = room - at;
  }
  // Fills from the right, zero-padding and dropping high digits that do not fit: room 5 and id 3
  // give "~0003".
  for (std::size_t k = hex; k > 0; --k) {
    out[at + k - 1] = kHex[id & 0xF];
    id >>= 4;
  }
  at += hex;
  if (room >= full) {
    std::memcpy(out + at, ".TMP", 4);
    at += 4;
  }
  out[at] = '\0';
  return true;
}

constexpr std::uint32_t kRandomAttempts = 64;

}  // namespace

bool TemporaryName(std::size_t prefix_length, char letter, std::uint32_t i,
                   char out[platform::kMaxPath]) {
  if (prefix_length + 1 >= platform::kMaxPath) return false;
  return FormatTemporary(platform::kMaxPath - 1 - prefix_length, letter, i, 5, out);
}

platform::Handle CreateTemporary(platform::Dir d, std::size_t prefix_length, char letter,
                                 const char* avoid, char out[platform::kMaxPath]) {
  if (prefix_length + 1 >= platform::kMaxPath) return platform::kInvalidHandle;
  // At least 1 after the check above, and below kMaxPath, so FormatTemporary cannot refuse it.
  const std::size_t room = platform::kMaxPath - 1 - prefix_length;
  for (std::uint32_t attempt = 0; attempt < kTemporarySequence + kRandomAttempts; ++attempt) {
    if (attempt < kTemporarySequence) {
      FormatTemporary(room, letter, attempt, 5, out);
    } else {
      // Every name of the sequence is taken (by other splits and joins, or on
      // purpose): names nobody can guess ahead, 32 random bits each.
      std::uint8_t bytes[4];
      if (!platform::RandomBytes(bytes, sizeof bytes)) return platform::kInvalidHandle;
      // The top byte is widened before its shift; as an int, 0x80 or more would reach the sign
      // bit.
      const std::uint64_t id = static_cast<std::uint64_t>(bytes[0]) | bytes[1] << 8 |
                               bytes[2] << 16 | static_cast<std::uint64_t>(bytes[3]) << 24;
      FormatTemporary(room, letter, id, 8, out);
    }
    if (avoid != nullptr && SamePath(out, avoid)) continue;
    platform::Handle h = platform::CreateExclusiveAt(d, out, platform::NewFileAccess::Default);
    if (h != platform::kInvalidHandle) return h;
    // Only a taken name is worth another attempt; any other error ends the search with LastError()
    // untouched.
    if (platform::LastError() != platform::Error::AlreadyExists) return platform::kInvalidHandle;
  }
  return platform::kInvalidHandle;
}

bool SamePath(const char* a, const char* b) { return platform::StrICmp(a, b) == 0; }

}  // namespace kestrun::volumes::detail
