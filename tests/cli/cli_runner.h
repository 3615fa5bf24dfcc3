// Runs the built `kestrun` as a real process: arguments, environment and
// working directory in; exit status, stdout and stderr out. Optionally under
// a pseudo-terminal, to see what a user at a terminal sees.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrun::testing {

struct CliResult {
  int status = -1;   // exit status, or 128 + signal
  std::string out;   // stdout (or, under a terminal, everything the terminal got)
  std::string err;   // stderr (empty under a terminal)
};

struct CliOptions {
  std::string cwd;                 // "" : the test's own
  std::vector<std::string> env;    // NAME=VALUE added to a clean environment
  bool terminal = false;           // stdin, stdout and stderr on one pseudo-terminal
  std::string stdout_file;         // when set, stdout goes to this file instead
  std::string interrupt_on;        // when set, SIGINT once the output shows this text (and
                                   // never before the tool's ready sign, KESTRUN_READY_FD)
  std::size_t address_space_kib = 0;  // when set, the child's address-space limit
  std::size_t file_size_kib = 0;      // when set, the child's file-size limit (ulimit -f)
  std::string stdin_file = {};        // when set, stdin comes from this file (else /dev/null)
  bool stdin_pipe = false;            // ... through a pipe another process fills from it,
                                      // so that the tool cannot seek in its input
};

// The path of the tool (KESTRUN_CLI, set by the build).
std::string CliPath();

CliResult RunCli(const std::vector<std::string>& args, const CliOptions& options = {});

// True when haystack holds needle.
inline bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// How many times haystack holds needle, not overlapping.
inline std::size_t Count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// s, n times over.
inline std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A test in a fresh directory of its own that runs the tool there.
class CliDirTest : public TempDirTest {
 protected:
  // Runs the tool as options say, in the test's directory unless they name another.
  CliResult Run(const std::vector<std::string>& args, CliOptions options = {}) {
    if (options.cwd.empty()) options.cwd = dir();
    return RunCli(args, options);
  }
};

}  // namespace kestrun::testing
