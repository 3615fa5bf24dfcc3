// Text formatting shared by the commands: names made safe for a terminal,
// MS-DOS dates, attribute letters, sizes and durations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrun::cli {

// A name from an archive or the command line made safe to print on a
// terminal, with every byte still readable from the result (as ls and git
// show names): a backslash becomes \\; tab, newline and carriage return
// become \t, \n and \r, the other C0 controls and DEL \xHH; a byte that is
// not part of valid UTF-8 is \xHH too (so the C1 byte 0x9B, which some
// terminals take as an escape, and a raw 0xFF); a C1 control or a
// bidirectional or line-breaking format control written in UTF-8 is \uHHHH
// (U+0085, U+202E, ...), and so is a character that shows nothing and would
// let two different names look the same (IsInvisible: U+200B, U+FEFF,
// U+00AD, U+3164, ...), as \UHHHHHHHH above U+FFFF (U+E0041 is \U000E0041);
// the hex digits are upper case. Every other valid UTF-8 character, combining
// marks included, stays as it is.
std::string Printable(const std::string& name);

// Printable(name) cut to at most `columns` terminal columns, ending in "..."
// when cut. It never splits an escape or a character; a wide (East Asian)
// character takes two columns.
std::string PrintableFit(const std::string& name, std::size_t columns);

// Length of the valid UTF-8 sequence at s[i] (1 to 4, and its code point in
// *code_point), or 0 when the bytes there are not one: a stray continuation
// byte, a cut sequence, an overlong form, a surrogate or a value above
// U+10FFFF. s[i] below 0x80 is a sequence of one.
std::size_t Utf8Sequence(const std::string& s, std::size_t i, std::uint32_t* code_point);

// True for the code points that a terminal or a text view acts on instead of
// showing: the C1 controls U+0080-U+009F, the bidirectional marks, embeddings,
// overrides and isolates (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) and the line and paragraph separators U+2028, U+2029.
bool IsHiddenControl(std::uint32_t code_point);

// True for the code points that draw nothing or only change how their
// neighbours draw, so that a name holding one looks like a name without it:
// Unicode's default-ignorable code points (Default_Ignorable_Code_Point:
// U+00AD, U+200B-U+200F, U+2060-U+206F, the Hangul fillers U+115F, U+1160,
// U+3164, U+FFA0, the variation selectors U+FE00-U+FE0F and U+E0100-U+E01EF,
// the tag characters and the rest of U+E0000-U+E0FFF, ...) and its format
// characters (General_Category Cf: U+FEFF, U+180E, U+0600-U+0605, ...). The
// table is generated from the Unicode data by scripts/gen-unicode-ranges
// (cli/unicode_ranges.inc); ordinary letters, combining accents such as
// U+0301 and East Asian characters are not in it.
bool IsInvisible(std::uint32_t code_point);

// The Unicode version IsInvisible's table was generated from ("15.0.0").
const char* InvisibleTableVersion();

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
