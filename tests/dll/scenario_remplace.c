/* Scenarios of the DLL host: Remplace: replacing entries from files. */
#include "host_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Remplace: the files a wildcard path names replace their entries (matched
 * without regard to case) or are added; the other entries keep their bytes. */
void ReplaceEntries(void) {
  const char* list[3];
  Blob orig, a;
  Expect fresh[3];
  int i, k;
  CreateDirectoryA(P("OLD"), NULL);
  CreateDirectoryA(P("SRC"), NULL);
  /* The archive stores this name in lower case while the replacement is SRC\A.TXT, so the match
     has to ignore case. KEEP.DAT sits between the two entries that get replaced, which forces it
     to move. */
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
  /* This name falls outside *.TXT, so it must not be counted by the first call; it is added on its
     own further down. */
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
    /* KEEP.DAT was entry 1. With a.txt and B.TXT taken out it closes up to entry 0, and its bytes
       must be the old ones. */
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
      /* Search order is not fixed, so each entry is identified by its stored name. The length at
         offset 29 counts the NUL: for A.TXT it is 6, and the name starts 6 bytes before the
         entry's end. */
      for (k = 0; k < 3; ++k) {
        size_t ln = strlen(fresh[k].long_name);
        if (Le16(e + 29) == ln + 1 && memcmp(e + n - ln - 1, fresh[k].long_name, ln) == 0) found = k;
      }
      if (found < 0) {
        Fail(__LINE__, "entry %d is none of the refreshed files", i);
        continue;
      }
      /* Wraps the entry in an archive of its own, so CheckEntries can examine it apart from its
         neighbours. */
      one.data = (uint8_t*)malloc(480 + n);
      memcpy(one.data, a.data, 480);
      memcpy(one.data + 480, e, n);
      /* The field at offset 19 holds a position in the file, here the end of the entry. Having
         moved to offset 480, the entry needs it set to 480 + n. */
      PutLe32(one.data + 480 + 19, 480 + n);
      one.size = 480 + n;
      one.exists = 1;
      fresh[found].method = 1;
      CheckEntries(&one, &fresh[found], 1, METHOD_EACH, 0);
      FreeBlob(&one);
      at += n;
    }
    /* The header and the four entries must account for the whole file, with no bytes of the
       replaced entries left behind. */
    CHECK_EQ(a.size, at, "archive size");
    FreeBlob(&a);
  }
  {
    char wildcard_path[MAX_PATH];
    Blob before = ReadAll(P("R.KST"));
    snprintf(wildcard_path, sizeof wildcard_path, "%s\\*.ZIP", P("SRC"));
    CHECK_EQ(pRemplace(P("R.KST"), wildcard_path), 0, "Remplace, nothing matched");
    /* R.KST has to be the only .KST file here, so PLAIN.KST is made only after this call. */
    snprintf(wildcard_path, sizeof wildcard_path, "%s\\*.KST", g_dir);
    CHECK_EQ(pRemplace(P("R.KST"), wildcard_path), 0, "Remplace, only the archive itself matched");
    a = ReadAll(P("R.KST"));
    if (!SameBlob(&a, &before)) Fail(__LINE__, "archive changed when nothing matched");
    FreeBlob(&a);
    CHECK_EQ(pRemplace(P("R.KST"), P("SRC\\OTHER.BIN")), 1, "Remplace of one file");
    a = ReadAll(P("R.KST"));
    /* OTHER.BIN had no entry to replace, so it is appended: 4 + 1 = 5. */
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
