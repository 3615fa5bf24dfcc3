// Two Contexts never share anything: several threads, each with its own
// Context, scratch buffer and directory, run every operation at once, and each
// one gets exactly the results and files it would get alone. A hidden static
// buffer or record in any subsystem shows up here as a wrong result, a
// corrupted archive, or (under the thread sanitizer) a race report.
//
// Several processes writing one archive at once: appends, deletes and
// refreshes from separate processes are put one after another by the
// platform's writers' lock, so every one that succeeds is kept whole, and one
// that gives up waiting says so (Failure::InUse) and changes nothing.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"
#include "volumes/volumes.h"

namespace kestrun::testing {
namespace {

class Concurrency : public TempDirTest {};

// One thread's round: build, append, extract, delete, refresh, split, join.
std::string Round(const std::string& d, int seed) {
  auto ctx = NewContext();
  const Bytes text = Compressible(3000 + 97 * static_cast<std::size_t>(seed));
  const Bytes random = RandomBytes(500 + static_cast<std::size_t>(seed), static_cast<std::uint32_t>(seed));
  WriteBytes(d + "/Text file.txt", text);
  WriteBytes(d + "/RANDOM.BIN", random);
  WriteBytes(d + "/list.lst", ListFile({d + "/Text file.txt", d + "/RANDOM.BIN"}));
  const std::string a = d + "/A.ARV";
  if (Archive(*ctx, a.c_str(), (d + "/list.lst").c_str()) != 0) return "Archive";
  if (AjouteNC(*ctx, a.c_str(), (d + "/list.lst").c_str()) != 0) return "AjouteNC";
  mkdir((d + "/out").c_str(), 0755);
  if (Desarchive(*ctx, a.c_str(), (d + "/out/").c_str()) != 0) return "Desarchive";
  if (ReadBytes(d + "/out/Text file.txt") != text || ReadBytes(d + "/out/RANDOM.BIN") != random) {
    return "extracted bytes";
  }
  if (Supprime(*ctx, a.c_str(), "RANDOM.BIN") != 0) return "Supprime";
  if (Entries(a).size() != 2) return "count after Supprime";
  if (Remplace(*ctx, a.c_str(), (d + "/*.BIN").c_str()) != 1) return "Remplace";
  if (TestArchive(a) != 0) return "test after Remplace";
  if (volumes::Split(ctx->scratch, a.c_str(), 1500) < 2) return "Split";
  const Bytes whole = ReadBytes(a);
  unlink(a.c_str());
  char path[260];
  std::snprintf(path, sizeof path, "%s/A.P00", d.c_str());
  if (volumes::UnSplit(ctx->scratch, path) != 1) return "UnSplit";
  if (ReadBytes(a) != whole) return "joined bytes";
  return "";
}

TEST_F(Concurrency, ContextsShareNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds && problems[static_cast<std::size_t>(t)].empty(); ++r) {
        std::string d = Path("t" + std::to_string(t) + "r" + std::to_string(r));
        mkdir(d.c_str(), 0755);
        std::string p = Round(d, t * 100 + r);
        if (!p.empty()) problems[static_cast<std::size_t>(t)] = d + ": " + p;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& p : problems) EXPECT_EQ(p, "");
  EXPECT_EQ(platform::fault::LiveAllocations(), 0);
}

// ---------------------------------------------------------------------------
// Several processes on one archive

// A pipe that children block on until the parent lets them all go at once, or
// that one child uses to tell another it has reached a point.
class Signal {
 public:
  Signal() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Signal() {
    CloseEnd(0);
    CloseEnd(1);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  bool ok() const { return fds_[0] >= 0; }

  // Blocks until someone calls Give, or until every writer has let go of the
  // pipe (the parent's Release). Called in a child.
  void Await() {
    CloseEnd(1);
    char c;
    while (read(fds_[0], &c, 1) < 0 && errno == EINTR) {
    }
  }
  // Wakes one waiter.
  void Give() {
    const char c = 1;
    while (write(fds_[1], &c, 1) < 0 && errno == EINTR) {
    }
  }
  // Lets every waiter go (the parent, once all children are started).
  void Release() { CloseEnd(1); }

 private:
  void CloseEnd(int i) {
    if (fds_[i] >= 0) close(fds_[i]);
    fds_[i] = -1;
  }
  int fds_[2];
};

// How a child's call ended: it succeeded, or failed with this reason.
struct Outcome {
  bool ok = false;
  Failure failure = Failure::None;
};

// Starts a child that waits at start, runs work with a Context of its own and
// leaves with _exit: 0 when work returned `success`, else 100 + the failure.
pid_t Spawn(Signal& start, const std::function<std::int32_t(Context&)>& work, std::int32_t success) {
  const pid_t pid = fork();
  if (pid == 0) {
    start.Await();
    auto ctx = NewContext();
    const std::int32_t r = work(*ctx);
    _exit(r == success ? 0 : 100 + static_cast<int>(ctx->error.failure));
  }
  return pid;
}

Outcome Reap(pid_t pid) {
  Outcome out;
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    out.failure = Failure::Io;  // a crash, or no child at all
    return out;
  }
  const int code = WEXITSTATUS(status);
  out.ok = code == 0;
  if (!out.ok) out.failure = code >= 100 ? static_cast<Failure>(code - 100) : Failure::Io;
  return out;
}

void SleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

std::int32_t Append(Context& ctx, const std::string& archive, const std::vector<std::string>& files,
                    const AddOptions& base = AddOptions()) {
  std::vector<const char*> paths;
  for (const std::string& f : files) paths.push_back(f.c_str());
  AddOptions options = base;
  options.create_new = false;
  return AddFiles(ctx, archive.c_str(), paths.data(), paths.size(), options);
}

class AcrossProcesses : public TempDirTest {
 protected:
  // The names the archive holds, sorted, after checking that the whole chain
  // lists and every entry tests good.
  std::vector<std::string> SoundNames(const std::string& archive) {
    std::int32_t listed = -1;
    std::vector<std::string> names;
    for (const EntrySummary& e : Entries(archive, &listed)) names.push_back(e.name);
    EXPECT_EQ(listed, 0) << "the chain is broken";
    EXPECT_EQ(TestArchive(archive), 0) << "an entry does not expand to its CRC";
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string File(const std::string& name, std::size_t size, std::uint32_t seed) {
    const std::string p = Path(name);
    Fixture(p, RandomBytes(size, seed));
    return p;
  }
};

// Two processes at a time, in every pairing of appending and deleting, on one
// archive: each append that succeeds is there whole, each delete that
// succeeds took exactly its entry, nothing else is lost or doubled, and a call
// that failed did so because it gave up waiting.
TEST_F(AcrossProcesses, AppendsAndDeletesAreKeptWhole) {
  enum Kind { kAdd, kDelete };
  const std::vector<std::pair<Kind, Kind>> rounds = {
      {kAdd, kAdd}, {kAdd, kDelete}, {kDelete, kAdd}, {kDelete, kDelete},
      {kAdd, kAdd}, {kAdd, kDelete}, {kDelete, kAdd}, {kDelete, kDelete},
  };
  const std::string a = Path("SHARED.ARV");
  ASSERT_EQ(BuildArchive(a, {File("KEEP.TXT", 5000, 1)}, METHOD_STORED), 0);
  std::vector<std::string> expected = {"KEEP.TXT"};
  int contended_failures = 0;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    // Each child's own entries: the one a delete takes (added now), the
    // three an append adds.
    std::vector<std::string> seeds, pattern(2);
    std::vector<std::vector<std::string>> adds(2);
    std::vector<std::vector<std::string>> add_names(2);
    for (int c = 0; c < 2; ++c) {
      const std::string tag = "R" + std::to_string(r) + "C" + std::to_string(c);
      pattern[c] = "S" + tag + ".TXT";
      seeds.push_back(File(pattern[c], 3000, static_cast<std::uint32_t>(10 * r + c)));
      expected.push_back(pattern[c]);
      for (int k = 0; k < 3; ++k) {
        const std::string name = "A" + tag + "N" + std::to_string(k) + ".BIN";
        adds[c].push_back(File(name, 40000, static_cast<std::uint32_t>(100 * r + 10 * c + k)));
        add_names[c].push_back(name);
      }
    }
    {
      auto ctx = NewContext();
      AddOptions stored;
      stored.method = METHOD_STORED;
      ASSERT_EQ(Append(*ctx, a, seeds, stored), 0);
    }
    Signal start;
    ASSERT_TRUE(start.ok());
    const Kind kinds[2] = {rounds[r].first, rounds[r].second};
    pid_t pids[2];
    for (int c = 0; c < 2; ++c) {
      if (kinds[c] == kAdd) {
        pids[c] = Spawn(start, [&, c](Context& ctx) {
          AddOptions stored;
          stored.method = METHOD_STORED;
          return Append(ctx, a, adds[c], stored);
        }, 0);
      } else {
        pids[c] = Spawn(start, [&, c](Context& ctx) {
          const char* patterns[] = {pattern[c].c_str()};
          return DeleteEntries(ctx, a.c_str(), patterns, 1);
        }, 0);
      }
    }
    start.Release();
    for (int c = 0; c < 2; ++c) {
      const Outcome o = Reap(pids[c]);
      if (!o.ok) {
        EXPECT_EQ(o.failure, Failure::InUse) << "child " << c << " failed for another reason";
        ++contended_failures;
        continue;
      }
      if (kinds[c] == kAdd) {
        expected.insert(expected.end(), add_names[c].begin(), add_names[c].end());
      } else {
        expected.erase(std::find(expected.begin(), expected.end(), pattern[c]));
      }
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(SoundNames(a), expected);
  }
  EXPECT_EQ(contended_failures, 0) << "no call here holds the archive anywhere near the writers' wait";
  EXPECT_EQ(ListDir(dir()).size(), 1 + 1 + 2 * rounds.size() * 4) << "a temporary copy was left";
}

// A writer in the middle of its work while another process arrives: the
// second waits for the first and then works on what the first left, so
// nothing the first wrote is lost; one that cannot wait that long fails with
// InUse and changes nothing. The first pauses inside its call (in its
// progress callback, with the archive open and part of an entry written).
TEST_F(AcrossProcesses, AWriterThatArrivesMeanwhileWaits) {
  const std::string a = Path("SHARED.ARV");
  const std::string keep = File("KEEP.TXT", 2000, 1);
  const std::string old = File("OLD.TXT", 2000, 2);
  const std::string big = Path("BIG.TXT");
  Fixture(big, Compressible(600000));
  const std::string small = File("SMALL.BIN", 1500, 3);
  const std::string fresh = File("NEW.BIN", 2500, 4);

  // The first writer's call, pausing `pause_ms` at its first progress report.
  struct Case {
    const char* what;
    std::function<std::int32_t(Context&, const AddOptions&)> first;
    std::function<std::int32_t(Context&)> second;
    long pause_ms;
    unsigned second_wait_ms;  // 0: the platform's own
    bool second_ok;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"a delete while a large append is half written",
       [&](Context& c, const AddOptions& o) { return Append(c, a, {big, small}, o); },
       [&](Context& c) { return Supprime(c, a.c_str(), "OLD.TXT"); }, 300, 0, true,
       {"BIG.TXT", "KEEP.TXT", "SMALL.BIN"}},
      {"an append while a refresh is half written",
       [&](Context& c, const AddOptions& o) {
         const char* paths[] = {big.c_str()};
         return UpdateFiles(c, a.c_str(), paths, 1, o) == 1 ? 0 : -1;
       },
       [&](Context& c) { return Append(c, a, {fresh}); }, 300, 0, true,
       {"BIG.TXT", "KEEP.TXT", "NEW.BIN", "OLD.TXT"}},
      {"a delete that cannot wait that long",
       [&](Context& c, const AddOptions& o) { return Append(c, a, {big, small}, o); },
       [&](Context& c) {
         const char* patterns[] = {"OLD.TXT"};
         return DeleteEntries(c, a.c_str(), patterns, 1);
       },
       900, 150, false, {"BIG.TXT", "KEEP.TXT", "OLD.TXT", "SMALL.BIN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(BuildArchive(a, {keep, old}), 0);
    Signal start, midway;
    ASSERT_TRUE(start.ok() && midway.ok());
    const pid_t first = Spawn(start, [&](Context& ctx) {
      AddOptions options;
      bool told = false;
      options.on_progress = [&](const char*, std::uint64_t, std::uint64_t) {
        if (told) return;
        told = true;
        midway.Give();
        SleepMs(c.pause_ms);
      };
      return c.first(ctx, options);
    }, 0);
    const pid_t second = Spawn(start, [&](Context& ctx) {
      midway.Await();
      if (c.second_wait_ms != 0) platform::fault::SetWriterWait(c.second_wait_ms);
      return c.second(ctx);
    }, 0);
    start.Release();
    const Outcome o2 = Reap(second);
    const Outcome o1 = Reap(first);
    EXPECT_TRUE(o1.ok) << static_cast<int>(o1.failure);
    EXPECT_EQ(o2.ok, c.second_ok) << static_cast<int>(o2.failure);
    if (!c.second_ok) {
      EXPECT_EQ(o2.failure, Failure::InUse);
    }
    EXPECT_EQ(SoundNames(a), c.names);
    EXPECT_EQ(ListDir(dir()).size(), 6u) << "a temporary copy was left";
  }
}

// Several processes append to an archive that does not exist yet: one creates
// it and the others, finding it there, append to it; none of them empties an
// archive another has just made.
TEST_F(AcrossProcesses, AppendersCreatingOneArchiveKeepEachOthersEntries) {
  constexpr int kChildren = 4;
  constexpr int kRounds = 6;
  const std::string a = Path("NEW.ARV");
  std::vector<std::vector<std::string>> files(kChildren);
  std::vector<std::string> all;
  for (int c = 0; c < kChildren; ++c) {
    for (int k = 0; k < 2; ++k) {
      const std::string name = "C" + std::to_string(c) + "F" + std::to_string(k) + ".BIN";
      files[c].push_back(File(name, 20000, static_cast<std::uint32_t>(10 * c + k)));
      all.push_back(name);
    }
  }
  std::sort(all.begin(), all.end());
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    unlink(a.c_str());
    Signal start;
    ASSERT_TRUE(start.ok());
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
      pids.push_back(Spawn(start, [&, c](Context& ctx) {
        AddOptions stored;
        stored.method = METHOD_STORED;
        return Append(ctx, a, files[c], stored);
      }, 0));
    }
    start.Release();
    for (pid_t pid : pids) {
      const Outcome o = Reap(pid);
      EXPECT_TRUE(o.ok) << static_cast<int>(o.failure);
    }
    ASSERT_EQ(SoundNames(a), all);
  }
}

// Archive (which replaces) and appenders at once on a missing archive: a new
// archive is locked before anyone can open it by its name, so no appender
// ever finds it empty and refuses it as not an archive. Whatever the order,
// every call succeeds, the chain is sound, the creator's entry is there and
// no entry appears twice.
TEST_F(AcrossProcesses, AnArchiveBeingCreatedIsNeverSeenEmpty) {
  constexpr int kAppenders = 3;
  constexpr int kRounds = 10;
  const std::string a = Path("MADE.ARV");
  std::vector<std::string> lists;
  for (int c = 0; c <= kAppenders; ++c) {
    const std::string name = "P" + std::to_string(c) + ".BIN";
    File(name, 3000, static_cast<std::uint32_t>(c + 7));
    lists.push_back(Path("P" + std::to_string(c) + ".LST"));
    WriteBytes(lists.back(), ListFile({Path(name)}));
  }
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    unlink(a.c_str());
    Signal start;
    ASSERT_TRUE(start.ok());
    std::vector<pid_t> pids;
    pids.push_back(Spawn(start, [&](Context& ctx) { return ArchiveNC(ctx, a.c_str(), lists[0].c_str()); }, 0));
    for (int c = 1; c <= kAppenders; ++c) {
      pids.push_back(Spawn(start, [&, c](Context& ctx) { return AjouteNC(ctx, a.c_str(), lists[c].c_str()); }, 0));
    }
    start.Release();
    for (pid_t pid : pids) {
      const Outcome o = Reap(pid);
      EXPECT_TRUE(o.ok) << static_cast<int>(o.failure);
    }
    const std::vector<std::string> names = SoundNames(a);
    EXPECT_TRUE(std::find(names.begin(), names.end(), "P0.BIN") != names.end());
    EXPECT_TRUE(std::adjacent_find(names.begin(), names.end()) == names.end());
  }
}

}  // namespace
}  // namespace kestrun::testing
