// Uses the installed library through both of its interfaces: writes a file,
// adds it to a new archive with the C++ interface, lists the archive and
// checks every entry; archives it again, extracts it and splits it with the
// kestrun_ functions of the C interface and compares what comes back; checks
// that the installed headers' version macros and the library's
// kestrun_version() agree. Prints "consumer ok <version>" and exits 0 when
// all of that worked.
#include <kestrun/kestrun.h>
#include <kestrun/kestrun.hpp>

#include <sys/stat.h>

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

  // The C interface: a list file of one 300-byte record, the same file
  // stored, extracted into out/, then split and joined back.
  const std::string list = dir + "/list";
  const std::string stored = dir + "/stored.kst";
  char record[300] = {};
  if (file.size() >= sizeof record) return 10;
  std::memcpy(record, file.c_str(), file.size());
  f = std::fopen(list.c_str(), "wb");
  if (!f || std::fwrite(record, 1, sizeof record, f) != sizeof record) return 10;
  std::fclose(f);
  if (kestrun_archive_stored(stored.c_str(), list.c_str()) != 0) return 11;
  int stored_entries = 0;
  if (kestrun::ListEntries(*ctx, stored.c_str(), [&](const kestrun::EntryInfo& e) {
        stored_entries += e.header.method == kestrun::kMethodStored && e.packed_size == 5000;
        return true;
      }) != 0 ||
      stored_entries != 1) {
    return 12;
  }
  if (kestrun_delete(stored.c_str(), "NOTHING.*") != 0) return 14;
  const std::string out = dir + "/out/";
  if (mkdir(out.c_str(), 0755) != 0) return 15;
  if (kestrun_extract(stored.c_str(), out.c_str()) != 0) return 16;
  if (kestrun_split((out + "hello.txt").c_str(), 1001) < 2) return 17;
  std::remove((out + "hello.txt").c_str());
  char volume[260];
  std::snprintf(volume, sizeof volume, "%shello.P00", out.c_str());
  if (kestrun_join(volume) != 1 || (out + "hello.txt") != volume) return 18;
  std::FILE* a = std::fopen(file.c_str(), "rb");
  std::FILE* b = std::fopen(volume, "rb");
  if (!a || !b) return 19;
  int ca, cb;
  do {
    ca = std::fgetc(a);
    cb = std::fgetc(b);
  } while (ca == cb && ca != EOF);
  std::fclose(a);
  std::fclose(b);
  if (ca != cb) return 20;
  std::printf("consumer ok %s\n", kestrun_version());
  return 0;
}
