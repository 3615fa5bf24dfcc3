// Files on POSIX: opening by path, reading and writing through handles, and
// the facts of a file (attributes, time, size, short name), deleting and
// replacing.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/fault_hooks.h"

#include "platform/posix_internal.h"

namespace kestrun::platform {

using namespace posix;

namespace posix {

constexpr std::int64_t kMaxPosition = 0x7FFFFFFF;

std::uint32_t AttributesOf(const struct stat& st) {
  std::uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) {
    a |= ATTR_DIRECTORY;
  } else {
    a |= ATTR_ARCHIVE;
  }
  if (ReadOnlyMode(st.st_mode)) a |= ATTR_READONLY;
  return a;
}

// The facts GetFileInfo and GetInfoAt report, from one stat.
void FillInfo(const struct stat& st, FileInfo* info) {
  info->attributes = AttributesOf(st);
  ToDos(st.st_mtime, &info->dos_date, &info->dos_time);
  info->size = static_cast<std::uint64_t>(st.st_size);
  info->mtime = static_cast<std::int64_t>(st.st_mtime);
}

}  // namespace posix

// ---------------------------------------------------------------------------
// Handles

Handle OpenFile(const char* path, OpenMode mode) {
  if (FaultInjected(fault::kOpen)) return kInvalidHandle;
  if (!PathOk(path)) return kInvalidHandle;
  const Place at{AT_FDCWD, path, path, LockFallback::LockFile};
  if (mode == OpenMode::Create) return OpenCreate(at);
  return OpenExisting(at, mode, true);
}

Handle CreateExclusive(const char* path) {
  if (FaultInjected(fault::kOpen)) return kInvalidHandle;
  if (!PathOk(path)) return kInvalidHandle;
  return OpenExclusive(Place{AT_FDCWD, path, path, LockFallback::LockFile}, 0666);
}

namespace {

// Reads until n bytes, the end of the file or an error, as read(2) at the
// file position when offset is null, else as pread(2) from *offset (the
// position untouched). An interrupt only ends the loop when the caller's
// cancel flag asked for it.
bool ReadAll(Handle h, const std::uint64_t* offset, void* buffer, std::uint32_t n, std::uint32_t* got) {
  std::uint32_t total = 0;
  while (total < n) {
    char* to = static_cast<char*>(buffer) + total;
    const ssize_t r = offset == nullptr ? read(Fd(h), to, n - total)
                                        : pread(Fd(h), to, n - total, static_cast<off_t>(*offset + total));
    if (r < 0) {
      if (errno == EINTR && !CancelRequested()) continue;
      if (errno == EINTR) errno = ECANCELED;
      SetErrno(errno);
      *got = total;
      return false;
    }
    if (r == 0) break;
    total += static_cast<std::uint32_t>(r);
  }
  *got = total;
  return true;
}

}  // namespace

bool ReadFile(Handle h, void* buffer, std::uint32_t n, std::uint32_t* got) {
  if (!BeginTransfer(buffer, &n, got, fault::kRead, Error::Other)) return false;
  return ReadAll(h, nullptr, buffer, n, got);
}

bool ReadFileAt(Handle h, std::uint64_t offset, void* buffer, std::uint32_t n, std::uint32_t* got) {
  if (!BeginTransfer(buffer, &n, got, fault::kRead, Error::Other)) return false;
  if (offset > static_cast<std::uint64_t>(kMaxPosition)) {
    SetError(Error::Invalid);
    return false;
  }
  return ReadAll(h, &offset, buffer, n, got);
}

bool WriteFile(Handle h, const void* buffer, std::uint32_t n, std::uint32_t* put) {
  if (!BeginTransfer(buffer, &n, put, fault::kWrite, Error::DiskFull)) return false;
  std::uint32_t total = 0;
  while (total < n) {
    const ssize_t r = write(Fd(h), static_cast<const char*>(buffer) + total, n - total);
    if (r < 0) {
      if (errno == EINTR && !CancelRequested()) continue;
      if (errno == EINTR) errno = ECANCELED;
      SetErrno(errno);
      *put = total;
      return false;
    }
    total += static_cast<std::uint32_t>(r);
  }
  *put = total;
  return true;
}

std::int64_t Seek(Handle h, std::int64_t distance, Origin origin) {
  if (FaultInjected(fault::kSeek)) return -1;
  std::int64_t base = 0;
  if (origin == Origin::Current) {
    const off_t cur = lseek(Fd(h), 0, SEEK_CUR);
    if (cur < 0) {
      SetErrno(errno);
      return -1;
    }
    base = cur;
  } else if (origin == Origin::End) {
    struct stat st;
    if (fstat(Fd(h), &st) != 0) {
      SetErrno(errno);
      return -1;
    }
    base = st.st_size;
  }
  // Both terms are far from the int64 limits in any real use, but a hostile
  // distance must not overflow the sum.
  if (distance > kMaxPosition - base || distance < -base) {
    SetError(Error::Invalid);
    return -1;
  }
  const std::int64_t target = base + distance;
  const off_t pos = lseek(Fd(h), static_cast<off_t>(target), SEEK_SET);
  if (pos < 0) {
    SetErrno(errno);
    return -1;
  }
  return pos;
}

bool Truncate(Handle h) {
  if (FaultInjected(fault::kTruncate)) return false;
  const off_t cur = lseek(Fd(h), 0, SEEK_CUR);
  if (cur < 0 || ftruncate(Fd(h), cur) != 0) {
    SetErrno(errno);
    return false;
  }
  return true;
}

bool Flush(Handle h) {
  if (FaultInjected(fault::kFlush)) return false;
  if (fsync(Fd(h)) != 0) {
    SetErrno(errno);
    return false;
  }
  return true;
}

bool FlushData(Handle h) {
  if (FaultInjected(fault::kFlush)) return false;
  if (fdatasync(Fd(h)) != 0) {
    SetErrno(errno);
    return false;
  }
  return true;
}

bool Close(Handle h) {
  // Only descriptors this layer opened are closed: a stray value must not
  // close a descriptor that belongs to someone else.
  if (h == kInvalidHandle || !Unregister(Fd(h))) {
    SetError(Error::Invalid);
    return false;
  }
  detail::NoteHandleClosed();
  const bool injected = CheckFault(fault::kClose) != Injected::None;
  // A lock file standing in for the lock goes only once the file is closed
  // (its data written back, on NFS), and on every path: its record is taken
  // first, as the descriptor's number is free for reuse once closed.
  LockFileRecord lock_file = TakeLockFileRecord(Fd(h));
  // The descriptor is released even when close reports an error.
  if (close(Fd(h)) != 0 && errno != EINTR) {
    const int err = errno;
    RemoveLockFile(&lock_file);
    SetErrno(err);
    return false;
  }
  RemoveLockFile(&lock_file);
  if (injected) {
    SetError(Error::Other);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// File facts

bool GetFileInfo(Handle h, FileInfo* info) {
  if (!info) {
    SetError(Error::Invalid);
    return false;
  }
  if (FaultInjected(fault::kAttr)) return false;
  struct stat st;
  if (fstat(Fd(h), &st) != 0) {
    SetErrno(errno);
    return false;
  }
  FillInfo(st, info);
  return true;
}

bool SetLastWriteDos(Handle h, std::uint16_t dos_date, std::uint16_t dos_time, StampZone zone) {
  if (FaultInjected(fault::kTime)) return false;
  time_t t;
  if (!FromDos(dos_date, dos_time, &t, zone)) {
    SetError(Error::Invalid);
    return false;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = t;
  times[1].tv_nsec = 0;
  if (futimens(Fd(h), times) != 0) {
    SetErrno(errno);
    return false;
  }
  return true;
}

bool CopyPermissions(Handle from, Handle to) {
  struct stat st;
  if (fstat(Fd(from), &st) != 0) {
    SetErrno(errno);
    return false;
  }
  mode_t mode = st.st_mode & 07777;
  ForgetMode(Fd(to));
  // The owner first: changing it clears the set-user and set-group bits,
  // which the mode below then puts back. Only a superuser can give a file to
  // another user; anyone can give it a group they belong to. A group that
  // cannot be given takes the group's bits with it, so that the copy is never
  // readable by more users than the archive.
  if (geteuid() == 0) {
    if (fchown(Fd(to), st.st_uid, st.st_gid) != 0) mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID | S_IRWXG));
  } else {
    struct stat mine;
    if (fstat(Fd(to), &mine) != 0) {
      SetErrno(errno);
      return false;
    }
    if (mine.st_gid != st.st_gid && fchown(Fd(to), static_cast<uid_t>(-1), st.st_gid) != 0) {
      mode &= static_cast<mode_t>(~(S_ISGID | S_IRWXG));
    }
    if (mine.st_uid != st.st_uid) mode &= static_cast<mode_t>(~S_ISUID);
  }
  if (fchmod(Fd(to), mode) != 0) {
    SetErrno(errno);
    return false;
  }
  return true;
}

bool GetFileSize(Handle h, std::uint64_t* size) {
  if (!size) {
    SetError(Error::Invalid);
    return false;
  }
  FileInfo info;
  if (!GetFileInfo(h, &info)) return false;
  *size = info.size;
  return true;
}

std::uint32_t GetShortPath(const char* path, char* out, std::uint32_t out_size) {
  if (FaultInjected(fault::kAttr)) return 0;
  if (!PathOk(path) || !out) {
    SetError(Error::Invalid);
    return 0;
  }
  struct stat st;
  if (lstat(path, &st) != 0) {
    SetErrno(errno, path);
    return 0;
  }
  const std::string full = path;
  const std::string name = LastComponent(full);
  std::string result = full;
  if (!name.empty() && name != "." && name != ".." && !IsValidShortName(name)) {
    std::string alias;
    if (!AliasInDirectory(DirectoryOf(full), name, &alias)) return 0;
    result = full.substr(0, full.size() - name.size()) + alias;
  }
  if (result.size() + 1 > out_size) {
    SetError(Error::Invalid);
    return 0;
  }
  std::memcpy(out, result.c_str(), result.size() + 1);
  return static_cast<std::uint32_t>(result.size());
}

std::uint32_t GetAttributes(const char* path) {
  if (FaultInjected(fault::kAttr)) return kInvalidAttributes;
  if (!PathOk(path)) return kInvalidAttributes;
  struct stat st;
  if (stat(path, &st) != 0) {
    SetErrno(errno, path);
    return kInvalidAttributes;
  }
  return AttributesOf(st);
}

bool GetInfo(const char* path, FileInfo* info) {
  if (FaultInjected(fault::kAttr)) return false;
  if (!PathOk(path)) return false;
  if (info == nullptr) {
    SetError(Error::Invalid);
    return false;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    SetErrno(errno, path);
    return false;
  }
  FillInfo(st, info);
  return true;
}

#if KESTRUN_FAULT_INJECTION  // test support, see platform.h
bool SetAttributes(const char* path, std::uint32_t attributes) {
  if (FaultInjected(fault::kAttr)) return false;
  if (!PathOk(path)) return false;
  if (attributes == kInvalidAttributes) {
    SetError(Error::Invalid);
    return false;
  }
  // A symbolic link is not followed: like Windows, which sets the link's own
  // attributes, the file it points to is left alone (POSIX links have no
  // mode of their own to change).
  struct stat st;
  if (lstat(path, &st) != 0) {
    SetErrno(errno, path);
    return false;
  }
  if (S_ISLNK(st.st_mode)) return true;
  const mode_t mode = ModeForAttributes(st.st_mode, attributes);
  if (mode != (st.st_mode & 07777) && chmod(path, mode) != 0) {
    SetErrno(errno, path);
    return false;
  }
  return true;
}
#endif

bool DeletePath(const char* path) {
  if (FaultInjected(fault::kDelete)) return false;
  if (!PathOk(path)) return false;
  return DeletePlace(Place{AT_FDCWD, path, path, LockFallback::LockFile});
}

#if KESTRUN_FAULT_INJECTION  // test support, see platform.h
bool ReplaceFile(const char* from, const char* to) {
  if (FaultInjected(fault::kRename)) return false;
  if (!PathOk(from) || !PathOk(to)) return false;
  struct stat src;
  if (lstat(from, &src) != 0) {
    SetErrno(errno, from);
    return false;
  }
  if (S_ISDIR(src.st_mode)) {
    SetNotWritable(src.st_mode);
    return false;
  }
  if (S_ISREG(src.st_mode) && FileIsOpen(src)) {
    SetError(Error::SharingViolation);
    return false;
  }
  struct stat dst;
  if (lstat(to, &dst) == 0) {
    if (S_ISDIR(dst.st_mode) || (S_ISREG(dst.st_mode) && ReadOnlyMode(dst.st_mode))) {
      SetNotWritable(dst.st_mode);
      return false;
    }
    if (S_ISREG(dst.st_mode) && FileIsOpen(dst)) {
      SetError(Error::SharingViolation);
      return false;
    }
  } else if (errno != ENOENT) {
    SetErrno(errno, to);
    return false;
  }
  if (rename(from, to) != 0) {
    SetErrno(errno, to);
    return false;
  }
  // The rename is done; making it durable is best effort, since reporting a
  // failure now would claim that nothing changed.
  auto sync_dir = [](const std::string& dir) {
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
  };
  const std::string to_dir = DirectoryOf(to);
  const std::string from_dir = DirectoryOf(from);
  sync_dir(to_dir);
  if (from_dir != to_dir) sync_dir(from_dir);
  return true;
}
#endif

#if KESTRUN_FAULT_INJECTION  // test support, see platform.h
bool PathExists(const char* path) {
  if (!path || !*path) return false;
  struct stat st;
  return lstat(path, &st) == 0;
}
#endif


}  // namespace kestrun::platform
