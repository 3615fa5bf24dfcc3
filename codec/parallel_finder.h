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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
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

// A word that threads wait on for a change that another thread makes. The
// waiter spins first (waking a sleeping thread takes tens of microseconds,
// longer than most waits here), then sleeps; a sleep ends at a wake-up or
// after a few milliseconds, so a wake-up that is missed costs that much
// latency, never a hang. A publisher makes a system call only while a thread
// sleeps on the word: the common path, with no one asleep, costs a fence.
// (A futex on Linux, a condition variable elsewhere.)
class WaitWord {
 public:
  // How long one sleep lasts at most.
  static constexpr long kSleepNs = 2'000'000;

  // Sleeps once, for at most kSleepNs, unless ready() (a look at what the
  // publisher stores before it calls Wake) is already true. The caller
  // looks again when it returns.
  template <class Ready>
  void SleepUnless(Ready ready) {
    // Paired with the read-modify-write in Sleepers: the two are ordered on
    // sleepers_, so either the publisher's comes later and sees this thread
    // asleep (and changes value_), or it comes first and this one sees the
    // publisher's stores. (Read-modify-writes rather than fences, which
    // ThreadSanitizer does not follow; they cost the same locked
    // instruction.)
    sleepers_.fetch_add(1, std::memory_order_acq_rel);
    const std::uint32_t seen = value_.load(std::memory_order_acquire);
    if (!ready()) Sleep(seen);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  // True when a thread may be asleep on the word; call after the stores that
  // may make it ready.
  bool Sleepers() { return sleepers_.fetch_add(0, std::memory_order_acq_rel) != 0; }

  // Wakes every thread asleep on the word.
  void WakeAll();

  // Wakes the sleepers, if any.
  void Wake() {
    if (Sleepers()) WakeAll();
  }

 private:
  void Sleep(std::uint32_t seen);

  std::atomic<std::uint32_t> value_{0};
  std::atomic<std::uint32_t> sleepers_{0};
#if !defined(__linux__)
  std::mutex mutex_;
  std::condition_variable changed_;
#endif
};

// Spins `rounds` rounds of a few processor pauses each (about 0.35 us).
void SpinPause(unsigned rounds = 1);

class ParallelFinder {
 public:
  // Input bytes held at once (a power of two): the finders run at most this
  // far ahead of the coder.
  static constexpr std::uint32_t kInputRing = 1u << 20;
  // Results each finder holds at once (a power of two), 3 bytes each. The
  // finders' loads come and go along the input (runs of zeros in binaries
  // fill one bucket), so the others must be able to run well ahead of the
  // one behind: on shared libraries at seven finders a ring of 1 Mi
  // positions takes 0.83 of the time of one of 256 Ki (2 Mi: no faster).
  static constexpr std::uint32_t kResultRing = 1u << 20;
  static constexpr std::uint32_t kResultBytes = 3;

  ParallelFinder() = default;
  ParallelFinder(const ParallelFinder&) = delete;
  ParallelFinder& operator=(const ParallelFinder&) = delete;
  ~ParallelFinder() { Stop(); }

  // Allocates everything and starts `finders` (1..kMaxFinders) threads,
  // which wait for Begin. The calling thread finds the matches of a few
  // buckets itself, while it would otherwise wait. One finder thread alone
  // does not share the buckets (parsing()): it makes the one-thread coder's
  // choices itself, so that the two threads split one thread's work with
  // none added (a lone finder searching at every position of most buckets
  // would take longer than one thread). False, with nothing
  // running and nothing read, when memory or a thread cannot be had: the
  // caller codes on one thread.
  bool Start(unsigned finders);

  // Reads the first ringful of input from `source` (adding it to *crc), shares
  // the buckets out by how often they occur in it, and sets the finders
  // going. False when the read failed. When alone() is true after it, the
  // finders have ended instead: one bucket would set their pace, slower than
  // one thread, and the caller codes on its own thread, the first size()
  // bytes from FirstInput(), then the rest of `source` (unless ended()).
  bool Begin(Source& source, std::uint16_t* crc);
  bool alone() const { return alone_; }
  const std::uint8_t* FirstInput() const { return input_; }

  // Waits until the match of position j (counted from the first input byte)
  // is known, and returns the first position after j whose match is not yet
  // known, all those between being known too; returns j itself when the
  // input has ended at j, or after a failure (failed() tells). Positions are
  // asked for in increasing order. While it waits, it reads more input and
  // finds the matches of the calling thread's own buckets.
  std::uint64_t WaitFor(std::uint64_t j);

  // The input byte at position j, which must lie in [released, ended or
  // WaitFor's last answer + 59].
  std::uint8_t Byte(std::uint64_t j) const { return input_[j & (kInputRing - 1)]; }

  // The match at position j, known per WaitFor; j + 2 must lie before the end
  // of the input (the last two positions cannot start a match). When a
  // parser takes the greedy choices (parsing()), j must be where an item
  // starts, and the match is the one it chose there (0: a literal).
  PackedMatch MatchAt(std::uint64_t j) const {
    const std::uint8_t* e;
    if (parse_) {
      e = finder_[0].results + (j & (kResultRing - 1)) * kResultBytes;
    } else {
      const unsigned h = Byte(j) + 256u * ((Byte(j + 1) ^ Byte(j + 2)) & 0x7Fu);
      e = finder_[owner_[h]].results + (j & (kResultRing - 1)) * kResultBytes;
    }
    // (The offset's bytes are stale when there is no match: the mask keeps
    // them out of the length.)
    return static_cast<PackedMatch>(e[0]) << 12 | (static_cast<PackedMatch>(e[2]) & 0xFu) << 8 | e[1];
  }

  // True once the input has ended; size() is then its length.
  bool ended() const { return ended_; }
  std::uint64_t size() const { return read_; }

  // The coder is done with every position below j: their bytes and results
  // may be overwritten. Reads into the room this makes (which a parsing
  // finder may wait for). False when a read failed.
  bool Release(std::uint64_t j) {
    released_.store(j, std::memory_order_release);
    const bool ok = ReadMore();
    if (parse_) parser_word_.Wake();  // it may wait for the room
    return ok;
  }

  // True when the one finder thread takes the greedy choices itself (see
  // Start), and the coder only codes.
  bool parsing() const { return parse_; }

  bool failed() const { return failed_; }

  // Stops the finders (wherever they are) and waits for them.
  void Stop();

 private:
  // One finder's replay of the slide: its own window and links, the
  // buckets it owns, and where it is.
  struct alignas(64) Finder {
    CodecState* state = nullptr;
    // Per position: the match length (0: none), then the back offset's low
    // and high byte (left alone when there is no match).
    std::uint8_t* results = nullptr;
    std::thread thread;  // none for the calling thread's own finder
    std::uint64_t mine[HASH_HEAD_COUNT / 64] = {};  // the buckets it owns, one bit each
    bool Owns(unsigned h) const { return (mine[h / 64] >> (h % 64) & 1u) != 0; }
    std::uint64_t next = 0;  // the next step of the slide (the position it files)
    int current = 0;         // that position's place in the window, minus one
    int fill = 0;            // the place that takes the next input byte
    // The last match it found, for the positions inside it: each repeats
    // the one the match copies from, moved on, and that position is likely
    // its neighbour in the tree (so it is placed without a walk).
    std::uint64_t source_start = 0;
    std::uint64_t source_until = 0;  // positions source_start + 1 .. source_until - 1
    int source_length = 0;
    int source_distance = 0;
    bool source_above = false;
    // Positions whose results are written (published by the finder).
    alignas(64) std::atomic<std::uint64_t> done{0};
  };

  void Run(Finder& f);
  void StartSlide(Finder& f, std::uint64_t available);
  // Takes up to 4,096 steps of the slide, to below `limit`, and publishes them.
  void Advance(Finder& f, std::uint64_t limit, std::uint64_t available);
  // The one finder thread's work when it parses: the one-thread coder's
  // search and slide over the input ring, with each item's match (0 for a
  // literal) written where the item starts instead of coded.
  void ParseAll(Finder& f);
  // Publishes f's results below j and wakes the coder if it waits for them.
  void Publish(Finder& f, std::uint64_t j);
  // The parser's reads of the input ring (see ParseAll).
  class RingSource;
  // The finder may take steps below this (0 when it must wait).
  std::uint64_t Limit(std::uint64_t available, bool ended) const;
  bool ReadMore();
  void ShareBuckets();
  // The results every finder has written (the least of their done).
  std::uint64_t Known() const;

  unsigned count_ = 0;               // finders, the calling thread's (the last) included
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
  bool own_active_ = false;  // the calling thread's finder owns buckets
  bool alone_ = false;       // the finders would not pay (see Begin)
  bool parse_ = false;       // finder_[0] parses (see parsing())

  alignas(64) std::atomic<std::uint64_t> available_{0};  // input bytes readable by the finders
  std::atomic<bool> input_ended_{false};                  // set with the last available_
  std::atomic<bool> go_{false};
  std::atomic<bool> stop_{false};
  alignas(64) std::atomic<std::uint64_t> released_{0};
  // The coder sleeps on coder_word_ for the position in coder_wants_: the
  // finder whose results pass it last wakes it. The finders sleep on
  // input_word_ for new input, the go and the stop.
  alignas(64) WaitWord coder_word_;
  std::atomic<std::uint64_t> coder_wants_{0};
  alignas(64) WaitWord input_word_;
  // A parsing finder sleeps on parser_word_ for input, room and the stop.
  alignas(64) WaitWord parser_word_;
};

}  // namespace kestrun::codec
