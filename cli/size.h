// Volume sizes as people type them.
//
//   1000000     bytes
//   100k 100K   ×1024        100KiB likewise
//   10M         ×1,048,576   10MiB likewise
//   1G          ×1,073,741,824
//   100kB 10MB  ×1000, ×1,000,000 (a B after the letter means powers of ten)
//
// A decimal fraction is allowed and the result is rounded down to whole
// bytes: 1.44M is 1,509,949 bytes, 1.5k is 1,536. (A formatted 1.44 MB floppy
// takes the default volume size, 1,439,232 bytes: give no size for floppies.)
#pragma once

#include <cstdint>
#include <string>

namespace kestrun::cli {

// Parses text into *bytes. Returns false (with *why set) for anything that
// is not a size: empty, junk, an unknown suffix, overflow past 64 bits.
bool ParseSize(const std::string& text, std::uint64_t* bytes, std::string* why);

}  // namespace kestrun::cli
