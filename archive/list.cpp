// ListEntries: the chain as a program shows it, one EntryInfo per entry.
#include <cstring>

#include "archive/archive.h"
#include "archive/chain.h"
#include "archive/stream.h"
#include "platform/platform.h"

namespace kestrun {

namespace {

// The listing's walk, through reader: over a file's handle, or a stream's
// spool (archive_path then only names it). report: a stream's, filled as
// stream::FinishWalk fills it.
std::int32_t ListThrough(Context& ctx, const char* archive_path, platform::Handle archive,
                         chain::ArchiveReader& reader, const std::function<bool(const EntryInfo&)>& visit,
                         ScanReport* report) {
  // Starts at -1 so that a failed read and a short file need only set the error. Just two cases
  // change it: Ok gives 0 and lets the walk begin, NotArchive gives 1.
  std::int32_t result = -1;
  switch (chain::ReadHeaderPrefix(reader, kHeaderPrefixSize, false, &ctx.header, nullptr)) {
    case chain::HeaderResult::Ok:
      result = 0;
      break;
    case chain::HeaderResult::ReadFailed:
      chain::SetError(&ctx.error, chain::FailureFromLastError(), archive_path, nullptr);
      break;
    case chain::HeaderResult::Short:  // too short to say what it is: a plain failure
      chain::SetError(&ctx.error, Failure::NotArchive, archive_path, nullptr);
      break;
    case chain::HeaderResult::NotArchive:
      chain::SetError(&ctx.error, Failure::NotArchive, archive_path, nullptr);
      result = 1;
      break;
  }
  if (result != 0) return result;

  const std::int16_t count = HeaderEntryCount(ctx.header);
  chain::Walk walk;
  // A reader with a spool starts its walk through stream::StartWalk, which gets the whole header
  // and the report; a plain file's walk needs its handle, data offset and count.
  if (reader.spool() != nullptr) {
    const Failure f = stream::StartWalk(&walk, &reader, ctx.header, report);
    if (f != Failure::None) {
      chain::SetError(&ctx.error, f, archive_path, nullptr);
      return f == Failure::NotArchive ? 1 : -1;
    }
  } else if (count < 0 || !chain::StartWalk(&walk, archive, HeaderDataOffset(ctx.header), count)) {
    // The count is tested again to tell which half of the condition failed. A count of -1, say, is
    // Damaged and chain::StartWalk was not called, so the last error would have nothing to do with
    // it.
    chain::SetError(&ctx.error, count < 0 ? Failure::Damaged : chain::FailureFromLastError(),
                    archive_path, nullptr);
    return -1;
  }
  // Set for both kinds of walk, after the start and before the first NextEntry.
  walk.reader = &reader;
  for (;;) {
    chain::EntryPlace place{};
    const chain::Step step = chain::NextEntry(&walk, &ctx.entry, &place);
    // The one way out of the loop that leaves result at 0; a step that is neither End nor Entry
    // makes it -1.
    if (step == chain::Step::End) break;
    if (step != chain::Step::Entry) {
      chain::SetError(&ctx.error,
                      step == chain::Step::ReadFailed ? chain::FailureFromLastError() : Failure::Damaged,
                      archive_path, nullptr);
      result = -1;
      break;
    }
    EntryInfo info{};
    info.header = ctx.entry;
    info.offset = place.start;
    info.packed_size = chain::DataLength(place);
    // The long name when long_name_length is 1 to 256 and its NUL lies within
    // it, else "%.12s" of short_name.
    if (!chain::TakeName(reader, ctx.entry, place, chain::kMaxLongNameLength, info.name, nullptr)) {
      chain::SetError(&ctx.error, chain::FailureFromLastError(), archive_path, nullptr);
      result = -1;
      break;
    }
    // An empty visit still walks the whole chain, which checks it. A visitor that returns false
    // ends the listing as a success: result is still 0 here, and the return passes by FinishWalk.
    if (visit && !visit(info)) return result;
  }
  // FinishWalk stands before the test of result so that it runs after a damaged chain too. Its own
  // failure is recorded only when result is 0, which keeps the earlier error.
  if (reader.spool() != nullptr && !stream::FinishWalk(*reader.spool(), walk, report) && result == 0) {
    chain::SetError(&ctx.error, chain::FailureFromLastError(), archive_path, nullptr);
    result = -1;
  }
  return result;
}

}  // namespace

// Returns 0 when the chain was listed or the visitor stopped it, 1 when the header is not an
// archive's, and -1 on other failures, with the reason in ctx.error.
std::int32_t ListEntries(Context& ctx, const char* archive_path,
                         const std::function<bool(const EntryInfo&)>& visit) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  ctx.error = ErrorInfo{};
  if (archive_path == nullptr) {
    chain::SetError(&ctx.error, Failure::BadArgument, nullptr, nullptr);
    return -1;
  }
  chain::RemoveStaleBeside(archive_path);
  const platform::FileHandle file(platform::OpenFile(archive_path, platform::OpenMode::Read));
  if (!file.valid()) {
    chain::SetError(&ctx.error, chain::FailureFromLastError(), archive_path, nullptr);
    return -1;
  }
  chain::ArchiveReader reader(file.get());
  return ListThrough(ctx, archive_path, file.get(), reader, visit, nullptr);
}

// Same results as ListEntries. The invalid handle passed on is not used, since a reader with a
// spool takes the stream branch.
std::int32_t ListEntriesFrom(Context& ctx, const char* name, codec::Source& source,
                             const std::function<bool(const EntryInfo&)>& visit, ScanReport* report) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  ctx.error = ErrorInfo{};
  // Cleared before anything can fail, so the caller does not see values from an earlier call.
  if (report != nullptr) *report = ScanReport();
  stream::Spool spool(source);
  chain::ArchiveReader reader(&spool);
  return ListThrough(ctx, name != nullptr ? name : "-", platform::kInvalidHandle, reader, visit, report);
}

}  // namespace kestrun
