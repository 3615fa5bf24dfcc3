// Internal: what the POSIX platform files share with each other (and with the
// platform's own tests). The rest of the library sees the platform layer
// through platform/platform.h only.
//
//   posix.cpp            paths, errors, and how a file is opened
//   posix_share.cpp      the share-mode table
//   posix_dos_time.cpp   local MS-DOS date and time
//   posix_aliases.cpp    8.3 aliases and the cache of them
//   posix_wildcards.cpp  wildcard matching of names
//   posix_files.cpp      handles and the facts of files named by path
//   posix_dirs.cpp       directories held open and the *At calls
//   posix_find.cpp       directory listing (FindFirst, FindNext)
//   posix_temporary.cpp  unnamed files, random bytes, what temporary names need
//   posix_lock.cpp       lock files, where the file system keeps no locks
//   posix_cpus.cpp       the CPUs this process may use
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error_state.h"
#include "platform/fault_hooks.h"
#include "platform/platform.h"

namespace kestrun::platform {

struct DirState {
  int fd = -1;
  std::string prefix;  // "" or ending in '/'
  LockFallback fallback = LockFallback::LockFile;
};

namespace posix {

using detail::SetError;
using detail::CheckFault;
using detail::Injected;
using detail::BeginTransfer;
using detail::FaultInjected;

// Paths and errors (posix.cpp).
bool PathOk(const char* path);
std::string DirectoryOf(const std::string& path);
std::string LastComponent(const std::string& path);
Error MapErrno(int err, const char* path);
void SetErrno(int err, const char* path = nullptr);
void SetNotWritable(mode_t mode);

// The share-mode table (posix_share.cpp).
bool FileIsOpen(const struct stat& st);
bool Register(int fd, const struct stat& st, OpenMode mode);
bool Unregister(int fd);
// The permission bits of a file this layer made and nobody else can name
// yet (an unnamed file), kept with its record so that setting attributes
// on it needs no look at the file; ForgetMode when anything else may have
// changed them. KnownMode is false when none is kept.
void KeepMode(int fd, mode_t mode);
bool KnownMode(int fd, mode_t* mode);
void ForgetMode(int fd);

// Opening (posix.cpp).
struct Place {
  int dirfd;              // AT_FDCWD for a path
  const char* name;       // the path, or the name inside dirfd
  const char* path;       // the path for telling FileNotFound from PathNotFound; null in a held directory
  LockFallback fallback;  // where the file system keeps no locks
};

int StatPlace(const Place& at, struct stat* st, bool follow);
bool ReadOnlyMode(mode_t mode);
mode_t ModeForAttributes(mode_t current, std::uint32_t attributes);
bool SameFile(const struct stat& a, const struct stat& b);
std::int64_t NowMs();
// What taking the writers' lock came to.
enum class Lock {
  Held,     // this descriptor holds it
  Failed,   // another writer held it until the deadline, or cancelled: error set
  NoLocks,  // the file system keeps no locks (any answer but "held")
};
Lock LockWriter(int fd, std::int64_t deadline_ms);
Handle OpenExisting(const Place& at, OpenMode mode, bool follow);
Handle OpenCreate(const Place& at);
Handle OpenExclusive(const Place& at, mode_t permissions);
bool DeletePlace(const Place& at);
int Fd(Handle h);

// MS-DOS date and time in local time (posix_dos_time.cpp). Times before 1980
// give 1980-01-01 00:00:00 and times after 2107 give 2107-12-31 23:59:58;
// FromDos is false for a stamp that names no real local time.
// With StampZone::Utc both read and give the stamp as UTC instead.
void ToDos(time_t t, std::uint16_t* date, std::uint16_t* time, StampZone zone = StampZone::Local);
bool FromDos(std::uint16_t date, std::uint16_t time, time_t* out, StampZone zone = StampZone::Local);

// The attributes and facts of a stat (posix_files.cpp).
std::uint32_t AttributesOf(const struct stat& st);
void FillInfo(const struct stat& st, FileInfo* info);

// 8.3 names (posix_aliases.cpp).
bool IsValidShortName(const std::string& name);

// The aliases of one directory: each entry whose name is not a valid 8.3
// name, with the alias it gets.
using AliasMap = std::unordered_map<std::string, std::string>;

// The aliases of a directory whose entries are *names, into *out; the names
// that get an alias are moved out of *names. Touches no file.
void ComputeAliases(std::vector<std::string>* names, AliasMap* out);
bool AliasInDirectory(const std::string& dir, const std::string& name, std::string* alias);

// Wildcards, by the Windows rules (posix_wildcards.cpp).
bool WildMatch(const char* pattern, const char* name);
bool HasWildcards(const std::string& s);

// Names inside a held directory (posix_dirs.cpp).
bool NameOk(Dir d, const char* name);

// Lock files (posix_lock.cpp). TakeLockFile takes the lock file of the place
// for the writer open as fd (mode: its permission bits), waiting for another
// writer's until deadline_ms; false with the error set (NoLock,
// LockedElsewhere, SharingViolation, Cancelled). ReleaseLockFile removes the
// lock file fd holds, if any; Close calls it after closing fd (it takes the
// record first: TakeLockFileRecord, then RemoveLockFile).
bool TakeLockFile(const Place& at, int fd, mode_t mode, std::int64_t deadline_ms);
struct LockFileRecord {
  int dirfd = -1;  // its directory, held for the removal; -1: none
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};
LockFileRecord TakeLockFileRecord(int fd);
void RemoveLockFile(LockFileRecord* record);
void ReleaseLockFile(int fd);

// The CPUs a process may use (posix_cpus.cpp): pure readings of the files
// that say so, for UsableCpus and its tests. A limit of 0 means none.
//
// The CPUs of a cgroup v2 cpu.max ("QUOTA PERIOD", or "max PERIOD" for
// none), rounded up; 0 for "max" and for anything that is not two positive
// numbers.
unsigned CpuLimitOfCpuMax(const std::string& cpu_max);
// The same for cgroup v1's cpu.cfs_quota_us (-1 for none) and
// cpu.cfs_period_us.
unsigned CpuLimitOfCfs(const std::string& quota_us, const std::string& period_us);
// A process's cgroups, from /proc/self/cgroup: the path of its v2 cgroup
// ("0::PATH") and of its v1 cgroup of the cpu controller ("N:cpu,...:PATH").
struct CgroupPaths {
  bool v2 = false;
  std::string v2_path;
  bool v1_cpu = false;
  std::string v1_cpu_path;
};
CgroupPaths ParseProcCgroup(const std::string& contents);
// Where a cgroup hierarchy is mounted, from /proc/self/mountinfo: the
// cgroup path seen at the mount point (root) and the mount point itself.
struct CgroupMount {
  bool found = false;
  std::string root;
  std::string point;
};
struct CgroupMounts {
  CgroupMount v2;      // the cgroup2 file system
  CgroupMount v1_cpu;  // the cgroup v1 hierarchy with the cpu controller
};
CgroupMounts ParseMountInfo(const std::string& contents);
// The directories whose limits bind a process in cgroup `path` of the
// hierarchy mounted as `mount`: its own and each one above it up to the
// mount point, its own first. Only the mount point when path does not lie
// under the mount's root (a cgroup namespace shows "/" already).
std::vector<std::string> CgroupDirs(const CgroupMount& mount, const std::string& path);
// The CPUs of an affinity mask of `affinity` CPUs held to a quota of
// `quota` (0: none): the smaller, and at least 1.
unsigned UsableCpusOf(unsigned affinity, unsigned quota);

}  // namespace posix

}  // namespace kestrun::platform
