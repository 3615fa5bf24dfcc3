// Which entries, or which files, a run takes.
//
// A command's names are its operands after the archive, then the names of
// its -T lists, in order. For l, t, x, p and d they are patterns matched
// against entry names; for a and u they are paths. -x patterns leave out
// what they match: an entry by its name, a file by its name (the entry it
// would make) or by the path it was found at. Patterns follow the run's rule
// (shell globs, or the archive's 8.3 rule with --dos-wildcards) and ignore
// ASCII case, as the archive compares names; with --literal every pattern,
// -x ones too, is an exact name, so `[a].txt` takes only `[a].txt`.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cli/args.h"

namespace kestrun::cli {

// The longest name a list may hold: a path on this system (PATH_MAX). A
// longer line is no name of a file or an entry, and is refused.
constexpr std::size_t kMaxListName = 4096;

// Reads the names of one list: text from `data`, one name a line (an empty
// line is none; the last may end without a newline), or with `nul` names
// ended by NUL bytes (newlines are then part of names). Returns "" and
// appends to *names, or says what is wrong: a name longer than
// kMaxListName bytes, or a NUL byte in a list read by lines.
std::string SplitNameList(const std::string& data, bool nul, std::vector<std::string>* names);

// The run's names: the operands after the archive, then each -T list's
// names ("-": standard input, read once). False after a complaint naming
// the list (missing, unreadable, a directory, or what SplitNameList
// refuses); the command then stops with status 2 before doing anything.
bool GatherNames(const ParsedArgs& args, std::vector<std::string>* names);

// Whether the names of a run read standard input while something else
// reads it too: the archive "-" (l, t, x, p read it from standard input)
// or, for a and u, a FILE "-" (standard input as an entry). Returns the
// complaint ("" when there is no clash).
std::string StdinClash(const ParsedArgs& args, bool adds_files);

// The entries a run chooses, and which of its patterns chose some.
// Not for use from several threads at once.
class EntrySelection {
 public:
  // names: the patterns (GatherNames); the rule, -x and --literal from args.
  // No pattern takes every entry, unless a -T list was given: a list that
  // names nothing takes nothing.
  EntrySelection(const ParsedArgs& args, const std::vector<std::string>& names);

  // True when the entry name is chosen: some pattern matches it (or it
  // takes every entry) and no -x pattern does. Marks the patterns that
  // match, excluded or not.
  bool Match(const std::string& name);

  // True when an -x pattern matches name, or path when it is not "".
  bool Excluded(const std::string& name, const std::string& path = "") const;

  // Warns "no entry matches P" for each pattern that never matched; returns
  // how many did not. A list that named nothing is said once.
  int WarnUnmatched(const std::string& archive) const;

  // False when the run takes entries by a rule that is not the plain list
  // of patterns (-x, --literal or -T given): the library is then asked
  // through a select callback, not with the patterns.
  bool PlainPatterns() const { return plain_; }
  const std::vector<std::string>& patterns() const { return patterns_; }
  bool takes_all() const { return takes_all_; }

 private:
  bool Matches(const std::string& upper, const std::vector<std::string>& upper_patterns) const;

  std::vector<std::string> patterns_;
  std::vector<std::string> upper_;
  std::vector<std::size_t> wild_;             // the patterns matched one by one
  std::vector<std::string> exclude_upper_;    // the -x patterns matched one by one
  // Exact names, upper-cased: every pattern with --literal, else the globs
  // without a wildcard. Name -> the patterns that are it.
  std::unordered_map<std::string, std::vector<std::size_t>> literal_;
  std::unordered_set<std::string> literal_excludes_;
  std::vector<bool> matched_;
  PatternRule rule_ = PatternRule::Glob;
  bool literal_mode_ = false;
  bool takes_all_ = true;
  bool list_given_ = false;
  bool plain_ = true;
};

}  // namespace kestrun::cli
