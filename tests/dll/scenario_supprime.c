/* Scenarios of the DLL host: Supprime: deleting entries. */
#include "host_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Supprime: entries dropped by pattern through a temporary copy; kept entries
 * move byte for byte; the archive is changed only by a complete copy. */
void DeleteEntries(void) {
  static const char* const names[] = {"A.TXT", "B.DAT", "C.TXT", "Long d.txt"};
  const char* list[4];
  Blob orig, a;
  int i, k;
  for (i = 0; i < 4; ++i) {
    /* The four inputs are made with different sizes (2000, 2500, 3000, 3500), so one entry cannot
       pass for another. */
    MakeWordsFile(names[i], 2000 + 500 * (uint32_t)i, (uint32_t)i);
    list[i] = P(names[i]);
  }
  PutList(P("LIST"), list, 4, 0);
  CHECK_EQ(pArchive(P("ORIG.KST"), P("LIST")), 0, "Archive");
  orig = ReadAll(P("ORIG.KST"));

  /* A table of patterns and the entries (of the original four) that stay. */
  {
    /* keep lists original indices in the order they must appear afterwards, and only the first
       kept of them count. "?.*" takes the three names with a one-letter stem and leaves entry 3;
       NULL and "" delete everything; a pattern with a directory part matches nothing. */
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
      /* Each row works on a fresh copy of the original, so no deletion carries over into the next
         row. */
      snprintf(arc, sizeof arc, "DEL%d.KST", i);
      PutFile(P(arc), orig.data, orig.size);
      /* The call returns 0 even when no entry matches; only the entries left in the archive show
         what was deleted. */
      CHECK_EQ(pSupprime(P(arc), rows[i].pattern), 0, rows[i].pattern ? rows[i].pattern : "NULL");
      a = ReadAll(P(arc));
      CheckHeader(&a, (int16_t)rows[i].kept);
      /* Entry k of the result must be original entry keep[k]. For "b.dat", original entries 0, 2
         and 3 become 0, 1 and 2. */
      for (k = 0; k < rows[i].kept; ++k) CheckMovedEntry(&orig, rows[i].keep[k], &a, k);
      /* Deleting every entry leaves a valid archive made of the 480-byte header alone, not a
         missing or empty file. */
      if (rows[i].kept == 0) CHECK_EQ(a.size, 480, "size with every entry deleted");
      FreeBlob(&a);
    }
  }
  /* Four inputs, LIST, ORIG.KST and one archive per row make 14. The count has to be taken before
     the later blocks add files of their own. */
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
      /* Fills everything behind the two count bytes at 96 and 97, which keep their original value
         of 4 so that the archive stays readable. */
      for (k = 98; k < 480; ++k) img[k] = (uint8_t)(k * 7);
      img[81] ^= 0xFF; /* signature: written, never checked */
      snprintf(arc, sizeof arc, "KEEP%d.KST", op);
      PutFile(P(arc), img, orig.size);
      if (op == 0) CHECK_EQ(pSupprime(P(arc), "B.DAT"), 0, ops[op]);
      /* E.TXT has no entry of that name, so Remplace appends it and returns 1, the number of files
         taken; the other two calls return 0 for success. */
      if (op == 1) CHECK_EQ(pRemplace(P(arc), P("E.TXT")), 1, ops[op]);
      if (op == 2) {
        const char* one[1];
        one[0] = P("E.TXT");
        PutList(P("E.LST"), one, 1, 0);
        CHECK_EQ(pAjouteNC(P(arc), P("E.LST")), 0, ops[op]);
      }
      a = ReadAll(P(arc));
      /* Compares bytes 0 to 95 and 98 to 479, leaving out only the entry count, which each
         operation has to update. */
      if (a.size < 480 || memcmp(a.data, img, 96) != 0 || memcmp(a.data + 98, img + 98, 382) != 0) {
        Fail(__LINE__, "%s did not keep the header bytes beyond entry_count", ops[op]);
      }
      /* Deleting B.DAT takes the count from 4 to 3, and adding E.TXT takes it to 5. A result
         shorter than the header gives -1 instead of a read past its end. */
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
    /* No entry matches, yet the result must equal the original without the 100 extra bytes, so the
       archive is rebuilt from its chain even when nothing is deleted. */
    CHECK_EQ(pSupprime(P("TAIL.KST"), "NOTHING"), 0, "Supprime, nothing matched");
    a = ReadAll(P("TAIL.KST"));
    if (!SameBlob(&a, &orig)) Fail(__LINE__, "leftover bytes behind the chain were kept");
    FreeBlob(&a);
  }

  /* A user's file at the temporary name is never touched. */
  {
    Blob bak0, bak1;
    /* DATA.BAK is the stem of DATA.KST with .BAK, the name a temporary copy would naturally take,
       so the call has to manage without overwriting it. */
    MakeTextFile("DATA.BAK", "someone else's backup");
    PutFile(P("DATA.KST"), orig.data, orig.size);
    bak0 = ReadAll(P("DATA.BAK"));
    CHECK_EQ(pSupprime(P("DATA.KST"), "A.TXT"), 0, "Supprime beside DATA.BAK");
    bak1 = ReadAll(P("DATA.BAK"));
    if (!SameBlob(&bak0, &bak1)) Fail(__LINE__, "DATA.BAK was changed");
    a = ReadAll(P("DATA.KST"));
    CheckHeader(&a, 3);
    /* With A.TXT gone, the last original entry moves from 3 to 2. */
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
    /* Either outcome is accepted: a complete deletion, where original entry 3 lands at 2 once
       C.TXT is gone, or a return of -1 with every byte unchanged. */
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
  /* The last dot of this path is in the directory name, so cutting there would put the temporary
     at V1.BAK in the parent directory. */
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
    /* NULL would delete every entry of a real archive, which makes it the harshest pattern to
       refuse. A file of another format gives 1, while an archive that cannot be opened gives -1. */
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
    /* The handle stays open across all four calls below. Their list and input files exist, so the
       failures come from the held archive and not from a missing input. */
    held = HoldOpen(P("HELD.KST"));
    CHECK(held != INVALID_HANDLE_VALUE);
    CHECK_EQ(pSupprime(P("HELD.KST"), NULL), -1, "Supprime, archive open elsewhere");
    CHECK_EQ(pAjouteNC(P("HELD.KST"), P("LIST")), -1, "AjouteNC, archive open elsewhere");
    CHECK_EQ(pArchiveNC(P("HELD.KST"), P("LIST")), -1, "ArchiveNC, archive open elsewhere");
    CHECK_EQ(pRemplace(P("HELD.KST"), P("A.TXT")), -1, "Remplace, archive open elsewhere");
    /* Closed before reading back, so that the comparison does not depend on how the handle shares
       the file. */
    CloseHandle(held);
    b1 = ReadAll(P("HELD.KST"));
    if (!SameBlob(&orig, &b1)) Fail(__LINE__, "an archive open elsewhere was changed");
    FreeBlob(&b1);
    CHECK(!Exists(P("HELD.BAK")) && !Exists(P("RO.BAK")));
  }
  FreeBlob(&orig);
}
