// The 2 GiB an archive holds, as a run that adds files meets it: which
// files fit, and the words for one that does not.
//
// Positions in an archive are signed 32-bit distances, so the archive,
// with its 480-byte header and each entry's 32-byte header, data, name and
// NUL, ends at byte 2,147,483,647 (0x7FFFFFFF) at the latest. A stored
// entry's data is its file; a compressed one's is never larger, and the
// library refuses a file whose stored form would not fit, compressed or not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace kestrun::cli {

constexpr std::uint64_t kArchiveLimit = 0x7FFFFFFFu;

// The most data bytes an entry made from path (named by its last
// component) can hold when it starts at `end`; 0 when not even its header
// and name fit.
std::uint64_t EntryRoom(std::uint64_t end, const std::string& path);

// Why a file of `size` bytes is skipped where only `room` bytes of data
// fit: "2,147,483,648 bytes, too large: an archive holds at most
// 2,147,483,647 bytes, headers and names included, which leaves 2,147,483,130
// for this file". `where` says where that room is ("" for an empty archive,
// else e.g. " after the entries before it").
std::string TooLargeReason(std::uint64_t size, std::uint64_t room, const std::string& where);

// What a run can add, in the order of the files, from where the archive's
// chain ends now. Stored (exact): each file that fits is counted at its
// size, and one that does not is skipped. Compressed: a file is skipped
// only when it could not fit however well the files before it compress
// (each of them counted at its header and name alone); the library skips
// whatever else does not fit as it goes. fits[i] tells about files[i];
// reasons[i] says why when it does not.
struct RoomPlan {
  std::vector<bool> fits;
  std::vector<std::string> reasons;
  std::size_t skipped = 0;
};
RoomPlan PlanRoom(const std::string& archive, const ArchiveStart& start, const std::vector<std::string>& files,
                  const std::vector<std::uint64_t>& sizes, bool stored);

}  // namespace kestrun::cli
