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
using platform::kMaxPath;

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

}  // namespace

std::int32_t Split(std::uint8_t* scratch, const char* file_path, std::uint32_t volume_size) {
  if (scratch == nullptr || file_path == nullptr) return -1;
  std::size_t length = ::strnlen(file_path, kMaxPath);
  if (length == 0 || length >= kMaxPath) return -1;
  std::size_t stem = detail::StemLength(file_path, length);
  if (stem == 0) return -1;  // no dot in the file name: no volume name to build

  std::uint32_t size = volume_size > 1000 ? volume_size : DEFAULT_VOLUME_SIZE;

  Handle source = platform::OpenFile(file_path, platform::OpenMode::Read);
  if (source == kInvalidHandle) return -1;
  std::uint64_t file_size = 0;
  if (!platform::GetFileSize(source, &file_size) || file_size > 0xFFFFFFFFu) {
    // total_size is 32 bits: a larger file could not be joined whole.
    platform::Close(source);
    return -1;
  }
  if (file_size == 0) {
    platform::Close(source);
    return 0;
  }
  const std::uint32_t total = static_cast<std::uint32_t>(file_size);

  // source_name: the name and extension as they stand in file_path.
  const char* source_name = file_path + detail::FileNameStart(file_path, length);
  const std::uint32_t name_length =
      static_cast<std::uint32_t>(std::strlen(source_name) + 1);  // at most 260

  const std::uint64_t count = VolumeCount(total, size, name_length);
  char path[kMaxPath];
  if (count > 0x7FFFFFFFu ||
      !detail::VolumePath(file_path, stem, static_cast<std::uint32_t>(count - 1), path) ||
      WouldOverwriteSource(file_path, stem, length, count)) {
    platform::Close(source);
    return -1;
  }

  const platform::CopyBuffer buffer(detail::CopyBufferSize(total), scratch, static_cast<std::uint32_t>(kCopyBlock));
  std::uint32_t remaining = total;
  std::uint32_t created = 0;  // volumes 0 .. created-1 exist because of this call
  Handle volume = kInvalidHandle;
  bool ok = true;
  for (std::uint32_t k = 0; ok && remaining > 0; ++k) {
    detail::VolumePath(file_path, stem, k, path);
    volume = platform::OpenFile(path, platform::OpenMode::Create);
    if (volume == kInvalidHandle) {
      ok = false;
      break;
    }
    ++created;

    // The header goes out in one write: volume_tag, total_size and, in the
    // first volume, name_length and source_name.
    std::uint8_t header[detail::kFirstHeaderSize + detail::kMaxNameLength];
    detail::VolumeTag(k, header);
    PutLe32(header + 4, total);
    std::uint32_t header_size = detail::kCommonHeaderSize;
    if (k == 0) {
      PutLe32(header + 8, name_length);
      std::memcpy(header + detail::kFirstHeaderSize, source_name, name_length);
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

    Handle done = volume;
    volume = kInvalidHandle;
    if (!platform::Close(done)) ok = false;  // the volume's data may not be on disk
  }

  if (volume != kInvalidHandle) platform::Close(volume);
  platform::Close(source);
  if (ok) return static_cast<std::int32_t>(created);

  // A failed split removes the volumes it wrote: an incomplete set is of no use
  // and would only be mistaken for a good one later. Files that do not come
  // from this call (later volumes of an earlier split, say) are left alone.
  for (std::uint32_t k = 0; k < created; ++k) {
    detail::VolumePath(file_path, stem, k, path);
    platform::DeletePath(path);
  }
  return -1;
}

}  // namespace kestrun::volumes
