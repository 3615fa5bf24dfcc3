/* A host program for KESTRUN.DLL, as a Windows application would use it.
 *
 * It loads the library with LoadLibraryA, resolves the nine exports by name
 * with GetProcAddress and calls them through stdcall function pointers, on
 * real files in a fresh directory. Every archive is checked byte by byte
 * against what the format says it must hold, with this program's own reader
 * and CRC, not the library's.
 *
 *   kestrun_host run DIR            run the scenario table inside DIR (wiped first)
 *   kestrun_host make MODE ARC LIST call Archive (MODE "compressed"), ArchiveNC
 *                                   ("stored"), Ajoute ("append-compressed") or
 *                                   AjouteNC ("append-stored") once; exit 0 when
 *                                   it returns 0
 *   kestrun_host make delete ARC PATTERN    Supprime once; exit 0 on 0
 *   kestrun_host make extract ARC DIR       Desarchive once; exit 0 on 0
 *   kestrun_host make split FILE SIZE       Split once; exit 0 on 1 or more
 *
 * "run" prints one line per scenario and then "N passed, N failed"; it exits
 * non-zero when any scenario failed.
 */
#include <windows.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"

/* ------------------------------------------------------------------------ */

typedef struct {
  const char* name;
  void (*run)(void);
} Scenario;

static const Scenario kScenarios[] = {
    {"create_stored_entries", CreateStored},
    {"list_path_forms", PathForms},
    {"create_replaces_existing_file", ReplacesExisting},
    {"append_stored_to_two_entries", AppendStored},
    {"append_to_empty_archive", AppendToEmptyArchive},
    {"append_to_missing_archive_creates_it", AppendFallsBackToCreation},
    {"list_file_edge_cases", ListFiles},
    {"missing_file_in_the_middle_of_a_list", MissingFileMidList},
    {"archive_listing_itself", ArchiveListsItself},
    {"not_an_archive_left_untouched", NotAnArchiveUntouched},
    {"entry_count_never_wraps", EntryCountNeverWraps},
    {"append_cuts_what_lies_behind_the_chain", AppendCutsBehindTheChain},
    {"long_paths", LongPaths},
    {"missing_directory_creates_nothing", MissingDirectory},
    {"stdcall_and_failure_values", CallingConventionAndFailureValues},
    {"compressed_round_trip", CompressedRoundTrip},
    {"extract_target_forms", ExtractTargets},
    {"extract_to_drive_relative_target", DriveRelativeTarget},
    {"unsafe_entry_names_refused", UnsafeEntryNames},
    {"damaged_entries_not_extracted", DamagedEntries},
    {"delete_entries", DeleteEntries},
    {"replace_entries", ReplaceEntries},
    {"split_and_join", SplitAndJoin},
    {"read_only_outputs_kept", ReadOnlyOutputsKept},
    {"split_at_a_dot_in_a_directory_name", DotInDirectoryName},
    {"unload_reload_and_other_threads", LoadUnloadAndThreads},
};

static int RunScenarios(const char* root, const char* only) {
  int passed = 0, failed = 0;
  size_t i;
  if (!GetFullPathNameA(root, sizeof g_root, g_root, NULL)) return 2;
  RemoveTree(g_root);
  if (!CreateDirectoryA(g_root, NULL) || !SetCurrentDirectoryA(g_root)) {
    printf("cannot create %s\n", g_root);
    return 2;
  }
  /* The run's directory is the current one: the scenarios with relative
   * paths rely on their directories lying below it. */
  for (i = 0; i < sizeof kScenarios / sizeof kScenarios[0]; ++i) {
    const Scenario* s = &kScenarios[i];
    if (only && strcmp(only, s->name) != 0) continue;
    snprintf(g_dir, sizeof g_dir, "%s\\%s", g_root, s->name);
    CreateDirectoryA(g_dir, NULL);
    g_case = s->name;
    g_case_failures = 0;
    g_paths_used = 0;
    s->run();
    if (!g_case_failures) {
      /* Windows refuses to delete a file that is still open, so a directory
       * that will not go away means the library left a handle open. */
      RemoveTree(g_dir);
      if (Exists(g_dir)) Fail(__LINE__, "its files cannot be deleted: a file left open?");
    }
    if (g_case_failures) {
      ++failed;
      printf("FAIL %s: %d checks failed; files kept in %s\n", s->name, g_case_failures, g_dir);
    } else {
      ++passed;
      printf("ok   %s\n", s->name);
    }
    fflush(stdout);
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && !strcmp(argv[1], "run")) {
    if (!LoadLibraryExports()) return 2;
    return RunScenarios(argv[2], argc >= 4 ? argv[3] : NULL);
  }
  if (argc == 4 && !strcmp(argv[1], "make") && !strcmp(argv[2], "unsplit")) {
    char path[260] = {0};
    int32_t r;
    if (!LoadLibraryExports()) return 2;
    strncpy(path, argv[3], sizeof path - 1);
    r = pUnSplit(path);
    printf("DLL unsplit %s: %ld, %s\n", argv[3], (long)r, path);
    return r == 1 ? 0 : 1;
  }
  if (argc == 5 && !strcmp(argv[1], "make")) {
    static const struct {
      const char* mode;
      KestrunPairFn* fn;
    } modes[] = {{"stored", &pArchiveNC},
                 {"compressed", &pArchive},
                 {"append-stored", &pAjouteNC},
                 {"append-compressed", &pAjoute},
                 {"delete", &pSupprime},
                 {"extract", &pDesarchive}};
    size_t i;
    if (!LoadLibraryExports()) return 2;
    if (!strcmp(argv[2], "split")) {
      int32_t r = pSplit(argv[3], (uint32_t)strtoul(argv[4], NULL, 10));
      printf("DLL split %s: %ld\n", argv[3], (long)r);
      return r >= 1 ? 0 : 1;
    }
    for (i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
      if (!strcmp(argv[2], modes[i].mode)) {
        int32_t r = (*modes[i].fn)(argv[3], argv[4]);
        printf("DLL %s %s: %ld\n", modes[i].mode, argv[3], (long)r);
        return r == 0 ? 0 : 1;
      }
    }
  }
  fprintf(stderr,
          "usage: kestrun_host run DIR [SCENARIO]\n"
          "       kestrun_host make [append-]stored|[append-]compressed ARCHIVE LIST\n"
          "       kestrun_host make delete ARCHIVE PATTERN\n"
          "       kestrun_host make extract ARCHIVE DIRECTORY\n"
          "       kestrun_host make split FILE VOLUME_SIZE\n"
          "       kestrun_host make unsplit FIRST_VOLUME|FILE\n");
  return 2;
}
