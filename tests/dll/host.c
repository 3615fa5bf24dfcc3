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
  char spec[MAX_PATH];
  WIN32_FIND_DATAA fd;
  HANDLE h;
  snprintf(spec, sizeof spec, "%s\\*", dir);
  h = FindFirstFileA(spec, &fd);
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
} Expect;

/* Fills e from the file on disk: its bytes, attributes and 8.3 alias. */
static void Describe(Expect* e, const char* path, const char* long_name) {
  char shortp[MAX_PATH];
  const char* last;
  DWORD n;
  e->path = path;
  e->long_name = long_name;
  e->content = ReadAll(path);
  e->attributes = (uint16_t)GetFileAttributesA(path);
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
static uint32_t CheckEntries(const Blob* a, const Expect* exp, int count, uint8_t method,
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
    CHECK_EQ(h[18], method, "method");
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
      CHECK(next > at + 32 + long_len + 1);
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

static const char* P(const char* name) {
  static char buf[8][MAX_PATH];
  static int next;
  char* out = buf[next++ % 8];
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
 * with forward slashes, through a sub-directory; the long name is always the
 * last component as given. */
static void PathForms(void) {
  char rel[MAX_PATH], cwd[MAX_PATH];
  const char* list[3];
  Expect e[3];
  Blob a;
  int i;
  CreateDirectoryA(P("sub"), NULL);
  MakeTextFile("sub\\Deep Name.data", "deep");
  MakeTextFile("FWD.TXT", "forward slashes");
  MakeTextFile("REL.TXT", "relative");
  GetCurrentDirectoryA(sizeof cwd, cwd);
  /* g_dir lies below the current directory */
  snprintf(rel, sizeof rel, "%s\\REL.TXT", g_dir + strlen(cwd) + 1);
  list[0] = P("sub\\Deep Name.data");
  list[1] = P("FWD.TXT");
  list[2] = rel;
  Describe(&e[0], list[0], "Deep Name.data");
  Describe(&e[1], list[1], "FWD.TXT");
  Describe(&e[2], list[2], "REL.TXT");
  {
    static char fwd[MAX_PATH];
    char* c;
    snprintf(fwd, sizeof fwd, "%s", list[1]);
    for (c = fwd; *c; ++c)
      if (*c == '\\') *c = '/';
    list[1] = fwd;
  }
  PutList(P("LIST"), list, 3, 0);
  CHECK_EQ(pArchiveNC(P("P.KST"), P("LIST")), 0, "ArchiveNC");
  a = ReadAll(P("P.KST"));
  CheckHeader(&a, 3);
  CheckEntries(&a, e, 3, 0, 0);
  FreeBlob(&a);
  for (i = 0; i < 3; ++i) FreeBlob(&e[i].content);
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
 * the ones after it are not attempted. */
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
  CheckEntries(&a, e, 1, 0, 1);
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
    CheckEntries(&a, e2, 2, 0, 1);
    FreeBlob(&a);
    FreeBlob(&e2[0].content);
    FreeBlob(&e2[1].content);
  }
  FreeBlob(&e[0].content);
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
    {"not_an_archive_left_untouched", NotAnArchiveUntouched},
    {"missing_directory_creates_nothing", MissingDirectory},
    {"stdcall_and_failure_values", CallingConventionAndFailureValues},
};

static int RunScenarios(const char* root, const char* only) {
  int passed = 0, failed = 0;
  size_t i;
  if (!GetFullPathNameA(root, sizeof g_root, g_root, NULL)) return 2;
  RemoveTree(g_root);
  if (!CreateDirectoryA(g_root, NULL)) {
    printf("cannot create %s\n", g_root);
    return 2;
  }
  for (i = 0; i < sizeof kScenarios / sizeof kScenarios[0]; ++i) {
    const Scenario* s = &kScenarios[i];
    if (only && strcmp(only, s->name) != 0) continue;
    snprintf(g_dir, sizeof g_dir, "%s\\%s", g_root, s->name);
    CreateDirectoryA(g_dir, NULL);
    g_case = s->name;
    g_case_failures = 0;
    s->run();
    if (g_case_failures) {
      ++failed;
      printf("FAIL %s: %d checks failed; files kept in %s\n", s->name, g_case_failures, g_dir);
    } else {
      ++passed;
      printf("ok   %s\n", s->name);
      RemoveTree(g_dir);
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
  if (argc == 5 && !strcmp(argv[1], "make")) {
    static const struct {
      const char* mode;
      KestrunPairFn* fn;
    } modes[] = {{"stored", &pArchiveNC},
                 {"compressed", &pArchive},
                 {"append-stored", &pAjouteNC},
                 {"append-compressed", &pAjoute}};
    size_t i;
    if (!LoadLibraryExports()) return 2;
    for (i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
      if (!strcmp(argv[2], modes[i].mode)) {
        int32_t r = (*modes[i].fn)(argv[3], argv[4]);
        printf("%ld\n", (long)r);
        return r == 0 ? 0 : 1;
      }
    }
  }
  fprintf(stderr,
          "usage: kestrun_host run DIR [SCENARIO]\n"
          "       kestrun_host make [append-]stored|[append-]compressed ARCHIVE LIST\n");
  return 2;
}
