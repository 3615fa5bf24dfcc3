// The working record as programs see it: made and freed here, read and set
// through the calls below, so that its layout stays the library's own.

#include <cstring>
#include <new>

#include "archive/archive.h"
#include "archive/writer_internal.h"
#include "platform/dos_time.h"
#include "platform/platform.h"

namespace kestrun {

// Callers' choices are stored in the Context, and EntryStampOf later weighs the stamp choices
// against a file's own facts to settle the date and time of an entry. The remaining calls answer
// questions about locks, names, stamps and failures, largely through the platform layer.
// ReadArchiveLock, EntryShortName and both FileStamp overloads save the platform's last reason and
// put it back, so that asking does not disturb a failure already recorded there.
void ContextDeleter::operator()(Context* ctx) const noexcept { delete ctx; }

// Gives null when memory runs out instead of throwing. InitContext must run before any other use,
// since it zeroes the whole record.
ContextPtr NewContext() {
  ContextPtr ctx(new (std::nothrow) Context);
  if (ctx) InitContext(*ctx);
  return ctx;
}

// The reference points into ctx, and operations such as AddFiles reset ctx.error as they begin:
// copy it to keep it longer.
const ErrorInfo& LastFailure(const Context& ctx) { return ctx.error; }

// Only the pointer is kept, so the flag must outlive the calls made with ctx.
void SetCancelFlag(Context& ctx, const std::atomic<bool>* cancel) { ctx.cancel = cancel; }

void SetLockFallback(Context& ctx, LockFallback fallback) {
  // Any value but None is stored as LockFile, so a number cast to the enum cannot leave a third
  // state.
  ctx.lock_fallback = fallback == LockFallback::None ? LockFallback::None : LockFallback::LockFile;
}

void SetStampZone(Context& ctx, StampZone zone) {
  ctx.stamp_zone = zone == StampZone::Utc ? StampZone::Utc : StampZone::Local;
}

// A refused call returns false with the earlier setting intact. None ignores seconds and clears
// the stored value.
bool SetForcedStamp(Context& ctx, ForcedStamp how, std::int64_t seconds) {
  if (how == ForcedStamp::None) {
    ctx.forced_stamp = ForcedStamp::None;
    ctx.forced_seconds = 0;
    return true;
  }
  if (how != ForcedStamp::Set && how != ForcedStamp::Clamp) return false;
  // Both ends of the range are accepted.
  if (seconds < platform::detail::kFirstDosSecond || seconds > platform::detail::kLastDosSecond) return false;
  ctx.forced_stamp = how;
  ctx.forced_seconds = seconds;
  return true;
}

// The stamp is stored, through whichever pointers are given, even when the result is false.
bool DosStampOfTime(std::int64_t seconds, StampZone zone, std::uint16_t* dos_date, std::uint16_t* dos_time) {
  std::uint16_t date = 0, time = 0;
  const platform::StampZone z = zone == StampZone::Utc ? platform::StampZone::Utc : platform::StampZone::Local;
  platform::DosStampOf(seconds, z, &date, &time);
  if (dos_date != nullptr) *dos_date = date;
  if (dos_time != nullptr) *dos_time = time;
  // The two ends of the range are also what a time outside it gives: a time
  // that converts to one of them is inside only if it names it exactly.
  if (date == platform::detail::kDosDateMin && time == platform::detail::kDosTimeMin) {
    // DOS times advance in steps of two seconds, so a time truly at the first stamp gives a later
    // one two seconds on. A time ten seconds too early becomes eight seconds too early, still
    // gives the first stamp, and is reported as outside.
    std::uint16_t later_date = 0, later_time = 0;
    platform::DosStampOf(seconds + 2, z, &later_date, &later_time);
    return DosStamp(later_date, later_time) > DosStamp(date, time);
  }
  if (date == platform::detail::kDosDateMax && time == platform::detail::kDosTimeMax) {
    std::uint16_t earlier_date = 0, earlier_time = 0;
    platform::DosStampOf(seconds - 2, z, &earlier_date, &earlier_time);
    return DosStamp(earlier_date, earlier_time) < DosStamp(date, time);
  }
  return true;
}

// Set applies to every file, Clamp only to those strictly newer: with forced_seconds at 1000, an
// mtime of 1001 becomes 1000, while 1000 or 999 falls through to the zone choice. Both pointers
// must be non-null.
void EntryStampOf(const Context& ctx, const platform::FileInfo& info, std::uint16_t* dos_date,
                  std::uint16_t* dos_time) {
  const bool forced = ctx.forced_stamp == ForcedStamp::Set ||
                      (ctx.forced_stamp == ForcedStamp::Clamp && info.mtime > ctx.forced_seconds);
  if (forced) {
    // Converted as UTC whatever stamp_zone says, so the result does not depend on the machine's
    // zone.
    platform::DosStampOf(ctx.forced_seconds, platform::StampZone::Utc, dos_date, dos_time);
  } else if (ctx.stamp_zone == StampZone::Utc) {
    platform::DosStampOf(info.mtime, platform::StampZone::Utc, dos_date, dos_time);
  } else {
    *dos_date = info.dos_date;
    *dos_time = info.dos_time;
  }
}

// On false, holder is left untouched.
bool ReadArchiveLock(const char* archive_path, LockHolder* holder) {
  if (archive_path == nullptr || holder == nullptr || std::strlen(archive_path) >= kMaxPath) return false;
  const platform::Reason kept = platform::LastReason();
  char name[platform::kMaxPath];
  // Following a link makes the lock file be looked for beside the real archive, not beside the
  // link.
  platform::DirHandle dir(platform::OpenParentDir(archive_path, /*follow_link=*/true, name, sizeof name));
  platform::LockFileFacts facts;
  const bool ok = dir.valid() && platform::ReadLockFile(dir.get(), name, &facts);
  dir.Close();  // before the caller's reason is put back
  platform::SetLastReason(kept);
  if (!ok) return false;
  std::memcpy(holder->host, facts.host, sizeof holder->host);
  holder->pid = facts.pid;
  holder->age_seconds = facts.age_seconds;
  return true;
}

const char* FailureText(Failure failure) {
  switch (failure) {
    case Failure::None: return "no failure";
    case Failure::NotFound: return "not found";
    case Failure::NotArchive: return "not an archive of this format";
    case Failure::Damaged: return "damaged";
    case Failure::UnsafeName: return "name refused as unsafe";
    case Failure::Io: return "read or write failed";
    case Failure::DiskFull: return "disk full";
    case Failure::NoMemory: return "out of memory";
    case Failure::TooManyEntries: return "too many entries (an archive holds at most 32,767)";
    case Failure::TooLarge: return "too large (archives and their files stay below 2 GiB)";
    case Failure::NothingMatched: return "nothing matched";
    case Failure::Exists: return "exists, kept";
    case Failure::BadArgument: return "path too long, or not a plain file";
    case Failure::InUse: return "in use by another program";
    case Failure::Cancelled: return "interrupted";
    case Failure::TailEntries: return "complete entries lie after the last counted one";
    case Failure::NoLock: return "cannot lock on this file system";
    case Failure::LockedElsewhere: return "locked by a run on another machine";
  }
  // Reached only by a value outside the cases above.
  return "unknown failure";
}

bool IsSafeEntryName(const char* name) { return name != nullptr && platform::IsSafeFileName(name); }

bool IsPortableEntryName(const char* name) { return name != nullptr && platform::IsPortableFileName(name); }

// For "dir/report.txt" the parts are "report" and ".txt", giving 10. The final NUL is not counted;
// RoomAt adds it separately.
std::size_t EntryNameLength(const char* path) {
  if (path == nullptr) return 0;
  char name[256];
  char ext[256];
  platform::SplitPath(path, nullptr, nullptr, name, ext);
  return std::strlen(name) + std::strlen(ext);
}

namespace {

// A null ctx asks for the file's own stamp, without the Context's choices. The outputs are written
// only on success.
bool StampOfPath(const Context* ctx, const char* path, std::uint16_t* dos_date, std::uint16_t* dos_time) {
  const platform::FileHandle file(platform::OpenFile(path, platform::OpenMode::Read));
  platform::FileInfo info;
  if (!file.valid() || !platform::GetFileInfo(file.get(), &info)) return false;
  // Locals are needed because EntryStampOf writes through its pointers unchecked, while callers
  // here may pass null for either.
  std::uint16_t date = info.dos_date, time = info.dos_time;
  if (ctx != nullptr) EntryStampOf(*ctx, info, &date, &time);
  if (dos_date != nullptr) *dos_date = date;
  if (dos_time != nullptr) *dos_time = time;
  return true;
}

}  // namespace

// The 13 bytes hold an 8.3 name, 8 + 1 + 3 = 12 characters, and its NUL.
bool EntryShortName(const char* path, char out[13]) {
  if (path == nullptr || out == nullptr || std::strlen(path) >= platform::kMaxPath) return false;
  const platform::Reason kept = platform::LastReason();
  char short_path[platform::kMaxPath];
  const bool ok = platform::GetShortPath(path, short_path, sizeof short_path) != 0;
  platform::SetLastReason(kept);
  if (!ok) return false;
  FillShortName(short_path, out);
  out[12] = '\0';
  return true;
}

// Unlike FileStamp, this leaves the platform's reason in place for the caller to read after a
// failure.
bool ReadFileStamp(const char* path, std::uint16_t* dos_date, std::uint16_t* dos_time) {
  return StampOfPath(nullptr, path, dos_date, dos_time);
}

// A question, not an operation: it leaves the reason a caller's last failure
// gave as it was.
bool FileStamp(const char* path, std::uint16_t* dos_date, std::uint16_t* dos_time) {
  if (path == nullptr) return false;
  const platform::Reason kept = platform::LastReason();
  const bool ok = StampOfPath(nullptr, path, dos_date, dos_time);
  platform::SetLastReason(kept);
  return ok;
}

// The file must open even when a forced stamp will replace its own, because StampOfPath reads its
// facts first.
bool FileStamp(const Context& ctx, const char* path, std::uint16_t* dos_date, std::uint16_t* dos_time) {
  if (path == nullptr) return false;
  const platform::Reason kept = platform::LastReason();
  const bool ok = StampOfPath(&ctx, path, dos_date, dos_time);
  platform::SetLastReason(kept);
  return ok;
}

}  // namespace kestrun
