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
