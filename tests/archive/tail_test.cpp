// What a writer does with the bytes after an archive's counted chain: those
// that hold no complete entry (a failed entry's remains, damage) are cut off
// or dropped, as ever; complete entries there (what an append killed before
// its count leaves) make the programs' writers refuse, changing nothing,
// unless the caller gives them up. The list-file operations (the DLL's
// exports) always cut or drop them.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "create_test_support.h"
#include "platform/fault.h"

namespace kestrun::testing {
namespace {

constexpr std::int64_t kStamp = 1610000000;

class TailTest : public WriterTest {
 protected:
  TailTest() : WriterTest(kStamp) {}
  void SetUp() override {
    WriterTest::SetUp();
    mkdir(Path("src").c_str(), 0755);
    arc_ = Path("A.ARC");
  }

  std::string Source(const std::string& name, const Bytes& data) { return MakeFile("src/" + name, data); }

  std::string arc_;
};

// The names of the counted chain, and where it ends; "" when it is sound
// (every entry expands to its CRC).
std::string Chain(const Bytes& a, std::vector<std::string>* names, std::uint32_t* end) {
  std::vector<Parsed> entries;
  const std::string bad = ParseArchive(a, &entries);
  names->clear();
  for (const Parsed& p : entries) names->push_back(p.long_name);
  *end = entries.empty() ? Le32(a, 92) : entries.back().next_offset;
  return bad;
}

TEST_F(TailTest, CompleteEntriesAfterTheChainAreRefusedUnlessGivenUp) {
  std::string text;
  for (int i = 0; text.size() < 7000; ++i) text += "line " + std::to_string(i * 7 % 97) + " of the notes\n";
  const std::string old1 = Source("OLD1.TXT", Bytes(text.begin(), text.begin() + 5000));
  const std::string old2 = Source("OLD2.BIN", RandomBytes(3000, 41));
  const std::string added = Source("NEW.TXT", Bytes(text.begin() + 100, text.end()));
  const std::string t1 = Source("T1.TXT", Bytes(text.begin() + 50, text.begin() + 4000));
  const std::string t2 = Source("T2.BIN", RandomBytes(2500, 42));
  {
    const char* both[] = {old1.c_str(), old2.c_str()};
    AddOptions o;
    ASSERT_EQ(AddFiles(*ctx_, arc_.c_str(), both, 2, o), 0);
  }
  const Bytes base = ReadBytes(arc_);

  // The tails, each after the same two counted entries.
  ASSERT_TRUE(MakeUncountedTail(arc_, {t1}, kMethodCompressed));
  const Bytes one_entry = ReadBytes(arc_);
  WriteBytes(arc_, base);
  ASSERT_TRUE(MakeUncountedTail(arc_, {t1, t2}, kMethodStored));
  const Bytes two_entries = ReadBytes(arc_);
  Bytes entries_then_part = two_entries;  // an entry cut off by the kill after them
  const Bytes part = RandomBytes(900, 43);
  entries_then_part.insert(entries_then_part.end(), part.begin(), part.end());
  Bytes garbage = base;
  garbage.insert(garbage.end(), part.begin(), part.end());
  // One entry whose stored data is damaged: it does not verify, so it is no
  // entry to keep.
  WriteBytes(arc_, base);
  ASSERT_TRUE(MakeUncountedTail(arc_, {t2}, kMethodStored));
  const Bytes damaged = CorruptAt(ReadBytes(arc_), ReadBytes(arc_).size() - 100);
  ASSERT_GT(one_entry.size(), base.size());

  struct Tail {
    const char* what;
    const Bytes* image;
    bool complete;  // holds complete, verified entries
  };
  const std::vector<Tail> tails = {
      {"nothing", &base, false},
      {"garbage", &garbage, false},
      {"a damaged entry", &damaged, false},
      {"one compressed entry", &one_entry, true},
      {"two stored entries", &two_entries, true},
      {"two entries and a part", &entries_then_part, true},
  };

  const std::string list = Path("LIST.LST");
  WriteBytes(list, ListFile({added}));
  struct Writer {
    const char* name;
    std::function<std::int32_t(bool discard)> run;
    std::int32_t success;
    bool refuses;  // a programs' call: keeps complete entries unless discard
    std::vector<std::string> names;
  };
  const char* add_argv[] = {added.c_str()};
  const char* update_argv[] = {old1.c_str()};
  const char* delete_argv[] = {"OLD2.BIN"};
  const std::function<void(const char*)> quiet = [](const char*) {};
  const std::vector<Writer> writers = {
      {"AddFiles",
       [&](bool discard) {
         AddOptions o;
         o.discard_tail = discard;
         return AddFiles(*ctx_, arc_.c_str(), add_argv, 1, o);
       },
       0, true, {"OLD1.TXT", "OLD2.BIN", "NEW.TXT"}},
      {"AddFiles, 4 jobs",
       [&](bool discard) {
         AddOptions o;
         o.discard_tail = discard;
         o.jobs = 4;
         return AddFiles(*ctx_, arc_.c_str(), add_argv, 1, o);
       },
       0, true, {"OLD1.TXT", "OLD2.BIN", "NEW.TXT"}},
      {"UpdateFiles",
       [&](bool discard) {
         AddOptions o;
         o.discard_tail = discard;
         return UpdateFiles(*ctx_, arc_.c_str(), update_argv, 1, o);
       },
       1, true, {"OLD2.BIN", "OLD1.TXT"}},
      {"UpdateFiles, only newer",  // decides on a first pass over the chain
       [&](bool discard) {
         SetMtime(old1, kStamp + 10);
         AddOptions o;
         o.discard_tail = discard;
         o.only_newer = true;
         return UpdateFiles(*ctx_, arc_.c_str(), update_argv, 1, o);
       },
       1, true, {"OLD2.BIN", "OLD1.TXT"}},
      {"DeleteMatchingEntries",
       [&](bool discard) {
         return DeleteMatchingEntries(*ctx_, arc_.c_str(), delete_argv, 1, quiet, PatternRule::Dos, false,
                                      discard);
       },
       0, true, {"OLD1.TXT"}},
      {"Ajoute", [&](bool) { return Ajoute(*ctx_, arc_.c_str(), list.c_str()); }, 0, false,
       {"OLD1.TXT", "OLD2.BIN", "NEW.TXT"}},
      {"AjouteNC", [&](bool) { return AjouteNC(*ctx_, arc_.c_str(), list.c_str()); }, 0, false,
       {"OLD1.TXT", "OLD2.BIN", "NEW.TXT"}},
      {"Supprime", [&](bool) { return Supprime(*ctx_, arc_.c_str(), "OLD2.BIN"); }, 0, false, {"OLD1.TXT"}},
      {"DeleteEntries", [&](bool) { return DeleteEntries(*ctx_, arc_.c_str(), delete_argv, 1); }, 0, false,
       {"OLD1.TXT"}},
      {"Remplace", [&](bool) { return Remplace(*ctx_, arc_.c_str(), old1.c_str()); }, 1, false,
       {"OLD2.BIN", "OLD1.TXT"}},
  };

  for (const Tail& tail : tails) {
    for (const Writer& w : writers) {
      for (const bool discard : {false, true}) {
        if (discard && !w.refuses) continue;  // the list-file operations take no choice
        SCOPED_TRACE(std::string(w.name) + " on " + tail.what + (discard ? ", discard_tail" : ""));
        WriteBytes(arc_, *tail.image);
        SetMtime(old1, kStamp);
        const std::vector<std::string> files_before = ListDir(dir());
        const std::int32_t r = w.run(discard);
        if (tail.complete && w.refuses && !discard) {
          EXPECT_EQ(r, -1);
          EXPECT_EQ(ctx_->error.failure, Failure::TailEntries);
          EXPECT_EQ(ReadBytes(arc_), *tail.image) << "the archive changed";
          EXPECT_EQ(ListDir(dir()), files_before) << "a temporary was left";
          continue;
        }
        ASSERT_EQ(r, w.success) << FailureText(ctx_->error.failure);
        const Bytes after = ReadBytes(arc_);
        std::vector<std::string> names;
        std::uint32_t end = 0;
        ASSERT_EQ(Chain(after, &names, &end), "");
        EXPECT_EQ(names, w.names);
        EXPECT_EQ(after.size(), end) << "bytes left after the chain";
        EXPECT_EQ(ListDir(dir()), files_before);
      }
    }
  }
  EXPECT_EQ(platform::fault::OpenHandles(), 0);
}

// A dry run writes nothing and judges nothing after the chain: what it
// decides is what the rewrite would do once the tail is given up.
TEST_F(TailTest, DryRunsDoNotLookAfterTheChain) {
  const std::string old1 = Source("OLD1.TXT", {'o', 'n', 'e'});
  const std::string t1 = Source("T1.TXT", {'t', 'a', 'i', 'l'});
  const char* argv[] = {old1.c_str()};
  AddOptions o;
  ASSERT_EQ(AddFiles(*ctx_, arc_.c_str(), argv, 1, o), 0);
  ASSERT_TRUE(MakeUncountedTail(arc_, {t1}));
  const Bytes killed = ReadBytes(arc_);

  AddOptions dry;
  dry.dry_run = true;
  EXPECT_EQ(UpdateFiles(*ctx_, arc_.c_str(), argv, 1, dry), 1);
  std::vector<std::string> named;
  const char* pattern[] = {"OLD1.TXT"};
  EXPECT_EQ(DeleteMatchingEntries(
                *ctx_, arc_.c_str(), pattern, 1, [&](const char* n) { named.emplace_back(n); }, PatternRule::Dos,
                true),
            0);
  EXPECT_EQ(named, std::vector<std::string>{"OLD1.TXT"});
  EXPECT_EQ(ReadBytes(arc_), killed);
}

}  // namespace
}  // namespace kestrun::testing
