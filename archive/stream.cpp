// Archives read from a stream: the spool that holds the entry being read,
// and the walk's checks against what the stream gives (see stream.h).
#include "archive/stream.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kestrun {

namespace {

// SetStreamMemoryBound's bytes, or 0 for kStreamMemoryBound.
std::atomic<std::uint64_t> g_memory_bound{0};

}  // namespace

void SetStreamMemoryBound(std::uint64_t bytes) { g_memory_bound.store(bytes, std::memory_order_relaxed); }

}  // namespace kestrun

namespace kestrun::stream {

namespace {


// The stream is read in pieces of this size at least, so that a walk over
// small entries makes few calls; a piece never makes the memory held pass
// the bound unless the entry itself needs it.
constexpr std::uint32_t kPiece = 64 * 1024;

// Bytes moved at once between the temporary and a caller.
constexpr std::uint32_t kMove = 64 * 1024;

// Positions are signed 32-bit distances: no archive's offsets go past this.
constexpr std::uint32_t kMaxStreamOffset = 0x7FFFFFFFu;

const char* TemporaryDirectory() {
  const char* names[] = {"TMPDIR", "TEMP", "TMP"};
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v != nullptr && v[0] != '\0' && std::strlen(v) + 2 < platform::kMaxPath) return v;
  }
  return platform::kWindowsPaths ? "" : "/tmp";
}

bool SeekTo(platform::Handle h, std::uint64_t at) {
  return platform::Seek(h, static_cast<std::int64_t>(at), platform::Origin::Begin) ==
         static_cast<std::int64_t>(at);
}

}  // namespace

std::uint64_t MemoryBound() {
  const std::uint64_t set = g_memory_bound.load(std::memory_order_relaxed);
  return set != 0 ? set : kStreamMemoryBound;
}

platform::Handle OpenScratchFile(platform::Dir* dir, char* name) {
  name[0] = '\0';
  *dir = nullptr;
  platform::DirHandle held(platform::OpenDir(TemporaryDirectory()));
  if (!held.valid()) return platform::kInvalidHandle;
  platform::Handle h = platform::CreateUnnamedAt(held.get(), platform::NewFileAccess::Private);
  if (h == platform::kInvalidHandle) {
    // No unnamed files here: a named one, removed when it is closed (and, if
    // the process is killed first, by a later run's clean-up in that
    // directory, which the name's form allows).
    const std::size_t prefix = std::strlen(platform::DirPrefix(held.get()));
    const std::size_t room = prefix < platform::kMaxPath - 1 ? platform::kMaxPath - 1 - prefix : 0;
    h = platform::CreateTemporaryAt(held.get(), room, nullptr, platform::NewFileAccess::Private, name);
  }
  if (h == platform::kInvalidHandle) {
    const platform::Reason why = platform::LastReason();
    held.Close();
    platform::SetLastReason(why);
    return h;
  }
  *dir = held.Release();  // the caller's from here, closed by CloseScratchFile
  return h;
}

void CloseScratchFile(platform::Handle h, platform::Dir dir, const char* name) {
  const platform::Reason kept = platform::LastReason();
  if (h != platform::kInvalidHandle) platform::Close(h);
  if (dir != nullptr && name != nullptr && name[0] != '\0') platform::RemoveTemporaryAt(dir, name);
  platform::CloseDir(dir);
  platform::SetLastReason(kept);
}

Spool::~Spool() {
  platform::Free(memory_);
  CloseScratchFile(temp_, temp_dir_, temp_name_);
}

bool Spool::SpillToTemporary() {
  if (temp_ == platform::kInvalidHandle) {
    temp_ = OpenScratchFile(&temp_dir_, temp_name_);
    if (temp_ == platform::kInvalidHandle) return false;
  }
  const std::uint64_t held = end_ - base_;
  if (!SeekTo(temp_, 0) || !platform::Truncate(temp_)) return false;
  std::uint64_t at = 0;
  while (at < held) {
    const std::uint32_t n = held - at < kMove ? static_cast<std::uint32_t>(held - at) : kMove;
    if (!chain::WriteFull(temp_, memory_ + front_ + at, n)) {
      if (platform::LastError() == platform::Error::None) platform::SetLastError(platform::Error::DiskFull);
      return false;
    }
    at += n;
  }
  temp_base_ = base_;
  spilled_ = true;
  // The memory goes back: the entry that needed more may be the last large one.
  platform::Free(memory_);
  memory_ = nullptr;
  memory_size_ = 0;
  front_ = 0;
  return true;
}

bool Spool::AppendHeld(const std::uint8_t* data, std::uint32_t n) {
  if (!SeekTo(temp_, end_ - temp_base_) || !chain::WriteFull(temp_, data, n)) {
    if (platform::LastError() == platform::Error::None) platform::SetLastError(platform::Error::DiskFull);
    return false;
  }
  return true;
}

bool Spool::ReadMore(std::uint64_t want) {
  if (platform::CancelRequested()) {
    platform::SetLastError(platform::Error::Cancelled);
    return false;
  }
  std::uint32_t piece = want < kPiece ? kPiece : (want > (1u << 20) ? (1u << 20) : static_cast<std::uint32_t>(want));
  const std::uint64_t held = end_ - base_;
  if (!spilled_) {
    const std::uint64_t bound = MemoryBound();
    // A piece read ahead never takes the memory past the bound; what the
    // entry itself needs beyond it goes to the temporary.
    if (held + piece > bound && held + want <= bound) piece = static_cast<std::uint32_t>(bound - held);
    if (held + want > bound) {
      if (!SpillToTemporary()) return false;
    } else if (front_ + held + piece > memory_size_ && held + piece <= memory_size_) {
      std::memmove(memory_, memory_ + front_, static_cast<std::size_t>(held));
      front_ = 0;
    } else if (held + piece > memory_size_) {
      std::size_t size = memory_size_ < kPiece ? kPiece : memory_size_;
      while (size < held + piece) size *= 2;
      if (size > bound && held + piece <= bound) size = static_cast<std::size_t>(bound);
      auto* grown = static_cast<std::uint8_t*>(platform::Allocate(size));
      if (grown == nullptr) {
        platform::SetLastError(platform::Error::NoMemory);
        return false;
      }
      if (held > 0) std::memcpy(grown, memory_ + front_, static_cast<std::size_t>(held));
      platform::Free(memory_);
      memory_ = grown;
      memory_size_ = size;
      front_ = 0;
    }
  }
  std::uint8_t buffer[kMove];
  std::uint8_t* to = spilled_ ? buffer : memory_ + front_ + held;
  const std::uint32_t ask = spilled_ ? (piece < kMove ? piece : kMove) : piece;
  const std::int64_t got = source_.Read(to, ask);
  if (got < 0) {
    if (platform::CancelRequested()) {
      platform::SetLastError(platform::Error::Cancelled);
    } else if (platform::LastError() == platform::Error::None) {
      platform::SetLastError(platform::Error::Other);
    }
    return false;
  }
  if (got == 0) {
    ended_ = true;
    return true;
  }
  if (spilled_ && !AppendHeld(to, static_cast<std::uint32_t>(got))) return false;
  end_ += static_cast<std::uint64_t>(got);
  return true;
}

bool Spool::Hold(std::uint64_t end, bool* reached) {
  while (end_ < end && !ended_) {
    if (!ReadMore(end - end_)) {
      *reached = false;
      return false;
    }
  }
  *reached = end_ >= end;
  if (!*reached) came_short_ = true;
  return true;
}

bool Spool::ReadAt(std::uint64_t offset, void* out, std::uint32_t n, std::uint32_t* got) {
  *got = 0;
  if (offset < base_) {
    platform::SetLastError(platform::Error::Invalid);
    return false;
  }
  bool reached = false;
  if (!Hold(offset + n, &reached)) return false;
  if (offset >= end_) return true;
  const std::uint64_t there = end_ - offset;
  const std::uint32_t take = there < n ? static_cast<std::uint32_t>(there) : n;
  if (!spilled_) {
    std::memcpy(out, memory_ + front_ + (offset - base_), take);
    *got = take;
    return true;
  }
  std::uint32_t part = 0;
  if (!SeekTo(temp_, offset - temp_base_) || !chain::ReadFull(temp_, out, take, &part)) return false;
  *got = part;
  return true;
}

void Spool::Release(std::uint64_t offset) {
  if (offset <= base_) return;
  if (offset >= end_) {
    // Nothing is held any more; the stream's next bytes go to memory again.
    front_ = 0;
    if (spilled_) {
      spilled_ = false;
      if (SeekTo(temp_, 0)) platform::Truncate(temp_);
    }
    base_ = offset > end_ ? end_ : offset;
    return;
  }
  if (!spilled_) front_ += static_cast<std::size_t>(offset - base_);
  base_ = offset;
}

bool Spool::Drain() {
  Release(end_);
  std::uint8_t buffer[kMove];
  while (!ended_) {
    if (platform::CancelRequested()) {
      platform::SetLastError(platform::Error::Cancelled);
      return false;
    }
    const std::int64_t got = source_.Read(buffer, kMove);
    if (got < 0) {
      if (platform::LastError() == platform::Error::None) platform::SetLastError(platform::Error::Other);
      return false;
    }
    if (got == 0) ended_ = true;
    end_ += static_cast<std::uint64_t>(got);
    base_ = end_;
  }
  return true;
}

Check BeforeHeader(Spool& spool, std::uint32_t start) {
  // Bytes skipped to reach the header (a data_offset past the 128 bytes
  // read for the header prefix) are read and thrown away.
  if (start > spool.end()) {
    bool reached = false;
    spool.Release(spool.end());
    if (!spool.Hold(start, &reached)) return Check::Failed;
    if (!reached) return Check::Short;
  }
  spool.Release(start);
  bool reached = false;
  if (!spool.Hold(static_cast<std::uint64_t>(start) + kEntryHeaderSize, &reached)) return Check::Failed;
  return reached ? Check::Go : Check::Short;
}

Check AfterHeader(Spool& spool, std::uint32_t next_offset) {
  // No archive reaches 2 GiB: an entry said to end beyond is not held (nor
  // is its temporary let grow past that).
  if (next_offset > kMaxStreamOffset) return Check::Short;
  bool reached = false;
  if (!spool.Hold(next_offset, &reached)) return Check::Failed;
  return reached ? Check::Go : Check::Short;
}

Failure StartWalk(chain::Walk* w, chain::ArchiveReader* reader, const ArchiveHeader& header,
                  ScanReport* report) {
  const std::uint32_t data_offset = HeaderDataOffset(header);
  const std::int16_t count = HeaderEntryCount(header);
  const bool sound = data_offset >= kHeaderPrefixSize && data_offset <= kArchiveHeaderSize;
  if (report != nullptr) {
    *report = ScanReport();
    report->header_sound = sound;
    report->entry_count = count;
    report->chain_end = data_offset;
    report->break_offset = data_offset;
  }
  w->archive = platform::kInvalidHandle;
  w->reader = reader;
  w->file_size = 0;
  w->next = data_offset;
  w->remaining = 0;
  w->index = 0;
  if (!sound) return Failure::NotArchive;
  if (count < 0) return Failure::Damaged;
  w->remaining = count;
  return Failure::None;
}

bool FinishWalk(Spool& spool, const chain::Walk& w, ScanReport* report) {
  const bool drained = spool.Drain();
  if (report == nullptr) return drained;
  report->file_size = spool.end();
  report->chain_entries = w.index;
  report->chain_whole = report->header_sound && w.index == report->entry_count;
  if (report->chain_whole) {
    report->chain_end = w.next;
    report->trailing_bytes = spool.end() > w.next ? spool.end() - w.next : 0;
  } else {
    // The entries walked end where the broken one starts.
    report->chain_end = w.next;
    report->break_offset = w.next;
    // The stream ended inside the entry there: it is cut short.
    if (report->header_sound && spool.came_short() && w.next < spool.end()) {
      LostRange lost{};
      lost.begin = w.next;
      lost.end = static_cast<std::uint32_t>(spool.end() < 0xFFFFFFFFu ? spool.end() : 0xFFFFFFFFu);
      lost.reason = LossReason::Truncated;
      try {
        report->lost.push_back(lost);
      } catch (...) {
        // Only the reason's words are lost.
      }
    }
  }
  return drained;
}

}  // namespace kestrun::stream
