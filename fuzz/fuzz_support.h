// Helpers shared by the fuzz harnesses: codec input and output in memory, a
// private directory per process, a snapshot of a directory tree to prove that
// nothing changed outside the place a call may write, and a check that aborts
// loudly so libFuzzer records the input as a crash.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/memory_io.h"
#include "platform/fault.h"

namespace kestrun::fuzz {

// Aborts with a message: libFuzzer saves the input that got here.
#define FUZZ_CHECK(cond, ...)                                              \
  do {                                                                     \
    if (!(cond)) {                                                         \
      std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s\n  ", __FILE__, \
                   __LINE__, #cond);                                       \
      std::fprintf(stderr, __VA_ARGS__);                                   \
      std::fprintf(stderr, "\n");                                          \
      std::abort();                                                        \
    }                                                                      \
  } while (0)

using Bytes = std::vector<std::uint8_t>;

// Codec input and output in memory, the library's own: the source reads
// exactly the bytes given (an exact-size heap block lets the sanitizers catch
// any read past it).
using BufferSource = codec::MemorySource;
using VectorSink = codec::MemorySink;

inline Bytes ReadAll(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  std::uint8_t buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

inline void WriteAll(const std::string& path, const std::uint8_t* data, std::size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "cannot write %s", path.c_str());
  if (n) FUZZ_CHECK(std::fwrite(data, 1, n, f) == n, "short write %s", path.c_str());
  std::fclose(f);
}

inline void WriteAll(const std::string& path, const Bytes& b) { WriteAll(path, b.data(), b.size()); }

// Removes a file or a whole tree (links are removed, never followed).
inline void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      }
      closedir(d);
      for (const std::string& n : names) RemoveTree(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Empties a directory, keeping the directory itself.
inline void EmptyDir(const std::string& dir) {
  RemoveTree(dir);
  mkdir(dir.c_str(), 0755);
}

// One node of a tree snapshot: what it is, and for files their bytes.
struct Node {
  char kind;        // 'f' file, 'd' directory, 'l' link, 'o' other
  std::string data;  // file content or link target
  mode_t mode;
};

using Tree = std::map<std::string, Node>;  // relative path -> node

// Walks root (not following links) and records every node except those under
// a relative path listed in skip.
inline void Snapshot(const std::string& root, const std::string& rel, const std::vector<std::string>& skip,
                     Tree* out) {
  std::string full = rel.empty() ? root : root + "/" + rel;
  DIR* d = opendir(full.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    bool skipped = false;
    for (const std::string& s : skip) skipped = skipped || r == s;
    if (skipped) continue;
    std::string p = root + "/" + r;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    Node node{'o', {}, st.st_mode & 07777};
    if (S_ISREG(st.st_mode)) {
      node.kind = 'f';
      Bytes b = ReadAll(p);
      node.data.assign(b.begin(), b.end());
    } else if (S_ISLNK(st.st_mode)) {
      node.kind = 'l';
      char target[4096];
      ssize_t len = readlink(p.c_str(), target, sizeof target);
      if (len > 0) node.data.assign(target, static_cast<std::size_t>(len));
    } else if (S_ISDIR(st.st_mode)) {
      node.kind = 'd';
    }
    (*out)[r] = node;
    if (node.kind == 'd') Snapshot(root, r, skip, out);
  }
}

inline Tree TakeSnapshot(const std::string& root, const std::vector<std::string>& skip = {}) {
  Tree t;
  Snapshot(root, "", skip, &t);
  return t;
}

// Describes the first difference between two snapshots, or "" when equal.
inline std::string Diff(const Tree& before, const Tree& after) {
  for (const auto& [path, node] : before) {
    auto it = after.find(path);
    if (it == after.end()) return "removed: " + path;
    if (it->second.kind != node.kind) return "changed kind: " + path;
    if (it->second.data != node.data) return "changed content: " + path;
  }
  for (const auto& [path, node] : after) {
    if (!before.count(path)) return "appeared: " + path;
  }
  return "";
}

// A private directory for this process, created once, removed at exit.
inline const std::string& ProcessDir(const char* tag) {
  static std::string dir = [tag] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestrun-fuzz-" + tag + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    FUZZ_CHECK(mkdtemp(buf.data()) != nullptr, "mkdtemp failed");
    std::string d(buf.data());
    static std::string for_exit;
    for_exit = d;
    std::atexit([] { RemoveTree(for_exit); });
    return d;
  }();
  return dir;
}

// Every handle and allocation a call made is released when it returns.
inline void CheckNoLeaks(const char* what) {
  FUZZ_CHECK(platform::fault::OpenHandles() == 0, "%s left %d handle(s) open", what,
             platform::fault::OpenHandles());
  FUZZ_CHECK(platform::fault::LiveAllocations() == 0, "%s left %d allocation(s)", what,
             platform::fault::LiveAllocations());
}

inline std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace kestrun::fuzz
