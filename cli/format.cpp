/*
 * Turns raw values into short display text: names, DOS stamps, attribute bits, sizes and
 * durations. Printable and PrintableFit walk a name and hand each position to AppendPrintable,
 * which appends the shown form and returns how far to advance. It relies on Utf8Sequence to decode
 * and on IsHiddenControl and IsInvisible to decide what is escaped. The other formatters stand
 * alone, and no state is kept between calls.
 */
#include "cli/format.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace kestrun::cli {

namespace {

// Both ends are inclusive. The struct must precede the include, whose table is made of it.
struct CodePointRange {
  std::uint32_t first, last;
};

#include "cli/unicode_ranges.inc"

}  // namespace

bool IsInvisible(std::uint32_t cp) {
  // The first range that starts after cp; cp is in the one before it, if any.
  const CodePointRange* end = std::end(kInvisibleRanges);
  // The binary search needs the table in ascending order without overlaps; otherwise the range
  // just before the result need not be the one that could hold cp.
  const CodePointRange* after = std::upper_bound(
      std::begin(kInvisibleRanges), end, cp,
      [](std::uint32_t v, const CodePointRange& r) { return v < r.first; });
  // A cp below the whole table yields begin, which has no predecessor, so that test must come
  // before after - 1 is read.
  return after != std::begin(kInvisibleRanges) && cp <= (after - 1)->last;
}

const char* InvisibleTableVersion() { return kInvisibleTableVersion; }

// On 0, *code_point is left unset, and a caller that goes on must advance by itself or it would
// loop forever.
std::size_t Utf8Sequence(const std::string& s, std::size_t i, std::uint32_t* code_point) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) {
    *code_point = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    // 0x80-0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong ASCII, and 0xF5
    // upwards would exceed U+10FFFF.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 AF, which would decode to '/'. Two-byte forms need no
  // test, since a lead of 0xC2 or more already gives at least 0x80.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  *code_point = cp;
  return n;
}

bool IsHiddenControl(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

namespace {

// One character of a name as Printable shows it: appends it to out and
// returns how many bytes of s it took and, in *columns, how wide it shows.
std::size_t AppendPrintable(std::string& out, const std::string& s, std::size_t i,
                            std::size_t* columns) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // Takes a single byte even when a longer sequence was begun, so decoding resumes at the next
  // one: E2 41 shows as \xE2 followed by A.
  auto escape_byte = [&] {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
    *columns = 4;
    return std::size_t{1};
  };
  // Doubling the backslash keeps a name that literally contains \n distinct from one with a
  // newline.
  if (c == '\\' || c == '\t' || c == '\n' || c == '\r') {
    out += '\\';
    out += c == '\\' ? '\\' : c == '\t' ? 't' : c == '\n' ? 'n' : 'r';
    *columns = 2;
    return 1;
  }
  if (c < 0x20 || c == 0x7F) return escape_byte();
  std::uint32_t cp = 0;
  const std::size_t n = Utf8Sequence(s, i, &cp);
  if (n == 0) return escape_byte();
  if (IsHiddenControl(cp) || IsInvisible(cp)) {
    // Four digits as far as U+FFFF, eight beyond, as C and Python spell them.
    const bool astral = cp > 0xFFFF;
    out += astral ? "\\U" : "\\u";
    // Emits hex digits from the highest down: U+202E uses shifts 12, 8, 4 and 0, giving 202E.
    for (int shift = astral ? 28 : 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
    *columns = astral ? 10 : 6;
    return n;
  }
  out.append(s, i, n);
  // East Asian wide and full-width characters take two columns.
  const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                    (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                    (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                    (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
  *columns = wide ? 2 : 1;
  return n;
}

}  // namespace

std::string Printable(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  std::size_t columns = 0;
  for (std::size_t i = 0; i < name.size();) i += AppendPrintable(out, name, i, &columns);
  return out;
}

// Builds the text once and remembers where to cut. With columns 8, room is 5, so "abcdefghi" sets
// keep to 5 after 'e', overflows at 'i' and becomes "abcde...".
std::string PrintableFit(const std::string& name, std::size_t columns) {
  std::string out;
  std::size_t used = 0;
  // The length kept when the name turns out too long: the room before "...".
  std::size_t keep = 0;
  const std::size_t room = columns > 3 ? columns - 3 : 0;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t width = 0;
    i += AppendPrintable(out, name, i, &width);
    used += width;
    // out ends on a whole character or escape here, so cutting at keep cannot split one.
    if (used <= room) keep = out.size();
    if (used > columns) {
      out.resize(keep);
      // Below three columns only that many dots fit: columns 2 gives "..".
      return out + std::string(columns < 3 ? columns : 3, '.');
    }
  }
  return out;
}

std::string FormatDosDate(std::uint16_t dos_date) {
  char buf[16];
  // The year since 1980 is in the top seven bits, the month in the next four, the day in the low
  // five: 0x5D96 is 46, 12, 22, hence 2026-12-22.
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", 1980u + (dos_date >> 9),
                (dos_date >> 5) & 15u, dos_date & 31u);
  return buf;
}

std::string FormatDosTime(std::uint16_t dos_time) {
  char buf[16];
  // Seconds are stored halved: 0x7C4A holds 15, 34 and 10, shown as 15:34:20.
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", dos_time >> 11u, (dos_time >> 5) & 63u,
                (dos_time & 31u) * 2u);
  return buf;
}

// Letters have fixed positions, so 0x21 gives "R--A"; bits not tested here leave no trace.
std::string AttributeLetters(std::uint16_t attributes) {
  std::string out = "----";
  if (attributes & 0x01) out[0] = 'R';
  if (attributes & 0x02) out[1] = 'H';
  if (attributes & 0x04) out[2] = 'S';
  if (attributes & 0x20) out[3] = 'A';
  return out;
}

std::string FormatRatio(std::uint64_t packed, std::uint64_t original) {
  // Also keeps the division below from dividing by zero. For 455 of 1000 it computes 92000 / 2000
  // = 46.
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
  // The bound on unit keeps the index inside kUnits; larger values simply grow in TiB.
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

// Hours appear only from 3600 up: 3723 gives 1:02:03, while 754 gives 12:34.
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

// A path ending in '/' gives an empty string.
std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace kestrun::cli
