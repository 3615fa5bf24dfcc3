/* The C API (kestrun/capi.h) as a C program uses it, built by the C compiler
 * against the library: every result code reached from a table of cases,
 * entries written and read back with every field, hostile and truncated
 * archives in memory (each in a heap block of its exact size, so that the
 * sanitizers see any read past it), a buffer too small, an unsafe name
 * refused by extraction. Run with a fresh work directory as its argument;
 * prints "capi ok" and exits 0 when everything held. */
#include "kestrun.h" /* <kestrun/kestrun.h> once installed */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Counts failed checks. A failure doesn't stop the run, so one run can report several; main turns
   a nonzero count into exit status 1. */
static int failures = 0;
/* Set once by main, which has to happen before the first PathIn. Each path the test makes lies
   under it. */
static char work[1024];

/* The condition is evaluated once, and the message arguments only after it has failed, so a detail
   call in them reports on the call just made. At least a format string is needed after the
   condition. The do/while makes it one statement, usable under an if without braces. */
#define CHECK(cond, ...)                                       \
  do {                                                         \
    if (!(cond)) {                                             \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                            \
      fputc('\n', stderr);                                     \
      ++failures;                                              \
    }                                                          \
  } while (0)

/* snprintf cuts a path that is too long without reporting it. With work at most 1023 characters,
   the callers' 1100-byte buffers leave room for a name of 75. */
static void PathIn(char* out, size_t size, const char* name) { snprintf(out, size, "%s/%s", work, name); }

/* A file's bytes, malloc'd at their exact size (NULL for an empty file). */
static unsigned char* Slurp(const char* path, size_t* size) {
  /* NULL also comes back when the file can't be opened. Otherwise the caller owns the block and
     frees it. */
  FILE* f = fopen(path, "rb");
  unsigned char* bytes = NULL;
  long n;
  *size = 0;
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  n = ftell(f);
  fseek(f, 0, SEEK_SET);
  /* The size is set only once every byte has been read, so a short read gives a block with size 0.
     Testing n > 0 first also stops a failed ftell, which returns -1, from becoming a huge
     allocation. */
  if (n > 0 && (bytes = malloc((size_t)n)) != NULL && fread(bytes, 1, (size_t)n, f) == (size_t)n) *size = (size_t)n;
  fclose(f);
  return bytes;
}

static void Spit(const char* path, const void* bytes, size_t size) {
  /* "wb" empties an existing file in place instead of making a new one, so a descriptor already
     open on it sees the new contents. main depends on this. */
  FILE* f = fopen(path, "wb");
  if (f) {
    fwrite(bytes, 1, size, f);
    fclose(f);
  }
}

/* ---- The fixture: three entries of every kind, written by the API. */

#define FIXTURE_MTIME 1262347200 /* 2010-01-01 12:00:00 UTC; the test runs with TZ=UTC */

/* Zeros until main fills it, which must come before MakeFixture. It is the largest entry, so
   buffers of sizeof text hold any entry of the fixture. */
static char text[3000];
/* The order matters: OpenPatched finds its bytes by taking notes.txt as the first entry, raw.bin
   as the second and "empty" as the third. Size is given apart from data, so a literal's terminator
   is not stored: "stored bytes" counts 12. */
static const struct {
  const char* name;
  const char* data; /* NULL: `text` */
  size_t size;
  int compress;
  unsigned attributes;
} kEntries[] = {
    {"notes.txt", NULL, sizeof text, 1, 0x20},
    {"raw.bin", "stored bytes", 12, 0, 0x21},
    {"empty", "", 0, 1, 0x20},
};
#define ENTRY_COUNT (sizeof kEntries / sizeof kEntries[0])

/* Only a NULL data means text. The entry "empty" has a real pointer to an empty string, so it
   doesn't fall through to text. */
static const char* DataOf(size_t i) { return kEntries[i].data ? kEntries[i].data : text; }

static void MakeFixture(const char* path) {
  kestrun_writer* w;
  kestrun_result r = kestrun_writer_open_path(&w, path);
  CHECK(r == KESTRUN_OK, "open: %s", kestrun_writer_detail(w, KESTRUN_DETAIL_TEXT));
  for (size_t i = 0; i < ENTRY_COUNT; ++i) {
    /* Set anew before every add, because the setting differs from entry to entry: raw.bin turns
       compression off and "empty" turns it on again. */
    kestrun_writer_set(w, KESTRUN_OPT_COMPRESS, kEntries[i].compress);
    r = kestrun_writer_add_memory(w, kEntries[i].name, DataOf(i), kEntries[i].size, FIXTURE_MTIME,
                                  kEntries[i].attributes);
    CHECK(r == KESTRUN_OK, "add %s: %s", kEntries[i].name, kestrun_writer_detail(w, KESTRUN_DETAIL_TEXT));
  }
  r = kestrun_writer_finish(w);
  CHECK(r == KESTRUN_OK, "finish: %s", kestrun_writer_detail(w, KESTRUN_DETAIL_TEXT));
  /* Closing comes after the last detail call, which still needs the writer. */
  kestrun_writer_close(w);
}

/* Every field and every byte of the fixture, through one reader. */
static void CheckFixture(kestrun_reader* r, const char* how) {
  char buffer[sizeof text];
  size_t size = 0;
  CHECK(kestrun_reader_count(r) == ENTRY_COUNT, "%s: count %zu", how, kestrun_reader_count(r));
  for (size_t i = 0; i < ENTRY_COUNT; ++i) {
    /* Moves on to the next entry and makes it current; the name, field and read calls below all
       refer to it. */
    CHECK(kestrun_reader_next(r) == KESTRUN_OK, "%s: next %zu", how, i);
    CHECK(strcmp(kestrun_reader_entry_name(r), kEntries[i].name) == 0, "%s: name %s", how,
          kestrun_reader_entry_name(r));
    CHECK(kestrun_reader_entry_field(r, KESTRUN_FIELD_SIZE) == (int64_t)kEntries[i].size, "%s: size", how);
    /* The expected method is 1 only for an entry that asked for compression and has bytes:
       notes.txt gives 1, raw.bin gives 0, and "empty" gives 0 although compression was on. */
    CHECK(kestrun_reader_entry_field(r, KESTRUN_FIELD_METHOD) == (kEntries[i].compress && kEntries[i].size > 0),
          "%s: method of %s", how, kEntries[i].name);
    CHECK(kestrun_reader_entry_field(r, KESTRUN_FIELD_MTIME) == FIXTURE_MTIME, "%s: mtime %lld", how,
          (long long)kestrun_reader_entry_field(r, KESTRUN_FIELD_MTIME));
    /* The date goes in the upper 16 bits as years since 1980, month and day, the time in the lower
       16 with the hour from bit 11. For 2010-01-01 12:00 that is 30, 1, 1 and 12, or 15393 << 16 |
       24576. DOS time carries no zone, hence the need for TZ=UTC. */
    CHECK(kestrun_reader_entry_field(r, KESTRUN_FIELD_DOS_TIME) == ((30 << 9 | 1 << 5 | 1) << 16 | 12 << 11),
          "%s: dos time", how);
    CHECK(kestrun_reader_entry_field(r, KESTRUN_FIELD_ATTRIBUTES) == kEntries[i].attributes, "%s: attributes", how);
    /* Only a lower bound: notes.txt, the first entry, starts at 480, and the others come after it. */
    CHECK(kestrun_reader_entry_field(r, KESTRUN_FIELD_OFFSET) >= 480, "%s: offset", how);
    CHECK(kestrun_reader_entry_field(r, KESTRUN_FIELD_PACKED_SIZE) <= (int64_t)kEntries[i].size + 0, "%s: packed",
          how);
    /* Only presence is checked: -1 stands for a field that can't be given, as the next check
       shows, and a CRC is never negative. */
    CHECK(kestrun_reader_entry_field(r, KESTRUN_FIELD_CRC) >= 0, "%s: crc", how);
    CHECK(kestrun_reader_entry_field(r, (kestrun_field)99) == -1, "%s: unknown field", how);
    CHECK(kestrun_reader_read(r, buffer, sizeof buffer, &size) == KESTRUN_OK, "%s: read %s: %s", how,
          kEntries[i].name, kestrun_reader_detail(r, KESTRUN_DETAIL_TEXT));
    /* The size is compared first, so memcmp runs only over a length that both the buffer and the
       expected data have. */
    CHECK(size == kEntries[i].size && memcmp(buffer, DataOf(i), size) == 0, "%s: bytes of %s", how,
          kEntries[i].name);
  }
  CHECK(kestrun_reader_next(r) == KESTRUN_END, "%s: end", how);
  /* Past the end the name is an empty string, not NULL, so it can be compared without a test
     first. */
  CHECK(kestrun_reader_entry_field(r, KESTRUN_FIELD_SIZE) == -1 && kestrun_reader_entry_name(r)[0] == '\0',
        "%s: no current entry after the end", how);
  CHECK(kestrun_reader_test(r) == KESTRUN_OK, "%s: test", how);
}

/* Opens the same archive by path, by descriptor and from memory, and expects the same answers from
   each. The memory reader works on bytes, which is therefore freed only after that reader is
   closed. */
static void RoundTrip(const char* archive) {
  kestrun_reader* r;
  size_t size;
  unsigned char* bytes = Slurp(archive, &size);
  int fd = open(archive, O_RDONLY);

  CHECK(kestrun_reader_open_path(&r, archive) == KESTRUN_OK, "path");
  CheckFixture(r, "path");
  kestrun_reader_close(r);

  CHECK(kestrun_reader_open_fd(&r, fd) == KESTRUN_OK, "fd");
  CheckFixture(r, "fd");
  kestrun_reader_close(r);
  /* fcntl gives -1 for a closed descriptor, so this shows that closing the reader left fd alone.
     It has to come before the test's own close. */
  CHECK(fcntl(fd, F_GETFD) != -1, "the caller's descriptor stays open");
  close(fd);

  CHECK(kestrun_reader_open_memory(&r, bytes, size) == KESTRUN_OK, "memory");
  CheckFixture(r, "memory");
  /* CheckFixture left the reader past the end; after the rewind, next must give the first entry
     again. */
  kestrun_reader_rewind(r);
  CHECK(kestrun_reader_next(r) == KESTRUN_OK && strcmp(kestrun_reader_entry_name(r), "notes.txt") == 0, "rewind");
  /* The name reported is the one stored in the archive, not the spelling that was searched for. */
  CHECK(kestrun_reader_find(r, "RAW.BIN") == KESTRUN_OK && strcmp(kestrun_reader_entry_name(r), "raw.bin") == 0,
        "find ignores case");
  kestrun_reader_close(r);
  free(bytes);
}

/* ---- Each result code, from the call that gives it. */

static int stop_at_once(void* user, const void* data, size_t size) {
  (void)user, (void)data, (void)size;
  /* Nonzero asks the read to stop, which the caller must see as KESTRUN_E_CANCELLED. */
  return 1;
}

/* The fixture's bytes with one change, as a reader over memory, which
 * borrows them until the next call. */
static unsigned char* patched = NULL;
/* kCut, kBadTag and kNegativeCount make the open itself fail. The later ones leave an archive that
   opens, with the harm found by a read, an extraction or a test. */
enum Patch { kNone, kCut, kBadTag, kNegativeCount, kDataByte, kUnsafeName, kBadMethod, kEmptyCrc };

/* Close the reader from the previous call before calling this again, since its bytes are freed
   here. The new block belongs to patched, and main frees the last one. */
static kestrun_result OpenPatched(const char* archive, enum Patch patch, kestrun_reader** r) {
  size_t size;
  unsigned char* bytes;
  free(patched); /* the reader over the last ones is closed */
  patched = bytes = Slurp(archive, &size);
  /* entry 0 (notes.txt) starts at 480; raw.bin's header is at its next_offset. */
  const size_t second = (size_t)bytes[480 + 19] | (size_t)bytes[480 + 20] << 8;
  switch (patch) {
    case kNone: break;
    /* Only the length given to the reader shrinks; the block keeps its size. */
    case kCut: size -= 20; break;
    case kBadTag: bytes[84] = 7; break;
    case kNegativeCount: bytes[97] = 0x80; break;
    /* Flips the lowest bit of the first data byte, so 's' (0x73) becomes 'r' (0x72). The header is
       untouched, so the archive still opens and the change shows only when the data is checked. */
    case kDataByte: bytes[second + 32] ^= 1; break; /* raw.bin's stored bytes */
    /* Skips the 32 bytes before the data and the 12 bytes of data to reach the name. The five
       bytes include the terminator, so they fit inside the eight of "raw.bin" and end the new name
       early. */
    case kUnsafeName: memcpy(bytes + second + 32 + 12, "../x", 5); break; /* over its long name "raw.bin" */
    case kBadMethod: bytes[second + 18] = 7; break;
    case kEmptyCrc: /* "empty", compressed and of no bytes, claims a CRC */
      /* Follows raw.bin's own next offset to reach the third entry, in the same way as second was
         found. The read must then fail even though there are no bytes to deliver. */
      bytes[((size_t)bytes[second + 19] | (size_t)bytes[second + 20] << 8) + 27] = 1;
      break;
  }
  return kestrun_reader_open_memory(r, bytes, size);
}

static void ResultCodes(const char* archive) {
  char path[1100], dir[1100], out[1100];
  char small[16]; /* holds raw.bin, not notes.txt */
  size_t size = 0;
  kestrun_reader* r = NULL;
  kestrun_writer* w = NULL;
  PathIn(dir, sizeof dir, "out");
  /* Extraction doesn't create its target directory, as the "nowhere" case below shows, so it is
     made here. */
  mkdir(dir, 0755);

  /* Opens: the code, and the detail that names the file. */
  PathIn(path, sizeof path, "missing.kst");
  CHECK(kestrun_reader_open_path(&r, path) == KESTRUN_E_NOT_FOUND, "missing");
  /* A failed open still hands out a reader. It holds the path, errno and text of the failure, and
     has to be closed like any other. */
  CHECK(strcmp(kestrun_reader_detail(r, KESTRUN_DETAIL_PATH), path) == 0 && kestrun_reader_errno(r) == ENOENT &&
            strstr(kestrun_reader_detail(r, KESTRUN_DETAIL_TEXT), "not found") != NULL,
        "detail of a missing archive: %s", kestrun_reader_detail(r, KESTRUN_DETAIL_TEXT));
  kestrun_reader_close(r);

  {
    static const struct {
      enum Patch patch;
      kestrun_result open;
    } kOpens[] = {
        {kCut, KESTRUN_E_DAMAGED},
        {kBadTag, KESTRUN_E_NOT_ARCHIVE},
        {kNegativeCount, KESTRUN_E_DAMAGED},
    };
    for (size_t i = 0; i < sizeof kOpens / sizeof kOpens[0]; ++i) {
      CHECK(OpenPatched(archive, kOpens[i].patch, &r) == kOpens[i].open, "open case %zu", i);
      /* The reader of a failed open acts like one over an empty archive, so a caller who ignores
         the result lists nothing. */
      CHECK(kestrun_reader_count(r) == 0 && kestrun_reader_next(r) == KESTRUN_END, "no entries offered %zu", i);
      kestrun_reader_close(r);
    }
  }
  CHECK(kestrun_reader_open_memory(&r, "KST", 3) == KESTRUN_E_NOT_ARCHIVE, "3 bytes");
  kestrun_reader_close(r);
  /* With nowhere to store a reader none is made, so no close follows. The next open sets r again. */
  CHECK(kestrun_reader_open_memory(NULL, "KST", 3) == KESTRUN_E_BAD_ARGUMENT, "no out");
  CHECK(kestrun_reader_open_fd(&r, -1) == KESTRUN_E_BAD_ARGUMENT, "bad fd");
  kestrun_reader_close(r);

  /* Calls on a sound reader. */
  {
    /* Each row opens its own patched copy, finds entry if one is given, makes the call and
       compares the result. The entry name serves twice: to find the entry, and as the name the
       error detail must give. "../x" can be found; it is only extraction that refuses it. */
    static const struct {
      const char* entry; /* the current entry, NULL: none */
      enum Patch patch;
      int call; /* 0 read small, 1 read_cb stop, 2 extract, 3 find, 4 set, 5 read no entry, 6 test, 7 delete */
      kestrun_result want;
    } kCalls[] = {
        {"notes.txt", kNone, 0, KESTRUN_E_BUFFER_TOO_SMALL},
        {"notes.txt", kNone, 1, KESTRUN_E_CANCELLED},
        {"raw.bin", kDataByte, 0, KESTRUN_E_DAMAGED},
        {"raw.bin", kDataByte, 2, KESTRUN_E_DAMAGED},
        {NULL, kDataByte, 6, KESTRUN_E_DAMAGED},
        {"../x", kUnsafeName, 2, KESTRUN_E_UNSAFE_NAME},
        {"raw.bin", kBadMethod, 0, KESTRUN_E_DAMAGED},
        {"empty", kEmptyCrc, 0, KESTRUN_E_DAMAGED},
        {NULL, kNone, 3, KESTRUN_E_NOT_FOUND},
        {NULL, kNone, 4, KESTRUN_E_BAD_ARGUMENT},
        {NULL, kNone, 5, KESTRUN_E_BAD_ARGUMENT},
        {NULL, kNone, 7, KESTRUN_E_BAD_ARGUMENT}, /* a memory reader deletes nothing */
    };
    for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; ++i) {
      kestrun_result got = KESTRUN_OK;
      CHECK(OpenPatched(archive, kCalls[i].patch, &r) == KESTRUN_OK, "call case %zu opens", i);
      if (kCalls[i].entry) CHECK(kestrun_reader_find(r, kCalls[i].entry) == KESTRUN_OK, "case %zu finds", i);
      switch (kCalls[i].call) {
        case 0: got = kestrun_reader_read(r, small, sizeof small, &size); break;
        case 1: got = kestrun_reader_read_cb(r, stop_at_once, NULL); break;
        /* Both rows that come here must fail and leave nothing in the directory; the count of
           files in out/ further down depends on it. */
        case 2: got = kestrun_reader_extract(r, dir); break;
        case 3: got = kestrun_reader_find(r, "nothing.txt"); break;
        /* Compression is a writer's option, so a reader refuses it. */
        case 4: got = kestrun_reader_set(r, KESTRUN_OPT_COMPRESS, 1); break;
        /* The same call as case 0, but its row names no entry. A newly opened reader has no
           current one, which makes this a bad argument. */
        case 5: got = kestrun_reader_read(r, small, sizeof small, &size); break;
        case 6: got = kestrun_reader_test(r); break;
        case 7: got = kestrun_reader_delete(r, "raw.bin"); break;
      }
      CHECK(got == kCalls[i].want, "call case %zu: %d (%s), want %d", i, got,
            kestrun_reader_detail(r, KESTRUN_DETAIL_TEXT), kCalls[i].want);
      /* Rows without an entry have no name to report, and a read stopped by its callback is left
         out of the check. */
      if (kCalls[i].entry && got != KESTRUN_OK && kCalls[i].call != 1) {
        CHECK(strcmp(kestrun_reader_detail(r, KESTRUN_DETAIL_ENTRY), kCalls[i].entry) == 0,
              "case %zu names its entry: %s", i, kestrun_reader_detail(r, KESTRUN_DETAIL_ENTRY));
      }
      kestrun_reader_close(r);
    }
  }
  CHECK(kestrun_reader_open_path(&r, archive) == KESTRUN_OK && kestrun_reader_find(r, "notes.txt") == KESTRUN_OK,
        "open");
  /* Although only 16 bytes were offered, size comes back as the full 3000, so a caller can
     allocate that much and read again. */
  CHECK(kestrun_reader_read(r, small, sizeof small, &size) == KESTRUN_E_BUFFER_TOO_SMALL && size == sizeof text,
        "a small buffer learns the size");
  /* Extraction: into the directory, then kept, then replaced. */
  CHECK(kestrun_reader_extract(r, dir) == KESTRUN_OK, "extract: %s", kestrun_reader_detail(r, KESTRUN_DETAIL_TEXT));
  /* Overwriting is off by default, so a second extraction keeps the file that is there. */
  CHECK(kestrun_reader_extract(r, dir) == KESTRUN_E_EXISTS, "kept");
  CHECK(kestrun_reader_set(r, KESTRUN_OPT_OVERWRITE, 1) == KESTRUN_OK && kestrun_reader_extract(r, dir) == KESTRUN_OK,
        "replaced");
  PathIn(path, sizeof path, "nowhere");
  CHECK(kestrun_reader_extract(r, path) == KESTRUN_E_NOT_FOUND, "no such directory");
  kestrun_reader_close(r);
  PathIn(out, sizeof out, "out/notes.txt");
  {
    struct stat st;
    size_t got_size;
    unsigned char* got = Slurp(out, &got_size);
    CHECK(got && got_size == sizeof text && memcmp(got, text, got_size) == 0, "extracted bytes");
    CHECK(stat(out, &st) == 0 && st.st_mtime == FIXTURE_MTIME, "extracted time");
    free(got);
  }
  /* Nothing of the unsafe name came out, and no temporary stayed. */
  {
    /* From inside out/, "../x" would land here in the work directory. */
    PathIn(path, sizeof path, "x");
    CHECK(access(path, F_OK) != 0, "nothing outside the directory");
    PathIn(path, sizeof path, "out");
    char command[1200];
    /* ls -A also lists dot files, so a temporary left under a hidden name would raise the count
       above 1. */
    snprintf(command, sizeof command, "test $(ls -A '%s' | wc -l) -eq 1", path);
    CHECK(system(command) == 0, "only notes.txt in out/");
  }

  /* Writers. */
  PathIn(path, sizeof path, "nowhere/new.kst");
  CHECK(kestrun_writer_open_path(&w, path) == KESTRUN_E_NOT_FOUND, "writer in a missing directory");
  /* A writer whose open failed refuses entries but must still be closed. */
  CHECK(kestrun_writer_add_memory(w, "a", "a", 1, FIXTURE_MTIME, 0) == KESTRUN_E_BAD_ARGUMENT, "a failed writer");
  kestrun_writer_close(w);
  PathIn(path, sizeof path, "new.kst");
  CHECK(kestrun_writer_open_path(&w, path) == KESTRUN_OK, "writer");
  {
    /* The four refused names come first and a good one last, to show that a refusal doesn't spoil
       the writer for later adds. "NUL.txt" is refused because Windows reserves the device name NUL
       even with an extension. */
    static const struct {
      const char* name;
      kestrun_result want;
    } kNames[] = {{"a/b", KESTRUN_E_UNSAFE_NAME}, {"..", KESTRUN_E_UNSAFE_NAME}, {"NUL.txt", KESTRUN_E_UNSAFE_NAME},
                  {"", KESTRUN_E_UNSAFE_NAME},    {"ok.txt", KESTRUN_OK}};
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
      CHECK(kestrun_writer_add_memory(w, kNames[i].name, "x", 1, FIXTURE_MTIME, 0x20) == kNames[i].want, "name %s",
            kNames[i].name);
    }
  }
  PathIn(out, sizeof out, "missing.txt");
  CHECK(kestrun_writer_add_path(w, out) == KESTRUN_E_NOT_FOUND, "add a missing file");
  CHECK(kestrun_writer_add_path(w, archive) == KESTRUN_OK, "add a file: %s", kestrun_writer_detail(w, 0));
  CHECK(kestrun_writer_set(w, KESTRUN_OPT_OVERWRITE, 1) == KESTRUN_E_BAD_ARGUMENT, "a reader's option");
  /* The archive appears at its path only when finish succeeds, so no one can see it half written. */
  CHECK(access(path, F_OK) != 0, "nothing at the path before finish");
  CHECK(kestrun_writer_finish(w) == KESTRUN_OK, "finish");
  CHECK(kestrun_writer_finish(w) == KESTRUN_E_BAD_ARGUMENT, "finished once");
  kestrun_writer_close(w);
  /* The two entries are ok.txt and the fixture archive added as a file. The five failed adds, four
     bad names and one missing file, must not be counted. */
  CHECK(kestrun_reader_open_path(&r, path) == KESTRUN_OK && kestrun_reader_count(r) == 2 &&
            kestrun_reader_test(r) == KESTRUN_OK,
        "the failed adds left nothing behind");
  /* Delete through a path reader: the reader goes on over the new archive. */
  CHECK(kestrun_reader_delete(r, "OK.TXT") == KESTRUN_OK && kestrun_reader_count(r) == 1, "delete: %s",
        kestrun_reader_detail(r, KESTRUN_DETAIL_TEXT));
  /* The failed delete must leave the reader usable, still with its one entry. */
  CHECK(kestrun_reader_delete(r, "ok.txt") == KESTRUN_E_NOT_FOUND && kestrun_reader_count(r) == 1, "delete again");
  kestrun_reader_close(r);

  /* Over an old archive: replaced, with its access. At a free name: an
   * archive made there meanwhile is kept. */
  {
    struct stat st;
    PathIn(path, sizeof path, "new.kst");
    /* Gives the old archive a mode that differs from the usual 0644, so that finding it again
       shows it was carried over. */
    chmod(path, 0640);
    CHECK(kestrun_writer_open_path(&w, path) == KESTRUN_OK &&
              kestrun_writer_add_memory(w, "b.txt", "b", 1, FIXTURE_MTIME, 0x20) == KESTRUN_OK &&
              kestrun_writer_finish(w) == KESTRUN_OK,
          "over an archive: %s", kestrun_writer_detail(w, KESTRUN_DETAIL_TEXT));
    kestrun_writer_close(w);
    CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == 0640, "the old archive's access: %o",
          (unsigned)(st.st_mode & 0777));
    /* The old archive also held one entry by now, the added fixture, so the count alone proves
       nothing; the name b.txt shows the replacement. */
    CHECK(kestrun_reader_open_path(&r, path) == KESTRUN_OK && kestrun_reader_count(r) == 1 &&
              kestrun_reader_next(r) == KESTRUN_OK && strcmp(kestrun_reader_entry_name(r), "b.txt") == 0,
          "the new archive replaced it");
    kestrun_reader_close(r);
    PathIn(path, sizeof path, "raced.kst");
    CHECK(kestrun_writer_open_path(&w, path) == KESTRUN_OK, "writer");
    /* The path was free when the writer opened and is taken before it finishes. Unlike the archive
       replaced above, which was there at open, this file must survive. */
    Spit(path, "theirs", 6);
    CHECK(kestrun_writer_finish(w) == KESTRUN_E_EXISTS, "a file made meanwhile");
    kestrun_writer_close(w);
    {
      size_t n;
      unsigned char* theirs = Slurp(path, &n);
      CHECK(theirs && n == 6 && memcmp(theirs, "theirs", 6) == 0, "their file kept");
      free(theirs);
    }
  }

  /* An unfinished writer leaves nothing. */
  PathIn(path, sizeof path, "abandoned.kst");
  CHECK(kestrun_writer_open_path(&w, path) == KESTRUN_OK, "writer");
  kestrun_writer_add_memory(w, "a", "a", 1, FIXTURE_MTIME, 0);
  /* Closing without finish drops the archive. */
  kestrun_writer_close(w);
  CHECK(access(path, F_OK) != 0, "abandoned archive");

  /* The words of every code. */
  for (int code = -18; code <= 1; ++code) {
    CHECK(strcmp(kestrun_result_text((kestrun_result)code), "unknown result") != 0, "words for %d", code);
  }
  CHECK(strcmp(kestrun_result_text((kestrun_result)-99), "unknown result") == 0, "unknown code");
}

/* ---- Hostile bytes: every cut and every single-bit change of the fixture
 * opens, lists, reads and tests without a fault; a read that succeeds gives
 * the entry's own bytes. */
static void Hostile(const char* archive) {
  size_t size;
  unsigned char* good = Slurp(archive, &size);
  char buffer[sizeof text];
  /* The first size variants keep only that many leading bytes, from 0 up. The rest keep the full
     length and flip one bit in one byte. With a size of 1000, variant 10 keeps 10 bytes, and
     variant 1010 flips bit 2 (1010 % 8) of byte 10. */
  for (size_t variant = 0; variant < size * 2; ++variant) {
    const size_t cut = variant < size ? variant : size;
    /* malloc(0) may return NULL, so the empty cut gets one byte; the reader is still told the
       length is 0. */
    unsigned char* bytes = malloc(cut > 0 ? cut : 1);
    kestrun_reader* r;
    memcpy(bytes, good, cut);
    if (variant >= size) bytes[variant - size] ^= (unsigned char)(1u << (variant % 8));
    /* Either result is allowed here, since some changes do no harm that an open can see. */
    if (kestrun_reader_open_memory(&r, bytes, cut) == KESTRUN_OK) {
      while (kestrun_reader_next(r) == KESTRUN_OK) {
        size_t got = 0;
        if (kestrun_reader_read(r, buffer, sizeof buffer, &got) == KESTRUN_OK) {
          for (size_t i = 0; i < ENTRY_COUNT; ++i) {
            /* A flipped bit may have changed the name or the size, and then there is nothing to
               compare with. Only an entry that still matches a fixture entry in both must have its
               exact bytes. */
            if (strcmp(kestrun_reader_entry_name(r), kEntries[i].name) == 0 && got == kEntries[i].size) {
              CHECK(memcmp(buffer, DataOf(i), got) == 0, "variant %zu: read reported good bytes that are not",
                    variant);
            }
          }
        }
      }
      /* The result is dropped on purpose: a changed archive may pass or fail, but the walk over it
         must not crash. */
      kestrun_reader_test(r);
    }
    kestrun_reader_close(r);
    free(bytes);
  }
  free(good);
}

/* Exits with 2 when the argument or the work directory is unusable, 1 when checks failed and 0
   when all held. */
int main(int argc, char** argv) {
  char archive[1100], command[2200];
  if (argc != 2 || strlen(argv[1]) >= sizeof work) return 2;
  snprintf(work, sizeof work, "%s", argv[1]);
  /* Everything under the argument is deleted first, so leftovers of an earlier run can't disturb
     the checks for absent files. Don't pass a directory whose contents matter. */
  snprintf(command, sizeof command, "rm -rf '%s' && mkdir -p '%s'", work, work);
  if (system(command) != 0) return 2;
  /* The sentence is 29 characters long with its newline, and the modulo leaves its terminator out.
     3000 bytes hold it 103 times plus 13 characters more, so the repeats give the compressor
     something to shrink. */
  for (size_t i = 0; i < sizeof text; ++i) text[i] = "kestrun reads entries from C\n"[i % 29];
  PathIn(archive, sizeof archive, "fixture.kst");
  MakeFixture(archive);
  /* The same archive written to a descriptor is the same bytes. */
  {
    char fd_path[1100];
    size_t a_size, b_size;
    kestrun_writer* w;
    PathIn(fd_path, sizeof fd_path, "fd.kst");
    int fd = open(fd_path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    /* Written through a stream of its own, so fd still refers to the same file and its offset
       stays at 0. */
    Spit(fd_path, "old longer contents that the writer must cut away, all of them", 62);
    CHECK(kestrun_writer_open_fd(&w, fd) == KESTRUN_OK, "fd writer");
    for (size_t i = 0; i < ENTRY_COUNT; ++i) {
      kestrun_writer_set(w, KESTRUN_OPT_COMPRESS, kEntries[i].compress);
      /* Uses the same order, options, times and attributes as MakeFixture. The comparison below
         needs that, and it also fails if anything else, such as the current time, gets into the
         archive. */
      kestrun_writer_add_memory(w, kEntries[i].name, DataOf(i), kEntries[i].size, FIXTURE_MTIME,
                                kEntries[i].attributes);
    }
    CHECK(kestrun_writer_finish(w) == KESTRUN_OK, "fd finish: %s", kestrun_writer_detail(w, 0));
    kestrun_writer_close(w);
    close(fd);
    unsigned char* a = Slurp(archive, &a_size);
    unsigned char* b = Slurp(fd_path, &b_size);
    /* Comparing the sizes first keeps memcmp inside both blocks. */
    CHECK(a && b && a_size == b_size && memcmp(a, b, a_size) == 0, "path and descriptor give the same archive");
    free(a);
    free(b);
  }
  RoundTrip(archive);
  ResultCodes(archive);
  Hostile(archive);
  /* Frees the bytes of the last OpenPatched call, whose reader is closed by now, so that a leak
     checker has nothing to report. */
  free(patched);
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  puts("capi ok");
  return 0;
}
