// The entry chain as every reader and rewriter of an archive walks it.
//
// Internal to the archive subsystem. Extraction, listing, deletion, refreshing
// and appending all walk the same chain, take entry names by the same rule and
// copy entry bytes the same way; this header is that one shared piece, so an
// archive cannot be read one way by Desarchive and another way by Supprime.
//
// Everything an archive says is untrusted. The walk checks every next_offset
// before anyone acts on the entry: it must leave room for the 32-byte
// EntryHeader, lie strictly after the entry's start (so no chain can loop or
// point backwards) and not past the end of the file. Names are taken only from
// the entry's own bytes and never overflow the 256-byte name buffer.
//
// No function here allocates, keeps state between calls, or changes the
// current directory. They work on the caller's handle, header and buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "archive/archive.h"
#include "codec/codec.h"
#include "codec/memory_io.h"
#include "platform/platform.h"

namespace kestrun::stream {
class Spool;
}

namespace kestrun::chain {

// Stored data and kept entries move in blocks of this size through the
// caller's scratch buffer, or in blocks of kLargeCopyBlock through a buffer
// CopyBytes allocates for the call when it can get one.
constexpr std::uint32_t kCopyBlock = 4096;
constexpr std::uint32_t kLargeCopyBlock = 128 * 1024;

// Every reader holds an entry name in a 256-byte buffer (255 characters and a
// NUL); the buffers below are one byte larger so a name can always be ended.
constexpr std::uint32_t kNameBufferSize = 256;
constexpr std::uint32_t kMaxLongNameLength = kNameBufferSize;  // NUL included
using NameBuffer = char[kNameBufferSize + 1];

// ---------------------------------------------------------------------------
// Errors

// The Failure that matches platform::LastError() after a failed platform call:
// DiskFull, NotFound (FileNotFound, PathNotFound), NoMemory, InUse
// (SharingViolation), Cancelled, else Io.
Failure FailureFromLastError();

// The same for a reason kept from an earlier call (a sink's error()).
Failure FailureFrom(platform::Error e);

// Overwrites *error with failure and copies path and entry (either may be null:
// left empty), cut to their buffers and always NUL-terminated. The system's
// code goes with it when failure is the one platform::LastError() stands for
// (FailureFromLastError), else 0: so a caller reporting a reason kept from an
// earlier call (a sink's, another thread's) puts it back first with
// platform::SetLastReason and passes FailureFromLastError().
void SetError(ErrorInfo* error, Failure failure, const char* path, const char* entry);

// Like SetError, but only when *error holds no failure yet: the first reason
// is the one a caller reports.
void SetFirstError(ErrorInfo* error, Failure failure, const char* path, const char* entry);

// The operations' shorthands for the two above, on a context's record: Fail
// replaces the failure recorded (a writer whose last word is its reason),
// FailFirst keeps the first (a rewrite, whose clean-up may fail after it);
// the FromPlatform forms take the reason the platform layer last gave.
inline void Fail(Context& ctx, Failure failure, const char* path) { SetError(&ctx.error, failure, path, nullptr); }
inline void FailFromPlatform(Context& ctx, const char* path) { Fail(ctx, FailureFromLastError(), path); }
inline void FailFirst(Context& ctx, Failure failure, const char* path) {
  SetFirstError(&ctx.error, failure, path, nullptr);
}
inline void FailFirstFromPlatform(Context& ctx, const char* path) {
  FailFirst(ctx, FailureFromLastError(), path);
}

// Removes, in the directory of the archive at archive_path (a link there
// resolved), the temporaries a killed run left (platform::
// RemoveStaleTemporaries). Best effort and silent: a reader that cannot open
// the directory, or may not change it, goes on without.
void RemoveStaleBeside(const char* archive_path);

// ---------------------------------------------------------------------------
// Whole reads and writes

// Reads n bytes, retrying after partial reads until n bytes have come or the
// file ends. false: a read failed (platform::LastError says why). true: *got
// holds the count, which is below n only at the end of the file.
bool ReadFull(platform::Handle h, void* buffer, std::uint32_t n, std::uint32_t* got);

// Writes n bytes. false when the write failed or took fewer bytes: a short
// write is a failure (usually a full disk), never retried.
bool WriteFull(platform::Handle h, const void* buffer, std::uint32_t n);

// Encodes h and writes its 32 bytes at the current position (WriteFull).
bool WriteEntryHeader(platform::Handle archive, const EntryHeader& h);

// ---------------------------------------------------------------------------
// The header prefix

enum class HeaderResult {
  Ok,
  ReadFailed,  // the read failed (platform::LastError says why)
  Short,       // fewer than kHeaderPrefixSize (128) bytes: not a usable archive
  NotArchive,  // format_tag is not 300, or (when asked) data_offset is above 480
};

// Reads up to max_bytes (kHeaderPrefixSize to kArchiveHeaderSize) from offset
// 0 into *header and zero-fills the rest of it; *got (may be null) receives the
// count read. At least 128 bytes must come. Then format_tag must be 300 and,
// when check_data_offset is set, data_offset at most 480. entry_count is not
// judged here: each operation has its own result for a count of 0 or below.
// The file position afterwards is unspecified; the walk seeks absolutely.
HeaderResult ReadHeaderPrefix(platform::Handle archive, std::uint32_t max_bytes,
                              bool check_data_offset, ArchiveHeader* header,
                              std::uint32_t* got);

class ArchiveReader;
// The same through a walk's reader (a file's, or a stream's, whose first
// bytes it then holds for the walk).
HeaderResult ReadHeaderPrefix(ArchiveReader& reader, std::uint32_t max_bytes,
                              bool check_data_offset, ArchiveHeader* header,
                              std::uint32_t* got);

// ---------------------------------------------------------------------------
// The walk

// Where one entry's pieces lie, all absolute file offsets, all checked against
// each other and against the file size by NextEntry.
struct EntryPlace {
  std::uint32_t start;       // first byte of the EntryHeader
  std::uint32_t data_start;  // start + 32
  // End of the data. next_offset - long_name_length when the long name fits
  // between data_start and next_offset; otherwise next_offset (the
  // long_name_length field is then nonsense and no long name is read).
  std::uint32_t data_end;
  std::uint32_t end;             // next_offset: where the next entry starts
  bool long_name_inside;         // long_name_length >= 1 and it fits (above)
};

// A forward read-ahead over an archive, for a walk that reads many small
// pieces in file order: an entry's header, its name (which sits just before
// the next header) and its data. One seek and one read of kBlock bytes serve
// every piece that lies inside the block, so a walk over small entries makes
// a few system calls per block instead of a seek and a read per piece. A
// piece of kBlock / 2 bytes or more that is not held is read straight into
// the caller's buffer. The reader reads at its offsets (platform::
// ReadFileAt), so others may move the file position between its calls, and
// other threads may read the handle at the same time; what it holds is the
// file as it was read. Without its block (the allocation failed) every piece
// is read on its own, with the same results.
//
// Made over a stream's Spool instead of a handle, it reads what the spool
// holds (archive/stream.h), and a walk through it judges every next_offset
// against the bytes the stream gives instead of a file's size.
class ArchiveReader {
 public:
  static constexpr std::uint32_t kBlock = 256 * 1024;
  explicit ArchiveReader(platform::Handle archive) : archive_(archive) {}
  explicit ArchiveReader(stream::Spool* spool) : spool_(spool) {}
  // Over an archive held in memory (the C API's readers of a buffer): every
  // read is served from the caller's `size` bytes, never beyond them, and a
  // read past their end gives what lies before it, as the end of a file does.
  ArchiveReader(const std::uint8_t* bytes, std::uint64_t size)
      : archive_(platform::kInvalidHandle), memory_(bytes), memory_size_(size), in_memory_(true) {}
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  ~ArchiveReader() { platform::Free(block_); }

  // Reads n bytes from offset into out. false when a seek or read failed
  // (platform::LastError says why); true: *got holds the count, below n only
  // where the file ends.
  bool ReadAt(std::uint64_t offset, void* out, std::uint32_t n, std::uint32_t* got);

  // The stream read through, or null for a file.
  stream::Spool* spool() const { return spool_; }

 private:
  platform::Handle archive_ = platform::kInvalidHandle;
  stream::Spool* spool_ = nullptr;
  std::uint8_t* block_ = nullptr;
  bool tried_ = false;        // the block was asked for (block_ null: refused)
  std::uint64_t base_ = 0;    // the file offset of block_[0]
  std::uint32_t held_ = 0;    // block_[0, held_) holds the file from base_
  const std::uint8_t* memory_ = nullptr;  // in_memory_: the whole archive
  std::uint64_t memory_size_ = 0;
  bool in_memory_ = false;
};

struct Walk {
  platform::Handle archive = platform::kInvalidHandle;
  // When set, NextEntry reads through it (and leaves the file position
  // unspecified) instead of seeking and reading the handle.
  ArchiveReader* reader = nullptr;
  std::uint64_t file_size = 0;
  std::uint32_t next = 0;       // where the next EntryHeader starts
  std::int32_t remaining = 0;   // entries still to read
  std::int32_t index = 0;       // entries read so far
};

enum class Step {
  Entry,      // one more entry: *entry and *place are filled
  End,        // entry_count entries were read; w->next is the end of the chain
  ReadFailed, // a seek or read failed (platform::LastError says why)
  Truncated,  // fewer than 32 bytes where an EntryHeader should be
  BadOffset,  // next_offset inside the entry's own header, before or at its
              // start, or past the end of the file: the chain is broken
};

// Where the pieces of an entry that starts at `start` and ends at `end` lie
// (start + 32 <= end): its data, and its long name when long_name_length
// fits between the data's start and `end`. The walk places every entry so,
// from its next_offset; a scan that found an entry's true end places it the
// same way from there.
void PlaceEntry(const EntryHeader& entry, std::uint32_t start, std::uint32_t end, EntryPlace* place);

// Prepares a walk of `count` entries from data_offset. The file size is taken
// now and every next_offset is judged against it. false when count is negative
// or the size cannot be had (platform::LastError set for the latter).
bool StartWalk(Walk* w, platform::Handle archive, std::uint32_t data_offset, std::int32_t count);

// Reads the next entry: seeks to w->next, reads its 32 bytes into *entry and
// checks next_offset (start + 32 <= next_offset <= file size). On Entry the
// archive is positioned at place->data_start (unless the walk reads through
// a reader) and w->next is next_offset; on
// any other step nothing of the entry may be used and the walk is over.
// After End, w->next is the end of the chain (where Ajoute writes).
Step NextEntry(Walk* w, EntryHeader* entry, EntryPlace* place);

// True when a stored entry's original_size bytes lie inside its data
// (data_start + original_size <= data_end): only then may they be copied.
bool StoredDataInside(const EntryHeader& entry, const EntryPlace& place);

// Number of bytes between data_start and data_end: the most a compressed
// entry's stream may be read from (the codec's input_limit).
std::uint32_t DataLength(const EntryPlace& place);

// ---------------------------------------------------------------------------
// Names

enum class NameKind { Long, Short };

// "%.12s" of short_name: at most 12 characters, stopping at a NUL.
void ShortName(const EntryHeader& entry, char out[13]);

// Takes the entry's name as matching and extraction see it, into name:
//   the long name, when place.long_name_inside, long_name_length is at most
//   max_long_name_length (the caller's bound: Desarchive passes
//   platform::kMaxPath - 1 minus its directory length, Supprime and Remplace
//   259, listing and ReadEntries 256), at most 256
//   (the name buffer), and a NUL lies within its long_name_length bytes; the
//   name is the text before that first NUL;
//   otherwise ShortName.
// Reads the long name at place.end - long_name_length and leaves the archive
// positioned at place.data_start in every case. false when a seek or read
// failed (platform::LastError set); name is then empty.
bool TakeName(platform::Handle archive, const EntryHeader& entry, const EntryPlace& place,
              std::uint32_t max_long_name_length, char* name /* NameBuffer */, NameKind* kind);

// The same through a walk's reader, which may already hold the name; the
// file position is then unspecified.
bool TakeName(ArchiveReader& reader, const EntryHeader& entry, const EntryPlace& place,
              std::uint32_t max_long_name_length, char* name /* NameBuffer */, NameKind* kind);

// ---------------------------------------------------------------------------
// Copies and codec adapters

enum class CopyResult {
  Ok,
  ReadFailed,   // a read from `from` failed (platform::LastError says why)
  Truncated,    // `from` ended before count bytes came
  WriteFailed,  // the sink refused a block
};

// Copies count bytes from the current position of `from` to `to`, adding
// them to *crc when crc is not null. More than kCopyBlock bytes go in blocks
// of kLargeCopyBlock through one buffer allocated for the call (with
// platform::Allocate, freed before returning); when that allocation fails,
// or for a small count, the copy goes in blocks of kCopyBlock through scratch
// (at least kCopyBlock bytes). The bytes moved are the same either way, and a
// failed allocation is never a failure of the copy.
CopyResult CopyBytes(platform::Handle from, std::uint64_t count, codec::Sink& to,
                     std::uint8_t* scratch, std::uint16_t* crc);

// CopyBytes from `offset` of a walk's reader.
CopyResult CopyBytes(ArchiveReader& from, std::uint64_t offset, std::uint64_t count, codec::Sink& to,
                     std::uint8_t* scratch, std::uint16_t* crc);

// A codec Source over `limit` bytes of a walk's reader from `offset`, like
// HandleSource below (a failed read is remembered).
class ReaderSource : public codec::Source {
 public:
  ReaderSource(ArchiveReader& reader, std::uint64_t offset, std::uint64_t limit)
      : reader_(reader), next_(offset), left_(limit) {}
  std::int64_t Read(std::uint8_t* buffer, std::uint32_t n) override;
  bool failed() const { return failed_; }

 private:
  ArchiveReader& reader_;
  std::uint64_t next_;  // the file offset of the next byte
  std::uint64_t left_;  // bytes of the limit not yet read
  bool failed_ = false;
};

// A codec Source that yields at most `limit` bytes and then reports the end
// of input, so a stream never reads into the next entry. The codec asks for
// a block at a time; the file is read in larger pieces into `block` (never
// past the limit), which saves most of the system calls. How a piece is read
// is the subclass's Fill. A failed read is remembered (failed(), error()).
class BlockSource : public codec::Source {
 public:
  std::int64_t Read(std::uint8_t* buffer, std::uint32_t n) final;
  bool failed() const { return failed_; }
  platform::Error error() const { return reason_.error; }
  const platform::Reason& reason() const { return reason_; }

 protected:
  // block: block_size bytes, owned by the subclass or the caller.
  BlockSource(std::uint64_t limit, std::uint8_t* block, std::uint32_t block_size)
      : left_(limit), block_(block), block_size_(block_size) {}
  // Reads up to want bytes into to; fewer only at the end of the file.
  // False on a failure, which platform::LastReason says.
  virtual bool Fill(std::uint8_t* to, std::uint32_t want, std::uint32_t* got) = 0;

 private:
  std::uint64_t left_;  // bytes of the limit not yet read from the file
  std::uint8_t* block_;
  std::uint32_t block_size_;
  std::uint32_t held_next_ = 0;  // block_[held_next_, held_end_) is read, not yet taken
  std::uint32_t held_end_ = 0;
  bool failed_ = false;
  platform::Reason reason_;
};

// A BlockSource over a handle's current position.
class HandleSource final : public BlockSource {
 public:
  explicit HandleSource(platform::Handle h, std::uint64_t limit = codec::kNoInputLimit)
      : BlockSource(limit, ahead_, kReadAhead), handle_(h) {}

 private:
  bool Fill(std::uint8_t* to, std::uint32_t want, std::uint32_t* got) override {
    return ReadFull(handle_, to, want, got);
  }

  static constexpr std::uint32_t kReadAhead = 32768;
  platform::Handle handle_;
  std::uint8_t ahead_[kReadAhead];
};

// A BlockSource of the bytes from `offset` of a handle, read at their
// offsets (platform::ReadFileAt) into the caller's block: the file position
// is never used, so other threads may read the same handle meanwhile.
class PositionedSource final : public BlockSource {
 public:
  PositionedSource(platform::Handle h, std::uint64_t offset, std::uint64_t limit, std::uint8_t* block,
                   std::uint32_t block_size)
      : BlockSource(limit, block, block_size), handle_(h), next_(offset) {}

 private:
  bool Fill(std::uint8_t* to, std::uint32_t want, std::uint32_t* got) override {
    if (!platform::ReadFileAt(handle_, next_, to, want, got)) return false;
    next_ += *got;
    return true;
  }

  platform::Handle handle_;
  std::uint64_t next_;  // the file offset of the next byte to read
};

// A codec Sink over a handle (WriteFull per block). A failed or short write is
// remembered (failed(), error()); written() counts the bytes taken.
class HandleSink : public codec::Sink {
 public:
  explicit HandleSink(platform::Handle h) : handle_(h) {}
  bool Write(const std::uint8_t* buffer, std::uint32_t n) override;
  bool failed() const { return failed_; }
  platform::Error error() const { return reason_.error; }
  const platform::Reason& reason() const { return reason_; }
  std::uint64_t written() const { return written_; }

 private:
  platform::Handle handle_;
  bool failed_ = false;
  platform::Reason reason_;
  std::uint64_t written_ = 0;
};

// Bytes in memory: an entry's data read ahead, or a file read whole for a
// worker to compress; and the sink that keeps nothing (testing entries).
using MemorySource = codec::MemorySource;
using NullSink = codec::NullSink;

}  // namespace kestrun::chain
