/* Internal to the DLL host: what host.c and the scenario files share. */
#ifndef KESTRUN_TESTS_DLL_HOST_SUPPORT_H
#define KESTRUN_TESTS_DLL_HOST_SUPPORT_H

#include <windows.h>

#include <stdint.h>

#include "kestrun.h"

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

extern const char* const kExportNames[X_COUNT];
extern FARPROC g_export[X_COUNT];
extern KestrunPairFn pArchive, pArchiveNC, pAjoute, pAjouteNC, pDesarchive, pSupprime, pRemplace;
extern KestrunSplitFn pSplit;
extern KestrunUnSplitFn pUnSplit;

/* Checks: the scenario being run, and how many of its checks failed. */
extern const char* g_case;
extern int g_case_failures;

#define CHECK(cond)                                  \
  do {                                               \
    if (!(cond)) Fail(__LINE__, "failed: %s", #cond); \
  } while (0)

#define CHECK_EQ(actual, expected, what)                                              \
  do {                                                                                \
    long long a_ = (long long)(actual), e_ = (long long)(expected);                   \
    if (a_ != e_) Fail(__LINE__, "%s: got %lld, want %lld", (what), a_, e_);          \
  } while (0)

/* Files */

typedef struct {
  uint8_t* data;
  uint32_t size;
  int exists;
} Blob;

/* The format, read independently of the library */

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

/* Scenario helpers */

extern char g_root[MAX_PATH]; /* the run's directory, absolute */
extern char g_dir[MAX_PATH];  /* the current scenario's directory */
extern char g_paths[512][MAX_PATH];
extern int g_paths_used;

/* Functions of host_support.c; each is described where it is defined. */
int LoadLibraryExports(void);
int32_t CallCounted(FARPROC fn, int nargs, uint32_t a, uint32_t b, int32_t* stack_change);
void Fail(int line, const char* fmt, ...);
void FreeBlob(Blob* b);
Blob ReadAll(const char* path);
int PutFile(const char* path, const void* data, uint32_t size);
int Exists(const char* path);
int SameBlob(const Blob* a, const Blob* b);
FILETIME FixedTime(void);
int SetFixedTime(const char* path);
void FixedDos(uint16_t* date, uint16_t* time);
void RemoveTree(const char* dir);
void FillRandom(uint8_t* p, uint32_t n, uint32_t seed);
int PutList(const char* path, const char* const* paths, int count, uint32_t tail);
uint16_t Le16(const uint8_t* p);
uint32_t Le32(const uint8_t* p);
void PutLe16(uint8_t* p, uint16_t v);
void PutLe32(uint8_t* p, uint32_t v);
uint16_t Crc16(const uint8_t* p, uint32_t n);
void CheckHeader(const Blob* a, int16_t entry_count);
void Describe(Expect* e, const char* path, const char* long_name);
uint32_t CheckEntries(const Blob* a, const Expect* exp, int count, int method_all,
                      int trailing_ok);
const char* P(const char* name);
void MakeFile(const char* name, const void* data, uint32_t size);
void MakeRandomFile(const char* name, uint32_t size, uint32_t seed);
void MakeTextFile(const char* name, const char* text);
void MakeWordsFile(const char* name, uint32_t size, uint32_t seed);
int CountFiles(const char* dir);
void CheckExtracted(const char* path, const Expect* e);
const uint8_t* EntryBytes(const Blob* a, int index, uint32_t* size);
void CheckMovedEntry(const Blob* before, int old_index, const Blob* after, int index);
int ReadOnlyEnforced(void);
HANDLE HoldOpen(const char* path);

/* The scenarios, one file per export (scenario_*.c). */
void CreateStored(void);
void PathForms(void);
void ReplacesExisting(void);
void ListFiles(void);
void MissingFileMidList(void);
void ArchiveListsItself(void);
void MissingDirectory(void);
void AppendStored(void);
void AppendToEmptyArchive(void);
void AppendFallsBackToCreation(void);
void NotAnArchiveUntouched(void);
void EntryCountNeverWraps(void);
void AppendCutsBehindTheChain(void);
void CompressedRoundTrip(void);
void ExtractTargets(void);
void DriveRelativeTarget(void);
void UnsafeEntryNames(void);
void DamagedEntries(void);
void DeleteEntries(void);
void ReplaceEntries(void);
void SplitAndJoin(void);
void ReadOnlyOutputsKept(void);
void DotInDirectoryName(void);
void LongPaths(void);
void CallingConventionAndFailureValues(void);
void LoadUnloadAndThreads(void);

#endif
