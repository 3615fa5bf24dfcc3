// Text formatting shared by the commands: names made safe for a terminal,
// MS-DOS dates, attribute letters, sizes and durations.
#pragma once

#include <cstdint>
#include <string>

namespace kestrun::cli {

// A name from an archive made safe to print: control characters (which a
// hostile archive could use to drive the terminal) become '?'.
std::string Printable(const std::string& name);

// "2026-12-22" and "15:34:20" from MS-DOS date and time fields. Fields out
// of range are printed as they are, so a damaged stamp is visible.
std::string FormatDosDate(std::uint16_t dos_date);
std::string FormatDosTime(std::uint16_t dos_time);

// Four letters R H S A (read-only, hidden, system, archive), '-' when clear.
std::string AttributeLetters(std::uint16_t attributes);

// Packed size as a percentage of the original size, "45%"; "-" for an
// empty original (no ratio exists).
std::string FormatRatio(std::uint64_t packed, std::uint64_t original);

// "999 B", "12.3 KiB", "4.0 MiB", "1.2 GiB".
std::string HumanBytes(std::uint64_t bytes);

// "0:07", "12:34", "1:02:03".
std::string FormatDuration(std::uint64_t seconds);

// Four upper-case hex digits.
std::string Hex16(std::uint16_t value);

// The last component of a path (after the last '/').
std::string BaseName(const std::string& path);

}  // namespace kestrun::cli
