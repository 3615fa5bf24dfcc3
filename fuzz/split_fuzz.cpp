// Split then UnSplit of arbitrary contents at arbitrary volume sizes: the
// volumes have the documented sizes and join back to the same bytes, in
// first-volume mode and in output mode; a name the join could not create is
// not split at all.
//
// Input: two bytes choosing the volume size (1001 to 5096) and one choosing the
// file name, then the file's contents.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "volumes/volumes.h"

namespace {

using kestrun::fuzz::Bytes;

constexpr const char* kNames[] = {"REPORT.DOC", "a.b.c", "X.", "Long file name.text", "F.P00.TXT"};

std::uint64_t FileSize(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : ~std::uint64_t{0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const std::string root = kestrun::fuzz::ProcessDir("split");
  const std::string d = root + "/d";
  kestrun::fuzz::EmptyDir(d);
  const std::uint32_t volume_size = 1001u + ((data[0] | (data[1] << 8)) % 4096u);
  const std::string name = kNames[data[2] % (sizeof kNames / sizeof kNames[0])];
  const Bytes content(data + 3, data + size);
  const std::string file = d + "/" + name;
  kestrun::fuzz::WriteAll(file, content);

  std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kestrun::volumes::kCopyBlock]);
  const std::int32_t n = kestrun::volumes::Split(scratch.get(), file.c_str(), volume_size);
  kestrun::fuzz::CheckNoLeaks("Split");
  // A name that ends in a dot cannot be created as it is on Windows, where the
  // same volumes may be joined: it is not split at all, and nothing is written.
  if (name.back() == '.' && !content.empty()) {
    FUZZ_CHECK(n == -1, "Split of a name ending in a dot gave %d", n);
    FUZZ_CHECK(FileSize(file.substr(0, file.rfind('.') + 1) + "P00") == ~std::uint64_t{0},
               "a refused split wrote a volume");
    return 0;
  }
  if (content.empty()) {
    FUZZ_CHECK(n == 0, "empty file gave %d", n);
    return 0;
  }
  FUZZ_CHECK(n >= 1, "Split of %zu bytes at %u gave %d", content.size(), volume_size, n);

  // Sizes: every volume but the last is exactly volume_size; together they
  // hold the file and the headers (12 + name_length in the first, 8 in others).
  const std::string stem = file.substr(0, file.rfind('.') + 1);
  std::uint64_t total = 0;
  for (std::int32_t k = 0; k < n; ++k) {
    char ext[8];
    std::snprintf(ext, sizeof ext, "P%02d", static_cast<int>(k));
    std::uint64_t s = FileSize(stem + ext);
    FUZZ_CHECK(s != ~std::uint64_t{0}, "volume %d missing", static_cast<int>(k));
    if (k + 1 < n) FUZZ_CHECK(s == volume_size, "volume %d has %llu bytes", static_cast<int>(k),
                              static_cast<unsigned long long>(s));
    total += s;
  }
  const std::uint64_t headers = 12 + name.size() + 1 + 8ull * static_cast<std::uint64_t>(n - 1);
  FUZZ_CHECK(total == content.size() + headers, "volumes hold %llu bytes for %zu", static_cast<unsigned long long>(total),
             content.size());

  // First-volume mode rebuilds the file under its stored name.
  unlink(file.c_str());
  std::unique_ptr<char[]> buf(new char[260]);
  std::memset(buf.get(), 0, 260);
  std::string first = stem + "P00";
  std::memcpy(buf.get(), first.c_str(), first.size() + 1);
  std::int32_t r = kestrun::volumes::UnSplit(scratch.get(), buf.get());
  kestrun::fuzz::CheckNoLeaks("UnSplit");
  FUZZ_CHECK(r == 1, "first-volume join of %d volumes failed", n);
  FUZZ_CHECK(std::string(buf.get()) == file, "rebuilt path %s", buf.get());
  FUZZ_CHECK(kestrun::fuzz::ReadAll(file) == content, "first-volume join changed the bytes");

  // Output mode over the file just rebuilt.
  std::string out = file;
  std::memcpy(buf.get(), out.c_str(), out.size() + 1);
  r = kestrun::volumes::UnSplit(scratch.get(), buf.get());
  FUZZ_CHECK(r == 1, "output-mode join failed");
  kestrun::fuzz::CheckNoLeaks("UnSplit");
  FUZZ_CHECK(kestrun::fuzz::ReadAll(file) == content, "output-mode join changed the bytes");
  return 0;
}
