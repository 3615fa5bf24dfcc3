// The calling thread's cancel flag. Thread-local, so that two callers on two
// threads each stop only their own call; a worker thread that a call starts
// takes the caller's flag with a CancelScope of its own.
#include "platform/platform.h"

namespace kestrun::platform {

namespace {

thread_local const CancelFlag* t_flag = nullptr;
thread_local int t_paused = 0;

}  // namespace

CancelScope::CancelScope(const CancelFlag* flag) : previous_(t_flag) { t_flag = flag; }

CancelScope::~CancelScope() { t_flag = previous_; }

CancelPause::CancelPause() { ++t_paused; }

CancelPause::~CancelPause() { --t_paused; }

const CancelFlag* CurrentCancelFlag() { return t_flag; }

bool CancelRequested() {
  return t_paused == 0 && t_flag != nullptr && t_flag->load(std::memory_order_relaxed);
}

}  // namespace kestrun::platform
