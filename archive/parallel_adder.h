// Internal: the worker pool AddFiles compresses small files with.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/thread_budget.h"
#include "archive/writer_internal.h"

namespace kestrun {

// The worker pool of AddFiles. Workers read and compress small files into
// memory, at most 2 x `jobs` entries ahead of the writer (so a slow entry does
// not idle the others, while each worker still holds at most a few MiB); the writer thread owns
// the archive and writes the entries in argument order, streaming large files
// itself. The archive is the same byte for byte as with one job. A worker
// compresses only while it holds a thread of the budget, which a large file
// on the writer may take whole.
class ParallelAdder {
 public:
  ParallelAdder(const char* const* paths, std::size_t count, std::uint8_t method, unsigned jobs,
                ThreadBudget* budget)
      : paths_(paths),
        count_(count),
        method_(method),
        budget_(budget),
        window_(2 * static_cast<std::size_t>(jobs)),
        slots_(count) {}

  ~ParallelAdder() { Stop(); }

  // Starts the workers; false when not even one thread could be had.
  bool Start(unsigned jobs);

  // Waits for entry i and hands over its preparation.
  PrepareResult Take(std::size_t i, PreparedEntry* out);

  // Entry i is written (or abandoned): its room goes to the next one.
  void Consumed(std::size_t i);

  void Stop();

 private:
  struct Slot {
    bool done = false;
    PrepareResult result = PrepareResult::Failed;
    PreparedEntry entry;
  };

  void Work();

  const char* const* paths_;
  std::size_t count_;
  std::uint8_t method_;
  ThreadBudget* budget_;
  std::size_t window_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;      // the next entry a worker takes
  std::size_t consumed_ = 0;  // entries the writer is done with
  bool stop_ = false;
  const platform::CancelFlag* cancel_ = nullptr;  // the caller's, for the workers' reads
};

}  // namespace kestrun
