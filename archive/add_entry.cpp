// AddEntry: one file becomes one entry at the end of an open archive, stored
// or compressed, and the in-memory twin that worker threads use.
//
// An entry is written as a placeholder EntryHeader, the data, the long name and
// its NUL, and then the header again in final form. Until the caller counts it
// in the ArchiveHeader no reader reaches it, so a failure at any step leaves
// the archive as readable as it was.
#include <cstring>

#include "archive/chain.h"
#include "archive/thread_budget.h"
#include "archive/writer_internal.h"

namespace kestrun {

namespace {

using platform::Handle;
using platform::kInvalidHandle;

// What AddEntry and PrepareEntry learn about a file before copying it.
struct SourceFile {
  platform::FileHandle handle;  // closed when the entry is done with it
  char short_name[12];
  char long_name[kMaxLongName + 1];
  std::size_t long_length = 0;
  std::uint32_t attributes = 0;
  std::uint16_t dos_date = 0;
  std::uint16_t dos_time = 0;
  std::int64_t mtime = 0;  // the last write, seconds since 1970 (UTC)
  std::uint64_t size = 0;
};

}  // namespace

// short_name from the 8.3 alias: the name part and at most four characters of
// the extension (its dot included), never more than the 12 bytes of the field.
// When both together have 12 characters there is no NUL. The bytes after a NUL
// are zero so that the same file always gives the same header bytes.
void FillShortName(const char* short_path, char out[12]) {
  char name[256];
  char ext[256];
  platform::SplitPath(short_path, nullptr, nullptr, name, ext);
  std::memset(out, 0, 12);
  std::size_t n = 0;
  for (std::size_t i = 0; name[i] != '\0' && n < 12; ++i) out[n++] = name[i];
  for (std::size_t i = 0; ext[i] != '\0' && i < 4 && n < 12; ++i) out[n++] = ext[i];
}

namespace {

// The long name is the last component of the path as the caller gave it. The
// runtime's split cuts each part at 255 characters; a component it had to cut
// (or one longer than an entry can hold) is refused rather than stored under a
// name that is not the file's.
bool TakeLongName(const char* path, char* out, std::size_t* length) {
  char name[256];
  char ext[256];
  platform::SplitPath(path, nullptr, nullptr, name, ext);
  const std::size_t name_length = std::strlen(name);
  const std::size_t ext_length = std::strlen(ext);
  if (name_length + ext_length > kMaxLongName) return false;
  std::memcpy(out, name, name_length);
  std::memcpy(out + name_length, ext, ext_length);
  out[name_length + ext_length] = '\0';
  *length = name_length + ext_length;
  // What was split off must be exactly the path's tail, after a separator, a
  // drive or nothing at all.
  const std::size_t path_length = std::strlen(path);
  if (*length > path_length) return false;
  const std::size_t at = path_length - *length;
  if (std::memcmp(path + at, out, *length) != 0) return false;
  if (at == 0) return true;
  if (platform::IsSeparator(path[at - 1])) return true;
  return platform::kWindowsPaths && at == 2 && path[1] == ':';
}

using chain::Fail;
using chain::FailFromPlatform;

// A write to the archive (or a seek in it) that failed, or took fewer bytes
// than asked: a short write with no error of its own is what a full disk
// gives. The failure is the archive's, so the file being added is not named:
// a full disk is the disk the archive is on.
void FailWrite(Context& ctx) {
  const bool no_reason = platform::LastError() == platform::Error::None;
  Fail(ctx, no_reason ? Failure::DiskFull : chain::FailureFromLastError(), nullptr);
}

// Everything an entry needs from its file before any byte of it is written:
// its 8.3 alias and its long name, the file opened for reading, and its
// attributes, time stamp and size, so that a file the archive cannot hold
// (a directory, or one past two gigabytes) is refused before the archive
// grows. On success the source is open.
bool OpenSource(Context& ctx, const char* path, SourceFile* src) {
  if (path == nullptr || std::strlen(path) >= platform::kMaxPath) {
    Fail(ctx, Failure::BadArgument, path);
    return false;
  }
  char short_path[platform::kMaxPath];
  if (platform::GetShortPath(path, short_path, sizeof short_path) == 0) {
    FailFromPlatform(ctx, path);
    return false;
  }
  FillShortName(short_path, src->short_name);
  if (!TakeLongName(path, src->long_name, &src->long_length)) {
    Fail(ctx, Failure::BadArgument, path);
    return false;
  }
  src->handle = platform::FileHandle(platform::OpenFile(path, platform::OpenMode::Read));
  if (!src->handle.valid()) {
    FailFromPlatform(ctx, path);
    return false;
  }
  platform::FileInfo info;
  if (!platform::GetFileInfo(src->handle.get(), &info)) {
    FailFromPlatform(ctx, path);
    return false;
  }
  if ((info.attributes & platform::ATTR_DIRECTORY) != 0) {
    Fail(ctx, Failure::BadArgument, path);
    return false;
  }
  if (info.size > kMaxArchiveSize) {
    Fail(ctx, Failure::TooLarge, path);
    return false;
  }
  src->attributes = info.attributes;
  // The stamp as ctx's zone and forced stamp give it (a worker's context
  // has neither: WritePreparedEntry gives the entry the writer's).
  EntryStampOf(ctx, info, &src->dos_date, &src->dos_time);
  src->mtime = info.mtime;
  src->size = info.size;
  return true;
}

// The header fields that the file's facts give; method, next_offset and
// long_name_length are filled as the entry takes shape.
void StartHeader(const SourceFile& src, std::uint8_t method, EntryHeader* e) {
  std::memcpy(e->short_name, src.short_name, sizeof e->short_name);
  e->attributes = static_cast<std::uint16_t>(src.attributes & 0xFFFFu);
  e->dos_date = src.dos_date;
  e->dos_time = src.dos_time;
  e->method = method;
  e->next_offset = 0;
  e->original_size = static_cast<std::uint32_t>(src.size);
  e->crc = 0;
  e->long_name_length = 0;
  e->reserved = 0;
}

// True when an entry of `data` bytes and this long name, starting at `start`,
// still ends within the two gigabytes that positions can address.
bool EntryFits(std::uint64_t start, std::uint64_t data, std::size_t long_length) {
  return start + kEntryHeaderSize + data + long_length + 1 <= kMaxArchiveSize;
}

// The most data bytes an entry with this long name, starting at `start`, may
// hold (EntryFits of the header and name alone has been checked).
std::uint64_t DataRoom(std::uint64_t start, std::size_t long_length) {
  return kMaxArchiveSize - start - kEntryHeaderSize - long_length - 1;
}

// The source side of a compression: the file read to its end, whatever size
// it had when it was opened. A file can say less than it holds: one that grows
// while it is read, or one whose size reads as 0 although it yields bytes
// (procfs, sysfs, some FUSE files). Its entry holds what was read. A file that
// goes on past `room`, the most the entry can hold, fails the read with
// too_large(). A byte already taken from the file to see whether it is empty
// is given back first. Progress is reported as the codec reads.
class FileSource : public codec::Source {
 public:
  FileSource(Handle h, std::uint64_t size, std::uint64_t room, const char* path,
             const ProgressFn* progress)
      : handle_(h), room_(room), total_(size), path_(path), progress_(progress) {}
  void GiveBack(std::uint8_t byte) {
    pending_ = byte;
    has_pending_ = true;
  }
  std::int64_t Read(std::uint8_t* buffer, std::uint32_t n) override {
    if (n == 0) return 0;
    std::uint32_t got = 0;
    if (has_pending_) {
      has_pending_ = false;
      buffer[0] = pending_;
      got = 1;
    } else if (!platform::ReadFile(handle_, buffer, n, &got)) {
      return -1;
    }
    if (got > room_ - done_) {
      too_large_ = true;
      return -1;
    }
    done_ += got;
    if (progress_ != nullptr && *progress_) (*progress_)(path_, done_, done_ > total_ ? done_ : total_);
    return got;
  }
  bool too_large() const { return too_large_; }
  // True once more has been read than the size found at open said: from
  // then on where the file ends is unknown.
  bool went_past() const { return done_ > total_; }

 private:
  Handle handle_;
  std::uint64_t room_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  const char* path_;
  const ProgressFn* progress_;
  std::uint8_t pending_ = 0;
  bool has_pending_ = false;
  bool too_large_ = false;
};

// The archive side of a compression. Once the header and the stream written so
// far take more room than the file itself, the entry will be stored whatever
// comes next (the stream only grows), so the sink stops the codec there: the
// fall-back costs no more than the bytes that already decided it, and a
// stream is never larger than the stored form that was checked against the
// two-gigabyte limit. Once the source has given more than its size said (it
// grows, or its size read as 0), its end is unknown and only the room the
// entry has stops the stream; whether it paid is decided at the end.
class GivingUpSink : public codec::Sink {
 public:
  GivingUpSink(Handle h, std::uint64_t original, const FileSource& source, std::uint64_t room)
      : handle_(h), original_(original), source_(source), room_(room) {}
  bool Write(const std::uint8_t* buffer, std::uint32_t n) override {
    const std::uint64_t limit = source_.went_past() ? room_ + kEntryHeaderSize : original_;
    if (kEntryHeaderSize + written_ + n > limit) {
      gave_up_ = true;
      return false;
    }
    std::uint32_t put = 0;
    if (!platform::WriteFile(handle_, buffer, n, &put) || put != n) {
      failed_ = true;
      return false;
    }
    written_ += n;
    return true;
  }
  bool gave_up() const { return gave_up_ && !failed_; }
  bool failed() const { return failed_; }
  std::uint64_t written() const { return written_; }

 private:
  Handle handle_;
  std::uint64_t original_;
  const FileSource& source_;
  std::uint64_t room_;
  std::uint64_t written_ = 0;
  bool gave_up_ = false;
  bool failed_ = false;
};

// The same decision for a worker's in-memory stream.
class MemoryGivingUpSink : public codec::Sink {
 public:
  MemoryGivingUpSink(std::vector<std::uint8_t>* out, std::uint64_t original)
      : out_(out), original_(original) {}
  bool Write(const std::uint8_t* buffer, std::uint32_t n) override {
    if (kEntryHeaderSize + out_->size() + n > original_) {
      gave_up_ = true;
      return false;
    }
    out_->insert(out_->end(), buffer, buffer + n);
    return true;
  }
  bool gave_up() const { return gave_up_; }

 private:
  std::vector<std::uint8_t>* out_;
  std::uint64_t original_;
  bool gave_up_ = false;
};

// The stored copy's buffer. Large files move in blocks of kStoredCopyBlock
// through a page-aligned buffer of their own: a 4096-byte block costs two
// system calls per page, which is most of the time of a plain copy, and the
// kernel copies whole aligned pages faster. The block is larger than a plain
// copy's because each one is also run through the CRC: measured against cp on
// a 100 MiB file, 128 KiB blocks took about 1.5 times as long, 1 MiB blocks
// about 1.2 times, and larger ones gained little more. A file that fits the
// context's scratch, or a copy whose buffer cannot be had, goes through the
// scratch instead: the entry is the same either way, so a failed allocation
// is never a failure of the add.
constexpr std::uint32_t kStoredCopyBlock = 1024 * 1024;

// The stored copy: the source from its current position to its end, block by
// block with the CRC taken over each block. `size` (what the open found) only
// sizes the buffer and the progress: a file that grows while it is read, or
// whose size reads as 0 although it yields bytes, is copied as far as it goes,
// and one that goes on past `room`, the most the entry can hold, fails with
// TooLarge. original_size becomes the count copied, so the entry always
// agrees with its own data even if the file changed size while it was read.
bool StoredCopy(Context& ctx, const char* path, Handle source, Handle archive,
                std::uint64_t size, std::uint64_t room, const ProgressFn* progress) {
  EntryHeader& e = ctx.entry;
  // A file smaller than a block gets a buffer of its own size (or the
  // scratch, which one whose size reads as 0 goes through).
  const platform::CopyBuffer buffer(
      static_cast<std::size_t>(size < kStoredCopyBlock ? size : kStoredCopyBlock), ctx.scratch,
      static_cast<std::uint32_t>(kScratchSize));
  std::uint8_t* block = buffer.data();
  std::uint64_t copied = 0;
  e.crc = 0;
  for (;;) {
    std::uint32_t got = 0;
    if (!platform::ReadFile(source, block, buffer.size(), &got)) {
      FailFromPlatform(ctx, path);
      return false;
    }
    if (got == 0) break;
    if (got > room - copied) {
      Fail(ctx, Failure::TooLarge, path);
      return false;
    }
    e.crc = codec::Crc16(e.crc, block, got);
    if (!chain::WriteFull(archive, block, got)) {
      FailWrite(ctx);
      return false;
    }
    copied += got;
    if (progress != nullptr && *progress) (*progress)(path, copied, copied > size ? copied : size);
  }
  e.original_size = static_cast<std::uint32_t>(copied);
  e.method = METHOD_STORED;
  return true;
}

bool SeekTo(Handle h, std::uint64_t at) {
  return platform::Seek(h, static_cast<std::int64_t>(at), platform::Origin::Begin) ==
         static_cast<std::int64_t>(at);
}

// The data of a METHOD_COMPRESSED entry. The compressed stream is kept only
// when it and the 32-byte header take no more room than the bytes read
// (equality keeps it); otherwise compression did not pay, and the stream is
// cut off and the file stored instead. A file whose size reads as 0 is asked
// for a byte first: most such files are empty, and stay the stored entry
// they have always been, with no coder started; one that yields a byte is
// coded to its end.
bool CompressedData(Context& ctx, const char* path, Handle source, Handle archive,
                    std::uint32_t entry_start, std::uint64_t size, std::uint64_t room,
                    const ProgressFn* progress, ThreadBudget* budget) {
  EntryHeader& e = ctx.entry;
  FileSource in(source, size, room, path, progress);
  if (size == 0) {
    std::uint8_t first = 0;
    std::uint32_t got = 0;
    if (!platform::ReadFile(source, &first, 1, &got)) {
      FailFromPlatform(ctx, path);
      return false;
    }
    if (got == 1) {
      in.GiveBack(first);
      // Any value but 0 codes the source to its end.
      e.original_size = 1;
    }
  }
  GivingUpSink out(archive, size, in, room);
  e.crc = 0;
  const unsigned finders =
      budget != nullptr && size > kThreadedFileMin ? budget->AcquireFinders() : 0;
  const int result =
      finders == 0 ? codec::CompressEntry(ctx.codec, out, in, e.original_size, e.crc)
                   : codec::CompressEntryThreaded(ctx.codec, out, in, e.original_size, e.crc, finders);
  if (budget != nullptr) budget->ReleaseFinders(finders);
  if (result == 0) {
    e.method = METHOD_COMPRESSED;
    const std::int64_t at = platform::Seek(archive, 0, platform::Origin::Current);
    if (at < 0) {
      FailFromPlatform(ctx, path);
      return false;
    }
    const std::uint32_t room = static_cast<std::uint32_t>(at) - entry_start;
    if (room <= e.original_size) return true;
  } else if (!out.gave_up()) {
    if (out.failed()) {
      FailWrite(ctx);
    } else if (in.too_large()) {
      Fail(ctx, Failure::TooLarge, path);
    } else {
      FailFromPlatform(ctx, path);  // a read, or no memory for the codec
    }
    return false;
  }
  // Fall back to stored data: the archive is cut right after the placeholder,
  // the source rewound, and the stored copy starts over with a CRC of 0.
  if (!SeekTo(archive, static_cast<std::uint64_t>(entry_start) + kEntryHeaderSize) ||
      !platform::Truncate(archive) || !SeekTo(source, 0)) {
    FailFromPlatform(ctx, path);
    return false;
  }
  e.crc = 0;
  return StoredCopy(ctx, path, source, archive, size, room, nullptr);
}

// Completes the entry: the long name and its NUL after the data, then the
// header written again over its placeholder, now that next_offset and
// long_name_length are known, and the archive left positioned at
// next_offset, where the next entry begins.
bool FinishEntry(Context& ctx, const SourceFile& src, Handle archive,
                 std::uint32_t entry_start) {
  EntryHeader& e = ctx.entry;
  if (!chain::WriteFull(archive, src.long_name, static_cast<std::uint32_t>(src.long_length + 1))) {
    FailWrite(ctx);
    return false;
  }
  const std::int64_t end = platform::Seek(archive, 0, platform::Origin::Current);
  if (end < 0) {
    FailWrite(ctx);
    return false;
  }
  e.next_offset = static_cast<std::uint32_t>(end);
  e.long_name_length = static_cast<std::uint16_t>(src.long_length + 1);
  if (!SeekTo(archive, entry_start) || !chain::WriteEntryHeader(archive, e) ||
      !SeekTo(archive, e.next_offset)) {
    FailWrite(ctx);
    return false;
  }
  return true;
}

// The whole of a file opened for PrepareEntry, read to its end as AddEntry
// reads it (a file can hold more than its size says, or less); TooLarge once
// it passes `limit`, for AddEntry to stream.
PrepareResult ReadWhole(Context& ctx, const SourceFile& src, std::vector<std::uint8_t>* input,
                        std::uint64_t limit) {
  input->resize(static_cast<std::size_t>(src.size));
  std::uint32_t got = 0;
  if (!chain::ReadFull(src.handle.get(), input->data(), static_cast<std::uint32_t>(input->size()),
                       &got)) {
    return PrepareResult::Failed;
  }
  input->resize(got);
  if (got < src.size) return PrepareResult::Ready;  // it ended early
  for (;;) {
    std::uint32_t more = 0;
    if (!platform::ReadFile(src.handle.get(), ctx.scratch, static_cast<std::uint32_t>(kScratchSize),
                            &more)) {
      return PrepareResult::Failed;
    }
    if (more == 0) return PrepareResult::Ready;
    if (input->size() + more > limit) return PrepareResult::TooLarge;
    input->insert(input->end(), ctx.scratch, ctx.scratch + more);
  }
}

}  // namespace

std::int32_t AddEntry(Context& ctx, const char* path, std::uint8_t method, Handle archive,
                      const ProgressFn* progress, ThreadBudget* budget) {
  SourceFile src;
  if (!OpenSource(ctx, path, &src)) return -1;

  bool ok = false;
  const std::int64_t start = platform::Seek(archive, 0, platform::Origin::Current);
  if (start < 0) {
    FailFromPlatform(ctx, path);
  } else if (!EntryFits(static_cast<std::uint64_t>(start), src.size, src.long_length)) {
    Fail(ctx, Failure::TooLarge, path);
  } else {
    const std::uint32_t entry_start = static_cast<std::uint32_t>(start);
    const std::uint64_t room = DataRoom(entry_start, src.long_length);
    EntryHeader& e = ctx.entry;
    StartHeader(src, method, &e);
    if (!chain::WriteEntryHeader(archive, e)) {
      FailWrite(ctx);
    } else {
      const bool data_ok =
          method == METHOD_COMPRESSED
              ? CompressedData(ctx, path, src.handle.get(), archive, entry_start, src.size, room,
                               progress, budget)
              : StoredCopy(ctx, path, src.handle.get(), archive, src.size, room, progress);
      ok = data_ok && FinishEntry(ctx, src, archive, entry_start);
    }
  }
  src.handle.Close();
  // A stored fall-back re-reads the file without reporting; the entry is
  // whole now, so its progress is complete.
  if (ok && progress != nullptr && *progress) {
    (*progress)(path, ctx.entry.original_size, ctx.entry.original_size);
  }
  return ok ? 0 : -1;
}

PrepareResult PrepareEntry(Context& ctx, const char* path, std::uint8_t method,
                           PreparedEntry* out, std::uint64_t limit) {
  SourceFile src;
  if (!OpenSource(ctx, path, &src)) return PrepareResult::Failed;
  if (src.size > limit) return PrepareResult::TooLarge;
  std::vector<std::uint8_t> input;
  const PrepareResult read = ReadWhole(ctx, src, &input, limit);
  src.handle.Close();
  if (read != PrepareResult::Ready) return read;

  EntryHeader& e = out->header;
  StartHeader(src, method, &e);
  e.original_size = static_cast<std::uint32_t>(input.size());
  out->long_name.assign(src.long_name, src.long_length);
  out->mtime = src.mtime;
  e.long_name_length = static_cast<std::uint16_t>(src.long_length + 1);
  out->fell_back = false;
  out->data.clear();
  if (method == METHOD_COMPRESSED) {
    chain::MemorySource in(input.data(), static_cast<std::uint32_t>(input.size()));
    MemoryGivingUpSink sink(&out->data, input.size());
    const int result = codec::CompressEntry(ctx.codec, sink, in, e.original_size, e.crc);
    if (result == 0) {
      e.method = METHOD_COMPRESSED;
      if (kEntryHeaderSize + out->data.size() <= e.original_size) return PrepareResult::Ready;
    } else if (!sink.gave_up()) {
      return PrepareResult::Failed;
    }
    out->fell_back = true;
  }
  e.method = METHOD_STORED;
  e.original_size = static_cast<std::uint32_t>(input.size());
  e.crc = codec::Crc16(0, input.data(), input.size());
  out->data = std::move(input);
  return PrepareResult::Ready;
}

bool PreparedHeader(Context& ctx, const PreparedEntry& entry, const char* path, std::uint64_t start) {
  // The rule AddEntry applies before it reads: the file's stored form must
  // fit, however well it compressed, so that where an archive's room ends
  // does not depend on whether a worker or the writing thread coded a file.
  if (!EntryFits(start, entry.header.original_size, entry.long_name.size()) ||
      !EntryFits(start, entry.data.size(), entry.long_name.size())) {
    Fail(ctx, Failure::TooLarge, path);
    return false;
  }
  EntryHeader& e = ctx.entry;
  e = entry.header;
  // The worker read the stamp in local time with no forced stamp; the
  // writer's context says what the entry gets.
  platform::FileInfo facts{};
  facts.dos_date = entry.header.dos_date;
  facts.dos_time = entry.header.dos_time;
  facts.mtime = entry.mtime;
  EntryStampOf(ctx, facts, &e.dos_date, &e.dos_time);
  e.next_offset = static_cast<std::uint32_t>(start + kEntryHeaderSize + entry.data.size() +
                                             entry.long_name.size() + 1);
  return true;
}

std::int32_t WritePreparedEntry(Context& ctx, const PreparedEntry& entry, const char* path,
                                Handle archive) {
  const std::int64_t start = platform::Seek(archive, 0, platform::Origin::Current);
  if (start < 0) {
    FailFromPlatform(ctx, path);
    return -1;
  }
  if (!PreparedHeader(ctx, entry, path, static_cast<std::uint64_t>(start))) return -1;
  const EntryHeader& e = ctx.entry;
  // The header goes first in its final form. A stored fall-back cuts the file
  // right after it, as AddEntry does when it drops a stream, so the archive
  // ends where it would have ended without workers.
  bool ok = chain::WriteEntryHeader(archive, e);
  if (ok && entry.fell_back) ok = platform::Truncate(archive);
  std::size_t at = 0;
  while (ok && at < entry.data.size()) {
    const std::size_t left = entry.data.size() - at;
    const std::uint32_t n = left < kScratchSize ? static_cast<std::uint32_t>(left)
                                                : static_cast<std::uint32_t>(kScratchSize);
    ok = chain::WriteFull(archive, entry.data.data() + at, n);
    at += n;
  }
  if (ok) {
    ok = chain::WriteFull(archive, entry.long_name.c_str(),
                          static_cast<std::uint32_t>(entry.long_name.size() + 1));
  }
  if (!ok) {
    FailWrite(ctx);
    return -1;
  }
  return 0;
}

}  // namespace kestrun
