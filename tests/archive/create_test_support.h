// Helpers for the writer tests: an archive decoder written apart from the
// library (field offsets by hand, its own CRC), so that what the writers
// produce is checked against the format and not only against our own reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "codec/codec.h"
#include "memory_io.h"
#include "platform/fault.h"
#include "support/test_support.h"

namespace kestrun::testing {

// CRC-16/ARC bit by bit: reflected polynomial 0xA001, start 0, no final xor.
inline std::uint16_t BitwiseCrc16(const std::uint8_t* p, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}
inline std::uint16_t BitwiseCrc16(const Bytes& b) { return BitwiseCrc16(b.data(), b.size()); }

// The 480 bytes a new archive starts with, built from the field table, with
// the banner taken from `actual` after checking its shape: text, CR LF, blanks
// through byte 75, then 00 0D 0A 1A.
inline Bytes ExpectedHeaderImage(const Bytes& actual, std::uint16_t entry_count) {
  Bytes h(480, 0);
  EXPECT_GE(actual.size(), 480u);
  if (actual.size() < 480) return h;
  std::size_t cr = 0;
  while (cr < 75 && actual[cr] != 0x0D) ++cr;
  EXPECT_GT(cr, 0u) << "banner line is empty";
  EXPECT_LT(cr, 75u) << "no CR LF in the banner";
  for (std::size_t i = 0; i < cr; ++i) {
    EXPECT_GE(actual[i], 0x20) << "banner byte " << i;
    h[i] = actual[i];
  }
  h[cr] = 0x0D;
  h[cr + 1] = 0x0A;
  for (std::size_t i = cr + 2; i < 76; ++i) h[i] = 0x20;
  h[76] = 0x00;
  h[77] = 0x0D;
  h[78] = 0x0A;
  h[79] = 0x1A;
  const std::uint8_t fixed[] = {0xD6, 0xA9, 0x06, 0x01,   // signature
                                0x2C, 0x01, 0x00, 0x00,   // format_tag 300
                                0x80, 0x00, 0x00, 0x00,   // prefix_size 128
                                0xE0, 0x01, 0x00, 0x00};  // data_offset 480
  std::memcpy(&h[80], fixed, sizeof fixed);
  h[96] = static_cast<std::uint8_t>(entry_count);
  h[97] = static_cast<std::uint8_t>(entry_count >> 8);
  return h;
}

// Local MS-DOS date and time of a time stamp, computed here with localtime_r.
inline void DosStamp(std::int64_t seconds, std::uint16_t* date, std::uint16_t* time) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm;
  localtime_r(&t, &tm);
  *date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  *time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// The bytes of one entry, built by hand.
inline Bytes EntryImage(const std::string& short_name, std::uint16_t attributes, std::uint16_t date,
                        std::uint16_t time, std::uint8_t method, std::uint32_t start,
                        std::uint32_t original_size, std::uint16_t crc, const Bytes& data,
                        const std::string& long_name) {
  Bytes e(32, 0);
  std::memcpy(&e[0], short_name.data(), std::min<std::size_t>(short_name.size(), 12));
  PutLe16(e, 12, attributes);
  PutLe16(e, 14, date);
  PutLe16(e, 16, time);
  e[18] = method;
  const std::uint32_t next = start + 32 + static_cast<std::uint32_t>(data.size() + long_name.size() + 1);
  PutLe32(e, 19, next);
  PutLe32(e, 23, original_size);
  PutLe16(e, 27, crc);
  PutLe16(e, 29, static_cast<std::uint16_t>(long_name.size() + 1));
  e[31] = 0;
  e.insert(e.end(), data.begin(), data.end());
  e.insert(e.end(), long_name.begin(), long_name.end());
  e.push_back(0);
  return e;
}

struct Parsed {
  std::uint32_t start = 0;
  std::string short_name;  // up to 12 characters
  std::uint16_t attributes = 0, dos_date = 0, dos_time = 0;
  std::uint8_t method = 0;
  std::uint32_t next_offset = 0, original_size = 0;
  std::uint16_t crc = 0, long_name_length = 0;
  std::string long_name;
  Bytes packed;   // the data section as stored
  Bytes content;  // the file's bytes (expanded when compressed)
};

// Expands a compressed data section into the file's bytes. false when the
// stream is damaged or its CRC differs from `crc`.
inline bool ExpandForTest(const Bytes& packed, std::uint32_t size, std::uint16_t crc, Bytes* out) {
  auto state = std::make_unique<codec::CodecState>();
  MemorySource in(packed);
  MemorySink sink;
  std::uint32_t left = size;
  std::uint16_t c = crc;
  const int r = codec::ExpandEntry(*state, in, sink, left, c, packed.size());
  *out = sink.bytes;
  return r == 0 && sink.bytes.size() == size && BitwiseCrc16(sink.bytes) == crc;
}

// Decodes a whole archive image: header checks, then entry_count entries
// from data_offset, each with next_offset moving forward inside the file, a
// long name ending in its NUL right before next_offset, stored data of exactly
// original_size bytes, and a CRC that matches the content. Returns "" when the
// archive is sound, else what is wrong.
inline std::string ParseArchive(const Bytes& a, std::vector<Parsed>* entries, bool expand = true) {
  entries->clear();
  if (a.size() < 128) return "shorter than 128 bytes";
  if (Le32(a, 84) != 300) return "format_tag is not 300";
  const std::uint32_t data_offset = Le32(a, 92);
  if (data_offset > 480) return "data_offset above 480";
  const std::int16_t count = static_cast<std::int16_t>(Le16(a, 96));
  if (count < 0) return "negative entry_count";
  std::uint32_t at = data_offset;
  for (int i = 0; i < count; ++i) {
    const std::string where = "entry " + std::to_string(i) + " at " + std::to_string(at) + ": ";
    if (static_cast<std::uint64_t>(at) + 32 > a.size()) return where + "header past the end";
    Parsed p;
    p.start = at;
    for (int k = 0; k < 12 && a[at + k] != 0; ++k) p.short_name += static_cast<char>(a[at + k]);
    p.attributes = Le16(a, at + 12);
    p.dos_date = Le16(a, at + 14);
    p.dos_time = Le16(a, at + 16);
    p.method = a[at + 18];
    p.next_offset = Le32(a, at + 19);
    p.original_size = Le32(a, at + 23);
    p.crc = Le16(a, at + 27);
    p.long_name_length = Le16(a, at + 29);
    if (a[at + 31] != 0) return where + "reserved byte not 0";
    if (p.next_offset < at + 32 || p.next_offset > a.size()) return where + "bad next_offset";
    if (p.long_name_length == 0 || p.long_name_length > 256 ||
        p.long_name_length > p.next_offset - at - 32) {
      return where + "bad long_name_length";
    }
    const std::uint32_t name_at = p.next_offset - p.long_name_length;
    if (a[p.next_offset - 1] != 0) return where + "long name without NUL";
    p.long_name.assign(reinterpret_cast<const char*>(&a[name_at]), p.long_name_length - 1);
    if (p.long_name.find('\0') != std::string::npos) return where + "NUL inside the long name";
    p.packed.assign(a.begin() + at + 32, a.begin() + name_at);
    if (p.method == 0) {
      if (p.packed.size() != p.original_size) return where + "stored data is not original_size long";
      p.content = p.packed;
      if (BitwiseCrc16(p.content) != p.crc) return where + "CRC mismatch";
    } else if (p.method == 1) {
      if (32 + p.packed.size() > p.original_size) return where + "compressed entry that does not pay";
      if (expand && !ExpandForTest(p.packed, p.original_size, p.crc, &p.content)) {
        return where + "compressed data does not expand to its CRC";
      }
    } else {
      return where + "unknown method";
    }
    at = p.next_offset;
    entries->push_back(p);
  }
  return "";
}

// Runs `run` with the fault seam failing the nth call of `kinds`, and checks
// what a writer does when that call fails: the call fails (-1) and makes no
// call of those kinds after the failed one. Leaves no fault armed.
inline ::testing::AssertionResult FailsAtCall(const std::function<std::int32_t()>& run, std::uint32_t kinds,
                                              std::uint64_t nth) {
  namespace f = platform::fault;
  f::Arm(kinds, nth);
  const std::int32_t r = run();
  const bool fired = f::Fired();
  const std::uint64_t reached = f::Calls();
  f::Disarm();
  std::string wrong;
  if (!fired) wrong += " call " + std::to_string(nth) + " was never made;";
  if (r != -1) wrong += " the call returned " + std::to_string(r) + ";";
  if (reached != nth) wrong += " " + std::to_string(reached) + " calls were made, not " + std::to_string(nth) + ";";
  if (wrong.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failing call " << nth << ":" << wrong;
}

// A writer test: a fresh directory and a fresh working record, no fault
// armed once it ends, and files made with the modification time the test
// names (each test file its own, so that a time taken from the wrong file
// shows).
class WriterTest : public TempDirTest {
 protected:
  explicit WriterTest(std::int64_t stamp) : stamp_(stamp) {}
  void SetUp() override {
    TempDirTest::SetUp();
    ctx_ = NewContext();
  }
  void TearDown() override {
    platform::fault::Disarm();
    TempDirTest::TearDown();
  }

  // A file `name` in the test's directory holding data, with the test's time.
  std::string MakeFile(const std::string& name, const Bytes& data) {
    const std::string p = Path(name);
    WriteBytes(p, data);
    SetMtime(p, stamp_);
    return p;
  }

  std::unique_ptr<Context> ctx_;

 private:
  std::int64_t stamp_;
};

}  // namespace kestrun::testing
