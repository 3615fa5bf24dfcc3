// Volume splitting: cut any file into numbered volume files and join them.
//
// A volume is a VolumeHeader followed by the next run of the file's bytes:
//   volume_tag  4 bytes  "P00\0", "P01\0", ... "P99\0", then "P100", "P101", ...
//   total_size  4 bytes  size of the whole file, the same in every volume
//   name_length 4 bytes  first volume only: length of source_name with its NUL
//   source_name          first volume only: the file's name, then a NUL
// Every volume but the last is exactly the volume size long, header included.
// Volume paths are the file's path up to and including the last dot of its
// file name, followed by "%sP%02d" of the volume number: DATA\REPORT.DOC gives
// DATA\REPORT.P00, DATA\REPORT.P01, ... DATA\REPORT.P100.
//
// Thread contract: the caller owns the scratch buffer; two threads with two
// buffers may split and join at once (not the same files).
//
// Part of the public interface (include <kestrun/kestrun.hpp>).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kestrun/failure.h"

#include "kestrun_export.h"  // KESTRUN_API

namespace kestrun::volumes {

constexpr std::uint32_t kDefaultVolumeSize = 1439232;  // 0x15F600
constexpr std::size_t kCopyBlock = 0x7000;              // 28,672 bytes

// What a split or a join may do with a file already at a name it writes (a
// volume's name, or the rebuilt file's).
//   Replace: the file there is replaced, in one atomic rename of a complete
//            new file; a hard link or symbolic link at the name is replaced
//            itself, and the file it shares its data with or points to is
//            never written.
//   Keep:    the call fails, with Failure::Exists, and the file there
//            is left as it is, also when it appears while the call runs.
enum class VolumePolicy { Replace, Keep };

// Longest path SplitFile and JoinVolumes take, NUL included, on every
// platform: a join writes the rebuilt file's path into the caller's buffer of
// this size (UnSplit's contract, which the DLL's callers size by), and every
// volume's path stays within it. The archive operations take longer paths
// on POSIX (kMaxPath); volumes keep this one bound everywhere, so
// that a set of volumes made on one system can be joined on the other.
constexpr std::size_t kMaxVolumePath = 260;

// No volume: what SplitFile reports in *taken_volume when no name was in the way.
constexpr std::uint32_t kNoVolume = 0xFFFFFFFFu;

// What a join found wrong with a volume, so that a message can say which
// volume to look at and why. Volumes of one split have sizes fixed by the
// first (every volume but the last is as long as the first, the last holds
// the rest), which is how a volume cut short is told from one missing after
// it; where the sizes leave it open the earliest volume they accuse is named.
enum class VolumeProblem {
  None,       // the volumes were not the cause
  Missing,    // no file at the volume's name
  Short,      // it ends before its share of the file: size of expected bytes
  Long,       // it holds more than was left of the file: size of expected
  Foreign,    // its total_size is not the first volume's: another split's
  Misplaced,  // its header is the one of volume header_volume, not its own
  NotVolume,  // no volume header (or, for the first, no name record) in it
};

struct VolumeFault {
  VolumeProblem problem;
  std::uint32_t volume;             // its number (0 for the first)
  std::uint32_t header_volume;      // Misplaced: the number its header gives
  std::uint64_t size;               // Short, Long: its length in bytes
  std::uint64_t expected;           // Short, Long: the length it should have
  char path[kMaxVolumePath];        // its path, built as the join looked it up
};

// Cuts file_path (at most 259 characters) into volumes of volume_size bytes
// (1000 or less: kDefaultVolumeSize) written beside it. scratch holds
// kCopyBlock bytes. The directory of file_path is looked up once; the file
// and every volume are named relative to it, so renaming that directory or
// linking another in its place while the split runs cannot redirect a volume.
// With VolumePolicy::Keep every volume name the split needs is checked before
// anything is written, and each volume is then created under its name only if
// nothing is there at that instant. With Replace each volume is written to a
// new temporary file in the directory and renamed over its name, so an
// existing file is never written through or truncated in place.
// Returns n >= 1 (volumes 0 .. n-1 written), 0 (empty file, nothing written) or
// -1: file_path cannot be opened or is no regular file, its file name holds no
// dot, the file is 4 GiB or larger (total_size is 32 bits), a volume path
// would be longer than 259 characters or would be file_path itself, the
// volumes' names are refused by IsSafeEntryName (the name of a
// device on Windows: COM1.LOG would give COM1.P00), a volume
// name is taken under Keep (Failure::Exists and, when taken_volume is
// not null, *taken_volume the number of that volume; it is kNoVolume after any
// other result), or a create, read, write or rename fails, or the file ends
// before its size was read. A failed split deletes its temporary file and
// every volume it has put in place (all files it created), and no other file:
// under Replace a name that held a file before the split is then free, its old
// file having been replaced, so that no mix of old and new volumes is left to
// be joined as if it were one split.
// cancel (may be null) is the caller's cancel flag: once it is set, the split
// stops at the next block it would read or write and fails as above, with
// Failure::Cancelled, leaving none of its volumes.
// error (may be null) receives, after a failure, why it failed: a Failure
// reason (NotFound, Io, DiskFull, Exists, BadArgument for a name or size the
// split cannot take, ...), the system's code where a system call failed, and
// file_path as the path; Failure::None after a success.
KESTRUN_API std::int32_t SplitFile(std::uint8_t* scratch, const char* file_path, std::uint32_t volume_size,
                       VolumePolicy policy, std::uint32_t* taken_volume = nullptr,
                       const std::atomic<bool>* cancel = nullptr, ErrorInfo* error = nullptr);

// SplitFile with VolumePolicy::Replace: existing files at the volume names
// are replaced, as the DLL's callers expect.
KESTRUN_API std::int32_t Split(std::uint8_t* scratch, const char* file_path, std::uint32_t volume_size);

// Joins volumes. volume_path is a buffer of 260 bytes holding either
//   - a first volume (extension P00, any case): the file is rebuilt beside it
//     under the stored source_name, and on success volume_path receives the
//     rebuilt file's path (at most 259 characters and a NUL); the volumes after
//     the first are looked for under the stem of that name; or
//   - the path of the file to rebuild (any other extension but a volume's,
//     P01 and up in any case, which is refused): its volumes lie beside it
//     under its own stem; the stored name is checked but not used.
// Volumes from P100 on are accepted: their tags are compared over all four
// bytes (so from P1000 on a tag cannot tell P1000 from P100).
// The directory of volume_path is looked up once and every volume, the
// temporary file and the rebuilt file are named relative to it. Volumes are
// opened for reading only and must be regular files (a pipe or a device fails
// at once, without waiting for a writer). The join reads volumes in order
// until exactly total_size bytes have been copied; later volumes are not
// looked at. It writes into a new temporary file in the same directory
// ("~KJnnnnn.TMP", or a random name once those are taken) and renames that to
// the rebuilt name only when complete: over a file there with Replace, only
// onto a free name with Keep, decided atomically by the rename.
// Returns 1 on success, 0 on failure: no dot in the file name, a volume
// missing, no regular file, short, or with another tag or total_size, more
// data than total_size, a name_length of 0 or above 260, a source_name that
// IsSafeEntryName refuses (the same rule on every platform, so
// "LPT0.TXT" or "nul" is refused on POSIX too), a first volume or a file to
// rebuild whose name (given by the caller) it refuses, a rebuilt path
// that would be longer than 259 characters or would be one of the volumes, a
// file at the rebuilt name under Keep (Failure::Exists, and
// *output_taken true when output_taken is not null; it is false after any
// other result), or a failed read, write or rename. After a failure nothing
// is left behind and volume_path is unchanged. cancel (may be null) is the
// caller's cancel flag: once it is set the join stops at its next block and
// fails, with Failure::Cancelled and nothing left behind.
// error (may be null) receives, after a failure, why it failed as SplitFile
// gives it, with Failure::Damaged for volumes that do not belong together
// (short, another tag or size, more data than the size) and NotFound for a
// missing one; the path is volume_path as given.
// fault (may be null) receives, after a failure the volumes caused, which
// volume it was and what is wrong with it (VolumeFault); problem None after
// a success and after any other failure.
KESTRUN_API std::int32_t JoinVolumes(std::uint8_t* scratch, char* volume_path, VolumePolicy policy,
                         bool* output_taken = nullptr, const std::atomic<bool>* cancel = nullptr,
                         ErrorInfo* error = nullptr, VolumeFault* fault = nullptr);

// JoinVolumes with VolumePolicy::Replace, as the DLL's callers expect.
KESTRUN_API std::int32_t UnSplit(std::uint8_t* scratch, char* volume_path);

// The file name a first volume records (its source_name), read without
// joining anything, so that a program can say what a join would make. The
// volume is opened for reading only and must be a regular file (a pipe or a
// device is refused at once). True when it could be opened: name (size
// bytes, kMaxVolumePath always do) receives the recorded name, or "" when
// the volume is too short to hold one or its length is out of range (the
// join would fail). False when it cannot be opened, with *error (may be
// null) saying why.
KESTRUN_API bool ReadSourceName(const char* first_volume, char* name, std::size_t size, ErrorInfo* error);

}  // namespace kestrun::volumes
