// Helpers of the reliability suite: directory snapshots (to prove nothing
// changed where a call may not write), archive inspection through the
// library, and small fixtures.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/fault.h"
#include "support/test_support.h"

namespace kestrun::testing {

// What a path held: 'f' file (with its bytes), 'd' directory, 'l' link.
struct NodeState {
  char kind;
  Bytes data;
  bool operator==(const NodeState& o) const { return kind == o.kind && data == o.data; }
};
using TreeState = std::map<std::string, NodeState>;  // relative path -> state

inline void SnapshotInto(const std::string& root, const std::string& rel, TreeState* out) {
  for (const std::string& name : ListDir(rel.empty() ? root : root + "/" + rel)) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string p = root + "/" + r;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[r] = {'d', {}};
      SnapshotInto(root, r, out);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = readlink(p.c_str(), buf, sizeof buf);
      (*out)[r] = {'l', Bytes(buf, buf + (n > 0 ? n : 0))};
    } else {
      (*out)[r] = {'f', ReadBytes(p)};
    }
  }
}

inline TreeState Snapshot(const std::string& root) {
  TreeState t;
  SnapshotInto(root, "", &t);
  return t;
}

// True when rel is one of the patterns: an exact path, or a prefix ending in '*'.
inline bool MatchesAny(const std::string& rel, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    if (!p.empty() && p.back() == '*') {
      if (rel.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0) return true;
    } else if (rel == p) {
      return true;
    }
  }
  return false;
}

// The first difference between two snapshots outside the allowed paths, or "".
inline std::string DiffOutside(const TreeState& before, const TreeState& after,
                               const std::vector<std::string>& allowed) {
  for (const auto& [path, node] : before) {
    if (MatchesAny(path, allowed)) continue;
    auto it = after.find(path);
    if (it == after.end()) return "removed " + path;
    if (!(it->second == node)) return "changed " + path;
  }
  for (const auto& [path, node] : after) {
    if (MatchesAny(path, allowed)) continue;
    if (!before.count(path)) return "left behind " + path;
  }
  return "";
}

// Removes a file or a whole directory tree; links are removed, not followed.
inline void RemoveDir(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    for (const std::string& n : ListDir(path)) RemoveDir(path + "/" + n);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

inline std::unique_ptr<Context> NewContext() {
  auto ctx = std::make_unique<Context>();
  InitContext(*ctx);
  return ctx;
}

// An entry as a reader sees it, for comparing archives.
struct EntrySummary {
  std::string name;
  std::uint32_t size;
  std::uint16_t crc;
  std::uint8_t method;
  bool operator==(const EntrySummary& o) const {
    return name == o.name && size == o.size && crc == o.crc && method == o.method;
  }
};

// Lists an archive; *result gets ListEntries' result.
inline std::vector<EntrySummary> Entries(const std::string& archive, std::int32_t* result = nullptr) {
  auto ctx = NewContext();
  std::vector<EntrySummary> out;
  std::int32_t r = ListEntries(*ctx, archive.c_str(), [&](const EntryInfo& e) {
    out.push_back({e.name, e.header.original_size, e.header.crc, e.header.method});
    return true;
  });
  if (result) *result = r;
  return out;
}

// ReadEntries in Test mode: 0 when every entry expands with a good CRC.
inline std::int32_t TestArchive(const std::string& archive) {
  auto ctx = NewContext();
  ReadOptions opt;
  opt.mode = ReadMode::Test;
  return ReadEntries(*ctx, archive.c_str(), opt);
}

// Builds an archive from files with the library (faults disarmed).
inline std::int32_t BuildArchive(const std::string& archive, const std::vector<std::string>& paths,
                                 std::uint8_t method = METHOD_COMPRESSED) {
  auto ctx = NewContext();
  std::vector<const char*> ps;
  for (const std::string& p : paths) ps.push_back(p.c_str());
  AddOptions opt;
  opt.method = method;
  opt.create_new = true;
  return AddFiles(*ctx, archive.c_str(), ps.data(), ps.size(), opt);
}

// A fixed modification time for fixture files, so archives made in two
// directories from the same fixture are byte-identical.
constexpr std::int64_t kFixtureTime = 1000000000;  // 2001-09-09

inline void Fixture(const std::string& path, const Bytes& data) {
  WriteBytes(path, data);
  SetMtime(path, kFixtureTime);
}

inline Bytes TextBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Text that compresses well, of about n bytes.
inline Bytes Compressible(std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 17) + " of the quick brown fox\n";
  s.resize(n);
  return TextBytes(s);
}

// An archive image assembled in memory: stored entries named `names`, each
// holding `data` (empty by default), with the layout the writers produce.
inline Bytes StoredImage(const std::vector<std::string>& names, const Bytes& data = {}) {
  ArchiveHeader h;
  FillNewArchiveHeader(&h);
  SetHeaderEntryCount(&h, static_cast<std::int16_t>(names.size()));
  Bytes a(h.bytes, h.bytes + kArchiveHeaderSize);
  std::uint16_t crc = codec::Crc16(0, data.data(), data.size());
  a.reserve(a.size() + names.size() * (kEntryHeaderSize + data.size() + 16));
  for (const std::string& n : names) {
    EntryHeader e{};
    std::memcpy(e.short_name, n.data(), n.size() < 12 ? n.size() : 12);
    e.attributes = 0x20;
    e.dos_date = static_cast<std::uint16_t>(((2001 - 1980) << 9) | (9 << 5) | 9);
    e.dos_time = static_cast<std::uint16_t>((1 << 11) | (46 << 5) | 20);
    e.method = METHOD_STORED;
    e.original_size = static_cast<std::uint32_t>(data.size());
    e.crc = crc;
    e.long_name_length = static_cast<std::uint16_t>(n.size() + 1);
    e.next_offset = static_cast<std::uint32_t>(a.size() + kEntryHeaderSize + data.size() + n.size() + 1);
    std::uint8_t raw[kEntryHeaderSize];
    EncodeEntryHeader(e, raw);
    a.insert(a.end(), raw, raw + kEntryHeaderSize);
    a.insert(a.end(), data.begin(), data.end());
    a.insert(a.end(), n.begin(), n.end());
    a.push_back(0);
  }
  return a;
}

}  // namespace kestrun::testing
