// Fault sweep: every operation, in a small representative scenario, is run
// once to count its platform calls of each kind, then once more for every one
// of those calls with that call failing (and, for reads and writes, once with
// it moving only half the bytes). After every run:
//   - the result is the operation's failure value, or the operation absorbed
//     the fault (a retry, or a call whose result does not matter, see below)
//     and its outputs are exactly those of a run without faults;
//   - nothing outside the paths the operation may change on failure changed,
//     and those paths hold something sound (an archive untouched, or complete
//     with every counted entry good and nothing behind its chain; an
//     extracted file whole or absent);
//   - every handle opened was closed and every allocation freed.
//
// A fault may be absorbed only when the outputs come out exactly as without
// it. That covers retries (a replace that fails once and succeeds after the
// read-only attribute is reset), closes of handles that were only read (the
// platform releases the handle anyway), and, for extraction, the time stamp
// and attribute bits given back after the data is complete. A failed flush is
// never absorbed: durability cannot be seen in the outputs, so the call must
// report it. Which calls each scenario absorbed is printed with its tally.
#include <cctype>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "reliability_support.h"
#include "volumes/volumes.h"

namespace kestrun::testing {
namespace {

namespace fault = platform::fault;

struct KindName {
  std::uint32_t kind;
  const char* name;
};
constexpr KindName kKinds[] = {
    {fault::kOpen, "open"},   {fault::kRead, "read"},         {fault::kWrite, "write"}, {fault::kSeek, "seek"},
    {fault::kFlush, "flush"}, {fault::kRename, "rename"},     {fault::kTruncate, "truncate"},
    {fault::kAttr, "attr"},   {fault::kTime, "time"},         {fault::kDelete, "delete"},
    {fault::kFind, "find"},   {fault::kAlloc, "alloc"},       {fault::kClose, "close"},
};

// A scenario: a fixture, the call, and what is sound afterwards.
struct Scenario {
  const char* name;
  std::function<void(const std::string& dir)> setup;
  std::function<std::int32_t(Context&, const std::string& dir)> run;
  std::function<bool(std::int32_t)> succeeded;
  std::function<bool(std::int32_t)> failed;
  std::vector<std::string> may_change;       // paths a failed call may leave changed
  // Extra soundness check of a failed call, given the kind of the call that
  // failed: "" when sound.
  std::function<std::string(const std::string& dir, const TreeState& before, const TreeState& reference,
                            std::uint32_t kind)>
      sound;
};

// ---------------------------------------------------------------------------
// Fixtures

void Sources(const std::string& dir) {
  mkdir((dir + "/src").c_str(), 0755);
  Fixture(dir + "/src/Notes.txt", Compressible(6000));
  Fixture(dir + "/src/RANDOM.BIN", RandomBytes(700, 11));
  Fixture(dir + "/src/EMPTY.TXT", {});
  Fixture(dir + "/src/Long file name.text", Compressible(300));
  WriteBytes(dir + "/list.lst",
             ListFile({dir + "/src/Notes.txt", dir + "/src/RANDOM.BIN", dir + "/src/EMPTY.TXT"}));
  Fixture(dir + "/outside.txt", TextBytes("a file no call may touch\n"));
}

void ThreeEntryArchive(const std::string& dir) {
  Sources(dir);
  ASSERT_EQ(BuildArchive(dir + "/A.ARV", {dir + "/src/Notes.txt", dir + "/src/RANDOM.BIN", dir + "/src/EMPTY.TXT"}),
            0);
}

void Volumes(const std::string& dir) {
  Fixture(dir + "/REPORT.DOC", RandomBytes(5000, 5));
  std::vector<std::uint8_t> scratch(volumes::kCopyBlock);
  ASSERT_EQ(volumes::Split(scratch.data(), (dir + "/REPORT.DOC").c_str(), 1500), 4);
  Fixture(dir + "/outside.txt", TextBytes("a file no call may touch\n"));
}

// ---------------------------------------------------------------------------
// Soundness of what a failed call leaves

std::string Rel(const TreeState& t, const std::string& path, Bytes* out) {
  auto it = t.find(path);
  if (it == t.end() || it->second.kind != 'f') return "missing";
  *out = it->second.data;
  return "";
}

// Where the file of an archive that a failed add wrote ends: exactly where
// its counted chain ends, since the add cuts off what its failed entry (or an
// earlier failure) left there. Two faults leave more: one in the cut itself
// (a seek or the truncate), and one in writing the count, after which the
// entries the add completed follow the chain whole and uncounted.
std::string EndsAtItsChain(const std::string& archive, std::uint32_t kind) {
  if (kind == fault::kSeek || kind == fault::kTruncate) return "";
  Bytes a = ReadBytes(archive);
  const std::string tmp = archive + ".count";
  for (std::uint16_t more = 0; more <= 3; ++more) {
    Bytes b = a;
    PutLe16(b, 96, static_cast<std::uint16_t>(Le16(a, 96) + more));
    WriteBytes(tmp, b);
    auto ctx = NewContext();
    std::uint32_t end = Le32(a, 92);
    const std::int32_t r = ListEntries(*ctx, tmp.c_str(), [&](const EntryInfo& e) {
      end = e.header.next_offset;
      return true;
    });
    if (r == 0 && end == a.size() && (more == 0 || kind == fault::kWrite)) {
      unlink(tmp.c_str());
      return "";
    }
  }
  unlink(tmp.c_str());
  return "bytes left behind the chain";
}

// The archive a failed create left: absent, shorter than a header, or an
// archive whose counted entries are a prefix of the complete one, all good,
// and nothing behind them.
std::string SoundCreated(const std::string& dir, const TreeState&, const TreeState& reference,
                         std::uint32_t kind) {
  std::string a = dir + "/A.ARV";
  if (!Exists(a) || ReadBytes(a).size() < kArchiveHeaderSize) return "";
  std::int32_t r;
  std::vector<EntrySummary> got = Entries(a, &r);
  if (r != 0) return "the archive left behind does not list (" + std::to_string(r) + ")";
  Bytes ref;
  if (!Rel(reference, "A.ARV", &ref).empty()) return "no reference archive";
  std::string tmp = dir + "/ref.ARV";
  WriteBytes(tmp, ref);
  std::vector<EntrySummary> want = Entries(tmp);
  unlink(tmp.c_str());
  if (got.size() > want.size()) return "more entries than the complete archive";
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!(got[i] == want[i])) return "entry " + std::to_string(i) + " differs from the complete archive";
  }
  std::int32_t t = TestArchive(a);
  if (!got.empty() && t != 0) return "an entry left behind does not test good (" + std::to_string(t) + ")";
  return EndsAtItsChain(a, kind);
}

// The archive a failed append left: it still lists, keeps its old entries,
// and whatever it gained is a prefix of what the append adds, all good; and
// it ends at its chain, unless the call failed before writing anything and
// left it exactly as it was.
std::string SoundAppended(const std::string& dir, const TreeState& before, const TreeState& reference,
                          std::uint32_t kind) {
  Bytes old;
  if (!Rel(before, "A.ARV", &old).empty()) return "no archive before";
  std::string tmp = dir + "/old.ARV";
  WriteBytes(tmp, old);
  std::vector<EntrySummary> was = Entries(tmp);
  Bytes ref;
  Rel(reference, "A.ARV", &ref);
  WriteBytes(tmp, ref);
  std::vector<EntrySummary> want = Entries(tmp);
  unlink(tmp.c_str());
  std::int32_t r;
  std::vector<EntrySummary> got = Entries(dir + "/A.ARV", &r);
  if (r != 0) return "the archive no longer lists (" + std::to_string(r) + ")";
  if (got.size() < was.size()) return "entries were lost";
  if (got.size() > want.size()) return "more entries than the complete append";
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!(got[i] == want[i])) return "entry " + std::to_string(i) + " differs";
  }
  if (TestArchive(dir + "/A.ARV") != 0) return "an entry does not test good";
  if (ReadBytes(dir + "/A.ARV") == old) return "";
  return EndsAtItsChain(dir + "/A.ARV", kind);
}

// Files in out/ after a failed extraction: each one either as it was before
// or exactly as a complete extraction writes it; nothing else.
std::string SoundExtracted(const std::string& dir, const TreeState& before, const TreeState& reference,
                           const std::string& out) {
  TreeState now = Snapshot(dir);
  for (const auto& [path, node] : now) {
    if (path.compare(0, out.size() + 1, out + "/") != 0) continue;
    auto b = before.find(path);
    auto r = reference.find(path);
    bool as_before = b != before.end() && b->second == node;
    bool complete = r != reference.end() && r->second == node;
    if (!as_before && !complete) return "partial or stray file " + path;
  }
  return "";
}

// ---------------------------------------------------------------------------
// The table

bool IsZero(std::int32_t r) { return r == 0; }
bool IsMinusOne(std::int32_t r) { return r == -1; }

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> s;
  auto create = [](const char* name, std::int32_t (*op)(Context&, const char*, const char*)) {
    return Scenario{name,
                    Sources,
                    [op](Context& c, const std::string& d) {
                      return op(c, (d + "/A.ARV").c_str(), (d + "/list.lst").c_str());
                    },
                    IsZero,
                    IsMinusOne,
                    {"A.ARV"},
                    SoundCreated};
  };
  s.push_back(create("Archive", Archive));
  s.push_back(create("ArchiveNC", ArchiveNC));
  auto append = [](const char* name, std::int32_t (*op)(Context&, const char*, const char*)) {
    return Scenario{name,
                    [](const std::string& d) {
                      Sources(d);
                      ASSERT_EQ(BuildArchive(d + "/A.ARV", {d + "/src/Long file name.text"}), 0);
                    },
                    [op](Context& c, const std::string& d) {
                      return op(c, (d + "/A.ARV").c_str(), (d + "/list.lst").c_str());
                    },
                    IsZero,
                    IsMinusOne,
                    {"A.ARV"},
                    SoundAppended};
  };
  s.push_back(append("Ajoute", Ajoute));
  s.push_back(Scenario{"Ajoute after an earlier failed append",
                       [](const std::string& d) {
                         Sources(d);
                         ASSERT_EQ(BuildArchive(d + "/A.ARV", {d + "/src/Long file name.text"}), 0);
                         // What a failed append leaves: bytes after the chain that no reader reaches.
                         Bytes a = ReadBytes(d + "/A.ARV");
                         Bytes junk = RandomBytes(5000, 77);
                         a.insert(a.end(), junk.begin(), junk.end());
                         WriteBytes(d + "/A.ARV", a);
                         SetMtime(d + "/A.ARV", kFixtureTime);
                       },
                       [](Context& c, const std::string& d) {
                         return Ajoute(c, (d + "/A.ARV").c_str(), (d + "/list.lst").c_str());
                       },
                       IsZero,
                       IsMinusOne,
                       {"A.ARV"},
                       SoundAppended});
  s.push_back(append("AjouteNC", AjouteNC));
  s.push_back(Scenario{"Desarchive",
                       [](const std::string& d) {
                         ThreeEntryArchive(d);
                         mkdir((d + "/out").c_str(), 0755);
                         Fixture(d + "/out/RANDOM.BIN", TextBytes("an older RANDOM.BIN already there"));
                       },
                       [](Context& c, const std::string& d) {
                         return Desarchive(c, (d + "/A.ARV").c_str(), (d + "/out/").c_str());
                       },
                       IsZero,
                       IsMinusOne,
                       {"out/*"},
                       [](const std::string& d, const TreeState& b, const TreeState& r, std::uint32_t) {
                         return SoundExtracted(d, b, r, "out");
                       }});
  s.push_back(Scenario{"Desarchive over read-only files",
                       [](const std::string& d) {
                         ThreeEntryArchive(d);
                         mkdir((d + "/out").c_str(), 0755);
                         Fixture(d + "/out/RANDOM.BIN", TextBytes("an older, read-only RANDOM.BIN"));
                         Fixture(d + "/out/Notes.txt", TextBytes("older notes, read-only"));
                         chmod((d + "/out/RANDOM.BIN").c_str(), 0444);
                         chmod((d + "/out/Notes.txt").c_str(), 0444);
                       },
                       [](Context& c, const std::string& d) {
                         return Desarchive(c, (d + "/A.ARV").c_str(), (d + "/out/").c_str());
                       },
                       IsZero,
                       IsMinusOne,
                       {"out/*"},
                       [](const std::string& d, const TreeState& b, const TreeState& r, std::uint32_t) {
                         return SoundExtracted(d, b, r, "out");
                       }});
  s.push_back(Scenario{"Supprime",
                       [](const std::string& d) {
                         ThreeEntryArchive(d);
                         Fixture(d + "/A.BAK", TextBytes("the user's own A.BAK"));
                       },
                       [](Context& c, const std::string& d) {
                         return Supprime(c, (d + "/A.ARV").c_str(), "random.bin");
                       },
                       IsZero,
                       [](std::int32_t r) { return r == -1; },
                       {},
                       nullptr});
  s.push_back(Scenario{"Remplace",
                       [](const std::string& d) {
                         ThreeEntryArchive(d);
                         Fixture(d + "/A.BAK", TextBytes("the user's own A.BAK"));
                         mkdir((d + "/src2").c_str(), 0755);
                         Fixture(d + "/src2/NOTES.TXT", Compressible(900));
                         Fixture(d + "/src2/New.txt", TextBytes("new"));
                       },
                       [](Context& c, const std::string& d) {
                         return Remplace(c, (d + "/A.ARV").c_str(), (d + "/src2/*.txt").c_str());
                       },
                       [](std::int32_t r) { return r == 2; },
                       IsMinusOne,
                       {},
                       nullptr});
  s.push_back(Scenario{"Split",
                       [](const std::string& d) { Fixture(d + "/REPORT.DOC", RandomBytes(5000, 5)); },
                       [](Context& c, const std::string& d) {
                         return volumes::Split(c.scratch, (d + "/REPORT.DOC").c_str(), 1500);
                       },
                       [](std::int32_t r) { return r == 4; },
                       IsMinusOne,
                       {"REPORT.P*"},
                       nullptr});
  s.push_back(Scenario{"UnSplit output mode over an existing file",
                       [](const std::string& d) {
                         Volumes(d);
                         Fixture(d + "/REPORT.DOC", TextBytes("the user's current REPORT.DOC"));
                       },
                       [](Context& c, const std::string& d) {
                         char path[260];
                         std::snprintf(path, sizeof path, "%s/REPORT.DOC", d.c_str());
                         return volumes::UnSplit(c.scratch, path);
                       },
                       [](std::int32_t r) { return r == 1; },
                       IsZero,
                       {},
                       nullptr});
  s.push_back(Scenario{"UnSplit first-volume mode",
                       [](const std::string& d) {
                         Volumes(d);
                         unlink((d + "/REPORT.DOC").c_str());
                       },
                       [](Context& c, const std::string& d) {
                         char path[260];
                         std::snprintf(path, sizeof path, "%s/REPORT.P00", d.c_str());
                         return volumes::UnSplit(c.scratch, path);
                       },
                       [](std::int32_t r) { return r == 1; },
                       IsZero,
                       {},
                       nullptr});
  s.push_back(Scenario{"AddFiles",
                       Sources,
                       [](Context& c, const std::string& d) {
                         std::string a = d + "/src/Notes.txt", b = d + "/src/RANDOM.BIN", e = d + "/src/EMPTY.TXT";
                         const char* paths[] = {a.c_str(), b.c_str(), e.c_str()};
                         AddOptions opt;
                         return AddFiles(c, (d + "/A.ARV").c_str(), paths, 3, opt);
                       },
                       IsZero,
                       IsMinusOne,
                       {"A.ARV"},
                       SoundCreated});
  s.push_back(Scenario{"AddFiles appending",
                       [](const std::string& d) {
                         Sources(d);
                         ASSERT_EQ(BuildArchive(d + "/A.ARV", {d + "/src/Long file name.text"}), 0);
                       },
                       [](Context& c, const std::string& d) {
                         std::string a = d + "/src/Notes.txt", b = d + "/src/RANDOM.BIN", e = d + "/src/EMPTY.TXT";
                         const char* paths[] = {a.c_str(), b.c_str(), e.c_str()};
                         AddOptions opt;
                         return AddFiles(c, (d + "/A.ARV").c_str(), paths, 3, opt);
                       },
                       IsZero,
                       IsMinusOne,
                       {"A.ARV"},
                       SoundAppended});
  s.push_back(Scenario{"ReadEntries extract",
                       ThreeEntryArchive,
                       [](Context& c, const std::string& d) {
                         mkdir((d + "/out").c_str(), 0755);
                         std::string out = d + "/out";
                         ReadOptions opt;
                         opt.out_dir = out.c_str();
                         return ReadEntries(c, (d + "/A.ARV").c_str(), opt);
                       },
                       IsZero,
                       IsMinusOne,
                       {"out", "out/*"},
                       [](const std::string& d, const TreeState& b, const TreeState& r, std::uint32_t) {
                         return SoundExtracted(d, b, r, "out");
                       }});
  s.push_back(Scenario{"DeleteEntries",
                       ThreeEntryArchive,
                       [](Context& c, const std::string& d) {
                         const char* patterns[] = {"*.BIN", "EMPTY.*"};
                         return DeleteEntries(c, (d + "/A.ARV").c_str(), patterns, 2);
                       },
                       IsZero,
                       IsMinusOne,
                       {},
                       nullptr});
  return s;
}

// ---------------------------------------------------------------------------
// The sweep

class FaultSweep : public TempDirTest, public ::testing::WithParamInterface<int> {};

struct Tally {
  int points = 0;
  int absorbed = 0;
  std::uint32_t absorbed_kinds = 0;
  std::vector<std::string> problems;
};

void RunPoint(const Scenario& sc, const std::string& dir, std::uint32_t kind, const char* kind_name,
              std::uint64_t n, fault::Effect effect, const TreeState& reference, Tally* tally) {
  mkdir(dir.c_str(), 0755);
  sc.setup(dir);
  const TreeState before = Snapshot(dir);
  const int handles = fault::OpenHandles();
  auto ctx = NewContext();
  fault::Arm(kind, n, effect);
  const std::int32_t r = sc.run(*ctx, dir);
  const bool fired = fault::Fired();
  fault::Disarm();
  ++tally->points;

  std::string where = std::string(sc.name) + ": " + (effect == fault::Effect::Short ? "short " : "failed ") +
                      kind_name + " #" + std::to_string(n) + " -> " + std::to_string(r) + ": ";
  std::string problem;
  if (fault::OpenHandles() != handles) {
    problem = "handles open " + std::to_string(fault::OpenHandles() - handles);
  } else if (fault::LiveAllocations() != 0) {
    problem = "allocations live " + std::to_string(fault::LiveAllocations());
  } else if (!fired) {
    problem = "the planned fault never fired (the call sequence is not repeatable)";
  } else {
    const TreeState after = Snapshot(dir);
    if (sc.succeeded(r)) {
      if (kind == fault::kFlush) {
        // Durability cannot be seen in the outputs: a failed flush must fail.
        problem = "success reported after a failed flush";
      } else {
        // The list file names paths of this point's directory, so it differs
        // from the reference run's; it must simply be as it was.
        std::string d = DiffOutside(reference, after, {"list.lst"});
        auto lb = before.find("list.lst"), la = after.find("list.lst");
        if (d.empty() && lb != before.end() && (la == after.end() || !(la->second == lb->second))) {
          d = "changed list.lst";
        }
        if (d.empty()) {
          ++tally->absorbed;
          tally->absorbed_kinds |= kind;
        } else {
          problem = "success reported, but outputs differ from a clean run: " + d;
        }
      }
    } else if (!sc.failed(r)) {
      problem = "unexpected result";
    } else {
      std::string d = DiffOutside(before, after, sc.may_change);
      if (!d.empty()) {
        problem = d;
      } else if (sc.sound) {
        problem = sc.sound(dir, before, reference, kind);
      }
    }
  }
  if (problem.empty()) {
    RemoveDir(dir);
  } else {
    tally->problems.push_back(where + problem);
  }
}

TEST_P(FaultSweep, EveryFailedCallLeavesEverythingSound) {
  const Scenario sc = Scenarios()[static_cast<std::size_t>(GetParam())];
  ASSERT_EQ(fault::LiveAllocations(), 0);

  // A clean run: the reference outputs, and the call counts per kind.
  const std::string ref_dir = Path("reference");
  mkdir(ref_dir.c_str(), 0755);
  sc.setup(ref_dir);
  if (HasFatalFailure()) return;
  std::vector<std::uint64_t> counts;
  TreeState reference;
  for (const KindName& k : kKinds) {
    RemoveDir(ref_dir);
    mkdir(ref_dir.c_str(), 0755);
    sc.setup(ref_dir);
    auto ctx = NewContext();
    fault::Arm(k.kind, 0);
    std::int32_t r = sc.run(*ctx, ref_dir);
    counts.push_back(fault::Calls());
    fault::Disarm();
    ASSERT_TRUE(sc.succeeded(r)) << sc.name << " fails without any fault: " << r;
    reference = Snapshot(ref_dir);
  }

  Tally tally;
  int point = 0;
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    for (std::uint64_t n = 1; n <= counts[i]; ++n) {
      RunPoint(sc, Path("p" + std::to_string(point++)), kKinds[i].kind, kKinds[i].name, n, fault::Effect::Fail,
               reference, &tally);
    }
    if (kKinds[i].kind == fault::kRead || kKinds[i].kind == fault::kWrite) {
      for (std::uint64_t n = 1; n <= counts[i]; ++n) {
        RunPoint(sc, Path("p" + std::to_string(point++)), kKinds[i].kind, kKinds[i].name, n,
                 fault::Effect::Short, reference, &tally);
      }
    }
  }
  std::string calls;
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    if (counts[i]) calls += std::string(" ") + kKinds[i].name + "=" + std::to_string(counts[i]);
  }
  std::string absorbed;
  for (const KindName& k : kKinds) {
    if (tally.absorbed_kinds & k.kind) absorbed += std::string(" ") + k.name;
  }
  std::printf("[ sweep    ] %s: %d fault points, %d absorbed with outputs intact (%s ); calls:%s\n", sc.name,
              tally.points, tally.absorbed, absorbed.c_str(), calls.c_str());
  std::string report;
  for (std::size_t i = 0; i < tally.problems.size() && i < 25; ++i) report += "\n  " + tally.problems[i];
  EXPECT_TRUE(tally.problems.empty()) << tally.problems.size() << " unsound fault point(s):" << report;
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, ::testing::Range(0, static_cast<int>(Scenarios().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string n = Scenarios()[static_cast<std::size_t>(info.param)].name;
                           std::string out;
                           for (char c : n) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return out;
                         });

}  // namespace
}  // namespace kestrun::testing
