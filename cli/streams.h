// Archives on standard input and output, and standard input as an entry.
//
//   l / t / x / p -    read the archive from standard input, in one pass
//   l / t / x / p FIFO the same for a named pipe (or /dev/stdin on a pipe)
//   a - FILE...        write a new archive to standard output
//   a ARCHIVE -        add standard input as one entry (--stdin-name=NAME)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/args.h"
#include "kestrun/archive.h"

namespace kestrun::cli {

// True when the archive operand names a stream rather than a file: "-", or
// a path to a named pipe or a socket (/dev/stdin on a pipe is one). Such an
// archive is read once, front to back, without seeking.
bool IsStreamArchive(const std::string& archive);

// An archive stream opened for reading, closed when it goes.
class ArchiveStream : public codec::Source {
 public:
  ArchiveStream() = default;
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;
  ~ArchiveStream() override;

  // Opens it: standard input for "-" (refused when that is a terminal), the
  // pipe otherwise. Complains and returns false when it cannot be read.
  bool Open(const std::string& archive);

  std::int64_t Read(std::uint8_t* buffer, std::uint32_t n) override;

  // errno of the first failed read, or 0.
  int error() const { return error_; }

  // "read error on standard input: ..." (or on the pipe), when a read failed.
  std::string ErrorText() const;

 private:
  std::string name_;
  int fd_ = -1;
  bool own_ = false;  // fd_ was opened here
  int error_ = 0;
};

// Complains that --salvage cannot read a stream and returns kExitUsage.
int RefuseSalvage(const std::string& archive);

// Opens the archive operand of a reader (l, t, x, p): a stream
// (IsStreamArchive) into *input, refusing --salvage, or else a file that
// must exist (CheckArchivePath). kExitOk with *streamed saying which, or the
// status to exit with, having complained.
int OpenArchiveToRead(const ParsedArgs& args, const std::string& archive, ArchiveStream* input, bool* streamed);

// Says what a stream's one pass saw beyond its counted chain, from
// ListEntriesFrom's or ReadEntries' report, in the words ReportChainState
// uses for a file: a header that is no archive's, a chain that breaks (with
// after_break appended), bytes after the last entry. What follows a break or
// the chain is not searched on a stream, and the messages say so. Returns
// the status it deserves (2, 1 or 0).
int ReportStreamState(const std::string& archive, const ScanReport& report, const std::string& after_break);

struct InputSelection;

// `a - FILE...`: writes a new archive of the chosen files to standard
// output, byte for byte the archive `a NEW.kst FILE...` makes. Refuses the
// options that need an archive on disk and a terminal as the output. The
// count goes out first, so the files that fit in 2 GiB are chosen first,
// each counted as if the files before it were stored.
int AddToStandardOutput(const ParsedArgs& args, const InputSelection& sel, std::uint8_t method);

// Standard input as an entry (`a ARCHIVE -`): its bytes are copied, when
// Take is called, into a file named NAME (--stdin-name) alone in a new
// directory that only its owner may read, under $TMPDIR; that file is then
// added like any other, so the entry gets every rule a file gets (its
// name, the 2 GiB bound, --mtime; now as its stamp otherwise). Both are
// removed when the object goes.
class StdinEntry {
 public:
  StdinEntry() = default;
  StdinEntry(const StdinEntry&) = delete;
  StdinEntry& operator=(const StdinEntry&) = delete;
  ~StdinEntry();

  // Checks --stdin-name and reads standard input. Complains and returns the
  // status to exit with on failure, kExitOk when *path names the file.
  int Take(const ParsedArgs& args, std::string* path);

 private:
  std::string dir_;
  std::string file_;
};

// The FILE "-" of `a`, when there is one: standard input is taken into
// *entry and the operand becomes its file. kExitOk, or the status to exit
// with (having complained): "-" given twice, --stdin-name without "-", or
// what StdinEntry::Take refused.
int TakeStdinOperand(const ParsedArgs& args, std::vector<std::string>* operands, StdinEntry* entry);

}  // namespace kestrun::cli
