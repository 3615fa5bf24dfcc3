#include "cli/cli_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrun::testing {

namespace {

// The child's environment: only what the test gives, plus a fixed time zone
// (listings print local times) and PATH, and the descriptor for the tool's
// ready sign when there is one. A variable the test gives replaces the
// default of its name (TZ=Asia/Tokyo instead of TZ=UTC).
std::vector<std::string> ChildEnvironment(const CliOptions& options, int ready_fd) {
  std::vector<std::string> env;
  for (const char* fixed : {"TZ=UTC", "PATH=/usr/bin:/bin", "LC_ALL=C"}) {
    const std::string name = std::string(fixed).substr(0, std::string(fixed).find('=') + 1);
    bool given = false;
    for (const std::string& e : options.env) given = given || e.compare(0, name.size(), name) == 0;
    if (!given) env.push_back(fixed);
  }
  if (ready_fd >= 0) env.push_back("KESTRUN_READY_FD=" + std::to_string(ready_fd));
  for (const std::string& e : options.env) env.push_back(e);
  return env;
}

// What the child needs to start the tool, all made before the fork: a child
// forked while another thread of the test runs (a pipe's writer, say) must
// not allocate, since that thread may have held the allocator's lock at the
// moment of the fork, and the child would wait for it forever.
struct ChildExec {
  std::string path;
  std::vector<std::string> env;
  std::vector<char*> argv, envp;

  // ready_fd: the tool's end of the ready sign's socket, kept open across exec, or -1.
  ChildExec(const std::vector<std::string>& args, const CliOptions& options, int ready_fd)
      : path(CliPath()), env(ChildEnvironment(options, ready_fd)) {
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
};

// In the child: only system calls from here on.
[[noreturn]] void ExecChild(const ChildExec& exec, const CliOptions& options, int ready_fd) {
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  if (ready_fd >= 0 && fcntl(ready_fd, F_SETFD, 0) != 0) _exit(126);
  if (options.address_space_kib != 0) {
    const rlim_t bytes = static_cast<rlim_t>(options.address_space_kib) * 1024;
    const struct rlimit limit = {bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  }
  if (options.file_size_kib != 0) {
    const rlim_t bytes = static_cast<rlim_t>(options.file_size_kib) * 1024;
    const struct rlimit limit = {bytes, bytes};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  execve(exec.path.c_str(), exec.argv.data(), exec.envp.data());
  _exit(127);
}

// Folds both endings into one number as a shell does: exit code 3 gives 3, death by SIGKILL (9)
// gives 137.
int Collect(pid_t pid) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// The socket pair a run's ready sign comes through: made only when the run
// is to be interrupted, so that the signal never comes before the tool has
// its handlers (it sends a byte once they are in place and waits for one
// back; see cli/interrupt.h). `read` is the test's end, `write` the tool's.
struct ReadyPipe {
  int read = -1, write = -1;
  explicit ReadyPipe(bool wanted) {
    int p[2];
    if (wanted && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) == 0) {
      read = p[0];
      write = p[1];
    }
  }
  ~ReadyPipe() {
    CloseWrite();
    if (read >= 0) close(read);
  }
  ReadyPipe(const ReadyPipe&) = delete;
  ReadyPipe& operator=(const ReadyPipe&) = delete;
  void CloseWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
  int TakeRead() {
    const int fd = read;
    read = -1;
    return fd;
  }
};

// Reads the descriptors until each reports end of file (or, for a terminal, EIO).
// When `watch` is set, SIGINT goes to pid once any output holds it and the
// tool's ready sign came through ready_fd (answered at once; Drain closes it).
void Drain(std::vector<int> fds, std::vector<std::string*> outs, pid_t pid = 0,
           const std::string& watch = "", int ready_fd = -1) {
  bool sent = false, seen = false;
  const bool gated = ready_fd >= 0;
  std::string sign;
  if (gated) {
    fds.push_back(ready_fd);
    outs.push_back(&sign);
  }
  while (!fds.empty()) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    if (poll(p.data(), p.size(), 30000) <= 0) break;  // a hung child fails the test
    for (std::size_t i = p.size(); i-- > 0;) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i], buf, sizeof buf);
      if (n > 0) {
        if (outs[i] == &sign && sign.empty()) {
          const char go = 'G';
          send(fds[i], &go, 1, MSG_NOSIGNAL);
        }
        outs[i]->append(buf, static_cast<std::size_t>(n));
        if (!watch.empty() && outs[i] != &sign && outs[i]->find(watch) != std::string::npos) seen = true;
        if (seen && !sent && (!gated || !sign.empty())) {
          kill(pid, SIGINT);
          sent = true;
        }
      } else if (n == 0 || errno != EINTR) {
        close(fds[i]);
        fds.erase(fds.begin() + static_cast<long>(i));
        outs.erase(outs.begin() + static_cast<long>(i));
      }
    }
  }
  for (int fd : fds) close(fd);
}

}  // namespace

std::string CliPath() {
  const char* p = std::getenv("KESTRUN_CLI");
  if (p && *p) return p;
#ifdef KESTRUN_CLI_PATH
  return KESTRUN_CLI_PATH;
#else
  return "kestrun";
#endif
}

CliResult RunCli(const std::vector<std::string>& args, const CliOptions& options) {
  CliResult r;
  ReadyPipe ready(!options.interrupt_on.empty());
  if (options.terminal) {
    int master = -1;
    struct winsize ws = {24, 100, 0, 0};
    const ChildExec exec(args, options, ready.write);
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return r;
    if (pid == 0) ExecChild(exec, options, ready.write);
    ready.CloseWrite();
    Drain({master}, {&r.out}, pid, options.interrupt_on, ready.TakeRead());
    r.status = Collect(pid);
    return r;
  }
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return r;
  // A piped stdin is filled by a process of its own, which ends when the
  // file is copied or the tool stops reading.
  int in_pipe[2] = {-1, -1};
  pid_t feeder = -1;
  if (!options.stdin_file.empty() && options.stdin_pipe) {
    if (pipe(in_pipe) != 0) return r;
    feeder = fork();
    if (feeder < 0) return r;
    if (feeder == 0) {
      signal(SIGPIPE, SIG_IGN);
      close(in_pipe[0]);
      // Only the tool's ends of its outputs: their end of file must not wait for this one.
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], ready.read, ready.write}) {
        if (fd >= 0) close(fd);
      }
      const int from = open(options.stdin_file.c_str(), O_RDONLY);
      if (from < 0) _exit(125);
      char buf[65536];
      for (;;) {
        const ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0) _exit(n == 0 ? 0 : 125);
        for (ssize_t done = 0; done < n;) {
          const ssize_t put = write(in_pipe[1], buf + done, static_cast<std::size_t>(n - done));
          if (put <= 0) _exit(0);  // the tool closed its input
          done += put;
        }
      }
    }
    close(in_pipe[1]);
  }
  const ChildExec exec(args, options, ready.write);
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    int input = -1;
    if (in_pipe[0] >= 0) {
      input = in_pipe[0];
    } else if (!options.stdin_file.empty()) {
      input = open(options.stdin_file.c_str(), O_RDONLY);
      if (input < 0) _exit(125);
    } else {
      input = open("/dev/null", O_RDONLY);
    }
    dup2(input, 0);
    if (!options.stdout_file.empty()) {
      int fd = open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(125);
      dup2(fd, 1);
    } else {
      dup2(out_pipe[1], 1);
    }
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    ExecChild(exec, options, ready.write);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  ready.CloseWrite();
  Drain({out_pipe[0], err_pipe[0]}, {&r.out, &r.err}, pid, options.interrupt_on, ready.TakeRead());
  r.status = Collect(pid);
  if (feeder > 0) Collect(feeder);
  return r;
}

}  // namespace kestrun::testing
