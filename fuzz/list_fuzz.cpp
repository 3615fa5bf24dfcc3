// An arbitrary list file fed to Archive/ArchiveNC/Ajoute: records of 300
// bytes, each a path and a NUL (or no NUL at all), naming whatever the bytes
// name.
//
// Input: one selector byte (bit 0: stored; bit 1: append to an existing
// archive), then the list file. The process works in its own directory, where
// src/ holds a few files that relative paths in seeds name.
//
// Properties: no crash or overread (a record without its NUL is the classic
// one), no leak, nothing changes but the archive, and on success the archive
// lists exactly one entry per complete record (plus the old ones when
// appending). Reads of what the paths name must end: a path to a device or a
// FIFO must not hang the call (-timeout catches it).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "archive/archive.h"
#include "fuzz_support.h"

namespace {

using namespace kestrun;

struct Dirs {
  std::string root;
};

const Dirs& Setup() {
  static Dirs d = [] {
    Dirs x;
    x.root = fuzz::ProcessDir("list");
    if (chdir(x.root.c_str()) != 0) std::abort();  // relative paths in lists resolve here
    mkdir("src", 0755);
    mkdir("outside", 0755);
    auto text = [](const std::string& p, const std::string& s) {
      fuzz::WriteAll(p, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    text("src/A.TXT", "alpha alpha alpha alpha alpha alpha alpha alpha alpha alpha alpha\n");
    text("src/B", "b");
    text("src/Long name.text", std::string(500, 'q'));
    fuzz::WriteAll("src/EMPTY", nullptr, 0);
    text("outside/sentinel", "sentinel\n");
    return x;
  }();
  return d;
}

fuzz::Bytes Seed() {
  fuzz::Bytes b;
  for (const char* p : {"src/A.TXT", "src/B"}) {
    fuzz::Bytes r(300, 0);
    std::memcpy(r.data(), p, std::strlen(p));
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Dirs& d = Setup();
  (void)d;
  const std::uint8_t sel = data[0];
  fuzz::WriteAll("list.lst", data + 1, size - 1);
  unlink("A.ARV");
  std::int64_t old_entries = 0;
  auto ctx = std::make_unique<Context>();
  if (sel & 2) {
    InitContext(*ctx);
    fuzz::Bytes seed = Seed();
    fuzz::WriteAll("seed.lst", seed);
    FUZZ_CHECK(ArchiveNC(*ctx, "A.ARV", "seed.lst") == 0, "could not make the archive to append to");
    old_entries = 2;
  }
  const fuzz::Tree before = fuzz::TakeSnapshot(".", {"A.ARV"});

  InitContext(*ctx);
  std::int32_t r;
  if (sel & 2) {
    r = (sel & 1) ? AjouteNC(*ctx, "A.ARV", "list.lst") : Ajoute(*ctx, "A.ARV", "list.lst");
  } else {
    r = (sel & 1) ? ArchiveNC(*ctx, "A.ARV", "list.lst") : Archive(*ctx, "A.ARV", "list.lst");
  }
  FUZZ_CHECK(r == 0 || r == -1, "result %d", r);
  fuzz::CheckNoLeaks("Archive");
  std::string diff = fuzz::Diff(before, fuzz::TakeSnapshot(".", {"A.ARV"}));
  FUZZ_CHECK(diff.empty(), "changed more than the archive: %s", diff.c_str());
  if (r == 0) {
    std::int64_t n = 0;
    std::int32_t lr = ListEntries(*ctx, "A.ARV", [&](const EntryInfo&) {
      ++n;
      return true;
    });
    FUZZ_CHECK(lr == 0, "success, but the archive does not list (%d)", lr);
    const std::int64_t records = static_cast<std::int64_t>((size - 1) / kListRecordSize);
    FUZZ_CHECK(n == old_entries + records, "success with %lld entries for %lld records",
               static_cast<long long>(n), static_cast<long long>(old_entries + records));
  }
  return 0;
}
