// A file system that keeps no locks, for the tests of lock files: preloaded
// (LD_PRELOAD) into the tool, it answers every record lock and flock call
// with ENOLCK, as NFS without its lock daemon does, and passes every other
// fcntl through. With KESTRUN_SHIM_NO_LOCK_FILES set it also refuses (EROFS)
// to link any name ending in ".lock", so that no lock file can be made
// either, as on a directory the writer cannot add to; with
// KESTRUN_SHIM_LOG=PATH it appends to PATH the permission bits (octal, one
// line each) of every file it sees linked to such a name.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

bool IsLockCommand(int cmd) {
  switch (cmd) {
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
#ifdef F_OFD_GETLK
    case F_OFD_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
#endif
      return true;
    default:
      return false;
  }
}

using FcntlFn = int (*)(int, int, ...);

int Forward(const char* symbol, int fd, int cmd, void* arg) {
  static FcntlFn next_fcntl = reinterpret_cast<FcntlFn>(dlsym(RTLD_NEXT, "fcntl"));
  static FcntlFn next_fcntl64 = reinterpret_cast<FcntlFn>(dlsym(RTLD_NEXT, "fcntl64"));
  FcntlFn next = strcmp(symbol, "fcntl64") == 0 && next_fcntl64 != nullptr ? next_fcntl64 : next_fcntl;
  if (IsLockCommand(cmd)) {
    errno = ENOLCK;
    return -1;
  }
  return next(fd, cmd, arg);
}

}  // namespace

extern "C" {

// The third argument is an int or a pointer; both travel in one register.
int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return Forward("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return Forward("fcntl64", fd, cmd, arg);
}

int flock(int, int) {
  errno = ENOLCK;
  return -1;
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  using LinkatFn = int (*)(int, const char*, int, const char*, int);
  static LinkatFn next = reinterpret_cast<LinkatFn>(dlsym(RTLD_NEXT, "linkat"));
  const size_t n = strlen(newpath);
  if (getenv("KESTRUN_SHIM_NO_LOCK_FILES") != nullptr && n >= 5 && strcmp(newpath + n - 5, ".lock") == 0) {
    errno = EROFS;
    return -1;
  }
  const char* log = getenv("KESTRUN_SHIM_LOG");
  struct stat st;
  if (log != nullptr && n >= 5 && strcmp(newpath + n - 5, ".lock") == 0 && fstatat(olddirfd, oldpath, &st, 0) == 0) {
    if (FILE* f = fopen(log, "a")) {
      fprintf(f, "%o\n", static_cast<unsigned>(st.st_mode & 07777));
      fclose(f);
    }
  }
  return next(olddirfd, oldpath, newdirfd, newpath, flags);
}

}  // extern "C"
