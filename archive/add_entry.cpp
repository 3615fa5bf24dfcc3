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
  std::uint64_t size = 0;
};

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
  src->dos_date = info.dos_date;
  src->dos_time = info.dos_time;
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

// The source side of a compression: at most the size the file had when it was
// opened (a file that grows while it is read is taken as it was), with
// progress reported as the codec reads.
class FileSource : public codec::Source {
 public:
  FileSource(Handle h, std::uint64_t size, const char* path, const ProgressFn* progress)
      : handle_(h), left_(size), total_(size), path_(path), progress_(progress) {}
  std::int64_t Read(std::uint8_t* buffer, std::uint32_t n) override {
    if (left_ == 0) return 0;
    if (n > left_) n = static_cast<std::uint32_t>(left_);
    std::uint32_t got = 0;
    if (!platform::ReadFile(handle_, buffer, n, &got)) return -1;
    left_ = got == 0 ? 0 : left_ - got;
    done_ += got;
    if (progress_ != nullptr && *progress_) (*progress_)(path_, done_, total_);
    return got;
  }

 private:
  Handle handle_;
  std::uint64_t left_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  const char* path_;
  const ProgressFn* progress_;
};

// The archive side of a compression. Once the header and the stream written so
// far take more room than the file itself, the entry will be stored whatever
// comes next (the stream only grows), so the sink stops the codec there: the
// fall-back costs no more than the bytes that already decided it, and a
// stream is never larger than the stored form that was checked against the
// two-gigabyte limit.
class GivingUpSink : public codec::Sink {
 public:
  GivingUpSink(Handle h, std::uint64_t original) : handle_(h), original_(original) {}
  bool Write(const std::uint8_t* buffer, std::uint32_t n) override {
    if (kEntryHeaderSize + written_ + n > original_) {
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

// The stored copy: the source from its current position, block by block with
// the CRC taken over each block, at most `limit` bytes (the size found when it
// was opened). original_size becomes the count copied, so the entry always
// agrees with its own data even if the file changed size while it was read.
bool StoredCopy(Context& ctx, const char* path, Handle source, Handle archive,
                std::uint64_t limit, const ProgressFn* progress) {
  EntryHeader& e = ctx.entry;
  // A file smaller than a block gets a buffer of its own size.
  const platform::CopyBuffer buffer(
      static_cast<std::size_t>(limit < kStoredCopyBlock ? limit : kStoredCopyBlock), ctx.scratch,
      static_cast<std::uint32_t>(kScratchSize));
  std::uint8_t* block = buffer.data();
  std::uint64_t copied = 0;
  e.crc = 0;
  while (copied < limit) {
    const std::uint64_t left = limit - copied;
    const std::uint32_t want = left < buffer.size() ? static_cast<std::uint32_t>(left)
                                                    : buffer.size();
    std::uint32_t got = 0;
    if (!platform::ReadFile(source, block, want, &got)) {
      FailFromPlatform(ctx, path);
      return false;
    }
    if (got == 0) break;
    e.crc = codec::Crc16(e.crc, block, got);
    if (!chain::WriteFull(archive, block, got)) {
      FailWrite(ctx);
      return false;
    }
    copied += got;
    if (progress != nullptr && *progress) (*progress)(path, copied, limit);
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
// when it and the 32-byte header take no more room than the file itself
// (equality keeps it); otherwise compression did not pay, and the stream is
// cut off and the file stored instead.
bool CompressedData(Context& ctx, const char* path, Handle source, Handle archive,
                    std::uint32_t entry_start, std::uint64_t size, const ProgressFn* progress,
                    ThreadBudget* budget) {
  EntryHeader& e = ctx.entry;
  FileSource in(source, size, path, progress);
  GivingUpSink out(archive, size);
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
  return StoredCopy(ctx, path, source, archive, size, nullptr);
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
    EntryHeader& e = ctx.entry;
    StartHeader(src, method, &e);
    if (!chain::WriteEntryHeader(archive, e)) {
      FailWrite(ctx);
    } else {
      const bool data_ok =
          method == METHOD_COMPRESSED
              ? CompressedData(ctx, path, src.handle.get(), archive, entry_start, src.size, progress,
                               budget)
              : StoredCopy(ctx, path, src.handle.get(), archive, src.size, progress);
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
                           PreparedEntry* out) {
  SourceFile src;
  if (!OpenSource(ctx, path, &src)) return PrepareResult::Failed;
  if (src.size > kPreparedFileLimit) return PrepareResult::TooLarge;
  std::vector<std::uint8_t> input(static_cast<std::size_t>(src.size));
  std::uint32_t got = 0;
  const bool read_ok =
      chain::ReadFull(src.handle.get(), input.data(), static_cast<std::uint32_t>(input.size()), &got);
  src.handle.Close();
  if (!read_ok) return PrepareResult::Failed;
  input.resize(got);

  EntryHeader& e = out->header;
  StartHeader(src, method, &e);
  out->long_name.assign(src.long_name, src.long_length);
  e.long_name_length = static_cast<std::uint16_t>(src.long_length + 1);
  out->fell_back = false;
  out->data.clear();
  if (method == METHOD_COMPRESSED) {
    chain::MemorySource in(input.data(), static_cast<std::uint32_t>(input.size()));
    MemoryGivingUpSink sink(&out->data, src.size);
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

std::int32_t WritePreparedEntry(Context& ctx, const PreparedEntry& entry, const char* path,
                                Handle archive) {
  const std::int64_t start = platform::Seek(archive, 0, platform::Origin::Current);
  if (start < 0) {
    FailFromPlatform(ctx, path);
    return -1;
  }
  if (!EntryFits(static_cast<std::uint64_t>(start), entry.data.size(), entry.long_name.size())) {
    Fail(ctx, Failure::TooLarge, path);
    return -1;
  }
  EntryHeader& e = ctx.entry;
  e = entry.header;
  e.next_offset = static_cast<std::uint32_t>(start + kEntryHeaderSize + entry.data.size() +
                                             entry.long_name.size() + 1);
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
