// What split and join do with files already at the names they write: Keep
// leaves every one of them alone, Replace puts a complete new file in place of
// the name and never writes through a hard link or a symbolic link there.
// Also: volumes that are no regular file, and temporary names all taken.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/fault.h"
#include "platform/platform.h"
#include "volumes/volume_names.h"
#include "volumes_fixture.h"

namespace kestrun::volumes::testing {
namespace {

namespace fault = kestrun::platform::fault;
using kestrun::testing::Exists;
using kestrun::testing::ListDir;
using kestrun::testing::RandomBytes;
using kestrun::testing::ReadBytes;
using kestrun::testing::WriteBytes;
using kestrun::testing::WriteText;

const Bytes kContent = RandomBytes(2500, 21);  // X.TXT in three volumes of 1001 bytes
const Bytes kElsewhere = {'e', 'l', 's', 'e', 'w', 'h', 'e', 'r', 'e'};

class PolicyTest : public VolumesTest {
 protected:
  void SetUp() override {
    VolumesTest::SetUp();
    MakeDir("other");
    WriteBytes(Path("other/kept"), kElsewhere);
  }

  std::int32_t SplitWith(const std::string& name, std::uint32_t size, VolumePolicy policy,
                         std::uint32_t* taken = nullptr) {
    return DoSplitFile(Path(name), size, policy, taken);
  }

  std::int32_t JoinWith(const std::string& name, VolumePolicy policy, bool* taken = nullptr) {
    return DoJoinVolumes(Path(name), policy, taken);
  }

  // A regular file of its own at name (one link): what a volume or a rebuilt
  // file put in place looks like.
  void ExpectOwnFile(const std::string& name) {
    struct stat st;
    ASSERT_EQ(lstat(Path(name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_nlink, 1u) << name;
  }
};

// ---------------------------------------------------------------------------
// Split over what is at the volume names, with each policy.

struct Obstacle {
  const char* label;
  const char* name;  // "" for none
  std::function<void(const std::string& dir)> make;
};

const Obstacle kObstacles[] = {
    {"NoneThere", "", [](const std::string&) {}},
    {"RegularFileAtP01", "X.P01", [](const std::string& d) { WriteText(d + "/X.P01", "mine"); }},
    {"HardLinkAtP02", "X.P02",
     [](const std::string& d) {
       ASSERT_EQ(link((d + "/other/kept").c_str(), (d + "/X.P02").c_str()), 0);
     }},
    {"SymlinkAtP01", "X.P01",
     [](const std::string& d) {
       ASSERT_EQ(symlink((d + "/other/kept").c_str(), (d + "/X.P01").c_str()), 0);
     }},
};

class SplitPolicyTest : public PolicyTest,
                        public ::testing::WithParamInterface<std::tuple<Obstacle, VolumePolicy>> {};

TEST_P(SplitPolicyTest, KeepRefusesReplaceNeverWritesThrough) {
  const Obstacle& obstacle = std::get<0>(GetParam());
  const VolumePolicy policy = std::get<1>(GetParam());
  WriteBytes(Path("X.TXT"), kContent);
  obstacle.make(dir());
  const Snapshot before = TakeSnapshot(dir());
  const bool blocked = obstacle.name[0] != '\0' && policy == VolumePolicy::Keep;

  std::uint32_t taken = 12345;
  fault::Arm(fault::kWrite | fault::kOpen, 0);
  const std::int32_t result = SplitWith("X.TXT", 1001, policy, &taken);
  const std::uint64_t calls = fault::Calls();
  fault::Disarm();
  if (blocked) {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(calls, 2u);  // the directory and X.TXT opened, nothing created or written
    EXPECT_EQ(platform::LastError(), platform::Error::AlreadyExists);
    EXPECT_EQ(taken, obstacle.name[4] == '1' ? 1u : 2u);
    EXPECT_EQ(TakeSnapshot(dir()), before);  // no X.P00 either: nothing is written
    return;
  }
  ASSERT_EQ(result, 3);
  EXPECT_EQ(taken, kNoVolume);
  EXPECT_EQ(ReadBytes(Path("other/kept")), kElsewhere);
  for (const char* v : {"X.P00", "X.P01", "X.P02"}) ExpectOwnFile(v);
  EXPECT_EQ(ListDir(dir()),
            (std::vector<std::string>{"X.P00", "X.P01", "X.P02", "X.TXT", "other"}));

  ASSERT_EQ(std::remove(Path("X.TXT").c_str()), 0);
  ASSERT_EQ(DoJoin(Path("X.P00")), 1);
  EXPECT_EQ(ReadBytes(Path("X.TXT")), kContent);
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, SplitPolicyTest,
    ::testing::Combine(::testing::ValuesIn(kObstacles),
                       ::testing::Values(VolumePolicy::Keep, VolumePolicy::Replace)),
    [](const ::testing::TestParamInfo<std::tuple<Obstacle, VolumePolicy>>& info) {
      return std::string(std::get<0>(info.param).label) +
             (std::get<1>(info.param) == VolumePolicy::Keep ? "Keep" : "Replace");
    });

// The DLL's Split replaces, as its callers expect, and without writing
// through a link either.
TEST_F(PolicyTest, SplitReplacesLikeReplacePolicy) {
  WriteBytes(Path("X.TXT"), kContent);
  ASSERT_EQ(link(Path("other/kept").c_str(), Path("X.P01").c_str()), 0);
  ASSERT_EQ(DoSplit(Path("X.TXT"), 1001), 3);
  EXPECT_EQ(ReadBytes(Path("other/kept")), kElsewhere);
  ExpectOwnFile("X.P01");
}

// ---------------------------------------------------------------------------
// Join onto what is at the rebuilt name.

struct JoinObstacle {
  const char* label;
  std::function<void(const std::string& dir)> make;  // something at X.TXT
};

class JoinPolicyTest : public PolicyTest, public ::testing::WithParamInterface<JoinObstacle> {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    WriteBytes(Path("X.TXT"), kContent);
    ASSERT_EQ(DoSplit(Path("X.TXT"), 1001), 3);
    ASSERT_EQ(std::remove(Path("X.TXT").c_str()), 0);
    GetParam().make(dir());
  }
};

TEST_P(JoinPolicyTest, KeepRefusesTheRebuiltName) {
  for (const char* given : {"X.P00", "X.TXT"}) {
    SCOPED_TRACE(given);
    const Snapshot before = TakeSnapshot(dir());
    bool taken = false;
    fault::Arm(fault::kWrite | fault::kOpen, 0);
    EXPECT_EQ(JoinWith(given, VolumePolicy::Keep, &taken), 0);
    EXPECT_EQ(fault::Calls(), 2u);  // the directory and X.P00, no temporary file
    fault::Disarm();
    EXPECT_TRUE(taken);
    EXPECT_EQ(platform::LastError(), platform::Error::AlreadyExists);
    EXPECT_EQ(TakeSnapshot(dir()), before);
  }
}

TEST_P(JoinPolicyTest, ReplacePutsANewFileAtTheName) {
  bool taken = true;
  ASSERT_EQ(JoinWith("X.P00", VolumePolicy::Replace, &taken), 1);
  EXPECT_FALSE(taken);
  EXPECT_EQ(ReadBytes(Path("X.TXT")), kContent);
  ExpectOwnFile("X.TXT");
  EXPECT_EQ(ReadBytes(Path("other/kept")), kElsewhere);
  EXPECT_EQ(ListDir(dir()),
            (std::vector<std::string>{"X.P00", "X.P01", "X.P02", "X.TXT", "other"}));
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, JoinPolicyTest,
    ::testing::Values(
        JoinObstacle{"RegularFile", [](const std::string& d) { WriteText(d + "/X.TXT", "mine"); }},
        JoinObstacle{"HardLink",
                     [](const std::string& d) {
                       ASSERT_EQ(link((d + "/other/kept").c_str(), (d + "/X.TXT").c_str()), 0);
                     }},
        JoinObstacle{"Symlink",
                     [](const std::string& d) {
                       ASSERT_EQ(symlink((d + "/other/kept").c_str(), (d + "/X.TXT").c_str()), 0);
                     }},
        JoinObstacle{"DanglingSymlink",
                     [](const std::string& d) {
                       ASSERT_EQ(symlink((d + "/other/none").c_str(), (d + "/X.TXT").c_str()), 0);
                     }}),
    [](const ::testing::TestParamInfo<JoinObstacle>& info) { return std::string(info.param.label); });

// A read-only file at a volume's name or at the rebuilt name is never
// replaced, with either policy, as Create mode refuses it: the call fails,
// the file keeps its bytes and its mode, and nothing else is left behind.
// The rename placement refuses it as well, for one that turns read-only
// after the checks.
TEST_F(PolicyTest, ReadOnlyFilesAtTheNamesAreKept) {
  struct Case {
    const char* label;
    const char* read_only;  // the file made read-only
    bool split;             // split X.TXT, or join X.P00 into X.TXT
    VolumePolicy policy;
  };
  const Case cases[] = {
      {"split over P00", "X.P00", true, VolumePolicy::Replace},
      {"split over P02", "X.P02", true, VolumePolicy::Replace},
      {"split over P01, Keep", "X.P01", true, VolumePolicy::Keep},
      {"join over the output", "X.TXT", false, VolumePolicy::Replace},
      {"join over the output, Keep", "X.TXT", false, VolumePolicy::Keep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& n : ListDir(dir())) {
      ::chmod(Path(n).c_str(), 0644);
      if (n != "other") std::remove(Path(n).c_str());
    }
    WriteBytes(Path("X.TXT"), kContent);
    ASSERT_EQ(SplitWith("X.TXT", 1001, VolumePolicy::Replace), 3);
    if (c.split) {
      WriteText(Path(c.read_only), "an older, read-only file");
    } else {
      WriteText(Path("X.TXT"), "an older, read-only X.TXT");
    }
    ASSERT_EQ(::chmod(Path(c.read_only).c_str(), 0444), 0);
    const Snapshot before = TakeSnapshot(dir());
    if (c.split) {
      EXPECT_EQ(SplitWith("X.TXT", 1001, c.policy), -1);
    } else {
      EXPECT_EQ(JoinWith("X.P00", c.policy), 0);
    }
    EXPECT_EQ(platform::LastError(),
              c.policy == VolumePolicy::Keep ? platform::Error::AlreadyExists : platform::Error::AccessDenied);
    EXPECT_EQ(TakeSnapshot(dir()), before);
    struct stat st;
    ASSERT_EQ(lstat(Path(c.read_only).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
  }

  // The placement alone: a file that is read-only only by the time of the
  // rename stays, and the temporary goes.
  platform::Dir d = platform::OpenDir(dir().c_str());
  ASSERT_NE(d, nullptr);
  WriteText(Path("new"), "new");
  WriteText(Path("ro"), "old");
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0444), 0);
  EXPECT_FALSE(platform::RenameAt(d, "new", "ro", platform::Placement::ReplaceWritable));
  EXPECT_EQ(platform::LastError(), platform::Error::AccessDenied);
  EXPECT_EQ(ReadBytes(Path("ro")), Bytes({'o', 'l', 'd'}));
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0644), 0);
  EXPECT_TRUE(platform::RenameAt(d, "new", "ro", platform::Placement::ReplaceWritable));
  EXPECT_EQ(ReadBytes(Path("ro")), Bytes({'n', 'e', 'w'}));
  platform::CloseDir(d);
}

TEST_F(PolicyTest, KeepJoinsOntoAFreeName) {
  WriteBytes(Path("X.TXT"), kContent);
  ASSERT_EQ(SplitWith("X.TXT", 1001, VolumePolicy::Keep), 3);
  ASSERT_EQ(std::remove(Path("X.TXT").c_str()), 0);
  bool taken = true;
  ASSERT_EQ(JoinWith("X.P00", VolumePolicy::Keep, &taken), 1);
  EXPECT_FALSE(taken);
  EXPECT_EQ(ReadBytes(Path("X.TXT")), kContent);
}

// ---------------------------------------------------------------------------
// A file that appears at a name while the call runs is not replaced under
// Keep. Another thread creates it, exclusively, as soon as the call shows it
// is under way; a round in which that thread came too late (the call's own
// file was there first) proves nothing and is run again with more data.

struct Race {
  const char* label;
  const char* signal;   // a file whose name starts with this appears once the call is under way
  const char* appears;  // the name the other thread takes
  std::function<void(PolicyTest*, std::size_t size)> setup;
  // Runs the call; *reported: it said the name was taken.
  std::function<std::int32_t(PolicyTest*, std::size_t size, bool* reported)> run;
};

class RaceTest : public PolicyTest, public ::testing::WithParamInterface<Race> {
 public:
  using PolicyTest::JoinWith;
  using PolicyTest::Path;
  using PolicyTest::SplitWith;
};

TEST_P(RaceTest, FileThatAppearsIsKept) {
  const Race& race = GetParam();
  int decided = 0;
  // Larger files give the other thread longer to come in; on a loaded
  // machine it may still miss, so the largest size is tried a few times.
  std::size_t size = 8u << 20;
  for (int attempt = 0; attempt < 8 && decided == 0; ++attempt, size = std::min<std::size_t>(size * 2, 64u << 20)) {
    SCOPED_TRACE(size);
    for (const std::string& name : ListDir(dir())) {
      if (name != "other") std::remove(Path(name).c_str());
    }
    race.setup(this, size);
    std::vector<std::string> expected = ListDir(dir());
    expected.push_back(race.appears);
    std::sort(expected.begin(), expected.end());

    std::atomic<bool> stop{false};
    bool won = false;
    std::thread other([&] {
      // The signal is the first file whose name starts with race.signal.
      auto signalled = [&] {
        for (const std::string& name : ListDir(dir())) {
          if (name.compare(0, std::strlen(race.signal), race.signal) == 0) return true;
        }
        return false;
      };
      while (!stop.load() && !signalled()) {
      }
      const int fd = ::open(Path(race.appears).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (fd >= 0) {
        won = ::write(fd, "theirs", 6) == 6;
        ::close(fd);
      }
    });
    bool reported = false;
    const std::int32_t result = race.run(this, size, &reported);
    stop = true;
    other.join();
    if (!won) continue;  // the call's own file was there first
    ++decided;
    EXPECT_LE(result, 0);
    EXPECT_TRUE(reported);
    EXPECT_EQ(platform::LastError(), platform::Error::AlreadyExists);
    EXPECT_EQ(ReadBytes(Path(race.appears)), (Bytes{'t', 'h', 'e', 'i', 'r', 's'}));
    EXPECT_EQ(ListDir(dir()), expected);
  }
  EXPECT_EQ(decided, 1) << "the other thread never came in time";
}

INSTANTIATE_TEST_SUITE_P(
    Keep, RaceTest,
    ::testing::Values(
        // X.P01 appears while X.P00 is written: the split stops there and
        // removes X.P00, which it created.
        Race{"SplitVolume", "X.P00", "X.P01",
             [](PolicyTest* t, std::size_t size) {
               WriteBytes(static_cast<RaceTest*>(t)->Path("X.TXT"), RandomBytes(size, 5));
             },
             [](PolicyTest* t, std::size_t size, bool* reported) {
               auto* r = static_cast<RaceTest*>(t);
               std::uint32_t taken = kNoVolume;
               // Two volumes, the first holding nearly all of the data.
               const std::int32_t result = r->SplitWith(
                   "X.TXT", static_cast<std::uint32_t>(size - 1000), VolumePolicy::Keep, &taken);
               *reported = taken == 1;
               return result;
             }},
        // X.TXT appears while the join copies into its temporary file: the
        // rename onto a free name fails and the temporary goes.
        Race{"JoinOutput", "~kestrun.", "X.TXT",
             [](PolicyTest* t, std::size_t size) {
               auto* r = static_cast<RaceTest*>(t);
               WriteBytes(r->Path("X.TXT"), RandomBytes(size, 6));
               ASSERT_GT(r->SplitWith("X.TXT", static_cast<std::uint32_t>(size / 2 + 1000),
                                      VolumePolicy::Replace),
                         0);
               ASSERT_EQ(std::remove(r->Path("X.TXT").c_str()), 0);
             },
             [](PolicyTest* t, std::size_t, bool* reported) {
               return static_cast<RaceTest*>(t)->JoinWith("X.P00", VolumePolicy::Keep, reported);
             }}),
    [](const ::testing::TestParamInfo<Race>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Volumes that are no regular file fail at once: the open never waits for a
// writer at a pipe.

struct NotAFile {
  const char* label;
  std::function<void(PolicyTest*)> setup;
  std::function<bool(PolicyTest*)> fails;  // runs the call; true when it failed
};

class NotAFileTest : public PolicyTest, public ::testing::WithParamInterface<NotAFile> {
 public:
  using PolicyTest::DoJoin;
  using PolicyTest::DoSplit;
  using PolicyTest::Path;
};

void Fifo(PolicyTest* t, const char* name) {
  ASSERT_EQ(mkfifo(static_cast<NotAFileTest*>(t)->Path(name).c_str(), 0644), 0);
}

TEST_P(NotAFileTest, FailsAtOnce) {
  GetParam().setup(this);
  const Snapshot before = TakeSnapshot(dir());
  auto call = std::async(std::launch::async, [this] { return GetParam().fails(this); });
  if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Unblock the reader so that the test can end: a writer opens every pipe.
    for (const std::string& name : ListDir(dir())) {
      const int fd = ::open(Path(name).c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    call.wait();
    FAIL() << "the call waited at a pipe";
  }
  EXPECT_TRUE(call.get());
  EXPECT_EQ(TakeSnapshot(dir()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, NotAFileTest,
    ::testing::Values(
        NotAFile{"FirstVolumeModeAtP00", [](PolicyTest* t) { Fifo(t, "X.P00"); },
                 [](PolicyTest* t) {
                   return static_cast<NotAFileTest*>(t)->DoJoin(
                              static_cast<NotAFileTest*>(t)->Path("X.P00")) == 0;
                 }},
        NotAFile{"OutputModeAtP00", [](PolicyTest* t) { Fifo(t, "X.P00"); },
                 [](PolicyTest* t) {
                   return static_cast<NotAFileTest*>(t)->DoJoin(
                              static_cast<NotAFileTest*>(t)->Path("X.TXT")) == 0;
                 }},
        NotAFile{"LaterVolume",
                 [](PolicyTest* t) {
                   auto* f = static_cast<NotAFileTest*>(t);
                   WriteBytes(f->Path("X.TXT"), kContent);
                   ASSERT_EQ(f->DoSplit(f->Path("X.TXT"), 1001), 3);
                   ASSERT_EQ(std::remove(f->Path("X.TXT").c_str()), 0);
                   ASSERT_EQ(std::remove(f->Path("X.P01").c_str()), 0);
                   Fifo(t, "X.P01");
                 },
                 [](PolicyTest* t) {
                   return static_cast<NotAFileTest*>(t)->DoJoin(
                              static_cast<NotAFileTest*>(t)->Path("X.P00")) == 0;
                 }},
        NotAFile{"SplitSource", [](PolicyTest* t) { Fifo(t, "X.TXT"); },
                 [](PolicyTest* t) {
                   return static_cast<NotAFileTest*>(t)->DoSplit(
                              static_cast<NotAFileTest*>(t)->Path("X.TXT"), 1001) == -1;
                 }}),
    [](const ::testing::TestParamInfo<NotAFile>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Temporaries in the directory: a split or a join removes the ones a killed
// run left (their maker is gone), leaves a live run's alone, and leaves no
// temporary of its own behind.

TEST_F(PolicyTest, StaleTemporariesGoLiveOnesStay) {
  char own[platform::kMaxPath];
  ASSERT_TRUE(platform::TemporaryName(platform::kMaxPath - 1, own));
  const std::string form = own;  // ~kestrun.MAKER.PID.RANDOM.tmp
  const std::size_t random_at = form.rfind('.', form.size() - 5);
  const std::size_t pid_at = form.rfind('.', random_at - 1);
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  const std::string stale = form.substr(0, pid_at + 1) + std::to_string(child) + ".STALE1.tmp";
  const std::string live = form.substr(0, pid_at + 1) + std::to_string(getppid()) + ".LIVE01.tmp";
  WriteText(Path(stale), "left by a killed split");
  WriteText(Path(live), "being written by another split");
  WriteBytes(Path("X.TXT"), kContent);
  WriteText(Path("X.P00"), "old volume");  // replaced through a temporary

  ASSERT_EQ(SplitWith("X.TXT", 1001, VolumePolicy::Replace), 3);
  EXPECT_FALSE(Exists(Path(stale)));
  WriteText(Path(stale), "left by a killed join");
  ASSERT_EQ(DoJoin(Path("X.P00")), 1);  // replaces X.TXT through a temporary
  EXPECT_EQ(ReadBytes(Path("X.TXT")), kContent);
  std::vector<std::string> expected = {live, "X.P00", "X.P01", "X.P02", "X.TXT", "other"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListDir(dir()), expected);
}

}  // namespace
}  // namespace kestrun::volumes::testing
