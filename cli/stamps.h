// The stamps a run gives its entries: --mtime, --clamp-mtime, --utc and
// SOURCE_DATE_EPOCH, read once and handed to the library's context.
#pragma once

#include <cstdint>
#include <string>

#include "cli/args.h"
#include "kestrun/archive.h"

namespace kestrun::cli {

// What a run's options and environment say about stamps.
struct StampChoice {
  ForcedStamp forced = ForcedStamp::None;  // --mtime (Set), with --clamp-mtime (Clamp)
  std::int64_t seconds = 0;                // the forced time, seconds since 1970 UTC
  bool utc = false;                        // stamps in UTC (--utc, or SOURCE_DATE_EPOCH)
  bool from_environment = false;           // the forced time is SOURCE_DATE_EPOCH's
};

// Reads a --mtime value: "@SECONDS" (since 1970-01-01 UTC, an optional '-'),
// or a date read as UTC: "YYYY-MM-DD", "YYYY-MM-DD HH:MM", "YYYY-MM-DD
// HH:MM:SS", the same with 'T' for the space, and an optional 'Z' after the
// time. False with *error saying what is wrong: a value of another form, a
// date or time that does not exist (2023-02-29, 24:00), or one that a DOS
// stamp cannot hold (before 1980-01-01 00:00:00 or after 2107-12-31
// 23:59:59 UTC).
bool ParseStampTime(const std::string& text, std::int64_t* seconds, std::string* error);

// The run's choice. SOURCE_DATE_EPOCH (decimal seconds; empty counts as
// unset) means --clamp-mtime --mtime=@SECONDS --utc unless --mtime is given:
// every stamp then depends on the files and that time alone, not on the
// machine's zone. --clamp-mtime needs a time from --mtime or the
// environment. False with *error (a message for the command line) otherwise.
bool ReadStampChoice(const ParsedArgs& args, StampChoice* out, std::string* error);

// Gives ctx the choice: its zone and forced stamp.
void ApplyStampChoice(Context& ctx, const StampChoice& choice);

// The stamp of an entry made now rather than from a file (standard input as
// an entry, `a ARCHIVE -`): the forced time when there is one (a clamp
// lowers now to it), else now, in the run's zone. False with *error when
// the options are wrong, as ReadStampChoice.
bool StdinStamp(const ParsedArgs& args, std::uint16_t* dos_date, std::uint16_t* dos_time, std::string* error);

// A stamp kept in UTC, made the stamp of the same time in local time (for
// a listing with --utc); one that names no real time is left as it is.
void LocalStampOfUtc(std::uint16_t* dos_date, std::uint16_t* dos_time);

}  // namespace kestrun::cli
