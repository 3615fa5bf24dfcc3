// Extraction into a directory that others change while the call runs: every
// overwrite policy over every kind of file already at the output name (a
// symbolic link to a file outside among them), temporary names taken in
// advance, the output directory renamed away and replaced by a link midway,
// and a file that appears at the output name while its entry is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "extract_fixture.h"
#include "platform/platform.h"

namespace kestrun::testing::readers {
namespace {

constexpr std::int64_t kYear2000 = 946684800;
constexpr std::int64_t kYear2010 = 1262304000;
constexpr std::int64_t kYear2030 = 1893456000;

Bytes Text(std::size_t n, std::uint32_t seed) {
  std::string s;
  while (s.size() < n) s += "entry text " + std::to_string(seed * 104729 + s.size()) + "\n";
  s.resize(n);
  return AsBytes(s);
}

struct stat LstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The modification time of the link itself, not of the file it points to.
void SetLinkMtime(const std::string& path, std::int64_t seconds) {
  struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Creates a file the way another program would, failing if anything is there.
void CreateAsOther(const std::string& path, const std::string& text, std::int64_t mtime) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  SetMtime(path, mtime);
}

// A file that no extraction may change: its bytes, mode and time.
struct Outside {
  std::string path;
  Bytes content;
  mode_t mode;
  time_t mtime;
};

Outside MakeOutside(const std::string& path) {
  WriteText(path, "a file outside the output directory\n");
  SetMtime(path, kYear2010);
  const struct stat st = LstatOf(path);
  return Outside{path, ReadBytes(path), st.st_mode, st.st_mtime};
}

void ExpectUntouched(const Outside& o) {
  const struct stat st = LstatOf(o.path);
  EXPECT_EQ(ReadBytes(o.path), o.content) << o.path;
  EXPECT_EQ(st.st_mode, o.mode) << o.path;
  EXPECT_EQ(st.st_mtime, o.mtime) << o.path;
}

// The extracted file at path is the entry: a regular file (not a link) with
// its content, time stamp and attributes.
void ExpectExtracted(const std::string& path, const TestEntry& e) {
  const struct stat st = LstatOf(path);
  ASSERT_TRUE(S_ISREG(st.st_mode)) << path;
  EXPECT_EQ(ReadBytes(path), e.method == METHOD_STORED ? e.data : e.content) << path;
  platform::FileInfo info{};
  const platform::Handle h = platform::OpenFile(path.c_str(), platform::OpenMode::Read);
  ASSERT_NE(h, platform::kInvalidHandle) << path;
  EXPECT_TRUE(platform::GetFileInfo(h, &info));
  platform::Close(h);
  EXPECT_EQ(info.dos_date, e.dos_date) << path;
  EXPECT_EQ(info.dos_time, e.dos_time) << path;
  EXPECT_EQ(info.attributes, static_cast<std::uint32_t>(e.attributes)) << path;
  EXPECT_EQ((st.st_mode & 0222) == 0, (e.attributes & platform::ATTR_READONLY) != 0) << path;
}

struct Seen {
  std::vector<std::string> names;
  std::vector<int> outcomes;
};

ReadOptions ExtractOptions(const std::string& out_dir, Overwrite policy, Seen* seen) {
  ReadOptions o;
  o.mode = ReadMode::Extract;
  o.out_dir = out_dir.c_str();
  o.overwrite = policy;
  o.on_entry = [seen](const EntryInfo& info, int outcome) {
    seen->names.push_back(info.name);
    seen->outcomes.push_back(outcome);
    return true;
  };
  return o;
}

class ExtractSharedDirTest : public TempDirTest {};

// Every policy over every state of the output name, for a plain and a
// read-only entry. Where the entry replaces what is there, the name holds
// the entry itself afterwards, with its time and attributes, even where it
// was a link (the link is replaced, the file it pointed to is untouched);
// where the policy keeps it, nothing in the directory changed.
TEST_F(ExtractSharedDirTest, PoliciesOverEveryKindOfExistingTarget) {
  enum class Target { Absent, Older, ReadOnlyOlder, Newer, LinkOutside };
  enum class Call { Desarchive, Never, Always, Newer };
  struct TargetCase {
    Target target;
    const char* label;
    bool replaced[4];  // by Call
  };
  const TargetCase targets[] = {
      {Target::Absent, "absent", {true, true, true, true}},
      {Target::Older, "older file", {true, false, true, true}},
      {Target::ReadOnlyOlder, "older read-only file", {true, false, true, true}},
      {Target::Newer, "newer file", {true, false, true, false}},
      // The link's own time (2000) is what Newer compares, not its target's.
      {Target::LinkOutside, "link to a file outside", {true, false, true, true}},
  };
  const char* call_names[] = {"Desarchive", "Never", "Always", "Newer"};
  int row = 0;
  for (const TargetCase& t : targets) {
    for (const Call call : {Call::Desarchive, Call::Never, Call::Always, Call::Newer}) {
      for (const bool read_only_entry : {false, true}) {
        SCOPED_TRACE(std::string(t.label) + ", " + call_names[static_cast<int>(call)] +
                     (read_only_entry ? ", read-only entry" : ""));
        const std::string root = Path("r" + std::to_string(row++));
        const std::string out = root + "/out";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        const Outside outside = MakeOutside(root + "/outside.txt");
        TestEntry e = read_only_entry ? Compressed("T.TXT", "T.TXT", Text(9000, 1))
                                      : Stored("T.TXT", "T.TXT", Text(6000, 2));
        if (read_only_entry) e.attributes = platform::ATTR_READONLY | platform::ATTR_ARCHIVE;
        WriteBytes(root + "/ARC.KSA", BuildArchive({e}));
        const std::string target = out + "/T.TXT";
        switch (t.target) {
          case Target::Absent:
            break;
          case Target::Older:
          case Target::ReadOnlyOlder:
          case Target::Newer:
            WriteText(target, "the file already there");
            SetMtime(target, t.target == Target::Newer ? kYear2030 : kYear2000);
            if (t.target == Target::ReadOnlyOlder) { ASSERT_EQ(chmod(target.c_str(), 0444), 0); }
            break;
          case Target::LinkOutside:
            ASSERT_EQ(symlink("../outside.txt", target.c_str()), 0);
            SetLinkMtime(target, kYear2000);
            break;
        }
        const std::vector<std::string> before = Snapshot(out);

        auto ctx = NewContext();
        const bool replaced = t.replaced[static_cast<int>(call)];
        if (call == Call::Desarchive) {
          EXPECT_EQ(Desarchive(*ctx, (root + "/ARC.KSA").c_str(), (out + "/").c_str()), 0);
        } else {
          const Overwrite policy = call == Call::Never    ? Overwrite::Never
                                   : call == Call::Always ? Overwrite::Always
                                                          : Overwrite::Newer;
          Seen seen;
          EXPECT_EQ(ReadEntries(*ctx, (root + "/ARC.KSA").c_str(), ExtractOptions(out, policy, &seen)),
                    replaced ? 0 : 1);
          EXPECT_EQ(seen.outcomes, (std::vector<int>{replaced ? 0 : 1}));
          EXPECT_EQ(ctx->error.failure, replaced ? Failure::None : Failure::Exists);
        }
        if (replaced) {
          ExpectExtracted(target, e);
        } else {
          EXPECT_EQ(Snapshot(out), before);
        }
        EXPECT_EQ(ListDir(out), (std::vector<std::string>{"T.TXT"}));
        ExpectUntouched(outside);
      }
    }
  }
}

// The names of the temporary sequence, all taken beforehand (as files, or as
// links to a file outside): the extraction goes on with names of its own and
// leaves every one of them as it was. Also in the short form a temporary
// takes when the output path is near 259 characters.
TEST_F(ExtractSharedDirTest, TakenTemporaryNamesDoNotBlockExtraction) {
  struct NameCase {
    const char* label;
    std::size_t prefix_length;  // 0: the test's own short directory
    bool links;
  };
  const NameCase cases[] = {
      {"~KSnnnnn.TMP files", 0, false},
      {"~KSnnnnn.TMP links to a file outside", 0, true},
      {"five-character names beside a 254-character directory", 254, false},
  };
  int row = 0;
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string root = Path("t" + std::to_string(row++));
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    const Outside outside = MakeOutside(root + "/outside.txt");
    std::string out = root + "/out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    while (c.prefix_length != 0 && out.size() + 1 < c.prefix_length) {
      const std::size_t part = std::min<std::size_t>(100, c.prefix_length - out.size() - 2);
      out += "/" + std::string(part, 'd');
      ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    }
    if (c.prefix_length != 0) { ASSERT_EQ(out.size() + 1, c.prefix_length); }
    // A temporary beside a 254-character prefix has room for 5 characters:
    // "~" and four base-36 digits of its number.
    for (unsigned i = 0; i < 1000; ++i) {
      char name[16];
      if (c.prefix_length == 0) {
        std::snprintf(name, sizeof name, "~KS%05u.TMP", i);
      } else {
        const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        std::snprintf(name, sizeof name, "~%c%c%c%c", digits[i / 46656 % 36], digits[i / 1296 % 36],
                      digits[i / 36 % 36], digits[i % 36]);
      }
      const std::string path = out + "/" + name;
      if (c.links) {
        ASSERT_EQ(symlink(outside.path.c_str(), path.c_str()), 0);
      } else {
        WriteText(path, std::string("taken by someone else: ") + name);
      }
    }
    const std::vector<std::string> before = Snapshot(out);
    const std::vector<TestEntry> entries = {Stored("A.TXT", "A.TXT", Text(5000, 3)),
                                            Compressed("B.TXT", "B.TXT", Text(7000, 4))};
    WriteBytes(root + "/ARC.KSA", BuildArchive(entries));

    auto ctx = NewContext();
    EXPECT_EQ(Desarchive(*ctx, (root + "/ARC.KSA").c_str(), (out + "/").c_str()), 0);
    for (const TestEntry& e : entries) ExpectExtracted(out + "/" + *e.long_name, e);
    // Then the taken names are exactly as they were, and nothing else is there.
    for (const TestEntry& e : entries) unlink((out + "/" + *e.long_name).c_str());
    EXPECT_EQ(Snapshot(out), before);
    ExpectUntouched(outside);
  }
}

// The output directory is looked up once. After the first entry another
// program renames it away and puts a link to a directory of its own in its
// place (or, when the caller named a link, points the link elsewhere): the
// remaining entries, and the checks that decide whether a file is kept, all
// go to the directory the call started with.
TEST_F(ExtractSharedDirTest, DirectorySwappedForALinkMidwayKeepsItsFiles) {
  std::vector<TestEntry> entries = {
      Stored("E1.TXT", "E1.TXT", Text(3000, 5)), Compressed("E2.TXT", "E2.TXT", Text(8000, 6)),
      Stored("E3.TXT", "E3.TXT", Text(100, 7)), Compressed("E4.TXT", "E4.TXT", Text(5000, 8))};
  // Read-only entries: their attributes, too, must reach the held directory's
  // files and not a file of the same name that the other program has.
  entries[1].attributes = platform::ATTR_READONLY | platform::ATTR_ARCHIVE;
  entries[3].attributes = platform::ATTR_READONLY | platform::ATTR_ARCHIVE;
  struct SwapCase {
    bool caller_gives_link;
    Overwrite policy;
    std::vector<int> outcomes;
  };
  const SwapCase cases[] = {
      {false, Overwrite::Always, {0, 0, 0, 0}},
      {false, Overwrite::Never, {0, 0, 1, 0}},
      {true, Overwrite::Always, {0, 0, 0, 0}},
      {true, Overwrite::Never, {0, 0, 1, 0}},
  };
  int row = 0;
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(std::string(c.caller_gives_link ? "a link to the directory" : "the directory") +
                 (c.policy == Overwrite::Never ? ", never overwrite" : ", always overwrite"));
    const std::string root = Path("s" + std::to_string(row++));
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    WriteBytes(root + "/ARC.KSA", BuildArchive(entries));
    // held: where the call's files must land. elsewhere: the other program's.
    const std::string held = root + (c.caller_gives_link ? "/real" : "/moved");
    const std::string elsewhere = root + "/elsewhere";
    const std::string out = root + "/out";
    ASSERT_EQ(mkdir((c.caller_gives_link ? held : out).c_str(), 0755), 0);
    if (c.caller_gives_link) { ASSERT_EQ(symlink("real", out.c_str()), 0); }
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    WriteText(out + "/E3.TXT", "mine");           // kept by Never, in the held directory
    WriteText(elsewhere + "/E2.TXT", "theirs");  // never looked at, never replaced
    const std::vector<std::string> elsewhere_before = Snapshot(elsewhere);

    Seen seen;
    ReadOptions o = ExtractOptions(out, c.policy, &seen);
    bool swapped = false;
    o.on_entry = [&](const EntryInfo& info, int outcome) {
      seen.names.push_back(info.name);
      seen.outcomes.push_back(outcome);
      if (!swapped) {
        swapped = true;
        if (c.caller_gives_link) {
          EXPECT_EQ(unlink(out.c_str()), 0);
        } else {
          EXPECT_EQ(rename(out.c_str(), held.c_str()), 0);
        }
        EXPECT_EQ(symlink("elsewhere", out.c_str()), 0);
      }
      return true;
    };
    auto ctx = NewContext();
    EXPECT_EQ(ReadEntries(*ctx, (root + "/ARC.KSA").c_str(), o), c.policy == Overwrite::Never ? 1 : 0);
    EXPECT_EQ(seen.outcomes, c.outcomes);
    EXPECT_EQ(ListDir(held), (std::vector<std::string>{"E1.TXT", "E2.TXT", "E3.TXT", "E4.TXT"}));
    for (const TestEntry& e : entries) {
      if (c.policy == Overwrite::Never && *e.long_name == "E3.TXT") {
        EXPECT_EQ(ReadBytes(held + "/E3.TXT"), AsBytes("mine"));
      } else {
        ExpectExtracted(held + "/" + *e.long_name, e);
      }
    }
    EXPECT_EQ(Snapshot(elsewhere), elsewhere_before);
    EXPECT_TRUE(S_ISLNK(LstatOf(out).st_mode));
  }
}

// A file (or link) that another program creates at the output name while the
// entry is being written, after the check that found nothing there: a policy
// that keeps files keeps it and reports the entry kept, leaving no temporary
// behind (a read-only entry's temporary included); Newer replaces it only
// when it is older than the entry; Always replaces it.
TEST_F(ExtractSharedDirTest, FileAppearingWhileTheEntryIsWrittenIsKept) {
  enum class Racer { NewerFile, OlderFile, LinkOutside };
  struct RaceCase {
    const char* label;
    Overwrite policy;
    Racer racer;
    bool read_only_entry;
    bool kept;
  };
  const RaceCase cases[] = {
      {"never, a file", Overwrite::Never, Racer::NewerFile, false, true},
      {"never, an older file", Overwrite::Never, Racer::OlderFile, false, true},
      {"never, a file, read-only entry", Overwrite::Never, Racer::NewerFile, true, true},
      {"never, a link to a file outside", Overwrite::Never, Racer::LinkOutside, false, true},
      {"newer, a newer file", Overwrite::Newer, Racer::NewerFile, false, true},
      {"newer, a newer file, read-only entry", Overwrite::Newer, Racer::NewerFile, true, true},
      {"newer, an older file", Overwrite::Newer, Racer::OlderFile, false, false},
      {"always, a newer file", Overwrite::Always, Racer::NewerFile, false, false},
      {"always, a link to a file outside", Overwrite::Always, Racer::LinkOutside, true, false},
  };
  int row = 0;
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string root = Path("c" + std::to_string(row++));
    const std::string out = root + "/out";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const Outside outside = MakeOutside(root + "/outside.txt");
    TestEntry e = c.read_only_entry ? Compressed("RACE.TXT", "RACE.TXT", Text(20000, 9))
                                    : Stored("RACE.TXT", "RACE.TXT", Text(20000, 10));
    if (c.read_only_entry) e.attributes = platform::ATTR_READONLY | platform::ATTR_ARCHIVE;
    const TestEntry after = Stored("AFTER.TXT", "AFTER.TXT", Text(50, 11));
    WriteBytes(root + "/ARC.KSA", BuildArchive({e, after}));
    const std::string target = out + "/RACE.TXT";

    Seen seen;
    ReadOptions o = ExtractOptions(out, c.policy, &seen);
    bool raced = false;
    o.on_progress = [&](const char* name, std::uint64_t, std::uint64_t) {
      if (raced || std::string(name) != "RACE.TXT") return;
      raced = true;
      if (c.racer == Racer::LinkOutside) {
        EXPECT_EQ(symlink("../outside.txt", target.c_str()), 0);
        SetLinkMtime(target, kYear2030);
      } else {
        CreateAsOther(target, "created meanwhile", c.racer == Racer::NewerFile ? kYear2030 : kYear2000);
      }
    };
    std::vector<std::string> snapshot_after_race;
    o.on_entry = [&](const EntryInfo& info, int outcome) {
      seen.names.push_back(info.name);
      seen.outcomes.push_back(outcome);
      if (std::string(info.name) == "RACE.TXT") snapshot_after_race = Snapshot(out);
      return true;
    };
    auto ctx = NewContext();
    EXPECT_EQ(ReadEntries(*ctx, (root + "/ARC.KSA").c_str(), o), c.kept ? 1 : 0);
    EXPECT_TRUE(raced);
    EXPECT_EQ(seen.outcomes, (std::vector<int>{c.kept ? 1 : 0, 0}));
    EXPECT_EQ(ctx->error.failure, c.kept ? Failure::Exists : Failure::None);
    EXPECT_EQ(ListDir(out), (std::vector<std::string>{"AFTER.TXT", "RACE.TXT"}));
    if (c.kept) {
      // Exactly what the other program made, and no temporary beside it.
      if (c.racer == Racer::LinkOutside) {
        EXPECT_TRUE(S_ISLNK(LstatOf(target).st_mode));
      } else {
        EXPECT_EQ(ReadBytes(target), AsBytes("created meanwhile"));
      }
      EXPECT_EQ(snapshot_after_race.size(), 1u);
    } else {
      ExpectExtracted(target, e);
    }
    ExpectExtracted(out + "/AFTER.TXT", after);
    ExpectUntouched(outside);
  }
}

// An output directory that cannot be opened: every matching entry fails with
// the reason, naming the directory, and nothing is created anywhere; with no
// matching entry nothing is even attempted.
TEST_F(ExtractSharedDirTest, OutputDirectoryThatCannotBeOpened) {
  const std::vector<TestEntry> entries = {Stored("A.TXT", "A.TXT", Text(100, 12)),
                                          Stored("B.TXT", "B.TXT", Text(100, 13))};
  WriteBytes(Path("ARC.KSA"), BuildArchive(entries));
  WriteText(Path("FILE"), "a file, not a directory");
  const std::vector<std::string> before = Snapshot(dir());
  for (const char* name : {"MISSING", "FILE"}) {
    SCOPED_TRACE(name);
    const std::string out = Path(name);
    Seen seen;
    auto ctx = NewContext();
    EXPECT_EQ(ReadEntries(*ctx, Path("ARC.KSA").c_str(), ExtractOptions(out, Overwrite::Always, &seen)), -1);
    EXPECT_EQ(seen.outcomes, (std::vector<int>{-1, -1}));
    EXPECT_EQ(ctx->error.failure, Failure::NotFound);
    EXPECT_EQ(std::string(ctx->error.path), out + "/");
    EXPECT_STREQ(ctx->error.entry, "A.TXT");

    EXPECT_EQ(Desarchive(*ctx, Path("ARC.KSA").c_str(), (out + "/").c_str()), -1);
    EXPECT_EQ(ctx->error.failure, Failure::NotFound);
    EXPECT_EQ(Desarchive(*ctx, Path("ARC.KSA").c_str(), (out + "/*.XYZ").c_str()), -1);
    EXPECT_EQ(ctx->error.failure, Failure::NothingMatched);
    EXPECT_EQ(Snapshot(dir()), before);
  }
}

}  // namespace
}  // namespace kestrun::testing::readers
