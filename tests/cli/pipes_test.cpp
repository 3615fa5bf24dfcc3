// Archives through pipes: l, t, x and p reading an archive from standard
// input (or a named pipe) in one pass, `a - FILE...` writing one to standard
// output, and `a ARCHIVE -` taking standard input as an entry. What a pipe
// gives must be what the file gives: the same files, the same messages, the
// same bytes, the same failures for a damaged archive.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cli/cli_runner.h"
#include "kestrun/archive.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

constexpr std::int64_t kStamp = 1709634030;  // 2024-03-05 10:20:30 UTC

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Every occurrence of `from` in text replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A directory's files: name, bytes and time stamp of each.
struct Tree {
  std::vector<std::string> names;
  std::vector<Bytes> contents;
  std::vector<std::int64_t> stamps;
  bool operator==(const Tree& o) const { return names == o.names && contents == o.contents && stamps == o.stamps; }
};

void PrintTo(const Tree& t, std::ostream* os) {
  for (const std::string& n : t.names) *os << n << " ";
}

class PipesTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(mkdir(Path("src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("tmp").c_str(), 0700), 0);
    // Compressed entries of one and of many blocks, a stored one (random
    // bytes do not compress) and an empty one.
    File("src/a.txt", Text(Repeat("the quick brown fox jumps over the lazy dog\n", 80)));
    File("src/b.bin", RandomBytes(5000, 7));
    File("src/c.txt", Text(Repeat("pack my box with five dozen liquor jugs, line after line\n", 3000)));
    File("src/empty.txt", {});
    ASSERT_EQ(Run({"a", "-q", "f.kst", "src/a.txt", "src/b.bin", "src/c.txt", "src/empty.txt"}).status, 0);
    archive_ = ReadBytes(Path("f.kst"));
  }

  void File(const std::string& name, const Bytes& data) {
    WriteBytes(Path(name), data);
    SetMtime(Path(name), kStamp);
  }

  // Runs the tool in the test's directory, with its temporaries in tmp/.
  CliResult Run(const std::vector<std::string>& args, const std::string& stdin_file = "", bool pipe = false,
                const std::vector<std::string>& env = {}, const std::string& stdout_file = "") {
    CliOptions options;
    options.cwd = dir();
    options.env = {"TMPDIR=" + Path("tmp")};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.stdin_file = stdin_file.empty() ? "" : Path(stdin_file);
    options.stdin_pipe = pipe;
    options.stdout_file = stdout_file.empty() ? "" : Path(stdout_file);
    return RunCli(args, options);
  }

  // The run of args over the file `archive`, and the same run with "-" in
  // its place reading the file through a pipe: status, output and messages
  // equal once the file's name reads "-", and the same files in out/.
  void ExpectPipeGivesWhatFileGives(const std::vector<std::string>& args, const std::string& archive,
                                    const std::vector<std::string>& env = {}) {
    std::vector<std::string> with_file = args, with_pipe = args;
    with_file.insert(with_file.begin() + 1, archive);
    with_pipe.insert(with_pipe.begin() + 1, "-");
    RemoveTree(Path("out"));
    const CliResult f = Run(with_file);
    const Tree from_file = Snapshot("out");
    RemoveTree(Path("out"));
    const CliResult p = Run(with_pipe, archive, true, env);
    const std::string what = args[0] + " " + (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(p.status, f.status) << what << "\n" << p.err;
    EXPECT_EQ(p.out, Replaced(f.out, archive, "-")) << what;
    EXPECT_EQ(p.err, Replaced(f.err, archive, "-")) << what;
    EXPECT_EQ(Snapshot("out"), from_file) << what;
    EXPECT_TRUE(ListDir(Path("tmp")).empty()) << what << ": a temporary was left";
  }

  Tree Snapshot(const std::string& d) {
    Tree t;
    if (!Exists(Path(d))) return t;
    t.names = ListDir(Path(d));
    for (const std::string& n : t.names) {
      t.contents.push_back(ReadBytes(Path(d + "/" + n)));
      struct stat st {};
      stat(Path(d + "/" + n).c_str(), &st);
      t.stamps.push_back(st.st_mtime);
    }
    return t;
  }

  Bytes archive_;
};

TEST_F(PipesTest, ReadersOfAPipeGiveWhatTheFileGives) {
  const std::vector<std::vector<std::string>> runs = {
      {"l"},
      {"l", "-b"},
      {"l", "--json"},
      {"l", "*.txt", "nothing*"},  // a pattern that matches nothing: status 1
      {"t", "-v"},
      {"t", "c.*"},
      {"p", "c.txt"},
      {"p", "-v"},
      {"x", "-v", "-o", "out"},
      {"x", "-o", "out", "a.txt", "empty.txt"},
      {"x", "-n", "-o", "out"},
  };
  // The default bound holds every entry in memory; a bound of 4 KiB sends
  // the larger ones through the temporary.
  for (const std::vector<std::string>& env :
       std::vector<std::vector<std::string>>{{}, {"KESTRUN_STREAM_MEMORY=4096"}}) {
    for (const std::vector<std::string>& args : runs) ExpectPipeGivesWhatFileGives(args, "f.kst", env);
  }
  // Extracting over other files there already: kept with a warning, as from the file.
  ASSERT_EQ(Run({"x", "-q", "f.kst", "-o", "out"}).status, 0);
  WriteText(Path("out/a.txt"), "a file of its own");
  const CliResult f = Run({"x", "f.kst", "-o", "out"});
  const CliResult p = Run({"x", "-", "-o", "out"}, "f.kst", true);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(p.status, f.status);
  EXPECT_EQ(p.err, Replaced(f.err, "f.kst", "-"));
}

TEST_F(PipesTest, ANamedPipeAndDevStdinAreReadAsTheyCome) {
  const CliResult f = Run({"t", "-v", "f.kst"});
  ASSERT_EQ(f.status, 0) << f.err;
  // A FIFO given by path (refused before as "not a plain file").
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open(Path("fifo").c_str(), O_WRONLY);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < archive_.size()) {
      const ssize_t n = write(fd, archive_.data() + done, archive_.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  const CliResult fifo = Run({"t", "-v", "fifo"});
  writer.join();
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_EQ(fifo.out, Replaced(f.out, "f.kst", "fifo"));
  // /dev/stdin on a pipe is one too; on a file it is that file, and
  // --salvage can search it.
  const CliResult dev = Run({"t", "-v", "/dev/stdin"}, "f.kst", true);
  EXPECT_EQ(dev.status, 0) << dev.err;
  EXPECT_EQ(dev.out, Replaced(f.out, "f.kst", "/dev/stdin"));
  EXPECT_EQ(Run({"t", "--salvage", "/dev/stdin"}, "f.kst", false).status, 0);
}

TEST_F(PipesTest, DamagedArchivesOnAPipeFailAsFilesDo) {
  // Where the entries of f.kst lie.
  std::vector<std::uint32_t> start;
  for (std::uint32_t at = kArchiveHeaderSize; start.size() < 4; at = Le32(archive_, at + 19)) start.push_back(at);
  Bytes backwards = archive_;
  PutLe32(backwards, start[1] + 19, 100);  // the second entry ends before it starts
  Bytes beyond = archive_;
  PutLe32(beyond, start[1] + 19, 0x07000000);  // far past the end of the archive
  Bytes count = archive_;
  PutLe16(count, 96, 32767);  // a count the chain cannot hold
  Bytes negative = archive_;
  PutLe16(negative, 96, 0x8000);
  Bytes tail = archive_;
  for (int i = 0; i < 40; ++i) tail.push_back(static_cast<std::uint8_t>(i));
  Bytes far_data = archive_;
  PutLe32(far_data, 92, 1000);  // data_offset beyond the header
  struct Case {
    const char* what;
    Bytes image;
    const char* said;  // what both say
  } cases[] = {
      {"truncated in an entry", Bytes(archive_.begin(), archive_.begin() + start[2] + 100),
       "damaged archive: the chain of entries breaks at byte"},
      {"truncated in a header", Bytes(archive_.begin(), archive_.begin() + start[2] + 10),
       "damaged archive: the chain of entries"},
      {"next_offset going backwards", backwards, "damaged archive: the chain of entries breaks at byte"},
      {"next_offset past the end", beyond, "damaged archive: the chain of entries breaks at byte"},
      {"a hostile count", count, "after 4 of the 32,767 entries its header counts"},
      {"a negative count", negative, "damaged archive"},
      {"bytes after the chain", tail, "40 bytes after the last entry"},
      {"a header only", Bytes(archive_.begin(), archive_.begin() + 128), "damaged archive"},
      {"not an archive", Text(Repeat("hello, world\n", 40)), "not an archive"},
      {"too short to be one", Text("KESTRUN"), "not an archive"},
      {"data_offset beyond the header", far_data, "not an archive"},
  };
  for (const Case& c : cases) {
    WriteBytes(Path("bad.kst"), c.image);
    for (const std::vector<std::string>& env :
         std::vector<std::vector<std::string>>{{}, {"KESTRUN_STREAM_MEMORY=4096"}}) {
      for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
               {"t", "bad.kst"}, {"l", "bad.kst"}, {"x", "bad.kst", "-o", "out"}}) {
        std::vector<std::string> piped = args;
        piped[1] = "-";
        RemoveTree(Path("out"));
        const CliResult f = Run(args);
        const Tree from_file = Snapshot("out");
        RemoveTree(Path("out"));
        const CliResult p = Run(piped, "bad.kst", true, env);
        const std::string what = std::string(c.what) + ", " + args[0] + (env.empty() ? "" : ", small bound");
        EXPECT_EQ(p.status, f.status) << what << "\n" << f.err << p.err;
        EXPECT_NE(p.status, 0) << what;
        EXPECT_TRUE(Has(f.err, c.said)) << what << "\n" << f.err;
        EXPECT_TRUE(Has(p.err, c.said)) << what << "\n" << p.err;
        // Only sound entries come out, the same ones; nothing is left in tmp/.
        EXPECT_EQ(Snapshot("out").names, from_file.names) << what;
        EXPECT_EQ(Snapshot("out"), from_file) << what;
        EXPECT_TRUE(ListDir(Path("tmp")).empty()) << what;
      }
    }
  }
}

TEST_F(PipesTest, AnArchiveWrittenToStandardOutputIsTheOneAFileGets) {
  // 3 MiB, more than the 1 MiB bound given below: it goes through the
  // temporary, and with -j 4 it is coded with finders.
  Bytes big = Text(Repeat("a line of text that compresses well, with a number: ", 1));
  for (int i = 0; big.size() < (3u << 20); ++i) {
    const std::string line = "line " + std::to_string(i * 7919 % 100003) + " of the large file\n";
    big.insert(big.end(), line.begin(), line.end());
    if (i % 500 == 0) {
      const Bytes noise = RandomBytes(300, static_cast<std::uint32_t>(i));
      big.insert(big.end(), noise.begin(), noise.end());
    }
  }
  File("src/big.txt", big);
  const std::vector<std::string> small = {"src/a.txt", "src/b.bin", "src/c.txt", "src/empty.txt"};
  const std::vector<std::string> all = {"src/a.txt", "src/big.txt", "src/b.bin", "src/empty.txt"};
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> options;
    std::vector<std::string> env;
  } cases[] = {
      {small, {}, {}},
      {small, {"-j", "4"}, {}},
      {small, {"-s"}, {}},
      {small, {"--mtime=@1600000000"}, {}},
      {all, {}, {"KESTRUN_STREAM_MEMORY=1048576"}},
      {all, {"-j", "4"}, {"KESTRUN_STREAM_MEMORY=1048576"}},
      {all, {"-s"}, {"KESTRUN_STREAM_MEMORY=1048576"}},
      {all, {"-j", "4"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> to_file = {"a", "-q"}, to_stdout = {"a", "-q"};
    to_file.insert(to_file.end(), c.options.begin(), c.options.end());
    to_stdout.insert(to_stdout.end(), c.options.begin(), c.options.end());
    to_file.push_back("new.kst");
    to_stdout.push_back("-");
    to_file.insert(to_file.end(), c.files.begin(), c.files.end());
    to_stdout.insert(to_stdout.end(), c.files.begin(), c.files.end());
    RemoveTree(Path("new.kst"));
    const CliResult f = Run(to_file);
    const CliResult s = Run(to_stdout, "", false, c.env, "stdout.kst");
    const std::string what = std::to_string(c.files.size()) + " files" +
                             (c.options.empty() ? "" : " " + c.options[0]) + (c.env.empty() ? "" : ", small bound");
    ASSERT_EQ(f.status, 0) << what << f.err;
    EXPECT_EQ(s.status, 0) << what << s.err;
    EXPECT_EQ(s.err, "") << what;
    const Bytes made = ReadBytes(Path("new.kst"));
    const Bytes streamed = ReadBytes(Path("stdout.kst"));
    EXPECT_EQ(streamed.size(), made.size()) << what;
    EXPECT_TRUE(streamed == made) << what << ": the archives differ";
    EXPECT_TRUE(ListDir(Path("tmp")).empty()) << what << ": a temporary was left";
  }
  // An entry of more than 2 MiB, which x -j reads on its threads from a
  // file, comes off a pipe whole too.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"x", "-j", "4", "-o", "out"}, {"t", "-j", "4", "-v"}}) {
    ExpectPipeGivesWhatFileGives(args, "new.kst");
  }
  // The 2 GiB bound: the count goes out first, so the files that fit are
  // chosen before any is read, as for stored files (exactly what a new file
  // gets); compressed files are judged so too, so near the bound a - may
  // skip a file that compression would have let in.
  WriteBytes(Path("src/half_a"), {});
  WriteBytes(Path("src/half_b"), {});
  ASSERT_EQ(truncate(Path("src/half_a").c_str(), 1100000000), 0);
  ASSERT_EQ(truncate(Path("src/half_b").c_str(), 1100000000), 0);
  const CliResult stored_file = Run({"a", "-n", "-s", "fresh.kst", "src/half_a", "src/half_b"});
  const CliResult stored_stdout = Run({"a", "-n", "-s", "-", "src/half_a", "src/half_b"});
  EXPECT_EQ(stored_file.status, 1);
  EXPECT_EQ(stored_stdout.status, stored_file.status);
  EXPECT_EQ(stored_stdout.out, stored_file.out);
  EXPECT_EQ(stored_stdout.err, Replaced(stored_file.err, "fresh.kst", "-"));
  const CliResult compressed = Run({"a", "-n", "-", "src/half_a", "src/half_b"});
  EXPECT_EQ(compressed.status, 1);
  EXPECT_TRUE(Has(compressed.err, "src/half_b: skipped: 1,100,000,000 bytes, too large")) << compressed.err;
  RemoveTree(Path("src/half_a"));
  RemoveTree(Path("src/half_b"));
  // Its summary and -v lines go to standard error, the archive alone to the output.
  const CliResult v = Run({"a", "-v", "-", "src/a.txt"}, "", false, {}, "v.kst");
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(Has(v.err, "added a.txt")) << v.err;
  EXPECT_TRUE(Has(v.err, "kestrun: -: added 1 file")) << v.err;
  EXPECT_EQ(Run({"t", "-q", "v.kst"}).status, 0);
}

TEST_F(PipesTest, StandardInputBecomesOneEntry) {
  WriteText(Path("input"), Repeat("what came down the pipe\n", 100));
  // The entry is what a file of that name and content alone in its
  // directory gives, stamp and 8.3 alias included.
  ASSERT_EQ(mkdir(Path("solo").c_str(), 0755), 0);
  WriteBytes(Path("solo/A long name.txt"), ReadBytes(Path("input")));
  const std::string mtime = "--mtime=@" + std::to_string(kStamp);
  for (bool pipe : {true, false}) {
    RemoveTree(Path("s.kst"));
    RemoveTree(Path("t.kst"));
    const CliResult s =
        Run({"a", "-q", "s.kst", "src/a.txt", "-", "--stdin-name=A long name.txt", mtime}, "input", pipe);
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(Run({"a", "-q", "t.kst", "src/a.txt", "solo/A long name.txt", mtime}).status, 0);
    EXPECT_TRUE(ReadBytes(Path("s.kst")) == ReadBytes(Path("t.kst"))) << "the archives differ";
  }
  EXPECT_TRUE(ListDir(Path("tmp")).empty());
  // Without --mtime it is stamped now; the same name again replaces it.
  WriteText(Path("again"), "again\n");
  const CliResult again = Run({"a", "s.kst", "-", "--stdin-name=A long name.txt"}, "again", true);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Has(again.err, "replaced 1 file")) << again.err;
  const CliResult printed = Run({"p", "s.kst", "A long name.txt"});
  EXPECT_EQ(printed.out, "again\n");
  const CliResult listed = Run({"l", "-q", "s.kst"});
  EXPECT_TRUE(Has(listed.out, "2024-03-05 10:20:30 ---A 4BF9 a.txt")) << listed.out;
  EXPECT_FALSE(Has(listed.out, "2024-03-05 10:20:30 ---A 3E5E A long name.txt")) << listed.out;

  // Standard input to standard output.
  const CliResult both = Run({"a", "-", "-", "--stdin-name=piped.txt"}, "input", true, {}, "both.kst");
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(Run({"p", "both.kst"}).out, Repeat("what came down the pipe\n", 100));

  struct Refused {
    std::vector<std::string> args;
    const char* said;
  } refused[] = {
      {{"a", "n.kst", "-"}, "give --stdin-name=NAME"},
      {{"a", "n.kst", "src/a.txt", "--stdin-name=x.txt"}, "give '-' among the files"},
      {{"a", "n.kst", "-", "-", "--stdin-name=x.txt"}, "standard input can be added once"},
      {{"a", "n.kst", "-", "--stdin-name=dir/x.txt"}, "the name holds '/'"},
      {{"a", "n.kst", "-", "--stdin-name=CON.txt"}, "keeps for a device"},
      {{"a", "n.kst", "-", "--stdin-name=trail."}, "ends in a dot or a space"},
      {{"a", "n.kst", "-", "--stdin-name=what?.txt"}, "the name holds '?'"},
      {{"a", "n.kst", "-", "--stdin-name=x.txt", "-T", "-"}, "would both read standard input"},
  };
  for (const Refused& r : refused) {
    const CliResult c = Run(r.args, "input", true);
    EXPECT_EQ(c.status, 7) << r.said << "\n" << c.err;
    EXPECT_TRUE(Has(c.err, r.said)) << c.err;
    EXPECT_FALSE(Exists(Path("n.kst"))) << r.said;
  }
  EXPECT_EQ(Run({"a", "-q", "n.kst", "-", "--stdin-name=what?.txt", "--allow-unportable-names"}, "input", true).status,
            0);
  EXPECT_TRUE(ListDir(Path("tmp")).empty());
}

TEST_F(PipesTest, WhatAStreamCannotDoIsRefusedClearly) {
  struct Refused {
    std::vector<std::string> args;
    bool piped_input;
    int status;
    const char* said;
  } refused[] = {
      {{"a", "-", "src/a.txt", "--new"}, false, 7, "--new applies to an archive on disk"},
      {{"a", "-", "src/a.txt", "--discard-tail"}, false, 7, "--discard-tail applies to an archive on disk"},
      {{"a", "-", "src/a.txt", "--json"}, false, 7, "--json writes to standard output"},
      {{"x", "-", "--salvage", "-o", "out"}, true, 7, "cannot read standard input"},
      {{"l", "-", "--salvage"}, true, 7, "cannot read standard input"},
      {{"l", "-", "-T", "-"}, true, 7, "would both read standard input"},
  };
  for (const Refused& r : refused) {
    const CliResult c = Run(r.args, r.piped_input ? "f.kst" : "", true, {}, "stdout.out");
    EXPECT_EQ(c.status, r.status) << r.said << "\n" << c.err;
    EXPECT_TRUE(Has(c.err, r.said)) << c.err;
    EXPECT_FALSE(Exists(Path("out"))) << r.said;
    EXPECT_TRUE(ReadBytes(Path("stdout.out")).empty()) << r.said;
  }
  // A terminal is never an archive's output or input.
  CliOptions tty;
  tty.cwd = dir();
  tty.terminal = true;
  const CliResult out = RunCli({"a", "-", "src/a.txt"}, tty);
  EXPECT_EQ(out.status, 2);
  EXPECT_TRUE(Has(out.out, "refusing to write an archive to a terminal")) << out.out;
  const CliResult in = RunCli({"t", "-"}, tty);
  EXPECT_EQ(in.status, 2);
  EXPECT_TRUE(Has(in.out, "refusing to read an archive from a terminal")) << in.out;
}

}  // namespace
}  // namespace kestrun::testing
