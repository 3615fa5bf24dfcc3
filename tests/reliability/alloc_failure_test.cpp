// Allocation failure: every allocation the library makes through
// platform::Allocate (the match finder's hash-head table, Remplace's name
// list, the worker buffers of a threaded AddFiles, ...) is failed in turn. Each
// time: the failure value, no leak, and nothing changed on disk except the
// call's own output where the format allows a partial one. A call that works
// around the failure (fewer compression workers) must produce exactly the
// archive of a clean run.
#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace kestrun::testing {
namespace {

namespace fault = platform::fault;

struct AllocCase {
  const char* name;
  std::function<void(const std::string&)> setup;
  std::function<std::int32_t(Context&, const std::string&)> run;
  std::int32_t success;
  std::int32_t failure;
  std::vector<std::string> may_change;  // only if the call fails
};

void Files(const std::string& d) {
  mkdir((d + "/src").c_str(), 0755);
  for (int i = 0; i < 6; ++i) {
    Fixture(d + "/src/File number " + std::to_string(i) + ".txt", Compressible(2000 + 500 * i));
  }
  Fixture(d + "/src/RANDOM.BIN", RandomBytes(900, 2));
}

std::vector<std::string> SourcePaths(const std::string& d) {
  std::vector<std::string> p;
  for (int i = 0; i < 6; ++i) p.push_back(d + "/src/File number " + std::to_string(i) + ".txt");
  p.push_back(d + "/src/RANDOM.BIN");
  return p;
}

std::int32_t AddWith(Context& c, const std::string& d, unsigned jobs, bool create) {
  std::vector<std::string> p = SourcePaths(d);
  std::vector<const char*> ps;
  for (const std::string& s : p) ps.push_back(s.c_str());
  AddOptions opt;
  opt.jobs = jobs;
  opt.create_new = create;
  return AddFiles(c, (d + "/A.ARV").c_str(), ps.data(), ps.size(), opt);
}

std::vector<AllocCase> Cases() {
  return {
      {"Archive",
       [](const std::string& d) {
         Files(d);
         WriteBytes(d + "/list.lst", ListFile(SourcePaths(d)));
       },
       [](Context& c, const std::string& d) {
         return Archive(c, (d + "/A.ARV").c_str(), (d + "/list.lst").c_str());
       },
       0, -1, {"A.ARV"}},
      {"Remplace",
       [](const std::string& d) {
         Files(d);
         ASSERT_EQ(BuildArchive(d + "/A.ARV", {d + "/src/RANDOM.BIN"}), 0);
       },
       [](Context& c, const std::string& d) {
         return Remplace(c, (d + "/A.ARV").c_str(), (d + "/src/*.txt").c_str());
       },
       6, -1, {}},
      {"AddFiles one job", Files, [](Context& c, const std::string& d) { return AddWith(c, d, 1, true); }, 0, -1,
       {"A.ARV"}},
      {"AddFiles four jobs", Files, [](Context& c, const std::string& d) { return AddWith(c, d, 4, true); }, 0,
       -1, {"A.ARV"}},
      {"AddFiles appending with four jobs",
       [](const std::string& d) {
         Files(d);
         ASSERT_EQ(BuildArchive(d + "/A.ARV", {d + "/src/RANDOM.BIN"}), 0);
       },
       [](Context& c, const std::string& d) { return AddWith(c, d, 4, false); }, 0, -1, {"A.ARV"}},
  };
}

class AllocFailure : public TempDirTest, public ::testing::WithParamInterface<int> {};

TEST_P(AllocFailure, EachAllocationFailsCleanly) {
  const AllocCase c = Cases()[static_cast<std::size_t>(GetParam())];
  const std::string ref = Path("ref");
  mkdir(ref.c_str(), 0755);
  c.setup(ref);
  if (HasFatalFailure()) return;
  auto ctx = NewContext();
  fault::Arm(fault::kAlloc, 0);
  ASSERT_EQ(c.run(*ctx, ref), c.success);
  const std::uint64_t count = fault::Calls();
  fault::Disarm();
  ASSERT_EQ(fault::LiveAllocations(), 0);
  // Compressing allocates the hash-head table at least once and Remplace its
  // name list: a count of 0 would mean the seam does not see them.
  EXPECT_GE(count, 1u) << "no allocation went through platform::Allocate";
  std::printf("[ sweep    ] %s: %llu allocation(s) failed in turn\n", c.name, static_cast<unsigned long long>(count));
  const std::string archive_ok = ref + "/A.ARV";
  EXPECT_EQ(TestArchive(archive_ok), 0);

  for (std::uint64_t n = 1; n <= count; ++n) {
    SCOPED_TRACE("allocation #" + std::to_string(n) + " of " + std::to_string(count));
    const std::string d = Path("n" + std::to_string(n));
    mkdir(d.c_str(), 0755);
    c.setup(d);
    const TreeState before = Snapshot(d);
    const int handles = fault::OpenHandles();
    auto cx = NewContext();
    fault::Arm(fault::kAlloc, n);
    const std::int32_t r = c.run(*cx, d);
    const bool fired = fault::Fired();
    fault::Disarm();
    EXPECT_TRUE(fired);
    if (r == c.success) {
      // A threaded add may fall back to fewer workers when one cannot get its
      // buffers; that is sound only if the archive is exactly the clean one.
      EXPECT_TRUE(ReadBytes(d + "/A.ARV") == ReadBytes(ref + "/A.ARV"))
          << "success after a failed allocation, but the archive differs";
    } else {
      EXPECT_EQ(r, c.failure);
    }
    EXPECT_EQ(fault::LiveAllocations(), 0);
    EXPECT_EQ(fault::OpenHandles(), handles);
    EXPECT_EQ(DiffOutside(before, Snapshot(d), c.may_change), "");
    // An archive the failed call was writing is still a sound archive.
    std::int32_t lr;
    Entries(d + "/A.ARV", &lr);
    if (Exists(d + "/A.ARV") && ReadBytes(d + "/A.ARV").size() >= kArchiveHeaderSize) {
      EXPECT_EQ(lr, 0);
      EXPECT_NE(TestArchive(d + "/A.ARV"), -1);
    }
    if (!HasFailure()) RemoveDir(d);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, AllocFailure, ::testing::Range(0, static_cast<int>(Cases().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string out;
                           for (char ch : std::string(Cases()[static_cast<std::size_t>(info.param)].name)) {
                             out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return out;
                         });

}  // namespace
}  // namespace kestrun::testing
