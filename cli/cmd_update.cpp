// kestrun u ARCHIVE FILE...: refresh entries from files on disk.
//
// Each FILE (usually a plain path, the shell having expanded any glob)
// replaces the entry of the same name, or is added; the refreshed entries go
// to the end of the chain. Plain paths are refreshed in one rewrite, all or
// nothing; a FILE with the archive's own wildcards is expanded by the
// library, one at a time. A missing archive is created, as `add` would.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <unordered_set>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/progress.h"

namespace kestrun::cli {

int AddToArchive(const ParsedArgs& args, const std::string& archive,
                 const std::vector<std::string>& files, std::uint8_t method, bool create_new,
                 std::uint64_t total_bytes);

namespace {

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

int RunUpdate(const ParsedArgs& args) {
  const std::string& archive = args.operands[0];
  std::vector<std::string> inputs(args.operands.begin() + 1, args.operands.end());
  if (!CheckArchivePath(archive, false)) return kExitError;
  std::uint64_t total = 0;
  if (!CheckInputFiles(archive, inputs, true, &total)) return kExitError;

  struct stat st;
  if (::stat(archive.c_str(), &st) != 0 && errno == ENOENT) {
    for (const std::string& s : inputs) {
      if (BaseName(s).find_first_of("*?") != std::string::npos) {
        Complain(s, "wildcards are taken only when the archive exists (let the shell expand them)");
        return kExitError;
      }
    }
    int status = AddToArchive(args, archive, inputs, METHOD_COMPRESSED, false, total);
    if (status == kExitOk && args.verbose) {
      for (const std::string& s : inputs) VerboseLine("updated " + Printable(BaseName(s)));
    }
    return FinishOutput(status);
  }

  bool any_wildcard = false;
  for (const std::string& input : inputs) {
    if (BaseName(input).find_first_of("*?") != std::string::npos) any_wildcard = true;
  }
  // The names being refreshed, compared as the library compares them (ASCII
  // letters ignoring case); each entry of such a name is replaced.
  std::unordered_set<std::string> refreshing;
  if (!any_wildcard) {
    for (const std::string& input : inputs) refreshing.insert(LowerAscii(BaseName(input)));
  }

  // The archive is looked at first, for a clear message when it is not an
  // archive of this format or its chain is broken (nothing is changed then),
  // and for its entry count after the run.
  auto ctx = NewContext();
  ArchiveStart start;
  std::size_t replaced = 0;
  std::int32_t lr = ListEntries(*ctx, archive.c_str(), [&](const EntryInfo& info) {
    ++start.entries;
    if (!refreshing.empty() && refreshing.count(LowerAscii(info.name)) != 0) ++replaced;
    return true;
  });
  start.known = lr == 0;
  if (lr != 0) {
    Failure f = lr == 1 ? Failure::NotArchive
                        : (ctx->error.failure == Failure::None ? Failure::Damaged : ctx->error.failure);
    ctx->error.failure = f;
    Complain(archive, DescribeFailure(ctx->error, archive) + "; nothing updated");
    return StatusFor(f);
  }

  // Plain paths are refreshed in one rewrite: a count that would pass the
  // limit is refused before it starts. With wildcards the files are not
  // known yet, and the library stops at the limit.
  if (!any_wildcard && !CheckEntryLimit(archive, start, inputs.size(), replaced)) {
    return FinishOutput(kExitError);
  }

  Progress progress(DetectProgress(args.quiet), total);

  // Plain paths (the usual case, the shell having expanded the globs): one
  // rewrite for all of them, compressed on -j threads, all or nothing.
  if (!any_wildcard) {
    std::vector<const char*> paths;
    for (const std::string& input : inputs) paths.push_back(input.c_str());
    AddOptions options;
    options.method = METHOD_COMPRESSED;
    options.jobs = JobCount(args.jobs, inputs.size());
    // The rewrite takes the archive's place only at its end: what it did is
    // named once it is in place, and an interrupted one names nothing.
    std::vector<std::string> held_lines;
    options.on_entry = [&](const EntryInfo& info) {
      progress.Finish(info.name, info.header.original_size);
      if (args.verbose) held_lines.push_back("updated " + Printable(info.name));
    };
    options.on_progress = [&](const char* path, std::uint64_t done, std::uint64_t) {
      progress.Update(BaseName(path), done);
    };
    ResetContext(*ctx);
    std::int32_t r = UpdateFiles(*ctx, archive.c_str(), paths.data(), paths.size(), options);
    progress.Clear();
    if (r < 0) {
      Failure f = ctx->error.failure == Failure::None ? Failure::Io : ctx->error.failure;
      ctx->error.failure = f;
      Complain(archive, DescribeFailure(ctx->error, archive) + "; the archive is unchanged");
      return FinishOutput(StatusFor(f));
    }
    if (r == 0) {
      Complain(archive, "nothing to update");
      return FinishOutput(kExitWarning);
    }
    for (const std::string& line : held_lines) VerboseLine(line);
    return FinishOutput(kExitOk);
  }

  // Wildcards are the archive's own, expanded by the library one FILE at a time.
  int status = kExitOk;
  std::size_t refreshed = 0;  // FILE arguments done
  for (const std::string& input : inputs) {
    ResetContext(*ctx);
    progress.Update(BaseName(input), 0);
    std::int32_t r = Remplace(*ctx, archive.c_str(), input.c_str());
    if (r < 0) {
      Failure f = ctx->error.failure == Failure::None ? Failure::Io : ctx->error.failure;
      ctx->error.failure = f;
      std::string what = DescribeFailure(ctx->error, archive) + " while updating from " +
                         Printable(input) + "; that step left the archive unchanged";
      if (refreshed > 0) what += " (the " + std::to_string(refreshed) + " before it are done)";
      Complain(archive, what);
      return FinishOutput(WorseStatus(status, StatusFor(f)));
    }
    if (r == 0) {
      Complain(input, "no file matched");
      status = WorseStatus(status, kExitWarning);
      continue;
    }
    ++refreshed;
    struct stat fs;
    progress.Finish(BaseName(input),
                    ::stat(input.c_str(), &fs) == 0 ? static_cast<std::uint64_t>(fs.st_size) : 0);
    if (args.verbose) {
      bool wild = BaseName(input).find_first_of("*?") != std::string::npos;
      VerboseLine(wild ? "updated " + std::to_string(r) + (r == 1 ? " file" : " files") +
                             " matching " + Printable(input)
                       : "updated " + Printable(BaseName(input)));
    }
  }
  return FinishOutput(status);
}

}  // namespace kestrun::cli
