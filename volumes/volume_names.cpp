#include "volumes/volume_names.h"

#include <cstdio>
#include <cstring>

namespace kestrun::volumes::detail {

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Device names Windows opens instead of a file, whatever the extension.
constexpr const char* kDeviceNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};

// "COM" or "LPT" followed by one digit, or by ¹ ² ³ (Windows-1252 0xB9, 0xB2,
// 0xB3), which Windows treats as the same ports.
bool IsPortName(const char* base, std::size_t length) {
  if (length != 4) return false;
  char a = Upper(base[0]), b = Upper(base[1]), c = Upper(base[2]);
  bool prefix = (a == 'C' && b == 'O' && c == 'M') || (a == 'L' && b == 'P' && c == 'T');
  unsigned char d = static_cast<unsigned char>(base[3]);
  return prefix && (IsDigit(base[3]) || d == 0xB9 || d == 0xB2 || d == 0xB3);
}

bool IsDeviceName(const char* name) {
  // Windows looks at the part before the first dot, with trailing spaces cut.
  std::size_t length = 0;
  while (name[length] != '\0' && name[length] != '.') ++length;
  while (length > 0 && name[length - 1] == ' ') --length;
  if (IsPortName(name, length)) return true;
  for (const char* device : kDeviceNames) {
    std::size_t n = std::strlen(device);
    if (n != length) continue;
    std::size_t i = 0;
    while (i < n && Upper(name[i]) == device[i]) ++i;
    if (i == n) return true;
  }
  return false;
}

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
  for (std::size_t i = length; i > name; --i) {
    if (path[i - 1] == '.') return i;
  }
  return 0;
}

bool VolumePath(const char* stem, std::size_t stem_length, std::uint32_t number,
                char out[platform::kMaxPath]) {
  char prefix[platform::kMaxPath];
  if (stem_length >= platform::kMaxPath) return false;
  std::memcpy(prefix, stem, stem_length);
  prefix[stem_length] = '\0';
  int n = std::snprintf(out, platform::kMaxPath, "%sP%02d", prefix, static_cast<int>(number));
  return n > 0 && static_cast<std::size_t>(n) < platform::kMaxPath;
}

void VolumeTag(std::uint32_t number, std::uint8_t tag[4]) {
  char ext[16] = {};
  std::snprintf(ext, sizeof ext, "P%02d", static_cast<int>(number));
  std::memcpy(tag, ext, 4);
}

bool IsVolumeExtension(const char* ext) {
  if (ext[0] != 'P' && ext[0] != 'p') return false;
  std::size_t digits = 0;
  while (IsDigit(ext[1 + digits])) ++digits;
  return digits >= 2 && ext[1 + digits] == '\0';
}

bool IsPlainFileName(const char* name) {
  std::size_t length = std::strlen(name);
  if (length == 0) return false;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':') return false;
  }
  if (name[length - 1] == '.' || name[length - 1] == ' ') return false;
  return !IsDeviceName(name);
}

bool SamePath(const char* a, const char* b) { return platform::StrICmp(a, b) == 0; }

}  // namespace kestrun::volumes::detail
