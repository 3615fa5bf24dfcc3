// Split and join throughput against a plain read/write copy of the same file,
// measured in the same run on the same disk.
//
// A 128 MiB file is written to a fresh directory under /tmp (or $TMPDIR).
// Measured: a copy with read()/write() in 28,672-byte blocks (the volumes'
// block size) and in 1 MiB blocks, Split at the default volume size, and
// UnSplit into a new file. UnSplit over an existing file forces its data to
// disk before the rename, so it is measured against a copy followed by
// fsync(). After the Google Benchmark runs a summary (median of several
// interleaved runs) prints MB/s and the ratios; `--summary_only` skips the
// individual benchmarks. The machine's other load shows in the median; the
// best run is the steadier figure on a busy machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "volumes/volumes.h"

namespace {

namespace volumes = kestrun::volumes;

constexpr std::size_t kFileSize = 128u << 20;

std::string g_dir;
std::vector<std::uint8_t> g_scratch(volumes::kCopyBlock);

std::string At(const char* name) { return g_dir + "/" + name; }

void Fail(const char* what) {
  std::fprintf(stderr, "volumes_bench: %s failed\n", what);
  std::exit(1);
}

void MakeSource() {
  const char* tmp = std::getenv("TMPDIR");
  g_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrun-volumes-bench." +
          std::to_string(getpid());
  if (mkdir(g_dir.c_str(), 0700) != 0) Fail("mkdir");
  std::FILE* f = std::fopen(At("SOURCE.BIN").c_str(), "wb");
  if (!f) Fail("creating the source");
  std::vector<std::uint8_t> block(1 << 20);
  std::uint32_t x = 2463534242u;
  for (std::size_t done = 0; done < kFileSize; done += block.size()) {
    for (auto& b : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    std::fwrite(block.data(), 1, block.size(), f);
  }
  std::fclose(f);
}

void RemoveVolumes() {
  for (int k = 0; k < 1000; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "SOURCE.P%02d", k);
    if (unlink(At(name).c_str()) != 0) break;
  }
}

void Cleanup() {
  RemoveVolumes();
  unlink(At("SOURCE.BIN").c_str());
  unlink(At("SOURCE.OUT").c_str());
  unlink(At("COPY.BIN").c_str());
  rmdir(g_dir.c_str());
}

// The baseline: what any program moving the bytes from one file to another pays.
void PlainCopy(std::size_t block_size, bool sync) {
  static std::vector<std::uint8_t> buffer;
  buffer.resize(block_size);
  int in = open(At("SOURCE.BIN").c_str(), O_RDONLY);
  int out = open(At("COPY.BIN").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (in < 0 || out < 0) Fail("copy open");
  for (;;) {
    ssize_t got = read(in, buffer.data(), block_size);
    if (got < 0) Fail("copy read");
    if (got == 0) break;
    if (write(out, buffer.data(), static_cast<std::size_t>(got)) != got) Fail("copy write");
  }
  if (sync && fsync(out) != 0) Fail("fsync");
  close(in);
  close(out);
}

void DoSplit() {
  if (volumes::Split(g_scratch.data(), At("SOURCE.BIN").c_str(), 0) < 1) Fail("Split");
}

void DoJoin() {
  char path[260];
  std::snprintf(path, sizeof path, "%s", At("SOURCE.OUT").c_str());
  if (volumes::UnSplit(g_scratch.data(), path) != 1) Fail("UnSplit");
}

// Each measured operation with the preparation that is not timed: every
// operation writes files that do not exist yet, except the two "over an
// existing file" ones.
struct Operation {
  const char* name;
  std::function<void()> prepare;
  std::function<void()> run;
};

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> ops = {
      {"copy 28672-byte blocks", [] { unlink(At("COPY.BIN").c_str()); },
       [] { PlainCopy(volumes::kCopyBlock, false); }},
      {"copy 1 MiB blocks", [] { unlink(At("COPY.BIN").c_str()); },
       [] { PlainCopy(1 << 20, false); }},
      {"Split", [] { RemoveVolumes(); }, DoSplit},
      {"UnSplit", [] { unlink(At("SOURCE.OUT").c_str()); }, DoJoin},
      {"copy + fsync, over a file", [] {}, [] { PlainCopy(volumes::kCopyBlock, true); }},
      {"UnSplit over a file", [] {}, DoJoin},
  };
  return ops;
}

void BM_Operation(benchmark::State& state, const Operation* op) {
  for (auto _ : state) {
    state.PauseTiming();
    op->prepare();
    state.ResumeTiming();
    op->run();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

double Seconds(const Operation& op) {
  op.prepare();
  auto start = std::chrono::steady_clock::now();
  op.run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Summary() {
  const auto& ops = Operations();
  constexpr int kRuns = 11;
  std::vector<std::vector<double>> times(ops.size());
  for (int r = 0; r < kRuns; ++r) {
    for (std::size_t i = 0; i < ops.size(); ++i) times[i].push_back(Seconds(ops[i]));
  }
  std::vector<double> median(ops.size()), best(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    std::sort(times[i].begin(), times[i].end());
    median[i] = times[i][kRuns / 2];
    best[i] = times[i][0];
  }
  const double mb = kFileSize / 1e6;
  std::printf("\n%u MiB file, %d interleaved runs\n", static_cast<unsigned>(kFileSize >> 20),
              kRuns);
  std::printf("  %-28s %12s %12s\n", "", "median MB/s", "best MB/s");
  for (std::size_t i = 0; i < ops.size(); ++i) {
    std::printf("  %-28s %12.1f %12.1f\n", ops[i].name, mb / median[i], mb / best[i]);
  }
  // Ratios of speeds: the operation's MB/s over the baseline's (1.0 = as fast).
  struct Ratio {
    const char* label;
    std::size_t op, baseline;
  } const ratios[] = {
      {"Split / copy (28672-byte blocks)", 2, 0},   {"UnSplit / copy (28672-byte blocks)", 3, 0},
      {"Split / copy (1 MiB blocks)", 2, 1},        {"UnSplit / copy (1 MiB blocks)", 3, 1},
      {"UnSplit over a file / copy + fsync", 5, 4},
  };
  std::printf("  %-36s %8s %8s\n", "ratio", "median", "best");
  for (const Ratio& r : ratios) {
    std::printf("  %-36s %8.2f %8.2f\n", r.label, median[r.baseline] / median[r.op],
                best[r.baseline] / best[r.op]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool summary_only = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--summary_only") == 0) {
      summary_only = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  MakeSource();
  DoSplit();  // volumes for the joins
  if (!summary_only) {
    for (const Operation& op : Operations()) {
      benchmark::RegisterBenchmark(op.name, BM_Operation, &op)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  // The split benchmarks leave the volumes in place for the summary's joins.
  RemoveVolumes();
  DoSplit();
  Summary();
  Cleanup();
  return 0;
}
