#include "cli/size.h"

#include <cctype>

#include "cli/format.h"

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
  // The whole part as a number, the fraction as its digits.
  std::uint64_t whole = 0;
  std::string fraction;  // the digits after the point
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
      fraction += text[i];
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
      // whole may reach 2^40 and unit 2^30, so check before multiplying.
      if (whole > (std::uint64_t{1} << 62) / s.unit) {
        *why = "too large";
        return false;
      }
      // floor(0.d1 d2 ... dn * unit), exactly, for any number of digits:
      // from the last digit on, part = floor((d * unit + part) / 10), since
      // nested floors of divisions by 10 equal the floor of the whole.
      std::uint64_t part = 0;
      for (std::size_t k = fraction.size(); k-- > 0;) {
        part = (static_cast<std::uint64_t>(fraction[k] - '0') * s.unit + part) / 10;
      }
      *bytes = whole * s.unit + part;
      return true;
    }
  }
  *why = "unknown suffix '" + Printable(suffix) + "' (use k, M, G, or kB, MB, GB)";
  return false;
}

}  // namespace kestrun::cli
