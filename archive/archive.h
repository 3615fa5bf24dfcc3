// The archive subsystem's face inside the library: the public interface
// (kestrun/archive.h) and the working record behind it.
//
// Not installed. The library's sources, its DLL wrapper, the tool and the
// tests include this header; programs include <kestrun/kestrun.hpp>, which
// shows Context only as a declared type, so that the codec's layout and the
// constants below never become part of what a program was built against.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "codec/codec.h"
#include "archive/tool.h"
#include "kestrun/archive.h"
#include "platform/platform.h"

namespace kestrun {

// The format's own names, as the library's sources spell them.
constexpr std::uint8_t METHOD_STORED = kMethodStored;
constexpr std::uint8_t METHOD_COMPRESSED = kMethodCompressed;

constexpr std::size_t kScratchSize = 0x7000;  // 28,672 bytes

// The public bounds are the platform layer's own.
static_assert(kMaxPath == platform::kMaxPath, "one path bound");
static_assert(kNotPlainFile == platform::kNotPlainFile, "one code for a file that is not plain");
static_assert(kWriterWaitMs == platform::kWriterWaitMs, "one wait for another writer");

// ---------------------------------------------------------------------------
// The working record

struct Context {
  codec::CodecState codec;               // the codec's record
  EntryHeader entry;                     // the current entry
  ArchiveHeader header;                  // the archive header being worked on
  std::uint8_t scratch[kScratchSize];    // block copies
  ErrorInfo error;                       // detail of the last failure (LastFailure)
  // The caller's cancel flag, or null (SetCancelFlag).
  const std::atomic<bool>* cancel;
  // What a writer does where the file system keeps no locks
  // (SetLockFallback); zero, the starting state, is LockFile.
  LockFallback lock_fallback;
  // How stamps are read and written (SetStampZone), and the stamp forced on
  // the entries a call adds (SetForcedStamp); zero, the starting state, is
  // local time and no forced stamp.
  StampZone stamp_zone;
  ForcedStamp forced_stamp;
  std::int64_t forced_seconds;
};

// The stamp an entry made from a file of these facts gets under ctx's zone
// and forced stamp (the one rule of AddEntry, PrepareEntry's writer,
// FileStamp and UpdateFiles' newer-than comparison).
void EntryStampOf(const Context& ctx, const platform::FileInfo& info, std::uint16_t* dos_date,
                  std::uint16_t* dos_time);

// ctx's zone as the platform layer names it.
inline platform::StampZone PlatformZone(const Context& ctx) {
  return ctx.stamp_zone == StampZone::Utc ? platform::StampZone::Utc : platform::StampZone::Local;
}

}  // namespace kestrun
