// The CPUs this process may use: its affinity mask, held to the CPU quota of
// its cgroups. A container or a cpuset often gives a process a few CPUs of a
// large machine; threads counted from the machine's processors would then
// take turns on those few and run slower than one thread would.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace kestrun::platform {

namespace posix {

namespace {

// A whole decimal number filling `text` (spaces and a newline around it
// allowed); false for anything else, a sign included.
bool WholeNumber(const std::string& text, unsigned long long* out) {
  std::size_t i = 0, end = text.size();
  while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (end > i && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n')) --end;
  if (i == end || end - i > 19) return false;  // 19 digits never overflow 64 bits
  unsigned long long v = 0;
  for (std::size_t k = i; k < end; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
    v = v * 10 + static_cast<unsigned long long>(text[k] - '0');
  }
  *out = v;
  return true;
}

// quota / period rounded up, or 0 (no limit) when either is not positive.
unsigned CeilCpus(unsigned long long quota, unsigned long long period) {
  if (quota == 0 || period == 0) return 0;
  const unsigned long long cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return cpus > UINT_MAX ? UINT_MAX : static_cast<unsigned>(cpus);
}

// The fields of one line split at spaces.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// A path field of mountinfo, whose space, tab, newline and backslash are
// written as octal escapes (\040).
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether the comma-separated list holds `word`.
bool ListHas(const std::string& list, const std::string& word) {
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t j = list.find(',', i);
    if (j == std::string::npos) j = list.size();
    if (list.compare(i, j - i, word) == 0) return true;
    i = j + 1;
  }
  return false;
}

template <typename Fn>
void ForEachLine(const std::string& contents, Fn fn) {
  std::size_t i = 0;
  while (i < contents.size()) {
    std::size_t j = contents.find('\n', i);
    if (j == std::string::npos) j = contents.size();
    fn(contents.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

unsigned CpuLimitOfCpuMax(const std::string& cpu_max) {
  const std::vector<std::string> f = Fields(cpu_max.substr(0, cpu_max.find('\n')));
  unsigned long long quota = 0, period = 0;
  if (f.size() != 2 || !WholeNumber(f[0], &quota) || !WholeNumber(f[1], &period)) return 0;
  return CeilCpus(quota, period);
}

unsigned CpuLimitOfCfs(const std::string& quota_us, const std::string& period_us) {
  unsigned long long quota = 0, period = 0;
  if (!WholeNumber(quota_us, &quota) || !WholeNumber(period_us, &period)) return 0;  // -1: none
  return CeilCpus(quota, period);
}

CgroupPaths ParseProcCgroup(const std::string& contents) {
  CgroupPaths out;
  ForEachLine(contents, [&](const std::string& line) {
    // hierarchy-ID:controller-list:path; the path may hold colons itself.
    const std::size_t a = line.find(':');
    if (a == std::string::npos) return;
    const std::size_t b = line.find(':', a + 1);
    if (b == std::string::npos || b + 1 >= line.size() || line[b + 1] != '/') return;
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (id == "0" && controllers.empty()) {
      out.v2 = true;
      out.v2_path = path;
    } else if (ListHas(controllers, "cpu")) {
      out.v1_cpu = true;
      out.v1_cpu_path = path;
    }
  });
  return out;
}

CgroupMounts ParseMountInfo(const std::string& contents) {
  CgroupMounts out;
  ForEachLine(contents, [&](const std::string& line) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    const std::vector<std::string> f = Fields(line);
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 6 || dash + 3 >= f.size() || f[3][0] != '/' || f[4][0] != '/') return;
    const std::string& type = f[dash + 1];
    CgroupMount* m = nullptr;
    if (type == "cgroup2") {
      m = &out.v2;
    } else if (type == "cgroup" && ListHas(f[dash + 3], "cpu")) {
      m = &out.v1_cpu;
    }
    if (m == nullptr || m->found) return;  // the first mount of each is the one
    m->found = true;
    m->root = Unescape(f[3]);
    m->point = Unescape(f[4]);
  });
  return out;
}

std::vector<std::string> CgroupDirs(const CgroupMount& mount, const std::string& path) {
  std::vector<std::string> out;
  if (!mount.found || mount.point.empty()) return out;
  std::string point = mount.point;
  while (point.size() > 1 && point.back() == '/') point.pop_back();
  std::string root = mount.root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::string rel;  // the cgroup below the mount's root: "" or "/a/b"
  if (path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/')) {
    rel = path.substr(root.size());
  }
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  for (;;) {
    out.push_back(point == "/" && !rel.empty() ? rel : point + rel);
    if (rel.empty()) break;
    rel.erase(rel.rfind('/'));
  }
  return out;
}

unsigned UsableCpusOf(unsigned affinity, unsigned quota) {
  unsigned cpus = affinity;
  if (quota != 0 && (cpus == 0 || quota < cpus)) cpus = quota;
  return cpus < 1 ? 1 : cpus;
}

namespace {

// The first bytes of a small system file ("" when it cannot be read).
std::string ReadSmallFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  while (out.size() < (1u << 20)) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// The CPUs of the calling thread's affinity mask (0: not known). A machine
// of more CPUs than a cpu_set_t holds needs a larger set, sized by trying.
unsigned AffinityCpus() {
  long configured = ::sysconf(_SC_NPROCESSORS_CONF);
  int size = configured > CPU_SETSIZE ? static_cast<int>(configured) : CPU_SETSIZE;
  for (int tries = 0; tries < 8; ++tries, size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (::sched_getaffinity(0, bytes, set) == 0) {
      const int n = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return n > 0 ? static_cast<unsigned>(n) : 0;
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return 0;  // EINVAL: the kernel's mask is larger
  }
  return 0;
}

// The tightest CPU quota of the process's cgroups and those above them (0:
// none), in both hierarchies: a hybrid system mounts v2 beside v1's cpu
// controller, and either may hold the limit.
unsigned QuotaCpus() {
  const CgroupPaths paths = ParseProcCgroup(ReadSmallFile("/proc/self/cgroup"));
  if (!paths.v2 && !paths.v1_cpu) return 0;
  const CgroupMounts mounts = ParseMountInfo(ReadSmallFile("/proc/self/mountinfo"));
  unsigned best = 0;
  auto take = [&](unsigned limit) {
    if (limit != 0 && (best == 0 || limit < best)) best = limit;
  };
  if (paths.v2 && mounts.v2.found) {
    for (const std::string& dir : CgroupDirs(mounts.v2, paths.v2_path)) {
      take(CpuLimitOfCpuMax(ReadSmallFile(dir + "/cpu.max")));
    }
  }
  if (paths.v1_cpu && mounts.v1_cpu.found) {
    for (const std::string& dir : CgroupDirs(mounts.v1_cpu, paths.v1_cpu_path)) {
      take(CpuLimitOfCfs(ReadSmallFile(dir + "/cpu.cfs_quota_us"), ReadSmallFile(dir + "/cpu.cfs_period_us")));
    }
  }
  return best;
}

unsigned CountUsableCpus() {
  unsigned affinity = AffinityCpus();
  if (affinity == 0) affinity = std::thread::hardware_concurrency();
  return UsableCpusOf(affinity, QuotaCpus());
}

}  // namespace

}  // namespace posix

unsigned UsableCpus() {
  static const unsigned cpus = posix::CountUsableCpus();
  return cpus;
}

}  // namespace kestrun::platform
