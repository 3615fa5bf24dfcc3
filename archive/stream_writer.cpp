// WriteArchiveTo: a new archive written front to back to a sink that cannot
// seek (standard output, a pipe), byte for byte the archive AddFiles makes.
//
// A writer to a file writes an entry's header as a placeholder and comes back
// to it once the data is written; a sink gets every byte once, in order, so
// each entry is made whole before its first byte goes out. An entry of up to
// stream::MemoryBound() bytes is made in memory, as the worker threads make
// theirs (PrepareEntry); a larger one is added, as to a file, to a temporary
// that holds it alone (an unnamed file in $TMPDIR, the owner's alone, where
// it is written at its own offset in the archive so that its next_offset is
// the one it keeps), and copied out from there. With jobs, small files are
// compressed ahead by the same workers AddFiles uses.
#include <cstring>
#include <memory>
#include <optional>

#include "archive/chain.h"
#include "archive/parallel_adder.h"
#include "archive/stream.h"
#include "archive/thread_budget.h"
#include "archive/writer_internal.h"

namespace kestrun {

namespace {

using chain::Fail;
using chain::FailFromPlatform;

// Bytes handed to the sink at once.
constexpr std::uint32_t kSinkPiece = 1u << 20;

class StreamWriter {
 public:
  StreamWriter(Context& ctx, codec::Sink& out, const AddOptions& options)
      : ctx_(ctx), out_(out), options_(options) {}
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  ~StreamWriter() { stream::CloseScratchFile(temp_, temp_dir_, temp_name_); }

  std::int32_t Run(const char* const* paths, std::size_t count);

 private:
  // Writes n bytes to the sink; false (ctx.error set) when it refused them.
  bool Put(const void* data, std::uint64_t n);
  // The entry made in memory, written out at position_.
  bool PutPrepared(const PreparedEntry& entry, const char* path);
  // The entry added to the temporary at position_ and copied out.
  bool PutThroughTemporary(const char* path, ThreadBudget* budget);
  void Report(const char* path, std::uint32_t start);

  Context& ctx_;
  codec::Sink& out_;
  const AddOptions& options_;
  std::uint64_t position_ = 0;  // bytes written to the sink
  platform::Handle temp_ = platform::kInvalidHandle;
  platform::Dir temp_dir_ = nullptr;
  char temp_name_[platform::kMaxPath] = "";
};

bool StreamWriter::Put(const void* data, std::uint64_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const std::uint32_t piece = n < kSinkPiece ? static_cast<std::uint32_t>(n) : kSinkPiece;
    if (!out_.Write(p, piece)) {
      if (platform::LastError() == platform::Error::None) platform::SetLastError(platform::Error::Other);
      Fail(ctx_, chain::FailureFromLastError(), nullptr);
      return false;
    }
    p += piece;
    n -= piece;
    position_ += piece;
  }
  return true;
}

bool StreamWriter::PutPrepared(const PreparedEntry& entry, const char* path) {
  if (!PreparedHeader(ctx_, entry, path, position_)) return false;
  std::uint8_t header[kEntryHeaderSize];
  EncodeEntryHeader(ctx_.entry, header);
  return Put(header, sizeof header) && Put(entry.data.data(), entry.data.size()) &&
         Put(entry.long_name.c_str(), entry.long_name.size() + 1);
}

bool StreamWriter::PutThroughTemporary(const char* path, ThreadBudget* budget) {
  if (temp_ == platform::kInvalidHandle) {
    temp_ = stream::OpenScratchFile(&temp_dir_, temp_name_);
    if (temp_ == platform::kInvalidHandle) {
      FailFromPlatform(ctx_, nullptr);
      return false;
    }
  }
  // Only this entry's bytes are ever in the file: what lies before them is
  // a hole, which takes no room.
  const std::int64_t at = static_cast<std::int64_t>(position_);
  if (position_ > kMaxArchiveSize || platform::Seek(temp_, 0, platform::Origin::Begin) != 0 ||
      !platform::Truncate(temp_) || platform::Seek(temp_, at, platform::Origin::Begin) != at) {
    FailFromPlatform(ctx_, nullptr);
    return false;
  }
  const ProgressFn* progress = options_.on_progress ? &options_.on_progress : nullptr;
  if (AddEntry(ctx_, path, options_.method, temp_, progress, budget) != 0) return false;
  if (platform::Seek(temp_, at, platform::Origin::Begin) != at) {
    FailFromPlatform(ctx_, nullptr);
    return false;
  }
  const EntryHeader written = ctx_.entry;
  struct Counted : codec::Sink {
    explicit Counted(StreamWriter& w) : w(w) {}
    bool Write(const std::uint8_t* buffer, std::uint32_t n) override { return w.Put(buffer, n); }
    StreamWriter& w;
  } sink(*this);
  const std::uint64_t length = written.next_offset - position_;
  const chain::CopyResult copied = chain::CopyBytes(temp_, length, sink, ctx_.scratch, nullptr);
  ctx_.entry = written;
  if (copied == chain::CopyResult::WriteFailed) return false;  // Put said why
  if (copied != chain::CopyResult::Ok) {
    if (copied == chain::CopyResult::Truncated) platform::SetLastError(platform::Error::Other);
    FailFromPlatform(ctx_, nullptr);
    return false;
  }
  return true;
}

void StreamWriter::Report(const char* path, std::uint32_t start) {
  if (options_.on_entry) options_.on_entry(WrittenEntryInfo(ctx_.entry, path, start));
}

std::int32_t StreamWriter::Run(const char* const* paths, std::size_t count) {
  if (paths == nullptr || count == 0) {
    Fail(ctx_, Failure::NothingMatched, nullptr);
    return -1;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (paths[i] == nullptr) {
      Fail(ctx_, Failure::BadArgument, nullptr);
      return -1;
    }
  }
  // The count goes out first and cannot be written again: it must hold.
  if (count > static_cast<std::size_t>(kMaxEntries)) {
    Fail(ctx_, Failure::TooManyEntries, nullptr);
    return -1;
  }
  const std::uint8_t method = options_.method == METHOD_STORED ? METHOD_STORED : METHOD_COMPRESSED;
  FillNewArchiveHeader(&ctx_.header);
  SetHeaderEntryCount(&ctx_.header, static_cast<std::int16_t>(count));
  if (!Put(ctx_.header.bytes, kArchiveHeaderSize)) return -1;

  // One budget of threads for the whole run, as AddFiles has: workers
  // compress small files whole, and a large file takes it for its finders.
  const unsigned jobs = options_.jobs;
  std::optional<ThreadBudget> budget_record;
  if (jobs > 1 && method == METHOD_COMPRESSED) budget_record.emplace(jobs);
  ThreadBudget* const budget = budget_record ? &*budget_record : nullptr;
  std::unique_ptr<ParallelAdder> pool;
  if (budget != nullptr && count > 1) {
    try {
      pool.reset(new ParallelAdder(paths, count, method, jobs, budget));
    } catch (...) {
      pool.reset();
    }
    const unsigned workers = count < jobs ? static_cast<unsigned>(count) : jobs;
    if (pool && !pool->Start(workers)) pool.reset();
  }

  std::int32_t r = 0;
  for (std::size_t i = 0; i < count && r == 0; ++i) {
    const char* path = paths[i];
    const std::uint32_t start = static_cast<std::uint32_t>(position_);
    PreparedEntry prepared;
    PrepareResult prep = PrepareResult::Failed;
    if (pool) prep = pool->Take(i, &prepared);
    if (prep != PrepareResult::Ready) {
      // Not made ahead (too large for a worker, or no workers): in memory
      // when it fits the bound, else through the temporary; a failed
      // preparation is done again by AddEntry, which reports it.
      prep = PrepareEntry(ctx_, path, method, &prepared, stream::MemoryBound());
    }
    bool ok = false;
    if (prep == PrepareResult::Ready) {
      ok = PutPrepared(prepared, path);
      if (ok && options_.on_progress) options_.on_progress(path, ctx_.entry.original_size, ctx_.entry.original_size);
    } else {
      prepared = PreparedEntry();
      ok = PutThroughTemporary(path, budget);
    }
    if (pool) pool->Consumed(i);
    if (!ok) {
      r = -1;
      break;
    }
    Report(path, start);
  }
  if (pool) pool->Stop();
  return r;
}

}  // namespace

std::int32_t WriteArchiveTo(Context& ctx, codec::Sink& out, const char* const* paths, std::size_t count,
                            const AddOptions& options) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  ctx.error = ErrorInfo();
  StreamWriter writer(ctx, out, options);
  return writer.Run(paths, count);
}

}  // namespace kestrun
