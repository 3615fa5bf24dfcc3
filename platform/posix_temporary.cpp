// What temporary files need from POSIX: unnamed files linked in once
// written, random bytes, and the host, process and directory facts
// temporary names are made from.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/fault_hooks.h"
#include "platform/temporary_os.h"

#include "platform/posix_internal.h"

namespace kestrun::platform {

using namespace posix;

bool RandomBytes(void* out, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      SetErrno(errno);
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Temporary files

Handle CreateUnnamedAt(Dir d, NewFileAccess access) {
  if (FaultInjected(fault::kOpen)) return kInvalidHandle;
  if (d == nullptr) {
    SetError(Error::Invalid);
    return kInvalidHandle;
  }
#ifdef O_TMPFILE
  const int fd = openat(d->fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC,
                        access == NewFileAccess::Private ? 0600 : 0666);
  if (fd < 0) {
    // Not every file system has unnamed files; the caller names its file.
    SetError(errno == ENOSPC || errno == EDQUOT ? Error::DiskFull : Error::Invalid);
    return kInvalidHandle;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !Register(fd, st, OpenMode::Create)) {
    close(fd);
    SetError(Error::Invalid);
    return kInvalidHandle;
  }
  // The writers' lock, as every file open for writing holds it: once the
  // file is linked in, another writer waits for it to be closed. Where the
  // file system keeps no locks a file that nobody can name yet needs no
  // lock file.
  if (LockWriter(fd, NowMs()) == Lock::Failed) {
    Unregister(fd);
    close(fd);
    SetError(Error::Invalid);
    return kInvalidHandle;
  }
  // Nobody else can name the file before it is linked in.
  KeepMode(fd, st.st_mode);
  detail::NoteHandleOpened();
  return static_cast<Handle>(fd);
#else
  (void)access;
  SetError(Error::Invalid);
  return kInvalidHandle;
#endif
}

bool LinkUnnamedAt(Dir d, Handle h, const char* name) {
  if (FaultInjected(fault::kRename)) return false;
  if (!NameOk(d, name) || h == kInvalidHandle) {
    SetError(Error::Invalid);
    return false;
  }
  // The file is named through /proc, which every user may do for a file of
  // their own; without /proc, AT_EMPTY_PATH, which needs a privilege.
  // Once named, the file's permissions are anyone's to change: they are
  // looked at again.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", Fd(h));
  if (linkat(AT_FDCWD, self, d->fd, name, AT_SYMLINK_FOLLOW) == 0) {
    ForgetMode(Fd(h));
    return true;
  }
  int err = errno;
#ifdef AT_EMPTY_PATH
  if (err == ENOENT && access(self, F_OK) != 0) {
    if (linkat(Fd(h), "", d->fd, name, AT_EMPTY_PATH) == 0) {
      ForgetMode(Fd(h));
      return true;
    }
    err = errno;
  }
#endif
  SetErrno(err);
  return false;
}

namespace detail {

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string ProcessNamespace() {
  // The first process id namespace has this fixed inode number; any other
  // namespace is named, so that two containers that share a host name and a
  // directory never judge each other's process ids.
  constexpr unsigned long long kFirstNamespace = 0xEFFFFFFCull;
  char link[64] = {};
  const ssize_t n = readlink("/proc/self/ns/pid", link, sizeof link - 1);
  if (n <= 0) return "";
  const char* open = std::strchr(link, '[');
  if (open == nullptr) return "";
  const unsigned long long inode = std::strtoull(open + 1, nullptr, 10);
  if (inode == kFirstNamespace) return "";
  char out[24];
  std::snprintf(out, sizeof out, "%llx", inode);
  return out;
}

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

bool ProcessGone(unsigned long pid) {
  if (pid == 0 || pid > 0x7FFFFFFFul) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool ForEachNameAt(Dir d, const std::function<void(const char* name)>& visit) {
  if (d == nullptr) return false;
  const int fd = openat(d->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  // Names are gathered first, so that what visit removes cannot disturb the
  // reading of the directory.
  std::vector<std::string> names;
  while (const struct dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& n : names) visit(n.c_str());
  return true;
}

}  // namespace detail

}  // namespace kestrun::platform
