// The command line: `kestrun [OPTION...] COMMAND [OPTION...] ARG...`.
//
// Options may stand before or after the command and between the arguments,
// as with GNU tools; `--` ends them, so a file named "-x" can still be given.
// Short options combine (-qv) and take their value attached or separate
// (-j4, -j 4, -oDIR, -o DIR); long ones take it after '=' or separate
// (--jobs=4, --jobs 4).
#pragma once

#include <string>
#include <vector>

#include "kestrun/archive.h"

namespace kestrun::cli {

// Every option the tool knows; each command accepts some of them.
enum OptionBit : unsigned {
  kOptHelp = 1u << 0,
  kOptVersion = 1u << 1,
  kOptQuiet = 1u << 2,
  kOptVerbose = 1u << 3,
  kOptStore = 1u << 4,
  kOptNew = 1u << 5,
  kOptJobs = 1u << 6,
  kOptJson = 1u << 7,
  kOptOutput = 1u << 8,
  kOptOverwrite = 1u << 9,
  kOptForce = 1u << 10,
  kOptDosWildcards = 1u << 11,
  kOptRecursive = 1u << 12,
  kOptDryRun = 1u << 13,
  kOptBare = 1u << 14,
  kOptFreshen = 1u << 15,
  kOptAll = 1u << 16,
  kOptSalvage = 1u << 17,
  kOptDiscardTail = 1u << 18,
  kOptAllowUnportable = 1u << 19,
  kOptNoLock = 1u << 20,
  kOptExclude = 1u << 21,
  kOptFilesFrom = 1u << 22,
  kOptNull = 1u << 23,
  kOptLiteral = 1u << 24,
  kOptStdinName = 1u << 25,
  kOptMtime = 1u << 26,
  kOptClampMtime = 1u << 27,
  kOptUtc = 1u << 28,
};

struct ParsedArgs {
  std::string command;              // the first operand ("" when none)
  std::vector<std::string> operands;  // the rest, in order
  unsigned seen = 0;                // OptionBit of every option given
  std::vector<std::string> spelled; // how each option was written, for messages
  std::vector<unsigned> spelled_bit;
  bool quiet = false;
  bool verbose = false;
  bool store = false;
  bool create_new = false;
  bool json = false;
  unsigned jobs = 0;                // 0: the command's default
  std::string out_dir;
  Overwrite overwrite = Overwrite::Never;
  bool overwrite_chosen = false;    // -f or --overwrite given
  bool dos_wildcards = false;       // patterns by the archive's 8.3 rule
  bool recursive = false;           // -r: the files under directory arguments
  bool dry_run = false;             // -n: say what would happen, change nothing
  bool bare = false;                // l -b: names only
  bool freshen = false;             // u --freshen: replace entries only, add none
  bool all = false;                 // u --all: replace whatever the times
  bool salvage = false;             // l/t/x/p --salvage: every entry that verifies
  bool discard_tail = false;        // a/u/d --discard-tail: drop uncounted entries
  bool allow_unportable_names = false;  // a/u: store names Windows cannot create
  bool no_lock = false;             // a/u/d/recover --no-lock: write unlocked where no lock can be had
  std::vector<std::string> excludes;    // -x/--exclude PATTERN, in the order given
  std::vector<std::string> files_from;  // -T/--files-from FILE ("-": standard input)
  bool null_names = false;          // -0/--null: names NUL-separated (l output, -T input)
  bool literal = false;             // --literal: patterns are exact names
  std::string stdin_name;           // a --stdin-name=NAME: the entry made of standard input
  std::string mtime;                // --mtime=DATE|@EPOCH, as written (parsed by the command)
  bool clamp_mtime = false;         // --clamp-mtime: only lower later stamps to --mtime
  bool utc = false;                 // --utc: DOS stamps in UTC instead of local time
};

// Parses argv. Returns true, or false with *error saying what is wrong
// (an unknown option, a missing or bad value).
bool ParseArgs(int argc, const char* const* argv, ParsedArgs* out, std::string* error);

// Parses the value of --overwrite.
bool ParseOverwrite(const std::string& text, Overwrite* policy);

}  // namespace kestrun::cli
