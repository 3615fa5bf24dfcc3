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

  // One call matches and deletes under one open of the archive: the archive
  // whose entries matched is the one rewritten, and when nothing matches it
  // is not rewritten at all. -v names what went.
  PatternTracker tracker(patterns);
  std::vector<std::string> doomed;
  auto ctx = NewContext();
  std::int32_t r = DeleteMatchingEntries(*ctx, archive.c_str(), tracker.data(), tracker.size(),
                                         [&](const char* name) {
                                           tracker.Match(name);
                                           doomed.push_back(name);
                                         });
  if (r == 1) {
    Complain(archive, FailureText(Failure::NotArchive));
    return kExitError;
  }
  if (r != 0) {
    // A broken chain is refused whole: deleting from it would lose the
    // entries behind the break.
    Failure f = ctx->error.failure == Failure::None ? Failure::Io : ctx->error.failure;
    ctx->error.failure = f;
    Complain(archive, DescribeFailure(ctx->error, archive) + "; nothing deleted, the archive is unchanged");
    return StatusFor(f);
  }
  int status = kExitOk;
  if (tracker.WarnUnmatched(archive) > 0) status = kExitWarning;
  if (args.verbose) {
    for (const std::string& name : doomed) VerboseLine("deleted " + Printable(name));
  }
  return FinishOutput(status);
}

}  // namespace kestrun::cli
