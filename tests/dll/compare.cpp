// The DLL and the native library must write the same archive for the same
// files: the same bytes, compressed or stored, created, appended to or with
// entries deleted; and the same volumes when they split a file.
//
//   dll_native_compare WINE KESTRUN_HOST_EXE WORK_DIR [KESTRUN_CLI]
//
// Makes a set of input files with one fixed time stamp in WORK_DIR/in, has the
// DLL build archives of them under wine (through the host program's "make"
// mode) and builds the same archives with the native library, then compares
// them byte for byte. Given the command-line tool, it also has the tool test
// and extract the archives the DLL wrote, and compares what comes out with
// the input files. Both sides must run in the same time zone (the test sets
// TZ=UTC): the entries hold local time.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "support/random_bytes.h"
#include "volumes/volumes.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::int64_t kMtime = 981173106;  // 2001-02-03 04:05:06 UTC

using kestrun::testing::RandomBytes;

Bytes Text(std::size_t n) {
  static const char* const words[] = {"archive ", "entry ",  "window ", "match ",  "the ",
                                      "of ",      "length ", "header ", "volume ", "\r\n"};
  Bytes b;
  std::uint32_t x = 7;
  while (b.size() < n) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 10];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// A list file: 300-byte records, junk after each NUL.
Bytes List(const std::vector<std::string>& paths) {
  Bytes b(paths.size() * 300, 0xA5);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::memcpy(&b[i * 300], paths[i].data(), paths[i].size());
    b[i * 300 + paths[i].size()] = 0;
  }
  return b;
}

// Runs argv in dir and returns its exit status (-1 when it could not run).
int Run(const std::vector<std::string>& argv, const std::string& dir) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Which entry and field of the archive `a` holds offset `at`.
std::string Locate(const Bytes& a, std::size_t at) {
  static const struct {
    std::size_t from;
    const char* name;
  } fields[] = {{0, "short_name"},     {12, "attributes"},      {14, "dos_date"},
                {16, "dos_time"},       {18, "method"},          {19, "next_offset"},
                {23, "original_size"},  {27, "crc"},             {29, "long_name_length"},
                {31, "reserved"},       {32, "data or long name"}};
  if (at < kestrun::kArchiveHeaderSize) return "the archive header";
  std::size_t entry = kestrun::kArchiveHeaderSize;
  for (int i = 0; entry + 32 <= a.size(); ++i) {
    std::uint32_t next = static_cast<std::uint32_t>(a[entry + 19]) |
                         static_cast<std::uint32_t>(a[entry + 20]) << 8 |
                         static_cast<std::uint32_t>(a[entry + 21]) << 16 |
                         static_cast<std::uint32_t>(a[entry + 22]) << 24;
    if (at < next || next <= entry) {
      const char* field = "?";
      for (const auto& f : fields)
        if (at - entry >= f.from) field = f.name;
      return "entry " + std::to_string(i) + " (" +
             std::string(reinterpret_cast<const char*>(&a[entry]),
                         strnlen(reinterpret_cast<const char*>(&a[entry]), 12)) +
             "), " + field;
    }
    entry = next;
  }
  return "past the chain";
}

struct Input {
  const char* name;  // a valid 8.3 name, so both systems keep it as its alias
  Bytes data;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: dll_native_compare WINE KESTRUN_HOST_EXE WORK_DIR [KESTRUN_CLI]\n");
    return 2;
  }
  const std::string wine = argv[1], host = argv[2], work = argv[3];
  const std::string cli = argc == 5 ? argv[4] : "";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work + "/in");
  fs::create_directories(work + "/out");
  const std::string in = fs::canonical(work + "/in").string();
  const std::string out = fs::canonical(work + "/out").string();

  Bytes elf;
  for (const char* candidate : {"/usr/bin/true", "/bin/true", "/usr/bin/env"}) {
    elf = ReadFile(candidate);
    if (!elf.empty()) break;
  }
  std::vector<Input> inputs = {
      {"SIZE0.BIN", RandomBytes(0, 1)},       {"SIZE1.BIN", RandomBytes(1, 2)},
      {"SIZE59.BIN", RandomBytes(59, 3)},     {"SIZE60.BIN", RandomBytes(60, 4)},
      {"SIZE61.BIN", RandomBytes(61, 5)},     {"S4095.BIN", RandomBytes(4095, 6)},
      {"S4096.BIN", RandomBytes(4096, 7)},    {"S4097.BIN", RandomBytes(4097, 8)},
      {"S65537.BIN", RandomBytes(65537, 9)},  {"TEXT.TXT", Text(50000)},
      {"ZEROS.BIN", Bytes(10000, 0)},    {"TEXT61.TXT", Text(61)},
      {"ELF.BIN", elf},
  };
  std::vector<std::string> wine_paths, native_paths;
  for (const Input& f : inputs) {
    const std::string path = in + "/" + f.name;
    if (!WriteFile(path, f.data)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 2;
    }
    chmod(path.c_str(), 0644);
    struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    wine_paths.push_back(f.name);  // relative to the host's directory
    native_paths.push_back(path);
  }
  WriteFile(work + "/wine.lst", List(wine_paths));
  WriteFile(work + "/native.lst", List(native_paths));
  // Four of them again, stored and compressible, for the append step.
  std::vector<std::string> wine_again, native_again;
  for (const char* name : {"SIZE0.BIN", "SIZE61.BIN", "TEXT.TXT", "ELF.BIN"}) {
    wine_again.push_back(name);
    native_again.push_back(in + "/" + name);
  }
  WriteFile(work + "/wine3.lst", List(wine_again));
  WriteFile(work + "/native3.lst", List(native_again));

  struct Mode {
    const char* name;
    std::int32_t (*create)(kestrun::Context&, const char*, const char*);
    std::int32_t (*append)(kestrun::Context&, const char*, const char*);
  } modes[] = {{"stored", kestrun::ArchiveNC, kestrun::AjouteNC},
               {"compressed", kestrun::Archive, kestrun::Ajoute}};
  const char* const kDeleted = "SIZE6?.BIN";  // two of the first list, one appended

  static kestrun::Context ctx;
  kestrun::InitContext(ctx);
  int failures = 0;
  for (const Mode& m : modes) {
    const std::string dll_rel = "..\\out\\dll-" + std::string(m.name) + ".kst";
    const std::string native_arc = out + "/native-" + m.name + ".kst";
    bool read_any = false;
    Bytes d, n;
    // Each step runs on both sides and must leave identical archives.
    struct Step {
      std::string what;
      std::vector<std::string> dll_args;
      std::function<std::int32_t()> native;
    } steps[] = {
        {"create", {"make", m.name, dll_rel, "..\\wine.lst"},
         [&] { return m.create(ctx, native_arc.c_str(), (work + "/native.lst").c_str()); }},
        {"append", {"make", std::string("append-") + m.name, dll_rel, "..\\wine3.lst"},
         [&] { return m.append(ctx, native_arc.c_str(), (work + "/native3.lst").c_str()); }},
        {std::string("delete ") + kDeleted, {"make", "delete", dll_rel, kDeleted},
         [&] { return kestrun::Supprime(ctx, native_arc.c_str(), kDeleted); }},
    };
    bool ok = true;
    for (Step& step : steps) {
      std::vector<std::string> argv = {wine, host};
      argv.insert(argv.end(), step.dll_args.begin(), step.dll_args.end());
      const int dll_exit = Run(argv, in);
      const std::int32_t native_result = step.native();
      if (dll_exit != 0 || native_result != 0) {
        std::printf("%s, %s: DLL exit %d, native result %d (both must be 0)\n", m.name,
                    step.what.c_str(), dll_exit, native_result);
        ok = false;
      }
      d = ReadFile(out + "/dll-" + m.name + ".kst");
      n = ReadFile(native_arc);
      if (d != n) {
        std::size_t at = 0;
        while (at < d.size() && at < n.size() && d[at] == n[at]) ++at;
        std::printf("%s, %s: archives differ: DLL %zu bytes, native %zu bytes, first difference"
                    " at %zu (%s)\n",
                    m.name, step.what.c_str(), d.size(), n.size(), at, Locate(n, at).c_str());
        ok = false;
        break;
      }
      read_any = true;
    }
    // The compressed run must really have compressed something (and stored
    // the files that do not shrink), or the comparison proves little.
    std::size_t methods[2] = {0, 0};
    if (read_any) {
      for (std::size_t at = kestrun::kArchiveHeaderSize; at + 32 <= n.size();) {
        const std::uint32_t next = static_cast<std::uint32_t>(n[at + 19]) |
                                   static_cast<std::uint32_t>(n[at + 20]) << 8 |
                                   static_cast<std::uint32_t>(n[at + 21]) << 16 |
                                   static_cast<std::uint32_t>(n[at + 22]) << 24;
        if (n[at + 18] < 2) ++methods[n[at + 18]];
        if (next <= at) break;
        at = next;
      }
    }
    const bool compressed = std::strcmp(m.name, "compressed") == 0;
    if (compressed && (methods[1] == 0 || methods[0] == 0)) {
      std::printf("%s: %zu stored and %zu compressed entries; want some of each\n", m.name,
                  methods[0], methods[1]);
      ok = false;
    }
    std::printf("%-10s %s after create, append and delete (%zu bytes: %zu stored, %zu compressed"
                " entries)\n",
                m.name, ok ? "identical" : "FAILED", n.size(), methods[0], methods[1]);
    if (!ok) ++failures;

    // The tool reads what the DLL wrote: every entry tests sound, and each
    // extracted file is its input again (the deleted ones are gone).
    if (!cli.empty() && read_any) {
      const std::string dll_arc = out + "/dll-" + m.name + ".kst";
      const std::string to = out + "/x-" + m.name;
      fs::create_directories(to);
      const int tested = Run({cli, "t", "-q", dll_arc}, out);
      // Three files are in twice (created, then appended): the later copy wins.
      const int extracted = Run({cli, "x", "-q", "--overwrite", "always", "-o", to, dll_arc}, out);
      bool same = tested == 0 && extracted == 0;
      if (!same) {
        std::printf("%s: kestrun t exit %d, kestrun x exit %d (both must be 0)\n", m.name, tested,
                    extracted);
      }
      std::size_t files = 0;
      for (const Input& f : inputs) {
        const bool deleted = kestrun::MatchPattern(f.name, kDeleted) == 1;
        const bool present = fs::exists(to + "/" + f.name);
        if (present == deleted || (present && ReadFile(to + "/" + f.name) != f.data)) {
          std::printf("%s: kestrun x gave %s %s\n", m.name, f.name,
                      deleted ? "although it was deleted" : present ? "with other bytes" : "not at all");
          same = false;
        }
        files += present;
      }
      std::printf("%-10s %s: the tool tests the DLL's archive and extracts %zu files\n", m.name,
                  same ? "readable" : "FAILED", files);
      if (!same) ++failures;
    }
  }

  // Volumes: the same file split by both sides gives the same volume files.
  {
    const std::string dll_dir = out + "/split-dll", native_dir = out + "/split-native";
    fs::create_directories(dll_dir);
    fs::create_directories(native_dir);
    const Bytes text = ReadFile(in + "/TEXT.TXT");
    WriteFile(dll_dir + "/TEXT.TXT", text);
    WriteFile(native_dir + "/TEXT.TXT", text);
    const int dll_exit = Run({wine, host, "make", "split", "TEXT.TXT", "20000"}, dll_dir);
    const std::int32_t native_volumes =
        kestrun::volumes::Split(ctx.scratch, (native_dir + "/TEXT.TXT").c_str(), 20000);
    bool ok = dll_exit == 0 && native_volumes == 3;
    if (!ok) {
      std::printf("split: DLL exit %d, native %d volumes (want 0 and 3)\n", dll_exit,
                  native_volumes);
    }
    for (int k = 0; k < 3; ++k) {
      const std::string name = "/TEXT.P0" + std::to_string(k);
      const Bytes a = ReadFile(dll_dir + name), b = ReadFile(native_dir + name);
      if (a.empty() || a != b) {
        std::printf("split: %s differs (DLL %zu bytes, native %zu bytes)\n", name.c_str() + 1,
                    a.size(), b.size());
        ok = false;
      }
    }
    std::printf("%-10s %s\n", "volumes", ok ? "identical" : "FAILED");
    if (!ok) ++failures;
  }
  // Names: what the tool stores by default, the DLL extracts, every entry.
  // The tool skips the names Windows cannot create; stored anyway (as
  // --allow-unportable-names does), the same names make the DLL fail, which
  // shows that the mix below holds names it could not extract.
  if (!cli.empty()) {
    const std::string dir = work + "/names";
    fs::create_directories(dir + "/out");
    fs::create_directories(dir + "/out-all");
    const std::vector<std::string> portable = {"ok1.txt", "long name, kept.text", "ok2.txt"};
    const std::vector<std::string> files = {"ok1.txt", "a<b.txt", "a>b.txt", "a\"b.txt", "a|b.txt",
                                            "long name, kept.text", "a?b.txt", "a*b.txt", "CON.txt",
                                            "trail.", "ok2.txt"};
    std::vector<std::string> add = {cli, "a", "-q", "names.kst"};
    for (std::size_t i = 0; i < files.size(); ++i) {
      WriteFile(dir + "/" + files[i], Text(100 + 37 * i));
      add.push_back(files[i]);
    }
    std::vector<std::string> add_all = add;
    add_all[3] = "all.kst";
    add_all.insert(add_all.begin() + 2, "--allow-unportable-names");
    const int added = Run(add, dir);
    const int added_all = Run(add_all, dir);
    const int extracted = Run({wine, host, "make", "extract", "names.kst", "out\\"}, dir);
    const int extracted_all = Run({wine, host, "make", "extract", "all.kst", "out-all\\"}, dir);
    // Skipped names make the tool's status 1; CON.txt and "trail." are
    // skipped with the option too, as extraction refuses them everywhere.
    bool ok = added == 1 && added_all == 1 && extracted == 0 && extracted_all != 0;
    if (!ok) {
      std::printf("names: kestrun a exit %d (want 1), with --allow-unportable-names %d (want 1); DLL "
                  "Desarchive exit %d (want 0), of the unportable archive %d (want not 0)\n",
                  added, added_all, extracted, extracted_all);
    }
    std::size_t found = 0;
    for (const auto& e : fs::directory_iterator(dir + "/out")) {
      (void)e;
      ++found;
    }
    for (const std::string& name : portable) {
      const std::size_t i = static_cast<std::size_t>(std::find(files.begin(), files.end(), name) - files.begin());
      if (ReadFile(dir + "/out/" + name) != Text(100 + 37 * i)) {
        std::printf("names: the DLL gave %s %s\n", name.c_str(),
                    fs::exists(dir + "/out/" + name) ? "with other bytes" : "not at all");
        ok = false;
      }
    }
    if (found != portable.size()) {
      std::printf("names: the DLL made %zu files, want %zu\n", found, portable.size());
      ok = false;
    }
    std::printf("%-10s %s: the DLL extracts all %zu files of the tool's archive\n", "names",
                ok ? "readable" : "FAILED", found);
    if (!ok) ++failures;
  }

  if (failures == 0) fs::remove_all(work, ec);
  return failures ? 1 : 0;
}
