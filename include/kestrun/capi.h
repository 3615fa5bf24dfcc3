/* KESTRUN: the C API for programs.
 *
 *   #include <kestrun/kestrun.h>     (which includes this header natively)
 *
 * Beside the nine operations of kestrun.h, which work on whole archives and
 * list files and answer with a number, this API works entry by entry:
 *
 *   kestrun_reader  an archive opened for reading, over a path, a file
 *                   descriptor or a buffer in memory: its entries one by one
 *                   with every field of a listing, an entry read into the
 *                   caller's buffer or through a callback, extracted into a
 *                   directory, every entry tested, entries deleted (path
 *                   readers);
 *   kestrun_writer  a new archive written to a path or a descriptor, entries
 *                   added from files or from memory with their name, time and
 *                   attributes.
 *
 *   kestrun_reader* r;
 *   if (kestrun_reader_open_path(&r, "work.kst") != KESTRUN_OK) {
 *     fprintf(stderr, "%s\n", kestrun_reader_detail(r, KESTRUN_DETAIL_TEXT));
 *     kestrun_reader_close(r);
 *     return 1;
 *   }
 *   while (kestrun_reader_next(r) == KESTRUN_OK)
 *     printf("%s %lld\n", kestrun_reader_entry_name(r),
 *            (long long)kestrun_reader_entry_field(r, KESTRUN_FIELD_SIZE));
 *   kestrun_reader_close(r);
 *
 * Rules of the whole API:
 *  - Results. Every call that can fail returns a kestrun_result: KESTRUN_OK
 *    (0), KESTRUN_END (1, the end of the entries), or a negative code.
 *    kestrun_result_text() gives the words of a code; the handle keeps the
 *    detail of its last failure (path, entry, the system's errno) until its
 *    next call. An open that fails still gives a handle (unless memory for
 *    one could not be had: then *out is NULL and the result
 *    KESTRUN_E_NO_MEMORY), so that the detail can be read; close it as
 *    usual. A NULL handle or pointer where one is needed is
 *    KESTRUN_E_BAD_ARGUMENT.
 *  - Options are set by kestrun_reader_set() and kestrun_writer_set() with a
 *    kestrun_option and a value; no structure of this API is shared with the
 *    library, so a later version may add options and fields without breaking
 *    a program built against this one.
 *  - Nothing is thrown, printed or kept open beyond the handle. One handle is
 *    used by one thread at a time; different handles may be used from
 *    different threads at once (on different archives, for writers).
 *  - Names are entry names as every reader of the format takes them (the
 *    long name, else the 8.3 name), compared ignoring ASCII case, as the
 *    archive's own operations compare them.
 *  - Times: KESTRUN_FIELD_MTIME is seconds since 1970 (UTC), converted from
 *    the entry's DOS stamp, which is local time in 2-second steps
 *    (KESTRUN_FIELD_DOS_TIME holds it raw: date << 16 | time).
 *
 * Stability: these functions, their arguments and the values of the
 * enumerations below are the library's stable ABI (SONAME libkestrun.so.0,
 * symbol version KESTRUN_1); values are only ever added.
 */
#ifndef KESTRUN_CAPI_H
#define KESTRUN_CAPI_H

#include <stddef.h>
#include <stdint.h>

#include "kestrun_export.h" /* KESTRUN_API */

#ifdef __cplusplus
extern "C" {
#endif

typedef enum kestrun_result {
  KESTRUN_OK = 0,
  KESTRUN_END = 1,                  /* no more entries (kestrun_reader_next) */
  KESTRUN_E_NOT_FOUND = -1,         /* a file, or an entry of that name, is not there */
  KESTRUN_E_NOT_ARCHIVE = -2,       /* not an archive of this format */
  KESTRUN_E_DAMAGED = -3,           /* broken chain, truncated or corrupt entry, CRC mismatch */
  KESTRUN_E_UNSAFE_NAME = -4,       /* an entry name that is not one plain file name */
  KESTRUN_E_IO = -5,                /* a read, write, seek, rename or open failed */
  KESTRUN_E_DISK_FULL = -6,         /* a write was refused for lack of space */
  KESTRUN_E_NO_MEMORY = -7,         /* an allocation failed */
  KESTRUN_E_TOO_MANY_ENTRIES = -8,  /* the count would pass 32,767 */
  KESTRUN_E_TOO_LARGE = -9,         /* the archive or an entry would reach 2 GiB */
  KESTRUN_E_NOTHING_MATCHED = -10,  /* nothing to delete matched */
  KESTRUN_E_EXISTS = -11,           /* an output file exists and the policy keeps it */
  KESTRUN_E_BAD_ARGUMENT = -12,     /* a NULL or invalid argument, a call out of order */
  KESTRUN_E_IN_USE = -13,           /* another program is writing the archive */
  KESTRUN_E_CANCELLED = -14,        /* the caller's callback asked to stop */
  KESTRUN_E_TAIL_ENTRIES = -15,     /* complete entries after the counted chain */
  KESTRUN_E_NO_LOCK = -16,          /* no lock can be had on this file system */
  KESTRUN_E_LOCKED_ELSEWHERE = -17, /* held by a lock file of another machine */
  KESTRUN_E_BUFFER_TOO_SMALL = -18  /* the caller's buffer cannot hold the entry */
} kestrun_result;

/* The words of a result, for messages: "ok", "not found", ... Never NULL; a
 * value outside the enumeration gives "unknown result". */
KESTRUN_API const char* kestrun_result_text(kestrun_result result);

/* What kestrun_reader_detail() and kestrun_writer_detail() give. */
typedef enum kestrun_detail {
  KESTRUN_DETAIL_TEXT = 0,  /* one line: result words, entry, path, system reason */
  KESTRUN_DETAIL_PATH = 1,  /* the file concerned, or "" */
  KESTRUN_DETAIL_ENTRY = 2  /* the entry concerned, or "" */
} kestrun_detail;

/* The options of kestrun_reader_set() and kestrun_writer_set(). */
typedef enum kestrun_option {
  /* Reader: what kestrun_reader_extract() does with a file already at the
   * entry's name: 0 (the default) keeps it and fails with KESTRUN_E_EXISTS,
   * 1 replaces it (only with a complete entry whose CRC matched). */
  KESTRUN_OPT_OVERWRITE = 1,
  /* Writer: 1 (the default) compresses each entry (stored when that would
   * not make it smaller), 0 stores every entry as it is. */
  KESTRUN_OPT_COMPRESS = 2
} kestrun_option;

/* The fields of an entry, for kestrun_reader_entry_field(). */
typedef enum kestrun_field {
  KESTRUN_FIELD_SIZE = 0,        /* bytes of the file (original_size) */
  KESTRUN_FIELD_PACKED_SIZE = 1, /* bytes of its data in the archive */
  KESTRUN_FIELD_METHOD = 2,      /* 0 stored, 1 compressed (another value: damaged) */
  KESTRUN_FIELD_DOS_TIME = 3,    /* the stored stamp: dos_date << 16 | dos_time */
  KESTRUN_FIELD_MTIME = 4,       /* that stamp as seconds since 1970, UTC */
  KESTRUN_FIELD_ATTRIBUTES = 5,  /* the 16 stored attribute bits */
  KESTRUN_FIELD_CRC = 6,         /* the stored CRC-16 of the file's bytes */
  KESTRUN_FIELD_OFFSET = 7       /* where the entry starts in the archive */
} kestrun_field;

/* Receives an entry's bytes in order (kestrun_reader_read_cb()); returns 0 to
 * go on, anything else to stop the read with KESTRUN_E_CANCELLED. */
typedef int (*kestrun_write_fn)(void* user, const void* data, size_t size);

typedef struct kestrun_reader kestrun_reader;
typedef struct kestrun_writer kestrun_writer;

/* ------------------------------------------------------------------------
 * Readers */

/* kestrun_reader_open_path(), _fd() and _memory() open an archive and walk
 * its chain of entries once, checking every entry's place; the reader then
 * stands before the first entry.
 *   _path:   the archive at `path`.
 *   _fd:     the archive open for reading at descriptor `fd`, which must be
 *            seekable; the reader works on a duplicate of it, so the caller
 *            keeps `fd` (and closes it when it likes).
 *   _memory: the archive in the `size` bytes at `data`, which the caller
 *            keeps unchanged until the reader is closed; never read beyond.
 * Results: KESTRUN_OK; KESTRUN_E_NOT_FOUND, KESTRUN_E_IO (cannot be opened
 * or read); KESTRUN_E_NOT_ARCHIVE (under 128 bytes, or not this format);
 * KESTRUN_E_DAMAGED (a negative count, or the chain breaks: the entries
 * before the break are not offered either, so that no program acts on half
 * an archive); KESTRUN_E_NO_MEMORY; KESTRUN_E_BAD_ARGUMENT.
 * Partial output: on a failure *out is a reader that holds only the detail
 * (or NULL for KESTRUN_E_NO_MEMORY and a NULL `out`); close it. */
KESTRUN_API kestrun_result kestrun_reader_open_path(kestrun_reader** out, const char* path);
KESTRUN_API kestrun_result kestrun_reader_open_fd(kestrun_reader** out, int fd);
KESTRUN_API kestrun_result kestrun_reader_open_memory(kestrun_reader** out, const void* data, size_t size);

/* Closes the reader and frees it; NULL is allowed. */
KESTRUN_API void kestrun_reader_close(kestrun_reader* r);

/* Sets an option (kestrun_option) of the reader. KESTRUN_OK, or
 * KESTRUN_E_BAD_ARGUMENT for an option readers do not have or a value it
 * does not take (nothing changed). */
KESTRUN_API kestrun_result kestrun_reader_set(kestrun_reader* r, kestrun_option option, int64_t value);

/* The number of entries of the archive (its counted chain). */
KESTRUN_API size_t kestrun_reader_count(const kestrun_reader* r);

/* Moves to the next entry (the first after an open or a rewind).
 * KESTRUN_OK: the entry calls below describe it; KESTRUN_END: past the last
 * entry, there is no current entry. */
KESTRUN_API kestrun_result kestrun_reader_next(kestrun_reader* r);

/* Stands before the first entry again. */
KESTRUN_API void kestrun_reader_rewind(kestrun_reader* r);

/* Makes the first entry named `name` (ignoring ASCII case) the current one.
 * KESTRUN_OK, or KESTRUN_E_NOT_FOUND (no current entry afterwards). */
KESTRUN_API kestrun_result kestrun_reader_find(kestrun_reader* r, const char* name);

/* The current entry's name (at most 255 bytes), valid until the reader
 * moves or closes; "" when there is no current entry. */
KESTRUN_API const char* kestrun_reader_entry_name(const kestrun_reader* r);

/* A field of the current entry (kestrun_field); -1 when there is no current
 * entry or no such field. */
KESTRUN_API int64_t kestrun_reader_entry_field(const kestrun_reader* r, kestrun_field field);

/* Reads the current entry's bytes into buffer[0, capacity), expanding a
 * compressed entry and checking its CRC. *size (may be NULL) receives the
 * entry's size whatever the result, so a caller can size its buffer.
 * Results: KESTRUN_OK (the whole entry, CRC matched);
 * KESTRUN_E_BUFFER_TOO_SMALL (capacity below the size: nothing read);
 * KESTRUN_E_DAMAGED (truncated data, an unknown method, a CRC mismatch);
 * KESTRUN_E_IO; KESTRUN_E_BAD_ARGUMENT (no current entry, NULL buffer with
 * a capacity).
 * Partial output: on a failure the buffer's contents are unspecified. */
KESTRUN_API kestrun_result kestrun_reader_read(kestrun_reader* r, void* buffer, size_t capacity, size_t* size);

/* Reads the current entry through `write`, in pieces of at most 128 KiB, in
 * order. Results as kestrun_reader_read() (no BUFFER_TOO_SMALL), and
 * KESTRUN_E_CANCELLED when `write` returned nonzero.
 * Partial output: `write` may have had bytes of an entry that then fails its
 * CRC: only KESTRUN_OK says the bytes were the entry's. */
KESTRUN_API kestrun_result kestrun_reader_read_cb(kestrun_reader* r, kestrun_write_fn write, void* user);

/* Extracts the current entry into the existing directory `dir` under its
 * own name, with its time stamp and attributes. The name must be one plain
 * file name (no directory part, not "..", no device name): otherwise
 * KESTRUN_E_UNSAFE_NAME and nothing is written. The file is written under a
 * temporary name and put in place only when complete and its CRC matched.
 * Results: KESTRUN_OK; KESTRUN_E_EXISTS (a file is there and
 * KESTRUN_OPT_OVERWRITE is 0: kept); KESTRUN_E_UNSAFE_NAME;
 * KESTRUN_E_DAMAGED; KESTRUN_E_NOT_FOUND (no such directory); KESTRUN_E_IO,
 * KESTRUN_E_DISK_FULL; KESTRUN_E_BAD_ARGUMENT (no current entry).
 * Partial output: none; a failure leaves nothing under the name and no
 * temporary file. */
KESTRUN_API kestrun_result kestrun_reader_extract(kestrun_reader* r, const char* dir);

/* Tests every entry: expands it (or sums it, stored) and checks its CRC.
 * KESTRUN_OK when all are sound, else the first failure (KESTRUN_E_DAMAGED,
 * ...), its entry in the detail. Leaves the current entry as it was. */
KESTRUN_API kestrun_result kestrun_reader_test(kestrun_reader* r);

/* Deletes every entry named `name` (ignoring ASCII case) from the archive of
 * a reader opened by path: the archive is rewritten whole beside itself and
 * the copy replaces it only when complete; the reader is then opened again
 * over the new archive, before its first entry.
 * Results: KESTRUN_OK; KESTRUN_E_NOT_FOUND (no entry of that name, nothing
 * changed); KESTRUN_E_BAD_ARGUMENT (a reader over a descriptor or memory);
 * KESTRUN_E_IN_USE, KESTRUN_E_TAIL_ENTRIES, KESTRUN_E_IO, KESTRUN_E_DISK_FULL
 * (the archive unchanged).
 * Partial output: none. If the archive cannot be opened again afterwards,
 * the reader holds no entries and the result is that failure. */
KESTRUN_API kestrun_result kestrun_reader_delete(kestrun_reader* r, const char* name);

/* The detail of the reader's last failure (kestrun_detail), "" when the last
 * call succeeded; valid until the next call on the reader. */
KESTRUN_API const char* kestrun_reader_detail(const kestrun_reader* r, kestrun_detail which);

/* The system's errno behind the reader's last failure, 0 when there is none
 * (the format's own failures: damaged, not an archive, ...). */
KESTRUN_API int kestrun_reader_errno(const kestrun_reader* r);

/* ------------------------------------------------------------------------
 * Writers */

/* kestrun_writer_open_path() starts a new archive for `path`: it is built in
 * a temporary file beside it and takes the place of any file at `path` only
 * at kestrun_writer_finish(). A file already there is held against other
 * writers (in other processes too, who wait for it as for any writer) from
 * the open to its replacement, and the new archive gets its access and
 * owner; a symbolic link there stays a link, the file it points to is
 * replaced.
 * kestrun_writer_open_fd() writes a new archive at the start of descriptor
 * `fd`, open for writing and seekable (a regular file, which it cuts to the
 * archive's end at kestrun_writer_finish()); the writer works on a
 * duplicate, the caller keeps `fd`.
 * Results: KESTRUN_OK; KESTRUN_E_NOT_FOUND (no such directory), KESTRUN_E_IN_USE
 * (another writer holds the file at `path` for over about 10 seconds),
 * KESTRUN_E_NO_LOCK, KESTRUN_E_IO, KESTRUN_E_DISK_FULL, KESTRUN_E_NO_MEMORY,
 * KESTRUN_E_BAD_ARGUMENT.
 * Partial output: on a failure nothing is left at `path` or beside it; *out
 * is a writer that holds only the detail (NULL: no memory); close it. */
KESTRUN_API kestrun_result kestrun_writer_open_path(kestrun_writer** out, const char* path);
KESTRUN_API kestrun_result kestrun_writer_open_fd(kestrun_writer** out, int fd);

/* Sets an option (kestrun_option) of the writer, for the entries added
 * after it. KESTRUN_OK or KESTRUN_E_BAD_ARGUMENT (nothing changed). */
KESTRUN_API kestrun_result kestrun_writer_set(kestrun_writer* w, kestrun_option option, int64_t value);

/* Adds the regular file at `path` as the next entry, named after the path's
 * last component, with the file's time stamp and attributes (as kestrun_
 * archive() adds it).
 * Results: KESTRUN_OK; KESTRUN_E_NOT_FOUND, KESTRUN_E_IO (cannot be read; a
 * directory or a device); KESTRUN_E_BAD_ARGUMENT (a name that cannot be
 * stored); KESTRUN_E_TOO_MANY_ENTRIES, KESTRUN_E_TOO_LARGE; KESTRUN_E_DISK_FULL.
 * Partial output: a failed add leaves the archive as it was before it (the
 * entries added before stay); the writer may go on. */
KESTRUN_API kestrun_result kestrun_writer_add_path(kestrun_writer* w, const char* path);

/* Adds `size` bytes at `data` as the next entry named `name` (one plain file
 * name of at most 255 bytes: IsSafeEntryName's rule), with the time stamp
 * `mtime` (seconds since 1970, stored as a local DOS stamp, 2-second steps;
 * a time before 1980 or after 2107 is held to those years, as a file's is)
 * and the attribute bits `attributes` (low 16 bits; 0x20, the archive bit,
 * is what files usually carry).
 * Results: KESTRUN_OK; KESTRUN_E_UNSAFE_NAME (also a name longer than 255
 * bytes); KESTRUN_E_BAD_ARGUMENT (NULL data with a size, a writer that is
 * not open or already finished); KESTRUN_E_TOO_MANY_ENTRIES,
 * KESTRUN_E_TOO_LARGE; KESTRUN_E_NO_MEMORY; KESTRUN_E_IO, KESTRUN_E_DISK_FULL.
 * Partial output: as kestrun_writer_add_path(). */
KESTRUN_API kestrun_result kestrun_writer_add_memory(kestrun_writer* w, const char* name, const void* data,
                                                     size_t size, int64_t mtime, uint32_t attributes);

/* Completes the archive: writes its entry count, makes it durable and (for a
 * path) puts it in place. After it the writer takes no more entries.
 * Results: KESTRUN_OK; KESTRUN_E_EXISTS (a path that was free at the open
 * now holds a file another program made: it is kept); KESTRUN_E_IO,
 * KESTRUN_E_DISK_FULL (for a path nothing is put in place and the temporary
 * is removed); KESTRUN_E_BAD_ARGUMENT
 * (already finished, or a writer whose open failed). */
KESTRUN_API kestrun_result kestrun_writer_finish(kestrun_writer* w);

/* Closes the writer and frees it; NULL is allowed. A path writer that was not
 * finished leaves nothing behind (its temporary is removed); a descriptor
 * writer leaves what it wrote, uncounted. */
KESTRUN_API void kestrun_writer_close(kestrun_writer* w);

/* As kestrun_reader_detail() and kestrun_reader_errno(), for a writer. */
KESTRUN_API const char* kestrun_writer_detail(const kestrun_writer* w, kestrun_detail which);
KESTRUN_API int kestrun_writer_errno(const kestrun_writer* w);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUN_CAPI_H */
