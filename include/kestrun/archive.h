// The archive container: file format records and every operation on archives.
//
// Part of the public interface (include <kestrun/kestrun.hpp>).
//
// An archive is a 480-byte header followed by a chain of entries; each entry is
// a 32-byte EntryHeader, the file's data (stored or compressed) and its long
// name with a NUL. All integers are little-endian and unaligned; the records
// below are decoded and encoded field by field, never by casting bytes.
//
// Thread contract: all working state lives in the Context the caller owns. Two
// threads with two Context records may work on two different archives at once;
// one Context is never used by two threads at once. No call changes the current
// directory, umask, locale or any signal's disposition (a program that wants a
// write past the file-size limit to fail with EFBIG rather than end the
// process ignores SIGXFSZ itself, as the kestrun tool does).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kestrun/codec.h"
#include "kestrun/failure.h"

#include "kestrun_export.h"  // KESTRUN_API

namespace kestrun {

// ---------------------------------------------------------------------------
// Records

constexpr std::uint8_t kMethodStored = 0;
constexpr std::uint8_t kMethodCompressed = 1;

constexpr std::uint32_t kArchiveHeaderSize = 480;
constexpr std::uint32_t kHeaderPrefixSize = 128;  // the part of the header readers look at
constexpr std::uint32_t kEntryHeaderSize = 32;
constexpr std::uint32_t kListRecordSize = 300;    // one path of a list file
constexpr std::uint32_t kFormatTag = 300;         // HeaderFormatTag of this format
constexpr std::int32_t kMaxEntries = 32767;

struct EntryHeader {
  char short_name[12];             // 8.3 alias; NUL-terminated unless 12 long
  std::uint16_t attributes;        // low 16 attribute bits
  std::uint16_t dos_date;          // last write, local MS-DOS date
  std::uint16_t dos_time;          // last write, local MS-DOS time
  std::uint8_t method;             // kMethodStored or kMethodCompressed
  std::uint32_t next_offset;       // offset of the byte after this entry
  std::uint32_t original_size;     // bytes before compression
  std::uint16_t crc;               // CRC-16/ARC of those bytes
  std::uint16_t long_name_length;  // long name length with its NUL, or 0
  std::uint8_t reserved;           // 0
};

// The header image as bytes: operations that copy it keep every byte, also the
// ones no reader looks at.
struct ArchiveHeader {
  std::uint8_t bytes[kArchiveHeaderSize];
};

// The fixed image of a new archive (entry_count 0).
KESTRUN_API void FillNewArchiveHeader(ArchiveHeader* h);
KESTRUN_API std::uint32_t HeaderFormatTag(const ArchiveHeader& h);
KESTRUN_API std::uint32_t HeaderDataOffset(const ArchiveHeader& h);
KESTRUN_API std::int16_t HeaderEntryCount(const ArchiveHeader& h);

// ---------------------------------------------------------------------------
// The working record
//
// A Context holds all that one archive call works with: the codec's windows
// and model, the entry and header being worked on, a copy buffer, and the
// detail of the last failure (about 100 KiB). The library makes and frees it;
// its layout is the library's own and is not part of this interface, so a
// new version of the codec never changes what a program was built against.

struct Context;

struct ContextDeleter {
  KESTRUN_API void operator()(Context* ctx) const noexcept;
};
using ContextPtr = std::unique_ptr<Context, ContextDeleter>;

// A new record in its starting state (no failure, no cancel flag), or null
// when there is not the memory for it. Never throws.
KESTRUN_API ContextPtr NewContext();


// Why the last failed call on ctx failed: a Failure reason and the path and
// entry name concerned (Failure::None when nothing has failed since
// NewContext). Valid until the next call on ctx.
KESTRUN_API const ErrorInfo& LastFailure(const Context& ctx);

// The caller's cancel flag, or null (the starting state). Once it is set
// (from a signal handler or another thread) a call on this context stops at
// the next block it would read or write and fails with Failure::Cancelled,
// through the paths of any failed read or write: the temporary files and
// partial outputs it made are removed, an archive being rewritten is left as
// it was, and an append keeps the entries it completed (and reported),
// counted, and gives back the rest. A call that finds it set fails at once.
// The flag must outlive the calls made with it.
KESTRUN_API void SetCancelFlag(Context& ctx, const std::atomic<bool>* cancel);

// What a call on ctx that writes an archive does where the archive's file
// system keeps no locks (on POSIX, the lock call fails with ENOLCK, as NFS
// without its lock daemon answers, EOPNOTSUPP or ENOSYS), instead of the
// lock that keeps other writers, in other processes too, off the archive:
//   LockFile (the starting state): a lock file
//     beside the archive, ".NAME.lock" for an archive named NAME (a hash of
//     NAME in its place when that would be too long a name), made with
//     O_EXCL and holding three lines, "host HOST", "pid PID" and "pidns X",
//     and removed when the call is done, whichever way it ends. Another
//     writer's lock file is waited for as a lock is (kWriterWaitMs), then
//     the call fails with Failure::InUse, or Failure::LockedElsewhere when
//     it was made on another machine (ReadArchiveLock). One left by a killed
//     run on this machine, whose process is gone, is taken over. When no
//     lock file can be made either (a read-only directory), the call fails
//     with Failure::NoLock, changing nothing.
//   None: the call goes on without any lock: for a user who knows that no
//     other program writes the archive meanwhile.
// Where the lock can be had, both take it. Windows' share modes need
// neither. The fallback is the context's: it holds for every call on it.
enum class LockFallback { LockFile, None };
KESTRUN_API void SetLockFallback(Context& ctx, LockFallback fallback);

// How a call on ctx reads and writes entries' DOS stamps: in the machine's
// local time (Local, the starting state), as the
// format has always kept them, or in UTC (Utc), so that an archive made and
// read this way does not depend on the zone of either machine. It holds for
// every call on ctx: the stamps entries are given when files are added, the
// newer-than comparisons of UpdateFiles and of Overwrite::Newer, and the time
// extraction gives each file.
enum class StampZone { Local, Utc };
KESTRUN_API void SetStampZone(Context& ctx, StampZone zone);

// A stamp forced on the entries that calls on ctx add (AddFiles, UpdateFiles,
// and the list-file operations), for archives that must not depend on when
// their files were written:
//   None (the starting state): each entry gets
//     its file's last write, in ctx's zone;
//   Set: every entry gets `seconds` (since 1970-01-01 UTC);
//   Clamp: an entry whose file was written after `seconds` gets `seconds`,
//     the others their own time.
// A forced stamp is converted in UTC whatever ctx's zone, so that it is the
// same on every machine. `seconds` must lie within what a DOS stamp holds
// (1980-01-01 00:00:00 to 2107-12-31 23:59:59 UTC): false, and nothing
// changed, otherwise.
enum class ForcedStamp { None, Set, Clamp };
KESTRUN_API bool SetForcedStamp(Context& ctx, ForcedStamp how, std::int64_t seconds);

// The DOS stamp of `seconds` since 1970-01-01 UTC in the zone, seconds halved
// rounding down. False (the nearest stamp given) for a time before 1980 or
// after 2107 there.
KESTRUN_API bool DosStampOfTime(std::int64_t seconds, StampZone zone, std::uint16_t* dos_date,
                                std::uint16_t* dos_time);

// Who holds the lock file beside archive_path (the file a symbolic link
// there points to): its maker's host name, process id, and the seconds
// since it was written. For the message of Failure::LockedElsewhere. false
// when there is none, or it cannot be read (always on Windows). Leaves the
// caller's last failure as it was.
struct LockHolder {
  char host[256];
  unsigned long pid;
  std::int64_t age_seconds;
};
KESTRUN_API bool ReadArchiveLock(const char* archive_path, LockHolder* holder);

// ---------------------------------------------------------------------------
// Names and files as the operations see them

// The one rule for a name that may be created in a directory, the same on
// every platform and for every operation (extraction, split, join, adding):
// one plain file name that Windows and POSIX both take as it is. Refused: an
// empty name, "." and "..", a name holding a backslash, '/' or ':', a control
// character, one ending in a dot or a space, and the names Windows keeps for
// devices (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, ...) alone or with an
// extension. True when name is safe.
KESTRUN_API bool IsSafeEntryName(const char* name);

// The rule for a name that every reader can extract, Windows' included: the
// one above, and none of '<', '>', '"', '|', '?', '*', which POSIX file names
// may hold but Windows refuses. Extraction asks only IsSafeEntryName, so an
// archive whose names pass that rule alone still extracts on POSIX; a writer
// meant for other systems' readers asks this one. True when name is portable.
KESTRUN_API bool IsPortableEntryName(const char* name);

// The length (without its NUL) of the long name an entry added from path
// gets: the path's last component, as the operations split it.
KESTRUN_API std::size_t EntryNameLength(const char* path);

// The 8.3 alias an entry added from path gets, as text (its short_name, at
// most 12 characters and a NUL): the system's short name of the file on
// Windows, and on POSIX the one Windows would make up for it from the names
// of its directory. Two files of different directories may get the same
// one. False when path names no file.
KESTRUN_API bool EntryShortName(const char* path, char out[13]);

// A DOS date and time as one number that orders as the times do (the date in
// the high half): how entries' and files' stamps are compared.
constexpr std::uint32_t DosStamp(std::uint16_t dos_date, std::uint16_t dos_time) {
  return static_cast<std::uint32_t>(dos_date) << 16 | dos_time;
}

// The stamp a regular file would be stored with: its last write as a local
// MS-DOS date and time, 2-second steps. False when path cannot be opened as
// a regular file for reading.
KESTRUN_API bool FileStamp(const char* path, std::uint16_t* dos_date, std::uint16_t* dos_time);

// The stamp the file would be stored with by a call on ctx: in its zone, and
// under its forced stamp (SetStampZone, SetForcedStamp).
KESTRUN_API bool FileStamp(const Context& ctx, const char* path, std::uint16_t* dos_date,
                           std::uint16_t* dos_time);

// ---------------------------------------------------------------------------
// The format's operations (the DLL exports are thin wrappers of these)

// Creates archive_path from the paths in the list file, compressed (Archive) or
// stored (ArchiveNC). 0: every record added and at least one; -1 otherwise.
KESTRUN_API std::int32_t Archive(Context& ctx, const char* archive_path, const char* list_path);
KESTRUN_API std::int32_t ArchiveNC(Context& ctx, const char* archive_path, const char* list_path);

// Appends the listed files; creates the archive when it does not exist.
// 0 / -1 as Archive; -1 and no change for a file of another format.
// Here as in Archive, a failure keeps (and counts) the entries completed
// before it, and the file ends where the last of them ends: the failed
// entry's bytes, and any that an earlier failure or a killed run left behind
// the chain (complete entries too), are cut off. While they run, both count
// the entries completed in steps (the data flushed to the disk first, then
// the count written), after about every second or 256 MiB of entries, so that
// a run killed or a power cut loses at most the last step's entries; the
// finished archive is the same as without the steps.
KESTRUN_API std::int32_t Ajoute(Context& ctx, const char* archive_path, const char* list_path);
KESTRUN_API std::int32_t AjouteNC(Context& ctx, const char* archive_path, const char* list_path);

// Extracts the entries matching the pattern part of target into its directory
// part. 0: chain walked, at least one extracted; 1: not an archive; -1 otherwise.
KESTRUN_API std::int32_t Desarchive(Context& ctx, const char* archive_path, const char* target);

// Deletes matching entries (null or empty pattern: all). 0 / 1 / -1.
KESTRUN_API std::int32_t Supprime(Context& ctx, const char* archive_path, const char* pattern);

// Refreshes the archive from the files that file_spec names.
// n > 0 added, 0 nothing matched, -1 failure (also for another format).
KESTRUN_API std::int32_t Remplace(Context& ctx, const char* archive_path, const char* file_spec);

// 8.3-style wildcard match of an (upper-cased) entry name: 1 or 0.
KESTRUN_API int MatchPattern(const char* name, const char* pattern);

// How the programs' calls below read patterns: the archive's own 8.3 rule
// (MatchPattern, what the nine operations use) or shell globs, ignoring ASCII
// case: `*` matches any run of characters (dots too), `?` exactly one,
// `[...]` one of a class (`[!...]` or `[^...]` one not in it, `a-z` a range),
// and a backslash makes the next character literal; a `[` without its `]` is
// a literal. Under either, no pattern means every entry.
enum class PatternRule { Dos, Glob };

// The match of an (upper-cased) name by rule: 1 or 0.
KESTRUN_API int MatchEntryName(PatternRule rule, const char* upper_name, const char* upper_pattern);

// ---------------------------------------------------------------------------
// For programs: the operations the command-line tool is built on. Each returns
// 0 on success and -1 on failure with LastFailure(ctx) set, unless it says otherwise.

struct EntryInfo {
  EntryHeader header;
  char name[257];             // the name readers use (long, else 8.3)
  std::uint32_t offset;       // where the entry starts
  std::uint32_t packed_size;  // data bytes (next_offset - offset - 32 - long name)
};

// Calls visit for every entry of the chain in order; visit returns false to
// stop early. 0 when the whole chain was walked, 1 not an archive, -1 otherwise.
KESTRUN_API std::int32_t ListEntries(Context& ctx, const char* archive_path,
                         const std::function<bool(const EntryInfo&)>& visit);

// ---------------------------------------------------------------------------
// Archives as streams (standard input and output, pipes)
//
// A stream is read once, front to back, and never seeked. An entry's name
// lies after its data, so the bytes of the entry being read are held until
// the walk moves past it: in memory up to the stream bound (64 MiB, below),
// beyond it in an unnamed temporary file, readable by its owner alone, in
// $TMPDIR (else /tmp). The chain's offsets are judged against the bytes the
// stream gives: a next_offset that goes back or lies beyond the stream's
// end breaks the chain (Failure::Damaged), as one that goes back or past a
// file's end does; bytes between the header and data_offset are read and
// thrown away. A header whose data_offset is not 128 to 480 is no archive
// (the tool's scan of a file judges it so). After the chain the rest of the
// stream is read, and counted, not searched for entries.

struct ScanReport;

// The most bytes of one entry a stream reader or writer holds in memory.
constexpr std::uint64_t kStreamMemoryBound = 64u << 20;

// Sets that bound for the calls that follow, in every thread (0: back to
// kStreamMemoryBound): for a program that must hold less, and for tests of
// the temporary's path with small inputs.
KESTRUN_API void SetStreamMemoryBound(std::uint64_t bytes);

// ListEntries over an archive read from `source`; `name` (may be null: "-")
// only names it in failures. *report (may be null) receives what the one
// pass saw, as ScanArchive(ScanDepth::Tail) fills it as far as one pass can
// tell: header_sound, entry_count, chain_entries, chain_whole, chain_end,
// break_offset, file_size (the stream's bytes; the rest is read once the
// chain ends, or breaks) and trailing_bytes; entries and lost stay empty and
// uncounted_entries 0. When visit stops the walk, the rest is not read and
// the report is not complete. 0 / 1 / -1 as ListEntries.
KESTRUN_API std::int32_t ListEntriesFrom(Context& ctx, const char* name, codec::Source& source,
                                         const std::function<bool(const EntryInfo&)>& visit,
                                         ScanReport* report);

// What UpdateFiles does with one file.
enum class UpdateChoice {
  Add,           // no entry of its name: added
  Replace,       // replaces the entries of its name
  NotNewer,      // only_newer: not newer than the stored entry, left alone
  NotInArchive,  // only_existing: no entry of its name, not added
};

// The number of CPUs this process may use, which the thread counts of
// AddOptions::jobs and ReadOptions::jobs are best chosen from: on Linux the
// CPUs of its affinity mask (taskset, cpusets) held to its cgroups' CPU
// quota (cpu.max), as nproc counts them; on Windows the processors of its
// affinity mask. Threads beyond it only take turns on the same CPUs. At
// least 1; worked out once per process.
KESTRUN_API unsigned UsableCpus();

struct AddOptions {
  std::uint8_t method = kMethodCompressed;
  bool create_new = false;  // replace any existing archive instead of appending
  // Complete entries lying after the counted chain (what a killed append
  // leaves) make an append or a rewrite fail with Failure::TailEntries,
  // changing nothing, unless this is set: then they are dropped like any
  // other bytes after the chain. The list-file operations always drop them.
  bool discard_tail = false;
  // Threads that may compress at once, the calling one included; the
  // archive is identical for any value. Files up to 1 MiB are compressed
  // whole, one per thread; a larger one takes them all, one coding and the
  // others finding its matches (from 4 jobs, and no more finders than the
  // other CPUs this process may use, UsableCpus() - 1; else it is coded on
  // the calling thread alone).
  unsigned jobs = 1;
  // Called after each entry is written (for progress and -v); may be empty.
  std::function<void(const EntryInfo&)> on_entry;
  // Called with bytes read so far of the current file (progress); may be empty.
  std::function<void(const char* path, std::uint64_t done, std::uint64_t total)> on_progress;
  // A file that cannot fit where its entry would start (the entry, its
  // header, data, name and NUL, must end within the first 2 GiB - 1 bytes,
  // 0x7FFFFFFF, of the archive; a stored entry takes exactly its file's
  // size, a compressed one never more) fails the call with
  // Failure::TooLarge, unless this is set: then the file is skipped,
  // leaving nothing of it in the archive, this is called with its path and
  // `room`, the most data bytes its entry could have held there, and the
  // call goes on with the next file. A call that skips every file fails
  // with Failure::TooLarge all the same (no new archive is made).
  // UpdateFiles, a rewrite that is all or nothing, ignores it: the entries
  // a file replaces are gone from the copy, so the file fails the call.
  std::function<void(const char* path, std::uint64_t room)> on_too_large;

  // UpdateFiles only; AddFiles ignores them.
  bool only_newer = false;     // replace an entry only when the file is newer than it
  bool only_existing = false;  // add no file whose name the archive lacks
  bool dry_run = false;        // decide, report through on_choice, write nothing
  // Called once per file, before anything is written, with what becomes of it.
  std::function<void(const char* path, UpdateChoice choice)> on_choice;
};

// Adds the files, in order, as Ajoute/Archive would from a list file of the
// same paths: the same bytes for the same files and time stamps.
//
// Each file is read to its end, not to the size it had when it was opened:
// one that grows or shrinks while it is read, or whose size reads as 0
// although it yields bytes (procfs, sysfs), is stored as read, and the
// header on_entry sees gives the count read as original_size; one that goes
// on past what the archive can hold fails with Failure::TooLarge.
//
// An existing archive is appended to in place, holding other writers off
// (in other processes too) until its count is written; a failed append keeps
// the entries it reported through on_entry, counted, and cuts the file at the
// end of the last of them, as Ajoute does. The append counts its entries in
// steps as it goes, as Ajoute does, so that a killed run leaves at most the
// entries of its last step uncounted, complete, after the chain. Before it
// writes anything, an append looks at what lies after the counted chain:
// bytes that hold no complete entry are cut off, but complete entries there
// (ScanArchive would list them) fail the call with Failure::TailEntries and
// nothing changed, unless options.discard_tail gives them up (then they are
// cut off too); RecoverArchive takes them into the chain. A new archive (none at
// the path, or create_new) is built whole in a temporary file beside it and
// put in place only when complete, so a failure leaves no half-made archive
// and create_new keeps the old archive, locked against other writers, until
// the new one replaces it with its access and owner. A symbolic link at the
// path is resolved once: the file it points to is written and the link stays
// a link. When another program creates the archive while a new one is being
// built, that archive is kept and the files are appended to it (read and
// compressed again, without calling on_entry a second time).
KESTRUN_API std::int32_t AddFiles(Context& ctx, const char* archive_path,
                      const char* const* paths, std::size_t count,
                      const AddOptions& options);

// Writes a new archive of the files to `out`, front to back, never going
// back: byte for byte the archive AddFiles makes at a free path with the same
// files, stamps and options (method, jobs, on_entry, on_progress, and the
// context's stamp zone and forced stamp; the other fields are ignored). The
// header goes first, so it counts `count` entries from the start: count
// must be 1 to 32,767 (NothingMatched, TooManyEntries otherwise, with
// nothing written). Each entry is made whole before its first byte is
// written: in memory when the file holds at most the stream bound
// (kStreamMemoryBound), else in an unnamed temporary of its own in $TMPDIR,
// readable by its owner alone. A failure (a file that cannot be read, a
// sink that refuses a write, Failure::TooLarge past 2 GiB) ends the call
// with -1 and LastFailure(ctx) set; what was written stays written and its
// last entry is incomplete, so that a reader of it finds the chain broken.
// 0 when every file was written.
KESTRUN_API std::int32_t WriteArchiveTo(Context& ctx, codec::Sink& out, const char* const* paths,
                                        std::size_t count, const AddOptions& options);

// Refreshes an existing archive from the files, in one rewrite, all or
// nothing: every entry whose name equals (ignoring case, as Remplace compares)
// the last component of one of the paths is dropped, and the files are
// appended in order, as one Remplace of each in turn would leave the archive
// (a name given twice is added once, at its last place). With only_newer a
// file replaces its entries only when its stamp (2-second local DOS time, as
// it would be stored) is strictly later than the latest of theirs; with
// only_existing a file whose name no entry has is left out; both decisions
// are taken on the same open of the archive that is rewritten, and each is
// reported through on_choice. A dry run returns what it would add and
// writes nothing. Directories and the
// archive itself (the same spelling, ignoring case) are skipped as Remplace
// skips them; a path that names nothing fails the call. options.method,
// jobs, on_entry and on_progress apply; create_new is ignored (a missing
// archive fails). n > 0 files added; 0 nothing to add (nothing changed);
// -1 failure with the archive unchanged and LastFailure(ctx) set: among
// others Failure::TailEntries when complete entries lie after the counted
// chain (what a killed append leaves) and options.discard_tail is not set;
// the rewrite copies only the counted chain, so with discard_tail they are
// dropped, as bytes there that hold no complete entry always are. A dry run
// does not look for them.
KESTRUN_API std::int32_t UpdateFiles(Context& ctx, const char* archive_path,
                         const char* const* paths, std::size_t count,
                         const AddOptions& options);

enum class Overwrite { Never, Always, Newer };

enum class ReadMode {
  Extract,  // write files into out_dir
  Test,     // expand and check CRCs, write nothing
  Print,    // write contents to `sink`, CRC checked
};


struct ReadOptions {
  ReadMode mode = ReadMode::Extract;
  const char* out_dir = nullptr;       // Extract: directory ("" or null: current)
  Overwrite overwrite = Overwrite::Never;
  const char* const* patterns = nullptr;  // null or count 0: every entry
  std::size_t pattern_count = 0;
  PatternRule rule = PatternRule::Dos;    // how patterns are read
  // Threads that expand entries, the caller's included: 1 keeps all of it on
  // the caller's thread; 0 (the default) takes one fewer than the CPUs this
  // process may use (UsableCpus()), at most 4, besides the caller's. Every value reads and writes
  // the same bytes in the same order.
  unsigned jobs = 0;
  codec::Sink* sink = nullptr;         // Print: where contents go
  // Called once per matching entry with its outcome: 0 done, 1 kept (overwrite
  // policy), -1 failed (LastFailure(ctx) says why). Return false to stop.
  std::function<bool(const EntryInfo&, int outcome)> on_entry;
  std::function<void(const char* name, std::uint64_t done, std::uint64_t total)> on_progress;
  // When set, an entry the patterns match is read only when select(name)
  // also says so (the tool's excludes, exact names and lists of names); it
  // is called on the walking thread, once per matching entry, in chain order.
  std::function<bool(const char* name)> select;
  // Read every entry that verifies anywhere in the file, past any break in
  // the chain and after its counted end, as RecoverArchive would keep them
  // (ScanArchive with ScanDepth::Full), instead of the counted chain alone.
  bool salvage = false;
  // With salvage: the caller's own ScanArchive(ScanDepth::Full) of this
  // archive, whose entries are read instead of scanning the file again (each
  // is still expanded and checked against its CRC as it is read, and one
  // that no longer lies inside the file is damaged); null: the call scans.
  // It must outlive the call.
  const ScanReport* salvage_report = nullptr;
  // When set, the archive is read from this stream, once, front to back
  // (see ListEntriesFrom), and archive_path only names it in failures.
  // salvage cannot be had then (BadArgument): it needs to seek.
  codec::Source* source = nullptr;
  // With source: receives what the pass saw, as ListEntriesFrom fills it.
  ScanReport* source_report = nullptr;
};

// Reads every matching entry. Unlike Desarchive it goes on after a damaged
// entry. Returns 0 when every matching entry succeeded and at least one
// matched, 1 when some entries were kept or nothing matched, -1 when any
// failed, with LastFailure(ctx) describing the first failure.
KESTRUN_API std::int32_t ReadEntries(Context& ctx, const char* archive_path, const ReadOptions& options);

// ---------------------------------------------------------------------------
// Damaged archives, and what a killed run left behind
//
// An entry can be found without the chain: its header's method is 0 or 1 and
// its reserved byte 0, its DOS date and time are valid, its next_offset lies
// after it and inside the file, its long name ends with its NUL exactly at
// next_offset, a stored entry's size fills its span; and then its data
// expands (or, stored, sums) to original_size bytes with the stored CRC. A
// scan keeps an entry only once its data has verified, and never looks for
// entries inside the data of one it kept, so an archive stored in an archive
// stays one entry.

// Why a range of bytes holds nothing that can be kept.
enum class LossReason {
  HeaderDamaged,  // where an entry should start there is no sound header
  DataDamaged,    // a sound header whose data does not give its size and CRC
  Truncated,      // the file ends inside the entry
  NotEntries,     // bytes after the last entry that hold no entry
};

// A short English phrase for a reason: "header damaged", ... Never null.
KESTRUN_API const char* LossText(LossReason reason);

struct LostRange {
  std::uint32_t begin;  // first byte
  std::uint32_t end;    // one past the last
  LossReason reason;
  char name[257];       // the entry's name where it can still be read, else ""
};

struct ScannedEntry {
  EntryInfo info;      // the header as stored, the name, where it starts
  std::uint32_t end;   // where it ends: next_offset, or the repaired end
  bool counted;        // reached by the header's entry_count along the chain
  bool verified;       // its data was expanded (or summed) and the CRC matched
  bool repaired;       // its next_offset was wrong; its end is where the next
                       // sound entry starts, and its data verified so bounded
};

struct ScanReport {
  std::uint64_t file_size = 0;
  bool header_sound = false;        // format_tag 300, data_offset 128 to 480
  std::int32_t entry_count = 0;     // what the header says
  std::int32_t chain_entries = 0;   // entries the counted walk reached
  bool chain_whole = false;         // it reached all entry_count of them
  std::uint32_t chain_end = 0;      // where the last of them ends
  std::uint32_t break_offset = 0;   // !chain_whole: where the walk found no
                                    // entry it could read
  std::uint64_t trailing_bytes = 0;    // chain_whole: bytes after chain_end
  std::uint32_t uncounted_entries = 0; // complete entries found after the
                                       // counted ones (after chain_end, or
                                       // after the break), all verified
  std::vector<ScannedEntry> entries;   // what a reader may take, file order
  std::vector<LostRange> lost;         // what cannot be kept, file order
};

enum class ScanDepth {
  // The counted chain is walked as every reader walks it, and its entries
  // are listed unverified; what lies after it is scanned and verified. A
  // broken chain is scanned in full, as with Full. Costs nothing more than
  // a listing on a sound archive with no bytes after its chain.
  Tail,
  // Every entry is verified, counted or not: exactly what RecoverArchive keeps.
  Full,
};

// Scans the whole file at archive_path. 0: *report is filled; 1: the file is
// not an archive of this format (its header is not sound and no entry was
// found in it); -1: it could not be read (LastFailure(ctx) says why).
KESTRUN_API std::int32_t ScanArchive(Context& ctx, const char* archive_path, ScanDepth depth,
                                     ScanReport* report);

struct RecoverOptions {
  const char* out_path = nullptr;  // where the recovered archive goes; null:
                                   // over archive_path
  bool dry_run = false;            // scan and report, write nothing
};

// Writes a sound archive of every entry of archive_path that verifies
// (ScanArchive, Full), in file order, each under its own header, data and
// name (next_offset moved to its new place): the archive's own header bytes
// when they are sound, the fixed image otherwise. An undamaged archive gives
// an identical file. The archive is built whole in a temporary file beside
// its destination and put in place only when complete: at out_path only
// when nothing is there (Failure::Exists otherwise), or over the archive,
// which is held against other writers while it is read and replaced. Over
// the archive, nothing is written when nothing would change. *report (may
// be null) says what was kept and what lost. 0 done (or, dry run, would be
// done); 1 not an archive and nothing to keep; -1 failure with nothing
// changed (LastFailure(ctx) says why).
KESTRUN_API std::int32_t RecoverArchive(Context& ctx, const char* archive_path,
                                        const RecoverOptions& options, ScanReport* report);

// Deletes the entries matching any of the patterns. 0 / 1 / -1 as Supprime.
KESTRUN_API std::int32_t DeleteEntries(Context& ctx, const char* archive_path,
                           const char* const* patterns, std::size_t count);


}  // namespace kestrun
