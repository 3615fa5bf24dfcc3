// UnSplit on arbitrary first and second volumes, in first-volume mode and in
// output mode.
//
// Input: one flags byte (bit 0: first-volume mode; bit 1: a variant path, see
// below; bit 2: no second volume), two bytes giving the length of the first
// volume (modulo the bytes left + 1), then the first volume, then the second.
//
// Layout of the per-process directory:
//   d/REPORT.P00, d/REPORT.P01   the volumes (the input)
//   d/REPORT.DOC                 an existing file at the output-mode output path
//   d/VICTIM.TXT                 another existing file a stored name may point at
//   outside/sentinel
//
// Properties: the caller's buffer is exactly 260 bytes on the heap (a write past
// it is caught); no handle or allocation leaks; on failure (0) the whole tree
// is exactly as before; on success only the rebuilt file changed or appeared,
// inside d/, holding total_size bytes that are the volumes' data in order, and
// in first-volume mode the buffer names that file.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "volumes/volumes.h"

namespace {

using kestrun::fuzz::Bytes;

struct Dirs {
  std::string root, d;
};

const Dirs& Setup() {
  static Dirs x = [] {
    Dirs y;
    y.root = kestrun::fuzz::ProcessDir("unsplit");
    y.d = y.root + "/d";
    mkdir(y.d.c_str(), 0755);
    mkdir((y.root + "/outside").c_str(), 0755);
    auto text = [](const std::string& p, const std::string& s) {
      kestrun::fuzz::WriteAll(p, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    text(y.root + "/outside/sentinel", "sentinel\n");
    return y;
  }();
  return x;
}

void Reset(const Dirs& x) {
  kestrun::fuzz::EmptyDir(x.d);
  auto text = [](const std::string& p, const std::string& s) {
    kestrun::fuzz::WriteAll(p, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  text(x.d + "/REPORT.DOC", "the user's REPORT.DOC, which only a whole join may replace\n");
  text(x.d + "/VICTIM.TXT", "another file of the user's\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const Dirs& x = Setup();
  const std::uint8_t flags = data[0];
  std::size_t rest = size - 3;
  std::size_t len0 = (static_cast<std::size_t>(data[1]) | (static_cast<std::size_t>(data[2]) << 8)) % (rest + 1);
  Bytes v0(data + 3, data + 3 + len0);
  Bytes v1(data + 3 + len0, data + size);
  const bool second = (flags & 4) == 0;

  Reset(x);
  kestrun::fuzz::WriteAll(x.d + "/REPORT.P00", v0);
  if (second) kestrun::fuzz::WriteAll(x.d + "/REPORT.P01", v1);
  const kestrun::fuzz::Tree before = kestrun::fuzz::TakeSnapshot(x.root);

  // Bit 1 picks the variant of each mode: a first volume named in lower case,
  // or an output path that names the second volume itself (which must be
  // refused before it is overwritten).
  std::string path = x.d + ((flags & 1) ? ((flags & 2) ? "/REPORT.p00" : "/REPORT.P00")
                                        : ((flags & 2) ? "/REPORT.P01" : "/REPORT.DOC"));
  std::unique_ptr<char[]> buffer(new char[260]);
  std::memset(buffer.get(), 0x55, 260);
  std::memcpy(buffer.get(), path.c_str(), path.size() + 1);
  std::uint8_t* scratch = new std::uint8_t[kestrun::volumes::kCopyBlock];
  std::int32_t r = kestrun::volumes::UnSplit(scratch, buffer.get());
  delete[] scratch;
  kestrun::fuzz::CheckNoLeaks("UnSplit");
  FUZZ_CHECK(r == 0 || r == 1, "UnSplit returned %d", r);

  const kestrun::fuzz::Tree after = kestrun::fuzz::TakeSnapshot(x.root);
  if (r == 0) {
    std::string diff = kestrun::fuzz::Diff(before, after);
    FUZZ_CHECK(diff.empty(), "UnSplit failed and changed the tree: %s", diff.c_str());
    return 0;
  }

  // Success: which file was rebuilt?
  std::string out_rel;
  if (flags & 1) {
    FUZZ_CHECK(std::memchr(buffer.get(), 0, 260) != nullptr, "result path not terminated within 260 bytes");
    std::string out(buffer.get());
    FUZZ_CHECK(out.compare(0, x.d.size() + 1, x.d + "/") == 0, "rebuilt outside d/: %s", out.c_str());
    out_rel = out.substr(x.root.size() + 1);
  } else {
    out_rel = path.substr(x.root.size() + 1);
  }
  FUZZ_CHECK(out_rel.find('/', 2) == std::string::npos, "rebuilt file not directly in d/: %s", out_rel.c_str());
  kestrun::fuzz::Tree b2 = before, a2 = after;
  auto it = a2.find(out_rel);
  FUZZ_CHECK(it != a2.end() && it->second.kind == 'f', "success, but no file at %s", out_rel.c_str());
  std::string rebuilt = it->second.data;
  b2.erase(out_rel);
  a2.erase(out_rel);
  std::string diff = kestrun::fuzz::Diff(b2, a2);
  FUZZ_CHECK(diff.empty(), "UnSplit changed more than its output: %s", diff.c_str());

  // The rebuilt bytes are the volumes' data in order, total_size of them.
  FUZZ_CHECK(v0.size() >= 12, "success from a first volume of %zu bytes", v0.size());
  std::uint32_t total = kestrun::fuzz::Le32(v0.data() + 4);
  std::uint32_t name_length = kestrun::fuzz::Le32(v0.data() + 8);
  FUZZ_CHECK(name_length <= v0.size() - 12, "success with name_length %u past the volume", name_length);
  std::string data0(v0.begin() + 12 + name_length, v0.end());
  std::string expect = data0;
  if (total != data0.size()) {
    FUZZ_CHECK(second && v1.size() >= 8, "success without the second volume");
    expect += std::string(v1.begin() + 8, v1.end());
  }
  FUZZ_CHECK(rebuilt.size() == total, "rebuilt %zu bytes, total_size %u", rebuilt.size(), total);
  FUZZ_CHECK(rebuilt == expect, "rebuilt bytes are not the volumes' data");
  return 0;
}
