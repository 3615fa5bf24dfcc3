// The fault-injection seam (test builds only). Every platform call asks
// CheckFault() first; an armed plan picks the nth call among the armed kinds.
//
// All counters are atomics: some tests drive the platform layer from several
// threads, and a plan armed on one thread must be seen by the others.
#include "platform/fault_hooks.h"

#if KESTRUN_FAULT_INJECTION

#include <atomic>

namespace kestrun::platform {

namespace {

std::atomic<std::uint32_t> g_kinds{0};
std::atomic<std::uint64_t> g_nth{0};
std::atomic<int> g_effect{0};  // 0 = Fail, 1 = Short
std::atomic<std::uint64_t> g_calls{0};
std::atomic<bool> g_fired{false};
std::atomic<int> g_open_handles{0};
std::atomic<int> g_live_allocations{0};
std::atomic<unsigned> g_writer_wait_ms{0};

}  // namespace

namespace fault {

void Arm(std::uint32_t kinds, std::uint64_t nth, Effect effect) {
  g_kinds.store(0);
  g_calls.store(0);
  g_fired.store(false);
  g_nth.store(nth);
  g_effect.store(effect == Effect::Short ? 1 : 0);
  g_kinds.store(kinds);
}

void Disarm() {
  g_kinds.store(0);
  g_nth.store(0);
}

std::uint64_t Calls() { return g_calls.load(); }
bool Fired() { return g_fired.load(); }
void SetWriterWait(unsigned ms) { g_writer_wait_ms.store(ms); }
int OpenHandles() { return g_open_handles.load(); }
int LiveAllocations() { return g_live_allocations.load(); }

}  // namespace fault

namespace detail {

Injected CheckFault(std::uint32_t kind) {
  if ((g_kinds.load() & kind) == 0) return Injected::None;
  const std::uint64_t n = g_calls.fetch_add(1) + 1;
  const std::uint64_t nth = g_nth.load();
  if (nth == 0 || n != nth) return Injected::None;
  g_fired.store(true);
  return g_effect.load() == 1 ? Injected::Short : Injected::Fail;
}

void NoteHandleOpened() { g_open_handles.fetch_add(1); }
void NoteHandleClosed() { g_open_handles.fetch_sub(1); }
void NoteAllocated() { g_live_allocations.fetch_add(1); }
void NoteFreed() { g_live_allocations.fetch_sub(1); }
unsigned WriterWaitMs() {
  const unsigned ms = g_writer_wait_ms.load();
  return ms != 0 ? ms : kWriterWaitMs;
}

}  // namespace detail

}  // namespace kestrun::platform

#endif  // KESTRUN_FAULT_INJECTION
