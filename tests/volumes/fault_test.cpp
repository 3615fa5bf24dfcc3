// Every platform call of Split and UnSplit, and of both with each policy,
// failed in turn (and, for reads and writes, cut short): the result is the
// failure value or a correct file, no handle or allocation is leaked, and after
// a failure the directory is exactly as it was before the call, or, for a
// split that replaces volumes, holds no file the split did not find there.

#include "platform/fault.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "volumes_fixture.h"

namespace kestrun::volumes::testing {
namespace {

namespace fault = kestrun::platform::fault;
using kestrun::testing::ListDir;
using kestrun::testing::RandomBytes;
using kestrun::testing::ReadBytes;
using kestrun::testing::WriteBytes;
using kestrun::testing::WriteText;

const Bytes kContent = RandomBytes(100000, 42);  // three volumes of 40,000 bytes
const Bytes kUserFile = {'u', 's', 'e', 'r'};

struct Scenario {
  const char* label;
  std::function<void(VolumesTest*)> setup;  // run before arming
  std::function<std::int32_t(VolumesTest*)> run;
  std::int32_t success;
  std::function<void(VolumesTest*)> check_success;
  // After a failure, given the snapshot taken before the call; null: the
  // directory is exactly as it was.
  std::function<void(VolumesTest*, const Snapshot& before)> check_failure = nullptr;
};

struct Plan {
  const char* label;
  std::uint32_t kinds;
  fault::Effect effect;
  bool must_fail;  // a fired fault of this plan can never end in success
};

class FaultSweepTest : public VolumesTest {
 public:
  using VolumesTest::dir;
  using VolumesTest::DoJoin;
  using VolumesTest::DoJoinVolumes;
  using VolumesTest::DoSplit;
  using VolumesTest::DoSplitFile;
  using VolumesTest::MakeDir;
  using VolumesTest::Path;

  // Removes the files of the test directory (a directory there stays, with
  // whatever is in it).
  void Clear() {
    for (const std::string& name : ListDir(dir())) std::remove(Path(name).c_str());
  }

  void Sweep(const Scenario& s) {
    const Plan plans[] = {
        {"read fails", fault::kRead, fault::Effect::Fail, true},
        {"write fails", fault::kWrite, fault::Effect::Fail, true},
        {"read short", fault::kRead, fault::Effect::Short, false},
        {"write short", fault::kWrite, fault::Effect::Short, true},
        {"any call fails", fault::kAll & ~fault::kDelete, fault::Effect::Fail, false},
        {"any call short", fault::kAll & ~fault::kDelete, fault::Effect::Short, false},
    };
    for (const Plan& plan : plans) {
      SCOPED_TRACE(std::string(s.label) + ", " + plan.label);
      Clear();
      s.setup(this);
      fault::Arm(plan.kinds, 0);
      ASSERT_EQ(s.run(this), s.success);
      const std::uint64_t calls = fault::Calls();
      fault::Disarm();
      ASSERT_GT(calls, 0u);

      for (std::uint64_t nth = 1; nth <= calls; ++nth) {
        SCOPED_TRACE("call " + std::to_string(nth) + " of " + std::to_string(calls));
        Clear();
        s.setup(this);
        const Snapshot before = TakeSnapshot(dir());
        fault::Arm(plan.kinds, nth, plan.effect);
        const std::int32_t result = s.run(this);
        const bool fired = fault::Fired();
        fault::Disarm();
        EXPECT_TRUE(fired);
        EXPECT_EQ(fault::OpenHandles(), 0);
        EXPECT_EQ(fault::LiveAllocations(), 0);
        if (result == s.success) {
          EXPECT_FALSE(plan.must_fail);
          s.check_success(this);
        } else if (s.check_failure) {
          s.check_failure(this, before);
        } else {
          EXPECT_EQ(TakeSnapshot(dir()), before);
        }
        if (HasFailure()) return;
      }
    }
  }
};

void SplitSetup(VolumesTest* t) {
  auto* f = static_cast<FaultSweepTest*>(t);
  WriteBytes(f->Path("F.TXT"), kContent);
  WriteText(f->Path("F.P09"), "leftover of another split");
}

void JoinSetup(VolumesTest* t) {
  auto* f = static_cast<FaultSweepTest*>(t);
  WriteBytes(f->Path("F.TXT"), kContent);
  ASSERT_EQ(f->DoSplit(f->Path("F.TXT"), 40000), 3);
  WriteBytes(f->Path("F.TXT"), kUserFile);
}

void JoinedWhole(VolumesTest* t) {
  auto* f = static_cast<FaultSweepTest*>(t);
  EXPECT_TRUE(ReadBytes(f->Path("F.TXT")) == kContent);
  EXPECT_EQ(ListDir(f->dir()), (std::vector<std::string>{"F.P00", "F.P01", "F.P02", "F.TXT"}));
}

TEST_F(FaultSweepTest, Split) {
  Sweep({"split", SplitSetup,
         [](VolumesTest* t) {
           auto* f = static_cast<FaultSweepTest*>(t);
           return f->DoSplit(f->Path("F.TXT"), 40000);
         },
         3,
         [](VolumesTest* t) {
           auto* f = static_cast<FaultSweepTest*>(t);
           EXPECT_EQ(ReadBytes(f->Path("F.P00")).size(), 40000u);
           EXPECT_EQ(ReadBytes(f->Path("F.P01")).size(), 40000u);
           ASSERT_EQ(std::remove(f->Path("F.TXT").c_str()), 0);
           ASSERT_EQ(f->DoJoin(f->Path("F.P00")), 1);
           EXPECT_TRUE(ReadBytes(f->Path("F.TXT")) == kContent);
         }});
}

// Keep creates each volume under its own name: a failure removes them again.
TEST_F(FaultSweepTest, SplitKeep) {
  Sweep({"split, keep", SplitSetup,
         [](VolumesTest* t) {
           auto* f = static_cast<FaultSweepTest*>(t);
           return f->DoSplitFile(f->Path("F.TXT"), 40000, VolumePolicy::Keep);
         },
         3,
         [](VolumesTest* t) {
           auto* f = static_cast<FaultSweepTest*>(t);
           EXPECT_EQ(ListDir(f->dir()),
                     (std::vector<std::string>{"F.P00", "F.P01", "F.P02", "F.P09", "F.TXT"}));
         }});
}

// Replace over old volumes: a regular file, a hard link to a file in another
// directory and a symbolic link to it. A failed split leaves no temporary,
// never changes the file the links lead to, and deletes no file it did not
// create: a volume name holds what it held before, or nothing once its old
// file was replaced by a volume of this split that the failure took back.
void ReplaceSetup(VolumesTest* t) {
  auto* f = static_cast<FaultSweepTest*>(t);
  f->MakeDir("other");
  WriteBytes(f->Path("other/kept"), kUserFile);
  WriteBytes(f->Path("F.TXT"), kContent);
  WriteText(f->Path("F.P00"), "old first volume");
  ASSERT_EQ(link(f->Path("other/kept").c_str(), f->Path("F.P01").c_str()), 0);
  ASSERT_EQ(symlink(f->Path("other/kept").c_str(), f->Path("F.P02").c_str()), 0);
  WriteText(f->Path("F.P09"), "leftover of another split");
}

TEST_F(FaultSweepTest, SplitReplacingVolumes) {
  Sweep({"split over volumes", ReplaceSetup,
         [](VolumesTest* t) {
           auto* f = static_cast<FaultSweepTest*>(t);
           return f->DoSplitFile(f->Path("F.TXT"), 40000, VolumePolicy::Replace);
         },
         3,
         [](VolumesTest* t) {
           auto* f = static_cast<FaultSweepTest*>(t);
           EXPECT_EQ(ReadBytes(f->Path("other/kept")), kUserFile);
           ASSERT_EQ(std::remove(f->Path("F.TXT").c_str()), 0);
           ASSERT_EQ(f->DoJoin(f->Path("F.P00")), 1);
           EXPECT_TRUE(ReadBytes(f->Path("F.TXT")) == kContent);
         },
         [](VolumesTest* t, const Snapshot& before) {
           const Snapshot after = TakeSnapshot(static_cast<FaultSweepTest*>(t)->dir());
           for (const auto& entry : after) {
             EXPECT_EQ(before.count(entry.first), 1u) << "left behind: " << entry.first;
           }
           for (const auto& entry : before) {
             const auto it = after.find(entry.first);
             if (it == after.end()) {
               EXPECT_TRUE(entry.first == "F.P00" || entry.first == "F.P01" ||
                           entry.first == "F.P02")
                   << "deleted: " << entry.first;
             } else {
               EXPECT_TRUE(it->second == entry.second) << "changed: " << entry.first;
             }
           }
         }});
}

TEST_F(FaultSweepTest, JoinFromFirstVolume) {
  Sweep({"join P00", JoinSetup,
         [](VolumesTest* t) {
           auto* f = static_cast<FaultSweepTest*>(t);
           std::string after;
           std::int32_t r = f->DoJoin(f->Path("F.P00"), &after);
           EXPECT_EQ(after, f->Path(r == 1 ? "F.TXT" : "F.P00"));
           return r;
         },
         1, JoinedWhole});
}

TEST_F(FaultSweepTest, JoinToOutput) {
  Sweep({"join F.TXT", JoinSetup,
         [](VolumesTest* t) {
           auto* f = static_cast<FaultSweepTest*>(t);
           return f->DoJoin(f->Path("F.TXT"));
         },
         1, JoinedWhole});
}

// Keep renames the rebuilt file onto a free name.
TEST_F(FaultSweepTest, JoinKeep) {
  Sweep({"join P00, keep",
         [](VolumesTest* t) {
           JoinSetup(t);
           ASSERT_EQ(std::remove(static_cast<FaultSweepTest*>(t)->Path("F.TXT").c_str()), 0);
         },
         [](VolumesTest* t) {
           auto* f = static_cast<FaultSweepTest*>(t);
           return f->DoJoinVolumes(f->Path("F.P00"), VolumePolicy::Keep);
         },
         1, JoinedWhole});
}

// The rebuilt file reaches the disk before it takes the place of a file that
// is already there: of the flushes and renames a join makes, the last is the
// rename that puts it in place and the one just before it flushes it.
// Failing that flush fails the join before the rename, with the file there
// as it was; a join that renamed an unflushed file over it could lose both
// to a crash. Onto a free name nothing is lost (the volumes are still there)
// and the join does not wait for the disk.
TEST_F(FaultSweepTest, TheRebuiltFileIsFlushedBeforeItReplacesAFile) {
  struct Case {
    const char* label;
    const char* join;
    VolumePolicy policy;
    bool file_there;
  };
  const Case cases[] = {
      {"first volume, over a file", "F.P00", VolumePolicy::Replace, true},
      {"output mode, over a file", "F.TXT", VolumePolicy::Replace, true},
      {"first volume, free name", "F.P00", VolumePolicy::Replace, false},
      {"first volume, keep", "F.P00", VolumePolicy::Keep, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto setup = [&] {
      Clear();
      JoinSetup(this);
      if (!c.file_there) {
        ASSERT_EQ(std::remove(Path("F.TXT").c_str()), 0);
      }
    };
    const auto join = [&] { return DoJoinVolumes(Path(c.join), c.policy); };
    setup();
    fault::Arm(fault::kFlush | fault::kRename, 0);
    ASSERT_EQ(join(), 1);
    const std::uint64_t calls = fault::Calls();
    fault::Disarm();
    JoinedWhole(this);
    if (!c.file_there) {
      EXPECT_EQ(calls, 1u) << "a flush before taking a free name";
      continue;
    }
    ASSERT_EQ(calls, 2u) << "no flush before the rename";

    setup();
    const Snapshot before = TakeSnapshot(dir());
    fault::Arm(fault::kFlush | fault::kRename, calls - 1);
    const std::int32_t r = join();
    const bool fired = fault::Fired();
    const std::uint64_t reached = fault::Calls();
    fault::Disarm();
    EXPECT_TRUE(fired);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(reached, calls - 1) << "the rename was still tried";
    EXPECT_EQ(TakeSnapshot(dir()), before) << "the file there changed, or a temporary was left";
  }
}

// A read that delivers nothing before the whole file is copied ends the split.
TEST_F(VolumesTest, ReadThatDeliversNothingFailsSplit) {
  WriteBytes(Path("ONE.BIN"), Bytes{7});
  const Snapshot before = TakeSnapshot(dir());
  fault::Arm(fault::kRead, 1, fault::Effect::Short);  // half of one byte: nothing
  const std::int32_t result = DoSplit(Path("ONE.BIN"), 1001);
  fault::Disarm();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(fault::OpenHandles(), 0);
  EXPECT_EQ(TakeSnapshot(dir()), before);
}

}  // namespace
}  // namespace kestrun::volumes::testing
