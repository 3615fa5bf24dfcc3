#include "cli/format.h"

#include <cstdio>

namespace kestrun::cli {

std::string Printable(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string FormatDosDate(std::uint16_t dos_date) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", 1980u + (dos_date >> 9),
                (dos_date >> 5) & 15u, dos_date & 31u);
  return buf;
}

std::string FormatDosTime(std::uint16_t dos_time) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", dos_time >> 11u, (dos_time >> 5) & 63u,
                (dos_time & 31u) * 2u);
  return buf;
}

std::string AttributeLetters(std::uint16_t attributes) {
  std::string out = "----";
  if (attributes & 0x01) out[0] = 'R';
  if (attributes & 0x02) out[1] = 'H';
  if (attributes & 0x04) out[2] = 'S';
  if (attributes & 0x20) out[3] = 'A';
  return out;
}

std::string FormatRatio(std::uint64_t packed, std::uint64_t original) {
  if (original == 0) return "-";
  // Rounded to the nearest percent.
  std::uint64_t percent = (packed * 200 + original) / (original * 2);
  return std::to_string(percent) + "%";
}

std::string HumanBytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

std::string FormatDuration(std::uint64_t seconds) {
  char buf[32];
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return buf;
}

std::string Hex16(std::uint16_t value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", value);
  return buf;
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace kestrun::cli
