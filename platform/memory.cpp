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

}  // namespace

namespace detail {

void SetError(Error e) { t_last_error = e; }

}  // namespace detail

Error LastError() { return t_last_error; }

void SetLastError(Error e) { t_last_error = e; }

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
