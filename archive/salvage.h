// Finding entries without the chain: the scan behind ScanArchive and
// RecoverArchive, and the check the writers make before they cut an archive
// back to its counted chain.
//
// Internal to the archive subsystem.
#pragma once

#include <cstdint>

#include "archive/archive.h"
#include "platform/platform.h"

namespace kestrun::salvage {

// Counts the complete entries in [from, file_size) of archive, one after
// another from `from` and resynchronising past anything that is not one,
// each verified by expanding (or summing) its data against its CRC: the
// entries a killed append leaves after the counted chain. Uses ctx's codec
// record and scratch buffer; the archive's position afterwards is
// unspecified. -1 when a read failed (platform::LastError says why).
std::int32_t CountTailEntries(Context& ctx, platform::Handle archive, std::uint32_t from,
                              std::uint64_t file_size);

// The writers' check before they drop what lies after the counted chain,
// which ends at chain_end in a file of file_size bytes: true when it may go
// (nothing there, or nothing there that is a complete entry). false, with
// ctx.error set for archive_path, when complete entries lie there
// (Failure::TailEntries) or the bytes there could not be read.
bool TailMayGo(Context& ctx, platform::Handle archive, const char* archive_path, std::uint32_t chain_end,
               std::uint64_t file_size);

// ScanArchive on an open archive (read from its start).
std::int32_t ScanOpen(Context& ctx, platform::Handle archive, ScanDepth depth, ScanReport* report);

}  // namespace kestrun::salvage
