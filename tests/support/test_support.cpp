/*
 * Gives test suites a scratch directory, simple file access, edits of byte images and small
 * archives to work on. The fixture's SetUp clears and creates the directory, and TearDown decides
 * its fate from the test's result. Archive images are built in memory, so a test can damage one
 * before writing it to disk. MakeUncountedTail instead drives the library's own append twice
 * through the fault seam; it arms and disarms that seam itself, so a fault the caller armed
 * earlier does not outlast the call.
 */
#include "support/test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "archive/archive.h"
#include "archive/commit_steps.h"
#include "kestrun/archive.h"
#include "platform/fault.h"

namespace kestrun::testing {

namespace {

// Grows the path a character at a time and calls mkdir before each slash is added, then once more
// at the end: "/tmp/a" makes "/tmp", then "/tmp/a". The empty part before a leading slash is
// skipped. Results are ignored because parents usually exist already.
void MakeDirs(const std::string& path) {
  std::string part;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!part.empty()) mkdir(part.c_str(), 0755);
    }
    if (i < path.size()) part += path[i];
  }
}

}  // namespace

void RemoveTree(const std::string& path) {
  // lstat, not stat: a link to a directory is unlinked as a link, and the tree it points to stays.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // Without write and search permission the entries of a read-only directory could not be
    // removed.
    chmod(path.c_str(), 0700);
    // ListDir returns a finished list and has closed its handle, so entries are not deleted under
    // a running readdir and deep trees do not pile up open handles.
    for (const std::string& name : ListDir(path)) RemoveTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void TempDirTest::SetUp() {
  const char* root = std::getenv("KESTRUN_TEST_ROOT");
  std::string base = root && *root ? root : "/tmp/kestrun-tests";
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized tests have slashes in their names, which would otherwise turn into nested
  // directories.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  // The process id keeps test processes running at the same time apart. Ids are reused, so a
  // directory kept by an earlier failure may have this name and is removed first.
  dir_ = base + "/" + name + "." + std::to_string(getpid());
  RemoveTree(dir_);
  MakeDirs(dir_);
}

void TempDirTest::TearDown() {
  if (HasFailure()) {
    std::fprintf(stderr, "test directory kept: %s\n", dir_.c_str());
  } else {
    RemoveTree(dir_);
  }
}

std::string TempDirTest::Path(const std::string& name) const { return dir_ + "/" + name; }

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void WriteText(const std::string& path, const std::string& text) {
  WriteBytes(path, Bytes(text.begin(), text.end()));
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat also finds a link whose target is gone.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened looks the same as an empty one.
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  // readdir promises no order; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

void SetMtime(const std::string& path, std::int64_t seconds) {
  struct timeval tv[2];
  tv[0].tv_sec = static_cast<time_t>(seconds);
  tv[0].tv_usec = 0;
  tv[1] = tv[0];
  utimes(path.c_str(), tv);
}

Bytes CorruptAt(const Bytes& data, std::size_t offset, std::uint8_t mask) {
  Bytes out = data;
  // An offset past the end gives back an unchanged copy.
  if (offset < out.size()) out[offset] ^= mask;
  return out;
}

std::uint16_t Le16(const Bytes& b, std::size_t at) {
  // Bytes 34 12 (hex) read as 0x1234. at() throws when the field runs past the end.
  return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

std::uint32_t Le32(const Bytes& b, std::size_t at) {
  // Each byte is widened before the shift: as a promoted int, a top byte of 0x80 or more would not
  // fit after moving up 24 bits.
  return static_cast<std::uint32_t>(b.at(at)) | (static_cast<std::uint32_t>(b.at(at + 1)) << 8) |
         (static_cast<std::uint32_t>(b.at(at + 2)) << 16) | (static_cast<std::uint32_t>(b.at(at + 3)) << 24);
}

void PutLe16(Bytes& b, std::size_t at, std::uint16_t v) {
  b.at(at) = static_cast<std::uint8_t>(v);
  b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

void PutLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes ListFile(const std::vector<std::string>& paths) {
  Bytes out;
  for (const std::string& p : paths) {
    Bytes rec(300, 0);
    // Copying at most 299 bytes leaves a zero at the end of each record; a longer path is cut.
    std::memcpy(rec.data(), p.data(), std::min<std::size_t>(p.size(), 299));
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

Bytes StoredArchive(const std::vector<StoredEntry>& entries) {
  ArchiveHeader header;
  FillNewArchiveHeader(&header);
  // The count is a signed 16-bit value, so the list must not exceed 32767 entries.
  SetHeaderEntryCount(&header, static_cast<std::int16_t>(entries.size()));
  Bytes out(header.bytes, header.bytes + kArchiveHeaderSize);
  for (const StoredEntry& entry : entries) {
    const std::string& name = entry.name;
    const std::string& data = entry.data;
    std::uint16_t crc = 0;
    for (unsigned char c : data) {  // CRC-16/ARC, bit by bit
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    EntryHeader e{};
    // A shorter name leaves the rest of the field zero, from the initialisation of e.
    std::memcpy(e.short_name, entry.short_name.data(), std::min(entry.short_name.size(), sizeof e.short_name));
    e.attributes = 0x20;
    // DOS date: years since 1980 from bit 9, month from bit 5, day below. 2024 is 44, giving
    // 0x5865.
    e.dos_date = (44 << 9) | (3 << 5) | 5;
    e.method = METHOD_STORED;
    e.original_size = static_cast<std::uint32_t>(data.size());
    e.crc = crc;
    e.long_name_length = static_cast<std::uint16_t>(name.size() + 1);
    // out still ends where this entry starts, so this must be worked out before the inserts below.
    // Name "a" with data "a\n" puts the next entry 2 + 1 + 1 = 4 bytes after this header. The last
    // entry's offset is the size of the whole image.
    e.next_offset = static_cast<std::uint32_t>(out.size() + kEntryHeaderSize + data.size() + name.size() + 1);
    std::uint8_t raw[kEntryHeaderSize];
    EncodeEntryHeader(e, raw);
    out.insert(out.end(), raw, raw + kEntryHeaderSize);
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
  }
  return out;
}

Bytes StoredArchiveOfNames(const std::vector<std::string>& names) {
  std::vector<StoredEntry> entries;
  for (const std::string& name : names) entries.push_back({name, name + "\n"});
  return StoredArchive(entries);
}

namespace {

// In-process tests count the platform calls a run makes (the fault seam),
// and an append commits a step by the clock wherever the machine happens to
// be slow, adding a flush and a write there: steps come only from the sizes
// of the entries in every test binary, unless a test asks for the clock.
const bool kStepsBySizeOnly = [] {
  commit_steps::SetForTesting(0, false);
  return true;
}();

}  // namespace

::testing::AssertionResult MakeUncountedTail(const std::string& archive_path, const std::vector<std::string>& paths,
                                             std::uint8_t method) {
  namespace fault = platform::fault;
  if (paths.empty()) return ::testing::AssertionFailure() << "no files to leave uncounted";
  const Bytes before = ReadBytes(archive_path);
  std::vector<const char*> argv;
  // These pointers borrow from paths, which outlives both appends.
  for (const std::string& p : paths) argv.push_back(p.c_str());
  AddOptions options;
  options.method = method;
  // One job keeps the number and order of writes the same in both runs, which the second run
  // relies on.
  options.jobs = 1;
  options.discard_tail = true;
  auto ctx = NewContext();
  // Arming with 0 fails nothing and only counts the writes.
  fault::Arm(fault::kWrite, 0);
  const std::int32_t clean = AddFiles(*ctx, archive_path.c_str(), argv.data(), argv.size(), options);
  const std::uint64_t writes = fault::Calls();
  fault::Disarm();
  // The first run succeeded in changing the archive, so its old bytes go back before the second
  // run.
  WriteBytes(archive_path, before);
  // If the first run made 7 writes, the 7th now fails, after the entries have been written.
  fault::Arm(fault::kWrite, writes);
  const std::int32_t stopped = AddFiles(*ctx, archive_path.c_str(), argv.data(), argv.size(), options);
  const bool fired = fault::Fired();
  fault::Disarm();
  // Results are judged only after the second Disarm, so no return leaves a fault armed.
  if (clean != 0) return ::testing::AssertionFailure() << "the append itself fails: " << FailureText(LastFailure(*ctx).failure);
  if (stopped != -1 || !fired) return ::testing::AssertionFailure() << "the count write did not fail";
  const Bytes after = ReadBytes(archive_path);
  // The size is tested first, so that reading the count at byte 96 of a short file cannot throw.
  if (after.size() < 128 || Le16(after, 96) != Le16(before, 96)) {
    return ::testing::AssertionFailure() << "the count changed";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kestrun::testing
