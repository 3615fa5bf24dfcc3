// kestrun d ARCHIVE PATTERN...: delete the matching entries.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/format.h"

namespace kestrun::cli {

int RunDelete(const ParsedArgs& args) {
  const std::string& archive = args.operands[0];
  std::vector<std::string> patterns(args.operands.begin() + 1, args.operands.end());
  if (!CheckArchivePath(archive, true)) return kExitError;

  // One call matches and deletes under one open of the archive: the archive
  // whose entries matched is the one rewritten, and when nothing matches it
  // is not rewritten at all. -v names what went, once it has gone.
  PatternTracker tracker(patterns, RuleOf(args));
  std::vector<std::string> doomed;
  auto ctx = NewContext();
  SetLockFallback(*ctx, args.no_lock ? LockFallback::None : LockFallback::LockFile);
  std::int32_t r = DeleteMatchingEntries(
      *ctx, archive.c_str(), tracker.data(), tracker.size(),
      [&](const char* name) {
        tracker.Match(name);
        doomed.push_back(name);
      },
      tracker.rule(), args.dry_run, args.discard_tail);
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
  for (const std::string& name : doomed) {
    if (args.dry_run) {
      std::printf("would delete %s\n", Printable(name).c_str());
    } else if (args.verbose) {
      VerboseLine("deleted " + Printable(name));
    }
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
