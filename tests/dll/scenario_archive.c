/* Scenarios of the DLL host: Archive and ArchiveNC: new archives from a list file. */
#include "host_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Files of every kind of name and size, created with ArchiveNC: the header
 * image and every field of every entry. */
void CreateStored(void) {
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
void PathForms(void) {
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
void ReplacesExisting(void) {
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

/* List files: missing, empty, one byte short of a record, one byte over. */
void ListFiles(void) {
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
void MissingFileMidList(void) {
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
void ArchiveListsItself(void) {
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

/* A directory that does not exist: nothing is created. */
void MissingDirectory(void) {
  const char* one[1];
  MakeTextFile("X.TXT", "x");
  one[0] = P("X.TXT");
  PutList(P("LIST"), one, 1, 0);
  CHECK_EQ(pAjouteNC(P("NODIR\\A.KST"), P("LIST")), -1, "AjouteNC");
  CHECK_EQ(pArchiveNC(P("NODIR\\A.KST"), P("LIST")), -1, "ArchiveNC");
  CHECK(!Exists(P("NODIR")));
}
