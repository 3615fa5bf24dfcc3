#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/progress.h"
#include "platform/platform.h"

namespace kestrun::cli {

namespace {

// Positions in an archive are signed 32-bit distances: the archive, and so
// every file in it, ends at or below this many bytes.
constexpr std::uint64_t kMaxArchiveBytes = 0x7FFFFFFFu;
constexpr std::uint64_t kMaxFileSize = kMaxArchiveBytes;

// 32768 -> "32,768".
std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return Grouped(n) + " " + (n == 1 ? one : many);
}

// The long name an entry of this path gets (name and extension, as the
// library splits them), for its size.
std::size_t LongNameLength(const std::string& path) {
  char name[256];
  char ext[256];
  platform::SplitPath(path.c_str(), nullptr, nullptr, name, ext);
  return std::strlen(name) + std::strlen(ext);
}

// What a refused run leaves: nothing.
std::string NothingWritten(const ArchiveStart& start) {
  if (start.fresh && !start.replaced) return "; no archive was made";
  return "; the archive is unchanged";
}

}  // namespace

std::unique_ptr<Context> NewContext() {
  auto ctx = std::make_unique<Context>();
  ResetContext(*ctx);
  return ctx;
}

void ResetContext(Context& ctx) {
  InitContext(&ctx);
  ctx.cancel = CancelFlag();
}

std::string Upper(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

PatternTracker::PatternTracker(const std::vector<std::string>& patterns)
    : patterns_(patterns), matched_(patterns.size(), false) {
  for (const std::string& p : patterns_) upper_.push_back(Upper(p));
  for (const std::string& p : patterns_) pointers_.push_back(p.c_str());
}

bool PatternTracker::Match(const std::string& name) {
  if (patterns_.empty()) return true;
  std::string upper = Upper(name);
  bool any = false;
  for (std::size_t i = 0; i < upper_.size(); ++i) {
    if (MatchPattern(upper.c_str(), upper_[i].c_str())) {
      matched_[i] = true;
      any = true;
    }
  }
  return any;
}

int PatternTracker::WarnUnmatched(const std::string& archive) const {
  int unmatched = 0;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    if (!matched_[i]) {
      Complain(archive, "no entry matches " + Printable(patterns_[i]));
      ++unmatched;
    }
  }
  return unmatched;
}

bool CheckArchivePath(const std::string& archive, bool must_exist) {
  struct stat st;
  if (::stat(archive.c_str(), &st) != 0) {
    if (errno == ENOENT && !must_exist) return true;
    Complain(archive, errno == ENOENT ? "not found" : std::strerror(errno));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    Complain(archive, "is a directory, not an archive");
    return false;
  }
  if (archive.size() >= platform::kMaxPath) {
    Complain(archive, "path too long (at most " + std::to_string(platform::kMaxPath - 1) + " characters)");
    return false;
  }
  return true;
}

bool CheckInputFiles(const std::string& archive, const std::vector<std::string>& files,
                     bool allow_wildcards, std::uint64_t* total_bytes) {
  bool ok = true;
  *total_bytes = 0;
  struct stat arc;
  bool have_archive = ::stat(archive.c_str(), &arc) == 0;
  std::map<std::string, std::string> by_name;  // lower-case name -> first path
  for (const std::string& path : files) {
    std::string name = BaseName(path);
    bool wild = allow_wildcards && name.find_first_of("*?") != std::string::npos;
    struct stat st;
    if (!wild) {
      if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        Complain(path, errno == ENOENT || path.empty() ? "not found" : std::strerror(errno));
        ok = false;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        Complain(path,
                 "is a directory; an archive holds plain files only, so name the files "
                 "inside it (for example " + Printable(path) + (path.back() == '/' ? "" : "/") +
                     "*)");
        ok = false;
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        Complain(path, "not a plain file");
        ok = false;
        continue;
      }
      if (have_archive && st.st_dev == arc.st_dev && st.st_ino == arc.st_ino) {
        Complain(path, "is the archive itself");
        ok = false;
        continue;
      }
      // A file that cannot be read is found now, not after the files before
      // it have gone into the archive.
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        Complain(path, std::strerror(errno));
        ok = false;
        continue;
      }
      ::close(fd);
      if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
        Complain(path, Grouped(static_cast<std::uint64_t>(st.st_size)) +
                           " bytes, too large: a file in an archive stays below 2 GiB (" +
                           Grouped(kMaxFileSize) + " bytes at most)");
        ok = false;
        continue;
      }
      *total_bytes += static_cast<std::uint64_t>(st.st_size);
    }
    if (path.size() >= platform::kMaxPath) {
      Complain(path, "path too long (at most 259 characters)");
      ok = false;
      continue;
    }
    if (name.size() > 255) {
      Complain(path, "file name too long (at most 255 characters)");
      ok = false;
      continue;
    }
    if (wild) continue;
    std::string key = name;
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto [it, fresh] = by_name.emplace(key, path);
    if (!fresh) {
      Complain(path, "same name as " + Printable(it->second) +
                         "; an archive keeps file names without directories, so two files "
                         "named alike cannot go into it together");
      ok = false;
    }
  }
  return ok;
}

ArchiveStart LookAtArchive(const std::string& archive, bool create_new) {
  ArchiveStart start;
  start.file_size = kArchiveHeaderSize;
  if (create_new) {
    struct stat st;
    start.known = true;
    start.fresh = true;
    start.replaced = ::stat(archive.c_str(), &st) == 0;
    return start;
  }
  // Non-blocking, so that a FIFO at the path does not hang the check; it is
  // then not a plain file, and the library says what is wrong with it.
  int fd = ::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      start.known = true;
      start.fresh = true;
    }
    return start;
  }
  struct stat st;
  ArchiveHeader header{};
  std::size_t got = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (got < kHeaderPrefixSize) {
      ssize_t n = ::pread(fd, header.bytes + got, kHeaderPrefixSize - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (got < kHeaderPrefixSize || HeaderFormatTag(header) != kFormatTag ||
      HeaderEntryCount(header) < 0) {
    return start;
  }
  start.known = true;
  start.entries = HeaderEntryCount(header);
  start.data_offset = HeaderDataOffset(header);
  start.file_size = static_cast<std::uint64_t>(st.st_size);
  return start;
}

bool CheckEntryLimit(const std::string& archive, const ArchiveStart& start, std::size_t given,
                     std::size_t replaced) {
  if (!start.known) return true;
  const std::uint64_t have = static_cast<std::uint64_t>(start.entries);
  const std::uint64_t kept = have > replaced ? have - replaced : 0;
  const std::uint64_t after = kept + given;
  if (after <= static_cast<std::uint64_t>(kMaxEntries)) return true;
  std::string why = start.replaced ? "--new starts it from 0" : "it has " + Grouped(have);
  why += ", " + Plural(given, "file", "files") + " given";
  if (replaced > 0) why += ", replacing " + Plural(replaced, "entry", "entries") + " of it";
  Complain(archive, Plural(after, "entry", "entries") + " would pass the limit of " +
                        Grouped(static_cast<std::uint64_t>(kMaxEntries)) +
                        " entries an archive holds (" + why + ")" + NothingWritten(start));
  return false;
}

bool CheckStoredSize(const std::string& archive, const ArchiveStart& start,
                     const std::vector<std::string>& files) {
  if (!start.known) return true;
  std::uint64_t adding = 0;
  for (const std::string& path : files) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return true;  // gone: the library says so
    adding += kEntryHeaderSize + static_cast<std::uint64_t>(st.st_size) + LongNameLength(path) + 1;
  }
  std::uint64_t end = start.file_size;
  if (end + adding <= kMaxArchiveBytes) return true;
  if (!start.fresh) {
    // New entries go at the end of the chain, which may lie before the end
    // of the file; only the chain's true end can refuse the run.
    auto ctx = NewContext();
    std::uint64_t chain_end = start.data_offset;
    std::int32_t r = ListEntries(*ctx, archive.c_str(), [&](const EntryInfo& info) {
      chain_end = info.header.next_offset;
      return true;
    });
    if (r != 0) return true;  // the library finds what is wrong with the chain
    end = chain_end;
    if (end + adding <= kMaxArchiveBytes) return true;
  }
  Complain(archive, "the " + Plural(files.size(), "file", "files") +
                        " given, stored, would take the archive to " + Grouped(end + adding) +
                        " bytes, past the 2 GiB an archive holds (" + Grouped(kMaxArchiveBytes) +
                        " bytes at most)" + NothingWritten(start));
  return false;
}

unsigned JobCount(unsigned requested, std::size_t files) {
  unsigned jobs = requested;
  if (jobs == 0) {
    jobs = std::thread::hardware_concurrency();
    if (jobs == 0) jobs = 1;
  }
  if (files > 0 && jobs > files) jobs = static_cast<unsigned>(files);
  return jobs < 1 ? 1 : jobs;
}

namespace {
std::mutex g_output_mutex;  // -v lines may come from worker callbacks
}

void VerboseLine(const std::string& line, bool to_stderr) {
  std::lock_guard<std::mutex> lock(g_output_mutex);
  ClearActiveProgress();
  std::FILE* f = to_stderr ? stderr : stdout;
  std::fputs(line.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

int FinishOutput(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    Complain("", std::string("write error on standard output: ") + std::strerror(errno));
    return WorseStatus(status, kExitError);
  }
  return status;
}

}  // namespace kestrun::cli
