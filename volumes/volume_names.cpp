#include "volumes/volume_names.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace kestrun::volumes::detail {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t FileNameStart(const char* path, std::size_t length) {
  std::size_t start = 0;
  if (platform::kWindowsPaths && length >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    start = 2;
  }
  for (std::size_t i = start; i < length; ++i) {
    if (platform::IsSeparator(path[i])) start = i + 1;
  }
  return start;
}

std::size_t StemLength(const char* path, std::size_t length) {
  for (std::size_t i = length; i > 0; --i) {
    if (path[i - 1] == '.') return i;
  }
  return 0;
}

bool OpenVolumeSite(const char* path, std::size_t length, platform::Dir file_dir, std::size_t name_start,
                    VolumeSite* site) {
  site->Close();
  const std::size_t stem = StemLength(path, length);
  if (stem == 0) {
    platform::SetLastError(platform::Error::Invalid);
    return false;
  }
  if (stem > name_start) {  // the dot is in the file's own name
    site->dir = file_dir;
    site->prefix = name_start;
    site->stem_length = stem - name_start;
    std::memcpy(site->stem, path + name_start, site->stem_length);
    site->stem[site->stem_length] = '\0';
    return true;
  }
  // The dot is in a directory name: the volumes lie in that directory's
  // parent, which is looked up once, by the path of the first volume.
  char first[kMaxVolumePath];
  char name[kMaxVolumePath];
  if (!VolumePath(path, stem, 0, first)) {
    platform::SetLastError(platform::Error::Invalid);
    return false;
  }
  platform::DirHandle d(platform::OpenParentDir(first, /*follow_link=*/false, name, sizeof name));
  if (!d.valid()) return false;
  const std::size_t n = std::strlen(name);
  // name is the dotted component's part of the stem and "P00".
  if (n < 4 || n - 3 > stem || std::memcmp(path + stem - (n - 3), name, n - 3) != 0) {
    platform::SetLastError(platform::Error::Invalid);
    return false;
  }
  site->dir = d.get();
  site->own = std::move(d);
  site->stem_length = n - 3;
  site->prefix = stem - site->stem_length;
  std::memcpy(site->stem, name, site->stem_length);
  site->stem[site->stem_length] = '\0';
  return true;
}

bool IsReadOnlyAt(platform::Dir d, const char* name) {
  platform::FileInfo info{};
  return platform::GetInfoAt(d, name, &info) && (info.attributes & platform::ATTR_READONLY) != 0 &&
         (info.attributes & platform::ATTR_DIRECTORY) == 0;
}

bool VolumePath(const char* stem, std::size_t stem_length, std::uint32_t number,
                char out[kMaxVolumePath]) {
  char prefix[kMaxVolumePath];
  if (stem_length >= kMaxVolumePath) return false;
  std::memcpy(prefix, stem, stem_length);
  prefix[stem_length] = '\0';
  int n = std::snprintf(out, kMaxVolumePath, "%sP%02d", prefix, static_cast<int>(number));
  return n > 0 && static_cast<std::size_t>(n) < kMaxVolumePath;
}

void VolumeTag(std::uint32_t number, std::uint8_t tag[4]) {
  char ext[16] = {};
  std::snprintf(ext, sizeof ext, "P%02d", static_cast<int>(number));
  // Copies the NUL of "P01" as the fourth byte; "P100" fills all four.
  std::memcpy(tag, ext, 4);
}

bool IsVolumeExtension(const char* ext) {
  if (ext[0] != 'P' && ext[0] != 'p') return false;
  std::size_t digits = 0;
  while (IsDigit(ext[1 + digits])) ++digits;
  return digits >= 2 && ext[1 + digits] == '\0';
}

platform::Handle CreateTemporary(platform::Dir d, std::size_t prefix_length, const char* avoid,
                                 char out[kMaxVolumePath]) {
  // On Windows the names are joined to the directory's final path, which may
  // be longer than the path the caller gave.
  const std::size_t held_length = std::strlen(platform::DirPrefix(d));
  if (held_length > prefix_length) prefix_length = held_length;
  if (prefix_length + 1 >= kMaxVolumePath) {
    platform::SetLastError(platform::Error::Invalid);
    return platform::kInvalidHandle;
  }
  return platform::CreateTemporaryAt(d, kMaxVolumePath - 1 - prefix_length, avoid,
                                     platform::NewFileAccess::Default, out);
}

bool SamePath(const char* a, const char* b) { return platform::StrICmp(a, b) == 0; }

}  // namespace kestrun::volumes::detail
