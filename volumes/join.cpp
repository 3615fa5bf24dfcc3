// UnSplit: join volumes back into the file they were cut from.
//
// The join never writes the rebuilt file's path directly: it writes a
// temporary file beside it and puts that in place only once every byte of
// total_size has arrived, so a damaged or incomplete set of volumes never
// destroys a file that is already there.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "volumes/copy_buffer.h"
#include "volumes/volume_names.h"
#include "volumes/volumes.h"

namespace kestrun::volumes {

namespace {

using platform::Handle;
using platform::kInvalidHandle;
// Volumes keep one path bound on every platform (volumes.h).
constexpr std::size_t kMaxPath = kMaxVolumePath;

using detail::Le32;
using detail::WriteAll;

// Reads up to n bytes, going on after a read that moved fewer, until the end
// of the file: *have receives the count. False when a read fails.
bool ReadUpTo(Handle h, std::uint8_t* buffer, std::uint32_t n, std::uint32_t* have) {
  *have = 0;
  while (*have < n) {
    std::uint32_t got = 0;
    if (!platform::ReadFile(h, buffer + *have, n - *have, &got) || got > n - *have) return false;
    if (got == 0) break;
    *have += got;
  }
  return true;
}

// The number that volume_tag `tag` stands for (VolumeTag's inverse), or
// false when it is no volume's tag.
bool TagNumber(const std::uint8_t tag[4], std::uint32_t* number) {
  std::uint8_t again[4];
  std::uint32_t n = 0;
  std::size_t digits = 0;
  if (tag[0] != 'P') return false;
  while (digits < 3 && tag[1 + digits] >= '0' && tag[1 + digits] <= '9') n = n * 10 + (tag[1 + digits++] - '0');
  if (digits < 2) return false;
  detail::VolumeTag(n, again);
  if (std::memcmp(again, tag, 4) != 0) return false;
  *number = n;
  return true;
}

// Records in *fault (may be null) what is wrong with volume `number`, whose
// path is its directory's part of site_path (prefix characters) and name.
// A volume that is there but wrong is the format's failure, not the
// system's: the reason left with the platform layer is cleared, so the
// public call reports it as Failure::Damaged.
void Accuse(VolumeFault* fault, VolumeProblem problem, std::uint32_t number, const char* site_path,
            std::size_t prefix, const char* name) {
  if (problem != VolumeProblem::Missing) platform::SetLastReason(platform::Reason{});
  if (fault == nullptr) return;
  fault->problem = problem;
  fault->volume = number;
  // Every volume path the join builds fits kMaxVolumePath; cut short all
  // the same rather than write past it.
  const std::size_t room = sizeof fault->path - 1;
  if (prefix > room) prefix = room;
  std::size_t n = std::strlen(name);
  if (n > room - prefix) n = room - prefix;
  std::memcpy(fault->path, site_path, prefix);
  std::memcpy(fault->path + prefix, name, n);
  fault->path[prefix + n] = '\0';
}

// Opens volume `number` (name, in dir) for reading and checks its volume_tag
// and total_size against *total_size (0: not known yet, the first volume's
// is taken). On success the volume is positioned after those 8 bytes. On
// failure *problem says what was wrong with it (None: a system call failed
// on a volume that is there); *header_bytes is how many of the 8 it held.
Handle OpenVolume(platform::Dir dir, const char* name, std::uint32_t number, std::uint32_t* total_size,
                  VolumeProblem* problem, std::uint32_t* header_volume, std::uint32_t* header_bytes) {
  *problem = VolumeProblem::None;
  *header_bytes = 0;
  platform::FileHandle h(platform::OpenFileAt(dir, name, platform::OpenMode::Read));
  if (!h.valid()) {
    if (platform::LastError() == platform::Error::FileNotFound) *problem = VolumeProblem::Missing;
    return kInvalidHandle;
  }
  std::uint8_t header[detail::kCommonHeaderSize];
  std::uint8_t tag[4];
  detail::VolumeTag(number, tag);
  if (!ReadUpTo(h.get(), header, sizeof header, header_bytes)) return kInvalidHandle;
  if (*header_bytes < sizeof header) {
    *problem = number == 0 ? VolumeProblem::NotVolume : VolumeProblem::Short;
    return kInvalidHandle;
  }
  if (std::memcmp(header, tag, 4) != 0) {
    *problem = TagNumber(header, header_volume) ? VolumeProblem::Misplaced : VolumeProblem::NotVolume;
    return kInvalidHandle;
  }
  const std::uint32_t total = Le32(header + 4);
  if (number > 0 && total != *total_size) {
    *problem = VolumeProblem::Foreign;
    return kInvalidHandle;
  }
  *total_size = total;
  return h.Release();
}

// Reads a first volume's name record, after its header: name_length, then
// source_name (name, name_length bytes: the name and a NUL, with no NUL
// inside it). False when the volume ends before the record does or holds
// another one (no first volume), and when a read fails (*read_failed: the
// system's failure, not the volume's).
bool ReadNameRecord(Handle h, char name[detail::kMaxNameLength], std::uint32_t* name_length, bool* read_failed) {
  std::uint8_t field[4];
  std::uint32_t have = 0;
  *name_length = 0;
  *read_failed = !ReadUpTo(h, field, 4, &have);
  if (*read_failed || have < 4) return false;
  *name_length = Le32(field);
  if (*name_length < 1 || *name_length > detail::kMaxNameLength) return false;
  *read_failed = !ReadUpTo(h, reinterpret_cast<std::uint8_t*>(name), *name_length, &have);
  if (*read_failed || have < *name_length) return false;
  return name[*name_length - 1] == '\0' && std::strlen(name) == *name_length - 1;
}

// What the header step finds out before anything is written: the directory
// of the join, the mode, the first volume (open, past its header and name
// record) and the rebuilt file's name.
struct JoinPlan {
  char given[kMaxPath] = "";  // the caller's path
  std::size_t length = 0;
  bool first_volume_mode = false;
  platform::DirHandle out_dir;  // holds the rebuilt file and its temporary
  platform::Dir dir = nullptr;  // out_dir
  std::size_t prefix = 0;       // the directory part of given
  char name[kMaxPath] = "";     // given's last component
  // The volumes after the first: their site, and the path it was found from
  // (given in output mode, the rebuilt file's path in first-volume mode).
  detail::VolumeSite site;
  char site_path[kMaxPath] = "";
  platform::FileHandle first;  // volume 0
  std::uint32_t total = 0;     // total_size
  std::uint64_t first_size = 0;  // volume 0's bytes: header, name record, data
  char output[kMaxPath] = "";  // the rebuilt file's name in dir
  std::size_t output_length = 0;
};

// Accuse() for volume k of the join: the first volume by the name it was
// opened by, a later one by its name in the volumes' site.
void AccuseVolume(const JoinPlan& plan, VolumeProblem problem, std::uint32_t k, VolumeFault* fault) {
  if (k == 0 && plan.first_volume_mode) {
    Accuse(fault, problem, 0, plan.given, plan.prefix, plan.name);
    return;
  }
  char name[kMaxPath] = "";
  detail::VolumePath(plan.site.stem, plan.site.stem_length, k, name);
  Accuse(fault, problem, k, plan.site_path, plan.site.prefix, name);
}

// The header step: the checks of volume_path, the look-up of its directory,
// the first volume's header and name record, and the check of the rebuilt
// name against the policy. False when the join cannot begin (LastReason()
// says why; *fault names a first volume at fault).
bool PlanJoin(const char* volume_path, VolumePolicy policy, bool* output_taken, VolumeFault* fault,
              JoinPlan* plan) {
  // Never look past the caller's 260 bytes.
  const std::size_t length = plan->length = ::strnlen(volume_path, kMaxPath);
  if (length == 0 || length >= kMaxPath) return false;
  char* const given = plan->given;
  std::memcpy(given, volume_path, length + 1);

  const std::size_t given_stem = detail::StemLength(given, length);
  if (given_stem == 0) return false;  // no dot in the path: nothing to look for
  // The text after the last dot (which may hold a directory's separators,
  // when the dot is in a directory name: never a volume's extension then).
  const char* ext = given + given_stem;
  const bool first_volume_mode = plan->first_volume_mode = platform::StrICmp(ext, "P00") == 0;
  // In output mode the rebuilt file would take the name of one of its own
  // volumes; refuse rather than guess.
  if (!first_volume_mode && detail::IsVolumeExtension(ext)) return false;

  // Every file of the join is named relative to a directory looked up once:
  // the rebuilt file and its temporary relative to their own, the volumes
  // relative to theirs (the same one unless the stem's dot is in a directory
  // name).
  char* const name = plan->name;
  plan->out_dir = platform::DirHandle(platform::OpenParentDir(given, /*follow_link=*/false, name, kMaxPath));
  const platform::Dir dir = plan->dir = plan->out_dir.get();
  if (dir == nullptr) return false;
  // What a killed split or join left here goes first.
  platform::RemoveStaleTemporaries(dir);
  const std::size_t name_size = std::strlen(name);
  const std::size_t prefix = plan->prefix = length - name_size;  // the directory part of given
  if (name_size > length || std::strcmp(given + prefix, name) != 0) return false;

  // Volume 0: in first-volume mode the name the caller gave (in whatever case
  // it is spelled), otherwise the P00 under the stem of the file to rebuild.
  // The site of the later volumes: in output mode that same stem's, in
  // first-volume mode the rebuilt file's (found once its name is read, by
  // the copy step).
  detail::VolumeSite& site = plan->site;
  char volume_name[kMaxPath];
  if (first_volume_mode) {
    std::memcpy(volume_name, name, name_size + 1);
  } else if (!detail::OpenVolumeSite(given, length, dir, prefix, &site) ||
             !detail::VolumePath(site.stem, site.stem_length, 0, volume_name) ||
             site.prefix + std::strlen(volume_name) >= kMaxPath) {
    return false;
  } else {
    std::memcpy(plan->site_path, given, length + 1);
  }
  // Names that Windows takes for devices are neither read as volumes nor
  // created, whoever named them (the caller here, a volume below).
  if (!platform::IsSafeFileName(volume_name) || (!first_volume_mode && !platform::IsSafeFileName(name))) {
    return false;
  }
  VolumeProblem problem = VolumeProblem::None;
  std::uint32_t header_volume = 0;
  std::uint32_t header_bytes = 0;
  plan->first = platform::FileHandle(OpenVolume(first_volume_mode ? dir : site.dir, volume_name, 0, &plan->total,
                                                &problem, &header_volume, &header_bytes));
  if (!plan->first.valid()) {
    if (problem != VolumeProblem::None) {
      AccuseVolume(*plan, problem, 0, fault);
      if (fault != nullptr) fault->header_volume = header_volume;
    }
    return false;
  }

  char* const source_name = plan->output;  // the stored name, checked below
  std::uint32_t name_length = 0;
  bool read_failed = false;
  bool ok = ReadNameRecord(plan->first.get(), source_name, &name_length, &read_failed);
  if (!ok && !read_failed) AccuseVolume(*plan, VolumeProblem::NotVolume, 0, fault);
  plan->first_size = detail::kFirstHeaderSize + std::uint64_t{name_length};

  // The rebuilt file's name in the directory: source_name comes from the
  // volume, not from the caller, so in first-volume mode it must be one
  // plain name, so the rebuilt file lands beside the volume and nowhere
  // else. In output mode it is the caller's name.
  if (ok && first_volume_mode) {
    ok = platform::IsSafeFileName(source_name) && prefix + name_length <= kMaxPath &&
         !detail::SamePath(source_name, name);
  } else if (ok) {
    std::memcpy(plan->output, name, name_size + 1);
  }
  const char* const output = plan->output;
  // Keep: a file at the rebuilt name ends the join before any copying.
  // Replace: so does a read-only file there, which is never replaced (as
  // Create mode refuses it). The rename at the end decides again, for a file
  // that appears, or becomes read-only, meanwhile.
  if (ok && policy == VolumePolicy::Keep && platform::ExistsAt(dir, output)) {
    if (output_taken != nullptr) *output_taken = true;
    platform::SetLastError(platform::Error::AlreadyExists);
    ok = false;
  }
  if (ok && policy == VolumePolicy::Replace && detail::IsReadOnlyAt(dir, output)) {
    platform::SetLastError(platform::Error::AccessDenied);
    ok = false;
  }
  plan->output_length = std::strlen(output);
  return ok;
}

// What the copy step tells of the volumes it read, so that a failure names
// the earliest volume at fault: every volume but the last is as long as the
// first, so one that is shorter while bytes remain was cut short, and one
// that is longer says the first was.
struct VolumeSizes {
  bool suspect = false;  // a volume was found shorter than its share
  std::uint32_t short_volume = 0;
  std::uint64_t short_size = 0;  // its length
  // Its share, once the bytes still missing are known: base + those bytes
  // (its length, or for a volume too short for a header the header's 8),
  // and for a volume after the first at most the first's length.
  std::uint64_t base = 0;
};

// Fills *fault with the earliest volume the sizes accuse, if any, else with
// `problem` (if not None) at volume k. remaining: the bytes of the file not
// yet copied.
void AccuseEarliest(const JoinPlan& plan, const VolumeSizes& sizes, std::uint64_t remaining, VolumeProblem problem,
                    std::uint32_t k, VolumeFault* fault) {
  if (sizes.suspect) {
    AccuseVolume(plan, VolumeProblem::Short, sizes.short_volume, fault);
    if (fault != nullptr) {
      fault->size = sizes.short_size;
      fault->expected = sizes.base + remaining;
      if (sizes.short_volume > 0 && fault->expected > plan.first_size) fault->expected = plan.first_size;
    }
    return;
  }
  if (problem != VolumeProblem::None) AccuseVolume(plan, problem, k, fault);
}

// The copy step: volume 0 (already open past its name record) and the
// volumes after it, in order, into the temporary file `out`, until exactly
// total_size bytes are there. False on failure, with *fault naming the
// volume at fault when the volumes are the cause.
bool CopyVolumes(JoinPlan* plan, Handle out, const platform::CopyBuffer& buffer, VolumeFault* fault) {
  detail::VolumeSite& site = plan->site;
  const std::uint32_t total = plan->total;
  platform::FileHandle volume = std::move(plan->first);
  char volume_name[kMaxPath] = "";
  std::uint64_t written = 0;
  VolumeSizes sizes;
  bool ok = true;
  for (std::uint32_t k = 0;; ++k) {
    std::uint64_t volume_size = k == 0 ? plan->first_size : detail::kCommonHeaderSize;
    if (k > 0) {
      // The next volume sits under the stem of the path the join started
      // from: in first-volume mode the rebuilt file's, whose directory, when
      // the dot of that path is in a directory name, is looked up now, once.
      // (With no dot at all there is no next volume to find.) A volume name
      // that is the rebuilt file itself would be replaced by the join: refuse it.
      if (k == 1 && plan->first_volume_mode) {
        char* const rebuilt = plan->site_path;
        std::memcpy(rebuilt, plan->given, plan->prefix);
        std::memcpy(rebuilt + plan->prefix, plan->output, plan->output_length + 1);
        if (!detail::OpenVolumeSite(rebuilt, plan->prefix + plan->output_length, plan->dir, plan->prefix, &site)) {
          site.Close();
        }
      }
      ok = site.dir != nullptr && k < 0x7FFFFFFFu && detail::VolumePath(site.stem, site.stem_length, k, volume_name) &&
           site.prefix + std::strlen(volume_name) < kMaxPath &&
           !(site.dir == plan->dir && detail::SamePath(volume_name, plan->output));
      if (!ok) {
        AccuseEarliest(*plan, sizes, total - written, VolumeProblem::None, k, fault);
        break;
      }
      std::uint32_t volume_total = total;
      VolumeProblem problem = VolumeProblem::None;
      std::uint32_t header_volume = 0;
      std::uint32_t header_bytes = 0;
      volume = platform::FileHandle(
          OpenVolume(site.dir, volume_name, k, &volume_total, &problem, &header_volume, &header_bytes));
      if (!volume.valid()) {
        ok = false;
        if (problem == VolumeProblem::Short && !sizes.suspect) {
          sizes = {true, k, header_bytes, detail::kCommonHeaderSize};
        }
        AccuseEarliest(*plan, sizes, total - written, problem, k, fault);
        if (fault != nullptr && problem == VolumeProblem::Misplaced && fault->volume == k) {
          fault->header_volume = header_volume;
        }
        break;
      }
    }
    // Copy the rest of the volume; more bytes than total_size is a damaged set.
    for (;;) {
      // Blocks end at multiples of the block size in the output, so that its
      // writes stay page-aligned whatever the volume headers shifted.
      const std::uint32_t ask = buffer.size() - static_cast<std::uint32_t>(written % buffer.size());
      std::uint32_t got = 0;
      if (!platform::ReadFile(volume.get(), buffer.data(), ask, &got) || got > ask) {
        ok = false;
        break;
      }
      if (got == 0) break;
      volume_size += got;
      if (written + got > total) {
        // The volume holds more than is left of the file: unless an earlier
        // one was short, it is the one at fault.
        const std::uint64_t expected = volume_size - got + (total - written);
        if (!sizes.suspect) {
          std::uint64_t length = 0;
          if (!platform::GetFileSize(volume.get(), &length) || length < volume_size) length = volume_size;
          AccuseVolume(*plan, VolumeProblem::Long, k, fault);
          if (fault != nullptr) {
            fault->size = length;
            fault->expected = expected;
          }
        } else {
          AccuseEarliest(*plan, sizes, total - written, VolumeProblem::None, k, fault);
        }
        ok = false;
        break;
      }
      if (!WriteAll(out, buffer.data(), got)) {
        ok = false;
        break;
      }
      written += got;
    }
    volume.Close();
    if (!ok || written == total) break;
    // Bytes remain after volume k, so it is not the last: it should be as
    // long as the first. The first volume's length is only known once the
    // first volume is read, so a later one longer than it accuses the first.
    if (k == 0) {
      plan->first_size = volume_size;
    } else if (!sizes.suspect && volume_size < plan->first_size) {
      sizes = {true, k, volume_size, volume_size};
    } else if (!sizes.suspect && volume_size > plan->first_size) {
      sizes = {true, 0, plan->first_size, plan->first_size};
    }
  }
  return ok && written == total;
}

// The place step: the complete temporary file `out` takes the rebuilt
// file's name. When it takes the place of a file that is already there, its
// data reaches the disk first, so that a crash right after the rename cannot
// leave the user with neither file. A new name risks nothing (the volumes
// are still there), and skips the wait. On failure the temporary is removed.
bool PlaceRebuilt(const JoinPlan& plan, VolumePolicy policy, bool copied, Handle out, const char* temporary,
                  bool* output_taken) {
  bool ok = copied;
  if (ok && policy == VolumePolicy::Replace && platform::ExistsAt(plan.dir, plan.output)) {
    ok = platform::Flush(out);
  }
  if (!platform::Close(out)) ok = false;
  ok = ok && platform::RenameAt(plan.dir, temporary, plan.output,
                                policy == VolumePolicy::Replace ? platform::Placement::ReplaceWritable
                                                                : platform::Placement::NoReplace);
  if (!ok) {
    const platform::Reason why = platform::LastReason();
    if (policy == VolumePolicy::Keep && why.error == platform::Error::AlreadyExists &&
        output_taken != nullptr) {
      *output_taken = true;  // the file appeared while the join ran
    }
    platform::RemoveTemporaryAt(plan.dir, temporary);
    platform::SetLastReason(why);
  }
  return ok;
}

}  // namespace

std::int32_t JoinVolumeFiles(std::uint8_t* scratch, char* volume_path, VolumePolicy policy,
                             bool* output_taken, const std::atomic<bool>* cancel, VolumeFault* fault) {
  const platform::CancelScope cancel_scope(cancel);
  if (output_taken != nullptr) *output_taken = false;
  if (fault != nullptr) *fault = VolumeFault{};
  if (scratch == nullptr || volume_path == nullptr) return 0;
  JoinPlan plan;
  if (!PlanJoin(volume_path, policy, output_taken, fault, &plan)) return 0;

  char temporary[kMaxPath];
  const Handle out = detail::CreateTemporary(plan.dir, plan.prefix, plan.output, temporary);
  if (out == kInvalidHandle) return 0;
  const platform::CopyBuffer buffer(detail::CopyBufferSize(plan.total), scratch,
                                    static_cast<std::uint32_t>(kCopyBlock));
  const bool copied = CopyVolumes(&plan, out, buffer, fault);
  if (!PlaceRebuilt(plan, policy, copied, out, temporary, output_taken)) return 0;
  if (plan.first_volume_mode) {
    std::memcpy(volume_path, plan.given, plan.prefix);
    std::memcpy(volume_path + plan.prefix, plan.output, plan.output_length + 1);
  }
  return 1;
}

std::int32_t UnSplit(std::uint8_t* scratch, char* volume_path) {
  return JoinVolumeFiles(scratch, volume_path, VolumePolicy::Replace, nullptr, nullptr);
}

}  // namespace kestrun::volumes
