// Two Contexts never share anything: several threads, each with its own
// Context, scratch buffer and directory, run every operation at once, and each
// one gets exactly the results and files it would get alone. A hidden static
// buffer or record in any subsystem shows up here as a wrong result, a
// corrupted archive, or (under the thread sanitizer) a race report.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"
#include "volumes/volumes.h"

namespace kestrun::testing {
namespace {

class Concurrency : public TempDirTest {};

// One thread's round: build, append, extract, delete, refresh, split, join.
std::string Round(const std::string& d, int seed) {
  auto ctx = NewContext();
  const Bytes text = Compressible(3000 + 97 * static_cast<std::size_t>(seed));
  const Bytes random = RandomBytes(500 + static_cast<std::size_t>(seed), static_cast<std::uint32_t>(seed));
  WriteBytes(d + "/Text file.txt", text);
  WriteBytes(d + "/RANDOM.BIN", random);
  WriteBytes(d + "/list.lst", ListFile({d + "/Text file.txt", d + "/RANDOM.BIN"}));
  const std::string a = d + "/A.ARV";
  if (Archive(*ctx, a.c_str(), (d + "/list.lst").c_str()) != 0) return "Archive";
  if (AjouteNC(*ctx, a.c_str(), (d + "/list.lst").c_str()) != 0) return "AjouteNC";
  mkdir((d + "/out").c_str(), 0755);
  if (Desarchive(*ctx, a.c_str(), (d + "/out/").c_str()) != 0) return "Desarchive";
  if (ReadBytes(d + "/out/Text file.txt") != text || ReadBytes(d + "/out/RANDOM.BIN") != random) {
    return "extracted bytes";
  }
  if (Supprime(*ctx, a.c_str(), "RANDOM.BIN") != 0) return "Supprime";
  if (Entries(a).size() != 2) return "count after Supprime";
  if (Remplace(*ctx, a.c_str(), (d + "/*.BIN").c_str()) != 1) return "Remplace";
  if (TestArchive(a) != 0) return "test after Remplace";
  if (volumes::Split(ctx->scratch, a.c_str(), 1500) < 2) return "Split";
  const Bytes whole = ReadBytes(a);
  unlink(a.c_str());
  char path[260];
  std::snprintf(path, sizeof path, "%s/A.P00", d.c_str());
  if (volumes::UnSplit(ctx->scratch, path) != 1) return "UnSplit";
  if (ReadBytes(a) != whole) return "joined bytes";
  return "";
}

TEST_F(Concurrency, ContextsShareNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds && problems[static_cast<std::size_t>(t)].empty(); ++r) {
        std::string d = Path("t" + std::to_string(t) + "r" + std::to_string(r));
        mkdir(d.c_str(), 0755);
        std::string p = Round(d, t * 100 + r);
        if (!p.empty()) problems[static_cast<std::size_t>(t)] = d + ": " + p;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& p : problems) EXPECT_EQ(p, "");
  EXPECT_EQ(platform::fault::LiveAllocations(), 0);
}

}  // namespace
}  // namespace kestrun::testing
