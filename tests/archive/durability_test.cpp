// What reaches the disk, and in which order, when a call puts a file in place:
// the new file is flushed before it takes a name that held an older one, and
// the directory is synced after the last rename, so that a power cut leaves
// either the old file or the whole new one under the name.
//
// Durability cannot be seen in the files a call leaves, so these tests watch
// the platform calls through the fault seam: they count the flushes, renames
// and directory syncs of a clean run, then fail one of them and look at what
// the call reports and leaves.
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "archive/writer_internal.h"
#include "create_test_support.h"
#include "kestrun/volumes.h"
#include "platform/fault.h"
#include "platform/platform.h"

namespace kestrun::testing {
namespace {

namespace f = platform::fault;
using volumes::kCopyBlock;
using volumes::kMaxVolumePath;
using volumes::Split;
using volumes::UnSplit;

class DurabilityTest : public WriterTest {
 protected:
  DurabilityTest() : WriterTest(1650000000) {}
  void SetUp() override {
    WriterTest::SetUp();
    arc_ = Path("OUT.ARC");
  }
  void TearDown() override {
    EXPECT_EQ(f::OpenHandles(), 0);
    EXPECT_EQ(f::LiveAllocations(), 0);
    WriterTest::TearDown();
  }

  // An archive of two entries, and a third file with its list file.
  void Fixture() {
    const std::vector<std::string> two = {MakeFile("ALPHA.TXT", RandomBytes(3000, 1)),
                                          MakeFile("BETA.BIN", RandomBytes(900, 2))};
    WriteBytes(Path("TWO.LST"), ListFile(two));
    ASSERT_EQ(ArchiveNC(*ctx_, arc_.c_str(), Path("TWO.LST").c_str()), 0);
    MakeFile("GAMMA.TXT", RandomBytes(2000, 3));
    MakeFile("SPLIT.BIN", RandomBytes(5000, 4));
    std::vector<std::uint8_t> scratch(kCopyBlock);
    ASSERT_EQ(Split(scratch.data(), Path("SPLIT.BIN").c_str(), 2000), 3);
    mkdir(Path("OUT").c_str(), 0755);
  }

  std::int32_t Join() {
    std::vector<std::uint8_t> scratch(kCopyBlock);
    char volume[kMaxVolumePath];
    std::snprintf(volume, sizeof volume, "%s", Path("SPLIT.P00").c_str());
    return UnSplit(scratch.data(), volume);
  }

  struct Operation {
    const char* name;
    std::function<std::int32_t()> run;
    std::int32_t success;
  };

  // A new archive of GAMMA.TXT in place of OUT.ARC (the tool's `a --new`).
  std::int32_t BuildNew(std::uint8_t method) {
    const std::string gamma = Path("GAMMA.TXT");
    const char* paths[] = {gamma.c_str()};
    AddOptions options;
    options.create_new = true;
    options.method = method;
    return AddFiles(*ctx_, arc_.c_str(), paths, 1, options);
  }

  // Every call that puts a file in place of another for good: a new archive
  // over an old one, the rewrites, a join over the file it rebuilds, and an
  // extraction (which syncs its directory once, after its last file).
  std::vector<Operation> Placements() {
    const std::string out = Path("OUT") + "/*.*";
    return {
        {"a new archive over an old one", [this] { return BuildNew(METHOD_STORED); }, 0},
        {"Supprime", [this] { return Supprime(*ctx_, arc_.c_str(), "BETA.BIN"); }, 0},
        {"Remplace", [this] { return Remplace(*ctx_, arc_.c_str(), Path("ALPHA.TXT").c_str()); }, 1},
        {"UnSplit over its file", [this] { return Join(); }, 1},
        {"Desarchive", [this, out] { return Desarchive(*ctx_, arc_.c_str(), out.c_str()); }, 0},
    };
  }

  // Runs op once from a fresh fixture with `kinds` counted, failing the nth
  // of them unless nth is 0; returns its result and the count.
  std::int32_t RunCounting(const Operation& op, std::uint32_t kinds, std::uint64_t nth, std::uint64_t* calls,
                           bool* fired = nullptr) {
    ResetDir();
    Fixture();
    f::Arm(kinds, nth);
    const std::int32_t r = op.run();
    *calls = f::Calls();
    if (fired) *fired = f::Fired();
    f::Disarm();
    return r;
  }

  void ResetDir() {
    for (const char* name : {"OUT.ARC", "NEW.ARC", "ALPHA.TXT", "BETA.BIN", "GAMMA.TXT", "TWO.LST",
                             "SPLIT.BIN", "SPLIT.P00", "SPLIT.P01", "SPLIT.P02", "OUT/ALPHA.TXT",
                             "OUT/BETA.BIN"}) {
      std::remove(Path(name).c_str());
    }
  }

  std::string arc_;
};

// The directory is synced after the last rename of every placement. Failing
// that sync (the seam's stand-in for a sync that was never made) changes
// nothing the call reports, since the rename is done by then; failing the
// last call of the clean run's renames and syncs shows that it is a sync,
// since a failed rename would fail the call.
TEST_F(DurabilityTest, TheDirectoryIsSyncedAfterTheLastRename) {
  for (const Operation& op : Placements()) {
    SCOPED_TRACE(op.name);
    std::uint64_t syncs = 0;
    ASSERT_EQ(RunCounting(op, f::kSyncDir, 0, &syncs), op.success);
    EXPECT_GE(syncs, 1u) << "the directory is never synced";

    std::uint64_t calls = 0;
    ASSERT_EQ(RunCounting(op, f::kRename | f::kSyncDir, 0, &calls), op.success);
    ASSERT_GT(calls, syncs) << "no rename";
    bool fired = false;
    std::uint64_t reached = 0;
    EXPECT_EQ(RunCounting(op, f::kRename | f::kSyncDir, calls, &reached, &fired), op.success)
        << "the last of the renames and syncs is not a sync";
    EXPECT_TRUE(fired);
  }
}

// A new archive that replaces an old one is flushed before it takes the old
// one's name: failing the flush fails the call with the old archive as it was
// and no temporary left, and the flush is the call just before the rename.
TEST_F(DurabilityTest, ANewArchiveIsFlushedBeforeItReplacesTheOldOne) {
  const Operation ops[] = {
      {"stored", [this] { return BuildNew(METHOD_STORED); }, 0},
      {"compressed", [this] { return BuildNew(METHOD_COMPRESSED); }, 0},
  };
  for (const Operation& op : ops) {
    SCOPED_TRACE(op.name);
    std::uint64_t calls = 0;
    ASSERT_EQ(RunCounting(op, f::kFlush | f::kRename, 0, &calls), op.success);
    ASSERT_GE(calls, 2u) << "no flush before the rename";

    ResetDir();
    Fixture();
    const Bytes before = ReadBytes(arc_);
    const std::vector<std::string> files = ListDir(dir());
    EXPECT_TRUE(FailsAtCall(op.run, f::kFlush | f::kRename, calls - 1)) << "the flush before the rename";
    EXPECT_EQ(ReadBytes(arc_), before);
    EXPECT_EQ(ListDir(dir()), files) << "temporary file left";

    std::uint64_t flushes = 0;
    ASSERT_EQ(RunCounting(op, f::kFlush, 0, &flushes), op.success);
    std::uint64_t flushes_reached = 0;
    bool flush_fired = false;
    EXPECT_EQ(RunCounting(op, f::kFlush, flushes, &flushes_reached, &flush_fired), -1)
        << "the last flush is not checked";
    EXPECT_TRUE(flush_fired);
  }
}

}  // namespace
}  // namespace kestrun::testing
