// Compress-then-expand over a table of inputs chosen for the codec's
// boundaries (the 60-byte look-ahead, the 59-byte mirror, the 4096-byte
// window and blocks, model rebuilds, deep leaves), plus concurrency.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "codec_test_util.h"
#include "platform/fault.h"
#include "support/test_support.h"

namespace kestrun::codec::test {
namespace {

Bytes ReadFileBytes(const char* path, std::size_t limit) {
  Bytes b;
  if (FILE* f = std::fopen(path, "rb")) {
    b.resize(limit);
    b.resize(std::fread(b.data(), 1, limit, f));
    std::fclose(f);
  }
  return b;
}

Bytes Text(std::size_t n) {
  static const char* words[] = {"the ", "archive ", "window ", "of ", "codec ", "and ",
                                "match ", "tree ", "file ", "entry\n", "bytes ", "a "};
  Bytes b;
  std::uint32_t x = 12345;
  while (b.size() < n) {
    x = x * 1103515245u + 12345u;
    for (const char* c = words[(x >> 16) % 12]; *c && b.size() < n; ++c) b.push_back(*c);
  }
  return b;
}

// Symbols with Fibonacci-like frequencies make the adaptive tree very deep:
// the rarest literals end up more than 16 levels below the root.
Bytes DeepLeaves() {
  Bytes b;
  std::uint32_t f0 = 1, f1 = 1;
  for (int s = 0; s < 21; ++s) {
    for (std::uint32_t i = 0; i < f1 && b.size() < 40000; ++i) b.push_back(static_cast<std::uint8_t>(s * 11));
    const std::uint32_t f2 = f0 + f1;
    f0 = f1;
    f1 = f2;
  }
  // Interleave so that no long matches hide the literals.
  Bytes mixed(b.size());
  std::uint32_t x = 7;
  for (std::size_t i = 0; i < b.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    const std::size_t j = x % (i + 1);
    mixed[i] = mixed[j];
    mixed[j] = b[i];
  }
  return mixed;
}

struct Case {
  std::string name;
  Bytes data;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (std::size_t n : {0u, 1u, 2u, 3u, 59u, 60u, 61u, 118u, 119u, 120u, 4095u, 4096u, 4097u, 65537u}) {
    cases.push_back({"random " + std::to_string(n), testing::RandomBytes(n, static_cast<std::uint32_t>(n) + 1)});
    cases.push_back({"text " + std::to_string(n), Text(n)});
  }
  cases.push_back({"random 300k", testing::RandomBytes(300000, 99)});
  cases.push_back({"text 400k", Text(400000)});
  cases.push_back({"zeros 100k", Bytes(100000, 0)});
  cases.push_back({"blanks 5000", Bytes(5000, 0x20)});
  Bytes runs;
  for (int i = 0; runs.size() < 50000; ++i) runs.insert(runs.end(), 1 + (i * 37) % 200, static_cast<std::uint8_t>(i));
  cases.push_back({"runs", runs});
  cases.push_back({"deep leaves", DeepLeaves()});
  Bytes elf = ReadFileBytes("/usr/bin/ls", 1 << 20);
  if (elf.empty()) elf = ReadFileBytes("/bin/sh", 1 << 20);
  cases.push_back({"elf binary", elf});
  return cases;
}

TEST(CodecRoundTrip, TableOfInputs) {
  auto st = NewState();
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Compressed z = Compress(*st, c.data);
    ASSERT_EQ(z.result, 0);
    EXPECT_EQ(z.size, c.data.size());
    EXPECT_EQ(z.crc, Crc16(0, c.data.data(), c.data.size()));
    if (c.data.empty()) {
      EXPECT_TRUE(z.stream.empty());
      continue;
    }
    // The stream is deterministic: a fresh record gives the same bytes as one
    // that has compressed everything before.
    EXPECT_EQ(Compress(c.data).stream, z.stream);
    const Expanded x = Expand(*st, z.stream, z.size, z.crc, z.stream.size());
    ASSERT_EQ(x.result, 0);
    EXPECT_EQ(x.left, 0u);
    EXPECT_TRUE(x.output == c.data);
    EXPECT_EQ(x.crc, z.crc);
  }
}

TEST(CodecRoundTrip, ShorterClaimedSizesGiveThePrefix) {
  // A caller that claims fewer bytes than the stream codes gets exactly that
  // prefix: the item that crosses the end is cut to the bytes still owed.
  // Sizes across a stretch of matches cut copies to every length from one
  // byte up, in the middle of a block where the block-wide reader runs.
  Bytes data = Text(30000);
  for (std::size_t i = 0; i < 2000; ++i) data[20000 + i] = static_cast<std::uint8_t>('a' + i % 7);
  const Compressed z = Compress(data);
  ASSERT_EQ(z.result, 0);
  auto st = NewState();
  for (std::uint32_t size = 19900; size < 20200; ++size) {
    SCOPED_TRACE(size);
    const std::uint16_t crc = Crc16(0, data.data(), size);
    const Expanded x = Expand(*st, z.stream, size, crc);
    ASSERT_EQ(x.result, 0);
    EXPECT_EQ(x.left, 0u);
    ASSERT_EQ(x.output.size(), size);
    EXPECT_TRUE(std::equal(x.output.begin(), x.output.end(), data.begin()));
  }
}

TEST(CodecRoundTrip, SeveralRebuilds) {
  // Over 100k symbols: at least three rebuilds of the model.
  const Bytes data = testing::RandomBytes(120000, 5);
  const Compressed z = Compress(data);
  ASSERT_EQ(z.result, 0);
  const Expanded x = Expand(z.stream, z.size, z.crc);
  EXPECT_EQ(x.result, 0);
  EXPECT_TRUE(x.output == data);
}

TEST(CodecRoundTrip, ShortReadsGiveTheSameStream) {
  const Bytes data = Text(20000);
  const Compressed whole = Compress(data);
  for (std::uint32_t chunk : {1u, 7u, 1000u, 4095u}) {
    BufferSource src(data, chunk);
    BufferSink sink;
    std::uint32_t size = 20000;
    std::uint16_t crc = 0;
    ASSERT_EQ(CompressEntry(*NewState(), sink, src, size, crc), 0);
    EXPECT_EQ(sink.data, whole.stream) << "chunk " << chunk;
    EXPECT_EQ(crc, whole.crc);
    BufferSource zsrc(whole.stream, chunk);
    BufferSink out;
    std::uint32_t left = 20000;
    std::uint16_t xcrc = whole.crc;
    EXPECT_EQ(ExpandEntry(*NewState(), zsrc, out, left, xcrc), 0);
    EXPECT_EQ(out.data, data);
  }
}

TEST(CodecRoundTrip, BlockAccounting) {
  // Exactly 4096 output bytes: one full block, no empty final write. The
  // encoder reads its source in full blocks until a read returns nothing.
  const Bytes data = testing::RandomBytes(4096, 3);
  BufferSource src(data);
  BufferSink sink;
  std::uint32_t size = 4096;
  std::uint16_t crc = 0;
  ASSERT_EQ(CompressEntry(*NewState(), sink, src, size, crc), 0);
  EXPECT_GE(src.reads(), 2);
  for (std::size_t i = 0; i + 1 < sink.sizes().size(); ++i) EXPECT_EQ(sink.sizes()[i], 4096u);
  BufferSource zsrc(sink.data);
  BufferSink out;
  std::uint32_t left = 4096;
  ASSERT_EQ(ExpandEntry(*NewState(), zsrc, out, left, crc), 0);
  EXPECT_EQ(out.sizes(), std::vector<std::uint32_t>{4096});
}

TEST(CodecRoundTrip, SizeMismatchesAndEmptyEntries) {
  const Bytes data = Text(5000);
  // A source longer or shorter than announced is coded to its end.
  for (std::uint32_t announced : {1u, 4999u, 5001u, 100000u}) {
    BufferSource src(data);
    BufferSink sink;
    std::uint32_t size = announced;
    std::uint16_t crc = 0;
    ASSERT_EQ(CompressEntry(*NewState(), sink, src, size, crc), 0);
    EXPECT_EQ(size, 5000u);
  }
  // original_size 0: nothing read or written, crc untouched, both ways.
  BufferSource src(data);
  BufferSink sink;
  std::uint32_t size = 0;
  std::uint16_t crc = 0x5555;
  EXPECT_EQ(CompressEntry(*NewState(), sink, src, size, crc), 0);
  EXPECT_EQ(ExpandEntry(*NewState(), src, sink, size, crc), 0);
  EXPECT_EQ(src.reads(), 0);
  EXPECT_EQ(sink.writes(), 0);
  EXPECT_EQ(crc, 0x5555);
  // An empty source although a size was announced: no item, no byte.
  const Bytes empty;
  BufferSource esrc(empty);
  size = 10;
  crc = 0;
  EXPECT_EQ(CompressEntry(*NewState(), sink, esrc, size, crc), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(sink.writes(), 0);
}

TEST(CodecRoundTrip, ThreadsWithTheirOwnRecords) {
  std::vector<Bytes> inputs;
  for (int i = 0; i < 8; ++i) {
    inputs.push_back(i % 2 ? Text(60000 + i * 1000) : testing::RandomBytes(30000 + i * 333, i));
    inputs.back().insert(inputs.back().end(), 5000, static_cast<std::uint8_t>(i));
  }
  std::vector<Compressed> single;
  for (const Bytes& in : inputs) single.push_back(Compress(in));
  std::vector<Compressed> multi(inputs.size());
  std::vector<Expanded> back(inputs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    threads.emplace_back([&, i] {
      auto st = NewState();
      for (int round = 0; round < 3; ++round) {
        multi[i] = Compress(*st, inputs[i]);
        back[i] = Expand(*st, multi[i].stream, multi[i].size, multi[i].crc);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(multi[i].stream, single[i].stream) << i;
    EXPECT_EQ(back[i].result, 0) << i;
    EXPECT_TRUE(back[i].output == inputs[i]) << i;
  }
}

}  // namespace
}  // namespace kestrun::codec::test
