/* Scenarios of the DLL host: Split and UnSplit: volumes. */
#include "host_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Split into volumes of a given size and join them back, in both join modes;
 * a broken set of volumes never leaves a partial file. */
void SplitAndJoin(void) {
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

/* A read-only file where a call would put its output is kept, bytes and
 * attribute, by Archive, Split and UnSplit alike: they fail as a create over
 * it fails (-1, -1 and 0). */
void ReadOnlyOutputsKept(void) {
  static const struct {
    const char* what;
    const char* read_only; /* the file made read-only before the call */
    int call;              /* 0 Archive, 1 Split, 2 UnSplit */
    int32_t failed;
  } cases[] = {
      {"Archive over a read-only archive", "A.KST", 0, -1},
      {"Split over a read-only first volume", "DATA.P00", 1, -1},
      {"Split over a read-only later volume", "DATA.P02", 1, -1},
      {"UnSplit over a read-only output (first-volume mode)", "DATA.BIN", 2, 0},
      {"UnSplit over a read-only output (output mode)", "DATA.BIN", 2, 0},
  };
  const char* list[1];
  char buf[MAX_PATH];
  size_t i;
  MakeRandomFile("DATA.BIN", 5000, 11);
  list[0] = P("DATA.BIN");
  PutList(P("LIST"), list, 1, 0);
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char* path = P(cases[i].read_only);
    Blob before, after;
    int32_t r;
    CHECK_EQ(pSplit(P("DATA.BIN"), 2000), 3, "Split DATA.BIN");
    if (cases[i].call != 2) MakeTextFile(cases[i].read_only, "an older file");
    CHECK(SetFileAttributesA(path, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    before = ReadAll(path);
    if (cases[i].call == 0) {
      r = pArchive(path, P("LIST"));
    } else if (cases[i].call == 1) {
      r = pSplit(P("DATA.BIN"), 2000);
    } else {
      snprintf(buf, sizeof buf, "%s", P(i == 3 ? "DATA.P00" : "DATA.BIN"));
      r = pUnSplit(buf);
    }
    CHECK_EQ(r, cases[i].failed, cases[i].what);
    after = ReadAll(path);
    if (!SameBlob(&before, &after)) Fail(__LINE__, "%s: the read-only file changed", cases[i].what);
    CHECK((GetFileAttributesA(path) & FILE_ATTRIBUTE_READONLY) != 0);
    FreeBlob(&before);
    FreeBlob(&after);
    SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
    if (cases[i].call != 2) DeleteFileA(path);
  }
  /* Nothing but the inputs and the last split's volumes is left. */
  CHECK_EQ(CountFiles(g_dir), 5, "files left");
}

/* The volumes' stem is the path up to its last dot, also in a directory
 * name: V1.0\DATA is cut into V1.P00, V1.P01, ... in V1.0's parent, and the
 * output-mode UnSplit of V1.0\DATA joins them. */
void DotInDirectoryName(void) {
  Blob src, v;
  char buf[MAX_PATH];
  CHECK(CreateDirectoryA(P("V1.0"), NULL));
  MakeRandomFile("V1.0\\DATA", 5000, 12);
  src = ReadAll(P("V1.0\\DATA"));
  CHECK_EQ(pSplit(P("V1.0\\DATA"), 2000), 3, "Split V1.0\\DATA");
  CHECK(Exists(P("V1.P00")) && Exists(P("V1.P01")) && Exists(P("V1.P02")));
  CHECK(!Exists(P("V1.P03")) && !Exists(P("V1.0\\DATA.P00")));
  CHECK_EQ(CountFiles(P("V1.0")), 1, "files in V1.0");
  v = ReadAll(P("V1.P00"));
  CHECK(v.size > 17 && memcmp(v.data + 8, "\x05\0\0\0DATA", 9) == 0 && v.data[16] == 0);
  FreeBlob(&v);
  DeleteFileA(P("V1.0\\DATA"));
  snprintf(buf, sizeof buf, "%s", P("V1.0\\DATA"));
  CHECK_EQ(pUnSplit(buf), 1, "UnSplit V1.0\\DATA (output mode)");
  CHECK(strcmp(buf, P("V1.0\\DATA")) == 0);
  v = ReadAll(P("V1.0\\DATA"));
  if (!SameBlob(&v, &src)) Fail(__LINE__, "rebuilt file differs");
  FreeBlob(&v);
  /* From the first volume the stored name DATA is rebuilt beside it; its
   * path holds no dot of its own, so the second volume cannot be found. */
  snprintf(buf, sizeof buf, "%s", P("V1.P00"));
  CHECK_EQ(pUnSplit(buf), 0, "UnSplit V1.P00 of three volumes");
  CHECK(!Exists(P("DATA")));
  FreeBlob(&src);
}
