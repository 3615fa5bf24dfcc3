// Split: cut a file into numbered volumes, each with its VolumeHeader.

#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "volumes/copy_buffer.h"
#include "volumes/volume_names.h"
#include "volumes/volumes.h"

namespace kestrun::volumes {

namespace {

using platform::Handle;
using platform::kInvalidHandle;
// Volumes keep one path bound on every platform (volumes.h).
constexpr std::size_t kMaxPath = kMaxVolumePath;

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

using detail::DirCloser;
using detail::WriteAll;

// Number of volumes that total bytes need: the first has room for
// volume_size - 12 - name_length data bytes, every later one for volume_size - 8.
std::uint64_t VolumeCount(std::uint64_t total, std::uint32_t volume_size,
                          std::uint32_t name_length) {
  std::uint64_t first = volume_size - detail::kFirstHeaderSize - name_length;
  if (total <= first) return 1;
  std::uint64_t later = volume_size - detail::kCommonHeaderSize;
  return 1 + (total - first + later - 1) / later;
}

// True when the file's own extension is the extension of one of the volumes
// about to be written (splitting X.P01 into two volumes would create X.P01 over
// the file being read).
bool WouldOverwriteSource(const char* path, std::size_t stem, std::size_t length,
                          std::uint64_t count) {
  const char* ext = path + stem;
  if (!detail::IsVolumeExtension(ext)) return false;
  std::size_t digits = length - stem - 1;
  std::uint64_t number = 0;
  for (std::size_t i = 1; i <= digits && number <= count; ++i)
    number = number * 10 + (ext[i] - '0');
  if (number >= count) return false;
  // Only the canonical spelling (two digits, or no leading zero) is a volume name.
  if (digits > 2 && ext[1] == '0') return false;
  return true;
}

}  // namespace

std::int32_t SplitVolumes(std::uint8_t* scratch, const char* file_path, std::uint32_t volume_size,
                          VolumePolicy policy, std::uint32_t* taken_volume,
                          const std::atomic<bool>* cancel) {
  const platform::CancelScope cancel_scope(cancel);
  if (taken_volume != nullptr) *taken_volume = kNoVolume;
  if (scratch == nullptr || file_path == nullptr) return -1;
  std::size_t length = ::strnlen(file_path, kMaxPath);
  if (length == 0 || length >= kMaxPath) return -1;
  if (detail::StemLength(file_path, length) == 0) return -1;  // no dot in the path

  std::uint32_t size = volume_size > 1000 ? volume_size : DEFAULT_VOLUME_SIZE;

  // Everything from here on is named relative to a directory looked up once:
  // the file relative to its own, the volumes and their temporaries relative
  // to the volumes' (the same one unless the last dot is in a directory name).
  char name[kMaxPath];
  const DirCloser file_dir(platform::OpenParentDir(file_path, /*follow_link=*/false, name, sizeof name));
  if (file_dir.d == nullptr) return -1;
  const std::size_t name_size = std::strlen(name);
  const std::size_t name_start = length - name_size;
  if (name_size > length || std::strcmp(file_path + name_start, name) != 0) return -1;
  detail::VolumeSite site;
  if (!detail::OpenVolumeSite(file_path, length, file_dir.d, name_start, &site)) return -1;
  const platform::Dir dir = site.dir;
  // What a killed split or join left here goes first.
  platform::RemoveStaleTemporaries(dir);
  // The volumes' paths are their directory's part of file_path and their names.
  const std::size_t prefix = site.prefix;
  const char* const stem_name = site.stem;
  const std::size_t stem = site.stem_length;

  platform::FileHandle source_file(platform::OpenFileAt(file_dir.d, name, platform::OpenMode::Read));
  const Handle source = source_file.get();
  if (!source_file.valid()) return -1;
  std::uint64_t file_size = 0;
  if (!platform::GetFileSize(source, &file_size) || file_size > 0xFFFFFFFFu) {
    // total_size is 32 bits: a larger file could not be joined whole.
    return -1;
  }
  if (file_size == 0) return 0;
  const std::uint32_t total = static_cast<std::uint32_t>(file_size);

  // source_name: the name and extension as they stand in file_path.
  const std::uint32_t name_length = static_cast<std::uint32_t>(name_size + 1);  // at most 260

  const std::uint64_t count = VolumeCount(total, size, name_length);
  char volume_name[kMaxPath];
  // A file whose name holds no dot has volumes elsewhere, never at its name.
  bool ok = count <= 0x7FFFFFFFu &&
            detail::VolumePath(stem_name, stem, static_cast<std::uint32_t>(count - 1), volume_name) &&
            prefix + std::strlen(volume_name) < kMaxPath &&
            (dir != file_dir.d || !WouldOverwriteSource(name, stem, name_size, count));
  // Nothing is split that the join could not create again: the file's name
  // is stored in the first volume and must be one the join accepts. Every
  // volume shares the stem, which decides whether Windows takes a name for a
  // device (CON.P00 is the console there): one check covers them all.
  if (ok) {
    detail::VolumePath(stem_name, stem, 0, volume_name);
    ok = platform::IsSafeFileName(name) && platform::IsSafeFileName(volume_name);
  }

  // Keep: no volume is written while any of their names is taken. Replace:
  // nor while one of them is a read-only file, which is never replaced (as
  // Create mode refuses it); the rename of each volume refuses one that
  // becomes read-only meanwhile.
  for (std::uint32_t k = 0; ok && k < count; ++k) {
    detail::VolumePath(stem_name, stem, k, volume_name);
    if (policy == VolumePolicy::Keep ? platform::ExistsAt(dir, volume_name) : detail::IsReadOnlyAt(dir, volume_name)) {
      if (taken_volume != nullptr && policy == VolumePolicy::Keep) *taken_volume = k;
      platform::SetLastError(policy == VolumePolicy::Keep ? platform::Error::AlreadyExists
                                                          : platform::Error::AccessDenied);
      ok = false;
    }
  }
  if (!ok) return -1;

  const platform::CopyBuffer buffer(detail::CopyBufferSize(total), scratch, static_cast<std::uint32_t>(kCopyBlock));
  std::uint32_t remaining = total;
  std::uint32_t placed = 0;  // volumes 0 .. placed-1 are at their names because of this call
  char temporary[kMaxPath] = "";
  Handle volume = kInvalidHandle;
  for (std::uint32_t k = 0; ok && remaining > 0; ++k) {
    detail::VolumePath(stem_name, stem, k, volume_name);
    // Each volume is written where no one can mistake it for a volume, and
    // takes its name only when complete. Keep: unnamed where the system
    // allows (a crash then leaves nothing of it), linked in only if nothing
    // is at the name at that instant, so a file that appeared since the
    // check above is not replaced either. Replace: a new temporary renamed
    // over the name, so whatever is there (a file, a hard link to a file
    // elsewhere, a symbolic link) is replaced as a whole, never written
    // through.
    bool unnamed = false;
    if (policy == VolumePolicy::Keep) {
      volume = platform::CreateUnnamedAt(dir, platform::NewFileAccess::Default);
      unnamed = volume != kInvalidHandle;
    }
    if (!unnamed) {
      volume = detail::CreateTemporary(dir, prefix, nullptr, temporary);
      if (volume == kInvalidHandle) {
        temporary[0] = '\0';
        ok = false;
        break;
      }
    }

    // The header goes out in one write: volume_tag, total_size and, in the
    // first volume, name_length and source_name.
    std::uint8_t header[detail::kFirstHeaderSize + detail::kMaxNameLength];
    detail::VolumeTag(k, header);
    PutLe32(header + 4, total);
    std::uint32_t header_size = detail::kCommonHeaderSize;
    if (k == 0) {
      PutLe32(header + 8, name_length);
      std::memcpy(header + detail::kFirstHeaderSize, name, name_length);
      header_size = detail::kFirstHeaderSize + name_length;
    }
    if (!WriteAll(volume, header, header_size)) {
      ok = false;
      break;
    }

    std::uint32_t room = size - header_size;
    // The first block of a volume is cut short by its header, so that every
    // later write to the volume starts at a multiple of the block size
    // (page-aligned writes are what keeps the split as fast as a plain copy).
    std::uint32_t block = buffer.size() - header_size;
    while (room > 0 && remaining > 0) {
      std::uint32_t ask = remaining;
      if (ask > block) ask = block;
      block = buffer.size();
      if (ask > room) ask = room;
      std::uint32_t got = 0;
      // A read that delivers nothing before the total is copied would never
      // finish: the file changed under us.
      if (!platform::ReadFile(source, buffer.data(), ask, &got) || got == 0 || got > ask ||
          !WriteAll(volume, buffer.data(), got)) {
        ok = false;
        break;
      }
      room -= got;
      remaining -= got;
    }
    if (!ok) break;

    const Handle done = volume;
    volume = kInvalidHandle;
    if (unnamed) {
      const bool linked = platform::LinkUnnamedAt(dir, done, volume_name);
      const platform::Reason why = platform::LastReason();
      if (!linked) {
        platform::Close(done);
        if (why.error == platform::Error::AlreadyExists && taken_volume != nullptr) *taken_volume = k;
        platform::SetLastReason(why);
        ok = false;
        break;
      }
      ++placed;
      if (!platform::Close(done)) {
        ok = false;  // the volume's data may not be on disk
        break;
      }
      continue;
    }
    if (!platform::Close(done)) {
      ok = false;  // the volume's data may not be on disk
      break;
    }
    const platform::Placement placement =
        policy == VolumePolicy::Replace ? platform::Placement::ReplaceWritable : platform::Placement::NoReplace;
    if (!platform::RenameAt(dir, temporary, volume_name, placement)) {
      if (platform::LastError() == platform::Error::AlreadyExists && taken_volume != nullptr) *taken_volume = k;
      ok = false;
      break;
    }
    temporary[0] = '\0';
    ++placed;
  }

  if (volume != kInvalidHandle) platform::Close(volume);
  source_file.Close();
  if (!ok) {
    // A failed split removes what it wrote: an incomplete set is of no use and
    // would only be mistaken for a good one later, and under Replace the first
    // volumes would make one set with the old later ones. Files that do not
    // come from this call (later volumes of an earlier split, say) are left
    // alone. The reason for the failure stays the one reported.
    const platform::Reason why = platform::LastReason();
    if (temporary[0] != '\0') platform::RemoveTemporaryAt(dir, temporary);
    for (std::uint32_t k = 0; k < placed; ++k) {
      detail::VolumePath(stem_name, stem, k, volume_name);
      platform::DeleteAt(dir, volume_name);
    }
    platform::SetLastReason(why);
  }
  return ok ? static_cast<std::int32_t>(placed) : -1;
}

std::int32_t Split(std::uint8_t* scratch, const char* file_path, std::uint32_t volume_size) {
  return SplitVolumes(scratch, file_path, volume_size, VolumePolicy::Replace, nullptr, nullptr);
}

}  // namespace kestrun::volumes
