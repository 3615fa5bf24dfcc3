// Fault-injection seam, for tests only.
//
// Compiled in only when KESTRUN_FAULT_INJECTION is defined (the kestrun_testing
// library); the shipped library and the DLL have none of it, and these
// functions do not exist there.
//
// A test arms a plan: among the platform calls whose kind is in `kinds`, the
// `nth` one (1-based, counted from arming) fails, or for reads and writes moves
// fewer bytes than asked. Counting goes on after the fault, so a sweep can
// first run a scenario disarmed with counting on (nth = 0) to learn how many
// calls it makes, then fail each of them in turn.
#pragma once

#include <cstdint>

namespace kestrun::platform::fault {

enum Kind : std::uint32_t {
  kOpen = 1u << 0,      // OpenFile, CreateExclusive
  kRead = 1u << 1,      // ReadFile
  kWrite = 1u << 2,     // WriteFile
  kSeek = 1u << 3,      // Seek
  kFlush = 1u << 4,     // Flush
  kRename = 1u << 5,    // ReplaceFile
  kTruncate = 1u << 6,  // Truncate
  kAttr = 1u << 7,      // GetAttributes, SetAttributes, GetFileInfo, GetFileSize, GetShortPath
  kTime = 1u << 8,      // SetLastWriteDos
  kDelete = 1u << 9,    // DeletePath
  kFind = 1u << 10,     // FindFirst, FindNext (an open enumeration counts in OpenHandles)
  kAlloc = 1u << 11,    // Allocate
  kClose = 1u << 12,    // Close (the handle is still released)
  kSyncDir = 1u << 13,  // SyncDir, and the directory sync after a durable rename
                        // (best effort there: a failed one is skipped, as a
                        // failed fsync would be, and the call still succeeds)
  kAll = 0xFFFFFFFFu,
};

// A failed call sets LastError() to Other (WriteFile: DiskFull; Allocate:
// NoMemory), never to FileNotFound, so an injected open failure is not taken
// for a missing file. A short transfer moves n / 2 bytes (rounded down) and
// reports success; Close still releases its handle when it is made to fail.
enum class Effect {
  Fail,   // the call reports failure (Allocate returns nullptr)
  Short,  // reads/writes transfer half the bytes asked (at least 0); other kinds fail
};

// Arms a plan. nth = 0 only counts.
void Arm(std::uint32_t kinds, std::uint64_t nth, Effect effect = Effect::Fail);

// Stops failing and counting.
void Disarm();

// Calls of the armed kinds seen since Arm.
std::uint64_t Calls();

// True once the armed fault has fired.
bool Fired();

// How long a writer waits for another process's writers' lock before it
// gives up (platform::kWriterWaitMs unless set; 0 puts the default back), so
// that a test of the timeout need not wait ten seconds.
void SetWriterWait(unsigned ms);

// Handles currently open through the platform layer (for leak checks).
int OpenHandles();

// Blocks currently allocated through Allocate (for leak checks).
int LiveAllocations();

}  // namespace kestrun::platform::fault
