#include "cli/exit_codes.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "cli/format.h"
#include "cli/interrupt.h"

namespace kestrun::cli {

namespace {

void (*g_before_message)() = nullptr;  // the CLI's own state, not the library's

// Severity is ranked here rather than read from the status numbers; an unknown status ranks as an
// error.
int Rank(int status) {
  switch (status) {
    case kExitOk: return 0;
    case kExitWarning: return 1;
    case kExitError: return 2;
    case kExitUsage: return 3;
    case kExitNoMemory: return 4;
    default: return 2;
  }
}

}  // namespace

// On a tie the first argument wins.
int WorseStatus(int a, int b) { return Rank(a) >= Rank(b) ? a : b; }

int StatusFor(Failure failure) {
  switch (failure) {
    case Failure::None: return kExitOk;
    case Failure::NothingMatched:
    case Failure::Exists: return kExitWarning;
    case Failure::NoMemory: return kExitNoMemory;
    default: return kExitError;
  }
}

const char* ReasonText(const ErrorInfo& error) {
  // The system's own words, as other tools print them ("Permission denied",
  // "Not a directory", "No space left on device"), say more than the kind.
  if (error.system_error > 0) return std::strerror(error.system_error);
  if (error.system_error == kNotPlainFile) return "not a plain file";
  if (error.failure == Failure::None) return "failed";
  return FailureText(error.failure);
}

std::string DescribeFailure(const ErrorInfo& error, const std::string& subject) {
  std::string path(error.path, strnlen(error.path, sizeof error.path));
  std::string entry(error.entry, strnlen(error.entry, sizeof error.entry));
  if (error.failure == Failure::UnsafeName) {
    return "entry name refused as unsafe: " + Printable(entry.empty() ? path : entry);
  }
  if (error.failure == Failure::InUse && (path.empty() || path == subject)) {
    return "archive is in use by another program (waited " + std::to_string(kWriterWaitMs / 1000) +
           " s for it)";
  }
  // No lock where one is needed: the user decides whether to go on without.
  if (error.failure == Failure::NoLock) {
    std::string out = "cannot lock " + Printable(path.empty() ? subject : path) + " on this file system";
    if (error.system_error > 0) out += std::string(" (no lock file either: ") + std::strerror(error.system_error) + ")";
    return out + "; --no-lock writes without one if no other program writes it";
  }
  if (error.failure == Failure::LockedElsewhere) {
    std::string out = "locked by a run on another machine";
    LockHolder holder;
    if (ReadArchiveLock(path.empty() ? subject.c_str() : path.c_str(), &holder)) {
      out = "locked by a run on host " + Printable(holder.host) + " (pid " + std::to_string(holder.pid) +
            "), whose lock file is " + std::to_string(holder.age_seconds) + " s old";
    }
    return out + "; remove the lock file beside it if that run is gone";
  }
  // What a killed run left after the chain is kept until the user says
  // which way it goes.
  if (error.failure == Failure::TailEntries) {
    return "complete entries lie after the last counted one (an interrupted run?): "
           "'kestrun recover' keeps them, --discard-tail drops them";
  }
  // Where the run was when the signal came says nothing the user needs.
  if (error.failure == Failure::Cancelled) return FailureText(error.failure);
  std::string out;
  if (!path.empty() && path != subject) out += Printable(path) + ": ";
  if (error.failure == Failure::Damaged) {
    out += entry.empty() ? "damaged archive" : "damaged entry " + Printable(entry);
  } else {
    out += ReasonText(error);
    bool path_names_entry = !path.empty() && BaseName(path) == entry;
    if (!entry.empty() && error.failure != Failure::NotFound && !path_names_entry) {
      out += " (entry " + Printable(entry) + ")";
    }
  }
  return out;
}

void SetMessageHook(void (*before_message)()) { g_before_message = before_message; }

void Complain(const std::string& subject, const std::string& what) {
  if (g_before_message) g_before_message();
  // The reader of the output went away: nobody asked for more, and nothing
  // is wrong with the archive; the exit status tells a script what happened.
  if (CaughtSignal() == SIGPIPE) return;
  std::fflush(stdout);
  if (subject.empty()) {
    std::fprintf(stderr, "kestrun: %s\n", what.c_str());
  } else {
    std::fprintf(stderr, "kestrun: %s: %s\n", Printable(subject).c_str(), what.c_str());
  }
}

}  // namespace kestrun::cli
