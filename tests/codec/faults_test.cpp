// Failures of the Source, the Sink and the one allocation, and damaged or cut
// streams: every call ends with the right result, frees the hash table, and
// never reads, writes or loops beyond what the entry allows.
#include <gtest/gtest.h>


#include "codec_test_util.h"
#include "platform/fault.h"
#include "support/test_support.h"

namespace kestrun::codec::test {
namespace {

namespace fault = platform::fault;

TEST(CodecFaults, AllocationFailureEndsBeforeAnyTransfer) {
  fault::Disarm();
  const int before = fault::LiveAllocations();
  const Bytes data = testing::RandomBytes(50000, 1);
  fault::Arm(fault::kAlloc, 1);
  BufferSource src(data);
  BufferSink sink;
  std::uint32_t size = 50000;
  std::uint16_t crc = 0;
  EXPECT_EQ(CompressEntry(*NewState(), sink, src, size, crc), -1);
  fault::Disarm();
  EXPECT_EQ(src.reads(), 0);
  EXPECT_EQ(sink.writes(), 0);
  EXPECT_EQ(size, 50000u);
  EXPECT_EQ(crc, 0);
  EXPECT_EQ(fault::LiveAllocations(), before);
}

TEST(CodecFaults, FailedTransfersEndTheCallAtOnce) {
  fault::Disarm();
  const int before = fault::LiveAllocations();
  const Bytes text = [] {
    Bytes b;
    for (int i = 0; b.size() < 200000; ++i) {
      const std::string line = "line " + std::to_string(i * 7 % 1000) + " of the log\n";
      b.insert(b.end(), line.begin(), line.end());
    }
    return b;
  }();
  const Bytes data = testing::RandomBytes(30000, 2);
  const Compressed whole = Compress(text);
  ASSERT_EQ(whole.result, 0);
  ASSERT_GT(whole.stream.size(), 3u * BLOCK_SIZE);
  auto st = NewState();  // one record reused after every failure

  // Compression: the n-th write fails, or is short.
  for (bool short_write : {false, true}) {
    for (int n : {1, 2, 3}) {
      BufferSource src(text);
      BufferSink sink(n, short_write);
      std::uint32_t size = static_cast<std::uint32_t>(text.size());
      std::uint16_t crc = 0;
      EXPECT_EQ(CompressEntry(*st, sink, src, size, crc), -1) << n;
      EXPECT_EQ(sink.writes(), n) << "nothing written after the failure";
      // What was written before is the start of the sound stream.
      const std::size_t kept = static_cast<std::size_t>(n - 1) * BLOCK_SIZE;
      EXPECT_TRUE(std::equal(whole.stream.begin(), whole.stream.begin() + kept, sink.data.begin()));
      EXPECT_EQ(fault::LiveAllocations(), before);
    }
  }
  // Compression: the n-th read of the source fails.
  for (int n : {1, 2, 10}) {
    BufferSource src(text, BLOCK_SIZE, n);
    BufferSink sink;
    std::uint32_t size = static_cast<std::uint32_t>(text.size());
    std::uint16_t crc = 0;
    EXPECT_EQ(CompressEntry(*st, sink, src, size, crc), -1) << n;
    EXPECT_EQ(src.reads(), n) << "nothing read after the failure";
    EXPECT_EQ(fault::LiveAllocations(), before);
  }
  // Expansion: the n-th read of the archive fails, or the n-th write.
  for (int n : {1, 2, 3}) {
    BufferSource src(whole.stream, BLOCK_SIZE, n);
    BufferSink sink;
    std::uint32_t left = whole.size;
    std::uint16_t crc = whole.crc;
    EXPECT_EQ(ExpandEntry(*st, src, sink, left, crc), -1) << n;
    EXPECT_EQ(src.reads(), n);
    BufferSource src2(whole.stream);
    BufferSink sink2(n, n == 2);
    left = whole.size;
    crc = whole.crc;
    EXPECT_EQ(ExpandEntry(*st, src2, sink2, left, crc), -1) << n;
    EXPECT_EQ(sink2.writes(), n);
  }
  // The record is sound after all of that.
  EXPECT_EQ(Compress(*st, data).stream, Compress(data).stream);
  const Expanded x = Expand(*st, whole.stream, whole.size, whole.crc);
  EXPECT_EQ(x.result, 0);
  EXPECT_TRUE(x.output == text);
}

TEST(CodecFaults, FaultSeamOnThePlatformPathsFreesTheTable) {
  // The same through the platform layer's counting: every allocation made
  // during a sweep of failing compressions is released.
  fault::Disarm();
  const int before = fault::LiveAllocations();
  const Bytes data = testing::RandomBytes(20000, 3);
  for (int n = 1; n <= 6; ++n) {
    BufferSource src(data, BLOCK_SIZE, n);
    BufferSink sink(7 - n);
    std::uint32_t size = 20000;
    std::uint16_t crc = 0;
    EXPECT_EQ(CompressEntry(*NewState(), sink, src, size, crc), -1);
    EXPECT_EQ(fault::LiveAllocations(), before) << n;
  }
}

// A small entry with literals, matches near and far, and a rebuild-free
// model; damaged at every bit and cut at every length.
Bytes SmallEntry() {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "abc" + std::to_string(i * i) + " xyzzy " + std::string(i % 7, 'q');
  return Bytes(s.begin(), s.end());
}

TEST(CodecFaults, DamagedStreamsNeverPassTheCrcCheck) {
  const Bytes data = SmallEntry();
  const Compressed z = Compress(data);
  ASSERT_EQ(z.result, 0);
  auto st = NewState();
  int mismatches = 0;
  for (std::size_t bit = 0; bit < z.stream.size() * 8; ++bit) {
    const Bytes bad = testing::CorruptAt(z.stream, bit / 8, static_cast<std::uint8_t>(0x80 >> (bit % 8)));
    for (std::uint64_t limit : {kNoInputLimit, static_cast<std::uint64_t>(bad.size())}) {
      const Expanded x = Expand(*st, bad, z.size, z.crc, limit);
      ASSERT_TRUE(x.result == 0 || x.result == kExpandCrcMismatch || x.result == kExpandTruncated)
          << "bit " << bit << " result " << x.result;
      ASSERT_LE(x.output.size(), data.size()) << "bit " << bit;
      if (x.result == 0) {
        // Only a flip that leaves the output unchanged may pass (the padding bits).
        ASSERT_TRUE(x.output == data) << "bit " << bit;
      } else {
        ++mismatches;
      }
    }
  }
  EXPECT_GT(mismatches, 0);
}

// Expands with every read cut to `chunk` bytes: with 1-byte blocks the
// decoder never has enough bytes in hand for its block-wide fast path, so
// every bit goes through the bitwise reader.
Expanded ExpandInChunks(const Bytes& stream, std::uint32_t size, std::uint16_t crc,
                        std::uint64_t limit, std::uint32_t chunk) {
  BufferSource src(stream, chunk);
  BufferSink sink;
  std::uint32_t left = size;
  const int r = ExpandEntry(*NewState(), src, sink, left, crc, limit);
  return {r, sink.data, left, crc};
}

TEST(CodecFaults, FastAndBitwiseReadersAgreeOnDamagedStreams) {
  // Same result, bytes, count and CRC whichever reader runs, for sound,
  // flipped and cut streams, with and without a limit.
  const Bytes data = [] {
    Bytes b = testing::RandomBytes(1500, 9);
    for (int i = 0; i < 3000; ++i) b.push_back(static_cast<std::uint8_t>("abcab cabbage\n"[i % 14]));
    return b;
  }();
  const Compressed z = Compress(data);
  ASSERT_EQ(z.result, 0);
  for (std::size_t at = 0; at < z.stream.size(); at += 13) {
    const Bytes flipped = testing::CorruptAt(z.stream, at, static_cast<std::uint8_t>(1u << (at % 8)));
    const Bytes cut(z.stream.begin(), z.stream.begin() + static_cast<std::ptrdiff_t>(at));
    for (const Bytes* input : {&flipped, &cut}) {
      for (std::uint64_t limit : {kNoInputLimit, static_cast<std::uint64_t>(input->size())}) {
        const Expanded fast = ExpandInChunks(*input, z.size, z.crc, limit, BLOCK_SIZE);
        const Expanded slow = ExpandInChunks(*input, z.size, z.crc, limit, 1);
        ASSERT_EQ(fast.result, slow.result) << "at " << at;
        ASSERT_EQ(fast.left, slow.left) << "at " << at;
        ASSERT_EQ(fast.crc, slow.crc) << "at " << at;
        ASSERT_TRUE(fast.output == slow.output) << "at " << at;
      }
    }
  }
}

TEST(CodecFaults, OneAllocationPerCompression) {
  // The hash table is the only allocation, once per call, whatever the size.
  const Bytes data = testing::RandomBytes(200000, 10);
  fault::Arm(fault::kAlloc, 0);
  EXPECT_EQ(Compress(data).result, 0);
  EXPECT_EQ(fault::Calls(), 1u);
  fault::Disarm();
  const Compressed z = Compress(data);
  fault::Arm(fault::kAlloc, 0);
  EXPECT_EQ(Expand(z.stream, z.size, z.crc).result, 0);
  EXPECT_EQ(fault::Calls(), 0u);
  fault::Disarm();
}

TEST(CodecFaults, TruncatedStreamsStopEarly) {
  const Bytes data = SmallEntry();
  const Compressed z = Compress(data);
  auto st = NewState();
  for (std::size_t cut = 0; cut < z.stream.size(); ++cut) {
    const Bytes part(z.stream.begin(), z.stream.begin() + static_cast<std::ptrdiff_t>(cut));
    // Told the entry's size: the damage is reported as truncation, except
    // in the last two bytes, which the filler allowance covers and the CRC
    // then reports.
    const Expanded x = Expand(*st, part, z.size, z.crc, cut);
    if (cut + 2 < z.stream.size()) {
      EXPECT_EQ(x.result, kExpandTruncated) << "cut " << cut;
    } else {
      EXPECT_TRUE(x.result == kExpandTruncated || x.result == kExpandCrcMismatch) << "cut " << cut;
    }
    EXPECT_LE(x.output.size(), data.size());
    // Not told: decoded with filler to the end, and the CRC reports it.
    const Expanded y = Expand(*st, part, z.size, z.crc);
    EXPECT_EQ(y.result, kExpandCrcMismatch) << "cut " << cut;
    EXPECT_EQ(y.output.size(), data.size());
  }
  // The complete stream passes with its own size as the limit, also when
  // more archive bytes follow it.
  Bytes followed = z.stream;
  followed.insert(followed.end(), 5000, 0x5A);
  EXPECT_EQ(Expand(*st, followed, z.size, z.crc, z.stream.size()).result, 0);
  EXPECT_EQ(Expand(*st, z.stream, z.size, z.crc, z.stream.size()).result, 0);
}

TEST(CodecFaults, HugeClaimedSizeWithAFewBytesFailsFast) {
  const Bytes junk = testing::RandomBytes(64, 4);
  // Fast means it stops where the 64 input bytes run out: at most two blocks
  // of output, never the four gigabytes claimed.
  const Expanded x = Expand(junk, 0xFFFFFFF0u, 0, junk.size());
  EXPECT_EQ(x.result, kExpandTruncated);
  EXPECT_LT(x.output.size(), 2u * BLOCK_SIZE);
}

TEST(CodecFaults, OverlongLengthIsCutToWhatIsOwed) {
  // 61 x 0x41 codes a literal and a 60-byte match; announcing 10 bytes makes
  // the match run past the end: exactly 10 bytes come out.
  const Bytes stream{0xE6, 0xF3, 0x40, 0x00};
  const Expanded x = Expand(stream, 10, 0);
  EXPECT_EQ(x.output, Bytes(10, 0x41));
  EXPECT_EQ(x.left, 0u);
  EXPECT_EQ(x.crc, Crc16(0, x.output.data(), 10));
  EXPECT_EQ(Expand(stream, 10, x.crc).result, 0);
}

}  // namespace
}  // namespace kestrun::codec::test
