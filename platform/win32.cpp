// The platform layer on Windows: kernel32 calls with ANSI paths, synchronous,
// with no security attributes and no template file. The three open modes are
// exactly the ones the archive format was designed around; the kernel applies
// their sharing rules itself.
#include <windows.h>
// <windows.h> maps ReplaceFile to ReplaceFileA; this layer's own ReplaceFile
// must keep its name.
#undef ReplaceFile

#include <cstdlib>
#include <cstring>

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

Handle Opened(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) {
    SetFromLastError();
    return kInvalidHandle;
  }
  detail::NoteHandleOpened();
  return FromHandle(h);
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

}  // namespace

struct FindState {
  HANDLE h;
};

// ---------------------------------------------------------------------------
// Handles

Handle OpenFile(const char* path, OpenMode mode) {
  if (CheckFault(fault::kOpen) != Injected::None) {
    SetError(Error::Other);
    return kInvalidHandle;
  }
  if (!PathOk(path)) return kInvalidHandle;
  HANDLE h = INVALID_HANDLE_VALUE;
  switch (mode) {
    case OpenMode::Read:
      h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      break;
    case OpenMode::Update:
      h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                      nullptr);
      break;
    case OpenMode::Create:
      h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
      break;
  }
  return Opened(h);
}

Handle CreateExclusive(const char* path) {
  if (CheckFault(fault::kOpen) != Injected::None) {
    SetError(Error::Other);
    return kInvalidHandle;
  }
  if (!PathOk(path)) return kInvalidHandle;
  return Opened(
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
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
  DWORD done = 0;
  if (!::ReadFile(ToHandle(h), buffer, n, &done, nullptr)) {
    SetFromLastError();
    *got = done;
    return false;
  }
  *got = done;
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
  if (CheckFault(fault::kSeek) != Injected::None) {
    SetError(Error::Other);
    return -1;
  }
  // The target is worked out first so that a move outside 0..0x7FFFFFFF is
  // refused before the position changes.
  std::int64_t base = 0;
  DWORD method = FILE_BEGIN;
  if (origin == Origin::Current) {
    method = FILE_CURRENT;
    SetLastError(NO_ERROR);
    const DWORD cur = SetFilePointer(ToHandle(h), 0, nullptr, FILE_CURRENT);
    if (cur == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
      SetFromLastError();
      return -1;
    }
    base = cur;
  } else if (origin == Origin::End) {
    method = FILE_END;
    DWORD high = 0;
    SetLastError(NO_ERROR);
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
  SetLastError(NO_ERROR);
  const DWORD pos = SetFilePointer(ToHandle(h), move, nullptr, method);
  if (pos == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
    SetFromLastError();
    return -1;
  }
  return static_cast<std::int64_t>(pos);
}

bool Truncate(Handle h) {
  if (CheckFault(fault::kTruncate) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  if (!SetEndOfFile(ToHandle(h))) {
    SetFromLastError();
    return false;
  }
  return true;
}

bool Flush(Handle h) {
  if (CheckFault(fault::kFlush) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  if (!FlushFileBuffers(ToHandle(h))) {
    SetFromLastError();
    return false;
  }
  return true;
}

bool Close(Handle h) {
  if (h == kInvalidHandle) {
    SetError(Error::Invalid);
    return false;
  }
  const bool injected = CheckFault(fault::kClose) != Injected::None;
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
  if (CheckFault(fault::kAttr) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(ToHandle(h), &fi)) {
    SetFromLastError();
    return false;
  }
  info->attributes = fi.dwFileAttributes;
  info->size = (static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  FILETIME local;
  WORD date = 0, time = 0;
  if (FileTimeToLocalFileTime(&fi.ftLastWriteTime, &local) && FileTimeToDosDateTime(&local, &date, &time)) {
    info->dos_date = date;
    info->dos_time = time;
    return true;
  }
  // Outside 1980..2107 there is no DOS stamp: take the nearest one.
  SYSTEMTIME st;
  const bool late = FileTimeToSystemTime(&local, &st) && st.wYear > 2107;
  info->dos_date = late ? detail::kDosDateMax : detail::kDosDateMin;
  info->dos_time = late ? detail::kDosTimeMax : detail::kDosTimeMin;
  return true;
}

bool SetLastWriteDos(Handle h, std::uint16_t dos_date, std::uint16_t dos_time) {
  if (CheckFault(fault::kTime) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  if (!detail::IsValidDosStamp(dos_date, dos_time)) {
    SetError(Error::Invalid);
    return false;
  }
  FILETIME local, utc;
  if (!DosDateTimeToFileTime(dos_date, dos_time, &local) || !LocalFileTimeToFileTime(&local, &utc)) {
    SetFromLastError();
    return false;
  }
  if (!SetFileTime(ToHandle(h), nullptr, nullptr, &utc)) {
    SetFromLastError();
    return false;
  }
  return true;
}

bool CopyPermissions(Handle, Handle) { return true; }

bool GetFileSize(Handle h, std::uint64_t* size) {
  if (!size) {
    SetError(Error::Invalid);
    return false;
  }
  if (CheckFault(fault::kAttr) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
  DWORD high = 0;
  SetLastError(NO_ERROR);
  const DWORD low = ::GetFileSize(ToHandle(h), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    SetFromLastError();
    return false;
  }
  *size = (static_cast<std::uint64_t>(high) << 32) | low;
  return true;
}

std::uint32_t GetShortPath(const char* path, char* out, std::uint32_t out_size) {
  if (CheckFault(fault::kAttr) != Injected::None) {
    SetError(Error::Other);
    return 0;
  }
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
  if (CheckFault(fault::kAttr) != Injected::None) {
    SetError(Error::Other);
    return kInvalidAttributes;
  }
  if (!PathOk(path)) return kInvalidAttributes;
  const DWORD a = GetFileAttributesA(path);
  if (a == INVALID_FILE_ATTRIBUTES) {
    SetFromLastError();
    return kInvalidAttributes;
  }
  return a;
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
  DWORD a = attributes & kSettableAttributes;
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileAttributesA(path, a)) {
    SetFromLastError();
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
  if (!DeleteFileA(path)) {
    SetFromLastError();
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
  if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    SetFromLastError();
    return false;
  }
  return true;
}

bool PathExists(const char* path) {
  if (!path || !*path) return false;
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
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
  if (CheckFault(fault::kFind) != Injected::None) {
    SetError(Error::Other);
    return false;
  }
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

}  // namespace kestrun::platform
