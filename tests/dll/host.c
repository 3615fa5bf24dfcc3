/* A host program for KESTRUN.DLL, as a Windows application would use it.
 *
 * It loads the library with LoadLibraryA, resolves the nine exports by name
 * with GetProcAddress and calls them through stdcall function pointers, on
 * real files in a fresh directory. Every archive is checked byte by byte
 * against what the format says it must hold, with this program's own reader
 * and CRC, not the library's.
 *
 *   kestrun_host run DIR            run the scenario table inside DIR (wiped first)
 *   kestrun_host make MODE ARC LIST call Archive (MODE "compressed"), ArchiveNC
 *                                   ("stored"), Ajoute ("append-compressed") or
 *                                   AjouteNC ("append-stored") once; exit 0 when
 *                                   it returns 0
 *   kestrun_host make delete ARC PATTERN    Supprime once; exit 0 on 0
 *   kestrun_host make split FILE SIZE       Split once; exit 0 on 1 or more
 *
 * "run" prints one line per scenario and then "N passed, N failed"; it exits
 * non-zero when any scenario failed.
 */
#include <windows.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrun.h"

/* ------------------------------------------------------------------------ */
/* The library */

enum {
  X_ARCHIVE,
  X_ARCHIVENC,
  X_AJOUTE,
  X_AJOUTENC,
  X_DESARCHIVE,
  X_SUPPRIME,
  X_REMPLACE,
  X_SPLIT,
  X_UNSPLIT,
  X_COUNT
};

static const char* const kExportNames[X_COUNT] = {
    "Archive",  "ArchiveNC", "Ajoute", "AjouteNC", "Desarchive",
    "Supprime", "Remplace",  "Split",  "UnSplit"};

static FARPROC g_export[X_COUNT];

static KestrunPairFn pArchive, pArchiveNC, pAjoute, pAjouteNC, pDesarchive, pSupprime,
    pRemplace;
static KestrunSplitFn pSplit;
static KestrunUnSplitFn pUnSplit;

static int LoadLibraryExports(void) {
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
static int32_t CallCounted(FARPROC fn, int nargs, uint32_t a, uint32_t b, int32_t* stack_change) {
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

static const char* g_case;
static int g_case_failures;

static void Fail(int line, const char* fmt, ...) {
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

#define CHECK(cond)                                  \
  do {                                               \
    if (!(cond)) Fail(__LINE__, "failed: %s", #cond); \
  } while (0)

#define CHECK_EQ(actual, expected, what)                                              \
  do {                                                                                \
    long long a_ = (long long)(actual), e_ = (long long)(expected);                   \
    if (a_ != e_) Fail(__LINE__, "%s: got %lld, want %lld", (what), a_, e_);          \
  } while (0)

/* ------------------------------------------------------------------------ */
/* Files */

typedef struct {
  uint8_t* data;
  uint32_t size;
  int exists;
} Blob;

static void FreeBlob(Blob* b) {
  free(b->data);
  b->data = NULL;
  b->size = 0;
  b->exists = 0;
}

static Blob ReadAll(const char* path) {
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

static int PutFile(const char* path, const void* data, uint32_t size) {
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  DWORD put = 0;
  int ok;
  if (h == INVALID_HANDLE_VALUE) return 0;
  ok = size == 0 || (WriteFile(h, data, size, &put, NULL) && put == size);
  CloseHandle(h);
  return ok;
}

static int Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

static int SameBlob(const Blob* a, const Blob* b) {
  return a->exists == b->exists && a->size == b->size &&
         (a->size == 0 || memcmp(a->data, b->data, a->size) == 0);
}

/* Every test file gets this last-write time: 2001-02-03 04:05:06 UTC. */
static FILETIME FixedTime(void) {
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

static int SetFixedTime(const char* path) {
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
static void FixedDos(uint16_t* date, uint16_t* time) {
  FILETIME ft = FixedTime(), local;
  SYSTEMTIME st;
  FileTimeToLocalFileTime(&ft, &local);
  FileTimeToSystemTime(&local, &st);
  *date = (uint16_t)(((st.wYear - 1980) << 9) | (st.wMonth << 5) | st.wDay);
  *time = (uint16_t)((st.wHour << 11) | (st.wMinute << 5) | (st.wSecond / 2));
}

static void RemoveTree(const char* dir) {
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
static void FillRandom(uint8_t* p, uint32_t n, uint32_t seed) {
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
static int PutList(const char* path, const char* const* paths, int count, uint32_t tail) {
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

static uint16_t Le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
static void PutLe32(uint8_t* p, uint32_t v) {
  PutLe16(p, (uint16_t)v);
  PutLe16(p + 2, (uint16_t)(v >> 16));
}

/* CRC-16/ARC, bit by bit: reflected polynomial 0x8005 (0xA001), init 0. */
static uint16_t Crc16(const uint8_t* p, uint32_t n) {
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
static void CheckHeader(const Blob* a, int16_t entry_count) {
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

/* What one entry must hold. */
typedef struct {
  const char* path;       /* as written into the list */
  const char* long_name;  /* its last component */
  char short_name[16];    /* the 8.3 alias the system gives the file */
  Blob content;
  uint16_t attributes;
  int method; /* for CheckEntries with METHOD_EACH: 0, 1, or -1 for either */
} Expect;

/* CheckEntries: take each entry's method from its Expect. */
#define METHOD_EACH (-1)

/* Fills e from the file on disk: its bytes, attributes and 8.3 alias. */
static void Describe(Expect* e, const char* path, const char* long_name) {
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
static uint32_t CheckEntries(const Blob* a, const Expect* exp, int count, int method_all,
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

static char g_root[MAX_PATH]; /* the run's directory, absolute */
static char g_dir[MAX_PATH];  /* the current scenario's directory */

/* Paths handed out by P() stay valid until the scenario ends. */
static char g_paths[512][MAX_PATH];
static int g_paths_used;

/* The path of name inside the scenario's directory. */
static const char* P(const char* name) {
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
static void MakeFile(const char* name, const void* data, uint32_t size) {
  const char* path = P(name);
  if (!PutFile(path, data, size) || !SetFixedTime(path)) Fail(__LINE__, "cannot make %s", path);
}

static void MakeRandomFile(const char* name, uint32_t size, uint32_t seed) {
  uint8_t* buf = (uint8_t*)malloc(size + 1);
  FillRandom(buf, size, seed);
  MakeFile(name, buf, size);
  free(buf);
}

static void MakeTextFile(const char* name, const char* text) {
  MakeFile(name, text, (uint32_t)strlen(text));
}

/* ------------------------------------------------------------------------ */
/* Scenarios */

/* Files of every kind of name and size, created with ArchiveNC: the header
 * image and every field of every entry. */
static void CreateStored(void) {
  const char* names[] = {"HELLO.TXT", "EMPTY.DAT", "ABCDEFGH.TXT", "NOEXT",
                         "Annual report.2000.txt", "RO.TXT", "BIG.BIN"};
  const char* list[8];
  Expect e[8];
  Blob a;
  int i, n = 7;
  MakeTextFile("HELLO.TXT", "Hello, world\r\n");
  MakeFile("EMPTY.DAT", "", 0);
  MakeRandomFile("ABCDEFGH.TXT", 4097, 1);
  MakeTextFile("NOEXT", "no extension at all");
  MakeRandomFile("Annual report.2000.txt", 300, 2);
  MakeTextFile("RO.TXT", "read-only");
  SetFileAttributesA(P("RO.TXT"), FILE_ATTRIBUTE_READONLY);
  MakeRandomFile("BIG.BIN", 65537, 3);
  for (i = 0; i < n; ++i) {
    list[i] = P(names[i]);
    Describe(&e[i], list[i], names[i]);
  }
  CHECK(e[5].attributes & FILE_ATTRIBUTE_READONLY);
  CHECK(strchr(e[4].short_name, '~') != NULL);
  PutList(P("LIST"), list, n, 0);
  CHECK_EQ(pArchiveNC(P("A.KST"), P("LIST")), 0, "ArchiveNC");
  a = ReadAll(P("A.KST"));
  CheckHeader(&a, (int16_t)n);
  CheckEntries(&a, e, n, 0, 0);
  /* The 12-character alias fills short_name with no NUL; the next field follows. */
  if (a.size > 480 + 32 * 3) {
    uint32_t third = Le32(a.data + 480 + 19);
    third = Le32(a.data + third + 19);
    CHECK(memcmp(a.data + third, "ABCDEFGH.TXT", 12) == 0);
  }
  FreeBlob(&a);
  for (i = 0; i < n; ++i) FreeBlob(&e[i].content);
}

/* Paths in a list as hosts write them: relative to the current directory,
 * with forward slashes, through a sub-directory and back, in another case
 * than on disk; the long name is always the last component as given. */
static void PathForms(void) {
  enum { N = 5 };
  char rel[MAX_PATH], cwd[MAX_PATH];
  static char fwd[MAX_PATH];
  const char* list[N];
  Expect e[N];
  Blob a;
  char* c;
  int i;
  CreateDirectoryA(P("sub"), NULL);
  MakeTextFile("sub\\Deep Name.data", "deep");
  MakeTextFile("FWD.TXT", "forward slashes");
  MakeTextFile("REL.TXT", "relative");
  MakeTextFile("Mixed.Case.TXT", "stored under the name the list gives");
  MakeTextFile("DOTDOT.TXT", "through a sub-directory and back");
  GetCurrentDirectoryA(sizeof cwd, cwd);
  /* g_dir lies below the current directory */
  snprintf(rel, sizeof rel, "%s\\REL.TXT", g_dir + strlen(cwd) + 1);
  list[0] = P("sub\\Deep Name.data");
  list[1] = P("FWD.TXT");
  list[2] = rel;
  list[3] = P("MIXED.case.txt");
  list[4] = P("sub\\..\\DOTDOT.TXT");
  Describe(&e[0], list[0], "Deep Name.data");
  Describe(&e[1], list[1], "FWD.TXT");
  Describe(&e[2], list[2], "REL.TXT");
  Describe(&e[3], list[3], "MIXED.case.txt");
  Describe(&e[4], list[4], "DOTDOT.TXT");
  snprintf(fwd, sizeof fwd, "%s", list[1]);
  for (c = fwd; *c; ++c)
    if (*c == '\\') *c = '/';
  list[1] = fwd;
  PutList(P("LIST"), list, N, 0);
  CHECK_EQ(pArchiveNC(P("P.KST"), P("LIST")), 0, "ArchiveNC");
  a = ReadAll(P("P.KST"));
  CheckHeader(&a, N);
  CheckEntries(&a, e, N, 0, 0);
  FreeBlob(&a);
  for (i = 0; i < N; ++i) FreeBlob(&e[i].content);
}

/* ArchiveNC replaces an existing file entirely, also a larger one. */
static void ReplacesExisting(void) {
  const char* list[1];
  Expect e[1];
  Blob a;
  MakeRandomFile("OLD.KST", 100000, 4);
  MakeTextFile("ONE.TXT", "one");
  list[0] = P("ONE.TXT");
  Describe(&e[0], list[0], "ONE.TXT");
  PutList(P("LIST"), list, 1, 0);
  CHECK_EQ(pArchiveNC(P("OLD.KST"), P("LIST")), 0, "ArchiveNC");
  a = ReadAll(P("OLD.KST"));
  CheckHeader(&a, 1);
  CheckEntries(&a, e, 1, 0, 0);
  FreeBlob(&a);
  FreeBlob(&e[0].content);
}

/* Appending three files to two: the old bytes stay as they were (but the
 * count), the new entries follow the old chain in list order. */
static void AppendStored(void) {
  const char* names[] = {"ONE.TXT", "TWO.BIN", "THREE.TXT", "FOUR.BIN", "Five long name.txt"};
  const char* list[5];
  Expect e[5];
  Blob before, after;
  int i;
  MakeTextFile("ONE.TXT", "first file");
  MakeRandomFile("TWO.BIN", 5000, 5);
  MakeTextFile("THREE.TXT", "third");
  MakeFile("FOUR.BIN", "", 0);
  MakeRandomFile("Five long name.txt", 8193, 6);
  for (i = 0; i < 5; ++i) {
    list[i] = P(names[i]);
    Describe(&e[i], list[i], names[i]);
  }
  PutList(P("LIST1"), list, 2, 0);
  PutList(P("LIST2"), list + 2, 3, 0);
  CHECK_EQ(pArchiveNC(P("A.KST"), P("LIST1")), 0, "ArchiveNC");
  before = ReadAll(P("A.KST"));
  CHECK_EQ(pAjouteNC(P("A.KST"), P("LIST2")), 0, "AjouteNC");
  after = ReadAll(P("A.KST"));
  CheckHeader(&after, 5);
  CheckEntries(&after, e, 5, 0, 0);
  if (after.size >= before.size && before.size > 98) {
    CHECK(memcmp(before.data, after.data, 96) == 0);
    CHECK(memcmp(before.data + 98, after.data + 98, before.size - 98) == 0);
  } else {
    Fail(__LINE__, "archive shrank from %u to %u", (unsigned)before.size, (unsigned)after.size);
  }
  FreeBlob(&before);
  FreeBlob(&after);
  for (i = 0; i < 5; ++i) FreeBlob(&e[i].content);
}

/* An empty list still creates the bare header (and fails); appending to it
 * writes the first entry at data_offset. */
static void AppendToEmptyArchive(void) {
  const char* list[1];
  Expect e[1];
  Blob a;
  PutList(P("EMPTY.LST"), NULL, 0, 0);
  CHECK_EQ(pArchiveNC(P("E.KST"), P("EMPTY.LST")), -1, "ArchiveNC, empty list");
  a = ReadAll(P("E.KST"));
  CHECK_EQ(a.size, 480, "size of an archive with no entries");
  CheckHeader(&a, 0);
  FreeBlob(&a);
  MakeRandomFile("DATA.BIN", 61, 7);
  list[0] = P("DATA.BIN");
  Describe(&e[0], list[0], "DATA.BIN");
  PutList(P("LIST"), list, 1, 0);
  CHECK_EQ(pAjouteNC(P("E.KST"), P("LIST")), 0, "AjouteNC");
  a = ReadAll(P("E.KST"));
  CheckHeader(&a, 1);
  CheckEntries(&a, e, 1, 0, 0);
  FreeBlob(&a);
  FreeBlob(&e[0].content);
}

/* Appending to a missing archive gives the same result and bytes as creating
 * it, for both methods. */
static void AppendFallsBackToCreation(void) {
  struct {
    KestrunPairFn append, create;
    const char* what;
  } rows[2];
  const char* list[2];
  int i;
  rows[0].append = pAjouteNC;
  rows[0].create = pArchiveNC;
  rows[0].what = "AjouteNC";
  rows[1].append = pAjoute;
  rows[1].create = pArchive;
  rows[1].what = "Ajoute";
  MakeRandomFile("ONE.BIN", 3000, 8);
  MakeTextFile("TWO.TXT", "two two two two two two two two two two two two");
  list[0] = P("ONE.BIN");
  list[1] = P("TWO.TXT");
  PutList(P("LIST"), list, 2, 0);
  for (i = 0; i < 2; ++i) {
    char by_append[32], by_create[32];
    Blob a, c;
    int32_t ra, rc;
    snprintf(by_append, sizeof by_append, "APP%d.KST", i);
    snprintf(by_create, sizeof by_create, "CRE%d.KST", i);
    ra = rows[i].append(P(by_append), P("LIST"));
    rc = rows[i].create(P(by_create), P("LIST"));
    CHECK_EQ(ra, rc, rows[i].what);
    a = ReadAll(P(by_append));
    c = ReadAll(P(by_create));
    if (!SameBlob(&a, &c)) Fail(__LINE__, "%s on a missing archive: bytes differ", rows[i].what);
    FreeBlob(&a);
    FreeBlob(&c);
  }
  CHECK_EQ(rows[0].append(P("APPX.KST"), P("LIST")), 0, "AjouteNC");
}

/* List files: missing, empty, one byte short of a record, one byte over. */
static void ListFiles(void) {
  struct {
    const char* name;
    int records;
    uint32_t tail;
    int32_t want;
    int16_t entries; /* -1: no archive must be created */
  } rows[] = {
      {"MISSING.LST", -1, 0, -1, -1},
      {"EMPTY.LST", 0, 0, -1, 0},
      {"SHORT.LST", 0, 299, -1, 0},
      {"ONE.LST", 1, 0, 0, 1},
      {"OVER.LST", 1, 1, 0, 1},
      {"PARTIAL.LST", 2, 150, 0, 2},
  };
  const char* files[2];
  Expect e[2];
  int i;
  MakeTextFile("F1.TXT", "file one");
  MakeTextFile("F2.TXT", "file two");
  files[0] = P("F1.TXT");
  files[1] = P("F2.TXT");
  Describe(&e[0], files[0], "F1.TXT");
  Describe(&e[1], files[1], "F2.TXT");
  for (i = 0; i < (int)(sizeof rows / sizeof rows[0]); ++i) {
    char arc[32];
    Blob a;
    snprintf(arc, sizeof arc, "L%d.KST", i);
    if (rows[i].records >= 0) PutList(P(rows[i].name), files, rows[i].records, rows[i].tail);
    CHECK_EQ(pArchiveNC(P(arc), P(rows[i].name)), rows[i].want, rows[i].name);
    a = ReadAll(P(arc));
    if (rows[i].entries < 0) {
      if (a.exists) Fail(__LINE__, "%s: an archive was created", rows[i].name);
    } else {
      CheckHeader(&a, rows[i].entries);
      CheckEntries(&a, e, rows[i].entries, 0, 0);
    }
    FreeBlob(&a);
  }
  /* The same through the append path on an existing archive: no record, -1,
   * and the archive keeps its bytes. */
  {
    Blob before, after;
    CHECK_EQ(pAjouteNC(P("L3.KST"), P("SHORT.LST")), -1, "AjouteNC, no record");
    CHECK_EQ(pAjouteNC(P("L3.KST"), P("MISSING.LST")), -1, "AjouteNC, missing list");
    before = ReadAll(P("L4.KST"));
    after = ReadAll(P("L3.KST"));
    if (!SameBlob(&before, &after)) Fail(__LINE__, "AjouteNC with no record changed the archive");
    FreeBlob(&before);
    FreeBlob(&after);
  }
  FreeBlob(&e[0].content);
  FreeBlob(&e[1].content);
}

/* A missing file in the middle of a list: the entries before it are counted,
 * the ones after it are not attempted, and the file ends with the last of
 * them. */
static void MissingFileMidList(void) {
  const char* list[3];
  Expect e[1];
  Blob a;
  uint32_t i;
  MakeTextFile("FIRST.TXT", "first");
  MakeTextFile("THIRD.TXT", "third, never added");
  list[0] = P("FIRST.TXT");
  list[1] = P("GONE.TXT");
  list[2] = P("THIRD.TXT");
  Describe(&e[0], list[0], "FIRST.TXT");
  PutList(P("LIST"), list, 3, 0);
  CHECK_EQ(pArchiveNC(P("M.KST"), P("LIST")), -1, "ArchiveNC");
  a = ReadAll(P("M.KST"));
  CheckHeader(&a, 1);
  CheckEntries(&a, e, 1, 0, 0);
  for (i = 0; i + 9 <= a.size; ++i) {
    if (memcmp(a.data + i, "THIRD.TXT", 9) == 0) {
      Fail(__LINE__, "the file after the missing one was added");
      break;
    }
  }
  FreeBlob(&a);
  /* Appending the same list to a good archive: -1, one more entry counted. */
  {
    const char* one[1];
    Expect e2[2];
    one[0] = P("THIRD.TXT");
    PutList(P("LIST1"), one, 1, 0);
    CHECK_EQ(pArchiveNC(P("N.KST"), P("LIST1")), 0, "ArchiveNC");
    CHECK_EQ(pAjouteNC(P("N.KST"), P("LIST")), -1, "AjouteNC");
    Describe(&e2[0], one[0], "THIRD.TXT");
    e2[1] = e[0];
    e2[1].content = ReadAll(P("FIRST.TXT"));
    a = ReadAll(P("N.KST"));
    CheckHeader(&a, 2);
    CheckEntries(&a, e2, 2, 0, 0);
    FreeBlob(&a);
    FreeBlob(&e2[0].content);
    FreeBlob(&e2[1].content);
  }
  FreeBlob(&e[0].content);
}

/* A list that names the archive being written: the archive is open without
 * sharing writes, so that record fails like any unreadable file, after the
 * entries before it are counted; the archive never swallows itself. */
static void ArchiveListsItself(void) {
  const char* list[3];
  Expect e[2];
  Blob a;
  MakeTextFile("X.TXT", "before the archive");
  MakeTextFile("Y.TXT", "after the archive");
  list[0] = P("X.TXT");
  list[1] = P("SELF.KST");
  list[2] = P("Y.TXT");
  Describe(&e[0], list[0], "X.TXT");
  Describe(&e[1], list[2], "Y.TXT");
  PutList(P("LIST"), list, 3, 0);
  CHECK_EQ(pArchiveNC(P("SELF.KST"), P("LIST")), -1, "ArchiveNC listing itself");
  a = ReadAll(P("SELF.KST"));
  CheckHeader(&a, 1);
  CheckEntries(&a, e, 1, 0, 0);
  FreeBlob(&a);
  list[0] = P("Y.TXT");
  list[1] = P("SELF.KST");
  PutList(P("LIST2"), list, 2, 0);
  CHECK_EQ(pAjoute(P("SELF.KST"), P("LIST2")), -1, "Ajoute listing itself");
  a = ReadAll(P("SELF.KST"));
  CheckHeader(&a, 2);
  e[1].method = -1;
  {
    Expect two[2];
    two[0] = e[0];
    two[0].method = 0;
    two[1] = e[1];
    CheckEntries(&a, two, 2, METHOD_EACH, 0);
  }
  FreeBlob(&a);
  FreeBlob(&e[0].content);
  FreeBlob(&e[1].content);
}

/* Files that are not archives of this format, or whose chain is broken: the
 * append refuses them and leaves every byte as it was. */
static void NotAnArchiveUntouched(void) {
  enum { TEXT, SHORT, TAG, OFFSET, COUNT_OVER, NEXT_PAST_END, NEXT_BACK, COUNT_NEG, ROWS };
  static const char* const what[ROWS] = {
      "text file", "100-byte file", "format_tag 301", "data_offset 481",
      "entry_count past the chain", "next_offset past the end", "next_offset backwards",
      "negative entry_count"};
  const char* one[1];
  Blob good;
  int i;
  MakeTextFile("X.TXT", "an entry");
  one[0] = P("X.TXT");
  PutList(P("LIST"), one, 1, 0);
  CHECK_EQ(pArchiveNC(P("GOOD.KST"), P("LIST")), 0, "ArchiveNC");
  good = ReadAll(P("GOOD.KST"));
  if (good.size < 480 + 32) {
    Fail(__LINE__, "no archive to damage");
    FreeBlob(&good);
    return;
  }
  for (i = 0; i < ROWS; ++i) {
    char name[32];
    uint8_t* img = (uint8_t*)malloc(good.size);
    uint32_t size = good.size;
    Blob before, after;
    int m;
    memcpy(img, good.data, good.size);
    switch (i) {
      case TEXT: {
        static const char text[] = "This is a plain text file, and it is long enough to "
                                   "be read as a header prefix of 128 bytes by a careless "
                                   "reader, which must not take it for an archive.\r\n";
        size = sizeof text - 1;
        memcpy(img, text, size);
        break;
      }
      case SHORT: size = 100; break;
      case TAG: PutLe32(img + 84, 301); break;
      case OFFSET: PutLe32(img + 92, 481); break;
      case COUNT_OVER: PutLe16(img + 96, 2); break;
      case NEXT_PAST_END: PutLe32(img + 480 + 19, good.size + 1000); break;
      case NEXT_BACK:
        PutLe16(img + 96, 3);
        PutLe32(img + 480 + 19, 480);
        break;
      case COUNT_NEG: PutLe16(img + 96, 0xFFFF); break;
    }
    for (m = 0; m < 2; ++m) {
      snprintf(name, sizeof name, "BAD%d%c.KST", i, m ? 'C' : 'S');
      PutFile(P(name), img, size);
      before = ReadAll(P(name));
      CHECK_EQ((m ? pAjoute : pAjouteNC)(P(name), P("LIST")), -1, what[i]);
      after = ReadAll(P(name));
      if (!SameBlob(&before, &after)) {
        Fail(__LINE__, "%s: %s changed the file", what[i], m ? "Ajoute" : "AjouteNC");
      }
      FreeBlob(&before);
      FreeBlob(&after);
    }
    free(img);
  }
  FreeBlob(&good);
}

/* An archive already holding 32,767 entries, the most the count can hold:
 * appending refuses the record (-1) and the count does not wrap. */
static void EntryCountNeverWraps(void) {
  enum { FULL = 32767, ENTRY = 32 + 6 };
  uint32_t size = 480 + (uint32_t)FULL * ENTRY, at, i;
  uint8_t* img = (uint8_t*)calloc(size, 1);
  const char* one[1];
  Blob after;
  uint16_t date, time;
  FixedDos(&date, &time);
  memcpy(img, "KESTRUN test archive\r\n", 22);
  memset(img + 22, ' ', 76 - 22);
  img[77] = 0x0D;
  img[78] = 0x0A;
  img[79] = 0x1A;
  PutLe32(img + 80, 0x0106A9D6u);
  PutLe32(img + 84, 300);
  PutLe32(img + 88, 128);
  PutLe32(img + 92, 480);
  PutLe16(img + 96, FULL);
  for (i = 0, at = 480; i < FULL; ++i, at += ENTRY) {
    memcpy(img + at, "A.TXT", 5);
    PutLe16(img + at + 12, FILE_ATTRIBUTE_ARCHIVE);
    PutLe16(img + at + 14, date);
    PutLe16(img + at + 16, time);
    PutLe32(img + at + 19, at + ENTRY);
    PutLe16(img + at + 29, 6);
    memcpy(img + at + 32, "A.TXT", 6);
  }
  PutFile(P("FULL.KST"), img, size);
  MakeTextFile("ONE.TXT", "one too many");
  one[0] = P("ONE.TXT");
  PutList(P("LIST"), one, 1, 0);
  CHECK_EQ(pAjouteNC(P("FULL.KST"), P("LIST")), -1, "AjouteNC on a full archive");
  CHECK_EQ(pAjoute(P("FULL.KST"), P("LIST")), -1, "Ajoute on a full archive");
  CHECK_EQ(pRemplace(P("FULL.KST"), P("ONE.TXT")), -1, "Remplace on a full archive");
  after = ReadAll(P("FULL.KST"));
  if (after.size != size || memcmp(after.data, img, size) != 0) {
    Fail(__LINE__, "the full archive was changed (count now %d)",
         after.size >= 98 ? (int16_t)Le16(after.data + 96) : -1);
  }
  /* Still readable: deleting by a pattern that matches nothing walks all of it. */
  CHECK_EQ(pSupprime(P("FULL.KST"), "NOTHING.*"), 0, "Supprime on a full archive");
  FreeBlob(&after);
  after = ReadAll(P("FULL.KST"));
  if (after.size != size || memcmp(after.data, img, size) != 0) {
    Fail(__LINE__, "a rewrite of the full archive is not the same archive");
  }
  FreeBlob(&after);
  free(img);
}

/* Paths up to the 259-character limit work; longer ones are refused with the
 * failure value by every export, and nothing is overrun. */
static void LongPaths(void) {
  char dir[MAX_PATH + 8], arc[1024], huge[1024], buf[MAX_PATH];
  const char* one[1];
  Blob a;
  size_t n;
  int32_t r;
  snprintf(dir, sizeof dir, "%s", g_dir);
  /* Directories until a 12-character file name brings the path to 259. */
  while (strlen(dir) + 1 + 40 + 1 + 12 <= 259) {
    strcat(dir, "\\");
    n = strlen(dir);
    memset(dir + n, 'd', 40);
    dir[n + 40] = 0;
    if (!CreateDirectoryA(dir, NULL)) {
      Fail(__LINE__, "cannot create %s", dir);
      return;
    }
  }
  n = 259 - strlen(dir) - 1 - 4; /* name part of NAME.KST */
  snprintf(arc, sizeof arc, "%s\\%.*s.KST", dir, (int)n, "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk");
  CHECK_EQ(strlen(arc), 259, "archive path length");
  MakeTextFile("SHORT.TXT", "a file for long paths");
  one[0] = P("SHORT.TXT");
  PutList(P("LIST"), one, 1, 0);
  CHECK_EQ(pArchiveNC(arc, P("LIST")), 0, "ArchiveNC, 259-character archive path");
  CHECK_EQ(pAjoute(arc, P("LIST")), 0, "Ajoute, 259-character archive path");
  a = ReadAll(arc);
  CheckHeader(&a, 2);
  FreeBlob(&a);
  CHECK_EQ(pSupprime(arc, "SHORT.TXT"), 0, "Supprime, 259-character archive path");

  /* Far too long: refused, whatever the export. */
  memset(huge, 'x', 900);
  memcpy(huge, g_dir, strlen(g_dir));
  huge[strlen(g_dir)] = '\\';
  memcpy(huge + 896, ".KST", 5);
  CHECK_EQ(pArchiveNC(huge, P("LIST")), -1, "ArchiveNC, 900-character path");
  CHECK_EQ(pAjouteNC(huge, P("LIST")), -1, "AjouteNC, 900-character path");
  CHECK_EQ(pArchive(P("OK.KST"), huge), -1, "Archive, 900-character list path");
  CHECK_EQ(pDesarchive(arc, huge), -1, "Desarchive, 900-character target");
  CHECK_EQ(pSupprime(huge, NULL), -1, "Supprime, 900-character path");
  /* An over-long pattern or file path matches nothing or is refused; either
   * way the archive keeps its bytes. */
  a = ReadAll(arc);
  r = pSupprime(arc, huge);
  CHECK(r == -1 || r == 0);
  r = pRemplace(arc, huge);
  CHECK(r == -1 || r == 0);
  {
    Blob after = ReadAll(arc);
    if (!SameBlob(&a, &after)) Fail(__LINE__, "an over-long pattern changed the archive");
    FreeBlob(&after);
  }
  FreeBlob(&a);
  CHECK_EQ(pSplit(huge, 5000), -1, "Split, 900-character path");
  memcpy(buf, huge, sizeof buf - 1);
  buf[sizeof buf - 1] = 0;
  memcpy(buf + sizeof buf - 5, ".P00", 5);
  CHECK_EQ(pUnSplit(buf), 0, "UnSplit, 259-character missing volume");
  /* A list record of 299 characters naming nothing: a failure, not a crash. */
  {
    char rec[300];
    const char* bad[1];
    memset(rec, 'y', 299);
    rec[299] = 0;
    bad[0] = rec;
    PutList(P("LONG.LST"), bad, 1, 0);
    CHECK_EQ(pArchiveNC(P("L.KST"), P("LONG.LST")), -1, "ArchiveNC, 299-character record");
  }
}

/* A directory that does not exist: nothing is created. */
static void MissingDirectory(void) {
  const char* one[1];
  MakeTextFile("X.TXT", "x");
  one[0] = P("X.TXT");
  PutList(P("LIST"), one, 1, 0);
  CHECK_EQ(pAjouteNC(P("NODIR\\A.KST"), P("LIST")), -1, "AjouteNC");
  CHECK_EQ(pArchiveNC(P("NODIR\\A.KST"), P("LIST")), -1, "ArchiveNC");
  CHECK(!Exists(P("NODIR")));
}

/* Every export removes its own arguments from the stack (stdcall), and gives
 * its failure value for files that do not exist; null arguments are refused
 * the same way rather than crashing the host. */
static void CallingConventionAndFailureValues(void) {
  struct {
    int which, nargs;
    int32_t want;
  } rows[] = {
      {X_ARCHIVE, 2, -1},  {X_ARCHIVENC, 2, -1}, {X_AJOUTE, 2, -1},  {X_AJOUTENC, 2, -1},
      {X_DESARCHIVE, 2, -1}, {X_SUPPRIME, 2, -1}, {X_REMPLACE, 2, -1}, {X_SPLIT, 2, -1},
      {X_UNSPLIT, 1, 0},
  };
  static char buf[MAX_PATH];
  int i;
  for (i = 0; i < (int)(sizeof rows / sizeof rows[0]); ++i) {
    const char* name = kExportNames[rows[i].which];
    int32_t change = 0, r;
    uint32_t a = (uint32_t)(uintptr_t)P("NOSUCH.KST");
    uint32_t b = (uint32_t)(uintptr_t)P("NOSUCH.LST");
    if (rows[i].which == X_SPLIT) b = 5000;
    if (rows[i].which == X_REMPLACE) { /* a file that exists: the archive is what is missing */
      MakeTextFile("EXISTS.TXT", "x");
      b = (uint32_t)(uintptr_t)P("EXISTS.TXT");
    }
    if (rows[i].which == X_UNSPLIT) {
      snprintf(buf, sizeof buf, "%s", P("NOSUCH.P00"));
      a = (uint32_t)(uintptr_t)buf;
    }
    r = CallCounted(g_export[rows[i].which], rows[i].nargs, a, b, &change);
    if (change != 0) Fail(__LINE__, "%s leaves %d bytes on the stack: not stdcall", name, -change);
    CHECK_EQ(r, rows[i].want, name);
    /* The same with null pointers. */
    r = CallCounted(g_export[rows[i].which], rows[i].nargs, 0, 0, &change);
    if (change != 0) Fail(__LINE__, "%s leaves %d bytes on the stack: not stdcall", name, -change);
    CHECK_EQ(r, rows[i].want, name);
  }
  CHECK(!Exists(P("NOSUCH.KST")));
}

/* Text that compresses well: words from a small vocabulary. */
static void MakeWordsFile(const char* name, uint32_t size, uint32_t seed) {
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
static int CountFiles(const char* dir) {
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
static void CheckExtracted(const char* path, const Expect* e) {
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

/* Compressed entries where compression pays, stored ones where it does not;
 * every file extracted back whole with its time stamp and attributes, twice
 * into the same directory (the second time over read-only files). */
static void CompressedRoundTrip(void) {
  struct {
    const char* name;
    int kind; /* 0 words, 1 random, 2 zeros */
    uint32_t size;
    int method;
  } rows[] = {
      {"TEXT.TXT", 0, 20000, 1},     {"RANDOM.BIN", 1, 5000, 0},
      {"EMPTY.DAT", 1, 0, 0},        {"ONE.BIN", 1, 1, 0},
      {"ZEROS.BIN", 2, 4097, 1},     {"Long text name.document", 0, 3000, 1},
      {"S4096.BIN", 1, 4096, 0},     {"RO.TXT", 0, 500, 1},
  };
  enum { N = sizeof rows / sizeof rows[0] };
  const char* list[N];
  Expect e[N];
  Blob a;
  int i, pass;
  for (i = 0; i < N; ++i) {
    if (rows[i].kind == 0) {
      MakeWordsFile(rows[i].name, rows[i].size, (uint32_t)i);
    } else if (rows[i].kind == 1) {
      MakeRandomFile(rows[i].name, rows[i].size, (uint32_t)i + 20);
    } else {
      uint8_t* z = (uint8_t*)calloc(rows[i].size + 1, 1);
      MakeFile(rows[i].name, z, rows[i].size);
      free(z);
    }
  }
  SetFileAttributesA(P("RO.TXT"), FILE_ATTRIBUTE_READONLY);
  for (i = 0; i < N; ++i) {
    list[i] = P(rows[i].name);
    Describe(&e[i], list[i], rows[i].name);
    e[i].method = rows[i].method;
  }
  PutList(P("LIST"), list, N, 0);
  CHECK_EQ(pArchive(P("C.KST"), P("LIST")), 0, "Archive");
  a = ReadAll(P("C.KST"));
  CheckHeader(&a, N);
  CheckEntries(&a, e, N, METHOD_EACH, 0);
  FreeBlob(&a);

  CreateDirectoryA(P("OUT"), NULL);
  for (pass = 0; pass < 2; ++pass) {
    char target[MAX_PATH];
    snprintf(target, sizeof target, "%s\\", P("OUT"));
    CHECK_EQ(pDesarchive(P("C.KST"), target), 0, pass ? "Desarchive again" : "Desarchive");
    for (i = 0; i < N; ++i) {
      char out[MAX_PATH];
      snprintf(out, sizeof out, "%s\\%s", P("OUT"), rows[i].name);
      CheckExtracted(out, &e[i]);
    }
    CHECK_EQ(CountFiles(P("OUT")), N, "files in the output directory");
  }

  /* Ajoute adds compressed entries behind stored ones and the reverse. */
  {
    const char* more[1];
    more[0] = P("TEXT.TXT");
    PutList(P("LIST1"), more, 1, 0);
    CHECK_EQ(pArchiveNC(P("M.KST"), P("LIST1")), 0, "ArchiveNC");
    CHECK_EQ(pAjoute(P("M.KST"), P("LIST1")), 0, "Ajoute");
    CHECK_EQ(pAjouteNC(P("M.KST"), P("LIST1")), 0, "AjouteNC");
    a = ReadAll(P("M.KST"));
    CheckHeader(&a, 3);
    {
      Expect three[3];
      three[0] = e[0];
      three[0].method = 0;
      three[1] = e[0];
      three[1].method = 1;
      three[2] = three[0];
      CheckEntries(&a, three, 3, METHOD_EACH, 0);
    }
    FreeBlob(&a);
  }
  for (i = 0; i < N; ++i) FreeBlob(&e[i].content);
}

/* An append ends the file where its chain ends. Bytes that an earlier failed
 * call left behind the chain (no reader reaches them) are cut off by an
 * append that succeeds, also one that writes fewer bytes than they take and
 * one whose entry is kept compressed, and by one that fails, which keeps the
 * entries it completed before the failure. (The format's first writers left
 * such bytes in place.) */
static void AppendCutsBehindTheChain(void) {
  struct {
    KestrunPairFn* fn;
    const char* what;
    int records; /* of LIST: the file to add, then a missing one */
    int32_t want;
    int method;
  } rows[] = {
      {&pAjouteNC, "AjouteNC", 1, 0, 0},
      {&pAjoute, "Ajoute", 1, 0, 1},
      {&pAjouteNC, "AjouteNC, then a missing file", 2, -1, 0},
      {&pAjoute, "Ajoute, then a missing file", 2, -1, 1},
  };
  const char* list[2];
  Expect e[2];
  Blob orig;
  uint8_t* img;
  int i;
  MakeTextFile("OLD.TXT", "the archive's first entry");
  MakeWordsFile("WORDS.TXT", 6000, 3);
  list[0] = P("OLD.TXT");
  PutList(P("LIST1"), list, 1, 0);
  CHECK_EQ(pArchiveNC(P("BASE.KST"), P("LIST1")), 0, "ArchiveNC");
  orig = ReadAll(P("BASE.KST"));
  if (!orig.exists) {
    Fail(__LINE__, "no archive to append to");
    return;
  }
  Describe(&e[0], list[0], "OLD.TXT");
  e[0].method = 0;
  list[0] = P("WORDS.TXT");
  list[1] = P("GONE.TXT");
  Describe(&e[1], list[0], "WORDS.TXT");
  img = (uint8_t*)malloc(orig.size + 20000);
  memcpy(img, orig.data, orig.size);
  FillRandom(img + orig.size, 20000, 4);
  for (i = 0; i < (int)(sizeof rows / sizeof rows[0]); ++i) {
    char arc[32];
    Blob a;
    snprintf(arc, sizeof arc, "TAIL%d.KST", i);
    PutFile(P(arc), img, orig.size + 20000);
    PutList(P("LIST"), list, rows[i].records, 0);
    CHECK_EQ((*rows[i].fn)(P(arc), P("LIST")), rows[i].want, rows[i].what);
    e[1].method = rows[i].method;
    a = ReadAll(P(arc));
    CheckHeader(&a, 2);
    CheckEntries(&a, e, 2, METHOD_EACH, 0);
    FreeBlob(&a);
  }
  free(img);
  FreeBlob(&orig);
  FreeBlob(&e[0].content);
  FreeBlob(&e[1].content);
}

/* Desarchive's target: directory and pattern in one string. */
static void ExtractTargets(void) {
  static const char* const names[] = {"DOC1.TXT", "DOC2.DAT", "NOTE.TXT", "Long Name.txt"};
  enum { N = 4 };
  struct {
    const char* dir;     /* made inside the scenario directory, NULL: none */
    const char* target;  /* %s: the scenario directory */
    int32_t want;
    unsigned files;      /* bit i: names[i] extracted */
    int relative;        /* target relative to the current directory */
  } rows[] = {
      {"O1", "%s\\O1\\", 0, 0xF, 0},
      {"O2", "%s\\O2\\*.txt", 0, 0xD, 0},
      {"O3", "%s\\O3\\DOC?.*", 0, 0x3, 0},
      {"O4", "%s\\O4\\*.ZIP", -1, 0, 0},
      {"O5", "%s\\O5\\long name.TXT", 0, 0x8, 0},
      {"O6", "%s\\O6\\NOTE.TXT", 0, 0x4, 1},
      {"O7", "%s\\O7/*.TXT", -1, 0, 0},
      {NULL, "%s\\NODIR\\*.*", -1, 0, 0},
  };
  const char* list[N];
  Expect e[N];
  char cwd[MAX_PATH];
  int i, k;
  GetCurrentDirectoryA(sizeof cwd, cwd);
  for (i = 0; i < N; ++i) {
    MakeWordsFile(names[i], 1000 + 100 * (uint32_t)i, (uint32_t)i);
    list[i] = P(names[i]);
    Describe(&e[i], list[i], names[i]);
  }
  PutList(P("LIST"), list, N, 0);
  CHECK_EQ(pArchive(P("T.KST"), P("LIST")), 0, "Archive");
  /* Read-only, hidden or system files of the entries' names are replaced. */
  CreateDirectoryA(P("O1"), NULL);
  MakeTextFile("O1\\NOTE.TXT", "an older, read-only note");
  SetFileAttributesA(P("O1\\NOTE.TXT"), FILE_ATTRIBUTE_READONLY);
  MakeTextFile("O1\\DOC1.TXT", "an older, hidden system file");
  SetFileAttributesA(P("O1\\DOC1.TXT"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  for (i = 0; i < (int)(sizeof rows / sizeof rows[0]); ++i) {
    char target[MAX_PATH];
    int want_count = 0;
    const char* base = g_dir;
    if (rows[i].relative) base = g_dir + strlen(cwd) + 1;
    if (rows[i].dir) CreateDirectoryA(P(rows[i].dir), NULL);
    snprintf(target, sizeof target, rows[i].target, base);
    CHECK_EQ(pDesarchive(P("T.KST"), target), rows[i].want, target);
    for (k = 0; k < N; ++k) {
      char out[MAX_PATH];
      if (!rows[i].dir) break;
      snprintf(out, sizeof out, "%s\\%s", P(rows[i].dir), names[k]);
      if (rows[i].files & (1u << k)) {
        CheckExtracted(out, &e[k]);
        ++want_count;
      } else if (Exists(out)) {
        Fail(__LINE__, "%s: %s extracted", target, names[k]);
      }
    }
    if (rows[i].dir) CHECK_EQ(CountFiles(P(rows[i].dir)), want_count, target);
  }
  CHECK(!Exists(P("NODIR")));
  /* An empty target: every entry, into the current directory. */
  CreateDirectoryA(P("O8"), NULL);
  if (SetCurrentDirectoryA(P("O8"))) {
    CHECK_EQ(pDesarchive(P("T.KST"), ""), 0, "empty target");
    SetCurrentDirectoryA(cwd);
    for (k = 0; k < N; ++k) {
      char out[MAX_PATH];
      snprintf(out, sizeof out, "%s\\%s", P("O8"), names[k]);
      CheckExtracted(out, &e[k]);
    }
    CHECK_EQ(CountFiles(P("O8")), N, "files extracted into the current directory");
  } else {
    Fail(__LINE__, "cannot enter O8");
  }
  CHECK_EQ(CountFiles(g_dir), N + 2 + 8, "files in the scenario directory");
  for (i = 0; i < N; ++i) FreeBlob(&e[i].content);
}

/* "D:DOC?.*": a drive letter and colon alone is the current directory of that
 * drive. The test prefix maps D: to a directory of its own, marked with
 * KESTRUN-TEST-DRIVE so that no real drive is ever written to. */
static void DriveRelativeTarget(void) {
  static const char* const names[] = {"DOC1.TXT", "DOC2.DAT", "NOTE.TXT"};
  const char* list[3];
  Expect e[3];
  int i;
  if (!Exists("D:\\KESTRUN-TEST-DRIVE")) {
    Fail(__LINE__, "no test drive D: (D:\\KESTRUN-TEST-DRIVE is missing)");
    return;
  }
  {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA("D:\\*", &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        char p[MAX_PATH];
        if (!strcmp(fd.cFileName, "KESTRUN-TEST-DRIVE") || fd.cFileName[0] == '.') continue;
        snprintf(p, sizeof p, "D:\\%s", fd.cFileName);
        SetFileAttributesA(p, FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(p);
      } while (FindNextFileA(h, &fd));
      FindClose(h);
    }
  }
  {
    /* Make D:'s own current directory its root, whatever an earlier run left,
     * then come back to the current directory of the run. */
    char cwd[MAX_PATH];
    GetCurrentDirectoryA(sizeof cwd, cwd);
    SetCurrentDirectoryA("D:\\");
    SetCurrentDirectoryA(cwd);
  }
  for (i = 0; i < 3; ++i) {
    MakeWordsFile(names[i], 700, (uint32_t)i);
    list[i] = P(names[i]);
    Describe(&e[i], list[i], names[i]);
  }
  PutList(P("LIST"), list, 3, 0);
  CHECK_EQ(pArchive(P("D.KST"), P("LIST")), 0, "Archive");
  CHECK_EQ(pDesarchive(P("D.KST"), "D:DOC?.*"), 0, "D:DOC?.*");
  CheckExtracted("D:\\DOC1.TXT", &e[0]);
  CheckExtracted("D:\\DOC2.DAT", &e[1]);
  CHECK(!Exists("D:\\NOTE.TXT"));
  /* A forward slash separates nothing: the directory part is "D:" and the
   * pattern is the rest, which matches no entry. */
  CHECK_EQ(pDesarchive(P("D.KST"), "D:/OUT/*.TXT"), -1, "D:/OUT/*.TXT");
  CHECK_EQ(CountFiles("D:"), 3, "files on D:");
  for (i = 0; i < 3; ++i) FreeBlob(&e[i].content);
}

/* Entry names that are not one plain file name (devices, COM0, LPT0 and the
 * superscript ports among them, other directories, other drives, streams,
 * names Windows would silently change) are refused: -1, and nothing is
 * written anywhere, not even a temporary file. */
static void UnsafeEntryNames(void) {
  static const char* const bad[] = {
      "CON",        "NUL.TXT",       "nul.txt",          "com1",          "Com1.log",
      "LPT9",       "LPT1.DAT",      "CON .TXT",         "CONIN$",        "AUX.",
      "..\\EVIL.TXT", "C:\\EVIL.TXT", "C:EVIL.TXT",      "\\EVIL.TXT",    "\\\\server\\share\\x",
      "\\\\?\\C:\\x", "EVIL.TXT:strm", "SUB\\EVIL.TXT",   "/EVIL.TXT",     "..",
      "EVIL.TXT ",  "EVIL.",         "Z:\\EVIL.TXT",     ".",             "LPT0.TXT",
      "com0",       "COM\xB9.TXT",    "lpt\xC2\xB2",        "con  .log"};
  static const char* const fine[] = {"LPT10.TXT", "CONSOLE", "COMA.TXT", "xNUL"};
  static const char kName[] = "ABCDEFGHIJKLMNOPQRST.TXT"; /* the slot the names go into */
  const uint32_t slot = sizeof kName;
  const char* one[1];
  Blob good;
  int i;
  MakeTextFile(kName, "data that must stay inside its directory");
  one[0] = P(kName);
  PutList(P("LIST"), one, 1, 0);
  CHECK_EQ(pArchiveNC(P("GOOD.KST"), P("LIST")), 0, "ArchiveNC");
  good = ReadAll(P("GOOD.KST"));
  if (good.size != 480 + 32 + 40 + slot) {
    Fail(__LINE__, "unexpected archive size %u", (unsigned)good.size);
    FreeBlob(&good);
    return;
  }
  for (i = 0; i < (int)(sizeof bad / sizeof bad[0]); ++i) {
    char arc[32], out[32], target[MAX_PATH];
    memset(good.data + good.size - slot, 0, slot);
    memcpy(good.data + good.size - slot, bad[i], strlen(bad[i]));
    snprintf(arc, sizeof arc, "BAD%02d.KST", i);
    snprintf(out, sizeof out, "OUT%02d", i);
    PutFile(P(arc), good.data, good.size);
    CreateDirectoryA(P(out), NULL);
    snprintf(target, sizeof target, "%s\\", P(out));
    CHECK_EQ(pDesarchive(P(arc), target), -1, bad[i]);
    CHECK_EQ(CountFiles(P(out)), 0, bad[i]);
  }
  /* The same patch with names that merely look like devices extracts them,
   * so the refusals above come from the names alone. */
  for (i = 0; i < (int)(sizeof fine / sizeof fine[0]); ++i) {
    char arc[32], out[32], target[MAX_PATH];
    memset(good.data + good.size - slot, 0, slot);
    memcpy(good.data + good.size - slot, fine[i], strlen(fine[i]));
    snprintf(arc, sizeof arc, "FINE%02d.KST", i);
    snprintf(out, sizeof out, "FINE%02d", i);
    PutFile(P(arc), good.data, good.size);
    CreateDirectoryA(P(out), NULL);
    snprintf(target, sizeof target, "%s\\", P(out));
    CHECK_EQ(pDesarchive(P(arc), target), 0, fine[i]);
    CHECK_EQ(CountFiles(P(out)), 1, fine[i]);
  }
  CHECK(!Exists(P("EVIL.TXT")) && !Exists(P("SUB")) && !Exists(P("x")));
  {
    char up[MAX_PATH];
    snprintf(up, sizeof up, "%s\\EVIL.TXT", g_root);
    CHECK(!Exists(up));
  }
  CHECK(!Exists("C:\\EVIL.TXT") && !Exists("Z:\\EVIL.TXT") && !Exists("C:EVIL.TXT"));
  FreeBlob(&good);
}

/* Damaged entries are never reported as extracted, and leave no file under
 * their name; the files extracted before them stay. */
static void DamagedEntries(void) {
  const char* list[2];
  Blob a;
  Expect e[2];
  uint32_t second;
  int i;
  MakeWordsFile("FIRST.TXT", 3000, 1);
  MakeWordsFile("SECOND.TXT", 3000, 2);
  list[0] = P("FIRST.TXT");
  list[1] = P("SECOND.TXT");
  Describe(&e[0], list[0], "FIRST.TXT");
  Describe(&e[1], list[1], "SECOND.TXT");
  PutList(P("LIST"), list, 2, 0);
  for (i = 0; i < 2; ++i) {
    char arc[32], out[32], target[MAX_PATH], path[MAX_PATH];
    snprintf(arc, sizeof arc, "D%d.KST", i);
    snprintf(out, sizeof out, "OUT%d", i);
    CHECK_EQ((i ? pArchive : pArchiveNC)(P(arc), P("LIST")), 0, arc);
    a = ReadAll(P(arc));
    if (a.size < 480 + 100) {
      Fail(__LINE__, "no archive");
      FreeBlob(&a);
      continue;
    }
    second = Le32(a.data + 480 + 19);
    a.data[second + 32 + 20] ^= 0x55; /* one byte of the second entry's data */
    PutFile(P(arc), a.data, a.size);
    CreateDirectoryA(P(out), NULL);
    snprintf(target, sizeof target, "%s\\", P(out));
    CHECK_EQ(pDesarchive(P(arc), target), -1, i ? "damaged compressed entry" : "damaged stored entry");
    snprintf(path, sizeof path, "%s\\FIRST.TXT", P(out));
    CheckExtracted(path, &e[0]);
    CHECK_EQ(CountFiles(P(out)), 1, "files left in the output directory");
    FreeBlob(&a);
  }
  /* Not an archive: 1, and nothing created. An archive with no entries: -1. */
  MakeTextFile("PLAIN.TXT", "This is a plain text file and not an archive of any kind. "
                            "It is long enough for a header prefix to be read from it, "
                            "so only its format tag can tell.");
  CreateDirectoryA(P("OUTX"), NULL);
  {
    char target[MAX_PATH];
    snprintf(target, sizeof target, "%s\\", P("OUTX"));
    CHECK_EQ(pDesarchive(P("PLAIN.TXT"), target), 1, "Desarchive, not an archive");
    PutList(P("EMPTY.LST"), NULL, 0, 0);
    pArchiveNC(P("E.KST"), P("EMPTY.LST"));
    CHECK_EQ(pDesarchive(P("E.KST"), target), -1, "Desarchive, no entries");
    CHECK_EQ(CountFiles(P("OUTX")), 0, "files in the output directory");
  }
  FreeBlob(&e[0].content);
  FreeBlob(&e[1].content);
}

/* The bytes of entry `index` of an archive image (header to next_offset);
 * *size receives their count. NULL when the chain does not reach it. */
static const uint8_t* EntryBytes(const Blob* a, int index, uint32_t* size) {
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
static void CheckMovedEntry(const Blob* before, int old_index, const Blob* after, int index) {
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
static int ReadOnlyEnforced(void) {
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
static HANDLE HoldOpen(const char* path) {
  return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
}

/* Supprime: entries dropped by pattern through a temporary copy; kept entries
 * move byte for byte; the archive is changed only by a complete copy. */
static void DeleteEntries(void) {
  static const char* const names[] = {"A.TXT", "B.DAT", "C.TXT", "Long d.txt"};
  const char* list[4];
  Blob orig, a;
  int i, k;
  for (i = 0; i < 4; ++i) {
    MakeWordsFile(names[i], 2000 + 500 * (uint32_t)i, (uint32_t)i);
    list[i] = P(names[i]);
  }
  PutList(P("LIST"), list, 4, 0);
  CHECK_EQ(pArchive(P("ORIG.KST"), P("LIST")), 0, "Archive");
  orig = ReadAll(P("ORIG.KST"));

  /* A table of patterns and the entries (of the original four) that stay. */
  {
    struct {
      const char* pattern;
      int keep[4];
      int kept;
    } rows[] = {
        {"b.dat", {0, 2, 3}, 3},
        {"*.ZIP", {0, 1, 2, 3}, 4},
        {"*.txt", {1}, 1},
        {"?.*", {3}, 1},
        {"LONG D.TXT", {0, 1, 2}, 3},
        {NULL, {0}, 0},
        {"", {0}, 0},
        {"X\\*.TXT", {0, 1, 2, 3}, 4},
    };
    for (i = 0; i < (int)(sizeof rows / sizeof rows[0]); ++i) {
      char arc[32];
      snprintf(arc, sizeof arc, "DEL%d.KST", i);
      PutFile(P(arc), orig.data, orig.size);
      CHECK_EQ(pSupprime(P(arc), rows[i].pattern), 0, rows[i].pattern ? rows[i].pattern : "NULL");
      a = ReadAll(P(arc));
      CheckHeader(&a, (int16_t)rows[i].kept);
      for (k = 0; k < rows[i].kept; ++k) CheckMovedEntry(&orig, rows[i].keep[k], &a, k);
      if (rows[i].kept == 0) CHECK_EQ(a.size, 480, "size with every entry deleted");
      FreeBlob(&a);
    }
  }
  CHECK_EQ(CountFiles(g_dir), 4 + 1 + 1 + 8, "files after the deletions (no temporary left)");

  /* Header bytes no reader looks at (banner, signature, reserved) are kept
   * by every operation that rewrites or appends: Supprime, Remplace, AjouteNC. */
  {
    static const char* const ops[] = {"Supprime", "Remplace", "AjouteNC"};
    int op;
    MakeTextFile("E.TXT", "one more");
    for (op = 0; op < 3; ++op) {
      uint8_t* img = (uint8_t*)malloc(orig.size);
      char arc[32];
      memcpy(img, orig.data, orig.size);
      memcpy(img, "Some other program's banner", 27);
      for (k = 98; k < 480; ++k) img[k] = (uint8_t)(k * 7);
      img[81] ^= 0xFF; /* signature: written, never checked */
      snprintf(arc, sizeof arc, "KEEP%d.KST", op);
      PutFile(P(arc), img, orig.size);
      if (op == 0) CHECK_EQ(pSupprime(P(arc), "B.DAT"), 0, ops[op]);
      if (op == 1) CHECK_EQ(pRemplace(P(arc), P("E.TXT")), 1, ops[op]);
      if (op == 2) {
        const char* one[1];
        one[0] = P("E.TXT");
        PutList(P("E.LST"), one, 1, 0);
        CHECK_EQ(pAjouteNC(P(arc), P("E.LST")), 0, ops[op]);
      }
      a = ReadAll(P(arc));
      if (a.size < 480 || memcmp(a.data, img, 96) != 0 || memcmp(a.data + 98, img + 98, 382) != 0) {
        Fail(__LINE__, "%s did not keep the header bytes beyond entry_count", ops[op]);
      }
      CHECK_EQ(a.size >= 480 ? (int16_t)Le16(a.data + 96) : -1, op == 0 ? 3 : 5, ops[op]);
      FreeBlob(&a);
      free(img);
    }
  }

  /* Bytes behind the chain (a failed append's leftovers) are dropped. */
  {
    uint8_t* img = (uint8_t*)malloc(orig.size + 100);
    memcpy(img, orig.data, orig.size);
    memset(img + orig.size, 0xEE, 100);
    PutFile(P("TAIL.KST"), img, orig.size + 100);
    free(img);
    CHECK_EQ(pSupprime(P("TAIL.KST"), "NOTHING"), 0, "Supprime, nothing matched");
    a = ReadAll(P("TAIL.KST"));
    if (!SameBlob(&a, &orig)) Fail(__LINE__, "leftover bytes behind the chain were kept");
    FreeBlob(&a);
  }

  /* A user's file at the temporary name is never touched. */
  {
    Blob bak0, bak1;
    MakeTextFile("DATA.BAK", "someone else's backup");
    PutFile(P("DATA.KST"), orig.data, orig.size);
    bak0 = ReadAll(P("DATA.BAK"));
    CHECK_EQ(pSupprime(P("DATA.KST"), "A.TXT"), 0, "Supprime beside DATA.BAK");
    bak1 = ReadAll(P("DATA.BAK"));
    if (!SameBlob(&bak0, &bak1)) Fail(__LINE__, "DATA.BAK was changed");
    a = ReadAll(P("DATA.KST"));
    CheckHeader(&a, 3);
    CheckMovedEntry(&orig, 3, &a, 2);
    FreeBlob(&a);
    FreeBlob(&bak0);
    FreeBlob(&bak1);
  }

  /* An archive named .BAK is its own temporary name: never truncated. */
  {
    int32_t r;
    PutFile(P("SELF.BAK"), orig.data, orig.size);
    r = pSupprime(P("SELF.BAK"), "C.TXT");
    a = ReadAll(P("SELF.BAK"));
    if (r == 0) {
      CheckHeader(&a, 3);
      CheckMovedEntry(&orig, 0, &a, 0);
      CheckMovedEntry(&orig, 3, &a, 2);
    } else {
      CHECK_EQ(r, -1, "Supprime of SELF.BAK");
      if (!SameBlob(&a, &orig)) Fail(__LINE__, "SELF.BAK changed by a failed call");
    }
    FreeBlob(&a);
  }

  /* A dot in a directory name: the temporary file stays in the archive's own
   * directory. */
  CreateDirectoryA(P("V1.0"), NULL);
  PutFile(P("V1.0\\DATA"), orig.data, orig.size);
  CHECK_EQ(pSupprime(P("V1.0\\DATA"), "A.TXT"), 0, "Supprime of V1.0\\DATA");
  CHECK(!Exists(P("V1.BAK")));
  CHECK_EQ(CountFiles(P("V1.0")), 1, "files in V1.0");

  /* Refusals: the archive is left exactly as it was. */
  {
    Blob b0, b1;
    HANDLE held;
    MakeTextFile("PLAIN.TXT", "A plain text file that is long enough to hold a header prefix "
                              "of 128 bytes, but its format tag is not the archive's one, so "
                              "nothing may be deleted from it.");
    b0 = ReadAll(P("PLAIN.TXT"));
    CHECK_EQ(pSupprime(P("PLAIN.TXT"), NULL), 1, "Supprime, not an archive");
    b1 = ReadAll(P("PLAIN.TXT"));
    if (!SameBlob(&b0, &b1)) Fail(__LINE__, "a file of another format was changed");
    FreeBlob(&b0);
    FreeBlob(&b1);

    CHECK_EQ(pSupprime(P("MISSING.KST"), NULL), -1, "Supprime, missing archive");
    CHECK(!Exists(P("MISSING.KST")) && !Exists(P("MISSING.BAK")));

    if (ReadOnlyEnforced()) {
      PutFile(P("RO.KST"), orig.data, orig.size);
      SetFileAttributesA(P("RO.KST"), FILE_ATTRIBUTE_READONLY);
      CHECK_EQ(pSupprime(P("RO.KST"), NULL), -1, "Supprime, read-only archive");
      b1 = ReadAll(P("RO.KST"));
      if (!SameBlob(&orig, &b1)) Fail(__LINE__, "a read-only archive was changed");
      FreeBlob(&b1);
    } else {
      printf("     (read-only archive not tried: this system lets the user write "
             "read-only files, as wine does for root)\n");
    }

    PutFile(P("HELD.KST"), orig.data, orig.size);
    held = HoldOpen(P("HELD.KST"));
    CHECK(held != INVALID_HANDLE_VALUE);
    CHECK_EQ(pSupprime(P("HELD.KST"), NULL), -1, "Supprime, archive open elsewhere");
    CHECK_EQ(pAjouteNC(P("HELD.KST"), P("LIST")), -1, "AjouteNC, archive open elsewhere");
    CHECK_EQ(pArchiveNC(P("HELD.KST"), P("LIST")), -1, "ArchiveNC, archive open elsewhere");
    CHECK_EQ(pRemplace(P("HELD.KST"), P("A.TXT")), -1, "Remplace, archive open elsewhere");
    CloseHandle(held);
    b1 = ReadAll(P("HELD.KST"));
    if (!SameBlob(&orig, &b1)) Fail(__LINE__, "an archive open elsewhere was changed");
    FreeBlob(&b1);
    CHECK(!Exists(P("HELD.BAK")) && !Exists(P("RO.BAK")));
  }
  FreeBlob(&orig);
}

/* Remplace: the files a wildcard path names replace their entries (matched
 * without regard to case) or are added; the other entries keep their bytes. */
static void ReplaceEntries(void) {
  const char* list[3];
  Blob orig, a;
  Expect fresh[3];
  int i, k;
  CreateDirectoryA(P("OLD"), NULL);
  CreateDirectoryA(P("SRC"), NULL);
  MakeWordsFile("OLD\\a.txt", 1500, 1);
  MakeWordsFile("OLD\\KEEP.DAT", 1500, 2);
  MakeWordsFile("OLD\\B.TXT", 1500, 3);
  list[0] = P("OLD\\a.txt");
  list[1] = P("OLD\\KEEP.DAT");
  list[2] = P("OLD\\B.TXT");
  PutList(P("LIST"), list, 3, 0);
  CHECK_EQ(pArchive(P("R.KST"), P("LIST")), 0, "Archive");
  orig = ReadAll(P("R.KST"));
  MakeWordsFile("SRC\\A.TXT", 2500, 11);
  MakeWordsFile("SRC\\B.TXT", 2600, 12);
  MakeWordsFile("SRC\\NEW.TXT", 2700, 13);
  MakeRandomFile("SRC\\OTHER.BIN", 100, 14);
  CreateDirectoryA(P("SRC\\DIR.TXT"), NULL); /* a directory that matches: skipped */
  Describe(&fresh[0], P("SRC\\A.TXT"), "A.TXT");
  Describe(&fresh[1], P("SRC\\B.TXT"), "B.TXT");
  Describe(&fresh[2], P("SRC\\NEW.TXT"), "NEW.TXT");
  {
    char wildcard_path[MAX_PATH];
    uint32_t at;
    snprintf(wildcard_path, sizeof wildcard_path, "%s\\*.TXT", P("SRC"));
    CHECK_EQ(pRemplace(P("R.KST"), wildcard_path), 3, "Remplace *.TXT");
    a = ReadAll(P("R.KST"));
    CheckHeader(&a, 4);
    CheckMovedEntry(&orig, 1, &a, 0);
    /* The three files follow, in the order the directory search gave them. */
    at = 480;
    {
      uint32_t n = 0;
      if (EntryBytes(&a, 0, &n)) at += n;
    }
    for (i = 1; i < 4; ++i) {
      uint32_t n = 0;
      const uint8_t* e = EntryBytes(&a, i, &n);
      Blob one;
      int found = -1;
      if (!e) {
        Fail(__LINE__, "entry %d missing", i);
        break;
      }
      for (k = 0; k < 3; ++k) {
        size_t ln = strlen(fresh[k].long_name);
        if (Le16(e + 29) == ln + 1 && memcmp(e + n - ln - 1, fresh[k].long_name, ln) == 0) found = k;
      }
      if (found < 0) {
        Fail(__LINE__, "entry %d is none of the refreshed files", i);
        continue;
      }
      one.data = (uint8_t*)malloc(480 + n);
      memcpy(one.data, a.data, 480);
      memcpy(one.data + 480, e, n);
      PutLe32(one.data + 480 + 19, 480 + n);
      one.size = 480 + n;
      one.exists = 1;
      fresh[found].method = 1;
      CheckEntries(&one, &fresh[found], 1, METHOD_EACH, 0);
      FreeBlob(&one);
      at += n;
    }
    CHECK_EQ(a.size, at, "archive size");
    FreeBlob(&a);
  }
  {
    char wildcard_path[MAX_PATH];
    Blob before = ReadAll(P("R.KST"));
    snprintf(wildcard_path, sizeof wildcard_path, "%s\\*.ZIP", P("SRC"));
    CHECK_EQ(pRemplace(P("R.KST"), wildcard_path), 0, "Remplace, nothing matched");
    snprintf(wildcard_path, sizeof wildcard_path, "%s\\*.KST", g_dir);
    CHECK_EQ(pRemplace(P("R.KST"), wildcard_path), 0, "Remplace, only the archive itself matched");
    a = ReadAll(P("R.KST"));
    if (!SameBlob(&a, &before)) Fail(__LINE__, "archive changed when nothing matched");
    FreeBlob(&a);
    CHECK_EQ(pRemplace(P("R.KST"), P("SRC\\OTHER.BIN")), 1, "Remplace of one file");
    a = ReadAll(P("R.KST"));
    CheckHeader(&a, 5);
    FreeBlob(&a);
    FreeBlob(&before);
  }
  {
    Blob b0, b1;
    MakeTextFile("PLAIN.KST", "A plain text file that is long enough to hold a header prefix "
                              "of 128 bytes, but whose format tag is not the archive's.");
    b0 = ReadAll(P("PLAIN.KST"));
    CHECK_EQ(pRemplace(P("PLAIN.KST"), P("SRC\\OTHER.BIN")), -1, "Remplace, not an archive");
    b1 = ReadAll(P("PLAIN.KST"));
    if (!SameBlob(&b0, &b1)) Fail(__LINE__, "a file of another format was changed");
    CHECK_EQ(pRemplace(P("NONE.KST"), P("SRC\\OTHER.BIN")), -1, "Remplace, missing archive");
    CHECK(!Exists(P("NONE.KST")) && !Exists(P("NONE.BAK")) && !Exists(P("PLAIN.BAK")));
    FreeBlob(&b0);
    FreeBlob(&b1);
  }
  for (k = 0; k < 3; ++k) FreeBlob(&fresh[k].content);
  FreeBlob(&orig);
}

/* Split into volumes of a given size and join them back, in both join modes;
 * a broken set of volumes never leaves a partial file. */
static void SplitAndJoin(void) {
  Blob src, v;
  char buf[MAX_PATH];
  uint32_t total = 250000, sizes[3] = {100000, 100000, 50039};
  uint32_t got = 0;
  int k;
  MakeRandomFile("REPORT.DOC", total, 77);
  src = ReadAll(P("REPORT.DOC"));
  CHECK_EQ(pSplit(P("REPORT.DOC"), 100000), 3, "Split");
  for (k = 0; k < 3; ++k) {
    char name[32];
    uint32_t header = k == 0 ? 12 + 11 : 8;
    snprintf(name, sizeof name, "REPORT.P%02d", k);
    v = ReadAll(P(name));
    CHECK_EQ(v.size, sizes[k], name);
    if (v.size >= header) {
      char tag[4];
      snprintf(tag, sizeof tag, "P%02d", k);
      CHECK(memcmp(v.data, tag, 4) == 0);
      CHECK_EQ(Le32(v.data + 4), total, "total_size");
      if (k == 0) {
        CHECK_EQ(Le32(v.data + 8), 11, "name_length");
        CHECK(memcmp(v.data + 12, "REPORT.DOC", 11) == 0);
      }
      if (got + v.size - header <= src.size &&
          memcmp(v.data + header, src.data + got, v.size - header) != 0) {
        Fail(__LINE__, "%s: data differ", name);
      }
      got += v.size - header;
    }
    FreeBlob(&v);
  }
  CHECK_EQ(got, total, "bytes in the volumes");

  /* First-volume mode (any case): the rebuilt path comes back in the buffer. */
  DeleteFileA(P("REPORT.DOC"));
  snprintf(buf, sizeof buf, "%s", P("report.p00"));
  CHECK_EQ(pUnSplit(buf), 1, "UnSplit report.p00");
  CHECK(strcmp(buf, P("REPORT.DOC")) == 0);
  v = ReadAll(P("REPORT.DOC"));
  if (!SameBlob(&v, &src)) Fail(__LINE__, "rebuilt file differs");
  FreeBlob(&v);
  /* Output mode, over the existing file. */
  snprintf(buf, sizeof buf, "%s", P("REPORT.DOC"));
  CHECK_EQ(pUnSplit(buf), 1, "UnSplit REPORT.DOC");
  v = ReadAll(P("REPORT.DOC"));
  if (!SameBlob(&v, &src)) Fail(__LINE__, "rebuilt file differs");
  FreeBlob(&v);

  /* 1000 or less selects the default size of 1,439,232 bytes; 1001 is taken
   * as given. */
  {
    static const uint32_t asked[] = {0, 1000, 1001};
    static const int32_t volumes[] = {2, 2, 6};
    static const uint32_t first[] = {1439232, 1439232, 1001};
    MakeRandomFile("BIG.DAT", 1500000, 9);
    MakeRandomFile("SMALL.DAT", 5000, 10);
    for (k = 0; k < 3; ++k) {
      const char* name = k < 2 ? "BIG" : "SMALL";
      char file[32], p00[32];
      snprintf(file, sizeof file, "%s.DAT", name);
      snprintf(p00, sizeof p00, "%s.P00", name);
      CHECK_EQ(pSplit(P(file), asked[k]), volumes[k], file);
      v = ReadAll(P(p00));
      CHECK_EQ(v.size, first[k], p00);
      FreeBlob(&v);
    }
  }
  MakeFile("EMPTY.DAT", "", 0);
  CHECK_EQ(pSplit(P("EMPTY.DAT"), 5000), 0, "Split of an empty file");
  CHECK(!Exists(P("EMPTY.P00")));
  MakeRandomFile("NODOT", 5000, 3);
  CHECK_EQ(pSplit(P("NODOT"), 2000), -1, "Split of a name without a dot");
  /* The first volume's header: 12 bytes and "EXACT.BIN" with its NUL. */
  MakeRandomFile("EXACT.BIN", 2000 - 22, 4);
  CHECK_EQ(pSplit(P("EXACT.BIN"), 2000), 1, "Split filling one volume exactly");
  MakeRandomFile("EXACT.BIN", 2000 - 21, 4);
  CHECK_EQ(pSplit(P("EXACT.BIN"), 2000), 2, "Split one byte over");
  v = ReadAll(P("EXACT.P01"));
  CHECK_EQ(v.size, 9, "second volume of one byte");
  FreeBlob(&v);

  /* Broken sets: 0, and no file left under the rebuilt name. */
  {
    Blob p1;
    CHECK_EQ(pSplit(P("REPORT.DOC"), 100000), 3, "Split again");
    DeleteFileA(P("REPORT.DOC"));
    p1 = ReadAll(P("REPORT.P01"));
    DeleteFileA(P("REPORT.P01"));
    snprintf(buf, sizeof buf, "%s", P("REPORT.P00"));
    CHECK_EQ(pUnSplit(buf), 0, "UnSplit, middle volume missing");
    CHECK(!Exists(P("REPORT.DOC")));
    PutLe32(p1.data + 4, total + 1); /* a volume of another split */
    PutFile(P("REPORT.P01"), p1.data, p1.size);
    snprintf(buf, sizeof buf, "%s", P("REPORT.P00"));
    CHECK_EQ(pUnSplit(buf), 0, "UnSplit, volume of another split");
    CHECK(!Exists(P("REPORT.DOC")));
    FreeBlob(&p1);
  }
  /* A stored name that leaves the directory, or names a device, is refused. */
  {
    static const char* const bad[] = {"..\\EVIL.DO", "C:EVIL.DOC", "SUB\\EVIL.D", "CON.DOC"};
    Blob p0;
    MakeRandomFile("SHORT.DOC", 300, 5);
    CHECK_EQ(pSplit(P("SHORT.DOC"), 100000), 1, "Split SHORT.DOC");
    p0 = ReadAll(P("SHORT.P00"));
    for (k = 0; k < 4 && p0.size > 12 + 10; ++k) {
      memset(p0.data + 12, 0, 10);
      memcpy(p0.data + 12, bad[k], strlen(bad[k]));
      PutFile(P("SHORT.P00"), p0.data, p0.size);
      snprintf(buf, sizeof buf, "%s", P("SHORT.P00"));
      CHECK_EQ(pUnSplit(buf), 0, bad[k]);
    }
    CHECK(!Exists(P("EVIL.DOC")) && !Exists(P("EVIL.DO")) && !Exists("C:EVIL.DOC"));
    CHECK(!Exists(P("SUB")));
    FreeBlob(&p0);
  }
  FreeBlob(&src);
}

/* The library can be unloaded and loaded again, and called from a thread
 * other than the one that loaded it (one call at a time): its entry point
 * accepts every attach and detach. */
static DWORD WINAPI ArchiveFromThread(LPVOID arg) {
  (void)arg;
  return (DWORD)pArchive(P("THREAD.KST"), P("LIST"));
}

static void LoadUnloadAndThreads(void) {
  const char* one[1];
  int round;
  MakeWordsFile("W.TXT", 3000, 5);
  one[0] = P("W.TXT");
  PutList(P("LIST"), one, 1, 0);
  CHECK_EQ(pArchive(P("FIRST.KST"), P("LIST")), 0, "Archive before unloading");
  for (round = 0; round < 3; ++round) {
    HMODULE m = GetModuleHandleA("KESTRUN.DLL");
    char arc[32];
    Blob a, b;
    if (!m || !FreeLibrary(m)) {
      Fail(__LINE__, "cannot unload KESTRUN.DLL");
      return;
    }
    CHECK(GetModuleHandleA("KESTRUN.DLL") == NULL);
    if (!LoadLibraryExports()) {
      Fail(__LINE__, "cannot load KESTRUN.DLL again");
      return;
    }
    snprintf(arc, sizeof arc, "AGAIN%d.KST", round);
    CHECK_EQ(pArchive(P(arc), P("LIST")), 0, "Archive after loading again");
    a = ReadAll(P("FIRST.KST"));
    b = ReadAll(P(arc));
    if (!SameBlob(&a, &b)) Fail(__LINE__, "a reloaded library wrote another archive");
    FreeBlob(&a);
    FreeBlob(&b);
  }
  {
    HANDLE t = CreateThread(NULL, 0, ArchiveFromThread, NULL, 0, NULL);
    DWORD code = 1;
    Blob a, b;
    if (!t) {
      Fail(__LINE__, "cannot start a thread");
      return;
    }
    WaitForSingleObject(t, INFINITE);
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    CHECK_EQ(code, 0, "Archive from another thread");
    a = ReadAll(P("FIRST.KST"));
    b = ReadAll(P("THREAD.KST"));
    if (!SameBlob(&a, &b)) Fail(__LINE__, "another thread wrote another archive");
    FreeBlob(&a);
    FreeBlob(&b);
  }
}

/* ------------------------------------------------------------------------ */

typedef struct {
  const char* name;
  void (*run)(void);
} Scenario;

static const Scenario kScenarios[] = {
    {"create_stored_entries", CreateStored},
    {"list_path_forms", PathForms},
    {"create_replaces_existing_file", ReplacesExisting},
    {"append_stored_to_two_entries", AppendStored},
    {"append_to_empty_archive", AppendToEmptyArchive},
    {"append_to_missing_archive_creates_it", AppendFallsBackToCreation},
    {"list_file_edge_cases", ListFiles},
    {"missing_file_in_the_middle_of_a_list", MissingFileMidList},
    {"archive_listing_itself", ArchiveListsItself},
    {"not_an_archive_left_untouched", NotAnArchiveUntouched},
    {"entry_count_never_wraps", EntryCountNeverWraps},
    {"append_cuts_what_lies_behind_the_chain", AppendCutsBehindTheChain},
    {"long_paths", LongPaths},
    {"missing_directory_creates_nothing", MissingDirectory},
    {"stdcall_and_failure_values", CallingConventionAndFailureValues},
    {"compressed_round_trip", CompressedRoundTrip},
    {"extract_target_forms", ExtractTargets},
    {"extract_to_drive_relative_target", DriveRelativeTarget},
    {"unsafe_entry_names_refused", UnsafeEntryNames},
    {"damaged_entries_not_extracted", DamagedEntries},
    {"delete_entries", DeleteEntries},
    {"replace_entries", ReplaceEntries},
    {"split_and_join", SplitAndJoin},
    {"unload_reload_and_other_threads", LoadUnloadAndThreads},
};

static int RunScenarios(const char* root, const char* only) {
  int passed = 0, failed = 0;
  size_t i;
  if (!GetFullPathNameA(root, sizeof g_root, g_root, NULL)) return 2;
  RemoveTree(g_root);
  if (!CreateDirectoryA(g_root, NULL) || !SetCurrentDirectoryA(g_root)) {
    printf("cannot create %s\n", g_root);
    return 2;
  }
  /* The run's directory is the current one: the scenarios with relative
   * paths rely on their directories lying below it. */
  for (i = 0; i < sizeof kScenarios / sizeof kScenarios[0]; ++i) {
    const Scenario* s = &kScenarios[i];
    if (only && strcmp(only, s->name) != 0) continue;
    snprintf(g_dir, sizeof g_dir, "%s\\%s", g_root, s->name);
    CreateDirectoryA(g_dir, NULL);
    g_case = s->name;
    g_case_failures = 0;
    g_paths_used = 0;
    s->run();
    if (!g_case_failures) {
      /* Windows refuses to delete a file that is still open, so a directory
       * that will not go away means the library left a handle open. */
      RemoveTree(g_dir);
      if (Exists(g_dir)) Fail(__LINE__, "its files cannot be deleted: a file left open?");
    }
    if (g_case_failures) {
      ++failed;
      printf("FAIL %s: %d checks failed; files kept in %s\n", s->name, g_case_failures, g_dir);
    } else {
      ++passed;
      printf("ok   %s\n", s->name);
    }
    fflush(stdout);
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && !strcmp(argv[1], "run")) {
    if (!LoadLibraryExports()) return 2;
    return RunScenarios(argv[2], argc >= 4 ? argv[3] : NULL);
  }
  if (argc == 4 && !strcmp(argv[1], "make") && !strcmp(argv[2], "unsplit")) {
    char path[260] = {0};
    int32_t r;
    if (!LoadLibraryExports()) return 2;
    strncpy(path, argv[3], sizeof path - 1);
    r = pUnSplit(path);
    printf("DLL unsplit %s: %ld, %s\n", argv[3], (long)r, path);
    return r == 1 ? 0 : 1;
  }
  if (argc == 5 && !strcmp(argv[1], "make")) {
    static const struct {
      const char* mode;
      KestrunPairFn* fn;
    } modes[] = {{"stored", &pArchiveNC},
                 {"compressed", &pArchive},
                 {"append-stored", &pAjouteNC},
                 {"append-compressed", &pAjoute},
                 {"delete", &pSupprime}};
    size_t i;
    if (!LoadLibraryExports()) return 2;
    if (!strcmp(argv[2], "split")) {
      int32_t r = pSplit(argv[3], (uint32_t)strtoul(argv[4], NULL, 10));
      printf("DLL split %s: %ld\n", argv[3], (long)r);
      return r >= 1 ? 0 : 1;
    }
    for (i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
      if (!strcmp(argv[2], modes[i].mode)) {
        int32_t r = (*modes[i].fn)(argv[3], argv[4]);
        printf("DLL %s %s: %ld\n", modes[i].mode, argv[3], (long)r);
        return r == 0 ? 0 : 1;
      }
    }
  }
  fprintf(stderr,
          "usage: kestrun_host run DIR [SCENARIO]\n"
          "       kestrun_host make [append-]stored|[append-]compressed ARCHIVE LIST\n"
          "       kestrun_host make delete ARCHIVE PATTERN\n"
          "       kestrun_host make split FILE VOLUME_SIZE\n"
          "       kestrun_host make unsplit FIRST_VOLUME|FILE\n");
  return 2;
}
