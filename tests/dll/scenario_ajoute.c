/* Scenarios of the DLL host: Ajoute and AjouteNC: appending to an archive. */
#include "host_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Appending three files to two: the old bytes stay as they were (but the
 * count), the new entries follow the old chain in list order. */
void AppendStored(void) {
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
void AppendToEmptyArchive(void) {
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
void AppendFallsBackToCreation(void) {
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

/* Files that are not archives of this format, or whose chain is broken: the
 * append refuses them and leaves every byte as it was. */
void NotAnArchiveUntouched(void) {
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
void EntryCountNeverWraps(void) {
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

/* An append ends the file where its chain ends. Bytes that an earlier failed
 * call left behind the chain (no reader reaches them) are cut off by an
 * append that succeeds, also one that writes fewer bytes than they take and
 * one whose entry is kept compressed, and by one that fails, which keeps the
 * entries it completed before the failure. (The format's first writers left
 * such bytes in place.) */
void AppendCutsBehindTheChain(void) {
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
