// Names that are two files here but would be one file elsewhere: on Windows
// (NTFS compares names after Unicode simple case folding), on macOS (APFS
// and HFS+ compare them after canonical decomposition, NFD, and case
// folding), and in the 8.3 aliases entries carry.
#pragma once

#include <string>
#include <vector>

namespace kestrun::cli {

// The name as Windows compares it: each code point of its UTF-8 simply case
// folded. Bytes that are not UTF-8 are kept as they are.
std::u32string WindowsNameKey(const std::string& name);

// The name as macOS compares it: canonically decomposed (NFD), case folded,
// and decomposed again. Bytes that are not UTF-8 are kept as they are.
std::u32string MacNameKey(const std::string& name);

// The name's canonical decomposition alone (NFD), its marks in canonical
// order. Bytes that are not UTF-8 are kept as they are, each above U+10FFFF.
std::u32string DecomposedName(const std::string& name);

// The Unicode version the tables were made from (cli/unicode_folding.inc).
const char* FoldingTableVersion();

// One warning line per pair of the paths whose entry names (their last
// components) differ but would be one file on Windows or macOS, and per pair
// whose entries would get the same 8.3 alias (EntryShortName): "u1/Ä.txt
// and u2/ä.txt would be one file on Windows and macOS". Each file is paired
// with the first of its kind; names equal but for ASCII case, which an
// archive holds as one name, are not this function's concern.
std::vector<std::string> NameClashWarnings(const std::vector<std::string>& paths);

}  // namespace kestrun::cli
