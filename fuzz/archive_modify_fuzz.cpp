// Supprime, Remplace and an append (AddFiles onto the existing archive) on an
// arbitrary archive.
//
// Input: one selector byte, then the archive bytes. The selector picks the
// operation (selector % 3) and its pattern, file_spec or file from small
// tables, so the fuzzer explores the archive bytes while every path of the
// three operations stays reachable.
//
// Layout of the per-process directory:
//   work/A.ARV   the archive
//   work/A.BAK   a user's file at the old temporary name: never touched
//   src/         files that Remplace adds (created once)
//   outside/sentinel
//
// Properties: on any result other than success the whole tree is exactly as
// before (the archive byte-identical, no temporary file left behind; an append
// refuses a damaged chain before writing anything); on
// success only work/A.ARV changed, and the new archive can be walked and
// read back by the library.
#include <cstdint>
#include <memory>
#include <string>

#include "archive/archive.h"
#include "fuzz_support.h"

namespace {

using namespace kestrun;

struct Dirs {
  std::string root, archive, src;
};

const Dirs& Setup() {
  static Dirs d = [] {
    Dirs x;
    x.root = fuzz::ProcessDir("modify");
    mkdir((x.root + "/work").c_str(), 0755);
    mkdir((x.root + "/src").c_str(), 0755);
    mkdir((x.root + "/outside").c_str(), 0755);
    x.archive = x.root + "/work/A.ARV";
    x.src = x.root + "/src";
    auto text = [](const std::string& p, const std::string& s) {
      fuzz::WriteAll(p, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    text(x.root + "/work/A.BAK", "a file of the user's, not a temporary copy\n");
    text(x.root + "/outside/sentinel", "sentinel\n");
    text(x.src + "/A.TXT", "alpha alpha alpha alpha alpha alpha alpha alpha alpha alpha\n");
    text(x.src + "/B.TXT", "b");
    text(x.src + "/Long name here.txt", std::string(700, 'x'));
    fuzz::WriteAll(x.src + "/EMPTY.DAT", nullptr, 0);
    return x;
  }();
  return d;
}

constexpr const char* kPatterns[] = {nullptr, "", "*.*", "A*", "*.TXT", "B.TXT", "?", "LONG NAME HERE.TXT",
                                     "*.", "???????????.???"};
constexpr const char* kFilePatterns[] = {"*.TXT", "*", "A.TXT", "Long name here.txt", "*.DAT", "NONE.*"};
constexpr const char* kFiles[] = {"A.TXT", "B.TXT", "Long name here.txt", "EMPTY.DAT"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Dirs& d = Setup();
  const std::uint8_t sel = data[0];
  fuzz::WriteAll(d.archive, data + 1, size - 1);
  const fuzz::Tree before = fuzz::TakeSnapshot(d.root);

  auto ctx = std::make_unique<Context>();
  InitContext(*ctx);
  std::int32_t r;
  bool ok;
  const char* what;
  const unsigned pick = sel / 3u;
  if (sel % 3 == 0) {
    what = "Supprime";
    const char* pattern = kPatterns[pick % (sizeof kPatterns / sizeof kPatterns[0])];
    r = Supprime(*ctx, d.archive.c_str(), pattern);
    FUZZ_CHECK(r == 0 || r == 1 || r == -1, "Supprime returned %d", r);
    ok = r == 0;
  } else if (sel % 3 == 1) {
    what = "Remplace";
    std::string file_pattern = d.src + "/" + kFilePatterns[pick % (sizeof kFilePatterns / sizeof kFilePatterns[0])];
    r = Remplace(*ctx, d.archive.c_str(), file_pattern.c_str());
    FUZZ_CHECK(r >= -1, "Remplace returned %d", r);
    ok = r > 0;
  } else {
    what = "AddFiles (append)";
    std::string file = d.src + "/" + kFiles[pick % (sizeof kFiles / sizeof kFiles[0])];
    const char* paths[] = {file.c_str()};
    AddOptions opt;
    opt.method = (pick & 8) ? METHOD_STORED : METHOD_COMPRESSED;
    r = AddFiles(*ctx, d.archive.c_str(), paths, 1, opt);
    FUZZ_CHECK(r == 0 || r == 1 || r == -1, "AddFiles returned %d", r);
    ok = r == 0;
  }
  fuzz::CheckNoLeaks(what);

  fuzz::Tree after = fuzz::TakeSnapshot(d.root);
  if (!ok) {
    std::string diff = fuzz::Diff(before, after);
    FUZZ_CHECK(diff.empty(), "%s returned %d and changed the tree: %s", what, r, diff.c_str());
    return 0;
  }
  // Success: only the archive changed, and the library reads it back.
  fuzz::Tree b2 = before, a2 = after;
  b2.erase("work/A.ARV");
  a2.erase("work/A.ARV");
  std::string diff = fuzz::Diff(b2, a2);
  FUZZ_CHECK(diff.empty(), "%s succeeded but changed more than the archive: %s", what, diff.c_str());
  std::int64_t n = 0;
  std::string last_name;
  std::int32_t lr = ListEntries(*ctx, d.archive.c_str(), [&](const EntryInfo& e) {
    last_name = e.name;
    ++n;
    return true;
  });
  FUZZ_CHECK(lr == 0, "%s returned %d but the new archive does not list (%d)", what, r, lr);
  if (sel % 3 == 2) {
    // The appended entry ends the chain, under the file's own name.
    const char* added = kFiles[pick % (sizeof kFiles / sizeof kFiles[0])];
    FUZZ_CHECK(last_name == added, "append succeeded, but the last entry is '%s', not '%s'", last_name.c_str(),
               added);
  }
  fuzz::CheckNoLeaks("ListEntries");
  return 0;
}
