// The threaded match finder: several threads find, for every input position,
// the match the single finder would find there, while the calling thread
// reads the input and codes.
//
// Why the work can be shared with no change to the stream: an insert or a
// delete of position p reads and writes only the tree of p's bucket, and the
// key bytes of a linked node never change (the window overwrites a position
// only after it has left its tree). So each thread replays the whole slide,
// one delete and one insert per position, on its own copy of the window and
// its own links, but performs only the operations of the buckets it owns: its
// trees are exactly the single finder's trees of those buckets, and so is
// every match it finds in them.
//
// Internal to codec/ (and its tests and benchmarks).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "codec/codec.h"

namespace kestrun::codec {

// A match at one position, packed: (length << 12) | back offset for a match
// of 3..60 bytes, or 0 when the position has none.
using PackedMatch = std::uint32_t;

constexpr unsigned MatchLength(PackedMatch m) { return m >> 12; }
constexpr unsigned MatchBackOffset(PackedMatch m) { return m & 0xFFFu; }

// At most this many finder threads.
constexpr unsigned kMaxFinders = 32;

class ParallelFinder {
 public:
  // Input bytes held at once (a power of two): the finders run at most this
  // far ahead of the coder.
  static constexpr std::uint32_t kInputRing = 1u << 19;
  // Results each finder holds at once (a power of two).
  static constexpr std::uint32_t kResultRing = 1u << 18;

  ParallelFinder() = default;
  ParallelFinder(const ParallelFinder&) = delete;
  ParallelFinder& operator=(const ParallelFinder&) = delete;
  ~ParallelFinder() { Stop(); }

  // Allocates everything and starts `finders` (1..kMaxFinders) threads,
  // which wait for Begin. False, with nothing running and nothing read, when
  // memory or a thread cannot be had: the caller codes on one thread.
  bool Start(unsigned finders);

  // Reads the first ringful of input from `source` (adding it to *crc), shares
  // the buckets out by how often they occur in it, and sets the finders
  // going. False when the read failed.
  bool Begin(Source& source, std::uint16_t* crc);

  // Waits until the match of position j (counted from the first input byte)
  // is known, and returns the first position after j whose match is not yet
  // known, all those between being known too; returns j itself when the
  // input has ended at j, or after a failure (failed() tells). Positions are
  // asked for in increasing order. While it waits, it reads more input.
  std::uint64_t WaitFor(std::uint64_t j);

  // The input byte at position j, which must lie in [released, ended or
  // WaitFor's last answer + 59].
  std::uint8_t Byte(std::uint64_t j) const { return input_[j & (kInputRing - 1)]; }

  // The match at position j, known per WaitFor; j + 2 must lie before the end
  // of the input (the last two positions cannot start a match).
  PackedMatch MatchAt(std::uint64_t j) const {
    const unsigned h = Byte(j) + 256u * ((Byte(j + 1) ^ Byte(j + 2)) & 0x7Fu);
    return finder_[owner_[h]].results[j & (kResultRing - 1)];
  }

  // True once the input has ended; size() is then its length.
  bool ended() const { return ended_; }
  std::uint64_t size() const { return read_; }

  // The coder is done with every position below j: their bytes and results
  // may be overwritten. Reads into the room this makes. False when a read
  // failed.
  bool Release(std::uint64_t j) {
    released_.store(j, std::memory_order_release);
    return ReadMore();
  }

  bool failed() const { return failed_; }

  // Stops the finders (wherever they are) and waits for them.
  void Stop();

 private:
  struct alignas(64) Finder {
    ParallelFinder* shared = nullptr;
    unsigned index = 0;
    CodecState* state = nullptr;
    PackedMatch* results = nullptr;
    std::thread thread;
    // Positions whose results are written (published by the finder).
    alignas(64) std::atomic<std::uint64_t> done{0};
  };

  void Run(Finder& f);
  bool ReadMore();
  void ShareBuckets();

  unsigned count_ = 0;
  Finder* finder_ = nullptr;        // count_ of them
  std::uint8_t* input_ = nullptr;   // kInputRing bytes
  std::uint8_t* owner_ = nullptr;   // finder of each bucket
  Source* source_ = nullptr;
  std::uint16_t* crc_ = nullptr;

  // Written by the coder only.
  std::uint64_t read_ = 0;  // input bytes read
  bool ended_ = false;
  bool failed_ = false;
  std::uint64_t known_ = 0;  // results the slowest finder had written, last seen

  alignas(64) std::atomic<std::uint64_t> available_{0};  // input bytes readable by the finders
  std::atomic<bool> input_ended_{false};                  // set with the last available_
  std::atomic<bool> go_{false};
  std::atomic<bool> stop_{false};
  alignas(64) std::atomic<std::uint64_t> released_{0};
};

// Spins briefly, then yields: the machine is shared, and a waiting thread
// must not take a core another needs.
class Backoff {
 public:
  void Pause();
  void Reset() { spins_ = 0; }

 private:
  unsigned spins_ = 0;
};

}  // namespace kestrun::codec
