// How a writer that adds entries to an archive in place (an append, and the
// list-file Archive, which writes its archive where it lies) makes its
// progress durable while it works: in steps, each one the entries completed
// since the last, their data forced to the disk and then counted in the
// header. A run killed, or a machine that loses its power, loses at most the
// entries of the step under way; those of earlier steps are counted.
//
// Internal to the archive subsystem.
#pragma once

#include <cstdint>

namespace kestrun::commit_steps {

// A step is committed after the first complete entry that brings the data
// appended since the last commit to this many bytes, or that ends this long
// after it. The figures keep the cost of the flushes within 3 % of an
// append's time (docs/performance.md) while bounding what a crash loses: a
// flush makes the writer wait for the disk, which without it would take the
// data later, so a step of 64 MiB cost a stored 100 MiB append, written at
// the page cache's speed, nearly half its time.
constexpr std::uint64_t kStepBytes = 256u << 20;
constexpr unsigned kStepMilliseconds = 1000;

#if KESTRUN_FAULT_INJECTION
// Test seam (the kestrun_testing library only, like platform/fault.h): steps
// of `bytes` (0 puts kStepBytes back), and by the clock only when by_clock,
// so that a test sees a step wherever the sizes of its entries put one,
// never where the speed of the machine would.
void SetForTesting(std::uint64_t bytes, bool by_clock);
#endif

}  // namespace kestrun::commit_steps
