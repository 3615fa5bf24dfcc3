/* Scenarios of the DLL host: Every export at once: long paths, the calling convention and failure values,
 * loading, unloading and calls from other threads. */
#include "host_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Paths up to the 259-character limit work; longer ones are refused with the
 * failure value by every export, and nothing is overrun. */
void LongPaths(void) {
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

/* Every export removes its own arguments from the stack (stdcall), and gives
 * its failure value for files that do not exist; null arguments are refused
 * the same way rather than crashing the host. */
void CallingConventionAndFailureValues(void) {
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

/* The library can be unloaded and loaded again, and called from a thread
 * other than the one that loaded it (one call at a time): its entry point
 * accepts every attach and detach. */
static DWORD WINAPI ArchiveFromThread(LPVOID arg) {
  (void)arg;
  return (DWORD)pArchive(P("THREAD.KST"), P("LIST"));
}

void LoadUnloadAndThreads(void) {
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
