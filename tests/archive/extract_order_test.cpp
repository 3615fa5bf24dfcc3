// Extraction and testing expand the next small compressed entries on other
// threads while the current one is put in place. None of that may show: entries are still handled and
// reported in the archive's order, a stop (a failed entry for Desarchive, a
// false from on_entry) leaves nothing of the entries after it, a damaged
// entry in a run of good ones is refused without touching its name, and an
// entry that appears twice ends as the policy says for the later one.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/archive.h"
#include "extract_fixture.h"
#include "platform/fault.h"

namespace kestrun::testing::readers {
namespace {

namespace fault = platform::fault;

Bytes Lines(std::size_t n, std::uint32_t seed) {
  std::string s;
  while (s.size() < n) s += "entry " + std::to_string(seed) + " line " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return AsBytes(s);
}

std::string Name(int i) { return "F" + std::to_string(1000 + i) + ".TXT"; }

// Small compressed entries, with the odd ones out among them: a stored one,
// an empty one, one too large to expand ahead, and names no pattern takes.
std::vector<TestEntry> Entries(int count) {
  std::vector<TestEntry> v;
  for (int i = 0; i < count; ++i) {
    const std::string n = Name(i);
    if (i == 3) {
      v.push_back(Stored(n, n, Lines(700, 3)));
    } else if (i == 5) {
      v.push_back(Compressed(n, n, Bytes{}));
    } else if (i == 8) {
      // (One byte repeated: cheap to compress and expand, even sanitized.)
      v.push_back(Compressed(n, n, Bytes((2u << 20) + 1, 'z')));
    } else {
      v.push_back(Compressed(n, n, Lines(100 + 37 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(i))));
    }
  }
  return v;
}

Bytes ContentOf(const TestEntry& e) { return e.method == METHOD_STORED ? e.data : e.content; }

class ExtractOrder : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    out_ = Path("out");
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
  }
  // ReadEntries into out/, recording each entry's name and outcome; on_entry
  // answers with go_on(index).
  std::int32_t Read(const std::vector<TestEntry>& entries, Overwrite policy,
                    const std::function<bool(int)>& go_on = nullptr, const char* pattern = nullptr) {
    WriteBytes(Path("ARC.KSA"), BuildArchive(entries));
    ReadOptions o;
    o.mode = ReadMode::Extract;
    const std::string dir = out_ + "/";
    o.out_dir = dir.c_str();
    o.overwrite = policy;
    const char* patterns[] = {pattern};
    if (pattern != nullptr) {
      o.patterns = patterns;
      o.pattern_count = 1;
    }
    o.on_entry = [&](const EntryInfo& info, int outcome) {
      names_.push_back(info.name);
      outcomes_.push_back(outcome);
      // What on_entry is told of the entry has just happened on disk.
      if (outcome == 0) {
        EXPECT_TRUE(Exists(out_ + "/" + info.name)) << info.name;
      }
      return go_on ? go_on(static_cast<int>(names_.size()) - 1) : true;
    };
    auto ctx = NewContext();
    return ReadEntries(*ctx, Path("ARC.KSA").c_str(), o);
  }

  // Tests the archive Read last built: the outcomes, and the damaged entry
  // the call fails with.
  void ExpectTestOutcomes(const std::vector<int>& want, const std::string& damaged) {
    ReadOptions test;
    test.mode = ReadMode::Test;
    std::vector<int> tested;
    test.on_entry = [&](const EntryInfo&, int outcome) {
      tested.push_back(outcome);
      return true;
    };
    auto ctx = NewContext();
    EXPECT_EQ(ReadEntries(*ctx, Path("ARC.KSA").c_str(), test), -1);
    EXPECT_EQ(tested, want);
    EXPECT_EQ(ctx->error.failure, Failure::Damaged);
    EXPECT_STREQ(ctx->error.entry, damaged.c_str());
  }

  std::string out_;
  std::vector<std::string> names_;
  std::vector<int> outcomes_;
};

TEST_F(ExtractOrder, EveryEntryInTheArchivesOrder) {
  const std::vector<TestEntry> entries = Entries(12);
  ASSERT_EQ(Read(entries, Overwrite::Always), 0);
  std::vector<std::string> want;
  for (const TestEntry& e : entries) want.push_back(*e.long_name);
  EXPECT_EQ(names_, want);
  EXPECT_EQ(outcomes_, std::vector<int>(entries.size(), 0));
  for (const TestEntry& e : entries) EXPECT_EQ(ReadBytes(out_ + "/" + *e.long_name), ContentOf(e)) << *e.long_name;
  EXPECT_EQ(ListDir(out_).size(), entries.size()) << "no temporary left behind";
}

TEST_F(ExtractOrder, OnlyMatchingEntriesAndStillInOrder) {
  const std::vector<TestEntry> entries = Entries(12);
  ASSERT_EQ(Read(entries, Overwrite::Always, nullptr, "F100?.TXT"), 0);
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(Name(i));
  EXPECT_EQ(names_, want);
  EXPECT_EQ(ListDir(out_), want);
}

// A false from on_entry ends the walk there, at every place in the run.
TEST_F(ExtractOrder, AStopLeavesNothingOfTheEntriesAfterIt) {
  const std::vector<TestEntry> entries = Entries(12);
  for (int stop_at : {0, 1, 2, 4, 7, 8, 10}) {
    SCOPED_TRACE(stop_at);
    names_.clear();
    outcomes_.clear();
    for (const std::string& n : ListDir(out_)) unlink((out_ + "/" + n).c_str());
    EXPECT_EQ(Read(entries, Overwrite::Always, [stop_at](int i) { return i < stop_at; }), 0);
    EXPECT_EQ(names_.size(), static_cast<std::size_t>(stop_at) + 1);
    std::vector<std::string> want;
    for (int i = 0; i <= stop_at; ++i) want.push_back(Name(i));
    EXPECT_EQ(ListDir(out_), want);
  }
}

// A damaged entry among good ones: refused before anything is made for it
// (a file of its name stays as it was), reported in its place; ReadEntries
// goes on, and so does Desarchive past a wrong CRC alone, but it stops at a
// damaged stream.
TEST_F(ExtractOrder, ADamagedEntryInARunIsRefusedInItsPlace) {
  struct Case {
    const char* what;
    void (*spoil)(TestEntry*);
    bool desarchive_goes_on;
  };
  const Case cases[] = {
      {"wrong CRC", [](TestEntry* e) { e->crc = static_cast<std::uint16_t>(CrcOf(e->content) ^ 0x100); }, true},
      {"stream cut short", [](TestEntry* e) { e->data.resize(e->data.size() / 3); }, false},
      {"larger than its stream", [](TestEntry* e) { e->original_size = *e->original_size + 5000; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TestEntry> entries = Entries(8);
    c.spoil(&entries[4]);
    for (const std::string& n : ListDir(out_)) unlink((out_ + "/" + n).c_str());
    WriteText(out_ + "/" + Name(4), "the old file");
    names_.clear();
    outcomes_.clear();
    EXPECT_EQ(Read(entries, Overwrite::Always), -1);
    EXPECT_EQ(outcomes_, (std::vector<int>{0, 0, 0, 0, -1, 0, 0, 0}));
    EXPECT_EQ(ReadBytes(out_ + "/" + Name(4)), AsBytes("the old file"));
    EXPECT_EQ(ListDir(out_).size(), 8u);

    for (const std::string& n : ListDir(out_)) unlink((out_ + "/" + n).c_str());
    WriteBytes(Path("ARC.KSA"), BuildArchive(entries));
    auto ctx = NewContext();
    EXPECT_EQ(Desarchive(*ctx, Path("ARC.KSA").c_str(), (out_ + "/").c_str()), -1);
    EXPECT_EQ(ctx->error.failure, Failure::Damaged);
    EXPECT_STREQ(ctx->error.entry, Name(4).c_str());
    std::vector<std::string> want = {Name(0), Name(1), Name(2), Name(3)};
    if (c.desarchive_goes_on) want.insert(want.end(), {Name(5), Name(6), Name(7)});
    EXPECT_EQ(ListDir(out_), want);
  }
}

// A run of small entries longer than the entries kept ahead at once, so
// that the window fills and wraps: the order, the contents, a stop and a
// damaged entry anywhere in it, extracting and testing alike.
TEST_F(ExtractOrder, ALongRunFillsTheWindowAndKeepsItsOrder) {
  std::vector<TestEntry> entries = Entries(70);
  ASSERT_EQ(Read(entries, Overwrite::Always), 0);
  std::vector<std::string> want;
  for (const TestEntry& e : entries) want.push_back(*e.long_name);
  EXPECT_EQ(names_, want);
  for (const TestEntry& e : entries) EXPECT_EQ(ReadBytes(out_ + "/" + *e.long_name), ContentOf(e)) << *e.long_name;
  EXPECT_EQ(ListDir(out_).size(), entries.size());

  for (int stop_at : {20, 24, 25, 26, 41, 69}) {
    SCOPED_TRACE(stop_at);
    names_.clear();
    outcomes_.clear();
    for (const std::string& n : ListDir(out_)) unlink((out_ + "/" + n).c_str());
    EXPECT_EQ(Read(entries, Overwrite::Always, [stop_at](int i) { return i < stop_at; }), 0);
    EXPECT_EQ(names_.size(), static_cast<std::size_t>(stop_at) + 1);
    EXPECT_EQ(ListDir(out_).size(), static_cast<std::size_t>(stop_at) + 1);
  }

  entries[33].crc = static_cast<std::uint16_t>(CrcOf(entries[33].content) ^ 0x40);
  std::vector<int> want_outcomes(entries.size(), 0);
  want_outcomes[33] = -1;
  names_.clear();
  outcomes_.clear();
  for (const std::string& n : ListDir(out_)) unlink((out_ + "/" + n).c_str());
  EXPECT_EQ(Read(entries, Overwrite::Always), -1);
  EXPECT_EQ(outcomes_, want_outcomes);
  EXPECT_FALSE(Exists(out_ + "/" + Name(33)));

  ExpectTestOutcomes(want_outcomes, Name(33));
}

// Entries of over a MiB go ahead too, more of them in a row than the bytes
// kept ahead at once allow (random bytes: their streams are as large as
// they are), with a damaged one among them: still handled in order, the
// damaged one refused in its place, extracting and testing alike.
TEST_F(ExtractOrder, LargeEntriesGoAheadWithinTheBytesKeptAhead) {
  std::vector<TestEntry> entries = Entries(12);
  for (int i = 0; i < 5; ++i) {
    const int at = 6 + i;
    entries[static_cast<std::size_t>(at)] =
        Compressed(Name(at), Name(at), RandomBytes(1100 * 1024, static_cast<std::uint32_t>(at)));
  }
  entries[9].crc = static_cast<std::uint16_t>(CrcOf(entries[9].content) ^ 0x40);
  std::vector<int> want(entries.size(), 0);
  want[9] = -1;
  EXPECT_EQ(Read(entries, Overwrite::Always), -1);
  std::vector<std::string> want_names;
  for (const TestEntry& e : entries) want_names.push_back(*e.long_name);
  EXPECT_EQ(names_, want_names);
  EXPECT_EQ(outcomes_, want);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 9) {
      EXPECT_EQ(ReadBytes(out_ + "/" + *entries[i].long_name), ContentOf(entries[i])) << i;
    }
  }
  EXPECT_FALSE(Exists(out_ + "/" + Name(9)));

  ExpectTestOutcomes(want, Name(9));
}

// The same name twice: the second one meets the first one's file.
TEST_F(ExtractOrder, ANameTwiceEndsAsThePolicySays) {
  std::vector<TestEntry> entries = {Compressed("SAME.TXT", "SAME.TXT", Lines(900, 1)),
                                    Compressed("SAME.TXT", "SAME.TXT", Lines(1100, 2)),
                                    Compressed("OTHER.TXT", "OTHER.TXT", Lines(500, 3))};
  ASSERT_EQ(Read(entries, Overwrite::Never), 1);
  EXPECT_EQ(outcomes_, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(ReadBytes(out_ + "/SAME.TXT"), entries[0].content);
  for (const std::string& n : ListDir(out_)) unlink((out_ + "/" + n).c_str());
  outcomes_.clear();
  ASSERT_EQ(Read(entries, Overwrite::Always), 0);
  EXPECT_EQ(outcomes_, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(ReadBytes(out_ + "/SAME.TXT"), entries[1].content);
}

// Whatever allocation fails, the files come out the same: the entries are
// then expanded as they come.
TEST_F(ExtractOrder, AFailedAllocationOnlyStopsTheExpandingAhead) {
  const std::vector<TestEntry> entries = Entries(10);
  WriteBytes(Path("ARC.KSA"), BuildArchive(entries));
  fault::Arm(fault::kAlloc, 0);
  {
    auto ctx = NewContext();
    ASSERT_EQ(Desarchive(*ctx, Path("ARC.KSA").c_str(), (out_ + "/").c_str()), 0);
  }
  const std::uint64_t allocations = fault::Calls();
  fault::Disarm();
  ASSERT_GT(allocations, 0u);
  for (std::uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    for (const std::string& f : ListDir(out_)) unlink((out_ + "/" + f).c_str());
    fault::Arm(fault::kAlloc, n);
    std::int32_t r;
    {
      auto ctx = NewContext();
      r = Desarchive(*ctx, Path("ARC.KSA").c_str(), (out_ + "/").c_str());
    }
    fault::Disarm();
    EXPECT_EQ(r, 0);
    for (const TestEntry& e : entries) EXPECT_EQ(ReadBytes(out_ + "/" + *e.long_name), ContentOf(e)) << *e.long_name;
    EXPECT_EQ(fault::LiveAllocations(), 0);
  }
}

}  // namespace
}  // namespace kestrun::testing::readers
