// Archives built byte by byte for the reading tests: every field can be set to
// a chosen (also a hostile) value, independently of the writers. The helpers
// live in a namespace of their own so that they never meet the writers' test
// helpers of the same names in one test binary.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "codec/codec.h"
#include "memory_io.h"
#include "support/test_support.h"

namespace kestrun::testing::readers {

// One entry as the builder lays it out: header, data, long name.
struct TestEntry {
  std::string short_name;      // raw bytes, at most 12 (12: no NUL)
  Bytes data;                  // stored bytes, or a compressed stream
  std::uint8_t method = METHOD_STORED;
  std::uint16_t attributes = 0x20;
  std::uint16_t dos_date = (45 << 9) | (6 << 5) | 15;  // 2025-06-15
  std::uint16_t dos_time = (10 << 11) | (30 << 5) | 4; // 10:30:08
  std::optional<std::uint32_t> original_size;  // default: data.size()
  std::optional<std::uint16_t> crc;            // default: CRC of `content`
  Bytes content;                               // what the data stands for (compressed)
  std::optional<std::string> long_name;        // written with its NUL
  Bytes long_name_raw;                         // or raw bytes, written as they are
  std::optional<std::uint16_t> long_name_length;  // default: the bytes written
  std::optional<std::uint32_t> next_offset;       // default: the entry's end
};

inline Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline TestEntry Stored(const std::string& long_name, const std::string& short_name,
                        const Bytes& data) {
  TestEntry e;
  e.short_name = short_name;
  e.data = data;
  if (!long_name.empty()) e.long_name = long_name;
  return e;
}

inline std::uint16_t CrcOf(const Bytes& b) { return codec::Crc16(0, b.data(), b.size()); }

// The compressed stream of content, as CompressEntry writes it.
inline Bytes Compress(const Bytes& content) {
  auto state = std::make_unique<codec::CodecState>();
  MemorySource in(content);
  MemorySink out;
  std::uint32_t size = static_cast<std::uint32_t>(content.size());
  std::uint16_t crc = 0;
  EXPECT_EQ(codec::CompressEntry(*state, out, in, size, crc), 0);
  return out.bytes;
}

inline TestEntry Compressed(const std::string& long_name, const std::string& short_name,
                            const Bytes& content) {
  TestEntry e;
  e.short_name = short_name;
  e.method = METHOD_COMPRESSED;
  e.content = content;
  e.data = Compress(content);
  e.original_size = static_cast<std::uint32_t>(content.size());
  if (!long_name.empty()) e.long_name = long_name;
  return e;
}

// Header image + entries. count: entry_count (default: the number of entries).
inline Bytes BuildArchive(const std::vector<TestEntry>& entries,
                          std::optional<std::int16_t> count = std::nullopt) {
  ArchiveHeader header;
  FillNewArchiveHeader(&header);
  SetHeaderEntryCount(&header, count ? *count : static_cast<std::int16_t>(entries.size()));
  Bytes out(header.bytes, header.bytes + kArchiveHeaderSize);
  for (const TestEntry& t : entries) {
    const std::size_t start = out.size();
    Bytes name = t.long_name_raw;
    if (t.long_name) {
      name = AsBytes(*t.long_name);
      name.push_back(0);
    }
    EntryHeader h{};
    std::memcpy(h.short_name, t.short_name.data(), std::min<std::size_t>(12, t.short_name.size()));
    h.attributes = t.attributes;
    h.dos_date = t.dos_date;
    h.dos_time = t.dos_time;
    h.method = t.method;
    h.original_size = t.original_size ? *t.original_size : static_cast<std::uint32_t>(t.data.size());
    h.crc = t.crc ? *t.crc : CrcOf(t.method == METHOD_STORED ? t.data : t.content);
    h.long_name_length = t.long_name_length ? *t.long_name_length : static_cast<std::uint16_t>(name.size());
    h.next_offset = t.next_offset ? *t.next_offset
                                  : static_cast<std::uint32_t>(start + 32 + t.data.size() + name.size());
    std::uint8_t raw[kEntryHeaderSize];
    EncodeEntryHeader(h, raw);
    out.insert(out.end(), raw, raw + kEntryHeaderSize);
    out.insert(out.end(), t.data.begin(), t.data.end());
    out.insert(out.end(), name.begin(), name.end());
  }
  return out;
}

// Runs fn in a forked child whose current directory is dir, so that relative
// targets (also the empty one, "the current directory") can be used without
// moving the test process. Returns fn's result (as a signed byte), or 99 when
// the child crashed or took longer than `seconds`.
inline int InChild(const std::string& dir, const std::function<int()>& fn, unsigned seconds = 10) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    if (chdir(dir.c_str()) != 0) _exit(98);
    _exit(static_cast<std::uint8_t>(fn()));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return 99;
  const int code = WEXITSTATUS(status);
  return code >= 128 ? code - 256 : code;
}

// Everything below a directory, as relative paths with a type mark and (for
// files) the content, so that a before/after comparison sees any change.
inline void Snapshot(const std::string& root, const std::string& rel,
                     std::vector<std::string>* out) {
  for (const std::string& name : ListDir(root + rel)) {
    const std::string path = root + rel + "/" + name;
    struct stat st;
    lstat(path.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out->push_back("D " + rel + "/" + name);
      Snapshot(root, rel + "/" + name, out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[512] = {};
      readlink(path.c_str(), target, sizeof target - 1);
      out->push_back("L " + rel + "/" + name + " -> " + target);
    } else {
      const Bytes b = ReadBytes(path);
      out->push_back("F " + rel + "/" + name + " " + std::string(b.begin(), b.end()) + " mode " +
                     std::to_string(st.st_mode & 0777));
    }
  }
}

inline std::vector<std::string> Snapshot(const std::string& root) {
  std::vector<std::string> out;
  Snapshot(root, "", &out);
  return out;
}

}  // namespace kestrun::testing::readers
