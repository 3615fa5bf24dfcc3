// Helpers shared by the test suites.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/random_bytes.h"

namespace kestrun::testing {

using Bytes = std::vector<std::uint8_t>;

// Every test gets a fresh directory of its own. It is removed when the test
// passes and kept (its path printed) when it fails, so the files can be looked at.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Absolute path of name inside the test's directory.
  std::string Path(const std::string& name) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

Bytes ReadBytes(const std::string& path);        // the whole file; empty if missing
void WriteBytes(const std::string& path, const Bytes& data);
void WriteText(const std::string& path, const std::string& text);
bool Exists(const std::string& path);
std::vector<std::string> ListDir(const std::string& dir);  // sorted names, no . and ..
// Removes a file, a link or a whole directory tree (read-only directories too).
void RemoveTree(const std::string& path);

// Sets a file's modification time (seconds since the epoch).
void SetMtime(const std::string& path, std::int64_t seconds);

// A copy of data with byte `offset` xor'ed with `mask` (Go's archive/zip style
// corrupter: damage a known archive at one place).
Bytes CorruptAt(const Bytes& data, std::size_t offset, std::uint8_t mask = 0xFF);

// Little-endian field access into byte images.
std::uint16_t Le16(const Bytes& b, std::size_t at);
std::uint32_t Le32(const Bytes& b, std::size_t at);
void PutLe16(Bytes& b, std::size_t at, std::uint16_t v);
void PutLe32(Bytes& b, std::size_t at, std::uint32_t v);

// A list file (300-byte records) naming the given paths.
Bytes ListFile(const std::vector<std::string>& paths);

}  // namespace kestrun::testing
