/* Archives one file with the C interface and checks the version: enough to
 * pull in the C++ runtime the library needs. Prints "c consumer ok VERSION". */
#include <kestrun/kestrun.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  char file[4096], list[4096], archive[4096], record[300] = {0};
  FILE* f;
  if (argc != 2) return 2;
  if (strcmp(kestrun_version(), KESTRUN_VERSION_STRING) != 0) return 3;
  snprintf(file, sizeof file, "%s/c.txt", argv[1]);
  snprintf(list, sizeof list, "%s/c.list", argv[1]);
  snprintf(archive, sizeof archive, "%s/c.kst", argv[1]);
  if (strlen(file) >= sizeof record || !(f = fopen(file, "wb"))) return 4;
  for (int i = 0; i < 100; ++i) fputs("hello from C\n", f);
  fclose(f);
  memcpy(record, file, strlen(file));
  if (!(f = fopen(list, "wb")) || fwrite(record, 1, sizeof record, f) != sizeof record) return 5;
  fclose(f);
  if (kestrun_archive(archive, list) != 0) return 6;
  printf("c consumer ok %s\n", kestrun_version());
  return 0;
}
