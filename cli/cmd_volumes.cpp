// kestrun split FILE [SIZE] and kestrun join VOLUME-OR-FILE.
//
// Volumes are named after the file: REPORT.DOC gives REPORT.P00, REPORT.P01,
// ... beside it. Neither command replaces an existing file unless -f is given.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/interrupt.h"
#include "cli/size.h"
#include "kestrun/volumes.h"

namespace kestrun::cli {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The path of volume k of the file at path: everything up to its last dot,
// then "P" and at least two digits.
std::string VolumePath(const std::string& path, int k) {
  std::size_t dot = path.rfind('.');
  char number[16];
  std::snprintf(number, sizeof number, "P%02d", k);
  return path.substr(0, dot + 1) + number;
}

// "P00", "p07", "P123": the extension of a volume; sets *number.
bool IsVolumeExtension(const std::string& ext, int* number) {
  if (ext.size() < 3 || (ext[0] != 'P' && ext[0] != 'p')) return false;
  int n = 0;
  for (std::size_t i = 1; i < ext.size(); ++i) {
    if (ext[i] < '0' || ext[i] > '9' || i > 4) return false;
    n = n * 10 + (ext[i] - '0');
  }
  *number = n;
  return true;
}

// The name a first volume records for its file, or "" when the volume cannot
// be read that far (the join itself then reports why). The library opens
// regular files only and never waits for a writer on a pipe: when the open
// is refused, it returns false and *open_error says why.
bool StoredName(const std::string& first_volume, std::string* name, bool* unsafe,
                ErrorInfo* open_error) {
  *unsafe = false;
  name->clear();
  char stored[volumes::kMaxVolumePath];
  if (!volumes::ReadSourceName(first_volume.c_str(), stored, sizeof stored, open_error)) return false;
  name->assign(stored);
  // The join creates only a name the library's one rule takes; an empty one
  // (a volume cut short) is left to the join to explain.
  *unsafe = !name->empty() && !IsSafeEntryName(stored);
  return true;
}

// Which volume a failed join stopped at, and why, in words: "big.P02 is
// missing", "big.P01 is short: 1,000 of 100,039 bytes"; "" when the library
// named no volume (a failure of the system, said by its reason instead).
std::string FaultText(const volumes::VolumeFault& fault) {
  const std::string volume = Printable(fault.path);
  switch (fault.problem) {
    case volumes::VolumeProblem::None: return "";
    case volumes::VolumeProblem::Missing: return volume + " is missing";
    case volumes::VolumeProblem::Short:
      return volume + " is short: " + Grouped(fault.size) + " of " + Grouped(fault.expected) + " bytes";
    case volumes::VolumeProblem::Long:
      return volume + " is too long: " + Grouped(fault.size) + " bytes, " + Grouped(fault.expected) +
             " expected";
    case volumes::VolumeProblem::Foreign: return volume + " is from another split";
    case volumes::VolumeProblem::Misplaced: {
      char number[16];
      std::snprintf(number, sizeof number, "P%02u", static_cast<unsigned>(fault.header_volume));
      return volume + " is out of place: its header is the one of volume " + number;
    }
    case volumes::VolumeProblem::NotVolume: return volume + " is not a volume of a split";
  }
  return "";
}

// The copy buffer of Split and UnSplit, page-aligned: the copies run at the
// speed of the disk only when their blocks are aligned in memory.
struct AlignedScratch {
  AlignedScratch() : data(static_cast<std::uint8_t*>(std::aligned_alloc(4096, kSize))) {
    if (data == nullptr) throw std::bad_alloc();
  }
  ~AlignedScratch() { std::free(data); }
  AlignedScratch(const AlignedScratch&) = delete;
  AlignedScratch& operator=(const AlignedScratch&) = delete;
  static constexpr std::size_t kSize = (volumes::kCopyBlock + 4095) / 4096 * 4096;
  std::uint8_t* data;
};

}  // namespace

int RunSplit(const ParsedArgs& args) {
  const std::string& file = args.operands[0];
  std::uint64_t size = volumes::kDefaultVolumeSize;
  if (args.operands.size() > 1) {
    std::string why;
    if (!ParseSize(args.operands[1], &size, &why)) {
      Complain("", "bad volume size '" + Printable(args.operands[1]) + "': " + why);
      return kExitUsage;
    }
    if (size <= 1000) {
      Complain("", "bad volume size '" + Printable(args.operands[1]) +
                       "': a volume takes more than 1000 bytes");
      return kExitUsage;
    }
    if (size > 0xFFFFFFFFull) {
      Complain("", "bad volume size '" + Printable(args.operands[1]) +
                       "': at most 4 GiB less one byte");
      return kExitUsage;
    }
  }

  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    Complain(file, errno == ENOENT ? "not found" : std::strerror(errno));
    return kExitError;
  }
  if (S_ISDIR(st.st_mode)) {
    Complain(file, "is a directory; split takes one file");
    return kExitError;
  }
  if (!S_ISREG(st.st_mode)) {
    Complain(file, "not a plain file");
    return kExitError;
  }
  if (file.size() >= volumes::kMaxVolumePath) {
    Complain(file, "path too long (at most 259 characters)");
    return kExitError;
  }
  if (BaseName(file).find('.') == std::string::npos) {
    Complain(file, "the name needs an extension: its volumes take its place (NAME.P00, "
                   "NAME.P01, ...)");
    return kExitError;
  }
  // Its name goes into the first volume, and its volumes share its stem: a
  // name the join would refuse to create is not split at all.
  if (!IsSafeEntryName(BaseName(file).c_str())) {
    Complain(file, "a name Windows cannot create as it is (a device's name, or a trailing dot or "
                   "space): its volumes could not be joined again; rename the file first");
    return kExitError;
  }
  if (static_cast<std::uint64_t>(st.st_size) > 0xFFFFFFFFull) {
    Complain(file, "too large to split (volumes record sizes below 4 GiB)");
    return kExitError;
  }
  if (st.st_size == 0) {
    Complain(file, "empty file, no volume written");
    return kExitWarning;
  }
  // Without -f the library checks every volume name before it writes any and
  // never creates a volume over a file, also one that appears meanwhile.
  const volumes::VolumePolicy policy = args.overwrite == Overwrite::Always
                                           ? volumes::VolumePolicy::Replace
                                           : volumes::VolumePolicy::Keep;
  AlignedScratch scratch;
  std::uint32_t taken = volumes::kNoVolume;
  ErrorInfo failed;
  std::int32_t r = volumes::SplitFile(scratch.data, file.c_str(), static_cast<std::uint32_t>(size),
                                      policy, &taken, CancelFlag(), &failed);
  if (r < 0 && CaughtSignal() != 0) {
    Complain(file, "interrupted; the volumes written so far are removed");
    return kExitError;
  }
  if (r < 0 && taken != volumes::kNoVolume) {
    Complain(VolumePath(file, static_cast<int>(taken)),
             "exists, not replaced (use -f to replace the volumes)");
    return kExitWarning;
  }
  if (r < 0) {
    Complain(file, std::string("split failed: ") + ReasonText(failed));
    return kExitError;
  }
  if (r == 0) {
    Complain(file, "empty file, no volume written");
    return kExitWarning;
  }
  for (int k = 0; k < r; ++k) std::printf("%s\n", Printable(VolumePath(file, k)).c_str());
  return FinishOutput(kExitOk);
}

int RunJoin(const ParsedArgs& args) {
  const std::string& given = args.operands[0];
  if (given.size() >= volumes::kMaxVolumePath) {
    Complain(given, "path too long (at most 259 characters)");
    return kExitError;
  }
  std::size_t dot = given.rfind('.');
  std::size_t slash = given.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    Complain(given, "name the first volume (NAME.P00) or the file to rebuild (NAME.EXT)");
    return kExitUsage;
  }
  int number = -1;
  bool first_volume_mode = IsVolumeExtension(given.substr(dot + 1), &number) && number == 0 &&
                           given.size() - dot - 1 == 3;
  if (!first_volume_mode && IsVolumeExtension(given.substr(dot + 1), &number)) {
    Complain(given, "is not a first volume: name NAME.P00, or the file to rebuild");
    return kExitUsage;
  }

  std::string first = first_volume_mode ? given : VolumePath(given, 0);
  for (const std::string& name : {BaseName(first), BaseName(given)}) {
    if (!IsSafeEntryName(name.c_str())) {
      Complain(given, Printable(name) + " is a name Windows keeps for a device; rename the volumes first");
      return kExitError;
    }
  }
  struct stat st;
  if (::stat(first.c_str(), &st) != 0) {
    Complain(first, errno == ENOENT ? "not found" : std::strerror(errno));
    return kExitError;
  }
  if (!S_ISREG(st.st_mode)) {
    Complain(first, "not a plain file");
    return kExitError;
  }
  std::string target = given;
  if (first_volume_mode) {
    bool unsafe = false;
    std::string name;
    ErrorInfo open_error;
    if (!StoredName(first, &name, &unsafe, &open_error)) {
      // A pipe or a device put at the name since the check above is refused
      // at once, like a directory.
      const bool plain = ::stat(first.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      Complain(first, plain || open_error.failure != Failure::Io ? ReasonText(open_error)
                                                                 : "not a plain file");
      return kExitError;
    }
    if (unsafe) {
      Complain(first, "the file name it records is refused as unsafe: " + Printable(name));
      return kExitError;
    }
    target = given.substr(0, slash == std::string::npos ? 0 : slash + 1) + name;
  }
  if (args.overwrite != Overwrite::Always && !BaseName(target).empty() && Exists(target)) {
    Complain(target, "exists, not replaced (use -f to replace it)");
    return kExitWarning;
  }

  char path[volumes::kMaxVolumePath];
  std::snprintf(path, sizeof path, "%s", given.c_str());
  // The check above is for the message; without -f the library's rename onto
  // a free name decides, so a file that appears meanwhile is kept too.
  const volumes::VolumePolicy policy = args.overwrite == Overwrite::Always
                                           ? volumes::VolumePolicy::Replace
                                           : volumes::VolumePolicy::Keep;
  AlignedScratch scratch;
  bool taken = false;
  ErrorInfo failed;
  volumes::VolumeFault fault{};
  std::int32_t r = volumes::JoinVolumes(scratch.data, path, policy, &taken, CancelFlag(), &failed, &fault);
  if (r != 1 && CaughtSignal() != 0) {
    Complain(given, "interrupted; nothing was rebuilt");
    return kExitError;
  }
  if (r != 1 && taken) {
    Complain(target, "exists, not replaced (use -f to replace it)");
    return kExitWarning;
  }
  if (r != 1) {
    std::string why = FaultText(fault);
    if (why.empty()) {
      why = failed.failure == Failure::Damaged || failed.failure == Failure::NotFound
                ? "a volume is missing, out of order or from another split"
                : ReasonText(failed);
    }
    Complain(given, "join failed: " + why);
    return kExitError;
  }
  std::printf("%s\n", Printable(first_volume_mode ? std::string(path) : given).c_str());
  return FinishOutput(kExitOk);
}

}  // namespace kestrun::cli
