#include "cli/interrupt.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace kestrun::cli {

namespace {

// The tool's own process-wide state (the library keeps none). Lock-free
// atomics, so the handler may set them and every thread may read them.
std::atomic<bool> g_cancel{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

extern "C" void OnSignal(int signal_number) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signal_number);
  g_cancel.store(true);
}

// A test seam: a harness that signals the tool at chosen moments must not
// signal it before the handlers are in place (the default action would end
// the run with the signal instead of a clean stop, and a slow start-up, as
// under the sanitizers, makes that likely). It names one end of a socket
// pair in KESTRUN_READY_FD; once its handlers are installed the tool sends
// one byte there, waits for one byte back (or the harness's end closing),
// and closes it. Waiting lets the harness signal a run that has certainly
// not ended yet. A signal during the wait is caught as any other and ends
// the run at its first step. Unset, or naming the standard streams or
// something that is not a number, it does nothing.
void TellReady() {
  const char* named = std::getenv("KESTRUN_READY_FD");
  if (named == nullptr || *named == '\0') return;
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(named, &end, 10);
  if (errno != 0 || *end != '\0' || number <= STDERR_FILENO || number > 1 << 20) return;
  const int fd = static_cast<int>(number);
  char sign = 'R';
  ssize_t n;
  while ((n = ::send(fd, &sign, 1, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  while (n == 1 && ::recv(fd, &sign, 1, 0) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace

void CatchInterrupts() {
  static bool installed = false;  // one process, one installation
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a read or write that blocks (a pipe, a slow device)
    // returns to the library, which sees the flag.
    ::sigaction(sig, &sa, nullptr);
  }
  // A write past the file-size limit (ulimit -f) would otherwise end the
  // process at once, leaving a temporary, or an append's partial entry,
  // behind and saying nothing. Ignored, the write fails with EFBIG and the
  // run takes its ordinary failure path: what it made is removed, an append
  // is cut back to its last complete entry, and the reason is said.
  ::signal(SIGXFSZ, SIG_IGN);
  TellReady();
}

const std::atomic<bool>* CancelFlag() { return &g_cancel; }

int CaughtSignal() { return g_signal.load(); }

int InterruptedStatus(int status) {
  const int sig = CaughtSignal();
  return sig != 0 ? 128 + sig : status;
}

}  // namespace kestrun::cli
