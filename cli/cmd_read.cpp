// kestrun t / x / p: the three commands that read entries' contents.
//
//   t ARCHIVE [PATTERN...]          expand and check every matching entry
//   x ARCHIVE [PATTERN...] [-o DIR] extract, never replacing files unless told
//   p ARCHIVE [PATTERN...]          contents to stdout, CRC checked
//
// They go on after a damaged entry, name each one, and end with status 2.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "cli/select.h"
#include "cli/streams.h"

namespace kestrun::cli {

namespace {

// Standard output; the first failed write's reason is kept, so that a full
// disk or a closed pipe is said once, as what it is.
class StdoutSink : public codec::Sink {
 public:
  bool Write(const std::uint8_t* buffer, std::uint32_t n) override {
    if (std::fwrite(buffer, 1, n, stdout) == n) return true;
    if (error == 0) error = errno != 0 ? errno : EIO;
    return false;
  }
  int error = 0;
};

// A file extraction kept that is already the entry: a regular file of the
// entry's size whose stamp, as the archive would store it, is the entry's.
// A second x over its own output finds every file so, and says nothing of
// each.
bool AlreadyThere(const Context& ctx, const std::string& path, const EntryInfo& e) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != e.header.original_size) {
    return false;
  }
  std::uint16_t dos_date = 0;
  std::uint16_t dos_time = 0;
  return FileStamp(ctx, path.c_str(), &dos_date, &dos_time) && dos_date == e.header.dos_date &&
         dos_time == e.header.dos_time;
}

// Warnings of one kind are written for the first kLimit files; the rest
// are counted, and said in one line at the end ("... and 420 more kept"),
// so that a run over thousands of files does not bury everything else.
class WarningRun {
 public:
  static constexpr std::size_t kLimit = 10;
  // True when this warning is to be written.
  bool Take() { return ++count_ <= kLimit; }
  // Writes the line for the warnings not written, if any.
  void Finish(const std::string& subject, const char* what) const {
    if (count_ > kLimit) Complain(subject, "\u2026 and " + Grouped(count_ - kLimit) + " more " + what);
  }

 private:
  std::size_t count_ = 0;
};

// What extraction would do with one entry, told without writing: the file
// at path made, replaced or kept under the policy, as the library decides.
const char* DryChoice(const Context& ctx, const std::string& path, const EntryInfo& e, Overwrite policy) {
  if (!UnsafeNameReason(e.name).empty()) return "refuse";
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "extract";
  if (policy == Overwrite::Always) return "replace";
  if (policy == Overwrite::Never) return "keep";
  // Newer: replaced only when the file's stamp, as the archive would store
  // it, is older than the entry's; a directory, or a time that cannot be
  // read, counts as older, as extraction counts it.
  if (S_ISDIR(st.st_mode)) return "replace";
  std::uint16_t dos_date = 0;
  std::uint16_t dos_time = 0;
  if (!FileStamp(ctx, path.c_str(), &dos_date, &dos_time)) return "replace";
  return DosStamp(dos_date, dos_time) < DosStamp(e.header.dos_date, e.header.dos_time) ? "replace" : "keep";
}

// mkdir -p: the directory -o names, made when missing.
bool MakeDirectories(const std::string& dir, std::string* why) {
  std::string part;
  for (std::size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      if (!part.empty() && part != "/") {
        struct stat st;
        if (::stat(part.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode)) {
            *why = Printable(part) + " is not a directory";
            return false;
          }
        } else if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
          *why = "cannot create " + Printable(part) + ": " + std::strerror(errno);
          return false;
        }
      }
    }
    if (i < dir.size()) part += dir[i];
  }
  return true;
}

// x -n: every matching entry and what extraction would do with it, from a
// walk of the chain; nothing is made, not even the output directory.
int DryExtract(const ParsedArgs& args, const std::string& archive, const std::vector<std::string>& patterns,
               const std::string& out_dir, ArchiveStream* input) {
  EntrySelection tracker(args, patterns);
  auto ctx = NewContext();
  SetStampZone(*ctx, args.utc ? StampZone::Utc : StampZone::Local);
  std::size_t extract = 0, keep = 0, refuse = 0;
  std::uint64_t bytes = 0;
  std::vector<EntryResult> results;
  auto visit = [&](const EntryInfo& e) {
    if (!tracker.Match(e.name)) return true;
    const std::string path = out_dir + e.name;
    const std::string choice = DryChoice(*ctx, path, e, args.overwrite);
    EntryResult result{e.name, path, "extracted", "", true, e.header.original_size, e.packed_size};
    if (choice == "keep") {
      ++keep;
      result.outcome = "kept";
      result.reason = "a file of its name exists";
    } else if (choice == "refuse") {
      ++refuse;
      result.outcome = "refused";
      result.path.clear();
      result.reason = UnsafeNameReason(e.name);
    } else {
      ++extract;
      bytes += e.header.original_size;
      if (choice == "replace") result.reason = "replaces the file of its name";
    }
    if (args.json) {
      results.push_back(std::move(result));
    } else {
      std::printf("would %s %s\n", choice.c_str(), Printable(choice == "refuse" ? e.name : path).c_str());
    }
    return true;
  };
  // --salvage: the entries every verifying scan finds, as extraction would
  // take them; else the counted chain.
  ScanReport report;
  std::int32_t r = 0;
  if (args.salvage) {
    r = ScanArchive(*ctx, archive.c_str(), ScanDepth::Full, &report);
    if (r == 0) {
      for (const ScannedEntry& s : report.entries) visit(s.info);
    }
  } else if (input != nullptr) {
    r = ListEntriesFrom(*ctx, archive.c_str(), *input, visit, &report);
  } else {
    r = ListEntries(*ctx, archive.c_str(), visit);
  }
  int status = kExitOk;
  if (r == 0 && args.salvage) status = ReportSalvage(archive, report);
  std::string error;
  if (r != 0) {
    const ErrorInfo failed = FailureOr(*ctx, Failure::Damaged);
    const Failure f = failed.failure;
    error = input != nullptr && input->error() != 0 ? input->ErrorText() : DescribeFailure(failed, archive);
    Complain(archive, error);
    status = StatusFor(f);
  }
  if (args.json) {
    const std::string doc =
        JsonResults("extract", archive, true, results, {"extracted", "kept", "refused"}, error);
    std::fwrite(doc.data(), 1, doc.size(), stdout);
  }
  if (tracker.WarnUnmatched(archive) > 0) status = WorseStatus(status, kExitWarning);
  if (keep > 0 && !args.overwrite_chosen) status = WorseStatus(status, kExitWarning);
  if (refuse > 0) status = WorseStatus(status, kExitError);
  std::string text = "would extract " + Plural(extract, "file", "files");
  if (extract > 0) text += " (" + Grouped(bytes) + " bytes)";
  if (keep > 0) text += ", keep " + Grouped(keep);
  if (refuse > 0) text += ", refuse " + Grouped(refuse) + " unsafe";
  Summary(args, archive, text + "; nothing changed");
  return FinishOutput(status);
}

int RunRead(const ParsedArgs& args, ReadMode mode) {
  const std::string& archive = args.operands[0];
  std::vector<std::string> patterns;
  if (!GatherNames(args, &patterns)) return kExitError;
  // An archive on standard input or a pipe is read once, as it comes: no
  // scan goes first (cli/streams.h).
  bool streamed = false;
  ArchiveStream input;
  if (const int opened = OpenArchiveToRead(args, archive, &input, &streamed); opened != kExitOk) return opened;
  // The output directory as a prefix, as messages and -v lines name files.
  std::string out_dir;
  if (mode == ReadMode::Extract && !args.out_dir.empty()) {
    out_dir = args.out_dir;
    if (out_dir.back() != '/') out_dir += '/';
  }
  // A dry run walks the chain once, on its own, and makes nothing.
  if (mode == ReadMode::Extract && args.dry_run) {
    return DryExtract(args, archive, patterns, out_dir, streamed ? &input : nullptr);
  }

  // One scan first: clear messages for files that are no archive, the byte
  // total for the progress line, and what lies outside the counted chain
  // (a break, bytes after its end, entries no count reaches) noticed even
  // when no entry there matches. With --salvage it is the full scan, whose
  // entries are the ones read and whose losses are named at the end.
  auto ctx = NewContext();
  ScanReport report;
  const char* salvage_verb = mode == ReadMode::Test ? "tests" : mode == ReadMode::Extract ? "extracts" : "prints";
  if (!streamed) {
    std::int32_t sr =
        ScanArchive(*ctx, archive.c_str(), args.salvage ? ScanDepth::Full : ScanDepth::Tail, &report);
    if (sr == 1) {
      Complain(archive, FailureText(Failure::NotArchive));
      return kExitError;
    }
    if (sr != 0) {
      const ErrorInfo failed = FailureOr(*ctx, Failure::Io);
      Complain(archive, DescribeFailure(failed, archive));
      return StatusFor(failed.failure);
    }
    if (!args.salvage && !report.header_sound) return ReportChainState(archive, report, salvage_verb, "");
  }
  std::uint64_t total = 0;
  std::size_t entry_count = 0, matching = 0;
  {
    EntrySelection counting(args, patterns);
    for (const ScannedEntry& s : report.entries) {
      if (!args.salvage && !s.counted) continue;
      if (counting.Match(s.info.name)) {
        total += s.info.header.original_size;
        ++matching;
      }
      ++entry_count;
    }
  }

  // The output directory is made only once there is something to put in it
  // (before reading a stream, which cannot be looked at first).
  std::string why;
  if (!out_dir.empty() && (matching > 0 || streamed) && !MakeDirectories(args.out_dir, &why)) {
    Complain(args.out_dir, why);
    return kExitError;
  }
  bool chain_broken = !args.salvage && !report.chain_whole;
  ResetContext(*ctx);
  // --utc: the stamps are UTC, both those given to files and those that
  // --overwrite=newer compares.
  SetStampZone(*ctx, args.utc ? StampZone::Utc : StampZone::Local);

  EntrySelection tracker(args, patterns);
  std::vector<const char*> plain_patterns;
  if (tracker.PlainPatterns()) {
    for (const std::string& p : tracker.patterns()) plain_patterns.push_back(p.c_str());
  }
  ProgressSettings settings = DetectProgress(args.quiet);
  // Contents printed on the terminal itself would be torn by the line.
  if (mode == ReadMode::Print && ::isatty(STDOUT_FILENO)) settings.enabled = false;
  Progress progress(settings, total);
  StdoutSink sink;
  int status = kExitOk;
  std::size_t done = 0, failed = 0, kept = 0, already = 0;
  WarningRun kept_warnings;
  std::uint64_t bytes_done = 0;

  ReadOptions options;
  options.mode = mode;
  options.out_dir = out_dir.c_str();
  options.overwrite = args.overwrite;
  // Plain patterns go to the library as they are; -x, --literal and -T
  // lists choose each entry here.
  options.patterns = plain_patterns.empty() ? nullptr : plain_patterns.data();
  options.pattern_count = plain_patterns.size();
  options.rule = RuleOf(args);
  if (streamed) {
    options.source = &input;
    options.source_report = &report;
  }
  if (!tracker.PlainPatterns()) options.select = [&](const char* name) { return tracker.Match(name); };
  options.jobs = args.jobs;  // 0 when not given: the library's default
  options.sink = mode == ReadMode::Print ? &sink : nullptr;
  options.salvage = args.salvage;
  // The scan above is the one the salvage read takes its entries from.
  options.salvage_report = args.salvage ? &report : nullptr;
  options.on_progress = [&](const char* name, std::uint64_t bytes, std::uint64_t) {
    progress.Update(name, bytes);
  };
  // In on_entry ctx.error says why this entry failed; after the call it holds
  // the call's first failure, which is reported only when no entry message
  // said it already (a chain that breaks, an archive that cannot be read).
  std::set<std::string> reported;
  // --json: one record per entry, from the outcome the library gives it.
  std::vector<EntryResult> results;
  const bool to_stderr = args.json || mode == ReadMode::Print;
  options.on_entry = [&](const EntryInfo& info, int outcome) {
    if (tracker.PlainPatterns()) tracker.Match(info.name);
    progress.Finish(info.name, info.header.original_size);
    EntryResult result{info.name, mode == ReadMode::Extract ? out_dir + info.name : "", "", "", true,
                       info.header.original_size, info.packed_size};
    if (outcome == 0) {
      ++done;
      bytes_done += info.header.original_size;
      result.outcome = mode == ReadMode::Test ? "tested" : "extracted";
      if (args.verbose) {
        if (mode == ReadMode::Test) VerboseLine("OK     " + Printable(info.name), to_stderr);
        if (mode == ReadMode::Extract) VerboseLine("x " + Printable(out_dir + info.name), to_stderr);
        if (mode == ReadMode::Print) VerboseLine("p " + Printable(info.name), true);
      }
    } else if (outcome == 1 && AlreadyThere(*ctx, out_dir + info.name, info)) {
      // The file is the entry's already (an earlier x made it): counted, not
      // warned about, whatever the policy.
      ++already;
      result.outcome = "kept";
      result.reason = "already there: a file of its size and time";
      if (args.verbose) VerboseLine("already there " + Printable(out_dir + info.name), to_stderr);
    } else if (outcome == 1) {
      ++kept;
      result.outcome = "kept";
      result.reason = args.overwrite == Overwrite::Newer ? "a file of its name exists, as new as the entry"
                                                         : "a file of its name exists";
      if (args.overwrite_chosen) {
        // The policy the user chose did what it says: no warning.
        if (args.verbose) VerboseLine("kept " + Printable(out_dir + info.name), to_stderr);
      } else {
        if (kept_warnings.Take()) {
          Complain(out_dir + info.name,
                   "exists, not replaced (use -f or --overwrite=always to replace it, "
                   "--overwrite=never to keep it without a warning)");
        }
        status = WorseStatus(status, kExitWarning);
      }
    } else if (mode == ReadMode::Print && sink.error != 0) {
      // Standard output failed: said once, below, and nothing more is read.
      return false;
    } else if (CaughtSignal() != 0) {
      // Stopped by a signal, not damaged: said once, below.
      return true;
    } else {
      ++failed;
      ErrorInfo e = LastFailure(*ctx);
      if (e.failure == Failure::None || e.failure == Failure::Exists) e.failure = Failure::Damaged;
      std::memcpy(e.entry, info.name, strnlen(info.name, sizeof e.entry - 1) + 1);
      e.entry[sizeof e.entry - 1] = '\0';
      std::string message = DescribeFailure(e, archive);
      Complain(archive, message);
      reported.insert(message);
      status = WorseStatus(status, StatusFor(e.failure));
      result.outcome = e.failure == Failure::UnsafeName ? "refused"
                       : e.failure == Failure::Damaged  ? "damaged"
                                                        : "failed";
      result.reason = e.failure == Failure::UnsafeName ? UnsafeNameReason(info.name) : message;
      if (e.failure == Failure::UnsafeName) result.path.clear();
    }
    if (args.json) results.push_back(std::move(result));
    return true;
  };

  std::int32_t r = ReadEntries(*ctx, archive.c_str(), options);
  progress.Clear();
  if (streamed) {
    // What the one pass saw stands for the scan of a file.
    if (r < 0 && LastFailure(*ctx).failure == Failure::NotArchive && input.error() == 0) {
      Complain(archive, FailureText(Failure::NotArchive));
      return kExitError;
    }
    chain_broken = !report.chain_whole;
    entry_count = static_cast<std::size_t>(report.chain_entries);
    matching = done + kept + already + failed;
  }
  kept_warnings.Finish(archive, "kept");
  if (mode == ReadMode::Print) std::fflush(stdout);
  const char* json_command = mode == ReadMode::Test ? "test" : "extract";
  const std::vector<const char*> json_outcomes =
      mode == ReadMode::Test ? std::vector<const char*>{"tested", "damaged", "failed"}
                             : std::vector<const char*>{"extracted", "kept", "refused", "damaged", "failed"};
  if (CaughtSignal() != 0) {
    if (args.json) {
      const std::string doc = JsonResults(json_command, archive, false, results, json_outcomes, "interrupted");
      std::fwrite(doc.data(), 1, doc.size(), stdout);
    }
    // What was finished stays: each extracted file is whole, and the one
    // being written when the signal came is gone.
    const char* verb = mode == ReadMode::Extract ? " extracted" : mode == ReadMode::Test ? " tested" : " printed";
    // A stream's count of entries is not known before the end.
    const std::string of = streamed ? "" : " of " + std::to_string(matching);
    Complain(archive, "interrupted; " + std::to_string(done) + of +
                          ((streamed ? done : matching) == 1 ? " entry" : " entries") + verb + " before it");
    return FinishOutput(kExitError);
  }

  if (mode == ReadMode::Print && sink.error != 0) {
    std::clearerr(stdout);
    Complain("", std::string("write error on standard output: ") + std::strerror(sink.error));
    return kExitError;
  }
  std::string run_error;
  if (r < 0) {
    const ErrorInfo failed = FailureOr(*ctx, Failure::Io);
    const Failure f = failed.failure;
    std::string message =
        streamed && input.error() != 0 ? input.ErrorText() : DescribeFailure(failed, archive);
    // A break in the chain is reported once, below, from the first walk.
    bool said = reported.count(message) > 0 || (chain_broken && f == Failure::Damaged &&
                                                failed.entry[0] == '\0');
    if (!said) Complain(archive, message);
    if (chain_broken) {
      run_error = ChainBreakText(report);
    } else if (!said) {
      run_error = message;
    }
    status = WorseStatus(status, StatusFor(f));
  }
  if (args.json && mode != ReadMode::Print) {
    const std::string doc = JsonResults(json_command, archive, false, results, json_outcomes, run_error);
    std::fwrite(doc.data(), 1, doc.size(), stdout);
  }
  status = WorseStatus(status, args.salvage   ? ReportSalvage(archive, report)
                              : streamed ? ReportStreamState(archive, report, "")
                                         : ReportChainState(archive, report, salvage_verb, ""));
  const bool empty = entry_count == 0 && patterns.empty() && args.files_from.empty() && !chain_broken;
  if (empty && mode == ReadMode::Test) {
    // Nothing to check is not a fault of the archive: one line says so.
    if (!args.quiet) std::fprintf(args.json ? stderr : stdout, "%s: no entries\n", Printable(archive).c_str());
    return FinishOutput(status);
  }
  if (empty) {
    Complain(archive, "the archive holds no entries");
    status = WorseStatus(status, kExitWarning);
  }
  if (tracker.WarnUnmatched(archive) > 0) status = WorseStatus(status, kExitWarning);

  if (mode == ReadMode::Extract && (done > 0 || kept > 0 || already > 0)) {
    std::string text = "extracted " + Plural(done, "file", "files");
    if (done > 0) text += " (" + Grouped(bytes_done) + " bytes)";
    if (already > 0) text += ", " + Grouped(already) + " already there";
    if (kept > 0) text += ", kept " + Grouped(kept);
    if (failed > 0) text += ", " + Grouped(failed) + " failed";
    Summary(args, archive, text);
  }

  if (mode == ReadMode::Test && !args.quiet) {
    std::size_t tested = done + failed;
    std::string line = Printable(archive) + ": ";
    if (failed > 0) line += std::to_string(failed) + " of ";
    line += std::to_string(tested) + (tested == 1 ? " entry " : " entries ");
    line += failed > 0 ? "damaged" : "OK";
    if (chain_broken) line += ", then " + ChainBreakText(report);
    // With --json standard output carries the document alone.
    std::fprintf(args.json ? stderr : stdout, "%s\n", line.c_str());
  }
  return FinishOutput(status);
}

}  // namespace

int RunTest(const ParsedArgs& args) { return RunRead(args, ReadMode::Test); }
int RunExtract(const ParsedArgs& args) { return RunRead(args, ReadMode::Extract); }
int RunPrint(const ParsedArgs& args) { return RunRead(args, ReadMode::Print); }

}  // namespace kestrun::cli
