// 8.3 aliases worked out once per directory and kept: whatever the cache
// holds, every answer equals the aliases worked out from scratch for the
// directory as it is at that moment, also right after names are added,
// removed or renamed, from several threads at once, and with more
// directories than the cache keeps.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::ListDir;
using kestrun::testing::TempDirTest;
using kestrun::testing::WriteText;

// ---------------------------------------------------------------------------
// The aliases of a directory from scratch, by the rule as the contract states
// it, the slow and plain way: each name needing an alias, in byte order,
// tries ~1, ~2, ... until the alias equals (ignoring case) no valid 8.3 name
// of the directory and no alias handed out before.

bool ShortNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string("!#$%&'()-@^_`{}~").find(c) != std::string::npos;
}

bool Fits83(const std::string& n) {
  const std::size_t dot = n.find('.');
  const std::string base = n.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : n.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string::npos && ext.empty()) return false;
  for (char c : base + ext) {
    if (!ShortNameChar(c)) return false;
  }
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return s;
}

// Spaces and dots dropped, other characters a short name cannot hold as '_',
// at most `limit` characters, upper-cased.
std::string Clean(const std::string& in, std::size_t limit) {
  std::string out;
  for (char c : in) {
    if (c == ' ' || c == '.') continue;
    if (out.size() < limit) out += ShortNameChar(c) ? c : '_';
  }
  return Upper(out);
}

std::map<std::string, std::string> FromScratch(const std::vector<std::string>& names) {
  std::set<std::string> taken;
  std::vector<std::string> need;
  std::map<std::string, std::string> aliases;
  for (const std::string& n : names) {
    if (Fits83(n)) {
      taken.insert(Upper(n));
      aliases[n] = n;
    } else {
      need.push_back(n);
    }
  }
  std::sort(need.begin(), need.end());
  for (const std::string& n : need) {
    std::string rest = n.substr(std::min(n.find_first_not_of('.'), n.size()));
    const std::size_t dot = rest.rfind('.');
    std::string base = Clean(rest.substr(0, dot), 6);
    const std::string ext = dot == std::string::npos ? "" : Clean(rest.substr(dot + 1), 3);
    if (base.empty()) base = "_";
    std::string alias;
    for (unsigned k = 1;; ++k) {
      const std::string tail = "~" + std::to_string(k);
      alias = base.substr(0, 8 - tail.size()) + tail + (ext.empty() ? "" : "." + ext);
      if (taken.count(alias) == 0) break;
    }
    taken.insert(alias);
    aliases[n] = alias;
  }
  return aliases;
}

// ---------------------------------------------------------------------------

class AliasCache : public TempDirTest {
 protected:
  // The last component of GetShortPath's answer for name in directory sub.
  static std::string AliasOf(const std::string& sub, const std::string& name) {
    char out[kMaxPath];
    const std::string full = sub + "/" + name;
    const std::uint32_t n = GetShortPath(full.c_str(), out, sizeof out);
    if (n == 0) return "<failed>";
    return std::string(out, n).substr(sub.size() + 1);
  }

  // Every name of directory sub has the alias worked out from scratch.
  static void ExpectFromScratch(const std::string& sub, const std::string& when) {
    const std::vector<std::string> names = ListDir(sub);
    const std::map<std::string, std::string> want = FromScratch(names);
    int wrong = 0;
    for (const std::string& n : names) {
      const std::string got = AliasOf(sub, n);
      if (got != want.at(n) && ++wrong <= 5) {
        ADD_FAILURE() << when << ": " << n << " got " << got << ", from scratch " << want.at(n);
      }
    }
  }

  // Long enough for the directory's time stamps to lie in the past for the
  // cache, which trusts a reading only then: the next readings are kept, so
  // that the changes below test a cache that holds the directory.
  static void LetStampsSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(120)); }

  static void Touch(const std::string& path) { WriteText(path, "x"); }
};

struct DirectoryCase {
  const char* what;
  std::vector<std::string> names;   // the directory at first
  std::vector<std::string> added;   // then these are made
  std::vector<std::string> removed; // and these removed
};

std::vector<std::string> Numbered(const std::string& stem, const std::string& ext, int count) {
  std::vector<std::string> v;
  for (int i = 0; i < count; ++i) v.push_back(stem + std::to_string(1000 + i) + ext);
  return v;
}

// long_name: the longest name the cases use, as long as the path of the
// test directory (which depends on where the tree is checked out) leaves
// room for, renamed with a suffix included.
std::vector<DirectoryCase> Cases(std::size_t long_name) {
  return {
      {"clashing names and real 8.3 names in the way",
       {"Document One.txt", "Document Two.txt", "docume~3.txt", "Document Zed.txt", "DOCUME~5.TXT",
        "Document One.doc", "plain.txt"},
       {"Document Aaa.txt", "docume~1.txt", "Document.text"},  // an earlier name and a taken ~1
       {"docume~3.txt", "Document Two.txt"}},
      {"one family past ~9 and ~99",
       Numbered("longname ", ".dat", 120),
       {"longname 0.dat", "LONGNA~7.DAT", "longname zz.dat"},
       {"longname 1000.dat", "longname 1050.dat"}},
      {"same family, other case and other extensions",
       {"Report file.txt", "REPORT FILE.TXT", "report~1.txt", "Report file.TXT2", "Report.file.txt",
        "report file.tx", "Report fil.txt"},
       {"Report file 0.txt", "REPORT~2.TX"},
       {"report~1.txt"}},
      {"non-ASCII and odd dots",
       {"caf\xc3\xa9.txt", "na\xc3\xafve file.doc", "\xe9t\xe9 latin-1.txt", "\xff\xfe", ".profile", "...",
        "a.tar.gz", "x.", "name . with .. dots..txt", "+-=[]"},
       {"caf\xc3\xa8.txt", "..profile", "_~1"},
       {"\xff\xfe", "..."}},
      {"long names",
       {std::string(long_name - 30, 'q') + ".longextension", std::string(long_name, 'Q'), "QQQQQQ~1",
        std::string(long_name / 2 - 5, 'q') + "." + std::string(long_name / 2 - 5, 'e')},
       {std::string(long_name - 1, 'q') + "r"},
       {"QQQQQQ~1"}},
  };
}

TEST_F(AliasCache, EveryAnswerEqualsTheAliasesFromScratch) {
  int index = 0;
  const std::size_t room = kMaxPath - 1 - Path("case0/").size() - std::string(" renamed").size();
  ASSERT_GE(room, 60u) << "the test directory's path leaves no room for long names";
  for (const DirectoryCase& c : Cases(std::min<std::size_t>(150, room))) {
    SCOPED_TRACE(c.what);
    const std::string sub = Path("case" + std::to_string(index++));
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    for (const std::string& n : c.names) Touch(sub + "/" + n);
    ExpectFromScratch(sub, "as made");
    LetStampsSettle();
    ExpectFromScratch(sub, "settled");
    ExpectFromScratch(sub, "asked again");
    // Changes right after a reading the cache keeps show at once.
    for (const std::string& n : c.added) Touch(sub + "/" + n);
    ExpectFromScratch(sub, "after adding");
    LetStampsSettle();
    ExpectFromScratch(sub, "added, settled");
    for (const std::string& n : c.removed) ASSERT_EQ(unlink((sub + "/" + n).c_str()), 0) << n;
    ExpectFromScratch(sub, "after removing");
    LetStampsSettle();
    ExpectFromScratch(sub, "removed, settled");
    // A rename removes one name and adds another in one step.
    const std::string first = ListDir(sub).front();
    ASSERT_EQ(rename((sub + "/" + first).c_str(), (sub + "/" + first + " renamed").c_str()), 0);
    ExpectFromScratch(sub, "after a rename");
  }
}

// One file at a time, as adding a directory's files does it: each new name
// can move the aliases of the names after it.
TEST_F(AliasCache, AFileAddedBetweenTwoCallsIsSeen) {
  const std::string sub = Path("growing");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  for (int i = 0; i < 40; ++i) {
    Touch(sub + "/Quarterly report " + std::to_string(40 - i) + ".xlsx");
    if (i % 8 == 0) LetStampsSettle();
    ExpectFromScratch(sub, "after file " + std::to_string(i));
  }
  // A name that is gone is not found, whatever was known of it.
  const std::string gone = sub + "/Quarterly report 7.xlsx";
  ASSERT_EQ(unlink(gone.c_str()), 0);
  char out[kMaxPath];
  EXPECT_EQ(GetShortPath(gone.c_str(), out, sizeof out), 0u);
  EXPECT_EQ(LastError(), Error::FileNotFound);
}

// Another directory put at the same path is another directory, even with
// the same names in another order of creation.
TEST_F(AliasCache, ADirectoryReplacedAtItsPathIsReadAnew) {
  const std::string sub = Path("swapped");
  const std::string other = Path("other");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  for (const char* n : {"Long name one.txt", "Long name two.txt"}) Touch(sub + "/" + n);
  for (const char* n : {"Long name two.txt", "long na~1.txt"}) Touch(other + "/" + n);
  LetStampsSettle();
  EXPECT_EQ(AliasOf(sub, "Long name two.txt"), "LONGNA~2.TXT");
  ASSERT_EQ(rename(sub.c_str(), Path("away").c_str()), 0);
  ASSERT_EQ(rename(other.c_str(), sub.c_str()), 0);
  ExpectFromScratch(sub, "swapped in");
  EXPECT_EQ(AliasOf(sub, "Long name two.txt"), "LONGNA~1.TXT");
}

// More directories than the cache keeps, asked in turn from several threads
// while one of them keeps changing.
TEST_F(AliasCache, ManyDirectoriesFromSeveralThreads) {
  constexpr int kDirs = 7;
  std::vector<std::string> subs;
  for (int d = 0; d < kDirs; ++d) {
    subs.push_back(Path("dir" + std::to_string(d)));
    ASSERT_EQ(mkdir(subs.back().c_str(), 0755), 0);
    for (int i = 0; i < 60; ++i) Touch(subs.back() + "/Shared name " + std::to_string((i * 7 + d) % 97) + ".text");
  }
  LetStampsSettle();
  std::vector<std::map<std::string, std::string>> want;
  for (const std::string& s : subs) want.push_back(FromScratch(ListDir(s)));

  const std::string changing = Path("changing");
  ASSERT_EQ(mkdir(changing.c_str(), 0755), 0);
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        for (int k = 0; k < kDirs; ++k) {
          const int d = (k + t * 2 + round) % kDirs;
          for (const auto& [name, alias] : want[static_cast<std::size_t>(d)]) {
            if (AliasOf(subs[static_cast<std::size_t>(d)], name) != alias) ++wrong[static_cast<std::size_t>(t)];
          }
        }
      }
    });
  }
  // Meanwhile a directory of its own grows; its answers are checked once
  // the threads are done with theirs.
  for (int i = 0; i < 30; ++i) {
    Touch(changing + "/Growing file " + std::to_string(i) + ".text");
    AliasOf(changing, "Growing file " + std::to_string(i) + ".text");
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
  ExpectFromScratch(changing, "grown beside the threads");
  for (const std::string& s : subs) ExpectFromScratch(s, "after the threads");
}

}  // namespace
}  // namespace kestrun::platform
