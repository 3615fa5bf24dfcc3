// Shared fixture of the volume tests: a scratch buffer, Split and UnSplit
// through the caller-side buffers the real callers use, and directory snapshots
// for "nothing changed" checks.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "volumes/volumes.h"

namespace kestrun::volumes::testing {

using kestrun::testing::Bytes;

// Every file under a directory (relative path -> content; a symbolic link is
// recorded as "-> target", a pipe as "[pipe]", a file above 16 MiB by its size
// and time), so a test can check a call changed nothing.
using Snapshot = std::map<std::string, Bytes>;
Snapshot TakeSnapshot(const std::string& dir);

// A volume image: tag, total_size, then (first volume) name_length and name.
Bytes VolumeImage(const char tag[4], std::uint32_t total_size, const Bytes& data);
Bytes FirstVolumeImage(std::uint32_t total_size, std::uint32_t name_length, const Bytes& name,
                       const Bytes& data);

class VolumesTest : public kestrun::testing::TempDirTest {
 protected:
  std::int32_t DoSplit(const std::string& path, std::uint32_t volume_size);

  // UnSplit on a 260-byte buffer holding path, followed by guard bytes that
  // must never change. *after receives the buffer's string afterwards.
  std::int32_t DoJoin(const std::string& path, std::string* after = nullptr);

  // SplitFile and JoinVolumes with a policy, on the same buffers.
  std::int32_t DoSplitFile(const std::string& path, std::uint32_t volume_size,
                           VolumePolicy policy, std::uint32_t* taken = nullptr);
  std::int32_t DoJoinVolumes(const std::string& path, VolumePolicy policy, bool* taken = nullptr,
                             std::string* after = nullptr);

  // Creates dir()/rel (and the directories on the way).
  void MakeDir(const std::string& rel);

  // Runs join on a 260-byte buffer holding path, with the guard checks above.
  std::int32_t Join(const std::string& path, const std::function<std::int32_t(char*)>& join,
                    std::string* after);

  std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(kCopyBlock);
};

}  // namespace kestrun::volumes::testing
