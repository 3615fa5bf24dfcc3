/* The DLL's calls while the path of their directory is pointed elsewhere.
 *
 *   kestrun_swap_host DIR ROUNDS
 *
 * DIR holds two directories, A and B, and L, a symbolic link that another
 * program (dll_swap_race) points at A and at B, again and again, from the
 * moment this program prints "swapping may start" until it exits. Each round
 * calls one export with a path through L and then looks into A and B by
 * their own names. Whatever the interleaving, a call works in the one
 * directory it found at L when it began: everything it made is in one of A
 * and B and nothing of it in the other, no temporary is left in either, and
 * a success means that every file it was to make is there, whole. A failure
 * is allowed (it is counted), a file spread over both or left half-made is
 * not.
 *
 * The rounds: Desarchive of an archive into L\, UnSplit of L\BIG.P00 (its
 * volumes in both A and B), Split of L\PART.DAT (a copy in both), and
 * Supprime of one entry of L\DEL.KST (a copy in both), ROUNDS of each.
 * Prints one line per export and "N passed, N failed"; exits non-zero when
 * any round broke a rule.
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"

enum { kEntries = 6, kMaxFiles = 16 };

static const char* const kNames[kEntries] = {"ONE.TXT", "TWO.DAT", "THREE.TXT", "Four Long Name.txt",
                                             "FIVE.BIN", "SIX.TXT"};

/* What one target must end up holding: names and contents. */
typedef struct {
  int count;
  const char* names[kMaxFiles];
  Blob content[kMaxFiles];
} FileSet;

static char g_a[MAX_PATH], g_b[MAX_PATH], g_link[MAX_PATH];

static void Add(FileSet* s, const char* name, const char* path) {
  s->names[s->count] = name;
  s->content[s->count] = ReadAll(path);
  if (!s->content[s->count].exists) Fail(__LINE__, "cannot read %s", path);
  ++s->count;
}

static int IndexOf(const FileSet* s, const char* name) {
  int i;
  for (i = 0; i < s->count; ++i)
    if (!lstrcmpiA(s->names[i], name)) return i;
  return -1;
}

/* Empties dir, then gives it the files of `keep` (the set every round
 * starts from). */
static void Reset(const char* dir, const FileSet* keep) {
  char path[MAX_PATH];
  int i;
  RemoveTree(dir);
  if (!CreateDirectoryA(dir, NULL)) Fail(__LINE__, "cannot make %s", dir);
  for (i = 0; keep && i < keep->count; ++i) {
    snprintf(path, sizeof path, "%s\\%s", dir, keep->names[i]);
    if (!PutFile(path, keep->content[i].data, keep->content[i].size)) Fail(__LINE__, "cannot make %s", path);
  }
}

/* What a round left in dir beside the files it started with: how many
 * files of `made` are there whole, and whether anything else is (a
 * temporary, a file cut short, a name no call should make). */
typedef struct {
  int whole;
  int other;
  char other_name[MAX_PATH];
} Look;

static Look LookInto(const char* dir, const FileSet* start, const FileSet* made) {
  Look look = {0, 0, ""};
  char pattern[MAX_PATH], path[MAX_PATH];
  WIN32_FIND_DATAA fd;
  HANDLE h;
  snprintf(pattern, sizeof pattern, "%s\\*", dir);
  h = FindFirstFileA(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) return look;
  do {
    int in_made, in_start;
    Blob b;
    if (!strcmp(fd.cFileName, ".") || !strcmp(fd.cFileName, "..")) continue;
    snprintf(path, sizeof path, "%s\\%s", dir, fd.cFileName);
    in_made = IndexOf(made, fd.cFileName);
    in_start = start ? IndexOf(start, fd.cFileName) : -1;
    b = ReadAll(path);
    if (in_made >= 0 && SameBlob(&b, &made->content[in_made])) {
      ++look.whole;
    } else if (in_start < 0 || !SameBlob(&b, &start->content[in_start])) {
      ++look.other;
      snprintf(look.other_name, sizeof look.other_name, "%s", fd.cFileName);
    }
    FreeBlob(&b);
  } while (FindNextFileA(h, &fd));
  FindClose(h);
  return look;
}

typedef struct {
  const char* name;
  int ok_rounds;
  int failed_calls;
  int broken;
} Tally;

/* Judges one round: success tells whether the call reported success. */
static void Judge(Tally* t, int round, int success, const FileSet* start, const FileSet* made) {
  const Look a = LookInto(g_a, start, made), b = LookInto(g_b, start, made);
  const char* why = NULL;
  const char* stray = a.other ? a.other_name : b.other_name;
  if (a.other || b.other) {
    why = "a file that is neither a start file nor a whole output";
  } else if (a.whole && b.whole) {
    why = "outputs in both A and B";
  } else if (success && a.whole + b.whole != made->count) {
    why = "success without every output in place";
  }
  if (why) {
    ++t->broken;
    if (t->broken <= 5) {
      printf("  %s round %d: %s (result %s; whole in A %d, in B %d%s%s)\n", t->name, round, why,
             success ? "success" : "failure", a.whole, b.whole, a.other || b.other ? "; stray " : "",
             a.other || b.other ? stray : "");
    }
  } else if (success) {
    ++t->ok_rounds;
  } else {
    ++t->failed_calls;
  }
}

static void Report(const Tally* t) {
  printf("%s %s: %d rounds whole, %d calls failed cleanly, %d broke a rule\n", t->broken ? "FAIL" : "ok  ",
         t->name, t->ok_rounds, t->failed_calls, t->broken);
  fflush(stdout);
}

static void FreeSet(FileSet* s) {
  int i;
  for (i = 0; i < s->count; ++i) FreeBlob(&s->content[i]);
  s->count = 0;
}

int main(int argc, char** argv) {
  FileSet entries = {0}, volumes = {0}, joined = {0}, part = {0}, parts = {0}, del = {0}, deleted = {0};
  const char* list[kEntries];
  char src[MAX_PATH], path[MAX_PATH], target[MAX_PATH];
  Tally tallies[4] = {{"Desarchive", 0, 0, 0}, {"UnSplit", 0, 0, 0}, {"Split", 0, 0, 0}, {"Supprime", 0, 0, 0}};
  int rounds, r, i, broken = 0, volume_count;
  if (argc != 3 || (rounds = atoi(argv[2])) <= 0) {
    fprintf(stderr, "usage: kestrun_swap_host DIR ROUNDS\n");
    return 2;
  }
  if (!LoadLibraryExports()) return 2;
  if (!GetFullPathNameA(argv[1], sizeof g_root, g_root, NULL)) return 2;
  snprintf(g_a, sizeof g_a, "%s\\A", g_root);
  snprintf(g_b, sizeof g_b, "%s\\B", g_root);
  snprintf(g_link, sizeof g_link, "%s\\L", g_root);
  snprintf(src, sizeof src, "%s\\src", g_root);
  RemoveTree(src);
  CreateDirectoryA(src, NULL);
  snprintf(g_dir, sizeof g_dir, "%s", src);
  g_case = "setup";

  /* The inputs, made once: an archive of six entries (several files each
   * made under a temporary name and renamed), the volumes of a file, a file
   * to split and an archive to delete from. */
  for (i = 0; i < kEntries; ++i) {
    MakeWordsFile(kNames[i], 3000 + 7000 * (uint32_t)i, (uint32_t)i + 1);
    list[i] = P(kNames[i]);
    Add(&entries, kNames[i], list[i]);
  }
  PutList(P("LIST"), list, kEntries, 0);
  CHECK_EQ(pArchive(P("SWAP.KST"), P("LIST")), 0, "Archive");
  MakeRandomFile("BIG.DAT", 150000, 9);
  Add(&joined, "BIG.DAT", P("BIG.DAT"));
  volume_count = pSplit(P("BIG.DAT"), 40000);
  CHECK_EQ(volume_count, 4, "Split of BIG.DAT");
  for (i = 0; i < volume_count && i < 10; ++i) {
    static char names[10][16];
    snprintf(names[i], sizeof names[i], "BIG.P%02d", i);
    Add(&volumes, names[i], P(names[i]));
  }
  MakeRandomFile("PART.DAT", 90000, 5);
  Add(&part, "PART.DAT", P("PART.DAT"));
  /* What Split makes of it, as a call without any swapping makes it. */
  CreateDirectoryA(P("split"), NULL);
  CopyFileA(P("PART.DAT"), P("split\\PART.DAT"), FALSE);
  CHECK_EQ(pSplit(P("split\\PART.DAT"), 40000), 3, "Split of PART.DAT");
  for (i = 0; i < 3; ++i) {
    static char names[3][16];
    char from[32];
    snprintf(names[i], sizeof names[i], "PART.P%02d", i);
    snprintf(from, sizeof from, "split\\%s", names[i]);
    Add(&parts, names[i], P(from));
  }
  CopyFileA(P("SWAP.KST"), P("DEL.KST"), FALSE);
  Add(&del, "DEL.KST", P("DEL.KST"));
  CHECK_EQ(pSupprime(P("DEL.KST"), "TWO.DAT"), 0, "Supprime");
  Add(&deleted, "DEL.KST", P("DEL.KST"));
  if (g_case_failures) {
    printf("0 passed, 1 failed\n");
    return 1;
  }
  printf("swapping may start\n");
  fflush(stdout);

  snprintf(target, sizeof target, "%s\\", g_link);
  for (r = 0; r < rounds; ++r) {
    Reset(g_a, NULL);
    Reset(g_b, NULL);
    Judge(&tallies[0], r, pDesarchive(P("SWAP.KST"), target) == 0, NULL, &entries);
  }
  Report(&tallies[0]);
  for (r = 0; r < rounds; ++r) {
    Reset(g_a, &volumes);
    Reset(g_b, &volumes);
    snprintf(path, sizeof path, "%s\\BIG.P00", g_link);
    Judge(&tallies[1], r, pUnSplit(path) == 1, &volumes, &joined);
  }
  Report(&tallies[1]);
  for (r = 0; r < rounds; ++r) {
    Reset(g_a, &part);
    Reset(g_b, &part);
    snprintf(path, sizeof path, "%s\\PART.DAT", g_link);
    Judge(&tallies[2], r, pSplit(path, 40000) == 3, &part, &parts);
  }
  Report(&tallies[2]);
  /* Supprime rewrites DEL.KST in place: the start file and the output share
   * a name, so the output's target is the one whose DEL.KST changed. */
  for (r = 0; r < rounds; ++r) {
    Reset(g_a, &del);
    Reset(g_b, &del);
    snprintf(path, sizeof path, "%s\\DEL.KST", g_link);
    Judge(&tallies[3], r, pSupprime(path, "TWO.DAT") == 0, &del, &deleted);
  }
  Report(&tallies[3]);

  for (i = 0; i < 4; ++i) broken += tallies[i].broken != 0;
  printf("%d passed, %d failed\n", 4 - broken, broken);
  FreeSet(&entries);
  FreeSet(&volumes);
  FreeSet(&joined);
  FreeSet(&part);
  FreeSet(&parts);
  FreeSet(&del);
  FreeSet(&deleted);
  RemoveTree(g_a);
  RemoveTree(g_b);
  RemoveTree(src);
  return broken ? 1 : 0;
}
