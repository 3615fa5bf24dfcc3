// The platform layer on Windows: kernel32 calls with ANSI paths, synchronous,
// with no security attributes and no template file. The three open modes are
// exactly the ones the archive format was designed around; the kernel applies
// their sharing rules itself.
//
// One thing the kernel does not give for free is added here: a directory held
// open (Dir) keeps a handle that stops the directory being renamed or removed
// while a call works in it. Writers of other processes are kept off by the
// share modes alone, which refuse a second writer at once (the POSIX layer's
// writers wait for each other instead; the DLL's callers have always had the
// refusal).
//
// kernel32 calls of Windows Vista and later are used (SetFileInformationByHandle,
// GetFileInformationByHandleEx, rand_s through msvcrt); <windows.h> of
// mingw-w64 declares them for its default _WIN32_WINNT.

// rand_s is declared by <stdlib.h> only when asked for, and <windows.h> may
// include it first.
#define _CRT_RAND_S
#include <stdlib.h>

#include <windows.h>
// <windows.h> maps ReplaceFile to ReplaceFileA; this layer's own ReplaceFile
// must keep its name.
#undef ReplaceFile

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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
using detail::BeginTransfer;
using detail::FaultInjected;

constexpr std::int64_t kMaxPosition = 0x7FFFFFFF;

Error MapError(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return Error::None;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_NO_MORE_FILES:
      return Error::FileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
      return Error::PathNotFound;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Error::SharingViolation;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
      return Error::AccessDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Error::AlreadyExists;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Error::DiskFull;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return Error::NoMemory;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_HANDLE:
      return Error::Invalid;
    default:
      return Error::Other;
  }
}

void SetFromLastError() { SetError(MapError(GetLastError())); }

HANDLE ToHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle FromHandle(HANDLE h) { return reinterpret_cast<Handle>(h); }

// The ANSI calls take at most MAX_PATH - 1 characters; refusing longer paths
// here gives the same error on both platforms.
bool PathOk(const char* path) {
  if (!path || !*path || std::strlen(path) >= kMaxPath) {
    SetError(Error::Invalid);
    return false;
  }
  return true;
}

// Attribute bits an extracted file may be given. The others (directory,
// compressed, encrypted, temporary, offline, ...) are not a plain file's to
// take from an archive.
constexpr DWORD kSettableAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void CopyFound(const WIN32_FIND_DATAA& found, FindData* data) {
  std::memset(data, 0, sizeof *data);
  std::memcpy(data->name, found.cFileName, sizeof data->name);
  data->name[sizeof data->name - 1] = '\0';
  data->attributes = found.dwFileAttributes;
}

// Attribute bits a failed replacement puts back on the file it left in place:
// the settable ones and those SetFileAttributesA also takes.
constexpr DWORD kRestorableAttributes =
    kSettableAttributes | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY;

DWORD AttributesToSet(DWORD attributes, DWORD allowed) {
  const DWORD a = attributes & allowed;
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

// 100-nanosecond ticks from 1601-01-01 (a FILETIME) to 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;

std::int64_t UnixSecondsOf(const FILETIME& t) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  const std::int64_t since = ticks - kUnixEpochTicks;
  return since >= 0 ? since / 10000000 : -((-since + 9999999) / 10000000);
}

FILETIME FileTimeOfUnixSeconds(std::int64_t seconds) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(seconds * 10000000 + kUnixEpochTicks);
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return t;
}

void FillInfo(DWORD attributes, const FILETIME& last_write, DWORD size_high, DWORD size_low, FileInfo* info) {
  info->attributes = attributes;
  info->size = (static_cast<std::uint64_t>(size_high) << 32) | size_low;
  info->mtime = UnixSecondsOf(last_write);
  FILETIME local;
  WORD date = 0, time = 0;
  if (FileTimeToLocalFileTime(&last_write, &local) && FileTimeToDosDateTime(&local, &date, &time)) {
    info->dos_date = date;
    info->dos_time = time;
    return;
  }
  // Outside 1980..2107 there is no DOS stamp: take the nearest one.
  SYSTEMTIME st;
  const bool late = FileTimeToSystemTime(&local, &st) && st.wYear > 2107;
  info->dos_date = late ? detail::kDosDateMax : detail::kDosDateMin;
  info->dos_time = late ? detail::kDosTimeMax : detail::kDosTimeMin;
}

// ---------------------------------------------------------------------------
// File identity

// What names one file: its volume's serial number and its index there.
struct FileId {
  DWORD volume;
  DWORD index_high;
  DWORD index_low;
};

bool SameId(const FileId& a, const FileId& b) {
  return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
}

bool IdOfHandle(HANDLE h, FileId* id) {
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(h, &fi)) return false;
  id->volume = fi.dwVolumeSerialNumber;
  id->index_high = fi.nFileIndexHigh;
  id->index_low = fi.nFileIndexLow;
  return true;
}

// The identity of what is at path itself. A handle without access to the
// data is never refused by other handles' share modes; it opens a symbolic
// link, not its target, and a directory as well as a file.
bool IdOfPath(const char* path, FileId* id) {
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = IdOfHandle(h, id);
  CloseHandle(h);
  return ok;
}

Handle Opened(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) {
    SetFromLastError();
    return kInvalidHandle;
  }
  detail::NoteHandleOpened();
  return FromHandle(h);
}

// ---------------------------------------------------------------------------
// Opening
//
// The share modes already lock a file against other writers in every process:
// a second writer is refused at once with a sharing violation, as the DLL's
// callers have always seen it.

HANDLE CreateForMode(const char* path, OpenMode mode, DWORD flags, DWORD create_disposition) {
  switch (mode) {
    case OpenMode::Read:
      return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
    case OpenMode::Update:
      return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags,
                         nullptr);
    case OpenMode::Create:
      return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, create_disposition,
                         FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  }
  ::SetLastError(ERROR_INVALID_PARAMETER);
  return INVALID_HANDLE_VALUE;
}

// ---------------------------------------------------------------------------
// Names relative to a Dir

// On a double-byte ANSI code page the second byte of a character may look
// like a separator; the kernel sees one character there, and so does this
// layer (as SplitPath does).
bool IsLeadByte(char c) { return IsDBCSLeadByte(static_cast<BYTE>(c)) != 0; }

bool IsSlash(char c) { return c == '\\' || c == '/'; }

// One plain component: not empty, not "." or "..", and no separator or colon
// (a colon would name a drive or an alternate data stream).
bool IsComponent(const char* name, std::size_t n) {
  if (n == 0 || (n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.')) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (IsLeadByte(name[i]) && i + 1 < n) {
      ++i;
      continue;
    }
    if (IsSlash(name[i]) || name[i] == ':') return false;
  }
  return true;
}

}  // namespace

// A directory held open. Windows has no ANSI calls relative to a directory
// handle, so each call joins the name to a path; the path is not the one the
// caller gave but the directory's final path, read from the handle once it is
// open (GetFinalPathNameByHandle): the links, junctions, relative and
// drive-relative forms and short names of the given path are resolved then,
// once, so that pointing one of them elsewhere during the call changes
// nothing. The handle is held for what it stops: while it is open (without
// delete sharing, as the kernel holds each process's current directory) the
// directory cannot be renamed, moved or removed, and on NTFS neither can a
// directory above it (renaming one is refused while anything below it is
// open), so the final path keeps naming it. Where that does not hold (a file system that
// does not keep the share modes of directories; wine, whose Unix neighbours
// rename what they like), a file made in the directory is checked before it is
// put in place: its own directory's final path must still be the Dir's
// (InDir), or the placement fails and the caller removes it.
struct DirState {
  HANDLE h;
  char prefix[kMaxPath];  // the final path and a separator: "C:\dir\", "C:\", "\\server\share\dir\"
};

namespace {

// Joins d's prefix and name into out; Invalid for a bad name or a path of
// kMaxPath characters or more.
bool JoinName(Dir d, const char* name, char (&out)[kMaxPath]) {
  if (!d || !name) {
    SetError(Error::Invalid);
    return false;
  }
  const std::size_t nl = std::strlen(name);
  const std::size_t pl = std::strlen(d->prefix);
  if (!IsComponent(name, nl) || pl + nl >= kMaxPath) {
    SetError(Error::Invalid);
    return false;
  }
  std::memcpy(out, d->prefix, pl);
  std::memcpy(out + pl, name, nl + 1);
  return true;
}

// Whether the first n characters of path end in a separator or a drive's
// colon, found with double-byte characters stepped over whole.
bool EndsOpen(const char* path, std::size_t n) {
  bool ends_open = n == 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (IsLeadByte(path[i]) && i + 1 < n) {
      ++i;
      ends_open = false;
      continue;
    }
    ends_open = IsSlash(path[i]) || path[i] == ':';
  }
  return ends_open;
}

// The final path of what h has open (links, junctions and short names
// resolved, as the kernel found it), into out without the "\\?\" the kernel
// puts before it: "\\?\C:\dir" gives "C:\dir", "\\?\UNC\server\share\dir"
// gives "\\server\share\dir". false with LastError() set when the system
// cannot name it so (a volume without a drive letter has no such path).
bool FinalPath(HANDLE h, std::string* out) {
  std::vector<char> buffer(kMaxPath + 8);
  DWORD n = 0;
  // A buffer too small is answered with the size it needs (wine leaves out
  // the NUL): one more try with that size is enough, a third for a path that
  // grew meanwhile.
  for (int tries = 0;; ++tries) {
    n = GetFinalPathNameByHandleA(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      SetFromLastError();
      return false;
    }
    if (n < buffer.size()) break;
    if (tries == 2) {
      SetError(Error::Invalid);
      return false;
    }
    buffer.resize(static_cast<std::size_t>(n) + 2);
  }
  const char* path = buffer.data();
  if (std::strncmp(path, "\\\\?\\UNC\\", 8) == 0) {
    out->assign("\\\\");
    out->append(path + 8, n - 8);
  } else if (std::strncmp(path, "\\\\?\\", 4) == 0) {
    out->assign(path + 4, n - 4);
  } else {
    out->assign(path, n);
  }
  return true;
}

// The final path of the directory h has open, as a prefix: ending in a
// separator.
bool FinalDirPrefix(HANDLE h, std::string* out) {
  if (!FinalPath(h, out)) return false;
  if (!EndsOpen(out->c_str(), out->size())) out->push_back('\\');
  return true;
}

// The Dir for the first n characters of path. Not counted by the fault seam.
//
// Every file of the Dir is named under the final path, which is at most
// kMaxPath - 1 characters with a name joined to it, as every path the ANSI
// calls take: a directory whose final path leaves no room for a name (a short
// or linked path to a deep directory) fails with Invalid, as a path too long
// does, rather than be worked in through the path as given, which would not
// hold it. So does one on a volume without a drive letter, whose final path
// the system gives in no form those calls take (PathNotFound).
Dir MakeDir(const char* path, std::size_t n) {
  // Room for the separator, and for the "." the directory is opened through.
  if (n + 2 >= kMaxPath) {
    SetError(Error::Invalid);
    return nullptr;
  }
  // "." names the directory itself for every prefix: "" (the current
  // directory), "D:" (drive D's), "C:\", "dir\".
  char self[kMaxPath];
  std::memcpy(self, path, n);
  std::size_t sl = n;
  if (!EndsOpen(path, n)) self[sl++] = '\\';
  self[sl++] = '.';
  self[sl] = '\0';
  HANDLE h = CreateFileA(self, FILE_TRAVERSE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE &&
      (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION)) {
    // No traverse right, or someone is renaming it right now: a handle that
    // holds nothing still shows what is there (and InDir still checks each
    // placement against it).
    h = CreateFileA(self, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  Error why = Error::None;
  BY_HANDLE_FILE_INFORMATION fi;
  std::string prefix;
  if (h == INVALID_HANDLE_VALUE) {
    why = MapError(GetLastError());
    if (why == Error::FileNotFound || why == Error::Invalid) why = Error::PathNotFound;
  } else if (!GetFileInformationByHandle(h, &fi)) {
    why = MapError(GetLastError());
  } else if ((fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    why = Error::PathNotFound;
  } else if (!FinalDirPrefix(h, &prefix)) {
    why = LastError();
    if (why == Error::FileNotFound) why = Error::PathNotFound;
  } else if (prefix.size() + 1 >= kMaxPath) {
    why = Error::Invalid;
  }
  DirState* d = nullptr;
  if (why == Error::None) {
    d = static_cast<DirState*>(std::malloc(sizeof(DirState)));
    if (!d) why = Error::NoMemory;
  }
  if (why != Error::None) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    SetError(why);
    return nullptr;
  }
  std::memcpy(d->prefix, prefix.c_str(), prefix.size() + 1);
  d->h = h;
  detail::NoteHandleOpened();
  return d;
}

// Whether the file at path, a name joined to d's prefix, lies in the
// directory d holds: the final path of the file's directory must be the
// prefix d was opened with, and what is at that prefix now must be the very
// directory d's handle holds (its volume and file index; the handle's own
// final path would not do, for wine keeps the name a handle was opened with
// whatever is renamed above it). A directory renamed away with another put at
// its path, or a link on the way pointed elsewhere where the handle does not
// stop it, fails with PathNotFound; the caller then leaves the file where it
// is, for its own clean-up to remove through the same path.
bool InDir(Dir d, const char* path) {
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetFromLastError();
    return false;
  }
  std::string file;
  const bool got = FinalPath(h, &file);
  CloseHandle(h);
  if (!got) return false;
  // The file's directory part: up to its last separator.
  std::size_t cut = 0;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (IsLeadByte(file[i]) && i + 1 < file.size()) {
      ++i;
      continue;
    }
    if (IsSlash(file[i])) cut = i + 1;
  }
  file.resize(cut);
  FileId held, there;
  if (file != d->prefix || !IdOfHandle(d->h, &held) || !IdOfPath(d->prefix, &there) || !SameId(held, there)) {
    SetError(Error::PathNotFound);
    return false;
  }
  return true;
}

// True when what is at path itself is a symbolic link or junction.
bool IsLink(const char* path) {
  const DWORD a = GetFileAttributesA(path);
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILE_ATTRIBUTE_TAG_INFO tag;
  const bool link = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
                    IsReparseTagNameSurrogate(tag.ReparseTag);
  CloseHandle(h);
  return link;
}

// When path is a link, writes the path of the file it leads to into out (a
// drive path, or \\server\share\... for a network file) and returns true.
bool ResolveLink(const char* path, char (&out)[kMaxPath]) {
  if (!IsLink(path)) return false;
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::string final_path;
  const bool got = FinalPath(h, &final_path);
  CloseHandle(h);
  if (!got || final_path.size() >= kMaxPath) return false;
  std::memcpy(out, final_path.c_str(), final_path.size() + 1);
  return true;
}

// True when a handle without delete sharing is open on path, which keeps it
// from being replaced or removed.
bool IsHeldOpen(const char* path) {
  HANDLE h = CreateFileA(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// MoveFileExA with REPLACE_EXISTING | WRITE_THROUGH. The kernel refuses to
// replace an open or a read-only destination with one and the same
// ERROR_ACCESS_DENIED; an open one is reported as SharingViolation, and a
// read-only one is given plain attributes for one more try, getting its own
// back if that fails too, so that a failure leaves it as it was.
bool MoveReplacing(const char* from, const char* to) {
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExA(from, to, kFlags)) return true;
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD old = GetFileAttributesA(to);
    if (old == INVALID_FILE_ATTRIBUTES || (old & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      // nothing to try: a directory is never replaced
    } else if (IsHeldOpen(to)) {
      error = ERROR_SHARING_VIOLATION;
    } else if ((old & FILE_ATTRIBUTE_READONLY) != 0 && SetFileAttributesA(to, FILE_ATTRIBUTE_ARCHIVE)) {
      if (MoveFileExA(from, to, kFlags)) return true;
      error = GetLastError();
      SetFileAttributesA(to, AttributesToSet(old, kRestorableAttributes));
    }
  }
  SetError(MapError(error));
  return false;
}

// MoveFileExA with REPLACE_EXISTING | WRITE_THROUGH over anything but a
// read-only file, which stays as it is (AccessDenied), as Create mode leaves
// it. The kernel refuses a read-only destination by itself; the attribute is
// looked at first as well, for a system that lets this user replace one (wine
// run by root does).
bool MoveReplacingWritable(const char* from, const char* to) {
  const DWORD a = GetFileAttributesA(to);
  if (a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    SetError(Error::AccessDenied);
    return false;
  }
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD error = GetLastError();
  SetError(error == ERROR_ACCESS_DENIED && IsHeldOpen(to) ? Error::SharingViolation : MapError(error));
  return false;
}

}  // namespace

struct FindState {
  HANDLE h;
};

// ---------------------------------------------------------------------------
// Handles

Handle OpenFile(const char* path, OpenMode mode) {
  if (FaultInjected(fault::kOpen)) return kInvalidHandle;
  if (!PathOk(path)) return kInvalidHandle;
  return Opened(CreateForMode(path, mode, 0, CREATE_ALWAYS));
}

Handle CreateExclusive(const char* path) {
  if (FaultInjected(fault::kOpen)) return kInvalidHandle;
  if (!PathOk(path)) return kInvalidHandle;
  return Opened(
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool ReadFile(Handle h, void* buffer, std::uint32_t n, std::uint32_t* got) {
  if (!BeginTransfer(buffer, &n, got, fault::kRead, Error::Other)) return false;
  DWORD done = 0;
  if (!::ReadFile(ToHandle(h), buffer, n, &done, nullptr)) {
    SetFromLastError();
    *got = done;
    return false;
  }
  *got = done;
  return true;
}

bool ReadFileAt(Handle h, std::uint64_t offset, void* buffer, std::uint32_t n, std::uint32_t* got) {
  if (!BeginTransfer(buffer, &n, got, fault::kRead, Error::Other)) return false;
  if (offset > 0x7FFFFFFFu) {
    SetError(Error::Invalid);
    return false;
  }
  std::uint32_t total = 0;
  while (total < n) {
    const std::uint64_t at = offset + total;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD done = 0;
    if (!::ReadFile(ToHandle(h), static_cast<char*>(buffer) + total, n - total, &done, &where)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      SetFromLastError();
      *got = total;
      return false;
    }
    if (done == 0) break;
    total += done;
  }
  *got = total;
  return true;
}

bool WriteFile(Handle h, const void* buffer, std::uint32_t n, std::uint32_t* put) {
  if (!BeginTransfer(buffer, &n, put, fault::kWrite, Error::DiskFull)) return false;
  DWORD done = 0;
  if (!::WriteFile(ToHandle(h), buffer, n, &done, nullptr)) {
    SetFromLastError();
    *put = done;
    return false;
  }
  *put = done;
  return true;
}

std::int64_t Seek(Handle h, std::int64_t distance, Origin origin) {
  if (FaultInjected(fault::kSeek)) return -1;
  // The target is worked out first so that a move outside 0..0x7FFFFFFF is
  // refused before the position changes.
  std::int64_t base = 0;
  DWORD method = FILE_BEGIN;
  if (origin == Origin::Current) {
    method = FILE_CURRENT;
    ::SetLastError(NO_ERROR);
    const DWORD cur = SetFilePointer(ToHandle(h), 0, nullptr, FILE_CURRENT);
    if (cur == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
      SetFromLastError();
      return -1;
    }
    base = cur;
  } else if (origin == Origin::End) {
    method = FILE_END;
    DWORD high = 0;
    ::SetLastError(NO_ERROR);
    const DWORD low = ::GetFileSize(ToHandle(h), &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
      SetFromLastError();
      return -1;
    }
    base = (static_cast<std::int64_t>(high) << 32) | low;
  }
  if (distance > kMaxPosition - base || distance < -base) {
    SetError(Error::Invalid);
    return -1;
  }
  const std::int64_t target = base + distance;
  // A signed 32-bit distance with no high part; from the start when the
  // distance itself does not fit (a file beyond 2 GiB).
  LONG move = static_cast<LONG>(distance);
  if (distance < INT32_MIN || distance > INT32_MAX) {
    method = FILE_BEGIN;
    move = static_cast<LONG>(target);
  }
  ::SetLastError(NO_ERROR);
  const DWORD pos = SetFilePointer(ToHandle(h), move, nullptr, method);
  if (pos == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
    SetFromLastError();
    return -1;
  }
  return static_cast<std::int64_t>(pos);
}

bool Truncate(Handle h) {
  if (FaultInjected(fault::kTruncate)) return false;
  if (!SetEndOfFile(ToHandle(h))) {
    SetFromLastError();
    return false;
  }
  return true;
}

bool Flush(Handle h) {
  if (FaultInjected(fault::kFlush)) return false;
  if (!FlushFileBuffers(ToHandle(h))) {
    SetFromLastError();
    return false;
  }
  return true;
}

bool FlushData(Handle h) { return Flush(h); }

bool Close(Handle h) {
  if (h == kInvalidHandle) {
    SetError(Error::Invalid);
    return false;
  }
  const bool injected = CheckFault(fault::kClose) != Injected::None;
  // Forgotten as a writer first: once closed, the value may come back at once
  // from another thread's open.
  // The handle is released even when the fault says the close failed.
  if (!CloseHandle(ToHandle(h))) {
    SetFromLastError();
    return false;
  }
  detail::NoteHandleClosed();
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
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(ToHandle(h), &fi)) {
    SetFromLastError();
    return false;
  }
  FillInfo(fi.dwFileAttributes, fi.ftLastWriteTime, fi.nFileSizeHigh, fi.nFileSizeLow, info);
  return true;
}

void DosStampOf(std::int64_t seconds, StampZone zone, std::uint16_t* dos_date, std::uint16_t* dos_time) {
  if (zone == StampZone::Utc) {
    detail::UtcToDos(seconds, dos_date, dos_time);
    return;
  }
  if (seconds < detail::kFirstDosSecond - 86400 || seconds > detail::kLastDosSecond + 86400) {
    detail::UtcToDos(seconds, dos_date, dos_time);  // clamped whatever the zone
    return;
  }
  FileInfo info{};
  FillInfo(0, FileTimeOfUnixSeconds(seconds), 0, 0, &info);
  *dos_date = info.dos_date;
  *dos_time = info.dos_time;
}

bool SecondsOfDosStamp(std::uint16_t dos_date, std::uint16_t dos_time, StampZone zone, std::int64_t* seconds) {
  if (!detail::IsValidDosStamp(dos_date, dos_time)) return false;
  if (zone == StampZone::Utc) return detail::DosToUtc(dos_date, dos_time, seconds);
  FILETIME local, utc;
  if (!DosDateTimeToFileTime(dos_date, dos_time, &local) || !LocalFileTimeToFileTime(&local, &utc)) return false;
  *seconds = UnixSecondsOf(utc);
  return true;
}

bool SetLastWriteDos(Handle h, std::uint16_t dos_date, std::uint16_t dos_time, StampZone zone) {
  if (FaultInjected(fault::kTime)) return false;
  if (!detail::IsValidDosStamp(dos_date, dos_time)) {
    SetError(Error::Invalid);
    return false;
  }
  FILETIME local, utc;
  std::int64_t seconds = 0;
  if (zone == StampZone::Utc) {
    if (!detail::DosToUtc(dos_date, dos_time, &seconds)) {
      SetError(Error::Invalid);
      return false;
    }
    utc = FileTimeOfUnixSeconds(seconds);
  } else if (!DosDateTimeToFileTime(dos_date, dos_time, &local) || !LocalFileTimeToFileTime(&local, &utc)) {
    SetFromLastError();
    return false;
  }
  if (!SetFileTime(ToHandle(h), nullptr, nullptr, &utc)) {
    SetFromLastError();
    return false;
  }
  return true;
}

// Nothing to do on Windows: a new file takes the access rules that its
// directory passes on to every file made there (rules set on the archive
// alone are not copied).
bool CopyPermissions(Handle, Handle) { return true; }

bool GetFileSize(Handle h, std::uint64_t* size) {
  if (!size) {
    SetError(Error::Invalid);
    return false;
  }
  if (FaultInjected(fault::kAttr)) return false;
  DWORD high = 0;
  ::SetLastError(NO_ERROR);
  const DWORD low = ::GetFileSize(ToHandle(h), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    SetFromLastError();
    return false;
  }
  *size = (static_cast<std::uint64_t>(high) << 32) | low;
  return true;
}

std::uint32_t GetShortPath(const char* path, char* out, std::uint32_t out_size) {
  if (FaultInjected(fault::kAttr)) return 0;
  if (!PathOk(path) || !out || out_size == 0) {
    SetError(Error::Invalid);
    return 0;
  }
  const DWORD n = GetShortPathNameA(path, out, out_size);
  if (n == 0) {
    SetFromLastError();
    return 0;
  }
  // A result as large as the buffer is the size it would need.
  if (n >= out_size) {
    out[0] = '\0';
    SetError(Error::Invalid);
    return 0;
  }
  return n;
}

std::uint32_t GetAttributes(const char* path) {
  if (FaultInjected(fault::kAttr)) return kInvalidAttributes;
  if (!PathOk(path)) return kInvalidAttributes;
  const DWORD a = GetFileAttributesA(path);
  if (a == INVALID_FILE_ATTRIBUTES) {
    SetFromLastError();
    return kInvalidAttributes;
  }
  return a;
}

namespace {

// The facts of what a full path names, from one look-up (a link there is
// not followed): GetInfo and GetInfoAt.
bool InfoOfPath(const char* path, FileInfo* info) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
    SetFromLastError();
    return false;
  }
  FillInfo(data.dwFileAttributes, data.ftLastWriteTime, data.nFileSizeHigh, data.nFileSizeLow, info);
  return true;
}

}  // namespace

bool GetInfo(const char* path, FileInfo* info) {
  if (FaultInjected(fault::kAttr)) return false;
  if (!PathOk(path)) return false;
  if (!info) {
    SetError(Error::Invalid);
    return false;
  }
  return InfoOfPath(path, info);
}

#if KESTRUN_FAULT_INJECTION  // test support, see platform.h
bool SetAttributes(const char* path, std::uint32_t attributes) {
  if (FaultInjected(fault::kAttr)) return false;
  if (!PathOk(path)) return false;
  if (attributes == kInvalidAttributes) {
    SetError(Error::Invalid);
    return false;
  }
  if (!SetFileAttributesA(path, AttributesToSet(attributes, kSettableAttributes))) {
    SetFromLastError();
    return false;
  }
  return true;
}
#endif

bool DeletePath(const char* path) {
  if (FaultInjected(fault::kDelete)) return false;
  if (!PathOk(path)) return false;
  if (!DeleteFileA(path)) {
    SetFromLastError();
    return false;
  }
  return true;
}

#if KESTRUN_FAULT_INJECTION  // test support, see platform.h
bool ReplaceFile(const char* from, const char* to) {
  if (FaultInjected(fault::kRename)) return false;
  if (!PathOk(from) || !PathOk(to)) return false;
  if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // The kernel refuses an open destination and a read-only one alike with
    // ERROR_ACCESS_DENIED; an open one is reported as the sharing violation
    // it is.
    const DWORD error = GetLastError();
    SetError(error == ERROR_ACCESS_DENIED && IsHeldOpen(to) ? Error::SharingViolation : MapError(error));
    return false;
  }
  return true;
}
#endif

#if KESTRUN_FAULT_INJECTION  // test support, see platform.h
bool PathExists(const char* path) {
  if (!path || !*path) return false;
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}
#endif

// ---------------------------------------------------------------------------
// Directories held open
//
// Each *At call joins the Dir's prefix (the directory's final path) and the
// name and works on that path; see DirState for what keeps the path naming
// the directory, and InDir for the check of each file put in place there.

Dir OpenDir(const char* path) {
  if (FaultInjected(fault::kOpen)) return nullptr;
  if (!path) path = "";
  const std::size_t n = std::strlen(path);
  if (n >= kMaxPath) {
    SetError(Error::Invalid);
    return nullptr;
  }
  return MakeDir(path, n);
}

// With follow_link a symbolic link (or junction) at the last component is
// resolved by the kernel (GetFinalPathNameByHandle of the file it opens), so
// that a rewrite replaces the file in its own directory and the link stays a
// link. When that cannot be done (a dangling link, a final path that does not
// fit kMaxPath) the link itself is taken, which an Update or Create open then
// refuses: a rewrite through it fails rather than replacing the link.
Dir OpenParentDir(const char* path, bool follow_link, char* name, std::size_t name_size) {
  if (FaultInjected(fault::kOpen)) return nullptr;
  if (!path || !name || name_size == 0) {
    SetError(Error::Invalid);
    return nullptr;
  }
  std::size_t n = std::strlen(path);
  if (n >= kMaxPath) {
    SetError(Error::Invalid);
    return nullptr;
  }
  char resolved[kMaxPath];
  if (follow_link && ResolveLink(path, resolved)) {
    path = resolved;
    n = std::strlen(path);
  }
  // The directory part ends after the last separator, or after a drive's
  // colon ("C:name").
  std::size_t cut = 0;
  std::size_t i = 0;
  if (n >= 2 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':') {
    cut = i = 2;
  }
  for (; i < n; ++i) {
    if (IsLeadByte(path[i]) && i + 1 < n) {
      ++i;
      continue;
    }
    if (IsSlash(path[i])) cut = i + 1;
  }
  const std::size_t nl = n - cut;
  if (!IsComponent(path + cut, nl) || nl + 1 > name_size) {
    SetError(Error::Invalid);
    return nullptr;
  }
  Dir d = MakeDir(path, cut);
  if (!d) return nullptr;
  std::memcpy(name, path + cut, nl + 1);
  return d;
}

void CloseDir(Dir d) {
  if (!d) return;
  CloseHandle(d->h);
  std::free(d);
  detail::NoteHandleClosed();
}

const char* DirPrefix(Dir d) { return d ? d->prefix : ""; }

// Read follows a symbolic link at name, as OpenFile does. Update and Create
// open what is at name itself (FILE_FLAG_OPEN_REPARSE_POINT) and refuse a
// link there; Create opens an existing file without emptying it and empties
// it only once the handle is open, refused links and all (so an existing file
// keeps its attributes, where OpenFile's CREATE_ALWAYS would reset them).
// Other reparse points (files kept by a cloud or deduplication service) are
// data, not links: they are opened again the ordinary way.
Handle OpenFileAt(Dir d, const char* name, OpenMode mode) {
  char path[kMaxPath];
  if (mode == OpenMode::Read) {
    if (!JoinName(d, name, path)) return kInvalidHandle;
    return OpenFile(path, mode);
  }
  if (FaultInjected(fault::kOpen)) return kInvalidHandle;
  if (!JoinName(d, name, path)) return kInvalidHandle;
  HANDLE h = CreateForMode(path, mode, FILE_FLAG_OPEN_REPARSE_POINT, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) {
    SetFromLastError();
    return kInvalidHandle;
  }
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(h, &fi)) {
    SetFromLastError();
    CloseHandle(h);
    return kInvalidHandle;
  }
  if ((fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    const bool link = !GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
                      IsReparseTagNameSurrogate(tag.ReparseTag);
    CloseHandle(h);
    if (link) {
      SetError(Error::AccessDenied);
      return kInvalidHandle;
    }
    h = CreateForMode(path, mode, 0, OPEN_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) {
      SetFromLastError();
      return kInvalidHandle;
    }
  }
  // The kernel refuses to write a read-only file; where it lets this user
  // open one all the same (wine run by root), the attribute still decides.
  if ((fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    CloseHandle(h);
    SetError(Error::AccessDenied);
    return kInvalidHandle;
  }
  if (mode == OpenMode::Create && (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
                                   !SetEndOfFile(h))) {
    SetFromLastError();
    CloseHandle(h);
    return kInvalidHandle;
  }
  return Opened(h);
}

// Private changes nothing on Windows: a new file takes the access rules its
// directory passes on to every file made there, so a temporary is readable by
// no more users than a file of the same directory that it is put in place of.
Handle CreateExclusiveAt(Dir d, const char* name, NewFileAccess access) {
  (void)access;
  char path[kMaxPath];
  if (!JoinName(d, name, path)) return kInvalidHandle;
  return CreateExclusive(path);
}

// Every rename here is written through (MOVEFILE_WRITE_THROUGH) as it
// happens, deferred or not, so a directory has nothing left to sync. The
// file at `from` is checked to lie in d itself before it is moved (InDir).
bool RenameAt(Dir d, const char* from, const char* to, Placement placement, Durability durability) {
  (void)durability;
  if (FaultInjected(fault::kRename)) return false;
  char src[kMaxPath], dst[kMaxPath];
  if (!JoinName(d, from, src) || !JoinName(d, to, dst)) return false;
  // MoveFileEx renames a directory as readily as a file; only files are moved
  // here. (A directory put at `from` between this look and the move is
  // renamed within d; nothing is lost.)
  const DWORD a = GetFileAttributesA(src);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    SetError(Error::AccessDenied);
    return false;
  }
  // The file about to be put in place must lie in d itself (see DirState).
  if (!InDir(d, src)) return false;
  if (placement == Placement::Replace) return MoveReplacing(src, dst);
  if (placement == Placement::ReplaceWritable) return MoveReplacingWritable(src, dst);
  // Without MOVEFILE_REPLACE_EXISTING the kernel refuses an existing `to`
  // (ERROR_ALREADY_EXISTS) in the same step as the rename.
  if (!MoveFileExA(src, dst, MOVEFILE_WRITE_THROUGH)) {
    SetFromLastError();
    return false;
  }
  return true;
}

bool SyncDir(Dir d) {
  if (d == nullptr) {
    SetError(Error::Invalid);
    return false;
  }
  return true;
}

// The held file must be closed before MoveFileEx can replace it (it refuses a
// destination open without delete sharing), so between the close and the
// move another program may open the old file. A reader or a waiting writer
// that does so makes the move fail with SharingViolation, and the rewrite
// fails with the old archive whole; the move is not tried again, for by then
// the other writer may have put a file of its own at `to`.
bool ReplaceHeldAt(Dir d, const char* from, const char* to, Handle held) {
  if (CheckFault(fault::kRename) != Injected::None) {
    Close(held);
    SetError(Error::Other);
    return false;
  }
  char src[kMaxPath], dst[kMaxPath];
  if (!JoinName(d, from, src) || !JoinName(d, to, dst)) {
    Close(held);
    SetError(Error::Invalid);
    return false;
  }
  FileId want, have;
  const bool same = held != kInvalidHandle && IdOfHandle(ToHandle(held), &want) && IdOfPath(dst, &have) &&
                    SameId(want, have);
  // Whatever Close reports, the handle is gone, and the file it had open is
  // about to be replaced.
  Close(held);
  if (!same) {
    SetError(Error::Invalid);
    return false;
  }
  if (!InDir(d, src)) return false;
  return MoveReplacing(src, dst);
}

bool DeleteAt(Dir d, const char* name) {
  char path[kMaxPath];
  if (!JoinName(d, name, path)) return false;
  return DeletePath(path);
}

bool ExistsAt(Dir d, const char* name) {
  char path[kMaxPath];
  if (!JoinName(d, name, path)) return false;
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

// GetFileAttributesExA reports a symbolic link itself, not its target.
bool GetInfoAt(Dir d, const char* name, FileInfo* info) {
  if (FaultInjected(fault::kAttr)) return false;
  char path[kMaxPath];
  if (!info) {
    SetError(Error::Invalid);
    return false;
  }
  if (!JoinName(d, name, path)) return false;
  return InfoOfPath(path, info);
}

// The handle needs write access to its attributes, which Update and Create
// opens have. Zero times in FILE_BASIC_INFO leave the file's times alone.
bool SetAttributesOpen(Handle h, std::uint32_t attributes) {
  if (FaultInjected(fault::kAttr)) return false;
  if (attributes == kInvalidAttributes) {
    SetError(Error::Invalid);
    return false;
  }
  FILE_BASIC_INFO basic;
  std::memset(&basic, 0, sizeof basic);
  basic.FileAttributes = AttributesToSet(attributes, kSettableAttributes);
  if (!SetFileInformationByHandle(ToHandle(h), FileBasicInfo, &basic, sizeof basic)) {
    SetFromLastError();
    return false;
  }
  return true;
}

#if KESTRUN_FAULT_INJECTION  // test support, see platform.h
bool IsSameFileAt(Dir d, const char* name, Handle h) {
  char path[kMaxPath];
  if (!JoinName(d, name, path)) return false;
  FileId a, b;
  return IdOfPath(path, &a) && IdOfHandle(ToHandle(h), &b) && SameId(a, b);
}
#endif

// ---------------------------------------------------------------------------
// Random bytes

// rand_s asks the system's generator (RtlGenRandom) through the C runtime.
bool RandomBytes(void* out, std::size_t n) {
  if (n == 0) return true;
  if (!out) {
    SetError(Error::Invalid);
    return false;
  }
  unsigned char* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    unsigned int v = 0;
    if (rand_s(&v) != 0) {
      SetError(Error::Other);
      return false;
    }
    const std::size_t k = n < sizeof v ? n : sizeof v;
    std::memcpy(p, &v, k);
    p += k;
    n -= k;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Enumeration

FindHandle FindFirst(const char* wildcard_path, FindData* data) {
  if (FaultInjected(fault::kFind)) return nullptr;
  if (!PathOk(wildcard_path) || !data) {
    SetError(Error::Invalid);
    return nullptr;
  }
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA(wildcard_path, &found);
  if (h == INVALID_HANDLE_VALUE) {
    SetFromLastError();
    return nullptr;
  }
  while (IsDotName(found.cFileName)) {
    if (!FindNextFileA(h, &found)) {
      SetFromLastError();
      ::FindClose(h);
      return nullptr;
    }
  }
  FindState* state = static_cast<FindState*>(std::malloc(sizeof(FindState)));
  if (!state) {
    ::FindClose(h);
    SetError(Error::NoMemory);
    return nullptr;
  }
  state->h = h;
  CopyFound(found, data);
  detail::NoteHandleOpened();
  return state;
}

bool FindNext(FindHandle h, FindData* data) {
  if (!h || !data) {
    SetError(Error::Invalid);
    return false;
  }
  if (FaultInjected(fault::kFind)) return false;
  WIN32_FIND_DATAA found;
  do {
    if (!FindNextFileA(h->h, &found)) {
      SetFromLastError();
      return false;
    }
  } while (IsDotName(found.cFileName));
  CopyFound(found, data);
  return true;
}

void FindClose(FindHandle h) {
  if (!h) return;
  ::FindClose(h->h);
  std::free(h);
  detail::NoteHandleClosed();
}

// ---------------------------------------------------------------------------
// Temporary files

// Windows has no unnamed files: every temporary is named (CreateTemporaryAt).
Handle CreateUnnamedAt(Dir, NewFileAccess) {
  SetError(Error::Invalid);
  return kInvalidHandle;
}

bool LinkUnnamedAt(Dir, Handle, const char*) {
  SetError(Error::Invalid);
  return false;
}

namespace detail {

std::string HostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = sizeof name;
  if (!GetComputerNameA(name, &n)) return "";
  return std::string(name, n);
}

std::string ProcessNamespace() { return ""; }

unsigned long ProcessId() { return GetCurrentProcessId(); }

bool ProcessGone(unsigned long pid) {
  if (pid == 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  // A process that has ended but is still held open by someone is gone too.
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

bool ForEachNameAt(Dir d, const std::function<void(const char* name)>& visit) {
  char pattern[kMaxPath];
  if (!JoinName(d, "*", pattern)) return false;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::vector<std::string> names;
  do {
    if (std::strcmp(fd.cFileName, ".") == 0 || std::strcmp(fd.cFileName, "..") == 0) continue;
    names.emplace_back(fd.cFileName);
  } while (FindNextFileA(h, &fd));
  ::FindClose(h);
  for (const std::string& n : names) visit(n.c_str());
  return true;
}

}  // namespace detail

// The share modes keep writers apart in every process and on every file
// system Windows writes to: there is no lock file to fall back to.
void SetLockFallback(Dir, LockFallback) {}

bool ReadLockFile(Dir, const char*, LockFileFacts*) { return false; }

// The processors of the process's affinity mask (those of its processor
// group: a thread runs in one group unless it asks for another).
unsigned UsableCpus() {
  static const unsigned cpus = [] {
    DWORD_PTR process = 0, system = 0;
    unsigned n = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
      for (; process != 0; process &= process - 1) ++n;
    }
    if (n == 0) n = std::thread::hardware_concurrency();
    return n < 1 ? 1u : n;
  }();
  return cpus;
}

}  // namespace kestrun::platform
