// The format's limits, reached and passed: 32,767 entries, file positions of
// signed 32 bits (2 GiB), paths of 259 characters, names of 255.
//
// The big images are assembled in memory or made sparse with ftruncate, so the
// whole file runs in seconds: nothing writes 2 GiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reliability_support.h"
#include "platform/fault.h"
#include "platform/platform.h"
#include "volumes/volumes.h"

namespace kestrun::testing {
namespace {

std::vector<std::string> Names(int n, int first = 0) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  char buf[32];
  for (int i = first; i < first + n; ++i) {
    std::snprintf(buf, sizeof buf, "F%05d.TXT", i % 100000);
    out.push_back(buf);
  }
  return out;
}

// Prints how long each step of a big case took, so a slow step shows up.
class StepTimer {
 public:
  void Step(const char* what) {
    auto now = std::chrono::steady_clock::now();
    std::printf("[ step     ] %-40s %8.3f s\n", what, std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

std::int32_t Add(const std::string& archive, const std::string& file) {
  auto ctx = NewContext();
  const char* p = file.c_str();
  AddOptions opt;
  return AddFiles(*ctx, archive.c_str(), &p, 1, opt);
}

// ---------------------------------------------------------------------------
// 32,767 entries

class EntryLimit : public TempDirTest {};

// The writers reach the limit exactly, and refuse the entry after it without
// touching the archive; every reader and the delete walk the full chain.
TEST_F(EntryLimit, FullArchiveIsWrittenReadAndRefusesOneMore) {
  const std::string a = Path("FULL.ARV");
  WriteBytes(a, StoredImage(Names(kMaxEntries - 1)));
  const std::string f = Path("LAST.TXT");
  WriteText(f, "the last entry that fits");
  SetMtime(f, kFixtureTime);

  StepTimer t;
  ASSERT_EQ(Add(a, f), 0) << "the 32,767th entry is within the format";
  t.Step("append the 32,767th entry");
  const Bytes full = ReadBytes(a);
  EXPECT_EQ(Le16(full, 96), kMaxEntries);

  // One more, through every writer: refused, the archive byte-identical.
  WriteBytes(Path("one.lst"), ListFile({f}));
  {
    auto ctx = NewContext();
    EXPECT_EQ(Add(a, f), -1);
    EXPECT_EQ(Ajoute(*ctx, a.c_str(), Path("one.lst").c_str()), -1);
    EXPECT_EQ(AjouteNC(*ctx, a.c_str(), Path("one.lst").c_str()), -1);
    mkdir(Path("new").c_str(), 0755);
    WriteText(Path("new/NEW.TXT"), "new");
    EXPECT_EQ(Remplace(*ctx, a.c_str(), Path("new/*.TXT").c_str()), -1);
  }
  t.Step("refuse one more, four writers");
  EXPECT_TRUE(ReadBytes(a) == full) << "a refused entry changed the archive";
  EXPECT_EQ(ListDir(dir()), (std::vector<std::string>{"FULL.ARV", "LAST.TXT", "new", "one.lst"}));

  std::int32_t r;
  std::vector<EntrySummary> entries = Entries(a, &r);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kMaxEntries));
  EXPECT_EQ(entries.front().name, "F00000.TXT");
  EXPECT_EQ(entries.back().name, "LAST.TXT");
  EXPECT_EQ(TestArchive(a), 0);
  t.Step("list and test");

  // Extraction walks the whole chain; one entry in a hundred is written out
  // (writing all 32,767 files costs seconds of file creation and is measured
  // in the scale benchmark instead), and the last entry too.
  mkdir(Path("out").c_str(), 0755);
  {
    auto ctx = NewContext();
    EXPECT_EQ(Desarchive(*ctx, a.c_str(), (Path("out") + "/F???00.TXT").c_str()), 0);
    const char* patterns[] = {"LAST.TXT"};
    ReadOptions opt;
    std::string out = Path("out");
    opt.out_dir = out.c_str();
    opt.patterns = patterns;
    opt.pattern_count = 1;
    EXPECT_EQ(ReadEntries(*ctx, a.c_str(), opt), 0);
  }
  EXPECT_EQ(ListDir(Path("out")).size(), 328u + 1u);
  EXPECT_EQ(ReadBytes(Path("out/F32700.TXT")), Bytes{});
  EXPECT_EQ(ReadBytes(Path("out/LAST.TXT")), TextBytes("the last entry that fits"));
  t.Step("extract from 32,767 entries");

  // Delete 10,000 of them (F10000 to F19999); the rest keep their order.
  {
    auto ctx = NewContext();
    EXPECT_EQ(Supprime(*ctx, a.c_str(), "F1*.TXT"), 0);
  }
  t.Step("delete 10,000");
  entries = Entries(a, &r);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kMaxEntries - 10000));
  EXPECT_EQ(entries[9999].name, "F09999.TXT");
  EXPECT_EQ(entries[10000].name, "F20000.TXT");
  EXPECT_EQ(TestArchive(a), 0);
  // Room again: one more entry goes in.
  EXPECT_EQ(Add(a, f), 0);
  EXPECT_EQ(Entries(a).size(), static_cast<std::size_t>(kMaxEntries - 10000 + 1));
}

// A list longer than the format holds: the count never wraps, the call fails,
// and the entries that fit stay readable.
TEST_F(EntryLimit, ListPastTheLimitFailsWithoutWrapping) {
  const std::string a = Path("LIST.ARV");
  WriteBytes(a, StoredImage(Names(kMaxEntries - 2)));
  const std::string f = Path("E.TXT");
  WriteBytes(f, {});
  WriteBytes(Path("three.lst"), ListFile({f, f, f}));
  auto ctx = NewContext();
  EXPECT_EQ(AjouteNC(*ctx, a.c_str(), Path("three.lst").c_str()), -1);
  std::int32_t r;
  std::vector<EntrySummary> entries = Entries(a, &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kMaxEntries));
  EXPECT_EQ(Le16(ReadBytes(a), 96), kMaxEntries);
  EXPECT_EQ(TestArchive(a), 0);
}

// A header that claims more than the chain holds, or a negative count.
TEST_F(EntryLimit, CountsThatLieAreRefusedByEveryReader) {
  struct Case {
    const char* what;
    std::uint16_t count;
  } cases[] = {{"negative", 0x8000}, {"minus one", 0xFFFF}, {"more than the chain", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes img = StoredImage(Names(3), TextBytes("abc"));
    PutLe16(img, 96, c.count);
    const std::string a = Path("LIE.ARV");
    WriteBytes(a, img);
    std::int32_t r;
    Entries(a, &r);
    EXPECT_EQ(r, -1);
    auto ctx = NewContext();
    EXPECT_EQ(Supprime(*ctx, a.c_str(), "F00001.TXT"), -1);
    EXPECT_TRUE(ReadBytes(a) == img);
  }
}

// ---------------------------------------------------------------------------
// 2 GiB: file positions are signed 32-bit

class SizeLimit : public TempDirTest {
 protected:
  // A sparse archive of `total` bytes: header, one stored entry filling it.
  std::string SparseArchive(std::uint32_t total) {
    const std::string a = Path("BIG.ARV");
    const std::string name = "HUGE.BIN";
    Bytes img = StoredImage({name});
    const std::uint32_t data = total - kArchiveHeaderSize - kEntryHeaderSize - static_cast<std::uint32_t>(name.size() + 1);
    PutLe32(img, kArchiveHeaderSize + 19, total);  // next_offset
    PutLe32(img, kArchiveHeaderSize + 23, data);   // original_size
    int fd = open(a.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, img.data(), kArchiveHeaderSize + kEntryHeaderSize, 0),
              static_cast<ssize_t>(kArchiveHeaderSize + kEntryHeaderSize));
    EXPECT_EQ(ftruncate(fd, total), 0);
    EXPECT_EQ(pwrite(fd, name.c_str(), name.size() + 1, total - name.size() - 1),
              static_cast<ssize_t>(name.size() + 1));
    close(fd);
    return a;
  }

  // Size, first and last 4 KiB: enough to see any change a writer could make.
  struct Fingerprint {
    off_t size;
    Bytes head, tail;
    bool operator==(const Fingerprint& o) const { return size == o.size && head == o.head && tail == o.tail; }
  };
  static Fingerprint Print(const std::string& path) {
    Fingerprint f{0, Bytes(4096), Bytes(4096)};
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return f;
    struct stat st;
    fstat(fd, &st);
    f.size = st.st_size;
    f.head.resize(static_cast<std::size_t>(pread(fd, f.head.data(), 4096, 0)));
    f.tail.resize(static_cast<std::size_t>(pread(fd, f.tail.data(), 4096, st.st_size > 4096 ? st.st_size - 4096 : 0)));
    close(fd);
    return f;
  }
};

// An archive just below 2 GiB: it lists, and an append that would cross the
// limit is refused before a byte is written.
TEST_F(SizeLimit, AppendThatWouldReachTwoGiBIsRefused) {
  const std::string a = SparseArchive(0x7FFFFF00u);
  std::int32_t r;
  std::vector<EntrySummary> e = Entries(a, &r);
  EXPECT_EQ(r, 0);
  ASSERT_EQ(e.size(), 1u);
  const Fingerprint before = Print(a);

  const std::string f = Path("SMALL.BIN");
  WriteBytes(f, RandomBytes(1000, 3));  // stored: 32 + 1000 + name > 256 bytes left
  WriteBytes(Path("one.lst"), ListFile({f}));
  auto ctx = NewContext();
  EXPECT_EQ(Add(a, f), -1);
  EXPECT_EQ(Ajoute(*ctx, a.c_str(), Path("one.lst").c_str()), -1);
  EXPECT_EQ(AjouteNC(*ctx, a.c_str(), Path("one.lst").c_str()), -1);
  EXPECT_TRUE(Print(a) == before) << "the archive changed";
  EXPECT_EQ(Entries(a).size(), 1u);

  // A tiny file still fits in the bytes left below the limit.
  const std::string t = Path("T.TXT");
  WriteText(t, "t");
  EXPECT_EQ(Add(a, t), 0);
  EXPECT_EQ(Entries(a).size(), 2u);
}

// A source of 2 GiB or more is refused at once, without reading it through,
// and the archive it was meant for keeps its entries.
TEST_F(SizeLimit, SourceOfTwoGiBIsRefused) {
  const std::string big = Path("HUGE.BIN");
  {
    int fd = open(big.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0x80000000LL), 0);
    close(fd);
  }
  const std::string small = Path("A.TXT");
  WriteText(small, "alpha");
  const std::string a = Path("A.ARV");
  ASSERT_EQ(BuildArchive(a, {small}), 0);
  const Bytes before = ReadBytes(a);

  // Reading the source through would take at least 32,768 reads of 64 KiB;
  // refusing it takes a few reads of the archive and the list file.
  WriteBytes(Path("big.lst"), ListFile({big}));
  auto ctx = NewContext();
  platform::fault::Arm(platform::fault::kRead, 0);
  EXPECT_EQ(Add(a, big), -1);
  EXPECT_EQ(AjouteNC(*ctx, a.c_str(), Path("big.lst").c_str()), -1);
  EXPECT_EQ(ArchiveNC(*ctx, Path("NEW.ARV").c_str(), Path("big.lst").c_str()), -1);
  const std::uint64_t reads = platform::fault::Calls();
  platform::fault::Disarm();
  EXPECT_LT(reads, 100u) << "a 2 GiB source was read instead of refused";

  std::int32_t r;
  std::vector<EntrySummary> e = Entries(a, &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(e.size(), 1u);
  EXPECT_EQ(TestArchive(a), 0);
  EXPECT_TRUE(ReadBytes(a) == before) << "the archive changed";
}

// Split keeps a 32-bit total: a file of 4 GiB or more is refused, no volume written.
TEST_F(SizeLimit, SplitOfFourGiBWritesNothing) {
  const std::string big = Path("HUGE.DAT");
  int fd = open(big.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 0x100000000LL + 10), 0);
  close(fd);
  std::vector<std::uint8_t> scratch(volumes::kCopyBlock);
  EXPECT_EQ(volumes::Split(scratch.data(), big.c_str(), 0), -1);
  EXPECT_EQ(ListDir(dir()), std::vector<std::string>{"HUGE.DAT"});
}

// ---------------------------------------------------------------------------
// Paths of kMaxPath - 1 and kMaxPath characters (259 and 260 in the DLL,
// 4095 and 4096 natively), names of 255

class PathLimit : public TempDirTest {
 protected:
  // A path of exactly `length` characters ending in `/` + leaf, with
  // directories created on the way.
  std::string PathOfLength(std::size_t length, std::string leaf) {
    std::string p = dir();
    if (length - p.size() - 1 - leaf.size() == 1) leaf = "x" + leaf;  // "/" alone cannot be a directory
    std::size_t need = length - p.size() - 1 - leaf.size();  // characters of "/dir" components
    while (need > 0) {
      std::size_t take = need > 101 ? 101 : need;
      if (need - take == 1) --take;
      p += "/" + std::string(take - 1, 'd');
      mkdir(p.c_str(), 0755);
      need -= take;
    }
    p += "/" + leaf;
    EXPECT_EQ(p.size(), length);
    return p;
  }
};

TEST_F(PathLimit, ArchivePathsUpToTheLimitWorkLongerAreRefused) {
  const std::string src = Path("A.TXT");
  WriteText(src, "alpha");
  WriteBytes(Path("a.lst"), ListFile({src}));

  const std::string ok = PathOfLength(platform::kMaxPath - 1, "OK.ARV");
  auto ctx = NewContext();
  EXPECT_EQ(ArchiveNC(*ctx, ok.c_str(), Path("a.lst").c_str()), 0);
  EXPECT_EQ(Entries(ok).size(), 1u);
  EXPECT_EQ(Add(ok, src), 0);
  EXPECT_EQ(Supprime(*ctx, ok.c_str(), "A.TXT"), 0);
  EXPECT_EQ(Entries(ok).size(), 0u);

  const std::string too_long = PathOfLength(platform::kMaxPath, "NO.ARV");
  EXPECT_EQ(ArchiveNC(*ctx, too_long.c_str(), Path("a.lst").c_str()), -1);
  EXPECT_EQ(Ajoute(*ctx, too_long.c_str(), Path("a.lst").c_str()), -1);
  EXPECT_FALSE(Exists(too_long));
}

TEST_F(PathLimit, SourcePathsUpToTheLimitAreAddedLongerRefused) {
  const std::string ok = PathOfLength(platform::kMaxPath - 1, "OK.TXT");
  WriteText(ok, "fits");
  const std::string too_long = PathOfLength(platform::kMaxPath, "NO.TXT");
  WriteText(too_long, "does not fit");
  const std::string a = Path("A.ARV");
  EXPECT_EQ(BuildArchive(a, {ok}), 0);
  const Bytes before = ReadBytes(a);
  EXPECT_EQ(Add(a, too_long), -1);
  EXPECT_EQ(Entries(a).size(), 1u);
  EXPECT_EQ(TestArchive(a), 0);
  EXPECT_TRUE(ReadBytes(a) == before);
}

TEST_F(PathLimit, SplitAndJoinAtTheLimit) {
  std::vector<std::uint8_t> scratch(volumes::kCopyBlock);
  const std::string ok = PathOfLength(259, "REPORT.DOC");
  const Bytes data = RandomBytes(3000, 9);
  WriteBytes(ok, data);
  ASSERT_EQ(volumes::Split(scratch.data(), ok.c_str(), 1200), 3);
  unlink(ok.c_str());
  char buf[260];
  std::string first = ok.substr(0, ok.size() - 3) + "P00";
  std::snprintf(buf, sizeof buf, "%s", first.c_str());
  EXPECT_EQ(volumes::UnSplit(scratch.data(), buf), 1);
  EXPECT_EQ(std::string(buf), ok);
  EXPECT_TRUE(ReadBytes(ok) == data);

  const std::string too_long = PathOfLength(260, "REPORT.DOC");
  WriteBytes(too_long, data);
  EXPECT_EQ(volumes::Split(scratch.data(), too_long.c_str(), 1200), -1);
  std::string parent = too_long.substr(0, too_long.rfind('/'));
  EXPECT_EQ(ListDir(parent), std::vector<std::string>{"REPORT.DOC"});
}

// Runs the rest of a test inside the test's directory, so that relative paths
// stay short enough for a 255-character name; restores the old directory.
class InDir {
 public:
  explicit InDir(const std::string& d) {
    if (getcwd(old_, sizeof old_) == nullptr) old_[0] = '\0';
    ok_ = chdir(d.c_str()) == 0;
  }
  ~InDir() {
    if (old_[0]) (void)!chdir(old_);
  }
  bool ok() const { return ok_; }

 private:
  char old_[4096];
  bool ok_;
};

// A name of 255 characters (the longest a file system gives) is stored whole
// (long_name_length 256), listed, and extracted under it where the output
// path allows; with a directory of kMaxPath - 256 characters or more (in the
// DLL most directories; natively only one near PATH_MAX) Desarchive falls
// back to the entry's 8.3 name.
TEST_F(PathLimit, NameOf255Characters) {
  const std::string name = std::string(251, 'n') + ".txt";
  ASSERT_EQ(name.size(), 255u);
  InDir here(dir());
  ASSERT_TRUE(here.ok());
  char abs[4096];
  ASSERT_NE(getcwd(abs, sizeof abs), nullptr);
  mkdir("s", 0755);
  WriteText("s/" + name, "the longest name");
  ASSERT_EQ(BuildArchive("A.ARV", {"s/" + name}), 0);
  const Bytes img = ReadBytes("A.ARV");
  EXPECT_EQ(Le16(img, kArchiveHeaderSize + 29), 256);
  std::vector<EntrySummary> e = Entries("A.ARV");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].name, name);

  // Through a relative directory of two characters: 2 + 256 stays below 260.
  mkdir("o", 0755);
  auto ctx = NewContext();
  EXPECT_EQ(Desarchive(*ctx, "A.ARV", "o/"), 0);
  EXPECT_EQ(ListDir("o"), std::vector<std::string>{name});

  // Through the test's absolute directory, which leaves room for the name
  // only natively.
  mkdir("abs", 0755);
  EXPECT_EQ(Desarchive(*ctx, "A.ARV", (std::string(abs) + "/abs/").c_str()), 0);
  std::vector<std::string> out = ListDir("abs");
  ASSERT_EQ(out.size(), 1u);
  if (std::strlen(abs) + 5 + 256 <= platform::kMaxPath - 1) {
    EXPECT_EQ(out[0], name);
  }

  // Through a directory too deep for it: the 8.3 name is used instead.
  const std::string deep = PathOfLength(platform::kMaxPath - 256, "long");
  mkdir(deep.c_str(), 0755);
  EXPECT_EQ(Desarchive(*ctx, "A.ARV", (deep + "/").c_str()), 0);
  out = ListDir(deep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_LE(out[0].size(), 12u);
  EXPECT_EQ(ReadBytes(deep + "/" + out[0]), TextBytes("the longest name"));
}

// An output path of kMaxPath - 1 characters is a valid path: extraction
// writes it, whatever the length of the temporary name it uses on the way.
TEST_F(PathLimit, ExtractionToAnOutputPathAtTheLimit) {
  const std::string src = Path("R.TXT");
  WriteText(src, "short name, long directory");
  const std::string a = Path("A.ARV");
  ASSERT_EQ(BuildArchive(a, {src}), 0);
  const std::string out = PathOfLength(platform::kMaxPath - 1, "R.TXT");
  const std::string out_dir = out.substr(0, out.size() - 5);
  auto ctx = NewContext();
  EXPECT_EQ(Desarchive(*ctx, a.c_str(), out_dir.c_str()), 0);
  EXPECT_EQ(ReadBytes(out), TextBytes("short name, long directory"));
  ReadOptions opt;
  opt.out_dir = out_dir.c_str();
  opt.overwrite = Overwrite::Always;
  EXPECT_EQ(ReadEntries(*ctx, a.c_str(), opt), 0);
  EXPECT_EQ(ReadBytes(out), TextBytes("short name, long directory"));
}

}  // namespace
}  // namespace kestrun::testing
