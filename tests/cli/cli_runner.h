// Runs the built `kestrun` as a real process: arguments, environment and
// working directory in; exit status, stdout and stderr out. Optionally under
// a pseudo-terminal, to see what a user at a terminal sees.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

}  // namespace kestrun::testing
