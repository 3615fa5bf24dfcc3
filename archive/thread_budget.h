// Internal: the threads one AddFiles run may compress on at once (its jobs),
// shared between the workers that compress small files whole and the writer,
// which codes a large file with finder threads searching for its matches.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace kestrun {

// Files larger than this are coded with finder threads (up to it, the
// largest file the workers take whole, whole files per thread use the cores
// better). One finder parses while the writer only codes (1.1-1.2 x one
// thread on 10 MiB of C headers or shared libraries); two that share the
// buckets were no faster than it on text and slower on binaries, so a budget
// of three takes one; from three finders on they share the buckets.
constexpr unsigned long long kThreadedFileMin = 1ull << 20;
constexpr unsigned kMinFinders = 1;
constexpr unsigned kFindersSharingFrom = 3;
// At most this many finders for one file, whatever the budget: past it the
// coder's reads of the finders' results, spread over more cores' caches, and
// each finder's replay of the whole slide cost more than another finder
// saves. Measured whole-process on 15 cores (10 MiB of C headers, 10 MiB of
// shared libraries, 100 MiB of both): best at 7 to 9 finders; 11 were 14-30 %
// slower than 9 and 14 slower still. The rest of a larger budget waits.
constexpr unsigned kMostFinders = 9;

class ThreadBudget {
 public:
  // `threads` in all (at least 1); finders are further held to one fewer
  // than `cores` (0: not known), by default the CPUs this process may use,
  // and to kMostFinders; fewer than kFindersSharingFrom become one.
  explicit ThreadBudget(unsigned threads, unsigned cores = platform::UsableCpus());

  // A worker's turn to compress one file: waits for a free thread, and
  // while the writer waits for threads for a large file, lets it go first.
  void AcquireWorker();
  void ReleaseWorker();

  // The writer, about to code a large file: the number of finder threads it
  // may start (0: code it alone). When there can be enough of them, it waits
  // for the workers compressing now to finish their files and takes every
  // thread of the budget, its own included; ReleaseFinders gives them back.
  unsigned AcquireFinders();
  void ReleaseFinders(unsigned finders);

 private:
  unsigned total_;
  unsigned finders_;  // the finders a large file gets, or 0
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned busy_ = 0;      // threads taken
  bool writer_waits_ = false;
};

}  // namespace kestrun
