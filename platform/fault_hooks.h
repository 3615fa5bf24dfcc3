// Internal: how the platform implementations consult the fault-injection seam.
//
// In the shipped library KESTRUN_FAULT_INJECTION is not defined and every hook
// below is an empty inline function or a constant, so the calls vanish.
#pragma once

#include <cstdint>

#include "platform/fault.h"
#include "platform/platform.h"

namespace kestrun::platform::detail {

// What an armed plan makes of one platform call.
enum class Injected { None, Fail, Short };

#if KESTRUN_FAULT_INJECTION

// Counts the call if its kind is armed and says whether it must fail.
Injected CheckFault(std::uint32_t kind);
void NoteHandleOpened();
void NoteHandleClosed();
void NoteAllocated();
void NoteFreed();
unsigned WriterWaitMs();

#else

inline Injected CheckFault(std::uint32_t) { return Injected::None; }
inline void NoteHandleOpened() {}
inline void NoteHandleClosed() {}
inline void NoteAllocated() {}
inline void NoteFreed() {}
inline unsigned WriterWaitMs() { return kWriterWaitMs; }

#endif

}  // namespace kestrun::platform::detail

#include "platform/error_state.h"

namespace kestrun::platform::detail {

// The front every read and write passes on each platform, before the system
// call: its arguments, the caller's cancel flag, and the fault seam. False,
// with the reason set, when the transfer must not start (`failed` is the
// reason an injected failure gives); an injected short transfer halves *n.
inline bool BeginTransfer(const void* buffer, std::uint32_t* n, std::uint32_t* done, std::uint32_t kind,
                          Error failed) {
  if (done) *done = 0;
  if (!done || (!buffer && *n != 0)) {
    SetError(Error::Invalid);
    return false;
  }
  if (CancelRequested()) {
    SetError(Error::Cancelled);
    return false;
  }
  const Injected inj = CheckFault(kind);
  if (inj == Injected::Fail) {
    SetError(failed);
    return false;
  }
  if (inj == Injected::Short) *n /= 2;
  return true;
}

// The fault seam of a call of the given kind: true when an injected failure
// stands in for it (the reason is set).
inline bool FaultInjected(std::uint32_t kind) {
  if (CheckFault(kind) == Injected::None) return false;
  SetError(Error::Other);
  return true;
}

}  // namespace kestrun::platform::detail
