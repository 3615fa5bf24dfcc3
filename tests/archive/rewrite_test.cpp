// Supprime, Remplace and DeleteEntries: entries dropped and refreshed through a
// temporary copy, and the archive never lost or changed on a failure, also
// when the process is killed at any moment.
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/writer_internal.h"
#include "create_test_support.h"
#include "platform/fault.h"
#include "platform/platform.h"

namespace kestrun::testing {
namespace {

constexpr std::int64_t kStamp = 1650000000;

class RewriteTest : public WriterTest {
 protected:
  RewriteTest() : WriterTest(kStamp) {}
  void SetUp() override {
    WriterTest::SetUp();
    arc_ = Path("OUT.ARC");
  }
  void TearDown() override {
    EXPECT_EQ(platform::fault::OpenHandles(), 0);
    EXPECT_EQ(platform::fault::LiveAllocations(), 0);
    WriterTest::TearDown();
  }

  // OUT.ARC with three stored entries: ALPHA.TXT, "Beta Long Name.txt" and
  // GAMMA.DAT, of different sizes.
  Bytes ThreeEntryArchive() {
    const std::vector<std::string> files = {
        MakeFile("ALPHA.TXT", RandomBytes(1000, 1)),
        MakeFile("Beta Long Name.txt", RandomBytes(5000, 2)),
        MakeFile("GAMMA.DAT", RandomBytes(300, 3)),
    };
    WriteBytes(Path("LIST"), ListFile(files));
    EXPECT_EQ(ArchiveNC(*ctx_, arc_.c_str(), Path("LIST").c_str()), 0);
    for (const std::string& f : files) platform::DeletePath(f.c_str());
    platform::DeletePath(Path("LIST").c_str());
    return ReadBytes(arc_);
  }

  std::vector<Parsed> Entries() {
    std::vector<Parsed> entries;
    EXPECT_EQ(ParseArchive(ReadBytes(arc_), &entries), "");
    return entries;
  }
  static std::vector<std::string> Names(const std::vector<Parsed>& entries) {
    std::vector<std::string> names;
    for (const Parsed& p : entries) names.push_back(p.long_name);
    return names;
  }

  std::string arc_;
};

using Strings = std::vector<std::string>;

// The entry at `at` of `image` with its next_offset moved by -shift.
Bytes Shifted(const Bytes& image, const Parsed& p, std::uint32_t shift) {
  Bytes e(image.begin() + p.start, image.begin() + p.next_offset);
  PutLe32(e, 19, p.next_offset - shift);
  return e;
}

TEST_F(RewriteTest, DeleteTable) {
  struct Case {
    const char* pattern;  // null: the null pattern
    Strings left;
  };
  const std::vector<Case> cases = {
      {nullptr, {}},
      {"", {}},
      {"*.*", {}},
      {"*.XYZ", {"ALPHA.TXT", "Beta Long Name.txt", "GAMMA.DAT"}},
      {"alpha.txt", {"Beta Long Name.txt", "GAMMA.DAT"}},
      {"BETA LONG NAME.TXT", {"ALPHA.TXT", "GAMMA.DAT"}},
      {"beta*.*", {"ALPHA.TXT", "GAMMA.DAT"}},
      {"*.TXT", {"GAMMA.DAT"}},
      {"G?MMA.*", {"ALPHA.TXT", "Beta Long Name.txt"}},
      // A long-named entry is matched by its long name, not its alias.
      {"BETALO~1.TXT", {"ALPHA.TXT", "Beta Long Name.txt", "GAMMA.DAT"}},
      // Stored names hold no directory.
      {"X/*.TXT", {"ALPHA.TXT", "Beta Long Name.txt", "GAMMA.DAT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern ? c.pattern : "(null)");
    const Bytes before = ThreeEntryArchive();
    ASSERT_EQ(Supprime(*ctx_, arc_.c_str(), c.pattern), 0);
    const auto entries = Entries();
    EXPECT_EQ(Names(entries), c.left);
    EXPECT_EQ(Le16(ReadBytes(arc_), 96), c.left.size());
    if (c.left.empty()) {
      EXPECT_EQ(ReadBytes(arc_).size(), 480u);
    }
    if (c.left.size() == 3) {
      EXPECT_EQ(ReadBytes(arc_), before);
    }
    EXPECT_EQ(ListDir(dir()), Strings({"OUT.ARC"})) << "no temporary file left";
  }
}

// Deleting the first of three moves the others forward by its size; nothing
// in them changes but next_offset. The header keeps every byte but the count.
TEST_F(RewriteTest, DeleteFirstShiftsTheOthersOnly) {
  const Bytes before = ThreeEntryArchive();
  std::vector<Parsed> old;
  ASSERT_EQ(ParseArchive(before, &old), "");
  ASSERT_EQ(Supprime(*ctx_, arc_.c_str(), "ALPHA.TXT"), 0);
  const std::uint32_t size = old[0].next_offset - old[0].start;
  Bytes want(before.begin(), before.begin() + 480);
  PutLe16(want, 96, 2);
  for (int i = 1; i < 3; ++i) {
    const Bytes e = Shifted(before, old[i], size);
    want.insert(want.end(), e.begin(), e.end());
  }
  EXPECT_EQ(ReadBytes(arc_), want);
}

// Matching takes the 8.3 short_name when the entry has no long name, and the
// bytes after the chain (left by a failed append) are not copied.
TEST_F(RewriteTest, ShortNamesAndTrailingBytes) {
  Bytes image = ThreeEntryArchive();
  std::vector<Parsed> old;
  ASSERT_EQ(ParseArchive(image, &old), "");
  PutLe16(image, old[2].start + 29, 0);  // GAMMA.DAT: named by short_name now
  const Bytes garbage = RandomBytes(777, 9);
  Bytes with = image;
  with.insert(with.end(), garbage.begin(), garbage.end());
  WriteBytes(arc_, with);
  ASSERT_EQ(Supprime(*ctx_, arc_.c_str(), "*.XYZ"), 0);
  EXPECT_EQ(ReadBytes(arc_), image);
  ASSERT_EQ(Supprime(*ctx_, arc_.c_str(), "gamma.dat"), 0);
  EXPECT_EQ(Le16(ReadBytes(arc_), 96), 2);
  EXPECT_EQ(ReadBytes(arc_).size(), old[2].start);
}

TEST_F(RewriteTest, DeleteEntriesTakesSeveralPatternsInOnePass) {
  ThreeEntryArchive();
  const char* patterns[] = {"ALPHA.TXT", "*.DAT"};
  ASSERT_EQ(DeleteEntries(*ctx_, arc_.c_str(), patterns, 2), 0);
  EXPECT_EQ(Names(Entries()), Strings({"Beta Long Name.txt"}));
  ASSERT_EQ(DeleteEntries(*ctx_, arc_.c_str(), nullptr, 0), 0);
  EXPECT_EQ(ReadBytes(arc_).size(), 480u);
}

// The tool's delete matches and deletes under one open of the archive: it
// names what it deleted, in chain order, and an archive where nothing
// matches is not rewritten at all (the same file, not a copy of it).
TEST_F(RewriteTest, DeleteMatchingEntriesNamesWhatWentAndLeavesAnUnmatchedArchiveAlone) {
  struct Case {
    std::vector<const char*> patterns;
    Strings deleted;
    Strings kept;
  };
  const Case cases[] = {
      {{"*.DAT", "alpha.txt"}, {"ALPHA.TXT", "GAMMA.DAT"}, {"Beta Long Name.txt"}},
      {{"BETA*.TXT"}, {"Beta Long Name.txt"}, {"ALPHA.TXT", "GAMMA.DAT"}},
      {{"NONE.*", "*.XYZ"}, {}, {"ALPHA.TXT", "Beta Long Name.txt", "GAMMA.DAT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patterns[0]);
    const Bytes before = ThreeEntryArchive();
    struct stat old_st;
    ASSERT_EQ(::stat(arc_.c_str(), &old_st), 0);
    Strings deleted;
    EXPECT_EQ(DeleteMatchingEntries(*ctx_, arc_.c_str(), c.patterns.data(), c.patterns.size(),
                                    [&](const char* name) { deleted.push_back(name); }),
              0);
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(Names(Entries()), c.kept);
    struct stat new_st;
    ASSERT_EQ(::stat(arc_.c_str(), &new_st), 0);
    if (c.deleted.empty()) {
      EXPECT_EQ(ctx_->error.failure, Failure::NothingMatched);
      EXPECT_EQ(new_st.st_ino, old_st.st_ino);
      EXPECT_EQ(ReadBytes(arc_), before);
    } else {
      EXPECT_NE(new_st.st_ino, old_st.st_ino);
    }
    EXPECT_EQ(ListDir(dir()), Strings({"OUT.ARC"}));
    platform::DeletePath(arc_.c_str());
  }
}

// Archives that must not be rewritten: each operation fails with its value
// and the file is exactly as it was, with no temporary file left.
TEST_F(RewriteTest, RefusedArchivesStayAsTheyWere) {
  const Bytes good = ThreeEntryArchive();
  std::vector<Parsed> old;
  ASSERT_EQ(ParseArchive(good, &old), "");
  const std::uint32_t second = old[1].start;
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  struct Case {
    const char* what;
    Bytes image;
    std::int32_t supprime;
    std::int32_t remplace;
  };
  const std::vector<Case> cases = {
      {"text file", Bytes(2000, 't'), 1, -1},
      {"format_tag 0", with([](Bytes& b) { PutLe32(b, 84, 0); }), 1, -1},
      {"data_offset 481", with([](Bytes& b) { PutLe32(b, 92, 481); }), 1, -1},
      {"127 bytes", Bytes(good.begin(), good.begin() + 127), -1, -1},
      {"data_offset 64", with([](Bytes& b) { PutLe32(b, 92, 64); }), -1, -1},
      {"negative count", with([](Bytes& b) { PutLe16(b, 96, 0xFFFF); }), -1, -1},
      {"count past the chain", with([](Bytes& b) { PutLe16(b, 96, 4); }), -1, -1},
      {"next_offset past the end",
       with([&](Bytes& b) { PutLe32(b, second + 19, static_cast<std::uint32_t>(b.size()) + 1); }), -1, -1},
      {"next_offset at itself", with([&](Bytes& b) { PutLe32(b, second + 19, second); }), -1, -1},
      {"next_offset backwards", with([&](Bytes& b) { PutLe32(b, second + 19, 480); }), -1, -1},
      {"cut in the middle", Bytes(good.begin(), good.begin() + second + 100), -1, -1},
  };
  const std::string file_spec = MakeFile("NEW.TXT", {'n', 'e', 'w'});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(arc_, c.image);
    EXPECT_EQ(Supprime(*ctx_, arc_.c_str(), "ALPHA.TXT"), c.supprime);
    EXPECT_EQ(ReadBytes(arc_), c.image);
    EXPECT_EQ(Remplace(*ctx_, arc_.c_str(), file_spec.c_str()), c.remplace);
    EXPECT_EQ(ReadBytes(arc_), c.image);
    EXPECT_EQ(ListDir(dir()), Strings({"NEW.TXT", "OUT.ARC"}));
  }
  // Read-only, and missing.
  WriteBytes(arc_, good);
  chmod(arc_.c_str(), 0444);
  EXPECT_EQ(Supprime(*ctx_, arc_.c_str(), "*.*"), -1);
  EXPECT_EQ(Remplace(*ctx_, arc_.c_str(), file_spec.c_str()), -1);
  chmod(arc_.c_str(), 0644);
  EXPECT_EQ(ReadBytes(arc_), good);
  platform::DeletePath(arc_.c_str());
  EXPECT_EQ(Supprime(*ctx_, arc_.c_str(), "*.*"), -1);
  EXPECT_EQ(Remplace(*ctx_, arc_.c_str(), file_spec.c_str()), -1);
  EXPECT_EQ(ListDir(dir()), Strings({"NEW.TXT"}));
}

// The temporary copy is made in the archive's directory, named from the
// archive's own name, never at a name where a file already is, and readable by
// its owner alone until the rewrite gives it the archive's access.
TEST_F(RewriteTest, TemporaryNames) {
  mkdir(Path("V1.0").c_str(), 0755);
  WriteText(Path("TAKEN.BAK"), "user's file");
  WriteText(Path("TAKEN.B01"), "another");
  struct Case {
    std::string dir;
    const char* archive;
    const char* temp;
  };
  const std::vector<Case> cases = {
      {dir(), "WORK.ARV", "WORK.BAK"},
      {Path("V1.0"), "DATA", "DATA.BAK"},  // not the parent's V1.BAK
      {Path("V1.0"), "a.b.c", "a.b.BAK"},
      {dir(), ".hidden", ".BAK"},
      {dir(), "TAKEN.ARC", "TAKEN.B02"},
      {dir(), "TAKEN.BAK", "TAKEN.B02"},  // its own name is taken by itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    platform::Dir d = platform::OpenDir(c.dir.c_str());
    ASSERT_NE(d, nullptr);
    char temp[260];
    const platform::Handle h = CreateTemporaryBeside(d, c.archive, platform::NewFileAccess::Private, TempForm::Backup, temp);
    ASSERT_NE(h, platform::kInvalidHandle);
    EXPECT_EQ(std::string(temp), c.temp);
    struct stat st;
    ASSERT_EQ(stat((c.dir + "/" + temp).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    platform::Close(h);
    EXPECT_TRUE(platform::DeleteAt(d, temp));
    platform::CloseDir(d);
  }
  EXPECT_EQ(ReadBytes(Path("TAKEN.BAK")), Bytes({'u', 's', 'e', 'r', '\'', 's', ' ', 'f', 'i', 'l', 'e'}));
  EXPECT_EQ(ListDir(dir()), Strings({"TAKEN.B01", "TAKEN.BAK", "V1.0"}));
}

// A directory whose every name of the sequence is taken (a neighbour can make
// them all) still gets a copy: a name with random characters of the same
// kind, as many as the path limit leaves room for. A failure other than a
// taken name stops at once.
TEST_F(RewriteTest, TemporaryNamesWhenTheSequenceIsTaken) {
  auto take_all = [](const std::string& in, const std::string& stem) {
    WriteText(in + "/" + stem + ".BAK", "taken");
    for (int n = 1; n < 100; ++n) {
      char suffix[8];
      std::snprintf(suffix, sizeof suffix, ".B%02d", n);
      WriteText(in + "/" + stem + suffix, "taken");
    }
  };
  auto random_part = [](const std::string& name, std::size_t from) {
    const std::string rest = name.substr(std::min(from, name.size()));
    for (char ch : rest) {
      if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z'))) return std::string();
    }
    return rest;
  };
  // Plenty of room: ".K" and six random characters, a new name each time.
  take_all(dir(), "OUT");
  platform::Dir d = platform::OpenDir(dir().c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    char temp[260];
    const platform::Handle h = CreateTemporaryBeside(d, "OUT.ARC", platform::NewFileAccess::Private, TempForm::Backup, temp);
    ASSERT_NE(h, platform::kInvalidHandle);
    const std::string name = temp;
    EXPECT_EQ(name.substr(0, 5), "OUT.K");
    EXPECT_EQ(random_part(name, 5).size(), 6u) << name;
    seen.push_back(name);
    platform::Close(h);
  }
  EXPECT_NE(seen[0], seen[1]);
  for (const std::string& name : seen) platform::DeleteAt(d, name.c_str());
  platform::CloseDir(d);
  EXPECT_EQ(ListDir(dir()).size(), 100u);
  EXPECT_EQ(ReadBytes(Path("OUT.B57")), Bytes({'t', 'a', 'k', 'e', 'n'}));

  // A directory deep enough that "AB.BAK" just fits: two random characters,
  // and the joined path stays at kMaxPath - 1 (259 in the DLL, 4095 natively).
  const std::size_t limit = platform::kMaxPath - 1;
  const std::size_t deep_size = limit - 1 - std::strlen("AB.BAK");
  std::string deep = dir();
  while (deep.size() + 51 + 10 < deep_size) {
    deep += "/" + std::string(50, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  deep += "/" + std::string(deep_size - deep.size() - 1, 'e');
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  ASSERT_EQ(deep.size() + 1 + std::strlen("AB.BAK"), limit);
  take_all(deep, "AB");
  d = platform::OpenDir(deep.c_str());
  ASSERT_NE(d, nullptr);
  char temp[260];
  platform::Handle h = CreateTemporaryBeside(d, "AB.ARC", platform::NewFileAccess::Private, TempForm::Backup, temp);
  ASSERT_NE(h, platform::kInvalidHandle);
  EXPECT_EQ(std::string(temp).substr(0, 4), "AB.K");
  EXPECT_EQ(random_part(temp, 4).size(), 2u) << temp;
  platform::Close(h);
  platform::DeleteAt(d, temp);
  platform::CloseDir(d);

  // The directory is gone: the first failure is the answer, nothing is made.
  ASSERT_EQ(mkdir(Path("GONE").c_str(), 0755), 0);
  d = platform::OpenDir(Path("GONE").c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(rmdir(Path("GONE").c_str()), 0);
  h = CreateTemporaryBeside(d, "X.ARC", platform::NewFileAccess::Private, TempForm::Backup, temp);
  EXPECT_EQ(h, platform::kInvalidHandle);
  EXPECT_STREQ(temp, "");
  platform::CloseDir(d);
}

// The hundred usual names made beforehand by someone else block neither a
// delete nor a refresh, and stay exactly as they were.
TEST_F(RewriteTest, PreCreatedNamesDoNotBlockARewrite) {
  ThreeEntryArchive();
  std::vector<std::string> taken = {"OUT.BAK"};
  for (int n = 1; n < 100; ++n) {
    char name[8];
    std::snprintf(name, sizeof name, "OUT.B%02d", n);
    taken.push_back(name);
  }
  for (const std::string& name : taken) WriteText(Path(name), "someone else's " + name);
  const std::string added = MakeFile("NEW.TXT", RandomBytes(900, 7));
  ASSERT_EQ(Supprime(*ctx_, arc_.c_str(), "ALPHA.TXT"), 0);
  ASSERT_EQ(Remplace(*ctx_, arc_.c_str(), added.c_str()), 1);
  EXPECT_EQ(Names(Entries()), Strings({"Beta Long Name.txt", "GAMMA.DAT", "NEW.TXT"}));
  for (const std::string& name : taken) {
    const std::string want = "someone else's " + name;
    EXPECT_EQ(ReadBytes(Path(name)), Bytes(want.begin(), want.end())) << name;
  }
  EXPECT_EQ(ListDir(dir()).size(), taken.size() + 2) << "only the archive and NEW.TXT besides";
}

// An archive path of kMaxPath - 1 characters (259 in the DLL, 4095 natively)
// is rewritable although "NAME.BAK" beside it would be too long: the copy
// takes a name no longer than the archive's.
TEST_F(RewriteTest, ArchivePathAtTheLimit) {
  ThreeEntryArchive();
  const Bytes image = ReadBytes(arc_);
  const std::size_t limit = platform::kMaxPath - 1;
  // Directories down to 150 characters short of the limit, none longer
  // than a directory entry holds.
  std::string sub = dir();
  while (limit - 150 - sub.size() > 250) {
    sub += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  }
  sub += "/" + std::string(limit - 150 - sub.size() - 1, 'd');
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  for (std::size_t name_length : {1u, 2u, 5u}) {
    SCOPED_TRACE(name_length);
    ASSERT_LT(sub.size() + 2 + name_length, limit - 100);
    const std::string deep = sub + "/" + std::string(limit - sub.size() - 2 - name_length, 'e');
    mkdir(deep.c_str(), 0755);
    const std::string archive = deep + "/" + std::string(name_length, 'A');
    ASSERT_EQ(archive.size(), limit);
    WriteBytes(archive, image);
    // Named relative to its directory: natively its whole path would pass
    // PATH_MAX.
    const std::string user_text = "a user's file";
    const int deep_fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(deep_fd, 0);
    const int user_fd = openat(deep_fd, "~0", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(user_fd, 0);
    ASSERT_EQ(write(user_fd, user_text.data(), user_text.size()), static_cast<ssize_t>(user_text.size()));
    close(user_fd);
    ASSERT_EQ(Supprime(*ctx_, archive.c_str(), "ALPHA.TXT"), 0);
    std::vector<Parsed> entries;
    ASSERT_EQ(ParseArchive(ReadBytes(archive), &entries), "");
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(ListDir(deep).size(), 2u) << "only the archive and the user's ~0";
    char back[64] = {};
    const int read_fd = openat(deep_fd, "~0", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(read_fd, 0);
    EXPECT_EQ(read(read_fd, back, sizeof back), static_cast<ssize_t>(user_text.size()));
    EXPECT_EQ(std::string(back), user_text);
    close(read_fd);
    close(deep_fd);
  }
}

// A user's file at the temporary name stays untouched, also when the archive
// itself is named .BAK; both operations work around it.
TEST_F(RewriteTest, UsersBakFileIsNeverTouched) {
  ThreeEntryArchive();
  WriteText(Path("OUT.BAK"), "keep me");
  const std::string file_spec = MakeFile("NEW.TXT", {'n'});
  ASSERT_EQ(Supprime(*ctx_, arc_.c_str(), "ALPHA.TXT"), 0);
  ASSERT_EQ(Remplace(*ctx_, arc_.c_str(), file_spec.c_str()), 1);
  EXPECT_EQ(ReadBytes(Path("OUT.BAK")), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  EXPECT_EQ(Names(Entries()), Strings({"Beta Long Name.txt", "GAMMA.DAT", "NEW.TXT"}));

  const std::string bak = Path("SELF.BAK");
  ASSERT_EQ(rename(arc_.c_str(), bak.c_str()), 0);
  ASSERT_EQ(Supprime(*ctx_, bak.c_str(), "GAMMA.DAT"), 0);
  std::vector<Parsed> entries;
  ASSERT_EQ(ParseArchive(ReadBytes(bak), &entries), "");
  EXPECT_EQ(Names(entries), Strings({"Beta Long Name.txt", "NEW.TXT"}));
  EXPECT_EQ(ListDir(dir()), Strings({"NEW.TXT", "OUT.BAK", "SELF.BAK"}));
}

// Refreshing from a directory of three text files, one of which already has
// an entry under another case of its name: result 3, count +2, the kept
// entries first in their order, then the files in directory order.
TEST_F(RewriteTest, RefreshTable) {
  ThreeEntryArchive();
  mkdir(Path("SRC").c_str(), 0755);
  std::string text;
  for (int i = 0; i < 400; ++i) text += "refreshed line " + std::to_string(i) + "\n";
  WriteText(Path("SRC/alpha.txt"), text);
  WriteText(Path("SRC/DELTA.TXT"), "delta");
  WriteText(Path("SRC/EPSILON.TXT"), text + text);
  WriteText(Path("SRC/OTHER.DAT"), "not named");
  mkdir(Path("SRC/SUB.TXT").c_str(), 0755);
  ASSERT_EQ(Remplace(*ctx_, arc_.c_str(), Path("SRC/*.TXT").c_str()), 3);
  auto entries = Entries();
  ASSERT_EQ(Names(entries), Strings({"Beta Long Name.txt", "GAMMA.DAT", "DELTA.TXT", "EPSILON.TXT",
                                     "alpha.txt"}));
  EXPECT_EQ(entries[4].method, METHOD_COMPRESSED);
  EXPECT_EQ(entries[4].content, Bytes(text.begin(), text.end()));
  EXPECT_EQ(entries[2].method, METHOD_STORED);  // 5 bytes do not pay

  // One new file by its path.
  ASSERT_EQ(Remplace(*ctx_, arc_.c_str(), Path("SRC/OTHER.DAT").c_str()), 1);
  EXPECT_EQ(Entries().size(), 6u);
  EXPECT_EQ(ListDir(dir()), Strings({"OUT.ARC", "SRC"}));
}

// Nothing to add: 0, nothing changed, and no temporary file ever made.
TEST_F(RewriteTest, RefreshWithNothingToAdd) {
  const Bytes before = ThreeEntryArchive();
  mkdir(Path("ONLYDIRS").c_str(), 0755);
  mkdir(Path("ONLYDIRS/A.TXT").c_str(), 0755);
  const Strings file_specs = {Path("NOMATCH*.QQQ"), Path("NODIR/*.*"), Path("ONLYDIRS/*.*"),
                         Path("OUT.*"), arc_};
  for (const std::string& file_spec : file_specs) {
    SCOPED_TRACE(file_spec);
    // A create of any file in the directory would be seen as an open, after
    // those of the archive's directory and of the archive.
    platform::fault::Arm(platform::fault::kOpen, 0);
    EXPECT_EQ(Remplace(*ctx_, arc_.c_str(), file_spec.c_str()), 0);
    const std::uint64_t opens = platform::fault::Calls();
    platform::fault::Disarm();
    EXPECT_LE(opens, 2u) << "at most the archive and its directory are opened";
    EXPECT_EQ(ReadBytes(arc_), before);
    EXPECT_EQ(ListDir(dir()), Strings({"ONLYDIRS", "OUT.ARC"}));
  }
}

// The archive reached under another spelling of its path is not recognised
// as itself; adding it fails because it is held open, and nothing changes.
TEST_F(RewriteTest, ArchiveUnderAnotherSpelling) {
  const Bytes before = ThreeEntryArchive();
  EXPECT_EQ(Remplace(*ctx_, arc_.c_str(), (dir() + "/./OUT.ARC").c_str()), -1);
  EXPECT_EQ(ReadBytes(arc_), before);
  EXPECT_EQ(ListDir(dir()), Strings({"OUT.ARC"}));
}

// UpdateFiles is one Remplace of each path in turn, in a single rewrite: the
// same bytes for any number of jobs (with five, the file over 1 MiB is coded
// with finder threads where the machine has the cores); a name given twice is
// added at its last place; directories and the archive itself are skipped;
// any failure leaves the archive as it was.
TEST_F(RewriteTest, UpdateFilesIsRemplaceOfEachInOnePass) {
  const Bytes start = ThreeEntryArchive();
  mkdir(Path("SRC").c_str(), 0755);
  mkdir(Path("SRC2").c_str(), 0755);
  std::string text;
  for (int i = 0; text.size() < (1u << 20) + 3000; ++i) text += "updated " + std::to_string(i % 7919) + "\n";
  const Strings paths = {
      MakeFile("SRC/gamma.dat", Bytes(text.begin(), text.end())),  // replaces GAMMA.DAT
      MakeFile("SRC/NEW.BIN", RandomBytes(4000, 5)),
      MakeFile("SRC/alpha.txt", {'a'}),
      Path("SRC"),                                                   // a directory: skipped
      arc_,                                                          // the archive: skipped
      MakeFile("SRC2/new.bin", Bytes(3000, 'n')),                    // NEW.BIN again: this one
  };
  for (const std::string& p : paths) {
    if (p == arc_) continue;
    ASSERT_GE(Remplace(*ctx_, arc_.c_str(), p.c_str()), 0) << p;
  }
  const Bytes by_remplace = ReadBytes(arc_);
  std::vector<const char*> argv;
  for (const std::string& p : paths) argv.push_back(p.c_str());
  for (unsigned jobs : {1u, 3u, 5u}) {
    SCOPED_TRACE(jobs);
    WriteBytes(arc_, start);
    AddOptions options;
    options.jobs = jobs;
    std::vector<std::string> reported;
    options.on_entry = [&](const EntryInfo& info) { reported.push_back(info.name); };
    ASSERT_EQ(UpdateFiles(*ctx_, arc_.c_str(), argv.data(), argv.size(), options), 3);
    EXPECT_EQ(ReadBytes(arc_), by_remplace);
    EXPECT_EQ(reported, Strings({"gamma.dat", "alpha.txt", "new.bin"}));
  }
  EXPECT_EQ(Names(Entries()), Strings({"Beta Long Name.txt", "gamma.dat", "alpha.txt", "new.bin"}));

  // Failures: archive unchanged, no temporary file.
  const Bytes before = ReadBytes(arc_);
  const std::string missing = Path("SRC/MISSING.TXT");
  const std::vector<const char*> with_missing = {paths[0].c_str(), missing.c_str()};
  AddOptions options;
  EXPECT_EQ(UpdateFiles(*ctx_, arc_.c_str(), with_missing.data(), 2, options), -1);
  EXPECT_EQ(ctx_->error.failure, Failure::NotFound);
  const std::vector<const char*> only_skipped = {paths[3].c_str(), arc_.c_str()};
  EXPECT_EQ(UpdateFiles(*ctx_, arc_.c_str(), only_skipped.data(), 2, options), 0);
  EXPECT_EQ(ReadBytes(arc_), before);
  EXPECT_EQ(UpdateFiles(*ctx_, Path("NONE.ARC").c_str(), argv.data(), 1, options), -1);
  EXPECT_FALSE(Exists(Path("NONE.ARC")));
  WriteText(Path("TEXT.ARC"), "not an archive at all");
  EXPECT_EQ(UpdateFiles(*ctx_, Path("TEXT.ARC").c_str(), argv.data(), 1, options), -1);
  EXPECT_EQ(ListDir(dir()), Strings({"OUT.ARC", "SRC", "SRC2", "TEXT.ARC"}));
}

// Update by time: the choice for each file is made on the open archive, from
// the stamps of its entries (a file as old as its entry is not newer), and
// reported before anything is written; a dry run writes nothing at all.
TEST_F(RewriteTest, UpdateFilesChoosesByTimeAndNameOnTheArchiveItRewrites) {
  using C = UpdateChoice;
  struct Case {
    const char* what;
    bool only_newer, only_existing, dry_run;
    std::vector<C> choices;  // for ALPHA.TXT (newer), GAMMA.DAT (as old), NEW.BIN (not there)
    std::int32_t result;
    Strings names;  // the archive's entries afterwards
  };
  const Strings untouched = {"ALPHA.TXT", "Beta Long Name.txt", "GAMMA.DAT"};
  const Case cases[] = {
      {"whatever the times", false, false, false, {C::Replace, C::Replace, C::Add}, 3,
       {"Beta Long Name.txt", "ALPHA.TXT", "GAMMA.DAT", "NEW.BIN"}},
      {"only newer", true, false, false, {C::Replace, C::NotNewer, C::Add}, 2,
       {"Beta Long Name.txt", "GAMMA.DAT", "ALPHA.TXT", "NEW.BIN"}},
      {"only newer, only existing", true, true, false, {C::Replace, C::NotNewer, C::NotInArchive}, 1,
       {"Beta Long Name.txt", "GAMMA.DAT", "ALPHA.TXT"}},
      {"dry run", true, false, true, {C::Replace, C::NotNewer, C::Add}, 2, untouched},
  };
  mkdir(Path("SRC").c_str(), 0755);
  const Strings paths = {MakeFile("SRC/ALPHA.TXT", Bytes(700, 'a')), MakeFile("SRC/GAMMA.DAT", Bytes(10, 'g')),
                         MakeFile("SRC/NEW.BIN", Bytes(20, 'n'))};
  SetMtime(paths[0], kStamp + 3600);
  std::vector<const char*> argv;
  for (const std::string& p : paths) argv.push_back(p.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes before = ThreeEntryArchive();
    AddOptions options;
    options.only_newer = c.only_newer;
    options.only_existing = c.only_existing;
    options.dry_run = c.dry_run;
    std::vector<C> choices;
    std::size_t written_before_choice = 0;
    options.on_choice = [&](const char*, C choice) { choices.push_back(choice); };
    options.on_entry = [&](const EntryInfo&) { written_before_choice += choices.size() < 3 ? 1 : 0; };
    EXPECT_EQ(UpdateFiles(*ctx_, arc_.c_str(), argv.data(), argv.size(), options), c.result);
    EXPECT_EQ(choices, c.choices);
    EXPECT_EQ(written_before_choice, 0u) << "every choice is made before the first entry is written";
    EXPECT_EQ(Names(Entries()), c.names);
    if (c.dry_run) {
      EXPECT_EQ(ReadBytes(arc_), before);
    }
    EXPECT_EQ(ListDir(dir()), Strings({"OUT.ARC", "SRC"}));
    platform::DeletePath(arc_.c_str());
  }
  // Nothing chosen: no rewrite, NothingMatched.
  ThreeEntryArchive();
  const Bytes before = ReadBytes(arc_);
  AddOptions options;
  options.only_newer = true;
  const std::vector<const char*> as_old = {argv[1]};
  EXPECT_EQ(UpdateFiles(*ctx_, arc_.c_str(), as_old.data(), 1, options), 0);
  EXPECT_EQ(ctx_->error.failure, Failure::NothingMatched);
  EXPECT_EQ(ReadBytes(arc_), before);
}

// Names are one name exactly when they are equal with ASCII letters taken
// ignoring case: a file replaces an entry, and a name given twice is added
// once at its last place, only then. Letters outside ASCII ("Ä" and "ä" in
// UTF-8) and the bytes that differ from each other as "A" and "a" do without
// being letters ("@" and "`") stay distinct names.
TEST_F(RewriteTest, UpdateFilesMatchesNamesIgnoringAsciiCaseOnly) {
  using C = UpdateChoice;
  struct Case {
    const char* what;
    Strings files;           // given in this order, each "DIR/NAME"
    std::vector<C> choices;  // for each file that is kept, in order
    Strings names;           // the archive's entries afterwards
  };
  const Case cases[] = {
      {"ASCII case: the entry is replaced", {"N1/README.txt"}, {C::Replace},
       {"\xC3\x84.txt", "@.dat", "README.txt"}},
      {"non-ASCII case: a new name", {"N1/\xC3\xA4.txt"}, {C::Add},
       {"readme.TXT", "\xC3\x84.txt", "@.dat", "\xC3\xA4.txt"}},
      {"no letters: a new name", {"N1/`.dat"}, {C::Add}, {"readme.TXT", "\xC3\x84.txt", "@.dat", "`.dat"}},
      {"given twice in ASCII case: its last place", {"N1/x.bin", "N2/README.TXT", "N3/X.BIN", "N4/readme.txt"},
       {C::Add, C::Replace}, {"\xC3\x84.txt", "@.dat", "X.BIN", "readme.txt"}},
      {"given twice in non-ASCII case: both", {"N1/\xC3\xA9.bin", "N2/\xC3\x89.bin", "N3/\xC3\x84.TXT"},
       {C::Add, C::Add, C::Replace}, {"readme.TXT", "@.dat", "\xC3\xA9.bin", "\xC3\x89.bin", "\xC3\x84.TXT"}},
  };
  const Strings old_files = {MakeFile("readme.TXT", Bytes(30, 'r')), MakeFile("\xC3\x84.txt", Bytes(20, 'u')),
                             MakeFile("@.dat", Bytes(10, 'd'))};
  std::vector<const char*> old_argv;
  for (const std::string& p : old_files) old_argv.push_back(p.c_str());
  ASSERT_EQ(AddFiles(*ctx_, arc_.c_str(), old_argv.data(), old_argv.size(), AddOptions()), 0);
  for (const std::string& p : old_files) platform::DeletePath(p.c_str());
  const Bytes start = ReadBytes(arc_);
  for (const char* d : {"N1", "N2", "N3", "N4"}) mkdir(Path(d).c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(arc_, start);
    Strings paths;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      paths.push_back(MakeFile(c.files[i], Bytes(40 + i, static_cast<std::uint8_t>('0' + i))));
    }
    std::vector<const char*> argv;
    for (const std::string& p : paths) argv.push_back(p.c_str());
    AddOptions options;
    std::vector<C> choices;
    options.on_choice = [&](const char*, C choice) { choices.push_back(choice); };
    EXPECT_EQ(UpdateFiles(*ctx_, arc_.c_str(), argv.data(), argv.size(), options),
              static_cast<std::int32_t>(c.choices.size()));
    EXPECT_EQ(choices, c.choices);
    const std::vector<Parsed> entries = Entries();
    EXPECT_EQ(Names(entries), c.names);
    // The entry of a name given twice holds the file given last.
    for (const Parsed& e : entries) {
      for (std::size_t i = 0; i < c.files.size(); ++i) {
        if (c.files[i].substr(3) == e.long_name) {
          EXPECT_EQ(e.content, ReadBytes(paths[i])) << e.long_name;
        }
      }
    }
    for (const std::string& p : paths) platform::DeletePath(p.c_str());
  }
}

// Globs and dry runs in DeleteMatchingEntries: the same names reported, the
// archive rewritten only when it is no dry run.
TEST_F(RewriteTest, DeleteMatchingEntriesReadsGlobsAndDryRuns) {
  struct Case {
    std::vector<const char*> patterns;
    PatternRule rule;
    Strings deleted;
  };
  const Case cases[] = {
      {{"*a*.*"}, PatternRule::Glob, {"ALPHA.TXT", "Beta Long Name.txt", "GAMMA.DAT"}},
      {{"*a*.*"}, PatternRule::Dos, {"ALPHA.TXT", "Beta Long Name.txt", "GAMMA.DAT"}},
      {{"*ta*"}, PatternRule::Glob, {"Beta Long Name.txt"}},
      {{"*ta*"}, PatternRule::Dos, {}},  // 8.3: * takes the base, an extension must be missing
      {{"[ag]*"}, PatternRule::Glob, {"ALPHA.TXT", "GAMMA.DAT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patterns[0]);
    for (bool dry : {true, false}) {
      const Bytes before = ThreeEntryArchive();
      Strings deleted;
      EXPECT_EQ(DeleteMatchingEntries(*ctx_, arc_.c_str(), c.patterns.data(), c.patterns.size(),
                                      [&](const char* name) { deleted.push_back(name); }, c.rule, dry),
                0);
      EXPECT_EQ(deleted, c.deleted);
      if (dry || c.deleted.empty()) {
        EXPECT_EQ(ReadBytes(arc_), before);
      } else {
        EXPECT_EQ(Entries().size(), 3 - c.deleted.size());
      }
      EXPECT_EQ(ListDir(dir()), Strings({"OUT.ARC"}));
      platform::DeletePath(arc_.c_str());
    }
  }
}

// The name list is sized by the first enumeration and filled by the second:
// names that appear in between are dropped, never written past the list
// (ASan would see it); directories and the archive's own spelling are left
// out, and a directory that is gone by the second pass means nothing found.
TEST_F(RewriteTest, NameListNeverOutgrowsItsFirstCount) {
  auto item = [](const char* name, std::uint32_t attributes = platform::ATTR_ARCHIVE) {
    platform::FindData d;
    std::memset(&d, 0, sizeof d);
    std::strcpy(d.name, name);
    d.attributes = attributes;
    return d;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<platform::FindData>> passes;  // empty pass: nothing found
    Found found;
    Strings names;
  };
  const std::vector<Case> cases = {
      {"grows", {{item("A.TXT"), item("B.TXT")}, {item("A.TXT"), item("B.TXT"), item("LONGER NAME.TXT")}},
       Found::Some, {"A.TXT", "B.TXT"}},
      {"grows in front", {{item("B.TXT")}, {item("A.TXT"), item("B.TXT")}}, Found::Some, {"A.TXT"}},
      {"a longer name replaces a short one", {{item("A.TXT")}, {item("ABCDEFGH.TXT")}}, Found::Some, {}},
      {"shrinks", {{item("A.TXT"), item("B.TXT")}, {item("B.TXT")}}, Found::Some, {"B.TXT"}},
      {"directories and the archive", {{item("SUB", platform::ATTR_DIRECTORY), item("OUT.ARC"), item("C")},
                                        {item("SUB", platform::ATTR_DIRECTORY), item("out.arc"), item("C")}},
       Found::Some, {"C"}},
      {"gone by the second pass", {{item("A.TXT")}, {}}, Found::Nothing, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t pass = 0;
    const Enumerator fake = [&](const FoundItem& visit) {
      const auto& items = c.passes.at(pass++);
      if (items.empty()) return Found::Nothing;
      for (const platform::FindData& d : items) {
        if (!visit(d)) return Found::Failed;
      }
      return Found::Some;
    };
    const std::string prefix = dir() + "/";
    NameList list;
    ASSERT_EQ(CollectNames(*ctx_, fake, prefix.c_str(), arc_.c_str(), &list), c.found);
    EXPECT_EQ(pass, 2u);
    Strings got;
    const char* p = list.names;
    for (std::size_t i = 0; i < list.count; ++i, p += std::strlen(p) + 1) got.push_back(p);
    EXPECT_EQ(got, c.names);
    platform::Free(list.names);
  }
}

// A failed or short transfer at every read, write, seek, flush, rename and
// open of both operations: -1 with the archive byte for byte as before, the
// temporary file gone and the user's .BAK untouched; or, for a fault the
// operation rides over (a short read), the complete new archive.
TEST_F(RewriteTest, FaultsNeverChangeTheArchive) {
  ThreeEntryArchive();
  std::string text;
  for (int i = 0; i < 300; ++i) text += "some text " + std::to_string(i % 17) + "\n";
  MakeFile("ADD1.TXT", Bytes(text.begin(), text.end()));
  MakeFile("ADD2.BIN", RandomBytes(6000, 4));
  const Bytes before = ReadBytes(arc_);
  WriteText(Path("OUT.BAK"), "user's own backup");
  const Bytes bak = ReadBytes(Path("OUT.BAK"));
  const std::string file_spec = Path("ADD*.*");

  struct Operation {
    const char* name;
    std::function<std::int32_t()> run;
    std::int32_t success;
  };
  const std::vector<Operation> operations = {
      {"Supprime", [&] { return Supprime(*ctx_, arc_.c_str(), "BETA*.*"); }, 0},
      {"Remplace", [&] { return Remplace(*ctx_, arc_.c_str(), file_spec.c_str()); }, 2},
      {"UpdateFiles",
       [&] {
         const std::string a = Path("ADD1.TXT"), b = Path("ADD2.BIN");
         const char* argv[] = {a.c_str(), b.c_str()};
         return UpdateFiles(*ctx_, arc_.c_str(), argv, 2, AddOptions());
       },
       2},
  };
  struct Plan {
    std::uint32_t kinds;
    platform::fault::Effect effect;
  };
  using platform::fault::Effect;
  namespace f = platform::fault;
  const std::vector<Plan> plans = {
      {f::kRead, Effect::Fail},   {f::kRead, Effect::Short},  {f::kWrite, Effect::Fail},
      {f::kWrite, Effect::Short}, {f::kFlush, Effect::Fail},  {f::kRename, Effect::Fail},
      {f::kSeek | f::kTruncate, Effect::Fail}, {f::kOpen | f::kAttr | f::kFind | f::kAlloc, Effect::Fail},
      {f::kClose, Effect::Fail},
  };
  for (const Operation& op : operations) {
    WriteBytes(arc_, before);
    ASSERT_EQ(op.run(), op.success);
    const Bytes after = ReadBytes(arc_);
    for (const Plan& plan : plans) {
      WriteBytes(arc_, before);
      f::Arm(plan.kinds, 0);
      ASSERT_EQ(op.run(), op.success);
      const std::uint64_t calls = f::Calls();
      f::Disarm();
      for (std::uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(op.name) + " kinds " + std::to_string(plan.kinds) + " effect " +
                     std::to_string(static_cast<int>(plan.effect)) + " call " + std::to_string(n));
        WriteBytes(arc_, before);
        f::Arm(plan.kinds, n, plan.effect);
        const std::int32_t r = op.run();
        const bool fired = f::Fired();
        f::Disarm();
        ASSERT_EQ(f::OpenHandles(), 0);
        ASSERT_EQ(f::LiveAllocations(), 0);
        EXPECT_EQ(ReadBytes(Path("OUT.BAK")), bak);
        const Strings files = ListDir(dir());
        EXPECT_EQ(files, Strings({"ADD1.TXT", "ADD2.BIN", "OUT.ARC", "OUT.BAK"})) << "temporary file gone";
        if (r == op.success) {
          EXPECT_EQ(ReadBytes(arc_), after);
        } else {
          EXPECT_EQ(r, -1);
          EXPECT_TRUE(fired);
          EXPECT_EQ(ReadBytes(arc_), before);
        }
      }
    }
  }
}

// The copy reaches the disk before it takes the archive's name: of the
// flushes and renames a rewrite makes, the last rename is the one that puts
// the copy in place and the call just before it flushes the copy. Failing
// that flush fails the call before any rename, with the archive as it was;
// a rewrite that renamed an unflushed copy could lose the archive to a crash.
TEST_F(RewriteTest, TheCopyIsFlushedBeforeItReplacesTheArchive) {
  ThreeEntryArchive();
  MakeFile("ADD1.TXT", RandomBytes(700, 5));
  const Bytes before = ReadBytes(arc_);
  const std::string file_spec = Path("ADD*.*");
  const std::string add = Path("ADD1.TXT");
  struct Operation {
    const char* name;
    std::function<std::int32_t()> run;
    std::int32_t success;
  };
  const std::vector<Operation> operations = {
      {"Supprime", [&] { return Supprime(*ctx_, arc_.c_str(), "GAMMA.DAT"); }, 0},
      {"DeleteEntries",
       [&] {
         const char* patterns[] = {"ALPHA.TXT"};
         return DeleteEntries(*ctx_, arc_.c_str(), patterns, 1);
       },
       0},
      {"DeleteMatchingEntries",
       [&] {
         const char* patterns[] = {"alpha.*"};
         return DeleteMatchingEntries(*ctx_, arc_.c_str(), patterns, 1, {}, PatternRule::Glob);
       },
       0},
      {"Remplace", [&] { return Remplace(*ctx_, arc_.c_str(), file_spec.c_str()); }, 1},
      {"UpdateFiles",
       [&] {
         const char* argv[] = {add.c_str()};
         return UpdateFiles(*ctx_, arc_.c_str(), argv, 1, AddOptions());
       },
       1},
  };
  namespace f = platform::fault;
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    WriteBytes(arc_, before);
    f::Arm(f::kFlush | f::kRename, 0);
    ASSERT_EQ(op.run(), op.success);
    const std::uint64_t calls = f::Calls();
    f::Disarm();
    ASSERT_GE(calls, 2u) << "no flush before the rename";
    ASSERT_NE(ReadBytes(arc_), before);

    WriteBytes(arc_, before);
    EXPECT_TRUE(FailsAtCall(op.run, f::kFlush | f::kRename, calls - 1)) << "the flush before the rename";
    EXPECT_EQ(ReadBytes(arc_), before);
    EXPECT_EQ(ListDir(dir()), Strings({"ADD1.TXT", "OUT.ARC"})) << "temporary file left";

    // The call before the last is a flush, not a rename.
    WriteBytes(arc_, before);
    f::Arm(f::kFlush, 0);
    ASSERT_EQ(op.run(), op.success);
    const std::uint64_t flushes = f::Calls();
    f::Disarm();
    WriteBytes(arc_, before);
    EXPECT_TRUE(FailsAtCall(op.run, f::kFlush, flushes));
    EXPECT_EQ(ReadBytes(arc_), before);
  }
}

// Patterns hold at most 255 characters, as entry names do: every call that
// takes one refuses a longer one, before it touches the archive or the disk,
// and takes one of 255 (here matching nothing).
TEST_F(RewriteTest, PatternsOfMoreThan255CharactersAreRefused) {
  const Bytes before = ThreeEntryArchive();
  const std::string out = Path("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const auto read = [&](const char* p, ReadMode mode, PatternRule rule) {
    ReadOptions o;
    o.mode = mode;
    o.out_dir = out.c_str();
    o.patterns = &p;
    o.pattern_count = 1;
    o.rule = rule;
    return ReadEntries(*ctx_, arc_.c_str(), o);
  };
  struct Call {
    const char* name;
    std::function<std::int32_t(const char* pattern)> run;
    std::int32_t nothing_matched;  // the result for a pattern taken that matches no entry
  };
  const std::vector<Call> calls = {
      {"Supprime", [&](const char* p) { return Supprime(*ctx_, arc_.c_str(), p); }, 0},
      {"DeleteEntries", [&](const char* p) { return DeleteEntries(*ctx_, arc_.c_str(), &p, 1); }, 0},
      {"DeleteMatchingEntries 8.3",
       [&](const char* p) { return DeleteMatchingEntries(*ctx_, arc_.c_str(), &p, 1, {}); }, 0},
      {"DeleteMatchingEntries glob",
       [&](const char* p) { return DeleteMatchingEntries(*ctx_, arc_.c_str(), &p, 1, {}, PatternRule::Glob); }, 0},
      {"ReadEntries extract 8.3", [&](const char* p) { return read(p, ReadMode::Extract, PatternRule::Dos); }, 1},
      {"ReadEntries extract glob", [&](const char* p) { return read(p, ReadMode::Extract, PatternRule::Glob); }, 1},
      {"ReadEntries test glob", [&](const char* p) { return read(p, ReadMode::Test, PatternRule::Glob); }, 1},
      {"Desarchive",
       [&](const char* p) {
         const std::string target = out + "/" + p;
         return Desarchive(*ctx_, arc_.c_str(), target.c_str());
       },
       -1},
  };
  struct Length {
    std::size_t characters;
    bool taken;
  };
  const Length lengths[] = {{255, true}, {256, false}};
  for (const Call& c : calls) {
    for (const Length& l : lengths) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(l.characters) + " characters");
      const std::string pattern = std::string(l.characters - 4, 'Z') + ".TXT";
      const std::int32_t r = c.run(pattern.c_str());
      if (l.taken) {
        EXPECT_EQ(r, c.nothing_matched);
        EXPECT_NE(ctx_->error.failure, Failure::BadArgument);
      } else {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(ctx_->error.failure, Failure::BadArgument);
      }
      EXPECT_EQ(ReadBytes(arc_), before);
      EXPECT_EQ(ListDir(out), Strings{});
      EXPECT_EQ(ListDir(dir()), Strings({"OUT.ARC", "out"}));
    }
  }
}

// The whole file, read in one go (the kill test reads megabytes per round).
Bytes ReadFast(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  out.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  if (!out.empty() && std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
  std::fclose(f);
  return out;
}

void WriteFast(const std::string& path, const Bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  std::fclose(f);
}

// Crash safety for real: a child process runs the operation on a large
// archive and is killed with SIGKILL at many different moments. After every
// kill the archive path holds the complete old archive or the complete new
// one, byte for byte; a temporary file may be left, never in its place.
TEST_F(RewriteTest, KilledAtAnyMomentTheArchiveIsWhole) {
  const std::vector<std::string> files = {
      MakeFile("FIRST.BIN", RandomBytes(1 << 20, 1)),
      MakeFile("SECOND.BIN", RandomBytes(1 << 20, 2)),
      MakeFile("THIRD.BIN", RandomBytes(1 << 20, 3)),
  };
  WriteBytes(Path("LIST"), ListFile(files));
  ASSERT_EQ(ArchiveNC(*ctx_, arc_.c_str(), Path("LIST").c_str()), 0);
  for (const std::string& f : files) platform::DeletePath(f.c_str());
  platform::DeletePath(Path("LIST").c_str());
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "added " + std::to_string(i) + "\n";
  MakeFile("NEW.TXT", Bytes(text.begin(), text.end()));
  const Bytes old_image = ReadFast(arc_);
  const std::string file_spec = Path("NEW.TXT");

  struct Operation {
    const char* name;
    std::function<std::int32_t(Context&)> run;
    std::int32_t success;
  };
  const std::vector<Operation> operations = {
      {"Supprime", [&](Context& c) { return Supprime(c, arc_.c_str(), "SECOND.BIN"); }, 0},
      {"Remplace", [&](Context& c) { return Remplace(c, arc_.c_str(), file_spec.c_str()); }, 1},
  };
  auto run_child = [&](const Operation& op) {
    const pid_t pid = fork();
    if (pid == 0) {
      std::unique_ptr<Context> ctx = NewContext();
      _exit(op.run(*ctx) == op.success ? 0 : 1);
    }
    return pid;
  };
  auto now_us = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    // The new archive, and how long a whole run takes (the quickest of three).
    long long full = 0;
    Bytes new_image;
    for (int i = 0; i < 3; ++i) {
      WriteFast(arc_, old_image);
      const auto t0 = now_us();
      const pid_t pid = run_child(op);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      const long long took = now_us() - t0;
      full = i == 0 ? took : std::min(full, took);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      new_image = ReadFast(arc_);
    }
    ASSERT_NE(new_image, old_image);

    // Kill points spread over the whole run (a golden-ratio sequence, so
    // that every stretch of it is hit), until 105 kills have landed while
    // the child was still working.
    int rounds = 0, killed = 0, saw_old = 0, saw_new = 0;
    double fraction = 0;
    while (killed < 105 && rounds < 600) {
      ++rounds;
      fraction += 0.6180339887;
      if (fraction >= 1) fraction -= 1;
      WriteFast(arc_, old_image);
      for (const std::string& name : ListDir(dir())) {
        if (name != "OUT.ARC" && name != "NEW.TXT") platform::DeletePath(Path(name).c_str());
      }
      const long long delay = static_cast<long long>(fraction * static_cast<double>(full));
      const pid_t pid = run_child(op);
      struct timespec ts = {static_cast<time_t>(delay / 1000000), static_cast<long>(delay % 1000000) * 1000};
      nanosleep(&ts, nullptr);
      kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (WIFSIGNALED(status)) {
        ++killed;
      } else {
        // The run was over before the kill: runs are quicker now than when
        // they were timed (a machine that was busy then), so the kill points
        // move in to stay inside them.
        full = full * 97 / 100;
      }
      const Bytes now = ReadFast(arc_);
      if (now == old_image) {
        ++saw_old;
      } else if (now == new_image) {
        ++saw_new;
      } else {
        ADD_FAILURE() << "round " << rounds << " delay " << delay << "us: the archive is neither "
                      << "the old nor the new one (" << now.size() << " bytes)";
      }
      for (const std::string& name : ListDir(dir())) {
        EXPECT_TRUE(name == "OUT.ARC" || name == "NEW.TXT" || name == "OUT.BAK") << name;
      }
    }
    std::printf("%s: %d kill points, %d landed while running: old archive %d times, new %d; "
                "full run %lld us\n",
                op.name, rounds, killed, saw_old, saw_new, full);
    EXPECT_GE(killed, 100);
    EXPECT_GT(saw_old, 0);
  }
}

// The rewrites, each by the archive path it is given, for the tables below.
struct RewriteOperation {
  const char* name;
  std::function<std::int32_t(Context& ctx, const std::string& archive, const std::string& added,
                             const AddOptions& options)>
      run;
  std::int32_t success;
  std::size_t entries;  // what the three-entry archive then holds
};

std::vector<RewriteOperation> RewriteOperations() {
  return {
      {"Supprime",
       [](Context& c, const std::string& a, const std::string&, const AddOptions&) {
         return Supprime(c, a.c_str(), "ALPHA.TXT");
       },
       0, 2},
      {"DeleteEntries",
       [](Context& c, const std::string& a, const std::string&, const AddOptions&) {
         const char* patterns[] = {"ALPHA.TXT"};
         return DeleteEntries(c, a.c_str(), patterns, 1);
       },
       0, 2},
      {"Remplace",
       [](Context& c, const std::string& a, const std::string& added, const AddOptions&) {
         return Remplace(c, a.c_str(), added.c_str());
       },
       1, 4},
      {"UpdateFiles",
       [](Context& c, const std::string& a, const std::string& added, const AddOptions& options) {
         const char* paths[] = {added.c_str()};
         return UpdateFiles(c, a.c_str(), paths, 1, options);
       },
       1, 4},
  };
}

// A rewrite goes through a new file, which must never be readable by more
// users than the archive, not even for a moment: it is created private and
// given the archive's access before any byte of the archive is in it. Seen
// here from inside UpdateFiles (the copy exists while its entries are
// added), with a umask that would leave a new file open to everyone.
TEST_F(RewriteTest, RewritesKeepTheArchivesPermissions) {
  const Bytes image = ThreeEntryArchive();
  mkdir(Path("src").c_str(), 0755);
  const std::string added = MakeFile("src/DELTA.TXT", RandomBytes(700, 4));
  const mode_t mask = umask(0);
  for (const RewriteOperation& op : RewriteOperations()) {
    for (mode_t mode : {0600u, 0640u, 0604u, 0660u}) {
      SCOPED_TRACE(std::string(op.name) + " mode " + std::to_string(mode));
      WriteBytes(arc_, image);
      ASSERT_EQ(chmod(arc_.c_str(), mode), 0);
      int seen = 0;
      AddOptions options;
      options.on_entry = [&](const EntryInfo&) {
        for (const std::string& name : ListDir(dir())) {
          if (name == "OUT.ARC" || name == "src") continue;
          struct stat st;
          ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, mode) << "the copy " << name;
          ++seen;
        }
      };
      ASSERT_EQ(op.run(*ctx_, arc_, added, options), op.success);
      if (std::string(op.name) == "UpdateFiles") {
        EXPECT_EQ(seen, 1) << "the copy was seen while it was being written";
      }
      struct stat st;
      ASSERT_EQ(stat(arc_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
      EXPECT_EQ(ListDir(dir()), Strings({"OUT.ARC", "src"}));
    }
  }
  umask(mask);
}

// A superuser rewriting a user's archive leaves it that user's: the copy
// takes the archive's owner and group as soon as it exists.
TEST_F(RewriteTest, AsSuperuserTheRewrittenArchiveKeepsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes a superuser";
  const Bytes image = ThreeEntryArchive();
  mkdir(Path("src").c_str(), 0755);
  const std::string added = MakeFile("src/DELTA.TXT", RandomBytes(700, 4));
  for (const RewriteOperation& op : RewriteOperations()) {
    SCOPED_TRACE(op.name);
    WriteBytes(arc_, image);
    ASSERT_EQ(chown(arc_.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(arc_.c_str(), 0640), 0);
    AddOptions options;
    options.on_entry = [&](const EntryInfo&) {
      for (const std::string& name : ListDir(dir())) {
        if (name == "OUT.ARC" || name == "src") continue;
        struct stat st;
        ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << "the copy " << name;
        EXPECT_EQ(st.st_gid, 65534u) << "the copy " << name;
      }
    };
    ASSERT_EQ(op.run(*ctx_, arc_, added, options), op.success);
    struct stat st;
    ASSERT_EQ(stat(arc_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

// A symbolic link at the archive path: the file it points to is rewritten in
// its own directory (the copy is made and renamed there), and the link stays
// the link it was. Also through a link to a link, and an absolute one.
TEST_F(RewriteTest, SymlinkedArchiveIsRewrittenWhereItLies) {
  const Bytes image = ThreeEntryArchive();
  platform::DeletePath(arc_.c_str());
  mkdir(Path("real").c_str(), 0755);
  mkdir(Path("src").c_str(), 0755);
  const std::string target = Path("real/OUT.ARC");
  const std::string added = MakeFile("src/NEW.TXT", RandomBytes(800, 6));
  struct Layout {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name, what it holds
  };
  const std::vector<Layout> layouts = {
      {"relative", {{"LINK.ARC", "real/OUT.ARC"}}},
      {"link to a link", {{"HOP.ARC", "LINK.ARC"}, {"LINK.ARC", "real/OUT.ARC"}}},
      {"absolute", {{"ABS.ARC", target}}},
  };
  for (const RewriteOperation& op : RewriteOperations()) {
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(std::string(op.name) + ", " + layout.what);
      WriteBytes(target, image);
      ASSERT_EQ(chmod(target.c_str(), 0640), 0);
      for (const auto& [name, to] : layout.links) ASSERT_EQ(symlink(to.c_str(), Path(name).c_str()), 0);
      ASSERT_EQ(op.run(*ctx_, Path(layout.links.front().first), added, AddOptions()), op.success);
      for (const auto& [name, to] : layout.links) {
        struct stat st;
        ASSERT_EQ(lstat(Path(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " is no longer a link";
        char held[512];
        const ssize_t n = readlink(Path(name).c_str(), held, sizeof held);
        EXPECT_EQ(std::string(held, n > 0 ? static_cast<std::size_t>(n) : 0), to);
      }
      std::vector<Parsed> entries;
      ASSERT_EQ(ParseArchive(ReadBytes(target), &entries), "");
      ASSERT_EQ(entries.size(), op.entries);
      EXPECT_EQ(entries.back().long_name, op.entries == 2 ? "GAMMA.DAT" : "NEW.TXT");
      struct stat st;
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(ListDir(Path("real")), Strings({"OUT.ARC"}));
      for (const auto& link : layout.links) platform::DeletePath(Path(link.first).c_str());
      EXPECT_EQ(ListDir(dir()), Strings({"real", "src"}));
    }
  }
}

}  // namespace
}  // namespace kestrun::testing
