// Uses the installed library: writes a file, adds it to a new archive, lists
// the archive and checks every entry; checks that the installed headers'
// version macros and the library's kestrun_version() agree. Prints
// "consumer ok <version>" and exits 0 when all of that worked.
#include <kestrun/kestrun.h>  // the DLL's C header installs alongside
#include <kestrun/kestrun.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

static_assert(KESTRUN_VERSION_MAJOR >= 0 && KESTRUN_VERSION_MINOR >= 0 && KESTRUN_VERSION_PATCH >= 0,
              "the version macros are numbers");

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char parts[64];
  std::snprintf(parts, sizeof parts, "%d.%d.%d", KESTRUN_VERSION_MAJOR, KESTRUN_VERSION_MINOR,
                KESTRUN_VERSION_PATCH);
  if (std::strcmp(parts, KESTRUN_VERSION_STRING) != 0) return 8;
  if (std::strcmp(kestrun_version(), KESTRUN_VERSION_STRING) != 0) return 9;
  std::string dir = argv[1];
  std::string file = dir + "/hello.txt";
  std::string archive = dir + "/hello.kst";
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return 3;
  for (int i = 0; i < 200; ++i) std::fputs("hello, installed kestrun\n", f);
  std::fclose(f);

  kestrun::ContextPtr ctx = kestrun::NewContext();
  if (!ctx) return 10;
  const char* paths[] = {file.c_str()};
  kestrun::AddOptions add;
  add.create_new = true;
  if (kestrun::AddFiles(*ctx, archive.c_str(), paths, 1, add) != 0) return 4;

  int entries = 0;
  bool compressed = false;
  if (kestrun::ListEntries(*ctx, archive.c_str(), [&](const kestrun::EntryInfo& e) {
        ++entries;
        compressed = std::strcmp(e.name, "hello.txt") == 0 &&
                     e.header.method == kestrun::kMethodCompressed && e.packed_size < 5000;
        return true;
      }) != 0) {
    return 5;
  }
  if (entries != 1 || !compressed) return 6;

  kestrun::ReadOptions test;
  test.mode = kestrun::ReadMode::Test;
  if (kestrun::ReadEntries(*ctx, archive.c_str(), test) != 0) return 7;
  std::printf("consumer ok %s\n", kestrun_version());
  return 0;
}
