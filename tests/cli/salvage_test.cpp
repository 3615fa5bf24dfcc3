// Damaged archives and what killed runs leave, as the tool reports and
// mends them: what `t` and `l` say, what `recover` keeps and names as lost,
// what `x --salvage` extracts, and the writers that refuse to drop complete
// entries lying after the counted chain.
#include <sys/stat.h>

#include <cstring>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "archive/tool.h"
#include "kestrun/archive.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

constexpr std::int64_t kStamp = 1709634030;  // 2024-03-05 10:20:30 UTC

// 4280 -> "4,280", as the tool prints offsets and sizes.
std::string Commas(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Where each entry of an archive image lies, from its chain.
struct Layout {
  std::vector<std::uint32_t> start, end;
};

Layout Walk(const Bytes& arc) {
  Layout l;
  if (arc.size() < kArchiveHeaderSize) return l;
  ArchiveHeader h;
  std::memcpy(h.bytes, arc.data(), kArchiveHeaderSize);
  std::uint32_t at = HeaderDataOffset(h);
  for (int i = 0; i < HeaderEntryCount(h) && at + kEntryHeaderSize <= arc.size(); ++i) {
    EntryHeader e;
    DecodeEntryHeader(arc.data() + at, &e);
    l.start.push_back(at);
    l.end.push_back(e.next_offset);
    at = e.next_offset;
  }
  return l;
}

Bytes WithCount(Bytes arc, std::int16_t count) {
  ArchiveHeader h;
  std::memcpy(h.bytes, arc.data(), kArchiveHeaderSize);
  SetHeaderEntryCount(&h, count);
  std::memcpy(arc.data(), h.bytes, kArchiveHeaderSize);
  return arc;
}

Bytes Overwritten(Bytes arc, std::size_t at, const Bytes& with) {
  std::copy(with.begin(), with.end(), arc.begin() + static_cast<std::ptrdiff_t>(at));
  return arc;
}

Bytes Cut(const Bytes& arc, std::size_t size) { return Bytes(arc.begin(), arc.begin() + static_cast<std::ptrdiff_t>(size)); }

Bytes Appended(Bytes arc, const Bytes& more) {
  arc.insert(arc.end(), more.begin(), more.end());
  return arc;
}

// What a killed append leaves: the entries of `other` written after the
// chain of `arc`, each next_offset moved to its new place, and the header's
// count not updated. `partial` bytes of one more entry of other follow when
// given (the entry being written when the run was killed).
Bytes WithUncountedTail(const Bytes& arc, const Bytes& other, std::size_t complete, std::size_t partial = 0) {
  const Layout o = Walk(other);
  Bytes out = arc;
  for (std::size_t i = 0; i < complete + (partial > 0 ? 1 : 0); ++i) {
    Bytes entry(other.begin() + o.start[i], other.begin() + o.end[i]);
    PutLe32(entry, 19, static_cast<std::uint32_t>(out.size() + entry.size()));  // next_offset
    if (i == complete) entry.resize(partial);
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

class SalvageCliTest : public CliDirTest {
 protected:
  void File(const std::string& name, const Bytes& data) {
    WriteBytes(Path("src/" + name), data);
    SetMtime(Path("src/" + name), kStamp);
    contents_[name] = data;
  }

  static Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

  // An archive of the named source files, added in one run.
  Bytes Make(const std::string& archive, const std::vector<std::string>& names, bool store) {
    std::vector<std::string> args = {"a", "-q", archive};
    if (store) args.push_back("-s");
    for (const std::string& n : names) args.push_back("src/" + n);
    CliResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadBytes(Path(archive));
  }

  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(mkdir(Path("src").c_str(), 0755), 0);
    // f.kst: three compressed entries (b.bin is random, which the coder
    // stores), then two stored ones.
    File("a.txt", Text(Repeat("the quick brown fox jumps over the lazy dog\n", 60)));
    File("b.bin", RandomBytes(3000, 11));
    File("c.txt", Text(Repeat("pack my box with five dozen liquor jugs\n", 50)));
    File("d.txt", Text("123456789"));
    File("e.txt", Text(Repeat("sphinx of black quartz, judge my vow\n", 20)));
    File("f.txt", Text(Repeat("an uncounted entry\n", 30)));
    File("g.txt", Text(Repeat("another uncounted entry\n", 30)));
    File("h.txt", Text(Repeat("the entry being written when the run was killed\n", 30)));
    File("new.txt", Text("added after the damage\n"));
    Make("f.kst", {"a.txt", "b.bin", "c.txt"}, false);
    fixture_ = Make("f.kst", {"d.txt", "e.txt"}, true);
    at_ = Walk(fixture_);
    ASSERT_EQ(at_.start.size(), 5u);
    tail_ = Make("tail.kst", {"f.txt", "g.txt", "h.txt"}, false);
  }

  // The files `dir` holds, each against the source of its name, and the
  // names against the expected ones.
  void ExpectFiles(const std::string& dir, std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    EXPECT_EQ(ListDir(Path(dir)), names) << dir;
    for (const std::string& n : names) EXPECT_EQ(ReadBytes(Path(dir + "/" + n)), contents_[n]) << dir << "/" << n;
  }

  std::map<std::string, Bytes> contents_;
  Bytes fixture_, tail_;
  Layout at_;
};

std::string Lines(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += n + "\n";
  return s;
}

// The lines of text that begin with prefix.
std::size_t LinesStarting(const std::string& text, const std::string& prefix) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, prefix.size(), prefix) == 0) ++n;
    const std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  return n;
}

TEST_F(SalvageCliTest, EachDamageAsTestRecoverAndSalvageSeeIt) {
  const std::vector<std::string> all = {"a.txt", "b.bin", "c.txt", "d.txt", "e.txt"};
  const std::uint64_t size = fixture_.size();
  Bytes bad_next = fixture_;
  PutLe32(bad_next, at_.start[1] + 19, 0xFFFFFF00u);
  Bytes flipped = CorruptAt(fixture_, at_.start[0] + kEntryHeaderSize + 10, 0x5A);
  const Bytes garbage = Text(Repeat("garbage!", 9).substr(0, 70));

  // A stored archive in an archive: its entries are not the outer one's,
  // and stay inside it when the outer count no longer reaches it.
  File("x.txt", Text(Repeat("before the nested archive\n", 10)));
  File("inner.kst", fixture_);
  File("y.txt", Text(Repeat("after the nested archive\n", 10)));
  const Bytes outer = Make("outer.kst", {"x.txt", "inner.kst", "y.txt"}, true);
  const Layout o = Walk(outer);
  ASSERT_EQ(o.start.size(), 3u);

  const Bytes killed = WithUncountedTail(fixture_, tail_, 2, 40);
  const Layout t = Walk(tail_);
  const std::uint64_t tail_bytes = killed.size() - size;
  const std::uint64_t partial_at = size + (t.end[1] - t.start[0]);

  struct Case {
    std::string what;
    Bytes archive;
    int test_status;
    std::vector<std::string> test_says;  // in t's stdout or stderr
    int list_status;
    std::vector<std::string> json;       // in l --json
    std::vector<std::string> kept;       // recover and x --salvage, in file order
    std::vector<std::string> lost;       // recover's "lost ..." lines
    int salvage_status;                  // x --salvage
  };
  const std::vector<Case> cases = {
      {"next_offset of entry 2 wrong", bad_next, 2,
       {"1 entry OK, then the chain of entries breaks at byte " + Commas(at_.start[1]) + "\n",
        "4 complete entries lie after the break: 'kestrun recover' keeps them, --salvage tests them"},
       2, {"\"complete\": false", "\"chain_break\": " + std::to_string(at_.start[1]), "\"uncounted_entries\": 4"},
       all, {}, 1},
      {"header of entry 2 zeroed", Overwritten(fixture_, at_.start[1], Bytes(32, 0)), 2,
       {"the chain of entries breaks at byte " + Commas(at_.start[1]) + " (header damaged)",
        "3 complete entries lie after the break"},
       2, {"\"uncounted_entries\": 3"}, {"a.txt", "c.txt", "d.txt", "e.txt"},
       {"lost bytes " + Commas(at_.start[1]) + "-" + Commas(at_.end[1] - 1) + ": header damaged"}, 2},
      {"entry_count lowered from 5 to 3", WithCount(fixture_, 3), 1,
       {"3 entries OK\n", Commas(size - at_.end[2]) +
                              " bytes after the last entry hold 2 complete entries not counted (an interrupted "
                              "append?): 'kestrun recover' keeps them, --salvage tests them"},
       1, {"\"complete\": true", "\"trailing_bytes\": " + std::to_string(size - at_.end[2]), "\"uncounted_entries\": 2"},
       all, {}, 1},
      {"entry_count raised from 5 to 7", WithCount(fixture_, 7), 2,
       {"5 entries OK, then the chain of entries ends with the file at byte " + Commas(size) +
            ", after 5 of the 7 entries its header counts",
        "no complete entry lies after it"},
       2, {"\"complete\": false"}, all, {}, 1},
      {"70 bytes of garbage after the last entry", Appended(fixture_, garbage), 1,
       {"5 entries OK\n", "70 bytes after the last entry hold no complete entry"},
       1, {"\"trailing_bytes\": 70", "\"uncounted_entries\": 0"}, all,
       {"lost bytes " + Commas(size) + "-" + Commas(size + 69) + ": no entry"}, 1},
      {"last entry cut short", Cut(fixture_, at_.end[4] - 3), 2,
       {"4 entries OK, then the chain of entries breaks at byte " + Commas(at_.start[4]) + " (entry cut short)",
        "no complete entry lies after it"},
       2, {"\"chain_break\": " + std::to_string(at_.start[4])}, {"a.txt", "b.bin", "c.txt", "d.txt"},
       {"lost bytes " + Commas(at_.start[4]) + "-" + Commas(at_.end[4] - 4) + ": entry cut short (e.txt)"}, 2},
      {"a flipped byte in a compressed stream", flipped, 2,
       {"kestrun: dmg.kst: damaged entry a.txt\n", "1 of 5 entries damaged"},
       0, {"\"complete\": true", "\"trailing_bytes\": 0"}, {"b.bin", "c.txt", "d.txt", "e.txt"},
       {"lost bytes " + Commas(at_.start[0]) + "-" + Commas(at_.end[0] - 1) + ": data damaged (a.txt)"}, 2},
      {"a stored nested archive no count reaches", WithCount(outer, 1), 1,
       {"1 entry OK\n", Commas(outer.size() - o.end[0]) + " bytes after the last entry hold 2 complete entries"},
       1, {"\"uncounted_entries\": 2"}, {"x.txt", "inner.kst", "y.txt"}, {}, 1},
      {"an append killed after two entries", killed, 1,
       {"5 entries OK\n", Commas(tail_bytes) + " bytes after the last entry hold 2 complete entries not counted"},
       1, {"\"trailing_bytes\": " + std::to_string(tail_bytes), "\"uncounted_entries\": 2"},
       {"a.txt", "b.bin", "c.txt", "d.txt", "e.txt", "f.txt", "g.txt"},
       {"lost bytes " + Commas(partial_at) + "-" + Commas(killed.size() - 1) + ": entry cut short (h.txt)"}, 2},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(Path("rec.kst"));
    RemoveTree(Path("out"));
    RemoveTree(Path("salvaged"));
    WriteBytes(Path("dmg.kst"), c.archive);

    const CliResult test = Run({"t", "dmg.kst"});
    EXPECT_EQ(test.status, c.test_status) << test.out << test.err;
    for (const std::string& s : c.test_says) EXPECT_TRUE(Has(test.out + test.err, s)) << s << "\n" << test.out << test.err;

    const CliResult list = Run({"l", "--json", "dmg.kst"});
    EXPECT_EQ(list.status, c.list_status) << list.err;
    for (const std::string& s : c.json) EXPECT_TRUE(Has(list.out, s)) << s << "\n" << list.out;

    // recover -o: a new, sound archive of exactly the kept entries, each
    // lost range named; the damaged file is left as it was.
    const CliResult rec = Run({"recover", "dmg.kst", "-o", "rec.kst"});
    EXPECT_EQ(rec.status, c.lost.empty() ? 0 : 1) << rec.out << rec.err;
    EXPECT_EQ(LinesStarting(rec.out, "lost "), c.lost.size()) << rec.out;
    for (const std::string& s : c.lost) EXPECT_TRUE(Has(rec.out, s + "\n")) << s << "\n" << rec.out;
    EXPECT_EQ(LinesStarting(rec.out, "kept "), c.kept.size()) << rec.out;
    EXPECT_EQ(ReadBytes(Path("dmg.kst")), c.archive);
    EXPECT_EQ(Run({"t", "-q", "rec.kst"}).status, 0);
    EXPECT_EQ(Run({"l", "-b", "rec.kst"}).out, Lines(c.kept));
    EXPECT_EQ(Run({"x", "-q", "rec.kst", "-o", "out"}).status, 0);
    ExpectFiles("out", c.kept);

    const CliResult salvage = Run({"x", "--salvage", "dmg.kst", "-o", "salvaged"});
    EXPECT_EQ(salvage.status, c.salvage_status) << salvage.err;
    ExpectFiles("salvaged", c.kept);
  }
}

TEST_F(SalvageCliTest, WritersKeepAnUncountedTailUnlessTold) {
  const Bytes killed = WithUncountedTail(fixture_, tail_, 2);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> after;  // the entries once --discard-tail let it go on
  };
  const std::vector<Case> cases = {
      {{"a", "k.kst", "src/new.txt"}, {"a.txt", "b.bin", "c.txt", "d.txt", "e.txt", "new.txt"}},
      {{"a", "k.kst", "src/c.txt"}, {"a.txt", "b.bin", "d.txt", "e.txt", "c.txt"}},  // a rewrite
      {{"u", "--all", "k.kst", "src/new.txt"}, {"a.txt", "b.bin", "c.txt", "d.txt", "e.txt", "new.txt"}},
      {{"d", "k.kst", "a.txt"}, {"b.bin", "c.txt", "d.txt", "e.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    WriteBytes(Path("k.kst"), killed);
    const CliResult refused = Run(c.args);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_TRUE(Has(refused.err, "kestrun: k.kst: complete entries lie after the last counted one (an interrupted "
                                 "run?): 'kestrun recover' keeps them, --discard-tail drops them"))
        << refused.err;
    EXPECT_EQ(ReadBytes(Path("k.kst")), killed) << "a refused run changed the archive";

    std::vector<std::string> told = c.args;
    told.insert(told.begin() + 1, "--discard-tail");
    const CliResult dropped = Run(told);
    EXPECT_EQ(dropped.status, 0) << dropped.err;
    const CliResult t = Run({"t", "k.kst"});
    EXPECT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_EQ(Run({"l", "-b", "k.kst"}).out, Lines(c.after));
  }

  // Bytes after the chain that hold no complete entry are cut off as they
  // always were: no refusal, nothing to keep.
  WriteBytes(Path("g.kst"), Appended(fixture_, Text(Repeat("garbage ", 10))));
  EXPECT_EQ(Run({"a", "g.kst", "src/new.txt"}).status, 0);
  EXPECT_EQ(Run({"t", "g.kst"}).status, 0);
  EXPECT_EQ(Run({"l", "-b", "g.kst"}).out, Lines({"a.txt", "b.bin", "c.txt", "d.txt", "e.txt", "new.txt"}));
}

TEST_F(SalvageCliTest, RecoverWritesOnlyWhatItSays) {
  // A sound archive: the copy is byte-identical, and in place nothing is written.
  CliResult r = Run({"recover", "f.kst", "-o", "copy.kst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBytes(Path("copy.kst")), fixture_);
  EXPECT_EQ(r.out, "kept a.txt\nkept b.bin\nkept c.txt\nkept d.txt\nkept e.txt\n");
  EXPECT_TRUE(Has(r.err, "kestrun: f.kst: kept 5 entries, nothing lost; written to copy.kst\n")) << r.err;
  r = Run({"recover", "f.kst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "the archive is sound and unchanged")) << r.err;
  EXPECT_EQ(ReadBytes(Path("f.kst")), fixture_);

  // An output that exists is kept, and nothing is written.
  r = Run({"recover", "f.kst", "-o", "copy.kst"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Has(r.err, "kestrun: copy.kst: exists")) << r.err;
  EXPECT_EQ(ReadBytes(Path("copy.kst")), fixture_);

  // A dry run says what it would keep and lose, and writes nothing.
  const Bytes killed = WithUncountedTail(fixture_, tail_, 1, 40);
  WriteBytes(Path("k.kst"), killed);
  r = Run({"recover", "-n", "k.kst"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.out, "would keep f.txt (not counted)\nwould lose bytes ")) << r.out;
  EXPECT_TRUE(Has(r.err, "would keep 6 entries (1 not counted), lose 1 range (40 bytes); nothing changed")) << r.err;
  EXPECT_EQ(ReadBytes(Path("k.kst")), killed);
  r = Run({"recover", "-n", "k.kst", "-o", "never.kst"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(Exists(Path("never.kst")));

  // --json: the same facts as data.
  r = Run({"recover", "-n", "--json", "k.kst"});
  EXPECT_EQ(r.status, 1) << r.err;
  for (const char* s : {"\"dry_run\": true", "\"written\": false", "\"name\": \"f.txt\"", "\"counted\": false",
                        "\"reason\": \"entry cut short\"", "\"bytes\": 40", "\"kept\": 6", "\"lost_ranges\": 1",
                        "\"lost_bytes\": 40"}) {
    EXPECT_TRUE(Has(r.out, s)) << s << "\n" << r.out;
  }

  // l --salvage lists what recover would keep, marking what no count reached.
  // A range of an entry's bytes lost is an error, as for t and x --salvage.
  r = Run({"l", "--salvage", "k.kst"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(Has(r.out, " f.txt  (not counted)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "6 files\n")) << r.out;
  EXPECT_TRUE(Has(r.err, "lost bytes ")) << r.err;

  // In place: the archive is mended, and reads as sound.
  r = Run({"recover", "k.kst"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "kept 6 entries (1 not counted), lost 1 range (40 bytes); the archive is rewritten")) << r.err;
  EXPECT_EQ(Run({"t", "k.kst"}).status, 0);
  EXPECT_EQ(Run({"l", "-b", "k.kst"}).out, Lines({"a.txt", "b.bin", "c.txt", "d.txt", "e.txt", "f.txt"}));

  // Not an archive: the tool's usual message, nothing written.
  WriteBytes(Path("notes.txt"), Text(Repeat("just some words, no archive at all. ", 30)));
  r = Run({"recover", "notes.txt", "-o", "notes.kst"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Has(r.err, "kestrun: notes.txt: not an archive of this format\n")) << r.err;
  EXPECT_FALSE(Exists(Path("notes.kst")));
}

}  // namespace
}  // namespace kestrun::testing
