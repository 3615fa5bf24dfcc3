/*
 * Turns a run's operands and name lists into names, and decides which entries those names choose.
 * GatherNames takes the operands after the archive and appends each list, which ReadList feeds in
 * blocks through a ListSplitter. EntrySelection sorts the resulting patterns into exact names,
 * found by hash, and wildcards, tried one by one. Match tests each entry against both and records
 * the patterns that hit in matched_, so WarnUnmatched is meaningful only after the last Match
 * call.
 */
#include "cli/select.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/format.h"

namespace kestrun::cli {

namespace {

// Splits a list as it is read, so that a hostile one (a line of gigabytes,
// no newline at all) is refused once a name passes the bound, never held
// whole in memory.
class ListSplitter {
 public:
  explicit ListSplitter(bool nul) : end_(nul ? '\0' : '\n'), nul_(nul) {}

  // Takes the next bytes; false once the list is refused (error() says why).
  bool Feed(const char* data, std::size_t n, std::vector<std::string>* names) {
    // A name may span two calls: current_ keeps its beginning until a separator or Finish ends it.
    for (std::size_t i = 0; i < n; ++i) {
      const char c = data[i];
      if (c == end_) {
        if (!current_.empty()) names->push_back(current_);
        current_.clear();
        ++number_;
        continue;
      }
      // Reached only when reading by lines; with nul set, a NUL equals end_ and was handled above.
      if (c == '\0') {
        error_ = "line " + Grouped(number_) + " holds a NUL byte (--null reads NUL-separated names)";
        return false;
      }
      // Tested before the byte is added, so a name of exactly 4,096 bytes passes and one more byte
      // refuses the list.
      if (current_.size() == kMaxListName) {
        error_ = std::string(nul_ ? "name " : "line ") + Grouped(number_) + " is longer than " +
                 Grouped(kMaxListName) + " bytes, which no file name or entry name is";
        return false;
      }
      current_ += c;
    }
    return true;
  }

  // The last name, which needs no end of its own.
  void Finish(std::vector<std::string>* names) {
    if (!current_.empty()) names->push_back(current_);
    current_.clear();
  }

  const std::string& error() const { return error_; }

 private:
  std::string current_;
  std::string error_;
  std::uint64_t number_ = 1;
  char end_;
  bool nul_;
};

// Reads one list from fd to its end. "" or what is wrong.
std::string ReadList(int fd, bool nul, std::vector<std::string>* names) {
  ListSplitter split(nul);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read before any data came is no error; the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    if (n == 0) break;
    if (!split.Feed(buffer, static_cast<std::size_t>(n), names)) return split.error();
  }
  split.Finish(names);
  return "";
}

}  // namespace

std::string SplitNameList(const std::string& data, bool nul, std::vector<std::string>* names) {
  ListSplitter split(nul);
  if (!split.Feed(data.data(), data.size(), names)) return split.error();
  split.Finish(names);
  return "";
}

bool GatherNames(const ParsedArgs& args, std::vector<std::string>* names) {
  // The first operand is the archive and is skipped; with no operands the offset must be 0, or the
  // range would start past its end.
  names->assign(args.operands.begin() + (args.operands.empty() ? 0 : 1), args.operands.end());
  bool stdin_read = false;
  for (const std::string& list : args.files_from) {
    std::string why;
    if (list == "-") {
      // A second "-" would find standard input already at its end, so it is refused rather than
      // read as an empty list.
      if (stdin_read) {
        Complain("", "-T - given twice: standard input holds one list");
        return false;
      }
      stdin_read = true;
      why = ReadList(STDIN_FILENO, args.null_names, names);
      if (!why.empty()) {
        Complain("", "the list of names on standard input: " + why);
        return false;
      }
      continue;
    }
    const int fd = ::open(list.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      Complain(list, std::string("cannot read the list of names: ") +
                         (errno == ENOENT ? "not found" : std::strerror(errno)));
      return false;
    }
    // A directory can be opened read-only and would fail only at the read, so it is recognised
    // here to give a plainer message.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      why = "is a directory, not a list of names";
    } else {
      why = ReadList(fd, args.null_names, names);
      if (!why.empty()) why = "the list of names: " + why;
    }
    ::close(fd);
    // Tested after the close, so the descriptor is released on failure as well as on success.
    if (!why.empty()) {
      Complain(list, why);
      return false;
    }
  }
  return true;
}

std::string StdinClash(const ParsedArgs& args, bool adds_files) {
  bool list_on_stdin = false;
  for (const std::string& list : args.files_from) list_on_stdin = list_on_stdin || list == "-";
  if (!list_on_stdin || args.operands.empty()) return "";
  if (!adds_files && args.operands[0] == "-") {
    return "-T - and the archive '-' would both read standard input; give the list as a file";
  }
  // Operand 0 is the archive, so the search for a FILE "-" starts at 1.
  if (adds_files) {
    for (std::size_t i = 1; i < args.operands.size(); ++i) {
      if (args.operands[i] == "-") {
        return "-T - and the FILE '-' would both read standard input; give the list as a file";
      }
    }
  }
  return "";
}

EntrySelection::EntrySelection(const ParsedArgs& args, const std::vector<std::string>& names)
    : patterns_(names),
      matched_(names.size(), false),
      rule_(RuleOf(args)),
      literal_mode_(args.literal),
      takes_all_(names.empty() && args.files_from.empty()),
      list_given_(!args.files_from.empty()),
      plain_(args.excludes.empty() && !args.literal && args.files_from.empty()) {
  // A glob with no * ? [ or \ matches just the names equal to it (ignoring
  // ASCII case), so it is looked up as an exact name: a long -T list of
  // plain names costs one look-up per entry, not one match per name.
  const auto exact = [&](const std::string& p) {
    return literal_mode_ || (rule_ == PatternRule::Glob && p.find_first_of("*?[\\") == std::string::npos);
  };
  // upper_ gets an element for every pattern, keeping its indexes equal to those of patterns_ and
  // matched_. The globs "*.txt", "readme" and "README" give wild_ = {0} and literal_["README"] =
  // {1, 2}, so one entry marks both spellings.
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    upper_.push_back(Upper(patterns_[i]));
    if (exact(patterns_[i])) {
      literal_[upper_.back()].push_back(i);
    } else {
      wild_.push_back(i);
    }
  }
  for (const std::string& x : args.excludes) {
    if (exact(x)) {
      literal_excludes_.insert(Upper(x));
    } else {
      exclude_upper_.push_back(Upper(x));
    }
  }
}

bool EntrySelection::Matches(const std::string& upper, const std::vector<std::string>& upper_patterns) const {
  for (const std::string& p : upper_patterns) {
    if (MatchEntryName(rule_, upper.c_str(), p.c_str())) return true;
  }
  return false;
}

bool EntrySelection::Excluded(const std::string& name, const std::string& path) const {
  if (exclude_upper_.empty() && literal_excludes_.empty()) return false;
  const std::string upper = Upper(name);
  const std::string upper_path = path.empty() ? "" : Upper(path);
  // The exact look-ups come first because they are cheaper than trying each wildcard pattern on
  // the name and then on the path.
  if (literal_excludes_.count(upper) > 0 || (!path.empty() && literal_excludes_.count(upper_path) > 0)) return true;
  return Matches(upper, exclude_upper_) || (!path.empty() && Matches(upper_path, exclude_upper_));
}

bool EntrySelection::Match(const std::string& name) {
  const std::string upper = Upper(name);
  bool any = takes_all_;
  const auto found = literal_.find(upper);
  if (found != literal_.end()) {
    for (std::size_t i : found->second) matched_[i] = true;
    any = true;
  }
  // The loop goes on after a hit: each pattern that matches must be marked, or WarnUnmatched would
  // report it as unused.
  for (std::size_t i : wild_) {
    if (MatchEntryName(rule_, upper.c_str(), upper_[i].c_str())) {
      matched_[i] = true;
      any = true;
    }
  }
  // Exclusion is applied after the marking, so a pattern whose matches were all excluded draws no
  // warning.
  return any && !Excluded(name);
}

int EntrySelection::WarnUnmatched(const std::string& archive) const {
  // Without this case an empty list would pass silently, as there is no pattern to report below.
  if (patterns_.empty() && list_given_) {
    Complain(archive, "the list of names is empty; nothing chosen");
    return 1;
  }
  int unmatched = 0;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    if (!matched_[i]) {
      Complain(archive, (literal_mode_ ? "no entry is named " : "no entry matches ") + Printable(patterns_[i]));
      ++unmatched;
    }
  }
  return unmatched;
}

}  // namespace kestrun::cli
