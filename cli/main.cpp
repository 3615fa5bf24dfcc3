// kestrun: the command-line archiver.
//
//   kestrun COMMAND [OPTION...] ARCHIVE [ARG...]
//
// Each command lives in its own file (cmd_*.cpp); this file finds the
// command, checks its options and arguments, and prints help.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/select.h"
#include "kestrun_version.h"

namespace kestrun::cli {

namespace {

// One row of the command table. It drives the lookup, both kinds of help and the checks that Run
// makes before it calls run, so Run enters a command only with options and an operand count that
// its row permits.
struct Command {
  const char* name;
  // Null when the command has no short form; test for that before comparing or printing it.
  const char* alias;
  const char* synopsis;
  const char* summary;  // one line for the general help
  const char* help;
  unsigned options;     // OptionBit accepted besides -h, -q, -v
  // Operands include the archive itself: add has 2, the archive and at least one file to put in
  // it.
  std::size_t min_operands;
  std::size_t max_operands;  // 0: no limit
  int (*run)(const ParsedArgs&);
};

constexpr std::size_t kAny = 0;

// Choosing entries or files (cli/select.h): every command that takes them.
constexpr unsigned kSelectOptions = kOptExclude | kOptFilesFrom | kOptNull | kOptLiteral;

// The stamps of the entries a run adds (cli/stamps.h).
constexpr unsigned kStampOptions = kOptMtime | kOptClampMtime | kOptUtc;

constexpr Command kCommands[] = {
    {"add", "a", "a ARCHIVE FILE...",
     "add files, creating the archive",
     "Adds the files to ARCHIVE, creating it when it does not exist. An entry keeps\n"
     "the file's name without its directory, its DOS attributes (read-only, hidden,\n"
     "system, archive) and a 2-second local time (UTC with --utc); it keeps no\n"
     "directories, execute bits (-v notes each file that loses them), owners or\n"
     "links (a link is stored as the file it points to). So two different files of\n"
     "the same name (ignoring case) cannot be added together; a file named twice\n"
     "(./x and x, a link to it) is added once. Names that would be one file on\n"
     "Windows or macOS (which ignore the case of accented letters too, and macOS\n"
     "how an accent is encoded), or get one 8.3 alias, are added, and each pair is\n"
     "named in a warning. A file whose name the archive holds already\n"
     "replaces that entry; the run is then one rewrite, put in place when complete.\n"
     "What cannot be stored or extracted again (a directory without -r, a missing,\n"
     "unreadable or special file, a name like CON.txt or a:b.txt, a file the\n"
     "archive's 2 GiB, headers and names included, leave no room for) is skipped\n"
     "with a warning, the rest is added, and the status is 1. So is a name that\n"
     "Windows cannot create (one holding < > \" | ? *), so that every reader can\n"
     "extract the archive. Files are compressed on several threads; the archive is\n"
     "the same, byte for byte, whatever the number.\n"
     "An ARCHIVE of - writes a new archive to standard output (never a terminal),\n"
     "byte for byte what a new file would get; each entry is made whole before it\n"
     "goes out, in memory up to 64 MiB, beyond that in an unnamed temporary file\n"
     "in $TMPDIR. A FILE of - adds standard input as one entry, named by\n"
     "--stdin-name and stamped now (or by --mtime).\n"
     "\n"
     "  -s, --store      store the files without compression\n"
     "      --new        replace an existing ARCHIVE instead of adding to it\n"
     "  -r, --recursive  add the files under directory arguments\n"
     "  -n, --dry-run    say what would be added or replaced, change nothing\n"
     "  -j, --jobs N     compress on N threads (default: one per CPU this process\n"
     "                   may use, said below): files up to 1 MiB one per\n"
     "                   thread; a larger one is coded by one thread while\n"
     "                   others search its matches (1 at -j 2 and 3, from -j 4\n"
     "                   on up to 9); the archive is the same whatever N\n"
     "      --discard-tail  drop complete entries that an interrupted run left\n"
     "                   after the counted ones (without it the archive is left\n"
     "                   as it is: 'kestrun recover' keeps them)\n"
     "      --allow-unportable-names  also store names holding < > \" | ? *,\n"
     "                   which POSIX systems extract but Windows cannot create\n"
     "      --no-lock    where the file system cannot lock (NFS without its lock\n"
     "                   daemon), write with neither a lock nor a lock file\n"
     "                   beside ARCHIVE: only when no other program writes it\n"
     "      --stdin-name=NAME  the name of the entry FILE - makes of standard\n"
     "                   input (required with it; the rules of a file's name)\n"
     "      --mtime=DATE  give every entry this time: @SECONDS (since 1970,\n"
     "                   UTC), YYYY-MM-DD, 'YYYY-MM-DD HH:MM[:SS]' or\n"
     "                   YYYY-MM-DDTHH:MM:SS[Z], read as UTC, 1980 to 2107\n"
     "      --clamp-mtime  with --mtime, only lower later times to it\n"
     "      --utc        store times as UTC instead of local time (extract and\n"
     "                   list them with --utc too)\n"
     "SOURCE_DATE_EPOCH in the environment means --clamp-mtime --utc\n"
     "--mtime=@$SOURCE_DATE_EPOCH unless --mtime is given: the same files and\n"
     "options then give the same archive, byte for byte, on any machine, in any\n"
     "time zone, at any -j.\n",
     kOptStore | kOptNew | kOptJobs | kOptRecursive | kOptDryRun | kOptDiscardTail | kOptAllowUnportable |
         kOptNoLock | kSelectOptions | kOptJson | kStampOptions | kOptStdinName,
     2,
     kAny, RunAdd},
    {"list", "l", "l ARCHIVE [PATTERN...]",
     "list entries",
     "Lists the entries (all, or those matching a PATTERN): size, packed size,\n"
     "ratio (packed size as a share of the size), method, date and time of the\n"
     "last change, attributes (R read-only, H hidden, S system, A archive), CRC-16\n"
     "and name, then a totals line (with -q, the rows alone). Bytes after the\n"
     "last entry are reported, with the complete entries among them that the\n"
     "archive does not count (status 1), and so is a chain of entries that\n"
     "breaks, at its byte offset (status 2).\n"
     "\n"
     "  -b, --bare      one name per line, nothing else (for scripts)\n"
     "  -0, --null      each name as it is stored, ended by a NUL byte, nothing\n"
     "                  else: names with newlines too ('| kestrun x A -T - --null\n"
     "                  --literal' takes back exactly these)\n"
     "      --json      the same facts as one JSON document\n"
     "      --dos-wildcards  read PATTERNs by the archive's own 8.3 rule\n"
     "      --salvage   list every entry that verifies anywhere in the file,\n"
     "                  past a break and after the counted ones, and the\n"
     "                  ranges of bytes that hold none\n"
     "      --utc       read the entries' times as UTC and show them in local time\n",
     kOptJson | kOptBare | kOptDosWildcards | kOptSalvage | kSelectOptions | kOptUtc, 1, kAny, RunList},
    {"test", "t", "t ARCHIVE [PATTERN...]",
     "check entries, name damaged ones",
     "Expands every matching entry without writing it and checks its CRC. Each\n"
     "damaged entry is named; the exit status is then 2. A chain of entries that\n"
     "breaks is named with its byte offset and the complete entries after the\n"
     "break (status 2); bytes after the last entry, with the complete entries\n"
     "among them that the archive does not count, are a warning (status 1).\n"
     "\n"
     "  -j, --jobs N          expand on N threads (default: one per CPU this\n"
     "                        process may use, said below, up to 5)\n"
     "      --dos-wildcards  read PATTERNs by the archive's own 8.3 rule\n"
     "      --salvage        test every entry that verifies anywhere in the file\n",
     kOptDosWildcards | kOptJobs | kOptSalvage | kSelectOptions | kOptJson, 1, kAny, RunTest},
    {"extract", "x", "x ARCHIVE [PATTERN...] [-o DIR]",
     "extract, keeping existing files",
     "Extracts the matching entries with their time stamps and attributes. An\n"
     "existing file is kept, with a warning naming it and status 1, unless an\n"
     "--overwrite policy is chosen (a chosen policy warns of nothing); kestrun never\n"
     "asks, so scripts cannot hang. A file that already is the entry (its size and\n"
     "time, as an earlier x left it) is counted as already there, with no warning.\n"
     "Entry names that are not one plain file name (\"../x\", \"/x\", \"CON\") are\n"
     "refused.\n"
     "\n"
     "  -o, --output DIR            extract into DIR, created when missing\n"
     "                              (default: the current directory)\n"
     "      --overwrite=never       keep existing files\n"
     "      --overwrite=always      replace existing files\n"
     "      --overwrite=newer       replace files older than the entry\n"
     "  -f, --force                 the same as --overwrite=always\n"
     "  -n, --dry-run               say what would be extracted or kept, write nothing\n"
     "  -j, --jobs N                expand on N threads (default: one per CPU this\n"
     "                              process may use, said below, up to 5); the\n"
     "                              files are the same whatever N\n"
     "      --dos-wildcards         read PATTERNs by the archive's own 8.3 rule\n"
     "      --salvage               extract every entry that verifies anywhere in\n"
     "                              the file, past a break in the chain and after\n"
     "                              the counted ones\n"
     "      --utc                   read the entries' times as UTC (an archive\n"
     "                              made with --utc), for the files' times and\n"
     "                              --overwrite=newer\n",
     kOptOutput | kOptOverwrite | kOptForce | kOptDryRun | kOptDosWildcards | kOptJobs | kOptSalvage |
         kSelectOptions | kOptJson | kOptUtc,
     1, kAny, RunExtract},
    {"print", "p", "p ARCHIVE [PATTERN...]",
     "write contents to standard output",
     "Writes the contents of the matching entries to standard output, one after\n"
     "the other, checking each CRC. -v names the entries on standard error.\n"
     "\n"
     "      --dos-wildcards  read PATTERNs by the archive's own 8.3 rule\n"
     "      --salvage        print every entry that verifies anywhere in the file\n",
     kOptDosWildcards | kOptSalvage | kSelectOptions, 1, kAny, RunPrint},
    {"delete", "d", "d ARCHIVE PATTERN...",
     "delete entries",
     "Deletes the entries matching any PATTERN. The archive is rewritten only when\n"
     "something matched, and replaced only when the new copy is complete.\n"
     "\n"
     "  -n, --dry-run        name what would be deleted, change nothing\n"
     "      --dos-wildcards  read PATTERNs by the archive's own 8.3 rule\n"
     "      --discard-tail   drop complete entries that an interrupted run left\n"
     "                       after the counted ones (without it the archive is\n"
     "                       left as it is: 'kestrun recover' keeps them)\n"
     "      --no-lock        where the file system cannot lock, write with no\n"
     "                       lock file either (only with no other writer)\n",
     kOptDryRun | kOptDosWildcards | kOptDiscardTail | kOptNoLock | kSelectOptions | kOptJson, 2, kAny,
     RunDelete},
    {"update", "u", "u ARCHIVE FILE...",
     "refresh entries from files",
     "Brings ARCHIVE up to date with the files: a file replaces the entry of its\n"
     "name (ignoring case) only when it is newer (its time, in the archive's\n"
     "2-second local time, later than the entry's), and a file the archive lacks\n"
     "is added; replaced entries move to the end. A FILE may be a quoted pattern in\n"
     "its last part ('src/*.h'). A missing ARCHIVE is created as by add. Files that\n"
     "cannot go in are skipped as by add. -v names each file updated, added or\n"
     "skipped.\n"
     "\n"
     "      --freshen    only replace entries already there; add no file\n"
     "      --all        replace whatever the times (an edit within the same\n"
     "                   2 seconds, or an archive made in another time zone)\n"
     "  -r, --recursive  the files under directory arguments\n"
     "  -n, --dry-run    say what would be updated or added, change nothing\n"
     "  -j, --jobs N     compress on N threads (default: one per CPU this process\n"
     "                   may use, said below); the archive is the same whatever N\n"
     "      --dos-wildcards  read FILE patterns by the archive's own 8.3 rule\n"
     "      --discard-tail   drop complete entries that an interrupted run left\n"
     "                       after the counted ones (without it the archive is\n"
     "                       left as it is: 'kestrun recover' keeps them)\n"
     "      --allow-unportable-names  also store names holding < > \" | ? *, as\n"
     "                       by add\n"
     "      --no-lock        where the file system cannot lock, write with no\n"
     "                       lock file either (only with no other writer)\n"
     "      --mtime=DATE, --clamp-mtime, --utc, SOURCE_DATE_EPOCH  as by add; the\n"
     "                       newer-than comparison takes the files' times as\n"
     "                       they would be stored\n",
     kOptJobs | kOptFreshen | kOptAll | kOptRecursive | kOptDryRun | kOptDosWildcards | kOptDiscardTail |
         kOptAllowUnportable | kOptNoLock | kSelectOptions | kOptJson | kStampOptions,
     2, kAny, RunUpdate},
    {"recover", nullptr, "recover ARCHIVE [-o OUT]",
     "keep every entry that verifies",
     "Writes a sound archive of every entry of ARCHIVE that verifies (its data\n"
     "expands to its size and CRC), wherever it lies: before and after a break in\n"
     "the chain of entries, and after the counted ones, where an interrupted run\n"
     "leaves them. Prints each entry kept and each range of bytes lost with the\n"
     "reason (\"lost bytes 4,280-14,833: header damaged\"), then a summary. The new\n"
     "archive is built beside its destination and put in place only when\n"
     "complete; a sound ARCHIVE is left as it is. Status 0 when nothing was lost,\n"
     "1 when ranges were lost and the archive was written, 2 when nothing was\n"
     "written.\n"
     "\n"
     "  -o, --output OUT  write the archive to OUT, a new file, and leave ARCHIVE\n"
     "                    as it is (default: replace ARCHIVE)\n"
     "  -n, --dry-run     say what would be kept and lost, write nothing\n"
     "      --json        the same facts as one JSON document\n"
     "      --no-lock     where the file system cannot lock, write with no lock\n"
     "                    file either (only with no other writer)\n",
     kOptOutput | kOptDryRun | kOptJson | kOptNoLock, 1, 1, RunRecover},
    {"split", nullptr, "split FILE [SIZE]",
     "cut any file into volumes",
     "Cuts FILE (any file) into volumes of SIZE bytes each, header included, named\n"
     "after it: REPORT.DOC gives REPORT.P00, REPORT.P01, ... Prints their paths.\n"
     "FILE's name must have an extension. Existing volumes are kept unless -f.\n"
     "\n"
     "SIZE is a number of bytes, more than 1000, optionally with a suffix:\n"
     "  k = 1024, M = 1024 k = 1,048,576, G = 1024 M (KiB, MiB, GiB alike);\n"
     "  kB = 1000, MB = 1,000,000, GB = 10^9. Fractions are rounded down:\n"
     "  100k = 102,400;  10M = 10,485,760;  1.44M = 1,509,949;  1.44MB = 1,440,000.\n"
     "Without SIZE volumes are 1,439,232 bytes, which fit a formatted 1.44 MB\n"
     "floppy disk.\n"
     "\n"
     "  -f, --force     replace existing volumes\n",
     kOptForce, 1, 2, RunSplit},
    {"join", nullptr, "join VOLUME-OR-FILE",
     "join volumes into the file again",
     "Joins volumes back into the file they came from and prints its path. Name\n"
     "either the first volume (REPORT.P00: the file gets the name recorded in it)\n"
     "or the file to rebuild (REPORT.DOC: read from REPORT.P00, REPORT.P01, ...).\n"
     "An existing file is kept unless -f. A join that fails names the volume at\n"
     "fault: missing, short, too long, from another split or out of place.\n"
     "\n"
     "  -f, --force     replace an existing file\n",
     kOptForce, 1, 1, RunJoin},
};

constexpr unsigned kCommonOptions = kOptHelp | kOptQuiet | kOptVerbose;

void PrintGeneralHelp(std::FILE* f) {
  std::fprintf(f,
               "Usage: kestrun COMMAND [OPTION...] ARCHIVE [ARG...]\n"
               "\n"
               "Commands:\n");
  for (const Command& c : kCommands) {
    std::fprintf(f, "  kestrun %-32s %s\n", c.synopsis, c.summary);
  }
  std::fprintf(f,
               "\n"
               "Options for every command:\n"
               "  -q, --quiet     no progress line, no summary\n"
               "  -v, --verbose   one line per entry\n"
               "  -h, --help      help for the command\n"
               "      --version   the version\n"
               "  --              ends the options\n"
               "\n"
               "Patterns are shell globs matched against entry names, ignoring case: * any\n"
               "characters (dots too), ? one, [a-z] a class, \\ makes the next one literal.\n"
               "No pattern means every entry. Quote them from the shell; --dos-wildcards\n"
               "reads them by the archive's own 8.3 rule. 'kestrun COMMAND --help' says more.\n"
               "\n"
               "An ARCHIVE of - is standard input for l, t, x and p (a named pipe is read the\n"
               "same way): one pass, no seeking, so --salvage needs a file. 'kestrun a -\n"
               "FILE...' writes a new archive to standard output; a FILE of - with\n"
               "--stdin-name=NAME adds standard input as one entry.\n"
               "\n"
               "Exit status:\n"
               "  0      success\n"
               "  1      warning: some files skipped or kept, a pattern that matched\n"
               "         nothing, bytes after the last entry; the rest was done\n"
               "  2      error: not found, not an archive of this format, a damaged\n"
               "         entry or chain, a failed read or write, nothing to add or\n"
               "         update (every file named skipped), a join that failed\n"
               "  7      bad command line\n"
               "  8      out of memory\n"
               "  128+N  stopped by signal N (130 for Ctrl-C, 143 for SIGTERM); what\n"
               "         was finished stays, the file being written is removed\n");
}

void PrintCommandHelp(const Command& c) {
  std::printf("Usage: kestrun %s\n", c.synopsis);
  if (c.alias) std::printf("       (%s is short for %s)\n", c.alias, c.name);
  std::printf("\n%s", c.help);
  // Choosing what a run takes, and its results as data: alike for every
  // command that has them.
  if (c.options & kOptExclude) {
    const bool files = c.run == RunAdd || c.run == RunUpdate;
    std::printf("\nChoosing %s:\n", files ? "files" : "entries");
    if (files) {
      std::printf(
          "  -x, --exclude=PAT      leave out a file whose name or path PAT matches (a\n"
          "                         directory left out is not walked); repeatable\n"
          "  -T, --files-from=LIST  the files LIST names too, one a line (-: standard\n"
          "                         input); a LIST that cannot be read is an error\n");
    } else {
      std::printf(
          "  -x, --exclude=PAT      leave out the entries PAT matches; repeatable\n"
          "  -T, --files-from=LIST  the patterns LIST names too, one a line (-: standard\n"
          "                         input); a LIST that names nothing takes nothing\n");
    }
    std::printf(
        "  -0, --null             LIST's names each end with a NUL byte, not a line\n"
        "      --literal          every pattern, -x ones too, is an exact name:\n"
        "                         '[a].txt' takes only [a].txt, '*' only *\n");
  }
  if ((c.options & kOptJson) && c.run != RunList && c.run != RunRecover) {
    const char* outcomes = c.run == RunAdd      ? "added, replaced, skipped"
                           : c.run == RunUpdate ? "updated, added, skipped"
                           : c.run == RunTest   ? "tested, damaged, failed"
                           : c.run == RunDelete ? "deleted"
                                                : "extracted, kept, refused, damaged, failed";
    std::printf(
        "\n      --json  one JSON document on standard output: a record per entry\n"
        "              (name, name_hex when it is not UTF-8, path, outcome, the\n"
        "              reason where it is not plain success, sizes) and the totals.\n"
        "              Outcomes: %s.\n"
        "              The status and the summary on standard error stay as they are\n",
        outcomes);
  }
  std::printf("\n  -q, --quiet     no progress line, no summary\n");
  std::printf("  -v, --verbose   one line per entry\n");
  // The count -j defaults to here, which a container, a cpuset or taskset
  // makes smaller than the machine's processors.
  if (c.options & kOptJobs) {
    const unsigned cpus = UsableCpus();
    std::printf("\nThis process may use %u %s (its affinity mask and CPU quota).\n", cpus,
                cpus == 1 ? "CPU" : "CPUs");
  }
}

// Matches the name or the alias exactly, case included, and returns null when neither fits. The
// result points into the constant table, so it stays valid for the whole run and must not be
// freed.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands) {
    if (name == c.name || (c.alias && name == c.alias)) return &c;
  }
  return nullptr;
}

// Reports a bad command line and hands back the exit status, so that callers can return the call
// itself. With a command its usage line is shown as well; null, for an unknown or absent command,
// leaves only the hint at the general help.
int UsageError(const std::string& what, const Command* c) {
  Complain("", what);
  if (c) {
    std::fprintf(stderr, "Usage: kestrun %s\nTry 'kestrun %s --help'.\n", c->synopsis, c->name);
  } else {
    std::fprintf(stderr, "Try 'kestrun --help'.\n");
  }
  return kExitUsage;
}

int Run(int argc, char** argv) {
  SetMessageHook(ClearActiveProgress);
  CatchInterrupts();
  ParsedArgs args;
  std::string error;
  bool parsed = ParseArgs(argc, argv, &args, &error);
  const Command* command = args.command.empty() ? nullptr : FindCommand(args.command);
  if (!parsed) return UsageError(error, command);

  if (args.seen & kOptVersion) {
    std::printf("kestrun %s\n", kestrun_version());
    return FinishOutput(kExitOk);
  }
  if (args.command.empty()) {
    if (args.seen & kOptHelp) {
      PrintGeneralHelp(stdout);
      return FinishOutput(kExitOk);
    }
    PrintGeneralHelp(stderr);
    return kExitUsage;
  }
  if (!command) return UsageError("unknown command '" + Printable(args.command) + "'", nullptr);
  if (args.seen & kOptHelp) {
    PrintCommandHelp(*command);
    return FinishOutput(kExitOk);
  }
  unsigned allowed = kCommonOptions | command->options;
  for (std::size_t i = 0; i < args.spelled.size(); ++i) {
    if (!(args.spelled_bit[i] & allowed)) {
      return UsageError(
          "option '" + Printable(args.spelled[i]) + "' does not apply to " + command->name, command);
    }
  }
  if ((args.seen & kOptForce) && (args.seen & kOptOverwrite)) {
    return UsageError("give either -f or --overwrite, not both", command);
  }
  if ((args.seen & kOptNull) && args.files_from.empty() && command->run != RunList) {
    return UsageError("-0/--null says how -T lists are read; give it with -T", command);
  }
  if ((args.seen & kOptNull) && args.json && command->run == RunList) {
    return UsageError("give either -0 or --json, not both", command);
  }
  if (args.literal && args.dos_wildcards) {
    return UsageError("give either --literal or --dos-wildcards, not both", command);
  }
  const std::string clash = StdinClash(args, command->run == RunAdd || command->run == RunUpdate);
  if (!clash.empty()) return UsageError(clash, command);
  std::size_t n = args.operands.size();
  // Names from a -T list stand for the FILE or PATTERN operands.
  const std::size_t need = args.files_from.empty() ? command->min_operands : 1;
  if (n < need) {
    bool volumes = command->run == RunSplit || command->run == RunJoin;
    std::string what = n == 0 ? (volumes ? "missing file" : "missing archive")
                              : (command->run == RunDelete ? "missing pattern" : "missing files");
    return UsageError(what, command);
  }
  if (command->max_operands != kAny && n > command->max_operands) {
    return UsageError("too many arguments", command);
  }
  return command->run(args);
}

}  // namespace

}  // namespace kestrun::cli

int main(int argc, char** argv) {
  try {
    // A run a signal stopped has cleaned up and said what it completed; its
    // status says which signal it was, as a shell expects of a killed job.
    return kestrun::cli::InterruptedStatus(kestrun::cli::Run(argc, argv));
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fputs("kestrun: out of memory\n", stderr);
    return kestrun::cli::kExitNoMemory;
  }
}
