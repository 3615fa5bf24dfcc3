// The threads of one AddFiles run (see thread_budget.h).
#include "archive/thread_budget.h"

#include "kestrun/archive.h"

namespace kestrun {

unsigned UsableCpus() { return platform::UsableCpus(); }

ThreadBudget::ThreadBudget(unsigned threads, unsigned cores) : total_(threads < 1 ? 1 : threads) {
  unsigned finders = total_ - 1;  // the writer codes
  // More finders than the other cores would only take turns on them.
  if (cores != 0 && finders > cores - 1) finders = cores - 1;
  if (finders > kMostFinders) finders = kMostFinders;
  if (finders < kFindersSharingFrom && finders > kMinFinders) finders = kMinFinders;
  finders_ = finders >= kMinFinders ? finders : 0;
}

void ThreadBudget::AcquireWorker() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !writer_waits_ && busy_ < total_; });
  ++busy_;
}

void ThreadBudget::ReleaseWorker() {
  std::lock_guard<std::mutex> lock(mutex_);
  --busy_;
  changed_.notify_all();
}

unsigned ThreadBudget::AcquireFinders() {
  if (finders_ == 0) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  writer_waits_ = true;
  changed_.wait(lock, [&] { return busy_ == 0; });
  writer_waits_ = false;
  busy_ = total_;
  return finders_;
}

void ThreadBudget::ReleaseFinders(unsigned finders) {
  if (finders == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  busy_ = 0;
  changed_.notify_all();
}

}  // namespace kestrun
