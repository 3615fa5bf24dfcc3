// kestrun a ARCHIVE FILE...: add files, creating the archive when missing.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/progress.h"

namespace kestrun::cli {

namespace {

std::string MethodWord(std::uint8_t method) {
  return method == METHOD_STORED ? "stored" : "compressed";
}

}  // namespace

// Adds files with AddFiles; shared with `update` when the archive is missing.
int AddToArchive(const ParsedArgs& args, const std::string& archive,
                 const std::vector<std::string>& files, std::uint8_t method, bool create_new,
                 std::uint64_t total_bytes) {
  // The limits are looked at first: a run they would stop part way through
  // is refused before anything is read or written.
  ArchiveStart start = LookAtArchive(archive, create_new);
  if (!CheckEntryLimit(archive, start, files.size(), 0)) return kExitError;
  if (method == METHOD_STORED && !CheckStoredSize(archive, start, files)) return kExitError;

  std::vector<const char*> paths;
  for (const std::string& f : files) paths.push_back(f.c_str());

  Progress progress(DetectProgress(args.quiet), total_bytes);
  AddOptions options;
  options.method = method;
  options.create_new = create_new;
  options.jobs = JobCount(args.jobs, files.size());
  // A new archive (none yet, or --new) is built by the library under a
  // temporary name beside it and put in place only when complete: a failure
  // or an interrupt leaves no half-made archive, and --new keeps the old one
  // until then. Its entries are therefore named only once it is in place;
  // an append names each entry as it is counted, and a failed or interrupted
  // append keeps exactly the entries named.
  struct stat old;
  const bool exists = ::stat(archive.c_str(), &old) == 0;
  const bool building = create_new || !exists;
  std::vector<std::string> held_lines;
  std::size_t added = 0;
  options.on_entry = [&](const EntryInfo& info) {
    ++added;
    progress.Finish(info.name, info.header.original_size);
    if (!args.verbose) return;
    std::string line = "added " + Printable(info.name) + "  " + std::to_string(info.header.original_size) +
                       " -> " + std::to_string(info.packed_size) + " bytes (" +
                       FormatRatio(info.packed_size, info.header.original_size) + ", " +
                       MethodWord(info.header.method) + ")";
    if (building) {
      held_lines.push_back(std::move(line));
    } else {
      VerboseLine(line);
    }
  };
  options.on_progress = [&](const char* path, std::uint64_t done, std::uint64_t) {
    progress.Update(BaseName(path), done);
  };

  auto ctx = NewContext();
  std::int32_t r = AddFiles(*ctx, archive.c_str(), paths.data(), paths.size(), options);
  progress.Clear();
  if (r != 0) {
    Failure f = ctx->error.failure == Failure::None ? Failure::Io : ctx->error.failure;
    ctx->error.failure = f;
    std::string what = DescribeFailure(ctx->error, archive);
    if (building) {
      what += exists ? "; the archive is unchanged" : "; no archive was made";
    } else if (added > 0) {
      what += "; " + std::to_string(added) + " of " + std::to_string(files.size()) +
              " files were added before it";
    } else {
      what += "; nothing was added";
    }
    Complain(archive, what);
    return StatusFor(f);
  }
  for (const std::string& line : held_lines) VerboseLine(line);
  return kExitOk;
}

int RunAdd(const ParsedArgs& args) {
  const std::string& archive = args.operands[0];
  std::vector<std::string> files(args.operands.begin() + 1, args.operands.end());
  if (!CheckArchivePath(archive, false)) return kExitError;
  std::uint64_t total = 0;
  if (!CheckInputFiles(archive, files, false, &total)) return kExitError;
  int status = AddToArchive(args, archive, files, args.store ? METHOD_STORED : METHOD_COMPRESSED,
                            args.create_new, total);
  return FinishOutput(status);
}

}  // namespace kestrun::cli
