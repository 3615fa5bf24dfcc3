// The file services that every other subsystem uses, and nothing else.
//
// Two implementations sit behind this header: win32.cpp (kernel32 calls with
// the exact open modes the archive format was designed around) and posix.cpp
// (the same effects on Linux: share modes, 8.3 aliases, DOS time stamps,
// attribute bits, wildcard enumeration). Callers never include a system header
// for file access; they go through here, so that the fault-injection seam below
// sees every call.
//
// Thread contract: every function is safe to call from several threads at once
// on different handles. No function changes process-wide state (current
// directory, umask, locale). LastError() is per thread. The process-wide
// state is the POSIX table of files open through this layer, which stands in
// for what the Windows kernel keeps for the share modes (with the lock files
// its writers hold, where a file system keeps no locks), and the POSIX cache
// of the 8.3 aliases of the last few directories looked at (each kept only
// while the directory is unchanged), both behind a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// <windows.h> maps ReplaceFile to ReplaceFileA; a file that includes it before
// this header still calls this layer's own ReplaceFile. (Include <windows.h>
// first, as win32.cpp does, or the macro comes back.)
#if defined(_WIN32) && defined(ReplaceFile)
#undef ReplaceFile
#endif

namespace kestrun::platform {

// ---------------------------------------------------------------------------
// Handles and open modes

// An open file. kInvalidHandle is what a failed open returns.
using Handle = std::intptr_t;
constexpr Handle kInvalidHandle = -1;

// The three ways a file is ever opened.
//   Read:   read access; others may read too; the file must exist.
//   Update: read + write access; others may only read; the file must exist.
//   Create: read + write access; nobody else may open it while it is open;
//           any existing file is replaced (truncated). On POSIX an existing
//           symbolic link at the path is removed and replaced, never followed.
// Sharing is decided as Windows decides it: a second open of the same file
// (same device and inode on POSIX) succeeds only when its access is allowed by
// the sharing of every handle already open and their access by its sharing.
// With these three modes only Read + Read coexist:
//   - while a file is open in Update or Create mode, a second open for writing
//     fails with SharingViolation, and so does a Read open (a reader shares
//     reading only, so it cannot join a writer);
//   - while it is open in Read mode, Update and Create fail;
//   - a Create of a file that is open in any mode fails and leaves it whole.
// Only regular files open: a directory (or, on POSIX, a pipe or device) fails
// with AccessDenied. A read-only file (ATTR_READONLY) refuses Update and Create
// with AccessDenied, also for a POSIX superuser. Paths of kMaxPath characters
// or more fail with Invalid.
enum class OpenMode { Read, Update, Create };

enum class Origin { Begin, Current, End };

// Why the last call on this thread failed.
enum class Error {
  None,
  FileNotFound,      // the file does not exist (its directory does)
  PathNotFound,      // a directory on the way does not exist
  SharingViolation,  // the share modes above refused the open
  AccessDenied,      // permissions, read-only file, or a directory
  AlreadyExists,     // CreateExclusive found a file there
  DiskFull,          // no space left
  NoMemory,          // an allocation failed
  Invalid,           // bad argument (name too long, bad seek, ...)
  Cancelled,         // the caller's cancel flag was set (below)
  Other,
  NoLock,            // the file system keeps no locks, and no lock file could
                     // be made beside the file (see Writers across processes)
  LockedElsewhere,   // a lock file made on another machine holds the file
};

// Win32 attribute bits; the archive stores the low 16 bits of these.
// On POSIX the attributes of a path are made up from its mode: ATTR_DIRECTORY
// for a directory, ATTR_ARCHIVE for anything else, plus ATTR_READONLY when the
// owner's write bit is clear. Hidden and system bits are never reported there
// (a leading dot does not make a name hidden) and are not kept when set.
constexpr std::uint32_t ATTR_READONLY = 0x01;
constexpr std::uint32_t ATTR_HIDDEN = 0x02;
constexpr std::uint32_t ATTR_SYSTEM = 0x04;
constexpr std::uint32_t ATTR_DIRECTORY = 0x10;
constexpr std::uint32_t ATTR_ARCHIVE = 0x20;
constexpr std::uint32_t ATTR_NORMAL = 0x80;
constexpr std::uint32_t kInvalidAttributes = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// Cancellation
//
// A caller that may want a long call stopped (a signal handler, another
// thread) hands the library a flag. While a CancelScope holding that flag is
// alive on a thread, every ReadFile and WriteFile of that thread first looks
// at it, and once it is set fails with Cancelled before moving any byte; so
// does an open that is waiting for another writer. A call therefore stops at
// the next block it would move, and unwinds through the same paths as after
// a failed read or write: whatever the call made is removed, and the files it
// works on are left as a failure leaves them. The flag is only ever read.
using CancelFlag = std::atomic<bool>;

// Makes flag (null: none) the calling thread's cancel flag until the scope
// ends, when the one before it comes back.
class CancelScope {
 public:
  explicit CancelScope(const CancelFlag* flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const CancelFlag* previous_;
};

// Clean-up that must run to its end once a call is failing (cutting an
// archive back and writing its count) holds a CancelPause: while one is
// alive on the thread, its reads and writes no longer look at the flag.
class CancelPause {
 public:
  CancelPause();
  ~CancelPause();
  CancelPause(const CancelPause&) = delete;
  CancelPause& operator=(const CancelPause&) = delete;
};

// The calling thread's flag (null when none is set).
const CancelFlag* CurrentCancelFlag();

// Whether the calling thread's flag is set (and no CancelPause is alive).
bool CancelRequested();

// Longest path the library works with, NUL included. On Windows it is the
// 260 of the ANSI kernel32 calls (MAX_PATH), which take every path whole and
// which the DLL's callers size their buffers by. On POSIX it is the system's
// own PATH_MAX, 4096: every file of a call is named relative to a directory
// held open (below), so a deep directory costs nothing, and a path the system
// would take is never refused for its length.
#if defined(_WIN32)
constexpr std::size_t kMaxPath = 260;
#else
constexpr std::size_t kMaxPath = 4096;
#endif

// Longest name of one directory entry, NUL included: Windows' MAX_PATH, and
// NAME_MAX (255) and a NUL on POSIX.
#if defined(_WIN32)
constexpr std::size_t kMaxNameSize = 260;
#else
constexpr std::size_t kMaxNameSize = 256;
#endif

// Opens path in the given mode. kInvalidHandle on failure, with LastError() set.
Handle OpenFile(const char* path, OpenMode mode);

// Creates a new, empty file in Create mode's sharing, failing with AlreadyExists
// if anything (file, link, directory) is at the path. Used for temporary files
// that must never replace a file the call did not create.
Handle CreateExclusive(const char* path);

// Reads up to n bytes. Returns false on failure; *got = bytes read (0 at end).
bool ReadFile(Handle h, void* buffer, std::uint32_t n, std::uint32_t* got);

// Reads up to n bytes from offset, retrying partial reads until n bytes have
// come or the file ends, without looking at the file position: so threads
// that share one handle each read their own part. POSIX leaves the position
// alone (pread); Windows moves it, so a caller that mixes these reads with
// ReadFile on one handle seeks before each ReadFile. Returns false on failure
// (the fault seam counts it as a kRead); *got = bytes read (below n only at
// the end of the file).
bool ReadFileAt(Handle h, std::uint64_t offset, void* buffer, std::uint32_t n, std::uint32_t* got);

// Writes n bytes. Returns false on failure; *put = bytes written, which can be
// fewer than n (a full disk): callers treat a short write as a failure.
bool WriteFile(Handle h, const void* buffer, std::uint32_t n, std::uint32_t* put);

// Moves the file position. Returns the new position, or -1 on failure.
// Moving beyond the end is allowed; a later write fills the gap with zeros.
// Positions are limited to signed 32 bits (an archive stays below 2 GiB): a
// move to a position below 0 or above 0x7FFFFFFF fails with Invalid.
std::int64_t Seek(Handle h, std::int64_t distance, Origin origin);

// Cuts the file at its current position (it never grows the file).
bool Truncate(Handle h);

// Forces the file's data to stable storage (FlushFileBuffers / fsync).
bool Flush(Handle h);

// Forces the file's data, and only what is needed to read it back (its size),
// to stable storage: fdatasync on POSIX, which skips the time stamps Flush
// also writes; FlushFileBuffers on Windows, which has no lighter form. For a
// writer that makes its progress durable again and again while it works. The
// fault seam counts it as a kFlush.
bool FlushData(Handle h);

// Closes the handle. Every handle opened is closed exactly once. On POSIX a
// value that is not a handle open through this layer is refused (false,
// Invalid) and nothing is closed.
bool Close(Handle h);

// Owns an open handle and closes it when it goes out of scope, so that no
// way out of a function can forget to. Release gives the handle up; Close
// closes it at once and says whether that succeeded, for an output whose
// close can still fail.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(Handle h) : h_(h) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : h_(other.Release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      Close();
      h_ = other.Release();
    }
    return *this;
  }
  ~FileHandle() { Close(); }

  Handle get() const { return h_; }
  bool valid() const { return h_ != kInvalidHandle; }
  Handle Release() {
    const Handle h = h_;
    h_ = kInvalidHandle;
    return h;
  }
  bool Close() {
    if (h_ == kInvalidHandle) return true;
    return platform::Close(Release());
  }

 private:
  Handle h_ = kInvalidHandle;
};

// The reason for the last failure on this thread (successful calls leave it).
Error LastError();

// The system's own code for the last failure on this thread: on POSIX the
// errno of the system call that failed, or kNotPlainFile; 0 when the failure
// was this layer's own decision with no system reason behind it (a share
// mode, a wait that ran out, a cancel flag) and on Windows, whose codes are
// not kept. Set together with LastError(), so the two always describe the
// same failure; messages show it (strerror) as the system's reason.
int LastSystemError();

// LastSystemError() of an open refused because the object is not a regular
// file (a device such as /dev/null, a pipe, a socket): no errno says that.
constexpr int kNotPlainFile = -1;

// Sets the reason LastError() gives on this thread, for a caller that fails
// for a reason of this kind (a name it found taken); LastSystemError() is
// then 0.
void SetLastError(Error e);

// Both parts of the last failure, for a caller that keeps the reason of its
// first failure across the clean-up calls that follow it and then puts it
// back (SetLastReason), or hands it to another thread.
struct Reason {
  Error error = Error::None;
  int system_error = 0;
};
Reason LastReason();
void SetLastReason(const Reason& r);

// ---------------------------------------------------------------------------
// File facts

struct FileInfo {
  std::uint32_t attributes;  // ATTR_* bits
  std::uint16_t dos_date;    // last write, local time, MS-DOS date
  std::uint16_t dos_time;    // last write, local time, MS-DOS time
  std::uint64_t size;        // full size in bytes
  std::int64_t mtime;        // last write, whole seconds since 1970-01-01 UTC
};

// How a DOS stamp stands for a time: in the machine's local time (what the
// format has always stored), or in UTC, which makes an archive independent
// of the zone of the machine that writes or reads it.
enum class StampZone { Local, Utc };

// The stamp of a time (seconds since 1970, UTC) in the zone: times before
// 1980 give 1980-01-01 00:00:00 and times after 2107 2107-12-31 23:59:58, as
// GetFileInfo reports them; seconds are halved, rounding down.
void DosStampOf(std::int64_t seconds, StampZone zone, std::uint16_t* dos_date, std::uint16_t* dos_time);

// The time (seconds since 1970, UTC) a DOS stamp names in the zone; false
// for a stamp that names no real time (month 0 or 13, February 30, hour 24,
// a local time in a gap). Safe to call from several threads.
bool SecondsOfDosStamp(std::uint16_t dos_date, std::uint16_t dos_time, StampZone zone, std::int64_t* seconds);

// Facts of an open file.
bool GetFileInfo(Handle h, FileInfo* info);

// Sets the last-write time of an open file from a local MS-DOS date and time.
// Creation and access times are left alone. A stamp that names no real time
// (month 0 or 13, February 30, hour 24, ...) is refused with Invalid.
// GetFileInfo reports times before 1980 as 1980-01-01 00:00:00 and times after
// 2107 as 2107-12-31 23:59:58; seconds are halved, rounding down.
// With StampZone::Utc the stamp is read as a UTC time instead.
bool SetLastWriteDos(Handle h, std::uint16_t dos_date, std::uint16_t dos_time,
                     StampZone zone = StampZone::Local);

// Gives `to` the owner, group and permission bits of `from` (POSIX; nothing
// to do on Windows, where a replaced file's attributes come from the new
// file). The owner and group can only be given by a superuser and are kept
// as they are otherwise. Used right after a rewrite's temporary copy is
// created, before any data is written to it, so that the copy is never
// readable by more users than the archive, and a root rewriting a user's
// archive leaves it owned by that user. Callers ignore a failure, so the
// fault seam does not count it.
bool CopyPermissions(Handle from, Handle to);

// Size of an open file; false on failure.
bool GetFileSize(Handle h, std::uint64_t* size);

// The 8.3 alias of an existing path, written to out (out_size bytes, NUL
// included). Returns the length written without the NUL, or 0 on failure (no
// such file, or out too small). A last component that already is a valid 8.3
// name is kept as it is; any other gets a deterministic upper-case NAME~N.EXT
// alias that is unique in its directory. The directory part is kept as given
// (Windows may shorten directories too; callers use the last component only).
//
// The POSIX aliases: a valid 8.3 name is 1-8 characters, optionally a dot and
// 1-3 more, each a letter, a digit or one of ! # $ % & ' ( ) - @ ^ _ ` { } ~,
// in either case (kept as given, like Windows keeps "readme.txt"). Any other
// name gets BASE~N.EXT: BASE is the first 6 characters of the name before its
// last dot (leading dots ignored), EXT the first 3 after it, both upper-cased,
// with spaces and dots dropped and other characters a short name cannot hold,
// every non-ASCII byte among them, turned into '_' ("_" if BASE would be
// empty). BASE is shortened when N has two digits or more so that the name
// part keeps 8 characters. N is decided by the directory's contents alone:
// the entries needing an alias take numbers in byte order of their names,
// each the smallest N whose alias clashes, ignoring case, with no valid 8.3
// name in the directory and no alias given before it. Aliases can therefore
// change when entries are added or removed.
std::uint32_t GetShortPath(const char* path, char* out, std::uint32_t out_size);

// Attribute bits of a path, or kInvalidAttributes.
std::uint32_t GetAttributes(const char* path);

// Facts of what a path names, as GetAttributes finds it (on POSIX a symbolic
// link is followed), from one look-up and without opening the file: its
// attributes and its last write time, for callers that need both of many
// files.
bool GetInfo(const char* path, FileInfo* info);

// Removes a file (not a directory). A symbolic link is removed, not followed.
// As on Windows, a read-only file fails with AccessDenied and a file that is
// open fails with SharingViolation (on POSIX: open through this layer).
bool DeletePath(const char* path);

// ---------------------------------------------------------------------------
// Directories held open
//
// A call that works on several files of one directory (an extraction, a
// rewrite, a split or a join) opens that directory once, at its start, and
// names every file relative to it. On POSIX the Dir is a directory
// descriptor: once it is open, renaming the directory away or putting a
// symbolic link in its place cannot redirect one create, rename, stat or
// delete of the call. On Windows (the ANSI kernel32 calls have no
// handle-relative form) a Dir holds the directory open without delete
// sharing and joins names to its final path, read from that handle when it
// is opened: links, relative forms and short names on the way are resolved
// then, once. RenameAt and ReplaceHeldAt there first check that the file to
// be put in place lies in the directory held, and fail with PathNotFound when
// it does not. A directory whose final path leaves no room for a name within
// kMaxPath fails with Invalid.
//
// Names given to the *At functions are single components: no separator
// (a name holding one fails with Invalid), not "." or "..".

struct DirState;  // opaque
using Dir = DirState*;

// Opens the directory at path ("" or null: the current directory). Symbolic
// links on the way are followed now, once. nullptr on failure (PathNotFound
// when it does not exist or is not a directory). Every Dir returned is given
// to CloseDir once; the fault seam counts it as an open handle (kOpen).
Dir OpenDir(const char* path);

// Opens the directory that holds path's last component and copies that
// component into name (name_size bytes, NUL included). With follow_link, a
// symbolic link at the last component is resolved first (links to links
// too, at most 40), so that the Dir and name are those of the file the link
// points to: a rewrite then replaces the file in its own directory and the
// link stays a link. A path ending in a separator, or one whose last
// component does not fit in name, fails with Invalid.
Dir OpenParentDir(const char* path, bool follow_link, char* name, std::size_t name_size);

// Closes a Dir (null is ignored).
void CloseDir(Dir d);

// Owns one Dir and gives it to CloseDir when it goes, as FileHandle owns a
// Handle: a call that looks several directories up cannot then forget one on
// an early return. Null (nothing held) is a valid state.
class DirHandle {
 public:
  DirHandle() = default;
  explicit DirHandle(Dir d) : d_(d) {}
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  DirHandle(DirHandle&& other) noexcept : d_(other.Release()) {}
  DirHandle& operator=(DirHandle&& other) noexcept {
    if (this != &other) {
      Close();
      d_ = other.Release();
    }
    return *this;
  }
  ~DirHandle() { Close(); }

  Dir get() const { return d_; }
  bool valid() const { return d_ != nullptr; }
  Dir Release() {
    const Dir d = d_;
    d_ = nullptr;
    return d;
  }
  void Close() { CloseDir(Release()); }

 private:
  Dir d_ = nullptr;
};

// The directory's path as a prefix for messages and for joining a name to
// it: on POSIX the path it was opened by, "" for the current directory, else
// ending in a separator; on Windows the directory's final path, ending in a
// separator (what every name of the Dir is joined to).
const char* DirPrefix(Dir d);

// OpenFile relative to d. Update and Create never follow a symbolic link at
// name (they fail with AccessDenied there); Read follows it.
Handle OpenFileAt(Dir d, const char* name, OpenMode mode);

// Who may read a file that CreateExclusiveAt makes.
enum class NewFileAccess {
  Default,  // as any new file of this user (0666 less the umask on POSIX)
  Private,  // the owner alone (0600), until CopyPermissions widens it
};

// CreateExclusive relative to d: a new, empty file in Create mode's sharing;
// AlreadyExists if anything (file, link, directory) is at name.
Handle CreateExclusiveAt(Dir d, const char* name, NewFileAccess access);

// Whether RenameAt may replace what is at its destination.
enum class Placement {
  Replace,    // whatever is at `to` (a file, or a symbolic link itself, never
              // the file it points to) is replaced in the same atomic step
  NoReplace,  // fails with AlreadyExists when anything is at `to`, decided
              // atomically (renameat2 RENAME_NOREPLACE, or a hard link and an
              // unlink where the file system lacks it; MoveFileEx without
              // MOVEFILE_REPLACE_EXISTING on Windows)
  ReplaceWritable,  // as Replace, but a read-only file at `to` (ATTR_READONLY)
                    // is kept, attributes and all, and the rename fails with
                    // AccessDenied: what Create mode does with such a file
};

// When RenameAt makes its rename durable.
enum class Durability {
  Now,       // before it returns: the directory is synced after the rename
  Deferred,  // later: the caller calls SyncDir(d) once after a batch of
             // renames (an extraction of many files syncs its directory once
             // instead of once per file)
};

// Renames `from` to `to`, both in d, and makes the rename durable as
// `durability` says (a failed sync after the rename is not reported). An
// open source or destination fails with SharingViolation, a directory at
// either name with AccessDenied. With Replace a read-only destination is
// replaced too (on Windows its attributes are reset for the rename and put
// back if it fails); ReplaceWritable refuses it. On failure neither name
// changes.
//
// A deferred rename that replaces a file is only safe when the new file's
// data is already on stable storage (Flush before the rename): a crash
// before SyncDir then leaves either the old file or the complete new one at
// `to`, never an empty one.
bool RenameAt(Dir d, const char* from, const char* to, Placement placement,
              Durability durability = Durability::Now);

// Makes every rename, create and delete done in d so far durable: an fsync
// of the directory on POSIX. On Windows nothing is left to do (each rename
// is written through as it happens) and it returns true. false when the
// sync failed, with LastError() set; the renames themselves have happened
// either way, so callers that have reported them as done ignore it. The
// fault seam does not count it.
bool SyncDir(Dir d);

// The last step of a rewrite: puts `from` in place of `to`, both in d, where
// `to` is the file that `held` has open (in Update mode, and so locked
// against other writers). held is closed by this call in every case. On
// POSIX the rename happens while the lock is still held, so a writer that
// waits for the archive wakes to find a new file at its path and opens that
// one (OpenFile and OpenFileAt check this). On Windows the file must be
// closed before it can be replaced, which leaves a short window in which
// another process may open the old file. Fails with Invalid, changing
// nothing, when `to` no longer names held's file.
bool ReplaceHeldAt(Dir d, const char* from, const char* to, Handle held);

// DeletePath relative to d.
bool DeleteAt(Dir d, const char* name);

// True when anything (file, link, directory) is at name in d; links are not
// followed.
bool ExistsAt(Dir d, const char* name);

// Facts of what is at name in d, without following a symbolic link there
// (a link's own time is its time). false with FileNotFound when nothing is.
bool GetInfoAt(Dir d, const char* name, FileInfo* info);

// Sets attribute bits of an open file, with SetAttributes' rules (on POSIX
// only read-only has an effect: it clears every write bit). Used to give an
// extracted file its attributes before it is put in place, so that nothing
// is ever changed by name afterwards. On Windows the attributes of an open
// handle are set with SetFileInformationByHandle.
bool SetAttributesOpen(Handle h, std::uint32_t attributes);

// ---------------------------------------------------------------------------
// Writers across processes
//
// Every open in Update or Create mode takes a lock that other processes
// honour too (an open file description lock on POSIX; on Windows the share
// modes already reach across processes). An open that finds the file locked
// by another writer waits for it, up to kWriterWaitMs, and then fails with
// SharingViolation. Once it has the lock it checks that the path (or name)
// still names the file it locked; when a rewrite has put a new file there
// meanwhile, it opens and locks that one instead. Create mode empties an
// existing file only once it holds the lock. Read opens take no lock: a
// reader sees an archive as its last writer left it, or a rewritten one.
//
// Where the file system keeps no locks (the lock call fails with ENOLCK, as
// NFS without its lock daemon answers, EOPNOTSUPP or ENOSYS: any answer but
// "held by another"), an Update or Create open of a name takes a lock file
// instead, and never goes on unlocked unless told to (LockFallback::None):
//   - Its name is "." NAME ".lock" beside the file, in the directory the open
//     names it in (the Dir of the *At calls), or "." and 16 hex digits of a
//     hash of NAME and ".lock" when that would pass NAME_MAX. It guards the
//     name, not the file: a rewrite that puts a new file at the name keeps
//     it, and a hard link under another name has a lock file of its own.
//   - It is written whole under a temporary name (O_EXCL, never more
//     readable than the file it guards) and linked to its name, which fails
//     when one is there; where the file system has no hard links it is
//     created at its name with O_EXCL. It holds three lines of text:
//     "host NAME", "pid N" and "pidns X", X naming the process id namespace
//     ("" for the first one).
//   - It is removed when the handle is closed, on every path (only while it
//     is still the one this open made). A run that is killed leaves it: a
//     later writer takes it over when it was made on this machine, in this
//     process id namespace, by a process id that no longer exists (it is
//     first renamed away and checked to be the file judged, so that two
//     writers taking over at once cannot both win). Any other lock file is
//     waited for like a lock, up to kWriterWaitMs: then the open fails with
//     LockedElsewhere for one made on another machine (ReadLockFile tells
//     whose and how old it is: a user who knows that run is gone removes
//     it), or SharingViolation.
//   - When the lock file cannot be made at all (a read-only directory, no
//     room), the open fails with NoLock, the system's reason kept.
// Files made new under a name nobody has yet (CreateExclusive*,
// CreateTemporaryAt, CreateUnnamedAt) take the lock where there is one and
// need no lock file: no other writer opens them before they are complete.
// On Windows the share modes do all of this and nothing here applies.
constexpr unsigned kWriterWaitMs = 10000;

// What an Update or Create open in a directory does where the file system
// keeps no locks. Set on a Dir (SetLockFallback) before opening in it; a
// Dir starts with LockFile, and opens by path always use LockFile.
enum class LockFallback {
  LockFile,  // a lock file beside the file, or the open fails (NoLock)
  None,      // goes on without any lock, as a user who knows no other
             // writer uses the file may ask
};
void SetLockFallback(Dir d, LockFallback fallback);

// Whose lock file guards `name` in d, for a message: its host name, its
// process id and how many seconds ago it was last written. false when there
// is none or it cannot be read (always on Windows).
struct LockFileFacts {
  char host[256];
  unsigned long pid;
  std::int64_t age_seconds;
};
bool ReadLockFile(Dir d, const char* name, LockFileFacts* facts);

// ---------------------------------------------------------------------------
// Names

// The one rule for a name that may be created in a directory, on every
// platform and by every operation (extraction, split, join, adding): one
// plain file name that Windows and POSIX both take as it is. Refused: an
// empty name, "." and "..", a name holding '\', '/' or ':', a control
// character (below 0x20, or 0x7F), one ending in a dot or a space, and the
// names that Windows reserves for devices: CON, PRN, AUX, NUL, COM0-COM9,
// LPT0-LPT9, CONIN$, CONOUT$, and COM and LPT followed by a superscript one,
// two or three (the bytes 0xB9, 0xB2, 0xB3 of the ANSI code page, or their
// UTF-8 forms), in any case, alone or followed by an extension, dots or
// spaces ("nul.txt", "Com1 .log", "LPT0.").
bool IsSafeFileName(const char* name);

// The stricter rule for a name that is to go into an archive other systems
// will read: IsSafeFileName, and none of the characters Windows refuses in a
// file name but POSIX takes, '<', '>', '"', '|', '?' and '*'. Extraction
// keeps to IsSafeFileName, so an entry named "a?b" still comes out on POSIX;
// this rule is for writers that want every reader to be able to make every
// file they store.
bool IsPortableFileName(const char* name);

// ---------------------------------------------------------------------------
// Temporary files
//
// Every temporary file the library makes has a name of one form, which says
// who made it:
//   "~kestrun." MAKER "." PID "." RANDOM ".tmp"
// MAKER names this machine (its host name when that is made of letters,
// digits and '-' and at most 32 long, else "h" and 16 hex digits of a hash of
// it; on POSIX followed by "_" and the process id namespace when that is not
// the first one), PID is the making process's id in decimal, and RANDOM six
// random digits and upper-case letters. A run that crashes or is killed
// leaves at most such names behind, and a later run in the same directory
// can tell, by the name alone, whether the maker is gone.
//
// The name of the form, for a maker of this machine and process, into out
// (room + 1 bytes at least; kMaxPath bytes always do), when it is at most `room` characters long; otherwise, so
// that a path that fits always has a temporary that fits, "~" and random
// characters filling the room (a name no later run judges). false when the
// random source fails or room is 0.
bool TemporaryName(std::size_t room, char* out);

// Creates a new temporary file in d, exclusively, under a fresh
// TemporaryName of at most `room` characters that is not `avoid` (may be
// null), compared ignoring case; a file already at a name is never touched,
// and another name is tried. The chosen name goes to out (room + 1 bytes at
// least, as for TemporaryName).
// kInvalidHandle with LastError() set on failure.
Handle CreateTemporaryAt(Dir d, std::size_t room, const char* avoid, NewFileAccess access, char* out);

// Creates a new file in d that has no name at all (O_TMPFILE), so that a
// crash leaves nothing of it; LinkUnnamedAt gives it its name once it is
// complete. kInvalidHandle with LastError() Invalid where the system or the
// file system cannot (then use CreateTemporaryAt); on Windows always.
Handle CreateUnnamedAt(Dir d, NewFileAccess access);

// Gives a file made by CreateUnnamedAt the name `name` in d, only if nothing
// is there: AlreadyExists otherwise, and the file stays unnamed (the caller
// may link it under a TemporaryName and rename that over the name).
bool LinkUnnamedAt(Dir d, Handle h, const char* name);

// Gives a file made by CreateUnnamedAt a fresh TemporaryName of at most
// `room` characters in d, as CreateTemporaryAt chooses one, into out (room +
// 1 bytes at least): the step before renaming it over a file that is there. false with
// LastError() set (out "").
bool LinkUnnamedAsTemporaryAt(Dir d, Handle h, std::size_t room, char* out);

// Removes a temporary file at name in d that the caller made. A read-only
// one (given its final attributes before it was placed) is refused by a
// delete, as Windows refuses it: it is first replaced by a new empty
// temporary, which can be removed. Only what is at the name is touched.
bool RemoveTemporaryAt(Dir d, const char* name);

// Removes from d the temporaries of the form above whose maker is provably
// gone: made on this machine (and process namespace) by a process id that no
// longer exists. Never one of this process, never one whose maker might still
// run, never a file of another form, never a directory or a link's target.
// Best effort and silent: a temporary that cannot be removed stays. Returns
// how many were removed. When each is given it is called with every other
// name the directory held (also the temporaries that stay), from the one
// reading of it the removal makes anyway, so a caller can learn what is
// there without reading the directory again; -1 then when the directory
// could not be read (each was not called, or not for every name).
int RemoveStaleTemporaries(Dir d, void (*each)(void* context, const char* name) = nullptr,
                           void* context = nullptr);

// Fills out with n bytes from the system's random source (getrandom,
// rand_s). Used for temporary names once every name of a sequence is taken.
bool RandomBytes(void* out, std::size_t n);

// Fills out[0..n) with characters drawn from the random source: the digits
// and the upper-case letters, which every file system keeps apart whatever it
// does with case. n is at most 16. false when the source fails.
bool RandomNameCharacters(char* out, std::size_t n);

// ---------------------------------------------------------------------------
// Directory enumeration over a wildcard in the last path component

struct FindData {
  char name[kMaxNameSize];   // the entry's name, no directory
  std::uint32_t attributes;  // ATTR_* bits
};

struct FindState;  // opaque
using FindHandle = FindState*;

// Starts an enumeration of the entries whose names match the last component
// of wildcard_path (`*` and `?` as in Windows; a component without wildcards
// names one file). Directories are reported with ATTR_DIRECTORY. "." and ".." are never
// reported. Returns nullptr when nothing matches (FileNotFound, or
// PathNotFound when the directory does not exist). Every handle returned is
// given to FindClose once (the fault seam counts it as an open handle).
//
// The POSIX matching follows the Windows rules and ignores ASCII case:
// '*' matches any run of characters, but one followed by a dot stops at the
// name's last dot ("*.txt": extension txt; "*.": no extension; "*.*":
// everything); '?' matches one character, or none at the end of the name or
// before a dot; a dot followed only by wildcards also matches a name without
// that dot ("readme.*" finds "readme"). A component without wildcards is
// looked up as the file system does (case-sensitively on most POSIX file
// systems). Entries come sorted by name in byte order; names that do not fit
// FindData::name are skipped (none on POSIX, where NAME_MAX is 255). Unlike Windows, 8.3 aliases are not matched.
FindHandle FindFirst(const char* wildcard_path, FindData* data);
bool FindNext(FindHandle h, FindData* data);
void FindClose(FindHandle h);

// ---------------------------------------------------------------------------
// Memory: the library's few allocations go through here so that tests can fail
// each one in turn.

void* Allocate(std::size_t size);
void Free(void* p);

// A buffer for block copies. Whole pages move fastest through the kernel, so
// a copy wants a page-aligned buffer of its own, `size` bytes rounded up to
// whole pages. When size is at most fallback_size, or the allocation fails,
// the copy goes through the caller's `fallback` buffer instead: the bytes
// copied are the same either way, so a failed allocation never fails a copy.
class CopyBuffer {
 public:
  CopyBuffer(std::size_t size, std::uint8_t* fallback, std::uint32_t fallback_size);
  ~CopyBuffer();
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  std::uint8_t* data() const { return data_; }
  std::uint32_t size() const { return size_; }

 private:
  void* own_ = nullptr;
  std::uint8_t* data_;
  std::uint32_t size_;
};

// ---------------------------------------------------------------------------
// Processors

// The number of CPUs this process may run on, which every default thread
// count is taken from: on Linux the CPUs of its affinity mask
// (sched_getaffinity, so taskset and cpusets count), further held to the CPU
// quota of its cgroup and the cgroups above it (cgroup v2 cpu.max, v1
// cpu.cfs_quota_us over cpu.cfs_period_us, rounded up), as nproc and the Go
// runtime count them; on Windows the processors of its affinity mask. More
// threads than this would only take turns on the same CPUs. At least 1.
// Worked out on the first call, from the affinity of the thread making it,
// and the same for the life of the process; safe from several threads.
unsigned UsableCpus();

// ---------------------------------------------------------------------------
// String helpers with the runtime-library effects the format relies on.

// True on Windows, where `\` and `/` separate path components and a leading
// letter and colon is a drive; false on POSIX, where only `/` does.
#if defined(_WIN32)
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

// A path separator on this platform.
bool IsSeparator(char c);

// Splits path like the C runtime's _splitpath: drive (a letter and a colon at
// the start, Windows only), directory (up to and including the last
// separator), name (the rest up to its last dot) and extension (from that dot,
// the dot included). Each part is cut to 255 characters and NUL-terminated in
// a buffer of at least 256 bytes; any output may be null. On Windows a
// double-byte character of the ANSI code page is stepped over whole, so its
// second byte is never taken for a separator or a dot.
void SplitPath(const char* path, char* drive, char* dir, char* name, char* ext);

// ASCII a-z to A-Z in place.
void StrUpr(char* s);

// Compares ignoring ASCII case: <0, 0, >0.
int StrICmp(const char* a, const char* b);

// ---------------------------------------------------------------------------
// Path-based services the tests use to set up and check files. The library
// itself works through directory handles; these are compiled only into the
// build the tests link (KESTRUN_FAULT_INJECTION), never into the shipped one.
#if KESTRUN_FAULT_INJECTION

// Sets attribute bits (read-only, hidden, system, archive) of a path; other
// bits are ignored, and none at all means a normal file. On POSIX only
// read-only has an effect: setting it clears every write bit, clearing it
// gives the owner write access back (group and others stay as they are).
// A symbolic link is not followed: the file it points to keeps its mode.
bool SetAttributes(const char* path, std::uint32_t attributes);

// Replaces `to` with `from` in one atomic step and makes the rename durable
// (MoveFileExA with REPLACE_EXISTING | WRITE_THROUGH; rename + fsync of the
// directory). On failure neither file is changed. As on Windows, an open
// source or destination fails with SharingViolation and a read-only
// destination with AccessDenied. On POSIX, once the rename has happened the
// call reports success even if syncing the directory failed.
bool ReplaceFile(const char* from, const char* to);

// True when a file, link or directory exists at path (links are not followed).
bool PathExists(const char* path);

// True when name in d is the file open as h (same device and inode; on
// Windows the same volume serial and file index). Links are not followed.
bool IsSameFileAt(Dir d, const char* name, Handle h);

#endif  // KESTRUN_FAULT_INJECTION

}  // namespace kestrun::platform
