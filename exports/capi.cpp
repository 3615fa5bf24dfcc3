// The C API for programs (kestrun/capi.h): readers and writers of archives
// over the library's own pieces, the ones the tool's reading, listing and
// adding go through: the chain walk and its name rule (archive/chain.h), the
// codec's expansion with its bound on each entry's bytes, AddEntry and
// WritePreparedEntry for entries, DeleteMatchingEntries for the rewrite, and
// the platform's directory-relative placement for extraction.
//
// A handle owns a Context (the codec's record, scratch, the detail of the
// last failure) and whatever it has open. Nothing is thrown across this
// boundary: every entry point catches, and an escaping exception becomes
// KESTRUN_E_NO_MEMORY (the only one the library's containers throw).
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/chain.h"
#include "archive/writer_internal.h"
#include "codec/codec.h"
#include "codec/memory_io.h"
#include "kestrun/capi.h"
#include "platform/platform.h"

namespace {

using kestrun::ErrorInfo;
using kestrun::Failure;
namespace chain = kestrun::chain;
namespace platform = kestrun::platform;

// The result codes are the failures negated, in their order.
static_assert(KESTRUN_E_NOT_FOUND == -static_cast<int>(Failure::NotFound), "one order");
static_assert(KESTRUN_E_LOCKED_ELSEWHERE == -static_cast<int>(Failure::LockedElsewhere), "one order");

kestrun_result ResultOf(Failure f) { return static_cast<kestrun_result>(-static_cast<int>(f)); }

// What every handle keeps of its last call: the result, its detail and the
// line kestrun_*_detail(KESTRUN_DETAIL_TEXT) gives.
struct Detail {
  kestrun_result result = KESTRUN_OK;
  ErrorInfo error{};
  char text[kestrun::kMaxPath + 512] = "";

  kestrun_result Ok() {
    result = KESTRUN_OK;
    error = ErrorInfo{};
    text[0] = '\0';
    return KESTRUN_OK;
  }
  // Takes the failure recorded in `from` (a context's LastFailure).
  kestrun_result Take(const ErrorInfo& from) { return Set(ResultOf(from.failure), from); }
  kestrun_result Set(kestrun_result r, const ErrorInfo& from) {
    result = r;
    error = from;
    std::snprintf(text, sizeof text, "%s%s%s%s%s%s%s", kestrun_result_text(r),
                  error.entry[0] != '\0' ? ": " : "", error.entry, error.path[0] != '\0' ? ": " : "",
                  error.path, error.system_error > 0 ? ": " : "",
                  error.system_error > 0 ? std::strerror(error.system_error) : "");
    return r;
  }
  const char* Give(kestrun_detail which) const {
    switch (which) {
      case KESTRUN_DETAIL_TEXT: return text;
      case KESTRUN_DETAIL_PATH: return result == KESTRUN_OK ? "" : error.path;
      case KESTRUN_DETAIL_ENTRY: return result == KESTRUN_OK ? "" : error.entry;
    }
    return "";
  }
};

// A failure of the call itself (no system call behind it unless failure is
// the one the platform last gave, which SetError then keeps with it).
kestrun_result Fail(Detail* d, Failure failure, const char* path, const char* entry) {
  ErrorInfo e{};
  chain::SetError(&e, failure, path, entry);
  return d->Set(ResultOf(failure), e);
}

kestrun_result FailPlatform(Detail* d, const char* path, const char* entry) {
  return Fail(d, chain::FailureFromLastError(), path, entry);
}

// A duplicate of the caller's descriptor in *file, so that closing the
// handle never closes theirs.
kestrun_result TakeCopy(int fd, Detail* d, platform::FileHandle* file) {
  if (fd < 0) return Fail(d, Failure::BadArgument, nullptr, nullptr);
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    ErrorInfo e{};
    chain::SetError(&e, Failure::Io, nullptr, nullptr);
    e.system_error = errno;
    return d->Set(KESTRUN_E_IO, e);
  }
  *file = platform::FileHandle(copy);
  return KESTRUN_OK;
}

bool SameNameIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const int ca = std::toupper(static_cast<unsigned char>(*a));
    const int cb = std::toupper(static_cast<unsigned char>(*b));
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

// A DOS stamp (local time) as seconds since 1970; -1 for one that names no
// real time.
std::int64_t SecondsOf(std::uint16_t dos_date, std::uint16_t dos_time) {
  std::int64_t seconds = 0;
  return kestrun::platform::SecondsOfDosStamp(dos_date, dos_time, kestrun::platform::StampZone::Local, &seconds)
             ? seconds
             : -1;
}

// The caller's buffer as a codec sink; the size was checked before.
class BufferSink : public kestrun::codec::Sink {
 public:
  BufferSink(std::uint8_t* to, std::size_t capacity) : to_(to), left_(capacity) {}
  bool Write(const std::uint8_t* buffer, std::uint32_t n) override {
    if (n > left_) return false;
    std::memcpy(to_, buffer, n);
    to_ += n;
    left_ -= n;
    return true;
  }

 private:
  std::uint8_t* to_;
  std::size_t left_;
};

// The caller's callback as a codec sink: a nonzero answer stops the read.
class CallbackSink : public kestrun::codec::Sink {
 public:
  CallbackSink(kestrun_write_fn fn, void* user) : fn_(fn), user_(user) {}
  bool Write(const std::uint8_t* buffer, std::uint32_t n) override {
    if (n == 0) return true;
    stopped_ = fn_(user_, buffer, n) != 0;
    return !stopped_;
  }

 private:
  kestrun_write_fn fn_;
  void* user_;
  bool stopped_ = false;
};

struct Item {
  kestrun::EntryInfo info;
  chain::EntryPlace place;
};

// The objects behind the C handles: kestrun_reader and kestrun_writer are
// only declared, and the entry points convert their pointers to these, so
// that nothing of them is a global name of the library.
struct Reader {
  kestrun::ContextPtr ctx;
  Detail detail;
  std::string path;                      // a path reader's archive ("" otherwise)
  platform::FileHandle file;             // a path or descriptor reader's file
  const std::uint8_t* memory = nullptr;  // a memory reader's bytes
  std::uint64_t memory_size = 0;
  bool in_memory = false;
  std::unique_ptr<chain::ArchiveReader> reader;
  std::vector<Item> entries;
  std::size_t next = 0;      // the entry kestrun_reader_next() moves to
  bool has_current = false;  // entries[next - 1] is the current entry
  bool overwrite = false;

  const Item* Current() const { return has_current ? &entries[next - 1] : nullptr; }
  const char* Where() const { return path.empty() ? nullptr : path.c_str(); }

  // Reads the header and walks the whole chain into `entries`, as the
  // tool's listing walks it; a break anywhere fails the open.
  kestrun_result Load() {
    entries.clear();
    next = 0;
    has_current = false;
    std::uint64_t size = memory_size;
    if (in_memory) {
      reader.reset(new chain::ArchiveReader(memory, memory_size));
    } else {
      if (!platform::GetFileSize(file.get(), &size)) return FailPlatform(&detail, Where(), nullptr);
      reader.reset(new chain::ArchiveReader(file.get()));
    }
    kestrun::ArchiveHeader& header = ctx->header;
    std::memset(header.bytes, 0, sizeof header.bytes);
    std::uint32_t got = 0;
    if (!reader->ReadAt(0, header.bytes, kestrun::kHeaderPrefixSize, &got)) {
      return FailPlatform(&detail, Where(), nullptr);
    }
    if (got < kestrun::kHeaderPrefixSize || kestrun::HeaderFormatTag(header) != kestrun::kFormatTag) {
      return Fail(&detail, Failure::NotArchive, Where(), nullptr);
    }
    const std::int16_t count = kestrun::HeaderEntryCount(header);
    if (count < 0) return Fail(&detail, Failure::Damaged, Where(), nullptr);
    chain::Walk walk;
    walk.archive = in_memory ? platform::kInvalidHandle : file.get();
    walk.reader = reader.get();
    walk.file_size = size;
    walk.next = kestrun::HeaderDataOffset(header);
    walk.remaining = count;
    entries.reserve(static_cast<std::size_t>(count));
    for (;;) {
      Item item{};
      const chain::Step step = chain::NextEntry(&walk, &item.info.header, &item.place);
      if (step == chain::Step::End) break;
      if (step != chain::Step::Entry) {
        entries.clear();
        if (step == chain::Step::ReadFailed) return FailPlatform(&detail, Where(), nullptr);
        return Fail(&detail, Failure::Damaged, Where(), nullptr);
      }
      item.info.offset = item.place.start;
      item.info.packed_size = chain::DataLength(item.place);
      if (!chain::TakeName(*reader, item.info.header, item.place, chain::kMaxLongNameLength,
                           item.info.name, nullptr)) {
        entries.clear();
        return FailPlatform(&detail, Where(), nullptr);
      }
      entries.push_back(item);
    }
    return detail.Ok();
  }

  // Expands (or copies) one entry into `sink` and checks its CRC.
  // sink_failure: what a refusal of the sink means.
  kestrun_result Expand(const Item& item, kestrun::codec::Sink& sink, Failure sink_failure,
                        const chain::HandleSink* file_sink) {
    const kestrun::EntryHeader& e = item.info.header;
    const char* name = item.info.name;
    auto sink_failed = [&]() {
      if (file_sink != nullptr) {
        platform::SetLastReason(file_sink->reason());
        const bool no_reason = file_sink->error() == platform::Error::None;
        return Fail(&detail, no_reason ? Failure::DiskFull : chain::FailureFromLastError(), nullptr, name);
      }
      return Fail(&detail, sink_failure, Where(), name);
    };
    if (e.method == kestrun::kMethodStored) {
      if (!chain::StoredDataInside(e, item.place)) return Fail(&detail, Failure::Damaged, Where(), name);
      std::uint16_t crc = 0;
      switch (chain::CopyBytes(*reader, item.place.data_start, e.original_size, sink, ctx->scratch, &crc)) {
        case chain::CopyResult::Ok:
          break;
        case chain::CopyResult::ReadFailed:
          return FailPlatform(&detail, Where(), name);
        case chain::CopyResult::Truncated:
          return Fail(&detail, Failure::Damaged, Where(), name);
        case chain::CopyResult::WriteFailed:
          return sink_failed();
      }
      if (crc != e.crc) return Fail(&detail, Failure::Damaged, Where(), name);
      return detail.Ok();
    }
    if (e.method != kestrun::kMethodCompressed) return Fail(&detail, Failure::Damaged, Where(), name);
    // The codec expands nothing for an empty entry, so its CRC is judged
    // here: an empty file's is 0, as a stored one's is checked above.
    if (e.original_size == 0 && e.crc != 0) return Fail(&detail, Failure::Damaged, Where(), name);
    const std::uint32_t limit = chain::DataLength(item.place);
    chain::ReaderSource source(*reader, item.place.data_start, limit);
    std::uint32_t size = e.original_size;
    std::uint16_t crc = e.crc;
    const int r = kestrun::codec::ExpandEntry(ctx->codec, source, sink, size, crc, limit);
    if (r == 0) return detail.Ok();
    if (r == -1 && source.failed()) return FailPlatform(&detail, Where(), name);
    if (r == -1) return sink_failed();
    return Fail(&detail, Failure::Damaged, Where(), name);
  }
};

struct Writer {
  kestrun::ContextPtr ctx;
  Detail detail;
  platform::DirHandle dir;            // a path writer's directory
  char name[kestrun::kMaxPath] = "";  // the archive's name there
  char temp[kestrun::kMaxPath] = "";  // the temporary being written there
  platform::FileHandle file;
  // A path writer's old archive, held open in Update mode from the open to
  // the replacement, which keeps other writers (other processes too) off it.
  platform::FileHandle old;
  kestrun::ArchiveHeader header{};
  std::int32_t count = 0;
  std::uint8_t method = kestrun::kMethodCompressed;
  bool ready = false;     // opened, not finished
  bool finished = false;

  ~Writer() {
    file.Close();
    old.Close();
    if (dir.valid() && temp[0] != '\0') platform::RemoveTemporaryAt(dir.get(), temp);
    // dir, a member, closes after this
  }

  // Where the next entry starts, and the step back to it after a failed add.
  bool Position(std::int64_t* at) {
    *at = platform::Seek(file.get(), 0, platform::Origin::Current);
    return *at >= 0;
  }
  void CutBackTo(std::int64_t at) {
    const platform::Reason kept = platform::LastReason();
    if (platform::Seek(file.get(), at, platform::Origin::Begin) == at) platform::Truncate(file.get());
    platform::SetLastReason(kept);
  }
  kestrun_result Start() {
    kestrun::FillNewArchiveHeader(&header);
    if (!chain::WriteFull(file.get(), header.bytes, kestrun::kArchiveHeaderSize)) {
      const bool no_reason = platform::LastError() == platform::Error::None;
      return Fail(&detail, no_reason ? Failure::DiskFull : chain::FailureFromLastError(), nullptr, nullptr);
    }
    ready = true;
    return detail.Ok();
  }
};

// Runs a call's body, turning an escaping exception into KESTRUN_E_NO_MEMORY.
template <typename Handle, typename Body>
kestrun_result Guard(Handle* h, Body body) noexcept {
  if (h == nullptr) return KESTRUN_E_BAD_ARGUMENT;
  try {
    return body();
  } catch (...) {
    try {
      return Fail(&h->detail, Failure::NoMemory, nullptr, nullptr);
    } catch (...) {
      return KESTRUN_E_NO_MEMORY;
    }
  }
}

Reader* AsReader(kestrun_reader* h) { return reinterpret_cast<Reader*>(h); }
const Reader* AsReader(const kestrun_reader* h) { return reinterpret_cast<const Reader*>(h); }
Writer* AsWriter(kestrun_writer* h) { return reinterpret_cast<Writer*>(h); }
const Writer* AsWriter(const kestrun_writer* h) { return reinterpret_cast<const Writer*>(h); }

Reader* NewReader() {
  std::unique_ptr<Reader> r(new (std::nothrow) Reader);
  if (!r) return nullptr;
  r->ctx = kestrun::NewContext();
  return r->ctx ? r.release() : nullptr;
}

Writer* NewWriter() {
  std::unique_ptr<Writer> w(new (std::nothrow) Writer);
  if (!w) return nullptr;
  w->ctx = kestrun::NewContext();
  return w->ctx ? w.release() : nullptr;
}

// A glob that matches exactly `name` (ignoring case, as every pattern does).
std::string ExactGlob(const char* name) {
  std::string pattern;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '*' || *p == '?' || *p == '[' || *p == ']' || *p == '\\') pattern += '\\';
    pattern += *p;
  }
  return pattern;
}

}  // namespace

extern "C" {

KESTRUN_API const char* kestrun_result_text(kestrun_result result) {
  switch (result) {
    case KESTRUN_OK: return "ok";
    case KESTRUN_END: return "no more entries";
    case KESTRUN_E_BUFFER_TOO_SMALL: return "buffer too small for the entry";
    case KESTRUN_E_CANCELLED: return "stopped by the caller";
    case KESTRUN_E_BAD_ARGUMENT: return "bad argument";
    default:
      break;
  }
  if (result < 0 && result >= KESTRUN_E_LOCKED_ELSEWHERE) {
    return kestrun::FailureText(static_cast<Failure>(-static_cast<int>(result)));
  }
  return "unknown result";
}

// ---------------------------------------------------------------------------
// Readers

KESTRUN_API kestrun_result kestrun_reader_open_path(kestrun_reader** out, const char* path) {
  if (out == nullptr) return KESTRUN_E_BAD_ARGUMENT;
  Reader* r = NewReader();
  *out = reinterpret_cast<kestrun_reader*>(r);
  if (r == nullptr) return KESTRUN_E_NO_MEMORY;
  return Guard(r, [&]() {
    if (path == nullptr || std::strlen(path) >= kestrun::kMaxPath) {
      return Fail(&r->detail, Failure::BadArgument, path, nullptr);
    }
    r->path = path;
    r->file = platform::FileHandle(platform::OpenFile(path, platform::OpenMode::Read));
    if (!r->file.valid()) return FailPlatform(&r->detail, path, nullptr);
    return r->Load();
  });
}

KESTRUN_API kestrun_result kestrun_reader_open_fd(kestrun_reader** out, int fd) {
  if (out == nullptr) return KESTRUN_E_BAD_ARGUMENT;
  Reader* r = NewReader();
  *out = reinterpret_cast<kestrun_reader*>(r);
  if (r == nullptr) return KESTRUN_E_NO_MEMORY;
  return Guard(r, [&]() {
    const kestrun_result taken = TakeCopy(fd, &r->detail, &r->file);
    if (taken != KESTRUN_OK) return taken;
    return r->Load();
  });
}

KESTRUN_API kestrun_result kestrun_reader_open_memory(kestrun_reader** out, const void* data, std::size_t size) {
  if (out == nullptr) return KESTRUN_E_BAD_ARGUMENT;
  Reader* r = NewReader();
  *out = reinterpret_cast<kestrun_reader*>(r);
  if (r == nullptr) return KESTRUN_E_NO_MEMORY;
  return Guard(r, [&]() {
    if (data == nullptr && size > 0) return Fail(&r->detail, Failure::BadArgument, nullptr, nullptr);
    static const std::uint8_t kNothing = 0;
    r->memory = data != nullptr ? static_cast<const std::uint8_t*>(data) : &kNothing;
    r->memory_size = size;
    r->in_memory = true;
    return r->Load();
  });
}

KESTRUN_API void kestrun_reader_close(kestrun_reader* r) { delete AsReader(r); }

KESTRUN_API kestrun_result kestrun_reader_set(kestrun_reader* handle, kestrun_option option, std::int64_t value) {
  Reader* r = AsReader(handle);
  return Guard(r, [&]() {
    if (option != KESTRUN_OPT_OVERWRITE || (value != 0 && value != 1)) {
      return Fail(&r->detail, Failure::BadArgument, nullptr, nullptr);
    }
    r->overwrite = value == 1;
    return r->detail.Ok();
  });
}

KESTRUN_API std::size_t kestrun_reader_count(const kestrun_reader* r) { return r ? AsReader(r)->entries.size() : 0; }

KESTRUN_API kestrun_result kestrun_reader_next(kestrun_reader* handle) {
  Reader* r = AsReader(handle);
  if (r == nullptr) return KESTRUN_E_BAD_ARGUMENT;
  r->detail.Ok();
  if (r->next >= r->entries.size()) {
    r->has_current = false;
    r->next = r->entries.size();
    return KESTRUN_END;
  }
  ++r->next;
  r->has_current = true;
  return KESTRUN_OK;
}

KESTRUN_API void kestrun_reader_rewind(kestrun_reader* handle) {
  Reader* r = AsReader(handle);
  if (r == nullptr) return;
  r->next = 0;
  r->has_current = false;
}

KESTRUN_API kestrun_result kestrun_reader_find(kestrun_reader* handle, const char* name) {
  Reader* r = AsReader(handle);
  return Guard(r, [&]() {
    r->has_current = false;
    r->next = 0;
    if (name == nullptr) return Fail(&r->detail, Failure::BadArgument, nullptr, nullptr);
    for (std::size_t i = 0; i < r->entries.size(); ++i) {
      if (SameNameIgnoringCase(r->entries[i].info.name, name)) {
        r->next = i + 1;
        r->has_current = true;
        return r->detail.Ok();
      }
    }
    return Fail(&r->detail, Failure::NotFound, r->Where(), name);
  });
}

KESTRUN_API const char* kestrun_reader_entry_name(const kestrun_reader* handle) {
  const Reader* r = AsReader(handle);
  const Item* item = r != nullptr ? r->Current() : nullptr;
  return item != nullptr ? item->info.name : "";
}

KESTRUN_API std::int64_t kestrun_reader_entry_field(const kestrun_reader* handle, kestrun_field field) {
  const Reader* r = AsReader(handle);
  const Item* item = r != nullptr ? r->Current() : nullptr;
  if (item == nullptr) return -1;
  const kestrun::EntryHeader& e = item->info.header;
  switch (field) {
    case KESTRUN_FIELD_SIZE: return e.original_size;
    case KESTRUN_FIELD_PACKED_SIZE: return item->info.packed_size;
    case KESTRUN_FIELD_METHOD: return e.method;
    case KESTRUN_FIELD_DOS_TIME: return kestrun::DosStamp(e.dos_date, e.dos_time);
    case KESTRUN_FIELD_MTIME: return SecondsOf(e.dos_date, e.dos_time);
    case KESTRUN_FIELD_ATTRIBUTES: return e.attributes;
    case KESTRUN_FIELD_CRC: return e.crc;
    case KESTRUN_FIELD_OFFSET: return item->info.offset;
  }
  return -1;
}

KESTRUN_API kestrun_result kestrun_reader_read(kestrun_reader* handle, void* buffer, std::size_t capacity,
                                               std::size_t* size) {
  Reader* r = AsReader(handle);
  return Guard(r, [&]() {
    const Item* item = r->Current();
    if (size != nullptr) *size = item != nullptr ? item->info.header.original_size : 0;
    if (item == nullptr || (buffer == nullptr && capacity > 0)) {
      return Fail(&r->detail, Failure::BadArgument, r->Where(), nullptr);
    }
    if (capacity < item->info.header.original_size) {
      ErrorInfo e{};
      chain::SetError(&e, Failure::BadArgument, r->Where(), item->info.name);
      return r->detail.Set(KESTRUN_E_BUFFER_TOO_SMALL, e);
    }
    BufferSink sink(static_cast<std::uint8_t*>(buffer), capacity);
    return r->Expand(*item, sink, Failure::Damaged, nullptr);
  });
}

KESTRUN_API kestrun_result kestrun_reader_read_cb(kestrun_reader* handle, kestrun_write_fn write, void* user) {
  Reader* r = AsReader(handle);
  return Guard(r, [&]() {
    const Item* item = r->Current();
    if (item == nullptr || write == nullptr) return Fail(&r->detail, Failure::BadArgument, r->Where(), nullptr);
    CallbackSink sink(write, user);
    return r->Expand(*item, sink, Failure::Cancelled, nullptr);
  });
}

KESTRUN_API kestrun_result kestrun_reader_extract(kestrun_reader* handle, const char* dir) {
  Reader* r = AsReader(handle);
  return Guard(r, [&]() {
    const Item* item = r->Current();
    if (item == nullptr || dir == nullptr) return Fail(&r->detail, Failure::BadArgument, dir, nullptr);
    const char* name = item->info.name;
    const kestrun::EntryHeader& e = item->info.header;
    // Names from the archive are untrusted: only one plain file name is ever
    // used in the directory.
    if (!platform::IsSafeFileName(name)) return Fail(&r->detail, Failure::UnsafeName, dir, name);
    platform::DirHandle d(platform::OpenDir(dir));
    if (!d.valid()) return FailPlatform(&r->detail, dir, name);
    const std::size_t dir_length = std::strlen(dir);
    const std::size_t room = dir_length + 1 + 40 < kestrun::kMaxPath ? 40 : 0;
    if (room == 0) return Fail(&r->detail, Failure::BadArgument, dir, name);
    char temp[kestrun::kMaxPath] = "";
    const platform::Handle out =
        platform::CreateTemporaryAt(d.get(), room, name, platform::NewFileAccess::Default, temp);
    if (out == platform::kInvalidHandle) return FailPlatform(&r->detail, dir, name);
    chain::HandleSink sink(out);
    kestrun_result result = r->Expand(*item, sink, Failure::Io, &sink);
    if (result == KESTRUN_OK) {
      platform::SetLastWriteDos(out, e.dos_date, e.dos_time);
      // An old file may be replaced: the new content is durable before it
      // takes the old one's place.
      if (r->overwrite && !platform::Flush(out)) result = FailPlatform(&r->detail, dir, name);
    }
    if (result == KESTRUN_OK) platform::SetAttributesOpen(out, e.attributes);
    if (!platform::Close(out) && result == KESTRUN_OK) result = FailPlatform(&r->detail, dir, name);
    if (result == KESTRUN_OK) {
      const platform::Placement placement =
          r->overwrite ? platform::Placement::Replace : platform::Placement::NoReplace;
      if (platform::RenameAt(d.get(), temp, name, placement, platform::Durability::Now)) return r->detail.Ok();
      result = platform::LastError() == platform::Error::AlreadyExists
                   ? Fail(&r->detail, Failure::Exists, dir, name)
                   : FailPlatform(&r->detail, dir, name);
    }
    const platform::Reason kept = platform::LastReason();
    platform::RemoveTemporaryAt(d.get(), temp);
    platform::SetLastReason(kept);
    return result;
  });
}

KESTRUN_API kestrun_result kestrun_reader_test(kestrun_reader* handle) {
  Reader* r = AsReader(handle);
  return Guard(r, [&]() {
    for (const Item& item : r->entries) {
      kestrun::codec::NullSink sink;
      const kestrun_result result = r->Expand(item, sink, Failure::Io, nullptr);
      if (result != KESTRUN_OK) return result;
    }
    return r->detail.Ok();
  });
}

KESTRUN_API kestrun_result kestrun_reader_delete(kestrun_reader* handle, const char* name) {
  Reader* r = AsReader(handle);
  return Guard(r, [&]() {
    if (name == nullptr || r->path.empty()) return Fail(&r->detail, Failure::BadArgument, r->Where(), name);
    const std::string pattern = ExactGlob(name);
    const char* patterns[] = {pattern.c_str()};
    // The reader's own view of the old archive goes first: the rewrite
    // replaces the file under it.
    r->file.Close();
    r->reader.reset();
    r->entries.clear();
    r->next = 0;
    r->has_current = false;
    const std::int32_t deleted = kestrun::DeleteMatchingEntries(*r->ctx, r->path.c_str(), patterns, 1, {},
                                                                kestrun::PatternRule::Glob);
    const ErrorInfo outcome = kestrun::LastFailure(*r->ctx);
    // Opened again whatever came of it: the reader goes on over the archive
    // as it now is.
    r->file = platform::FileHandle(platform::OpenFile(r->path.c_str(), platform::OpenMode::Read));
    const kestrun_result reopened =
        r->file.valid() ? r->Load() : FailPlatform(&r->detail, r->path.c_str(), nullptr);
    if (deleted == 0 && outcome.failure == Failure::NothingMatched) {
      return Fail(&r->detail, Failure::NotFound, r->path.c_str(), name);
    }
    if (deleted != 0) return r->detail.Take(outcome);
    return reopened;
  });
}

KESTRUN_API const char* kestrun_reader_detail(const kestrun_reader* handle, kestrun_detail which) {
  const Reader* r = AsReader(handle);
  return r != nullptr ? r->detail.Give(which) : "";
}

KESTRUN_API int kestrun_reader_errno(const kestrun_reader* handle) {
  const Reader* r = AsReader(handle);
  return r != nullptr && r->detail.result != KESTRUN_OK && r->detail.error.system_error > 0
             ? r->detail.error.system_error
             : 0;
}

// ---------------------------------------------------------------------------
// Writers

KESTRUN_API kestrun_result kestrun_writer_open_path(kestrun_writer** out, const char* path) {
  if (out == nullptr) return KESTRUN_E_BAD_ARGUMENT;
  Writer* w = NewWriter();
  *out = reinterpret_cast<kestrun_writer*>(w);
  if (w == nullptr) return KESTRUN_E_NO_MEMORY;
  return Guard(w, [&]() {
    if (path == nullptr) return Fail(&w->detail, Failure::BadArgument, nullptr, nullptr);
    w->dir = platform::DirHandle(kestrun::OpenArchiveDir(*w->ctx, path, w->name));
    if (!w->dir.valid()) return w->detail.Take(kestrun::LastFailure(*w->ctx));
    // A file already there is held, as AddFiles holds one it replaces, and
    // gives the new archive its access and owner; until then the new one is
    // the owner's alone.
    w->old = platform::FileHandle(platform::OpenFileAt(w->dir.get(), w->name, platform::OpenMode::Update));
    if (!w->old.valid() && platform::LastError() != platform::Error::FileNotFound) {
      return FailPlatform(&w->detail, path, nullptr);
    }
    const platform::Handle h = kestrun::CreateTemporaryBeside(
        w->dir.get(), w->name, w->old.valid() ? platform::NewFileAccess::Private : platform::NewFileAccess::Default,
        kestrun::TempForm::Marked, w->temp);
    if (h == platform::kInvalidHandle) return FailPlatform(&w->detail, path, nullptr);
    w->file = platform::FileHandle(h);
    if (w->old.valid()) platform::CopyPermissions(w->old.get(), h);
    return w->Start();
  });
}

KESTRUN_API kestrun_result kestrun_writer_open_fd(kestrun_writer** out, int fd) {
  if (out == nullptr) return KESTRUN_E_BAD_ARGUMENT;
  Writer* w = NewWriter();
  *out = reinterpret_cast<kestrun_writer*>(w);
  if (w == nullptr) return KESTRUN_E_NO_MEMORY;
  return Guard(w, [&]() {
    const kestrun_result taken = TakeCopy(fd, &w->detail, &w->file);
    if (taken != KESTRUN_OK) return taken;
    if (platform::Seek(w->file.get(), 0, platform::Origin::Begin) != 0) return FailPlatform(&w->detail, nullptr, nullptr);
    return w->Start();
  });
}

KESTRUN_API kestrun_result kestrun_writer_set(kestrun_writer* handle, kestrun_option option, std::int64_t value) {
  Writer* w = AsWriter(handle);
  return Guard(w, [&]() {
    if (option != KESTRUN_OPT_COMPRESS || (value != 0 && value != 1)) {
      return Fail(&w->detail, Failure::BadArgument, nullptr, nullptr);
    }
    w->method = value == 1 ? kestrun::kMethodCompressed : kestrun::kMethodStored;
    return w->detail.Ok();
  });
}

KESTRUN_API kestrun_result kestrun_writer_add_path(kestrun_writer* handle, const char* path) {
  Writer* w = AsWriter(handle);
  return Guard(w, [&]() {
    if (!w->ready || path == nullptr) return Fail(&w->detail, Failure::BadArgument, path, nullptr);
    if (w->count >= kestrun::kMaxEntries) return Fail(&w->detail, Failure::TooManyEntries, path, nullptr);
    std::int64_t start = 0;
    if (!w->Position(&start)) return FailPlatform(&w->detail, path, nullptr);
    if (kestrun::AddEntry(*w->ctx, path, w->method, w->file.get()) != 0) {
      const kestrun_result failed = w->detail.Take(kestrun::LastFailure(*w->ctx));
      w->CutBackTo(start);
      return failed;
    }
    ++w->count;
    return w->detail.Ok();
  });
}

KESTRUN_API kestrun_result kestrun_writer_add_memory(kestrun_writer* handle, const char* name, const void* data,
                                                     std::size_t size, std::int64_t mtime,
                                                     std::uint32_t attributes) {
  Writer* w = AsWriter(handle);
  return Guard(w, [&]() {
    if (!w->ready || name == nullptr || (data == nullptr && size > 0)) {
      return Fail(&w->detail, Failure::BadArgument, nullptr, name);
    }
    if (std::strlen(name) > kestrun::kMaxLongName || !platform::IsSafeFileName(name)) {
      return Fail(&w->detail, Failure::UnsafeName, nullptr, name);
    }
    if (w->count >= kestrun::kMaxEntries) return Fail(&w->detail, Failure::TooManyEntries, nullptr, name);
    if (size > kestrun::kMaxArchiveSize) return Fail(&w->detail, Failure::TooLarge, nullptr, name);
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(data);

    kestrun::PreparedEntry entry;
    kestrun::EntryHeader& e = entry.header;
    e = kestrun::EntryHeader{};
    // The 8.3 field: the name part and at most four characters of the
    // extension, upper-cased, as an alias would read (readers take the long
    // name, which every entry written here has).
    char base[256];
    char ext[256];
    platform::SplitPath(name, nullptr, nullptr, base, ext);
    std::size_t n = 0;
    for (std::size_t i = 0; base[i] != '\0' && i < 8; ++i) {
      e.short_name[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(base[i])));
    }
    for (std::size_t i = 0; ext[i] != '\0' && i < 4 && n < 12; ++i) {
      e.short_name[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(ext[i])));
    }
    e.attributes = static_cast<std::uint16_t>(attributes & 0xFFFFu);
    platform::DosStampOf(mtime, platform::StampZone::Local, &e.dos_date, &e.dos_time);
    entry.mtime = mtime;
    e.original_size = static_cast<std::uint32_t>(size);
    entry.long_name = name;
    e.long_name_length = static_cast<std::uint16_t>(entry.long_name.size() + 1);
    e.method = kestrun::kMethodStored;
    bool compressed = false;
    if (w->method == kestrun::kMethodCompressed && size > 0) {
      kestrun::codec::MemorySource in(bytes, size);
      kestrun::codec::MemorySink packed;
      std::uint32_t original = static_cast<std::uint32_t>(size);
      std::uint16_t crc = 0;
      if (kestrun::codec::CompressEntry(w->ctx->codec, packed, in, original, crc) != 0) {
        return Fail(&w->detail, Failure::NoMemory, nullptr, name);
      }
      // Kept only when the header and the stream take no more room than the
      // bytes themselves, as every writer of the format decides.
      if (kestrun::kEntryHeaderSize + packed.bytes.size() <= size) {
        e.method = kestrun::kMethodCompressed;
        e.crc = crc;
        entry.data = std::move(packed.bytes);
        compressed = true;
      } else {
        entry.fell_back = true;
      }
    }
    if (!compressed) {
      e.crc = kestrun::codec::Crc16(0, bytes, size);
      entry.data.assign(bytes, bytes + size);
    }
    std::int64_t start = 0;
    if (!w->Position(&start)) return FailPlatform(&w->detail, nullptr, name);
    if (kestrun::WritePreparedEntry(*w->ctx, entry, name, w->file.get()) != 0) {
      const kestrun_result failed = w->detail.Take(kestrun::LastFailure(*w->ctx));
      w->CutBackTo(start);
      return failed;
    }
    ++w->count;
    return w->detail.Ok();
  });
}

KESTRUN_API kestrun_result kestrun_writer_finish(kestrun_writer* handle) {
  Writer* w = AsWriter(handle);
  return Guard(w, [&]() {
    if (!w->ready) return Fail(&w->detail, Failure::BadArgument, nullptr, nullptr);
    w->ready = false;
    w->finished = true;
    const platform::Handle h = w->file.get();
    kestrun::SetHeaderEntryCount(&w->header, static_cast<std::int16_t>(w->count));
    auto write_failed = [&]() {
      const bool no_reason = platform::LastError() == platform::Error::None;
      return Fail(&w->detail, no_reason ? Failure::DiskFull : chain::FailureFromLastError(), nullptr, nullptr);
    };
    // Cut where the last entry ends (a descriptor may have held more), then
    // the count, then everything durable before the archive takes its name.
    if (!platform::Truncate(h) || platform::Seek(h, 0, platform::Origin::Begin) != 0 ||
        !chain::WriteFull(h, w->header.bytes, kestrun::kArchiveHeaderSize) || !platform::Flush(h)) {
      return write_failed();
    }
    if (!w->dir.valid()) return w->detail.Ok();
    if (!w->file.Close()) return write_failed();
    // Over the held archive, or at a free name only: an archive another
    // program made there meanwhile is kept.
    const bool placed = w->old.valid()
                            ? platform::ReplaceHeldAt(w->dir.get(), w->temp, w->name, w->old.Release())
                            : platform::RenameAt(w->dir.get(), w->temp, w->name, platform::Placement::NoReplace,
                                                 platform::Durability::Now);
    if (!placed) {
      return platform::LastError() == platform::Error::AlreadyExists
                 ? Fail(&w->detail, Failure::Exists, w->name, nullptr)
                 : FailPlatform(&w->detail, w->name, nullptr);
    }
    w->temp[0] = '\0';
    return w->detail.Ok();
  });
}

KESTRUN_API void kestrun_writer_close(kestrun_writer* w) { delete AsWriter(w); }

KESTRUN_API const char* kestrun_writer_detail(const kestrun_writer* handle, kestrun_detail which) {
  const Writer* w = AsWriter(handle);
  return w != nullptr ? w->detail.Give(which) : "";
}

KESTRUN_API int kestrun_writer_errno(const kestrun_writer* handle) {
  const Writer* w = AsWriter(handle);
  return w != nullptr && w->detail.result != KESTRUN_OK && w->detail.error.system_error > 0
             ? w->detail.error.system_error
             : 0;
}

}  // extern "C"
