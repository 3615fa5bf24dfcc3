/* The host's support: the library's exports, the checks, file helpers, the
 * format read independently of the library, and the helpers the scenarios
 * share. */
#include "host_support.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ------------------------------------------------------------------------ */
/* The library */

const char* const kExportNames[X_COUNT] = {
    "Archive",  "ArchiveNC", "Ajoute", "AjouteNC", "Desarchive",
    "Supprime", "Remplace",  "Split",  "UnSplit"};

FARPROC g_export[X_COUNT];

KestrunPairFn pArchive, pArchiveNC, pAjoute, pAjouteNC, pDesarchive, pSupprime,
    pRemplace;
KestrunSplitFn pSplit;
KestrunUnSplitFn pUnSplit;

int LoadLibraryExports(void) {
  HMODULE dll = LoadLibraryA("KESTRUN.DLL");
  int i;
  if (!dll) {
    printf("cannot load KESTRUN.DLL (error %lu)\n", (unsigned long)GetLastError());
    return 0;
  }
  for (i = 0; i < X_COUNT; ++i) {
    g_export[i] = GetProcAddress(dll, kExportNames[i]);
    if (!g_export[i]) {
      printf("KESTRUN.DLL does not export %s\n", kExportNames[i]);
      return 0;
    }
  }
  /* GetProcAddress returns a generic pointer; each export has its own type. */
  pArchive = (KestrunPairFn)(void (*)(void))g_export[X_ARCHIVE];
  pArchiveNC = (KestrunPairFn)(void (*)(void))g_export[X_ARCHIVENC];
  pAjoute = (KestrunPairFn)(void (*)(void))g_export[X_AJOUTE];
  pAjouteNC = (KestrunPairFn)(void (*)(void))g_export[X_AJOUTENC];
  pDesarchive = (KestrunPairFn)(void (*)(void))g_export[X_DESARCHIVE];
  pSupprime = (KestrunPairFn)(void (*)(void))g_export[X_SUPPRIME];
  pRemplace = (KestrunPairFn)(void (*)(void))g_export[X_REMPLACE];
  pSplit = (KestrunSplitFn)(void (*)(void))g_export[X_SPLIT];
  pUnSplit = (KestrunUnSplitFn)(void (*)(void))g_export[X_UNSPLIT];
  return 1;
}

/* Calls fn with the given 32-bit arguments pushed right to left and returns
 * its result; *stack_change receives how far the stack pointer moved across
 * the call. A stdcall callee removes its own arguments, so it must be 0; a
 * cdecl export would leave 4 bytes per argument behind, which corrupts the
 * stack of any host compiled for the standard Windows convention. */
int32_t CallCounted(FARPROC fn, int nargs, uint32_t a, uint32_t b, int32_t* stack_change) {
  int32_t result;
  int32_t change;
  if (nargs == 2) {
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %[b]\n\t"
        "pushl %[a]\n\t"
        "call *%[fn]\n\t"
        "movl %%esp, %%edx\n\t"
        "subl %%esi, %%edx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "=d"(change)
        : [fn] "r"(fn), [a] "r"(a), [b] "r"(b)
        : "esi", "ecx", "memory", "cc");
  } else {
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %[a]\n\t"
        "call *%[fn]\n\t"
        "movl %%esp, %%edx\n\t"
        "subl %%esi, %%edx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "=d"(change)
        : [fn] "r"(fn), [a] "r"(a)
        : "esi", "ecx", "memory", "cc");
  }
  *stack_change = change;
  return result;
}

/* ------------------------------------------------------------------------ */
/* Checks */

const char* g_case;
int g_case_failures;

void Fail(int line, const char* fmt, ...) {
  va_list ap;
  ++g_case_failures;
  if (g_case_failures == 1) printf("FAIL %s\n", g_case);
  if (g_case_failures > 12) return; /* the first ones say enough */
  printf("    line %d: ", line);
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  printf("\n");
}

/* ------------------------------------------------------------------------ */
/* Files */

void FreeBlob(Blob* b) {
  free(b->data);
  b->data = NULL;
  b->size = 0;
  b->exists = 0;
}

Blob ReadAll(const char* path) {
  Blob b = {NULL, 0, 0};
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  DWORD size, got = 0;
  if (h == INVALID_HANDLE_VALUE) return b;
  size = GetFileSize(h, NULL);
  b.data = (uint8_t*)malloc(size + 1);
  if (b.data && ReadFile(h, b.data, size, &got, NULL) && got == size) {
    b.size = size;
    b.exists = 1;
  } else {
    free(b.data);
    b.data = NULL;
  }
  CloseHandle(h);
  return b;
}

int PutFile(const char* path, const void* data, uint32_t size) {
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  DWORD put = 0;
  int ok;
  if (h == INVALID_HANDLE_VALUE) return 0;
  ok = size == 0 || (WriteFile(h, data, size, &put, NULL) && put == size);
  CloseHandle(h);
  return ok;
}

int Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

int SameBlob(const Blob* a, const Blob* b) {
  return a->exists == b->exists && a->size == b->size &&
         (a->size == 0 || memcmp(a->data, b->data, a->size) == 0);
}

/* Every test file gets this last-write time: 2001-02-03 04:05:06 UTC. */
FILETIME FixedTime(void) {
  SYSTEMTIME st;
  FILETIME ft;
  memset(&st, 0, sizeof st);
  st.wYear = 2001;
  st.wMonth = 2;
  st.wDay = 3;
  st.wHour = 4;
  st.wMinute = 5;
  st.wSecond = 6;
  SystemTimeToFileTime(&st, &ft);
  return ft;
}

int SetFixedTime(const char* path) {
  FILETIME ft = FixedTime();
  HANDLE h = CreateFileA(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, 0, NULL);
  int ok;
  if (h == INVALID_HANDLE_VALUE) return 0;
  ok = SetFileTime(h, NULL, NULL, &ft) != 0;
  CloseHandle(h);
  return ok;
}

/* The MS-DOS date and time the archive must hold for FixedTime(): the same
 * instant in local time, packed by hand. */
void FixedDos(uint16_t* date, uint16_t* time) {
  FILETIME ft = FixedTime(), local;
  SYSTEMTIME st;
  FileTimeToLocalFileTime(&ft, &local);
  FileTimeToSystemTime(&local, &st);
  *date = (uint16_t)(((st.wYear - 1980) << 9) | (st.wMonth << 5) | st.wDay);
  *time = (uint16_t)((st.wHour << 11) | (st.wMinute << 5) | (st.wSecond / 2));
}

void RemoveTree(const char* dir) {
  char wildcard_path[MAX_PATH];
  WIN32_FIND_DATAA fd;
  HANDLE h;
  snprintf(wildcard_path, sizeof wildcard_path, "%s\\*", dir);
  h = FindFirstFileA(wildcard_path, &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      char child[MAX_PATH];
      if (!strcmp(fd.cFileName, ".") || !strcmp(fd.cFileName, "..")) continue;
      snprintf(child, sizeof child, "%s\\%s", dir, fd.cFileName);
      SetFileAttributesA(child, FILE_ATTRIBUTE_NORMAL);
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        DeleteFileA(child);
      }
    } while (FindNextFileA(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryA(dir);
}

/* Deterministic pseudo-random bytes. */
void FillRandom(uint8_t* p, uint32_t n, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  uint32_t i;
  for (i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p[i] = (uint8_t)(x >> 11);
  }
}

/* Writes a list file of 300-byte records. The bytes after each path's NUL are
 * filled with junk (the library must ignore them); `tail` more bytes of a
 * partial record follow the last one. */
int PutList(const char* path, const char* const* paths, int count, uint32_t tail) {
  uint32_t size = (uint32_t)count * 300 + tail;
  uint8_t* buf = (uint8_t*)malloc(size + 1);
  int i, ok;
  if (!buf) return 0;
  memset(buf, 0xA5, size);
  for (i = 0; i < count; ++i) {
    size_t n = strlen(paths[i]);
    if (n > 299) n = 299;
    memcpy(buf + i * 300, paths[i], n);
    buf[i * 300 + n] = 0;
  }
  ok = PutFile(path, buf, size);
  free(buf);
  return ok;
}

/* ------------------------------------------------------------------------ */
/* The format, read independently of the library */

uint16_t Le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  PutLe16(p, (uint16_t)v);
  PutLe16(p + 2, (uint16_t)(v >> 16));
}

/* CRC-16/ARC, bit by bit: reflected polynomial 0x8005 (0xA001), init 0. */
uint16_t Crc16(const uint8_t* p, uint32_t n) {
  uint16_t crc = 0;
  uint32_t i;
  int k;
  for (i = 0; i < n; ++i) {
    crc ^= p[i];
    for (k = 0; k < 8; ++k) crc = (uint16_t)((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

/* The fixed header image: banner line, CR LF, blanks to byte 75, then
 * 00 0D 0A 1A, signature, format_tag 300, prefix_size 128, data_offset 480,
 * the count, and zeros. */
void CheckHeader(const Blob* a, int16_t entry_count) {
  uint32_t i, crlf = 0;
  if (!a->exists) {
    Fail(__LINE__, "no archive");
    return;
  }
  if (a->size < 480) {
    Fail(__LINE__, "archive of %u bytes has no full header", (unsigned)a->size);
    return;
  }
  for (i = 0; i + 1 < 76; ++i) {
    if (a->data[i] == 0x0D && a->data[i + 1] == 0x0A) {
      crlf = i;
      break;
    }
  }
  if (crlf == 0) {
    Fail(__LINE__, "no banner line ending in CR LF within bytes 0-75");
  } else {
    for (i = 0; i < crlf; ++i) CHECK(a->data[i] >= 0x20 && a->data[i] < 0x7F);
    for (i = crlf + 2; i < 76; ++i) CHECK_EQ(a->data[i], 0x20, "banner blank");
  }
  CHECK_EQ(a->data[76], 0x00, "byte 76");
  CHECK_EQ(a->data[77], 0x0D, "byte 77");
  CHECK_EQ(a->data[78], 0x0A, "byte 78");
  CHECK_EQ(a->data[79], 0x1A, "byte 79");
  CHECK_EQ(Le32(a->data + 80), 0x0106A9D6u, "signature");
  CHECK_EQ(Le32(a->data + 84), 300, "format_tag");
  CHECK_EQ(Le32(a->data + 88), 128, "prefix_size");
  CHECK_EQ(Le32(a->data + 92), 480, "data_offset");
  CHECK_EQ((int16_t)Le16(a->data + 96), entry_count, "entry_count");
  for (i = 98; i < 480; ++i) {
    if (a->data[i] != 0) {
      Fail(__LINE__, "reserved header byte %u is %u", (unsigned)i, a->data[i]);
      break;
    }
  }
}

/* Fills e from the file on disk: its bytes, attributes and 8.3 alias. */
void Describe(Expect* e, const char* path, const char* long_name) {
  char shortp[MAX_PATH];
  const char* last;
  DWORD n;
  e->path = path;
  e->long_name = long_name;
  e->content = ReadAll(path);
  e->attributes = (uint16_t)GetFileAttributesA(path);
  e->method = -1;
  memset(e->short_name, 0, sizeof e->short_name);
  n = GetShortPathNameA(path, shortp, sizeof shortp);
  if (n == 0 || n >= sizeof shortp) {
    Fail(__LINE__, "no short path for %s", path);
    return;
  }
  last = strrchr(shortp, '\\');
  last = last ? last + 1 : shortp;
  if (strrchr(last, '/')) last = strrchr(last, '/') + 1;
  memcpy(e->short_name, last, strlen(last) < 12 ? strlen(last) : 12);
}

/* Walks the archive from data_offset and checks every entry against exp, in
 * order, then that the file ends where the last entry ends (unless
 * trailing_ok). Returns the end of the chain. */
uint32_t CheckEntries(const Blob* a, const Expect* exp, int count, int method_all,
                      int trailing_ok) {
  uint16_t want_date, want_time;
  uint32_t at = 480;
  int i;
  if (!a->exists) return at; /* CheckHeader said so */
  FixedDos(&want_date, &want_time);
  for (i = 0; i < count; ++i) {
    const Expect* e = &exp[i];
    const uint8_t* h;
    size_t short_len = strlen(e->short_name);
    size_t long_len = strlen(e->long_name);
    uint32_t next, lnl;
    if (at + 32 > a->size) {
      Fail(__LINE__, "entry %d (%s) at %u is past the end (%u)", i, e->long_name, (unsigned)at,
           (unsigned)a->size);
      return at;
    }
    h = a->data + at;
    if (memcmp(h, e->short_name, short_len) != 0 || (short_len < 12 && h[short_len] != 0)) {
      Fail(__LINE__, "entry %d short_name is \"%.12s\", want \"%s\"", i, (const char*)h,
           e->short_name);
    }
    CHECK_EQ(Le16(h + 12), e->attributes, "attributes");
    CHECK_EQ(Le16(h + 14), want_date, "dos_date");
    CHECK_EQ(Le16(h + 16), want_time, "dos_time");
    int method = method_all >= 0 ? method_all : e->method >= 0 ? e->method : h[18];
    if (h[18] != method) Fail(__LINE__, "entry %d (%s): method %d, want %d", i, e->long_name, h[18], method);
    next = Le32(h + 19);
    CHECK_EQ(Le32(h + 23), e->content.size, "original_size");
    CHECK_EQ(Le16(h + 27), Crc16(e->content.data, e->content.size), "crc");
    lnl = Le16(h + 29);
    CHECK_EQ(lnl, long_len + 1, "long_name_length");
    CHECK_EQ(h[31], 0, "reserved");
    if (method == 0) {
      CHECK_EQ(next, at + 32 + e->content.size + long_len + 1, "next_offset");
      if (at + 32 + e->content.size <= a->size && e->content.size &&
          memcmp(a->data + at + 32, e->content.data, e->content.size) != 0) {
        Fail(__LINE__, "entry %d (%s): stored data differ", i, e->long_name);
      }
    } else {
      /* Compressed data is kept only when it and the header take no more
       * room than the file. */
      CHECK(next > at + 32 + long_len + 1);
      CHECK(next - at - (long_len + 1) <= e->content.size);
    }
    if (next < at + 32 || next > a->size || lnl > next - at - 32) {
      Fail(__LINE__, "entry %d: next_offset %u out of place", i, (unsigned)next);
      return at;
    }
    if (memcmp(a->data + next - lnl, e->long_name, long_len + 1) != 0) {
      Fail(__LINE__, "entry %d: long name at %u is not \"%s\"", i, (unsigned)(next - lnl),
           e->long_name);
    }
    at = next;
  }
  if (!trailing_ok) CHECK_EQ(a->size, at, "archive size (end of the chain)");
  return at;
}

/* ------------------------------------------------------------------------ */
/* Scenario helpers */

char g_root[MAX_PATH]; /* the run's directory, absolute */
char g_dir[MAX_PATH];  /* the current scenario's directory */

/* Paths handed out by P() stay valid until the scenario ends. */
char g_paths[512][MAX_PATH];
int g_paths_used;

/* The path of name inside the scenario's directory. */
const char* P(const char* name) {
  char* out;
  if (g_paths_used == (int)(sizeof g_paths / sizeof g_paths[0])) {
    Fail(__LINE__, "too many paths in one scenario");
    g_paths_used = 0;
  }
  out = g_paths[g_paths_used++];
  snprintf(out, MAX_PATH, "%s\\%s", g_dir, name);
  return out;
}

/* A file with the fixed time stamp. */
void MakeFile(const char* name, const void* data, uint32_t size) {
  const char* path = P(name);
  if (!PutFile(path, data, size) || !SetFixedTime(path)) Fail(__LINE__, "cannot make %s", path);
}

void MakeRandomFile(const char* name, uint32_t size, uint32_t seed) {
  uint8_t* buf = (uint8_t*)malloc(size + 1);
  FillRandom(buf, size, seed);
  MakeFile(name, buf, size);
  free(buf);
}

void MakeTextFile(const char* name, const char* text) {
  MakeFile(name, text, (uint32_t)strlen(text));
}

/* ------------------------------------------------------------------------ */
/* Helpers the scenarios share */

/* Text that compresses well: words from a small vocabulary. */
void MakeWordsFile(const char* name, uint32_t size, uint32_t seed) {
  static const char* const words[] = {"archive ", "entry ", "window ", "match ", "the ",
                                      "of ", "length ", "header ", "volume ", "\r\n"};
  char* buf = (char*)malloc(size + 16);
  uint32_t n = 0, x = seed;
  while (n < size) {
    const char* w;
    size_t k;
    x = x * 1103515245u + 12345u;
    w = words[(x >> 16) % 10];
    for (k = 0; w[k] && n < size; ++k) buf[n++] = w[k];
  }
  MakeFile(name, buf, size);
  free(buf);
}

/* The number of entries in a directory, "." and ".." aside. */
int CountFiles(const char* dir) {
  char wildcard_path[MAX_PATH];
  WIN32_FIND_DATAA fd;
  HANDLE h;
  int n = 0;
  snprintf(wildcard_path, sizeof wildcard_path, "%s\\*", dir);
  h = FindFirstFileA(wildcard_path, &fd);
  if (h == INVALID_HANDLE_VALUE) return 0;
  do {
    if (strcmp(fd.cFileName, ".") && strcmp(fd.cFileName, "..")) ++n;
  } while (FindNextFileA(h, &fd));
  FindClose(h);
  return n;
}

/* An extracted file holds the entry's bytes, its time stamp and attributes. */
void CheckExtracted(const char* path, const Expect* e) {
  Blob b = ReadAll(path);
  FILETIME want = FixedTime(), got;
  HANDLE h;
  if (!b.exists) {
    Fail(__LINE__, "%s was not extracted", path);
    return;
  }
  if (!SameBlob(&b, &e->content)) Fail(__LINE__, "%s: extracted bytes differ", path);
  FreeBlob(&b);
  CHECK_EQ(GetFileAttributesA(path) & 0xFFFF, e->attributes, path);
  h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE || !GetFileTime(h, NULL, NULL, &got) ||
      CompareFileTime(&got, &want) != 0) {
    Fail(__LINE__, "%s: last-write time not restored", path);
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

/* The bytes of entry `index` of an archive image (header to next_offset);
 * *size receives their count. NULL when the chain does not reach it. */
const uint8_t* EntryBytes(const Blob* a, int index, uint32_t* size) {
  uint32_t at = 480, next;
  int i;
  for (i = 0;; ++i) {
    if (at + 32 > a->size) return NULL;
    next = Le32(a->data + at + 19);
    if (next <= at || next > a->size) return NULL;
    if (i == index) break;
    at = next;
  }
  *size = next - at;
  return a->data + at;
}

/* Entry `index` of `after` is entry `old_index` of `before`, byte for byte,
 * but for its next_offset, which moved with it. */
void CheckMovedEntry(const Blob* before, int old_index, const Blob* after, int index) {
  uint32_t n0 = 0, n1 = 0, at;
  const uint8_t* e0 = EntryBytes(before, old_index, &n0);
  const uint8_t* e1 = EntryBytes(after, index, &n1);
  if (!e0 || !e1 || n0 != n1) {
    Fail(__LINE__, "entry %d (was %d) missing or resized", index, old_index);
    return;
  }
  at = (uint32_t)(e1 - after->data);
  CHECK_EQ(Le32(e1 + 19), at + n1, "moved next_offset");
  if (memcmp(e0, e1, 19) != 0 || memcmp(e0 + 23, e1 + 23, n0 - 23) != 0) {
    Fail(__LINE__, "entry %d (was %d) changed beyond its next_offset", index, old_index);
  }
}

/* Whether the system refuses to open a read-only file for writing. Windows
 * does; wine run by root does not (the Unix permissions do not bind root). */
int ReadOnlyEnforced(void) {
  const char* probe = P("RO-PROBE");
  HANDLE h;
  PutFile(probe, "x", 1);
  SetFileAttributesA(probe, FILE_ATTRIBUTE_READONLY);
  h = CreateFileA(probe, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  SetFileAttributesA(probe, FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(probe);
  return h == INVALID_HANDLE_VALUE;
}

/* Opens a file the way another program reading it would: sharing reads only. */
HANDLE HoldOpen(const char* path) {
  return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
}
