/*
 * Holds the work the commands share around the library: choosing input files, matching patterns,
 * looking at an archive before a run, and wording what goes to the user. Input selection is the
 * largest part: each argument is tested, walked or expanded, and whatever survives passes one gate
 * that drops repeats, refuses files that cannot go in, and records the rest in step with its size.
 * The checks complain themselves and return a plain verdict, so a caller only has to stop.
 * LookAtArchive has to come before CheckEntryLimit, which judges by the record it returns.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/progress.h"
#include "cli/room.h"

namespace kestrun::cli {

namespace {

// What a refused run leaves: nothing.
std::string NothingWritten(const ArchiveStart& start) {
  // With --new over an existing archive both flags are set, and the old file still stands because
  // the refusal comes before any write; so that case gets the second wording.
  if (start.fresh && !start.replaced) return "; no archive was made";
  return "; the archive is unchanged";
}

}  // namespace

// A comma goes before a digit when the count of digits left, itself included, is a multiple of
// three. For 32768 that is true at i = 2 (5 - 2 = 3), giving "32,768"; i > 0 keeps a comma from
// leading a number such as 123456.
std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Only exactly 1 takes the singular, so 0 gives "0 files".
std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return Grouped(n) + " " + (n == 1 ? one : many);
}

void Summary(const ParsedArgs& args, const std::string& archive, const std::string& text) {
  if (!args.quiet) Complain(archive, text);
}

ContextPtr NewContext() {
  // The qualified name is needed: a bare NewContext() here would call this function again without
  // end.
  ContextPtr ctx = kestrun::NewContext();
  if (!ctx) throw std::bad_alloc();
  SetCancelFlag(*ctx, CancelFlag());
  return ctx;
}

void ResetContext(Context& ctx) {
  InitContext(ctx);
  // Set after InitContext, so that whatever the starting state holds, the record ends up with the
  // run's flag and an interrupt still reaches it.
  SetCancelFlag(ctx, CancelFlag());
}

// Works on a copy of the recorded failure: ctx is left alone, and any other details in the copy
// stay beside the substituted reason.
ErrorInfo FailureOr(const Context& ctx, Failure otherwise) {
  ErrorInfo error = LastFailure(ctx);
  if (error.failure == Failure::None) error.failure = otherwise;
  return error;
}

// Changes only the bytes a to z, whatever the locale, so the bytes of a UTF-8 name beyond ASCII
// pass through unchanged and the length stays the same.
std::string Upper(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Three vectors run in step by index: the patterns as typed, their upper-case forms for matching,
// and the match marks. The pointers handed out by data() lead into this object's own patterns_,
// not the caller's vector, so patterns_ must not change once they are taken.
PatternTracker::PatternTracker(const std::vector<std::string>& patterns, PatternRule rule)
    : patterns_(patterns), matched_(patterns.size(), false), rule_(rule) {
  for (const std::string& p : patterns_) upper_.push_back(Upper(p));
  for (const std::string& p : patterns_) pointers_.push_back(p.c_str());
}

bool PatternTracker::Match(const std::string& name) {
  if (patterns_.empty()) return true;
  std::string upper = Upper(name);
  bool any = false;
  // Does not stop at the first match: a later pattern matching the same name must be marked too,
  // or WarnUnmatched would report it wrongly.
  for (std::size_t i = 0; i < upper_.size(); ++i) {
    if (MatchEntryName(rule_, upper.c_str(), upper_[i].c_str())) {
      matched_[i] = true;
      any = true;
    }
  }
  return any;
}

int PatternTracker::WarnUnmatched(const std::string& archive) const {
  int unmatched = 0;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    if (!matched_[i]) {
      // Names the pattern as the user typed it, not its upper-case form.
      Complain(archive, "no entry matches " + Printable(patterns_[i]));
      ++unmatched;
    }
  }
  return unmatched;
}

bool CheckArchivePath(const std::string& archive, bool must_exist) {
  struct stat st;
  if (::stat(archive.c_str(), &st) != 0) {
    // A missing archive is fine for a command that can create it. Other errors, such as a
    // directory on the way that may not be searched, refuse the path whatever must_exist says.
    if (errno == ENOENT && !must_exist) return true;
    Complain(archive, errno == ENOENT ? "not found" : std::strerror(errno));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    Complain(archive, "is a directory, not an archive");
    return false;
  }
  if (archive.size() >= kMaxPath) {
    Complain(archive, "path too long (at most " + std::to_string(kMaxPath - 1) + " characters)");
    return false;
  }
  return true;
}

// IsSafeEntryName alone decides; the rest only finds words for its refusal. The first offending
// character wins over the ending, so "a:b." is reported for its ':'. The device wording is what
// remains when neither test explains the refusal.
std::string UnsafeNameReason(const std::string& name) {
  if (IsSafeEntryName(name.c_str())) return "";
  for (char c : name) {
    // Where char is signed, a byte of 0x80 or more would be negative and pass for a control
    // character without this cast.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return "the name holds a control character";
    if (c == '\\' || c == ':') return std::string("the name holds '") + c + "'";
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return "the name ends in a dot or a space";
  }
  return "the name is one Windows keeps for a device";
}

std::string UnportableNameReason(const std::string& name) {
  if (IsPortableEntryName(name.c_str()) || !IsSafeEntryName(name.c_str())) return "";
  // Finds the earliest such character in the name, not in the list: "x?y<z" is reported for '?'.
  const std::size_t at = name.find_first_of("<>\"|?*");
  if (at == std::string::npos) return "the name is not one Windows can create";
  return std::string("the name holds '") + name[at] + "'";
}

namespace {

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The names in a directory but "." and "..", in byte order, or false with
// errno set when it cannot be read.
bool SortedNames(const std::string& dir, std::vector<std::string>* names) {
  // An empty dir stands for the current directory, which is what Expand passes for a pattern
  // without a slash.
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the order of the entries the same from run to run.
  std::sort(names->begin(), names->end());
  return true;
}

// Looks at one file that is to go in. Returns "" when it can, else why not.
std::string Refusal(const std::string& path, const struct stat& st, const struct stat* archive, bool portable) {
  // Comes first so that the open at the end is tried only on what stat called a regular file. The
  // order also decides which single reason a file with several faults is given.
  if (!S_ISREG(st.st_mode)) return "not a plain file";
  // Device and inode together identify the file, so the archive is recognised under another
  // spelling or through a link. The pointer is null when there is no archive yet.
  if (archive && st.st_dev == archive->st_dev && st.st_ino == archive->st_ino) {
    return "is the archive itself";
  }
  const std::string name = BaseName(path);
  if (name.size() > 255) return "file name too long (an entry's name holds at most 255 characters)";
  const std::string unsafe = UnsafeNameReason(name);
  if (!unsafe.empty()) return unsafe + ", so it could not be extracted under it";
  const std::string unportable = portable ? UnportableNameReason(name) : "";
  if (!unportable.empty()) {
    return unportable + ", which Windows cannot create (--allow-unportable-names stores it)";
  }
  // Too large even for an archive of this one entry: the archive's 2 GiB
  // hold its header and the entry's header and name too.
  const std::uint64_t room = EntryRoom(kArchiveHeaderSize, path);
  if (static_cast<std::uint64_t>(st.st_size) > room) {
    return TooLargeReason(static_cast<std::uint64_t>(st.st_size), room, "");
  }
  // A file that cannot be read is found now, not after the files before it
  // have gone into the archive.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "";
}

// Carries the state of one selection across all operands. SelectInputFiles fills it by position,
// so the order of the fields matters, and it borrows the rules, the archive's stat and the result,
// which must outlive it.
struct Selector {
  const InputRules& rules;
  const struct stat* archive;
  InputSelection* out;
  // The files taken so far, by device and inode: one named twice (the same
  // path, another spelling of it, a link to it), as overlapping globs or
  // directories name them, is added once, at its first place, silently.
  std::set<std::pair<dev_t, ino_t>> taken;

  // Warning, count and list entry go together, so that skipped stays equal to the size of skips.
  void Skip(const std::string& path, const std::string& why) {
    Complain(path, "skipped: " + why);
    ++out->skipped;
    out->skips.emplace_back(path, why);
  }

  // rules.excluded may be unset, and calling an empty std::function throws, hence the test first.
  bool Excluded(const std::string& path) const { return rules.excluded && rules.excluded(path); }

  void Take(const std::string& path, const struct stat& st) {
    if (Excluded(path)) return;
    // Runs after the exclusion, so an excluded spelling does not use up the file for another one,
    // and before Refusal, so a refused file named twice is warned of once. Callers pass a stat
    // that follows links, or a link and its target would count as two files.
    if (!taken.emplace(st.st_dev, st.st_ino).second) return;
    const std::string why = Refusal(path, st, archive, rules.portable);
    if (!why.empty()) {
      Skip(path, why);
      return;
    }
    out->files.push_back(path);
    out->sizes.push_back(static_cast<std::uint64_t>(st.st_size));
    out->total_bytes += static_cast<std::uint64_t>(st.st_size);
  }

  // The regular files under a directory, in name order at each level.
  // Links to directories are not followed (no loops); links to files are.
  void Walk(const std::string& dir) {
    std::vector<std::string> names;
    if (!SortedNames(dir, &names)) {
      Skip(dir, std::strerror(errno));
      return;
    }
    for (const std::string& n : names) {
      const std::string path = JoinPath(dir, n);
      struct stat lst;
      // lstat shows the link itself, which is how a link to a directory is told from a real one
      // before anything is descended into.
      if (::lstat(path.c_str(), &lst) != 0) {
        Skip(path, std::strerror(errno));
        continue;
      }
      if (S_ISDIR(lst.st_mode)) {
        if (!Excluded(path)) Walk(path);
        continue;
      }
      struct stat st;
      if (S_ISLNK(lst.st_mode)) {
        if (::stat(path.c_str(), &st) != 0) {
          Skip(path, std::strerror(errno));
          continue;
        }
        if (S_ISDIR(st.st_mode)) {
          Skip(path, "a link to a directory, not followed");
          continue;
        }
      } else {
        st = lst;
      }
      Take(path, st);
    }
  }

  // A last part with wildcards that names no file, matched against the
  // names of its directory by the run's rule (regular files only).
  void Expand(const std::string& operand) {
    const std::size_t slash = operand.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : operand.substr(0, slash + 1);
    const std::string pattern = Upper(operand.substr(slash == std::string::npos ? 0 : slash + 1));
    std::vector<std::string> names;
    if (!SortedNames(dir, &names)) {
      Skip(operand, std::strerror(errno));
      return;
    }
    std::size_t taken = 0;
    for (const std::string& n : names) {
      if (!MatchEntryName(rules.rule, Upper(n).c_str(), pattern.c_str())) continue;
      struct stat st;
      const std::string path = dir + n;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      Take(path, st);
      // Counts names that matched, even those Take drops as excluded or already chosen, so a
      // pattern overlapping an earlier one is not reported as matching nothing. This local hides
      // the member set of the same name.
      ++taken;
    }
    if (taken == 0) {
      Complain(operand, "no file matches");
      ++out->skipped;
      out->skips.emplace_back(operand, "no file matches");
    }
  }
};

bool HasWildcard(const std::string& name) { return name.find_first_of("*?[") != std::string::npos; }

}  // namespace

bool SelectInputFiles(const std::string& archive, const std::vector<std::string>& operands,
                      const InputRules& rules, InputSelection* out) {
  *out = InputSelection();
  struct stat arc;
  const bool have_archive = ::stat(archive.c_str(), &arc) == 0;
  Selector sel{rules, have_archive ? &arc : nullptr, out, {}};
  for (const std::string& path : operands) {
    struct stat st;
    if (sel.Excluded(path)) continue;
    if (path.empty()) {
      sel.Skip(path, std::strerror(ENOENT));
      continue;
    }
    if (::stat(path.c_str(), &st) != 0) {
      const int err = errno;
      // Reached only when no file bears the literal name, so an existing "a[1].txt" is taken as
      // itself. Only the last part is looked at; wildcards in a directory part are not expanded.
      if (rules.expand_globs && err == ENOENT && HasWildcard(BaseName(path))) {
        sel.Expand(path);
      } else {
        sel.Skip(path, std::strerror(err));
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (rules.recursive) {
        // The stat above followed links, so a link to a directory given as an argument is walked,
        // unlike one met inside Walk.
        sel.Walk(path);
      } else {
        sel.Skip(path, "is a directory (use -r to add the files under it)");
      }
      continue;
    }
    sel.Take(path, st);
  }
  // Two files of one name (ASCII letters compared ignoring case, as the
  // archive compares names): the archive could keep only one of them. Each
  // clash is named on a line of its own, and the run is refused once.
  std::unordered_map<std::string, std::vector<std::string>> by_name;
  by_name.reserve(out->files.size());
  for (const std::string& f : out->files) by_name[Upper(BaseName(f))].push_back(f);
  std::size_t clashes = 0;
  // Goes through the files rather than the map, so the complaints come in selection order. For
  // a/x.txt, b/X.TXT and c/x.txt the first gets "same name as b/X.TXT, c/x.txt"; erasing the group
  // then keeps the other two from repeating it, and it counts as one clash.
  for (const std::string& f : out->files) {
    auto it = by_name.find(Upper(BaseName(f)));
    if (it == by_name.end() || it->second.size() < 2) continue;
    std::string others;
    for (std::size_t i = 1; i < it->second.size(); ++i) others += (i > 1 ? ", " : "") + Printable(it->second[i]);
    Complain(it->second.front(), "same name as " + others);
    by_name.erase(it);
    ++clashes;
  }
  const bool ok = clashes == 0;
  if (!ok) {
    Complain(archive, Plural(clashes, "name is", "names are") +
                          " given by more than one file; an archive keeps file names without directories, so "
                          "files named alike cannot go into it together; nothing was written");
  }
  return ok;
}

ArchiveStart LookAtArchive(const std::string& archive, bool create_new) {
  ArchiveStart start;
  start.file_size = kArchiveHeaderSize;
  if (create_new) {
    struct stat st;
    start.known = true;
    start.fresh = true;
    start.replaced = ::stat(archive.c_str(), &st) == 0;
    return start;
  }
  // Non-blocking, so that a FIFO at the path does not hang the check; it is
  // then not a plain file, and the library says what is wrong with it.
  int fd = ::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      start.known = true;
      start.fresh = true;
    }
    // Any other failure to open leaves known false, so the later checks refuse nothing.
    return start;
  }
  struct stat st;
  ArchiveHeader header{};
  std::size_t got = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // pread may return fewer bytes than asked or be interrupted, so it is repeated until the
    // prefix is full. End of file or an error leaves got short, which the test below turns into an
    // unknown archive.
    while (got < kHeaderPrefixSize) {
      ssize_t n = ::pread(fd, header.bytes + got, kHeaderPrefixSize - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (got < kHeaderPrefixSize || HeaderFormatTag(header) != kFormatTag ||
      HeaderEntryCount(header) < 0) {
    return start;
  }
  start.known = true;
  start.entries = HeaderEntryCount(header);
  start.data_offset = HeaderDataOffset(header);
  start.file_size = static_cast<std::uint64_t>(st.st_size);
  return start;
}

bool CheckEntryLimit(const std::string& archive, const ArchiveStart& start, std::size_t given,
                     std::size_t replaced) {
  if (!start.known) return true;
  const std::uint64_t have = static_cast<std::uint64_t>(start.entries);
  // Held at 0 rather than letting the unsigned difference wrap. With 32,760 entries, 10 files
  // given and 3 replaced, 32,767 remain and pass; with 2 replaced it would be 32,768 and is
  // refused.
  const std::uint64_t kept = have > replaced ? have - replaced : 0;
  const std::uint64_t after = kept + given;
  if (after <= static_cast<std::uint64_t>(kMaxEntries)) return true;
  std::string why = start.replaced ? "--new starts it from 0" : "it has " + Grouped(have);
  why += ", " + Plural(given, "file", "files") + " given";
  if (replaced > 0) why += ", replacing " + Plural(replaced, "entry", "entries") + " of it";
  Complain(archive, Plural(after, "entry", "entries") + " would pass the limit of " +
                        Grouped(static_cast<std::uint64_t>(kMaxEntries)) +
                        " entries an archive holds (" + why + ")" + NothingWritten(start));
  return false;
}

unsigned JobCount(unsigned requested) {
  unsigned jobs = requested;
  if (jobs == 0) {
    jobs = UsableCpus();  // the affinity mask and CPU quota, not the machine's cores
  }
  return jobs;
}

namespace {
std::mutex g_output_mutex;  // -v lines may come from worker callbacks
}

void VerboseLine(const std::string& line, bool to_stderr) {
  // Held over the clearing, the text, the newline and the flush, so that lines from several
  // threads cannot mix.
  std::lock_guard<std::mutex> lock(g_output_mutex);
  ClearActiveProgress();
  std::FILE* f = to_stderr ? stderr : stdout;
  std::fputs(line.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

int FinishOutput(int status) {
  // fflush reports only what was still buffered; ferror also catches a write that failed earlier
  // in the run.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    Complain("", std::string("write error on standard output: ") + std::strerror(errno));
    return WorseStatus(status, kExitError);
  }
  return status;
}

}  // namespace kestrun::cli
