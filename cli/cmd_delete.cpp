// kestrun d ARCHIVE PATTERN...: delete the matching entries.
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

  // Find the matching entries first: when nothing matches, the archive is
  // not rewritten at all, and -v can name what goes.
  PatternTracker tracker(patterns);
  std::vector<std::string> doomed;
  auto ctx = NewContext();
  std::int32_t lr = ListEntries(*ctx, archive.c_str(), [&](const EntryInfo& e) {
    if (tracker.Match(e.name)) doomed.push_back(e.name);
    return true;
  });
  if (lr == 1) {
    Complain(archive, FailureText(Failure::NotArchive));
    return kExitError;
  }
  if (lr != 0) {
    // Deleting from a broken chain would lose the entries behind the break.
    Failure f = ctx->error.failure == Failure::None ? Failure::Damaged : ctx->error.failure;
    ctx->error.failure = f;
    Complain(archive, DescribeFailure(ctx->error, archive) + "; nothing deleted");
    return StatusFor(f);
  }
  int status = kExitOk;
  if (tracker.WarnUnmatched(archive) > 0) status = kExitWarning;
  if (doomed.empty()) return status;

  InitContext(ctx.get());
  std::int32_t r = DeleteEntries(*ctx, archive.c_str(), tracker.data(), tracker.size());
  if (r == 1) {
    Complain(archive, FailureText(Failure::NotArchive));
    return kExitError;
  }
  if (r != 0) {
    Failure f = ctx->error.failure == Failure::None ? Failure::Io : ctx->error.failure;
    ctx->error.failure = f;
    Complain(archive, DescribeFailure(ctx->error, archive) + "; the archive is unchanged");
    return StatusFor(f);
  }
  if (args.verbose) {
    for (const std::string& name : doomed) VerboseLine("deleted " + Printable(name));
  }
  return FinishOutput(status);
}

}  // namespace kestrun::cli
