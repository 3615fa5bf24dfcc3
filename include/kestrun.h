/* KESTRUN: the nine operations a host program calls, as exported by
 * KESTRUN.DLL on Windows (stdcall, undecorated names) and by the native
 * library (libkestrun.a, the platform's C calling convention).
 *
 * Paths are NUL-terminated ANSI strings of at most 259 characters. Every call
 * is synchronous. In the DLL the calls share one working record, so a host
 * calls them from one thread at a time; in the native library each thread has
 * a record of its own. Results are signed 32-bit integers.
 *
 * A list file is a sequence of 300-byte records, each one path of at most 299
 * characters followed by a NUL; a trailing partial record is ignored.
 */
#ifndef KESTRUN_H
#define KESTRUN_H

#include <stdint.h>

#include "kestrun_version.h" /* KESTRUN_VERSION_*, kestrun_version() */

#if defined(_WIN32)
#define KESTRUN_CALL __stdcall
#else
#define KESTRUN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Creates `archive` (replacing any file of that name) from the files named in
 * `list`, compressed (a file is stored when compressing would not make it
 * smaller). 0: every record added and at least one; -1 otherwise. */
int32_t KESTRUN_CALL Archive(const char* archive, const char* list);

/* As Archive, every file stored as it is. 0 / -1. */
int32_t KESTRUN_CALL ArchiveNC(const char* archive, const char* list);

/* Appends the files named in `list` to `archive`, compressed; when `archive`
 * does not exist, returns what Archive returns for the same arguments.
 * 0: every record added and at least one; -1 otherwise, also for a file that
 * is not an archive of this format (it is left untouched). */
int32_t KESTRUN_CALL Ajoute(const char* archive, const char* list);

/* As Ajoute, every file stored. 0 / -1. */
int32_t KESTRUN_CALL AjouteNC(const char* archive, const char* list);

/* Extracts the entries matching the pattern part of `target` (for example
 * "C:\\OUT\\*.TXT" or "D:DOC?.*") into its directory part, with their time
 * stamps and attributes. 0: whole chain walked and at least one file
 * extracted; 1: not an archive of this format; -1 otherwise. */
int32_t KESTRUN_CALL Desarchive(const char* archive, const char* target);

/* Deletes the entries matching `pattern` (NULL or "": every entry).
 * 0: done, also when nothing matched; 1: not an archive of this format;
 * -1 otherwise (the archive is unchanged). */
int32_t KESTRUN_CALL Supprime(const char* archive, const char* pattern);

/* Refreshes `archive` from the files that `file_spec` names (wildcards allowed
 * in its last component): each replaces the entry of the same name or is
 * added. n > 0: files added; 0: no file matched; -1: failure, also for a file
 * that is not an archive of this format. */
int32_t KESTRUN_CALL Remplace(const char* archive, const char* file_spec);

/* Cuts `path` into volumes of `size` bytes (1000 or less: 1,439,232) named
 * after it: REPORT.DOC gives REPORT.P00, REPORT.P01, ...
 * n >= 1: volumes written; 0: empty file; -1: failure. */
int32_t KESTRUN_CALL Split(const char* path, uint32_t size);

/* Joins volumes. `path` is a 260-byte buffer holding either a first volume
 * (.P00), and then it receives the rebuilt file's path, or the path of the
 * file to rebuild. 1: rebuilt whole; 0: failure. */
int32_t KESTRUN_CALL UnSplit(char* path);

/* Pointer types for hosts that load the library at run time. */
typedef int32_t(KESTRUN_CALL* KestrunPairFn)(const char*, const char*);
typedef int32_t(KESTRUN_CALL* KestrunSplitFn)(const char*, uint32_t);
typedef int32_t(KESTRUN_CALL* KestrunUnSplitFn)(char*);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUN_H */
