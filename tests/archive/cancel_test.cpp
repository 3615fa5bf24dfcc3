// A call stopped through its cancel flag: it stops at its next block and
// leaves what a failure leaves. An append keeps, counted, exactly the entries
// it reported and nothing after them; a new archive, a rewrite or an
// extraction's current file leaves nothing behind; a call that finds the flag
// set changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "volumes/volumes.h"

namespace kestrun::testing {
namespace {

Bytes Text(std::size_t n, std::uint32_t seed) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(seed * 7919 + s.size() % 100003) + " of text\n";
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

class CancelTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ctx_ = std::make_unique<Context>();
    InitContext(*ctx_);
    ctx_->cancel = &cancel_;
    // Small files first, then one large enough to be cut in the middle.
    for (const char* name : {"one.txt", "two.txt"}) {
      WriteBytes(Path(name), Text(3000, name[1]));
      inputs_.push_back(Path(name));
    }
    WriteBytes(Path("big.txt"), Text(3u << 20, 9));
    inputs_.push_back(Path("big.txt"));
    WriteBytes(Path("last.txt"), Text(100, 4));
    inputs_.push_back(Path("last.txt"));
  }

  std::vector<const char*> Paths() const {
    std::vector<const char*> p;
    for (const std::string& s : inputs_) p.push_back(s.c_str());
    return p;
  }

  // The names of the archive's entries, in order, when its chain is whole.
  std::vector<std::string> Entries(const std::string& archive) {
    Context c;
    InitContext(c);
    std::vector<std::string> names;
    EXPECT_EQ(ListEntries(c, archive.c_str(), [&](const EntryInfo& e) {
                names.emplace_back(e.name);
                return true;
              }),
              0);
    return names;
  }

  // Where the last entry ends: an archive that ends there has no dead tail.
  std::uint32_t ChainEnd(const std::string& archive) {
    Context c;
    InitContext(c);
    std::uint32_t end = kArchiveHeaderSize;
    ListEntries(c, archive.c_str(), [&](const EntryInfo& e) {
      end = e.header.next_offset;
      return true;
    });
    return end;
  }

  std::atomic<bool> cancel_{false};
  std::unique_ptr<Context> ctx_;
  std::vector<std::string> inputs_;
};

// Appending, creating (on one thread, on four and on eight: the large file
// then with finder threads, where the machine has the cores), all stopped in
// the middle of the large file: the reported entries are exactly the ones
// kept.
TEST_F(CancelTest, AddStoppedInTheMiddleOfAFile) {
  struct Case {
    const char* what;
    bool existing;
    unsigned jobs;
  };
  for (const Case& c : {Case{"append", true, 1}, Case{"new", false, 1}, Case{"new, four jobs", false, 4},
                        Case{"append, four jobs", true, 4}, Case{"new, eight jobs", false, 8},
                        Case{"append, eight jobs", true, 8}}) {
    SCOPED_TRACE(c.what);
    cancel_ = false;
    const std::string archive = Path(std::string("a") + std::to_string(c.jobs) + (c.existing ? "x" : "n") + ".kst");
    Bytes before;
    if (c.existing) {
      const char* first = inputs_[3].c_str();
      ASSERT_EQ(AddFiles(*ctx_, archive.c_str(), &first, 1, AddOptions()), 0);
      before = ReadBytes(archive);
    }
    const std::vector<std::string> dir_before = ListDir(dir());
    std::vector<std::string> reported;
    AddOptions options;
    options.jobs = c.jobs;
    options.on_entry = [&](const EntryInfo& e) { reported.emplace_back(e.name); };
    options.on_progress = [&](const char* path, std::uint64_t done, std::uint64_t) {
      if (std::string(path) == inputs_[2] && done > 0) cancel_ = true;
    };
    const std::vector<const char*> paths = Paths();
    EXPECT_EQ(AddFiles(*ctx_, archive.c_str(), paths.data(), paths.size(), options), -1);
    EXPECT_EQ(ctx_->error.failure, Failure::Cancelled);
    EXPECT_EQ(ListDir(dir()), dir_before) << "a temporary or a partial archive was left";
    if (!c.existing) {
      EXPECT_FALSE(Exists(archive));
      continue;
    }
    const std::vector<std::string> expected = {"last.txt", "one.txt", "two.txt"};
    EXPECT_EQ(Entries(archive), expected);
    EXPECT_EQ(reported, std::vector<std::string>(expected.begin() + 1, expected.end()));
    EXPECT_EQ(ReadBytes(archive).size(), ChainEnd(archive)) << "the interrupted entry's bytes stayed";
  }
}

// A call that finds the flag set fails at once and changes nothing, whatever
// it was asked to do.
TEST_F(CancelTest, FlagSetBeforeTheCallChangesNothing) {
  const std::string archive = Path("set.kst");
  const std::vector<const char*> paths = Paths();
  ASSERT_EQ(AddFiles(*ctx_, archive.c_str(), paths.data(), paths.size(), AddOptions()), 0);
  const Bytes image = ReadBytes(archive);
  const std::string out = Path("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const std::vector<std::string> dir_before = ListDir(dir());
  cancel_ = true;

  struct Call {
    const char* what;
    std::function<bool()> run;  // true when it failed as a cancelled call does
  };
  const char* all = "*";
  std::uint8_t scratch[volumes::kCopyBlock];
  const std::vector<Call> calls = {
      {"append", [&] { return AddFiles(*ctx_, archive.c_str(), paths.data(), 1, AddOptions()) == -1; }},
      {"update", [&] { return UpdateFiles(*ctx_, archive.c_str(), paths.data(), 2, AddOptions()) == -1; }},
      {"delete", [&] { return DeleteMatchingEntries(*ctx_, archive.c_str(), &all, 1, nullptr) == -1; }},
      {"extract",
       [&] {
         ReadOptions r;
         r.out_dir = out.c_str();
         return ReadEntries(*ctx_, archive.c_str(), r) == -1;
       }},
      {"split",
       [&] {
         return volumes::SplitFile(scratch, inputs_[2].c_str(), 100000, volumes::VolumePolicy::Replace,
                                   nullptr, &cancel_) == -1 &&
                platform::LastError() == platform::Error::Cancelled;
       }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.what);
    ctx_->error = ErrorInfo();
    EXPECT_TRUE(call.run());
    if (std::string(call.what) != "split") {
      EXPECT_EQ(ctx_->error.failure, Failure::Cancelled);
    }
    EXPECT_EQ(ReadBytes(archive), image);
    EXPECT_EQ(ListDir(dir()), dir_before);
    EXPECT_TRUE(ListDir(out).empty());
  }
}

// Extraction stopped in the middle of the large entry: the entries before it
// are out whole, it and the ones after are not, and no temporary is left;
// each entry's outcome was told as it happened, and none after the stop.
TEST_F(CancelTest, ExtractionKeepsTheFilesItFinished) {
  const std::string archive = Path("x.kst");
  const std::vector<const char*> paths = Paths();
  ASSERT_EQ(AddFiles(*ctx_, archive.c_str(), paths.data(), paths.size(), AddOptions()), 0);
  const std::string out = Path("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  // An older copy of the large file, which the stopped replacement must keep.
  WriteBytes(out + "/big.txt", Text(10, 1));
  SetMtime(out + "/big.txt", 946684800);

  for (Overwrite policy : {Overwrite::Never, Overwrite::Always}) {
    cancel_ = false;
    ctx_->error = ErrorInfo();
    std::vector<std::pair<std::string, int>> told;
    ReadOptions r;
    r.out_dir = out.c_str();
    r.overwrite = policy;
    r.on_entry = [&](const EntryInfo& e, int outcome) {
      told.emplace_back(e.name, outcome);
      // Never keeps big.txt and writes nothing for it: the stop comes as it
      // is told, before the next entry is looked at.
      if (policy == Overwrite::Never && told.back().first == "big.txt") cancel_ = true;
      return true;
    };
    r.on_progress = [&](const char* name, std::uint64_t done, std::uint64_t) {
      if (policy == Overwrite::Always && std::string(name) == "big.txt" && done > 0) cancel_ = true;
    };
    EXPECT_EQ(ReadEntries(*ctx_, archive.c_str(), r), -1);
    EXPECT_EQ(ctx_->error.failure, Failure::Cancelled);
    EXPECT_EQ(ReadBytes(out + "/one.txt"), ReadBytes(inputs_[0]));
    EXPECT_EQ(ReadBytes(out + "/two.txt"), ReadBytes(inputs_[1]));
    EXPECT_EQ(ReadBytes(out + "/big.txt"), Text(10, 1)) << "the old copy was not kept whole";
    EXPECT_FALSE(Exists(out + "/last.txt"));
    const std::vector<std::string> expected_files = {"big.txt", "one.txt", "two.txt"};
    EXPECT_EQ(ListDir(out), expected_files);
    ASSERT_GE(told.size(), 3u);
    EXPECT_EQ(told.back().first, "big.txt");
    EXPECT_EQ(told.back().second, policy == Overwrite::Never ? 1 : -1);
    platform::DeletePath((out + "/one.txt").c_str());
    platform::DeletePath((out + "/two.txt").c_str());
  }
}

// A rewrite stopped part way leaves the archive byte for byte as it was.
TEST_F(CancelTest, RewriteStoppedLeavesTheArchive) {
  const std::string archive = Path("u.kst");
  const std::vector<const char*> paths = Paths();
  ASSERT_EQ(AddFiles(*ctx_, archive.c_str(), paths.data(), paths.size(), AddOptions()), 0);
  const Bytes image = ReadBytes(archive);
  WriteBytes(inputs_[2], Text(3u << 20, 11));
  const std::vector<std::string> dir_before = ListDir(dir());
  bool told = false;
  AddOptions options;
  options.on_entry = [&](const EntryInfo&) { told = true; };
  options.on_progress = [&](const char*, std::uint64_t done, std::uint64_t) {
    if (done > 0) cancel_ = true;
  };
  const char* big = inputs_[2].c_str();
  EXPECT_EQ(UpdateFiles(*ctx_, archive.c_str(), &big, 1, options), -1);
  EXPECT_EQ(ctx_->error.failure, Failure::Cancelled);
  EXPECT_FALSE(told);
  EXPECT_EQ(ReadBytes(archive), image);
  EXPECT_EQ(ListDir(dir()), dir_before);
}

}  // namespace
}  // namespace kestrun::testing
