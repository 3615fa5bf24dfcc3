/* KESTRUN: the C interface.
 *
 *   #include <kestrun/kestrun.h>
 *
 * Build with pkg-config: cc app.c $(pkg-config --cflags --libs kestrun)
 *                        (shared; static: pkg-config --static ... kestrun-static)
 * or with CMake:         find_package(kestrun REQUIRED)
 *                        target_link_libraries(app PRIVATE kestrun::kestrun_shared)
 *                        (or kestrun::kestrun, static; both link from a C-only project)
 *
 * Natively it also declares the C API for programs (<kestrun/capi.h>, included
 * below): readers and writers of archives, entry by entry, with one result
 * enumeration and the detail of each failure. What follows here are the nine
 * operations of the format.
 *
 * Two faces of the same nine operations:
 *
 *  - Native programs (Linux and other POSIX systems) call the kestrun_
 *    functions below, from libkestrun.so or libkestrun.a. Every name the
 *    library defines for C starts with kestrun_ (C++ names live in namespace
 *    kestrun), so it cannot clash with a program's own functions.
 *  - Windows host programs call KESTRUN.DLL's nine exports under the names
 *    the format's hosts know (Archive, ArchiveNC, Ajoute, AjouteNC,
 *    Desarchive, Supprime, Remplace, Split, UnSplit), stdcall. Those names
 *    exist in the DLL only; this header declares them on Windows, and the
 *    pointer types at the end serve hosts that load the DLL at run time.
 *
 * kestrun_archive        Archive      kestrun_delete   Supprime
 * kestrun_archive_stored ArchiveNC    kestrun_replace  Remplace
 * kestrun_append         Ajoute       kestrun_split    Split
 * kestrun_append_stored  AjouteNC     kestrun_join     UnSplit
 * kestrun_extract        Desarchive
 *
 * Each pair takes the same arguments and gives the same results, and both
 * write the same archive, byte for byte, for the same files and time stamps,
 * but for the 8.3 name of an entry whose name is not one already: the DLL
 * stores the short name Windows gave the file (it depends on the volume and
 * on the order the files were made in), elsewhere the library works out the
 * one Windows would give.
 *
 * Common rules:
 *
 *  - Paths are NUL-terminated strings in the system's own file-name bytes,
 *    relative to the current directory as it stands. In the DLL they are ANSI
 *    paths of at most 259 characters. Natively an archive, list or target
 *    path may be as long as the system allows (4095 bytes), while the volume
 *    calls keep 259 everywhere, so that volumes cut on one system can be
 *    joined on the other.
 *  - A list file is a sequence of 300-byte records, each one path of at most
 *    299 characters followed by a NUL (bytes after the NUL are ignored); a
 *    trailing partial record is ignored.
 *  - Every call is synchronous and returns a signed 32-bit result. No call
 *    throws, prints, changes the current directory, the umask, the locale,
 *    signal handlers or the environment, or keeps a file open after it
 *    returns. A missing (NULL) path argument is the call's failure value.
 *  - Threads. The calls need a working record (about 100 KiB), which the C
 *    interface keeps for the caller: natively each thread gets one of its
 *    own on its first call (freed when the thread ends; a thread that cannot
 *    get one fails the call), so calls from different threads may run at the
 *    same time, on different files. In the DLL there is one record for the
 *    whole process: a host calls it from one thread at a time. Whatever the
 *    threads, two calls must not work on the same files at the same time
 *    from one process (across processes, writers of one archive wait for one
 *    another, see docs/design.md).
 *  - Results say whether a call worked; the C API of <kestrun/capi.h> and the
 *    C++ interface (kestrun.hpp) say why one failed.
 */
#ifndef KESTRUN_H
#define KESTRUN_H

#include <stdint.h>

#include "kestrun_export.h"  /* KESTRUN_API */
#include "kestrun_version.h" /* KESTRUN_VERSION_*, kestrun_version() */
#if !defined(_WIN32)
#include "kestrun/capi.h"    /* kestrun_reader, kestrun_writer, kestrun_result */
#endif

#if defined(_WIN32)
#define KESTRUN_CALL __stdcall
#else
#define KESTRUN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if !defined(_WIN32)

/* kestrun_archive() creates `archive` from the files named in the list file
 * `list`, in the list's order, each compressed, or stored when compressing
 * would not make it smaller. Any file at `archive` is replaced (a symbolic
 * link there stays a link: the file it points to is written).
 *
 * Results:
 *    0  every record of the list was added, and there was at least one.
 *   -1  otherwise:
 *       - `list` cannot be read: nothing is written, any old archive is left;
 *       - the list holds no complete record: `archive` is an empty archive;
 *       - a listed file cannot be read (missing, a directory, a device), its
 *         name cannot be stored, the archive would reach 32,767 entries or
 *         2 GiB, or a read or write fails (a full disk too): the call stops
 *         there. The archive keeps, and counts, the entries completed before
 *         that record, and ends where the last of them ends;
 *       - `archive` cannot be created (its directory is missing, no access).
 *
 * Partial output: on a failure after the archive was created, the archive is
 * a valid archive of the entries completed before the failure. */
KESTRUN_API int32_t kestrun_archive(const char* archive, const char* list);

/* kestrun_archive_stored() is kestrun_archive() with every file stored as it
 * is, uncompressed. Same results. */
KESTRUN_API int32_t kestrun_archive_stored(const char* archive, const char* list);

/* kestrun_append() adds the files named in `list` at the end of `archive`,
 * compressed as kestrun_archive() compresses them. A name the archive already
 * holds is added again, as a second entry of that name. When `archive` does
 * not exist, this is kestrun_archive() with the same arguments.
 *
 * Results:
 *    0  every record of the list was added, and there was at least one.
 *   -1  otherwise:
 *       - `archive` is not an archive of this format, or is damaged: it is
 *         left untouched;
 *       - another program holds the archive for writing and does not let go
 *         within about 10 seconds: left untouched;
 *       - `list` cannot be read or holds no complete record, a listed file
 *         cannot be read, the archive would reach 32,767 entries or 2 GiB,
 *         or a read or write fails: the entries completed before the
 *         failure stay, counted, and the file is cut where the last of them
 *         ends (also dropping anything an earlier failed append left behind
 *         the entries).
 *
 * Partial output: the archive stays a valid archive at every step; a failure
 * keeps the entries appended before it. */
KESTRUN_API int32_t kestrun_append(const char* archive, const char* list);

/* kestrun_append_stored() is kestrun_append() with every file stored as it
 * is. Same results. */
KESTRUN_API int32_t kestrun_append_stored(const char* archive, const char* list);

/* kestrun_extract() writes the entries of `archive` that match the pattern
 * part of `target` into its directory part, which must exist, with their
 * time stamps and attributes: "out/DOC?.TXT", "out/" (every entry) or "*.TXT"
 * (the current directory). Patterns follow the archive's
 * 8.3 wildcard rule, ignoring case: the part before the last dot and the
 * part from it on are compared separately, `?` is one character or none at
 * the end of a part, `*` the rest of its part. A file already at an output
 * name is replaced, but only by a complete entry whose CRC matched. Entry
 * names that are not one plain file name (a directory part, "..") are never
 * written outside the directory: the call fails on them.
 *
 * Results:
 *    0  the whole chain of entries was walked and at least one file was
 *       extracted.
 *    1  `archive` is not an archive of this format; nothing is written.
 *   -1  otherwise: `archive` or the directory cannot be opened, no entry
 *       matched, or an entry is damaged (CRC, truncated), unsafe or cannot be
 *       written. The call stops at the first failed entry.
 *
 * Partial output: files extracted before a failure stay in place; a failed
 * entry leaves nothing under its name, and never a partial file. */
KESTRUN_API int32_t kestrun_extract(const char* archive, const char* target);

/* kestrun_delete() removes the entries of `archive` matching `pattern` (the
 * 8.3 rule of kestrun_extract(), applied to entry names); a NULL or empty
 * pattern removes every entry. The archive is rewritten whole into a new file
 * beside it, which replaces it only when complete.
 *
 * Results:
 *    0  done, also when nothing matched.
 *    1  `archive` is not an archive of this format; it is left untouched.
 *   -1  otherwise: missing or damaged archive, held by another writer for
 *       more than about 10 seconds, or a read, write or rename failed.
 *
 * Partial output: none. On any failure the archive is unchanged and the new
 * file is removed. */
KESTRUN_API int32_t kestrun_delete(const char* archive, const char* pattern);

/* kestrun_replace() refreshes `archive` from the files that `file_spec`
 * names; its last component may hold wildcards (`*`, `?`), matched against
 * the files on disk with the Windows rules. Each file found replaces every
 * entry of the same name (ignoring case), whatever their time stamps, or is
 * added when there is none; directories, and the archive itself, are
 * skipped. Rewritten whole as kestrun_delete() rewrites.
 *
 * Results:
 *   n > 0  the number of files added (replacing or new).
 *    0     no file matched `file_spec`; the archive is unchanged.
 *   -1     failure: `archive` is missing, not an archive of this format or
 *          damaged, a file cannot be read, a limit would be passed (32,767
 *          entries, 2 GiB), or a read, write or rename failed.
 *
 * Partial output: none. On any failure the archive is unchanged. */
KESTRUN_API int32_t kestrun_replace(const char* archive, const char* file_spec);

/* kestrun_split() cuts the file `path` into volumes of `size` bytes each
 * (headers included; the last one shorter); a size of 1000 or less means
 * 1,439,232. The volumes are written beside the file, named after it:
 * REPORT.DOC gives REPORT.P00, REPORT.P01, ... REPORT.P99, REPORT.P100 ...
 * A file already at a volume's name is replaced (a link there is replaced
 * itself, never written through).
 *
 * Results:
 *   n >= 1  volumes 0 .. n-1 written.
 *    0      the file is empty; nothing written.
 *   -1      failure: `path` cannot be opened or is no regular file, its file
 *           name holds no dot, the file is 4 GiB or larger, a volume path
 *           would be longer than 259 characters or is not a safe file name
 *           (COM1.LOG would give COM1.P00), or a read, write or rename
 *           failed.
 *
 * Partial output: none. A failed split removes every volume it had written;
 * a file that was at one of the names before is then gone too, so that no
 * mix of old and new volumes is left to be joined. */
KESTRUN_API int32_t kestrun_split(const char* path, uint32_t size);

/* kestrun_join() rebuilds a file from the volumes kestrun_split() made.
 * `path` is a buffer of at least 260 bytes holding either
 *   - a first volume (extension P00, any case): the file is rebuilt beside it
 *     under the name stored in that volume, and on success `path` receives
 *     the rebuilt file's path (at most 259 characters and a NUL); or
 *   - the path of the file to rebuild: its volumes lie beside it under its
 *     own stem.
 * The file is written into a new temporary file and put in place, replacing
 * any file of that name, only when complete.
 *
 * Results:
 *    1  rebuilt whole.
 *    0  failure: a volume missing, short, no regular file, or of another
 *       split; a stored name that is not a safe file name; a rebuilt path
 *       longer than 259 characters; or a read, write or rename failed.
 *
 * Partial output: none. After a failure nothing is left behind and `path` is
 * unchanged. */
KESTRUN_API int32_t kestrun_join(char* path);

#else /* _WIN32 */

/* KESTRUN.DLL's exports: the same calls as kestrun_archive() ...
 * kestrun_join() above (see the table at the top), stdcall. */
int32_t KESTRUN_CALL Archive(const char* archive, const char* list);
int32_t KESTRUN_CALL ArchiveNC(const char* archive, const char* list);
int32_t KESTRUN_CALL Ajoute(const char* archive, const char* list);
int32_t KESTRUN_CALL AjouteNC(const char* archive, const char* list);
int32_t KESTRUN_CALL Desarchive(const char* archive, const char* target);
int32_t KESTRUN_CALL Supprime(const char* archive, const char* pattern);
int32_t KESTRUN_CALL Remplace(const char* archive, const char* file_spec);
int32_t KESTRUN_CALL Split(const char* path, uint32_t size);
int32_t KESTRUN_CALL UnSplit(char* path);

#endif /* _WIN32 */

/* Pointer types of the operations: for Windows hosts that load KESTRUN.DLL at
 * run time (GetProcAddress), and for native programs that keep the kestrun_
 * functions in a table. */
typedef int32_t(KESTRUN_CALL* KestrunPairFn)(const char*, const char*);
typedef int32_t(KESTRUN_CALL* KestrunSplitFn)(const char*, uint32_t);
typedef int32_t(KESTRUN_CALL* KestrunUnSplitFn)(char*);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUN_H */
