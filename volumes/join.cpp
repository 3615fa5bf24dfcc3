// UnSplit: join volumes back into the file they were cut from.
//
// The join never writes the rebuilt file's path directly: it writes a
// temporary file beside it and puts that in place only once every byte of
// total_size has arrived, so a damaged or incomplete set of volumes never
// destroys a file that is already there.

#include <cstdint>
#include <cstdio>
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

using detail::DirCloser;
using detail::Le32;
using detail::ReadWhole;
using detail::WriteAll;

// Opens volume `number` (name, in dir) for reading and checks its volume_tag
// and total_size. On success the volume is positioned after those 8 bytes.
Handle OpenVolume(platform::Dir dir, const char* name, std::uint32_t number,
                  std::uint32_t* total_size) {
  Handle h = platform::OpenFileAt(dir, name, platform::OpenMode::Read);
  if (h == kInvalidHandle) return kInvalidHandle;
  std::uint8_t header[detail::kCommonHeaderSize];
  std::uint8_t tag[4];
  detail::VolumeTag(number, tag);
  if (!ReadWhole(h, header, sizeof header) || std::memcmp(header, tag, 4) != 0) {
    platform::Close(h);
    return kInvalidHandle;
  }
  *total_size = Le32(header + 4);
  return h;
}

}  // namespace

std::int32_t JoinVolumeFiles(std::uint8_t* scratch, char* volume_path, VolumePolicy policy,
                             bool* output_taken, const std::atomic<bool>* cancel) {
  const platform::CancelScope cancel_scope(cancel);
  if (output_taken != nullptr) *output_taken = false;
  if (scratch == nullptr || volume_path == nullptr) return 0;
  // Never look past the caller's 260 bytes.
  const std::size_t length = ::strnlen(volume_path, kMaxPath);
  if (length == 0 || length >= kMaxPath) return 0;
  char given[kMaxPath];
  std::memcpy(given, volume_path, length + 1);

  const std::size_t given_stem = detail::StemLength(given, length);
  if (given_stem == 0) return 0;  // no dot in the path: nothing to look for
  // The text after the last dot (which may hold a directory's separators,
  // when the dot is in a directory name: never a volume's extension then).
  const char* ext = given + given_stem;
  const bool first_volume_mode = platform::StrICmp(ext, "P00") == 0;
  // In output mode the rebuilt file would take the name of one of its own
  // volumes; refuse rather than guess.
  if (!first_volume_mode && detail::IsVolumeExtension(ext)) return 0;

  // Every file of the join is named relative to a directory looked up once:
  // the rebuilt file and its temporary relative to their own, the volumes
  // relative to theirs (the same one unless the stem's dot is in a directory
  // name).
  char name[kMaxPath];
  const DirCloser out_dir(platform::OpenParentDir(given, /*follow_link=*/false, name, sizeof name));
  const platform::Dir dir = out_dir.d;
  if (dir == nullptr) return 0;
  // What a killed split or join left here goes first.
  platform::RemoveStaleTemporaries(dir);
  const std::size_t name_size = std::strlen(name);
  const std::size_t prefix = length - name_size;  // the directory part of given
  if (name_size > length || std::strcmp(given + prefix, name) != 0) return 0;

  // Volume 0: in first-volume mode the name the caller gave (in whatever case
  // it is spelled), otherwise the P00 under the stem of the file to rebuild.
  // The site of the later volumes: in output mode that same stem's, in
  // first-volume mode the rebuilt file's (found once its name is read).
  detail::VolumeSite site;
  char volume_name[kMaxPath];
  if (first_volume_mode) {
    std::memcpy(volume_name, name, name_size + 1);
  } else if (!detail::OpenVolumeSite(given, length, dir, prefix, &site) ||
             !detail::VolumePath(site.stem, site.stem_length, 0, volume_name) ||
             site.prefix + std::strlen(volume_name) >= kMaxPath) {
    return 0;
  }
  // Names that Windows takes for devices are neither read as volumes nor
  // created, whoever named them (the caller here, a volume below).
  if (!platform::IsSafeFileName(volume_name) || (!first_volume_mode && !platform::IsSafeFileName(name))) {
    return 0;
  }
  std::uint32_t total = 0;
  platform::FileHandle volume(OpenVolume(first_volume_mode ? dir : site.dir, volume_name, 0, &total));
  if (!volume.valid()) return 0;

  std::uint8_t field[4];
  char source_name[detail::kMaxNameLength];
  std::uint32_t name_length = 0;
  bool ok = ReadWhole(volume.get(), field, 4);
  if (ok) {
    name_length = Le32(field);
    ok = name_length >= 1 && name_length <= detail::kMaxNameLength &&
         ReadWhole(volume.get(), reinterpret_cast<std::uint8_t*>(source_name), name_length);
  }
  // source_name is the name and a NUL, with no NUL inside it.
  ok = ok && source_name[name_length - 1] == '\0' && std::strlen(source_name) == name_length - 1;

  // The rebuilt file's name in the directory, and the stem of the volumes
  // after the first.
  char output[kMaxPath];
  if (ok && first_volume_mode) {
    // source_name comes from the volume, not from the caller: it must be one
    // plain name, so the rebuilt file lands beside the volume and nowhere else.
    ok = platform::IsSafeFileName(source_name) && prefix + name_length <= kMaxPath &&
         !detail::SamePath(source_name, name);
    if (ok) std::memcpy(output, source_name, name_length);
  } else if (ok) {
    std::memcpy(output, name, name_size + 1);
  }
  // Keep: a file at the rebuilt name ends the join before any copying.
  // Replace: so does a read-only file there, which is never replaced (as
  // Create mode refuses it). The rename at the end decides again, for a file
  // that appears, or becomes read-only, meanwhile.
  if (ok && policy == VolumePolicy::Keep && platform::ExistsAt(dir, output)) {
    if (output_taken != nullptr) *output_taken = true;
    platform::SetLastError(platform::Error::AlreadyExists);
    ok = false;
  }
  if (ok && policy == VolumePolicy::Replace && detail::IsReadOnlyAt(dir, output)) {
    platform::SetLastError(platform::Error::AccessDenied);
    ok = false;
  }
  if (!ok) return 0;
  const std::size_t output_length = std::strlen(output);

  char temporary[kMaxPath];
  Handle out = detail::CreateTemporary(dir, prefix, output, temporary);
  if (out == kInvalidHandle) return 0;

  const platform::CopyBuffer buffer(detail::CopyBufferSize(total), scratch, static_cast<std::uint32_t>(kCopyBlock));
  std::uint64_t written = 0;
  for (std::uint32_t k = 0;; ++k) {
    if (k > 0) {
      // The next volume sits under the stem of the path the join started
      // from: in first-volume mode the rebuilt file's, whose directory, when
      // the dot of that path is in a directory name, is looked up now, once.
      // (With no dot at all there is no next volume to find.) A volume name
      // that is the rebuilt file itself would be replaced by the join: refuse it.
      if (k == 1 && first_volume_mode) {
        char rebuilt[kMaxPath];
        std::memcpy(rebuilt, given, prefix);
        std::memcpy(rebuilt + prefix, output, output_length + 1);
        if (!detail::OpenVolumeSite(rebuilt, prefix + output_length, dir, prefix, &site)) site.Close();
      }
      std::uint32_t volume_total = 0;
      ok = site.dir != nullptr && k < 0x7FFFFFFFu && detail::VolumePath(site.stem, site.stem_length, k, volume_name) &&
           site.prefix + std::strlen(volume_name) < kMaxPath &&
           !(site.dir == dir && detail::SamePath(volume_name, output));
      if (ok) {
        volume = platform::FileHandle(OpenVolume(site.dir, volume_name, k, &volume_total));
        ok = volume.valid() && volume_total == total;
      }
      if (!ok) break;
    }
    // Copy the rest of the volume; more bytes than total_size is a damaged set.
    for (;;) {
      // Blocks end at multiples of the block size in the output, so that its
      // writes stay page-aligned whatever the volume headers shifted.
      const std::uint32_t ask = buffer.size() - static_cast<std::uint32_t>(written % buffer.size());
      std::uint32_t got = 0;
      if (!platform::ReadFile(volume.get(), buffer.data(), ask, &got) || got > ask) {
        ok = false;
        break;
      }
      if (got == 0) break;
      if (written + got > total || !WriteAll(out, buffer.data(), got)) {
        ok = false;
        break;
      }
      written += got;
    }
    volume.Close();
    if (!ok || written == total) break;
  }
  volume.Close();

  // When the rebuilt file takes the place of a file that is already there,
  // its data reaches the disk first, so that a crash right after the rename
  // cannot leave the user with neither file. A new name risks nothing (the
  // volumes are still there), and skips the wait.
  ok = ok && written == total;
  if (ok && policy == VolumePolicy::Replace && platform::ExistsAt(dir, output)) {
    ok = platform::Flush(out);
  }
  if (!platform::Close(out)) ok = false;
  ok = ok && platform::RenameAt(dir, temporary, output,
                                policy == VolumePolicy::Replace ? platform::Placement::ReplaceWritable
                                                                : platform::Placement::NoReplace);
  if (!ok) {
    const platform::Reason why = platform::LastReason();
    if (policy == VolumePolicy::Keep && why.error == platform::Error::AlreadyExists &&
        output_taken != nullptr) {
      *output_taken = true;  // the file appeared while the join ran
    }
    platform::RemoveTemporaryAt(dir, temporary);
    platform::SetLastReason(why);
    return 0;
  }
  if (first_volume_mode) {
    std::memcpy(volume_path, given, prefix);
    std::memcpy(volume_path + prefix, output, output_length + 1);
  }
  return 1;
}

std::int32_t UnSplit(std::uint8_t* scratch, char* volume_path) {
  return JoinVolumeFiles(scratch, volume_path, VolumePolicy::Replace, nullptr, nullptr);
}

}  // namespace kestrun::volumes
