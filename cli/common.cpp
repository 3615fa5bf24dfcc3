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
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/progress.h"
#include "platform/platform.h"

namespace kestrun::cli {

std::unique_ptr<Context> NewContext() {
  auto ctx = std::make_unique<Context>();
  InitContext(ctx.get());
  return ctx;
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
    Complain(archive, "path too long (at most 259 characters)");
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
