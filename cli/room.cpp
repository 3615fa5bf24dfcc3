// Which files of a run fit in the 2 GiB an archive holds (cli/room.h).
#include "cli/room.h"

#include "kestrun/archive.h"

namespace kestrun::cli {

namespace {

// Where the chain of the archive ends now: the file's end stands for it
// (new entries go at the chain's end, so bytes after it never take room)
// unless the run might not fit; then the chain is walked for its true end.
std::uint64_t ChainEnd(const std::string& archive, const ArchiveStart& start, std::uint64_t adding) {
  if (start.fresh) return kArchiveHeaderSize;
  if (start.file_size + adding <= kArchiveLimit) return start.file_size;
  auto ctx = NewContext();
  std::uint64_t end = start.data_offset;
  if (ListEntries(*ctx, archive.c_str(), [&](const EntryInfo& info) {
        end = info.header.next_offset;
        return true;
      }) != 0) {
    return start.file_size;  // the library says what is wrong with the chain
  }
  return end;
}

std::uint64_t Fixed(const std::string& path) { return kEntryHeaderSize + EntryNameLength(path.c_str()) + 1; }

}  // namespace

std::uint64_t EntryRoom(std::uint64_t end, const std::string& path) {
  const std::uint64_t fixed = end + Fixed(path);
  return fixed < kArchiveLimit ? kArchiveLimit - fixed : 0;
}

std::string TooLargeReason(std::uint64_t size, std::uint64_t room, const std::string& where) {
  return Grouped(size) + " bytes, too large: an archive holds at most " + Grouped(kArchiveLimit) +
         " bytes, headers and names included, which leaves " + Grouped(room) + " for this file" + where;
}

RoomPlan PlanRoom(const std::string& archive, const ArchiveStart& start, const std::vector<std::string>& files,
                  const std::vector<std::uint64_t>& sizes, bool stored) {
  RoomPlan plan;
  plan.fits.assign(files.size(), true);
  plan.reasons.assign(files.size(), "");
  if (!start.known) return plan;
  std::uint64_t adding = 0;
  for (std::size_t i = 0; i < files.size(); ++i) adding += Fixed(files[i]) + (i < sizes.size() ? sizes[i] : 0);
  std::uint64_t end = ChainEnd(archive, start, adding);
  bool first = true;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::uint64_t size = i < sizes.size() ? sizes[i] : 0;
    const std::uint64_t room = EntryRoom(end, files[i]);
    if (size > room) {
      plan.fits[i] = false;
      plan.reasons[i] = TooLargeReason(size, room, first ? (start.fresh ? "" : " after the archive's entries")
                                                          : " after the files before it");
      ++plan.skipped;
      continue;
    }
    end += Fixed(files[i]) + (stored ? size : 0);
    first = false;
  }
  return plan;
}

}  // namespace kestrun::cli
