// Stops the real tool at moments spread over its work and looks at what it
// left. Every command that writes (add new and appending, extract fresh and
// over old copies, delete, update, split, join) is run once to completion
// while its read and write counters (/proc/PID/io) are followed, to learn how
// many bytes its run moves; then, in a fresh copy of the same files each time,
// it is run again and signalled once its counters pass 1/(N+1), 2/(N+1), ...
// of that total (points that one big read or write passes at once are spread
// over the quiet stretch after it), and a few times more after the bulk of
// its bytes, while it syncs and renames. Where the counters cannot be read
// the moments are spread by time. Bytes and time count from the tool's sign
// that its signal handlers are in place (KESTRUN_READY_FD), and no signal is
// sent before it: what the process does before (the loader, a sanitizer's
// start-up) is no part of the run and differs from build to build.
//
// After SIGINT, SIGTERM or SIGHUP the run must end with status 128 + signal
// (or 0 when it had finished), and leave only what the user had before or
// complete outputs: an archive that is the same byte for byte or sound with
// exactly the entries -v reported, extracted files equal to their sources or
// the old copies untouched, a whole set of volumes or none, the rebuilt file
// equal to the original. After SIGKILL the archive must still be sound (its
// counted entries whole; what a killed append wrote after them is a tail
// that `t` warns of), and the next run in that directory must leave no
// temporary of the killed one.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Under the sanitizers the compressor runs about ten times slower: the big
// input is smaller there, so that the sweeps keep to their time.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr std::size_t kBigSize = kSanitized ? (256u << 10) : (2u << 20);
constexpr std::int64_t kSourceTime = 1700000000;   // the inputs' modification time
constexpr std::int64_t kChangedTime = 1700007200;  // inputs changed for `u`
constexpr std::int64_t kOldCopyTime = 1600000000;  // old extracted copies for `x -f`
constexpr const char* kArchive = "arc.kst";
constexpr const char* kTemporaryPrefix = "~kestrun.";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Words in lines, from a small vocabulary: text that compresses about as well
// as prose, so the compressor has real work to do.
std::string CompressibleText(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"kestrel", "archive", "volume", "entry",     "window",
                                       "huffman", "tree",    "record", "header",    "stored",
                                       "the",     "of",      "and",    "a",         "compressed",
                                       "name",    "size",    "crc",    "attribute", "floppy"};
  std::string s;
  s.reserve(size + 32);
  std::uint32_t x = seed;
  int column = 0;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += kWords[(x >> 16) % (sizeof kWords / sizeof kWords[0])];
    if (x % 97 == 0) s += std::to_string(x % 1000);
    s += ++column % 11 == 0 ? '\n' : ' ';
  }
  s.resize(size);
  return s;
}

struct Source {
  std::string name;
  Bytes data;
};

// The user's files: one big text, one middling, a few small ones and some
// noise that is stored rather than compressed.
const std::vector<Source>& Sources() {
  static const std::vector<Source> sources = [] {
    std::vector<Source> s;
    s.push_back({"big.txt", ToBytes(CompressibleText(kBigSize, 1))});
    s.push_back({"notes.txt", ToBytes(CompressibleText(kBigSize / 8, 2))});
    s.push_back({"small0.txt", ToBytes("a small file\n")});
    s.push_back({"small1.txt", ToBytes(CompressibleText(900, 3))});
    s.push_back({"small2.txt", ToBytes(CompressibleText(3000, 4))});
    s.push_back({"noise.bin", RandomBytes(32u << 10, 5)});
    return s;
  }();
  return sources;
}

const Bytes& SourceData(const std::string& name) {
  for (const Source& s : Sources()) {
    if (s.name == name) return s.data;
  }
  static const Bytes none;
  ADD_FAILURE() << "no source " << name;
  return none;
}

void WriteFile(const std::string& path, const Bytes& data, std::int64_t mtime) {
  WriteBytes(path, data);
  SetMtime(path, mtime);
}

void WriteSources(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& n : names) WriteFile(dir + "/" + n, SourceData(n), kSourceTime);
}

// ---------------------------------------------------------------------------
// Directory trees: snapshots, copies, removal.

// Whole files through plain reads and writes: the sweeps move a few MB per
// point, which byte-wise streams make slow in unoptimized builds.
bool Slurp(const std::string& path, Bytes& data) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  data.resize(ok ? static_cast<std::size_t>(st.st_size) : 0);
  std::size_t done = 0;
  while (ok) {
    if (done == data.size()) data.resize(done + 65536);  // it grew meanwhile
    const ssize_t n = read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  close(fd);
  return ok;
}

void Spill(const std::string& path, const Bytes& data, unsigned mode, std::int64_t mtime) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << path << ": " << std::strerror(errno);
    done += static_cast<std::size_t>(n);
  }
  fchmod(fd, static_cast<mode_t>(mode & 07777));
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  futimens(fd, times);
  close(fd);
}

struct Node {
  char kind = 'f';  // 'f' file, 'd' directory, 'o' anything else
  Bytes data;
  std::int64_t mtime = 0;
  unsigned mode = 0;
  bool operator==(const Node& o) const { return kind == o.kind && data == o.data; }
};
using Tree = std::map<std::string, Node>;  // path relative to the tree's root

void SnapshotInto(const std::string& root, const std::string& rel, Tree& tree) {
  for (const std::string& name : ListDir(rel.empty() ? root : root + "/" + rel)) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string full = root + "/" + r;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    Node n;
    n.mtime = st.st_mtime;
    n.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      n.kind = 'd';
      tree[r] = n;
      SnapshotInto(root, r, tree);
    } else {
      n.kind = S_ISREG(st.st_mode) ? 'f' : 'o';
      if (n.kind == 'f') Slurp(full, n.data);
      tree[r] = n;
    }
  }
}

Tree Snapshot(const std::string& root) {
  Tree t;
  SnapshotInto(root, "", t);
  return t;
}

// Lays out a snapshot again under root, with its modes and modification
// times: the runs of a case must see the same files, and archives hold the
// files' times. Directories come before what is in them (the map's order).
void WriteTree(const Tree& tree, const std::string& root) {
  mkdir(root.c_str(), 0755);
  for (const auto& [path, node] : tree) {
    const std::string full = root + "/" + path;
    if (node.kind == 'd') {
      mkdir(full.c_str(), static_cast<mode_t>(node.mode));
    } else if (node.kind == 'f') {
      Spill(full, node.data, node.mode, node.mtime);
    }
  }
  for (const auto& [path, node] : tree) {
    if (node.kind != 'd') continue;
    const struct timespec times[2] = {{node.mtime, 0}, {node.mtime, 0}};
    utimensat(AT_FDCWD, (root + "/" + path).c_str(), times, 0);
  }
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---------------------------------------------------------------------------
// Running the tool, with a signal at a chosen moment.

// rchar + wchar of a process from its open /proc/PID/io, or -1.
long long ReadIo(int fd) {
  if (fd < 0) return -1;
  char buf[512];
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = '\0';
  unsigned long long r = 0, w = 0;
  if (std::sscanf(buf, "rchar: %llu wchar: %llu", &r, &w) != 2) return -1;
  return static_cast<long long>(r + w);
}

// A moment in a run, counted from the tool's ready sign.
struct Trigger {
  int signal = 0;           // 0: none
  std::uint64_t at_io = 0;  // sent once rchar + wchar since the sign reach this ...
  double delay = 0;         // ... and this many seconds more have passed
  double fallback = 0;      // without I/O counters: seconds after the sign
  int second_signal = 0;    // sent second_delay seconds after the first
  double second_delay = 0;
  bool at_start = false;    // sent at the sign instead, while the tool waits for its answer
};

// A run of the tool. Its bytes and times count from its ready sign (from
// its start when it gave none).
struct ToolRun {
  bool exited = false;
  int code = -1;    // exit status when exited
  int termsig = 0;  // the signal that ended it otherwise
  bool ready = false;  // the tool said its handlers were in place
  bool sent = false;
  bool sent_at_start = false;
  bool io_readable = false;
  bool timed_out = false;
  std::uint64_t io_total = 0;  // rchar + wchar at the end
  std::uint64_t io_at_send = 0;
  double seconds = 0;          // to the end
  double io_done_seconds = 0;  // to the moment the last byte moved
  double sent_seconds = 0;
  std::vector<std::pair<double, std::uint64_t>> curve;  // (seconds, bytes) at each change
  std::string out, err;

  bool Ok() const { return exited && code == 0; }
  bool ExitedWith(int c) const { return exited && code == c; }
  std::string Describe() const {
    if (timed_out) return "hung and was killed";
    if (exited) return "exit " + std::to_string(code);
    return "killed by signal " + std::to_string(termsig) + " (" + strsignal(termsig) + ")";
  }
};

// Looks once at the socket of the ready sign. True when the sign is there
// (the tool then waits for Answer); closed when the tool closed its end
// without one (fd is then -1).
bool ReadySign(int& fd) {
  char sign;
  const ssize_t n = read(fd, &sign, 1);
  if (n > 0) return true;
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;  // not yet
  close(fd);
  fd = -1;
  return false;
}

// Lets a tool that gave its ready sign go on.
void Answer(int& fd) {
  const char go = 'G';
  send(fd, &go, 1, MSG_NOSIGNAL);
  close(fd);
  fd = -1;
}

void SpinUntil(Clock::time_point t) {
  while (Clock::now() < t) {
  }
}

// Runs the tool in cwd with a clean environment, standard input from
// /dev/null, standard output and error into files under logs. The signals
// the tool handles start at their default action, as for a user at a
// terminal, whatever the test runner ignores; the trigger's signal goes only
// after the tool's ready sign, which comes through a socket it is given.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& cwd, const std::string& logs,
                const Trigger& trigger = {}) {
  ToolRun r;
  const std::string out_path = logs + "/out.txt", err_path = logs + "/err.txt";
  const std::string tool = CliPath();
  int ready_socket[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready_socket) != 0 ||
      fcntl(ready_socket[0], F_SETFL, O_NONBLOCK) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return r;
  }
  std::vector<std::string> env = {"TZ=UTC", "PATH=/usr/bin:/bin", "LC_ALL=C",
                                  "KESTRUN_READY_FD=" + std::to_string(ready_socket[1])};
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(ready_socket[0]);
    close(ready_socket[1]);
    return r;
  }
  if (pid == 0) {
    if (fcntl(ready_socket[1], F_SETFD, 0) != 0) _exit(126);  // the one descriptor the tool keeps
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(tool.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(ready_socket[1]);
  int ready_fd = ready_socket[0];

  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/%d/io", static_cast<int>(pid));
  const int io_fd = open(proc, O_RDONLY | O_CLOEXEC);
  long long io = ReadIo(io_fd);
  r.io_readable = io >= 0;
  // Until the ready sign, origin and base follow the process's own start;
  // the sign moves them to its moment and drops what was recorded before.
  Clock::time_point origin = start;
  std::uint64_t base = 0, last = 0;
  Clock::time_point last_moved = start, reached{};
  bool reached_io = false;
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      break;
    }
    const Clock::time_point now = Clock::now();
    const bool became_ready = !r.ready && ready_fd >= 0 && ReadySign(ready_fd);
    io = ReadIo(io_fd);
    if (became_ready) {
      // The run counts from here: what the tool moved before is not its work.
      r.ready = true;
      if (!(trigger.signal != 0 && trigger.at_start)) Answer(ready_fd);
      origin = last_moved = now;
      if (io >= 0) last = base = static_cast<std::uint64_t>(io);
      r.curve.clear();
    }
    if (io < 0) {
      r.io_readable = false;
    } else if (static_cast<std::uint64_t>(io) > last) {
      last = static_cast<std::uint64_t>(io);
      last_moved = now;
      r.curve.emplace_back(Seconds(now - origin), last - base);
    }
    if (trigger.signal != 0 && !r.sent && r.ready) {
      bool due;
      if (trigger.at_start) {
        due = r.sent_at_start = true;
      } else if (r.io_readable) {
        if (!reached_io && last - base >= trigger.at_io) {
          reached_io = true;
          reached = now;
        }
        due = reached_io && Seconds(now - reached) >= trigger.delay;
      } else {
        due = Seconds(now - origin) >= trigger.fallback;
      }
      if (due) {
        kill(pid, trigger.signal);
        r.sent = true;
        r.sent_seconds = Seconds(now - origin);
        r.io_at_send = last - base;
        if (trigger.second_signal != 0) {
          SpinUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(trigger.second_delay)));
          std::memset(&info, 0, sizeof info);
          if (!(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid)) {
            kill(pid, trigger.second_signal);
          }
        }
        if (ready_fd >= 0) Answer(ready_fd);
      }
    }
    if (Seconds(now - start) > 60) {
      kill(pid, SIGKILL);
      r.timed_out = true;
    }
    // Once nothing more is to be sent, there is no hurry; until then the
    // loop spins, but lets the tool have the processor on a small machine.
    if (r.sent || (trigger.signal == 0 && !r.io_readable)) {
      usleep(200);
    } else {
      sched_yield();
    }
  }
  const Clock::time_point end = Clock::now();
  io = ReadIo(io_fd);  // the zombie's counters are final
  if (io >= 0 && static_cast<std::uint64_t>(io) > last) {
    last = static_cast<std::uint64_t>(io);
    last_moved = end;
    r.curve.emplace_back(Seconds(end - origin), last - base);
  }
  if (io_fd >= 0) close(io_fd);
  if (ready_fd >= 0) close(ready_fd);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  r.exited = WIFEXITED(wstatus);
  r.code = r.exited ? WEXITSTATUS(wstatus) : -1;
  r.termsig = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  r.io_total = last - base;
  r.seconds = Seconds(end - origin);
  r.io_done_seconds = Seconds(last_moved - origin);
  Bytes text;
  Slurp(out_path, text);
  r.out = Text(text);
  Slurp(err_path, text);
  r.err = Text(text);
  return r;
}

// ---------------------------------------------------------------------------
// Archives, as the tool reports them.

struct Entry {
  std::string name, crc;
  std::uint64_t size = 0, packed = 0, offset = 0;
  bool operator==(const Entry& o) const {
    return name == o.name && crc == o.crc && size == o.size && packed == o.packed && offset == o.offset;
  }
};

struct Listing {
  bool ok = false;  // `l --json` said the chain is complete, and exited 0 (1 for a tail only)
  std::uint64_t trailing = 0;  // bytes after the last counted entry (a killed append's)
  std::vector<Entry> entries;
};

std::uint64_t Number(const std::string& line) {
  const std::size_t colon = line.find(':');
  return colon == std::string::npos ? 0 : std::strtoull(line.c_str() + colon + 1, nullptr, 10);
}

std::string Quoted(const std::string& line) {
  const std::size_t colon = line.find(':');
  const std::size_t open = line.find('"', colon);
  const std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
  return close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

Listing ListArchive(const std::string& dir, const std::string& archive, const std::string& logs) {
  Listing l;
  const ToolRun r = RunTool({"l", "--json", archive}, dir, logs);
  bool complete = false;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    std::size_t eol = r.out.find('\n', pos);
    if (eol == std::string::npos) eol = r.out.size();
    std::string line = r.out.substr(pos, eol - pos);
    pos = eol + 1;
    line.erase(0, line.find_first_not_of(' '));
    if (line.rfind("\"complete\":", 0) == 0) complete = line.find("true") != std::string::npos;
    if (line.rfind("\"trailing_bytes\":", 0) == 0) l.trailing = Number(line);
    if (line.rfind("\"totals\":", 0) == 0) break;  // its sizes are no entry's
    if (line.rfind("\"name\":", 0) == 0) {
      l.entries.emplace_back();
      l.entries.back().name = Quoted(line);
    }
    if (l.entries.empty()) continue;
    Entry& e = l.entries.back();
    if (line.rfind("\"size\":", 0) == 0) e.size = Number(line);
    if (line.rfind("\"packed_size\":", 0) == 0) e.packed = Number(line);
    if (line.rfind("\"crc\":", 0) == 0) e.crc = Quoted(line);
    if (line.rfind("\"offset\":", 0) == 0) e.offset = Number(line);
  }
  l.ok = complete && (r.Ok() || (r.ExitedWith(1) && l.trailing > 0));
  return l;
}

std::string Names(const std::vector<Entry>& entries) {
  std::string s;
  for (const Entry& e : entries) s += (s.empty() ? "" : " ") + e.name;
  return s.empty() ? "(none)" : s;
}

// The names of "added NAME  ..." lines of -v.
std::vector<std::string> ReportedAdded(const std::string& out) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    const std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.rfind("added ", 0) != 0) continue;
    const std::size_t end = line.find("  ", 6);
    names.push_back(line.substr(6, end == std::string::npos ? std::string::npos : end - 6));
  }
  return names;
}

// ---------------------------------------------------------------------------
// The cases.

struct SecondRun {
  std::vector<std::string> args;
  bool completes = false;  // the run must leave the whole result
};

struct SweepCase {
  std::string name;
  std::function<void(const std::string& dir, const std::string& logs)> prepare;
  std::vector<std::string> args;
  int signal = SIGINT;
  int points = 20;                      // moments spread by bytes done
  int tail_points = 4;                  // moments after the bulk of the bytes (syncs, renames)
  int second_signal = 0;                // sent again during the clean-up of the first
  bool archive_grows = false;           // `a`: the archive may keep a prefix of the new entries
  bool outputs_all_or_nothing = false;  // volumes: all of them or none
  bool outputs_keep_time = false;       // extracted files: the entries' times too
  std::function<SecondRun(const Tree& after)> second;  // SIGKILL sweep only
};

std::ostream& operator<<(std::ostream& os, const SweepCase& c) { return os << c.name; }

const std::vector<std::string> kStandardEntries = {"small0.txt", "big.txt",   "notes.txt",
                                                   "small1.txt", "noise.bin", "small2.txt"};

// The archive of kStandardEntries, made once and written where needed.
void WriteStandardArchive(const std::string& dir, const std::string& logs) {
  static Bytes archive;
  if (archive.empty()) {
    const std::string scratch = logs + "/standard";
    RemoveTree(scratch);
    mkdir(scratch.c_str(), 0755);
    WriteSources(scratch, kStandardEntries);
    std::vector<std::string> args = {"a", "-q", kArchive};
    args.insert(args.end(), kStandardEntries.begin(), kStandardEntries.end());
    const ToolRun r = RunTool(args, scratch, logs);
    ASSERT_TRUE(r.Ok()) << r.Describe() << "\n" << r.err;
    Slurp(scratch + "/" + kArchive, archive);
    RemoveTree(scratch);
  }
  WriteFile(dir + "/" + kArchive, archive, kSourceTime);
}

std::string SplitSize() { return std::to_string(kBigSize / 10 + 1000); }

void PrepareAddNew(const std::string& dir, const std::string&) { WriteSources(dir, kStandardEntries); }

void PrepareAppend(const std::string& dir, const std::string& logs) {
  WriteSources(dir, kStandardEntries);
  const ToolRun r = RunTool({"a", "-q", kArchive, "small0.txt", "small1.txt"}, dir, logs);
  ASSERT_TRUE(r.Ok()) << r.Describe() << "\n" << r.err;
  SetMtime(dir + "/" + kArchive, kSourceTime);
}

void PrepareArchive(const std::string& dir, const std::string& logs) { WriteStandardArchive(dir, logs); }

void PrepareOldCopies(const std::string& dir, const std::string& logs) {
  WriteStandardArchive(dir, logs);
  mkdir((dir + "/out").c_str(), 0755);
  for (const std::string& n : kStandardEntries) {
    WriteFile(dir + "/out/" + n, ToBytes("an older copy of " + n + "\n"), kOldCopyTime);
  }
}

void PrepareChanged(const std::string& dir, const std::string& logs) {
  WriteStandardArchive(dir, logs);
  Bytes big = SourceData("big.txt");
  const std::string tail = CompressibleText(big.size() / 2, 6);
  std::copy(tail.begin(), tail.end(), big.begin() + static_cast<long>(big.size() - tail.size()));
  WriteFile(dir + "/big.txt", big, kChangedTime);
  WriteFile(dir + "/small1.txt", ToBytes(CompressibleText(1200, 7)), kChangedTime);
}

void PrepareBig(const std::string& dir, const std::string&) { WriteSources(dir, {"big.txt"}); }

void PrepareVolumes(const std::string& dir, const std::string& logs) {
  WriteSources(dir, {"big.txt"});
  const ToolRun r = RunTool({"split", "-q", "big.txt", SplitSize()}, dir, logs);
  ASSERT_TRUE(r.Ok()) << r.Describe() << "\n" << r.err;
  unlink((dir + "/big.txt").c_str());
}

std::vector<std::string> AddArgs(const std::vector<std::string>& options,
                                 const std::vector<std::string>& files) {
  std::vector<std::string> a = {"a", "-v"};
  a.insert(a.end(), options.begin(), options.end());
  a.push_back(kArchive);
  a.insert(a.end(), files.begin(), files.end());
  return a;
}

const std::vector<std::string> kAppended = {"big.txt", "notes.txt", "small2.txt", "noise.bin"};
const std::vector<std::string> kNewOrder = {"big.txt",   "notes.txt",  "small0.txt",
                                            "noise.bin", "small1.txt", "small2.txt"};

SweepCase AddNew() {
  SweepCase c;
  c.name = "AddNew";
  c.prepare = PrepareAddNew;
  c.args = AddArgs({"-j", "1"}, kNewOrder);
  c.archive_grows = true;
  return c;
}

SweepCase AddAppend() {
  SweepCase c;
  c.name = "AddAppend";
  c.prepare = PrepareAppend;
  c.args = AddArgs({"-j", "1"}, kAppended);
  c.archive_grows = true;
  return c;
}

SweepCase AddNewFourJobs() {
  SweepCase c = AddNew();
  c.name = "AddNewFourJobs";
  c.args = AddArgs({"-j", "4"}, kNewOrder);
  return c;
}

SweepCase Extract() {
  SweepCase c;
  c.name = "Extract";
  c.prepare = PrepareArchive;
  c.args = {"x", kArchive, "-o", "out"};
  c.outputs_keep_time = true;
  return c;
}

SweepCase ExtractOver() {
  SweepCase c;
  c.name = "ExtractOverOldCopies";
  c.prepare = PrepareOldCopies;
  c.args = {"x", "-f", kArchive, "-o", "out"};
  c.outputs_keep_time = true;
  return c;
}

SweepCase Delete() {
  SweepCase c;
  c.name = "Delete";
  c.prepare = PrepareArchive;
  c.args = {"d", kArchive, "notes.txt", "small1.txt"};
  return c;
}

SweepCase Update() {
  SweepCase c;
  c.name = "Update";
  c.prepare = PrepareChanged;
  c.args = {"u", "--all", kArchive, "big.txt", "small1.txt"};
  return c;
}

SweepCase Split() {
  SweepCase c;
  c.name = "Split";
  c.prepare = PrepareBig;
  c.args = {"split", "big.txt", SplitSize()};
  c.outputs_all_or_nothing = true;
  return c;
}

SweepCase Join() {
  SweepCase c;
  c.name = "Join";
  c.prepare = PrepareVolumes;
  c.args = {"join", "big.P00"};
  return c;
}

SweepCase WithSignal(SweepCase c, const std::string& name, int sig, int second = 0) {
  c.name = name;
  c.signal = sig;
  c.second_signal = second;
  c.points = 10;
  c.tail_points = 2;
  return c;
}

std::vector<SweepCase> InterruptCases() {
  return {AddNew(),
          AddAppend(),
          AddNewFourJobs(),
          Extract(),
          ExtractOver(),
          Delete(),
          Update(),
          Split(),
          Join(),
          WithSignal(AddAppend(), "AddAppendSigterm", SIGTERM),
          WithSignal(Update(), "UpdateSighup", SIGHUP),
          WithSignal(AddAppend(), "AddAppendSecondSigint", SIGINT, SIGINT),
          WithSignal(Update(), "UpdateSecondSigint", SIGINT, SIGINT),
          WithSignal(ExtractOver(), "ExtractOverSecondSigint", SIGINT, SIGINT)};
}

SecondRun ListIt(const Tree&) { return {{"l", kArchive}, false}; }
SecondRun Again(const std::vector<std::string>& args) { return {args, true}; }

SweepCase Killed(SweepCase c, std::function<SecondRun(const Tree&)> second) {
  c.signal = SIGKILL;
  c.points = 10;
  c.tail_points = 2;
  c.second = std::move(second);
  return c;
}

std::vector<SweepCase> KillCases() {
  const SweepCase add_new = AddNew();
  return {
      // A new archive that is not there yet is made again; one that is, listed.
      Killed(add_new, [args = add_new.args](
                          const Tree& after) { return after.count(kArchive) ? ListIt(after) : Again(args); }),
      Killed(AddAppend(), ListIt),
      Killed(Extract(),
             [](const Tree&) {
               return Again({"x", kArchive, "-o", "out"});
             }),
      Killed(Delete(), ListIt),
      Killed(Update(), ListIt),
      Killed(Split(),
             [](const Tree&) {
               return Again({"split", "-f", "big.txt", SplitSize()});
             }),
      Killed(Join(),
             [](const Tree&) {
               return Again({"join", "big.P00"});
             }),
  };
}

// ---------------------------------------------------------------------------
// Judging what a run left.

class Sweep : public TempDirTest, public ::testing::WithParamInterface<SweepCase> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    tmpl_ = Path("start");
    work_ = Path("work");
    logs_ = Path("logs");
    mkdir(tmpl_.c_str(), 0755);
    mkdir(logs_.c_str(), 0755);
  }

  // Prepares the case's files, runs it once to completion (the reference)
  // and once more (which must pass every check), and works out the points.
  void Begin() {
    const SweepCase& c = GetParam();
    c.prepare(tmpl_, logs_);
    if (HasFatalFailure()) return;
    before_ = Snapshot(tmpl_);
    const std::string ref = Path("reference");
    WriteTree(before_, ref);
    reference_run_ = RunTool(c.args, ref, logs_);
    ASSERT_TRUE(reference_run_.ready) << c.name << ": the tool gave no ready sign (KESTRUN_READY_FD)";
    ASSERT_TRUE(reference_run_.Ok()) << c.name << ": the uninterrupted run: " << reference_run_.Describe()
                                     << "\n"
                                     << reference_run_.err;
    reference_ = Snapshot(ref);
    if (before_.count(kArchive)) before_list_ = ListArchive(tmpl_, kArchive, logs_);
    if (reference_.count(kArchive)) {
      reference_list_ = ListArchive(ref, kArchive, logs_);
      ASSERT_TRUE(reference_list_.ok && reference_list_.trailing == 0)
          << c.name << ": the reference archive does not list";
    }
    CheckReference(ref);
    if (HasFatalFailure()) return;

    // The harness itself: an uninterrupted run passes every check.
    RemoveTree(work_);
    WriteTree(before_, work_);
    const ToolRun again = RunTool(c.args, work_, logs_);
    const std::vector<std::string> problems = Judge(Snapshot(work_), true, true);
    ASSERT_TRUE(again.Ok() && problems.empty())
        << c.name << ": a second uninterrupted run " << again.Describe() << ": " << Join(problems);
    // A run slowed by something else (a stalled sync) would misplace the
    // moments: they follow the quicker of the two.
    if (again.ready && again.io_readable == reference_run_.io_readable &&
        again.seconds < reference_run_.seconds) {
      reference_run_ = again;
    }

    // The moments, once per case: point k once k/(N+1) of the bytes are
    // done. One read or write may move the bytes of several points at once
    // (a whole file read into memory); those points go, in proportion, over
    // the quiet stretch that follows it in the reference run, as "this many
    // bytes, then this long". The bytes count from the ready sign.
    const std::uint64_t total = reference_run_.io_total;
    const auto& curve = reference_run_.curve;
    for (int k = 1; k <= c.points; ++k) {
      Trigger t;
      const std::uint64_t want = total * static_cast<std::uint64_t>(k) / static_cast<std::uint64_t>(c.points + 1);
      t.at_io = want;
      t.fallback = reference_run_.seconds * k / (c.points + 1);
      std::size_t i = 0;
      while (i < curve.size() && curve[i].second < want) ++i;
      if (i < curve.size()) {
        const std::uint64_t from = i > 0 ? curve[i - 1].second : 0;
        const double quiet_until = i + 1 < curve.size() ? curve[i + 1].first : reference_run_.seconds;
        const double share = static_cast<double>(want - from) / static_cast<double>(curve[i].second - from);
        t.at_io = curve[i].second;
        t.delay = (quiet_until - curve[i].first) * share;
        t.fallback = curve[i].first + t.delay;
      }
      triggers_.push_back(t);
    }
    // After its bulk a run may still sync and rename (and print a line or
    // two); when that quiet end takes a tenth of the run or more, a few
    // moments go there too.
    const std::uint64_t bulk = total / 100 * 99;
    std::size_t i = 0;
    while (i < curve.size() && curve[i].second < bulk) ++i;
    const double quiet_from = i < curve.size() ? curve[i].first : reference_run_.seconds;
    const double tail = reference_run_.seconds - quiet_from;
    const bool has_tail =
        reference_run_.io_readable && i < curve.size() && tail >= 0.1 * reference_run_.seconds;
    for (int k = 1; k <= c.tail_points && has_tail; ++k) {
      Trigger t;
      t.at_io = curve[i].second;
      t.delay = tail * k / (c.tail_points + 1);
      t.fallback = quiet_from + t.delay;
      triggers_.push_back(t);
    }
    for (std::size_t i = 0; i < triggers_.size(); ++i) {
      triggers_[i].signal = c.signal;
      if (c.second_signal != 0) {
        static const double kDelays[] = {0, 20e-6, 100e-6, 500e-6, 2e-3};
        triggers_[i].second_signal = c.second_signal;
        triggers_[i].second_delay = kDelays[i % 5];
      }
    }
  }

  // What each reference must be, independently of the tool's own word.
  void CheckReference(const std::string& ref) {
    const SweepCase& c = GetParam();
    const std::string& cmd = c.args[0];
    if (cmd == "x") {
      for (const std::string& n : kStandardEntries) {
        ASSERT_EQ(reference_.count("out/" + n), 1u) << n;
        EXPECT_TRUE(reference_.at("out/" + n).data == SourceData(n)) << n << " is not extracted as it was";
      }
    } else if (cmd == "join") {
      ASSERT_EQ(reference_.count("big.txt"), 1u);
      EXPECT_TRUE(reference_.at("big.txt").data == SourceData("big.txt")) << "the join is not the original";
    } else if (cmd == "split") {
      // The volumes join back: checked in a scratch copy.
      const std::string scratch = Path("scratch");
      WriteTree(reference_, scratch);
      unlink((scratch + "/big.txt").c_str());
      const ToolRun j = RunTool({"join", "big.P00"}, scratch, logs_);
      ASSERT_TRUE(j.Ok()) << j.Describe() << " " << j.err;
      Bytes joined;
      EXPECT_TRUE(Slurp(scratch + "/big.txt", joined) && joined == SourceData("big.txt"));
      RemoveTree(scratch);
      std::size_t volumes = 0;
      for (const auto& [path, node] : reference_) volumes += path.rfind("big.P", 0) == 0 ? 1 : 0;
      EXPECT_GE(volumes, 10u);
    } else if (cmd == "a" || cmd == "d" || cmd == "u") {
      const ToolRun t = RunTool({"t", kArchive}, ref, logs_);
      EXPECT_TRUE(t.Ok()) << t.Describe() << " " << t.err;
      std::vector<std::string> expected;
      if (cmd == "a") {
        for (const Entry& e : before_list_.entries) expected.push_back(e.name);
        const auto at = std::find(c.args.begin(), c.args.end(), kArchive);
        expected.insert(expected.end(), at + 1, c.args.end());
      } else if (cmd == "d") {
        expected = {"small0.txt", "big.txt", "noise.bin", "small2.txt"};
      } else {
        expected = {"small0.txt", "notes.txt", "noise.bin", "small2.txt", "big.txt", "small1.txt"};
      }
      std::vector<std::string> got;
      for (const Entry& e : reference_list_.entries) got.push_back(e.name);
      EXPECT_EQ(got, expected) << "the reference archive";
    }
  }

  static std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& p : v) s += "\n    " + p;
    return s;
  }

  // The archive of an `a` case: as before, or sound with the old entries and
  // the first few new ones of the reference, exactly those reported when
  // `reported` is given.
  void JudgeGrowingArchive(const Tree& after, const std::vector<std::string>* reported,
                           std::vector<std::string>& problems) {
    const auto now = after.find(kArchive);
    const auto was = before_.find(kArchive);
    if (now == after.end()) {
      if (was != before_.end()) problems.push_back("the archive is gone");
      return;
    }
    std::vector<Entry> entries;
    if (was != before_.end() && now->second == was->second) {
      entries = before_list_.entries;
    } else if (now->second == reference_.at(kArchive)) {
      entries = reference_list_.entries;
    } else {
      const ToolRun t = RunTool({"t", kArchive}, work_, logs_);
      const Listing l = ListArchive(work_, kArchive, logs_);
      // A kill may leave what it had appended after the counted entries:
      // `t` warns of that tail (status 1), and the counted chain is whole.
      const bool killed_tail = reported == nullptr && l.ok && l.trailing > 0 && t.ExitedWith(1);
      if (reported != nullptr && l.trailing > 0) {
        problems.push_back("a clean stop left " + std::to_string(l.trailing) + " bytes after the last entry");
      }
      if (!(t.Ok() || killed_tail) || !l.ok) {
        problems.push_back("the archive is not sound: `t` " + t.Describe() + " " + t.err.substr(0, 200) +
                           (l.ok ? "" : "; the listing says its chain is broken"));
        return;
      }
      entries = l.entries;
      const std::vector<Entry>& old = before_list_.entries;
      const std::vector<Entry>& full = reference_list_.entries;
      bool prefix = entries.size() >= old.size() && entries.size() <= full.size() &&
                    std::equal(entries.begin(), entries.end(), full.begin());
      if (!prefix) {
        problems.push_back("the archive holds " + Names(entries) +
                           ", not the old entries and the first new ones of " + Names(full) +
                           " (or an entry differs from the uninterrupted run's)");
      }
      // A clean stop either finishes the archive or leaves it short; only a
      // kill may leave every entry in an archive not quite finished.
      if (reported != nullptr && entries.size() == full.size()) {
        problems.push_back("the archive has every entry but is not the uninterrupted run's");
      }
    }
    if (reported != nullptr) {
      std::vector<std::string> added;
      for (std::size_t i = before_list_.entries.size(); i < entries.size(); ++i)
        added.push_back(entries[i].name);
      if (added != *reported) {
        std::string r;
        for (const std::string& n : *reported) r += (r.empty() ? "" : " ") + n;
        std::vector<Entry> new_entries(
            entries.begin() + static_cast<long>(std::min(entries.size(), before_list_.entries.size())),
            entries.end());
        problems.push_back("the archive gained " + Names(new_entries) + " but -v reported adding " +
                           (r.empty() ? "(none)" : r));
      }
    }
  }

  // Every file is as before or as the reference has it; `complete`: the
  // whole reference. `files`: look at more than the archive.
  std::vector<std::string> Judge(const Tree& after, bool complete, bool files,
                                 const std::vector<std::string>* reported = nullptr) {
    const SweepCase& c = GetParam();
    std::vector<std::string> problems;
    if (c.archive_grows) JudgeGrowingArchive(after, reported, problems);
    if (!files && !c.archive_grows && reference_.count(kArchive)) {
      const auto now = after.find(kArchive);
      if (now == after.end()) {
        problems.push_back("the archive is gone");
      } else if (!(now->second == before_.at(kArchive)) && !(now->second == reference_.at(kArchive))) {
        const ToolRun t = RunTool({"t", kArchive}, work_, logs_);
        problems.push_back(std::string("the archive is neither as before nor the finished result") +
                           (t.Ok() ? " (though `t` passes)" : "; `t` " + t.Describe()));
      }
    }
    if (!files) return problems;
    std::size_t new_outputs = 0, new_present = 0;
    for (const auto& [path, node] : after) {
      if (c.archive_grows && path == kArchive) continue;
      if (BaseName(path).rfind(kTemporaryPrefix, 0) == 0) {
        problems.push_back("a temporary is left: " + path + " (" + std::to_string(node.data.size()) +
                           " bytes)");
        continue;
      }
      const auto was = before_.find(path);
      const auto ref = reference_.find(path);
      if (was != before_.end() && node == was->second) continue;
      if (ref != reference_.end() && node == ref->second &&
          (!c.outputs_keep_time || node.kind != 'f' || node.mtime == ref->second.mtime)) {
        continue;
      }
      if (ref == reference_.end() && was == before_.end()) {
        problems.push_back("an unexpected " + std::string(node.kind == 'd' ? "directory" : "file") + ": " +
                           path + " (" + std::to_string(node.data.size()) + " bytes)");
      } else {
        const std::size_t want = ref != reference_.end() ? ref->second.data.size() : was->second.data.size();
        problems.push_back(
            path + " is neither as before nor complete: " + std::to_string(node.data.size()) +
            " bytes (complete: " + std::to_string(want) + ")" +
            (ref != reference_.end() && node == ref->second ? ", its time is not the entry's" : ""));
      }
    }
    for (const auto& [path, node] : before_) {
      if (!after.count(path)) problems.push_back(path + " was there before and is gone");
    }
    for (const auto& [path, node] : reference_) {
      if (before_.count(path) || node.kind != 'f') continue;
      ++new_outputs;
      const auto now = after.find(path);
      if (now != after.end() && now->second == node) ++new_present;
      if (complete && now == after.end()) problems.push_back(path + " is missing after a finished run");
    }
    if (complete) {
      for (const auto& [path, node] : reference_) {
        const auto now = after.find(path);
        if (before_.count(path) && now != after.end() && !(now->second == node) &&
            !(c.archive_grows && path == kArchive)) {
          problems.push_back(path + " is not as the finished run leaves it");
        }
      }
      if (c.archive_grows && !(after.count(kArchive) && after.at(kArchive) == reference_.at(kArchive))) {
        problems.push_back("the archive is not the finished run's");
      }
    }
    if (c.outputs_all_or_nothing && new_present != 0 && new_present != new_outputs) {
      problems.push_back("only " + std::to_string(new_present) + " of the " + std::to_string(new_outputs) +
                         " new outputs are there, complete");
    }
    return problems;
  }

  // One point of the sweep on a fresh copy of the files. On a loaded machine
  // a signal meant for a run of a few milliseconds can arrive after it has
  // ended; such a point is tried again, each time aimed earlier in the run
  // (half the bytes, half the delay), and at last at the ready sign, while
  // the tool waits for the answer: that signal lands whatever the load, so
  // every point tests an interrupted run.
  ToolRun RunPoint(const SweepCase& c, std::size_t i) {
    constexpr int kTries = 4;
    Trigger t = triggers_[i];
    for (int attempt = 1;; ++attempt) {
      RemoveTree(work_);
      WriteTree(before_, work_);
      ToolRun r = RunTool(c.args, work_, logs_, t);
      if (!r.Ok() || attempt == kTries) return r;
      t.at_io /= 2;
      t.delay /= 2;
      t.fallback /= 2;
      t.at_start = attempt + 1 == kTries;
    }
  }

  std::string PointName(std::size_t i, const ToolRun& r) const {
    const Trigger& t = triggers_[i];
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "point %zu/%zu (%s at %" PRIu64 " of %" PRIu64
                  " bytes + %.2f ms, sent at %.0f%% of the run's time)",
                  i + 1, triggers_.size(), strsignal(t.signal), r.io_at_send, reference_run_.io_total,
                  t.delay * 1e3, 100.0 * r.sent_seconds / std::max(reference_run_.seconds, 1e-9));
    return buf;
  }

  // at_start: the points that landed only at the ready sign (a loaded machine).
  void Report(const std::string& what, std::size_t landed, std::size_t at_start,
              const std::vector<double>& sent_at, const std::vector<std::string>& failures,
              std::size_t failing_points, double seconds) {
    const SweepCase& c = GetParam();
    const double lo = sent_at.empty() ? 0 : *std::min_element(sent_at.begin(), sent_at.end());
    const double hi = sent_at.empty() ? 0 : *std::max_element(sent_at.begin(), sent_at.end());
    std::printf(
        "[ sweep    ] %-24s %-8s %2zu points, %2zu landed (%zu at the ready sign), sent at %3.0f%%..%3.0f%% "
        "of a %.3f s run (last byte at %.0f%%)%s, %zu failing, %.1f s\n",
        c.name.c_str(), what.c_str(), triggers_.size(), landed, at_start, 100 * lo, 100 * hi,
        reference_run_.seconds,
        100 * reference_run_.io_done_seconds / std::max(reference_run_.seconds, 1e-9),
        reference_run_.io_readable ? "" : " [by time]", failing_points, seconds);
    std::fflush(stdout);
    std::string text;
    for (std::size_t i = 0; i < failures.size() && i < 6; ++i) text += "\n  " + failures[i];
    if (failures.size() > 6) text += "\n  ... and " + std::to_string(failures.size() - 6) + " more points";
    EXPECT_EQ(failing_points, 0u) << c.name << ":" << text;
    // Every point ends interrupted: its last try signals at the ready sign.
    EXPECT_EQ(landed, triggers_.size()) << c.name << ": only " << landed << " of " << triggers_.size()
                                        << " signals landed before the run ended";
  }

  std::string tmpl_, work_, logs_;
  Tree before_, reference_;
  Listing before_list_, reference_list_;
  ToolRun reference_run_;
  std::vector<Trigger> triggers_;
};

using InterruptSweep = Sweep;
using KillSweep = Sweep;

TEST_P(InterruptSweep, LeavesTheFilesAsBeforeOrComplete) {
  const SweepCase& c = GetParam();
  const Clock::time_point start = Clock::now();
  Begin();
  if (HasFatalFailure()) return;
  const int expected = 128 + c.signal;
  std::size_t landed = 0, at_start = 0, failing = 0;
  std::vector<double> sent_at;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < triggers_.size(); ++i) {
    const ToolRun r = RunPoint(c, i);
    if (r.sent) sent_at.push_back(r.sent_seconds / std::max(reference_run_.seconds, 1e-9));
    if (r.sent_at_start) ++at_start;
    std::vector<std::string> problems;
    if (r.timed_out) problems.push_back("the run hung");
    const bool finished = r.Ok();
    if (!finished) {
      ++landed;
      if (!r.ExitedWith(expected)) {
        problems.push_back(r.Describe() + ", not exit " + std::to_string(expected) +
                           (r.err.empty() ? "" : "; stderr: " + r.err.substr(0, 200)));
      }
    }
    const std::vector<std::string> reported = ReportedAdded(r.out);
    for (const std::string& p : Judge(Snapshot(work_), finished, true, c.archive_grows ? &reported : nullptr))
      problems.push_back(p);
    if (!problems.empty()) {
      ++failing;
      failures.push_back(PointName(i, r) + ": " + r.Describe() + Join(problems));
    }
  }
  Report(strsignal(c.signal), landed, at_start, sent_at, failures, failing, Seconds(Clock::now() - start));
}

TEST_P(KillSweep, NextRunLeavesNoTemporary) {
  const SweepCase& c = GetParam();
  const Clock::time_point start = Clock::now();
  Begin();
  if (HasFatalFailure()) return;
  std::size_t landed = 0, at_start = 0, failing = 0, stale = 0;
  std::set<std::string> left_names;
  std::vector<double> sent_at;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < triggers_.size(); ++i) {
    const ToolRun r = RunPoint(c, i);
    if (r.sent) sent_at.push_back(r.sent_seconds / std::max(reference_run_.seconds, 1e-9));
    if (r.sent_at_start) ++at_start;
    std::vector<std::string> problems;
    if (r.timed_out) problems.push_back("the run hung");
    if (!r.Ok()) {
      ++landed;
      if (r.exited || r.termsig != SIGKILL) problems.push_back("the killed run: " + r.Describe());
    }
    // Right after the kill: the archive is sound (the killed run may have
    // left temporaries, which the next run is to remove).
    const Tree after_kill = Snapshot(work_);
    for (const std::string& p : Judge(after_kill, false, false)) problems.push_back("after the kill: " + p);
    bool left = false;
    for (const auto& [path, node] : after_kill) {
      const auto was = before_.find(path);
      const auto ref = reference_.find(path);
      if (!(was != before_.end() && node == was->second) &&
          !(ref != reference_.end() && node == ref->second) && !(c.archive_grows && path == kArchive)) {
        left = true;
      }
    }
    if (left) {
      ++stale;
      for (const auto& [path, node] : after_kill) {
        if (!before_.count(path) && !reference_.count(path)) left_names.insert(path);
      }
    }
    const SecondRun next = c.second(after_kill);
    const ToolRun n = RunTool(next.args, work_, logs_);
    std::string next_line;
    for (const std::string& a : next.args) next_line += " " + a;
    if (!n.exited || n.code >= 3)
      problems.push_back("`kestrun" + next_line + "` afterwards: " + n.Describe() + " " +
                         n.err.substr(0, 200));
    for (const std::string& p : Judge(Snapshot(work_), next.completes, true))
      problems.push_back("after `kestrun" + next_line + "`: " + p);
    if (!problems.empty()) {
      ++failing;
      failures.push_back(PointName(i, r) + ": " + r.Describe() + Join(problems));
    }
  }
  Report("SIGKILL", landed, at_start, sent_at, failures, failing, Seconds(Clock::now() - start));
  std::string names;
  for (const std::string& n : left_names) names += (names.empty() ? ": " : ", ") + n;
  std::printf("[ sweep    ] %-24s %zu of the kills left a temporary or partial file for the next run%s\n",
              c.name.c_str(), stale, names.c_str());
}

std::string CaseName(const ::testing::TestParamInfo<SweepCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Commands, InterruptSweep, ::testing::ValuesIn(InterruptCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Commands, KillSweep, ::testing::ValuesIn(KillCases()), CaseName);

}  // namespace
}  // namespace kestrun::testing
