/* Scenarios of the DLL host: Desarchive: extracting entries. */
#include "host_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Compressed entries where compression pays, stored ones where it does not;
 * every file extracted back whole with its time stamp and attributes, twice
 * into the same directory (the second time over read-only files). */
void CompressedRoundTrip(void) {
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

/* Desarchive's target: directory and pattern in one string. */
void ExtractTargets(void) {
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
void DriveRelativeTarget(void) {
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
void UnsafeEntryNames(void) {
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
void DamagedEntries(void) {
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
