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
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrun::volumes {

constexpr std::uint32_t DEFAULT_VOLUME_SIZE = 1439232;  // 0x15F600
constexpr std::size_t kCopyBlock = 0x7000;              // 28,672 bytes

// Cuts file_path (at most 259 characters) into volumes of volume_size bytes
// (1000 or less: DEFAULT_VOLUME_SIZE) written beside it, replacing files of
// those names. scratch holds kCopyBlock bytes.
// Returns n >= 1 (volumes 0 .. n-1 written), 0 (empty file, nothing written) or
// -1: file_path cannot be opened, its file name holds no dot, the file is 4 GiB
// or larger (total_size is 32 bits), a volume path would be longer than 259
// characters or would be file_path itself, or a create, read or write fails,
// or the file ends before its size was read. A failed split deletes the volumes
// it has created; files it did not create are never deleted.
std::int32_t Split(std::uint8_t* scratch, const char* file_path, std::uint32_t volume_size);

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
// The join reads volumes in order until exactly total_size bytes have been
// copied; later volumes are not looked at. It writes into a temporary file in
// the same directory and puts it in place of the rebuilt path only when
// complete, so a file already there is replaced only by a whole join.
// Returns 1 on success, 0 on failure: no dot in the file name, a volume
// missing, short, or with another tag or total_size, more data than
// total_size, a name_length of 0 or above 260, a source_name that
// platform::IsSafeFileName refuses (the same rule on every platform, so
// "LPT0.TXT" or "nul" is refused on POSIX too), a rebuilt path
// that would be longer than 259 characters or would be one of the volumes, or
// a failed read, write or rename. After a failure nothing is left behind and
// volume_path is unchanged.
std::int32_t UnSplit(std::uint8_t* scratch, char* volume_path);

}  // namespace kestrun::volumes
