// kestrun a ARCHIVE FILE...: add files, creating the archive when missing.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/interrupt.h"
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
  std::vector<const char*> paths;
  for (const std::string& f : files) paths.push_back(f.c_str());

  Progress progress(DetectProgress(args.quiet), total_bytes);
  AddOptions options;
  options.method = method;
  options.create_new = create_new;
  options.jobs = JobCount(args.jobs, files.size());
  bool verbose = args.verbose;
  options.on_entry = [&](const EntryInfo& info) {
    progress.Finish(info.name, info.header.original_size);
    if (verbose) {
      VerboseLine("added " + Printable(info.name) + "  " + std::to_string(info.header.original_size) +
                  " -> " + std::to_string(info.packed_size) + " bytes (" +
                  FormatRatio(info.packed_size, info.header.original_size) + ", " +
                  MethodWord(info.header.method) + ")");
    }
  };
  options.on_progress = [&](const char* path, std::uint64_t done, std::uint64_t) {
    progress.Update(BaseName(path), done);
  };

  // An archive this run creates goes again if the run is interrupted.
  struct stat st;
  bool fresh = ::stat(archive.c_str(), &st) != 0 && errno == ENOENT;
  if (fresh) {
    RemoveOnInterrupt(archive.c_str());
    CatchInterrupts();
  }
  auto ctx = NewContext();
  std::int32_t r = AddFiles(*ctx, archive.c_str(), paths.data(), paths.size(), options);
  RemoveOnInterrupt(nullptr);
  progress.Clear();
  if (r != 0) {
    Failure f = ctx->error.failure == Failure::None ? Failure::Io : ctx->error.failure;
    ctx->error.failure = f;
    Complain(archive, DescribeFailure(ctx->error, archive));
    return StatusFor(f);
  }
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
