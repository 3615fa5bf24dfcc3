// The threaded coder against the one-thread coder: for every number of
// finders, the same stream byte for byte, the same CRC and size; and a
// failed read or write ends the call with -1, its threads stopped.
#include <gtest/gtest.h>

#include <string>

#include "codec_test_util.h"
#include "support/random_bytes.h"

namespace kestrun::codec::test {
namespace {

void ExpectSameAsOneThread(const Bytes& input, const std::string& what,
                           std::initializer_list<unsigned> finder_counts = {1, 2, 3, 8}) {
  const Compressed one = Compress(input);
  ASSERT_EQ(one.result, 0) << what;
  for (const unsigned k : finder_counts) {
    const Compressed many = Compress(input, k);
    ASSERT_EQ(many.result, 0) << what << ", " << k << " finders";
    EXPECT_EQ(many.size, one.size) << what << ", " << k << " finders";
    EXPECT_EQ(many.crc, one.crc) << what << ", " << k << " finders";
    if (many.stream != one.stream) {
      std::size_t at = 0;
      while (at < many.stream.size() && at < one.stream.size() && many.stream[at] == one.stream[at]) ++at;
      ADD_FAILURE() << what << ", " << k << " finders: streams differ from byte " << at << " ("
                    << many.stream.size() << " against " << one.stream.size() << " bytes)";
    }
  }
}

Bytes Periodic(std::size_t size, std::size_t period, std::uint32_t seed) {
  const Bytes unit = testing::RandomBytes(period, seed);
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = unit[i % period];
  return b;
}

// Sizes around the first 60 bytes, the window and its mirror, where the
// finders' copies of the window are least like the data.
TEST(ThreadedCoder, EdgeSizesCodeAsOneThread) {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 1; n <= 121; ++n) sizes.push_back(n);
  for (std::size_t n = 4035; n <= 4097; ++n) sizes.push_back(n);
  for (const std::size_t n : {4155, 8192, 70000}) sizes.push_back(n);
  for (const std::size_t n : sizes) {
    ExpectSameAsOneThread(Generate(static_cast<std::uint32_t>(n), n), "generated " + std::to_string(n));
  }
}

TEST(ThreadedCoder, PeriodsNearTheWindowCodeAsOneThread) {
  for (std::size_t period = 4036; period <= 4097; period += 3) {
    ExpectSameAsOneThread(Periodic(3 * period + 17, period, static_cast<std::uint32_t>(period)),
                          "period " + std::to_string(period), {2, 3});
  }
}

TEST(ThreadedCoder, UniformInputsCodeAsOneThread) {
  struct Case {
    const char* what;
    Bytes input;
  };
  const Case cases[] = {
      {"61 x 'A'", Bytes(61, 'A')},
      {"zeros", Bytes(100000, 0)},
      {"blanks", Bytes(9000, ' ')},
      {"period 1..7", Periodic(50000, 7, 3)},
      {"random", testing::RandomBytes(200000, 5)},
  };
  for (const Case& c : cases) ExpectSameAsOneThread(c.input, c.what);
}

// Inputs several times the rings the finders share: every ring wraps, and
// the finders wait on the coder and on the input many times.
TEST(ThreadedCoder, LargeInputsCodeAsOneThread) {
  Bytes mixed = Generate(91, 1500000);
  const Bytes noise = testing::RandomBytes(600000, 12);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  const Bytes zeros(700000, 0);
  mixed.insert(mixed.end(), zeros.begin(), zeros.end());
  ExpectSameAsOneThread(mixed, "mixed 2.8 MB", {1, 3, 8});
}

// Past the first MiB, an input where one bucket holds most of the work is
// coded on the calling thread: the bytes the finders' ring read first, then
// the rest of the file, with reads of any length.
TEST(ThreadedCoder, InputsWhereOneBucketBindsCodeAsOneThread) {
  Bytes zeros_then_text(1300000, 0);
  const Bytes text = Generate(17, 900000);
  zeros_then_text.insert(zeros_then_text.end(), text.begin(), text.end());
  struct Case {
    const char* what;
    Bytes input;
  };
  const Case cases[] = {
      {"3 MB of zeros", Bytes(3000000, 0)},
      {"a ringful and one byte of zeros", Bytes((1u << 20) + 1, 0)},
      {"1.3 MB of zeros, then text", zeros_then_text},
  };
  for (const Case& c : cases) {
    ExpectSameAsOneThread(c.input, c.what, {1, 8});
    const Compressed one = Compress(c.input);
    for (const std::uint32_t chunk : {777u, 65535u}) {
      const Compressed many = Compress(c.input, 3, chunk);
      ASSERT_EQ(many.result, 0) << c.what << ", reads of " << chunk;
      EXPECT_EQ(many.stream, one.stream) << c.what << ", reads of " << chunk;
      EXPECT_EQ(many.crc, one.crc) << c.what << ", reads of " << chunk;
      EXPECT_EQ(many.size, one.size) << c.what << ", reads of " << chunk;
    }
  }
}

// One finder thread makes the one-thread coder's choices itself and the
// coder only codes what it publishes: sizes at the steps where it publishes
// (4,096 positions), where the coder reads (64 KiB) and where the rings
// wrap, so that it waits for input and for room; a bucket that holds all
// the work (coded there, not alone); reads of any length.
TEST(ThreadedCoder, OneParsingFinderCodesAsOneThread) {
  struct Case {
    const char* what;
    Bytes input;
    std::uint32_t chunk;
  };
  const Case cases[] = {
      {"1 byte", Generate(1, 1), BLOCK_SIZE},
      {"3 bytes", Generate(2, 3), BLOCK_SIZE},
      {"4,097 bytes", Generate(3, 4097), BLOCK_SIZE},
      {"4,096 + 60 bytes", Generate(4, 4096 + 60), 1},
      {"64 KiB + 1", Generate(5, 65537), BLOCK_SIZE},
      {"a ringful + 1", Generate(6, (1u << 20) + 1), 777},
      {"2.5 ringfuls", Generate(7, 5u << 19), 65535},
      {"3 MB of zeros", Bytes(3000000, 0), 65535},
      {"random", testing::RandomBytes(1300000, 9), BLOCK_SIZE},
  };
  for (const Case& c : cases) {
    const Compressed one = Compress(c.input);
    const Compressed many = Compress(c.input, 1, c.chunk);
    ASSERT_EQ(many.result, 0) << c.what;
    EXPECT_EQ(many.stream, one.stream) << c.what;
    EXPECT_EQ(many.crc, one.crc) << c.what;
    EXPECT_EQ(many.size, one.size) << c.what;
  }
}

// Every number of finders a file can get, on one input that matches much
// and little by turns.
TEST(ThreadedCoder, EveryFinderCountCodesAsOneThread) {
  Bytes input = Generate(44, 200000);
  const Bytes noise = testing::RandomBytes(70000, 45);
  input.insert(input.end(), noise.begin(), noise.end());
  input.insert(input.end(), 30000, 0);
  ExpectSameAsOneThread(input, "text, noise, zeros", {1, 2, 3, 4, 5, 6, 7, 8, 9});
}

// Reads shorter than asked leave the next one anywhere in the input ring;
// the input is longer than the ring, so reads come to its end unaligned.
TEST(ThreadedCoder, ShortReadsCodeAsOneThread) {
  const Bytes input = Generate(5, 1300000);
  const Compressed one = Compress(input);
  for (const std::uint32_t chunk : {1u, 777u, 65535u}) {
    const Compressed many = Compress(input, 3, chunk);
    ASSERT_EQ(many.result, 0) << chunk;
    EXPECT_EQ(many.stream, one.stream) << "reads of " << chunk;
    EXPECT_EQ(many.crc, one.crc) << chunk;
  }
}

// A failed read or write, early or late, ends the call with -1 (and the
// threads stopped, or the test would hang or leak).
TEST(ThreadedCoder, FailedTransfersReturnMinusOne) {
  const Bytes input = Generate(8, 2000000);
  // (Zeros: the reads after the first ringful are the one-thread coder's.)
  const Bytes zeros(2000000, 0);
  // (One finder parses; four share the buckets.)
  for (const unsigned finders : {1u, 4u}) {
    for (const Bytes* in : {&input, &zeros}) {
      for (const int fail_at : {1, 2, 20}) {
        auto st = NewState();
        BufferSource source(*in, BLOCK_SIZE * 16, fail_at);
        BufferSink sink;
        std::uint32_t size = static_cast<std::uint32_t>(in->size());
        std::uint16_t crc = 0;
        EXPECT_EQ(CompressEntryThreaded(*st, sink, source, size, crc, finders), -1)
            << finders << " finders, " << (in == &zeros ? "zeros, " : "") << "read " << fail_at;
      }
    }
    for (const int fail_at : {1, 30}) {
      for (const bool short_write : {false, true}) {
        auto st = NewState();
        BufferSource source(input);
        BufferSink sink(fail_at, short_write);
        std::uint32_t size = static_cast<std::uint32_t>(input.size());
        std::uint16_t crc = 0;
        EXPECT_EQ(CompressEntryThreaded(*st, sink, source, size, crc, finders), -1)
            << finders << " finders, write " << fail_at;
        EXPECT_EQ(sink.writes(), fail_at) << "nothing is written after the failed write";
      }
    }
  }
}

}  // namespace
}  // namespace kestrun::codec::test
