// The shared chain walk, name taking and block copies (see chain.h).
#include "archive/chain.h"

#include "archive/stream.h"

#include <cstdint>
#include <cstring>

namespace kestrun::chain {

namespace {

// Copies at most size - 1 characters and then ends the text with a NUL, so size must be at least
// 1. With size 4, "abcde" becomes "abc"; a null input gives an empty string.
void CopyCut(char* out, std::size_t size, const char* in) {
  std::size_t n = 0;
  if (in != nullptr) {
    while (n + 1 < size && in[n] != '\0') {
      out[n] = in[n];
      ++n;
    }
  }
  out[n] = '\0';
}

}  // namespace

Failure FailureFromLastError() { return FailureFrom(platform::LastError()); }

// Clean-up that reports nothing: a path that is null or too long, or a directory that does not
// open, simply leaves things as they are.
void RemoveStaleBeside(const char* archive_path) {
  if (archive_path == nullptr || std::strlen(archive_path) >= platform::kMaxPath) return;
  // The last reason is saved and put back because the calls below can replace it, and the caller
  // may still have to report the failure it came from.
  const platform::Reason kept = platform::LastReason();
  char name[platform::kMaxPath];
  platform::DirHandle dir(platform::OpenParentDir(archive_path, /*follow_link=*/true, name, sizeof name));
  if (dir.valid()) platform::RemoveStaleTemporaries(dir.get());
  dir.Close();  // before the caller's reason is put back
  platform::SetLastReason(kept);
}

// Error::None also lands in the default and becomes Io. A caller that can fail without a platform
// error, such as a short write, has to test for None first, as FailWrite does.
Failure FailureFrom(platform::Error e) {
  switch (e) {
    case platform::Error::DiskFull:
      return Failure::DiskFull;
    case platform::Error::FileNotFound:
    case platform::Error::PathNotFound:
      return Failure::NotFound;
    case platform::Error::NoMemory:
      return Failure::NoMemory;
    case platform::Error::SharingViolation:
      return Failure::InUse;
    case platform::Error::Cancelled:
      return Failure::Cancelled;
    case platform::Error::NoLock:
      return Failure::NoLock;
    case platform::Error::LockedElsewhere:
      return Failure::LockedElsewhere;
    default:
      return Failure::Io;
  }
}

void SetError(ErrorInfo* error, Failure failure, const char* path, const char* entry) {
  error->failure = failure;
  error->system_error = 0;
  const platform::Error e = platform::LastError();
  // The system's code is kept only when the last platform error maps to the failure being
  // reported. A BadArgument found while FileNotFound is still the last error gets system_error 0,
  // not the code of an unrelated call. None is ruled out separately, since it would map to Io.
  if (e != platform::Error::None && failure != Failure::Cancelled && FailureFrom(e) == failure) {
    error->system_error = platform::LastSystemError();
  }
  CopyCut(error->path, sizeof error->path, path);
  CopyCut(error->entry, sizeof error->entry, entry);
}

// The first failure wins and later ones are dropped, so the record must start with failure None.
void SetFirstError(ErrorInfo* error, Failure failure, const char* path, const char* entry) {
  if (error->failure == Failure::None) SetError(error, failure, path, entry);
}

// Asks again after each partial read until n bytes are there or a read yields none. True with *got
// below n therefore means the file ended; false means a read failed, with *got counting the bytes
// that arrived before it.
bool ReadFull(platform::Handle h, void* buffer, std::uint32_t n, std::uint32_t* got) {
  std::uint8_t* p = static_cast<std::uint8_t*>(buffer);
  std::uint32_t total = 0;
  while (total < n) {
    std::uint32_t part = 0;
    if (!platform::ReadFile(h, p + total, n - total, &part)) {
      *got = total;
      return false;
    }
    if (part == 0) break;  // end of file
    total += part;
  }
  *got = total;
  return true;
}

// A short write counts as a failure although the platform call itself succeeded, so LastError may
// be None when this returns false.
bool WriteFull(platform::Handle h, const void* buffer, std::uint32_t n) {
  std::uint32_t put = 0;
  return platform::WriteFile(h, buffer, n, &put) && put == n;
}

// Writes at the handle's current position and leaves it just after the header, so a caller that
// rewrites a placeholder seeks there first and away again afterwards.
bool WriteEntryHeader(platform::Handle archive, const EntryHeader& h) {
  std::uint8_t bytes[kEntryHeaderSize];
  EncodeEntryHeader(h, bytes);
  return WriteFull(archive, bytes, kEntryHeaderSize);
}

namespace {

// What the first `count` bytes of a file say it is.
HeaderResult JudgeHeader(const ArchiveHeader& header, std::uint32_t count, bool check_data_offset) {
  // The count is tested before the tag: the header was zeroed before the read, so the fields of a
  // short file would be judged from zeros that were never in it.
  if (count < kHeaderPrefixSize) return HeaderResult::Short;
  if (HeaderFormatTag(header) != kFormatTag) return HeaderResult::NotArchive;
  if (check_data_offset && HeaderDataOffset(header) > kArchiveHeaderSize) {
    return HeaderResult::NotArchive;
  }
  return HeaderResult::Ok;
}

// Reads the header's first bytes through read(buffer, n, &count), which
// reads from the file's start, and judges them.
template <typename Read>
HeaderResult ReadHeaderWith(Read read, std::uint32_t max_bytes, bool check_data_offset, ArchiveHeader* header,
                            std::uint32_t* got) {
  // A smaller request is raised to the prefix, because JudgeHeader calls anything shorter Short
  // even when the file itself is long enough.
  if (max_bytes < kHeaderPrefixSize) max_bytes = kHeaderPrefixSize;
  if (max_bytes > kArchiveHeaderSize) max_bytes = kArchiveHeaderSize;
  // Bytes past the end of a short or limited read stay zero instead of keeping what an earlier
  // header left there.
  std::memset(header->bytes, 0, sizeof header->bytes);
  std::uint32_t count = 0;
  if (got != nullptr) *got = 0;
  if (!read(header->bytes, max_bytes, &count)) return HeaderResult::ReadFailed;
  if (got != nullptr) *got = count;
  return JudgeHeader(*header, count, check_data_offset);
}

}  // namespace

HeaderResult ReadHeaderPrefix(platform::Handle archive, std::uint32_t max_bytes,
                              bool check_data_offset, ArchiveHeader* header,
                              std::uint32_t* got) {
  // The seek makes the result independent of where the handle stood; afterwards the handle is past
  // the bytes read, and the caller must seek before using it again.
  auto read = [archive](std::uint8_t* to, std::uint32_t n, std::uint32_t* count) {
    return platform::Seek(archive, 0, platform::Origin::Begin) == 0 && ReadFull(archive, to, n, count);
  };
  return ReadHeaderWith(read, max_bytes, check_data_offset, header, got);
}

HeaderResult ReadHeaderPrefix(ArchiveReader& reader, std::uint32_t max_bytes,
                              bool check_data_offset, ArchiveHeader* header,
                              std::uint32_t* got) {
  auto read = [&reader](std::uint8_t* to, std::uint32_t n, std::uint32_t* count) {
    return reader.ReadAt(0, to, n, count);
  };
  return ReadHeaderWith(read, max_bytes, check_data_offset, header, got);
}

// Needs end to be at least start + kEntryHeaderSize, or the unsigned room wraps to a huge number.
// NextEntry checks this before it calls.
void PlaceEntry(const EntryHeader& entry, std::uint32_t start, std::uint32_t end, EntryPlace* place) {
  place->start = start;
  place->data_start = start + kEntryHeaderSize;
  place->end = end;
  const std::uint32_t room = end - place->data_start;
  // The length counts the NUL, so a real name has at least 1. With start 100 and end 200, data
  // starts at 132 and room is 68: a length of 10 puts data_end at 190, while 0 or 69 means no
  // usable long name and data_end stays 200.
  place->long_name_inside = entry.long_name_length >= 1 && entry.long_name_length <= room;
  place->data_end = place->long_name_inside ? end - entry.long_name_length : end;
}

// remaining is set only once the count and the file size are known to be good, so after a false
// return NextEntry answers End. data_offset is not checked here; NextEntry tests it like any other
// entry start.
bool StartWalk(Walk* w, platform::Handle archive, std::uint32_t data_offset, std::int32_t count) {
  w->archive = archive;
  w->next = data_offset;
  w->remaining = 0;
  w->index = 0;
  w->file_size = 0;
  if (count < 0) return false;
  if (!platform::GetFileSize(archive, &w->file_size)) return false;
  w->remaining = count;
  return true;
}

Step NextEntry(Walk* w, EntryHeader* entry, EntryPlace* place) {
  if (w->remaining <= 0) return Step::End;
  const std::int32_t remaining = w->remaining;
  const std::uint32_t start = w->next;
  // Anything but a good entry ends the walk for good.
  w->remaining = 0;
  stream::Spool* const spool = w->reader != nullptr ? w->reader->spool() : nullptr;
  // Fewer than 32 bytes left where a header should start (also a data_offset
  // beyond the file): the archive is cut short here. A stream is read on to
  // see; whatever lies before the header is given up.
  if (spool != nullptr) {
    const stream::Check c = stream::BeforeHeader(*spool, start);
    if (c != stream::Check::Go) return c == stream::Check::Failed ? Step::ReadFailed : Step::Truncated;
  } else if (static_cast<std::uint64_t>(start) + kEntryHeaderSize > w->file_size) {
    return Step::Truncated;
  }
  std::uint8_t bytes[kEntryHeaderSize];
  std::uint32_t got = 0;
  if (w->reader != nullptr) {
    if (!w->reader->ReadAt(start, bytes, kEntryHeaderSize, &got)) return Step::ReadFailed;
  } else {
    if (platform::Seek(w->archive, start, platform::Origin::Begin) != static_cast<std::int64_t>(start)) {
      return Step::ReadFailed;
    }
    if (!ReadFull(w->archive, bytes, kEntryHeaderSize, &got)) return Step::ReadFailed;
  }
  // Still possible after the size test, because the file can have shrunk since StartWalk took its
  // size.
  if (got < kEntryHeaderSize) return Step::Truncated;
  DecodeEntryHeader(bytes, entry);

  // next_offset must leave room for this header and stay inside the file;
  // since it is then beyond start, every step moves forward and no chain can
  // loop or revisit an entry.
  const std::uint64_t data_start = static_cast<std::uint64_t>(start) + kEntryHeaderSize;
  if (spool != nullptr) {
    // The whole entry is held before anyone acts on it: its name lies last.
    if (entry->next_offset < data_start) return Step::BadOffset;
    const stream::Check c = stream::AfterHeader(*spool, entry->next_offset);
    if (c != stream::Check::Go) return c == stream::Check::Failed ? Step::ReadFailed : Step::BadOffset;
  } else if (entry->next_offset < data_start || entry->next_offset > w->file_size) {
    return Step::BadOffset;
  }

  PlaceEntry(*entry, start, entry->next_offset, place);

  // The walk moves on only here, after every check has passed. remaining was zeroed on entry, so
  // each earlier return leaves a walk whose next step is End. index is already 1 while the caller
  // handles the first entry.
  w->next = entry->next_offset;
  ++w->index;
  w->remaining = remaining - 1;
  return Step::Entry;
}

// Compares in 64 bits because original_size comes unchecked from the header. With data at 132 and
// data_end 190, a size of 58 fits and 59 does not.
bool StoredDataInside(const EntryHeader& entry, const EntryPlace& place) {
  return static_cast<std::uint64_t>(place.data_start) + entry.original_size <= place.data_end;
}

std::uint32_t DataLength(const EntryPlace& place) { return place.data_end - place.data_start; }

// out has 13 bytes because a name that fills all 12 bytes of the field has no NUL of its own.
void ShortName(const EntryHeader& entry, char out[13]) {
  std::size_t n = 0;
  while (n < 12 && entry.short_name[n] != '\0') {
    out[n] = entry.short_name[n];
    ++n;
  }
  out[n] = '\0';
}

namespace {

// TakeName's rule, with read(at, length, got) reading the long name's bytes
// into name (false when that failed).
template <typename ReadName>
bool TakeNameWith(ReadName read, const EntryHeader& entry, const EntryPlace& place,
                  std::uint32_t max_long_name_length, char* name, NameKind* kind) {
  name[0] = '\0';
  const std::uint32_t length = entry.long_name_length;
  // A long name over either limit is not an error: the entry goes by its short name instead. False
  // is returned only when reading the name fails.
  if (place.long_name_inside && length <= max_long_name_length && length <= kMaxLongNameLength) {
    std::uint32_t got = 0;
    if (!read(place.end - length, length, &got)) {
      name[0] = '\0';
      return false;
    }
    // The walk made sure these bytes lie inside the file, so a short read
    // means the file changed under us; the NUL test below refuses it too.
    const void* nul = got == length ? std::memchr(name, '\0', length) : nullptr;
    // Ends the text after what was read. If those bytes held no NUL, or the read was short,
    // ShortName below overwrites them.
    name[got < kNameBufferSize ? got : kNameBufferSize] = '\0';
    if (nul != nullptr) {
      if (kind != nullptr) *kind = NameKind::Long;
      return true;
    }
  }
  ShortName(entry, name);
  if (kind != nullptr) *kind = NameKind::Short;
  return true;
}

}  // namespace

bool TakeName(platform::Handle archive, const EntryHeader& entry, const EntryPlace& place,
              std::uint32_t max_long_name_length, char* name, NameKind* kind) {
  auto read = [&](std::uint32_t at, std::uint32_t length, std::uint32_t* got) {
    return platform::Seek(archive, at, platform::Origin::Begin) == static_cast<std::int64_t>(at) &&
           ReadFull(archive, name, length, got);
  };
  if (!TakeNameWith(read, entry, place, max_long_name_length, name, kind)) return false;
  // The handle is left at the entry's data whichever name was taken, so the caller can read the
  // data at once. The overload for ArchiveReader has no such step, as its reads name their own
  // offset.
  if (platform::Seek(archive, place.data_start, platform::Origin::Begin) !=
      static_cast<std::int64_t>(place.data_start)) {
    name[0] = '\0';
    return false;
  }
  return true;
}

bool TakeName(ArchiveReader& reader, const EntryHeader& entry, const EntryPlace& place,
              std::uint32_t max_long_name_length, char* name, NameKind* kind) {
  auto read = [&](std::uint32_t at, std::uint32_t length, std::uint32_t* got) {
    return reader.ReadAt(at, name, length, got);
  };
  return TakeNameWith(read, entry, place, max_long_name_length, name, kind);
}

// Serves the read from the spool, from memory, or from the file through one held block. As with
// ReadFull, true with *got below n means the end was reached. The file path changes block_, base_
// and held_ without a lock, so a reader needs one caller at a time.
bool ArchiveReader::ReadAt(std::uint64_t offset, void* out, std::uint32_t n, std::uint32_t* got) {
  if (spool_ != nullptr) return spool_->ReadAt(offset, out, n, got);
  std::uint8_t* const to = static_cast<std::uint8_t*>(out);
  if (in_memory_) {
    // An offset at or past the end gives 0 bytes, not an underflow. With 100 bytes in memory, a
    // read of 32 at offset 90 gets 10.
    const std::uint64_t there = offset < memory_size_ ? memory_size_ - offset : 0;
    *got = there < n ? static_cast<std::uint32_t>(there) : n;
    if (*got > 0) std::memcpy(to, memory_ + offset, *got);
    return true;
  }
  // The block is allocated at the first file read and tried for only once; if that fails, block_
  // stays null and reads go directly to the caller's buffer.
  if (!tried_) {
    tried_ = true;
    block_ = static_cast<std::uint8_t*>(platform::Allocate(kBlock));
  }
  std::uint32_t done = 0;
  while (done < n) {
    const std::uint64_t at = offset + done;
    // While held_ is 0 this range is empty, so nothing is taken from a block that was not filled.
    if (at >= base_ && at < base_ + held_) {
      const std::uint64_t there = base_ + held_ - at;
      const std::uint32_t take = there < n - done ? static_cast<std::uint32_t>(there) : n - done;
      std::memcpy(to + done, block_ + (at - base_), take);
      done += take;
      continue;
    }
    // A request for half a block or more skips the extra copy, and the held block stays valid for
    // later small reads.
    const bool direct = block_ == nullptr || n - done >= kBlock / 2;
    // Positioned reads: the extraction's threads read their own entries
    // through the same handle meanwhile.
    std::uint32_t part = 0;
    if (direct) {
      const bool ok = platform::ReadFileAt(archive_, at, to + done, n - done, &part);
      *got = done + part;
      return ok;
    }
    // The block is emptied before it is refilled: a read that fails may have overwritten part of
    // it, and a later call must not take those bytes for the ones at the old base_.
    held_ = 0;
    if (!platform::ReadFileAt(archive_, at, block_, kBlock, &part)) {
      *got = done;
      return false;
    }
    base_ = at;
    held_ = part;
    if (part == 0) break;  // the end of the file
  }
  *got = done;
  return true;
}

// Copies from the handle's current position. *crc is continued from the value the caller put
// there, and means something only when the result is Ok.
CopyResult CopyBytes(platform::Handle from, std::uint64_t count, codec::Sink& to,
                     std::uint8_t* scratch, std::uint16_t* crc) {
  // Large blocks take far fewer system calls than 4096-byte ones.
  const platform::CopyBuffer copy_buffer(count > kCopyBlock ? kLargeCopyBlock : 0, scratch, kCopyBlock);
  std::uint8_t* const buffer = copy_buffer.data();
  // The size comes from the buffer actually obtained, since the copy may have to go through
  // scratch, which must hold kCopyBlock bytes.
  const std::uint32_t block_size = copy_buffer.size();
  CopyResult result = CopyResult::Ok;
  while (count > 0) {
    const std::uint32_t block = count < block_size ? static_cast<std::uint32_t>(count) : block_size;
    std::uint32_t got = 0;
    if (!ReadFull(from, buffer, block, &got)) {
      result = CopyResult::ReadFailed;
      break;
    }
    // The short block is dropped whole, neither added to the CRC nor written, so the sink has
    // received only full blocks before it.
    if (got < block) {
      result = CopyResult::Truncated;
      break;
    }
    if (crc != nullptr) *crc = codec::Crc16(*crc, buffer, block);
    if (!to.Write(buffer, block)) {
      result = CopyResult::WriteFailed;
      break;
    }
    count -= block;
  }
  return result;
}

// Each read names its offset, so this copy neither uses nor needs the position that TakeName
// leaves on a handle.
CopyResult CopyBytes(ArchiveReader& from, std::uint64_t offset, std::uint64_t count, codec::Sink& to,
                     std::uint8_t* scratch, std::uint16_t* crc) {
  const platform::CopyBuffer copy_buffer(count > kCopyBlock ? kLargeCopyBlock : 0, scratch, kCopyBlock);
  std::uint8_t* const buffer = copy_buffer.data();
  const std::uint32_t block_size = copy_buffer.size();
  while (count > 0) {
    const std::uint32_t block = count < block_size ? static_cast<std::uint32_t>(count) : block_size;
    std::uint32_t got = 0;
    if (!from.ReadAt(offset, buffer, block, &got)) return CopyResult::ReadFailed;
    if (got < block) return CopyResult::Truncated;
    if (crc != nullptr) *crc = codec::Crc16(*crc, buffer, block);
    if (!to.Write(buffer, block)) return CopyResult::WriteFailed;
    offset += block;
    count -= block;
  }
  return CopyResult::Ok;
}

// Returns 0 at the end and -1 on failure, and a failure is final. With 100 bytes left and n 4096
// it asks for 100; if 60 come, left_ drops to 0 and the next call returns 0.
std::int64_t ReaderSource::Read(std::uint8_t* buffer, std::uint32_t n) {
  if (failed_) return -1;
  const std::uint32_t want = left_ < n ? static_cast<std::uint32_t>(left_) : n;
  std::uint32_t got = 0;
  if (!reader_.ReadAt(next_, buffer, want, &got)) {
    failed_ = true;
    return -1;
  }
  next_ += got;
  left_ = got < want ? 0 : left_ - got;  // a short read: the file ended
  return got;
}

// Fills the buffer across as many blocks as it takes, so a count below n means the end. If a later
// block fails, the call returns -1 and the bytes already copied in it do not count.
std::int64_t BlockSource::Read(std::uint8_t* buffer, std::uint32_t n) {
  if (failed_) return -1;
  std::uint32_t done = 0;
  while (done < n) {
    if (held_next_ == held_end_) {
      if (left_ == 0) break;
      const std::uint32_t want = left_ < block_size_ ? static_cast<std::uint32_t>(left_) : block_size_;
      std::uint32_t got = 0;
      if (!Fill(block_, want, &got)) {
        failed_ = true;
        // The reason is kept now because later platform calls can replace it before the caller
        // reports the failure.
        reason_ = platform::LastReason();
        return -1;
      }
      left_ = got < want ? 0 : left_ - got;  // a short read: the file ended
      held_next_ = 0;
      held_end_ = got;
      if (got == 0) break;
    }
    std::uint32_t take = held_end_ - held_next_;
    if (take > n - done) take = n - done;
    std::memcpy(buffer + done, block_ + held_next_, take);
    held_next_ += take;
    done += take;
  }
  return done;
}

// One failure stops the sink for good: a short write may have left part of a block, and anything
// written after it would land in the wrong place. written_ counts only blocks that went out whole.
bool HandleSink::Write(const std::uint8_t* buffer, std::uint32_t n) {
  if (failed_) return false;
  if (!WriteFull(handle_, buffer, n)) {
    failed_ = true;
    reason_ = platform::LastReason();
    // A short write with no error of its own is recorded as a full disk, so that a failed sink
    // does not show None as its error.
    if (reason_.error == platform::Error::None) reason_.error = platform::Error::DiskFull;
    return false;
  }
  written_ += n;
  return true;
}

}  // namespace kestrun::chain
