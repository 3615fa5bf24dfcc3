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
  // By default, one CPU means no expander: a thread that can only take turns
  // with the walk costs its hand-offs and saves nothing.
  if (jobs == 0 && cpus <= 1) return false;
  unsigned want = jobs > 1 ? jobs - 1 : cpus - 1;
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
  available_.store(queued_, std::memory_order_release);
  // A thread that is watching the queue takes the job without a wake-up,
  // which would cost the calling thread a system call for every entry; a
  // sleeping one is woken for a run of entries at once. Fewer stay queued
  // until the caller needs them, when it expands them itself (Wait).
  // A streamed entry takes long enough that a thread is always woken for it.
  if (sleepers_ > 0 && (queued_ >= kWakeRun || job->kind == JobKind::Stream)) work_.notify_one();
}

void Expander::Wait(AheadJob& job, codec::CodecState& caller_state, bool help) {
  while (!job.done.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (queued_ == 0 || (!help && queue_[queue_first_] != &job)) break;
    AheadJob* next = TakeQueued();
    // The caller is busy with this one: the rest are the threads'.
    if (queued_ > 0 && sleepers_ > 0) work_.notify_all();
    lock.unlock();
    Expand(next, &caller_state);
    next->done.store(true, std::memory_order_release);
  }
  for (int i = 0; i < kSpins; ++i) {
    if (job.done.load(std::memory_order_acquire)) return;
    Pause(i);
  }
  // The threads wake the caller only while it sleeps. Both sides store
  // their half before they look at the other's (sequentially consistent),
  // so one of them always sees the other: a job done after the look is
  // signalled.
  std::unique_lock<std::mutex> lock(mutex_);
  caller_sleeps_.store(true, std::memory_order_seq_cst);
  while (!job.done.load(std::memory_order_seq_cst)) finished_.wait_for(lock, kSleep);
  caller_sleeps_.store(false, std::memory_order_relaxed);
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
  available_.store(queued_, std::memory_order_relaxed);
  return job;
}

namespace {

// The output of a streamed entry, written a block at a time (Finish writes
// the rest). A failed or short write is remembered.
class BlockSink : public codec::Sink {
 public:
  BlockSink(platform::Handle h, std::uint8_t* block) : handle_(h), block_(block) {}
  bool Write(const std::uint8_t* buffer, std::uint32_t n) override {
    if (failed_) return false;
    while (n > 0) {
      std::uint32_t take = kStreamBlock - used_;
      if (take > n) take = n;
      std::memcpy(block_ + used_, buffer, take);
      used_ += take;
      buffer += take;
      n -= take;
      if (used_ == kStreamBlock && !Finish()) return false;
    }
    return true;
  }
  bool Finish() {
    if (failed_) return false;
    if (used_ > 0 && !chain::WriteFull(handle_, block_, used_)) {
      failed_ = true;
      reason_ = platform::LastReason();
      if (reason_.error == platform::Error::None) reason_.error = platform::Error::DiskFull;
      return false;
    }
    used_ = 0;
    return true;
  }
  bool failed() const { return failed_; }
  const platform::Reason& reason() const { return reason_; }

 private:
  platform::Handle handle_;
  std::uint8_t* block_;
  std::uint32_t used_ = 0;
  bool failed_ = false;
  platform::Reason reason_;
};

}  // namespace

void Expander::Expand(AheadJob* job, codec::CodecState* state) {
  if (job->kind == JobKind::Stream) {
    chain::PositionedSource source(job->archive, job->data_start, job->limit, job->packed.data(), kStreamBlock);
    std::uint32_t remaining = job->original_size;
    std::uint16_t crc = job->stored_crc;
    if (job->out != platform::kInvalidHandle) {
      BlockSink sink(job->out, job->plain.data());
      job->result = codec::ExpandEntry(*state, source, sink, remaining, crc, job->limit);
      if ((job->result == 0 || job->result == codec::kExpandCrcMismatch) && !sink.Finish()) job->result = -1;
      job->sink_failed = sink.failed();
      job->sink_error = sink.reason();
    } else {
      codec::NullSink sink;
      job->result = codec::ExpandEntry(*state, source, sink, remaining, crc, job->limit);
    }
    job->read_failed = source.failed();
    job->read_error = source.reason();
    return;
  }
  chain::MemorySource source(job->packed.data(), job->packed_got);
  MemorySink sink(job->plain.data(), job->original_size);
  std::uint32_t remaining = job->original_size;
  std::uint16_t crc = job->stored_crc;
  job->result = codec::ExpandEntry(*state, source, sink, remaining, crc, job->limit);
  if (job->dir != nullptr && job->result == 0 && !job->read_failed) WriteOut(job);
}

void Expander::WriteOut(AheadJob* job) {
  if (job->named) {
    // As the calling thread would make it; a failure is the entry's, told
    // in its turn.
    const platform::Handle out =
        platform::CreateTemporaryAt(job->dir, job->temp_room, job->name, platform::NewFileAccess::Default, job->temp);
    if (out == platform::kInvalidHandle) {
      job->create_failed = true;
      job->create_error = platform::LastReason();
      return;
    }
    job->out = out;
    job->unnamed = false;
  } else {
    if (no_unnamed_.load(std::memory_order_relaxed)) return;
    job->out = platform::CreateUnnamedAt(job->dir, platform::NewFileAccess::Default);
    job->unnamed = true;
  }
  const platform::Handle out = job->out;
  if (out == platform::kInvalidHandle) {
    // Not on this file system (or not now): the caller makes the files, and
    // meets whatever made this fail as -j 1 would.
    no_unnamed_.store(true, std::memory_order_relaxed);
    job->unnamed = false;
    return;
  }
  if (!chain::WriteFull(out, job->plain.data(), job->original_size)) {
    job->sink_failed = true;
    job->sink_error = platform::LastReason();
    if (job->sink_error.error == platform::Error::None) job->sink_error.error = platform::Error::DiskFull;
    job->result = -1;
    return;
  }
  platform::SetLastWriteDos(out, job->dos_date, job->dos_time, job->zone);
  platform::SetAttributesOpen(out, job->attributes);
}

void Expander::Serve(codec::CodecState* state) {
  const platform::CancelScope cancel_scope(cancel_);
  for (;;) {
    // Entries come one after another while the caller writes files out:
    // watch the queue a while before sleeping, so that a run of entries
    // costs no wake-up each.
    for (int i = 0; i < kIdleSpins && available_.load(std::memory_order_acquire) == 0; ++i) Pause(i);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_ && queued_ == 0) {
      ++sleepers_;
      work_.wait_for(lock, kIdleSleep);
      --sleepers_;
    }
    if (queued_ == 0) return;
    AheadJob* job = TakeQueued();
    lock.unlock();
    Expand(job, state);
    job->done.store(true, std::memory_order_seq_cst);
    if (caller_sleeps_.load(std::memory_order_seq_cst)) {
      lock.lock();
      finished_.notify_all();
    }
  }
}

}  // namespace kestrun::ahead
