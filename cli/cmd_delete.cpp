// kestrun d ARCHIVE PATTERN...: delete the matching entries.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/json.h"
#include "cli/select.h"

namespace kestrun::cli {

int RunDelete(const ParsedArgs& args) {
  const std::string& archive = args.operands[0];
  std::vector<std::string> patterns;
  if (!GatherNames(args, &patterns)) return kExitError;
  if (!CheckArchivePath(archive, true)) return kExitError;

  // One call matches and deletes under one open of the archive: the archive
  // whose entries matched is the one rewritten, and when nothing matches it
  // is not rewritten at all. -v names what went, once it has gone.
  // Plain patterns go to the library as they are; -x, --literal and -T
  // lists choose each entry here (and a list that names nothing deletes
  // nothing, never everything).
  EntrySelection tracker(args, patterns);
  std::vector<std::string> doomed;
  auto ctx = NewContext();
  SetLockFallback(*ctx, args.no_lock ? LockFallback::None : LockFallback::LockFile);
  const auto gone = [&](const char* name) {
    if (tracker.PlainPatterns()) tracker.Match(name);
    doomed.push_back(name);
  };
  std::int32_t r = 0;
  if (tracker.PlainPatterns()) {
    std::vector<const char*> plain;
    for (const std::string& p : tracker.patterns()) plain.push_back(p.c_str());
    r = DeleteMatchingEntries(*ctx, archive.c_str(), plain.data(), plain.size(), gone, RuleOf(args), args.dry_run,
                              args.discard_tail);
  } else {
    r = DeleteSelectedEntries(
        *ctx, archive.c_str(), [&](const char* name) { return tracker.Match(name); }, gone, args.dry_run,
        args.discard_tail);
  }
  if (r == 1) {
    Complain(archive, FailureText(Failure::NotArchive));
    return kExitError;
  }
  if (r != 0) {
    // A broken chain is refused whole: deleting from it would lose the
    // entries behind the break.
    const ErrorInfo failed = FailureOr(*ctx, Failure::Io);
    const Failure f = failed.failure;
    Complain(archive, DescribeFailure(failed, archive) + "; nothing deleted, the archive is unchanged");
    return StatusFor(f);
  }
  int status = kExitOk;
  if (tracker.WarnUnmatched(archive) > 0) status = kExitWarning;
  std::vector<EntryResult> results;
  for (const std::string& name : doomed) {
    if (args.json) {
      EntryResult result;
      result.name = name;
      result.outcome = "deleted";
      results.push_back(std::move(result));
      if (args.verbose && !args.dry_run) VerboseLine("deleted " + Printable(name), true);
    } else if (args.dry_run) {
      std::printf("would delete %s\n", Printable(name).c_str());
    } else if (args.verbose) {
      VerboseLine("deleted " + Printable(name));
    }
  }
  if (args.json) {
    const std::string doc = JsonResults("delete", archive, args.dry_run, results, {"deleted"});
    std::fwrite(doc.data(), 1, doc.size(), stdout);
  }
  if (!doomed.empty()) {
    // The count left is read from the archive's header now: the new
    // archive's, or for a dry run the unchanged one's less what would go.
    const ArchiveStart now = LookAtArchive(archive, false);
    std::string text = std::string(args.dry_run ? "would delete " : "deleted ") +
                       Plural(doomed.size(), "entry", "entries");
    if (now.known) {
      const std::int64_t gone = args.dry_run ? static_cast<std::int64_t>(doomed.size()) : 0;
      const std::int64_t left = static_cast<std::int64_t>(now.entries) - gone;
      text += ", " + Grouped(static_cast<std::uint64_t>(left < 0 ? 0 : left)) + " left";
    }
    if (args.dry_run) text += "; nothing changed";
    Summary(args, archive, text);
  }
  return FinishOutput(status);
}

}  // namespace kestrun::cli
