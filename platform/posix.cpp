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
//  - Time stamps are local MS-DOS date and time; 8.3 aliases are made up from
//    the directory's contents; wildcards follow the Windows rules.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

namespace kestrun::platform {

namespace {

using detail::SetError;
using detail::CheckFault;
using detail::Injected;

constexpr std::int64_t kMaxPosition = 0x7FFFFFFF;

// ---------------------------------------------------------------------------
// Paths

// Paths the format works with are at most kMaxPath - 1 characters, as the
// Windows ANSI calls accept; longer ones are refused the same way here.
bool PathOk(const char* path) {
  if (!path || !*path || std::strlen(path) >= kMaxPath) {
    SetError(Error::Invalid);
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

void SetErrno(int err, const char* path = nullptr) { SetError(MapErrno(err, path)); }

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

bool ReadOnlyMode(mode_t mode) { return (mode & S_IWUSR) == 0; }

// Finishes an open: the object must be a regular file (directories, pipes and
// devices are refused), an existing read-only file refuses writing modes, and
// the share table must agree. A file this very open created is not checked
// for read-only (an odd umask could clear its owner write bit). Closes fd on
// failure.
Handle FinishOpen(int fd, OpenMode mode, bool truncate, bool created) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SetErrno(errno);
    close(fd);
    return kInvalidHandle;
  }
  if (!S_ISREG(st.st_mode) || (mode != OpenMode::Read && !created && ReadOnlyMode(st.st_mode))) {
    SetError(Error::AccessDenied);
    close(fd);
    return kInvalidHandle;
  }
  if (!Register(fd, st, mode)) {
    SetError(Error::SharingViolation);
    close(fd);
    return kInvalidHandle;
  }
  // Only now, with nobody else holding the file, may it be emptied.
  if (truncate && st.st_size != 0 && ftruncate(fd, 0) != 0) {
    SetErrno(errno);
    Unregister(fd);
    close(fd);
    return kInvalidHandle;
  }
  // Opened non-blocking so that a FIFO could not hang the open; files need
  // no such flag afterwards.
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  detail::NoteHandleOpened();
  return static_cast<Handle>(fd);
}

Handle OpenExisting(const char* path, OpenMode mode) {
  const int flags = (mode == OpenMode::Read ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  const int fd = open(path, flags);
  if (fd < 0) {
    SetErrno(errno, path);
    return kInvalidHandle;
  }
  return FinishOpen(fd, mode, false, false);
}

// Create mode: replaces what is at the path. A symbolic link there is removed
// and a new file made in its place, so that creating never writes through a
// link into a file elsewhere. The existing file is only truncated once the
// share table has agreed, so a file held open elsewhere is left whole.
Handle OpenCreate(const char* path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat ls;
    const bool existed = lstat(path, &ls) == 0;
    if (existed) {
      if (S_ISLNK(ls.st_mode)) {
        if (unlink(path) != 0 && errno != ENOENT) {
          SetErrno(errno, path);
          return kInvalidHandle;
        }
        continue;
      }
      if (!S_ISREG(ls.st_mode) || ReadOnlyMode(ls.st_mode)) {
        SetError(Error::AccessDenied);
        return kInvalidHandle;
      }
    } else if (errno != ENOENT) {
      SetErrno(errno, path);
      return kInvalidHandle;
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) {
      if (errno == ELOOP) continue;  // a link appeared since lstat; remove it again
      SetErrno(errno, path);
      return kInvalidHandle;
    }
    return FinishOpen(fd, OpenMode::Create, true, !existed);
  }
  SetError(Error::AccessDenied);
  return kInvalidHandle;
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

// The alias of `name` in directory `dir`. Aliases are handed out over the
// directory's entries in byte order of their names: every entry whose name is
// not a valid 8.3 name takes the smallest ~N that clashes (ignoring case) with
// no valid 8.3 name of the directory and no alias handed out before it. The
// result depends only on the directory's contents, and no two entries share a
// short name.
bool AliasInDirectory(const std::string& dir, const std::string& name, std::string* alias) {
  // Two short names can only clash when they share the extension and the
  // first character of the name part (every alias keeps at least one), so
  // only such entries take part; and of the entries that need an alias, only
  // those up to `name` in byte order come before it.
  std::string my_base, my_ext;
  AliasParts(name, &my_base, &my_ext);
  auto same_family = [&](const std::string& base, const std::string& ext) {
    return ext == my_ext && !base.empty() && base[0] == my_base[0];
  };
  DIR* d = opendir(dir.c_str());
  if (!d) {
    SetErrno(errno);
    return false;
  }
  std::vector<std::string> long_names;
  std::unordered_set<std::string> taken;
  while (struct dirent* e = readdir(d)) {
    const char* entry = e->d_name;
    if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
    const std::string entry_name = entry;
    if (IsValidShortName(entry_name)) {
      const std::string upper = UpperAscii(entry_name);
      const std::size_t dot = upper.find('.');
      if (same_family(upper.substr(0, dot), dot == std::string::npos ? std::string() : upper.substr(dot + 1)))
        taken.insert(upper);
    } else if (entry_name <= name) {
      long_names.push_back(entry_name);
    }
  }
  closedir(d);
  std::sort(long_names.begin(), long_names.end());
  // The next ~N worth trying for each base and extension: numbers below it
  // were taken when last looked at, and taken names never become free.
  std::unordered_map<std::string, unsigned> next;
  for (const std::string& entry : long_names) {
    std::string base, ext;
    AliasParts(entry, &base, &ext);
    if (!same_family(base, ext)) continue;
    unsigned& n = next[base + "." + ext];
    if (n == 0) n = 1;
    std::string candidate = MakeAlias(base, ext, n);
    while (taken.count(candidate)) candidate = MakeAlias(base, ext, ++n);
    ++n;
    if (entry == name) {
      *alias = candidate;
      return true;
    }
    taken.insert(candidate);
  }
  SetError(Error::FileNotFound);
  return false;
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
  if (mode == OpenMode::Create) return OpenCreate(path);
  return OpenExisting(path, mode);
}

Handle CreateExclusive(const char* path) {
  if (CheckFault(fault::kOpen) != Injected::None) {
    SetError(Error::Other);
    return kInvalidHandle;
  }
  if (!PathOk(path)) return kInvalidHandle;
  const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    SetErrno(errno, path);
    return kInvalidHandle;
  }
  return FinishOpen(fd, OpenMode::Create, false, true);
}

bool ReadFile(Handle h, void* buffer, std::uint32_t n, std::uint32_t* got) {
  if (got) *got = 0;
  if (!got || (!buffer && n != 0)) {
    SetError(Error::Invalid);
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
      if (errno == EINTR) continue;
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
      if (errno == EINTR) continue;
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
  info->attributes = AttributesOf(st);
  ToDos(st.st_mtime, &info->dos_date, &info->dos_time);
  info->size = static_cast<std::uint64_t>(st.st_size);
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
  if (fstat(Fd(from), &st) != 0 || fchmod(Fd(to), st.st_mode & 07777) != 0) {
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
  mode_t mode = st.st_mode & 07777;
  if (attributes & ATTR_READONLY) {
    mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  } else if (ReadOnlyMode(mode)) {
    mode |= S_IWUSR;
  }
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
  struct stat st;
  if (lstat(path, &st) != 0) {
    SetErrno(errno, path);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    SetError(Error::AccessDenied);
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    // Windows deletes neither a read-only file nor one that is open.
    if (ReadOnlyMode(st.st_mode)) {
      SetError(Error::AccessDenied);
      return false;
    }
    if (FileIsOpen(st)) {
      SetError(Error::SharingViolation);
      return false;
    }
  }
  if (unlink(path) != 0) {
    SetErrno(errno, path);
    return false;
  }
  return true;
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
    SetError(Error::AccessDenied);
    return false;
  }
  if (S_ISREG(src.st_mode) && FileIsOpen(src)) {
    SetError(Error::SharingViolation);
    return false;
  }
  struct stat dst;
  if (lstat(to, &dst) == 0) {
    if (S_ISDIR(dst.st_mode) || (S_ISREG(dst.st_mode) && ReadOnlyMode(dst.st_mode))) {
      SetError(Error::AccessDenied);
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
          if (name == "." || name == ".." || name.size() >= kMaxPath) continue;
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

}  // namespace kestrun::platform
