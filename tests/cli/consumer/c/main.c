/* Adds, lists and reads through the C API of the installed library (and the
 * version); prints "c consumer ok VERSION". */
#include <kestrun/kestrun.h>

#include <stdio.h>
#include <string.h>

/* Writes one entry to c.kst in the directory named by the argument, closes the writer, then
   reopens the archive to count its entries and read that one back; each stage that fails has its
   own exit status. */
int main(int argc, char** argv) {
  char path[4096], buffer[64];
  size_t size = 0, entries = 0;
  kestrun_writer* w;
  kestrun_reader* r;
  if (argc != 2 || strcmp(kestrun_version(), KESTRUN_VERSION_STRING) != 0) return 2;
  snprintf(path, sizeof path, "%s/c.kst", argv[1]);
  /* The length 13 counts the newline but not the terminating zero. */
  if (kestrun_writer_open_path(&w, path) != KESTRUN_OK ||
      kestrun_writer_add_memory(w, "hello.txt", "hello from C\n", 13, 1262347200, 0x20) != KESTRUN_OK ||
      kestrun_writer_finish(w) != KESTRUN_OK) {
    fprintf(stderr, "add: %s\n", kestrun_writer_detail(w, KESTRUN_DETAIL_TEXT));
    return 3;
  }
  kestrun_writer_close(w);
  if (kestrun_reader_open_path(&r, path) != KESTRUN_OK) return 4;
  while (kestrun_reader_next(r) == KESTRUN_OK) ++entries;
  /* The loop ends on any status but KESTRUN_OK, so the count also catches a listing that stopped
     at once. Testing size first keeps memcmp from comparing bytes the read did not fill. */
  if (entries != 1 || kestrun_reader_find(r, "hello.txt") != KESTRUN_OK ||
      kestrun_reader_read(r, buffer, sizeof buffer, &size) != KESTRUN_OK || size != 13 ||
      memcmp(buffer, "hello from C\n", 13) != 0) {
    fprintf(stderr, "read: %s\n", kestrun_reader_detail(r, KESTRUN_DETAIL_TEXT));
    return 5;
  }
  kestrun_reader_close(r);
  printf("c consumer ok %s\n", kestrun_version());
  return 0;
}
