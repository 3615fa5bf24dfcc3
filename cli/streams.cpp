// Archives on standard input and output, and standard input as an entry
// (see streams.h).
#include "cli/streams.h"

#include <fcntl.h>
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
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/room.h"
#include "cli/stamps.h"

namespace kestrun::cli {

// Moves archive bytes between the process's standard streams or pipes and the archive library, and
// turns standard input into a file that can be added as an entry. A reader goes through
// OpenArchiveToRead, which picks a stream or a file, then pulls bytes from ArchiveStream::Read;
// ReportStreamState afterwards turns the scan report into messages and a status.
// AddToStandardOutput runs the other way: it settles which files fit, then lets the library write
// through StdoutArchive. TakeStdinOperand replaces "-" with the path of a temporary file that
// lives as long as its StdinEntry. The read and write loops consult CaughtSignal, so an
// interrupted call is retried or ends the work.
std::string AddSummary(std::size_t added, std::size_t replaced, std::size_t skipped, std::uint64_t in,
                       std::uint64_t out, bool dry);

namespace {

// The bound of what the readers and the writer of streams hold in memory,
// from the environment, for the tests of the temporary's path.
void TakeMemoryBoundFromEnvironment() {
  const char* text = std::getenv("KESTRUN_STREAM_MEMORY");
  if (text == nullptr || text[0] == '\0') return;
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(text, &end, 10);
  // The bound is taken only when the digits reach the end of the text: "4096" sets it, while "64k"
  // stops at 'k' and leaves the bound as it was.
  if (end != nullptr && *end == '\0') SetStreamMemoryBound(bytes);
}

// Standard output as the archive's sink, written with write(2): the first
// failure's errno is kept.
class StdoutArchive : public codec::Sink {
 public:
  // Loops because write(2) may take fewer bytes than asked: with n = 4096 and a first write of
  // 1000, the next starts at offset 1000 with 3096 left. True means that all n bytes were taken.
  bool Write(const std::uint8_t* buffer, std::uint32_t n) override {
    std::uint32_t done = 0;
    while (done < n) {
      const ssize_t put = ::write(STDOUT_FILENO, buffer + done, n - done);
      // EINTR is retried only while no signal has been caught. Once one has, the call fails with
      // EINTR kept in error, which is how an interrupt gets out of a write that would otherwise be
      // repeated.
      if (put < 0 && errno == EINTR && CaughtSignal() == 0) continue;
      if (put <= 0) {
        // A write that returns 0 sets no errno, so EIO stands in for it; error is then nonzero
        // after a failure, and the caller relies on that to tell a sink failure from a library
        // one.
        if (error == 0) error = put < 0 ? errno : EIO;
        return false;
      }
      done += static_cast<std::uint32_t>(put);
    }
    return true;
  }
  int error = 0;
};

}  // namespace

bool IsStreamArchive(const std::string& archive) {
  if (archive == "-") return true;
  struct stat st;
  // stat follows symbolic links, so a link to a pipe counts as a pipe. A path that cannot be
  // examined gives false and is left to the checks made for ordinary files.
  return ::stat(archive.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

ArchiveStream::~ArchiveStream() {
  // Standard input is borrowed, so own_ stays false for it and descriptor 0 is left open.
  if (own_ && fd_ >= 0) ::close(fd_);
}

bool ArchiveStream::Open(const std::string& archive) {
  TakeMemoryBoundFromEnvironment();
  name_ = archive;
  if (archive == "-") {
    if (::isatty(STDIN_FILENO)) {
      Complain(archive, "refusing to read an archive from a terminal (give it on standard input: "
                        "'kestrun x - < ARCHIVE', or name the file)");
      return false;
    }
    fd_ = STDIN_FILENO;
    return true;
  }
  // Opening a named pipe for reading waits until some process opens it for writing. O_NOCTTY keeps
  // the open from giving the process a controlling terminal.
  fd_ = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) {
    Complain(archive, std::strerror(errno));
    return false;
  }
  // Set only after the open succeeded, so the destructor closes nothing but a descriptor obtained
  // here.
  own_ = true;
  return true;
}

// Returns what one read gives, which on a pipe is often less than n; 0 is the end of the input and
// -1 a failure. A short count is therefore not an end, and callers must go on until 0.
std::int64_t ArchiveStream::Read(std::uint8_t* buffer, std::uint32_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, n);
    if (got >= 0) return got;
    if (errno == EINTR && CaughtSignal() == 0) continue;
    if (error_ == 0) error_ = errno;
    return -1;
  }
}

std::string ArchiveStream::ErrorText() const {
  return std::string("read error on ") + (name_ == "-" ? "standard input" : "the pipe") + ": " +
         std::strerror(error_);
}

int RefuseSalvage(const std::string& archive) {
  Complain(archive, "--salvage searches the whole archive and must seek in it; it cannot read " +
                        std::string(archive == "-" ? "standard input" : "a pipe") +
                        " (save the archive to a file first)");
  return kExitUsage;
}

int OpenArchiveToRead(const ParsedArgs& args, const std::string& archive, ArchiveStream* input, bool* streamed) {
  *streamed = IsStreamArchive(archive);
  if (*streamed) {
    // Refused before Open, so a run that cannot succeed neither waits for a pipe's writer nor
    // consumes any of the stream.
    if (args.salvage) return RefuseSalvage(archive);
    if (!input->Open(archive)) return kExitError;
  } else if (!CheckArchivePath(archive, true)) {
    return kExitError;
  }
  return kExitOk;
}

// Tests from the worst finding to the mildest and reports only the first that applies: a damaged
// header makes the chain meaningless, and a broken chain makes the count of trailing bytes
// meaningless.
int ReportStreamState(const std::string& archive, const ScanReport& report, const std::string& after_break) {
  const char* input = archive == "-" ? "standard input" : "the pipe";
  if (!report.header_sound) {
    Complain(archive, std::string(FailureText(Failure::NotArchive)) + " (its header is damaged)");
    return kExitError;
  }
  if (!report.chain_whole) {
    Complain(archive, "damaged archive: " + ChainBreakText(report) + after_break + "; what follows on " + input +
                          " is not searched ('kestrun recover' and --salvage search a file)");
    return kExitError;
  }
  if (report.trailing_bytes == 0) return kExitOk;
  Complain(archive, Plural(report.trailing_bytes, "byte", "bytes") + " after the last entry, not searched for "
                        "entries on " + input + " ('kestrun recover' and --salvage search a file)");
  return kExitWarning;
}

// Works in a fixed order: refuse options, choose the files that fit, answer a dry run, and only
// then touch standard output. Failures before WriteArchiveTo leave the output empty; a failure
// during it may leave part of an archive there, which the messages say.
int AddToStandardOutput(const ParsedArgs& args, const InputSelection& sel, std::uint8_t method) {
  const std::string archive = "-";
  // What needs an archive on disk means nothing here: the archive is new.
  const struct {
    unsigned bit;
    const char* what;
  } refused[] = {
      {kOptNew, "--new"},
      {kOptDiscardTail, "--discard-tail"},
      {kOptNoLock, "--no-lock"},
  };
  if (args.json) {
    Complain(archive, "--json writes to standard output, which carries the archive here");
    return kExitUsage;
  }
  for (const auto& r : refused) {
    // args.seen is a set of bits, one per option given; the first match in table order is the one
    // named in the message.
    if (args.seen & r.bit) {
      Complain(archive, std::string(r.what) +
                            " applies to an archive on disk; 'a -' always writes a new archive to "
                            "standard output");
      return kExitUsage;
    }
  }
  // The count goes out first, so which files fit must be known before any
  // is read: a file is kept only when it fits even if the files before it
  // are stored (the most room they can take), which for stored files is
  // what a new file gets, and for compressed ones errs only near 2 GiB.
  ArchiveStart start;
  start.known = true;
  start.fresh = true;
  // Room is counted from an archive that holds its header and nothing else.
  start.file_size = kArchiveHeaderSize;
  const RoomPlan plan = PlanRoom(archive, start, sel.files, sel.sizes, /*stored=*/true);
  std::vector<std::string> files;
  std::uint64_t total_bytes = 0;
  for (std::size_t i = 0; i < sel.files.size(); ++i) {
    if (!plan.fits[i]) {
      Complain(sel.files[i], "skipped: " + plan.reasons[i]);
      continue;
    }
    files.push_back(sel.files[i]);
    // This total only scales the progress display. A file with no recorded size counts as 0 in it.
    total_bytes += i < sel.sizes.size() ? sel.sizes[i] : 0;
  }
  // Files dropped by the earlier selection and those dropped for room count together, and either
  // kind turns a successful run into a warning.
  const std::size_t skipped = sel.skipped + plan.skipped;
  if (files.empty()) {
    Complain(archive, "nothing to add: no file fits; no archive was written");
    return kExitError;
  }
  // Answered before the terminal check, since a dry run sends text and no archive bytes: it works
  // with standard output on a terminal.
  if (args.dry_run) {
    // As `a NEW.kst -n` says it.
    for (const std::string& f : files) std::printf("would add %s\n", Printable(f).c_str());
    Summary(args, archive, AddSummary(files.size(), 0, skipped, 0, 0, true));
    return FinishOutput(skipped > 0 ? kExitWarning : kExitOk);
  }
  if (::isatty(STDOUT_FILENO)) {
    Complain(archive, "refusing to write an archive to a terminal (redirect standard output, "
                      "or name the archive)");
    return kExitError;
  }
  TakeMemoryBoundFromEnvironment();
  if (!CheckEntryLimit(archive, start, files.size(), 0)) return kExitError;

  Progress progress(DetectProgress(args.quiet), total_bytes);
  std::vector<const char*> paths;
  // The pointers borrow the strings in files, so files must not be changed or destroyed until
  // WriteArchiveTo has returned.
  for (const std::string& f : files) paths.push_back(f.c_str());
  AddOptions options;
  options.method = method;
  options.jobs = JobCount(args.jobs);
  std::size_t added = 0;
  std::uint64_t bytes_in = 0, bytes_out = 0;
  // Captures locals by reference, so it may be called only while this function runs. The summary's
  // figures come from these calls and thus describe entries reported done, not files planned.
  options.on_entry = [&](const EntryInfo& info) {
    ++added;
    bytes_in += info.header.original_size;
    bytes_out += info.packed_size;
    progress.Finish(info.name, info.header.original_size);
    if (!args.verbose) return;
    // Standard output carries the archive: -v lines go to standard error.
    VerboseLine("added " + Printable(info.name) + "  " + std::to_string(info.header.original_size) + " -> " +
                    std::to_string(info.packed_size) + " bytes (" +
                    FormatRatio(info.packed_size, info.header.original_size) + ", " +
                    (info.header.method == kMethodStored ? "stored" : "compressed") + ")",
                true);
  };
  options.on_progress = [&](const char* path, std::uint64_t done, std::uint64_t) {
    progress.Update(BaseName(path), done);
  };
  auto ctx = NewContext();
  // --mtime, --clamp-mtime, --utc and SOURCE_DATE_EPOCH, as for a file.
  StampChoice stamps;
  std::string stamp_error;
  ReadStampChoice(args, &stamps, &stamp_error);  // the command checked it before choosing files
  ApplyStampChoice(*ctx, stamps);
  StdoutArchive sink;
  const std::int32_t r = WriteArchiveTo(*ctx, sink, paths.data(), paths.size(), options);
  progress.Clear();
  if (r != 0) {
    // Asked first, because a caught signal also shows up as an EINTR write error in the sink and
    // would otherwise be reported as a failed write.
    if (CaughtSignal() != 0) {
      Complain(archive, "interrupted; the archive on standard output is incomplete");
      return kExitError;
    }
    // The sink's own errno is more exact than the library's failure, so it wins when set; a
    // failure with no sink error, such as one on an input file, is described from the context.
    std::string what = sink.error != 0 ? std::string("write error on standard output: ") + std::strerror(sink.error)
                                       : DescribeFailure(FailureOr(*ctx, Failure::Io), archive);
    Complain(archive, what + "; the archive on standard output is incomplete");
    return sink.error != 0 ? kExitError : StatusFor(FailureOr(*ctx, Failure::Io).failure);
  }
  Summary(args, archive, AddSummary(added, 0, skipped, bytes_in, bytes_out, false));
  return skipped > 0 ? kExitWarning : kExitOk;
}

// Counts the "-" operands before reading anything, so a usage error consumes no input. On success
// the operand is replaced in place, which keeps the order of the files. The new path is valid only
// while *entry lives, so the caller must keep it until the add is done.
int TakeStdinOperand(const ParsedArgs& args, std::vector<std::string>* operands, StdinEntry* entry) {
  std::size_t count = 0;
  for (const std::string& o : *operands) count += o == "-" ? 1 : 0;
  if (count == 0) {
    if (args.stdin_name.empty()) return kExitOk;
    Complain("--stdin-name=" + args.stdin_name, "names standard input as an entry: give '-' among the files");
    return kExitUsage;
  }
  if (count > 1) {
    Complain("-", "standard input can be added once");
    return kExitUsage;
  }
  std::string path;
  const int status = entry->Take(args, &path);
  if (status != kExitOk) return status;
  for (std::string& o : *operands) {
    if (o == "-") o = path;
  }
  return kExitOk;
}

StdinEntry::~StdinEntry() {
  // The file goes first, since rmdir removes only an empty directory. Each name is set only once
  // its object exists, so a Take that stopped halfway is cleaned up as far as it got.
  if (!file_.empty()) ::unlink(file_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

int StdinEntry::Take(const ParsedArgs& args, std::string* path) {
  const std::string& name = args.stdin_name;
  if (name.empty()) {
    Complain("-", "standard input as an entry needs its name: give --stdin-name=NAME");
    return kExitUsage;
  }
  std::string why;
  // The name is joined to the temporary directory below, so a '/' would make it point into some
  // other directory.
  if (name.find('/') != std::string::npos) {
    why = "the name holds '/' (an entry keeps no directories)";
  } else if (name.size() > 255) {
    why = "the name is longer than 255 characters";
  } else {
    why = UnsafeNameReason(name);
    // --allow-unportable-names lifts only this second test; a name refused by UnsafeNameReason
    // stays refused.
    if (why.empty() && !args.allow_unportable_names) {
      why = UnportableNameReason(name);
      if (!why.empty()) why += " (--allow-unportable-names stores it)";
    }
  }
  if (!why.empty()) {
    Complain("--stdin-name=" + name, why);
    return kExitUsage;
  }
  // A directory of its own keeps the file's 8.3 alias that of a name alone.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kestrun-stdin.XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated copy of the
  // pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    Complain("-", "cannot make a temporary directory for standard input: " + std::string(std::strerror(errno)));
    return kExitError;
  }
  dir_ = buffer.data();
  const std::string file = dir_ + "/" + name;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    Complain("-", "cannot make a temporary file for standard input: " + std::string(std::strerror(errno)));
    return kExitError;
  }
  file_ = file;
  std::vector<std::uint8_t> block(1u << 16);
  std::uint64_t total = 0;
  int status = kExitOk;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, block.data(), block.size());
    if (got < 0 && errno == EINTR && CaughtSignal() == 0) continue;
    if (got < 0) {
      Complain("-", CaughtSignal() != 0 ? std::string("interrupted; nothing was added")
                                        : std::string("read error on standard input: ") + std::strerror(errno));
      status = kExitError;
      break;
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // Checked before the block is written: a total of exactly kArchiveLimit passes, and one byte
    // more ends the copy.
    if (total > kArchiveLimit) {
      Complain("-", "standard input holds more than an entry can (" + Grouped(kArchiveLimit) +
                        " bytes at most); nothing was added");
      status = kExitError;
      break;
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(got)) {
      const ssize_t put = ::write(fd, block.data() + done, static_cast<std::size_t>(got) - done);
      if (put < 0 && errno == EINTR && CaughtSignal() == 0) continue;
      if (put <= 0) {
        // A write of 0 bytes sets no errno, so it is reported as a full device.
        Complain("-", "cannot keep standard input in " + Printable(dir_) + ": " +
                          std::strerror(put < 0 ? errno : ENOSPC));
        ::close(fd);
        return kExitError;
      }
      done += static_cast<std::size_t>(put);
    }
  }
  // close comes first in the condition so that it runs even after a failed read. Its own failure
  // counts because some file systems report a lost write only here, but it does not replace an
  // earlier error.
  if (::close(fd) != 0 && status == kExitOk) {
    Complain("-", "cannot keep standard input in " + Printable(dir_) + ": " + std::strerror(errno));
    status = kExitError;
  }
  if (status != kExitOk) return status;
  // The entry's stamp: now (the run's --mtime, when given, is forced on
  // every entry by the library, this one too).
  if (::utimensat(AT_FDCWD, file_.c_str(), nullptr, 0) != 0) {
    Complain("-", "cannot stamp the temporary file: " + std::string(std::strerror(errno)));
    return kExitError;
  }
  *path = file_;
  return kExitOk;
}

}  // namespace kestrun::cli
