// Names, tags and header checks shared by Split and UnSplit. Internal to the
// volumes folder (its tests may use it too).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "volumes/volumes.h"

namespace kestrun::volumes::detail {

// Bytes of the VolumeHeader: volume_tag and total_size in every volume,
// name_length after them in the first.
constexpr std::uint32_t kCommonHeaderSize = 8;
constexpr std::uint32_t kFirstHeaderSize = 12;

// Longest source_name the join accepts, NUL included (the join's name buffer).
constexpr std::uint32_t kMaxNameLength = 260;

// Offset of the file name in path: after the last separator, and on Windows
// after a leading drive ("C:name").
std::size_t FileNameStart(const char* path, std::size_t length);

// Length of path's stem: the path up to and including its last dot, wherever
// it is (a directory name's dot counts too, so that the stem of D:\V1.0\DATA
// is D:\V1.); 0 when the path holds no dot.
std::size_t StemLength(const char* path, std::size_t length);

// Where the volumes of a file lie: their stem is the file path's stem, so
// the volumes of D:\DATA\REPORT.DOC are REPORT.P00, REPORT.P01, ... beside it,
// and those of D:\V1.0\DATA (whose last dot is in a directory name) are
// V1.P00, V1.P01, ... in D:\, the parent of V1.0. Every volume is named
// relative to dir.
struct VolumeSite {
  platform::Dir dir = nullptr;     // where the volumes are named
  platform::DirHandle own;         // dir, when it was opened for the site alone
  std::size_t prefix = 0;          // length of dir's part of the file path
  char stem[kMaxVolumePath] = "";  // the volumes' names up to their "P"
  std::size_t stem_length = 0;

  void Close() {
    own.Close();
    dir = nullptr;
  }
};

// Finds the volumes' place for the file at path. file_dir is the directory
// already open for path's last component, which begins at name_start: when
// the last dot is in that component the site is file_dir itself; otherwise
// the directory that holds the dotted component is opened, once. False when
// path holds no dot, or that directory cannot be opened (LastError() set).
bool OpenVolumeSite(const char* path, std::size_t length, platform::Dir file_dir, std::size_t name_start,
                    VolumeSite* site);

// Whether a file with the read-only attribute is at name in d, which neither
// a split nor a join puts anything in place of (Create mode refuses it too).
bool IsReadOnlyAt(platform::Dir d, const char* name);

// The path of volume `number`: the stem followed by "P" and at least two digits
// ("%sP%02d"). False when the result would not fit in kMaxVolumePath bytes.
bool VolumePath(const char* stem, std::size_t stem_length, std::uint32_t number,
                char out[kMaxVolumePath]);

// volume_tag of volume `number`: the 4 bytes that start at the "P" of its
// extension, "P01\0" up to P99, then "P100", "P101", ... (no NUL; from P1000
// on, the first four characters: P1000 and P100 share a tag).
void VolumeTag(std::uint32_t number, std::uint8_t tag[4]);

// True when ext (the text after a file name's last dot) looks like a volume
// extension: "P" in either case followed by two or more digits only.
bool IsVolumeExtension(const char* ext);

// Creates a new, empty temporary file in d (platform::CreateTemporaryAt) for
// a split's volume or a join's rebuilt file, and copies its name to out. Its
// path, d's prefix_length characters and the name, stays below kMaxVolumePath, so
// any name that fits beside it has a temporary that fits too. A name equal
// to `avoid` (ignoring case; may be null) is never used. The file is
// readable by the same users as any new file of this user, as the file it
// becomes. kInvalidHandle on failure, with LastError() set.
platform::Handle CreateTemporary(platform::Dir d, std::size_t prefix_length, const char* avoid,
                                 char out[kMaxVolumePath]);

// Path comparison used to spot a rebuilt file that would land on a volume:
// ignoring ASCII case everywhere, which refuses a little more than needed on a
// case-sensitive file system and never less.
bool SamePath(const char* a, const char* b);

}  // namespace kestrun::volumes::detail
