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

// One entry of a hand-made archive: its long name, the data it stores as is
// (method 0) and its short name (cut to the field's eight and three bytes).
struct StoredEntry {
  std::string name;
  std::string data;
  std::string short_name = "ENTRY";
};

// The bytes of an archive of the given entries, in order, each dated
// 2024-03-05 with its CRC worked out here bit by bit rather than by the
// library. Names that no file system here would give, or that extraction
// must refuse, are made this way.
Bytes StoredArchive(const std::vector<StoredEntry>& entries);

// StoredArchive of one entry per name, each holding the name and a newline.
Bytes StoredArchiveOfNames(const std::vector<std::string>& names);

// What an append stopped before it wrote its count leaves (a run killed
// between its last step and its end): the files at `paths` appended to the
// archive at archive_path as complete entries, stored (method 0) or
// compressed (1), after the counted chain, which still counts what it
// counted before; the file ends after the last of them. Made with the fault
// seam: an append of the files (AddFiles, one job, discard_tail, no steps by
// the clock) runs once to count its writes, then again on the archive as it
// was with its last write, the count, failing. Any bytes after the archive's
// chain before the call are cut off. Leaves no fault armed.
::testing::AssertionResult MakeUncountedTail(const std::string& archive_path, const std::vector<std::string>& paths,
                                             std::uint8_t method = 0);

}  // namespace kestrun::testing
