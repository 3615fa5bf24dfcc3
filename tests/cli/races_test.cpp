// Attacks through the file system and races with other programs, against the
// real tool: while `kestrun` runs, a helper process renames, links or creates
// files at varying moments, or a second `kestrun` writes the same archive.
// What is checked is what a user is promised: no file outside the output
// directory is created or changed, a file that appeared meanwhile is never
// replaced, two writers leave a sound archive that lost nothing, and a
// temporary is never readable by more users than the file it becomes.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

using Clock = std::chrono::steady_clock;

// "f0042.txt" and the like: names that sort in the order they are made.
std::string Numbered(const std::string& prefix, int i, const std::string& ext) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d", i);
  return prefix + digits + ext;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string Octal(unsigned mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

// Busy-waits: the moments a racer aims at are far shorter than a sleep's
// granularity.
void SpinMicros(long us) {
  const Clock::time_point until = Clock::now() + std::chrono::microseconds(us);
  while (Clock::now() < until) {
  }
}

// Writes all of s to fd (used in helper processes: plain system calls only).
void Put(int fd, const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// count files dir/prefixNNNN.ext, each its own text: one line naming it,
// repeated 1 to `repeat` times so that sizes vary. Returns their names.
std::vector<std::string> MakeFiles(const std::string& dir, const std::string& prefix, int count,
                                   const std::string& ext = ".txt", int repeat = 1) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    const std::string name = Numbered(prefix, i, ext);
    const std::string line = "contents of " + name + ", a small file\n";
    std::string text;
    const int times = 1 + (i * 7919) % repeat;
    for (int k = 0; k < times; ++k) text += line;
    WriteText(dir + "/" + name, text);
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The command line for messages; long file lists cut short.
std::string Shown(const std::vector<std::string>& args) {
  std::string s = "kestrun";
  for (std::size_t i = 0; i < args.size() && i < 8; ++i) s += " " + args[i];
  if (args.size() > 8) s += " ... (" + std::to_string(args.size() - 8) + " more)";
  return s;
}

// What a directory holds, one level deep: for each name its type and mode,
// owner, and bytes (a symlink's target), compared before and after a run.
struct FileState {
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  unsigned long inode = 0;
  std::string data;
  bool operator==(const FileState& o) const {
    return mode == o.mode && uid == o.uid && gid == o.gid && inode == o.inode && data == o.data;
  }
};
using Snapshot = std::map<std::string, FileState>;

Snapshot Take(const std::string& dir) {
  Snapshot s;
  for (const std::string& name : ListDir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    FileState f;
    f.mode = st.st_mode;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
    f.inode = st.st_ino;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n > 0) f.data.assign(target, static_cast<std::size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
      f.data = Text(ReadBytes(path));
    }
    s[name] = f;
  }
  return s;
}

// "" when the two are the same; else the first few differences, readable.
std::string Differences(const Snapshot& before, const Snapshot& after) {
  std::string out;
  int shown = 0;
  auto note = [&](const std::string& line) {
    if (shown++ < 6) out += line + "\n";
  };
  for (const auto& [name, was] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      note(name + ": gone");
    } else if (!(it->second == was)) {
      const FileState& now = it->second;
      std::string what = name + ":";
      if (now.mode != was.mode) what += " mode " + Octal(was.mode) + " -> " + Octal(now.mode);
      if (now.uid != was.uid || now.gid != was.gid) what += " owner changed";
      if (now.inode != was.inode) what += " another file now";
      if (now.data != was.data) what += " contents changed";
      note(what);
    }
  }
  for (const auto& [name, now] : after) {
    if (before.count(name) == 0) note(name + ": appeared");
  }
  if (shown > 6) out += "... " + std::to_string(shown - 6) + " more\n";
  return out;
}

// Waits up to timeout_ms for pid to end: its status as RunCli reports it, or
// kHung when it had to be killed.
constexpr int kHung = -1;
int Reap(pid_t pid, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int ws = 0;
    const pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(ws)) return WEXITSTATUS(ws);
      if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
      return -2;
    }
    if (r < 0 && errno != EINTR) return -2;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
      }
      return kHung;
    }
    ::usleep(500);
  }
}

// An anonymous file a helper process writes lines to and the test reads
// afterwards (parent and child share it across fork).
class Report {
 public:
  Report() : fd_(::memfd_create("kestrun-race-report", MFD_CLOEXEC)) {}
  ~Report() {
    if (fd_ >= 0) ::close(fd_);
  }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  int fd() const { return fd_; }
  void Add(const std::string& line) const { Put(fd_, line + "\n"); }
  std::string All() const {
    std::string s;
    char buf[65536];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      s.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return s;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string s = All();
    std::size_t from = 0;
    for (std::size_t nl = s.find('\n'); nl != std::string::npos; nl = s.find('\n', from)) {
      lines.push_back(s.substr(from, nl - from));
      from = nl + 1;
    }
    return lines;
  }

 private:
  int fd_;
};

// A helper process that runs body (plain system calls, no test macros) until
// body returns or the racer is stopped. Stopped with SIGKILL and reaped at the
// latest when it goes out of scope, so a test leaves no process behind.
class Racer {
 public:
  explicit Racer(const std::function<void()>& body) : pid_(::fork()) {
    if (pid_ == 0) {
      body();
      ::_exit(0);
    }
  }
  ~Racer() { Stop(); }
  Racer(const Racer&) = delete;
  Racer& operator=(const Racer&) = delete;
  bool started() const { return pid_ > 0; }
  // Gives body up to ms to return by itself, then stops it.
  void Finish(int ms) {
    if (pid_ > 0) Reap(pid_, ms);
    pid_ = -1;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// The tool started without waiting for it, as RunCli runs it (same clean
// environment, umask 022), its stdout and stderr kept in anonymous files.
// Wait has a deadline, so a hung run fails the test instead of hanging it;
// killed and reaped when it goes out of scope.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::string& cwd) : shown_(Shown(args)) {
    out_fd_ = ::memfd_create("kestrun-out", MFD_CLOEXEC);
    err_fd_ = ::memfd_create("kestrun-err", MFD_CLOEXEC);
    const std::string path = CliPath();
    std::vector<std::string> env = {"TZ=UTC", "PATH=/usr/bin:/bin", "LC_ALL=C"};
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      const int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(out_fd_, 1);
      ::dup2(err_fd_, 2);
      ::umask(022);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Background() {
    Kill();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The exit status (128 + signal when killed by one), or kHung when it did
  // not end within timeout_ms and was killed.
  int Wait(int timeout_ms = 30000) {
    if (pid_ > 0) {
      status_ = Reap(pid_, timeout_ms);
      pid_ = -1;
    }
    return status_;
  }
  // True once the run has ended (reaping it).
  bool Ended() {
    if (pid_ <= 0) return true;
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    pid_ = -1;
    return true;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait();
  }
  std::string out() const { return Read(out_fd_); }
  std::string err() const { return Read(err_fd_); }
  // The command and what it said, for failure messages.
  std::string Said() const {
    return shown_ + " -> " + std::to_string(status_) + "\nstdout:\n" + out() + "stderr:\n" + err();
  }

 private:
  static std::string Read(int fd) {
    std::string s;
    char buf[65536];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      s.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return s;
  }
  std::string shown_;
  pid_t pid_ = -1;
  int status_ = -2;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// True when dir holds a name other than `except` (racers poll with it).
bool HoldsOtherThan(const std::string& dir, const char* except) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
        std::strcmp(e->d_name, except) != 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

class RaceTest : public TempDirTest {
 protected:
  CliResult Run(const std::vector<std::string>& args, const std::string& cwd = "") {
    CliOptions options;
    options.cwd = cwd.empty() ? dir() : cwd;
    return RunCli(args, options);
  }

  // Makes the directory `name` inside the test's own; its absolute path.
  std::string Sub(const std::string& name) {
    ::mkdir(Path(name).c_str(), 0755);
    return Path(name);
  }

  // The entry names of an archive, from its JSON listing; fails the test when
  // the archive cannot be listed.
  std::set<std::string> Entries(const std::string& archive, const std::string& cwd = "") {
    CliResult r = Run({"l", "--json", archive}, cwd);
    EXPECT_EQ(r.status, 0) << "kestrun l --json " << archive << "\n" << r.err;
    std::set<std::string> names;
    const std::string key = "\"name\": \"";
    for (std::size_t at = r.out.find(key); at != std::string::npos; at = r.out.find(key, at)) {
      at += key.size();
      const std::size_t end = r.out.find('"', at);
      names.insert(r.out.substr(at, end - at));
    }
    return names;
  }
};

// An extraction keeps to the output directory it started in: when someone
// swaps that directory for a symlink to a directory of theirs partway
// through, nothing of the rest lands there, with -f or without. The swap
// comes right after one chosen file is out, early or midway.
TEST_F(RaceTest, ExtractionStaysInItsDirectoryWhenTheDirectoryIsSwapped) {
  const std::string src = Sub("src");
  const std::vector<std::string> names = MakeFiles(src, "f", 3000);
  ASSERT_EQ(Run(Concat({"a", "-s", "-q", "../a.kst"}, names), src).status, 0);

  struct Case {
    std::vector<std::string> options;
    int swap_after;  // the swap comes once this entry's file is out
  };
  const Case cases[] = {{{"-f"}, 2}, {{}, 1400}};
  int run = 0;
  for (const Case& c : cases) {
    const std::string base = Sub("run" + std::to_string(run));
    const std::string victim = Sub("run" + std::to_string(run) + "/victim");
    Sub("run" + std::to_string(run) + "/attacker");
    ++run;
    WriteText(victim + "/f1500.txt", "the victim's own f1500.txt\n");
    WriteText(victim + "/notes.txt", "the victim's notes\n");
    const Snapshot before = Take(victim);

    const std::string out = base + "/attacker/out";
    const std::string moved = base + "/attacker/out.moved";
    const std::string trigger = out + "/" + Numbered("f", c.swap_after, ".txt");
    Racer racer([&] {
      struct stat st;
      while (::lstat(trigger.c_str(), &st) != 0) ::usleep(50);
      ::rename(out.c_str(), moved.c_str());
      if (::symlink(victim.c_str(), out.c_str()) != 0) return;
    });
    ASSERT_TRUE(racer.started());
    const std::vector<std::string> args = Concat(Concat({"x", "-q"}, c.options), {"../a.kst", "-o", "attacker/out"});
    const CliResult r = Run(args, base);
    racer.Finish(2000);

    struct stat st;
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode)) << "the swap never happened: " << Shown(args) << "\n" << r.err;
    EXPECT_EQ(Differences(before, Take(victim)), "")
        << Shown(args) << " wrote into the directory swapped in after " << trigger
        << " (status " << r.status << ")";
  }
}

// The same swap of the archive's own directory while `d` rewrites it: the
// victim's archive and its backup beside it stay as they are, and no copy
// or temporary is left anywhere. The swap comes once the rewrite's
// temporary shows (or, should it have no name, after a while), plus a delay
// that differs from run to run.
TEST_F(RaceTest, DeleteStaysInTheArchivesDirectoryWhenTheDirectoryIsSwapped) {
  const std::string build = Sub("build");
  WriteBytes(build + "/big.bin", RandomBytes(16u << 20, 5));
  std::vector<std::string> files = {"big.bin"};
  for (int i = 0; i < 6; ++i) {
    const std::string name = "n" + std::to_string(i) + ".txt";
    WriteText(build + "/" + name, "small entry " + name + "\n");
    files.push_back(name);
  }
  ASSERT_EQ(Run(Concat({"a", "-s", "-q", "a.kst"}, files), build).status, 0);
  WriteText(build + "/v.txt", "the victim's only entry\n");
  ASSERT_EQ(Run({"a", "-q", "victim.kst", "v.txt"}, build).status, 0);
  const Bytes archive = ReadBytes(build + "/a.kst");
  const Bytes victim_archive = ReadBytes(build + "/victim.kst");

  const long delays_us[] = {0, 300, 2000, 6000};
  for (int i = 0; i < 4; ++i) {
    const std::string run = "run" + std::to_string(i);
    const std::string base = Sub(run);
    const std::string victim = Sub(run + "/victim");
    const std::string attacker = Sub(run + "/attacker");
    const std::string arc = Sub(run + "/attacker/arc");
    const std::string moved = attacker + "/arc.moved";
    WriteBytes(arc + "/a.kst", archive);
    WriteBytes(victim + "/a.kst", victim_archive);
    WriteText(victim + "/a.BAK", "the victim's own backup\n");
    const Snapshot before = Take(victim);

    const long delay = delays_us[i];
    Racer racer([&] {
      const Clock::time_point start = Clock::now();
      while (!HoldsOtherThan(arc, "a.kst") && Clock::now() - start < std::chrono::milliseconds(30)) {
        ::sched_yield();
      }
      SpinMicros(delay);
      ::rename(arc.c_str(), moved.c_str());
      if (::symlink(victim.c_str(), arc.c_str()) != 0) return;
    });
    ASSERT_TRUE(racer.started());
    const std::vector<std::string> args = {"d", "-q", "attacker/arc/a.kst", "n" + std::to_string(i) + ".txt"};
    const CliResult r = Run(args, base);
    racer.Finish(2000);

    EXPECT_EQ(Differences(before, Take(victim)), "")
        << Shown(args) << " changed the directory swapped in " << delay << " us after its temporary showed"
        << " (status " << r.status << ")\n" << r.err;
    // The archive stays where it was, alone: no copy or temporary beside it.
    const std::string home = Exists(moved) ? "attacker/arc.moved" : "attacker/arc";
    EXPECT_EQ(ListDir(base + "/" + home), std::vector<std::string>{"a.kst"}) << Shown(args) << ", delay " << delay;
    for (const std::string& name : ListDir(attacker)) {
      EXPECT_TRUE(name == "arc" || name == "arc.moved") << name << " left behind by " << Shown(args);
    }
    const CliResult t = Run({"t", "-q", home + "/a.kst"}, base);
    EXPECT_EQ(t.status, 0) << "the archive is damaged after " << Shown(args) << "\n" << t.err;
  }
}

// Read-only entries get their attribute once the data is written. Someone
// who puts a symlink at each freshly extracted name must not get that step
// (or any other) applied to the file the link names: `secret`, outside the
// output directory, keeps its mode 0600 (not 0444, readable by all) and its
// contents.
TEST_F(RaceTest, ExtractionDoesNotChangeAFileLinkedInPlaceOfAnEntry) {
  const std::string src = Sub("src");
  const int kCount = 3000;
  const std::vector<std::string> names = MakeFiles(src, "f", kCount);
  for (const std::string& name : names) ASSERT_EQ(::chmod((src + "/" + name).c_str(), 0444), 0);
  ASSERT_EQ(Run(Concat({"a", "-s", "-q", "../a.kst"}, names), src).status, 0);

  const std::string secret = Path("secret");
  WriteText(secret, "nobody else may read this\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string out = Path("out");
  const std::string link = Sub("staging") + "/link";
  std::vector<std::string> targets;
  for (const std::string& name : names) targets.push_back(out + "/" + name);

  // The racer keeps to the front of the extraction: when the next name is
  // there already it fell behind and skips ahead; otherwise it waits for the
  // name to show, then keeps exchanging it with a link to `secret` until the
  // extraction moves on, so that a check of the name and a use of it a moment
  // later see different files.
  Report attacked;
  Racer racer([&] {
    std::size_t i = 0;
    const std::size_t n = targets.size();
    while (i < n) {
      struct stat st;
      if (i + 1 < n && ::lstat(targets[i + 1].c_str(), &st) == 0) {
        i += 8;
        continue;
      }
      while (::lstat(targets[i].c_str(), &st) != 0) ::sched_yield();
      attacked.Add(names[i]);
      if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        ::unlink(link.c_str());
        if (::symlink(secret.c_str(), link.c_str()) != 0) return;
      }
      while (i + 1 == n || ::lstat(targets[i + 1].c_str(), &st) != 0) {
        ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, targets[i].c_str(), RENAME_EXCHANGE);
      }
      ++i;
    }
  });
  ASSERT_TRUE(racer.started());
  const CliResult r = Run({"x", "-q", "a.kst", "-o", "out"});
  racer.Stop();

  const std::size_t hit = attacked.Lines().size();
  ASSERT_GT(hit, 0u) << "the racer never reached a name (status " << r.status << ")\n" << r.err;
  struct stat st;
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(Octal(st.st_mode), "0600") << "a file outside the output directory changed its mode; the racer "
                                       << "swapped a link to it in and out at " << hit << " names";
  EXPECT_EQ(Text(ReadBytes(secret)), "nobody else may read this\n");
}

// split writes volumes only where nothing is in the way: any existing volume
// name stops it before it writes a single one (without -f), and with -f each
// volume is a new file, never written through a hard link into a file that
// is not a volume.
TEST_F(RaceTest, SplitNeverWritesThroughAnExistingVolume) {
  const std::string work = Sub("work");
  const std::string elsewhere = Sub("elsewhere");
  const Bytes data = RandomBytes(7000, 11);  // four volumes of 2000 bytes
  WriteBytes(work + "/X.dat", data);
  WriteText(work + "/X.P01", "not a volume, somebody's own X.P01\n");
  WriteText(elsewhere + "/other.txt", "a file that only shares its data with X.P02\n");
  ASSERT_EQ(::link((elsewhere + "/other.txt").c_str(), (work + "/X.P02").c_str()), 0);
  const Snapshot work_before = Take(work);
  const Snapshot elsewhere_before = Take(elsewhere);

  const CliResult refused = Run({"split", "X.dat", "2000"}, work);
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_TRUE(Has(refused.err, "exists")) << refused.err;
  EXPECT_EQ(Differences(work_before, Take(work)), "") << "split without -f wrote beside X.dat";
  EXPECT_EQ(Differences(elsewhere_before, Take(elsewhere)), "");

  const CliResult forced = Run({"split", "-f", "X.dat", "2000"}, work);
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(Differences(elsewhere_before, Take(elsewhere)), "") << "a volume was written through the link";
  const Bytes p01 = ReadBytes(work + "/X.P01");
  EXPECT_EQ(p01.size(), 2000u);
  EXPECT_NE(Text(p01), "not a volume, somebody's own X.P01\n");
  struct stat other, p02;
  ASSERT_EQ(::lstat((elsewhere + "/other.txt").c_str(), &other), 0);
  ASSERT_EQ(::lstat((work + "/X.P02").c_str(), &p02), 0);
  EXPECT_NE(p02.st_ino, other.st_ino) << "X.P02 is still the other file";
  EXPECT_EQ(p02.st_nlink, 1u);
  EXPECT_EQ(other.st_nlink, 1u);

  ASSERT_EQ(::rename((work + "/X.dat").c_str(), (work + "/X.orig").c_str()), 0);
  const CliResult joined = Run({"join", "X.P00"}, work);
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_EQ(ReadBytes(work + "/X.dat"), data);
}

// Two writers of one archive at the same moment, from separate processes:
// afterwards the archive tests sound and holds every entry of each run that
// succeeded (and none that a successful delete removed). A run that failed
// must have said the archive was in use, and cost the other run nothing.
TEST_F(RaceTest, ConcurrentWritersOfOneArchiveLoseNothing) {
  const std::string files = Sub("files");
  const std::vector<std::string> a_files = MakeFiles(files, "a", 40);
  const std::vector<std::string> b_files = MakeFiles(files, "b", 40);
  const std::vector<std::string> x_files = MakeFiles(files, "x", 40, "");
  const std::vector<std::string> new_files = MakeFiles(files, "new", 40);
  WriteText(files + "/seed.txt", "the entry the archive starts with\n");
  WriteBytes(files + "/bulk.bin", RandomBytes(8u << 20, 9));  // makes a rewrite take a moment
  std::string text;
  for (int i = 0; text.size() < (6u << 20); ++i) {
    text += "line " + std::to_string(i) + " of a long text, word " + std::to_string(i * 7919 % 1009) + "\n";
  }
  WriteText(files + "/long.txt", text);
  WriteText(files + "/short.txt", "a short text added while the long one is compressed\n");

  struct Writer {
    std::vector<std::string> args;     // "@" stands for the archive
    std::vector<std::string> adds;     // entries it must have put in when it succeeded
    std::vector<std::string> deletes;  // entries it must have taken out when it succeeded
  };
  struct Case {
    const char* what;
    std::vector<std::string> initial;  // the archive's entries before (stored); none: no archive
    Writer first, second;
    std::vector<long> offsets_us;  // when the second starts, after the first
    const char* also_refused_as;   // another acceptable reason for a run to fail, or nullptr
  };
  const std::vector<Case> cases = {
      {"two appends",
       {"seed.txt"},
       {Concat({"a", "-q", "@"}, a_files), a_files, {}},
       {Concat({"a", "-q", "@"}, b_files), b_files, {}},
       {0, 0, 3000},
       nullptr},
      // Both find no archive: one of them makes it; the other must not
      // replace it (it may add to it, or fail because it appeared).
      {"two adds creating the archive",
       {},
       {Concat({"a", "-q", "@"}, a_files), a_files, {}},
       {Concat({"a", "-q", "@"}, b_files), b_files, {}},
       {0, 0, 2000},
       "exists"},
      {"delete, then append",
       Concat({"seed.txt", "bulk.bin"}, x_files),
       {{"d", "-q", "@", "x*"}, {}, x_files},
       {Concat({"a", "-q", "@"}, new_files), new_files, {}},
       {0, 1000, 4000},
       nullptr},
      {"append, then delete",
       Concat({"seed.txt", "bulk.bin"}, x_files),
       {Concat({"a", "-q", "@"}, new_files), new_files, {}},
       {{"d", "-q", "@", "x*"}, {}, x_files},
       {0, 3000},
       nullptr},
      {"long and short compressed appends",
       {"seed.txt"},
       {{"a", "-q", "@", "long.txt"}, {"long.txt"}, {}},
       {{"a", "-q", "@", "short.txt"}, {"short.txt"}, {}},
       {0, 30000, 120000},
       nullptr},
  };
  int serial = 0;
  for (const Case& c : cases) {
    for (long offset : c.offsets_us) {
      const std::string archive = "../w" + std::to_string(serial++) + ".kst";
      const std::string trace = std::string(c.what) + ", second after " + std::to_string(offset) + " us";
      if (!c.initial.empty()) {
        ASSERT_EQ(Run(Concat({"a", "-s", "-q", archive}, c.initial), files).status, 0) << trace;
      }
      auto named = [&](std::vector<std::string> args) {
        for (std::string& a : args) {
          if (a == "@") a = archive;
        }
        return args;
      };
      Background first(named(c.first.args), files);
      SpinMicros(offset);
      Background second(named(c.second.args), files);
      const int s1 = first.Wait();
      const int s2 = second.Wait();
      ASSERT_NE(s1, kHung) << trace << ": " << first.Said();
      ASSERT_NE(s2, kHung) << trace << ": " << second.Said();

      const CliResult t = Run({"t", "-q", archive}, files);
      EXPECT_EQ(t.status, 0) << trace << ": the archive is damaged\n"
                             << t.err << first.Said() << "\n" << second.Said();
      const std::set<std::string> entries = Entries(archive, files);
      std::vector<std::string> deleted;
      auto check = [&](const Writer& w, int status, const Background& run) {
        if (status == 0) {
          std::string lost, kept;
          for (const std::string& n : w.adds) {
            if (entries.count(n) == 0) lost += " " + n;
          }
          for (const std::string& n : w.deletes) {
            if (entries.count(n) != 0) kept += " " + n;
          }
          EXPECT_EQ(lost, "") << trace << ": entries lost although their run succeeded\n" << run.Said();
          EXPECT_EQ(kept, "") << trace << ": entries still there although their delete succeeded\n"
                              << run.Said();
          deleted.insert(deleted.end(), w.deletes.begin(), w.deletes.end());
        } else {
          const std::string err = run.err();
          EXPECT_TRUE(Has(err, "in use") || (c.also_refused_as && Has(err, c.also_refused_as)))
              << trace << ": failed for another reason than the archive being in use\n" << run.Said();
        }
      };
      check(c.first, s1, first);
      check(c.second, s2, second);
      for (const std::string& n : c.initial) {
        const bool gone = std::find(deleted.begin(), deleted.end(), n) != deleted.end();
        if (!gone) {
          EXPECT_EQ(entries.count(n), 1u) << trace << ": " << n << " lost";
        }
      }
      for (const std::string& name : ListDir(dir())) {
        EXPECT_TRUE(name == "files" || (name.size() > 4 && name.substr(name.size() - 4) == ".kst"))
            << trace << ": " << name << " left behind";
      }
    }
  }
}

// The temporary a rewrite builds a private archive in is never open to
// others, not even for a moment: a watcher polls the archive's directory
// through several deletes and records every other file it sees there with a
// group or other permission bit. A delete killed midway leaves no file more
// open than the archive either, and the archive itself sound.
TEST_F(RaceTest, TemporariesOfAPrivateArchiveAreNeverOpenToOthers) {
  const std::string build = Sub("build");
  WriteBytes(build + "/big.bin", RandomBytes(20u << 20, 13));
  std::vector<std::string> files = {"big.bin"};
  for (int i = 0; i < 10; ++i) {
    files.push_back("n" + std::to_string(i) + ".txt");
    WriteText(build + "/" + files.back(), "entry " + files.back() + "\n");
  }
  const std::string vault = Sub("vault");
  ASSERT_EQ(Run(Concat({"a", "-s", "-q", "../vault/private.kst"}, files), build).status, 0);
  const std::string archive = vault + "/private.kst";
  ASSERT_EQ(::chmod(archive.c_str(), 0600), 0);

  Report open_files;  // "NAME MODE" of each file seen with group or other bits
  Report seen;        // each other name seen, once
  Racer watcher([&] {
    std::set<std::string> reported, noted;
    for (;;) {
      DIR* d = ::opendir(vault.c_str());
      if (d == nullptr) continue;
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 ||
            std::strcmp(e->d_name, "private.kst") == 0) {
          continue;
        }
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (noted.insert(e->d_name).second) seen.Add(e->d_name);
        const std::string line = std::string(e->d_name) + " " + Octal(st.st_mode);
        if ((st.st_mode & 077) != 0 && reported.insert(line).second) open_files.Add(line);
      }
      ::closedir(d);
      ::sched_yield();
    }
  });
  ASSERT_TRUE(watcher.started());
  for (int i = 0; i < 5; ++i) {
    const CliResult r = Run({"d", "-q", "vault/private.kst", "n" + std::to_string(i) + ".txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(Octal(st.st_mode), "0600") << "the rewritten archive lost its mode";
  }
  watcher.Stop();
  EXPECT_EQ(open_files.All(), "") << "files others could open appeared beside the archive (the watcher saw: "
                                  << seen.All() << ")";

  // Killed midway: at the first sight of another file in the directory, plus
  // a delay that differs from run to run.
  const long delays_us[] = {0, 300, 1500, 5000};
  int next = 5;
  for (long delay : delays_us) {
    const std::vector<std::string> args = {"d", "-q", "vault/private.kst", "n" + std::to_string(next++) + ".txt"};
    Background run(args, dir());
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
    while (!HoldsOtherThan(vault, "private.kst") && !run.Ended() && Clock::now() < give_up) {
    }
    SpinMicros(delay);
    run.Kill();
    for (const std::string& name : ListDir(vault)) {
      struct stat st;
      ASSERT_EQ(::lstat((vault + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777 & ~0600u, 0u)
          << name << " is mode " << Octal(st.st_mode) << " after " << Shown(args) << " was killed "
          << delay << " us into its rewrite";
      if (name != "private.kst") ::unlink((vault + "/" + name).c_str());
    }
    const CliResult t = Run({"t", "-q", "vault/private.kst"});
    EXPECT_EQ(t.status, 0) << "the archive is damaged after a killed delete\n" << t.err;
  }
}

// A FIFO where a volume should be: join must not wait for a writer that never
// comes, but end with an error, and leave no file behind.
TEST_F(RaceTest, JoinOfAFifoEndsWithAnError) {
  struct Case {
    const char* what;
    const char* dir;
    const char* fifo;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"the first volume named", "first", "v.P00", {"join", "v.P00"}},
      {"the file named, its first volume a FIFO", "named", "u.P00", {"join", "u.dat"}},
      {"a later volume", "later", "w.P01", {"join", "w.P00"}},
  };
  const std::string later = Sub("later");
  WriteBytes(later + "/w.dat", RandomBytes(5000, 17));
  ASSERT_EQ(Run({"split", "-q", "w.dat", "2000"}, later).status, 0);
  ASSERT_EQ(::unlink((later + "/w.dat").c_str()), 0);
  ASSERT_EQ(::unlink((later + "/w.P01").c_str()), 0);

  std::vector<Snapshot> before;
  std::vector<std::unique_ptr<Background>> runs;
  for (const Case& c : cases) {
    const std::string d = Sub(c.dir);
    ASSERT_EQ(::mkfifo((d + "/" + c.fifo).c_str(), 0644), 0) << c.what;
    before.push_back(Take(d));
  }
  // All at once, under one deadline: a run still going after 10 s hangs.
  for (const Case& c : cases) runs.push_back(std::make_unique<Background>(c.args, Path(c.dir)));
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int status = runs[i]->Wait(left > 0 ? static_cast<int>(left) : 0);
    EXPECT_NE(status, kHung) << cases[i].what << ": still waiting on the FIFO after 10 s";
    if (status == kHung) continue;
    EXPECT_NE(status, 0) << cases[i].what << ": " << runs[i]->Said();
    EXPECT_EQ(Differences(before[i], Take(Path(cases[i].dir))), "") << cases[i].what;
  }
}

// Under the default policy an extraction never replaces a file that appears
// while it runs: a racer creates names just ahead of the extraction (right
// after the one before shows, plus a delay that varies), exclusively, each
// with a marker, and every file it made must still hold its marker.
TEST_F(RaceTest, ExtractionNeverReplacesAFileThatAppearsMeanwhile) {
  const std::string src = Sub("src");
  const int kCount = 2000;
  const std::vector<std::string> names = MakeFiles(src, "f", kCount, ".txt", 300);
  ASSERT_EQ(Run(Concat({"a", "-q", "../a.kst"}, names), src).status, 0);
  const std::string out = Path("out");
  std::vector<std::string> targets;
  for (const std::string& name : names) targets.push_back(out + "/" + name);

  Report made;  // the names the racer created
  // The racer keeps to the front of the extraction: when the name it aims at
  // is there already it fell behind and skips ahead; otherwise it waits for
  // the name before it to show.
  Racer racer([&] {
    int i = 0;
    while (i + 1 < kCount) {
      struct stat st;
      if (::lstat(targets[i + 1].c_str(), &st) == 0) {
        i += 8;
        continue;
      }
      while (::lstat(targets[i].c_str(), &st) != 0) ::sched_yield();
      SpinMicros((i * 37) % 300);
      const int fd = ::open(targets[i + 1].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        Put(fd, "the racer's own " + names[i + 1] + "\n");
        ::close(fd);
        made.Add(names[i + 1]);
      }
      i += 2 + (i / 2) % 2;
    }
  });
  ASSERT_TRUE(racer.started());
  const CliResult r = Run({"x", "-q", "a.kst", "-o", "out"});
  racer.Stop();

  const std::vector<std::string> mine = made.Lines();
  ASSERT_FALSE(mine.empty()) << "the racer never created a file (status " << r.status << ")\n" << r.err;
  int replaced = 0;
  std::string first;
  for (const std::string& name : mine) {
    if (Text(ReadBytes(out + "/" + name)) != "the racer's own " + name + "\n" && replaced++ == 0) first = name;
  }
  EXPECT_EQ(replaced, 0) << replaced << " of the " << mine.size()
                         << " files that appeared during the extraction were replaced, the first " << first;
  // Every other file is the entry's, and nothing else is left in out.
  const std::set<std::string> racer_made(mine.begin(), mine.end());
  for (const std::string& name : ListDir(out)) {
    const bool entry = std::binary_search(names.begin(), names.end(), name);
    EXPECT_TRUE(entry) << name << " left behind";
    const Bytes data = ReadBytes(out + "/" + name);
    if (entry && racer_made.count(name) == 0 && Text(data) != "the racer's own " + name + "\n") {
      EXPECT_EQ(data, ReadBytes(src + "/" + name)) << name;
    }
  }
}

// Rewrites reach an archive through a symlink to it: the link stays a link
// to the same place, the file it points to holds the new archive, and the
// file keeps its mode.
TEST_F(RaceTest, RewritesThroughASymlinkKeepTheLink) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> present, absent;
    bool keeps_mode;
  };
  const Case cases[] = {
      {"delete", {"d", "-q", "link.kst", "two.txt"}, {"one.txt", "three.txt"}, {"two.txt"}, true},
      {"update", {"u", "-q", "--all", "link.kst", "two.txt"}, {"one.txt", "two.txt", "three.txt"}, {}, true},
      {"add --new", {"a", "-q", "--new", "link.kst", "four.txt"}, {"four.txt"}, {"one.txt", "two.txt"}, false},
  };
  int run = 0;
  for (const Case& c : cases) {
    const std::string base = Sub("run" + std::to_string(run));
    Sub("run" + std::to_string(run) + "/real");
    ++run;
    for (const char* name : {"one.txt", "two.txt", "three.txt", "four.txt"}) {
      WriteText(base + "/" + name, std::string("first contents of ") + name + "\n");
    }
    ASSERT_EQ(Run({"a", "-q", "real/arc.kst", "one.txt", "two.txt", "three.txt"}, base).status, 0);
    ASSERT_EQ(::chmod((base + "/real/arc.kst").c_str(), 0640), 0);
    ASSERT_EQ(::symlink("real/arc.kst", (base + "/link.kst").c_str()), 0);
    WriteText(base + "/two.txt", "refreshed contents of two.txt\n");

    const CliResult r = Run(c.args, base);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    char target[256] = {};
    const ssize_t n = ::readlink((base + "/link.kst").c_str(), target, sizeof target - 1);
    EXPECT_EQ(std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0), "real/arc.kst")
        << c.what << ": link.kst is no longer the link it was";
    const std::set<std::string> entries = Entries("real/arc.kst", base);
    for (const std::string& name : c.present) EXPECT_EQ(entries.count(name), 1u) << c.what << ": " << name;
    for (const std::string& name : c.absent) EXPECT_EQ(entries.count(name), 0u) << c.what << ": " << name;
    if (c.what == std::string("update")) {
      const CliResult p = Run({"p", "real/arc.kst", "two.txt"}, base);
      EXPECT_EQ(p.out, "refreshed contents of two.txt\n") << p.err;
    }
    EXPECT_EQ(ListDir(base + "/real"), std::vector<std::string>{"arc.kst"}) << c.what;
    struct stat st;
    ASSERT_EQ(::stat((base + "/real/arc.kst").c_str(), &st), 0);
    if (c.keeps_mode) {
      EXPECT_EQ(Octal(st.st_mode), "0640") << c.what;
    }
  }
}

// As root, a rewrite through a symlink also keeps the archive's owner and
// group, so that the user it belongs to can still write it.
TEST_F(RaceTest, RewritesThroughASymlinkKeepTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  const std::vector<std::string> commands[] = {{"d", "-q", "link.kst", "two.txt"},
                                               {"u", "-q", "--all", "link.kst", "two.txt"}};
  int run = 0;
  for (const std::vector<std::string>& args : commands) {
    const std::string base = Sub("run" + std::to_string(run));
    Sub("run" + std::to_string(run) + "/real");
    ++run;
    for (const char* name : {"one.txt", "two.txt"}) WriteText(base + "/" + name, std::string(name) + "\n");
    ASSERT_EQ(Run({"a", "-q", "real/arc.kst", "one.txt", "two.txt"}, base).status, 0);
    ASSERT_EQ(::chown((base + "/real/arc.kst").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((base + "/real/arc.kst").c_str(), 0640), 0);
    ASSERT_EQ(::symlink("real/arc.kst", (base + "/link.kst").c_str()), 0);

    const CliResult r = Run(args, base);
    EXPECT_EQ(r.status, 0) << Shown(args) << "\n" << r.err;
    struct stat st;
    ASSERT_EQ(::lstat((base + "/link.kst").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << Shown(args);
    ASSERT_EQ(::stat((base + "/real/arc.kst").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << Shown(args);
    EXPECT_EQ(st.st_gid, 65534u) << Shown(args);
    EXPECT_EQ(Octal(st.st_mode), "0640") << Shown(args);
  }
}

// Files that happen to carry temporary names belong to someone: the names
// older versions gave their temporaries, and this form's names of a process
// that is still running (this test's). The extraction picks other names,
// succeeds and leaves them exactly as they were.
TEST_F(RaceTest, ExtractionLeavesFilesAtItsTemporaryNamesAlone) {
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) WriteText(Path(name), std::string(name) + "\n");
  ASSERT_EQ(Run({"a", "-q", "a.kst", "one.txt", "two.txt", "three.txt"}).status, 0);
  const std::string out = Sub("out");
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "~KS%05d.TMP", i);
    WriteText(out + "/" + name, std::string("someone's own ") + name + "\n");
  }
  for (int i = 0; i < 20; ++i) {
    char live[platform::kMaxPath];
    ASSERT_TRUE(platform::TemporaryName(platform::kMaxPath - 1, live));  // made by this process
    WriteText(out + "/" + live, "a live run's temporary\n");
  }
  const Snapshot before = Take(out);

  const CliResult r = Run({"x", "-q", "a.kst", "-o", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  Snapshot after = Take(out);
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
    EXPECT_EQ(after[name].data, std::string(name) + "\n") << name;
    after.erase(name);
  }
  EXPECT_EQ(Differences(before, after), "");
}

// The same for the names a rewrite gives the copy beside the archive.
TEST_F(RaceTest, DeleteLeavesFilesAtItsBackupNamesAlone) {
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) WriteText(Path(name), std::string(name) + "\n");
  const std::string work = Sub("work");
  ASSERT_EQ(Run({"a", "-q", "work/a.kst", "one.txt", "two.txt", "three.txt"}).status, 0);
  for (int i = 0; i < 100; ++i) {
    char name[16];
    if (i == 0) {
      std::snprintf(name, sizeof name, "a.BAK");
    } else {
      std::snprintf(name, sizeof name, "a.B%02d", i);
    }
    WriteText(work + "/" + name, std::string("someone's own ") + name + "\n");
  }
  Snapshot before = Take(work);
  before.erase("a.kst");

  const CliResult r = Run({"d", "-q", "work/a.kst", "two.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::set<std::string> entries = Entries("work/a.kst");
  EXPECT_EQ(entries, (std::set<std::string>{"one.txt", "three.txt"}));
  EXPECT_EQ(Run({"t", "-q", "work/a.kst"}).status, 0);
  Snapshot after = Take(work);
  after.erase("a.kst");
  EXPECT_EQ(Differences(before, after), "");
}

}  // namespace
}  // namespace kestrun::testing
