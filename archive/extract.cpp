// Extraction: Desarchive and ReadEntries, one engine behind both.
//
// The engine walks the chain (chain.h), takes each entry's name, matches it
// and hands the entry's bytes to a sink: a file in the output directory, a
// null sink that only checks the CRC, or the caller's sink. The two entry
// points differ only in their settings: Desarchive stops at the first failed
// entry, unless its only fault is a CRC that does not match (that file is
// refused and the sound entries after it are still extracted), and always
// replaces existing files; ReadEntries goes on after a damaged entry and
// follows the caller's overwrite policy.
//
// The output directory is opened once, when the call starts, and every file
// operation of the call names its file relative to that open directory: the
// existence check, the temporary file, the rename that puts it in place and
// the removal of a temporary. Another process that renames the directory
// away, or puts a symbolic link in its place, while the call runs cannot send
// one file elsewhere. The directory's path is kept only for messages. A
// directory that cannot be opened fails every matching entry, and nothing is
// extracted.
//
// Writing a file out. Every output is written to a new temporary file in the
// output directory (created exclusively, never over anything) and put in place
// with one rename only after its last byte is written and its CRC checked. So
// a file already at the output name is replaced only by a good one, a failed
// entry leaves nothing half-written under its real name, and nothing is ever
// written through a symbolic link that sits at the output name: the rename
// replaces the link itself. The time stamp and the stored attributes are set
// on the open temporary before it is closed, so a read-only entry is read-only
// again after extraction and nothing is changed by name once the file is in
// place. The platform's rename replaces a read-only target by itself.
//
// Durability. A file that replaces an existing one has its content flushed to
// stable storage before the rename, so a crash at any moment leaves the old
// file or the complete new one under its name. The renames themselves are
// made durable together: the output directory is synced once, when the walk
// is over, instead of once per file, which would cost a journal commit for
// every small file.
//
// Keeping files. When the policy keeps existing files (Overwrite::Never, and
// Overwrite::Newer for a file that is not older than the entry) a target found
// before the entry is written is kept at once, without writing anything. The
// decision that counts, though, is the rename: it refuses to replace anything,
// so a file that appears at the name while the entry is being written is kept
// too and the temporary is removed.
//
// Expanding ahead. While one file is written out and put in place, the next
// compressed entries are expanded on other threads (archive/extract_ahead.h):
// small ones in memory, or also written out to an unnamed file under a
// policy that keeps files, large ones streamed into their own temporaries.
// Every decision of the policy, every placement and every message stays on
// the calling thread, in the archive's order.
//
// Names from the archive are untrusted: only a name that IsSafeFileName
// accepts is ever used in the output directory.
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/archive.h"
#include "archive/chain.h"
#include "archive/extract_ahead.h"
#include "archive/salvage.h"
#include "archive/stream.h"
#include "codec/codec.h"
#include "platform/platform.h"

namespace kestrun {

namespace {

using chain::NameBuffer;
using ahead::AheadJob;
using ahead::Block;
using ahead::Expander;
using ahead::JobKind;
using ahead::kAheadBytes;
using ahead::kAheadLimit;
using ahead::kAheadWindow;
using ahead::kKeptBlock;
using ahead::kStreamBlock;
using ahead::kStreamsAhead;

// A path and its NUL: 260 in the DLL, the system's PATH_MAX natively.
constexpr std::size_t kPathSize = platform::kMaxPath;
// A pattern stands for one entry name, so it is at most 255 characters too.
constexpr std::size_t kPatternSize = 256;
// Only the separate fuzzing build turns the CRC comparisons off, so that the
// fuzzer reaches the code behind them; no other build defines this.
#if defined(KESTRUN_FUZZING_SKIP_CRC)
constexpr bool kCheckCrc = false;
#else
constexpr bool kCheckCrc = true;
#endif

// Outcome of one matching entry, as on_entry sees it.
constexpr int kDone = 0;
constexpr int kKept = 1;
constexpr int kFailed = -1;

struct EngineSettings {
  ReadMode mode = ReadMode::Extract;
  // The output directory as a prefix, which ends in a separator (or is empty,
  // or a drive "D:" on Windows). Extract opens it once; prefix + name is the
  // output path as messages give it, and must stay within kPathSize - 1
  // characters.
  const char* prefix = "";
  Overwrite overwrite = Overwrite::Always;
  bool stop_on_failure = false;
  // With stop_on_failure: an entry refused only because its data does not
  // give its CRC does not end the walk. Its data was read to its end, so the
  // chain after it is as sound as before; only that file is lost.
  bool past_crc_mismatch = false;
  // The longest long_name_length taken as the entry's name.
  std::uint32_t max_long_name_length = chain::kMaxLongNameLength;
  // Upper-cased patterns; a matching entry matches any one of them.
  const char* const* patterns = nullptr;
  std::size_t pattern_count = 0;
  PatternRule rule = PatternRule::Dos;
  unsigned jobs = 0;  // threads in all, the caller's included (0: the default)
  codec::Sink* sink = nullptr;  // Print
  const std::function<bool(const EntryInfo&, int)>* on_entry = nullptr;
  const std::function<void(const char*, std::uint64_t, std::uint64_t)>* on_progress = nullptr;
  const std::function<bool(const char*)>* select = nullptr;  // the caller's further choice, or null
  // Every entry that verifies anywhere in the file instead of the counted
  // chain (ScanArchive, Full).
  bool salvage = false;
  const ScanReport* salvage_report = nullptr;  // the caller's scan, or null: scan
  // The archive comes from this stream instead of a file (never with
  // salvage): it is read once, in order, through the walk's reader, which
  // holds the entry being taken until the walk moves on (stream.h); so
  // every read of an entry is made before the next one is taken.
  codec::Source* source = nullptr;
  ScanReport* source_report = nullptr;  // with source: what the pass saw
};

struct EngineResult {
  // How the walk ended.
  enum class End { Walked, Stopped, NotArchive, Failed } end = End::Failed;
  std::int32_t matched = 0;
  std::int32_t done = 0;
  std::int32_t kept = 0;
  std::int32_t failed = 0;
};

// Counts the bytes going through to report progress.
class ProgressSink : public codec::Sink {
 public:
  ProgressSink(codec::Sink& inner, const EngineSettings& s, const char* name, std::uint64_t total)
      : inner_(inner), settings_(s), name_(name), total_(total) {}
  bool Write(const std::uint8_t* buffer, std::uint32_t n) override {
    if (!inner_.Write(buffer, n)) return false;
    done_ += n;
    if (settings_.on_progress != nullptr && *settings_.on_progress) {
      (*settings_.on_progress)(name_, done_, total_);
    }
    return true;
  }

 private:
  codec::Sink& inner_;
  const EngineSettings& settings_;
  const char* name_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
};

bool Join(char* out, const char* a, const char* b) {
  const std::size_t la = std::strlen(a);
  const std::size_t lb = std::strlen(b);
  if (la + lb + 1 > kPathSize) return false;
  std::memcpy(out, a, la);
  std::memcpy(out + la, b, lb + 1);
  return true;
}

bool Matches(const char* upper_name, const EngineSettings& s) {
  if (s.patterns == nullptr || s.pattern_count == 0) return true;
  for (std::size_t i = 0; i < s.pattern_count; ++i) {
    if (MatchEntryName(s.rule, upper_name, s.patterns[i]) == 1) return true;
  }
  return false;
}

// True when the file at name in d is at least as new as the entry (its local
// DOS time compares the same way the entry's does; a symbolic link's own time
// is its time). Nothing there, a directory, or a time that cannot be read
// counts as older: the rename then decides.
bool ExistingIsNewer(platform::Dir d, const char* name, const EntryHeader& entry, platform::StampZone zone) {
  platform::FileInfo info{};
  if (!platform::GetInfoAt(d, name, &info)) return false;
  if ((info.attributes & platform::ATTR_DIRECTORY) != 0) return false;
  // In UTC the file's time is read in UTC as the entry's is.
  if (zone == platform::StampZone::Utc) platform::DosStampOf(info.mtime, zone, &info.dos_date, &info.dos_time);
  return DosStamp(info.dos_date, info.dos_time) >= DosStamp(entry.dos_date, entry.dos_time);
}

// An entry taken from the chain whose handling may wait for later ones.
struct TakenEntry {
  EntryHeader header{};
  chain::EntryPlace place{};
  NameBuffer name{};
  bool ahead = false;  // its data is in job, expanded (or being expanded) ahead
  std::uint64_t ahead_bytes = 0;  // its share of kAheadBytes while ahead
  AheadJob job;
};

// Where a salvaged entry lies: it ends at `end`, which is its next_offset
// unless that was wrong.
struct Found {
  std::uint32_t start;
  std::uint32_t end;
};

class Engine {
 public:
  Engine(Context& ctx, const char* archive_path, const EngineSettings& s)
      : ctx_(ctx), archive_path_(archive_path), s_(s) {}

  // Runs the walk; afterwards ctx.error holds the first failure of the call.
  EngineResult Run() {
    if (s_.mode == ReadMode::Extract) OpenOutput();
    const EngineResult r = Walk();
    expander_.Stop();
    // One sync makes every rename of the call durable; the files are in
    // place already, so a failure here changes no outcome.
    if (placed_) platform::SyncDir(dir_.get());
    dir_.Close();
    ctx_.error = first_;
    return r;
  }

 private:
  // Handles one matching entry; returns its outcome (kDone, kKept, kFailed).
  // job: the entry's data expanded ahead, or null to expand it as it goes.
  int HandleEntry(const chain::EntryPlace& place, const char* name, AheadJob* job);
  // Whether the entry HandleEntry would write out can be expanded ahead,
  // and if so reads its compressed bytes into t->job, or for a streamed one
  // makes its output (false: it cannot, or a buffer or the output could not
  // be had; the entry is then handled as it comes).
  bool PrepareAhead(TakenEntry* t);
  // Whether an entry is too large to be expanded ahead in memory: it is
  // streamed instead.
  static bool Streams(const TakenEntry& t) {
    return t.header.original_size > kAheadLimit || chain::DataLength(t.place) > kAheadLimit;
  }
  // Judges a streamed entry's expansion as WriteData judges one into its
  // file; false when the entry failed (recorded).
  bool StreamSound(const AheadJob& job, const char* name);
  // Whether the calling thread expands other entries while it waits for
  // job: when testing, where it has nothing else to do, and for a streamed
  // entry, which takes long. Small files written out are the caller's own
  // work, which the walk waits for: it expands none but the one it needs.
  bool CallerHelps(const AheadJob& job) const {
    return s_.mode != ReadMode::Extract || job.kind == JobKind::Stream;
  }
  // Closes the output made ahead for an entry (a streamed one's, or the
  // file a thread wrote out) if the entry has not taken it, and removes it
  // if it has a name.
  void Discard(AheadJob* job);
  // Tells on_progress that a streamed entry's bytes are all through, in one
  // call; false when the call was cancelled meanwhile (recorded), which
  // fails the entry as a cancel while its bytes were written would.
  bool StreamProgress(const char* name) {
    const std::uint32_t size = ctx_.entry.original_size;
    if (s_.on_progress != nullptr && *s_.on_progress) (*s_.on_progress)(name, size, size);
    if (!platform::CancelRequested()) return true;
    Fail(Failure::Cancelled, archive_path_, name);
    return false;
  }
  // ExtractEntry for an entry whose output is written already: a streamed
  // one, or one a thread wrote out of memory.
  int ExtractStreamed(const char* name, const char* path, AheadJob* job);
  // Judges the result of an expansion ahead; false when the entry failed
  // (recorded as if it had been expanded into its file).
  bool AheadSound(const AheadJob& job, const char* name);
  // Handles a taken entry and tells on_entry; false when the walk ends
  // after it (result->end says how).
  bool Finish(TakenEntry* t, EngineResult* result);
  // Writes the entry's bytes into sink; on failure records why.
  // file: the output file's sink when out is one, for the reason of a
  // failed write (a short write leaves no error code of its own).
  bool WriteData(const chain::EntryPlace& place, const char* name, codec::Sink& out,
                 const chain::HandleSink* file);
  // Puts the sink's reason back as the thread's last error, for Fail.
  Failure WriteFailure(const chain::HandleSink* file) const {
    if (file != nullptr && file->error() != platform::Error::None) platform::SetLastReason(file->reason());
    return chain::FailureFromLastError();
  }
  // Records a failure: as the current entry's reason (the first one within
  // the entry), and as the call's first failure, to which a kept file noted
  // before gives way.
  int Fail(Failure f, const char* path, const char* name) {
    chain::SetFirstError(&current_, f, path, name);
    if (first_.failure == Failure::None || first_.failure == Failure::Exists) {
      chain::SetError(&first_, f, path, name);
    }
    return kFailed;
  }
  // A failure whose only cause is the CRC: the entry's data was read whole.
  int FailCrc(const char* name) {
    crc_mismatch_ = true;
    return Fail(Failure::Damaged, archive_path_, name);
  }
  int Keep(const char* path, const char* name) {
    chain::SetFirstError(&current_, Failure::Exists, path, name);
    chain::SetFirstError(&first_, Failure::Exists, path, name);
    return kKept;
  }
  EngineResult Walk();
  // Salvage: scans the archive for every entry that verifies, into found_.
  // false when the walk must end (result says how).
  bool ScanForEntries(EngineResult* result);
  // Salvage: the next entry found, as NextEntry gives one from the chain.
  chain::Step NextFound(EntryHeader* entry, chain::EntryPlace* place);
  // Opens the output directory, once, and works out the room left for a
  // temporary's name. A failure is kept for the matching entries to report.
  void OpenOutput();
  // Writes an entry out to a temporary in the output directory and puts it
  // in place under name; path (prefix + name) only names it in messages.
  int ExtractEntry(const chain::EntryPlace& place, const char* name, const char* path, AheadJob* job);
  // Whether something may be at name in the output directory: when
  // names_there_ is not known, or holds it.
  bool MayBeThere(const char* name) const;
  // Adds a name to names_there_; on a failure to keep it, none is known.
  static void NoteName(void* engine, const char* name);
  // Puts a complete temporary in place under name, as the policy says.
  int PlaceNamed(const char* temp, bool keeps, const char* name, const char* path, const EntryHeader& e);
  // The same for an unnamed file (ok: it is complete), which is closed.
  int PlaceUnnamed(platform::Handle out, bool ok, const char* name, const char* path, const EntryHeader& e);

  Context& ctx_;
  const char* archive_path_;
  const EngineSettings& s_;
  platform::FileHandle archive_file_;  // owns archive_ for the walk
  platform::Handle archive_ = platform::kInvalidHandle;
  // Every read of the archive after its header goes through this read-ahead
  // (set for the walk): headers, names and data of small entries come
  // from one block read in file order.
  chain::ArchiveReader* reader_ = nullptr;
  ErrorInfo first_{};    // the call's first failure
  ErrorInfo current_{};  // the current entry's reason, shown to on_entry
  platform::DirHandle dir_;       // Extract: the output directory, held open
  platform::Reason dir_failure_;  // why it could not be opened
  std::size_t temp_room_ = 0;    // the longest temporary name that fits
  bool placed_ = false;          // a rename in the output directory has happened
  bool crc_mismatch_ = false;    // the current entry failed on its CRC alone
  bool file_reads_ = false;      // the walk reads a file, which threads may read at offsets
  // With a policy that keeps files: the names the output directory held
  // when the call began, and those the call has put there since. A name
  // not among them is taken to be free without a look, which only skips
  // the fast path for a kept file: the placement itself refuses to replace
  // anything, so a file that appeared meanwhile is still kept (Newer judges
  // it by its time). names_known_ is false when the directory could not be
  // read whole or the set not kept; then every name is looked at.
  std::unordered_set<std::string> names_there_;
  bool names_known_ = true;
  std::vector<Found> found_;     // salvage: where the entries that verify lie
  std::size_t next_found_ = 0;
  std::uint64_t found_file_size_ = 0;  // the archive's size when the walk began
  TakenEntry taken_[kAheadWindow];  // entries taken and not finished yet, a ring
  Expander expander_;            // expands entries ahead meanwhile (gone before taken_)
};

void Engine::OpenOutput() {
  dir_ = platform::DirHandle(platform::OpenDir(s_.prefix));
  if (!dir_.valid()) {
    dir_failure_ = platform::LastReason();
    return;
  }
  // What an extraction killed here before left behind goes first. A policy
  // that keeps files learns from the same reading of the directory which
  // names are taken (see names_there_).
  if (s_.overwrite == Overwrite::Always) {
    platform::RemoveStaleTemporaries(dir_.get());
  } else {
    names_known_ = platform::RemoveStaleTemporaries(dir_.get(), &Engine::NoteName, this) >= 0 && names_known_;
  }
  // A temporary's path, as messages and (on Windows) the directory's own
  // joins give it, stays within kPathSize - 1 characters like the outputs'
  // paths (TemporaryName keeps the name itself within a directory entry).
  std::size_t prefix_length = std::strlen(s_.prefix);
  const std::size_t held_length = std::strlen(platform::DirPrefix(dir_.get()));
  if (held_length > prefix_length) prefix_length = held_length;
  temp_room_ = prefix_length < kPathSize - 1 ? kPathSize - 1 - prefix_length : 0;
}

bool Engine::WriteData(const chain::EntryPlace& place, const char* name, codec::Sink& out,
                       const chain::HandleSink* file) {
  const EntryHeader& e = ctx_.entry;
  ProgressSink sink(out, s_, name, e.original_size);
  if (e.method == METHOD_STORED) {
    std::uint16_t crc = 0;
    switch (chain::CopyBytes(*reader_, place.data_start, e.original_size, sink, ctx_.scratch, &crc)) {
      case chain::CopyResult::Ok:
        break;
      case chain::CopyResult::ReadFailed:
        Fail(chain::FailureFromLastError(), archive_path_, name);
        return false;
      case chain::CopyResult::Truncated:
        Fail(Failure::Damaged, archive_path_, name);
        return false;
      case chain::CopyResult::WriteFailed:
        Fail(WriteFailure(file), nullptr, name);
        return false;
    }
    if (kCheckCrc && crc != e.crc) {
      FailCrc(name);
      return false;
    }
    return true;
  }
  // Compressed: the stream may only use the entry's own bytes.
  const std::uint32_t limit = chain::DataLength(place);
  chain::ReaderSource source(*reader_, place.data_start, limit);
  std::uint32_t remaining = e.original_size;
  std::uint16_t crc = e.crc;
  const int r = codec::ExpandEntry(ctx_.codec, source, sink, remaining, crc, limit);
  // An empty entry expands to nothing without looking at its CRC; like a
  // stored one, it is only sound with the CRC of nothing, 0.
  if (r == 0 && (e.original_size != 0 || e.crc == 0 || !kCheckCrc)) return true;
  if (r == codec::kExpandCrcMismatch && !kCheckCrc) return true;
  if (r == -1 && source.failed()) {
    Fail(chain::FailureFromLastError(), archive_path_, name);
  } else if (r == -1) {
    Fail(WriteFailure(file), nullptr, name);
  } else if (r == codec::kExpandCrcMismatch || r == 0) {  // r == 0: an empty entry with a CRC
    FailCrc(name);
  } else {  // a stream that ran out of its entry's bytes
    Fail(Failure::Damaged, archive_path_, name);
  }
  return false;
}

int Engine::HandleEntry(const chain::EntryPlace& place, const char* name, AheadJob* job) {
  const EntryHeader& e = ctx_.entry;
  if (s_.mode == ReadMode::Extract && !platform::IsSafeFileName(name)) {
    return Fail(Failure::UnsafeName, archive_path_, name);
  }
  if (e.method != METHOD_STORED && e.method != METHOD_COMPRESSED) {
    return Fail(Failure::Damaged, archive_path_, name);
  }
  if (e.method == METHOD_STORED && !chain::StoredDataInside(e, place)) {
    return Fail(Failure::Damaged, archive_path_, name);
  }

  if (s_.mode == ReadMode::Test) {
    chain::NullSink null_sink;
    if (job != nullptr && job->kind == JobKind::Stream) {
      if (!StreamSound(*job, name)) return kFailed;
      return StreamProgress(name) ? kDone : kFailed;
    }
    if (job != nullptr) {
      if (!AheadSound(*job, name)) return kFailed;
      ProgressSink progress(null_sink, s_, name, e.original_size);
      progress.Write(job->plain.data(), job->original_size);
      return kDone;
    }
    return WriteData(place, name, null_sink, nullptr) ? kDone : kFailed;
  }
  if (s_.mode == ReadMode::Print) {
    if (s_.sink == nullptr) return Fail(Failure::BadArgument, nullptr, name);
    return WriteData(place, name, *s_.sink, nullptr) ? kDone : kFailed;
  }

  char path[kPathSize];
  if (!Join(path, s_.prefix, name)) return Fail(Failure::BadArgument, nullptr, name);
  if (!dir_.valid()) {
    platform::SetLastReason(dir_failure_);
    return Fail(chain::FailureFromLastError(), s_.prefix, name);
  }
  const int outcome = ExtractEntry(place, name, path, job);
  // A placed or kept file stands at its name now.
  if (outcome != kFailed && names_known_ && s_.overwrite != Overwrite::Always) NoteName(this, name);
  return outcome;
}

bool Engine::MayBeThere(const char* name) const {
  if (!names_known_ || s_.overwrite == Overwrite::Always) return true;
  try {
    return names_there_.count(name) != 0;
  } catch (const std::bad_alloc&) {
    return true;
  }
}

void Engine::NoteName(void* engine, const char* name) {
  Engine& e = *static_cast<Engine*>(engine);
  if (!e.names_known_) return;
  // A directory of very many names is looked at name by name instead.
  constexpr std::size_t kMostNames = 1u << 18;
  try {
    if (e.names_there_.size() < kMostNames) {
      e.names_there_.insert(name);
      return;
    }
  } catch (const std::bad_alloc&) {
  }
  e.names_known_ = false;
  std::unordered_set<std::string>().swap(e.names_there_);
}

bool Engine::PrepareAhead(TakenEntry* t) {
  const EntryHeader& e = t->header;
  // Only an entry that HandleEntry tests, or takes all the way to its file.
  if ((s_.mode != ReadMode::Extract && s_.mode != ReadMode::Test) || e.method != METHOD_COMPRESSED ||
      e.original_size == 0) {
    return false;
  }
  if (s_.mode == ReadMode::Extract &&
      (!dir_.valid() || std::strlen(s_.prefix) + std::strlen(t->name) + 1 > kPathSize ||
       !platform::IsSafeFileName(t->name))) {
    return false;
  }
  AheadJob& job = t->job;
  job.limit = chain::DataLength(t->place);
  job.original_size = e.original_size;
  job.stored_crc = e.crc;
  job.result = 0;
  job.packed_got = 0;
  job.read_failed = false;
  job.read_error = platform::Reason{};
  if (Streams(*t)) {
    job.kind = JobKind::Stream;
    // Only a file can be read at offsets. A name the policy may keep is
    // written as it comes, if at all.
    if (!file_reads_ || (s_.mode == ReadMode::Extract && s_.overwrite != Overwrite::Always && MayBeThere(t->name))) {
      return false;
    }
    if (!expander_.Ready(s_.jobs) || !job.packed.Reserve(kStreamBlock)) return false;
    job.archive = archive_;
    job.data_start = t->place.data_start;
    job.out = platform::kInvalidHandle;
    job.unnamed = false;
    job.temp[0] = '\0';
    job.sink_failed = false;
    job.sink_error = platform::Reason{};
    if (s_.mode == ReadMode::Extract) {
      if (!job.plain.Reserve(kStreamBlock)) return false;
      // Unnamed where the system allows it, so that not even a crash leaves
      // a part of it; ExtractStreamed names it as the policy says.
      job.out = platform::CreateUnnamedAt(dir_.get(), platform::NewFileAccess::Default);
      job.unnamed = job.out != platform::kInvalidHandle;
      if (!job.unnamed) {
        job.out = platform::CreateTemporaryAt(dir_.get(), temp_room_, t->name, platform::NewFileAccess::Default,
                                              job.temp);
      }
      // What made that fail is met again, in its turn, as the entry comes.
      if (job.out == platform::kInvalidHandle) return false;
    }
    return true;
  }
  job.kind = JobKind::Memory;
  if (!expander_.Ready(s_.jobs) || !job.packed.Reserve(job.limit) || !job.plain.Reserve(e.original_size)) return false;
  // A thread makes the file and writes it out too, as ExtractEntry would
  // make it: unnamed under a policy that keeps files, where nothing is known
  // to be at its name, and under a temporary name when it replaces whatever
  // is there; the calling thread only places it. A name the policy may keep
  // is written by the caller, if at all.
  job.out = platform::kInvalidHandle;
  job.unnamed = false;
  job.sink_failed = false;
  job.sink_error = platform::Reason{};
  job.create_failed = false;
  job.create_error = platform::Reason{};
  job.named = s_.overwrite == Overwrite::Always;
  job.temp_room = temp_room_;
  job.name = t->name;
  job.temp[0] = '\0';
  const bool writes = job.named || !MayBeThere(t->name);
  job.dir = s_.mode == ReadMode::Extract && writes ? dir_.get() : nullptr;
  job.dos_date = e.dos_date;
  job.dos_time = e.dos_time;
  job.attributes = e.attributes;
  job.zone = PlatformZone(ctx_);
  if (!reader_->ReadAt(t->place.data_start, job.packed.data(), job.limit, &job.packed_got)) {
    job.read_failed = true;
    job.read_error = platform::LastReason();
  }
  return true;
}

bool Engine::StreamSound(const AheadJob& job, const char* name) {
  const int r = job.result;
  if (r == 0 && (job.original_size != 0 || job.stored_crc == 0 || !kCheckCrc)) return true;
  if (r == codec::kExpandCrcMismatch && !kCheckCrc) return true;
  if (r == -1 && job.read_failed) {
    platform::SetLastReason(job.read_error);
    Fail(chain::FailureFromLastError(), archive_path_, name);
  } else if (r == -1) {
    if (job.sink_failed) platform::SetLastReason(job.sink_error);
    Fail(chain::FailureFromLastError(), nullptr, name);
  } else if (r == codec::kExpandCrcMismatch || r == 0) {
    FailCrc(name);
  } else {  // a stream that ran out of its entry's bytes
    Fail(Failure::Damaged, archive_path_, name);
  }
  return false;
}

void Engine::Discard(AheadJob* job) {
  if (job->out == platform::kInvalidHandle) return;
  platform::Close(job->out);  // and with it an unnamed file
  job->out = platform::kInvalidHandle;
  if (!job->unnamed) platform::RemoveTemporaryAt(dir_.get(), job->temp);
}

int Engine::ExtractStreamed(const char* name, const char* path, AheadJob* job) {
  const EntryHeader& e = ctx_.entry;
  // The same steps as ExtractEntry's, in the same order, on the output the
  // entry was streamed into.
  const bool existed = MayBeThere(name) && platform::ExistsAt(dir_.get(), name);
  const bool kept = existed && (s_.overwrite == Overwrite::Never ||
                                (s_.overwrite == Overwrite::Newer &&
                                 ExistingIsNewer(dir_.get(), name, e, PlatformZone(ctx_))));
  if (kept || !StreamSound(*job, name)) {
    Discard(job);
    return kept ? Keep(path, name) : kFailed;
  }
  const bool keeps = s_.overwrite == Overwrite::Never || (s_.overwrite == Overwrite::Newer && !existed);
  if (!StreamProgress(name)) {
    Discard(job);
    return kFailed;
  }
  const platform::Handle out = job->out;
  job->out = platform::kInvalidHandle;
  // (A thread that wrote a file out of memory stamped it.)
  if (job->kind == JobKind::Stream) platform::SetLastWriteDos(out, e.dos_date, e.dos_time, PlatformZone(ctx_));
  bool ok = true;
  if (existed && !platform::Flush(out)) {
    Fail(chain::FailureFromLastError(), path, name);
    ok = false;
  }
  // (And set its attributes: flushing writes nothing more.)
  if (ok && job->kind == JobKind::Stream) platform::SetAttributesOpen(out, e.attributes);
  if (job->unnamed && keeps) return PlaceUnnamed(out, ok, name, path, e);
  if (job->unnamed) {
    // It replaces what is there: it takes a temporary name to be renamed
    // over it.
    if (!ok) {
      platform::Close(out);
      return kFailed;
    }
    const bool linked = platform::LinkUnnamedAsTemporaryAt(dir_.get(), out, temp_room_, job->temp);
    const bool closed = platform::Close(out);
    if (!linked || !closed) {
      Fail(chain::FailureFromLastError(), path, name);
      if (linked) platform::RemoveTemporaryAt(dir_.get(), job->temp);
      return kFailed;
    }
  } else if (!platform::Close(out) && ok) {
    Fail(chain::FailureFromLastError(), path, name);
    ok = false;
  }
  if (!ok) {
    platform::RemoveTemporaryAt(dir_.get(), job->temp);
    return kFailed;
  }
  return PlaceNamed(job->temp, keeps, name, path, e);
}

bool Engine::AheadSound(const AheadJob& job, const char* name) {
  if (job.read_failed) {
    platform::SetLastReason(job.read_error);
    Fail(chain::FailureFromLastError(), archive_path_, name);
    return false;
  }
  if (job.result == 0 || (job.result == codec::kExpandCrcMismatch && !kCheckCrc)) return true;
  if (job.result == codec::kExpandCrcMismatch) {
    FailCrc(name);
    return false;
  }
  // A stream that ran out of its entry's bytes, or one that would make more
  // than the entry's size.
  Fail(Failure::Damaged, archive_path_, name);
  return false;
}

int Engine::ExtractEntry(const chain::EntryPlace& place, const char* name, const char* path,
                         AheadJob* job) {
  // A streamed entry, or one a thread wrote out already.
  if (job != nullptr && (job->kind == JobKind::Stream || job->out != platform::kInvalidHandle)) {
    return ExtractStreamed(name, path, job);
  }
  const EntryHeader& e = ctx_.entry;
  // A fast path for the files the policy keeps: nothing is written for them
  // (nor decompressed, unless that happened ahead). The rename below still
  // refuses whatever appears meanwhile.
  const bool existed = MayBeThere(name) && platform::ExistsAt(dir_.get(), name);
  if (existed && s_.overwrite == Overwrite::Never) return Keep(path, name);
  if (existed && s_.overwrite == Overwrite::Newer && ExistingIsNewer(dir_.get(), name, e, PlatformZone(ctx_))) {
    return Keep(path, name);
  }
  // Data expanded ahead is judged before anything is made for it.
  if (job != nullptr && !AheadSound(*job, name)) return kFailed;
  // The temporary a thread could not make fails the entry as it would have.
  if (job != nullptr && job->create_failed) {
    platform::SetLastReason(job->create_error);
    return Fail(temp_room_ == 0 ? Failure::BadArgument : chain::FailureFromLastError(), path, name);
  }

  // A policy that keeps files takes the name only when nothing is there;
  // Overwrite::Newer replaces what it found older, and judges anything that
  // appeared meanwhile by its time.
  const bool keeps = s_.overwrite == Overwrite::Never || (s_.overwrite == Overwrite::Newer && !existed);
  // A file for a free name is written unnamed where the system allows it and
  // linked in under its name only when complete, so that not even a crash
  // leaves a part of it; one that replaces a file is renamed over it, which
  // needs a name to rename from.
  char temp[kPathSize] = "";
  platform::Handle out =
      keeps ? platform::CreateUnnamedAt(dir_.get(), platform::NewFileAccess::Default) : platform::kInvalidHandle;
  const bool unnamed = out != platform::kInvalidHandle;
  if (!unnamed) {
    out = platform::CreateTemporaryAt(dir_.get(), temp_room_, name, platform::NewFileAccess::Default, temp);
    if (out == platform::kInvalidHandle) {
      return Fail(temp_room_ == 0 ? Failure::BadArgument : chain::FailureFromLastError(), path, name);
    }
  }
  chain::HandleSink sink(out);
  bool ok;
  if (job != nullptr) {
    ProgressSink progress(sink, s_, name, e.original_size);
    ok = progress.Write(job->plain.data(), job->original_size);
    if (!ok) Fail(WriteFailure(&sink), nullptr, name);
  } else {
    ok = WriteData(place, name, sink, &sink);
  }
  if (ok) {
    platform::SetLastWriteDos(out, e.dos_date, e.dos_time, PlatformZone(ctx_));
    // Only an old file is at stake: make the new content durable before it
    // takes the old one's place.
    if (existed && !platform::Flush(out)) {
      Fail(chain::FailureFromLastError(), path, name);
      ok = false;
    }
  }
  // The attributes last, once nothing more is written: a read-only entry's
  // file is read-only from before it bears its name.
  if (ok) platform::SetAttributesOpen(out, e.attributes);
  if (unnamed) return PlaceUnnamed(out, ok, name, path, e);
  if (!platform::Close(out) && ok) {
    Fail(chain::FailureFromLastError(), path, name);
    ok = false;
  }
  if (!ok) {
    platform::RemoveTemporaryAt(dir_.get(), temp);
    return kFailed;
  }
  return PlaceNamed(temp, keeps, name, path, e);
}

int Engine::PlaceNamed(const char* temp, bool keeps, const char* name, const char* path, const EntryHeader& e) {
  const platform::Placement placement = keeps ? platform::Placement::NoReplace : platform::Placement::Replace;
  placed_ = true;
  if (platform::RenameAt(dir_.get(), temp, name, placement, platform::Durability::Deferred)) return kDone;
  if (keeps && platform::LastError() == platform::Error::AlreadyExists) {
    if (s_.overwrite == Overwrite::Never || ExistingIsNewer(dir_.get(), name, e, PlatformZone(ctx_))) {
      platform::RemoveTemporaryAt(dir_.get(), temp);
      return Keep(path, name);
    }
    if (platform::RenameAt(dir_.get(), temp, name, platform::Placement::Replace, platform::Durability::Deferred)) {
      return kDone;
    }
  }
  Fail(chain::FailureFromLastError(), path, name);
  platform::RemoveTemporaryAt(dir_.get(), temp);
  return kFailed;
}

int Engine::PlaceUnnamed(platform::Handle out, bool ok, const char* name, const char* path,
                         const EntryHeader& e) {
  if (!ok) {
    platform::Close(out);  // and with it the file, which has no name
    return kFailed;
  }
  placed_ = true;
  if (platform::LinkUnnamedAt(dir_.get(), out, name)) {
    if (platform::Close(out)) return kDone;
    // The data may not all have reached the disk: the file is not kept.
    Fail(chain::FailureFromLastError(), path, name);
    platform::RemoveTemporaryAt(dir_.get(), name);
    return kFailed;
  }
  if (platform::LastError() == platform::Error::AlreadyExists) {
    if (s_.overwrite == Overwrite::Never || ExistingIsNewer(dir_.get(), name, e, PlatformZone(ctx_))) {
      platform::Close(out);
      return Keep(path, name);
    }
    // Newer, over an older file that appeared meanwhile: the complete file
    // is given a temporary name and renamed over the older one.
    char temp[kPathSize];
    const bool linked = platform::LinkUnnamedAsTemporaryAt(dir_.get(), out, temp_room_, temp);
    const bool closed = platform::Close(out);
    if (linked && closed &&
        platform::RenameAt(dir_.get(), temp, name, platform::Placement::Replace, platform::Durability::Deferred)) {
      return kDone;
    }
    Fail(chain::FailureFromLastError(), path, name);
    if (linked) platform::RemoveTemporaryAt(dir_.get(), temp);
    return kFailed;
  }
  Fail(chain::FailureFromLastError(), path, name);
  platform::Close(out);
  return kFailed;
}

bool Engine::Finish(TakenEntry* t, EngineResult* result) {
  ctx_.entry = t->header;
  ++result->matched;
  current_ = ErrorInfo{};
  crc_mismatch_ = false;
  const int outcome = HandleEntry(t->place, t->name, t->ahead ? &t->job : nullptr);
  if (outcome == kDone) ++result->done;
  if (outcome == kKept) ++result->kept;
  if (outcome == kFailed) ++result->failed;

  bool go_on = true;
  if (s_.on_entry != nullptr && *s_.on_entry) {
    EntryInfo info{};
    info.header = t->header;
    std::memcpy(info.name, t->name, sizeof info.name);
    info.offset = t->place.start;
    info.packed_size = chain::DataLength(t->place);
    // During the call ctx.error says why this entry failed or was kept;
    // the call's first failure is put back when the walk is over.
    ctx_.error = current_;
    go_on = (*s_.on_entry)(info, outcome);
  }
  if (outcome == kFailed && s_.stop_on_failure && !(crc_mismatch_ && s_.past_crc_mismatch)) {
    result->end = EngineResult::End::Failed;
    return false;
  }
  // A cancelled call goes no further, whether or not this entry saw it.
  if (platform::CancelRequested()) {
    Fail(Failure::Cancelled, archive_path_, nullptr);
    result->end = EngineResult::End::Failed;
    return false;
  }
  if (!go_on) {
    result->end = EngineResult::End::Stopped;
    return false;
  }
  return true;
}

EngineResult Engine::Walk() {
  EngineResult result;
  std::optional<stream::Spool> spool;
  if (s_.source != nullptr) {
    spool.emplace(*s_.source);
  } else {
    archive_file_ = platform::FileHandle(platform::OpenFile(archive_path_, platform::OpenMode::Read));
    archive_ = archive_file_.get();
    if (!archive_file_.valid()) {
      Fail(chain::FailureFromLastError(), archive_path_, nullptr);
      return result;
    }
  }
  std::optional<chain::ArchiveReader> reader_record;
  if (spool) {
    reader_record.emplace(&*spool);
  } else {
    reader_record.emplace(archive_);
  }
  chain::ArchiveReader& reader = *reader_record;
  reader_ = &reader;
  // Large entries are streamed by reading the file at their offsets; a
  // stream cannot be read so.
  file_reads_ = !spool && archive_ != platform::kInvalidHandle;
  chain::Walk walk;
  walk.reader = &reader;
  if (s_.salvage) {
    if (!ScanForEntries(&result)) return result;
  } else {
    const chain::HeaderResult header =
        spool ? chain::ReadHeaderPrefix(reader, kHeaderPrefixSize, false, &ctx_.header, nullptr)
              : chain::ReadHeaderPrefix(archive_, kHeaderPrefixSize, false, &ctx_.header, nullptr);
    switch (header) {
      case chain::HeaderResult::Ok:
        break;
      case chain::HeaderResult::ReadFailed:
        Fail(chain::FailureFromLastError(), archive_path_, nullptr);
        return result;
      case chain::HeaderResult::Short:  // too short to say what it is: a plain failure
        Fail(Failure::NotArchive, archive_path_, nullptr);
        return result;
      case chain::HeaderResult::NotArchive:
        Fail(Failure::NotArchive, archive_path_, nullptr);
        result.end = EngineResult::End::NotArchive;
        return result;
    }
    const std::int16_t count = HeaderEntryCount(ctx_.header);
    if (spool) {
      const Failure f = stream::StartWalk(&walk, &reader, ctx_.header, s_.source_report);
      if (f != Failure::None) {
        Fail(f, archive_path_, nullptr);
        if (f == Failure::NotArchive) result.end = EngineResult::End::NotArchive;
        return result;
      }
    } else if (count < 0 || !chain::StartWalk(&walk, archive_, HeaderDataOffset(ctx_.header), count)) {
      Fail(count < 0 ? Failure::Damaged : chain::FailureFromLastError(), archive_path_, nullptr);
      return result;
    }
  }

  result.end = EngineResult::End::Walked;
  // Entries expanded ahead wait in a ring of taken_ slots, [first, first +
  // pending), while later ones are taken from the chain and handed to the
  // threads. They are finished oldest first: when the ring is full, before
  // an entry that is not expanded ahead, and at the end. So the entries are
  // handled, and on_entry told, in the archive's order.
  std::size_t first = 0;
  std::size_t pending = 0;
  std::uint64_t ahead_bytes = 0;  // of the pending entries
  std::size_t streams = 0;        // pending entries that stream
  // Finishes the oldest waiting entry, once its expansion is over; false
  // when the walk ends after it.
  auto finish_oldest = [&]() {
    TakenEntry& h = taken_[first];
    first = (first + 1) % kAheadWindow;
    --pending;
    expander_.Wait(h.job, ctx_.codec, CallerHelps(h.job));
    ahead_bytes -= h.ahead_bytes;
    if (h.job.kind == JobKind::Stream) --streams;
    const bool more = Finish(&h, &result);
    Discard(&h.job);
    h.job.packed.Trim(kKeptBlock);
    h.job.plain.Trim(kKeptBlock);
    return more;
  };
  auto finish_all = [&]() {
    while (pending > 0) {
      if (!finish_oldest()) return false;
    }
    return true;
  };
  bool go_on = true;
  while (go_on) {
    TakenEntry& t = taken_[(first + pending) % kAheadWindow];
    t.ahead = false;
    const chain::Step step = s_.salvage ? NextFound(&t.header, &t.place)
                                        : chain::NextEntry(&walk, &t.header, &t.place);
    if (step == chain::Step::End) break;
    if (step != chain::Step::Entry) {
      const platform::Reason why = platform::LastReason();
      go_on = false;
      if (!finish_all()) break;
      platform::SetLastReason(why);
      Fail(step == chain::Step::ReadFailed ? chain::FailureFromLastError() : Failure::Damaged,
           archive_path_, nullptr);
      ++result.failed;
      result.end = EngineResult::End::Failed;
      break;
    }
    if (!chain::TakeName(reader, t.header, t.place, s_.max_long_name_length, t.name, nullptr)) {
      const platform::Reason why = platform::LastReason();
      go_on = finish_all();
      if (!go_on) break;
      platform::SetLastReason(why);
      Fail(chain::FailureFromLastError(), archive_path_, nullptr);
      ++result.failed;
      if (s_.stop_on_failure) {
        result.end = EngineResult::End::Failed;
        go_on = false;
      }
      continue;
    }
    NameBuffer upper;
    std::memcpy(upper, t.name, sizeof upper);
    platform::StrUpr(upper);
    if (!Matches(upper, s_)) continue;
    if (s_.select != nullptr && *s_.select && !(*s_.select)(t.name)) continue;

    // Room for it among the entries ahead (finishing the oldest makes it;
    // the slot t stays the one after them).
    const bool streams_it = Streams(t);
    t.ahead_bytes = streams_it ? 0 : std::uint64_t{t.header.original_size} + chain::DataLength(t.place);
    while (go_on && pending > 0 &&
           (streams_it ? streams >= kStreamsAhead : ahead_bytes + t.ahead_bytes > kAheadBytes)) {
      go_on = finish_oldest();
    }
    if (!go_on) break;
    t.ahead = PrepareAhead(&t);
    if (t.ahead) {
      expander_.Submit(&t.job);
      ++pending;
      ahead_bytes += t.ahead_bytes;
      if (streams_it) ++streams;
      if (pending == kAheadWindow) go_on = finish_oldest();
      continue;
    }
    go_on = finish_all() && Finish(&t, &result);
  }
  if (go_on) finish_all();
  // Entries abandoned when the walk ended early: nothing may still be
  // writing into their buffers.
  while (pending > 0) {
    expander_.Wait(taken_[first].job, ctx_.codec, CallerHelps(taken_[first].job));
    Discard(&taken_[first].job);
    first = (first + 1) % kAheadWindow;
    --pending;
  }
  // A stream is read to its end, unless the walk was stopped.
  if (spool && result.end != EngineResult::End::Stopped && !platform::CancelRequested() &&
      !stream::FinishWalk(*spool, walk, s_.source_report)) {
    Fail(chain::FailureFromLastError(), archive_path_, nullptr);
    result.end = EngineResult::End::Failed;
  }
  reader_ = nullptr;
  archive_file_.Close();
  return result;
}

bool Engine::ScanForEntries(EngineResult* result) {
  if (!platform::GetFileSize(archive_, &found_file_size_)) {
    Fail(chain::FailureFromLastError(), archive_path_, nullptr);
    return false;
  }
  ScanReport scanned;
  const ScanReport* report = s_.salvage_report;
  if (report == nullptr) {
    const std::int32_t r = salvage::ScanOpen(ctx_, archive_, ScanDepth::Full, &scanned);
    if (r < 0) {
      Fail(chain::FailureFromLastError(), archive_path_, nullptr);
      return false;
    }
    if (r == 1) {
      Fail(Failure::NotArchive, archive_path_, nullptr);
      result->end = EngineResult::End::NotArchive;
      return false;
    }
    report = &scanned;
  }
  try {
    found_.reserve(report->entries.size());
    for (const ScannedEntry& e : report->entries) found_.push_back(Found{e.info.offset, e.end});
  } catch (const std::bad_alloc&) {
    Fail(Failure::NoMemory, archive_path_, nullptr);
    return false;
  }
  return true;
}

chain::Step Engine::NextFound(EntryHeader* entry, chain::EntryPlace* place) {
  if (next_found_ >= found_.size()) return chain::Step::End;
  const Found f = found_[next_found_++];
  // A caller's scan may be of the file as it was: its places are judged as
  // the walk judges a next_offset.
  if (static_cast<std::uint64_t>(f.start) + kEntryHeaderSize > f.end || f.end > found_file_size_) {
    return chain::Step::BadOffset;
  }
  std::uint8_t bytes[kEntryHeaderSize];
  std::uint32_t got = 0;
  if (!reader_->ReadAt(f.start, bytes, kEntryHeaderSize, &got)) return chain::Step::ReadFailed;
  if (got < kEntryHeaderSize) return chain::Step::Truncated;
  DecodeEntryHeader(bytes, entry);
  // A repaired entry ends where the scan found its end.
  entry->next_offset = f.end;
  chain::PlaceEntry(*entry, f.start, f.end, place);
  return chain::Step::Entry;
}

// Copies a pattern upper-cased into out (kPatternSize bytes); false when too long.
bool UpperPattern(const char* pattern, char* out) {
  const std::size_t n = std::strlen(pattern);
  if (n + 1 > kPatternSize) return false;
  std::memcpy(out, pattern, n + 1);
  platform::StrUpr(out);
  return true;
}

}  // namespace

std::int32_t Desarchive(Context& ctx, const char* archive_path, const char* target) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  ctx.error = ErrorInfo{};
  if (archive_path == nullptr || target == nullptr) {
    chain::SetError(&ctx.error, Failure::BadArgument, nullptr, nullptr);
    return -1;
  }
  // The directory part ends at the last separator: a backslash or a colon on
  // Windows (a forward slash is not one there), a slash on POSIX.
  const std::size_t length = std::strlen(target);
  std::size_t split = 0;
  for (std::size_t i = length; i > 0; --i) {
    const char c = target[i - 1];
    const bool separator = platform::kWindowsPaths ? (c == '\\' || c == ':') : (c == '/');
    if (separator) {
      split = i;
      break;
    }
  }
  if (split + 1 > kPathSize || length - split + 1 > chain::kNameBufferSize) {
    chain::SetError(&ctx.error, Failure::BadArgument, target, nullptr);
    return -1;
  }
  char prefix[kPathSize];
  std::memcpy(prefix, target, split);
  prefix[split] = '\0';
  char pattern[chain::kNameBufferSize];
  std::memcpy(pattern, target + split, length - split + 1);
  if (pattern[0] == '\0') std::strcpy(pattern, "*.*");
  platform::StrUpr(pattern);
  const char* patterns[] = {pattern};

  EngineSettings s;
  s.mode = ReadMode::Extract;
  s.prefix = prefix;
  s.overwrite = Overwrite::Always;
  s.stop_on_failure = true;
  // A file whose data does not give its CRC is refused, never kept; the
  // walk goes on to the entries after it, and the call still fails.
  s.past_crc_mismatch = true;
  // The long name is used while the directory and long_name_length stay
  // below kPathSize together; otherwise the entry goes out under its 8.3
  // name. That rule is the DLL's, whose ANSI calls take the whole path and
  // refuse one of 260 characters or more. Natively the limit is PATH_MAX, so
  // only a directory of over 3,800 characters ever meets it; and the tool's
  // extraction (ReadEntries) never falls back at all: every output is made
  // relative to the output directory's handle, so only the name itself has
  // to fit a directory entry (NAME_MAX, 255, which every entry name does).
  s.max_long_name_length = split < kPathSize - 1 ? static_cast<std::uint32_t>(kPathSize - 1 - split) : 0;
  s.patterns = patterns;
  s.pattern_count = 1;

  Engine engine(ctx, archive_path, s);
  const EngineResult r = engine.Run();
  if (r.end == EngineResult::End::NotArchive) return 1;
  if (r.end != EngineResult::End::Walked || r.failed > 0) return -1;
  if (r.done == 0) {
    if (r.matched == 0) chain::SetFirstError(&ctx.error, Failure::NothingMatched, archive_path, nullptr);
    return -1;
  }
  return 0;
}

std::int32_t ReadEntries(Context& ctx, const char* archive_path, const ReadOptions& options) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  ctx.error = ErrorInfo{};
  if (archive_path == nullptr || (options.mode == ReadMode::Print && options.sink == nullptr) ||
      (options.source != nullptr && options.salvage)) {
    chain::SetError(&ctx.error, Failure::BadArgument, nullptr, nullptr);
    return -1;
  }
  if (options.source == nullptr) chain::RemoveStaleBeside(archive_path);
  if (options.source_report != nullptr) *options.source_report = ScanReport();
  // The output directory as a prefix that ends in a separator.
  char prefix[kPathSize] = "";
  if (options.mode == ReadMode::Extract && options.out_dir != nullptr && options.out_dir[0] != '\0') {
    const std::size_t n = std::strlen(options.out_dir);
    if (n + 2 > kPathSize) {
      chain::SetError(&ctx.error, Failure::BadArgument, options.out_dir, nullptr);
      return -1;
    }
    std::memcpy(prefix, options.out_dir, n + 1);
    const char last = prefix[n - 1];
    const bool ends = platform::IsSeparator(last) || (platform::kWindowsPaths && last == ':');
    if (!ends) {
      prefix[n] = platform::kWindowsPaths ? '\\' : '/';
      prefix[n + 1] = '\0';
    }
  }

  // Upper-cased copies of the patterns, made once: a small fixed set on the
  // stack, a block for more.
  constexpr std::size_t kInline = 8;
  char inline_patterns[kInline][kPatternSize];
  const char* inline_list[kInline];
  char* block = nullptr;
  const char** list = inline_list;
  const std::size_t count = options.patterns != nullptr ? options.pattern_count : 0;
  if (count > kInline) {
    block = static_cast<char*>(platform::Allocate(count * (kPatternSize + sizeof(char*))));
    if (block == nullptr) {
      chain::SetError(&ctx.error, Failure::NoMemory, nullptr, nullptr);
      return -1;
    }
    list = reinterpret_cast<const char**>(block);
  }
  for (std::size_t i = 0; i < count; ++i) {
    char* slot = count > kInline ? block + count * sizeof(char*) + i * kPatternSize : inline_patterns[i];
    const char* every = options.rule == PatternRule::Glob ? "*" : "*.*";
    const char* p = options.patterns[i] != nullptr ? options.patterns[i] : every;
    if (!UpperPattern(p, slot)) {
      chain::SetError(&ctx.error, Failure::BadArgument, nullptr, p);
      if (block != nullptr) platform::Free(block);
      return -1;
    }
    list[i] = slot;
  }

  EngineSettings s;
  s.mode = options.mode;
  s.prefix = prefix;
  s.overwrite = options.overwrite;
  s.stop_on_failure = false;
  s.max_long_name_length = chain::kMaxLongNameLength;
  s.patterns = list;
  s.pattern_count = count;
  s.rule = options.rule;
  s.sink = options.sink;
  s.on_entry = &options.on_entry;
  s.on_progress = &options.on_progress;
  s.select = &options.select;
  s.jobs = options.jobs;
  s.salvage = options.salvage;
  s.salvage_report = options.salvage_report;
  s.source = options.source;
  s.source_report = options.source_report;

  Engine engine(ctx, archive_path, s);
  const EngineResult r = engine.Run();
  if (block != nullptr) platform::Free(block);
  if (r.end == EngineResult::End::NotArchive) return -1;
  if (r.end == EngineResult::End::Failed || r.failed > 0) return -1;
  if (r.matched == 0) {
    chain::SetFirstError(&ctx.error, Failure::NothingMatched, archive_path, nullptr);
    return 1;
  }
  if (r.kept > 0) return 1;
  return 0;
}

}  // namespace kestrun
