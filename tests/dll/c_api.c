/* A C program of the native libraries' C interface (kestrun.h), as a program
 * linked against the installed package would use it: every one of the nine
 * kestrun_ functions on real files, their failure values, and two threads at
 * once (each has its own working record). Built twice, against libkestrun.a
 * (c_api) and libkestrun.so (c_api_shared).
 *
 *   c_api WORK_DIR      (WORK_DIR is created; removed again when all passed)
 *
 * Prints "N passed, N failed"; exits non-zero when a check failed.
 */
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "kestrun.h"

/* Touched only from the main thread, since ArchiveInThread makes no checks, so plain ints without
   a lock are enough. */
static int g_passed, g_failed;

/* Each argument is copied into a local once, so a library call that changes files can be passed in
   directly. A failed check only prints and counts; the run goes on, and later checks may fail as a
   result of it. */
#define CHECK_EQ(actual, expected, what)                                             \
  do {                                                                               \
    long long a_ = (long long)(actual), e_ = (long long)(expected);                  \
    if (a_ == e_) {                                                                  \
      ++g_passed;                                                                    \
    } else {                                                                         \
      ++g_failed;                                                                    \
      printf("FAIL line %d: %s: got %lld, want %lld\n", __LINE__, (what), a_, e_);   \
    }                                                                                \
  } while (0)

static char g_dir[1024];

/* Hands out 64 static buffers in turn, so several results can stand in one call and none is freed.
   A result is overwritten by the 64th call after it; the counter has no lock, so call this from
   the main thread only. */
static const char* P(const char* name) {
  static char paths[64][2048];
  static int next;
  char* out = paths[next++ % 64];
  snprintf(out, 2048, "%s/%s", g_dir, name);
  return out;
}

/* A missing file gives -1, which keeps it apart from an empty one, 0. */
static long Size(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

/* The caller frees the result. A file that cannot be opened or sized gives NULL; a short read
   still returns the buffer, but with *size set to -1. */
static unsigned char* ReadAll(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  unsigned char* buf;
  *size = Size(path);
  if (!f || *size < 0) {
    if (f) fclose(f);
    return NULL;
  }
  /* The extra byte keeps the request above zero for an empty file, where malloc(0) might return
     NULL and look like a failure. */
  buf = (unsigned char*)malloc((size_t)*size + 1);
  if (fread(buf, 1, (size_t)*size, f) != (size_t)*size) *size = -1;
  fclose(f);
  return buf;
}

static void PutFile(const char* path, const void* data, size_t n) {
  FILE* f = fopen(path, "wb");
  if (!f || fwrite(data, 1, n, f) != n) printf("cannot write %s\n", path);
  if (f) fclose(f);
}

/* A list file of 300-byte records. */
static void PutList(const char* path, const char* const* names, int n) {
  char rec[300];
  FILE* f = fopen(path, "wb");
  int i;
  /* With n = 0 the names are never read, so NULL is allowed and the list file is created empty. */
  for (i = 0; f && i < n; ++i) {
    /* Clears what the previous, perhaps longer, name left in the record. */
    memset(rec, 0, sizeof rec);
    snprintf(rec, sizeof rec, "%s", names[i]);
    fwrite(rec, 1, sizeof rec, f);
  }
  if (f) fclose(f);
}

/* Reads the count straight from the header, as a signed little-endian 16-bit value: bytes 06 00
   give 6. A file that is missing, shorter than 480 bytes or without the two marker bytes gives -1. */
static int EntryCount(const char* archive) {
  long n;
  unsigned char* a = ReadAll(archive, &n);
  int count = -1;
  if (a && n >= 480 && a[84] == 0x2C && a[85] == 0x01) count = (int16_t)(a[96] | (a[97] << 8));
  free(a);
  return count;
}

/* A file that cannot be opened makes the answer 0, so two missing files do not count as the same. */
static int SameFiles(const char* x, const char* y) {
  long nx, ny;
  unsigned char* a = ReadAll(x, &nx);
  unsigned char* b = ReadAll(y, &ny);
  int same = a && b && nx == ny && memcmp(a, b, (size_t)nx) == 0;
  free(a);
  free(b);
  return same;
}

/* Callback for nftw; a non-zero result from remove ends the walk. */
static int Remove(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

/* Two threads archive the same files at once, each into its own archive. */
struct Job {
  const char* archive;
  const char* list;
  /* Written by the thread, and read by main only after pthread_join. */
  int32_t result;
};

static void* ArchiveInThread(void* arg) {
  struct Job* job = (struct Job*)arg;
  job->result = kestrun_archive(job->archive, job->list);
  return NULL;
}

int main(int argc, char** argv) {
  static unsigned char random[5000];
  char buf[260];
  unsigned x = 12345;
  size_t i;
  if (argc != 2) {
    fprintf(stderr, "usage: c_api WORK_DIR\n");
    return 2;
  }
  snprintf(g_dir, sizeof g_dir, "%s", argv[1]);
  /* FTW_DEPTH visits a directory after its contents, so it is empty when removed; FTW_PHYS removes
     symbolic links without following them. */
  nftw(g_dir, Remove, 16, FTW_DEPTH | FTW_PHYS);
  /* Starts at 1 so that the leading slash of an absolute path is not cut to an empty name. For
     /tmp/w/x it makes /tmp and /tmp/w; those that exist already just fail, unnoticed. */
  for (i = 1; g_dir[i]; ++i) { /* its parents first */
    if (g_dir[i] != '/') continue;
    g_dir[i] = 0;
    mkdir(g_dir, 0755);
    g_dir[i] = '/';
  }
  if (mkdir(g_dir, 0755) != 0 || mkdir(P("out"), 0755) != 0) {
    printf("cannot create %s\n", g_dir);
    return 2;
  }
  for (i = 0; i < sizeof random; ++i) {
    /* A fixed seed gives the same bytes on every run; the middle bits are taken because the low
       ones of such a generator repeat quickly. */
    x = x * 1103515245u + 12345u;
    random[i] = (unsigned char)(x >> 16);
  }
  PutFile(P("A.TXT"), "the C interface, the C interface, the C interface, again and again",
          66);
  PutFile(P("B.BIN"), random, sizeof random);
  {
    const char* names[2];
    names[0] = P("A.TXT");
    names[1] = P("B.BIN");
    PutList(P("list"), names, 2);
  }

  CHECK_EQ(kestrun_archive_stored(P("a.kst"), P("list")), 0, "kestrun_archive_stored");
  /* 480 for the header, 104 for A.TXT and 5038 for B.BIN: 5622 bytes. */
  CHECK_EQ(Size(P("a.kst")), 480 + 32 + 66 + 6 + 32 + 5000 + 6, "stored archive size");
  CHECK_EQ(kestrun_append(P("a.kst"), P("list")), 0, "kestrun_append");
  CHECK_EQ(kestrun_append_stored(P("a.kst"), P("list")), 0, "kestrun_append_stored");
  CHECK_EQ(EntryCount(P("a.kst")), 6, "entry_count after two appends");
  CHECK_EQ(kestrun_archive(P("c.kst"), P("list")), 0, "kestrun_archive");
  CHECK_EQ(EntryCount(P("c.kst")), 2, "entry_count");

  snprintf(buf, sizeof buf, "%s/", P("out"));
  CHECK_EQ(kestrun_extract(P("c.kst"), buf), 0, "kestrun_extract");
  CHECK_EQ(SameFiles(P("out/A.TXT"), P("A.TXT")), 1, "A.TXT extracted whole");
  CHECK_EQ(SameFiles(P("out/B.BIN"), P("B.BIN")), 1, "B.BIN extracted whole");
  CHECK_EQ(kestrun_extract(P("B.BIN"), buf), 1, "kestrun_extract of a file of another format");

  /* The lower-case pattern must match B.BIN, which is in the archive three times by now: 6 - 3 = 3
     entries stay. */
  CHECK_EQ(kestrun_delete(P("a.kst"), "b.bin"), 0, "kestrun_delete");
  CHECK_EQ(EntryCount(P("a.kst")), 3, "entry_count after Supprime");
  CHECK_EQ(kestrun_replace(P("a.kst"), P("*.TXT")), 1, "kestrun_replace");
  CHECK_EQ(EntryCount(P("a.kst")), 1, "entry_count after Remplace");
  CHECK_EQ(kestrun_delete(P("a.kst"), NULL), 0, "kestrun_delete of every entry");
  CHECK_EQ(Size(P("a.kst")), 480, "archive with no entries");

  CHECK_EQ(kestrun_split(P("B.BIN"), 2000), 3, "kestrun_split");
  /* With the original gone, the file compared below can only come from the join. */
  remove(P("B.BIN"));
  /* The path goes into a writable buffer because kestrun_join overwrites it with the name of the
     rebuilt file. */
  snprintf(buf, sizeof buf, "%s", P("B.P00"));
  CHECK_EQ(kestrun_join(buf), 1, "kestrun_join");
  CHECK_EQ(strcmp(buf, P("B.BIN")), 0, "kestrun_join gives back the rebuilt path");
  /* Compared with the extracted copy, which was checked against the original before that was
     removed. */
  CHECK_EQ(SameFiles(P("B.BIN"), P("out/B.BIN")), 1, "B.BIN rebuilt whole");

  /* Failure values, also for null arguments. */
  {
    long before = Size(P("c.kst"));
    CHECK_EQ(kestrun_archive(P("c.kst"), P("no-list")), -1, "kestrun_archive, missing list");
    CHECK_EQ(Size(P("c.kst")), before, "the archive a missing list would replace is left");
    PutList(P("empty-list"), NULL, 0);
    /* Unlike a missing list, an empty one fails only after the archive has been created. */
    CHECK_EQ(kestrun_archive_stored(P("e.kst"), P("empty-list")), -1,
             "kestrun_archive_stored, no record");
    CHECK_EQ(Size(P("e.kst")), 480, "a list without records leaves an empty archive");
  }
  CHECK_EQ(kestrun_append(NULL, P("list")), -1, "kestrun_append(NULL, ...)");
  CHECK_EQ(kestrun_extract(P("c.kst"), NULL), -1, "kestrun_extract(..., NULL)");
  CHECK_EQ(kestrun_delete(P("missing.kst"), NULL), -1, "kestrun_delete of a missing archive");
  CHECK_EQ(kestrun_replace(P("missing.kst"), P("A.TXT")), -1,
           "kestrun_replace of a missing archive");
  CHECK_EQ(kestrun_split(NULL, 0), -1, "kestrun_split(NULL, 0)");
  /* Failure is 0 here, not -1, as success is 1. */
  CHECK_EQ(kestrun_join(NULL), 0, "kestrun_join(NULL)");

  {
    pthread_t t[2];
    struct Job jobs[2];
    int k;
    /* The one made alone is made now: UnSplit above wrote B.BIN again, with
       a new time stamp, so c.kst may hold another one. */
    CHECK_EQ(kestrun_archive(P("alone.kst"), P("list")), 0, "kestrun_archive alone");
    jobs[0].archive = P("t0.kst");
    jobs[1].archive = P("t1.kst");
    for (k = 0; k < 2; ++k) {
      jobs[k].list = P("list");
      /* A value other than 0, so a thread that never ran cannot pass as a success. */
      jobs[k].result = 99;
      pthread_create(&t[k], NULL, ArchiveInThread, &jobs[k]);
    }
    for (k = 0; k < 2; ++k) pthread_join(t[k], NULL);
    CHECK_EQ(jobs[0].result, 0, "kestrun_archive in thread 0");
    CHECK_EQ(jobs[1].result, 0, "kestrun_archive in thread 1");
    CHECK_EQ(SameFiles(jobs[0].archive, jobs[1].archive), 1, "archives made at once are the same");
    CHECK_EQ(SameFiles(jobs[0].archive, P("alone.kst")), 1, "and the same as one made alone");
  }

  printf("%d passed, %d failed\n", g_passed, g_failed);
  /* After a failure the files stay for inspection. */
  if (g_failed == 0) nftw(g_dir, Remove, 16, FTW_DEPTH | FTW_PHYS);
  return g_failed ? 1 : 0;
}
