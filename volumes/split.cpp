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

// What the header step finds out before anything is written: the file, the
// directories its name and its volumes' names are relative to, and the
// sizes that decide the volumes.
struct SplitPlan {
  platform::DirHandle file_dir;  // holds the file
  char name[kMaxPath] = "";      // the file's name in file_dir: source_name
  std::size_t name_size = 0;
  detail::VolumeSite site;  // where the volumes are named
  platform::Dir dir = nullptr;  // site.dir
  platform::FileHandle source;
  std::uint32_t size = 0;         // of every volume but the last, header included
  std::uint32_t total = 0;        // total_size
  std::uint32_t name_length = 0;  // name_length: the name and its NUL
  std::uint64_t count = 0;        // volumes to write

  // The name of volume k in dir.
  void VolumeName(std::uint32_t k, char out[kMaxPath]) const {
    detail::VolumePath(site.stem, site.stem_length, k, out);
  }
};

// The header step: the checks of file_path, the look-ups of its directory
// and of the volumes', the file's size, and the check of every volume name
// against the policy. 1: go on and write plan->count volumes; 0: the file is
// empty (nothing to write); -1: the split cannot be made (LastReason() says
// why; *taken_volume names the volume in the way under Keep).
int PlanSplit(const char* file_path, std::uint32_t volume_size, VolumePolicy policy,
              std::uint32_t* taken_volume, SplitPlan* plan) {
  std::size_t length = ::strnlen(file_path, kMaxPath);
  if (length == 0 || length >= kMaxPath) return -1;
  if (detail::StemLength(file_path, length) == 0) return -1;  // no dot in the path

  plan->size = volume_size > 1000 ? volume_size : DEFAULT_VOLUME_SIZE;

  // Everything from here on is named relative to a directory looked up once:
  // the file relative to its own, the volumes and their temporaries relative
  // to the volumes' (the same one unless the last dot is in a directory name).
  plan->file_dir = platform::DirHandle(
      platform::OpenParentDir(file_path, /*follow_link=*/false, plan->name, sizeof plan->name));
  if (!plan->file_dir.valid()) return -1;
  const char* const name = plan->name;
  plan->name_size = std::strlen(name);
  const std::size_t name_size = plan->name_size;
  const std::size_t name_start = length - name_size;
  if (name_size > length || std::strcmp(file_path + name_start, name) != 0) return -1;
  if (!detail::OpenVolumeSite(file_path, length, plan->file_dir.get(), name_start, &plan->site)) return -1;
  const platform::Dir dir = plan->dir = plan->site.dir;
  // What a killed split or join left here goes first.
  platform::RemoveStaleTemporaries(dir);

  plan->source = platform::FileHandle(platform::OpenFileAt(plan->file_dir.get(), name, platform::OpenMode::Read));
  if (!plan->source.valid()) return -1;
  std::uint64_t file_size = 0;
  if (!platform::GetFileSize(plan->source.get(), &file_size) || file_size > 0xFFFFFFFFu) {
    // total_size is 32 bits: a larger file could not be joined whole.
    return -1;
  }
  if (file_size == 0) return 0;
  plan->total = static_cast<std::uint32_t>(file_size);

  // source_name: the name and extension as they stand in file_path.
  plan->name_length = static_cast<std::uint32_t>(name_size + 1);  // at most 260

  const std::uint64_t count = plan->count = VolumeCount(plan->total, plan->size, plan->name_length);
  char volume_name[kMaxPath];
  // A file whose name holds no dot has volumes elsewhere, never at its name.
  bool ok = count <= 0x7FFFFFFFu &&
            detail::VolumePath(plan->site.stem, plan->site.stem_length, static_cast<std::uint32_t>(count - 1),
                               volume_name) &&
            plan->site.prefix + std::strlen(volume_name) < kMaxPath &&
            (dir != plan->file_dir.get() || !WouldOverwriteSource(name, plan->site.stem_length, name_size, count));
  // Nothing is split that the join could not create again: the file's name
  // is stored in the first volume and must be one the join accepts. Every
  // volume shares the stem, which decides whether Windows takes a name for a
  // device (CON.P00 is the console there): one check covers them all.
  if (ok) {
    plan->VolumeName(0, volume_name);
    ok = platform::IsSafeFileName(name) && platform::IsSafeFileName(volume_name);
  }

  // Keep: no volume is written while any of their names is taken. Replace:
  // nor while one of them is a read-only file, which is never replaced (as
  // Create mode refuses it); the rename of each volume refuses one that
  // becomes read-only meanwhile.
  for (std::uint32_t k = 0; ok && k < count; ++k) {
    plan->VolumeName(k, volume_name);
    if (policy == VolumePolicy::Keep ? platform::ExistsAt(dir, volume_name) : detail::IsReadOnlyAt(dir, volume_name)) {
      if (taken_volume != nullptr && policy == VolumePolicy::Keep) *taken_volume = k;
      platform::SetLastError(policy == VolumePolicy::Keep ? platform::Error::AlreadyExists
                                                          : platform::Error::AccessDenied);
      ok = false;
    }
  }
  return ok ? 1 : -1;
}

// A volume being written: where no one can mistake it for a volume until it
// is complete. Keep: unnamed where the system allows (a crash then leaves
// nothing of it). Otherwise a new temporary file, which the place step
// renames.
struct VolumeFile {
  Handle h = kInvalidHandle;
  bool unnamed = false;
  char temporary[kMaxPath] = "";  // its name while it is a named temporary
};

// The copy step of volume k: creates it (*volume) and writes its header
// (volume_tag, total_size and, in the first volume, name_length and
// source_name, in one write) and the next bytes of the file, as many as the
// volume has room for, taken off *remaining. False on failure, with
// *volume holding what must be closed and removed.
bool WriteVolume(const SplitPlan& plan, std::uint32_t k, VolumePolicy policy, const platform::CopyBuffer& buffer,
                 std::uint32_t* remaining, VolumeFile* volume) {
  if (policy == VolumePolicy::Keep) {
    volume->h = platform::CreateUnnamedAt(plan.dir, platform::NewFileAccess::Default);
    volume->unnamed = volume->h != kInvalidHandle;
  }
  if (!volume->unnamed) {
    volume->h = detail::CreateTemporary(plan.dir, plan.site.prefix, nullptr, volume->temporary);
    if (volume->h == kInvalidHandle) {
      volume->temporary[0] = '\0';
      return false;
    }
  }

  std::uint8_t header[detail::kFirstHeaderSize + detail::kMaxNameLength];
  detail::VolumeTag(k, header);
  PutLe32(header + 4, plan.total);
  std::uint32_t header_size = detail::kCommonHeaderSize;
  if (k == 0) {
    PutLe32(header + 8, plan.name_length);
    std::memcpy(header + detail::kFirstHeaderSize, plan.name, plan.name_length);
    header_size = detail::kFirstHeaderSize + plan.name_length;
  }
  if (!WriteAll(volume->h, header, header_size)) return false;

  std::uint32_t room = plan.size - header_size;
  // The first block of a volume is cut short by its header, so that every
  // later write to the volume starts at a multiple of the block size
  // (page-aligned writes are what keeps the split as fast as a plain copy).
  std::uint32_t block = buffer.size() - header_size;
  while (room > 0 && *remaining > 0) {
    std::uint32_t ask = *remaining;
    if (ask > block) ask = block;
    block = buffer.size();
    if (ask > room) ask = room;
    std::uint32_t got = 0;
    // A read that delivers nothing before the total is copied would never
    // finish: the file changed under us.
    if (!platform::ReadFile(plan.source.get(), buffer.data(), ask, &got) || got == 0 || got > ask ||
        !WriteAll(volume->h, buffer.data(), got)) {
      return false;
    }
    room -= got;
    *remaining -= got;
  }
  return true;
}

// The place step of volume k: closes the complete volume (its data may not
// be on disk if that fails) and gives it its name. Keep: the unnamed volume
// is linked in only if nothing is at the name at that instant, so a file
// that appeared since the header step is not replaced either; a named
// temporary is renamed onto a free name. Replace: the temporary is renamed
// over the name, so whatever is there (a file, a hard link to a file
// elsewhere, a symbolic link) is replaced as a whole, never written through.
// *placed is true once the volume is at its name, also when closing it fails.
bool PlaceVolume(const SplitPlan& plan, std::uint32_t k, VolumePolicy policy, std::uint32_t* taken_volume,
                 VolumeFile* volume, bool* placed) {
  *placed = false;
  char volume_name[kMaxPath];
  plan.VolumeName(k, volume_name);
  const Handle done = volume->h;
  volume->h = kInvalidHandle;
  if (volume->unnamed) {
    const bool linked = platform::LinkUnnamedAt(plan.dir, done, volume_name);
    const platform::Reason why = platform::LastReason();
    if (!linked) {
      platform::Close(done);
      if (why.error == platform::Error::AlreadyExists && taken_volume != nullptr) *taken_volume = k;
      platform::SetLastReason(why);
      return false;
    }
    *placed = true;
    return platform::Close(done);
  }
  if (!platform::Close(done)) return false;
  const platform::Placement placement =
      policy == VolumePolicy::Replace ? platform::Placement::ReplaceWritable : platform::Placement::NoReplace;
  if (!platform::RenameAt(plan.dir, volume->temporary, volume_name, placement)) {
    if (platform::LastError() == platform::Error::AlreadyExists && taken_volume != nullptr) *taken_volume = k;
    return false;
  }
  volume->temporary[0] = '\0';
  *placed = true;
  return true;
}

// After a failure: removes the volume being written and the `placed` volumes
// this call put at their names. An incomplete set is of no use and would only
// be mistaken for a good one later, and under Replace the first volumes would
// make one set with the old later ones. Files that do not come from this call
// (later volumes of an earlier split, say) are left alone. The reason for the
// failure stays the one reported.
void RemoveWritten(const SplitPlan& plan, const VolumeFile& volume, std::uint32_t placed) {
  const platform::Reason why = platform::LastReason();
  if (volume.temporary[0] != '\0') platform::RemoveTemporaryAt(plan.dir, volume.temporary);
  char volume_name[kMaxPath];
  for (std::uint32_t k = 0; k < placed; ++k) {
    plan.VolumeName(k, volume_name);
    platform::DeleteAt(plan.dir, volume_name);
  }
  platform::SetLastReason(why);
}

}  // namespace

std::int32_t SplitVolumes(std::uint8_t* scratch, const char* file_path, std::uint32_t volume_size,
                          VolumePolicy policy, std::uint32_t* taken_volume,
                          const std::atomic<bool>* cancel) {
  const platform::CancelScope cancel_scope(cancel);
  if (taken_volume != nullptr) *taken_volume = kNoVolume;
  if (scratch == nullptr || file_path == nullptr) return -1;
  SplitPlan plan;
  const int planned = PlanSplit(file_path, volume_size, policy, taken_volume, &plan);
  if (planned <= 0) return planned;

  const platform::CopyBuffer buffer(detail::CopyBufferSize(plan.total), scratch,
                                    static_cast<std::uint32_t>(kCopyBlock));
  std::uint32_t remaining = plan.total;
  std::uint32_t placed = 0;  // volumes 0 .. placed-1 are at their names because of this call
  VolumeFile volume;
  bool ok = true;
  for (std::uint32_t k = 0; ok && remaining > 0; ++k) {
    volume = VolumeFile();
    bool at_name = false;
    ok = WriteVolume(plan, k, policy, buffer, &remaining, &volume) &&
         PlaceVolume(plan, k, policy, taken_volume, &volume, &at_name);
    if (at_name) ++placed;
  }

  if (volume.h != kInvalidHandle) platform::Close(volume.h);
  plan.source.Close();
  if (!ok) RemoveWritten(plan, volume, placed);
  return ok ? static_cast<std::int32_t>(placed) : -1;
}

std::int32_t Split(std::uint8_t* scratch, const char* file_path, std::uint32_t volume_size) {
  return SplitVolumes(scratch, file_path, volume_size, VolumePolicy::Replace, nullptr, nullptr);
}

}  // namespace kestrun::volumes
