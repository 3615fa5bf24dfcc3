// kestrun u ARCHIVE FILE...: bring the archive up to date with files on disk.
//
// A file replaces the entry of its name only when it is newer than the
// stored copy (its stamp, in the archive's 2-second local DOS time, strictly
// later), and a file whose name the archive lacks is added; --freshen adds
// none, --all replaces whatever the times. A FILE whose last part holds
// wildcards and names no file is a pattern, matched against the names of its
// directory by the run's rule. All of it is one rewrite, all or nothing; a
// missing archive is created, as `add` would.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "cli/select.h"
#include "cli/stamps.h"

namespace kestrun::cli {

int AddToArchive(const ParsedArgs& args, const std::string& archive,
                 const std::vector<std::string>& files, const std::vector<std::uint64_t>& sizes,
                 std::uint8_t method, bool create_new, std::uint64_t total_bytes, std::size_t skipped,
                 const std::vector<std::pair<std::string, std::string>>& skips);
std::vector<EntryResult> SkippedResults(const std::vector<std::pair<std::string, std::string>>& skips);
std::string SizeNote(std::uint64_t seen, std::uint64_t read);

namespace {

struct Tally {
  std::size_t updated = 0, added = 0, not_newer = 0, not_in_archive = 0;
};

// "updated 2 files, added 1, 3 not newer" (zero parts left out).
std::string UpdateSummary(const Tally& t, std::size_t skipped, bool dry) {
  std::vector<std::string> parts;
  const std::string would = dry ? "would " : "";
  if (t.updated > 0) parts.push_back((dry ? "update " : "updated ") + Plural(t.updated, "file", "files"));
  if (t.added > 0) {
    parts.push_back(std::string(dry ? "add " : "added ") +
                    (parts.empty() ? Plural(t.added, "file", "files") : Grouped(t.added)));
  }
  if (t.not_newer > 0) parts.push_back(Grouped(t.not_newer) + " not newer");
  if (t.not_in_archive > 0) parts.push_back(Grouped(t.not_in_archive) + " not in the archive");
  if (skipped > 0) parts.push_back("skipped " + Grouped(skipped));
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : ", ") + part;
  if (t.updated + t.added == 0) {
    const std::string none = dry ? "would change nothing" : "nothing to update";
    return joined.empty() ? none : none + ": " + joined;
  }
  return dry ? would + joined + "; nothing changed" : joined;
}

}  // namespace

int RunUpdate(const ParsedArgs& args) {
  const std::string& archive = args.operands[0];
  std::vector<std::string> operands;
  if (!GatherNames(args, &operands)) return kExitError;
  if (!CheckArchivePath(archive, false)) return kExitError;
  StampChoice stamps;
  {
    std::string why;
    if (!ReadStampChoice(args, &stamps, &why)) {
      Complain("", why);
      return kExitUsage;
    }
  }
  InputRules rules;
  rules.recursive = args.recursive;
  rules.portable = !args.allow_unportable_names;
  rules.expand_globs = !args.literal;  // --literal: every FILE is a path as written
  rules.rule = RuleOf(args);
  // -x: a file's name (the entry it would make) or the path it is found at.
  const EntrySelection excludes(args, {});
  rules.excluded = [&](const std::string& path) { return excludes.Excluded(BaseName(path), path); };
  InputSelection sel;
  if (!SelectInputFiles(archive, operands, rules, &sel)) return kExitError;
  const int partial = sel.skipped > 0 ? kExitWarning : kExitOk;

  struct stat st;
  if (::stat(archive.c_str(), &st) != 0 && errno == ENOENT) {
    if (args.freshen) {
      Complain(archive, "not found; --freshen only replaces entries of an existing archive");
      return kExitError;
    }
    if (sel.files.empty()) {
      Complain(archive, "nothing to add; no archive was made");
      return kExitError;
    }
    return FinishOutput(AddToArchive(args, archive, sel.files, sel.sizes, kMethodCompressed, false, sel.total_bytes,
                                     sel.skipped, sel.skips));
  }
  if (sel.files.empty()) {
    Complain(archive, "nothing to update; the archive is unchanged");
    return kExitError;
  }

  std::vector<const char*> paths;
  for (const std::string& f : sel.files) paths.push_back(f.c_str());
  Progress progress(DetectProgress(args.quiet || args.dry_run), sel.total_bytes);
  AddOptions options;
  options.method = kMethodCompressed;
  options.jobs = JobCount(args.jobs);
  options.only_newer = !args.all;
  options.only_existing = args.freshen;
  options.discard_tail = args.discard_tail;
  options.dry_run = args.dry_run;
  // The decisions are made before anything is written; what was done is
  // named once the rewrite has taken the archive's place, so an interrupted
  // run names nothing.
  Tally tally;
  std::vector<std::string> lines;
  // The line of each file written, by name (names are unique in a run), and
  // its size as it was chosen: a file that did not hold what its size said
  // gets a note.
  std::map<std::string, std::size_t> line_of;
  std::map<std::string, std::uint64_t> seen;
  for (std::size_t i = 0; i < sel.files.size() && i < sel.sizes.size(); ++i) {
    seen[Upper(BaseName(sel.files[i]))] = sel.sizes[i];
  }
  // --json: one record per file, from the library's choice for it.
  std::vector<EntryResult> results = SkippedResults(sel.skips);
  std::map<std::string, std::size_t> result_of;  // by name: the record on_entry completes
  options.on_choice = [&](const char* path, UpdateChoice choice) {
    const std::string name = Printable(BaseName(path));
    const std::string would = args.dry_run ? "would " : "";
    if (args.json) {
      EntryResult result;
      result.name = BaseName(path);
      result.path = path;
      result.outcome = choice == UpdateChoice::Replace ? "updated" : choice == UpdateChoice::Add ? "added" : "skipped";
      if (choice == UpdateChoice::NotNewer) result.reason = "not newer";
      if (choice == UpdateChoice::NotInArchive) result.reason = "not in the archive";
      result_of[Upper(result.name)] = results.size();
      results.push_back(std::move(result));
    }
    switch (choice) {
      case UpdateChoice::Replace:
        ++tally.updated;
        line_of[Upper(BaseName(path))] = lines.size();
        lines.push_back(args.dry_run ? "would update " + name : "updated " + name);
        break;
      case UpdateChoice::Add:
        ++tally.added;
        line_of[Upper(BaseName(path))] = lines.size();
        lines.push_back(args.dry_run ? "would add " + name : "added " + name);
        break;
      case UpdateChoice::NotNewer:
        ++tally.not_newer;
        lines.push_back(would + (args.dry_run ? "skip " : "skipped ") + name + " (not newer)");
        break;
      case UpdateChoice::NotInArchive:
        ++tally.not_in_archive;
        lines.push_back(would + (args.dry_run ? "skip " : "skipped ") + name + " (not in the archive)");
        break;
    }
  };
  options.on_entry = [&](const EntryInfo& info) {
    progress.Finish(info.name, info.header.original_size);
    const std::string key = Upper(info.name);
    const auto record = result_of.find(key);
    if (record != result_of.end()) {
      EntryResult& result = results[record->second];
      result.sized = true;
      result.size = info.header.original_size;
      result.packed_size = info.packed_size;
    }
    const auto size = seen.find(key);
    const auto line = line_of.find(key);
    if (size == seen.end() || line == line_of.end()) return;
    const std::string note = SizeNote(size->second, info.header.original_size);
    if (!note.empty()) lines[line->second] += " (" + note + ")";
  };
  options.on_progress = [&](const char* path, std::uint64_t done, std::uint64_t) {
    progress.Update(BaseName(path), done);
  };

  // A dry pass first, on the archive as it is: a clear message when it is no
  // archive of this format or its chain is broken (nothing is changed then),
  // and, since replacing drops at least one entry for each file that
  // replaces, a count past the limit refused before anything is written.
  // A dry run is that pass alone.
  auto ctx = NewContext();
  SetLockFallback(*ctx, args.no_lock ? LockFallback::None : LockFallback::LockFile);
  ApplyStampChoice(*ctx, stamps);
  AddOptions look = options;
  look.dry_run = true;
  Tally would;
  if (!args.dry_run) {
    look.on_choice = [&](const char*, UpdateChoice c) {
      if (c == UpdateChoice::Replace) ++would.updated;
      if (c == UpdateChoice::Add) ++would.added;
    };
  }
  if (UpdateFiles(*ctx, archive.c_str(), paths.data(), paths.size(), look) < 0) {
    const ErrorInfo failed = FailureOr(*ctx, Failure::Damaged);
    Complain(archive, DescribeFailure(failed, archive) + "; nothing updated");
    return StatusFor(failed.failure);
  }
  if (!args.dry_run) {
    if (!CheckEntryLimit(archive, LookAtArchive(archive, false), would.updated + would.added, would.updated)) {
      return FinishOutput(kExitError);
    }
    ResetContext(*ctx);
    SetLockFallback(*ctx, args.no_lock ? LockFallback::None : LockFallback::LockFile);
    ApplyStampChoice(*ctx, stamps);
    const std::int32_t r = UpdateFiles(*ctx, archive.c_str(), paths.data(), paths.size(), options);
    progress.Clear();
    if (r < 0) {
      const ErrorInfo failed = FailureOr(*ctx, Failure::Io);
      const std::string what = DescribeFailure(failed, archive) + "; the archive is unchanged";
      Complain(archive, what);
      if (args.json) {
        // All or nothing: no file went in.
        std::vector<EntryResult> kept;
        for (EntryResult& result : results) {
          if (std::string(result.outcome) == "skipped") kept.push_back(std::move(result));
        }
        const std::string doc = JsonResults("update", archive, false, kept, {"updated", "added", "skipped"}, what);
        std::fwrite(doc.data(), 1, doc.size(), stdout);
      }
      return FinishOutput(StatusFor(failed.failure));
    }
  }
  if (args.json) {
    const std::string doc = JsonResults("update", archive, args.dry_run, results, {"updated", "added", "skipped"});
    std::fwrite(doc.data(), 1, doc.size(), stdout);
  }
  if (args.verbose || (args.dry_run && !args.json)) {
    for (const std::string& line : lines) {
      if (args.dry_run && !args.json) {
        std::printf("%s\n", line.c_str());
      } else {
        VerboseLine(line, args.json);
      }
    }
  }
  Summary(args, archive, UpdateSummary(tally, sel.skipped, args.dry_run));
  return FinishOutput(partial);
}

}  // namespace kestrun::cli
