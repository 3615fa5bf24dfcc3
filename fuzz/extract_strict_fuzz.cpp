// Damaged data is never reported as good. Built against the core WITH its CRC
// comparisons (no KESTRUN_FUZZING_SKIP_CRC), it feeds an arbitrary archive to
// ReadEntries in Test and Extract modes and checks every entry reported done
// against the archive's own bytes, independently of the reader:
//   - an extracted file has original_size bytes whose CRC-16 is the stored crc;
//   - a stored entry's file holds exactly the bytes at entry start + 32;
//   - in Test mode, a stored entry reported good has those bytes' CRC.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "archive/archive.h"
#include "fuzz_support.h"

namespace {

using namespace kestrun;
using fuzz::Bytes;

struct Dirs {
  std::string root, archive, extract;
};

const Dirs& Setup() {
  static Dirs d = [] {
    Dirs x;
    x.root = fuzz::ProcessDir("strict");
    x.archive = x.root + "/A.ARV";
    x.extract = x.root + "/extract";
    mkdir(x.extract.c_str(), 0755);
    return x;
  }();
  return d;
}

// The stored bytes of an entry, if the archive holds them all.
bool StoredBytes(const std::uint8_t* data, std::size_t size, const EntryInfo& e, Bytes* out) {
  const std::uint64_t start = static_cast<std::uint64_t>(e.offset) + kEntryHeaderSize;
  if (start + e.header.original_size > size) return false;
  out->assign(data + start, data + start + e.header.original_size);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Dirs& d = Setup();
  fuzz::WriteAll(d.archive, data, size);
  fuzz::EmptyDir(d.extract);
  auto ctx = std::make_unique<Context>();

  InitContext(*ctx);
  ReadOptions test;
  test.mode = ReadMode::Test;
  test.on_entry = [&](const EntryInfo& e, int outcome) {
    if (outcome != 0 || e.header.method != METHOD_STORED) return true;
    Bytes b;
    FUZZ_CHECK(StoredBytes(data, size, e, &b), "stored entry '%s' reported good past the end of the archive",
               e.name);
    FUZZ_CHECK(codec::Crc16(0, b.data(), b.size()) == e.header.crc,
               "stored entry '%s' reported good with a wrong CRC", e.name);
    return true;
  };
  ReadEntries(*ctx, d.archive.c_str(), test);
  fuzz::CheckNoLeaks("ReadEntries(Test)");

  InitContext(*ctx);
  ReadOptions ex;
  ex.mode = ReadMode::Extract;
  ex.out_dir = d.extract.c_str();
  ex.overwrite = Overwrite::Always;
  ex.on_entry = [&](const EntryInfo& e, int outcome) {
    if (outcome != 0) return true;
    Bytes file = fuzz::ReadAll(d.extract + "/" + e.name);
    FUZZ_CHECK(file.size() == e.header.original_size, "entry '%s' extracted with %zu of %u bytes", e.name,
               file.size(), e.header.original_size);
    FUZZ_CHECK(codec::Crc16(0, file.data(), file.size()) == e.header.crc,
               "entry '%s' extracted as done with a CRC that is not the stored one", e.name);
    if (e.header.method == METHOD_STORED) {
      Bytes b;
      FUZZ_CHECK(StoredBytes(data, size, e, &b) && b == file, "stored entry '%s' extracted with other bytes",
                 e.name);
    }
    return true;
  };
  ReadEntries(*ctx, d.archive.c_str(), ex);
  fuzz::CheckNoLeaks("ReadEntries(Extract)");
  return 0;
}
