// Hostile archives: names that try to leave the output directory, lengths and
// offsets that lie, data that is cut short or corrupt. Whatever the archive
// says, Desarchive writes nothing outside its output directory, never reports
// corrupt data as good, never changes the archive, and finishes quickly.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "extract_fixture.h"

namespace kestrun::testing::readers {
namespace {

Bytes Text(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return AsBytes(s);
}

TestEntry Named(const std::string& long_name) { return Stored(long_name, "SAFE.TXT", AsBytes("evil")); }

// A stored entry whose long name is lnl - 1 letters and a NUL, short name SHORT.TXT.
TestEntry WithLongNameLength(std::uint16_t lnl) {
  TestEntry e = Stored(std::string(lnl - 1, 'L'), "SHORT.TXT", AsBytes("content"));
  return e;
}

struct HostileCase {
  const char* label;
  std::function<Bytes()> build;
  int result;
  std::vector<std::string> out;  // names in the output directory afterwards
  // Prepares the working directory (links and such) before the run.
  std::function<void(const std::string& work)> setup = nullptr;
};

const Bytes kSmall = AsBytes("a small file\n");

std::vector<HostileCase> Cases() {
  std::vector<HostileCase> cases;
  auto one = [](TestEntry e) { return [e] { return BuildArchive({e}); }; };
  auto after_good = [](TestEntry e) {
    return [e] { return BuildArchive({Stored("GOOD.TXT", "GOOD.TXT", AsBytes("good")), e}); };
  };

  // Names that are not one plain file name.
  for (const char* name : {"..\\evil", "../evil", "C:\\evil", "C:evil", "\\evil", "/etc/evil",
                           "\\\\server\\share\\evil", "\\\\?\\C:\\evil", "EVIL.TXT:stream", "CON",
                           "NUL.TXT", "nul.txt", "Com1.log", "LPT9", "CON .TXT", "..", ".", "EVIL.",
                           "EVIL ", "EV\x01IL", "EV\x7FIL"}) {
    cases.push_back({name, one(Named(name)), -1, {}});
  }
  {
    TestEntry e = Named("x");
    e.long_name.reset();
    e.long_name_raw = Bytes{0};  // an empty long name: long_name_length 1
    cases.push_back({"empty long name", one(e), -1, {}});
  }
  cases.push_back({"unsafe name after a good entry", after_good(Named("../evil")), -1, {"GOOD.TXT"}});
  {
    TestEntry e = Named("x");
    e.long_name.reset();
    e.short_name = "..";
    cases.push_back({"unsafe short name", one(e), -1, {}});
  }

  // Long names that cannot be used fall back to the short name.
  {
    TestEntry e = Stored("", "SAFE.TXT", AsBytes("content"));
    e.long_name_raw = AsBytes("../../../evil");  // no NUL within long_name_length
    cases.push_back({"long name without NUL", one(e), 0, {"SAFE.TXT"}});
    e.short_name = "../evil";
    cases.push_back({"long name without NUL, unsafe short name", one(e), -1, {}});
  }
  {
    TestEntry e = Stored("", "ABCDEFGH.TXT", AsBytes("twelve"));  // 12 bytes, no NUL
    cases.push_back({"short name of 12 without NUL", one(e), 0, {"ABCDEFGH.TXT"}});
  }
  {
    TestEntry e = Stored("", "SHORT.TXT", AsBytes("content"));
    e.long_name_raw = AsBytes("LONG.TXT");
    e.long_name_raw.push_back(0);
    e.long_name_length = 0;  // the bytes are there, but the header says none
    e.next_offset = static_cast<std::uint32_t>(480 + 32 + 7 + 9);
    cases.push_back({"long_name_length 0", one(e), 0, {"SHORT.TXT"}});
  }
  cases.push_back({"long_name_length 255", one(WithLongNameLength(255)), 0, {std::string(254, 'L')}});
  // The bound is the 256-byte name buffer and, where the whole output path
  // must stay within kMaxPath - 1 characters (the DLL's 259), what "out/"
  // leaves of that: 255 there, so a name of 255 characters is only taken
  // natively.
  const bool path_bounds_it = platform::kMaxPath - 1 - std::strlen("out/") < 256;
  cases.push_back({"long_name_length 256", one(WithLongNameLength(256)), 0,
                   {path_bounds_it ? std::string("SHORT.TXT") : std::string(255, 'L')}});
  for (std::uint16_t lnl : {257, 259, 300}) {
    cases.push_back({"long_name_length above the bound", one(WithLongNameLength(lnl)), 0, {"SHORT.TXT"}});
  }
  {
    TestEntry e = Stored("A.TXT", "SHORT.TXT", AsBytes("content"));
    e.long_name_length = 65535;  // far more than the entry holds
    cases.push_back({"long_name_length 65535", one(e), 0, {"SHORT.TXT"}});
  }

  // Offsets that would loop, go back or leave the file.
  auto chain_with_second = [](std::function<void(TestEntry&)> spoil) {
    return [spoil] {
      TestEntry a = Stored("A.TXT", "A.TXT", AsBytes("first"));
      TestEntry b = Stored("B.TXT", "B.TXT", AsBytes("second"));
      TestEntry c = Stored("C.TXT", "C.TXT", AsBytes("third"));
      spoil(b);
      return BuildArchive({a, b, c});
    };
  };
  const std::uint32_t b_start = 480 + 32 + 5 + 6;
  cases.push_back({"next_offset backwards", chain_with_second([](TestEntry& b) { b.next_offset = 480; }),
                   -1, {"A.TXT"}});
  cases.push_back({"next_offset at itself", chain_with_second([b_start](TestEntry& b) { b.next_offset = b_start; }),
                   -1, {"A.TXT"}});
  cases.push_back({"next_offset inside its header",
                   chain_with_second([b_start](TestEntry& b) { b.next_offset = b_start + 31; }), -1, {"A.TXT"}});
  cases.push_back({"next_offset past the end",
                   chain_with_second([](TestEntry& b) { b.next_offset = 0x7FFFFFF0; }), -1, {"A.TXT"}});
  cases.push_back({"next_offset past the end on the last entry", [] {
                     TestEntry a = Stored("A.TXT", "A.TXT", AsBytes("first"));
                     a.next_offset = 480 + 32 + 5 + 6 + 1;
                     return BuildArchive({a});
                   },
                   -1, {}});
  cases.push_back({"entry_count beyond the chain", [] {
                     return BuildArchive({Stored("A.TXT", "A.TXT", AsBytes("first"))}, 3);
                   },
                   -1, {"A.TXT"}});
  cases.push_back({"data_offset beyond the file", [] {
                     Bytes b = BuildArchive({Stored("A.TXT", "A.TXT", AsBytes("first"))});
                     PutLe32(b, 92, 0x7FFFFF00);
                     return b;
                   },
                   -1, {}});

  // Data that lies about its size, is cut short or is corrupt.
  {
    TestEntry e = Stored("BIG.TXT", "BIG.TXT", AsBytes("tiny"));
    e.original_size = 0xFFFFFFF0u;
    cases.push_back({"stored original_size far beyond the entry", one(e), -1, {}});
  }
  {
    TestEntry e = Compressed("BIG.TXT", "BIG.TXT", AsBytes("tiny"));
    e.original_size = 0xFFFFFFF0u;
    cases.push_back({"compressed original_size far beyond the data", one(e), -1, {}});
  }
  {
    TestEntry e = Compressed("CUT.TXT", "CUT.TXT", Text(40000));
    e.data.resize(e.data.size() / 2);
    cases.push_back({"truncated compressed data", one(e), -1, {}});
    cases.push_back({"truncated compressed data after a good entry", after_good(e), -1, {"GOOD.TXT"}});
  }
  {
    TestEntry e = Stored("BAD.TXT", "BAD.TXT", Text(9000));
    e.crc = static_cast<std::uint16_t>(CrcOf(e.data) ^ 0x0101);
    cases.push_back({"CRC mismatch, stored", one(e), -1, {}});
  }
  {
    TestEntry e = Compressed("BAD.TXT", "BAD.TXT", Text(9000));
    e.crc = static_cast<std::uint16_t>(CrcOf(e.content) ^ 0x0101);
    cases.push_back({"CRC mismatch, compressed", one(e), -1, {}});
  }
  for (std::uint8_t method : {METHOD_STORED, METHOD_COMPRESSED}) {
    TestEntry e = Stored("EMPTY.TXT", "EMPTY.TXT", Bytes{});
    e.method = method;
    e.crc = 0x1234;  // the CRC of no bytes is 0
    cases.push_back({"empty entry with a CRC", one(e), -1, {}});
  }
  {
    TestEntry e = Compressed("BAD.TXT", "BAD.TXT", Text(9000));
    e.data[e.data.size() / 2] ^= 0x5A;
    cases.push_back({"corrupt compressed data", one(e), -1, {}});
  }
  {
    TestEntry e = Stored("M.TXT", "M.TXT", kSmall);
    e.method = 7;
    cases.push_back({"unknown method", one(e), -1, {}});
  }

  // Links in the output directory are replaced, never written through.
  cases.push_back({"symlink to a file outside", one(Stored("LINK.TXT", "LINK.TXT", kSmall)), 0, {"LINK.TXT"},
                   [](const std::string& work) {
                     ASSERT_EQ(symlink("../SENTINEL.TXT", (work + "/out/LINK.TXT").c_str()), 0);
                   }});
  cases.push_back({"dangling symlink to a new file outside", one(Stored("NEW.TXT", "NEW.TXT", kSmall)), 0,
                   {"NEW.TXT"}, [](const std::string& work) {
                     ASSERT_EQ(symlink("../CREATED.TXT", (work + "/out/NEW.TXT").c_str()), 0);
                   }});
  cases.push_back({"symlink to a directory outside", one(Stored("UP", "UP", kSmall)), 0, {"UP"},
                   [](const std::string& work) {
                     ASSERT_EQ(symlink("..", (work + "/out/UP").c_str()), 0);
                   }});
  // A hard link shares its content with a file outside: writing into it
  // would change that file; replacing the directory entry does not.
  cases.push_back({"hard link to a file outside", one(Stored("HARD.TXT", "HARD.TXT", kSmall)), 0, {"HARD.TXT"},
                   [](const std::string& work) {
                     ASSERT_EQ(link((work + "/SENTINEL.TXT").c_str(), (work + "/out/HARD.TXT").c_str()), 0);
                   }});
  return cases;
}

class HostileTest : public TempDirTest {};

TEST_F(HostileTest, NothingLeavesTheOutputDirectory) {
  int row = 0;
  for (const HostileCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    const std::string root = Path("case" + std::to_string(row++));
    const std::string work = root + "/work";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((work + "/out").c_str(), 0755), 0);
    WriteText(work + "/SENTINEL.TXT", "sentinel");
    const Bytes archive = c.build();
    WriteBytes(root + "/ARC.KSA", archive);
    if (c.setup) c.setup(work);

    // Everything but the output directory's contents, and the archive
    // (compared by itself below).
    auto outside = [&] {
      std::vector<std::string> all = Snapshot(work);
      all.erase(std::remove_if(all.begin(), all.end(),
                               [](const std::string& s) { return s.find(" /out/") != std::string::npos; }),
                all.end());
      for (const std::string& name : ListDir(root)) all.push_back("root: " + name);
      return all;
    };
    const std::vector<std::string> outside_before = outside();

    const auto t0 = std::chrono::steady_clock::now();
    const int result = InChild(work, [&] {
      auto ctx = NewContext();
      return static_cast<int>(Desarchive(*ctx, "../ARC.KSA", "out/"));
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ListDir(work + "/out"), c.out);
    for (const std::string& name : ListDir(work + "/out")) {
      struct stat st;
      ASSERT_EQ(lstat((work + "/out/" + name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name << " is not a plain file";
    }
    EXPECT_EQ(outside(), outside_before);
    EXPECT_EQ(ReadBytes(root + "/ARC.KSA"), archive);
    EXPECT_FALSE(Exists("/etc/evil"));
    EXPECT_FALSE(Exists("/evil"));
    EXPECT_LT(seconds, 2.0);
  }
}

}  // namespace
}  // namespace kestrun::testing::readers
