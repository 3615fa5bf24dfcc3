// kestrun: the C++ interface for programs.
//
// One header for everything a program needs: the archive operations
// (kestrun/archive.h), volume splitting (kestrun/volumes.h), the reasons of
// failures (kestrun/failure.h) and the version (kestrun_version.h). The
// `kestrun` command-line tool is built on these calls (and on a few that
// only it needs, which the library keeps to itself).
//
//   #include <kestrun/kestrun.hpp>
//
//   kestrun::ContextPtr ctx = kestrun::NewContext();  // the library's working record
//   if (!ctx) return;                                 // no memory for it
//   const char* files[] = {"report.doc", "notes.txt"};
//   kestrun::AddOptions add;                          // compressed, appended
//   if (kestrun::AddFiles(*ctx, "work.kst", files, 2, add) != 0) {
//     const kestrun::ErrorInfo& e = kestrun::LastFailure(*ctx);
//     // e.failure says why (kestrun::FailureText(e.failure) in words),
//     // e.path / e.entry what it concerns
//   }
//   kestrun::ListEntries(*ctx, "work.kst", [](const kestrun::EntryInfo& e) {
//     std::printf("%s %u\n", e.name, e.header.original_size);
//     return true;                                     // false stops the walk
//   });
//
// Build with CMake:   find_package(kestrun REQUIRED)
//                     target_link_libraries(app PRIVATE kestrun::kestrun)
//                     (static; kestrun::kestrun_shared for libkestrun.so)
// or with pkg-config: c++ app.cpp $(pkg-config --cflags --libs kestrun)
//                     (shared; kestrun-static for libkestrun.a)
//
// Results. The operations named after the format's own (Archive, Ajoute,
// Desarchive, Supprime, Remplace, Split, UnSplit) return the format's integer
// results, the same as the kestrun_ functions of kestrun.h and the KESTRUN.DLL
// exports of those names.
// The calls for programs (ListEntries, AddFiles, ReadEntries, DeleteEntries)
// return 0 on success, 1 for a warning (nothing matched, a file kept) where
// they say so, and -1 on failure, with LastFailure(ctx) set: a Failure
// reason, and the path and entry name concerned. Context is only declared
// here: the library makes it (NewContext) and frees it (ContextPtr), and its
// layout may change between versions without changing this interface.
//
// Threads. The library keeps no state of its own between calls and none that
// is shared between calls:
//   - all working state lives in the records the caller holds: a Context for
//     the archive operations, a scratch buffer of volumes::kCopyBlock bytes
//     for Split and UnSplit;
//   - separate Context records (and separate scratch buffers) may be used from
//     separate threads at the same time, on different archives;
//   - one record is never used by two threads at once, and two threads never
//     change the same archive at once;
//   - no call touches process-wide state: not the current directory, the
//     umask, the locale, signal handlers or environment variables; relative
//     paths are taken relative to the current directory as it stands;
//   - all constant tables (CRC, position codes, decode tables) are constexpr,
//     never built lazily into static storage;
//   - AddOptions::jobs starts worker threads inside AddFiles, each with its own
//     codec record, and joins them before AddFiles returns; the archive is the
//     same, byte for byte, for every number of jobs. The on_entry and
//     on_progress callbacks may be called from those workers and must be safe
//     to call from another thread.
//
// Failures are reported as results, never as C++ exceptions (a lack of
// memory included: it is Failure::NoMemory). Callbacks supplied by the caller
// must not throw either.
#pragma once

// The interface uses C++17 (nested namespaces, inline constexpr, std::function
// callbacks): an older compiler gets this one line instead of a page of errors
// from the standard library. A C program, or one held to an older C++,
// includes <kestrun/kestrun.h>.
#if !defined(__cplusplus) || (__cplusplus < 201703L && (!defined(_MSVC_LANG) || _MSVC_LANG < 201703L))
#error "kestrun.hpp needs C++17 or later (-std=c++17); C and older C++ include <kestrun/kestrun.h>"
#else

#include "kestrun/archive.h"
#include "kestrun/codec.h"
#include "kestrun/failure.h"
#include "kestrun/volumes.h"
#include "kestrun_version.h"  // KESTRUN_VERSION_*, kestrun_version()

#endif
