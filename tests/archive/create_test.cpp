// Archive, ArchiveNC, Ajoute, AjouteNC and AddFiles: whole archives checked
// against hand-built images and an independent decoder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/commit_steps.h"
#include "archive/writer_internal.h"
#include "create_test_support.h"
#include "platform/fault.h"
#include "platform/platform.h"

namespace kestrun::testing {
namespace {

constexpr std::int64_t kStamp = 1600000000;

class CreateTest : public WriterTest {
 protected:
  CreateTest() : WriterTest(kStamp) {}
  void SetUp() override {
    WriterTest::SetUp();
    arc_ = Path("OUT.ARC");
    list_ = Path("LIST.LST");
  }
  void TearDown() override {
    EXPECT_EQ(platform::fault::OpenHandles(), 0);
    WriterTest::TearDown();
  }

  // Three small files A, B, C with different contents.
  std::vector<std::string> ThreeFiles() {
    return {MakeFile("A.TXT", {'a', 'a'}), MakeFile("B.TXT", {'b', 'b', 'b'}),
            MakeFile("C.TXT", {'c'})};
  }
  void WriteList(const std::vector<std::string>& paths) { WriteBytes(list_, ListFile(paths)); }

  std::vector<Parsed> Entries(const std::string& archive) {
    std::vector<Parsed> entries;
    EXPECT_EQ(ParseArchive(ReadBytes(archive), &entries), "");
    return entries;
  }
  static std::vector<std::string> Names(const std::vector<Parsed>& entries) {
    std::vector<std::string> names;
    for (const Parsed& p : entries) names.push_back(p.long_name);
    return names;
  }

  std::string arc_, list_;
};

using Op = std::int32_t (*)(Context&, const char*, const char*);

// An archive of n minimal entries built by hand: 32 header bytes and a
// one-byte long name (its NUL), no data.
Bytes MinimalChain(int n) {
  Bytes b(480, 0);
  PutLe32(b, 84, 300);
  PutLe32(b, 92, 480);
  PutLe16(b, 96, static_cast<std::uint16_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::uint32_t at = static_cast<std::uint32_t>(b.size());
    Bytes e(33, 0);
    e[0] = 'E';
    PutLe32(e, 19, at + 33);
    PutLe16(e, 29, 1);
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}

Bytes WithTail(Bytes archive, std::size_t n) {
  const Bytes tail = RandomBytes(n, 31);
  archive.insert(archive.end(), tail.begin(), tail.end());
  return archive;
}

TEST_F(CreateTest, TwoFilesGiveTheHandBuiltArchive) {
  const Bytes a = {'f', 'i', 'r', 's', 't'};
  const Bytes b = RandomBytes(5000, 2);
  WriteList({MakeFile("FIRST.DAT", a), MakeFile("SECOND.DAT", b)});
  ASSERT_EQ(ArchiveNC(*ctx_, arc_.c_str(), list_.c_str()), 0);
  const Bytes got = ReadBytes(arc_);
  std::uint16_t date, time;
  DosStamp(kStamp, &date, &time);
  Bytes want = ExpectedHeaderImage(got, 2);
  const Bytes e1 = EntryImage("FIRST.DAT", 0x20, date, time, 0, 480, 5, BitwiseCrc16(a), a, "FIRST.DAT");
  want.insert(want.end(), e1.begin(), e1.end());
  const Bytes e2 = EntryImage("SECOND.DAT", 0x20, date, time, 0, static_cast<std::uint32_t>(want.size()),
                              5000, BitwiseCrc16(b), b, "SECOND.DAT");
  want.insert(want.end(), e2.begin(), e2.end());
  EXPECT_EQ(got, want);
}

TEST_F(CreateTest, EmptyListGivesTheBareHeaderAndFails) {
  WriteBytes(list_, {});
  for (Op op : {&Archive, &ArchiveNC}) {
    EXPECT_EQ(op(*ctx_, arc_.c_str(), list_.c_str()), -1);
    const Bytes got = ReadBytes(arc_);
    EXPECT_EQ(got, ExpectedHeaderImage(got, 0));
  }
}

// Records are 300 bytes; a trailing partial record is ignored.
TEST_F(CreateTest, ListFileSizes) {
  const std::string file = MakeFile("ONE.TXT", {'1'});
  const Bytes one = ListFile({file});
  struct Case {
    std::size_t size;
    std::int32_t result;
    int entries;
  };
  for (const Case& c : {Case{299, -1, 0}, Case{300, 0, 1}, Case{301, 0, 1}, Case{599, 0, 1}}) {
    SCOPED_TRACE(c.size);
    Bytes list = one;
    list.resize(c.size, 0);
    if (c.size > 300) list[300] = 'X';  // a partial record that names something
    WriteBytes(list_, list);
    EXPECT_EQ(ArchiveNC(*ctx_, arc_.c_str(), list_.c_str()), c.result);
    EXPECT_EQ(Entries(arc_).size(), static_cast<std::size_t>(c.entries));
  }
}

// A record without a NUL in its 300 bytes names no file: it fails, and what
// came before it is kept and counted.
TEST_F(CreateTest, RecordWithoutTerminatorFails) {
  Bytes list = ListFile({MakeFile("OK.TXT", {'k'})});
  list.insert(list.end(), 300, 'Q');
  WriteBytes(list_, list);
  EXPECT_EQ(ArchiveNC(*ctx_, arc_.c_str(), list_.c_str()), -1);
  EXPECT_EQ(Names(Entries(arc_)), std::vector<std::string>({"OK.TXT"}));
}

TEST_F(CreateTest, MissingFileInTheMiddleStopsTheList) {
  const auto f = ThreeFiles();
  WriteList({f[0], Path("MISSING.TXT"), f[2]});
  for (Op op : {&ArchiveNC, &AjouteNC}) {
    platform::DeletePath(arc_.c_str());
    EXPECT_EQ(op(*ctx_, arc_.c_str(), list_.c_str()), -1);
    EXPECT_EQ(ctx_->error.failure, Failure::NotFound);
    EXPECT_EQ(Names(Entries(arc_)), std::vector<std::string>({"A.TXT"}));
  }
}

TEST_F(CreateTest, ArchiveReplacesAnExistingFileEntirely) {
  WriteBytes(arc_, RandomBytes(100000, 4));
  const auto f = ThreeFiles();
  WriteList({f[1]});
  ASSERT_EQ(ArchiveNC(*ctx_, arc_.c_str(), list_.c_str()), 0);
  const Bytes got = ReadBytes(arc_);
  ASSERT_EQ(Entries(arc_).size(), 1u);
  EXPECT_EQ(got.size(), Entries(arc_)[0].next_offset);
}

TEST_F(CreateTest, UnreadableListCreatesNothing) {
  for (Op op : {&ArchiveNC, &AjouteNC, &Archive, &Ajoute}) {
    EXPECT_EQ(op(*ctx_, arc_.c_str(), Path("NOLIST").c_str()), -1);
    EXPECT_FALSE(Exists(arc_));
  }
}

// Ajoute on a missing archive is Archive; on a missing directory it fails and
// creates nothing.
TEST_F(CreateTest, AppendFallsBackToCreationOnlyForAMissingFile) {
  const auto f = ThreeFiles();
  WriteList({f[0], f[1]});
  ASSERT_EQ(ArchiveNC(*ctx_, arc_.c_str(), list_.c_str()), 0);
  const Bytes created = ReadBytes(arc_);
  const std::string second = Path("SECOND.ARC");
  ASSERT_EQ(AjouteNC(*ctx_, second.c_str(), list_.c_str()), 0);
  EXPECT_EQ(ReadBytes(second), created);

  const std::string nodir = Path("NODIR/X.ARC");
  EXPECT_EQ(AjouteNC(*ctx_, nodir.c_str(), list_.c_str()), -1);
  EXPECT_FALSE(Exists(Path("NODIR")));
}

// A symbolic link at the archive path: creating and appending write the file
// it points to, in that file's directory, and the link stays the same link.
// A dangling link gets the file it names created, never a regular file in
// the link's place.
TEST_F(CreateTest, SymlinkedArchiveIsWrittenWhereItPoints) {
  const auto f = ThreeFiles();
  WriteList({f[0], f[1]});
  ASSERT_EQ(ArchiveNC(*ctx_, arc_.c_str(), list_.c_str()), 0);
  const Bytes two = ReadBytes(arc_);  // A.TXT, B.TXT
  platform::DeletePath(arc_.c_str());
  const Bytes junk = RandomBytes(3000, 9);
  mkdir(Path("real").c_str(), 0755);
  const std::string target = Path("real/OUT.ARC");
  const std::string link = Path("LINK.ARC");
  auto add = [&](bool create_new) {
    return [&, create_new] {
      const char* paths[] = {f[2].c_str()};
      AddOptions options;
      options.method = METHOD_STORED;
      options.create_new = create_new;
      return AddFiles(*ctx_, link.c_str(), paths, 1, options);
    };
  };
  using Strings = std::vector<std::string>;
  struct Case {
    const char* what;
    std::function<std::int32_t()> run;
    const Bytes* before;  // the target beforehand; null: none
    Strings names;
  };
  const std::vector<Case> cases = {
      {"ArchiveNC over another file", [&] { return ArchiveNC(*ctx_, link.c_str(), list_.c_str()); }, &junk,
       {"A.TXT", "B.TXT"}},
      {"AddFiles, a new archive", add(true), &two, {"C.TXT"}},
      {"AjouteNC", [&] { return AjouteNC(*ctx_, link.c_str(), list_.c_str()); }, &two,
       {"A.TXT", "B.TXT", "A.TXT", "B.TXT"}},
      {"AddFiles, appending", add(false), &two, {"A.TXT", "B.TXT", "C.TXT"}},
      {"ArchiveNC, dangling link", [&] { return ArchiveNC(*ctx_, link.c_str(), list_.c_str()); }, nullptr,
       {"A.TXT", "B.TXT"}},
      {"AjouteNC, dangling link", [&] { return AjouteNC(*ctx_, link.c_str(), list_.c_str()); }, nullptr,
       {"A.TXT", "B.TXT"}},
      {"AddFiles appending, dangling link", add(false), nullptr, {"C.TXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::DeletePath(target.c_str());
    if (c.before != nullptr) {
      WriteBytes(target, *c.before);
      ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    }
    ASSERT_EQ(symlink("real/OUT.ARC", link.c_str()), 0);
    ASSERT_EQ(c.run(), 0);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    char held[64];
    const ssize_t n = readlink(link.c_str(), held, sizeof held);
    EXPECT_EQ(std::string(held, n > 0 ? static_cast<std::size_t>(n) : 0), "real/OUT.ARC");
    EXPECT_EQ(Names(Entries(target)), c.names);
    if (c.before != nullptr) {
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    EXPECT_EQ(ListDir(Path("real")), Strings({"OUT.ARC"}));
    platform::DeletePath(link.c_str());
    EXPECT_EQ(ListDir(dir()), Strings({"A.TXT", "B.TXT", "C.TXT", "LIST.LST", "real"}));
  }
}

TEST_F(CreateTest, AppendToZeroAndToTwoEntries) {
  const auto f = ThreeFiles();
  WriteBytes(list_, {});
  ASSERT_EQ(ArchiveNC(*ctx_, arc_.c_str(), list_.c_str()), -1);  // 480-byte archive, no entries
  WriteList({f[2]});
  ASSERT_EQ(AjouteNC(*ctx_, arc_.c_str(), list_.c_str()), 0);
  auto entries = Entries(arc_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].start, 480u);

  WriteList({f[0], f[1]});
  ASSERT_EQ(ArchiveNC(*ctx_, arc_.c_str(), list_.c_str()), 0);
  const Bytes before = ReadBytes(arc_);
  WriteList({f[2], f[0], f[1]});
  ASSERT_EQ(AjouteNC(*ctx_, arc_.c_str(), list_.c_str()), 0);
  const Bytes after = ReadBytes(arc_);
  entries = Entries(arc_);
  ASSERT_EQ(Names(entries),
            std::vector<std::string>({"A.TXT", "B.TXT", "C.TXT", "A.TXT", "B.TXT"}));
  EXPECT_EQ(entries[2].start, before.size());
  // Only entry_count changed in what was there; header bytes 128..479 untouched.
  Bytes old_part(after.begin(), after.begin() + static_cast<long>(before.size()));
  PutLe16(old_part, 96, 2);
  EXPECT_EQ(old_part, before);
}

// An append that finds anything but a sound chain, or another format, fails
// and leaves the file exactly as it was.
TEST_F(CreateTest, AppendRefusesBrokenArchivesAndOtherFiles) {
  const auto f = ThreeFiles();
  WriteList({f[0], f[1]});
  ASSERT_EQ(ArchiveNC(*ctx_, arc_.c_str(), list_.c_str()), 0);
  const Bytes good = ReadBytes(arc_);
  const std::uint32_t second = Le32(good, 480 + 19);
  struct Case {
    const char* what;
    Bytes image;
  };
  std::vector<Case> cases;
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  cases.push_back({"text file", Bytes({'h', 'e', 'l', 'l', 'o', '\n'})});
  cases.push_back({"long text file", Bytes(1000, 'x')});
  cases.push_back({"127 bytes", Bytes(good.begin(), good.begin() + 127)});
  cases.push_back({"format_tag 301", with([](Bytes& b) { PutLe32(b, 84, 301); })});
  cases.push_back({"data_offset 481", with([](Bytes& b) { PutLe32(b, 92, 481); })});
  cases.push_back({"data_offset 0", with([](Bytes& b) { PutLe32(b, 92, 0); })});
  cases.push_back({"negative count", with([](Bytes& b) { PutLe16(b, 96, 0x8001); })});
  cases.push_back({"count past the chain", with([](Bytes& b) { PutLe16(b, 96, 3); })});
  cases.push_back({"next_offset past the end",
                   with([&](Bytes& b) { PutLe32(b, second + 19, static_cast<std::uint32_t>(b.size() + 1)); })});
  cases.push_back({"next_offset at itself", with([&](Bytes& b) { PutLe32(b, second + 19, second); })});
  cases.push_back({"next_offset backwards", with([&](Bytes& b) { PutLe32(b, second + 19, 480); })});
  cases.push_back({"next_offset inside its header", with([&](Bytes& b) { PutLe32(b, second + 19, second + 31); })});
  cases.push_back({"cut inside the last header", Bytes(good.begin(), good.begin() + second + 20)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(arc_, c.image);
    EXPECT_EQ(AjouteNC(*ctx_, arc_.c_str(), list_.c_str()), -1);
    EXPECT_EQ(ReadBytes(arc_), c.image);
  }
}

// entry_count never wraps past 32,767: the record that would pass it is
// refused with -1, and the archive stays readable with every counted entry.
TEST_F(CreateTest, EntryCountStopsAt32767) {
  const auto f = ThreeFiles();
  WriteList({f[0]});
  const Bytes full = MinimalChain(32767);
  WriteBytes(arc_, full);
  EXPECT_EQ(AjouteNC(*ctx_, arc_.c_str(), list_.c_str()), -1);
  EXPECT_EQ(ctx_->error.failure, Failure::TooManyEntries);
  EXPECT_EQ(ReadBytes(arc_), full);

  WriteBytes(arc_, MinimalChain(32766));
  WriteList({f[0], f[1]});
  EXPECT_EQ(Ajoute(*ctx_, arc_.c_str(), list_.c_str()), -1);
  const auto entries = Entries(arc_);
  ASSERT_EQ(entries.size(), 32767u);
  EXPECT_EQ(entries.back().long_name, "A.TXT");
  EXPECT_EQ(ReadBytes(arc_).size(), entries.back().next_offset) << "nothing after the refused record";
}

// A failed or short transfer at every step of Archive and Ajoute: -1, and the
// archive read with exactly the entries its header counts, all of them whole
// and a prefix of the list.
TEST_F(CreateTest, FaultsAtEveryStepLeaveACountedArchive) {
  const std::string big = MakeFile("BIG.BIN", RandomBytes(10000, 8));
  std::string text;
  while (text.size() < 9000) text += "line of text, line of text\n";
  const std::string txt = MakeFile("T.TXT", Bytes(text.begin(), text.end()));
  const std::string small = MakeFile("S.TXT", {'s'});
  const std::vector<std::string> list = {big, txt, small};
  const std::vector<std::string> names = {"BIG.BIN", "T.TXT", "S.TXT"};
  WriteList(list);
  ASSERT_EQ(ArchiveNC(*ctx_, Path("BASE.ARC").c_str(), list_.c_str()), 0);
  const Bytes base = ReadBytes(Path("BASE.ARC"));

  struct Plan {
    std::uint32_t kinds;
    platform::fault::Effect effect;
  };
  const std::vector<Plan> plans = {
      {platform::fault::kWrite, platform::fault::Effect::Fail},
      {platform::fault::kWrite, platform::fault::Effect::Short},
      {platform::fault::kRead, platform::fault::Effect::Fail},
      {platform::fault::kSeek | platform::fault::kTruncate, platform::fault::Effect::Fail},
      {platform::fault::kOpen | platform::fault::kAttr, platform::fault::Effect::Fail},
  };
  struct Flavour {
    const char* name;
    Op op;
    bool append;
  };
  const std::vector<Flavour> flavours = {{"ArchiveNC", &ArchiveNC, false}, {"Archive", &Archive, false},
                                         {"AjouteNC", &AjouteNC, true}, {"Ajoute", &Ajoute, true}};
  for (const Flavour& fl : flavours) {
    for (const Plan& plan : plans) {
      auto reset = [&] {
        if (fl.append) {
          WriteBytes(arc_, base);
        } else {
          platform::DeletePath(arc_.c_str());
        }
      };
      reset();
      platform::fault::Arm(plan.kinds, 0);
      ASSERT_EQ(fl.op(*ctx_, arc_.c_str(), list_.c_str()), 0);
      const std::uint64_t calls = platform::fault::Calls();
      platform::fault::Disarm();
      for (std::uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(fl.name) + " kinds " + std::to_string(plan.kinds) + " effect " +
                     std::to_string(static_cast<int>(plan.effect)) + " call " + std::to_string(n));
        reset();
        platform::fault::Arm(plan.kinds, n, plan.effect);
        const std::int32_t r = fl.op(*ctx_, arc_.c_str(), list_.c_str());
        const bool fired = platform::fault::Fired();
        platform::fault::Disarm();
        ASSERT_EQ(platform::fault::OpenHandles(), 0);
        if (!Exists(arc_)) {  // the create itself failed
          EXPECT_EQ(r, -1);
          continue;
        }
        const Bytes after = ReadBytes(arc_);
        if (after.size() < 480) {  // the first header write failed
          EXPECT_EQ(r, -1);
          EXPECT_FALSE(fl.append);
          continue;
        }
        std::vector<Parsed> entries;
        ASSERT_EQ(ParseArchive(after, &entries), "");
        const std::size_t old = fl.append ? 3 : 0;
        ASSERT_LE(entries.size(), old + 3);
        for (std::size_t i = 0; i < entries.size(); ++i) {
          EXPECT_EQ(entries[i].long_name, names[i % 3]);
        }
        if (r == 0) {
          EXPECT_EQ(entries.size(), old + 3);
        } else {
          EXPECT_TRUE(fired);
          EXPECT_NE(ctx_->error.failure, Failure::None);
        }
      }
    }
  }
}

// The appending operations, run alike: the list-file exports (which report
// nothing) and AddFiles appending with one job and with workers.
struct Appender {
  const char* name;
  Op list_op;     // null: AddFiles
  unsigned jobs;  // AddFiles only
};
const Appender kAppenders[] = {
    {"Ajoute", &Ajoute, 0},
    {"AjouteNC", &AjouteNC, 0},
    {"AddFiles, 1 job", nullptr, 1},
    {"AddFiles, 4 jobs", nullptr, 4},
};

class AppendEndTest : public CreateTest {
 protected:
  // Runs one append of paths to arc_; the names that on_entry reported go to
  // *reported (AddFiles only).
  std::int32_t Run(const Appender& ap, const std::vector<std::string>& paths,
                   std::vector<std::string>* reported) {
    reported->clear();
    if (ap.list_op != nullptr) {
      WriteList(paths);
      return ap.list_op(*ctx_, arc_.c_str(), list_.c_str());
    }
    std::vector<const char*> argv;
    for (const std::string& p : paths) argv.push_back(p.c_str());
    AddOptions options;
    options.jobs = ap.jobs;
    options.on_entry = [reported](const EntryInfo& info) { reported->push_back(info.name); };
    return AddFiles(*ctx_, arc_.c_str(), argv.data(), argv.size(), options);
  }

  // After an append of files named `added` (in list order) to an archive of
  // `old` entries: the archive is sound and tests good, it counts exactly the
  // entries of its chain, the file ends where the chain ends, the old entries
  // are kept and the new ones are a prefix of the list (all of it when r is
  // 0), and on_entry reported exactly those (for AddFiles).
  void ExpectEndsAtItsChain(const Appender& ap, const std::vector<std::string>& old_names,
                            const std::vector<std::string>& added, std::int32_t r,
                            const std::vector<std::string>& reported) {
    const Bytes a = ReadBytes(arc_);
    std::vector<Parsed> entries;
    ASSERT_EQ(ParseArchive(a, &entries), "");
    const std::uint32_t chain_end = entries.empty() ? Le32(a, 92) : entries.back().next_offset;
    EXPECT_EQ(a.size(), chain_end) << "bytes left behind the chain";
    ASSERT_GE(entries.size(), old_names.size());
    std::vector<std::string> names = Names(entries);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(old_names.size())),
              old_names);
    const std::vector<std::string> gained(names.begin() + static_cast<long>(old_names.size()), names.end());
    ASSERT_LE(gained.size(), added.size());
    EXPECT_EQ(gained, std::vector<std::string>(added.begin(), added.begin() + static_cast<long>(gained.size())));
    if (r == 0) {
      EXPECT_EQ(gained.size(), added.size());
    }
    if (ap.list_op == nullptr) {
      EXPECT_EQ(reported, gained);
    }

    // The library's own reader agrees: the same chain, every entry tests good.
    std::vector<std::uint32_t> offsets;
    auto check = NewContext();
    EXPECT_EQ(ListEntries(*check, arc_.c_str(), [&](const EntryInfo& e) {
                offsets.push_back(e.offset);
                return true;
              }),
              0);
    ASSERT_EQ(offsets.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(offsets[i], entries[i].start);
    if (!entries.empty()) {
      ReadOptions test;
      test.mode = ReadMode::Test;
      EXPECT_EQ(ReadEntries(*check, arc_.c_str(), test), 0);
    }
  }
};

// A failed append keeps the entries it completed (and reported), counted in
// the header, and gives back everything after them: the failed entry's
// placeholder and partial data, and bytes an earlier failure left behind the
// chain, so that a disk the append filled is not left full by it.
TEST_F(AppendEndTest, FailedAppendEndsAtItsLastCompleteEntry) {
  std::string text;
  for (int i = 0; text.size() < 40000; ++i) text += "row " + std::to_string(i * 31 % 503) + " of the text\n";
  const std::string t1 = MakeFile("T1.TXT", Bytes(text.begin(), text.begin() + 9000));
  const std::string rnd = MakeFile("RND.BIN", RandomBytes(9000, 3));  // compression does not pay
  const std::string t2 = MakeFile("T2.TXT", Bytes(text.begin(), text.end()));
  const std::string missing = Path("MISSING.TXT");
  const std::string loop = Path("LOOP.TXT");  // a name that no open gets through
  ASSERT_EQ(symlink("LOOP.TXT", loop.c_str()), 0);

  WriteList({MakeFile("OLD.TXT", {'o', 'l', 'd'})});
  ASSERT_EQ(ArchiveNC(*ctx_, arc_.c_str(), list_.c_str()), 0);
  const Bytes base = ReadBytes(arc_);
  const Bytes base_tail = WithTail(base, 60000);  // longer than anything added
  const Bytes full = WithTail(MinimalChain(32767), 500);
  const Bytes almost = WithTail(MinimalChain(32766), 500);
  const std::vector<std::string> old_one = {"OLD.TXT"};
  const std::vector<std::string> old_full(32767, "");
  const std::vector<std::string> old_almost(32766, "");

  namespace f = platform::fault;
  struct Failing {
    const char* what;
    const Bytes* archive;
    const std::vector<std::string>* old_names;
    std::vector<std::string> paths;
    std::vector<std::string> names;  // of the paths that can be added
    std::uint32_t kinds;             // a fault at each of these calls in turn; 0: none
    f::Effect effect;
  };
  const std::vector<std::string> three = {t1, rnd, t2};
  const std::vector<std::string> three_names = {"T1.TXT", "RND.BIN", "T2.TXT"};
  const std::vector<Failing> cases = {
      {"missing file in the middle", &base_tail, &old_one, {t1, missing, t2}, {"T1.TXT"}, 0, f::Effect::Fail},
      {"source that cannot be opened", &base_tail, &old_one, {t1, loop, t2}, {"T1.TXT"}, 0, f::Effect::Fail},
      {"failed write", &base, &old_one, three, three_names, f::kWrite, f::Effect::Fail},
      {"short write", &base, &old_one, three, three_names, f::kWrite, f::Effect::Short},
      {"failed read", &base, &old_one, three, three_names, f::kRead, f::Effect::Fail},
      {"32,767 entries already", &full, &old_full, {t1}, {}, 0, f::Effect::Fail},
      {"the 32,767th entry is the last", &almost, &old_almost, {t1, t2}, {"T1.TXT"}, 0, f::Effect::Fail},
  };
  std::vector<std::string> reported;
  for (const Failing& c : cases) {
    for (const Appender& ap : kAppenders) {
      // The calls a clean run makes. The last write is the count; a failure
      // there leaves the new entries uncounted, which is another matter.
      std::uint64_t points = 0;
      if (c.kinds != 0) {
        WriteBytes(arc_, *c.archive);
        f::Arm(c.kinds, 0);
        ASSERT_EQ(Run(ap, c.paths, &reported), 0) << ap.name;
        points = f::Calls();
        f::Disarm();
        if (c.kinds == f::kWrite) --points;
      }
      for (std::uint64_t n = c.kinds != 0 ? 1 : 0; n <= points; ++n) {
        SCOPED_TRACE(std::string(c.what) + ", " + ap.name + (n ? ", call " + std::to_string(n) : ""));
        WriteBytes(arc_, *c.archive);
        if (n != 0) f::Arm(c.kinds, n, c.effect);
        const std::int32_t r = Run(ap, c.paths, &reported);
        const bool fired = f::Fired();
        f::Disarm();
        if (n == 0) {
          EXPECT_EQ(r, -1);
        } else if (r != 0) {
          EXPECT_TRUE(fired);  // a read fault on a worker is absorbed: the writer adds the file itself
        }
        if (r != 0) {
          EXPECT_NE(ctx_->error.failure, Failure::None);
        }
        ExpectEndsAtItsChain(ap, *c.old_names, c.names, r, reported);
      }
    }
  }
}

// Bytes that an earlier failed call left behind the chain (which the format's
// readers never reach) are cut off by the next append, also by one that
// writes fewer bytes than they take, and by one whose list adds nothing.
TEST_F(AppendEndTest, AppendEndsTheFileAtItsChain) {
  std::string text;
  while (text.size() < 6000) text += "a line that compresses well, ";
  const std::string packs = MakeFile("PACKS.TXT", Bytes(text.begin(), text.end()));  // kept compressed
  const std::string small = MakeFile("S.TXT", {'s', 's'});
  WriteList({MakeFile("OLD.TXT", {'o', 'l', 'd'})});
  ASSERT_EQ(ArchiveNC(*ctx_, arc_.c_str(), list_.c_str()), 0);
  const Bytes with_tail = WithTail(ReadBytes(arc_), 50000);
  std::vector<std::string> reported;
  for (const Appender& ap : kAppenders) {
    SCOPED_TRACE(ap.name);
    WriteBytes(arc_, with_tail);
    const std::vector<std::string> paths =
        ap.list_op == &AjouteNC ? std::vector<std::string>{small} : std::vector<std::string>{packs, packs};
    const std::vector<std::string> names =
        ap.list_op == &AjouteNC ? std::vector<std::string>{"S.TXT"}
                                : std::vector<std::string>{"PACKS.TXT", "PACKS.TXT"};
    ASSERT_EQ(Run(ap, paths, &reported), 0);
    ExpectEndsAtItsChain(ap, {"OLD.TXT"}, names, 0, reported);
    if (ap.list_op != &AjouteNC) {
      EXPECT_EQ(Entries(arc_)[1].method, METHOD_COMPRESSED);
    }

    WriteBytes(arc_, with_tail);
    EXPECT_EQ(Run(ap, {}, &reported), -1);
    ExpectEndsAtItsChain(ap, {"OLD.TXT"}, {}, -1, reported);
  }
  // An archive with no entries whose file ends before its data_offset is
  // not made longer by an append that adds nothing.
  Bytes bare = MinimalChain(0);
  bare.resize(300);
  WriteBytes(arc_, bare);
  WriteList({Path("MISSING.TXT")});
  EXPECT_EQ(AjouteNC(*ctx_, arc_.c_str(), list_.c_str()), -1);
  EXPECT_EQ(ReadBytes(arc_), bare);
}

// Steps: an append in place counts its entries as it goes, each count
// written once the entries it covers are on the disk, and ends with the same
// file as without them. With a step after every entry, the header on the
// disk counts, when an entry is reported, every entry before it; a flush
// that fails stops the append there, keeping what it counted.
class AppendStepsTest : public AppendEndTest {
 protected:
  void TearDown() override {
    commit_steps::SetForTesting(0, false);  // as every test binary starts
    AppendEndTest::TearDown();
  }
};

TEST_F(AppendStepsTest, StepsCountOnTheWayAndEndWithTheSameArchive) {
  std::string text;
  for (int i = 0; text.size() < 30000; ++i) text += "entry " + std::to_string(i * 17 % 211) + " of a file\n";
  const std::vector<std::string> paths = {MakeFile("T1.TXT", Bytes(text.begin(), text.begin() + 12000)),
                                          MakeFile("R1.BIN", RandomBytes(7000, 5)),
                                          MakeFile("T2.TXT", Bytes(text.begin() + 99, text.end())),
                                          MakeFile("E.TXT", {}),
                                          MakeFile("R2.BIN", RandomBytes(3000, 6))};
  const std::vector<std::string> names = {"T1.TXT", "R1.BIN", "T2.TXT", "E.TXT", "R2.BIN"};
  WriteList({MakeFile("OLD.TXT", {'o', 'l', 'd'})});
  ASSERT_EQ(ArchiveNC(*ctx_, arc_.c_str(), list_.c_str()), 0);
  const Bytes base = ReadBytes(arc_);
  struct Creator {
    const char* name;
    Op op;
  };
  for (const Creator& c : {Creator{"Archive", &Archive}, Creator{"ArchiveNC", &ArchiveNC}}) {
    SCOPED_TRACE(c.name);
    WriteList(paths);
    commit_steps::SetForTesting(~std::uint64_t{0}, false);
    ASSERT_EQ(c.op(*ctx_, arc_.c_str(), list_.c_str()), 0);
    const Bytes without = ReadBytes(arc_);
    commit_steps::SetForTesting(1, false);
    ASSERT_EQ(c.op(*ctx_, arc_.c_str(), list_.c_str()), 0);
    EXPECT_EQ(ReadBytes(arc_), without);
  }
  std::vector<std::string> reported;
  for (const Appender& ap : kAppenders) {
    SCOPED_TRACE(ap.name);
    WriteBytes(arc_, base);
    commit_steps::SetForTesting(~std::uint64_t{0}, false);
    ASSERT_EQ(Run(ap, paths, &reported), 0);
    const Bytes without = ReadBytes(arc_);

    WriteBytes(arc_, base);
    commit_steps::SetForTesting(1, false);
    std::vector<std::int16_t> on_disk;  // the count the file holds at each report
    if (ap.list_op == nullptr) {
      std::vector<const char*> argv;
      for (const std::string& p : paths) argv.push_back(p.c_str());
      AddOptions options;
      options.jobs = ap.jobs;
      options.on_entry = [&](const EntryInfo&) {
        on_disk.push_back(static_cast<std::int16_t>(Le16(ReadBytes(arc_), 96)));
      };
      ASSERT_EQ(AddFiles(*ctx_, arc_.c_str(), argv.data(), argv.size(), options), 0);
      EXPECT_EQ(on_disk, (std::vector<std::int16_t>{1, 2, 3, 4, 5}));
    } else {
      ASSERT_EQ(Run(ap, paths, &reported), 0);
    }
    EXPECT_EQ(ReadBytes(arc_), without) << "the steps changed the archive";

    // The second step's flush fails: the two entries it would have counted
    // are kept and counted all the same, and the append stops there.
    WriteBytes(arc_, base);
    platform::fault::Arm(platform::fault::kFlush, 2);
    const std::int32_t r = Run(ap, paths, &reported);
    EXPECT_TRUE(platform::fault::Fired());
    platform::fault::Disarm();
    EXPECT_EQ(r, -1);
    EXPECT_NE(ctx_->error.failure, Failure::None);
    ExpectEndsAtItsChain(ap, {"OLD.TXT"}, names, r, reported);
    EXPECT_EQ(Names(Entries(arc_)), (std::vector<std::string>{"OLD.TXT", "T1.TXT", "R1.BIN"}));
  }
}

TEST_F(CreateTest, CompressedArchiveOfTextAndRandomData) {
  std::string text;
  for (int i = 0; text.size() < 40000; ++i) text += "entry " + std::to_string(i % 97) + " of a text file\n";
  const Bytes random = RandomBytes(30000, 6);
  WriteList({MakeFile("TEXT.TXT", Bytes(text.begin(), text.end())), MakeFile("RAND.BIN", random)});
  ASSERT_EQ(Archive(*ctx_, arc_.c_str(), list_.c_str()), 0);
  ASSERT_EQ(ArchiveNC(*ctx_, Path("NC.ARC").c_str(), list_.c_str()), 0);
  const auto packed = Entries(arc_);
  const auto stored = Entries(Path("NC.ARC"));
  ASSERT_EQ(packed.size(), 2u);
  EXPECT_EQ(packed[0].method, METHOD_COMPRESSED);
  EXPECT_EQ(packed[0].content, Bytes(text.begin(), text.end()));
  EXPECT_LT(packed[0].packed.size(), text.size() / 3);
  // The random file's entry is the one ArchiveNC writes, byte for byte.
  const Bytes a = ReadBytes(arc_);
  const Bytes nc = ReadBytes(Path("NC.ARC"));
  EXPECT_EQ(packed[1].method, METHOD_STORED);
  Bytes mine(a.begin() + packed[1].start, a.end());
  Bytes theirs(nc.begin() + stored[1].start, nc.end());
  EXPECT_EQ(Le32(mine, 19) - packed[1].start, Le32(theirs, 19) - stored[1].start);
  PutLe32(mine, 19, 0);
  PutLe32(theirs, 19, 0);
  EXPECT_EQ(mine, theirs);
}

// AddFiles is Ajoute/Archive over an array: the same bytes, and the same for
// any number of jobs, with compressible and incompressible files mixed.
TEST_F(CreateTest, AddFilesMatchesTheListOperationsForAnyJobs) {
  std::vector<std::string> paths;
  std::string text;
  for (int i = 0; text.size() < 40000; ++i) text += "record " + std::to_string(i * 7919 % 1000) + "\n";
  for (int i = 0; i < 12; ++i) {
    Bytes data;
    switch (i % 3) {
      case 0:
        data.assign(text.begin(), text.begin() + 300 * (i + 1) * (i + 1));
        break;
      case 1:
        data = RandomBytes(700 * i + 1, static_cast<std::uint32_t>(i));
        break;
      default:
        data = Bytes(static_cast<std::size_t>(i), 'e');
    }
    paths.push_back(MakeFile("F" + std::to_string(i) + ".DAT", data));
  }
  WriteList(paths);
  std::vector<const char*> argv;
  for (const std::string& p : paths) argv.push_back(p.c_str());

  ASSERT_EQ(Archive(*ctx_, Path("LIST.ARC").c_str(), list_.c_str()), 0);
  const Bytes by_list = ReadBytes(Path("LIST.ARC"));
  ASSERT_EQ(Entries(Path("LIST.ARC")).size(), paths.size());
  WriteBytes(Path("AJ.ARC"), by_list);
  ASSERT_EQ(Ajoute(*ctx_, Path("AJ.ARC").c_str(), list_.c_str()), 0);
  const Bytes appended = ReadBytes(Path("AJ.ARC"));
  for (unsigned jobs : {1u, 2u, 4u, 7u}) {
    SCOPED_TRACE(jobs);
    AddOptions options;
    options.create_new = true;
    options.jobs = jobs;
    std::vector<std::uint32_t> offsets;
    options.on_entry = [&](const EntryInfo& info) { offsets.push_back(info.offset); };
    ASSERT_EQ(AddFiles(*ctx_, arc_.c_str(), argv.data(), argv.size(), options), 0);
    EXPECT_EQ(ReadBytes(arc_), by_list);
    const auto entries = Entries(arc_);
    ASSERT_EQ(offsets.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(offsets[i], entries[i].start);

    options.create_new = false;
    ASSERT_EQ(AddFiles(*ctx_, arc_.c_str(), argv.data(), argv.size(), options), 0);
    EXPECT_EQ(ReadBytes(arc_), appended);
  }
}

// Files above the workers' size limit stream on the writing thread between
// prepared ones (with finder threads, when the jobs and the machine's cores
// allow); the archive is still the one a single job writes, also when a
// stored fall-back follows garbage a failed append left behind.
TEST_F(CreateTest, AddFilesStreamsLargeFilesBetweenPreparedOnes) {
  std::string text;
  for (int i = 0; text.size() < kPreparedFileLimit + 5000; ++i) text += "line " + std::to_string(i % 331) + "\n";
  const std::vector<std::string> paths = {
      MakeFile("S1.TXT", Bytes(text.begin(), text.begin() + 5000)),
      MakeFile("S3.TXT", Bytes(text.begin() + 100, text.begin() + 9000)),  // kept compressed
      MakeFile("S2.BIN", RandomBytes(3000, 1)),                           // falls back: cuts
      MakeFile("LARGE.TXT", Bytes(text.begin(), text.end())),             // streamed
      MakeFile("S4.TXT", Bytes(text.begin(), text.begin() + 700)),
  };
  std::vector<const char*> argv;
  for (const std::string& p : paths) argv.push_back(p.c_str());
  const Bytes garbage = RandomBytes(300000, 2);
  std::vector<Bytes> results;
  for (unsigned jobs : {1u, 3u, 5u, 9u}) {
    SCOPED_TRACE(jobs);
    AddOptions options;
    options.jobs = jobs;
    options.create_new = true;
    ASSERT_EQ(AddFiles(*ctx_, arc_.c_str(), argv.data(), 1, options), 0);
    Bytes withg = ReadBytes(arc_);
    withg.insert(withg.end(), garbage.begin(), garbage.end());
    WriteBytes(arc_, withg);
    options.create_new = false;
    std::uint64_t last_done = 0;
    options.on_progress = [&](const char*, std::uint64_t done, std::uint64_t) { last_done = done; };
    ASSERT_EQ(AddFiles(*ctx_, arc_.c_str(), argv.data() + 1, argv.size() - 1, options), 0);
    EXPECT_GT(last_done, 0u);
    results.push_back(ReadBytes(arc_));
    EXPECT_EQ(Entries(arc_).size(), 5u);
  }
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], results[0]) << i;
}

// With workers, a failure is the one a single job reports: the same entries
// counted, the records after it not added.
// A new archive is built whole or not at all: the run stops at the failing
// path, with the entries before it written (and reported) but never put in
// place, and an archive that was there before --new is left as it was.
TEST_F(CreateTest, AddFilesWithJobsStopsAtTheFailingPath) {
  const auto f = ThreeFiles();
  const std::string missing = Path("MISSING.TXT");
  std::vector<const char*> argv = {f[0].c_str(), f[1].c_str(), missing.c_str(), f[2].c_str()};
  for (bool existed : {false, true}) {
    for (unsigned jobs : {1u, 3u}) {
      SCOPED_TRACE(std::string(existed ? "over an archive" : "no archive") + ", jobs " + std::to_string(jobs));
      ::unlink(arc_.c_str());
      if (existed) {
        AddOptions first;
        ASSERT_EQ(AddFiles(*ctx_, arc_.c_str(), argv.data() + 3, 1, first), 0);
      }
      const Bytes before = ReadBytes(arc_);
      const std::vector<std::string> listing = ListDir(dir());
      std::vector<std::string> reported;
      AddOptions options;
      options.create_new = true;
      options.jobs = jobs;
      options.on_entry = [&](const EntryInfo& info) { reported.push_back(info.name); };
      EXPECT_EQ(AddFiles(*ctx_, arc_.c_str(), argv.data(), argv.size(), options), -1);
      EXPECT_EQ(ctx_->error.failure, Failure::NotFound);
      EXPECT_EQ(std::string(ctx_->error.path), missing);
      EXPECT_EQ(reported, std::vector<std::string>({"A.TXT", "B.TXT"}));
      EXPECT_EQ(ReadBytes(arc_), before);
      EXPECT_EQ(Exists(arc_), existed);
      EXPECT_EQ(ListDir(dir()), listing);  // no temporary left
    }
  }
  AddOptions options;
  EXPECT_EQ(AddFiles(*ctx_, arc_.c_str(), argv.data(), 0, options), -1);
}

}  // namespace
}  // namespace kestrun::testing
