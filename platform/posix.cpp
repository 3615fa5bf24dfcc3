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
//    which other processes' writers wait for (see LockWriter).
//  - Directories held open. A Dir is a directory descriptor, and every *At
//    call names its file relative to it (openat, renameat2, fstatat,
//    unlinkat), so a directory swapped during a call redirects nothing.
//  - Time stamps are local MS-DOS date and time; 8.3 aliases are made up from
//    the directory's contents, read once and kept while the directory stays
//    as it was; wildcards follow the Windows rules.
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
#include "platform/temporary_os.h"

namespace kestrun::platform {

namespace {

using detail::SetError;
using detail::CheckFault;
using detail::Injected;

constexpr std::int64_t kMaxPosition = 0x7FFFFFFF;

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

void SetErrno(int err, const char* path = nullptr) { SetError(MapErrno(err, path), err); }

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
// The share-mode table

struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileKey& o) const { return dev == o.dev && ino == o.ino; }
};

struct OpenRecord {
  FileKey key;
  OpenMode mode;
};

struct ShareTable {
  std::mutex mutex;
  std::map<int, OpenRecord> by_fd;
};

ShareTable& Table() {
  static ShareTable table;
  return table;
}

// Access and sharing of each mode, as the Windows open calls ask for them.
constexpr unsigned kAccessRead = 1;
constexpr unsigned kAccessWrite = 2;

unsigned AccessOf(OpenMode m) { return m == OpenMode::Read ? kAccessRead : kAccessRead | kAccessWrite; }
unsigned ShareOf(OpenMode m) { return m == OpenMode::Create ? 0u : kAccessRead; }

// Two opens of one file can coexist when each one's access is allowed by the
// other's sharing. That makes Read+Read the only pair that coexists: a second
// writer is refused, Create shares with nobody, and a reader (which shares
// reading only) cannot join a file someone holds for writing.
bool Compatible(OpenMode existing, OpenMode wanted) {
  return (AccessOf(wanted) & ~ShareOf(existing)) == 0 && (AccessOf(existing) & ~ShareOf(wanted)) == 0;
}

// Caller holds the mutex.
bool FileIsOpenLocked(const FileKey& key) {
  for (const auto& [fd, rec] : Table().by_fd) {
    (void)fd;
    if (rec.key == key) return true;
  }
  return false;
}

bool FileIsOpen(const struct stat& st) {
  std::lock_guard<std::mutex> lock(Table().mutex);
  return FileIsOpenLocked(FileKey{st.st_dev, st.st_ino});
}

// Registers fd as an open of its file in mode, unless that conflicts.
bool Register(int fd, const struct stat& st, OpenMode mode) {
  const FileKey key{st.st_dev, st.st_ino};
  std::lock_guard<std::mutex> lock(Table().mutex);
  for (const auto& [other_fd, rec] : Table().by_fd) {
    (void)other_fd;
    if (rec.key == key && !Compatible(rec.mode, mode)) return false;
  }
  Table().by_fd[fd] = OpenRecord{key, mode};
  return true;
}

bool Unregister(int fd) {
  std::lock_guard<std::mutex> lock(Table().mutex);
  return Table().by_fd.erase(fd) == 1;
}

// ---------------------------------------------------------------------------
// Opening
//
// An open names its file either by a path (looked up from the current
// directory) or by a name inside a directory the call holds open. Both go
// through the same steps, on a Place.

struct Place {
  int dirfd;              // AT_FDCWD for a path
  const char* name;       // the path, or the name inside dirfd
  const char* path;       // the path for telling FileNotFound from PathNotFound; null in a held directory
};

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
// SharingViolation. A file system that keeps no locks is worked on unlocked,
// as before there were any.
bool LockWriter(int fd, std::int64_t deadline_ms) {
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
    if (r == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES && errno != EWOULDBLOCK) return true;
    if (CancelRequested()) {
      SetError(Error::Cancelled);
      return false;
    }
    if (NowMs() >= deadline_ms) {
      SetError(Error::SharingViolation);
      return false;
    }
    usleep(20 * 1000);
  }
}

enum class Finish { Opened, Failed, Moved };

// Finishes an open: the object must be a regular file (directories, pipes and
// devices are refused), an existing read-only file refuses writing modes, and
// the share table must agree. A writer then takes the writers' lock and
// checks that the place still names the file it locked: a rewrite that put a
// new file there while this open waited leaves the old one unlinked, and
// writing to that would be lost (Moved: the caller opens again). A file this
// very open created is not checked for read-only (an odd umask could clear
// its owner write bit). Closes fd unless Opened.
Finish FinishOpen(int fd, OpenMode mode, bool truncate, bool created, const Place& at, bool follow,
                  std::int64_t deadline_ms, Handle* out) {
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
    if (!LockWriter(fd, deadline_ms)) {
      Unregister(fd);
      close(fd);
      return Finish::Failed;
    }
    struct stat now;
    if (StatPlace(at, &now, follow) != 0 || !SameFile(now, st)) {
      Unregister(fd);
      close(fd);
      return Finish::Moved;
    }
  }
  // Only now, with nobody else holding the file, may it be emptied.
  if (truncate && st.st_size != 0 && ftruncate(fd, 0) != 0) {
    SetErrno(errno);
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
    const Finish f = FinishOpen(fd, mode, false, false, at, follow, deadline, &h);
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
  if (!LockWriter(fd, deadline)) {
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
    const Finish f = FinishOpen(fd, OpenMode::Create, true, !existed, at, false, deadline, &h);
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
  switch (FinishOpen(fd, OpenMode::Create, false, true, at, false, NowMs() + detail::WriterWaitMs(), &h)) {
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

// ---------------------------------------------------------------------------
// MS-DOS date and time

using detail::kDosDateMax;
using detail::kDosDateMin;
using detail::kDosTimeMax;
using detail::kDosTimeMin;

void ToDos(time_t t, std::uint16_t* date, std::uint16_t* time) {
  struct tm tm;
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) {
    *date = kDosDateMin;
    *time = kDosTimeMin;
    return;
  }
  if (tm.tm_year > 207) {
    *date = kDosDateMax;
    *time = kDosTimeMax;
    return;
  }
  *date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  *time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// The stamp is only set when it names a real local time.
bool FromDos(std::uint16_t date, std::uint16_t time, time_t* out) {
  if (!detail::IsValidDosStamp(date, time)) return false;
  const int year = 1980 + (date >> 9);
  const int month = (date >> 5) & 15;
  const int day = date & 31;
  const int hour = time >> 11;
  const int minute = (time >> 5) & 63;
  const int second = (time & 31) * 2;
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  *out = t;
  return true;
}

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
}

// ---------------------------------------------------------------------------
// 8.3 names

// Characters a short name may hold besides letters and digits.
constexpr char kShortNamePunct[] = "!#$%&'()-@^_`{}~";

bool IsShortNameChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr(kShortNamePunct, c) != nullptr;
}

// True when name already is an 8.3 name: 1-8 short-name characters, then
// optionally one dot and 1-3 more.
bool IsValidShortName(const std::string& name) {
  std::size_t base = 0, ext = 0;
  bool dot = false;
  for (char c : name) {
    if (c == '.') {
      if (dot) return false;
      dot = true;
    } else if (!IsShortNameChar(c)) {
      return false;
    } else if (dot) {
      ++ext;
    } else {
      ++base;
    }
  }
  return base >= 1 && base <= 8 && (dot ? ext >= 1 && ext <= 3 : true);
}

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The parts an alias is made of: the base (everything before the last dot,
// leading dots ignored) and the extension (after the last dot), each
// upper-cased, with spaces and dots dropped and any other character that a
// short name cannot hold (including every non-ASCII byte) turned into '_'.
void AliasParts(const std::string& name, std::string* base, std::string* ext) {
  std::size_t start = name.find_first_not_of('.');
  if (start == std::string::npos) start = name.size();
  const std::string rest = name.substr(start);
  const std::size_t dot = rest.rfind('.');
  const std::string raw_base = dot == std::string::npos ? rest : rest.substr(0, dot);
  const std::string raw_ext = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
  auto clean = [](const std::string& in, std::size_t limit) {
    std::string out;
    for (char c : in) {
      if (out.size() == limit) break;
      if (c == ' ' || c == '.') continue;
      out += IsShortNameChar(c) ? c : '_';
    }
    return UpperAscii(out);
  };
  *base = clean(raw_base, 6);
  if (base->empty()) *base = "_";
  *ext = clean(raw_ext, 3);
}

std::string MakeAlias(const std::string& base, const std::string& ext, unsigned n) {
  const std::string tail = "~" + std::to_string(n);
  std::string alias = base.substr(0, 8 - std::min<std::size_t>(tail.size(), 7)) + tail;
  if (!ext.empty()) alias += "." + ext;
  return alias;
}

// The aliases of one directory: each entry whose name is not a valid 8.3
// name, with the alias it gets.
using AliasMap = std::unordered_map<std::string, std::string>;

// Hands out the aliases of a directory whose entries are `names` ("." and
// ".." left out), all in one pass. Aliases go to the entries that need one
// in byte order of their names: each takes the smallest ~N that clashes
// (ignoring case) with no valid 8.3 name of the directory and no alias handed
// out before it. The result depends only on the set of names, and no two
// entries share a short name. An alias keeps the first character of its base
// and its whole extension, so it can only ever clash with a name of that
// family; one set of the taken names serves every family at once.
void ComputeAliases(std::vector<std::string>* names, AliasMap* out) {
  std::unordered_set<std::string> taken;
  std::vector<std::string*> long_names;
  for (std::string& name : *names) {
    if (IsValidShortName(name)) {
      taken.insert(UpperAscii(name));
    } else {
      long_names.push_back(&name);
    }
  }
  std::sort(long_names.begin(), long_names.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  out->reserve(long_names.size());
  // The next ~N worth trying for each base and extension: numbers below it
  // were taken when last looked at, and taken names never become free.
  std::unordered_map<std::string, unsigned> next;
  std::string base, ext;
  for (std::string* entry : long_names) {
    AliasParts(*entry, &base, &ext);
    unsigned& n = next[base + "." + ext];
    if (n == 0) n = 1;
    std::string candidate = MakeAlias(base, ext, n);
    while (taken.count(candidate)) candidate = MakeAlias(base, ext, ++n);
    ++n;
    taken.insert(candidate);
    (*out)[std::move(*entry)] = std::move(candidate);
  }
}

// The aliases of the directories looked at last, so that adding every file
// of a directory reads that directory once, not once per file (which made
// adding n files of one directory cost n squared).
//
// A directory is known by its device and inode, and its aliases stay good
// while its modification and change times and its size stay as they were
// when it was read: adding, removing or renaming an entry changes them. A
// time stamp only moves on by the file system's granularity, though, so a
// change made within the same tick as the one before it would go unseen. A
// reading counts for later calls only when the directory's stamps were
// already older than that reading by more than a tick (stamps without a
// fraction of a second count as whole seconds of a file system that keeps
// two-second times); until then each call reads the directory again. Right
// after a directory was filled that costs a few readings at most.
struct DirStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  off_t size = 0;

  static DirStamp Of(const struct stat& st) {
    DirStamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    s.size = st.st_size;
    return s;
  }
  bool SameDirectory(const DirStamp& o) const { return dev == o.dev && ino == o.ino; }
  bool SameContents(const DirStamp& o) const {
    return SameDirectory(o) && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec && size == o.size;
  }
};

// True when a change made after `now` is sure to give the stamp `t` a
// different value.
bool StampSettled(const struct timespec& t, const struct timespec& now) {
  constexpr long kTickNs = 50L * 1000 * 1000;  // well over a scheduler tick
  if (t.tv_nsec == 0) return t.tv_sec + 2 < now.tv_sec;
  const std::int64_t t_ns = static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return t_ns + kTickNs < now_ns;
}

struct DirAliases {
  DirStamp stamp;
  bool settled = false;  // the stamps were settled when it was read
  std::size_t bytes = 0;  // about what the map takes
  AliasMap aliases;
};

// The cache: the most recent directory first. It keeps a few directories,
// and fewer when they are large (the most recent one is always kept).
constexpr std::size_t kAliasDirs = 4;
constexpr std::size_t kAliasBytes = 32u << 20;

struct AliasCache {
  std::mutex mutex;
  std::vector<DirAliases> recent;
};

AliasCache& Aliases() {
  static AliasCache cache;
  return cache;
}

// Reads directory `dir` whole and hands out its aliases into *out; *stamp
// is the directory's as it was before the reading.
bool ReadAliases(const std::string& dir, DirAliases* out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    SetErrno(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  DIR* d = fdopendir(fd);
  if (!d) {
    SetErrno(errno);
    close(fd);
    return false;
  }
  out->stamp = DirStamp::Of(st);
  out->settled = StampSettled(st.st_mtim, now) && StampSettled(st.st_ctim, now);
  std::vector<std::string> names;
  std::size_t bytes = 0;
  try {
    while (struct dirent* e = readdir(d)) {
      const char* entry = e->d_name;
      if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
      names.emplace_back(entry);
    }
    closedir(d);
    d = nullptr;
    for (const std::string& n : names) {
      if (!IsValidShortName(n)) bytes += n.size() + 13 + 2 * sizeof(std::string) + 32;
    }
    ComputeAliases(&names, &out->aliases);
  } catch (const std::bad_alloc&) {
    if (d) closedir(d);
    out->aliases.clear();
    SetError(Error::NoMemory);
    return false;
  }
  out->bytes = bytes;
  return true;
}

// The alias of `name` (not a valid 8.3 name) in directory `dir`, from the
// cache when it still holds the directory as it is, else from a new reading.
bool AliasInDirectory(const std::string& dir, const std::string& name, std::string* alias) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    SetErrno(errno);
    return false;
  }
  const DirStamp now = DirStamp::Of(st);
  AliasCache& cache = Aliases();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto& recent = cache.recent;
  auto it = std::find_if(recent.begin(), recent.end(), [&](const DirAliases& a) { return a.stamp.SameDirectory(now); });
  if (it == recent.end() || !it->settled || !it->stamp.SameContents(now)) {
    DirAliases fresh;
    if (!ReadAliases(dir, &fresh)) return false;
    try {
      if (it != recent.end()) recent.erase(it);
      recent.insert(recent.begin(), std::move(fresh));
    } catch (const std::bad_alloc&) {
      SetError(Error::NoMemory);
      return false;
    }
    // Older directories go first once there are too many or they take too
    // much memory together.
    std::size_t total = 0;
    std::size_t keep = 0;
    while (keep < recent.size() && keep < kAliasDirs && (keep == 0 || total + recent[keep].bytes <= kAliasBytes)) {
      total += recent[keep].bytes;
      ++keep;
    }
    recent.erase(recent.begin() + static_cast<std::ptrdiff_t>(keep), recent.end());
    it = recent.begin();
  } else if (it != recent.begin()) {
    std::rotate(recent.begin(), it, it + 1);
    it = recent.begin();
  }
  const auto found = it->aliases.find(name);
  if (found == it->aliases.end()) {
    SetError(Error::FileNotFound);
    return false;
  }
  try {
    *alias = found->second;
  } catch (const std::bad_alloc&) {
    SetError(Error::NoMemory);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Wildcards

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows wildcard rules, ignoring ASCII case as Windows file systems do:
//  - '*' matches any run of characters, dots included ("*.*" is everything),
//    except that a '*' followed by a dot stops at the name's last dot;
//  - '?' matches one character, or nothing at the end of the name or before
//    a dot (so "a???" matches "a" and "ab", and "a?.txt" matches "a.txt");
//  - a '.' that ends the pattern or is followed only by wildcards also
//    matches the end of a name without that dot ("readme.*" matches
//    "readme", "*." matches names without a dot).
//
// Each '*' tries every place in the name, so a pattern with many stars would
// take exponential time; a table of the (pattern, name) positions already
// known to fail keeps every match within pattern length x name length steps.
class WildMatcher {
 public:
  WildMatcher(const char* pattern, const char* name)
      : p0_(pattern), n0_(name), p_len_(std::strlen(pattern)), n_len_(std::strlen(name)),
        failed_((p_len_ + 1) * (n_len_ + 1), 0) {}

  bool Matches() { return Match(p0_, n0_); }

 private:
  bool Match(const char* p, const char* n) {
    for (;;) {
      if (*p == '\0') return *n == '\0';
      if (*p == '*') {
        while (*p == '*') ++p;
        if (*p == '\0') return true;
        // A '*' before a dot stops at the name's last dot, so that "*.txt"
        // means "extension txt" and "*." means "no extension".
        const char* limit = n + std::strlen(n);
        if (*p == '.') {
          const char* last_dot = std::strrchr(n, '.');
          if (last_dot) limit = last_dot;
        }
        for (const char* s = n; s <= limit; ++s) {
          char& known_failure = failed_[static_cast<std::size_t>(p - p0_) * (n_len_ + 1) +
                                        static_cast<std::size_t>(s - n0_)];
          if (known_failure) continue;
          if (Match(p, s)) return true;
          known_failure = 1;
        }
        return false;
      }
      if (*p == '?') {
        ++p;
        if (*n != '\0' && *n != '.') ++n;  // at the end or a dot it matches nothing
        continue;
      }
      if (*p == '.' && *n == '\0') {
        const char* rest = p + 1;
        while (*rest == '*' || *rest == '?') ++rest;
        return *rest == '\0';
      }
      if (FoldAscii(*p) != FoldAscii(*n)) return false;
      ++p;
      ++n;
    }
  }

  const char* p0_;
  const char* n0_;
  std::size_t p_len_;
  std::size_t n_len_;
  std::vector<char> failed_;
};

bool WildMatch(const char* pattern, const char* name) { return WildMatcher(pattern, name).Matches(); }

bool HasWildcards(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

}  // namespace

// ---------------------------------------------------------------------------
// Enumeration state

struct FindState {
  std::vector<FindData> items;
  std::size_t next = 0;
};

// ---------------------------------------------------------------------------
// Handles

Handle OpenFile(const char* path, OpenMode mode) {
  if (CheckFault(fault::kOpen) != Injected::None) {
    SetError(Error::Other);
    return kInvalidHandle;
  }
  if (!PathOk(path)) return kInvalidHandle;
  const Place at{AT_FDCWD, path, path};
  if (mode == OpenMode::Create) return OpenCreate(at);
  return OpenExisting(at, mode, true);
}

Handle CreateExclusive(const char* path) {
  if (CheckFault(fault::kOpen) != Injected::None) {
    SetError(Error::Other);
    return kInvalidHandle;
  }
  if (!PathOk(path)) return kInvalidHandle;
  return OpenExclusive(Place{AT_FDCWD, path, path}, 0666);
}

bool ReadFile(Handle h, void* buffer, std::uint32_t n, std::uint32_t* got) {
  if (got) *got = 0;
  if (!got || (!buffer && n != 0)) {
    SetError(Error::Invalid);
    return false;
  }
  if (CancelRequested()) {
    SetError(Error::Cancelled);
    return false;
  }
  const Injected inj = CheckFault(fault::kRead);
  if (inj == Injected::Fail) {
    SetError(Error::Other);
    return false;
  }
  if (inj == Injected::Short) n /= 2;
  std::uint32_t total = 0;
  while (total < n) {
    const ssize_t r = read(Fd(h), static_cast<char*>(buffer) + total, n - total);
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

bool WriteFile(Handle h, const void* buffer, std::uint32_t n, std::uint32_t* put) {
  if (put) *put = 0;
  if (!put || (!buffer && n != 0)) {
    SetError(Error::Invalid);
    return false;
  }
  if (CancelRequested()) {
    SetError(Error::Cancelled);
    return false;
  }
  const Injected inj = CheckFault(fault::kWrite);
  if (inj == Injected::Fail) {
    SetError(Error::DiskFull);
    return false;
  }
  if (inj == Injected::Short) n /= 2;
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
  if (CheckFault(fault::kSeek) != Injected::None) {
    SetError(Error::Other);
    return -1;
  }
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
  if (CheckFault(fault::kTruncate) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  const off_t cur = lseek(Fd(h), 0, SEEK_CUR);
  if (cur < 0 || ftruncate(Fd(h), cur) != 0) {
    SetErrno(errno);
    return false;
  }
  return true;
}

bool Flush(Handle h) {
  if (CheckFault(fault::kFlush) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  if (fsync(Fd(h)) != 0) {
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
  // The descriptor is released even when close reports an error.
  if (close(Fd(h)) != 0 && errno != EINTR) {
    SetErrno(errno);
    return false;
  }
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
  if (CheckFault(fault::kAttr) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  struct stat st;
  if (fstat(Fd(h), &st) != 0) {
    SetErrno(errno);
    return false;
  }
  FillInfo(st, info);
  return true;
}

bool SetLastWriteDos(Handle h, std::uint16_t dos_date, std::uint16_t dos_time) {
  if (CheckFault(fault::kTime) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  time_t t;
  if (!FromDos(dos_date, dos_time, &t)) {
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
  if (CheckFault(fault::kAttr) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  struct stat st;
  if (fstat(Fd(h), &st) != 0) {
    SetErrno(errno);
    return false;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

std::uint32_t GetShortPath(const char* path, char* out, std::uint32_t out_size) {
  if (CheckFault(fault::kAttr) != Injected::None) {
    SetError(Error::Other);
    return 0;
  }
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
  if (CheckFault(fault::kAttr) != Injected::None) {
    SetError(Error::Other);
    return kInvalidAttributes;
  }
  if (!PathOk(path)) return kInvalidAttributes;
  struct stat st;
  if (stat(path, &st) != 0) {
    SetErrno(errno, path);
    return kInvalidAttributes;
  }
  return AttributesOf(st);
}

bool SetAttributes(const char* path, std::uint32_t attributes) {
  if (CheckFault(fault::kAttr) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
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

bool DeletePath(const char* path) {
  if (CheckFault(fault::kDelete) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  if (!PathOk(path)) return false;
  return DeletePlace(Place{AT_FDCWD, path, path});
}

bool ReplaceFile(const char* from, const char* to) {
  if (CheckFault(fault::kRename) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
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

bool PathExists(const char* path) {
  if (!path || !*path) return false;
  struct stat st;
  return lstat(path, &st) == 0;
}


// ---------------------------------------------------------------------------
// Directories held open

struct DirState {
  int fd = -1;
  std::string prefix;  // "" or ending in '/'
};

namespace {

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

Place At(Dir d, const char* name) { return Place{d->fd, name, nullptr}; }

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

}  // namespace

Dir OpenDir(const char* path) {
  if (CheckFault(fault::kOpen) != Injected::None) {
    SetError(Error::Other);
    return nullptr;
  }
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
  if (CheckFault(fault::kOpen) != Injected::None) {
    SetError(Error::Other);
    return kInvalidHandle;
  }
  if (!NameOk(d, name)) return kInvalidHandle;
  if (mode == OpenMode::Create) return OpenCreate(At(d, name));
  return OpenExisting(At(d, name), mode, mode == OpenMode::Read);
}

Handle CreateExclusiveAt(Dir d, const char* name, NewFileAccess access) {
  if (CheckFault(fault::kOpen) != Injected::None) {
    SetError(Error::Other);
    return kInvalidHandle;
  }
  if (!NameOk(d, name)) return kInvalidHandle;
  return OpenExclusive(At(d, name), access == NewFileAccess::Private ? 0600 : 0666);
}

namespace {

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

}  // namespace

bool SyncDir(Dir d) {
  if (d == nullptr) {
    SetError(Error::Invalid);
    return false;
  }
  if (fsync(d->fd) != 0) {
    SetErrno(errno);
    return false;
  }
  return true;
}

bool RenameAt(Dir d, const char* from, const char* to, Placement placement, Durability durability) {
  if (CheckFault(fault::kRename) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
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
  } else if (renameat(d->fd, from, d->fd, to) != 0) {
    SetErrno(errno);
    return false;
  }
  // Best effort: the rename is done, and reporting a failure now would claim
  // that nothing changed.
  if (durability == Durability::Now) fsync(d->fd);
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
  if (ok) fsync(d->fd);  // best effort, as in RenameAt
  // The lock goes with the last close, after the new file is in place: a
  // writer waiting for it finds the new file at the name.
  const Reason before = LastReason();
  if (!Close(held) && ok) return true;  // the rename is done; the old file is gone anyway
  if (!ok) SetLastReason(before);
  return ok;
}

bool DeleteAt(Dir d, const char* name) {
  if (CheckFault(fault::kDelete) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  if (!NameOk(d, name)) return false;
  return DeletePlace(At(d, name));
}

bool ExistsAt(Dir d, const char* name) {
  if (d == nullptr || name == nullptr || name[0] == '\0') return false;
  struct stat st;
  return fstatat(d->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool GetInfoAt(Dir d, const char* name, FileInfo* info) {
  if (CheckFault(fault::kAttr) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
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
  if (CheckFault(fault::kAttr) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  if (attributes == kInvalidAttributes) {
    SetError(Error::Invalid);
    return false;
  }
  struct stat st;
  if (fstat(Fd(h), &st) != 0) {
    SetErrno(errno);
    return false;
  }
  const mode_t mode = ModeForAttributes(st.st_mode, attributes);
  if (mode != (st.st_mode & 07777) && fchmod(Fd(h), mode) != 0) {
    SetErrno(errno);
    return false;
  }
  return true;
}

bool IsSameFileAt(Dir d, const char* name, Handle h) {
  if (d == nullptr || name == nullptr) return false;
  struct stat there;
  struct stat mine;
  return fstatat(d->fd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && fstat(Fd(h), &mine) == 0 &&
         SameFile(there, mine);
}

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
// Enumeration

FindHandle FindFirst(const char* wildcard_path, FindData* data) {
  if (CheckFault(fault::kFind) != Injected::None) {
    SetError(Error::Other);
    return nullptr;
  }
  if (!PathOk(wildcard_path) || !data) {
    SetError(Error::Invalid);
    return nullptr;
  }
  const std::string full = wildcard_path;
  const std::string pattern = LastComponent(full);
  if (pattern.empty()) {
    SetError(Error::FileNotFound);
    return nullptr;
  }
  FindState* state = new (std::nothrow) FindState;
  if (!state) {
    SetError(Error::NoMemory);
    return nullptr;
  }
  try {
    auto add = [&](const std::string& name, const struct stat& st) {
      if (name.size() >= sizeof(FindData::name)) return;
      FindData item;
      std::memset(&item, 0, sizeof item);
      std::memcpy(item.name, name.c_str(), name.size() + 1);
      item.attributes = AttributesOf(st);
      state->items.push_back(item);
    };
    if (!HasWildcards(pattern)) {
      struct stat st;
      if (pattern != "." && pattern != ".." && (stat(wildcard_path, &st) == 0 || lstat(wildcard_path, &st) == 0)) {
        add(pattern, st);
      } else {
        SetErrno(ENOENT, wildcard_path);
      }
    } else {
      const std::string dir = DirectoryOf(full);
      const std::string prefix = full.substr(0, full.size() - pattern.size());
      DIR* d = opendir(dir.c_str());
      if (!d) {
        SetErrno(errno == ENOENT ? ENOTDIR : errno);
      } else {
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d)) {
          const std::string name = e->d_name;
          if (name == "." || name == ".." || name.size() >= sizeof(FindData::name)) continue;
          if (WildMatch(pattern.c_str(), name.c_str())) names.push_back(name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
          const std::string path = prefix + name;
          struct stat st;
          if (stat(path.c_str(), &st) == 0 || lstat(path.c_str(), &st) == 0) add(name, st);
        }
        if (names.empty()) SetError(Error::FileNotFound);
      }
    }
  } catch (const std::bad_alloc&) {
    delete state;
    SetError(Error::NoMemory);
    return nullptr;
  }
  if (state->items.empty()) {
    delete state;
    return nullptr;
  }
  *data = state->items[0];
  state->next = 1;
  detail::NoteHandleOpened();
  return state;
}

bool FindNext(FindHandle h, FindData* data) {
  if (!h || !data) {
    SetError(Error::Invalid);
    return false;
  }
  if (CheckFault(fault::kFind) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  if (h->next >= h->items.size()) {
    SetError(Error::FileNotFound);
    return false;
  }
  *data = h->items[h->next++];
  return true;
}

void FindClose(FindHandle h) {
  if (!h) return;
  detail::NoteHandleClosed();
  delete h;
}

// ---------------------------------------------------------------------------
// Temporary files

Handle CreateUnnamedAt(Dir d, NewFileAccess access) {
  if (CheckFault(fault::kOpen) != Injected::None) {
    SetError(Error::Other);
    return kInvalidHandle;
  }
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
  // file is linked in, another writer waits for it to be closed.
  if (!LockWriter(fd, NowMs())) {
    Unregister(fd);
    close(fd);
    SetError(Error::Invalid);
    return kInvalidHandle;
  }
  detail::NoteHandleOpened();
  return static_cast<Handle>(fd);
#else
  (void)access;
  SetError(Error::Invalid);
  return kInvalidHandle;
#endif
}

bool LinkUnnamedAt(Dir d, Handle h, const char* name) {
  if (CheckFault(fault::kRename) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  if (!NameOk(d, name) || h == kInvalidHandle) {
    SetError(Error::Invalid);
    return false;
  }
  // The file is named through /proc, which every user may do for a file of
  // their own; without /proc, AT_EMPTY_PATH, which needs a privilege.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", Fd(h));
  if (linkat(AT_FDCWD, self, d->fd, name, AT_SYMLINK_FOLLOW) == 0) return true;
  int err = errno;
#ifdef AT_EMPTY_PATH
  if (err == ENOENT && access(self, F_OK) != 0) {
    if (linkat(Fd(h), "", d->fd, name, AT_EMPTY_PATH) == 0) return true;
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
