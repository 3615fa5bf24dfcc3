// Writes the seed corpora of the fuzz harnesses: small archives, streams and
// volumes made with the library's own records, encoder and Split at run time, so that the seeds always
// match the current format and no binary sample is kept in the tree.
//
//   make_seeds OUT_DIR     ->  OUT_DIR/<harness>/<seed files>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "codec/codec.h"
#include "fuzz_support.h"
#include "tests/support/random_bytes.h"
#include "volumes/volumes.h"

namespace {

using namespace kestrun;
using fuzz::Bytes;

// Root of the corpora. main sets it before the first call to Seed, which builds its paths from it.
std::string g_out;
int g_count = 0;

// Makes the harness directory on demand. The result of mkdir is ignored because the directory
// already exists from the second seed of a harness on. Only one level is created, so g_out itself
// must exist first. WriteAll aborts the run if the file cannot be opened, and a repeated name
// replaces the earlier file but is counted again.
void Seed(const std::string& harness, const std::string& name, const Bytes& b) {
  std::string dir = g_out + "/" + harness;
  mkdir(dir.c_str(), 0755);
  fuzz::WriteAll(dir + "/" + name, b);
  ++g_count;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Appends v low byte first, the order fuzz::Le32 reads back in the decoder harness: 5000 (0x1388)
// becomes 88 13 00 00.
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
      {"random", testing::RandomBytes(200, 7)},
      {"mixed", [] {
         Bytes b = testing::RandomBytes(100, 3);
         Bytes t = Text("abcabcabcabcabcabcabcabcabcabcabcabcabcabc");
         for (int i = 0; i < 40; ++i) b.insert(b.end(), t.begin(), t.end());
         return b;
       }()},
  };

  // Codec streams: original_size, stored CRC, stream.
  for (const auto& [name, data] : contents) {
    auto state = std::make_unique<codec::CodecState>();
    fuzz::BufferSource src(data.data(), data.size());
    fuzz::VectorSink sink;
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
    seed.push_back(0);  // the entry owns every data byte
    seed.insert(seed.end(), sink.bytes.begin(), sink.bytes.end());
    Seed("decoder_fuzz", name, seed);
    // The same stream followed by bytes of a next entry that it does not own.
    seed[6] = 9;
    for (std::uint8_t b : {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x0F}) seed.push_back(b);
    Seed("decoder_fuzz", name + "-followed", seed);
    Seed("roundtrip_fuzz", name, data);
    // The threaded coder's first byte picks a period: 0 keeps the bytes as
    // they are, 200 repeats the first 2,701 of them past the window.
    for (const std::uint8_t period : {0, 200}) {
      Bytes threaded(1, period);
      threaded.insert(threaded.end(), data.begin(), data.end());
      Seed("threaded_fuzz", name + "-" + std::to_string(period), threaded);
    }
  }

  // Archives assembled here from the library's own records and streams, with
  // the same layout the writers produce: header, then per entry the 32-byte
  // header, the data (compressed when that saves room) and the long name.
  struct Packed {
    std::string name;
    Bytes data;
    Bytes stream;
    std::uint16_t crc;
  };
  std::vector<Packed> packed;
  for (const auto& [name, data] : contents) {
    auto state = std::make_unique<codec::CodecState>();
    fuzz::BufferSource src(data.data(), data.size());
    fuzz::VectorSink sink;
    std::uint32_t size = static_cast<std::uint32_t>(data.size());
    std::uint16_t crc = 0;
    codec::CompressEntry(*state, sink, src, size, crc);
    packed.push_back({name + ".dat", data, sink.bytes, crc});
  }
  packed.push_back({"A rather long file name.text", contents[2].second, {}, 0});
  {
    auto state = std::make_unique<codec::CodecState>();
    fuzz::BufferSource src(packed.back().data.data(), packed.back().data.size());
    fuzz::VectorSink sink;
    std::uint32_t size = static_cast<std::uint32_t>(packed.back().data.size());
    codec::CompressEntry(*state, sink, src, size, packed.back().crc);
    packed.back().stream = sink.bytes;
  }
  auto assemble = [&](const std::vector<std::size_t>& which, bool allow_compressed) {
    ArchiveHeader h;
    FillNewArchiveHeader(&h);
    SetHeaderEntryCount(&h, static_cast<std::int16_t>(which.size()));
    Bytes a(h.bytes, h.bytes + kArchiveHeaderSize);
    for (std::size_t i : which) {
      const Packed& p = packed[i];
      EntryHeader e{};
      std::string short_name = p.name.size() <= 12 ? p.name : "AR~1.TEX";
      for (char& c : short_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::memcpy(e.short_name, short_name.data(), std::min<std::size_t>(12, short_name.size()));
      e.attributes = 0x20;
      e.dos_date = static_cast<std::uint16_t>(((2001 - 1980) << 9) | (9 << 5) | 9);
      e.dos_time = static_cast<std::uint16_t>((1 << 11) | (46 << 5) | 20);
      bool compressed = allow_compressed && 32 + p.stream.size() <= p.data.size();
      e.method = compressed ? METHOD_COMPRESSED : METHOD_STORED;
      const Bytes& body = compressed ? p.stream : p.data;
      e.original_size = static_cast<std::uint32_t>(p.data.size());
      e.crc = p.crc;
      e.long_name_length = static_cast<std::uint16_t>(p.name.size() + 1);
      e.next_offset = static_cast<std::uint32_t>(a.size() + 32 + body.size() + e.long_name_length);
      std::uint8_t raw[kEntryHeaderSize];
      EncodeEntryHeader(e, raw);
      a.insert(a.end(), raw, raw + kEntryHeaderSize);
      a.insert(a.end(), body.begin(), body.end());
      a.insert(a.end(), p.name.begin(), p.name.end());
      a.push_back(0);
    }
    return a;
  };
  std::vector<Bytes> archives;
  for (bool compressed : {true, false}) {
    archives.push_back(assemble({2}, compressed));
    archives.push_back(assemble({3, 0, 5}, compressed));
    archives.push_back(assemble({0, 1, 2, 3, 4, 5, 6, 7}, compressed));
  }
  archives.push_back(assemble({}, true));
  for (std::size_t i = 0; i < archives.size(); ++i) {
    Seed("archive_read_fuzz", "archive" + std::to_string(i), archives[i]);
    Seed("extract_strict_fuzz", "archive" + std::to_string(i), archives[i]);
    Seed("recover_strict_fuzz", "archive" + std::to_string(i), archives[i]);
    Seed("capi_reader_strict_fuzz", "archive" + std::to_string(i), archives[i]);
    // The same archive with its count lowered, its second link broken and
    // bytes after it: what a killed append or a bad disk leaves.
    if (archives[i].size() > 512) {
      Bytes damaged = archives[i];
      damaged[96] = 1;
      damaged[97] = 0;
      damaged.insert(damaged.end(), {0x4B, 0x45, 0x53, 0x54, 0x00, 0x01, 0x02});
      Seed("recover_strict_fuzz", "archive" + std::to_string(i) + "-tail", damaged);
    }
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

  // List files: records naming the list harness's own files, with and
  // without trailing bytes, a record with no NUL, an absolute path.
  {
    auto record = [](const std::string& path, bool nul) {
      Bytes r(kListRecordSize, nul ? 0 : 'x');
      std::memcpy(r.data(), path.data(), path.size());
      if (nul) r[path.size()] = 0;
      return r;
    };
    std::vector<std::vector<Bytes>> lists = {
        {record("src/A.TXT", true)},
        {record("src/A.TXT", true), record("src/B", true), record("src/Long name.text", true)},
        {record("src/EMPTY", true), record("src/B", false)},
        {record("src/MISSING", true)},
        {record("/dev/null", true)},
    };
    int i = 0;
    for (const auto& l : lists) {
      for (std::uint8_t sel : {0, 1, 2, 3}) {
        Bytes s{sel};
        for (const Bytes& r : l) s.insert(s.end(), r.begin(), r.end());
        if (i == 1) s.push_back('t');  // a trailing partial record
        Seed("list_fuzz", "list" + std::to_string(i) + "-" + std::to_string(sel), s);
      }
      ++i;
    }
  }

  // Strings for the path harness: one per operation and shape.
  {
    const std::string strings[] = {"",       "sub/",    "*.*",   "A*.TXT", "sub/*.txt", "V.P00", "V.DAT",
                                   "a.txt",  "B",       "LONG FILE NAME HERE.TEXT",   std::string(258, 'x'),
                                   std::string(300, 'y') + "/*.*", "sub/" + std::string(255, 'z') + ".txt"};
    int i = 0;
    for (const std::string& str : strings) {
      for (std::uint8_t op = 0; op < 9; ++op) {
        Bytes b{op};
        b.insert(b.end(), str.begin(), str.end());
        Seed("paths_fuzz", "s" + std::to_string(i) + "-" + std::to_string(op), b);
      }
      ++i;
    }
  }

  // Split round trips: volume size, name, contents.
  for (std::size_t c = 0; c < contents.size(); ++c) {
    Bytes b{static_cast<std::uint8_t>(c * 37), static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c)};
    b.insert(b.end(), contents[c].second.begin(), contents[c].second.end());
    Seed("split_fuzz", contents[c].first, b);
  }

  // Volumes: split real files, then package the first two volumes.
  char tmpl[] = "/tmp/kestrun-seeds-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string work = tmpl;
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
