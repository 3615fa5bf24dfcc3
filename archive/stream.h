// Archives that come as a stream: read once, front to back, with no seek.
//
// Internal to the archive subsystem. A reader of a stream (standard input, a
// pipe) cannot go back, yet an entry's name lies after its data, and every
// reader needs the name before it knows what to do with the data. So the
// bytes of the entry being read are held: the walk asks for the whole entry,
// its header to its next_offset, before anyone acts on it, and gives up
// everything before an entry once it moves on to it. The bytes held stay in
// memory up to MemoryBound(); a larger entry goes on in an unnamed temporary
// file (the owner's alone) in $TMPDIR. Bytes the walk skips are read and
// thrown away. Every read of the stream is made on the walk's thread,
// through the walk's reader, before the walk takes the next entry.
//
// The chain's absolute offsets are judged against what the stream gives: an
// offset that goes back, or that lies beyond the stream's end, is a broken
// chain, as a reader of a file finds one that goes back or past the file.
#pragma once

#include <cstdint>

#include "archive/archive.h"
#include "archive/chain.h"
#include "codec/codec.h"
#include "platform/platform.h"

namespace kestrun::stream {

// The most bytes of one entry held in memory (kStreamMemoryBound unless
// SetStreamMemoryBound chose another); beyond it they go to a temporary
// file. The same bound holds for the writer that makes an entry whole
// before its header (WriteArchiveTo).
std::uint64_t MemoryBound();

// The bytes of a stream from `base()` to `end()`, read from a Source that is
// only ever read forward. The first byte of the stream is offset 0.
class Spool {
 public:
  explicit Spool(codec::Source& source) : source_(source) {}
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // Reads n bytes from offset into out, reading the stream on as far as it
  // must. An offset before base() is gone: it fails with Invalid. false when
  // a read failed (platform::LastError says why: Cancelled once the calling
  // thread's cancel flag is set, Io for the source's own failure, or what
  // the temporary's write failed with); true with *got below n only where
  // the stream ended.
  bool ReadAt(std::uint64_t offset, void* out, std::uint32_t n, std::uint32_t* got);

  // Reads the stream on until it holds every byte before `end`. false when a
  // read failed; *reached false when the stream ended first.
  bool Hold(std::uint64_t end, bool* reached);

  // Nothing before `offset` is asked for again: it is no longer held.
  void Release(std::uint64_t offset);

  // Reads the rest of the stream and throws it away; false when a read failed.
  bool Drain();

  std::uint64_t base() const { return base_; }
  // Bytes read from the stream so far (all of it once ended()).
  std::uint64_t end() const { return end_; }
  bool ended() const { return ended_; }
  // True once a Hold found the stream ended before the bytes it asked for.
  bool came_short() const { return came_short_; }

 private:
  // Reads one piece of the stream on; false when it failed.
  bool ReadMore(std::uint64_t want);
  // Moves what is held to the temporary file (false: it cannot be had).
  bool SpillToTemporary();
  bool AppendHeld(const std::uint8_t* data, std::uint32_t n);

  codec::Source& source_;
  std::uint64_t base_ = 0;  // the first byte held
  std::uint64_t end_ = 0;   // one past the last byte read
  bool ended_ = false;
  bool came_short_ = false;
  // In memory: memory_[front_, front_ + end_ - base_) holds [base_, end_).
  // Giving bytes up only moves front_; what is held moves to the front of
  // the block only when a read needs the room behind it, once per piece.
  std::uint8_t* memory_ = nullptr;
  std::size_t memory_size_ = 0;
  std::size_t front_ = 0;
  // In the temporary (spilled_): offset x lies at x - temp_base_ in it.
  bool spilled_ = false;
  platform::Handle temp_ = platform::kInvalidHandle;
  platform::Dir temp_dir_ = nullptr;
  char temp_name_[platform::kMaxPath] = "";  // when it could not be unnamed
  std::uint64_t temp_base_ = 0;
};

// Opens an unnamed temporary file, read and written by its owner alone, in
// $TMPDIR (else /tmp), or, where the file system has no unnamed files, one
// named there that the caller removes: *dir and name say where (name ""
// when unnamed). kInvalidHandle with platform::LastError set on failure.
platform::Handle OpenScratchFile(platform::Dir* dir, char* name /* kMaxPath */);

// Removes what OpenScratchFile made and closes its directory.
void CloseScratchFile(platform::Handle h, platform::Dir dir, const char* name);

// The checks a walk of a stream makes in place of a file's size, for
// chain::NextEntry: before the header at `start` (everything before it is
// given up, and its 32 bytes are made held), and after it, once next_offset
// is known (every byte of the entry is made held; an entry said to end past
// 2 GiB, where no archive reaches, is not). Go: the walk may go on; Failed:
// a read failed (platform::LastError says why); Short: the stream ends
// before those bytes, which is what a file's size would have said.
enum class Check { Go, Failed, Short };
Check BeforeHeader(Spool& spool, std::uint32_t start);
Check AfterHeader(Spool& spool, std::uint32_t next_offset);

// Starts a walk of the chain of a stream whose header prefix is `header`,
// reading through `reader` (made over a Spool), and fills what *report (may
// be null) says of the header. Failure::None: the walk may begin;
// NotArchive: the header is not sound (data_offset outside 128 to 480), as
// a scan of a file judges it; Damaged: a negative entry_count.
Failure StartWalk(chain::Walk* w, chain::ArchiveReader* reader, const ArchiveHeader& header,
                  ScanReport* report);

// After the walk (it ended, or broke): reads the rest of the stream and
// fills *report (may be null) as a scan of the counted chain would, as far
// as one pass tells: the entries walked, whether the chain was whole, where
// it ends or breaks, the stream's size and the bytes after the chain, and,
// for a chain that breaks because the stream ends inside an entry, that
// range as lost (Truncated). What lies after the chain or a break is
// counted, not searched for entries (uncounted_entries stays 0, entries
// empty). false when reading the rest failed (the report is filled all the
// same).
bool FinishWalk(Spool& spool, const chain::Walk& w, ScanReport* report);

}  // namespace kestrun::stream
