// An append killed at any moment: `kestrun a -v -j 1` on an existing archive,
// SIGKILLed right after the k-th file it names on stdout, for several k. The
// tool here is kestrun_small_steps, whose appends commit a step after every
// 64 KiB of entries and never by the clock (tests/support/small_steps.cpp),
// so that where its steps fall follows from the entries alone. After each
// kill:
//   - the archive counts the old entries and then exactly a prefix of the
//     files, each intact (the format's decoder and `kestrun t` agree), and
//     that prefix ends where a step was committed (or is the whole list);
//   - every file named before the last step that had certainly been
//     committed (the one after the file named before the last line read) is
//     counted;
//   - the scan (ScanDepth::Full) and RecoverArchive find every complete
//     entry written, all of them verified, the named ones among them, each
//     with the file's bytes.
// Where the kill lands after its sign is left to the machine; what must hold
// holds wherever it lands.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/create_test_support.h"
#include "cli/cli_runner.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

constexpr std::uint32_t kStep = 64 * 1024;  // as small_steps.cpp sets it

class KillAppendTest : public TempDirTest {};

struct Killed {
  std::vector<std::string> named;  // the files the run named, in order
  bool signalled = false;          // false: the run had ended by itself
  int status = -1;                 // its exit status then
};

// Runs the tool on args with stdout on a pipe and SIGKILLs it once the
// k-th line naming an added file has come; reads what it wrote until the
// pipe closes.
Killed RunAndKill(const std::vector<std::string>& args, std::size_t k) {
  Killed result;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  const std::string tool = KESTRUN_SMALL_STEPS_CLI_PATH;
  std::vector<std::string> env = {"TZ=UTC", "PATH=/usr/bin:/bin", "LC_ALL=C"};
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (dup2(out[1], 1) < 0 || null < 0 || dup2(null, 2) < 0) _exit(126);
    execve(tool.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  std::string pending;
  bool sent = false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
      const std::string line = pending.substr(0, eol);
      if (line.compare(0, 6, "added ") != 0) continue;
      result.named.push_back(line.substr(6, line.find("  ") - 6));
      if (!sent && result.named.size() == k) {
        kill(pid, SIGKILL);
        sent = true;
      }
    }
  }
  close(out[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.signalled = WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

TEST_F(KillAppendTest, KilledAppendKeepsEveryCommittedStep) {
  // Thirty files of 10 to 80 KB, text and random bytes in turn: steps of
  // 64 KiB fall after one to several of them.
  std::string text;
  for (int i = 0; text.size() < 90000; ++i) text += "row " + std::to_string(i * 131 % 9973) + " of the ledger\n";
  std::vector<std::string> files, names;
  std::vector<Bytes> contents;
  for (int i = 0; i < 30; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "K%02d.%s", i, i % 2 == 0 ? "TXT" : "BIN");
    const std::size_t size = 10000 + static_cast<std::size_t>(i * 7919 % 70000);
    const Bytes data = i % 2 == 0 ? Bytes(text.begin() + i * 97, text.begin() + i * 97 + size)
                                  : RandomBytes(size, 100 + static_cast<std::uint32_t>(i));
    WriteBytes(Path(name), data);
    files.push_back(Path(name));
    names.push_back(name);
    contents.push_back(data);
  }
  const std::string old_file = Path("OLD.TXT");
  WriteText(old_file, "an entry from before\n");
  const std::string base_path = Path("BASE.ARC");
  {
    auto ctx = NewContext();
    const char* argv[] = {old_file.c_str()};
    ASSERT_EQ(AddFiles(*ctx, base_path.c_str(), argv, 1, AddOptions()), 0);
  }
  const Bytes base = ReadBytes(base_path);
  const std::uint32_t base_end = static_cast<std::uint32_t>(base.size());
  const std::string arc = Path("A.ARC");
  std::vector<std::string> args = {"a", "-v", "-j", "1", arc};
  args.insert(args.end(), files.begin(), files.end());

  int landed = 0;
  for (const std::size_t k : {1u, 2u, 3u, 5u, 8u, 12u, 17u, 23u, 29u}) {
    SCOPED_TRACE("killed after line " + std::to_string(k));
    WriteBytes(arc, base);
    const Killed run = RunAndKill(args, k);
    if (run.signalled) ++landed;
    ASSERT_GE(run.named.size(), k);
    ASSERT_LE(run.named.size(), files.size());
    for (std::size_t i = 0; i < run.named.size(); ++i) ASSERT_EQ(run.named[i], names[i]);

    // Every entry written whole, as the scan finds it.
    auto ctx = NewContext();
    ScanReport scan;
    ASSERT_EQ(ScanArchive(*ctx, arc.c_str(), ScanDepth::Full, &scan), 0);
    std::vector<std::uint32_t> ends;  // of the new entries, in file order
    for (const ScannedEntry& s : scan.entries) {
      EXPECT_TRUE(s.verified) << s.info.name;
      EXPECT_FALSE(s.repaired) << s.info.name;
      if (s.info.offset < base_end) continue;
      ASSERT_LT(ends.size(), files.size());
      EXPECT_EQ(std::string(s.info.name), names[ends.size()]) << "at " << s.info.offset;
      ends.push_back(s.end);
    }
    ASSERT_GE(ends.size(), run.named.size()) << "a named entry is missing";
    // Where the steps were committed: after the first entry that brings the
    // data since the last commit to a step.
    std::vector<std::size_t> commits = {0};
    for (std::size_t j = 0, last = base_end; j < ends.size(); ++j) {
      if (ends[j] - last >= kStep) {
        commits.push_back(j + 1);
        last = ends[j];
      }
    }

    // The counted chain: the old entry and a prefix of the files, intact.
    const Bytes killed = ReadBytes(arc);
    std::vector<Parsed> chain;
    ASSERT_EQ(ParseArchive(killed, &chain), "");
    ASSERT_GE(chain.size(), 1u);
    EXPECT_EQ(chain[0].long_name, "OLD.TXT");
    const std::size_t counted = chain.size() - 1;
    ASSERT_LE(counted, ends.size());
    for (std::size_t i = 0; i < counted; ++i) {
      EXPECT_EQ(chain[i + 1].long_name, names[i]);
      EXPECT_EQ(chain[i + 1].content, contents[i]) << names[i];
    }
    if (!run.signalled) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(counted, files.size());
      EXPECT_EQ(killed.size(), ends.back());
    } else {
      bool at_a_step = counted == files.size();
      for (const std::size_t c : commits) at_a_step = at_a_step || c == counted;
      EXPECT_TRUE(at_a_step) << counted << " entries counted, between two steps";
    }
    // Line n came after the step check of the entry before it.
    std::size_t certain = 0;
    for (const std::size_t c : commits) {
      if (c + 1 <= run.named.size()) certain = c;
    }
    EXPECT_GE(counted, certain) << "a committed step was lost";
    const CliResult t = RunCli({"t", "-q", arc});
    EXPECT_LE(t.status, 1) << t.err;
    ReadOptions test;
    test.mode = ReadMode::Test;
    EXPECT_EQ(ReadEntries(*ctx, arc.c_str(), test), 0);

    // Recovered: every complete entry, with the files' bytes.
    const std::string rec = Path("REC.ARC");
    unlink(rec.c_str());
    RecoverOptions ro;
    ro.out_path = rec.c_str();
    ASSERT_EQ(RecoverArchive(*ctx, arc.c_str(), ro, nullptr), 0) << FailureText(LastFailure(*ctx).failure);
    std::vector<Parsed> recovered;
    ASSERT_EQ(ParseArchive(ReadBytes(rec), &recovered), "");
    ASSERT_EQ(recovered.size(), 1 + ends.size());
    for (std::size_t i = 0; i < ends.size(); ++i) {
      EXPECT_EQ(recovered[i + 1].long_name, names[i]);
      EXPECT_EQ(recovered[i + 1].content, contents[i]) << names[i];
    }
  }
  std::printf("[ kill     ] %d of the runs were killed before they ended\n", landed);
}

}  // namespace
}  // namespace kestrun::testing
