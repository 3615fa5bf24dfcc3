#include "cli/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <initializer_list>

namespace kestrun::cli {

namespace {

// The tool's own process-wide state (the library keeps none): read by the
// handler, so plain flags and an atomic pointer.
volatile sig_atomic_t g_line_drawn = 0;
std::atomic<const char*> g_remove_path{nullptr};

extern "C" void OnInterrupt(int signal_number) {
  if (g_line_drawn) {
    ssize_t ignored = ::write(STDERR_FILENO, "\r\x1b[K", 4);
    (void)ignored;
  }
  if (const char* path = g_remove_path.load()) ::unlink(path);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

void CatchInterrupts() {
  static bool installed = false;  // one process, one installation
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

void SetLineDrawn(bool drawn) { g_line_drawn = drawn ? 1 : 0; }

void RemoveOnInterrupt(const char* path) { g_remove_path.store(path); }

}  // namespace kestrun::cli
