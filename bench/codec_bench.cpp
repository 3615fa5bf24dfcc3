// In-process speed of the codec against zlib on the same bytes in the same
// run: compression and expansion MB/s per corpus, our speed as a ratio to
// zlib's, and our compressed size as a ratio to zlib level 6's.
//
// Corpora are built at run time from the machine: its C headers (text), its
// shared libraries (binaries), random bytes and a repetitive log. After the
// Google Benchmark runs, a summary table (median of several timed runs) is
// printed; `--summary_only` skips the individual benchmarks, `--no_summary`
// the table, `--entries_only` prints only the row of small entries.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "kestrun/archive.h"
#include "codec/codec_internal.h"
#include "codec/memory_io.h"
#include "tests/support/random_bytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace codec = kestrun::codec;

// 10 MiB, the cap on each corpus read from disk; the generated ones pass their own sizes.
constexpr std::size_t kCorpusLimit = 10u << 20;

// Adds the file's bytes to out without letting it pass limit: with limit 10,485,760 and 10,480,000
// bytes held, a 65,536-byte read adds just 5,760. A file that can't be opened adds nothing, so an
// unreadable header doesn't stop the run.
void AppendFile(const std::string& path, Bytes& out, std::size_t limit) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  std::uint8_t buf[1 << 16];
  std::size_t n;
  // The size is tested before the read, so limit - out.size() below can't wrap around.
  while (out.size() < limit && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.insert(out.end(), buf, buf + std::min(n, limit - out.size()));
  }
  std::fclose(f);
}

// Appends to names the directory's own matches in readdir order, then those of its subdirectories
// in sorted order. Entries typed as symbolic links are neither DT_DIR nor DT_REG, so links are not
// followed and can't form a loop.
void ListFiles(const std::string& dir, bool (*want)(const std::string&), bool recurse,
               std::vector<std::string>& names) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> subdirs;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (e->d_type == DT_DIR) {
      if (recurse) subdirs.push_back(dir + "/" + n);
    } else if (e->d_type == DT_REG && want(n)) {
      names.push_back(dir + "/" + n);
    }
  }
  // Closed before the descent, so the recursion holds one directory open at a time however deep
  // the tree is.
  closedir(d);
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& s : subdirs) ListFiles(s, want, recurse, names);
}

// The matching files of dir (and, with recurse, of its subdirectories after
// its own files), concatenated up to limit bytes.
Bytes Concatenate(const char* dir, bool (*want)(const std::string&), bool recurse,
                  std::size_t limit) {
  std::vector<std::string> names;
  ListFiles(dir, want, false, names);
  std::sort(names.begin(), names.end());
  if (recurse) {
    std::vector<std::string> deeper;
    ListFiles(dir, want, true, deeper);
    // The recursive listing starts with dir's own files again, so names already present are
    // dropped. The sorted top-level files thus stay in front and are the first to fill the limit.
    for (const auto& n : deeper) {
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
  }
  Bytes out;
  for (const auto& n : names) {
    if (out.size() >= limit) break;
    AppendFile(n, out, limit);
  }
  return out;
}

Bytes Random(std::size_t n) { return kestrun::testing::RandomBytes(n, 0x9E3779B9u); }

Bytes Log(std::size_t n) {
  static const char* levels[] = {"INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR"};
  static const char* msgs[] = {"request served", "cache miss for key", "connection reset by peer",
                               "retrying upload", "user logged in", "disk usage at"};
  Bytes b;
  char line[200];
  std::uint32_t x = 1;
  for (long i = 0; b.size() < n; ++i) {
    x = x * 1103515245u + 12345u;
    const int len = std::snprintf(line, sizeof line,
                                  "2026-12-22 15:%02ld:%02ld.%03u [%s] worker-%u: %s %u\n",
                                  (i / 6000) % 60, (i / 100) % 60, (x >> 8) % 1000,
                                  levels[(x >> 12) % 6], (x >> 16) % 8, msgs[(x >> 20) % 6],
                                  (x >> 4) % 5000);
    // snprintf returns the length without the final zero, so the terminator stays out of the
    // corpus. The longest line these formats can give is well under the 200 bytes of the buffer.
    b.insert(b.end(), line, line + len);
  }
  // The loop stops at or past n, so the last line may be cut in the middle.
  b.resize(n);
  return b;
}

struct Corpus {
  const char* name;
  Bytes data;
};

// Built on the first call and kept until exit. The benchmarks refer to a corpus by its index here,
// so the order must not change between registration and the runs.
std::vector<Corpus>& Corpora() {
  static std::vector<Corpus> corpora = [] {
    std::vector<Corpus> c;
    c.push_back({"text", Concatenate("/usr/include",
                                     [](const std::string& n) {
                                       return n.size() > 2 && n.compare(n.size() - 2, 2, ".h") == 0;
                                     },
                                     true, kCorpusLimit)});
    c.push_back({"binaries", Concatenate("/usr/lib/x86_64-linux-gnu",
                                         [](const std::string& n) { return n.find(".so") != std::string::npos; },
                                         false, kCorpusLimit)});
    c.push_back({"random", Random(4u << 20)});
    c.push_back({"log", Log(8u << 20)});
    return c;
  }();
  return corpora;
}

// --- our codec over memory

// The library's own memory source and sink; the sink takes over the
// caller's vector, so that its capacity is reused from one run to the next.
using codec::MemorySource;

struct SinkInto {
  explicit SinkInto(Bytes& out) : out_(out) {
    sink.bytes.swap(out_);
    sink.bytes.clear();
  }
  ~SinkInto() { out_.swap(sink.bytes); }
  codec::MemorySink sink;

 private:
  Bytes& out_;
};

// One state serves compression, expansion and the symbol benchmark, so no two of them may run at
// the same time. It is allocated once and kept until the process ends.
codec::CodecState& State() {
  static codec::CodecState* state = new codec::CodecState();
  return *state;
}

// finders 0: on this thread alone; else the threaded coder with that many.
void OurCompress(const Bytes& in, Bytes& out, unsigned finders = 0) {
  MemorySource src(in.data(), in.size());
  SinkInto into(out);
  std::uint32_t size = static_cast<std::uint32_t>(in.size());
  std::uint16_t crc = 0;
  const int r = finders == 0 ? codec::CompressEntry(State(), into.sink, src, size, crc)
                             : codec::CompressEntryThreaded(State(), into.sink, src, size, crc, finders);
  if (r != 0) std::abort();
}

void OurExpand(const Bytes& z, std::size_t n, Bytes& out) {
  MemorySource src(z.data(), z.size());
  SinkInto into(out);
  std::uint32_t left = static_cast<std::uint32_t>(n);
  std::uint16_t crc = 0;
  codec::ExpandEntry(State(), src, into.sink, left, crc, z.size());
}

void ZlibCompress(const Bytes& in, Bytes& out, int level) {
  // compressBound gives zlib's worst case, so the output can't run out of room. compress2 then
  // overwrites n with the real length, and the second resize trims to it.
  uLongf n = compressBound(in.size());
  out.resize(n);
  if (compress2(out.data(), &n, in.data(), in.size(), level) != Z_OK) std::abort();
  out.resize(n);
}

void ZlibExpand(const Bytes& z, std::size_t n, Bytes& out) {
  out.resize(n);
  // In: the room in out; uncompress stores the number of bytes it produced here.
  uLongf got = n;
  if (uncompress(out.data(), &got, z.data(), z.size()) != Z_OK) std::abort();
}

// --- Google Benchmark cases

void BM_Compress(benchmark::State& s, int corpus, int level) {
  // Level 0 stands for our codec here; other values are passed to zlib as its level.
  const Bytes& in = Corpora()[corpus].data;
  Bytes out;
  // Room for the input plus an eighth and 64 bytes, reserved up front to keep reallocation out of
  // the timed loop.
  out.reserve(in.size() + in.size() / 8 + 64);
  for (auto _ : s) {
    if (level == 0) {
      OurCompress(in, out);
    } else {
      ZlibCompress(in, out, level);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes, so codecs with different output sizes are compared on the same amount of
  // work.
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * in.size()));
  s.counters["ratio"] = static_cast<double>(out.size()) / static_cast<double>(in.size());
}

void BM_Expand(benchmark::State& s, int corpus, bool ours) {
  const Bytes& in = Corpora()[corpus].data;
  Bytes z, out;
  out.reserve(in.size());
  // The compressed stream is made once, before the loop, so only expansion is timed.
  if (ours) {
    OurCompress(in, z);
  } else {
    ZlibCompress(in, z, 6);
  }
  for (auto _ : s) {
    if (ours) {
      OurExpand(z, in.size(), out);
    } else {
      ZlibExpand(z, in.size(), out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Compares the output of the last iteration, outside the timed loop. The rate below counts
  // expanded bytes, to match the compression figures.
  if (out != in) s.SkipWithError("round trip differs");
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * in.size()));
}

void BM_Crc16(benchmark::State& s) {
  const Bytes data = Random(1 << 20);
  std::uint16_t crc = 0;
  for (auto _ : s) {
    // Each call continues from the previous result, so the calls depend on one another and can't
    // be collapsed into one.
    crc = codec::Crc16(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * data.size()));
}
BENCHMARK(BM_Crc16);

void BM_ModelUpdate(benchmark::State& s) {
  codec::HuffmanModel m;
  codec::InitModel(m);
  std::uint32_t x = 1;
  for (auto _ : s) {
    x = x * 1103515245u + 12345u;
    // About one symbol in seven is drawn from the whole alphabet and the others from 'a' to 'z',
    // so the model sees a skewed distribution with occasional rare symbols. It is never reset
    // during the run and keeps adapting.
    const int sym = (x >> 16) % 7 == 0 ? static_cast<int>((x >> 8) % codec::SYMBOL_COUNT)
                                       : static_cast<int>('a' + (x >> 20) % 26);
    codec::UpdateModel(m, sym);
  }
  s.SetItemsProcessed(static_cast<std::int64_t>(s.iterations()));
}
BENCHMARK(BM_ModelUpdate);

// The symbol coder alone: finding the code (kept, or walked for), the bit
// writer and the model update, over the literals of a corpus (the bytes taken one by one) or
// uniformly random literals, with a sink that drops the blocks.
using codec::NullSink;

void BM_EmitSymbol(benchmark::State& s, int corpus) {
  const Bytes& in = Corpora()[corpus].data;
  // At most the first 1 MiB of the corpus is used, one byte per iteration.
  const std::size_t n = std::min<std::size_t>(in.size(), 1u << 20);
  NullSink sink;
  codec::CodecState& st = State();
  std::size_t i = 0;
  for (auto _ : s) {
    // The codec restarts at each pass over the data. That cost is inside the timing but is spread
    // over up to 1,048,576 symbols.
    if (i == 0) {
      st.sink = &sink;
      codec::StartCodec(st, /*compressing=*/true);
    }
    codec::EmitSymbol(st, in[i]);
    if (++i == n) i = 0;
  }
  s.SetItemsProcessed(static_cast<std::int64_t>(s.iterations()));
}

void RegisterCorpusBenchmarks() {
  // Asking for the corpora here builds them before any benchmark is timed. The index is passed by
  // value and looked up again in the benchmark.
  for (int c = 0; c < static_cast<int>(Corpora().size()); ++c) {
    benchmark::RegisterBenchmark((std::string("emit_symbol/") + Corpora()[c].name).c_str(),
                                 BM_EmitSymbol, c);
  }

  for (int c = 0; c < static_cast<int>(Corpora().size()); ++c) {
    const std::string name = Corpora()[c].name;
    // The last argument picks the codec: 0 is ours, 6 and 1 are zlib levels.
    benchmark::RegisterBenchmark(("compress/ours/" + name).c_str(), BM_Compress, c, 0)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("compress/zlib6/" + name).c_str(), BM_Compress, c, 6)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("compress/zlib1/" + name).c_str(), BM_Compress, c, 1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("expand/ours/" + name).c_str(), BM_Expand, c, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("expand/zlib/" + name).c_str(), BM_Expand, c, false)->Unit(benchmark::kMillisecond);
  }
}

// --- summary: medians of timed runs, side by side

double Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy, so the caller's order is kept. An even count gives the upper of the two middle
// values: of four runs, the third smallest. The list must not be empty, which main ensures by
// keeping runs at 1 or more.
double Median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double MedianSeconds(const std::function<void()>& f, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(Seconds(f));
  return Median(t);
}

void PrintSummary(int runs) {
  std::printf("\n%-9s %8s | %9s %9s %9s %6s %6s | %9s %9s %6s | %7s %7s\n", "corpus", "MiB",
              "ours c", "zlib6 c", "zlib1 c", "/z6", "/z1", "ours x", "zlib x", "/zx", "size/z6",
              "ratio");
  for (const Corpus& c : Corpora()) {
    const double mib = static_cast<double>(c.data.size()) / (1 << 20);
    Bytes ours, z6, z1, out;
    out.reserve(c.data.size());
    // The runs of the five workloads alternate, so that a change in the
    // machine's load between runs reaches ours and zlib's alike.
    std::vector<double> vc, v6, v1, vx, vzx;
    // Within a round the compressions come first, because the expansions read the streams they
    // leave in ours and z6. The round-trip comparison sits between the timed calls and isn't
    // counted.
    for (int r = 0; r < runs; ++r) {
      vc.push_back(Seconds([&] { OurCompress(c.data, ours); }));
      v6.push_back(Seconds([&] { ZlibCompress(c.data, z6, 6); }));
      v1.push_back(Seconds([&] { ZlibCompress(c.data, z1, 1); }));
      vx.push_back(Seconds([&] { OurExpand(ours, c.data.size(), out); }));
      if (out != c.data) std::printf("!! %s: round trip differs\n", c.name);
      vzx.push_back(Seconds([&] { ZlibExpand(z6, c.data.size(), out); }));
    }
    const double tc = Median(vc), t6 = Median(v6), t1 = Median(v1), tx = Median(vx),
                 tzx = Median(vzx);
    // Speed ratios divide zlib's time by ours, so above 1 means ours is faster. For 10 MiB in 0.10
    // s against 0.25 s for level 6, the row shows 100.0/s, 40.0/s and a /z6 of 2.50. In the two
    // size columns, smaller is better.
    std::printf("%-9s %8.2f | %7.1f/s %7.1f/s %7.1f/s %6.2f %6.2f | %7.1f/s %7.1f/s %6.2f | %7.3f %7.3f\n",
                c.name, mib, mib / tc, mib / t6, mib / t1, t6 / tc, t1 / tc, mib / tx, mib / tzx,
                tzx / tx, static_cast<double>(ours.size()) / static_cast<double>(z6.size()),
                static_cast<double>(ours.size()) / static_cast<double>(c.data.size()));
  }
  const Bytes data = Random(64u << 20);
  std::uint16_t crc = 0;
  // The CRC carries over from run to run, so the value printed depends on the number of runs. This
  // speed is in units of 10^9 bytes, unlike the MiB of the table.
  const double tcrc = MedianSeconds([&] { crc = codec::Crc16(crc, data.data(), data.size()); }, runs);
  std::printf("CRC-16: %.2f GB/s (crc %04x)\n", static_cast<double>(data.size()) / tcrc / 1e9, crc);
  std::printf("(MiB/s; /z6, /z1, /zx: our speed over zlib's; size/z6: our stream over zlib-6's)\n");
}

// Small entries, each expanded from a fresh start as `t` expands an archive of
// small files: 2,000 pieces of 1-8 KiB cut alternately from the text and the
// binaries corpora, each coded on its own, against zlib's inflate of each
// piece compressed on its own at level 6. Here the model's restart and its
// young, fast-moving tree dominate, not the steady state of a large entry.
void PrintEntriesSummary(int runs) {
  struct Piece {
    Bytes plain, ours, z6;
  };
  std::vector<Piece> pieces;
  std::uint32_t x = 12345;
  std::size_t total = 0;
  for (int i = 0; i < 2000; ++i) {
    const Bytes& from = Corpora()[i % 2].data;
    x = x * 1103515245u + 12345u;
    const std::size_t n = 1024 + (x >> 8) % (8192 - 1024 + 1);
    x = x * 1103515245u + 12345u;
    const std::size_t at = ((std::size_t{x} << 8) ^ (x >> 4)) % (from.size() - n);
    Piece p;
    p.plain.assign(from.begin() + static_cast<std::ptrdiff_t>(at),
                   from.begin() + static_cast<std::ptrdiff_t>(at + n));
    OurCompress(p.plain, p.ours);
    ZlibCompress(p.plain, p.z6, 6);
    total += n;
    pieces.push_back(std::move(p));
  }
  Bytes out;
  out.reserve(8192);
  bool same = true;
  std::vector<double> vx, vzx;
  for (int r = 0; r < runs; ++r) {
    vx.push_back(Seconds([&] {
      for (const Piece& p : pieces) {
        OurExpand(p.ours, p.plain.size(), out);
        if (r == 0 && out != p.plain) same = false;
      }
    }));
    vzx.push_back(Seconds([&] {
      for (const Piece& p : pieces) ZlibExpand(p.z6, p.plain.size(), out);
    }));
  }
  const double mib = static_cast<double>(total) / (1 << 20);
  const double tx = Median(vx), tzx = Median(vzx);
  std::printf("\n%-22s %8s | %9s %9s %6s | %8s\n", "entries", "MiB", "ours x", "zlib x", "/zx",
              "ns/entry");
  std::printf("%-22s %8.2f | %7.1f/s %7.1f/s %6.2f | %8.0f%s\n", "2000 of 1-8 KiB", mib, mib / tx,
              mib / tzx, tzx / tx, tx / static_cast<double>(pieces.size()) * 1e9,
              same ? "" : "  !! round trip differs");
  std::printf("(each piece expanded from a fresh start; /zx: our speed over zlib inflate's)\n");
}

// The threaded coder against the one-thread coder and zlib -6, in process:
// finders = threads searching for matches, besides the one that codes.
void PrintThreadedSummary(int runs) {
  const unsigned cores = kestrun::UsableCpus();  // taskset and cgroup quotas count
  std::printf("\n%-9s %7s | %9s %7s %7s %8s\n", "corpus", "finders", "MiB/s", "/1 thr", "/z6",
              "same");
  for (const Corpus& c : Corpora()) {
    const double mib = static_cast<double>(c.data.size()) / (1 << 20);
    Bytes one, z6, many;
    std::vector<double> v1, v6;
    for (int r = 0; r < runs; ++r) {
      v1.push_back(Seconds([&] { OurCompress(c.data, one); }));
      v6.push_back(Seconds([&] { ZlibCompress(c.data, z6, 6); }));
    }
    const double t1 = Median(v1), t6 = Median(v6);
    for (const unsigned k : {1u, 2u, 3u, 4u, 7u, 8u, 12u}) {
      if (k + 1 > cores) break;
      const double tk = MedianSeconds([&] { OurCompress(c.data, many, k); }, runs);
      std::printf("%-9s %7u | %7.1f/s %7.2f %7.2f %8s\n", c.name, k, mib / tk, t1 / tk, t6 / tk,
                  many == one ? "yes" : "NO");
    }
  }
  std::printf("(/1 thr: speed over the one-thread coder; /z6: over zlib -6; same: identical stream)\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool summary_only = false;
  bool threaded_only = false;
  bool entries_only = false;
  bool threaded_summary = true;  // off where the run is pinned to one core
  bool summary = true;
  int runs = 5;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--summary_only") == 0) {
      summary_only = true;
    } else if (std::strcmp(argv[i], "--threaded_only") == 0) {
      threaded_only = true;
    } else if (std::strcmp(argv[i], "--entries_only") == 0) {
      entries_only = true;
    } else if (std::strcmp(argv[i], "--no_threaded_summary") == 0) {
      threaded_summary = false;
    } else if (std::strcmp(argv[i], "--no_summary") == 0) {
      summary = false;
    } else if (std::strncmp(argv[i], "--summary_runs=", 15) == 0) {
      runs = std::max(1, std::atoi(argv[i] + 15));
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  if (threaded_only) {
    PrintThreadedSummary(runs);
    return 0;
  }
  if (entries_only) {
    PrintEntriesSummary(runs);
    return 0;
  }
  if (!summary_only) {
    RegisterCorpusBenchmarks();
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  if (summary) {
    PrintSummary(runs);
    PrintEntriesSummary(runs);
    if (threaded_summary) PrintThreadedSummary(runs);
  }
  return 0;
}
