// The volumes subsystem's face inside the library: the public interface
// (kestrun/volumes.h) and the calls the library builds it on.
//
// Not installed: programs include <kestrun/kestrun.hpp>.
#pragma once

#include <atomic>
#include <cstdint>

#include "kestrun/volumes.h"

namespace kestrun::volumes {

// The format's own name, as the library's sources spell it.
constexpr std::uint32_t DEFAULT_VOLUME_SIZE = kDefaultVolumeSize;

// SplitFile and JoinVolumes without the ErrorInfo: they leave their reason
// where every platform call leaves it (platform::LastReason()), which is all
// the DLL's Split and UnSplit need; the public calls turn it into an
// ErrorInfo.
std::int32_t SplitVolumes(std::uint8_t* scratch, const char* file_path, std::uint32_t volume_size,
                          VolumePolicy policy, std::uint32_t* taken_volume,
                          const std::atomic<bool>* cancel);
// fault (may be null) as JoinVolumes gives it.
std::int32_t JoinVolumeFiles(std::uint8_t* scratch, char* volume_path, VolumePolicy policy,
                             bool* output_taken, const std::atomic<bool>* cancel,
                             VolumeFault* fault = nullptr);

}  // namespace kestrun::volumes
