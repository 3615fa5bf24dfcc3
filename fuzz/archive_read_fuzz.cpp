// A whole archive, arbitrary bytes, fed to every reader: ListEntries,
// ReadEntries in Test, Print and Extract modes, and Desarchive.
//
// Layout of the per-process directory:
//   in/A.ARV          the archive (the input bytes)
//   outside/sentinel  a file no reader may touch
//   extract/          the only place a reader may write
//
// extract/ starts each run with symbolic links named like the seed entries,
// pointing at the sentinel and at outside/: a reader must replace such a link,
// never write through it.
//
// Properties: no crash, no leak of handles or allocations, the archive is never
// changed by a reader, and after every call the tree outside extract/ is exactly
// as before (nothing appeared, nothing changed, the sentinel intact). Extracted
// entries, when reported done, have the size their header claims.
#include <cstdint>
#include <memory>
#include <string>

#include "archive/archive.h"
#include "fuzz_support.h"

namespace {

using namespace kestrun;
using kestrun::fuzz::Bytes;

using codec::NullSink;

struct Dirs {
  std::string root, archive, extract, sentinel;
};

const Dirs& Setup() {
  static Dirs d = [] {
    Dirs x;
    x.root = fuzz::ProcessDir("read");
    mkdir((x.root + "/in").c_str(), 0755);
    mkdir((x.root + "/outside").c_str(), 0755);
    mkdir((x.root + "/extract").c_str(), 0755);
    x.archive = x.root + "/in/A.ARV";
    x.extract = x.root + "/extract";
    x.sentinel = x.root + "/outside/sentinel";
    const char text[] = "sentinel: must never change\n";
    fuzz::WriteAll(x.sentinel, reinterpret_cast<const std::uint8_t*>(text), sizeof text - 1);
    return x;
  }();
  return d;
}

// Links an attacker may have planted in the output directory.
void PlantLinks(const Dirs& d) {
  for (const char* name : {"text.dat", "zeros.dat", "one.dat", "TEXT.DAT", "A rather long file name.text"}) {
    (void)!symlink("../outside/sentinel", (d.extract + "/" + name).c_str());
  }
  (void)!symlink("../outside", (d.extract + "/OUT").c_str());
}

void CheckOutside(const Dirs& d, const fuzz::Tree& before, const char* what) {
  fuzz::Tree after = fuzz::TakeSnapshot(d.root, {"extract"});
  std::string diff = fuzz::Diff(before, after);
  FUZZ_CHECK(diff.empty(), "%s wrote outside extract/: %s", what, diff.c_str());
  fuzz::CheckNoLeaks(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Dirs& d = Setup();
  fuzz::WriteAll(d.archive, data, size);
  fuzz::EmptyDir(d.extract);
  PlantLinks(d);
  const fuzz::Tree before = fuzz::TakeSnapshot(d.root, {"extract"});

  auto ctx = std::make_unique<Context>();
  InitContext(*ctx);

  std::int64_t listed = 0;
  std::int32_t r = ListEntries(*ctx, d.archive.c_str(), [&](const EntryInfo& e) {
    FUZZ_CHECK(e.name[256] == '\0' || std::memchr(e.name, 0, sizeof e.name) != nullptr, "unterminated name");
    ++listed;
    return true;
  });
  FUZZ_CHECK(r == 0 || r == 1 || r == -1, "ListEntries returned %d", r);
  FUZZ_CHECK(listed <= kMaxEntries, "listed %lld entries", static_cast<long long>(listed));
  CheckOutside(d, before, "ListEntries");

  ReadOptions test;
  test.mode = ReadMode::Test;
  r = ReadEntries(*ctx, d.archive.c_str(), test);
  FUZZ_CHECK(r == 0 || r == 1 || r == -1, "ReadEntries(Test) returned %d", r);
  CheckOutside(d, before, "ReadEntries(Test)");
  FUZZ_CHECK(fuzz::TakeSnapshot(d.extract).size() == 6, "ReadEntries(Test) wrote files");

  NullSink sink;
  ReadOptions print;
  print.mode = ReadMode::Print;
  print.sink = &sink;
  r = ReadEntries(*ctx, d.archive.c_str(), print);
  FUZZ_CHECK(r == 0 || r == 1 || r == -1, "ReadEntries(Print) returned %d", r);
  CheckOutside(d, before, "ReadEntries(Print)");

  ReadOptions ex;
  ex.mode = ReadMode::Extract;
  ex.out_dir = d.extract.c_str();
  ex.overwrite = Overwrite::Always;
  ex.on_entry = [&](const EntryInfo& e, int outcome) {
    if (outcome == 0) {
      // A finished file is whole: exactly the size its header claims.
      std::string p = d.extract + "/" + e.name;
      struct stat st;
      FUZZ_CHECK(lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode), "entry '%s' reported done, no plain file",
                 e.name);
      FUZZ_CHECK(static_cast<std::uint64_t>(st.st_size) == e.header.original_size,
                 "entry '%s' reported done with %lld of %u bytes", e.name, static_cast<long long>(st.st_size),
                 e.header.original_size);
    }
    return true;
  };
  r = ReadEntries(*ctx, d.archive.c_str(), ex);
  FUZZ_CHECK(r == 0 || r == 1 || r == -1, "ReadEntries(Extract) returned %d", r);
  CheckOutside(d, before, "ReadEntries(Extract)");

  fuzz::EmptyDir(d.extract);
  PlantLinks(d);
  std::string target = d.extract + "/";
  r = Desarchive(*ctx, d.archive.c_str(), target.c_str());
  FUZZ_CHECK(r == 0 || r == 1 || r == -1, "Desarchive returned %d", r);
  CheckOutside(d, before, "Desarchive");
  return 0;
}
