// Supprime, Remplace and DeleteEntries: entries dropped and refreshed through a
// temporary copy, and the archive never lost or changed on a failure, also
// when the process is killed at any moment.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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

// The temporary copy is made beside the archive, named from the archive's own
// file name, and never at a path where a file already is.
TEST_F(RewriteTest, TemporaryNames) {
  mkdir(Path("V1.0").c_str(), 0755);
  WriteText(Path("TAKEN.BAK"), "user's file");
  WriteText(Path("TAKEN.B01"), "another");
  struct Case {
    std::string archive;
    std::string temp;
  };
  const std::vector<Case> cases = {
      {Path("WORK.ARV"), Path("WORK.BAK")},
      {Path("V1.0/DATA"), Path("V1.0/DATA.BAK")},  // not the parent's V1.BAK
      {Path("V1.0/a.b.c"), Path("V1.0/a.b.BAK")},
      {Path("TAKEN.ARC"), Path("TAKEN.B02")},
      {Path("TAKEN.BAK"), Path("TAKEN.B02")},  // its own name is taken by itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    char temp[260];
    const platform::Handle h = CreateTemporaryBeside(c.archive.c_str(), temp);
    ASSERT_NE(h, platform::kInvalidHandle);
    EXPECT_EQ(std::string(temp), c.temp);
    platform::Close(h);
    platform::DeletePath(temp);
  }
  EXPECT_EQ(ReadBytes(Path("TAKEN.BAK")), Bytes({'u', 's', 'e', 'r', '\'', 's', ' ', 'f', 'i', 'l', 'e'}));
  char temp[260];
  EXPECT_EQ(CreateTemporaryBeside(Path("NODIR/X.ARC").c_str(), temp), platform::kInvalidHandle);
}

// An archive path of 259 characters is rewritable although "NAME.BAK" beside
// it would be too long: the copy takes a name no longer than the archive's.
TEST_F(RewriteTest, ArchivePathAtTheLimit) {
  ThreeEntryArchive();
  const Bytes image = ReadBytes(arc_);
  const std::string sub = dir() + "/" + std::string(40, 'd');
  mkdir(sub.c_str(), 0755);
  for (std::size_t name_length : {1u, 2u, 5u}) {
    SCOPED_TRACE(name_length);
    ASSERT_LT(sub.size() + 2 + name_length, 259u - 100);
    const std::string deep = sub + "/" + std::string(259 - sub.size() - 2 - name_length, 'e');
    mkdir(deep.c_str(), 0755);
    const std::string archive = deep + "/" + std::string(name_length, 'A');
    ASSERT_EQ(archive.size(), 259u);
    WriteBytes(archive, image);
    WriteText(deep + "/~0", "a user's file");
    ASSERT_EQ(Supprime(*ctx_, archive.c_str(), "ALPHA.TXT"), 0);
    std::vector<Parsed> entries;
    ASSERT_EQ(ParseArchive(ReadBytes(archive), &entries), "");
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(ListDir(deep).size(), 2u) << "only the archive and the user's ~0";
    EXPECT_EQ(ReadBytes(deep + "/~0"), Bytes({'a', ' ', 'u', 's', 'e', 'r', '\'', 's', ' ', 'f', 'i', 'l', 'e'}));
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
  EXPECT_EQ(Names(entries), Strings({"Beta Long Name.txt", "GAMMA.DAT", "DELTA.TXT", "EPSILON.TXT",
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
    // A create of any file in the directory would be seen as an open.
    platform::fault::Arm(platform::fault::kOpen, 0);
    EXPECT_EQ(Remplace(*ctx_, arc_.c_str(), file_spec.c_str()), 0);
    const std::uint64_t opens = platform::fault::Calls();
    platform::fault::Disarm();
    EXPECT_LE(opens, 1u) << "at most the archive is opened";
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
// same bytes for any number of jobs; a name given twice is added at its last
// place; directories and the archive itself are skipped; any failure leaves
// the archive as it was.
TEST_F(RewriteTest, UpdateFilesIsRemplaceOfEachInOnePass) {
  const Bytes start = ThreeEntryArchive();
  mkdir(Path("SRC").c_str(), 0755);
  mkdir(Path("SRC2").c_str(), 0755);
  std::string text;
  for (int i = 0; i < 500; ++i) text += "updated " + std::to_string(i) + "\n";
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
  for (unsigned jobs : {1u, 3u}) {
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
      if (WIFSIGNALED(status)) ++killed;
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

// A rewrite goes through a new file, which must not widen the access the user
// gave the archive: a private archive stays private after a delete or refresh.
TEST_F(RewriteTest, RewritesKeepTheArchivesPermissions) {
  ThreeEntryArchive();
  ASSERT_EQ(chmod(arc_.c_str(), 0600), 0);
  EXPECT_EQ(Supprime(*ctx_, arc_.c_str(), "ALPHA.TXT"), 0);
  struct stat st;
  ASSERT_EQ(stat(arc_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_EQ(chmod(arc_.c_str(), 0640), 0);
  const std::string added = MakeFile("DELTA.TXT", RandomBytes(700, 4));
  EXPECT_EQ(Remplace(*ctx_, arc_.c_str(), added.c_str()), 1);
  ASSERT_EQ(stat(arc_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace kestrun::testing
