// Supprime, Remplace and DeleteEntries: the operations that change entries
// already in an archive.
//
// None of them edits the archive in place. Each writes a complete new archive
// into a temporary file created beside it (same directory, so the final
// rename is atomic), copying every kept entry byte for byte with only its
// next_offset moved, forces that file to disk, and only then puts it in the
// archive's place in one atomic, durable step. Until that step the archive is
// untouched; after it the archive is the new one. A crash, a full disk or any
// failed call in between leaves the old archive whole, and the temporary file
// is deleted on every failure this code sees.
//
// The archive stays open in Update mode from the first read to that step, and
// the platform keeps every other writer, in this process or another, waiting
// for it meanwhile: an append cannot slip in between the copy and the rename
// and be lost, and a writer that waited opens the new archive.
//
// Bytes after the counted chain are never copied. When they hold complete
// entries (what an append killed before its last count leaves), the programs'
// calls refuse to rewrite unless the caller gave them up; the list-file
// operations drop them, as they have always done.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/chain.h"
#include "archive/salvage.h"
#include "archive/writer_internal.h"

namespace kestrun {

namespace {

using platform::Handle;
using platform::kInvalidHandle;

// Entry names are taken for matching up to this long_name_length (the long
// name and its NUL; the 256-byte name buffer bounds it further).
constexpr std::uint32_t kRewriteNameBound = 259;


// Decides, for each entry of the chain, whether it is dropped.
class EntryFilter {
 public:
  virtual ~EntryFilter() = default;
  virtual bool Drop(const char* name) const = 0;
};

// A filter of the deleting calls, which name each entry they drop.
class ReportingFilter : public EntryFilter {
 public:
  bool Drop(const char* name) const override {
    if (!Chooses(name)) return false;
    if (on_drop_ != nullptr && *on_drop_) (*on_drop_)(name);
    return true;
  }
  // Called with the name of each entry dropped from now on (null: none).
  void Report(const std::function<void(const char*)>* on_drop) { on_drop_ = on_drop; }

 private:
  virtual bool Chooses(const char* name) const = 0;
  const std::function<void(const char*)>* on_drop_ = nullptr;
};

// Supprime and DeleteEntries: the upper-cased name against each upper-cased
// pattern, by the archive's 8.3 rule or as a glob.
class PatternFilter : public ReportingFilter {
 public:
  PatternFilter(std::vector<std::string> patterns, PatternRule rule)
      : patterns_(std::move(patterns)), rule_(rule) {}

 private:
  bool Chooses(const char* name) const override {
    char upper[chain::kNameBufferSize + 1];
    std::strncpy(upper, name, sizeof upper - 1);
    upper[sizeof upper - 1] = '\0';
    platform::StrUpr(upper);
    for (const std::string& p : patterns_) {
      if (MatchEntryName(rule_, upper, p.c_str()) != 0) return true;
    }
    return false;
  }

  std::vector<std::string> patterns_;
  PatternRule rule_;
};

// DeleteSelectedEntries: the caller's own choice, by name.
class ChoiceFilter : public ReportingFilter {
 public:
  explicit ChoiceFilter(const std::function<bool(const char*)>& select) : select_(select) {}

 private:
  bool Chooses(const char* name) const override { return select_ && select_(name); }

  const std::function<bool(const char*)>& select_;
};

// Names compare as the archive compares them (platform::StrICmp): ASCII
// letters ignoring case, every other byte as it is. Two names are one name
// exactly when their keys are equal, so a hash of the key finds a name in
// constant time where a scan of the list would make a rewrite of n entries
// against n names cost n * n comparisons.
std::string NameKey(const char* name) {
  std::string key(name);
  platform::StrUpr(&key[0]);
  return key;
}

// Remplace and UpdateFiles: an entry is dropped when its name is one of the
// names given (count of them, each ended by a NUL), ignoring case.
class NameListFilter : public EntryFilter {
 public:
  NameListFilter(const char* names, std::size_t count) {
    keys_.reserve(count);
    for (std::size_t i = 0; i < count; ++i, names += std::strlen(names) + 1) keys_.insert(NameKey(names));
  }
  bool Drop(const char* name) const override { return keys_.count(NameKey(name)) > 0; }

 private:
  std::unordered_set<std::string> keys_;
};

// Drops nothing: a pass that only finds where the chain ends.
class KeepAll : public EntryFilter {
 public:
  bool Drop(const char*) const override { return false; }
};

// Drops nothing; notes the latest stamp (DosStamp) of each name in the chain,
// for update by time.
class StampCollector : public EntryFilter {
 public:
  explicit StampCollector(const Context& ctx) : ctx_(ctx) {}
  bool Drop(const char* name) const override {
    const std::uint32_t stamp = DosStamp(ctx_.entry.dos_date, ctx_.entry.dos_time);
    std::uint32_t& latest = latest_[NameKey(name)];
    if (stamp > latest) latest = stamp;
    return false;
  }
  bool Find(const std::string& name, std::uint32_t* stamp) const {
    const auto it = latest_.find(NameKey(name.c_str()));
    if (it == latest_.end()) return false;
    *stamp = it->second;
    return true;
  }

 private:
  const Context& ctx_;
  mutable std::unordered_map<std::string, std::uint32_t> latest_;
};

// The new archive being built, and everything that must be undone on failure.
//
// The archive's directory is looked up once, at the start, and every file of
// the rewrite is named relative to it: a neighbour who renames the directory
// or puts a link in its place meanwhile cannot send the copy, the rename or
// the clean-up anywhere else. A symbolic link at the archive path is resolved
// in that same step, so the file it points to is rewritten in its own
// directory and the link stays a link.
struct Rewrite {
  Context& ctx;
  const char* archive_path;  // as the caller gave it, for messages
  platform::DirHandle dir;
  char name[platform::kMaxPath] = {};       // the archive's name in dir
  Handle archive = kInvalidHandle;
  Handle temp = kInvalidHandle;
  char temp_name[platform::kMaxPath] = {};  // the copy's name in dir, "" when none

  TempForm form;             // how the copy is named

  // Where the last pass over the chain found its end, and the file's size
  // then: what lies between is not copied.
  std::uint32_t chain_end = 0;
  std::uint64_t file_size = 0;

  Rewrite(Context& c, const char* path, TempForm f) : ctx(c), archive_path(path), form(f) {}
  ~Rewrite() { Abandon(); }  // dir, a member, closes after it

  // Closes what is open and deletes the temporary file: the archive stays
  // as it was.
  void Abandon() {
    if (temp != kInvalidHandle) {
      platform::Close(temp);
      temp = kInvalidHandle;
    }
    if (temp_name[0] != '\0') {
      platform::RemoveTemporaryAt(dir.get(), temp_name);
      temp_name[0] = '\0';
    }
    if (archive != kInvalidHandle) {
      platform::Close(archive);
      archive = kInvalidHandle;
    }
  }

  // Opens the archive's directory and the archive in it, in Update mode: the
  // platform holds other writers off (other processes too) until the rewrite
  // is in place, and a writer it had to wait for finds the new archive.
  // A dry run only reads: it needs no write access and takes no writer's
  // lock; a rewrite opens for update and holds other writers off.
  bool OpenArchive(bool dry_run = false) {
    dir = platform::DirHandle(OpenArchiveDir(ctx, archive_path, name));
    if (!dir.valid()) return false;
    archive = platform::OpenFileAt(dir.get(), name, dry_run ? platform::OpenMode::Read : platform::OpenMode::Update);
    if (archive == kInvalidHandle) {
      chain::FailFirstFromPlatform(ctx, archive_path);
      return false;
    }
    return true;
  }

  // Creates the copy beside the archive, readable by its owner alone, and
  // gives it the archive's access (and, for a superuser, its owner and group)
  // before a single byte of the archive is in it. A file system that cannot
  // copy the permissions is no reason to fail: the copy stays private.
  bool CreateTemp() {
    temp = CreateTemporaryBeside(dir.get(), name, platform::NewFileAccess::Private, form, temp_name);
    if (temp == kInvalidHandle) {
      chain::FailFirstFromPlatform(ctx, archive_path);
      return false;
    }
    platform::CopyPermissions(archive, temp);
    return true;
  }

  // Writes the first n bytes of the header record at the start of the copy.
  bool WriteHeader(std::uint32_t n) {
    if (platform::Seek(temp, 0, platform::Origin::Begin) != 0 ||
        !chain::WriteFull(temp, ctx.header.bytes, n)) {
      chain::FailFirstFromPlatform(ctx, archive_path);
      return false;
    }
    return true;
  }

  // The copy is complete: to disk, closed, and renamed over the archive while
  // the archive is still open and locked, so no other writer slips in between
  // (ReplaceHeldAt closes the archive in every case).
  bool Commit() {
    if (!platform::Flush(temp)) {
      chain::FailFirstFromPlatform(ctx, archive_path);
      return false;
    }
    const bool closed = platform::Close(temp);
    temp = kInvalidHandle;
    if (!closed) {
      chain::FailFirstFromPlatform(ctx, archive_path);
      return false;
    }
    const bool replaced = platform::ReplaceHeldAt(dir.get(), temp_name, name, archive);
    archive = kInvalidHandle;
    if (!replaced) {
      chain::FailFirstFromPlatform(ctx, archive_path);
      return false;
    }
    temp_name[0] = '\0';  // it is the archive now
    return true;
  }
};

enum class HeaderCheck { Ok, NotArchive, Failed };

// Reads up to 480 header bytes and judges them. An archive whose entries
// would begin inside the 128-byte prefix (which is written back whole) is
// damaged, not one to rewrite.
HeaderCheck CheckHeader(Rewrite& rw) {
  switch (chain::ReadHeaderPrefix(rw.archive, kArchiveHeaderSize, true, &rw.ctx.header, nullptr)) {
    case chain::HeaderResult::Ok:
      break;
    case chain::HeaderResult::ReadFailed:
      chain::FailFirstFromPlatform(rw.ctx, rw.archive_path);
      return HeaderCheck::Failed;
    case chain::HeaderResult::Short:
      chain::FailFirst(rw.ctx, Failure::NotArchive, rw.archive_path);
      return HeaderCheck::Failed;
    case chain::HeaderResult::NotArchive:
      chain::FailFirst(rw.ctx, Failure::NotArchive, rw.archive_path);
      return HeaderCheck::NotArchive;
  }
  if (HeaderDataOffset(rw.ctx.header) < kHeaderPrefixSize) {
    chain::FailFirst(rw.ctx, Failure::Damaged, rw.archive_path);
    return HeaderCheck::Failed;
  }
  return HeaderCheck::Ok;
}

// The one sequential pass: the header's first data_offset bytes, then every
// entry the filter keeps, its next_offset moved to its new place, the rest of
// it copied as it is. Dropped entries lower entry_count. With no temporary
// file (temp invalid) the pass only walks and judges the chain. Bytes after
// the chain are not copied. On success the copy is positioned after its last
// entry.
bool CopyChain(Rewrite& rw, const EntryFilter& filter) {
  Context& ctx = rw.ctx;
  const std::uint32_t data_offset = HeaderDataOffset(ctx.header);
  const bool writing = rw.temp != kInvalidHandle;
  if (writing && !rw.WriteHeader(data_offset)) return false;

  chain::Walk walk;
  if (!chain::StartWalk(&walk, rw.archive, data_offset, HeaderEntryCount(ctx.header))) {
    chain::FailFirst(ctx, HeaderEntryCount(ctx.header) < 0 ? Failure::Damaged : chain::FailureFromLastError(),
         rw.archive_path);
    return false;
  }
  std::uint32_t write_at = data_offset;
  chain::HandleSink sink(rw.temp);
  for (;;) {
    EntryHeader& e = ctx.entry;
    chain::EntryPlace place;
    const chain::Step step = chain::NextEntry(&walk, &e, &place);
    if (step == chain::Step::End) {
      rw.chain_end = walk.next;
      rw.file_size = walk.file_size;
      break;
    }
    if (step != chain::Step::Entry) {
      chain::FailFirst(ctx, step == chain::Step::ReadFailed ? chain::FailureFromLastError() : Failure::Damaged,
           rw.archive_path);
      return false;
    }
    chain::NameBuffer name;
    if (!chain::TakeName(rw.archive, e, place, kRewriteNameBound, name, nullptr)) {
      chain::FailFirstFromPlatform(ctx, rw.archive_path);
      return false;
    }
    if (filter.Drop(name)) {
      SetHeaderEntryCount(&ctx.header, static_cast<std::int16_t>(HeaderEntryCount(ctx.header) - 1));
      continue;
    }
    if (!writing) continue;
    const std::uint32_t size = place.end - place.start;
    write_at += size;
    e.next_offset = write_at;
    if (!chain::WriteEntryHeader(rw.temp, e)) {
      chain::SetFirstError(&ctx.error, chain::FailureFromLastError(), rw.archive_path, name);
      return false;
    }
    switch (chain::CopyBytes(rw.archive, size - kEntryHeaderSize, sink, ctx.scratch, nullptr)) {
      case chain::CopyResult::Ok:
        break;
      case chain::CopyResult::ReadFailed:
        chain::SetFirstError(&ctx.error, chain::FailureFromLastError(), rw.archive_path, name);
        return false;
      case chain::CopyResult::Truncated:
        chain::SetFirstError(&ctx.error, Failure::Damaged, rw.archive_path, name);
        return false;
      case chain::CopyResult::WriteFailed:
        platform::SetLastReason(sink.reason());
        chain::SetFirstError(&ctx.error, chain::FailureFromLastError(), rw.archive_path, name);
        return false;
    }
  }
  return true;
}

// After a pass over the chain (CopyChain), before the copy is made: true
// (ctx.error set, TailEntries) when complete entries lie after the chain and
// the caller did not give them up, or (ctx.error set) when the bytes there
// could not be read. Nothing has been written then, and nothing is.
bool TailRefused(Rewrite& rw, bool discard_tail) {
  return !discard_tail && !salvage::TailMayGo(rw.ctx, rw.archive, rw.archive_path, rw.chain_end, rw.file_size);
}

// Supprime and DeleteEntries: 0 when the new archive has replaced the old, 1
// for a file of another format, -1 otherwise with the archive unchanged.
// With only_if_matched, the chain is walked once first on the same open
// archive, and an archive where nothing matches is left untouched. Without
// discard_tail (only with only_if_matched), complete entries after the chain
// refuse the rewrite (TailRefused); a dry run does not look for them.
std::int32_t DeleteFiltered(Context& ctx, const char* archive_path, ReportingFilter& filter, TempForm form,
                            bool only_if_matched, const std::function<void(const char*)>* on_deleted,
                            bool dry_run, bool discard_tail);

std::int32_t DeleteMatching(Context& ctx, const char* archive_path, std::vector<std::string> patterns,
                            TempForm form, bool only_if_matched = false,
                            const std::function<void(const char*)>* on_deleted = nullptr,
                            PatternRule rule = PatternRule::Dos, bool dry_run = false,
                            bool discard_tail = true) {
  ctx.error = ErrorInfo();
  for (std::string& p : patterns) {
    // No pattern means every entry, whichever rule reads the patterns.
    if (p.empty()) p = rule == PatternRule::Glob ? "*" : "*.*";
    if (p.size() > 255) {
      chain::FailFirst(ctx, Failure::BadArgument, archive_path);
      return -1;
    }
    platform::StrUpr(&p[0]);
  }
  PatternFilter filter(std::move(patterns), rule);
  return DeleteFiltered(ctx, archive_path, filter, form, only_if_matched, on_deleted, dry_run, discard_tail);
}

// The rewrite of DeleteMatching, with the entries that go chosen by filter.
std::int32_t DeleteFiltered(Context& ctx, const char* archive_path, ReportingFilter& filter, TempForm form,
                            bool only_if_matched, const std::function<void(const char*)>* on_deleted,
                            bool dry_run, bool discard_tail) {
  if (archive_path == nullptr) {
    chain::FailFirst(ctx, Failure::BadArgument, nullptr);
    return -1;
  }
  Rewrite rw(ctx, archive_path, form);
  if (!rw.OpenArchive(dry_run)) return -1;
  switch (CheckHeader(rw)) {
    case HeaderCheck::Ok:
      break;
    case HeaderCheck::NotArchive:
      return 1;
    case HeaderCheck::Failed:
      return -1;
  }
  if (only_if_matched || dry_run) {
    // A pass without a copy only walks and counts: the count it lowers is
    // put back for the pass that writes. A dry run names what it would
    // delete in this pass and stops after it.
    if (dry_run) filter.Report(on_deleted);
    const ArchiveHeader whole = ctx.header;
    if (!CopyChain(rw, filter)) return -1;
    const bool none = HeaderEntryCount(ctx.header) == HeaderEntryCount(whole);
    ctx.header = whole;
    if (none) {
      chain::FailFirst(ctx, Failure::NothingMatched, archive_path);
      return 0;
    }
    if (dry_run) return 0;
    if (TailRefused(rw, discard_tail)) return -1;
  }
  filter.Report(on_deleted);
  if (!rw.CreateTemp()) return -1;
  if (!CopyChain(rw, filter)) return -1;
  if (!rw.WriteHeader(HeaderDataOffset(ctx.header))) return -1;
  return rw.Commit() ? 0 : -1;
}

// One enumeration of file_spec through the platform's directory search.
Found SearchFiles(Context& ctx, const char* file_spec, const FoundItem& visit) {
  platform::FindData data;
  platform::FindHandle find = platform::FindFirst(file_spec, &data);
  if (find == nullptr) {
    const platform::Error why = platform::LastError();
    if (why == platform::Error::FileNotFound || why == platform::Error::PathNotFound) {
      return Found::Nothing;
    }
    chain::FailFirstFromPlatform(ctx, file_spec);
    return Found::Failed;
  }
  Found result = Found::Some;
  for (;;) {
    if (!visit(data)) {
      result = Found::Failed;
      break;
    }
    if (!platform::FindNext(find, &data)) {
      if (platform::LastError() != platform::Error::FileNotFound) {
        chain::FailFirstFromPlatform(ctx, file_spec);
        result = Found::Failed;
      }
      break;
    }
  }
  platform::FindClose(find);
  return result;
}

}  // namespace

std::int32_t Supprime(Context& ctx, const char* archive_path, const char* pattern) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  std::vector<std::string> patterns;
  patterns.emplace_back(pattern == nullptr ? "" : pattern);
  return DeleteMatching(ctx, archive_path, std::move(patterns), TempForm::Backup);
}

std::int32_t DeleteEntries(Context& ctx, const char* archive_path, const char* const* patterns,
                           std::size_t count) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  std::vector<std::string> list;
  for (std::size_t i = 0; patterns != nullptr && i < count; ++i) {
    list.emplace_back(patterns[i] == nullptr ? "" : patterns[i]);
  }
  if (list.empty()) list.emplace_back("");
  return DeleteMatching(ctx, archive_path, std::move(list), TempForm::Marked);
}

std::int32_t DeleteMatchingEntries(Context& ctx, const char* archive_path, const char* const* patterns,
                                   std::size_t count, const std::function<void(const char* name)>& on_deleted,
                                   PatternRule rule, bool dry_run, bool discard_tail) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  std::vector<std::string> list;
  for (std::size_t i = 0; patterns != nullptr && i < count; ++i) {
    list.emplace_back(patterns[i] == nullptr ? "" : patterns[i]);
  }
  if (list.empty()) list.emplace_back("");
  return DeleteMatching(ctx, archive_path, std::move(list), TempForm::Marked, true, &on_deleted, rule, dry_run,
                        discard_tail);
}

std::int32_t DeleteSelectedEntries(Context& ctx, const char* archive_path,
                                   const std::function<bool(const char* name)>& select,
                                   const std::function<void(const char* name)>& on_deleted, bool dry_run,
                                   bool discard_tail) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  ctx.error = ErrorInfo();
  ChoiceFilter filter(select);
  return DeleteFiltered(ctx, archive_path, filter, TempForm::Marked, true, &on_deleted, dry_run, discard_tail);
}

std::int32_t Remplace(Context& ctx, const char* archive_path, const char* file_spec) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  ctx.error = ErrorInfo();
  if (archive_path == nullptr || file_spec == nullptr || std::strlen(file_spec) >= platform::kMaxPath) {
    chain::FailFirst(ctx, Failure::BadArgument, file_spec);
    return -1;
  }
  char prefix[platform::kMaxPath];
  prefix[0] = '\0';
  if (platform::kWindowsPaths) {
    char drive[256];
    char dir[256];
    platform::SplitPath(file_spec, drive, dir, nullptr, nullptr);
    if (!Append(prefix, drive) || !Append(prefix, dir)) {
      chain::FailFirst(ctx, Failure::BadArgument, file_spec);
      return -1;
    }
  } else {
    // SplitPath cuts a part at 255 characters, and a directory part may be
    // longer here: the prefix is the path up to its last separator.
    const char* slash = std::strrchr(file_spec, '/');
    const std::size_t n = slash == nullptr ? 0 : static_cast<std::size_t>(slash - file_spec) + 1;
    std::memcpy(prefix, file_spec, n);
    prefix[n] = '\0';
  }

  NameList list;
  const Found found = CollectNames(
      ctx, [&](const FoundItem& visit) { return SearchFiles(ctx, file_spec, visit); }, prefix,
      archive_path, &list);
  const char* names = list.names;
  const std::size_t name_count = list.count;
  std::int32_t result = -1;
  if (found == Found::Nothing) {
    chain::FailFirst(ctx, Failure::NothingMatched, file_spec);
    result = 0;
  } else if (found == Found::Some) {
    Rewrite rw(ctx, archive_path, TempForm::Backup);
    NameListFilter filter(names, name_count);
    if (rw.OpenArchive() && CheckHeader(rw) == HeaderCheck::Ok) {
      if (name_count == 0) {
        // Only directories or the archive itself: nothing to add, and no
        // temporary file is made; the chain is still judged.
        if (CopyChain(rw, filter)) {
          chain::FailFirst(ctx, Failure::NothingMatched, file_spec);
          result = 0;
        }
      } else if (rw.CreateTemp() && CopyChain(rw, filter)) {
        std::int32_t added = 0;
        bool ok = true;
        const char* name = names;
        for (std::size_t i = 0; i < name_count && ok; ++i, name += std::strlen(name) + 1) {
          char path[platform::kMaxPath];
          path[0] = '\0';
          Append(path, prefix);
          Append(path, name);
          if (HeaderEntryCount(ctx.header) >= kMaxEntries) {
            chain::FailFirst(ctx, Failure::TooManyEntries, path);
            ok = false;
          } else if (AddEntry(ctx, path, METHOD_COMPRESSED, rw.temp) != 0) {
            ok = false;
          } else {
            ++added;
            SetHeaderEntryCount(&ctx.header,
                                static_cast<std::int16_t>(HeaderEntryCount(ctx.header) + 1));
          }
        }
        if (ok && rw.WriteHeader(kHeaderPrefixSize) && rw.Commit()) result = added;
      }
    }
  }
  platform::Free(list.names);
  return result;
}


std::int32_t UpdateFiles(Context& ctx, const char* archive_path, const char* const* paths,
                         std::size_t count, const AddOptions& options) {
  const platform::CancelScope cancel_scope(ctx.cancel);
  ctx.error = ErrorInfo();
  if (archive_path == nullptr || (count > 0 && paths == nullptr)) {
    chain::FailFirst(ctx, Failure::BadArgument, archive_path);
    return -1;
  }
  // The files that are added, the entry names they replace, and their
  // stamps (DosStamp), all from one look at each file: with many files, a
  // look that opens each would cost several system calls more a file.
  std::vector<const char*> adds;
  std::vector<std::string> names;
  std::vector<std::uint32_t> file_stamps;
  for (std::size_t i = 0; i < count; ++i) {
    const char* path = paths[i];
    if (path == nullptr || std::strlen(path) >= platform::kMaxPath) {
      chain::FailFirst(ctx, Failure::BadArgument, path);
      return -1;
    }
    platform::FileInfo info;
    if (!platform::GetInfo(path, &info)) {
      chain::FailFirstFromPlatform(ctx, path);
      return -1;
    }
    if ((info.attributes & platform::ATTR_DIRECTORY) != 0) continue;
    if (platform::StrICmp(path, archive_path) == 0) continue;
    char name[256];
    char ext[256];
    platform::SplitPath(path, nullptr, nullptr, name, ext);
    adds.push_back(path);
    names.push_back(std::string(name) + ext);
    // As the file would be stored: in ctx's zone, under its forced stamp.
    EntryStampOf(ctx, info, &info.dos_date, &info.dos_time);
    file_stamps.push_back(DosStamp(info.dos_date, info.dos_time));
  }
  // A name given again later is added there only: each name's last place
  // is found first, and a file is kept only at the last place of its name.
  std::unordered_map<std::string, std::size_t> last_place;
  last_place.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) last_place[NameKey(names[i].c_str())] = i;
  std::vector<const char*> kept_adds;
  std::vector<std::string> kept_names;
  std::vector<std::uint32_t> kept_stamps;
  for (std::size_t i = 0; i < adds.size(); ++i) {
    if (last_place[NameKey(names[i].c_str())] != i) continue;
    kept_adds.push_back(adds[i]);
    kept_names.push_back(names[i]);
    kept_stamps.push_back(file_stamps[i]);
  }
  if (kept_adds.empty()) {
    chain::FailFirst(ctx, Failure::NothingMatched, archive_path);
    return 0;
  }

  Rewrite rw(ctx, archive_path, TempForm::Marked);
  if (!rw.OpenArchive(options.dry_run) || CheckHeader(rw) != HeaderCheck::Ok) return -1;

  // Which files go in is decided on this open of the archive, from the
  // stamps its entries have now, so the archive judged is the one rewritten.
  const bool choosing = options.only_newer || options.only_existing || options.dry_run ||
                        static_cast<bool>(options.on_choice);
  if (choosing) {
    StampCollector stamps(ctx);
    const ArchiveHeader whole = ctx.header;
    if (!CopyChain(rw, stamps)) return -1;  // no copy yet: only walks
    ctx.header = whole;
    std::vector<const char*> chosen_adds;
    std::vector<std::string> chosen_names;
    for (std::size_t i = 0; i < kept_adds.size(); ++i) {
      std::uint32_t stored = 0;
      UpdateChoice choice = UpdateChoice::Replace;
      if (!stamps.Find(kept_names[i], &stored)) {
        choice = options.only_existing ? UpdateChoice::NotInArchive : UpdateChoice::Add;
      } else if (options.only_newer) {
        // Equal is not newer: a file put back from the archive has the
        // entry's own stamp and would otherwise be stored again.
        if (kept_stamps[i] <= stored) choice = UpdateChoice::NotNewer;
      }
      if (options.on_choice) options.on_choice(kept_adds[i], choice);
      if (choice == UpdateChoice::Add || choice == UpdateChoice::Replace) {
        chosen_adds.push_back(kept_adds[i]);
        chosen_names.push_back(kept_names[i]);
      }
    }
    kept_adds.swap(chosen_adds);
    kept_names.swap(chosen_names);
    if (options.dry_run) return static_cast<std::int32_t>(kept_adds.size());
    if (kept_adds.empty()) {
      chain::FailFirst(ctx, Failure::NothingMatched, archive_path);
      return 0;
    }
  }
  if (!options.discard_tail) {
    if (!choosing) {  // the pass that finds the chain's end
      const ArchiveHeader whole = ctx.header;
      if (!CopyChain(rw, KeepAll())) return -1;
      ctx.header = whole;
    }
    if (TailRefused(rw, false)) return -1;
  }

  std::string list;
  for (const std::string& n : kept_names) list.append(n.c_str(), n.size() + 1);
  NameListFilter filter(list.data(), kept_names.size());
  if (!rw.CreateTemp() || !CopyChain(rw, filter)) return -1;
  // All or nothing: the entries a file replaces are already left out of the
  // copy, so a file that cannot fit fails the rewrite rather than being
  // skipped (on_too_large), which would lose them.
  AddOptions appending = options;
  appending.on_too_large = nullptr;
  if (AppendPaths(ctx, rw.temp, kept_adds.data(), kept_adds.size(), options.method, &appending) != 0) {
    return -1;
  }
  if (!rw.WriteHeader(kHeaderPrefixSize) || !rw.Commit()) return -1;
  return static_cast<std::int32_t>(kept_adds.size());
}

}  // namespace kestrun
