// What both platform implementations share: the memory calls and the calling
// thread's last error. Only the file services differ between them.
#include <cstdlib>

#include "platform/error_state.h"
#include "platform/fault_hooks.h"
#include "platform/platform.h"

namespace kestrun::platform {

namespace {

// Per thread, so that two threads with records of their own never see each
// other's failures.
thread_local Error t_last_error = Error::None;
thread_local int t_last_system_error = 0;

}  // namespace

namespace detail {

void SetError(Error e) { SetError(e, 0); }

void SetError(Error e, int system_error) {
  t_last_error = e;
  t_last_system_error = system_error;
}

}  // namespace detail

Error LastError() { return t_last_error; }

int LastSystemError() { return t_last_system_error; }

Reason LastReason() { return Reason{t_last_error, t_last_system_error}; }

void SetLastError(Error e) { detail::SetError(e); }

void SetLastReason(const Reason& r) { detail::SetError(r.error, r.system_error); }

void* Allocate(std::size_t size) {
  if (detail::CheckFault(fault::kAlloc) != detail::Injected::None) {
    detail::SetError(Error::NoMemory);
    return nullptr;
  }
  void* p = std::malloc(size ? size : 1);
  if (!p) {
    detail::SetError(Error::NoMemory);
    return nullptr;
  }
  detail::NoteAllocated();
  return p;
}

void Free(void* p) {
  if (!p) return;
  detail::NoteFreed();
  std::free(p);
}

}  // namespace kestrun::platform
