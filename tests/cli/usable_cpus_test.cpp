// The default thread count of the tool is the CPUs the process may use, not
// the machine's: a process held to a few CPUs (taskset, a cpuset, a
// container) that started one thread per processor would run its threads
// in turns on those few, slower than one thread. Each command with -j says
// in its help how many CPUs it may use, which is the count its -j defaults
// to; here the tool starts under an affinity mask that it inherits.
#include <sched.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_runner.h"

namespace kestrun::testing {
namespace {

// The CPUs of the test's own affinity mask, in order.
std::vector<int> OwnCpus() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  }
  return out;
}

// Holds the calling thread to `cpus` (none: leaves it as it is) while it
// lives; a child forked meanwhile starts with that mask, the tool's own
// from its first instruction.
class AffinityScope {
 public:
  explicit AffinityScope(const std::vector<int>& cpus) {
    CPU_ZERO(&before_);
    if (cpus.empty() || sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    set_ = sched_setaffinity(0, sizeof set, &set) == 0;
    EXPECT_TRUE(set_) << "sched_setaffinity";
  }
  ~AffinityScope() {
    if (set_) sched_setaffinity(0, sizeof before_, &before_);
  }
  AffinityScope(const AffinityScope&) = delete;
  AffinityScope& operator=(const AffinityScope&) = delete;

 private:
  cpu_set_t before_;
  bool set_ = false;
};

// The count the help of `command` names when run on `cpus` alone (none:
// the test's own), or -1 when it names none.
int HelpCpus(const std::string& command, const std::vector<int>& cpus) {
  CliResult r;
  {
    AffinityScope scope(cpus);
    r = RunCli({command, "--help"});
  }
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string lead = "This process may use ";
  const std::size_t at = r.out.find(lead);
  if (at == std::string::npos) return -1;
  const std::string rest = r.out.substr(at + lead.size());
  const std::string unit = rest.compare(0, 6, "1 CPU ") == 0 ? "1 CPU (" : " CPUs (";
  EXPECT_NE(rest.find(unit), std::string::npos) << r.out;
  return std::stoi(rest);
}

TEST(UsableCpus, AnAffinityMaskBoundsTheDefaultOfEveryCommandWithJobs) {
  const std::vector<int> own = OwnCpus();
  ASSERT_FALSE(own.empty());
  for (const char* command : {"a", "u", "t", "x"}) {
    SCOPED_TRACE(command);
    // Without a mask of its own the tool may use the test's CPUs, or fewer
    // under a cgroup CPU quota.
    const int unmasked = HelpCpus(command, {});
    ASSERT_GE(unmasked, 1);
    EXPECT_LE(unmasked, static_cast<int>(own.size()));
    for (std::size_t k : {1u, 2u, 3u}) {
      if (k > own.size()) break;
      const std::vector<int> mask(own.begin(), own.begin() + static_cast<long>(k));
      EXPECT_EQ(HelpCpus(command, mask), std::min(static_cast<int>(k), unmasked)) << k << " CPUs in the mask";
    }
  }
  // Commands without -j say nothing of CPUs.
  EXPECT_EQ(HelpCpus("l", {own[0]}), -1);
}

}  // namespace
}  // namespace kestrun::testing
