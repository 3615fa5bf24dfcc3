// Lock files: what keeps two writers of one name apart where the file system
// keeps no locks (NFS without its lock daemon answers ENOLCK). The rules are
// in platform.h, "Writers across processes"; this file holds the steps.
//
// A lock file is made whole under a temporary name and linked to its name,
// so that nobody ever reads a half-written one, and a run killed before the
// link leaves only a temporary that the sweep of stale temporaries removes.
// Whether its maker is gone is judged as for temporaries: only a process of
// this machine and process id namespace that no longer exists is gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/temporary_os.h"

namespace kestrun::platform {

namespace posix {

namespace {

constexpr std::size_t kNameMax = kMaxNameSize - 1;  // NAME_MAX
constexpr std::size_t kMaxContent = 1024;          // what is read of a lock file

// The lock files this process holds, by the descriptor of the file they guard.
std::mutex g_mutex;
std::unordered_map<int, LockFileRecord>& Held() {
  static auto* held = new std::unordered_map<int, LockFileRecord>();
  return *held;
}

std::string LockFileName(const std::string& name) {
  const std::string plain = "." + name + ".lock";
  if (plain.size() <= kNameMax) return plain;
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  char out[32];
  std::snprintf(out, sizeof out, ".%016llx.lock", static_cast<unsigned long long>(h));
  return out;
}

std::string OwnContent() {
  return "host " + detail::HostName() + "\npid " + std::to_string(detail::ProcessId()) + "\npidns " +
         detail::ProcessNamespace() + "\n";
}

struct Content {
  std::string host;
  std::string pidns;
  unsigned long pid = 0;
  bool whole = false;  // all three lines were there
};

Content Parse(const std::string& text) {
  Content c;
  bool host = false, pid = false, ns = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line without its end is not whole
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.compare(0, 5, "host ") == 0) {
      c.host = line.substr(5);
      host = true;
    } else if (line.compare(0, 6, "pidns ") == 0) {
      c.pidns = line.substr(6);
      ns = true;
    } else if (line.compare(0, 4, "pid ") == 0 && line.size() > 4 && line.size() <= 14) {
      unsigned long v = 0;
      bool digits = true;
      for (std::size_t i = 4; i < line.size(); ++i) {
        digits = digits && line[i] >= '0' && line[i] <= '9';
        v = v * 10 + static_cast<unsigned long>(line[i] - '0');
      }
      if (digits) {
        c.pid = v;
        pid = true;
      }
    }
  }
  c.whole = host && pid && ns && !c.host.empty();
  return c;
}

// What a lock file found at the name says of its maker.
enum class Maker {
  Live,       // may still run: wait for it
  Gone,       // provably gone: take the lock file over
  Elsewhere,  // another machine (or namespace): cannot be judged
  Vanished,   // the lock file went away meanwhile: try again at once
};

// Reads the lock file at name in dirfd: its maker, and its device and inode
// (the file judged).
Maker Judge(int dirfd, const char* name, struct stat* st, Content* content) {
  const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Maker::Vanished : Maker::Live;
  std::string text;
  char buf[256];
  bool ok = fstat(fd, st) == 0 && S_ISREG(st->st_mode);
  while (ok && text.size() < kMaxContent) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (!ok) return Maker::Live;
  *content = Parse(text);
  if (!content->whole) return Maker::Live;  // not one of ours, or damaged: never judged
  if (content->host != detail::HostName() || content->pidns != detail::ProcessNamespace()) {
    return Maker::Elsewhere;
  }
  if (content->pid == detail::ProcessId() || !detail::ProcessGone(content->pid)) return Maker::Live;
  return Maker::Gone;
}

// Moves a lock file judged stale (its device and inode in judged) out of
// the way. It is renamed to a temporary name first and checked there: when
// another writer took the stale one over meanwhile, what was renamed is that
// writer's live lock file, and it is put back.
void TakeOver(int dirfd, const char* name, const struct stat& judged) {
  char grave[kMaxNameSize];
  if (!TemporaryName(kNameMax, grave)) return;
  if (renameat(dirfd, name, dirfd, grave) != 0) return;
  struct stat moved;
  const bool same = fstatat(dirfd, grave, &moved, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(moved, judged);
  if (!same) linkat(dirfd, grave, dirfd, name, 0);  // fails only when a third writer holds the name
  unlinkat(dirfd, grave, 0);
}

enum class Made { Made, Taken, Failed };

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes text into fd, just created at name in dirfd, and closes it. When
// the write fails the file is removed again, errno kept from the write.
bool WriteAndClose(int dirfd, int fd, const char* name, const std::string& text) {
  if (WriteAll(fd, text)) {
    close(fd);
    return true;
  }
  const int err = errno;
  close(fd);
  unlinkat(dirfd, name, 0);
  errno = err;
  return false;
}

// Makes the lock file at name: Made, Taken (one is there), or Failed with
// errno saying why.
Made MakeLockFile(int dirfd, const char* name, mode_t mode, const std::string& text) {
  char temp[kMaxNameSize];
  if (!TemporaryName(kNameMax, temp)) {
    errno = EIO;
    return Made::Failed;
  }
  int fd = openat(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno == EEXIST ? MakeLockFile(dirfd, name, mode, text) : Made::Failed;
  if (!WriteAndClose(dirfd, fd, temp, text)) return Made::Failed;
  if (linkat(dirfd, temp, dirfd, name, 0) == 0) {
    unlinkat(dirfd, temp, 0);
    return Made::Made;
  }
  const int err = errno;
  unlinkat(dirfd, temp, 0);
  if (err == EEXIST) return Made::Taken;
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) {
    errno = err;
    return Made::Failed;
  }
  // No hard links here (FAT and its kin): made at its name, with O_EXCL,
  // and written at once.
  fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno == EEXIST ? Made::Taken : Made::Failed;
  return WriteAndClose(dirfd, fd, name, text) ? Made::Made : Made::Failed;
}

// The directory a place's name is in, as a descriptor of its own, and the
// name in it.
int OwnDirectory(const Place& at, std::string* name) {
  if (at.dirfd != AT_FDCWD) {
    *name = at.name;
    return fcntl(at.dirfd, F_DUPFD_CLOEXEC, 0);
  }
  const char* slash = std::strrchr(at.name, '/');
  if (slash == nullptr) {
    *name = at.name;
    return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  *name = slash + 1;
  const std::string dir = slash == at.name ? std::string("/") : std::string(at.name, slash);
  return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool TakeLockFile(const Place& at, int fd, mode_t mode, std::int64_t deadline_ms) {
  // No more readable than the file it guards (less, by the umask), yet
  // always readable by its owner's other runs, who judge it.
  mode = (mode & 0666) | S_IRUSR | S_IWUSR;
  std::string name;
  const int dirfd = OwnDirectory(at, &name);
  if (dirfd < 0) {
    SetError(Error::NoLock, errno);
    return false;
  }
  LockFileRecord record;
  record.dirfd = dirfd;
  record.name = LockFileName(name);
  const std::string text = OwnContent();
  bool elsewhere = false;
  for (;;) {
    const Made made = MakeLockFile(dirfd, record.name.c_str(), mode, text);
    if (made == Made::Failed) {
      SetError(Error::NoLock, errno);
      close(dirfd);
      return false;
    }
    if (made == Made::Made) {
      struct stat st;
      if (fstatat(dirfd, record.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        SetError(Error::NoLock, errno);
        close(dirfd);
        return false;
      }
      record.dev = st.st_dev;
      record.ino = st.st_ino;
      std::lock_guard<std::mutex> lock(g_mutex);
      Held()[fd] = record;
      return true;
    }
    struct stat judged;
    Content content;
    switch (Judge(dirfd, record.name.c_str(), &judged, &content)) {
      case Maker::Vanished:
        continue;
      case Maker::Gone:
        TakeOver(dirfd, record.name.c_str(), judged);
        continue;
      case Maker::Elsewhere:
        elsewhere = true;
        break;
      case Maker::Live:
        elsewhere = false;
        break;
    }
    if (CancelRequested()) {
      SetError(Error::Cancelled);
      close(dirfd);
      return false;
    }
    if (NowMs() >= deadline_ms) {
      SetError(elsewhere ? Error::LockedElsewhere : Error::SharingViolation);
      close(dirfd);
      return false;
    }
    usleep(20 * 1000);
  }
}

LockFileRecord TakeLockFileRecord(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Held().find(fd);
  if (it == Held().end()) return LockFileRecord();
  LockFileRecord record = std::move(it->second);
  Held().erase(it);
  return record;
}

void RemoveLockFile(LockFileRecord* record) {
  if (record->dirfd < 0) return;
  const int saved = errno;
  // Only while it is still the one this open made: one a writer took over
  // (wrongly judged stale) is that writer's now.
  struct stat st;
  if (fstatat(record->dirfd, record->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == record->dev &&
      st.st_ino == record->ino) {
    unlinkat(record->dirfd, record->name.c_str(), 0);
  }
  close(record->dirfd);
  record->dirfd = -1;
  errno = saved;
}

void ReleaseLockFile(int fd) {
  LockFileRecord record = TakeLockFileRecord(fd);
  RemoveLockFile(&record);
}

}  // namespace posix

void SetLockFallback(Dir d, LockFallback fallback) {
  if (d != nullptr) d->fallback = fallback;
}

bool ReadLockFile(Dir d, const char* name, LockFileFacts* facts) {
  if (d == nullptr || name == nullptr || facts == nullptr || !posix::NameOk(d, name)) return false;
  const std::string lock = posix::LockFileName(name);
  struct stat st;
  posix::Content content;
  posix::Judge(d->fd, lock.c_str(), &st, &content);
  if (!content.whole) return false;
  std::snprintf(facts->host, sizeof facts->host, "%s", content.host.c_str());
  facts->pid = content.pid;
  const std::time_t now = std::time(nullptr);
  facts->age_seconds = now > st.st_mtime ? static_cast<std::int64_t>(now - st.st_mtime) : 0;
  return true;
}

}  // namespace kestrun::platform
