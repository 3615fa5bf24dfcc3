#include "cli/size.h"

#include <cctype>

namespace kestrun::cli {

namespace {

struct Suffix {
  const char* text;
  std::uint64_t unit;
};

constexpr Suffix kSuffixes[] = {
    {"", 1},
    {"k", 1024},        {"K", 1024},        {"KiB", 1024},       {"kiB", 1024},
    {"M", 1048576},     {"m", 1048576},     {"MiB", 1048576},
    {"G", 1073741824},  {"g", 1073741824},  {"GiB", 1073741824},
    {"kB", 1000},       {"KB", 1000},
    {"MB", 1000000},    {"GB", 1000000000},
    {"B", 1},
};

}  // namespace

bool ParseSize(const std::string& text, std::uint64_t* bytes, std::string* why) {
  std::size_t i = 0;
  // Whole part and fraction digits, kept exactly: value = whole + frac / scale.
  std::uint64_t whole = 0, frac = 0, scale = 1;
  bool digits = false;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 40;  // far past any volume size
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (whole > kLimit) {
      *why = "too large";
      return false;
    }
    digits = true;
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      if (scale < 1000000000) {  // digits past the ninth cannot change whole bytes
        frac = frac * 10 + static_cast<std::uint64_t>(text[i] - '0');
        scale *= 10;
      }
      digits = true;
      ++i;
    }
  }
  if (!digits) {
    *why = "not a size";
    return false;
  }
  std::string suffix = text.substr(i);
  for (const Suffix& s : kSuffixes) {
    if (suffix == s.text) {
      // whole may reach 2^40 and unit 2^30, so check before multiplying;
      // frac < 10^9 times unit stays below 2^64.
      if (whole > (std::uint64_t{1} << 62) / s.unit) {
        *why = "too large";
        return false;
      }
      *bytes = whole * s.unit + frac * s.unit / scale;
      return true;
    }
  }
  *why = "unknown suffix '" + suffix + "' (use k, M, G, or kB, MB, GB)";
  return false;
}

}  // namespace kestrun::cli
