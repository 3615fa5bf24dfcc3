// Signals that end a run early: SIGINT (Ctrl-C), SIGTERM, SIGHUP (a closed
// terminal) and SIGPIPE (a reader of the output that went away).
//
// The handler does one thing: it records the signal and sets the cancel flag
// that every library call of the run was given. The library then stops at
// its next block and unwinds through its ordinary failure paths, which
// remove what the call made (temporaries, partial outputs) and keep what it
// completed; the command reports that and the tool exits with 128 + the
// signal's number. A second signal during that clean-up changes nothing, so
// it cannot cut the clean-up short.
#pragma once

#include <atomic>

namespace kestrun::cli {

// Installs the handlers once (a signal the shell ignores stays ignored), and
// ignores SIGXFSZ, so that a write past the file-size limit fails with EFBIG
// like any other failed write instead of killing the process.
// For tests that signal the tool: when KESTRUN_READY_FD names a connected
// socket (above the standard streams), one byte is sent on it once the
// handlers are in place, one byte (or its end) awaited, and it is closed;
// unset, nothing happens.
void CatchInterrupts();

// The flag the handler sets, for Context::cancel and the volume calls.
const std::atomic<bool>* CancelFlag();

// The first signal caught, or 0.
int CaughtSignal();

// 128 + CaughtSignal() once a signal was caught, else status.
int InterruptedStatus(int status);

}  // namespace kestrun::cli
