// Writes the seed corpora of the fuzz harnesses: small real archives, streams
// and volumes made by the library itself at run time, so that the seeds always
// match the current format and no binary sample is kept in the tree.
//
//   make_seeds OUT_DIR     ->  OUT_DIR/<harness>/<seed files>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "codec/codec.h"
#include "fuzz_support.h"
#include "volumes/volumes.h"

namespace {

using namespace kestrun;
using fuzz::Bytes;

std::string g_out;
int g_count = 0;

void Seed(const std::string& harness, const std::string& name, const Bytes& b) {
  std::string dir = g_out + "/" + harness;
  mkdir(dir.c_str(), 0755);
  fuzz::WriteAll(dir + "/" + name, b);
  ++g_count;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Pseudo(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

class VecSource : public codec::Source {
 public:
  explicit VecSource(const Bytes& b) : b_(b) {}
  std::int64_t Read(std::uint8_t* buf, std::uint32_t n) override {
    std::size_t take = std::min<std::size_t>(n, b_.size() - pos_);
    if (take) std::memcpy(buf, b_.data() + pos_, take);
    pos_ += take;
    return static_cast<std::int64_t>(take);
  }

 private:
  const Bytes& b_;
  std::size_t pos_ = 0;
};

class VecSink : public codec::Sink {
 public:
  bool Write(const std::uint8_t* buf, std::uint32_t n) override {
    out.insert(out.end(), buf, buf + n);
    return true;
  }
  Bytes out;
};

void Le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds OUT_DIR\n");
    return 2;
  }
  g_out = argv[1];
  mkdir(g_out.c_str(), 0755);

  // Contents every harness starts from.
  std::vector<std::pair<std::string, Bytes>> contents = {
      {"empty", {}},
      {"one", Text("x")},
      {"text", Text("The quick brown fox jumps over the lazy dog. The quick brown fox jumps again.\n"
                    "Lorem ipsum dolor sit amet, lorem ipsum dolor sit amet, lorem ipsum.\n")},
      {"zeros", Bytes(5000, 0)},
      {"blanks", Bytes(300, ' ')},
      {"random", Pseudo(200, 7)},
      {"mixed", [] {
         Bytes b = Pseudo(100, 3);
         Bytes t = Text("abcabcabcabcabcabcabcabcabcabcabcabcabcabc");
         for (int i = 0; i < 40; ++i) b.insert(b.end(), t.begin(), t.end());
         return b;
       }()},
  };

  // Codec streams: original_size, stored CRC, stream.
  for (const auto& [name, data] : contents) {
    auto state = std::make_unique<codec::CodecState>();
    VecSource src(data);
    VecSink sink;
    std::uint32_t size = static_cast<std::uint32_t>(data.size());
    std::uint16_t crc = 0;
    if (codec::CompressEntry(*state, sink, src, size, crc) != 0) {
      std::fprintf(stderr, "make_seeds: CompressEntry failed on %s\n", name.c_str());
      return 1;
    }
    Bytes seed;
    Le32(seed, size);
    seed.push_back(static_cast<std::uint8_t>(crc));
    seed.push_back(static_cast<std::uint8_t>(crc >> 8));
    seed.insert(seed.end(), sink.out.begin(), sink.out.end());
    Seed("decoder_fuzz", name, seed);
    Seed("roundtrip_fuzz", name, data);
  }

  // Real archives from real files.
  char tmpl[] = "/tmp/kestrun-seeds-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string work = tmpl;
  std::vector<std::string> paths;
  for (const auto& [name, data] : contents) {
    std::string p = work + "/" + name + ".dat";
    fuzz::WriteAll(p, data);
    paths.push_back(p);
  }
  std::string longp = work + "/A rather long file name.text";
  fuzz::WriteAll(longp, contents[2].second);
  paths.push_back(longp);

  auto ctx = std::make_unique<Context>();
  std::vector<Bytes> archives;
  for (std::uint8_t method : {METHOD_COMPRESSED, METHOD_STORED}) {
    for (std::size_t n : {std::size_t{1}, std::size_t{3}, paths.size()}) {
      InitContext(ctx.get());
      std::string a = work + "/seed.arv";
      unlink(a.c_str());
      std::vector<const char*> ps;
      for (std::size_t i = 0; i < n; ++i) ps.push_back(paths[(i + 2) % paths.size()].c_str());
      AddOptions opt;
      opt.method = method;
      opt.create_new = true;
      if (AddFiles(*ctx, a.c_str(), ps.data(), ps.size(), opt) != 0) {
        std::fprintf(stderr, "make_seeds: AddFiles failed\n");
        return 1;
      }
      archives.push_back(fuzz::ReadAll(a));
    }
  }
  {
    // The header alone: what deleting every entry leaves.
    InitContext(ctx.get());
    std::string a = work + "/seed.arv";
    fuzz::WriteAll(a, archives.back());
    if (Supprime(*ctx, a.c_str(), nullptr) == 0) archives.push_back(fuzz::ReadAll(a));
  }
  for (std::size_t i = 0; i < archives.size(); ++i) {
    Seed("archive_read_fuzz", "archive" + std::to_string(i), archives[i]);
    for (std::uint8_t sel : {0, 1, 6, 9}) {
      Bytes s{static_cast<std::uint8_t>(sel + 2 * i)};
      s.insert(s.end(), archives[i].begin(), archives[i].end());
      Seed("archive_modify_fuzz", "archive" + std::to_string(i) + "-" + std::to_string(sel), s);
    }
  }

  // Pattern pairs.
  const char* pairs[][2] = {{"FOO.TXT", "*.*"}, {"FOO", "*.*"},     {"", "*.*"},         {"FOO.", "*"},
                            {"FOO.TXT", "*.TX?"}, {"FO.TXT", "FO??.TXT"}, {"X.Y.Z", "X.Y.*"}, {".PROFILE", "*"},
                            {"AXYZ.DOC", "A*B.DOC"}, {"README", "README."}, {"A?*.T*X", "AB?.TXT"}};
  for (std::size_t i = 0; i < sizeof pairs / sizeof pairs[0]; ++i) {
    Bytes s = Text(pairs[i][0]);
    s.push_back(0);
    Bytes p = Text(pairs[i][1]);
    s.insert(s.end(), p.begin(), p.end());
    Seed("match_fuzz", "pair" + std::to_string(i), s);
  }

  // Volumes: split real files, then package the first two volumes.
  std::uint8_t* scratch = new std::uint8_t[volumes::kCopyBlock];
  struct {
    std::size_t content;
    std::uint32_t volume_size;
  } splits[] = {{2, 1001}, {3, 1001}, {6, 1500}, {6, 5000}};
  int k = 0;
  for (const auto& sp : splits) {
    std::string f = work + "/REPORT.DOC";
    fuzz::WriteAll(f, contents[sp.content].second);
    std::int32_t n = volumes::Split(scratch, f.c_str(), sp.volume_size);
    if (n < 1) continue;
    Bytes v0 = fuzz::ReadAll(work + "/REPORT.P00");
    Bytes v1 = n > 1 ? fuzz::ReadAll(work + "/REPORT.P01") : Bytes{};
    for (std::uint8_t flags : {0, 1, 3}) {
      Bytes s{static_cast<std::uint8_t>(flags | (n > 1 ? 0 : 4)), static_cast<std::uint8_t>(v0.size()),
              static_cast<std::uint8_t>(v0.size() >> 8)};
      s.insert(s.end(), v0.begin(), v0.end());
      s.insert(s.end(), v1.begin(), v1.end());
      Seed("unsplit_fuzz", "volumes" + std::to_string(k) + "-" + std::to_string(flags), s);
    }
    ++k;
  }
  delete[] scratch;
  fuzz::RemoveTree(work);
  std::printf("make_seeds: %d seed files in %s\n", g_count, g_out.c_str());
  return 0;
}
