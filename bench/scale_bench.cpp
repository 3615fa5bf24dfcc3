// Scale: list, extract, delete and refresh on archives of 1,000, 10,000 and
// 32,767 entries. Every operation walks the chain once, so the cost per entry
// (the "per_entry" counter, wall-clock seconds) should stay flat as the count grows:
// the total is linear in the entry count.
//
// The archives are assembled in memory (stored entries of 64 bytes, 8.3
// names) and written once per size; the delete and refresh cases put the
// original archive back before every iteration, outside the timed region.
// Files go under $KESTRUN_BENCH_DIR (default /tmp): on a disk file system the
// extraction figure includes the flush and rename of every file written.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "codec/codec.h"

namespace {

using namespace kestrun;
using Bytes = std::vector<std::uint8_t>;

std::string BaseDir() {
  static std::string dir = [] {
    const char* env = std::getenv("KESTRUN_BENCH_DIR");
    std::string t = std::string(env && *env ? env : "/tmp") + "/kestrun-scale-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    return std::string(buf.data());
  }();
  return dir;
}

void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
      }
      closedir(d);
      for (const std::string& n : names) RemoveTree(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void Write(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string Name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "F%05d.DAT", i % 100000);
  return buf;
}

// An archive of n stored entries of 64 bytes each.
const Bytes& Image(int n) {
  static std::map<int, Bytes> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  ArchiveHeader h;
  FillNewArchiveHeader(&h);
  SetHeaderEntryCount(&h, static_cast<std::int16_t>(n));
  Bytes a(h.bytes, h.bytes + kArchiveHeaderSize);
  Bytes data(64);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint16_t crc = codec::Crc16(0, data.data(), data.size());
  for (int i = 0; i < n; ++i) {
    std::string name = Name(i);
    EntryHeader e{};
    std::memcpy(e.short_name, name.data(), name.size());
    e.attributes = 0x20;
    e.dos_date = static_cast<std::uint16_t>(((2001 - 1980) << 9) | (9 << 5) | 9);
    e.dos_time = static_cast<std::uint16_t>(1 << 11);
    e.method = METHOD_STORED;
    e.original_size = static_cast<std::uint32_t>(data.size());
    e.crc = crc;
    e.long_name_length = static_cast<std::uint16_t>(name.size() + 1);
    e.next_offset = static_cast<std::uint32_t>(a.size() + kEntryHeaderSize + data.size() + name.size() + 1);
    std::uint8_t raw[kEntryHeaderSize];
    EncodeEntryHeader(e, raw);
    a.insert(a.end(), raw, raw + kEntryHeaderSize);
    a.insert(a.end(), data.begin(), data.end());
    a.insert(a.end(), name.begin(), name.end());
    a.push_back(0);
  }
  return cache.emplace(n, std::move(a)).first->second;
}

std::string ArchiveFor(int n) {
  std::string p = BaseDir() + "/A" + std::to_string(n) + ".ARV";
  Write(p, Image(n));
  return p;
}

void PerEntry(benchmark::State& state, int n) {
  state.counters["entries"] = n;
  state.counters["per_entry"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_List(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string a = ArchiveFor(n);
  auto ctx = std::make_unique<Context>();
  for (auto _ : state) {
    InitContext(*ctx);
    int count = 0;
    std::int32_t r = ListEntries(*ctx, a.c_str(), [&](const EntryInfo&) {
      ++count;
      return true;
    });
    if (r != 0 || count != n) state.SkipWithError("list failed");
  }
  PerEntry(state, n);
}

void BM_Extract(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string a = ArchiveFor(n);
  const std::string out = BaseDir() + "/out";
  auto ctx = std::make_unique<Context>();
  for (auto _ : state) {
    state.PauseTiming();
    RemoveTree(out);
    mkdir(out.c_str(), 0755);
    InitContext(*ctx);
    state.ResumeTiming();
    if (Desarchive(*ctx, a.c_str(), (out + "/").c_str()) != 0) state.SkipWithError("extract failed");
  }
  RemoveTree(out);
  PerEntry(state, n);
}

void BM_Test(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string a = ArchiveFor(n);
  auto ctx = std::make_unique<Context>();
  for (auto _ : state) {
    InitContext(*ctx);
    ReadOptions opt;
    opt.mode = ReadMode::Test;
    if (ReadEntries(*ctx, a.c_str(), opt) != 0) state.SkipWithError("test failed");
  }
  PerEntry(state, n);
}

void BM_Delete(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string a = BaseDir() + "/D.ARV";
  auto ctx = std::make_unique<Context>();
  for (auto _ : state) {
    state.PauseTiming();
    Write(a, Image(n));
    InitContext(*ctx);
    state.ResumeTiming();
    // One entry in ten matches: the whole chain is walked and nine in ten copied.
    if (Supprime(*ctx, a.c_str(), "F????1.DAT") != 0) state.SkipWithError("delete failed");
  }
  PerEntry(state, n);
}

void BM_Refresh(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string a = BaseDir() + "/R.ARV";
  const std::string src = BaseDir() + "/src" + std::to_string(n);
  mkdir(src.c_str(), 0755);
  Bytes fresh(64, 'r');
  Write(src + "/" + Name(n / 2), fresh);  // replaces the entry in the middle
  auto ctx = std::make_unique<Context>();
  for (auto _ : state) {
    state.PauseTiming();
    Write(a, Image(n));
    InitContext(*ctx);
    state.ResumeTiming();
    if (Remplace(*ctx, a.c_str(), (src + "/*.DAT").c_str()) != 1) state.SkipWithError("refresh failed");
  }
  PerEntry(state, n);
}

// Wall-clock time: extraction, delete and refresh wait on the disk as much as
// they compute, and that is the cost a user sees.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(32767)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_List)->Apply(Sizes);
BENCHMARK(BM_Test)->Apply(Sizes);
BENCHMARK(BM_Delete)->Apply(Sizes);
BENCHMARK(BM_Refresh)->Apply(Sizes);
// Writing tens of thousands of files: one iteration per size is plenty.
BENCHMARK(BM_Extract)->Apply(Sizes)->Iterations(1);

struct Cleanup {
  ~Cleanup() { RemoveTree(BaseDir()); }
} g_cleanup;

}  // namespace

BENCHMARK_MAIN();
