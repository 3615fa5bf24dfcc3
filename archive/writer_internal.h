// Internal interface of the archive writers: adding one file as an entry, and
// the pieces that creating, appending, deleting and replacing share. Not part
// of the public face of the archive subsystem; only archive/*.cpp and the
// archive tests include it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/platform.h"

namespace kestrun {

class ThreadBudget;

// Positions are signed 32-bit distances: an archive, and every file put into
// it, stays at or below this many bytes.
constexpr std::uint32_t kMaxArchiveSize = 0x7FFFFFFFu;

// Longest long name an entry holds (its NUL makes long_name_length 256).
constexpr std::size_t kMaxLongName = 255;

// Files at most this large are read whole and compressed by worker threads
// when AddFiles runs with several jobs; larger ones stream on the writing
// thread. It bounds the memory each worker holds (input plus output).
constexpr std::uint64_t kPreparedFileLimit = 1u << 20;

// Progress of the file being read, for AddFiles' on_progress.
using ProgressFn = std::function<void(const char* path, std::uint64_t done, std::uint64_t total)>;

// short_name from the 8.3 alias of a path (platform::GetShortPath): the name
// part and at most four characters of the extension, its dot included, in
// the 12 bytes of the field, zeros after the NUL (none when it has 12).
void FillShortName(const char* short_path, char out[12]);

// Adds the file at `path` to the archive at its current position as one
// entry: EntryHeader, data (stored, or compressed when method is
// METHOD_COMPRESSED and the compressed form saves at least 32 bytes), long
// name and NUL. The file is read to its end, not to the size it had when it
// was opened: one that grows or shrinks while it is read, or whose size reads
// as 0 although it yields bytes (procfs, sysfs, some FUSE files), is stored as
// read, with the CRC and original_size of the bytes read. On success returns
// 0, leaves the archive positioned at the entry's next_offset and ctx.entry
// holding the entry as written.
// On failure returns -1 with ctx.error set; bytes already written stay after
// the last complete entry, where no reader reaches them, and nothing before the
// entry start is touched. A file, or an entry that would take the archive, past
// kMaxArchiveSize is refused before anything is written; one that goes on past
// it while it is read fails with Failure::TooLarge. With a budget, a
// large file is coded with the finder threads the budget gives (the same
// bytes).
std::int32_t AddEntry(Context& ctx, const char* path, std::uint8_t method,
                      platform::Handle archive, const ProgressFn* progress = nullptr,
                      ThreadBudget* budget = nullptr);

// An entry built in memory by a worker thread, ready to be written by the
// thread that owns the archive. Writing it gives the same bytes as AddEntry on
// the same file.
struct PreparedEntry {
  EntryHeader header;             // complete except next_offset
  std::string long_name;          // without its NUL
  std::vector<std::uint8_t> data; // the data section as it will be written
  bool fell_back = false;         // compression did not pay: data is stored
  std::int64_t mtime = 0;         // the file's last write, seconds since 1970 (UTC)
};

enum class PrepareResult {
  Ready,     // *out holds the entry
  TooLarge,  // the file holds more than kPreparedFileLimit: add it with AddEntry
  Failed,    // something went wrong: add it with AddEntry, which reports it
};

// Builds the entry for `path` in memory, using ctx's codec record and scratch,
// reading the file to its end as AddEntry does; TooLarge for a file of more
// than `limit` bytes.
// Touches no archive; safe to run on several threads with distinct contexts.
PrepareResult PrepareEntry(Context& ctx, const char* path, std::uint8_t method,
                           PreparedEntry* out, std::uint64_t limit = kPreparedFileLimit);

// The header a prepared entry gets when it starts at `start`, into
// ctx.entry: its stamp as ctx says (SetStampZone, SetForcedStamp) and its
// next_offset. false with ctx.error set (TooLarge) when the entry would take
// the archive past kMaxArchiveSize.
bool PreparedHeader(Context& ctx, const PreparedEntry& entry, const char* path, std::uint64_t start);

// Writes a prepared entry at the archive's current position, as AddEntry
// would have; on success ctx.entry holds the entry as written.
std::int32_t WritePreparedEntry(Context& ctx, const PreparedEntry& entry, const char* path,
                                platform::Handle archive);

// Adds the files in order at the archive's current position, counting each
// entry in ctx.header, exactly as AddFiles does after its walk (workers when
// options ask for jobs). 0 when all were added; -1 at the first that failed
// (or when count is 0), with the entries before it counted.
std::int32_t AppendPaths(Context& ctx, platform::Handle archive, const char* const* paths,
                         std::size_t count, std::uint8_t method, const AddOptions* options);

// What on_entry is told of the entry just written from `path` at `start`
// (entry as written): the name is the path's last component, cut to the
// field, and packed_size the data between the header and the long name.
EntryInfo WrittenEntryInfo(const EntryHeader& entry, const char* path, std::uint32_t start);

// ---------------------------------------------------------------------------
// Where an archive lies

// Opens the directory of the archive at archive_path once, for every later
// step of the call: a symbolic link at its last component is resolved now, so
// that the file it points to is written in its own directory and the link
// stays a link. name receives the archive's name there (kMaxPath bytes).
// Paths are limited as every open of a path limits them (the file a link
// points to may lie deeper). Temporaries that a killed run left in the
// directory are removed (platform::RemoveStaleTemporaries). nullptr with
// ctx.error set on failure.
platform::Dir OpenArchiveDir(Context& ctx, const char* archive_path, char* name);

// ---------------------------------------------------------------------------
// Temporary archive copies

// The two kinds of names a temporary archive copy is given.
//   Backup: the names the DLL's Supprime and Remplace have always used, which
//           their callers may look for: the archive's name cut at its last
//           dot, then ".BAK"; when that name is taken by any file, ".B01" to
//           ".B99". When those would make the joined path (DirPrefix(dir) and
//           the name) longer than platform::kMaxPath - 1 characters (259 in
//           the DLL), or the name longer than a directory entry holds, a
//           short name that keeps it within the limit ("~0" ... "~99", or one character). When every
//           name of the sequence is taken, perhaps by a neighbour who made
//           them all on purpose, up to 64 names with random characters of the
//           same kind follow: the cut name, ".K" and as many random digits
//           and upper-case letters as the limit leaves room for (two to six),
//           or near the limit "~" and one to six of them.
//   Marked: platform::TemporaryName, which says who made it, so that a copy
//           left by a killed run is removed by a later one (every other
//           operation), and never looks like a backup the user made.
enum class TempForm { Backup, Marked };

// Creates, exclusively, a temporary file in dir beside the archive called
// archive_name there, readable as `access` says (a rewrite's copy is Private
// until it is given the archive's access; a new archive's first image has
// the access of any new file), named as `form` says. A file found at any of
// these names belongs to someone else and is never opened, truncated or
// deleted. Returns the handle and the chosen name in temp_name (kMaxPath
// bytes), or kInvalidHandle (temp_name "").
platform::Handle CreateTemporaryBeside(platform::Dir dir, const char* archive_name,
                                       platform::NewFileAccess access, TempForm form, char* temp_name);

// ---------------------------------------------------------------------------
// The names Remplace refreshes from

// What one enumeration found: some items, nothing at all (no such file or
// directory), or a failure (ctx.error set).
enum class Found { Some, Nothing, Failed };

// Called for each item an enumeration finds; false stops it as failed.
using FoundItem = std::function<bool(const platform::FindData& item)>;
// Runs one enumeration, calling the visitor for each item found.
using Enumerator = std::function<Found(const FoundItem& visit)>;

// The found names, one after another, each with its NUL.
struct NameList {
  char* names = nullptr;  // platform::Allocate'd; the caller frees it
  std::size_t size = 0;   // bytes counted by the first enumeration
  std::size_t count = 0;  // names held
};

// Enumerates twice: the first pass counts the room the wanted names take
// (plain files whose prefix + name is not archive_path, compared ignoring
// case), the list is allocated at exactly that size, and the second pass
// fills it, dropping names that no longer fit (a directory that grew in
// between). Some: *list holds the names (possibly none). Nothing: either
// pass found no item at all. Failed: ctx.error says why; nothing is held.
Found CollectNames(Context& ctx, const Enumerator& enumerate, const char* prefix,
                   const char* archive_path, NameList* list);

// Appends text to a path buffer of kMaxPath bytes; false when it does not fit.
bool Append(char* path, const char* text);

// FileStamp for the writers: on failure the platform layer's reason is left
// as the failed open or read set it, for the caller to report.
bool ReadFileStamp(const char* path, std::uint16_t* dos_date, std::uint16_t* dos_time);

}  // namespace kestrun
