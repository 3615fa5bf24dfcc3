// The threads that expand compressed entries ahead of extraction's walk.
#include "archive/extract_ahead.h"

#include <system_error>

#include "archive/chain.h"

namespace kestrun::ahead {

bool Expander::Ready(unsigned jobs) {
  if (count_ > 0) return true;
  if (unavailable_) return false;
  unavailable_ = true;
  if (jobs == 1) return false;
  const unsigned cpus = platform::UsableCpus();  // its affinity mask and CPU quota
  unsigned want = jobs > 1 ? jobs - 1 : (cpus > 1 ? cpus - 1 : 1);
  if (want > kMaxExpanders) want = kMaxExpanders;
  for (unsigned i = 0; i < want; ++i) {
    auto* state = static_cast<codec::CodecState*>(platform::Allocate(sizeof(codec::CodecState)));
    if (state == nullptr) break;
    std::memset(static_cast<void*>(state), 0, sizeof *state);
    try {
      threads_[i] = std::thread([this, state] { Serve(state); });
    } catch (const std::system_error&) {
      platform::Free(state);
      break;
    }
    states_[i] = state;
    ++count_;
  }
  unavailable_ = count_ == 0;
  return count_ > 0;
}

void Expander::Submit(AheadJob* job) {
  job->done.store(false, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  queue_[(queue_first_ + queued_) % kAheadWindow] = job;
  ++queued_;
  work_.notify_one();
}

void Expander::Wait(AheadJob& job, codec::CodecState& caller_state) {
  while (!job.done.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (queued_ == 0) break;
    AheadJob* next = TakeQueued();
    lock.unlock();
    Expand(next, &caller_state);
    next->done.store(true, std::memory_order_release);
  }
  for (int i = 0; i < kSpins; ++i) {
    if (job.done.load(std::memory_order_acquire)) return;
    Pause(i);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  while (!job.done.load(std::memory_order_acquire)) finished_.wait_for(lock, kSleep);
}

void Expander::Stop() {
  if (count_ == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    work_.notify_all();
  }
  for (unsigned i = 0; i < count_; ++i) {
    threads_[i].join();
    platform::Free(states_[i]);
    states_[i] = nullptr;
  }
  count_ = 0;
  stop_ = false;
}

void Expander::Pause(int i) {
  (void)i;
#if defined(__x86_64__) || defined(__i386__)
  for (int k = 0; k < 16; ++k) __builtin_ia32_pause();
#else
  std::this_thread::yield();  // no pause instruction to spin with
#endif
}

AheadJob* Expander::TakeQueued() {
  AheadJob* job = queue_[queue_first_];
  queue_first_ = (queue_first_ + 1) % kAheadWindow;
  --queued_;
  return job;
}

void Expander::Expand(AheadJob* job, codec::CodecState* state) {
  chain::MemorySource source(job->packed.data(), job->packed_got);
  MemorySink sink(job->plain.data(), job->original_size);
  std::uint32_t remaining = job->original_size;
  std::uint16_t crc = job->stored_crc;
  job->result = codec::ExpandEntry(*state, source, sink, remaining, crc, job->limit);
}

void Expander::Serve(codec::CodecState* state) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!stop_ && queued_ == 0) work_.wait_for(lock, kIdleSleep);
    if (queued_ == 0) return;
    AheadJob* job = TakeQueued();
    lock.unlock();
    Expand(job, state);
    lock.lock();
    job->done.store(true, std::memory_order_release);
    finished_.notify_all();
  }
}

}  // namespace kestrun::ahead
