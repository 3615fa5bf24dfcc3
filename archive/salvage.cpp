// Finding entries without the chain: ScanArchive, RecoverArchive, and the
// tail check of the writers.
//
// The chain is one thread through the file: one wrong next_offset, one
// zeroed header or one count written too low and every entry behind it is
// out of reach, although its bytes are whole. This scan does not depend on
// the thread. It follows the chain while the chain holds, and where it does
// not it looks at every byte offset for the next place where an entry
// header stands that is consistent in itself (see IsStructural), and whose
// data then verifies. Nothing is ever kept on the strength of its header
// alone: the data of every entry kept has been expanded (or, stored,
// summed) to its original_size with the stored CRC.
//
// Once an entry is kept the scan goes on at its end and never looks inside
// its data, so an archive stored as an entry of another stays one entry. The
// headers of an archive held inside a damaged entry do not pass for the
// outer archive's either, since their offsets are absolute and point into
// the inner archive's own range.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "archive/chain.h"
#include "archive/salvage.h"
#include "archive/writer_internal.h"
#include "platform/dos_time.h"

namespace kestrun {

namespace {

using platform::Handle;
using platform::kInvalidHandle;

// ---------------------------------------------------------------------------
// Reading the file

// A window of the file held in memory, refilled when a read falls outside
// it. The scan for the next header moves through the file one byte at a
// time, so it reads through a large window; the checks of a candidate's
// long name jump ahead, through a small one of their own.
class Window {
 public:
  Window(Handle h, std::uint64_t size, std::uint32_t capacity) : h_(h), size_(size), cap_(capacity) {}
  bool Ready() {
    buf_.reset(new (std::nothrow) std::uint8_t[cap_]);
    return buf_ != nullptr;
  }

  // The n bytes at off (off + n within the file, n at most the capacity), or
  // null when a read failed (platform::LastError says why) or the file came
  // out shorter than its size said.
  const std::uint8_t* At(std::uint64_t off, std::uint32_t n) {
    if (off >= base_ && off + n <= base_ + len_) return buf_.get() + (off - base_);
    if (off + n > size_) return nullptr;
    if (platform::Seek(h_, static_cast<std::int64_t>(off), platform::Origin::Begin) !=
        static_cast<std::int64_t>(off)) {
      return nullptr;
    }
    const std::uint64_t left = size_ - off;
    const std::uint32_t want = left < cap_ ? static_cast<std::uint32_t>(left) : cap_;
    std::uint32_t got = 0;
    len_ = 0;
    if (!chain::ReadFull(h_, buf_.get(), want, &got)) return nullptr;
    base_ = off;
    len_ = got;
    if (got < n) {
      platform::SetLastReason(platform::Reason{platform::Error::Other, 0});
      return nullptr;
    }
    return buf_.get();
  }

 private:
  Handle h_;
  std::uint64_t size_;
  std::uint32_t cap_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::uint64_t base_ = 0;
  std::uint32_t len_ = 0;
};

constexpr std::uint32_t kScanWindow = 1u << 20;
constexpr std::uint32_t kProbeWindow = 16u << 10;

// ---------------------------------------------------------------------------
// What a header says about itself

// A stamp a writer could have stored: a real calendar time, by the one rule
// the platform layer sets times by, or both fields 0 (a file of unknown time).
bool ValidStamp(std::uint16_t date, std::uint16_t time) {
  return (date == 0 && time == 0) || platform::detail::IsValidDosStamp(date, time);
}

// The fields that do not depend on where the entry ends.
bool IsPlausible(const EntryHeader& h) {
  return (h.method == METHOD_STORED || h.method == METHOD_COMPRESSED) && h.reserved == 0 &&
         ValidStamp(h.dos_date, h.dos_time) && h.long_name_length <= chain::kMaxLongNameLength;
}

enum class Check { Yes, No, ReadFailed };

// Whether an entry starting at `start` and ending at `end` is consistent in
// itself: a plausible header, its long name (when it has one, at least one
// character) ending with its only NUL exactly at `end`, and a stored entry's
// size filling its span exactly. These are the marks of an entry that a
// writer finished; the same bytes at a random place rarely have them all.
Check IsStructural(const EntryHeader& h, std::uint64_t start, std::uint64_t end, std::uint64_t size,
                   Window& probe) {
  if (!IsPlausible(h)) return Check::No;
  const std::uint64_t data_start = start + kEntryHeaderSize;
  if (end < data_start || end > size) return Check::No;
  const std::uint32_t n = h.long_name_length;
  if (n == 1 || end - data_start < n) return Check::No;
  if (h.method == METHOD_STORED && end - n - data_start != h.original_size) return Check::No;
  if (n > 0) {
    const std::uint8_t* name = probe.At(end - n, n);
    if (name == nullptr) return Check::ReadFailed;
    if (name[n - 1] != 0 || std::memchr(name, 0, n - 1) != nullptr) return Check::No;
  }
  return Check::Yes;
}

// ---------------------------------------------------------------------------
// Verifying data

// Expands (or sums) the data of h lying in [data_start, data_end) and
// compares it with original_size and crc. The stream of a compressed entry
// may use only those bytes.
Check Verifies(Context& ctx, Handle archive, const EntryHeader& h, std::uint32_t data_start,
               std::uint32_t data_end) {
  const std::uint32_t length = data_end - data_start;
  if (platform::Seek(archive, data_start, platform::Origin::Begin) != static_cast<std::int64_t>(data_start)) {
    return Check::ReadFailed;
  }
  if (h.method == METHOD_STORED) {
    if (h.original_size > length) return Check::No;
    chain::NullSink null_sink;
    std::uint16_t crc = 0;
    switch (chain::CopyBytes(archive, h.original_size, null_sink, ctx.scratch, &crc)) {
      case chain::CopyResult::Ok:
        return crc == h.crc ? Check::Yes : Check::No;
      case chain::CopyResult::ReadFailed:
        return Check::ReadFailed;
      case chain::CopyResult::Truncated:
      case chain::CopyResult::WriteFailed:
        return Check::No;
    }
    return Check::No;
  }
  // An empty entry expands to nothing whatever its bytes; it is sound only
  // with the CRC of nothing.
  if (h.original_size == 0) return h.crc == 0 ? Check::Yes : Check::No;
  std::unique_ptr<chain::HandleSource> source(new (std::nothrow) chain::HandleSource(archive, length));
  if (source == nullptr) {
    platform::SetLastReason(platform::Reason{platform::Error::NoMemory, 0});
    return Check::ReadFailed;
  }
  chain::NullSink null_sink;
  std::uint32_t remaining = h.original_size;
  std::uint16_t crc = h.crc;
  const int r = codec::ExpandEntry(ctx.codec, *source, null_sink, remaining, crc, length);
  if (r == -1 && source->failed()) {
    platform::SetLastReason(source->reason());
    return Check::ReadFailed;
  }
  return r == 0 ? Check::Yes : Check::No;
}

// ---------------------------------------------------------------------------
// The scan

// One counted entry, as the walk that every reader makes reached it.
struct Reached {
  std::uint32_t start;
  std::uint32_t end;
};

class Scanner {
 public:
  Scanner(Context& ctx, Handle archive, std::uint64_t size, ScanReport* report)
      : ctx_(ctx), archive_(archive), size_(size), report_(*report),
        scan_(archive, size, kScanWindow), probe_(archive, size, kProbeWindow) {}

  bool Ready() { return scan_.Ready() && probe_.Ready(); }

  // The walk of the counted chain, headers only, as readers walk it.
  bool WalkChain(std::uint32_t data_offset, std::int32_t count) {
    report_.chain_end = data_offset;
    chain::Walk walk;
    if (count < 0) {
      report_.chain_whole = false;
      report_.break_offset = data_offset;
      return true;
    }
    if (!chain::StartWalk(&walk, archive_, data_offset, count)) return false;
    walk.reader = &chain_reader_;
    for (;;) {
      EntryHeader e;
      chain::EntryPlace place;
      const chain::Step step = chain::NextEntry(&walk, &e, &place);
      if (step == chain::Step::End) {
        report_.chain_whole = true;
        report_.chain_end = walk.next;
        return true;
      }
      if (step == chain::Step::ReadFailed) return false;
      if (step != chain::Step::Entry) {
        report_.chain_whole = false;
        report_.break_offset = walk.next;
        return true;
      }
      reached_.push_back(Reached{place.start, place.end});
      report_.chain_entries = walk.index;
      report_.chain_end = place.end;
      if (!AddChainEntry(e, place)) return false;
    }
  }

  // Lists a counted entry unverified (ScanDepth::Tail).
  bool AddChainEntry(const EntryHeader& e, const chain::EntryPlace& place) {
    if (!list_chain_) return true;
    ScannedEntry s{};
    if (!Describe(e, place, &s.info)) return false;
    s.end = place.end;
    s.counted = true;
    report_.entries.push_back(s);
    return true;
  }

  void ListChain(bool on) { list_chain_ = on; }

  // Scans [from, size): entries one after another, resynchronising past
  // whatever is not one. `quiet_before`: a lost range that ends at or before
  // it is not reported (the header of an archive whose header is damaged).
  bool Scan(std::uint64_t from, std::uint64_t quiet_before = 0) {
    std::uint64_t pos = from;
    while (pos < size_) {
      if (platform::CancelRequested()) {
        platform::SetLastReason(platform::Reason{platform::Error::Cancelled, 0});
        return false;
      }
      std::uint32_t end = 0;
      bool sound = false;
      if (pos == known_sound_) {
        sound = true;
        end = known_end_;
      } else {
        const Check c = SoundByChainRule(pos, &end);
        if (c == Check::ReadFailed) return false;
        sound = c == Check::Yes;
      }
      if (sound) {
        if (!Keep(pos, end, false)) return false;
        pos = end;
        continue;
      }
      // No entry here: find the next sound one, and say what lay between.
      std::uint64_t next = size_;
      std::uint32_t next_end = 0;
      if (!FindNext(pos + 1, &next, &next_end)) return false;
      known_sound_ = next;
      known_end_ = next_end;
      if (!Between(pos, next, quiet_before)) return false;
      pos = next;
    }
    return true;
  }

 private:
  // Whether an entry whose header stands at pos is sound by the rule the
  // chain is read with: next_offset after its header and inside the file,
  // the long name where long_name_length says when it fits, and data that
  // verifies. This is the first look at every place where an entry is
  // expected, so that an archive written by any writer reads as readers
  // read it (a long name without its NUL, say, is still a sound entry here).
  Check SoundByChainRule(std::uint64_t pos, std::uint32_t* end) {
    if (pos + kEntryHeaderSize > size_) return Check::No;
    const std::uint8_t* b = scan_.At(pos, kEntryHeaderSize);
    if (b == nullptr) return Check::ReadFailed;
    EntryHeader h;
    DecodeEntryHeader(b, &h);
    if (h.method != METHOD_STORED && h.method != METHOD_COMPRESSED) return Check::No;
    if (h.next_offset < pos + kEntryHeaderSize || h.next_offset > size_) return Check::No;
    chain::EntryPlace place;
    chain::PlaceEntry(h, static_cast<std::uint32_t>(pos), h.next_offset, &place);
    *end = h.next_offset;
    return Verifies(ctx_, archive_, h, place.data_start, place.data_end);
  }

  // Looks from `from` on for the first offset where a structural header
  // stands whose data verifies. *at is the file size when there is none.
  bool FindNext(std::uint64_t from, std::uint64_t* at, std::uint32_t* end) {
    *at = size_;
    for (std::uint64_t p = from; p + kEntryHeaderSize <= size_; ++p) {
      if ((p & 0xFFFF) == 0 && platform::CancelRequested()) {
        platform::SetLastReason(platform::Reason{platform::Error::Cancelled, 0});
        return false;
      }
      const std::uint8_t* b = scan_.At(p, kEntryHeaderSize);
      if (b == nullptr) return false;
      // The cheap bytes first: method, reserved, the long name's length.
      if (b[18] > METHOD_COMPRESSED || b[31] != 0 || b[30] > 1) continue;
      EntryHeader h;
      DecodeEntryHeader(b, &h);
      const Check s = IsStructural(h, p, h.next_offset, size_, probe_);
      if (s == Check::ReadFailed) return false;
      if (s == Check::No) continue;
      chain::EntryPlace place;
      chain::PlaceEntry(h, static_cast<std::uint32_t>(p), h.next_offset, &place);
      const Check v = Verifies(ctx_, archive_, h, place.data_start, place.data_end);
      if (v == Check::ReadFailed) return false;
      if (v == Check::Yes) {
        *at = p;
        *end = h.next_offset;
        return true;
      }
    }
    return true;
  }

  // [pos, next) holds no sound entry at pos; next is the next sound entry
  // (or the end of the file). An entry whose header is whole but for a
  // wrong next_offset is kept when, bounded by next, its name ends there
  // and its data verifies. Anything else is reported lost. The scan goes on
  // at next either way.
  bool Between(std::uint64_t pos, std::uint64_t next, std::uint64_t quiet_before) {
    if (next <= quiet_before) return true;
    LostRange lost{};
    lost.begin = static_cast<std::uint32_t>(pos);
    lost.end = static_cast<std::uint32_t>(next);
    EntryHeader h{};
    bool plausible = false;
    if (pos + kEntryHeaderSize <= size_) {
      const std::uint8_t* b = scan_.At(pos, kEntryHeaderSize);
      if (b == nullptr) return false;
      DecodeEntryHeader(b, &h);
      plausible = IsPlausible(h);
    }
    if (!plausible) {
      lost.reason = next == size_ ? LossReason::NotEntries : LossReason::HeaderDamaged;
      report_.lost.push_back(lost);
      return true;
    }
    const bool chain_range = h.next_offset >= pos + kEntryHeaderSize && h.next_offset <= size_;
    if (h.next_offset != next) {
      // Bounded by the next sound entry: the repair of a wrong next_offset.
      const Check s = IsStructural(h, pos, next, size_, probe_);
      if (s == Check::ReadFailed) return false;
      if (s == Check::Yes) {
        chain::EntryPlace place;
        chain::PlaceEntry(h, static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(next), &place);
        const Check v = Verifies(ctx_, archive_, h, place.data_start, place.data_end);
        if (v == Check::ReadFailed) return false;
        if (v == Check::Yes) return Keep(pos, static_cast<std::uint32_t>(next), true);
      }
    }
    if (chain_range) {
      // The header reads and says where the entry ends; its data is wrong.
      lost.reason = LossReason::DataDamaged;
      chain::EntryPlace place;
      chain::PlaceEntry(h, static_cast<std::uint32_t>(pos), h.next_offset, &place);
      if (!NameOf(h, place, lost.name)) return false;
    } else {
      // An entry header with nothing sound after it to the end of the file
      // is an entry whose writing stopped (a killed append leaves its
      // placeholder header and part of its data).
      lost.reason = next == size_ ? LossReason::Truncated : LossReason::HeaderDamaged;
      // The long name may still stand whole before the next entry; else
      // the 8.3 name, which a writer puts in the header before the data.
      Check s = Check::No;
      if (next >= pos + kEntryHeaderSize) {
        s = IsStructural(h, pos, next, size_, probe_);
        if (s == Check::ReadFailed) return false;
      }
      if (s == Check::Yes) {
        chain::EntryPlace place;
        chain::PlaceEntry(h, static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(next), &place);
        if (!NameOf(h, place, lost.name)) return false;
      } else {
        PrintableShortName(h, lost.name);
      }
    }
    report_.lost.push_back(lost);
    return true;
  }

  // The 8.3 name when it is one a writer could have put there (printable
  // characters), else "".
  static void PrintableShortName(const EntryHeader& h, char* name /* 257 */) {
    char short_name[13];
    chain::ShortName(h, short_name);
    for (const char* c = short_name; *c != '\0'; ++c) {
      if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return;
    }
    std::memcpy(name, short_name, sizeof short_name);
  }

  bool NameOf(const EntryHeader& h, const chain::EntryPlace& place, char* name /* 257 */) {
    chain::NameBuffer buffer;
    if (!chain::TakeName(chain_reader_, h, place, chain::kMaxLongNameLength, buffer, nullptr)) return false;
    std::memcpy(name, buffer, sizeof buffer);
    return true;
  }

  bool Describe(const EntryHeader& h, const chain::EntryPlace& place, EntryInfo* info) {
    info->header = h;
    info->offset = place.start;
    info->packed_size = chain::DataLength(place);
    return chain::TakeName(chain_reader_, h, place, chain::kMaxLongNameLength, info->name, nullptr);
  }

  // A verified entry from start to end.
  bool Keep(std::uint64_t start, std::uint32_t end, bool repaired) {
    const std::uint8_t* b = scan_.At(start, kEntryHeaderSize);
    if (b == nullptr) return false;
    EntryHeader h;
    DecodeEntryHeader(b, &h);
    chain::EntryPlace place;
    chain::PlaceEntry(h, static_cast<std::uint32_t>(start), end, &place);
    ScannedEntry s{};
    if (!Describe(h, place, &s.info)) return false;
    s.end = end;
    s.verified = true;
    s.repaired = repaired;
    while (next_reached_ < reached_.size() && reached_[next_reached_].start < start) ++next_reached_;
    s.counted = next_reached_ < reached_.size() && reached_[next_reached_].start == start &&
                reached_[next_reached_].end == end;
    if (!s.counted) ++report_.uncounted_entries;
    report_.entries.push_back(s);
    return true;
  }

  Context& ctx_;
  Handle archive_;
  std::uint64_t size_;
  ScanReport& report_;
  Window scan_;
  Window probe_;
  // The chain's headers and every entry's name, read ahead in file order.
  chain::ArchiveReader chain_reader_{archive_};
  std::vector<Reached> reached_;
  std::size_t next_reached_ = 0;
  bool list_chain_ = false;
  std::uint64_t known_sound_ = ~std::uint64_t{0};
  std::uint32_t known_end_ = 0;
};

// A failure of the platform layer as the scan reports it.
std::int32_t FailScan(Context& ctx, const char* path) {
  chain::SetError(&ctx.error, chain::FailureFromLastError(), path, nullptr);
  return -1;
}

}  // namespace

const char* LossText(LossReason reason) {
  switch (reason) {
    case LossReason::HeaderDamaged: return "header damaged";
    case LossReason::DataDamaged: return "data damaged";
    case LossReason::Truncated: return "entry cut short";
    case LossReason::NotEntries: return "no entry";
  }
  return "lost";
}

namespace salvage {

std::int32_t ScanOpen(Context& ctx, Handle archive, ScanDepth depth, ScanReport* report) {
  *report = ScanReport();
  std::uint64_t size = 0;
  if (!platform::GetFileSize(archive, &size)) return -1;
  // Offsets are 32-bit: nothing past 4 GiB can belong to an entry.
  if (size > 0xFFFFFFFFu) size = 0xFFFFFFFFu;
  report->file_size = size;
  std::uint32_t got = 0;
  const chain::HeaderResult hr = chain::ReadHeaderPrefix(archive, kArchiveHeaderSize, true, &ctx.header, &got);
  if (hr == chain::HeaderResult::ReadFailed) return -1;
  const std::uint32_t data_offset = HeaderDataOffset(ctx.header);
  report->header_sound = hr == chain::HeaderResult::Ok && data_offset >= kHeaderPrefixSize;
  report->entry_count = report->header_sound ? HeaderEntryCount(ctx.header) : 0;

  Scanner scanner(ctx, archive, size, report);
  if (!scanner.Ready()) {
    platform::SetLastReason(platform::Reason{platform::Error::NoMemory, 0});
    return -1;
  }
  try {
    if (!report->header_sound) {
      // No chain to follow: every entry is found by the scan, from just
      // after the part of the header every writer rewrites.
      report->chain_whole = false;
      report->break_offset = 0;
      if (!scanner.Scan(kHeaderPrefixSize, kArchiveHeaderSize)) return -1;
      return report->entries.empty() ? 1 : 0;
    }
    scanner.ListChain(depth == ScanDepth::Tail);
    if (!scanner.WalkChain(data_offset, report->entry_count)) return -1;
    if (report->chain_whole) {
      report->trailing_bytes = size > report->chain_end ? size - report->chain_end : 0;
    }
    if (depth == ScanDepth::Tail && report->chain_whole) {
      if (report->trailing_bytes > 0 && !scanner.Scan(report->chain_end)) return -1;
      return 0;
    }
    // Full, or a broken chain: every entry verified, from the start.
    report->entries.clear();
    report->uncounted_entries = 0;
    if (!scanner.Scan(data_offset)) return -1;
  } catch (const std::bad_alloc&) {
    platform::SetLastReason(platform::Reason{platform::Error::NoMemory, 0});
    return -1;
  }
  return 0;
}

std::int32_t CountTailEntries(Context& ctx, Handle archive, std::uint32_t from, std::uint64_t file_size) {
  if (file_size > 0xFFFFFFFFu) file_size = 0xFFFFFFFFu;
  if (file_size <= from) return 0;
  ScanReport report;
  Scanner scanner(ctx, archive, file_size, &report);
  if (!scanner.Ready()) {
    platform::SetLastReason(platform::Reason{platform::Error::NoMemory, 0});
    return -1;
  }
  try {
    if (!scanner.Scan(from)) return -1;
  } catch (const std::bad_alloc&) {
    platform::SetLastReason(platform::Reason{platform::Error::NoMemory, 0});
    return -1;
  }
  return static_cast<std::int32_t>(report.entries.size());
}

bool TailMayGo(Context& ctx, Handle archive, const char* archive_path, std::uint32_t chain_end,
               std::uint64_t file_size) {
  if (chain_end >= file_size) return true;
  const std::int32_t found = CountTailEntries(ctx, archive, chain_end, file_size);
  if (found == 0) return true;
  chain::SetFirstError(&ctx.error, found < 0 ? chain::FailureFromLastError() : Failure::TailEntries, archive_path,
                  nullptr);
  return false;
}

}  // namespace salvage

std::int32_t ScanArchive(Context& ctx, const char* archive_path, ScanDepth depth, ScanReport* report) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  ctx.error = ErrorInfo{};
  if (archive_path == nullptr || report == nullptr) {
    chain::SetError(&ctx.error, Failure::BadArgument, nullptr, nullptr);
    return -1;
  }
  chain::RemoveStaleBeside(archive_path);
  const platform::FileHandle file(platform::OpenFile(archive_path, platform::OpenMode::Read));
  if (!file.valid()) return FailScan(ctx, archive_path);
  const std::int32_t r = salvage::ScanOpen(ctx, file.get(), depth, report);
  if (r < 0) return FailScan(ctx, archive_path);
  if (r == 1) chain::SetError(&ctx.error, Failure::NotArchive, archive_path, nullptr);
  return r;
}

namespace {

// Writes the recovered archive into `out` (a new, empty file): the header
// bytes (the archive's own when sound, else the fixed image) with the count
// of the entries kept, then each kept entry, its next_offset moved to its
// new place and the rest of it copied as it stands.
bool WriteRecovered(Context& ctx, Handle archive, Handle out, const ScanReport& report, const char* path) {
  ArchiveHeader header = ctx.header;
  std::uint32_t data_offset = HeaderDataOffset(header);
  if (!report.header_sound) {
    FillNewArchiveHeader(&header);
    data_offset = kArchiveHeaderSize;
  }
  SetHeaderEntryCount(&header, static_cast<std::int16_t>(report.entries.size()));
  if (!chain::WriteFull(out, header.bytes, data_offset)) {
    chain::SetError(&ctx.error, chain::FailureFromLastError(), path, nullptr);
    return false;
  }
  std::uint32_t write_at = data_offset;
  chain::HandleSink sink(out);
  for (const ScannedEntry& s : report.entries) {
    EntryHeader h = s.info.header;
    const std::uint32_t size = s.end - s.info.offset;
    write_at += size;
    h.next_offset = write_at;
    if (!chain::WriteEntryHeader(out, h)) {
      chain::SetError(&ctx.error, chain::FailureFromLastError(), path, s.info.name);
      return false;
    }
    const std::uint32_t data_start = s.info.offset + kEntryHeaderSize;
    if (platform::Seek(archive, data_start, platform::Origin::Begin) != static_cast<std::int64_t>(data_start)) {
      chain::SetError(&ctx.error, chain::FailureFromLastError(), path, s.info.name);
      return false;
    }
    switch (chain::CopyBytes(archive, size - kEntryHeaderSize, sink, ctx.scratch, nullptr)) {
      case chain::CopyResult::Ok:
        break;
      case chain::CopyResult::ReadFailed:
        chain::SetError(&ctx.error, chain::FailureFromLastError(), path, s.info.name);
        return false;
      case chain::CopyResult::Truncated:
        chain::SetError(&ctx.error, Failure::Damaged, path, s.info.name);
        return false;
      case chain::CopyResult::WriteFailed:
        platform::SetLastReason(sink.reason());
        chain::SetError(&ctx.error, chain::FailureFromLastError(), path, s.info.name);
        return false;
    }
  }
  return true;
}

// Nothing would change over the archive: every entry counted and verified,
// nothing lost, nothing after the chain.
bool AlreadySound(const ScanReport& r) {
  return r.header_sound && r.chain_whole && r.lost.empty() && r.uncounted_entries == 0 &&
         r.trailing_bytes == 0 && r.file_size >= r.chain_end &&
         static_cast<std::size_t>(r.entry_count) == r.entries.size();
}

}  // namespace

std::int32_t RecoverArchive(Context& ctx, const char* archive_path, const RecoverOptions& options,
                            ScanReport* report) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  ctx.error = ErrorInfo{};
  ScanReport local;
  if (report == nullptr) report = &local;
  *report = ScanReport();
  if (archive_path == nullptr) {
    chain::SetError(&ctx.error, Failure::BadArgument, nullptr, nullptr);
    return -1;
  }
  const bool in_place = options.out_path == nullptr;
  const char* dest_path = in_place ? archive_path : options.out_path;

  // The destination's directory, looked up once; over the archive, the
  // archive itself is held in Update mode, which keeps other writers off
  // until the new one is in its place.
  char name[platform::kMaxPath];
  platform::DirHandle dir;
  platform::FileHandle file;
  if (in_place) {
    dir = platform::DirHandle(OpenArchiveDir(ctx, archive_path, name));
    if (!dir.valid()) return -1;
    file = platform::FileHandle(platform::OpenFileAt(
        dir.get(), name, options.dry_run ? platform::OpenMode::Read : platform::OpenMode::Update));
  } else {
    chain::RemoveStaleBeside(archive_path);
    file = platform::FileHandle(platform::OpenFile(archive_path, platform::OpenMode::Read));
  }
  if (!file.valid()) return FailScan(ctx, archive_path);
  const Handle archive = file.get();

  const std::int32_t scanned = salvage::ScanOpen(ctx, archive, ScanDepth::Full, report);
  if (scanned < 0) return FailScan(ctx, archive_path);
  if (scanned == 1) {
    chain::SetError(&ctx.error, Failure::NotArchive, archive_path, nullptr);
    return 1;
  }
  if (report->entries.size() > static_cast<std::size_t>(kMaxEntries)) {
    chain::SetError(&ctx.error, Failure::TooManyEntries, archive_path, nullptr);
    return -1;
  }
  if (!in_place) {
    dir = platform::DirHandle(platform::OpenParentDir(dest_path, false, name, sizeof name));
    if (!dir.valid()) return FailScan(ctx, dest_path);
    if (platform::ExistsAt(dir.get(), name)) {
      chain::SetError(&ctx.error, Failure::Exists, dest_path, nullptr);
      return -1;
    }
  }
  if (options.dry_run) return 0;
  if (in_place && AlreadySound(*report)) return 0;

  char temp_name[platform::kMaxPath];
  const Handle temp =
      CreateTemporaryBeside(dir.get(), name, platform::NewFileAccess::Private, TempForm::Marked, temp_name);
  if (temp == kInvalidHandle) return FailScan(ctx, dest_path);
  platform::CopyPermissions(archive, temp);
  bool ok = WriteRecovered(ctx, archive, temp, *report, dest_path);
  if (ok && !platform::Flush(temp)) {
    FailScan(ctx, dest_path);
    ok = false;
  }
  const bool closed = platform::Close(temp);
  if (ok && !closed) {
    FailScan(ctx, dest_path);
    ok = false;
  }
  if (ok) {
    if (in_place) {
      ok = platform::ReplaceHeldAt(dir.get(), temp_name, name, file.Release());
    } else {
      ok = platform::RenameAt(dir.get(), temp_name, name, platform::Placement::NoReplace);
    }
    if (!ok) {
      const bool exists = platform::LastError() == platform::Error::AlreadyExists;
      chain::SetError(&ctx.error, exists ? Failure::Exists : chain::FailureFromLastError(), dest_path, nullptr);
    }
  }
  if (!ok) {
    platform::RemoveTemporaryAt(dir.get(), temp_name);
    return -1;
  }
  return 0;
}

}  // namespace kestrun
