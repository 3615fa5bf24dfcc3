/*
 * Turns a directory tree into a comparable map, builds volume bytes by hand, and runs splits and
 * joins for the tests. The split and join wrappers all lend the fixture's one scratch_ buffer, so
 * calls on the same fixture must not overlap. Both join wrappers go through Join, which supplies
 * the path buffer and checks its guard bytes, while the split wrappers pass the path straight on.
 */
#include "volumes_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace kestrun::volumes::testing {

namespace {

// Recurses with rel as the path below root, so keys do not depend on where the tree lives.
// Directories get a trailing slash and an empty value, which makes even an empty one show up in a
// comparison.
void Walk(const std::string& root, const std::string& rel, Snapshot* out) {
  for (const std::string& name : kestrun::testing::ListDir(rel.empty() ? root : root + "/" + rel)) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    std::string full = root + "/" + child;
    struct stat st;
    // lstat does not follow links, so a link to a directory is recorded, not descended into.
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[512] = {};
      // readlink adds no NUL, so the text is cut by the returned count; a failure gives an empty
      // target.
      ssize_t n = readlink(full.c_str(), target, sizeof target - 1);
      std::string text = "-> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      (*out)[child] = Bytes(text.begin(), text.end());
    } else if (S_ISDIR(st.st_mode)) {
      (*out)[child + "/"] = Bytes();
      Walk(root, child, out);
    } else if (!S_ISREG(st.st_mode)) {
      // A pipe or a device is recorded by its kind; reading it could wait forever.
      const std::string text = S_ISFIFO(st.st_mode) ? "[pipe]" : "[special file]";
      (*out)[child] = Bytes(text.begin(), text.end());
    } else if (st.st_size > (16 << 20)) {
      // Sparse giants are recorded by size and time, not read.
      std::string text = "[" + std::to_string(st.st_size) + " bytes, modified " +
                         std::to_string(st.st_mtim.tv_sec) + "." +
                         std::to_string(st.st_mtim.tv_nsec) + "]";
      (*out)[child] = Bytes(text.begin(), text.end());
    } else {
      (*out)[child] = kestrun::testing::ReadBytes(full);
    }
  }
}

// Lowest byte first: 1001 (0x3E9) is appended as E9 03 00 00.
void PutLe32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Snapshot TakeSnapshot(const std::string& dir) {
  Snapshot s;
  Walk(dir, "", &s);
  return s;
}

Bytes VolumeImage(const char tag[4], std::uint32_t total_size, const Bytes& data) {
  Bytes b(tag, tag + 4);
  PutLe32(b, total_size);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// name_length is written as given, not taken from name, so the two may disagree; name must bring
// its own NUL.
Bytes FirstVolumeImage(std::uint32_t total_size, std::uint32_t name_length, const Bytes& name,
                       const Bytes& data) {
  Bytes b = VolumeImage("P00", total_size, {});
  PutLe32(b, name_length);
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

std::int32_t VolumesTest::DoSplit(const std::string& path, std::uint32_t volume_size) {
  return Split(scratch_.data(), path.c_str(), volume_size);
}

std::int32_t VolumesTest::DoSplitFile(const std::string& path, std::uint32_t volume_size,
                                      VolumePolicy policy, std::uint32_t* taken) {
  return SplitFile(scratch_.data(), path.c_str(), volume_size, policy, taken);
}

std::int32_t VolumesTest::DoJoin(const std::string& path, std::string* after) {
  return Join(path, [this](char* buffer) { return UnSplit(scratch_.data(), buffer); }, after);
}

std::int32_t VolumesTest::DoJoinVolumes(const std::string& path, VolumePolicy policy, bool* taken,
                                        std::string* after) {
  return Join(
      path,
      [&](char* buffer) { return JoinVolumes(scratch_.data(), buffer, policy, taken); }, after);
}

std::int32_t VolumesTest::Join(const std::string& path,
                               const std::function<std::int32_t(char*)>& join,
                               std::string* after) {
  constexpr std::size_t kBuffer = 260, kGuard = 32;
  std::array<char, kBuffer + kGuard> buffer;
  buffer.fill('\x5A');
  EXPECT_LT(path.size(), kBuffer) << "test path too long for the caller's buffer";
  // The EXPECT above does not stop the test, so the copy is capped too: 259 characters and the NUL
  // just fit.
  std::memcpy(buffer.data(), path.c_str(), std::min(path.size() + 1, kBuffer));
  std::int32_t result = join(buffer.data());
  for (std::size_t i = kBuffer; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], '\x5A') << "UnSplit wrote past the caller's 260 bytes at " << i;
  }
  // The buffer may hold no NUL, so the search stops at 260 bytes.
  if (after) *after = std::string(buffer.data(), strnlen(buffer.data(), kBuffer));
  return result;
}

void VolumesTest::MakeDir(const std::string& rel) {
  std::string path = dir();
  std::size_t at = 0;
  // For "a/b" this makes a, then a/b; mkdir's result is ignored, so existing directories do no
  // harm.
  while (at <= rel.size()) {
    std::size_t next = rel.find('/', at);
    if (next == std::string::npos) next = rel.size();
    path += "/" + rel.substr(at, next - at);
    mkdir(path.c_str(), 0755);
    at = next + 1;
  }
}

}  // namespace kestrun::volumes::testing
