// The platform layer on POSIX systems: the effects of the Windows file
// services the archive code was designed around, built on plain system calls.
//
//  - Share modes. Windows refuses an open that conflicts with the access and
//    sharing of handles already open on the same file; POSIX has no such
//    thing, so a process-wide table of the files opened here (keyed by device
//    and inode) applies the same rule. It only sees opens made through this
//    layer, which is every open the library makes.
//  - Read-only files. The read-only attribute is the owner's write bit. As on
//    Windows it stops writing opens, creates over the file, deletes and
//    replaces, also for a superuser whom the kernel would let through.
//  - Writers across processes. Windows' share modes reach every process; here
//    each Update or Create open also takes an open file description lock,
//    which other processes' writers wait for (see LockWriter), or, where the
//    file system keeps no locks, a lock file beside the file
//    (posix_lock.cpp).
//  - Directories held open. A Dir is a directory descriptor, and every *At
//    call names its file relative to it (openat, renameat2, fstatat,
//    unlinkat), so a directory swapped during a call redirects nothing.
//  - Time stamps are local MS-DOS date and time; 8.3 aliases are made up from
//    the directory's contents, read once and kept while the directory stays
//    as it was; wildcards follow the Windows rules.
//
// This file holds paths, errors and how a file is opened; the other parts
// live in posix_*.cpp, listed in posix_internal.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/dos_time.h"
#include "platform/error_state.h"
#include "platform/fault_hooks.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/temporary_os.h"

namespace kestrun::platform::posix {

// ---------------------------------------------------------------------------
// Paths

// Paths are at most kMaxPath - 1 characters (PATH_MAX less its NUL), as the
// system takes them; longer ones are refused before any call, with the
// system's own reason (ENAMETOOLONG).
bool PathOk(const char* path) {
  if (!path || !*path) {
    SetError(Error::Invalid);
    return false;
  }
  if (std::strlen(path) >= kMaxPath) {
    SetError(Error::Invalid, ENAMETOOLONG);
    return false;
  }
  return true;
}

// The directory part of path ("." when it has none), for scans and checks.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string LastComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Maps errno after a failed call on path. A missing file is FileNotFound only
// when its directory exists, as Windows tells the two apart.
Error MapErrno(int err, const char* path) {
  switch (err) {
    case ENOENT:
      if (path && !IsDirectory(DirectoryOf(path))) return Error::PathNotFound;
      return Error::FileNotFound;
    case ENOTDIR:
      return Error::PathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
      return Error::AccessDenied;
    case EEXIST:
    case ENOTEMPTY:
      return Error::AlreadyExists;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
    case EFBIG:
      return Error::DiskFull;
    case ENOMEM:
      return Error::NoMemory;
    case ECANCELED:
      return Error::Cancelled;
    case EINVAL:
    case EBADF:
    case ENAMETOOLONG:
    case ELOOP:
      return Error::Invalid;
    case EBUSY:
      return Error::SharingViolation;
    default:
      return Error::Other;
  }
}

void SetErrno(int err, const char* path) { SetError(MapErrno(err, path), err); }

// AccessDenied for an object that is not a regular file, or a regular file
// that is read-only, with the system code that says which: the kernel would
// have let the open through, so no call has set errno.
void SetNotWritable(mode_t mode) {
  if (S_ISDIR(mode)) {
    SetError(Error::AccessDenied, EISDIR);
  } else if (!S_ISREG(mode)) {
    SetError(Error::AccessDenied, kNotPlainFile);
  } else {
    SetError(Error::AccessDenied, EACCES);
  }
}

// ---------------------------------------------------------------------------
// Opening
//
// An open names its file either by a path (looked up from the current
// directory) or by a name inside a directory the call holds open. Both go
// through the same steps, on a Place.

int StatPlace(const Place& at, struct stat* st, bool follow) {
  return fstatat(at.dirfd, at.name, st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

bool ReadOnlyMode(mode_t mode) { return (mode & S_IWUSR) == 0; }

// The permission bits that give a file of mode `current` the attribute bits:
// read-only clears every write bit; its absence gives the owner write access
// back (group and others stay as they are). Nothing else has a POSIX form.
mode_t ModeForAttributes(mode_t current, std::uint32_t attributes) {
  mode_t mode = current & 07777;
  if (attributes & ATTR_READONLY) {
    mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  } else if (ReadOnlyMode(mode)) {
    mode |= S_IWUSR;
  }
  return mode;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Milliseconds of a monotonic clock, for bounded waits.
std::int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Takes the writers' lock on fd: an exclusive open file description lock
// over the whole file, which other processes' writers honour (and which goes
// away with the last close of this descriptor, also when the process dies).
// Waits for another writer until deadline_ms, then fails with
// SharingViolation. NoLocks for a file system that keeps no locks: every
// answer but "held by another" (ENOLCK from NFS without its lock daemon,
// EOPNOTSUPP, ENOSYS, ...) says the lock cannot be had, and the caller
// decides what stands in for it; going on as if locked would let two
// writers mix their bytes.
Lock LockWriter(int fd, std::int64_t deadline_ms) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool use_flock = false;
  for (;;) {
    int r;
    if (!use_flock) {
      r = fcntl(fd, F_OFD_SETLK, &fl);
      if (r != 0 && errno == EINVAL) {  // a kernel without open file description locks
        use_flock = true;
        continue;
      }
    } else {
      r = flock(fd, LOCK_EX | LOCK_NB);
    }
    if (r == 0) return Lock::Held;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES && errno != EWOULDBLOCK) return Lock::NoLocks;
    if (CancelRequested()) {
      SetError(Error::Cancelled);
      return Lock::Failed;
    }
    if (NowMs() >= deadline_ms) {
      SetError(Error::SharingViolation);
      return Lock::Failed;
    }
    usleep(20 * 1000);
  }
}

enum class Finish { Opened, Failed, Moved };

// The writers' lock for a file open as fd at the place, of mode st_mode: the
// lock itself, or where the file system keeps none, the lock file the
// place's fallback asks for. fresh: a file just made under a name nobody
// had, which needs no lock file. false with the error set.
bool LockForWriting(int fd, const Place& at, mode_t st_mode, bool fresh, std::int64_t deadline_ms) {
  switch (LockWriter(fd, deadline_ms)) {
    case Lock::Held:
      return true;
    case Lock::Failed:
      return false;
    case Lock::NoLocks:
      break;
  }
  if (fresh || at.fallback == LockFallback::None) return true;
  return TakeLockFile(at, fd, st_mode & 0666, deadline_ms);
}

// Finishes an open: the object must be a regular file (directories, pipes and
// devices are refused), an existing read-only file refuses writing modes, and
// the share table must agree. A writer then takes the writers' lock and
// checks that the place still names the file it locked: a rewrite that put a
// new file there while this open waited leaves the old one unlinked, and
// writing to that would be lost (Moved: the caller opens again). A file this
// very open created is not checked for read-only (an odd umask could clear
// its owner write bit). fresh: created with O_EXCL, under a name nobody had
// (no lock file needed). Closes fd unless Opened.
Finish FinishOpen(int fd, OpenMode mode, bool truncate, bool created, bool fresh, const Place& at,
                  bool follow, std::int64_t deadline_ms, Handle* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SetErrno(errno);
    close(fd);
    return Finish::Failed;
  }
  if (!S_ISREG(st.st_mode) || (mode != OpenMode::Read && !created && ReadOnlyMode(st.st_mode))) {
    SetNotWritable(st.st_mode);
    close(fd);
    return Finish::Failed;
  }
  if (!Register(fd, st, mode)) {
    SetError(Error::SharingViolation);
    close(fd);
    return Finish::Failed;
  }
  if (mode != OpenMode::Read) {
    if (!LockForWriting(fd, at, st.st_mode, fresh, deadline_ms)) {
      Unregister(fd);
      close(fd);
      return Finish::Failed;
    }
    struct stat now;
    if (StatPlace(at, &now, follow) != 0 || !SameFile(now, st)) {
      ReleaseLockFile(fd);
      Unregister(fd);
      close(fd);
      return Finish::Moved;
    }
  }
  // Only now, with nobody else holding the file, may it be emptied.
  if (truncate && st.st_size != 0 && ftruncate(fd, 0) != 0) {
    SetErrno(errno);
    ReleaseLockFile(fd);
    Unregister(fd);
    close(fd);
    return Finish::Failed;
  }
  // Opened non-blocking so that a FIFO could not hang the open; files need
  // no such flag afterwards.
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  detail::NoteHandleOpened();
  *out = static_cast<Handle>(fd);
  return Finish::Opened;
}

constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// How often an open starts again because a rewrite replaced the file while it
// waited for the lock; each time the file was replaced by a complete archive,
// so this only runs out under a flood of rewrites.
constexpr int kMovedRetries = 64;

// Read and Update: the file must exist. follow: whether a symbolic link at
// the place is followed (paths given by callers) or refused (names in a
// held directory, which are written only as themselves).
Handle OpenExisting(const Place& at, OpenMode mode, bool follow) {
  const std::int64_t deadline = NowMs() + detail::WriterWaitMs();
  int flags = (mode == OpenMode::Read ? O_RDONLY : O_RDWR) | kOpenFlags;
  if (!follow) flags |= O_NOFOLLOW;
  for (int attempt = 0; attempt < kMovedRetries; ++attempt) {
    const int fd = openat(at.dirfd, at.name, flags);
    if (fd < 0) {
      SetErrno(errno == ELOOP && !follow ? EACCES : errno, at.path);
      return kInvalidHandle;
    }
    Handle h = kInvalidHandle;
    const Finish f = FinishOpen(fd, mode, false, false, false, at, follow, deadline, &h);
    if (f == Finish::Opened) return h;
    if (f == Finish::Failed) return kInvalidHandle;
  }
  SetError(Error::SharingViolation);
  return kInvalidHandle;
}

// Makes a new file at the place unnamed (O_TMPFILE), takes the writers' lock
// on it and only then links it in under its name, so that no other writer
// can open it, and find it empty, before its maker holds it. Opened: *out is
// the new file. Moved: the name was taken meanwhile (the caller opens what is
// there), or, with *unsupported set, this file system or kernel makes no
// unnamed files and the caller creates the file the plain way. Failed: the
// error is set.
Finish CreateUnnamed(const Place& at, std::int64_t deadline, Handle* out, bool* unsupported) {
  *unsupported = true;
#ifdef O_TMPFILE
  int dirfd = at.dirfd;
  const char* name = at.name;
  int own_dir = -1;
  if (at.dirfd == AT_FDCWD) {
    const char* slash = std::strrchr(at.name, '/');
    if (slash != nullptr) {
      const std::string dir = slash == at.name ? std::string("/") : std::string(at.name, slash);
      own_dir = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (own_dir < 0) return Finish::Moved;
      dirfd = own_dir;
      name = slash + 1;
    }
  }
  const int fd = openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !Register(fd, st, OpenMode::Create)) {
    if (fd >= 0) close(fd);
    if (own_dir >= 0) close(own_dir);
    return Finish::Moved;
  }
  *unsupported = false;
  Finish result = Finish::Failed;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (!LockForWriting(fd, at, st.st_mode, false, deadline)) {
    result = Finish::Failed;
  } else if (linkat(AT_FDCWD, self, dirfd, name, AT_SYMLINK_FOLLOW) == 0) {
    result = Finish::Opened;
  } else if (errno == EEXIST) {
    result = Finish::Moved;
  } else if (errno == ENOENT && access(self, F_OK) != 0) {
    *unsupported = true;  // no /proc to name the unnamed file by
    result = Finish::Moved;
  } else {
    SetErrno(errno, at.path);
  }
  if (own_dir >= 0) close(own_dir);
  if (result != Finish::Opened) {
    ReleaseLockFile(fd);
    Unregister(fd);
    close(fd);
    return result;
  }
  detail::NoteHandleOpened();
  *out = static_cast<Handle>(fd);
  return Finish::Opened;
#else
  (void)at;
  (void)deadline;
  (void)out;
  return Finish::Moved;
#endif
}

// Create mode: replaces what is at the place. A symbolic link there is
// removed and a new file made in its place, so that creating never writes
// through a link into a file elsewhere. The existing file is only truncated
// once the share table has agreed and the writers' lock is held, so a file
// held open elsewhere is left whole. A new file is given its name only once
// it is locked (CreateUnnamed).
Handle OpenCreate(const Place& at) {
  const std::int64_t deadline = NowMs() + detail::WriterWaitMs();
  bool unnamed = true;
  bool unnamed_unsupported = false;
  for (int attempt = 0; attempt < kMovedRetries; ++attempt) {
    struct stat ls;
    const bool existed = StatPlace(at, &ls, false) == 0;
    if (existed) {
      if (S_ISLNK(ls.st_mode)) {
        if (unlinkat(at.dirfd, at.name, 0) != 0 && errno != ENOENT) {
          SetErrno(errno, at.path);
          return kInvalidHandle;
        }
        continue;
      }
      if (!S_ISREG(ls.st_mode) || ReadOnlyMode(ls.st_mode)) {
        SetNotWritable(ls.st_mode);
        return kInvalidHandle;
      }
    } else if (errno != ENOENT) {
      SetErrno(errno, at.path);
      return kInvalidHandle;
    } else if (unnamed) {
      Handle h = kInvalidHandle;
      const Finish f = CreateUnnamed(at, deadline, &h, &unnamed_unsupported);
      if (f == Finish::Opened) return h;
      if (f == Finish::Failed) return kInvalidHandle;
      if (!unnamed_unsupported) continue;  // the name was taken: open what is there
      unnamed = false;
    }
    const int fd = openat(at.dirfd, at.name, O_RDWR | O_CREAT | O_NOFOLLOW | kOpenFlags, 0666);
    if (fd < 0) {
      if (errno == ELOOP) continue;  // a link appeared since the stat; remove it again
      SetErrno(errno, at.path);
      return kInvalidHandle;
    }
    Handle h = kInvalidHandle;
    const Finish f = FinishOpen(fd, OpenMode::Create, true, !existed, false, at, false, deadline, &h);
    if (f == Finish::Opened) return h;
    if (f == Finish::Failed) return kInvalidHandle;
  }
  SetError(Error::AccessDenied);
  return kInvalidHandle;
}

// A new file, never anything that is there already.
Handle OpenExclusive(const Place& at, mode_t permissions) {
  const int fd = openat(at.dirfd, at.name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | kOpenFlags, permissions);
  if (fd < 0) {
    SetErrno(errno, at.path);
    return kInvalidHandle;
  }
  Handle h = kInvalidHandle;
  switch (FinishOpen(fd, OpenMode::Create, false, true, true, at, false, NowMs() + detail::WriterWaitMs(), &h)) {
    case Finish::Opened:
      return h;
    case Finish::Moved:  // renamed away by someone else before it was even handed out
      SetError(Error::Other);
      return kInvalidHandle;
    case Finish::Failed:
      break;
  }
  return kInvalidHandle;
}

// Removes what is at the place (a file or a link, never a directory). As on
// Windows, a read-only file and a file that is open are not deleted.
bool DeletePlace(const Place& at) {
  struct stat st;
  if (StatPlace(at, &st, false) != 0) {
    SetErrno(errno, at.path);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    SetNotWritable(st.st_mode);
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    if (ReadOnlyMode(st.st_mode)) {
      SetNotWritable(st.st_mode);
      return false;
    }
    if (FileIsOpen(st)) {
      SetError(Error::SharingViolation);
      return false;
    }
  }
  if (unlinkat(at.dirfd, at.name, 0) != 0) {
    SetErrno(errno, at.path);
    return false;
  }
  return true;
}

int Fd(Handle h) { return static_cast<int>(h); }

}  // namespace kestrun::platform::posix
