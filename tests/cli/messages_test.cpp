// Messages that say which: a failed join names the volume at fault and why,
// and x over its own earlier output says nothing of the files already there
// and keeps its warnings of one kind to a few lines.
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

// 2024-03-05 10:20:30 UTC; the tool runs with TZ=UTC.
constexpr std::int64_t kStamp = 1709634030;

std::string ReadText(const std::string& path) {
  const Bytes b = ReadBytes(path);
  return std::string(b.begin(), b.end());
}

class MessagesTest : public CliDirTest {
 protected:
  void Cut(const std::string& name, std::size_t size) {
    Bytes b = ReadBytes(Path(name));
    b.resize(size);
    WriteBytes(Path(name), b);
  }
};

// ---------------------------------------------------------------------------
// join. big.dat of 250,000 bytes in volumes of 100,000: big.P00 and big.P01
// of 100,000 bytes, big.P02 of 50,036 (the first holds 12 + 8 header and
// name bytes, the others 8).

struct JoinCase {
  const char* label;
  std::function<void()> damage;
  int status;
  const char* message;  // on stderr, after "join failed: " (or the output on success)
};

TEST_F(MessagesTest, JoinNamesTheVolumeAtFault) {
  const Bytes content = RandomBytes(250000, 3);
  const std::vector<JoinCase> cases = {
      {"missing middle", [this] { std::remove(Path("big.P01").c_str()); }, 2,
       "big.P01 is missing"},
      {"missing last", [this] { std::remove(Path("big.P02").c_str()); }, 2,
       "big.P02 is missing"},
      {"short last", [this] { Cut("big.P02", 1000); }, 2,
       "big.P02 is short: 1,000 of 50,036 bytes"},
      {"short middle", [this] { Cut("big.P01", 1000); }, 2,
       "big.P01 is short: 1,000 of 100,000 bytes"},
      {"short first", [this] { Cut("big.P00", 1000); }, 2,
       "big.P00 is short: 1,000 of 100,000 bytes"},
      {"from another split",
       [this] {
         Bytes b = ReadBytes(Path("big.P01"));
         PutLe32(b, 4, 250001);
         WriteBytes(Path("big.P01"), b);
       },
       2, "big.P01 is from another split"},
      {"too long",
       [this] {
         Bytes b = ReadBytes(Path("big.P02"));
         b.resize(b.size() + 10, 0);
         WriteBytes(Path("big.P02"), b);
       },
       2, "big.P02 is too long: 50,046 bytes, 50,036 expected"},
      {"out of place",
       [this] {
         std::remove(Path("big.P01").c_str());
         ASSERT_EQ(std::rename(Path("big.P02").c_str(), Path("big.P01").c_str()), 0);
       },
       2, "big.P01 is out of place: its header is the one of volume P02"},
      // A volume after the last one needed (an earlier, longer split's) is
      // never looked at.
      {"extra volume", [this] { WriteText(Path("big.P03"), "left over"); }, 0, "big.dat\n"},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& name : ListDir(dir())) std::remove(Path(name).c_str());
    WriteBytes(Path("big.dat"), content);
    CliResult split = Run({"split", "big.dat", "100000"});
    ASSERT_EQ(split.status, 0) << split.err;
    ASSERT_EQ(std::remove(Path("big.dat").c_str()), 0);
    c.damage();

    const CliResult r = Run({"join", "big.P00"});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.message);
      EXPECT_TRUE(ReadBytes(Path("big.dat")) == content);
    } else {
      EXPECT_EQ(r.err, std::string("kestrun: big.P00: join failed: ") + c.message + "\n");
      EXPECT_FALSE(Exists(Path("big.dat"))) << "a partial file was left";
    }
  }
}

// --help names every exit status the tool gives, the signal ones included,
// each at the start of its line.
TEST_F(MessagesTest, HelpListsEveryExitStatus) {
  const CliResult r = Run({"--help"});
  ASSERT_EQ(r.status, 0);
  const std::size_t at = r.out.find("Exit status:\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string table = r.out.substr(at);
  for (const char* status : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  7 ", "\n  8 ", "\n  128+N "}) {
    EXPECT_TRUE(Has(table, status)) << "no line for status '" << status + 3 << "':\n" << table;
  }
}

// ---------------------------------------------------------------------------
// x over its own earlier output.

class RerunTest : public MessagesTest {
 protected:
  // n.kst of `count` files f01.txt ... with distinct contents.
  void MakeArchive(int count) {
    std::vector<std::string> args = {"a", "n.kst"};
    for (int i = 1; i <= count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%02d.txt", i);
      WriteText(Path(name), "contents of file " + std::to_string(i) + "\n");
      SetMtime(Path(name), kStamp);
      args.push_back(name);
    }
    const CliResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

// Every file already there: no warning, counted, exit 0; a second x of an
// interrupted first one ends as the first would have.
TEST_F(RerunTest, FilesAlreadyThereAreCountedWithoutAWarning) {
  MakeArchive(3);
  ASSERT_EQ(Run({"x", "n.kst", "-o", "out"}).status, 0);
  // One file the first run never made (as if it had been stopped there).
  ASSERT_EQ(std::remove(Path("out/f03.txt").c_str()), 0);

  const CliResult r = Run({"x", "n.kst", "-o", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kestrun: n.kst: extracted 1 file (19 bytes), 2 already there\n");
  EXPECT_EQ(ReadText(Path("out/f03.txt")), "contents of file 3\n");
}

// A file of the entry's name that differs in size or in time is not the
// entry's: it is kept and warned about, as before.
TEST_F(RerunTest, AChangedFileStillWarns) {
  MakeArchive(3);
  ASSERT_EQ(Run({"x", "n.kst", "-o", "out"}).status, 0);
  WriteText(Path("out/f01.txt"), "contents of file 1, edited\n");  // another size
  SetMtime(Path("out/f01.txt"), kStamp);
  SetMtime(Path("out/f02.txt"), kStamp + 60);  // same size, another time

  const CliResult r = Run({"x", "n.kst", "-o", "out"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "kestrun: out/f01.txt: exists, not replaced")) << r.err;
  EXPECT_TRUE(Has(r.err, "kestrun: out/f02.txt: exists, not replaced")) << r.err;
  EXPECT_FALSE(Has(r.err, "out/f03.txt")) << r.err;
  EXPECT_TRUE(Has(r.err, "extracted 0 files, 1 already there, kept 2\n")) << r.err;
  EXPECT_EQ(ReadText(Path("out/f01.txt")), "contents of file 1, edited\n");
}

// Past ten warnings of one kind the rest are counted in one line; the files
// already there are none of them.
TEST_F(RerunTest, MoreThanTenWarningsOfOneKindAreCounted) {
  MakeArchive(25);
  ASSERT_EQ(Run({"x", "n.kst", "-o", "out"}).status, 0);
  for (int i = 1; i <= 23; ++i) {  // two stay as extracted
    char name[32];
    std::snprintf(name, sizeof name, "out/f%02d.txt", i);
    SetMtime(Path(name), kStamp + 3600);
  }

  const CliResult r = Run({"x", "n.kst", "-o", "out"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Count(r.err, "exists, not replaced"), 10u) << r.err;
  EXPECT_TRUE(Has(r.err, "kestrun: n.kst: \u2026 and 13 more kept\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "extracted 0 files, 2 already there, kept 23\n")) << r.err;
  // Exactly ten: no counting line.
  for (int i = 11; i <= 23; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "out/f%02d.txt", i);
    SetMtime(Path(name), kStamp);
  }
  const CliResult ten = Run({"x", "n.kst", "-o", "out"});
  EXPECT_EQ(Count(ten.err, "exists, not replaced"), 10u) << ten.err;
  EXPECT_FALSE(Has(ten.err, "more kept")) << ten.err;
}

}  // namespace
}  // namespace kestrun::testing
