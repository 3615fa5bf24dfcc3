// The public split and join: the calls of split.cpp and join.cpp, with the
// reason of a failure handed back as an ErrorInfo, as the archive operations
// hand theirs back, instead of left with the platform layer.

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "volumes/copy_buffer.h"
#include "volumes/volumes.h"

namespace kestrun::volumes {

namespace {

Failure FailureOf(platform::Error e, Failure format_failure) {
  switch (e) {
    case platform::Error::None: return format_failure;
    case platform::Error::FileNotFound:
    case platform::Error::PathNotFound: return Failure::NotFound;
    case platform::Error::SharingViolation: return Failure::InUse;
    case platform::Error::AlreadyExists: return Failure::Exists;
    case platform::Error::DiskFull: return Failure::DiskFull;
    case platform::Error::NoMemory: return Failure::NoMemory;
    case platform::Error::Invalid: return Failure::BadArgument;
    case platform::Error::Cancelled: return Failure::Cancelled;
    default: return Failure::Io;
  }
}

void Clear(ErrorInfo* error) {
  if (error == nullptr) return;
  error->failure = Failure::None;
  error->path[0] = '\0';
  error->entry[0] = '\0';
  error->system_error = 0;
}

// Fills *error from the platform layer's reason for the failure just met.
// format_failure is the reason when no platform call failed: the files were
// read, but they are not what the operation needs.
void Report(ErrorInfo* error, const char* path, Failure format_failure) {
  if (error == nullptr) return;
  const platform::Reason why = platform::LastReason();
  error->failure = FailureOf(why.error, format_failure);
  error->system_error = why.error == platform::Error::None ? 0 : why.system_error;
  std::snprintf(error->path, sizeof error->path, "%s", path != nullptr ? path : "");
  error->entry[0] = '\0';
}

using detail::Le32;
using detail::ReadWhole;

}  // namespace

std::int32_t SplitFile(std::uint8_t* scratch, const char* file_path, std::uint32_t volume_size,
                       VolumePolicy policy, std::uint32_t* taken_volume,
                       const std::atomic<bool>* cancel, ErrorInfo* error) {
  Clear(error);
  platform::SetLastReason(platform::Reason{});
  const std::int32_t r = SplitVolumes(scratch, file_path, volume_size, policy, taken_volume, cancel);
  if (r < 0) {
    Report(error, file_path, scratch == nullptr || file_path == nullptr ? Failure::BadArgument : Failure::Io);
  }
  return r;
}

std::int32_t JoinVolumes(std::uint8_t* scratch, char* volume_path, VolumePolicy policy,
                         bool* output_taken, const std::atomic<bool>* cancel, ErrorInfo* error,
                         VolumeFault* fault) {
  Clear(error);
  platform::SetLastReason(platform::Reason{});
  const std::int32_t r = JoinVolumeFiles(scratch, volume_path, policy, output_taken, cancel, fault);
  if (r != 1) {
    Report(error, volume_path,
           scratch == nullptr || volume_path == nullptr ? Failure::BadArgument : Failure::Damaged);
  }
  return r;
}

bool ReadSourceName(const char* first_volume, char* name, std::size_t size, ErrorInfo* error) {
  Clear(error);
  if (name != nullptr && size > 0) name[0] = '\0';
  if (first_volume == nullptr || name == nullptr || size == 0) {
    if (error != nullptr) error->failure = Failure::BadArgument;
    return false;
  }
  platform::SetLastReason(platform::Reason{});
  const platform::FileHandle file(platform::OpenFile(first_volume, platform::OpenMode::Read));
  const platform::Handle f = file.get();
  if (!file.valid()) {
    Report(error, first_volume, Failure::Io);
    return false;
  }
  // tag, total_size, name_length, then the name and its NUL.
  std::uint8_t head[12];
  if (ReadWhole(f, head, sizeof head)) {
    const std::uint32_t length = Le32(head + 8);
    char stored[kMaxVolumePath];
    if (length >= 1 && length <= kMaxVolumePath && ReadWhole(f, stored, length)) {
      const std::size_t n = strnlen(stored, length);
      if (n < size) {
        std::memcpy(name, stored, n);
        name[n] = '\0';
      }
    }
  }
  return true;
}

}  // namespace kestrun::volumes
