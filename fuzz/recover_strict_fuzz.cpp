// RecoverArchive on an arbitrary file. Built against the core with its CRC
// comparisons in place, it checks, independently of the scan:
//   - nothing changes but the output file: the input is byte-identical, no
//     temporary is left, nothing appears anywhere else;
//   - every entry the recovered archive holds verifies: a test of it (which
//     expands every entry and compares its CRC) finds no damaged entry, and
//     its chain is whole, counted and ends at the end of the file;
//   - the recovered archive is undamaged, so recovering it again gives it
//     back byte for byte; and an input the scan finds undamaged comes back
//     byte-identical.
#include <cstdint>
#include <memory>
#include <string>

#include "archive/archive.h"
#include "fuzz_support.h"

namespace {

using namespace kestrun;

struct Dirs {
  std::string root, archive, out, again;
};

const Dirs& Setup() {
  static Dirs d = [] {
    Dirs x;
    x.root = fuzz::ProcessDir("recover");
    mkdir((x.root + "/work").c_str(), 0755);
    mkdir((x.root + "/outside").c_str(), 0755);
    fuzz::WriteAll(x.root + "/outside/sentinel", reinterpret_cast<const std::uint8_t*>("sentinel\n"), 9);
    x.archive = x.root + "/work/A.KST";
    x.out = x.root + "/work/OUT.KST";
    x.again = x.root + "/work/AGAIN.KST";
    return x;
  }();
  return d;
}

bool Undamaged(const ScanReport& r) {
  return r.header_sound && r.chain_whole && r.lost.empty() && r.uncounted_entries == 0 &&
         r.trailing_bytes == 0 && r.file_size >= r.chain_end &&
         static_cast<std::size_t>(r.entry_count) == r.entries.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Dirs& d = Setup();
  ::unlink(d.out.c_str());
  ::unlink(d.again.c_str());
  fuzz::WriteAll(d.archive, data, size);
  const fuzz::Tree before = fuzz::TakeSnapshot(d.root);

  auto ctx = std::make_unique<Context>();
  InitContext(*ctx);
  ScanReport report;
  RecoverOptions options;
  options.out_path = d.out.c_str();
  const std::int32_t r = RecoverArchive(*ctx, d.archive.c_str(), options, &report);
  FUZZ_CHECK(r == 0 || r == 1 || r == -1, "RecoverArchive returned %d", r);
  fuzz::CheckNoLeaks("RecoverArchive");

  fuzz::Tree after = fuzz::TakeSnapshot(d.root);
  const bool made = after.erase("work/OUT.KST") > 0;
  const std::string diff = fuzz::Diff(before, after);
  FUZZ_CHECK(diff.empty(), "RecoverArchive returned %d and changed more than its output: %s", r, diff.c_str());
  FUZZ_CHECK(made == (r == 0), "RecoverArchive returned %d but %s an output", r, made ? "made" : "did not make");
  if (r != 0) return 0;

  for (const ScannedEntry& e : report.entries) {
    FUZZ_CHECK(e.verified, "entry '%s' kept unverified", e.info.name);
  }
  const fuzz::Bytes out = fuzz::ReadAll(d.out);
  if (Undamaged(report)) {
    FUZZ_CHECK(out == fuzz::Bytes(data, data + size), "an undamaged archive did not come back byte for byte");
  }

  // Every entry of the output verifies, and its chain covers the file.
  ScanReport check;
  FUZZ_CHECK(ScanArchive(*ctx, d.out.c_str(), ScanDepth::Full, &check) == 0 || report.entries.empty(),
             "the recovered archive cannot be scanned");
  if (!report.entries.empty()) {
    FUZZ_CHECK(Undamaged(check), "the recovered archive is itself damaged (%zu lost, %u uncounted)",
               check.lost.size(), check.uncounted_entries);
    FUZZ_CHECK(check.entries.size() == report.entries.size(), "recovered %zu entries, the output holds %zu",
               report.entries.size(), check.entries.size());
  }
  ReadOptions test;
  test.mode = ReadMode::Test;
  std::int32_t damaged = 0;
  test.on_entry = [&](const EntryInfo&, int outcome) {
    if (outcome != 0) ++damaged;
    return true;
  };
  const std::int32_t tr = ReadEntries(*ctx, d.out.c_str(), test);
  FUZZ_CHECK(damaged == 0 && tr >= 0, "the recovered archive holds %d damaged entries (test returned %d)", damaged,
             tr);

  RecoverOptions again;
  again.out_path = d.again.c_str();
  FUZZ_CHECK(RecoverArchive(*ctx, d.out.c_str(), again, nullptr) == 0 || report.entries.empty(),
             "the recovered archive cannot be recovered again");
  if (!report.entries.empty()) {
    FUZZ_CHECK(fuzz::ReadAll(d.again) == out, "recovering the recovered archive changed it");
  }
  fuzz::CheckNoLeaks("the checks");
  return 0;
}
