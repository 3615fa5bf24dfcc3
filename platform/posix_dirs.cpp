// Directories held open on POSIX: a Dir is a directory descriptor, and every
// *At call names its file relative to it, so that a directory swapped during
// a call redirects nothing.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/fault_hooks.h"

#include "platform/posix_internal.h"

namespace kestrun::platform {

using namespace posix;

// ---------------------------------------------------------------------------
// Directories held open

namespace posix {

// A name inside a held directory: one component, short enough for the format.
bool NameOk(Dir d, const char* name) {
  if (d == nullptr || name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
      std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    SetError(Error::Invalid);
    return false;
  }
  if (std::strlen(name) >= kMaxNameSize) {
    SetError(Error::Invalid, ENAMETOOLONG);
    return false;
  }
  return true;
}

Place At(Dir d, const char* name) { return Place{d->fd, name, nullptr, d->fallback}; }

// The file at a symbolic link's place, resolved one link at a time (at most
// 40, as the kernel allows), each relative link taken from the directory of
// the link itself. A missing target ends the resolution there.
std::string ResolveFinalLink(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t n = readlink(path.c_str(), target.data(), target.size() - 1);
    if (n <= 0) return path;
    const std::string to(target.data(), static_cast<std::size_t>(n));
    if (to[0] == '/') {
      path = to;
    } else {
      const std::size_t slash = path.rfind('/');
      path = slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
    }
  }
  return path;
}

}  // namespace posix

Dir OpenDir(const char* path) {
  if (FaultInjected(fault::kOpen)) return nullptr;
  const std::string given = path != nullptr ? path : "";
  const int fd = open(given.empty() ? "." : given.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    SetError(err == ENOENT || err == ENOTDIR ? Error::PathNotFound : MapErrno(err, nullptr), err);
    return nullptr;
  }
  DirState* d = new (std::nothrow) DirState;
  if (d == nullptr) {
    close(fd);
    SetError(Error::NoMemory);
    return nullptr;
  }
  d->fd = fd;
  try {
    d->prefix = given;
    if (!given.empty() && given.back() != '/') d->prefix += '/';
  } catch (const std::bad_alloc&) {
    close(fd);
    delete d;
    SetError(Error::NoMemory);
    return nullptr;
  }
  detail::NoteHandleOpened();
  return d;
}

Dir OpenParentDir(const char* path, bool follow_link, char* name, std::size_t name_size) {
  if (name != nullptr && name_size > 0) name[0] = '\0';
  if (path == nullptr || path[0] == '\0' || name == nullptr || name_size == 0) {
    SetError(Error::Invalid);
    return nullptr;
  }
  std::string full;
  std::string dir;
  std::string last;
  try {
    full = follow_link ? ResolveFinalLink(path) : std::string(path);
    const std::size_t slash = full.rfind('/');
    dir = slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
    last = slash == std::string::npos ? full : full.substr(slash + 1);
  } catch (const std::bad_alloc&) {
    SetError(Error::NoMemory);
    return nullptr;
  }
  if (last.empty() || last == "." || last == ".." || last.size() + 1 > name_size) {
    SetError(Error::Invalid);
    return nullptr;
  }
  Dir d = OpenDir(dir.c_str());
  if (d == nullptr) return nullptr;
  std::memcpy(name, last.c_str(), last.size() + 1);
  return d;
}

void CloseDir(Dir d) {
  if (d == nullptr) return;
  close(d->fd);
  detail::NoteHandleClosed();
  delete d;
}

const char* DirPrefix(Dir d) { return d != nullptr ? d->prefix.c_str() : ""; }

Handle OpenFileAt(Dir d, const char* name, OpenMode mode) {
  if (FaultInjected(fault::kOpen)) return kInvalidHandle;
  if (!NameOk(d, name)) return kInvalidHandle;
  if (mode == OpenMode::Create) return OpenCreate(At(d, name));
  return OpenExisting(At(d, name), mode, mode == OpenMode::Read);
}

Handle CreateExclusiveAt(Dir d, const char* name, NewFileAccess access) {
  if (FaultInjected(fault::kOpen)) return kInvalidHandle;
  if (!NameOk(d, name)) return kInvalidHandle;
  return OpenExclusive(At(d, name), access == NewFileAccess::Private ? 0600 : 0666);
}

namespace posix {

// The checks a rename makes of what is at `name` before it, as Windows makes
// them: a directory cannot be moved or replaced, a file open through this
// layer cannot either (except `held`, a rewrite's own archive). false with
// the error set.
bool RenameEndOk(Dir d, const char* name, bool must_exist, Handle held) {
  struct stat st;
  if (fstatat(d->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT && !must_exist) return true;
    SetErrno(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    SetNotWritable(st.st_mode);
    return false;
  }
  if (S_ISREG(st.st_mode) && FileIsOpen(st)) {
    struct stat mine;
    const bool is_held = held != kInvalidHandle && fstat(Fd(held), &mine) == 0 && SameFile(mine, st);
    if (!is_held) {
      SetError(Error::SharingViolation);
      return false;
    }
  }
  return true;
}

// renameat2(RENAME_NOREPLACE), or a hard link and an unlink on a file system
// that lacks it: either way the destination is taken only if nothing is there
// at that instant.
bool RenameNoReplace(int dirfd, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    SetErrno(errno);
    return false;
  }
#endif
  if (linkat(dirfd, from, dirfd, to, 0) != 0) {
    SetErrno(errno);
    return false;
  }
  if (unlinkat(dirfd, from, 0) != 0) {
    // Both names now hold the file; taking the new one back leaves things as
    // they were.
    const int err = errno;
    unlinkat(dirfd, to, 0);
    SetErrno(err);
    return false;
  }
  return true;
}

// A regular file at name whose owner write bit is clear: ATTR_READONLY here.
bool IsReadOnlyFileAt(Dir d, const char* name) {
  struct stat st;
  return fstatat(d->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && ReadOnlyMode(st.st_mode);
}

}  // namespace posix

bool SyncDir(Dir d) {
  if (d == nullptr) {
    SetError(Error::Invalid);
    return false;
  }
  if (CheckFault(fault::kSyncDir) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  if (fsync(d->fd) != 0) {
    SetErrno(errno);
    return false;
  }
  return true;
}

bool RenameAt(Dir d, const char* from, const char* to, Placement placement, Durability durability) {
  if (FaultInjected(fault::kRename)) return false;
  if (!NameOk(d, from) || !NameOk(d, to)) return false;
  if (!RenameEndOk(d, from, true, kInvalidHandle)) return false;
  if (placement == Placement::NoReplace) {
    // Nothing at `to` is ever replaced here, so it needs looking at only when
    // the rename found something there: a directory or an open file is
    // reported as such, anything else as AlreadyExists. (An extraction's
    // usual case, a new name, costs no look-up.)
    if (!RenameNoReplace(d->fd, from, to)) {
      if (LastError() == Error::AlreadyExists) RenameEndOk(d, to, false, kInvalidHandle);
      return false;
    }
  } else if (!RenameEndOk(d, to, false, kInvalidHandle)) {
    return false;
  } else if (placement == Placement::ReplaceWritable && IsReadOnlyFileAt(d, to)) {
    SetError(Error::AccessDenied, EACCES);
    return false;
  } else if (renameat(d->fd, from, d->fd, to) != 0) {
    SetErrno(errno);
    return false;
  }
  // Best effort: the rename is done, and reporting a failure now would claim
  // that nothing changed.
  if (durability == Durability::Now && CheckFault(fault::kSyncDir) == Injected::None) fsync(d->fd);
  return true;
}

bool ReplaceHeldAt(Dir d, const char* from, const char* to, Handle held) {
  bool ok = CheckFault(fault::kRename) == Injected::None;
  if (!ok) SetError(Error::Other);
  ok = ok && NameOk(d, from) && NameOk(d, to);
  if (ok) {
    struct stat mine;
    struct stat there;
    if (fstat(Fd(held), &mine) != 0 || fstatat(d->fd, to, &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(mine, there)) {
      SetError(Error::Invalid);
      ok = false;
    }
  }
  ok = ok && RenameEndOk(d, from, true, kInvalidHandle);
  if (ok && renameat(d->fd, from, d->fd, to) != 0) {
    SetErrno(errno);
    ok = false;
  }
  if (ok && CheckFault(fault::kSyncDir) == Injected::None) fsync(d->fd);  // best effort, as in RenameAt
  // The lock goes with the last close, after the new file is in place: a
  // writer waiting for it finds the new file at the name.
  const Reason before = LastReason();
  if (!Close(held) && ok) return true;  // the rename is done; the old file is gone anyway
  if (!ok) SetLastReason(before);
  return ok;
}

bool DeleteAt(Dir d, const char* name) {
  if (FaultInjected(fault::kDelete)) return false;
  if (!NameOk(d, name)) return false;
  return DeletePlace(At(d, name));
}

bool ExistsAt(Dir d, const char* name) {
  if (d == nullptr || name == nullptr || name[0] == '\0') return false;
  struct stat st;
  return fstatat(d->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool GetInfoAt(Dir d, const char* name, FileInfo* info) {
  if (FaultInjected(fault::kAttr)) return false;
  if (!NameOk(d, name) || info == nullptr) {
    SetError(Error::Invalid);
    return false;
  }
  struct stat st;
  if (fstatat(d->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    SetErrno(errno);
    return false;
  }
  FillInfo(st, info);
  return true;
}

bool SetAttributesOpen(Handle h, std::uint32_t attributes) {
  if (FaultInjected(fault::kAttr)) return false;
  if (attributes == kInvalidAttributes) {
    SetError(Error::Invalid);
    return false;
  }
  // A file just made unnamed is known without a look.
  mode_t current = 0;
  const bool known = KnownMode(Fd(h), &current);
  if (!known) {
    struct stat st;
    if (fstat(Fd(h), &st) != 0) {
      SetErrno(errno);
      return false;
    }
    current = st.st_mode & 07777;
  }
  const mode_t mode = ModeForAttributes(current, attributes);
  if (mode != current && fchmod(Fd(h), mode) != 0) {
    SetErrno(errno);
    if (known) ForgetMode(Fd(h));
    return false;
  }
  if (known) KeepMode(Fd(h), mode);
  return true;
}

#if KESTRUN_FAULT_INJECTION  // test support, see platform.h
bool IsSameFileAt(Dir d, const char* name, Handle h) {
  if (d == nullptr || name == nullptr) return false;
  struct stat there;
  struct stat mine;
  return fstatat(d->fd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && fstat(Fd(h), &mine) == 0 &&
         SameFile(there, mine);
}
#endif

}  // namespace kestrun::platform
