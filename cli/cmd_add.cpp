// kestrun a ARCHIVE FILE...: add files, creating the archive when missing.
//
// A file whose name the archive already holds replaces that entry, as users
// of other archivers expect: the whole run is then one rewrite, which takes
// the archive's place only when complete. Without such a name the files are
// appended in place.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/json.h"
#include "cli/name_clash.h"
#include "cli/progress.h"
#include "cli/streams.h"
#include "cli/room.h"
#include "cli/select.h"
#include "cli/stamps.h"

namespace kestrun::cli {

namespace {

std::string MethodWord(std::uint8_t method) {
  return method == kMethodStored ? "stored" : "compressed";
}

// Names compare as the archive compares them: ASCII letters ignoring case.
std::string NameKey(const std::string& name) { return Upper(name); }

}  // namespace

// "added 3 files, replaced 1, skipped 2 (1,234 -> 567 bytes)"; a dry run
// says "would add ..." and gives no sizes.
std::string AddSummary(std::size_t added, std::size_t replaced, std::size_t skipped,
                       std::uint64_t in, std::uint64_t out, bool dry) {
  const std::string would = dry ? "would " : "";
  std::string text;
  if (added > 0 || replaced == 0) text = would + (dry ? "add " : "added ") + Plural(added, "file", "files");
  if (replaced > 0) {
    text += text.empty() ? would + (dry ? "replace " : "replaced ") + Plural(replaced, "file", "files")
                         : std::string(dry ? ", replace " : ", replaced ") + Grouped(replaced);
  }
  if (skipped > 0) text += std::string(dry ? ", skip " : ", skipped ") + Grouped(skipped);
  return dry ? text + "; nothing changed" : text + " (" + Grouped(in) + " -> " + Grouped(out) + " bytes)";
}

// What -v adds for a file that did not hold what its size said when it was
// chosen: one that grew or shrank while it was read, or one whose size reads
// as 0 although it yields bytes (procfs, sysfs). The entry holds what was
// read; "" when the sizes agree.
std::string SizeNote(std::uint64_t seen, std::uint64_t read) {
  if (seen == read) return "";
  if (seen == 0) return "size read as 0, " + std::to_string(read) + " bytes read";
  return "size changed while it was read: " + std::to_string(seen) + " -> " + std::to_string(read) + " bytes";
}

// The --json records of the files the choice skipped, each with its reason.
std::vector<EntryResult> SkippedResults(const std::vector<std::pair<std::string, std::string>>& skips) {
  std::vector<EntryResult> results;
  for (const auto& skip : skips) {
    EntryResult result;
    result.name = BaseName(skip.first);
    result.path = skip.first;
    result.outcome = "skipped";
    result.reason = skip.second;
    results.push_back(std::move(result));
  }
  return results;
}

// Adds the files; shared with `update` when the archive is missing. sizes
// holds each file's size as it was chosen; skips the files the choice left
// out, with why (for --json).
int AddToArchive(const ParsedArgs& args, const std::string& archive,
                 const std::vector<std::string>& files, const std::vector<std::uint64_t>& sizes,
                 std::uint8_t method, bool create_new, std::uint64_t total_bytes, std::size_t skipped,
                 const std::vector<std::pair<std::string, std::string>>& skips) {
  // --json: one record per file, added, replaced or skipped, in the order
  // the run met them, on standard output; -v lines then go to stderr.
  const bool update = args.command == "u" || args.command == "update";
  const char* json_command = update ? "update" : "add";
  const std::vector<const char*> json_outcomes = {"added", "replaced", "skipped"};
  std::vector<EntryResult> results = SkippedResults(skips);
  const auto write_json = [&](bool dry, const std::string& error) {
    if (!args.json) return;
    const std::string doc = JsonResults(json_command, archive, dry, results, json_outcomes, error);
    std::fwrite(doc.data(), 1, doc.size(), stdout);
  };
  // Which of the names the archive holds already: those entries are replaced.
  // A file that is no archive of this format is left to the library to name.
  struct stat old;
  const bool exists = ::stat(archive.c_str(), &old) == 0;
  std::unordered_set<std::string> replacing;
  std::vector<const char*> paths;
  for (const std::string& f : files) paths.push_back(f.c_str());
  if (exists && !create_new) {
    auto probe = NewContext();
    AddOptions look;
    look.dry_run = true;
    look.discard_tail = true;  // it writes nothing; the run itself decides about a tail
    look.on_choice = [&](const char* path, UpdateChoice choice) {
      if (choice == UpdateChoice::Replace) replacing.insert(NameKey(BaseName(path)));
    };
    UpdateFiles(*probe, archive.c_str(), paths.data(), paths.size(), look);
  }
  const bool rewriting = !replacing.empty();

  // The 2 GiB an archive holds: a file that cannot fit is skipped, named,
  // and the run goes on with the rest. For stored files the plan is exact,
  // so that -n says what the run does; the library skips whatever else does
  // not fit as it goes (on_too_large below), and finds a rewrite's room.
  if (!rewriting) {
    const RoomPlan plan = PlanRoom(archive, LookAtArchive(archive, create_new), files, sizes, method == kMethodStored);
    if (plan.skipped > 0) {
      std::vector<std::string> fit;
      std::vector<std::uint64_t> fit_sizes;
      std::uint64_t fit_bytes = 0;
      std::vector<std::pair<std::string, std::string>> all_skips = skips;
      for (std::size_t i = 0; i < files.size(); ++i) {
        const std::uint64_t size = i < sizes.size() ? sizes[i] : 0;
        if (plan.fits[i]) {
          fit.push_back(files[i]);
          fit_sizes.push_back(size);
          fit_bytes += size;
          continue;
        }
        Complain(files[i], "skipped: " + plan.reasons[i]);
        all_skips.emplace_back(files[i], plan.reasons[i]);
      }
      if (fit.empty()) {
        struct stat st;
        Complain(archive, std::string("nothing to add: no file fits; ") +
                              (::stat(archive.c_str(), &st) == 0 ? "the archive is unchanged" : "no archive was made"));
        results = SkippedResults(all_skips);
        write_json(args.dry_run, "nothing to add: no file fits");
        return FinishOutput(kExitError);
      }
      return AddToArchive(args, archive, fit, fit_sizes, method, create_new, fit_bytes, skipped + plan.skipped,
                          all_skips);
    }
  }

  if (args.dry_run) {
    for (const std::string& f : files) {
      const bool rep = replacing.count(NameKey(BaseName(f))) > 0;
      if (args.json) {
        EntryResult result;
        result.name = BaseName(f);
        result.path = f;
        result.outcome = rep ? "replaced" : "added";
        results.push_back(std::move(result));
      } else {
        std::printf("would %s %s\n", rep ? "replace" : "add", Printable(f).c_str());
      }
    }
    write_json(true, "");
    Summary(args, archive, AddSummary(files.size() - replacing.size(), replacing.size(), skipped, 0, 0, true));
    return FinishOutput(skipped > 0 ? kExitWarning : kExitOk);
  }

  // The limits are looked at first: a run they would stop part way through
  // is refused before anything is read or written.
  ArchiveStart start = LookAtArchive(archive, create_new);
  if (!CheckEntryLimit(archive, start, files.size(), replacing.size())) return kExitError;

  Progress progress(DetectProgress(args.quiet), total_bytes);
  AddOptions options;
  options.method = method;
  options.create_new = create_new;
  options.discard_tail = args.discard_tail;
  options.jobs = JobCount(args.jobs);
  // A new archive (none yet, or --new) is built by the library under a
  // temporary name beside it and put in place only when complete, and so is
  // a rewrite that replaces entries: a failure or an interrupt leaves no
  // half-made archive, and the old one stays until then. Their entries are
  // therefore named only once the result is in place; an append names each
  // entry as it is counted, and a failed or interrupted append keeps
  // exactly the entries named.
  const bool building = create_new || !exists || rewriting;
  std::unordered_map<std::string, std::uint64_t> seen;  // by name: names are unique in a run
  for (std::size_t i = 0; i < files.size() && i < sizes.size(); ++i) seen[NameKey(BaseName(files[i]))] = sizes[i];
  // -v: an entry keeps the DOS attributes only, so a file's execute bits
  // are lost; each file that has any is noted on its line.
  std::unordered_set<std::string> executable;
  for (std::size_t i = 0; args.verbose && i < files.size(); ++i) {
    struct stat st;
    if (::stat(files[i].c_str(), &st) == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
      executable.insert(NameKey(BaseName(files[i])));
    }
  }
  std::vector<std::string> held_lines;
  std::size_t added = 0, replaced = 0;
  std::uint64_t bytes_in = 0, bytes_out = 0;
  std::unordered_map<std::string, std::string> path_of;  // by name, for --json
  if (args.json) {
    for (const std::string& f : files) path_of[NameKey(BaseName(f))] = f;
  }
  const std::size_t skip_results = results.size();
  options.on_entry = [&](const EntryInfo& info) {
    const bool rep = replacing.count(NameKey(info.name)) > 0;
    (rep ? replaced : added) += 1;
    bytes_in += info.header.original_size;
    bytes_out += info.packed_size;
    progress.Finish(info.name, info.header.original_size);
    if (args.json) {
      const auto path = path_of.find(NameKey(info.name));
      results.push_back(EntryResult{info.name, path == path_of.end() ? "" : path->second, rep ? "replaced" : "added",
                                    "", true, info.header.original_size, info.packed_size});
    }
    if (!args.verbose) return;
    std::string line = std::string(rep ? "replaced " : "added ") + Printable(info.name) + "  " +
                       std::to_string(info.header.original_size) + " -> " + std::to_string(info.packed_size) +
                       " bytes (" + FormatRatio(info.packed_size, info.header.original_size) + ", " +
                       MethodWord(info.header.method);
    const auto found = seen.find(NameKey(info.name));
    const std::string note = found == seen.end() ? "" : SizeNote(found->second, info.header.original_size);
    line += (note.empty() ? "" : "; " + note);
    if (executable.count(NameKey(info.name)) > 0) line += "; execute bits not kept";
    line += ")";
    if (building) {
      held_lines.push_back(std::move(line));
    } else {
      VerboseLine(line, args.json);
    }
  };
  options.on_progress = [&](const char* path, std::uint64_t done, std::uint64_t) {
    progress.Update(BaseName(path), done);
  };
  // A file the library finds no room for (the files before it took it, or
  // it grew while it was read) is skipped there, and the run goes on. Not in
  // a rewrite, which is all or nothing (the library ignores it there).
  std::size_t too_large = 0;
  if (!rewriting) {
    options.on_too_large = [&](const char* path, std::uint64_t room) {
      const auto found = seen.find(NameKey(BaseName(path)));
      const std::string why =
          found != seen.end() && found->second > room
              ? TooLargeReason(found->second, room, " after the files before it")
              : "it grew while it was read, past the " + Grouped(room) + " bytes an archive of at most " +
                    Grouped(kArchiveLimit) + " bytes, headers and names included, left for it";
      progress.Clear();
      Complain(path, "skipped: " + why);
      ++too_large;
      EntryResult result;
      result.name = BaseName(path);
      result.path = path;
      result.outcome = "skipped";
      result.reason = why;
      results.push_back(std::move(result));
    };
  }

  auto ctx = NewContext();
  SetLockFallback(*ctx, args.no_lock ? LockFallback::None : LockFallback::LockFile);
  StampChoice stamps;
  std::string stamp_error;
  ReadStampChoice(args, &stamps, &stamp_error);  // the command checked it before choosing files
  ApplyStampChoice(*ctx, stamps);
  std::int32_t r = rewriting ? UpdateFiles(*ctx, archive.c_str(), paths.data(), paths.size(), options)
                             : AddFiles(*ctx, archive.c_str(), paths.data(), paths.size(), options);
  progress.Clear();
  if (r < 0 || (!rewriting && r != 0)) {
    const ErrorInfo failed = FailureOr(*ctx, Failure::Io);
    const Failure f = failed.failure;
    std::string what = f == Failure::TooLarge && too_large == files.size() ? "nothing to add: no file fits"
                                                                          : DescribeFailure(failed, archive);
    if (building) {
      what += exists ? "; the archive is unchanged" : "; no archive was made";
    } else if (added > 0) {
      what += "; " + std::to_string(added) + " of " + std::to_string(files.size()) +
              " files were added before it";
    } else {
      what += "; nothing was added";
    }
    Complain(archive, what);
    // A new archive or a rewrite that failed keeps none of its entries.
    if (building) results.resize(skip_results);
    write_json(false, what);
    return StatusFor(f);
  }
  write_json(false, "");
  for (const std::string& line : held_lines) VerboseLine(line, args.json);
  skipped += too_large;
  Summary(args, archive, AddSummary(added, replaced, skipped, bytes_in, bytes_out, false));
  return skipped > 0 ? kExitWarning : kExitOk;
}

int RunAdd(const ParsedArgs& args) {
  const std::string& archive = args.operands[0];
  std::vector<std::string> operands;
  // "a - FILE...": the archive goes to standard output; a FILE "-" is
  // standard input as an entry (cli/streams.h).
  const bool to_stdout = archive == "-";
  if (!GatherNames(args, &operands)) return kExitError;
  if (!to_stdout && !CheckArchivePath(archive, false)) return kExitError;
  StdinEntry stdin_entry;
  if (const int taken = TakeStdinOperand(args, &operands, &stdin_entry); taken != kExitOk) return taken;
  {
    StampChoice stamps;
    std::string why;
    if (!ReadStampChoice(args, &stamps, &why)) {
      Complain("", why);
      return kExitUsage;
    }
  }
  InputRules rules;
  rules.recursive = args.recursive;
  rules.portable = !args.allow_unportable_names;
  // -x: a file's name (the entry it would make) or the path it is found at.
  const EntrySelection excludes(args, {});
  rules.excluded = [&](const std::string& path) { return excludes.Excluded(BaseName(path), path); };
  InputSelection sel;
  if (!SelectInputFiles(archive, operands, rules, &sel)) return kExitError;
  if (sel.files.empty()) {
    struct stat st;
    const std::string what = std::string("nothing to add; ") +
                             (::stat(archive.c_str(), &st) == 0 ? "the archive is unchanged" : "no archive was made");
    Complain(archive, what);
    if (args.json) {
      const std::string doc = JsonResults("add", archive, args.dry_run, SkippedResults(sel.skips),
                                          {"added", "replaced", "skipped"}, what);
      std::fwrite(doc.data(), 1, doc.size(), stdout);
    }
    return FinishOutput(kExitError);
  }
  // Names that are two files here but one on Windows or macOS, or one 8.3
  // alias: still added, each pair named.
  for (const std::string& line : NameClashWarnings(sel.files)) Complain("", line);
  if (to_stdout) {
    return FinishOutput(AddToStandardOutput(args, sel, args.store ? kMethodStored : kMethodCompressed));
  }
  int status = AddToArchive(args, archive, sel.files, sel.sizes, args.store ? kMethodStored : kMethodCompressed,
                            args.create_new, sel.total_bytes, sel.skipped, sel.skips);
  return FinishOutput(status);
}

}  // namespace kestrun::cli
