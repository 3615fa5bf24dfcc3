// The worker pool of AddFiles: workers prepare entries ahead of the writer,
// which takes them in argument order.
#include "archive/parallel_adder.h"

#include <memory>
#include <utility>

namespace kestrun {

// Fewer threads than asked for is still a success; false means that none runs. cancel_ is set
// first because each worker reads it as it starts.
bool ParallelAdder::Start(unsigned jobs) {
  cancel_ = platform::CurrentCancelFlag();
  try {
    threads_.reserve(jobs);
  } catch (...) {
    return false;
  }
  for (unsigned i = 0; i < jobs; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (...) {
      break;
    }
  }
  return !threads_.empty();
}

PrepareResult ParallelAdder::Take(std::size_t i, PreparedEntry* out) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Workers may finish out of order, so this waits for slot i alone, whatever later slots hold.
  changed_.wait(lock, [&] { return slots_[i].done; });
  *out = std::move(slots_[i].entry);
  slots_[i].entry = PreparedEntry();
  return slots_[i].result;
}

// Moves the window on: with window_ 4, Consumed(2) sets consumed_ to 3 and workers may claim
// indexes up to 6.
void ParallelAdder::Consumed(std::size_t i) {
  std::lock_guard<std::mutex> lock(mutex_);
  consumed_ = i + 1;
  changed_.notify_all();
}

// The lock is dropped before joining, since workers need it to see stop_. One that is preparing an
// entry finishes it first.
void ParallelAdder::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void ParallelAdder::Work() {
  const platform::CancelScope cancel_scope(cancel_);
  std::unique_ptr<Context> ctx;
  try {
    ctx.reset(new Context);
  } catch (...) {
    ctx.reset();
  }
  // Without a context the worker still claims entries and marks them Failed, so Take is not left
  // waiting.
  if (ctx) InitContext(*ctx);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] {
      return stop_ || next_ >= count_ || next_ < consumed_ + window_;
    });
    if (stop_ || next_ >= count_) return;
    // Claimed under the lock, so no two workers get the same index; the preparation itself runs
    // unlocked.
    const std::size_t i = next_++;
    lock.unlock();
    PreparedEntry entry;
    PrepareResult result = PrepareResult::Failed;
    if (ctx) {
      budget_->AcquireWorker();
      try {
        result = PrepareEntry(*ctx, paths_[i], method_, &entry);
      } catch (...) {  // no memory for the buffers: the writer streams it
        entry = PreparedEntry();
        result = PrepareResult::Failed;
      }
      budget_->ReleaseWorker();
    }
    lock.lock();
    slots_[i].entry = std::move(entry);
    slots_[i].result = result;
    slots_[i].done = true;
    changed_.notify_all();
  }
}

}  // namespace kestrun
