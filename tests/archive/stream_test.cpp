// Archives as streams in the library: ListEntriesFrom and ReadEntries with a
// source read once, in whatever pieces it gives (one byte at a time, as a
// slow pipe may), held in memory or past the bound in a temporary; a source
// that fails; and WriteArchiveTo, whose bytes are AddFiles' at a new path.
#include <string>
#include <vector>

#include "archive/archive.h"
#include "extract_fixture.h"
#include "memory_io.h"

namespace kestrun::testing::readers {
namespace {

// The bytes of an archive, at most `step` of them per read; a read fails
// once `fail_after` bytes have come (when set).
class Trickle : public codec::Source {
 public:
  Trickle(const Bytes& bytes, std::size_t step, std::size_t fail_after = SIZE_MAX)
      : bytes_(bytes), step_(step), fail_after_(fail_after) {}
  std::int64_t Read(std::uint8_t* buffer, std::uint32_t n) override {
    if (at_ >= fail_after_) return -1;
    std::size_t take = std::min<std::size_t>({n, step_, bytes_.size() - at_, fail_after_ - at_});
    std::memcpy(buffer, bytes_.data() + at_, take);
    at_ += take;
    return static_cast<std::int64_t>(take);
  }

 private:
  const Bytes& bytes_;
  std::size_t step_;
  std::size_t fail_after_;
  std::size_t at_ = 0;
};

// What a walk told of each entry, to compare a stream's with a file's.
struct Seen {
  std::string name;
  std::uint32_t offset;
  std::uint32_t packed_size;
  std::uint32_t original_size;
  int outcome;
  bool operator==(const Seen& o) const {
    return name == o.name && offset == o.offset && packed_size == o.packed_size &&
           original_size == o.original_size && outcome == o.outcome;
  }
};

void PrintTo(const Seen& s, std::ostream* os) { *os << s.name << "@" << s.offset << ":" << s.outcome; }

class StreamTest : public TempDirTest {
 protected:
  void TearDown() override {
    SetStreamMemoryBound(0);
    TempDirTest::TearDown();
  }

  // Lists and tests the archive from its file (source null) or a source.
  std::vector<Seen> Read(const Bytes& archive, ReadMode mode, codec::Source* source, std::int32_t* result,
                         Bytes* printed = nullptr, ScanReport* report = nullptr) {
    WriteBytes(Path("a.kst"), archive);
    auto ctx = NewContext();
    std::vector<Seen> seen;
    MemorySink sink;
    ReadOptions options;
    options.mode = mode;
    options.sink = &sink;
    options.source = source;
    options.source_report = report;
    options.on_entry = [&](const EntryInfo& e, int outcome) {
      seen.push_back(Seen{e.name, e.offset, e.packed_size, e.header.original_size, outcome});
      return true;
    };
    *result = ReadEntries(*ctx, Path("a.kst").c_str(), options);
    if (printed != nullptr) *printed = sink.bytes;
    return seen;
  }

  std::vector<Seen> List(const Bytes& archive, codec::Source* source, std::int32_t* result,
                         ScanReport* report = nullptr) {
    WriteBytes(Path("a.kst"), archive);
    auto ctx = NewContext();
    std::vector<Seen> seen;
    auto visit = [&](const EntryInfo& e) {
      seen.push_back(Seen{e.name, e.offset, e.packed_size, e.header.original_size, 0});
      return true;
    };
    *result = source != nullptr ? ListEntriesFrom(*ctx, "-", *source, visit, report)
                                : ListEntries(*ctx, Path("a.kst").c_str(), visit);
    return seen;
  }
};

TEST_F(StreamTest, AnyPiecesAndAnyBoundGiveWhatTheFileGives) {
  TestEntry no_nul = Stored("", "NONUL.TXT", AsBytes("x"));
  no_nul.long_name_raw = AsBytes("no terminator");
  TestEntry bad_crc = Stored("bad crc.txt", "BADCRC.TXT", AsBytes("damaged"));
  bad_crc.crc = 1;
  const Bytes archive = BuildArchive({
      Stored("Long Name.txt", "LONGNA~1.TXT", AsBytes("hello")),
      Compressed("Packed Text.txt", "PACKED~1.TXT", Bytes(5000, 'p')),
      Stored("random.bin", "RANDOM.BIN", RandomBytes(3000, 5)),
      no_nul,
      bad_crc,
      Stored("empty", "EMPTY", Bytes{}),
  });
  std::int32_t file_list = 0, file_test = 0, file_print = 0;
  const std::vector<Seen> listed = List(archive, nullptr, &file_list);
  const std::vector<Seen> tested = Read(archive, ReadMode::Test, nullptr, &file_test);
  Bytes file_printed;
  Read(archive, ReadMode::Print, nullptr, &file_print, &file_printed);
  ASSERT_EQ(listed.size(), 6u);
  ASSERT_EQ(file_test, -1);  // the entry with the wrong CRC

  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    for (std::uint64_t bound : {std::uint64_t{0}, std::uint64_t{100}}) {
      SetStreamMemoryBound(bound);
      const std::string what = "pieces of " + std::to_string(step) + ", bound " + std::to_string(bound);
      std::int32_t r = 0;
      ScanReport report;
      Trickle a(archive, step);
      EXPECT_EQ(List(archive, &a, &r, &report), listed) << what;
      EXPECT_EQ(r, file_list) << what;
      EXPECT_TRUE(report.header_sound && report.chain_whole) << what;
      EXPECT_EQ(report.chain_entries, 6) << what;
      EXPECT_EQ(report.file_size, archive.size()) << what;
      EXPECT_EQ(report.trailing_bytes, 0u) << what;
      Trickle b(archive, step);
      EXPECT_EQ(Read(archive, ReadMode::Test, &b, &r), tested) << what;
      EXPECT_EQ(r, file_test) << what;
      Trickle c(archive, step);
      Bytes printed;
      Read(archive, ReadMode::Print, &c, &r, &printed);
      EXPECT_EQ(r, file_print) << what;
      EXPECT_TRUE(printed == file_printed) << what;
    }
  }
}

TEST_F(StreamTest, ABrokenChainOrAFailingSourceEndsTheWalkAsItWouldAFile) {
  const Bytes sound = BuildArchive({
      Stored("one.txt", "ONE.TXT", AsBytes("first entry")),
      Stored("two.txt", "TWO.TXT", AsBytes("second entry")),
      Stored("three.txt", "THREE.TXT", AsBytes("third entry")),
  });
  const std::uint32_t second = Le32(sound, kArchiveHeaderSize + 19);
  Bytes back = sound;
  PutLe32(back, second + 19, second);  // the second entry ends where it starts
  const Bytes cut(sound.begin(), sound.begin() + second + 40);
  for (const Bytes* archive : std::vector<const Bytes*>{&back, &cut}) {
    std::int32_t from_file = 0, from_stream = 0;
    const std::vector<Seen> expected = Read(*archive, ReadMode::Test, nullptr, &from_file);
    Trickle s(*archive, 3);
    ScanReport report;
    EXPECT_EQ(Read(*archive, ReadMode::Test, &s, &from_stream, nullptr, &report), expected);
    EXPECT_EQ(from_stream, from_file);
    EXPECT_EQ(from_stream, -1);
    EXPECT_FALSE(report.chain_whole);
    EXPECT_EQ(report.chain_entries, 1);
    EXPECT_EQ(report.break_offset, second);
    EXPECT_EQ(report.file_size, archive->size());
  }
  // A source whose read fails: an I/O failure, after the entries before it.
  Trickle failing(sound, 5, second + 10);
  auto ctx = NewContext();
  std::vector<std::string> names;
  const std::int32_t r = ListEntriesFrom(*ctx, "-", failing, [&](const EntryInfo& e) {
    names.push_back(e.name);
    return true;
  }, nullptr);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(LastFailure(*ctx).failure, Failure::Io);
  EXPECT_EQ(names, std::vector<std::string>{"one.txt"});
  // And salvage, which must seek, is refused.
  Trickle any(sound, 5);
  ReadOptions salvage;
  salvage.mode = ReadMode::Test;
  salvage.salvage = true;
  salvage.source = &any;
  EXPECT_EQ(ReadEntries(*ctx, "-", salvage), -1);
  EXPECT_EQ(LastFailure(*ctx).failure, Failure::BadArgument);
}

TEST_F(StreamTest, WriteArchiveToGivesTheBytesAddFilesMakes) {
  WriteBytes(Path("a.txt"), AsBytes(std::string(20000, 'a') + "tail"));
  WriteBytes(Path("b.bin"), RandomBytes(9000, 3));
  WriteBytes(Path("c.txt"), Bytes{});
  const std::vector<std::string> files = {Path("a.txt"), Path("b.bin"), Path("c.txt")};
  std::vector<const char*> paths;
  for (const std::string& f : files) paths.push_back(f.c_str());
  for (std::uint8_t method : {kMethodCompressed, kMethodStored}) {
    for (std::uint64_t bound : {std::uint64_t{0}, std::uint64_t{1000}}) {
      SetStreamMemoryBound(bound);
      AddOptions options;
      options.method = method;
      auto ctx = NewContext();
      RemoveTree(Path("new.kst"));
      ASSERT_EQ(AddFiles(*ctx, Path("new.kst").c_str(), paths.data(), paths.size(), options), 0);
      MemorySink out;
      std::vector<std::string> told;
      options.on_entry = [&](const EntryInfo& e) { told.push_back(e.name); };
      EXPECT_EQ(WriteArchiveTo(*ctx, out, paths.data(), paths.size(), options), 0);
      EXPECT_TRUE(out.bytes == ReadBytes(Path("new.kst"))) << int{method} << ", bound " << bound;
      EXPECT_EQ(told, (std::vector<std::string>{"a.txt", "b.bin", "c.txt"}));
    }
  }
  // Nothing to write writes nothing; a file that cannot be read ends the
  // archive where it stands, its count the whole run's.
  auto ctx = NewContext();
  MemorySink none;
  EXPECT_EQ(WriteArchiveTo(*ctx, none, paths.data(), 0, AddOptions()), -1);
  EXPECT_EQ(LastFailure(*ctx).failure, Failure::NothingMatched);
  EXPECT_TRUE(none.bytes.empty());
  const std::string missing = Path("missing.txt");
  const char* with_missing[] = {paths[0], missing.c_str(), paths[1]};
  MemorySink part;
  EXPECT_EQ(WriteArchiveTo(*ctx, part, with_missing, 3, AddOptions()), -1);
  EXPECT_EQ(LastFailure(*ctx).failure, Failure::NotFound);
  ASSERT_GE(part.bytes.size(), kArchiveHeaderSize + kEntryHeaderSize);
  EXPECT_EQ(Le16(part.bytes, 96), 3);
  EXPECT_EQ(Le32(part.bytes, kArchiveHeaderSize + 19), part.bytes.size());  // one whole entry, then the end
}

}  // namespace
}  // namespace kestrun::testing::readers
