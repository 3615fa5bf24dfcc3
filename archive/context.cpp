// The working record as programs see it: made and freed here, read and set
// through the calls below, so that its layout stays the library's own.

#include <cstring>
#include <new>

#include "archive/archive.h"
#include "archive/writer_internal.h"
#include "platform/platform.h"

namespace kestrun {

void ContextDeleter::operator()(Context* ctx) const noexcept { delete ctx; }

ContextPtr NewContext() {
  ContextPtr ctx(new (std::nothrow) Context);
  if (ctx) InitContext(*ctx);
  return ctx;
}

const ErrorInfo& LastFailure(const Context& ctx) { return ctx.error; }

void SetCancelFlag(Context& ctx, const std::atomic<bool>* cancel) { ctx.cancel = cancel; }

void SetLockFallback(Context& ctx, LockFallback fallback) {
  ctx.lock_fallback = fallback == LockFallback::None ? LockFallback::None : LockFallback::LockFile;
}

bool ReadArchiveLock(const char* archive_path, LockHolder* holder) {
  if (archive_path == nullptr || holder == nullptr || std::strlen(archive_path) >= kMaxPath) return false;
  const platform::Reason kept = platform::LastReason();
  char name[platform::kMaxPath];
  platform::Dir dir = platform::OpenParentDir(archive_path, /*follow_link=*/true, name, sizeof name);
  platform::LockFileFacts facts;
  const bool ok = dir != nullptr && platform::ReadLockFile(dir, name, &facts);
  platform::CloseDir(dir);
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
  return "unknown failure";
}

bool IsSafeEntryName(const char* name) { return name != nullptr && platform::IsSafeFileName(name); }

bool IsPortableEntryName(const char* name) { return name != nullptr && platform::IsPortableFileName(name); }

std::size_t EntryNameLength(const char* path) {
  if (path == nullptr) return 0;
  char name[256];
  char ext[256];
  platform::SplitPath(path, nullptr, nullptr, name, ext);
  return std::strlen(name) + std::strlen(ext);
}

bool ReadFileStamp(const char* path, std::uint16_t* dos_date, std::uint16_t* dos_time) {
  const platform::FileHandle file(platform::OpenFile(path, platform::OpenMode::Read));
  platform::FileInfo info;
  if (!file.valid() || !platform::GetFileInfo(file.get(), &info)) return false;
  if (dos_date != nullptr) *dos_date = info.dos_date;
  if (dos_time != nullptr) *dos_time = info.dos_time;
  return true;
}

// A question, not an operation: it leaves the reason a caller's last failure
// gave as it was.
bool FileStamp(const char* path, std::uint16_t* dos_date, std::uint16_t* dos_time) {
  if (path == nullptr) return false;
  const platform::Reason kept = platform::LastReason();
  const bool ok = ReadFileStamp(path, dos_date, dos_time);
  platform::SetLastReason(kept);
  return ok;
}

}  // namespace kestrun
