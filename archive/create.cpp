// Creating and appending archives: Archive, ArchiveNC, Ajoute, AjouteNC, and
// AddFiles, the form the command-line tool uses (paths instead of a list file,
// progress callbacks, and compression on worker threads).
//
// Every one of them adds files with AddEntry at the end of the chain and
// counts each entry in the ArchiveHeader only once it is complete, so that an
// archive left by a failure is read with exactly the entries it counts; the
// file is then cut at the end of the last complete entry, so that nothing of
// a failed entry stays behind the chain.
//
// An archive written in place (an append, and the list-file Archive) also
// counts its entries while the call runs, in steps (archive/commit_steps.h):
// so a run that is killed, or a machine that loses its power, leaves an
// archive that counts every entry up to the last step. The file ends the same
// either way: the counts written on the way are overwritten by the last.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/chain.h"
#include "archive/commit_steps.h"
#include "archive/parallel_adder.h"
#include "archive/salvage.h"
#include "archive/writer_internal.h"

namespace kestrun {

namespace {

using platform::Handle;
using platform::kInvalidHandle;

using chain::Fail;
using chain::FailFromPlatform;

// Where the paths to add come from: a list file of 300-byte records, or the
// caller's array.
class PathFeed {
 public:
  virtual ~PathFeed() = default;
  // Opens the source of paths. false (ctx.error set) when it cannot be read.
  virtual bool Open(Context& ctx) = 0;
  // The next path, or null at the end. A feed that fails sets *failed.
  virtual const char* Next(Context& ctx, bool* failed) = 0;
  virtual void Close() {}
  // All paths at once, when the feed has them (for the workers); else null.
  virtual const char* const* All(std::size_t* count) {
    *count = 0;
    return nullptr;
  }
};

class ListFeed : public PathFeed {
 public:
  explicit ListFeed(const char* list_path) : list_path_(list_path) {}
  ~ListFeed() override { Close(); }

  bool Open(Context& ctx) override {
    handle_ = list_path_ == nullptr ? kInvalidHandle
                                    : platform::OpenFile(list_path_, platform::OpenMode::Read);
    if (handle_ == kInvalidHandle) {
      FailFromPlatform(ctx, list_path_);
      return false;
    }
    return true;
  }

  // Records are read whole until one comes short; a trailing partial record is
  // ignored. A read that fails is a failure, not the end of the list, and a
  // record whose path has no NUL within its 300 bytes names no file.
  const char* Next(Context& ctx, bool* failed) override {
    std::uint32_t got = 0;
    if (!chain::ReadFull(handle_, record_, kListRecordSize, &got)) {
      FailFromPlatform(ctx, list_path_);
      *failed = true;
      return nullptr;
    }
    if (got < kListRecordSize) return nullptr;
    if (std::memchr(record_, '\0', kListRecordSize) == nullptr) {
      Fail(ctx, Failure::BadArgument, list_path_);
      *failed = true;
      return nullptr;
    }
    return record_;
  }

  void Close() override {
    if (handle_ != kInvalidHandle) platform::Close(handle_);
    handle_ = kInvalidHandle;
  }

 private:
  const char* list_path_;
  Handle handle_ = kInvalidHandle;
  char record_[kListRecordSize];
};

class ArrayFeed : public PathFeed {
 public:
  ArrayFeed(const char* const* paths, std::size_t count) : paths_(paths), count_(count) {}
  bool Open(Context&) override {
    next_ = 0;
    return true;
  }
  const char* Next(Context& ctx, bool* failed) override {
    if (next_ >= count_) return nullptr;
    const char* path = paths_[next_++];
    if (path == nullptr) {
      Fail(ctx, Failure::BadArgument, nullptr);
      *failed = true;
    }
    return path;
  }
  const char* const* All(std::size_t* count) override {
    *count = count_;
    return paths_;
  }

 private:
  const char* const* paths_;
  std::size_t count_;
  std::size_t next_ = 0;
};

// How the files are added: the method, and what AddFiles asked for.
struct Adding {
  std::uint8_t method = METHOD_STORED;
  const AddOptions* options = nullptr;  // null for the list-file operations

  // Whether complete entries after the counted chain may go: the list-file
  // operations (the DLL's exports) always cut the file back to its chain, as
  // they have always done; AddFiles keeps them unless asked.
  bool DiscardTail() const { return options == nullptr || options->discard_tail; }
};

void ReportEntry(const Adding& how, const Context& ctx, const char* path, std::uint32_t start) {
  if (how.options == nullptr || !how.options->on_entry) return;
  how.options->on_entry(WrittenEntryInfo(ctx.entry, path, start));
}

// One more entry may be counted only while entry_count stays within what its
// signed 16 bits hold.
bool RoomForOneMore(Context& ctx, const char* path) {
  if (HeaderEntryCount(ctx.header) >= kMaxEntries) {
    Fail(ctx, Failure::TooManyEntries, path);
    return false;
  }
  return true;
}

void CountOne(Context& ctx) {
  SetHeaderEntryCount(&ctx.header, static_cast<std::int16_t>(HeaderEntryCount(ctx.header) + 1));
}

bool WriteHeaderBytes(Handle archive, const ArchiveHeader& header, std::uint32_t n) {
  return platform::Seek(archive, 0, platform::Origin::Begin) == 0 &&
         chain::WriteFull(archive, header.bytes, n);
}

#if KESTRUN_FAULT_INJECTION
std::atomic<std::uint64_t> g_step_bytes{commit_steps::kStepBytes};
std::atomic<bool> g_step_by_clock{true};
std::uint64_t StepBytes() { return g_step_bytes.load(std::memory_order_relaxed); }
bool StepByClock() { return g_step_by_clock.load(std::memory_order_relaxed); }
#else
constexpr std::uint64_t StepBytes() { return commit_steps::kStepBytes; }
constexpr bool StepByClock() { return true; }
#endif

// The steps of a writer that adds to an archive where it lies. After each
// complete entry, once a step's worth of data or of time has gone by since
// the last commit, the data is forced to the disk first (so that no count
// ever covers an entry that is not there) and then the count of the complete
// entries is written over the first 128 header bytes, as the last write of
// the call does; writing goes on at the end of the chain. The count written
// is on the disk with the next step's flush: a power cut may lose that one
// count, never the entries, which a scan still finds complete after the
// counted chain.
class CommitSteps {
 public:
  CommitSteps(Handle archive, const char* archive_path, std::uint32_t chain_end)
      : archive_(archive), archive_path_(archive_path), committed_end_(chain_end), since_(Clock::now()) {}

  // Called with the end of each entry once it is counted: false (ctx.error
  // set) when a commit was due and failed. The entries stay counted in
  // ctx.header either way, for the call's last write.
  bool After(Context& ctx, std::uint32_t chain_end) {
    if (chain_end - committed_end_ < StepBytes() &&
        (!StepByClock() || Clock::now() - since_ < std::chrono::milliseconds(commit_steps::kStepMilliseconds))) {
      return true;
    }
    if (!platform::FlushData(archive_) || !WriteHeaderBytes(archive_, ctx.header, kHeaderPrefixSize) ||
        platform::Seek(archive_, chain_end, platform::Origin::Begin) != static_cast<std::int64_t>(chain_end)) {
      Fail(ctx, chain::FailureFromLastError(), archive_path_);
      return false;
    }
    committed_end_ = chain_end;
    since_ = Clock::now();
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  Handle archive_;
  const char* archive_path_;
  std::uint32_t committed_end_;  // where the entries counted on the disk end
  Clock::time_point since_;
};

// The most data bytes an entry of this long name, starting at `start`, can
// hold: its header, data, name and NUL end at kMaxArchiveSize at the most.
std::uint64_t RoomAt(std::uint64_t start, const char* path) {
  const std::uint64_t fixed = start + kEntryHeaderSize + EntryNameLength(path) + 1;
  return fixed < kMaxArchiveSize ? kMaxArchiveSize - fixed : 0;
}

// After a failed add: true when the failure is a file that cannot fit and
// the caller asked for such files to be skipped (AddOptions::on_too_large).
// Whatever of it was written is cut off, so that the archive ends at
// `start` again, the caller is told, and the failure is forgotten. False
// (the failure stands) otherwise, or when the cut fails.
bool SkipTooLarge(Context& ctx, const Adding& how, Handle archive, const char* path, std::uint32_t start) {
  if (ctx.error.failure != Failure::TooLarge || how.options == nullptr || !how.options->on_too_large) {
    return false;
  }
  if (platform::Seek(archive, start, platform::Origin::Begin) != static_cast<std::int64_t>(start) ||
      !platform::Truncate(archive)) {
    Fail(ctx, chain::FailureFromLastError(), path);
    return false;
  }
  how.options->on_too_large(path, RoomAt(start, path));
  ctx.error = ErrorInfo();
  return true;
}

// Adds every path in turn and counts each entry once it is complete,
// stopping at the first that fails: the archive then holds exactly the
// entries before it. 0 when the last one was added, -1 when one failed or
// there was none. *chain_end (when given) moves to the end of each entry
// counted, so that it ends at the last complete one. With steps (an archive
// written in place, chain_end given) the count is also committed on the way.
std::int32_t AddAll(Context& ctx, Handle archive, PathFeed& feed, const Adding& how,
                    std::uint32_t* chain_end = nullptr, CommitSteps* steps = nullptr) {
  std::size_t count = 0;
  const char* const* all = feed.All(&count);
  const unsigned jobs = how.options != nullptr ? how.options->jobs : 1;
  const ProgressFn* progress =
      how.options != nullptr && how.options->on_progress ? &how.options->on_progress : nullptr;

  // One budget of threads for the whole run: workers compress small files
  // whole, and a large file takes the budget for its finders.
  std::optional<ThreadBudget> budget_record;
  if (jobs > 1 && how.method == METHOD_COMPRESSED) budget_record.emplace(jobs);
  ThreadBudget* const budget = budget_record ? &*budget_record : nullptr;
  std::unique_ptr<ParallelAdder> pool;
  if (all != nullptr && budget != nullptr && count > 1) {
    for (std::size_t i = 0; i < count; ++i) {
      if (all[i] == nullptr) {  // found before any worker starts
        all = nullptr;
        break;
      }
    }
    if (all != nullptr) {
      try {
        pool.reset(new ParallelAdder(all, count, how.method, jobs, budget));
      } catch (...) {
        pool.reset();
      }
      const unsigned workers = count < jobs ? static_cast<unsigned>(count) : jobs;
      if (pool && !pool->Start(workers)) pool.reset();
    }
  }

  std::int32_t r = -1;
  bool any = false;
  std::size_t added = 0, skipped = 0;
  const char* last_skipped = nullptr;
  for (std::size_t i = 0;; ++i) {
    bool failed = false;
    const char* path = feed.Next(ctx, &failed);
    if (failed) {
      r = -1;
      break;
    }
    if (path == nullptr) break;
    any = true;
    if (!RoomForOneMore(ctx, path)) {
      r = -1;
      break;
    }
    const std::int64_t start = platform::Seek(archive, 0, platform::Origin::Current);
    if (start < 0) {
      FailFromPlatform(ctx, path);
      r = -1;
      break;
    }
    if (pool) {
      PreparedEntry prepared;
      const PrepareResult prep = pool->Take(i, &prepared);
      if (prep == PrepareResult::Ready) {
        r = WritePreparedEntry(ctx, prepared, path, archive);
        if (r == 0 && progress != nullptr) {
          (*progress)(path, ctx.entry.original_size, ctx.entry.original_size);
        }
      } else {
        // A large file streams here; a failed preparation is done again
        // here, so that the failure is the one AddEntry reports.
        r = AddEntry(ctx, path, how.method, archive, progress, budget);
      }
      pool->Consumed(i);
    } else {
      r = AddEntry(ctx, path, how.method, archive, progress, budget);
    }
    if (r != 0 && SkipTooLarge(ctx, how, archive, path, static_cast<std::uint32_t>(start))) {
      r = 0;
      ++skipped;
      last_skipped = path;
      continue;
    }
    if (r != 0) break;
    ++added;
    CountOne(ctx);
    if (chain_end != nullptr) *chain_end = ctx.entry.next_offset;
    ReportEntry(how, ctx, path, static_cast<std::uint32_t>(start));
    // Reported first: an entry counted by a commit that then fails is still
    // kept, and so must have been named.
    if (steps != nullptr && !steps->After(ctx, ctx.entry.next_offset)) {
      r = -1;
      break;
    }
  }
  if (pool) pool->Stop();
  if (!any && r != 0 && ctx.error.failure == Failure::None) {
    Fail(ctx, Failure::NothingMatched, nullptr);
  }
  if (r == 0 && added == 0 && skipped > 0) {
    Fail(ctx, Failure::TooLarge, last_skipped);
    r = -1;
  }
  return r;
}

// Ends the archive at `end`, the end of its last complete entry (or, when the
// call added none, where its chain ended when the call began, never beyond
// the file's size then). What follows there is what no reader reaches: the
// part of an entry whose add failed (a placeholder header and some of its
// data), or bytes an earlier failed call left behind the chain (complete
// entries there, which a killed append leaves, are cut only when the caller
// gave them up: AppendAt refuses them first otherwise). Cutting them
// off gives their space back, so that a disk that filled up during an add is
// not left full by it, and the file ends exactly where its chain ends.
//
// In this the DLL's exports (Archive, ArchiveNC, Ajoute, AjouteNC) part from
// the way writers of this format have always behaved, leaving those bytes in
// place and never cutting the file: they cut it as AddFiles does. Their
// results are unchanged, and no reader of the format looks past the counted
// chain, so nothing that reads an archive can tell the difference.
bool CutBack(Handle archive, std::uint32_t end) {
  return platform::Seek(archive, end, platform::Origin::Begin) == static_cast<std::int64_t>(end) &&
         platform::Truncate(archive);
}

// CutBack, and then the count of the entries completed, written whatever
// happened before: an add that failed still keeps the entries it made (and
// reported) before the failure. The cut comes first, so that if the count
// cannot be written the archive is still read with its old count, the new
// entries merely unreached. Returns r, or -1 when either step failed.
std::int32_t FinishWriting(Context& ctx, Handle archive, const char* archive_path,
                           std::uint32_t end, std::uint32_t header_bytes, std::int32_t r) {
  // A cancelled call still cuts and counts: this is how it keeps what it
  // reported.
  const platform::CancelPause finishing;
  if (!CutBack(archive, end)) {
    chain::SetFirstError(&ctx.error, chain::FailureFromLastError(), archive_path, nullptr);
    r = -1;
  }
  if (!WriteHeaderBytes(archive, ctx.header, header_bytes)) {
    chain::SetFirstError(&ctx.error, chain::FailureFromLastError(), archive_path, nullptr);
    r = -1;
  }
  return r;
}

// Where the archive goes: its directory, opened once, and its name there. A
// symbolic link at the archive path is resolved in the same step, so that the
// file it points to is written in its own directory and the link stays a
// link; a link put at the name afterwards is never followed.
struct ArchivePlace {
  platform::DirHandle dir;
  char name[platform::kMaxPath] = {};

  bool Open(Context& ctx, const char* archive_path) {
    dir = platform::DirHandle(OpenArchiveDir(ctx, archive_path, name));
    return dir.valid();
  }
};

// Archive and ArchiveNC: a new archive, replacing any file of that name (the
// file a link there points to). Create mode empties an existing archive only
// once no other writer holds it.
std::int32_t CreateArchive(Context& ctx, const char* archive_path, PathFeed& feed,
                           const Adding& how) {
  ctx.error = ErrorInfo();
  FillNewArchiveHeader(&ctx.header);
  ArchivePlace place;
  if (!place.Open(ctx, archive_path)) return -1;
  if (!feed.Open(ctx)) return -1;
  platform::FileHandle file(platform::OpenFileAt(place.dir.get(), place.name, platform::OpenMode::Create));
  const Handle archive = file.get();
  if (!file.valid()) {
    FailFromPlatform(ctx, archive_path);
    feed.Close();
    return -1;
  }
  if (!WriteHeaderBytes(archive, ctx.header, kArchiveHeaderSize)) {
    FailFromPlatform(ctx, archive_path);
    feed.Close();
    return -1;
  }
  std::uint32_t end = kArchiveHeaderSize;
  CommitSteps steps(archive, archive_path, end);
  std::int32_t r = AddAll(ctx, archive, feed, how, &end, &steps);
  // The archive ends at its last complete entry and counts exactly the
  // entries completed. If the count cannot be written the header still says
  // 0 and the archive is read as empty.
  r = FinishWriting(ctx, archive, archive_path, end, kArchiveHeaderSize, r);
  feed.Close();
  if (!file.Close()) {
    chain::SetFirstError(&ctx.error, chain::FailureFromLastError(), archive_path, nullptr);
    r = -1;
  }
  return r == 0 ? 0 : -1;
}

enum class Placed { Done, Taken, Failed };

// Puts a new, empty archive (the 480 bytes of the fixed image, no entries) at
// place, unless something is there: Taken when another program put a file
// there first, which is left alone. The image is written into a temporary
// file beside it and renamed into place without replacing, so the archive
// never appears at its name without its header: a new file made in place
// would be empty for a moment, before its maker holds it, and an appender in
// another process could take it then and find no archive in it.
Placed PlaceNewArchive(Context& ctx, const ArchivePlace& place, const char* archive_path) {
  char temp_name[platform::kMaxPath];
  const Handle temp =
      CreateTemporaryBeside(place.dir.get(), place.name, platform::NewFileAccess::Default, TempForm::Marked, temp_name);
  if (temp == kInvalidHandle) {
    FailFromPlatform(ctx, archive_path);
    return Placed::Failed;
  }
  ArchiveHeader image;
  FillNewArchiveHeader(&image);
  bool written = WriteHeaderBytes(temp, image, kArchiveHeaderSize);
  if (!written) FailFromPlatform(ctx, archive_path);
  if (!platform::Close(temp) && written) {
    FailFromPlatform(ctx, archive_path);
    written = false;
  }
  Placed placed = Placed::Failed;
  if (written) {
    if (platform::RenameAt(place.dir.get(), temp_name, place.name, platform::Placement::NoReplace)) {
      return Placed::Done;
    }
    if (platform::LastError() == platform::Error::AlreadyExists) {
      placed = Placed::Taken;
    } else {
      FailFromPlatform(ctx, archive_path);
    }
  }
  platform::DeleteAt(place.dir.get(), temp_name);
  return placed;
}

// How often Ajoute goes back and forth between finding no archive and
// putting a new one in place, before it gives up: each turn another program
// must have removed the archive it found again.
constexpr int kCreateTries = 8;

// Ajoute and AjouteNC: the end of the existing chain, or a new archive when
// there is no file at all at archive_path (the same file and result as
// Archive and ArchiveNC give).
std::int32_t AppendAt(Context& ctx, const ArchivePlace& place, const char* archive_path, PathFeed& feed,
                      const Adding& how) {
  // Update mode holds other writers off, in other processes too, until the
  // count is written. With no archive there, an empty one is put in place
  // only if nothing has appeared at the name meanwhile, and then appended to
  // like any other: an archive that another program created between the two
  // calls is appended to, never emptied.
  platform::FileHandle file;
  bool feed_open = false;
  for (int attempt = 1;; ++attempt) {
    file = platform::FileHandle(platform::OpenFileAt(place.dir.get(), place.name, platform::OpenMode::Update));
    if (file.valid()) break;
    if (platform::LastError() != platform::Error::FileNotFound || attempt == kCreateTries) {
      FailFromPlatform(ctx, archive_path);
      if (feed_open) feed.Close();
      return -1;
    }
    // A list that cannot be read creates nothing.
    if (!feed_open && !feed.Open(ctx)) return -1;
    feed_open = true;
    if (PlaceNewArchive(ctx, place, archive_path) == Placed::Failed) {
      feed.Close();
      return -1;
    }
  }
  const Handle archive = file.get();
  if (!feed_open && !feed.Open(ctx)) return -1;
  std::int32_t r = -1;
  bool walked = false;
  switch (chain::ReadHeaderPrefix(archive, kHeaderPrefixSize, true, &ctx.header, nullptr)) {
    case chain::HeaderResult::Ok:
      walked = true;
      break;
    case chain::HeaderResult::ReadFailed:
      FailFromPlatform(ctx, archive_path);
      break;
    case chain::HeaderResult::Short:
    case chain::HeaderResult::NotArchive:
      Fail(ctx, Failure::NotArchive, archive_path);
      break;
  }
  // Entries that began inside the 128 header bytes would be overwritten by
  // the count written at the end.
  if (walked && HeaderDataOffset(ctx.header) < kHeaderPrefixSize) {
    Fail(ctx, Failure::Damaged, archive_path);
    walked = false;
  }
  chain::Walk walk;
  if (walked) {
    if (!chain::StartWalk(&walk, archive, HeaderDataOffset(ctx.header),
                          HeaderEntryCount(ctx.header))) {
      Fail(ctx, HeaderEntryCount(ctx.header) < 0 ? Failure::Damaged
                                                 : chain::FailureFromLastError(),
           archive_path);
      walked = false;
    }
  }
  while (walked) {
    EntryHeader seen;
    chain::EntryPlace place;
    const chain::Step step = chain::NextEntry(&walk, &seen, &place);
    if (step == chain::Step::Entry) continue;
    if (step == chain::Step::End) break;
    Fail(ctx, step == chain::Step::ReadFailed ? chain::FailureFromLastError() : Failure::Damaged,
         archive_path);
    walked = false;
  }
  // Complete entries after the chain are what an append that was killed
  // before its last count left: the appends cut back to the chain, so they
  // are refused here, untouched, unless the caller gave them up. Bytes that
  // hold no complete entry (a failed entry's remains) are cut off as ever.
  if (walked && !how.DiscardTail() &&
      !salvage::TailMayGo(ctx, archive, archive_path, walk.next, walk.file_size)) {
    walked = false;
  }
  if (walked && platform::Seek(archive, walk.next, platform::Origin::Begin) !=
                    static_cast<std::int64_t>(walk.next)) {
    FailFromPlatform(ctx, archive_path);
    walked = false;
  }
  if (!walked) {  // nothing written
    feed.Close();
    return -1;
  }
  // An archive with no entries may end before its data_offset; the cut never
  // makes a file longer than it was.
  std::uint32_t end = walk.next;
  if (end > walk.file_size) end = static_cast<std::uint32_t>(walk.file_size);
  CommitSteps steps(archive, archive_path, end);
  r = AddAll(ctx, archive, feed, how, &end, &steps);
  // Still held in Update mode: no other writer sees the archive between the
  // cut and the count.
  r = FinishWriting(ctx, archive, archive_path, end, kHeaderPrefixSize, r);
  feed.Close();
  if (!file.Close()) {
    chain::SetFirstError(&ctx.error, chain::FailureFromLastError(), archive_path, nullptr);
    r = -1;
  }
  return r == 0 ? 0 : -1;
}

std::int32_t AppendArchive(Context& ctx, const char* archive_path, PathFeed& feed,
                           const Adding& how) {
  ctx.error = ErrorInfo();
  ArchivePlace place;
  if (!place.Open(ctx, archive_path)) return -1;
  return AppendAt(ctx, place, archive_path, feed, how);
}

// AddFiles' new archive: built whole in a temporary file in the archive's
// directory, then put in place. An archive already there (create_new) is held
// in Update mode the whole time, which keeps other writers off it, and is
// replaced by the new one while still held; the temporary is private until it
// has the old archive's access and owner. With no archive there the new one
// is placed without replacing: an archive another program made meanwhile is
// kept, and the files are appended to it instead.
std::int32_t BuildNewArchive(Context& ctx, const ArchivePlace& place, const char* archive_path,
                             PathFeed& feed, const Adding& how) {
  const AddOptions& options = *how.options;
  Handle old = kInvalidHandle;
  if (options.create_new) {
    old = platform::OpenFileAt(place.dir.get(), place.name, platform::OpenMode::Update);
    if (old == kInvalidHandle && platform::LastError() != platform::Error::FileNotFound) {
      FailFromPlatform(ctx, archive_path);
      return -1;
    }
  }
  if (!feed.Open(ctx)) {
    if (old != kInvalidHandle) platform::Close(old);
    return -1;
  }
  // An archive for a free name is built unnamed where the system allows it
  // and linked in only when complete, so that not even a crash leaves a
  // part of it; one that replaces an archive needs a name to rename from.
  char temp_name[platform::kMaxPath] = "";
  Handle temp = old == kInvalidHandle ? platform::CreateUnnamedAt(place.dir.get(), platform::NewFileAccess::Default)
                                      : kInvalidHandle;
  const bool unnamed = temp != kInvalidHandle;
  if (!unnamed) {
    temp = CreateTemporaryBeside(
        place.dir.get(), place.name,
        old != kInvalidHandle ? platform::NewFileAccess::Private : platform::NewFileAccess::Default,
        TempForm::Marked, temp_name);
  }
  if (temp == kInvalidHandle) {
    FailFromPlatform(ctx, archive_path);
    feed.Close();
    if (old != kInvalidHandle) platform::Close(old);
    return -1;
  }
  if (old != kInvalidHandle) platform::CopyPermissions(old, temp);

  FillNewArchiveHeader(&ctx.header);
  bool taken = false;
  std::int32_t r = WriteHeaderBytes(temp, ctx.header, kArchiveHeaderSize) ? 0 : -1;
  if (r != 0) FailFromPlatform(ctx, archive_path);
  // No steps here: until it is placed, the new archive is a temporary that
  // no reader sees, and a killed build leaves only that temporary, which
  // the next run in the directory removes (OpenArchiveDir).
  if (r == 0) r = AddAll(ctx, temp, feed, how);
  feed.Close();
  // Only an old archive is at stake: its replacement is made durable before it
  // takes the old one's place, as a rewrite's is. A new name loses nothing.
  if (r == 0 && (!WriteHeaderBytes(temp, ctx.header, kArchiveHeaderSize) ||
                 (old != kInvalidHandle && !platform::Flush(temp)))) {
    FailFromPlatform(ctx, archive_path);
    r = -1;
  }
  if (unnamed) {
    if (r == 0 && !platform::LinkUnnamedAt(place.dir.get(), temp, place.name)) {
      taken = platform::LastError() == platform::Error::AlreadyExists;
      FailFromPlatform(ctx, archive_path);
      r = -1;
    }
    if (!platform::Close(temp) && r == 0) {
      // Its data may not all be on the disk: the archive is not kept.
      FailFromPlatform(ctx, archive_path);
      platform::DeleteAt(place.dir.get(), place.name);
      r = -1;
    }
  } else if (!platform::Close(temp) && r == 0) {
    FailFromPlatform(ctx, archive_path);
    r = -1;
  }
  if (r == 0 && !unnamed) {
    if (old != kInvalidHandle) {
      const bool placed = platform::ReplaceHeldAt(place.dir.get(), temp_name, place.name, old);
      old = kInvalidHandle;  // closed by ReplaceHeldAt
      if (!placed) {
        FailFromPlatform(ctx, archive_path);
        r = -1;
      }
    } else if (!platform::RenameAt(place.dir.get(), temp_name, place.name, platform::Placement::NoReplace)) {
      taken = platform::LastError() == platform::Error::AlreadyExists;
      FailFromPlatform(ctx, archive_path);
      r = -1;
    }
  }
  if (r != 0 && temp_name[0] != '\0') platform::DeleteAt(place.dir.get(), temp_name);
  if (old != kInvalidHandle) platform::Close(old);
  if (taken) {
    // Another program made the archive while this one was being built: its
    // entries are kept, and these files are appended after them, read and
    // compressed once more. They were reported already, so quietly.
    AddOptions quiet;
    quiet.method = options.method;
    quiet.jobs = options.jobs;
    quiet.discard_tail = options.discard_tail;
    Adding again = how;
    again.options = &quiet;
    ctx.error = ErrorInfo();
    return AppendAt(ctx, place, archive_path, feed, again);
  }
  return r == 0 ? 0 : -1;
}

}  // namespace

#if KESTRUN_FAULT_INJECTION
namespace commit_steps {
void SetForTesting(std::uint64_t bytes, bool by_clock) {
  g_step_bytes.store(bytes == 0 ? kStepBytes : bytes);
  g_step_by_clock.store(by_clock);
}
}  // namespace commit_steps
#endif

EntryInfo WrittenEntryInfo(const EntryHeader& entry, const char* path, std::uint32_t start) {
  EntryInfo info{};
  info.header = entry;
  char name[256];
  char ext[256];
  platform::SplitPath(path, nullptr, nullptr, name, ext);
  std::size_t n = 0;
  for (const char* part : {static_cast<const char*>(name), static_cast<const char*>(ext)}) {
    for (std::size_t i = 0; part[i] != '\0' && n + 1 < sizeof info.name; ++i) info.name[n++] = part[i];
  }
  info.name[n] = '\0';
  info.offset = start;
  const std::uint32_t used = kEntryHeaderSize + entry.long_name_length;
  const std::uint32_t size = entry.next_offset - start;
  info.packed_size = size >= used ? size - used : 0;
  return info;
}

platform::Dir OpenArchiveDir(Context& ctx, const char* archive_path, char* name) {
  if (archive_path == nullptr || std::strlen(archive_path) >= platform::kMaxPath) {
    Fail(ctx, Failure::BadArgument, archive_path);
    return nullptr;
  }
  platform::Dir dir = platform::OpenParentDir(archive_path, /*follow_link=*/true, name, platform::kMaxPath);
  if (dir == nullptr) {
    FailFromPlatform(ctx, archive_path);
    return nullptr;
  }
  platform::SetLockFallback(dir, ctx.lock_fallback == LockFallback::None ? platform::LockFallback::None
                                                                      : platform::LockFallback::LockFile);
  platform::RemoveStaleTemporaries(dir);
  return dir;
}

std::int32_t AppendPaths(Context& ctx, Handle archive, const char* const* paths, std::size_t count,
                         std::uint8_t method, const AddOptions* options) {
  ArrayFeed feed(paths, count);
  Adding how;
  how.method = method == METHOD_STORED ? METHOD_STORED : METHOD_COMPRESSED;
  how.options = options;
  return AddAll(ctx, archive, feed, how);
}

void InitContext(Context& ctx) {
  // Plain data throughout: all zero is the starting state (no error, an empty
  // mirror, no hash table).
  std::memset(static_cast<void*>(&ctx), 0, sizeof ctx);
  ctx.error.failure = Failure::None;
}

std::int32_t Archive(Context& ctx, const char* archive_path, const char* list_path) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  ListFeed feed(list_path);
  Adding how;
  how.method = METHOD_COMPRESSED;
  return CreateArchive(ctx, archive_path, feed, how);
}

std::int32_t ArchiveNC(Context& ctx, const char* archive_path, const char* list_path) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  ListFeed feed(list_path);
  Adding how;
  how.method = METHOD_STORED;
  return CreateArchive(ctx, archive_path, feed, how);
}

std::int32_t Ajoute(Context& ctx, const char* archive_path, const char* list_path) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  ListFeed feed(list_path);
  Adding how;
  how.method = METHOD_COMPRESSED;
  return AppendArchive(ctx, archive_path, feed, how);
}

std::int32_t AjouteNC(Context& ctx, const char* archive_path, const char* list_path) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  ListFeed feed(list_path);
  Adding how;
  how.method = METHOD_STORED;
  return AppendArchive(ctx, archive_path, feed, how);
}

std::int32_t AddFiles(Context& ctx, const char* archive_path, const char* const* paths,
                      std::size_t count, const AddOptions& options) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  ArrayFeed feed(paths, paths == nullptr ? 0 : count);
  Adding how;
  how.method = options.method == METHOD_STORED ? METHOD_STORED : METHOD_COMPRESSED;
  how.options = &options;
  ctx.error = ErrorInfo();
  ArchivePlace place;
  if (!place.Open(ctx, archive_path)) return -1;
  if (!options.create_new && platform::ExistsAt(place.dir.get(), place.name)) {
    return AppendAt(ctx, place, archive_path, feed, how);
  }
  return BuildNewArchive(ctx, place, archive_path, feed, how);
}

}  // namespace kestrun
