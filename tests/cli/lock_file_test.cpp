// Writers on a file system that keeps no locks (NFS without its lock daemon
// answers ENOLCK): the tool runs with a shim preloaded that fails every lock
// call so. Concurrent appends must lose nothing or fail clearly, never mix
// their bytes; the lock file that stands in for the lock is left behind by
// no run, taken over from a run of this machine that is gone, and never
// from another machine's; where not even a lock file can be made the tool
// says so, and --no-lock goes on without.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

std::string ShimPath() { return KESTRUN_NO_LOCKS_SHIM; }

// The environment that puts the tool on a file system without locks. The
// shim is loaded before a sanitizer's runtime, which is told not to mind.
std::vector<std::string> NoLocks(bool no_lock_files = false) {
  std::vector<std::string> env = {"LD_PRELOAD=" + ShimPath(), "ASAN_OPTIONS=verify_asan_link_order=0"};
  if (no_lock_files) env.push_back("KESTRUN_SHIM_NO_LOCK_FILES=1");
  return env;
}

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// The process id namespace as a lock file names it: "" for the first one.
std::string PidNamespace() {
  char link[64] = {};
  if (readlink("/proc/self/ns/pid", link, sizeof link - 1) <= 0) return "";
  const char* open = std::strchr(link, '[');
  if (open == nullptr) return "";
  const unsigned long long inode = std::strtoull(open + 1, nullptr, 10);
  if (inode == 0xEFFFFFFCull) return "";
  char out[24];
  std::snprintf(out, sizeof out, "%llx", inode);
  return out;
}

std::string LockText(const std::string& host, unsigned long pid) {
  return "host " + host + "\npid " + std::to_string(pid) + "\npidns " + PidNamespace() + "\n";
}

// A process id that certainly names no process: a child that has ended and
// been reaped.
unsigned long DeadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int ws = 0;
  waitpid(pid, &ws, 0);
  return static_cast<unsigned long>(pid);
}

// The tool started without waiting for it, in a clean environment, its
// output kept in anonymous files; reaped by Wait, or killed when it goes out
// of scope first.
class ToolRun {
 public:
  ToolRun(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& extra_env) {
    out_fd_ = memfd_create("kestrun-out", MFD_CLOEXEC);
    err_fd_ = memfd_create("kestrun-err", MFD_CLOEXEC);
    const std::string path = CliPath();
    std::vector<std::string> env = {"TZ=UTC", "PATH=/usr/bin:/bin", "LC_ALL=C"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(126);
      const int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      dup2(out_fd_, 1);
      dup2(err_fd_, 2);
      umask(022);
      execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ~ToolRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
    close(err_fd_);
  }
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  CliResult Wait() {
    CliResult r;
    int ws = 0;
    while (waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = Slurp(out_fd_);
    r.err = Slurp(err_fd_);
    return r;
  }

 private:
  static std::string Slurp(int fd) {
    std::string s;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

class LockFileTest : public TempDirTest {
 protected:
  CliResult Tool(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    ToolRun run(args, dir(), env);
    return run.Wait();
  }

  // The entry names of the archive, after checking that it tests sound.
  std::set<std::string> SoundEntries(const std::string& archive) {
    const CliResult t = Tool({"t", archive});
    EXPECT_EQ(t.status, 0) << t.out << t.err;
    const CliResult l = Tool({"l", "-b", archive});
    EXPECT_EQ(l.status, 0) << l.err;
    std::set<std::string> names;
    std::size_t at = 0;
    while (at < l.out.size()) {
      const std::size_t end = l.out.find('\n', at);
      if (end == std::string::npos) break;
      names.insert(l.out.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }

  // No lock file and no temporary left in the test's directory.
  void ExpectNothingLeft() {
    for (const std::string& name : ListDir(dir())) {
      EXPECT_EQ(name.find(".lock"), std::string::npos) << name;
      EXPECT_NE(name.rfind("~kestrun.", 0), 0u) << name;
    }
  }

  void MakeFile(const std::string& name) { WriteText(Path(name), "the text of " + name + "\n"); }
};

// Eight `kestrun a` at once, first onto no archive (they race to create it,
// and the losers append), then onto the archive they made. A lock file of
// this test's own (a live process) holds all of them off until every one has
// started, so that they meet at the lock; the outcome is checked whatever
// the order they then come in. Every lock file is made no more readable
// than the archive (0644 as made, then 0640).
TEST_F(LockFileTest, ConcurrentAppendsLoseNothingOrFailClearly) {
  constexpr int kRuns = 8;
  const std::string lock = Path(".x.kst.lock");
  std::set<std::string> added;
  const std::string log = Path("modes.log");
  std::vector<std::string> env = NoLocks();
  env.push_back("KESTRUN_SHIM_LOG=" + log);
  for (const char* round : {"onto no archive", "onto the archive"}) {
    SCOPED_TRACE(round);
    const bool exists = Exists(Path("x.kst"));
    if (exists) {
      ASSERT_EQ(chmod(Path("x.kst").c_str(), 0640), 0);
    }
    std::vector<std::string> names;
    for (int i = 0; i < kRuns; ++i) {
      names.push_back("r" + std::to_string(added.size() + static_cast<std::size_t>(i)) + ".txt");
      MakeFile(names.back());
    }
    WriteText(lock, LockText(HostName(), static_cast<unsigned long>(getpid())));
    std::vector<std::unique_ptr<ToolRun>> runs;
    for (const std::string& n : names) {
      runs.push_back(std::make_unique<ToolRun>(std::vector<std::string>{"a", "x.kst", n}, dir(), env));
    }
    ASSERT_EQ(unlink(lock.c_str()), 0);
    for (int i = 0; i < kRuns; ++i) {
      const CliResult r = runs[static_cast<std::size_t>(i)]->Wait();
      if (r.status == 0) {
        added.insert(names[static_cast<std::size_t>(i)]);
      } else {
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(Has(r.err, "in use by another program") || Has(r.err, "cannot lock x.kst on this file system"))
            << r.err;
      }
    }
    EXPECT_EQ(SoundEntries("x.kst"), added);
    const Bytes bytes = ReadBytes(log);
    const std::string modes(bytes.begin(), bytes.end());
    EXPECT_FALSE(modes.empty());  // the appends took lock files
    const unsigned archive_mode = exists ? 0640 : 0644;
    for (std::size_t at = 0; at < modes.size(); at = modes.find('\n', at) + 1) {
      const unsigned mode = static_cast<unsigned>(std::strtoul(modes.c_str() + at, nullptr, 8));
      EXPECT_EQ(mode & ~archive_mode, 0u) << std::oct << mode;
      if (modes.find('\n', at) == std::string::npos) break;
    }
    ASSERT_TRUE(unlink(log.c_str()) == 0 || errno == ENOENT);
    ExpectNothingLeft();
  }
  EXPECT_FALSE(added.empty());
}

// What a writer does with a lock file it finds at the archive's: one of
// this machine whose process is gone is taken over; one of another machine,
// or one it cannot read as a lock file, is waited for and then refused, and
// left where it is.
TEST_F(LockFileTest, LockFileFoundBesideTheArchive) {
  struct Case {
    const char* what;
    std::string text;
    bool taken;
    const char* message;  // for a refusal
  };
  const Case cases[] = {
      {"this machine, its process gone", LockText(HostName(), DeadPid()), true, ""},
      {"another machine", LockText("kestrun-test-elsewhere", 4242), false,
       "locked by a run on host kestrun-test-elsewhere (pid 4242), whose lock file is "},
      {"not a lock file", "no lines here", false, "archive is in use by another program"},
  };
  MakeFile("old.txt");
  ASSERT_EQ(Tool({"a", "x.kst", "old.txt"}).status, 0);
  const Bytes before = ReadBytes(Path("x.kst"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeFile("new.txt");
    const std::string lock = Path(".x.kst.lock");
    WriteText(lock, c.text);
    SetMtime(lock, static_cast<std::int64_t>(std::time(nullptr)) - 3600);
    const CliResult r = Tool({"a", "x.kst", "new.txt"}, NoLocks());
    if (c.taken) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(SoundEntries("x.kst"), (std::set<std::string>{"old.txt", "new.txt"}));
      ExpectNothingLeft();
      ASSERT_EQ(Tool({"d", "x.kst", "new.txt"}).status, 0);
      continue;
    }
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    if (Has(c.message, "s old")) {
      // The age is that of the file: an hour, and the few seconds since.
      const std::size_t at = r.err.find(c.message) + std::strlen(c.message);
      const long age = std::strtol(r.err.c_str() + at, nullptr, 10);
      EXPECT_GE(age, 3600) << r.err;
      EXPECT_LT(age, 3600 + 600) << r.err;
    }
    EXPECT_EQ(ReadBytes(Path("x.kst")), before);
    const Bytes kept = ReadBytes(lock);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), c.text);
    ASSERT_EQ(unlink(lock.c_str()), 0);
  }
}

// Where neither a lock nor a lock file can be had, every writer refuses with
// the reason and leaves the archive as it was; --no-lock writes without.
TEST_F(LockFileTest, NoLockFileEitherRefusedUnlessNoLock) {
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"a", "x.kst", "b.txt"}},
      {{"u", "--all", "x.kst", "a.txt"}},
      {{"d", "x.kst", "a.txt"}},
      {{"recover", "x.kst"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) MakeFile(name);
    ASSERT_TRUE(unlink(Path("x.kst").c_str()) == 0 || errno == ENOENT);
    ASSERT_EQ(Tool({"a", "x.kst", "a.txt", "c.txt"}).status, 0);
    const Bytes before = ReadBytes(Path("x.kst"));

    const CliResult refused = Tool(c.args, NoLocks(true));
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_TRUE(Has(refused.err, "cannot lock x.kst on this file system")) << refused.err;
    EXPECT_TRUE(Has(refused.err, "--no-lock")) << refused.err;
    EXPECT_EQ(ReadBytes(Path("x.kst")), before);
    ExpectNothingLeft();

    std::vector<std::string> unlocked = c.args;
    unlocked.insert(unlocked.begin() + 1, "--no-lock");
    const CliResult went = Tool(unlocked, NoLocks(true));
    EXPECT_EQ(went.status, 0) << went.err;
    SoundEntries("x.kst");
    ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace kestrun::testing
