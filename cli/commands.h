// The commands of the tool, one file each, and what they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/tool.h"  // the deletions as the tool wants them, InitContext
#include "kestrun/archive.h"
#include "cli/args.h"

namespace kestrun::cli {

// Each command takes the parsed command line and returns the exit status.
int RunAdd(const ParsedArgs& args);
int RunList(const ParsedArgs& args);
int RunTest(const ParsedArgs& args);
int RunExtract(const ParsedArgs& args);
int RunPrint(const ParsedArgs& args);
int RunDelete(const ParsedArgs& args);
int RunUpdate(const ParsedArgs& args);
int RunSplit(const ParsedArgs& args);
int RunJoin(const ParsedArgs& args);
int RunRecover(const ParsedArgs& args);

// A fresh working record from the library, given the run's cancel flag;
// throws std::bad_alloc when there is no memory for it (main turns that into
// kExitNoMemory).
ContextPtr NewContext();

// Puts a record back to its starting state, keeping the run's cancel flag.
void ResetContext(Context& ctx);

// The last failure of ctx, with `otherwise` as its reason when the library
// recorded none.
ErrorInfo FailureOr(const Context& ctx, Failure otherwise);

// How the command line's patterns are read: shell globs, or with
// --dos-wildcards the archive's own 8.3 rule.
inline PatternRule RuleOf(const ParsedArgs& args) {
  return args.dos_wildcards ? PatternRule::Dos : PatternRule::Glob;
}

// Tells which of the command line's patterns matched some entry, so that each
// one that matched nothing can be named in a warning. Names and patterns are
// compared ignoring ASCII case, by the rule given.
class PatternTracker {
 public:
  PatternTracker(const std::vector<std::string>& patterns, PatternRule rule);
  // True when name matches any pattern (or there are none); marks the ones it matches.
  bool Match(const std::string& name);
  // Warns "no entry matches P" for each pattern that never matched; returns
  // how many did not.
  int WarnUnmatched(const std::string& archive) const;
  const char* const* data() const { return pointers_.empty() ? nullptr : pointers_.data(); }
  std::size_t size() const { return pointers_.size(); }
  PatternRule rule() const { return rule_; }

 private:
  std::vector<std::string> patterns_;
  std::vector<std::string> upper_;
  std::vector<const char*> pointers_;
  std::vector<bool> matched_;
  PatternRule rule_;
};

// Problems with an archive path given on the command line, found before the
// library is called: "is a directory", "not found" (when must_exist).
// Returns true when the path is usable; otherwise it has complained.
bool CheckArchivePath(const std::string& archive, bool must_exist);

// The files a run adds or refreshes, chosen from its FILE arguments.
struct InputSelection {
  std::vector<std::string> files;  // in order, each a plain readable file
  std::vector<std::uint64_t> sizes;  // each one's size as it was chosen (-v notes a change)
  std::uint64_t total_bytes = 0;   // their sizes together (for progress)
  std::size_t skipped = 0;         // arguments or files warned about and left out
  // Each of those, with the reason it was warned of (for --json).
  std::vector<std::pair<std::string, std::string>> skips;
};

struct InputRules {
  bool recursive = false;     // -r: the regular files under directory arguments
  bool expand_globs = false;  // a last part with * ? [ that names no file is a pattern
  PatternRule rule = PatternRule::Glob;
  bool portable = true;       // names Windows cannot create are skipped (off: --allow-unportable-names)
  // -x: true for a path (an argument, or a file or directory under one)
  // that is left out silently; a directory left out is not walked.
  std::function<bool(const std::string& path)> excluded;
};

// Chooses the files to add. What cannot go into the archive, or could not
// come out of it again, is skipped with a warning naming the reason: a
// missing, unreadable or special file, a directory (unless -r), the archive
// itself, a file of 2 GiB or more, a name over 255 characters or one that
// extraction refuses (CON.txt, a:b.txt, "trail."), and, when rules.portable,
// a name that extraction on Windows could not create (a?b.txt, x<y.txt), so
// that whatever the run stores every reader can extract. Since entries keep names
// without directories, two chosen files of one name (ignoring case) stop the
// run: it complains, listing them, and returns false; nothing is written.
bool SelectInputFiles(const std::string& archive, const std::vector<std::string>& operands,
                      const InputRules& rules, InputSelection* out);

// Why name could not be extracted under its own name ("" when it can).
std::string UnsafeNameReason(const std::string& name);

// Why name, which extraction here takes, could not be created on Windows:
// "the name holds '?'" for the first of < > " | ? * it holds ("" when it
// holds none). The names UnsafeNameReason refuses are its concern, not this.
std::string UnportableNameReason(const std::string& name);

// 32768 -> "32,768"; Plural(2, "file", "files") -> "2 files".
std::string Grouped(std::uint64_t n);
std::string Plural(std::uint64_t n, const char* one, const char* many);

// Writes the run's one summary line on stderr, "kestrun: ARCHIVE: TEXT",
// unless -q.
void Summary(const ParsedArgs& args, const std::string& archive, const std::string& text);

// The archive a run writes to, as the limit checks see it before the run:
// read from its 128-byte header prefix, without walking the chain. A missing
// archive, or one that --new replaces, is the empty archive the run would
// start from. `known` is false when the file cannot be read as an archive of
// this format; the checks then refuse nothing and leave it to the library to
// say what is wrong.
struct ArchiveStart {
  bool known = false;
  bool fresh = false;              // the run starts a new archive
  bool replaced = false;           // ... with --new, over an existing one
  std::int32_t entries = 0;        // entries it has
  std::uint32_t data_offset = kArchiveHeaderSize;  // where its chain starts
  std::uint64_t file_size = 0;     // its bytes on disk (the header alone when fresh)
};
ArchiveStart LookAtArchive(const std::string& archive, bool create_new);

// Refuses, before anything is written, a run whose count would pass the
// 32,767 entries an archive holds: it has `have` entries, `given` files are
// added and `replaced` of its entries are dropped for them. Complains,
// naming the limit, and returns false then; true when the count fits.
bool CheckEntryLimit(const std::string& archive, const ArchiveStart& start, std::size_t given,
                     std::size_t replaced);

// The number of compression threads for -j (0: one per CPU this process may
// use, UsableCpus()). The library
// runs no more workers than files, and gives the rest to a large file.
unsigned JobCount(unsigned requested);

// Prints a -v line (stdout, or stderr when stdout carries file contents),
// clearing the progress line first. Safe from several threads.
void VerboseLine(const std::string& line, bool to_stderr = false);

// Flushes stdout and reports a failed write; returns the status to use.
int FinishOutput(int status);

// What a scan found outside the counted chain (cli/damage.cpp).

// "bytes 4,280-14,833: header damaged (stdio.h)": the range's first and last
// byte, why it is lost, and the entry's name when it could be read.
std::string LostRangeText(const LostRange& lost);

// The bytes of all the report's lost ranges together.
std::uint64_t LostBytes(const ScanReport& report);

class JsonWriter;
// The report's lost ranges as a JSON array under "lost": begin, end (one
// past the last byte), bytes, reason and name of each.
void JsonLostRanges(JsonWriter& w, const ScanReport& report);

// True when a lost range held (part of) an entry, not only bytes after the
// last one that hold none.
bool LosesData(const ScanReport& report);

// "the chain of entries breaks at byte 4,280 (header damaged)", or for a
// count the file ends before, "... ends with the file at byte N, after 6 of
// the 8 entries its header counts". For a report whose chain is not whole.
std::string ChainBreakText(const ScanReport& report);

// Says, after a ScanArchive(Tail) of the counted chain, what lies outside
// it: an archive whose header is not sound but which holds entries, a chain
// that breaks (with `after_break` appended to that message, e.g. "; the
// listing stops there"), bytes after the last entry and how many complete
// entries they hold; where there are entries to reach, it names
// 'kestrun recover' and --salvage, with what --salvage does for the command
// (`salvage_verb`: "lists", "tests", ...). Returns the status it deserves:
// 2 for a broken chain or header, 1 for bytes after the chain, 0 when there
// is nothing to say.
int ReportChainState(const std::string& archive, const ScanReport& report, const char* salvage_verb,
                     const std::string& after_break);

// Says, after a run with --salvage over a ScanArchive(Full) report, each
// range lost, and how many entries were read outside the counted chain
// (which 'kestrun recover' would keep in a sound archive). Returns 2 when
// entries' bytes were lost, 1 when only bytes that hold no entry were, or
// the archive is not sound but nothing was lost, 0 for a sound archive.
int ReportSalvage(const std::string& archive, const ScanReport& report);

// Upper-cases ASCII letters.
std::string Upper(const std::string& s);

}  // namespace kestrun::cli
