// 8.3 aliases on POSIX: the short names Windows would give the entries of
// a directory, made up from the directory's names (ComputeAliases, which
// touches no file) and kept while the directory stays as it was.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/posix_internal.h"

namespace kestrun::platform::posix {

// ---------------------------------------------------------------------------
// 8.3 names

// Characters a short name may hold besides letters and digits.
constexpr char kShortNamePunct[] = "!#$%&'()-@^_`{}~";

bool IsShortNameChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr(kShortNamePunct, c) != nullptr;
}

// True when name already is an 8.3 name: 1-8 short-name characters, then
// optionally one dot and 1-3 more.
bool IsValidShortName(const std::string& name) {
  std::size_t base = 0, ext = 0;
  bool dot = false;
  for (char c : name) {
    if (c == '.') {
      if (dot) return false;
      dot = true;
    } else if (!IsShortNameChar(c)) {
      return false;
    } else if (dot) {
      ++ext;
    } else {
      ++base;
    }
  }
  return base >= 1 && base <= 8 && (dot ? ext >= 1 && ext <= 3 : true);
}

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The parts an alias is made of: the base (everything before the last dot,
// leading dots ignored) and the extension (after the last dot), each
// upper-cased, with spaces and dots dropped and any other character that a
// short name cannot hold (including every non-ASCII byte) turned into '_'.
void AliasParts(const std::string& name, std::string* base, std::string* ext) {
  std::size_t start = name.find_first_not_of('.');
  if (start == std::string::npos) start = name.size();
  const std::string rest = name.substr(start);
  const std::size_t dot = rest.rfind('.');
  const std::string raw_base = dot == std::string::npos ? rest : rest.substr(0, dot);
  const std::string raw_ext = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
  auto clean = [](const std::string& in, std::size_t limit) {
    std::string out;
    for (char c : in) {
      if (out.size() == limit) break;
      if (c == ' ' || c == '.') continue;
      out += IsShortNameChar(c) ? c : '_';
    }
    return UpperAscii(out);
  };
  *base = clean(raw_base, 6);
  if (base->empty()) *base = "_";
  *ext = clean(raw_ext, 3);
}

std::string MakeAlias(const std::string& base, const std::string& ext, unsigned n) {
  const std::string tail = "~" + std::to_string(n);
  std::string alias = base.substr(0, 8 - std::min<std::size_t>(tail.size(), 7)) + tail;
  if (!ext.empty()) alias += "." + ext;
  return alias;
}


// Hands out the aliases of a directory whose entries are `names` ("." and
// ".." left out), all in one pass. Aliases go to the entries that need one
// in byte order of their names: each takes the smallest ~N that clashes
// (ignoring case) with no valid 8.3 name of the directory and no alias handed
// out before it. The result depends only on the set of names, and no two
// entries share a short name. An alias keeps the first character of its base
// and its whole extension, so it can only ever clash with a name of that
// family; one set of the taken names serves every family at once.
void ComputeAliases(std::vector<std::string>* names, AliasMap* out) {
  std::unordered_set<std::string> taken;
  std::vector<std::string*> long_names;
  for (std::string& name : *names) {
    if (IsValidShortName(name)) {
      taken.insert(UpperAscii(name));
    } else {
      long_names.push_back(&name);
    }
  }
  std::sort(long_names.begin(), long_names.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  out->reserve(long_names.size());
  // The next ~N worth trying for each base and extension: numbers below it
  // were taken when last looked at, and taken names never become free.
  std::unordered_map<std::string, unsigned> next;
  std::string base, ext;
  for (std::string* entry : long_names) {
    AliasParts(*entry, &base, &ext);
    unsigned& n = next[base + "." + ext];
    if (n == 0) n = 1;
    std::string candidate = MakeAlias(base, ext, n);
    while (taken.count(candidate)) candidate = MakeAlias(base, ext, ++n);
    ++n;
    taken.insert(candidate);
    (*out)[std::move(*entry)] = std::move(candidate);
  }
}

// The aliases of the directories looked at last, so that adding every file
// of a directory reads that directory once, not once per file (which made
// adding n files of one directory cost n squared).
//
// A directory is known by its device and inode, and its aliases stay good
// while its modification and change times and its size stay as they were
// when it was read: adding, removing or renaming an entry changes them. A
// time stamp only moves on by the file system's granularity, though, so a
// change made within the same tick as the one before it would go unseen. A
// reading counts for later calls only when the directory's stamps were
// already older than that reading by more than a tick (stamps without a
// fraction of a second count as whole seconds of a file system that keeps
// two-second times); until then each call reads the directory again. Right
// after a directory was filled that costs a few readings at most.
struct DirStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  off_t size = 0;

  static DirStamp Of(const struct stat& st) {
    DirStamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    s.size = st.st_size;
    return s;
  }
  bool SameDirectory(const DirStamp& o) const { return dev == o.dev && ino == o.ino; }
  bool SameContents(const DirStamp& o) const {
    return SameDirectory(o) && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec && size == o.size;
  }
};

// True when a change made after `now` is sure to give the stamp `t` a
// different value.
bool StampSettled(const struct timespec& t, const struct timespec& now) {
  constexpr long kTickNs = 50L * 1000 * 1000;  // well over a scheduler tick
  if (t.tv_nsec == 0) return t.tv_sec + 2 < now.tv_sec;
  const std::int64_t t_ns = static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return t_ns + kTickNs < now_ns;
}

struct DirAliases {
  DirStamp stamp;
  bool settled = false;  // the stamps were settled when it was read
  std::size_t bytes = 0;  // about what the map takes
  AliasMap aliases;
};

// The cache: the most recent directory first. It keeps a few directories,
// and fewer when they are large (the most recent one is always kept).
constexpr std::size_t kAliasDirs = 4;
constexpr std::size_t kAliasBytes = 32u << 20;

struct AliasCache {
  std::mutex mutex;
  std::vector<DirAliases> recent;
};

AliasCache& Aliases() {
  static AliasCache cache;
  return cache;
}

// Reads directory `dir` whole and hands out its aliases into *out; *stamp
// is the directory's as it was before the reading.
bool ReadAliases(const std::string& dir, DirAliases* out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    SetErrno(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  DIR* d = fdopendir(fd);
  if (!d) {
    SetErrno(errno);
    close(fd);
    return false;
  }
  out->stamp = DirStamp::Of(st);
  out->settled = StampSettled(st.st_mtim, now) && StampSettled(st.st_ctim, now);
  std::vector<std::string> names;
  std::size_t bytes = 0;
  try {
    while (struct dirent* e = readdir(d)) {
      const char* entry = e->d_name;
      if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
      names.emplace_back(entry);
    }
    closedir(d);
    d = nullptr;
    for (const std::string& n : names) {
      if (!IsValidShortName(n)) bytes += n.size() + 13 + 2 * sizeof(std::string) + 32;
    }
    ComputeAliases(&names, &out->aliases);
  } catch (const std::bad_alloc&) {
    if (d) closedir(d);
    out->aliases.clear();
    SetError(Error::NoMemory);
    return false;
  }
  out->bytes = bytes;
  return true;
}

// The alias of `name` (not a valid 8.3 name) in directory `dir`, from the
// cache when it still holds the directory as it is, else from a new reading.
bool AliasInDirectory(const std::string& dir, const std::string& name, std::string* alias) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    SetErrno(errno);
    return false;
  }
  const DirStamp now = DirStamp::Of(st);
  AliasCache& cache = Aliases();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto& recent = cache.recent;
  auto it = std::find_if(recent.begin(), recent.end(), [&](const DirAliases& a) { return a.stamp.SameDirectory(now); });
  if (it == recent.end() || !it->settled || !it->stamp.SameContents(now)) {
    DirAliases fresh;
    if (!ReadAliases(dir, &fresh)) return false;
    try {
      if (it != recent.end()) recent.erase(it);
      recent.insert(recent.begin(), std::move(fresh));
    } catch (const std::bad_alloc&) {
      SetError(Error::NoMemory);
      return false;
    }
    // Older directories go first once there are too many or they take too
    // much memory together.
    std::size_t total = 0;
    std::size_t keep = 0;
    while (keep < recent.size() && keep < kAliasDirs && (keep == 0 || total + recent[keep].bytes <= kAliasBytes)) {
      total += recent[keep].bytes;
      ++keep;
    }
    recent.erase(recent.begin() + static_cast<std::ptrdiff_t>(keep), recent.end());
    it = recent.begin();
  } else if (it != recent.begin()) {
    std::rotate(recent.begin(), it, it + 1);
    it = recent.begin();
  }
  const auto found = it->aliases.find(name);
  if (found == it->aliases.end()) {
    SetError(Error::FileNotFound);
    return false;
  }
  try {
    *alias = found->second;
  } catch (const std::bad_alloc&) {
    SetError(Error::NoMemory);
    return false;
  }
  return true;
}

}  // namespace kestrun::platform::posix
