// How the POSIX layer reads the CPUs a process may use from the files that
// say so (/proc/self/cgroup, /proc/self/mountinfo, cpu.max and the cgroup v1
// quota files), each reading on its own with no file behind it. What the
// running tool makes of it is in tests/cli/usable_cpus_test.cpp.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix_internal.h"

namespace kestrun::platform::posix {
namespace {

TEST(UsableCpus, AQuotaIsItsCpusRoundedUpAndAnythingElseIsNoLimit) {
  struct Case {
    const char* cpu_max;
    unsigned cpus;  // 0: no limit
  };
  const Case cases[] = {
      {"max 100000\n", 0},
      {"max\n", 0},
      {"150000 100000\n", 2},  // one and a half CPUs: two threads, the second half idle
      {"50000 100000\n", 1},
      {"100000 100000\n", 1},
      {"200000 100000", 2},
      {"1 100000\n", 1},
      {"800000 100000\n", 8},
      {"99999999999999999 1\n", UINT_MAX},
      {"0 100000\n", 0},
      {"100000 0\n", 0},
      {"-1 100000\n", 0},
      {"1.5 1\n", 0},
      {"150000\n", 0},
      {"150000 100000 7\n", 0},
      {"99999999999999999999 1\n", 0},  // past 64 bits
      {"", 0},
      {"garbage\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CpuLimitOfCpuMax(c.cpu_max), c.cpus) << "cpu.max: " << c.cpu_max;

  struct CfsCase {
    const char* quota;
    const char* period;
    unsigned cpus;
  };
  const CfsCase cfs[] = {
      {"-1\n", "100000\n", 0},
      {"50000\n", "100000\n", 1},
      {"250000\n", "100000\n", 3},
      {"200000\n", "100000\n", 2},
      {"", "100000\n", 0},  // a file that could not be read
      {"50000\n", "", 0},
      {"50000\n", "0\n", 0},
      {"x\n", "100000\n", 0},
  };
  for (const CfsCase& c : cfs) {
    EXPECT_EQ(CpuLimitOfCfs(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
  }
}

TEST(UsableCpus, ACgroupFileGivesTheV2PathAndTheCpuControllersPath) {
  struct Case {
    const char* contents;
    bool v2;
    const char* v2_path;
    bool v1_cpu;
    const char* v1_cpu_path;
  };
  const Case cases[] = {
      {"0::/user.slice/user-1000.slice/session-2.scope\n", true, "/user.slice/user-1000.slice/session-2.scope",
       false, ""},
      {"0::/\n", true, "/", false, ""},
      // Hybrid: v1 controllers beside a v2 hierarchy.
      {"4:memory:/job/7\n3:cpuacct:/\n1:cpu:/job/7\n0::/\n", true, "/", true, "/job/7"},
      {"2:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n", false, "", true, "/docker/abc"},
      {"2:cpuacct,cpu:/a:b\n", false, "", true, "/a:b"},  // a colon in the path
      {"3:cpuacct:/x\n2:cpuset:/y\n", false, "", false, ""},  // neither is cpu
      {"", false, "", false, ""},
      {"garbage\n0:\n0::\n0::relative\n", false, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    const CgroupPaths p = ParseProcCgroup(c.contents);
    EXPECT_EQ(p.v2, c.v2);
    EXPECT_EQ(p.v2_path, c.v2_path);
    EXPECT_EQ(p.v1_cpu, c.v1_cpu);
    EXPECT_EQ(p.v1_cpu_path, c.v1_cpu_path);
  }
}

TEST(UsableCpus, MountInfoGivesWhereEachHierarchyIsMounted) {
  struct Case {
    const char* contents;
    CgroupMount v2, v1_cpu;
  };
  const Case cases[] = {
      {"22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev shared:9 - cgroup2 cgroup2 rw,nsdelegate\n",
       {true, "/", "/sys/fs/cgroup"}, {}},
      // Hybrid, the v1 cpu controller mounted with cpuacct; cpuacct alone is not it.
      {"36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
       "38 36 0:34 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
       "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime master:3 - cgroup cgroup rw,cpu,cpuacct\n"
       "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
       {true, "/", "/sys/fs/cgroup/unified"}, {true, "/", "/sys/fs/cgroup/cpu,cpuacct"}},
      // A container without its own cgroup namespace: the mount shows its cgroup as root.
      {"50 40 0:29 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup rw\n", {true, "/docker/abc", "/sys/fs/cgroup"}, {}},
      // Spaces in a path are escaped.
      {"50 40 0:29 / /mnt/my\\040cgroups rw - cgroup2 none rw\n", {true, "/", "/mnt/my cgroups"}, {}},
      // The first mount of a kind is the one.
      {"50 40 0:29 / /first rw - cgroup2 none rw\n51 40 0:29 / /second rw - cgroup2 none rw\n",
       {true, "/", "/first"}, {}},
      {"", {}, {}},
      {"garbage\n1 2 3 4 5 6 - cgroup2 none rw\n1 2 3 / /x rw - cgroup2\n1 2 3\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    const CgroupMounts m = ParseMountInfo(c.contents);
    EXPECT_EQ(m.v2.found, c.v2.found);
    EXPECT_EQ(m.v2.root, c.v2.root);
    EXPECT_EQ(m.v2.point, c.v2.point);
    EXPECT_EQ(m.v1_cpu.found, c.v1_cpu.found);
    EXPECT_EQ(m.v1_cpu.root, c.v1_cpu.root);
    EXPECT_EQ(m.v1_cpu.point, c.v1_cpu.point);
  }
}

TEST(UsableCpus, TheLimitsOfACgroupAndEveryOneAboveItBind) {
  struct Case {
    CgroupMount mount;
    const char* path;
    std::vector<std::string> dirs;  // its own first
  };
  const Case cases[] = {
      {{true, "/", "/sys/fs/cgroup"}, "/a/b", {"/sys/fs/cgroup/a/b", "/sys/fs/cgroup/a", "/sys/fs/cgroup"}},
      {{true, "/", "/sys/fs/cgroup"}, "/", {"/sys/fs/cgroup"}},
      {{true, "/", "/sys/fs/cgroup/"}, "/a/", {"/sys/fs/cgroup/a", "/sys/fs/cgroup"}},
      {{true, "/docker/abc", "/sys/fs/cgroup"}, "/docker/abc/x", {"/sys/fs/cgroup/x", "/sys/fs/cgroup"}},
      {{true, "/docker/abc", "/sys/fs/cgroup"}, "/docker/abc", {"/sys/fs/cgroup"}},
      // Not under the mount's root (the root is a prefix of the name only).
      {{true, "/docker/abc", "/sys/fs/cgroup"}, "/docker/abcd", {"/sys/fs/cgroup"}},
      {{true, "/docker/abc", "/sys/fs/cgroup"}, "/other", {"/sys/fs/cgroup"}},
      {{true, "/", "/"}, "/a", {"/a", "/"}},
      {{}, "/a", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CgroupDirs(c.mount, c.path), c.dirs) << c.mount.root << " at " << c.mount.point << ", " << c.path;
  }
}

TEST(UsableCpus, TheQuotaHoldsTheMaskDownAndThereIsAlwaysOne) {
  struct Case {
    unsigned affinity, quota, cpus;
  };
  const Case cases[] = {
      {15, 0, 15}, {15, 2, 2}, {2, 8, 2}, {4, 4, 4}, {0, 0, 1}, {0, 3, 3}, {1, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsableCpusOf(c.affinity, c.quota), c.cpus) << c.affinity << " in the mask, quota " << c.quota;
  }
}

}  // namespace
}  // namespace kestrun::platform::posix
