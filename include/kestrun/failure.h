// Why a call failed: the reason, and the file or entry it concerns.
//
// Part of the public interface (include <kestrun/kestrun.hpp>). The archive
// operations keep the last failure in their Context (LastFailure); the volume
// operations fill an ErrorInfo the caller passes.
#pragma once

#include <cstddef>

#include "kestrun_export.h"  // KESTRUN_API

namespace kestrun {

// Longest path the library works with, NUL included: the 260 of the ANSI
// kernel32 calls on Windows (which the DLL's callers size their buffers by),
// the system's PATH_MAX, 4096, on POSIX.
#if defined(_WIN32)
constexpr std::size_t kMaxPath = 260;
#else
constexpr std::size_t kMaxPath = 4096;
#endif

// ErrorInfo::system_error of an open refused because the object is not a
// regular file (a device, a pipe, a socket): no errno says that.
constexpr int kNotPlainFile = -1;

// How long an open for writing waits for another program that is writing the
// same file before it fails with Failure::InUse.
constexpr unsigned kWriterWaitMs = 10000;

enum class Failure {
  None,
  NotFound,        // a file named by the caller does not exist
  NotArchive,      // not an archive of this format
  Damaged,         // a broken chain, truncated or corrupt entry, CRC mismatch;
                   // for a join, volumes that do not belong together
  UnsafeName,      // an entry name that is not one plain file name
  Io,              // a read, write, seek, rename or open failed
  DiskFull,        // a write was refused for lack of space
  NoMemory,        // an allocation failed
  TooManyEntries,  // the count would pass 32,767
  TooLarge,        // the archive or a file would reach 2 GiB
  NothingMatched,  // no entry or file matched
  Exists,          // an output file exists and the policy keeps it
  BadArgument,     // a path too long (kMaxPath), a name that cannot be an entry's
  InUse,           // another program is writing the file (it waited, then gave up)
  Cancelled,       // the caller's cancel flag was set
  TailEntries,     // complete entries lie after the counted chain (a killed
                   // append left them): a writer refuses to destroy them
  NoLock,          // the file system keeps no locks and no lock file could be
                   // made beside the archive (SetLockFallback)
  LockedElsewhere, // a lock file made on another machine holds the archive
                   // (ReadArchiveLock says whose, and how old it is)
};

// A short English phrase for a reason, for messages: "not found", "disk
// full", ... Never null; a value outside the enumeration gives "unknown
// failure".
KESTRUN_API const char* FailureText(Failure failure);

struct ErrorInfo {
  Failure failure;
  char path[kMaxPath];  // the file concerned, when there is one
  char entry[256];      // the entry concerned, when there is one
  // The system's reason, when a system call's failure is the cause (a failed
  // open, read, write, rename or delete): errno on POSIX, for strerror, or
  // kNotPlainFile for a device, pipe or socket where a file was wanted. 0
  // when there is none: the failure is the format's own (Damaged,
  // NotArchive, ...), or on Windows, whose codes are not kept.
  int system_error;
};

}  // namespace kestrun
