// Internal to extraction (archive/extract.cpp): the threads that expand
// compressed entries ahead of the walk that writes them out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "codec/codec.h"
#include "platform/platform.h"

namespace kestrun::ahead {

// With many small files, the codec's work per entry (a fresh adaptive model
// for each) costs more than the file system's (a temporary, its data, its
// stamp, the rename). So the engine reads the compressed bytes of the next
// few entries into memory and hands them to a few threads that turn them
// into the files' bytes in memory, while it writes out and puts in place the
// entries before them. Every decision about such an entry (is it kept, is
// it sound, where does it go) and every rename is the calling thread's, one
// entry after the other in the archive's order, so a failure at any step is
// met as before. Compressed entries of up to kAheadLimit bytes each way go
// ahead so, and no more than kAheadBytes of them at once. When extracting,
// a thread also makes the entry's file as the calling thread would (unnamed
// under a policy that keeps files, to be linked in under its name; else a
// temporary, to be renamed over what is there) and writes it out, stamped
// and with its attributes (AheadJob::dir): the calling thread's own work per
// file, the walk's limit with many small files, is then only its placement.
// An unnamed file that cannot be made is made and written by the calling
// thread, as with one thread; a temporary that cannot be made fails the
// entry, in its turn, as it would have.
//
// A larger entry is streamed instead (JobKind::Stream): a thread reads its
// compressed bytes straight from the archive, at their offsets, through a
// block of kStreamBlock bytes of its own, and writes what it expands through
// another such block into the entry's output, a temporary that the calling
// thread made for it in the output directory (or into nothing but the CRC,
// when testing). The calling thread still judges the outcome, stamps the
// file and puts it in place, or removes it, in the archive's order. At most
// kStreamsAhead entries stream at once.
//
// So the memory of the entries ahead is bounded whatever their sizes: at
// most kAheadBytes of small entries' bytes (in blocks of up to twice that,
// since a block grows by doubling), kAheadWindow slots that each keep two
// blocks of up to kKeptBlock for the next entry, and two kStreamBlock blocks
// for each of at most kStreamsAhead streamed entries: 16 + 8 + 1.25 MiB, about
// 25 MiB at the very worst, and the threads' codec records. At most
// kAheadWindow outputs made ahead are open at once.
//
// Anything else (a stored entry, an empty one), and every entry when no
// thread, codec record, buffer or output can be had, is expanded straight
// into its file as it comes (after the entries ahead of it are finished).

constexpr std::uint32_t kAheadLimit = 2u << 20;
constexpr std::uint64_t kAheadBytes = 8u << 20;  // compressed and expanded, all entries ahead
// A slot keeps blocks this large for the next entry; larger ones are freed
// once their entry is finished.
constexpr std::uint32_t kKeptBlock = 256 * 1024;

// A growable block from platform::Allocate; its contents do not survive
// growing.
class Block {
 public:
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { platform::Free(data_); }
  // At least n bytes; false when they cannot be had.
  bool Reserve(std::uint32_t n) {
    if (n <= size_) return true;
    std::uint32_t want = size_ < 16384 ? 16384 : size_;
    while (want < n) want *= 2;
    platform::Free(data_);
    size_ = 0;
    data_ = static_cast<std::uint8_t*>(platform::Allocate(want));
    if (data_ == nullptr) return false;
    size_ = want;
    return true;
  }
  std::uint8_t* data() const { return data_; }
  // Frees the block when it holds more than n bytes.
  void Trim(std::uint32_t n) {
    if (size_ <= n) return;
    platform::Free(data_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::uint32_t size_ = 0;
};

class MemorySink : public codec::Sink {
 public:
  MemorySink(std::uint8_t* data, std::uint32_t room) : data_(data), room_(room) {}
  bool Write(const std::uint8_t* buffer, std::uint32_t n) override {
    if (n > room_ - used_) return false;
    if (n == 0) return true;
    std::memcpy(data_ + used_, buffer, n);
    used_ += n;
    return true;
  }

 private:
  std::uint8_t* data_;
  std::uint32_t room_;
  std::uint32_t used_ = 0;
};

// Entries larger than kAheadLimit stream through blocks this large.
constexpr std::uint32_t kStreamBlock = 128 * 1024;

enum class JobKind {
  Memory,  // the compressed bytes in packed, expanded into plain
  Stream,  // read from the archive, expanded into out (or only checked)
};

// One entry expanded ahead. Memory: its compressed bytes, as the archive gave
// them (fewer than packed_size when the file ended first), and what the codec
// made of them. Stream: where its bytes lie, where they go, and how reading
// and writing went.
struct AheadJob {
  JobKind kind = JobKind::Memory;
  Block packed;  // Stream: the block its reads go through
  Block plain;   // Stream: the block its writes go through
  std::uint32_t packed_got = 0;
  std::uint32_t limit = 0;          // the entry's data length (the codec's input limit)
  std::uint32_t original_size = 0;  // bytes the entry expands to
  std::uint16_t stored_crc = 0;
  bool read_failed = false;         // reading the compressed bytes failed
  platform::Reason read_error;
  int result = 0;                   // ExpandEntry's result
  std::atomic<bool> done{true};     // not (or no longer) being expanded

  // Memory, when extracting: the output directory, in which the thread
  // writes the expanded bytes out to a new file (out) with the entry's time
  // (null: the caller writes them). The file is unnamed, or with `named` a
  // temporary (temp) of at most temp_room characters other than `name`.
  platform::Dir dir = nullptr;
  bool named = false;
  std::size_t temp_room = 0;
  const char* name = nullptr;
  bool create_failed = false;       // named: the temporary could not be made
  platform::Reason create_error;
  std::uint16_t dos_date = 0;
  std::uint16_t dos_time = 0;
  std::uint32_t attributes = 0;     // set last, once nothing more is written
  platform::StampZone zone{};

  // Stream only.
  platform::Handle archive = platform::kInvalidHandle;  // read at data_start on
  std::uint64_t data_start = 0;
  // The output: Stream's, made by the caller (none: the CRC alone), or
  // Memory's, made by the thread.
  platform::Handle out = platform::kInvalidHandle;
  bool unnamed = false;             // out has no name yet (else temp is its name)
  char temp[platform::kMaxPath] = "";
  bool sink_failed = false;         // writing the output failed
  platform::Reason sink_error;
};

// How many entries may be read and handed to the threads before the first
// of them is finished, and how many threads expand them (one fewer than the
// CPUs this process may use, for the calling thread, and at most four, beyond
// which the calling thread's own work per entry is what limits the call).
constexpr std::size_t kAheadWindow = 16;
constexpr unsigned kMaxExpanders = 4;
// Streamed entries out at once: one for each thread and one for the caller,
// which expands a queued entry itself while it waits.
constexpr std::size_t kStreamsAhead = kMaxExpanders + 1;

// The threads, each with its own codec record, and a queue of jobs. A job
// takes tens of microseconds, about as long as waking a sleeping thread can
// take, so the caller first watches a job's state a while (pausing, never
// yielding: a loop of yields is all system calls) before it sleeps on it.
// Every sleep is bounded, so a missed wake-up costs a few milliseconds,
// never a hang.
class Expander {
 public:
  Expander() = default;
  Expander(const Expander&) = delete;
  Expander& operator=(const Expander&) = delete;
  ~Expander() { Stop(); }

  // Starts the threads on first use; false when not even one thread and its
  // record can be had, or none is wanted. jobs counts the calling thread
  // too: 1 expands every entry on it, 0 picks the default (one CPU: none).
  bool Ready(unsigned jobs);

  // Queues a job (at most kAheadWindow are ever out at once).
  void Submit(AheadJob* job);

  // Waits until the job is over (at once when it is not out). A job that no
  // thread has taken yet is taken off the queue and expanded here, with the
  // calling thread's own codec record (idle while entries are ahead). With
  // help, so is every queued job before it while the job is not over, so
  // that the caller works rather than waits: with no file to write, as in a
  // test, it is one more expander. Without, the caller only expands the job
  // itself: its own work on the files is what the walk waits for, and the
  // threads keep up with it. Only the caller queues jobs, so none comes
  // while it waits.
  void Wait(AheadJob& job, codec::CodecState& caller_state, bool help);

  // Ends the threads once the queue is empty and frees their records.
  void Stop();

 private:
  static constexpr int kSpins = 1000;  // rounds of 16 pauses: about 0.35 ms
  // An idle thread's watch of the queue before it sleeps: about 0.1 ms,
  // a few entries' time.
  static constexpr int kIdleSpins = 300;
  // Queued entries that wake a sleeping thread.
  static constexpr std::size_t kWakeRun = 4;
  static constexpr std::chrono::milliseconds kSleep{2};  // the caller's longest sleep
  // An idle thread's: it looks at the queue again that often. (The queue is
  // looked at under mutex_, so no wake-up is lost: the bound only keeps it so.)
  static constexpr std::chrono::milliseconds kIdleSleep{20};

  static void Pause(int i);
  // The oldest queued job, off the queue (under mutex_, queued_ > 0).
  AheadJob* TakeQueued();
  void Expand(AheadJob* job, codec::CodecState* state);
  // Memory with a dir: writes the bytes expanded out to an unnamed file.
  void WriteOut(AheadJob* job);
  // One thread: takes jobs until it is stopped and the queue is empty.
  void Serve(codec::CodecState* state);

  // The caller's cancel flag, which the threads' reads and writes look at.
  const platform::CancelFlag* cancel_ = nullptr;
  std::thread threads_[kMaxExpanders];
  codec::CodecState* states_[kMaxExpanders] = {};
  unsigned count_ = 0;
  bool unavailable_ = false;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  AheadJob* queue_[kAheadWindow] = {};  // queued_ jobs from queue_first_ on (under mutex_)
  std::size_t queue_first_ = 0;
  std::size_t queued_ = 0;
  bool stop_ = false;
  unsigned sleepers_ = 0;  // threads asleep on work_ (under mutex_)
  std::atomic<std::size_t> available_{0};  // queued_, for a look without the lock
  std::atomic<bool> caller_sleeps_{false};  // the caller sleeps on finished_
  // An unnamed file could not be made: the caller writes the files.
  std::atomic<bool> no_unnamed_{false};
};

}  // namespace kestrun::ahead
