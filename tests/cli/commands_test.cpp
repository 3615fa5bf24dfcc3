// The tool as a user runs it: real processes, exit statuses and the lines
// that matter, over archives with known contents.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "cli/cli_runner.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

// 2024-03-05 10:20:30 UTC; the tool runs with TZ=UTC.
constexpr std::int64_t kStamp = 1709634030;

class CliTest : public CliDirTest {
 protected:
  void File(const std::string& name, const std::string& text) {
    WriteText(Path(name), text);
    SetMtime(Path(name), kStamp);
  }

  // known.kst: a compressed text, a stored random file, an empty file and
  // "123456789" (whose CRC-16/ARC is BB3D), in that order.
  void MakeKnownArchive() {
    File("alpha.txt", Repeat("the quick brown fox jumps over the lazy dog\n", 40));
    Bytes noise = RandomBytes(3000, 7);
    WriteBytes(Path("Beta.bin"), noise);
    SetMtime(Path("Beta.bin"), kStamp);
    File("empty.dat", "");
    File("check.txt", "123456789");
    CliResult r = Run({"a", "known.kst", "alpha.txt", "Beta.bin", "empty.dat", "check.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

struct Case {
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out;  // substrings expected on stdout
  std::vector<std::string> err;  // substrings expected on stderr
  std::vector<std::string> not_out = {};
};

void Check(const Case& c, const CliResult& r) {
  std::string shown;
  for (const std::string& a : c.args) shown += " " + a;
  EXPECT_EQ(r.status, c.status) << "kestrun" << shown << "\nstdout:\n" << r.out << "stderr:\n" << r.err;
  for (const std::string& s : c.out) EXPECT_TRUE(Has(r.out, s)) << "kestrun" << shown << ": stdout lacks '" << s << "':\n" << r.out;
  for (const std::string& s : c.err) EXPECT_TRUE(Has(r.err, s)) << "kestrun" << shown << ": stderr lacks '" << s << "':\n" << r.err;
  for (const std::string& s : c.not_out) EXPECT_FALSE(Has(r.out, s)) << "kestrun" << shown << ": stdout has '" << s << "':\n" << r.out;
}

TEST_F(CliTest, InvocationsOnAKnownArchive) {
  MakeKnownArchive();
  File("notes.txt", "not an archive at all, just some words that run past 128 bytes. " +
                        Repeat("words ", 20));
  const std::vector<Case> cases = {
      // Listing: every column of a known entry, the totals line.
      {{"l", "known.kst"}, 0,
       {"      1760 ", " compressed 2024-03-05 10:20:30 ---A ", " alpha.txt\n",
        "      3000       3000  100% stored     2024-03-05 10:20:30 ---A ",
        "         9          9  100% stored     2024-03-05 10:20:30 ---A BB3D check.txt\n",
        "         0          0     - stored     ", " empty.dat\n", "4 files\n"},
       {}},
      {{"list", "known.kst", "*.TXT"}, 0, {"alpha.txt", "check.txt", "2 files"}, {}, {"Beta.bin"}},
      {{"l", "known.kst", "beta.*", "EMPTY.DAT"}, 0, {"Beta.bin", "empty.dat", "2 files"}, {}},
      {{"l", "known.kst", "*.zzz", "*.txt"}, 1, {"alpha.txt"}, {"kestrun: known.kst: no entry matches *.zzz"}},
      {{"l", "--json", "known.kst"}, 0,
       {"\"name\": \"check.txt\"", "\"crc\": \"BB3D\"", "\"size\": 3000", "\"method\": \"stored\"",
        "\"date\": \"2024-03-05\"", "\"complete\": true", "\"files\": 4"},
       {}},
      // Test, print.
      {{"t", "known.kst"}, 0, {"known.kst: 4 entries OK"}, {}},
      {{"t", "-v", "known.kst", "*.txt"}, 0, {"OK     alpha.txt", "OK     check.txt", "2 entries OK"}, {}},
      {{"p", "known.kst", "check.txt"}, 0, {"123456789"}, {}, {"fox"}},
      {{"p", "known.kst", "nothing.*"}, 1, {}, {"no entry matches nothing.*"}},
      // Files that are not archives.
      {{"l", "missing.kst"}, 2, {}, {"kestrun: missing.kst: not found"}},
      {{"t", "notes.txt"}, 2, {}, {"kestrun: notes.txt: not an archive of this format"}},
      {{"x", "notes.txt", "-o", "never/made"}, 2, {}, {"kestrun: notes.txt: not an archive of this format"}},
      {{"x", "known.kst", "*.zzz", "-o", "never/made"}, 1, {}, {"no entry matches *.zzz"}},
      {{"d", "notes.txt", "*.*"}, 2, {}, {"kestrun: notes.txt: not an archive of this format"}},
      {{"a", "notes.txt", "check.txt"}, 2, {}, {"kestrun: notes.txt: not an archive of this format"}},
      // Bad command lines.
      {{}, 7, {}, {"Usage: kestrun COMMAND"}},
      {{"frobnicate", "known.kst"}, 7, {}, {"kestrun: unknown command 'frobnicate'"}},
      {{"l"}, 7, {}, {"kestrun: missing archive", "Usage: kestrun l ARCHIVE"}},
      {{"a", "new.kst"}, 7, {}, {"missing files"}},
      {{"d", "known.kst"}, 7, {}, {"missing pattern"}},
      {{"l", "known.kst", "--bogus"}, 7, {}, {"unknown option '--bogus'"}},
      {{"l", "-Z", "known.kst"}, 7, {}, {"unknown option '-Z'"}},
      {{"l", "--store", "known.kst"}, 7, {}, {"option '--store' does not apply to list"}},
      {{"a", "-j", "0", "new.kst", "check.txt"}, 7, {}, {"bad value '0' for -j"}},
      {{"a", "--jobs=many", "new.kst", "check.txt"}, 7, {}, {"bad value 'many' for --jobs"}},
      {{"a", "new.kst", "check.txt", "-j"}, 7, {}, {"option '-j' needs a value"}},
      {{"x", "known.kst", "--overwrite=sometimes"}, 7, {}, {"bad value 'sometimes' for --overwrite"}},
      {{"x", "known.kst", "-f", "--overwrite=never"}, 7, {}, {"either -f or --overwrite"}},
      {{"l", "--json=yes", "known.kst"}, 7, {}, {"'--json' takes no value"}},
      {{"split", "check.txt", "100q"}, 7, {}, {"bad volume size '100q'"}},
      {{"split", "check.txt", "1000"}, 7, {}, {"more than 1000 bytes"}},
      {{"split", "check.txt", "4G"}, 7, {}, {"at most 4 GiB"}},
      {{"split", "check.txt", "2k", "3"}, 7, {}, {"too many arguments"}},
      {{"join", "volumes.P03"}, 7, {}, {"not a first volume"}},
      // Help and version.
      {{"--help"}, 0, {"Usage: kestrun COMMAND", "kestrun split FILE [SIZE]", "Exit status"}, {}},
      {{"--version"}, 0, {"kestrun "}, {}},
      {{"x", "--help"}, 0, {"Usage: kestrun x ARCHIVE", "--overwrite=newer"}, {}},
      {{"split", "-h"}, 0, {"1.44M = 1,509,949", "1,439,232"}, {}},
  };
  for (const Case& c : cases) Check(c, Run(c.args));
  EXPECT_FALSE(Exists(Path("never"))) << "an output directory made for nothing";
  for (const char* command : {"a", "l", "t", "x", "p", "d", "u", "split", "join", "add", "list",
                              "test", "extract", "print", "delete", "update"}) {
    CliResult r = Run({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_TRUE(Has(r.out, "Usage: kestrun ")) << command << ":\n" << r.out;
  }
  // Printed contents are the files' bytes exactly, binary or not, in the
  // order of the archive.
  Bytes beta = ReadBytes(Path("Beta.bin"));
  CliResult printed = Run({"p", "known.kst", "beta.bin", "alpha.txt"});
  EXPECT_EQ(printed.status, 0) << printed.err;
  std::string expected = Repeat("the quick brown fox jumps over the lazy dog\n", 40) +
                         std::string(beta.begin(), beta.end());
  EXPECT_TRUE(printed.out == expected) << printed.out.size() << " bytes printed, " << expected.size()
                                       << " expected";
  // Nothing above changed the archive's entries.
  Check({{"l", "known.kst"}, 0, {"4 files"}, {}}, Run({"l", "known.kst"}));
}

TEST_F(CliTest, DoubleDashEndsOptions) {
  File("-v.txt", "a file whose name looks like an option");
  Check({{"a", "dash.kst", "--", "-v.txt"}, 0, {}, {}}, Run({"a", "dash.kst", "--", "-v.txt"}));
  Check({{"l", "dash.kst"}, 0, {" -v.txt\n", "1 file"}, {}}, Run({"l", "dash.kst"}));
  Check({{"p", "--", "dash.kst", "-v.txt"}, 0, {"looks like an option"}, {}},
        Run({"p", "--", "dash.kst", "-v.txt"}));
}

TEST_F(CliTest, JsonListingCarriesLongAndShortNames) {
  File("ABCDEFGH.TXT", "twelve characters of 8.3 name, so no NUL in the field");
  File("Annual report.2000.txt", "a long name with a blank and two dots");
  Check({{"a", "names.kst", "ABCDEFGH.TXT", "Annual report.2000.txt"}, 0, {}, {}},
        Run({"a", "names.kst", "ABCDEFGH.TXT", "Annual report.2000.txt"}));
  CliResult r = Run({"l", "--json", "names.kst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "\"name\": \"ABCDEFGH.TXT\",\n      \"short_name\": \"ABCDEFGH.TXT\",")) << r.out;
  EXPECT_TRUE(Has(r.out, "\"name\": \"Annual report.2000.txt\",\n      \"short_name\": \"ANNUAL~1.TXT\",")) << r.out;
  EXPECT_TRUE(Has(r.out, "\"offset\": 480")) << r.out;
  // Entries are matched by their long names.
  Check({{"l", "names.kst", "annual*.txt"}, 0, {" Annual report.2000.txt\n", "1 file"}, {}},
        Run({"l", "names.kst", "annual*.txt"}));
}

TEST_F(CliTest, DamagedEntryIsNamedAndTheOthersStillTested) {
  MakeKnownArchive();
  Bytes arc = ReadBytes(Path("known.kst"));
  // alpha.txt is the first entry: its compressed stream starts at 480 + 32.
  ASSERT_EQ(arc[480 + 18], METHOD_COMPRESSED);
  WriteBytes(Path("bad.kst"), CorruptAt(arc, 480 + 32 + 6, 0x5A));

  Check({{"t", "bad.kst"}, 2, {"bad.kst: 1 of 4 entries damaged"},
         {"kestrun: bad.kst: damaged entry alpha.txt"}},
        Run({"t", "bad.kst"}));
  CliResult r = Run({"t", "bad.kst"});
  EXPECT_EQ(Count(r.err, "damaged entry alpha.txt"), 1u) << r.err;
  EXPECT_FALSE(Has(r.err, "Beta.bin")) << r.err;

  // Extraction goes on with the sound entries and leaves nothing for the
  // damaged one.
  Check({{"x", "bad.kst", "-o", "out"}, 2, {}, {"damaged entry alpha.txt"}},
        Run({"x", "bad.kst", "-o", "out"}));
  EXPECT_EQ(ListDir(Path("out")), (std::vector<std::string>{"Beta.bin", "check.txt", "empty.dat"}));

  // A stored entry with a flipped byte fails its CRC too.
  std::size_t check_data = arc.size() - 10 - 9;  // "check.txt\0" ends the archive
  ASSERT_EQ(arc[check_data], '1');
  WriteBytes(Path("bad2.kst"), CorruptAt(arc, check_data, 0x01));
  Check({{"p", "bad2.kst", "check.txt"}, 2, {}, {"damaged entry check.txt"}},
        Run({"p", "bad2.kst", "check.txt"}));

  // Two damaged entries: each is named once, with its own name.
  WriteBytes(Path("bad3.kst"), CorruptAt(CorruptAt(arc, 480 + 32 + 6, 0x5A), check_data, 0x01));
  r = Run({"t", "bad3.kst"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(Count(r.err, "kestrun: bad3.kst: damaged entry alpha.txt\n"), 1u) << r.err;
  EXPECT_EQ(Count(r.err, "kestrun: bad3.kst: damaged entry check.txt\n"), 1u) << r.err;
  EXPECT_EQ(Count(r.err, "\n"), 2u) << r.err;
  EXPECT_TRUE(Has(r.out, "2 of 4 entries damaged")) << r.out;

  // An archive cut short: the chain breaks and the listing says so.
  Bytes cut(arc.begin(), arc.begin() + 480 + 40);
  WriteBytes(Path("cut.kst"), cut);
  Check({{"l", "cut.kst"}, 2, {}, {"kestrun: cut.kst: damaged"}}, Run({"l", "cut.kst"}));
  Check({{"l", "--json", "cut.kst"}, 2, {"\"complete\": false"}, {"the listing stops there"}},
        Run({"l", "--json", "cut.kst"}));
  r = Run({"t", "cut.kst"});
  Check({{"t", "cut.kst"}, 2, {}, {"kestrun: cut.kst: damaged"}}, r);
  EXPECT_EQ(Count(r.err, "kestrun: "), 1u) << r.err;
}

TEST_F(CliTest, ExtractKeepsExistingFilesUnlessTold) {
  MakeKnownArchive();
  Check({{"x", "known.kst", "-o", "out"}, 0, {}, {}}, Run({"x", "known.kst", "-o", "out"}));
  EXPECT_EQ(ReadBytes(Path("out/check.txt")), ReadBytes(Path("check.txt")));
  struct stat st;
  ASSERT_EQ(stat(Path("out/check.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, kStamp);

  // A file that differs from its entry is kept with a warning; one the
  // first run made (its size and time) is already there, without one.
  WriteText(Path("out/check.txt"), "mine");  // newer than the entry
  Check({{"x", "known.kst", "-o", "out", "*.txt"}, 1, {},
         {"kestrun: out/check.txt: exists, not replaced (use -f or --overwrite=always",
          "kestrun: known.kst: extracted 0 files, 1 already there, kept 1\n"}},
        Run({"x", "known.kst", "-o", "out", "*.txt"}));
  EXPECT_EQ(ReadBytes(Path("out/check.txt")), Bytes({'m', 'i', 'n', 'e'}));

  // A policy chosen on the command line is no warning: status 0, and the
  // kept files are counted in the summary. A file as old as the entry is
  // not older, so newer keeps it too.
  for (bool same_stamp : {false, true}) {
    if (same_stamp) SetMtime(Path("out/check.txt"), kStamp);
    CliResult kept = Run({"x", "known.kst", "check.txt", "-o", "out", "--overwrite=newer"});
    Check({{"x", "known.kst", "check.txt", "-o", "out", "--overwrite=newer"}, 0, {},
           {"kestrun: known.kst: extracted 0 files, kept 1\n"}},
          kept);
    EXPECT_FALSE(Has(kept.err, "exists")) << kept.err;
    EXPECT_EQ(ReadBytes(Path("out/check.txt")), Bytes({'m', 'i', 'n', 'e'}));
  }
  Check({{"x", "-v", "known.kst", "-o", "out", "--overwrite=never"}, 0,
         {"kept out/check.txt\n", "already there out/alpha.txt\n"},
         {"extracted 0 files, 3 already there, kept 1"}},
        Run({"x", "-v", "known.kst", "-o", "out", "--overwrite=never"}));

  SetMtime(Path("out/check.txt"), kStamp - 86400);  // now older than the entry
  Check({{"x", "known.kst", "check.txt", "-o", "out", "--overwrite=newer"}, 0, {}, {}},
        Run({"x", "known.kst", "check.txt", "-o", "out", "--overwrite=newer"}));
  EXPECT_EQ(ReadBytes(Path("out/check.txt")), ReadBytes(Path("check.txt")));

  WriteText(Path("out/check.txt"), "mine");
  Check({{"x", "-f", "known.kst", "-o", "out"}, 0, {}, {}}, Run({"x", "-f", "known.kst", "-o", "out"}));
  EXPECT_EQ(ReadBytes(Path("out/check.txt")), ReadBytes(Path("check.txt")));

  // Into the current directory, with -v naming each file.
  Check({{"x", "-vf", "../known.kst", "check.txt"}, 0, {"x check.txt\n"}, {}},
        Run({"x", "-vf", "../known.kst", "check.txt"}, {Path("out"), {}, false, "", ""}));
}

// An archive with one stored entry per long name, each holding `data`; the
// short names are short_names[i], or "EVIL" past their end.
Bytes ArchiveNaming(const std::vector<std::string>& names, const std::string& data,
                    const std::vector<std::string>& short_names = {}) {
  std::vector<StoredEntry> entries;
  for (std::size_t i = 0; i < names.size(); ++i) {
    entries.push_back({names[i], data, i < short_names.size() ? short_names[i] : "EVIL"});
  }
  return StoredArchive(entries);
}

Bytes ArchiveNaming(const std::string& name, const std::string& data) {
  return ArchiveNaming(std::vector<std::string>{name}, data);
}

// The first byte of text that a terminal could act on or that is not the
// output's own plain text: anything outside printable ASCII, newline and
// carriage return, except the one UTF-8 character the test expects (U+00FF,
// C3 BF) and the tool's own "erase to end of line". npos when there is none.
std::size_t FirstRawControl(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r') continue;
    if (text.compare(i, 2, "\xc3\xbf") == 0 || text.compare(i, 3, "\x1b[K") == 0) {
      i += c == 0xC3 ? 1 : 2;
      continue;
    }
    return i;
  }
  return std::string::npos;
}

std::string ShowBytes(const std::string& text, std::size_t at) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "byte 0x%02X at %zu", static_cast<unsigned char>(text[at]), at);
  return buf;
}

// Names that would drive a terminal (the raw C1 byte 0x9B and its UTF-8 form
// U+009B both start a control sequence on some terminals, U+202E reverses
// the text after it, ESC starts one everywhere) reach no output as they are:
// the listing, the JSON listing, -v lines, refusals and the progress line all
// show them escaped, and a raw 0xFF never reads like the character U+00FF.
TEST_F(CliTest, HostileNamesNeverReachTheTerminalRaw) {
  const std::vector<std::string> names = {
      "a\x9b" "31m.txt", "b\xc2\x9b" "31m.txt", "c\xe2\x80\xaetxt.exe",
      "d\x1b[2J\x07.txt", "e\xff.txt",         "e\xc3\xbf.txt"};
  const std::vector<std::string> shown = {
      "a\\x9B31m.txt", "b\\u009B31m.txt", "c\\u202Etxt.exe",
      "d\\x1B[2J\\x07.txt", "e\\xFF.txt",  "e\xc3\xbf.txt"};
  WriteBytes(Path("hostile.kst"),
             ArchiveNaming(names, "payload", {"A", "B", "C", "D", "E\xff.TXT", "F"}));
  const CliOptions terminal{"", {"KESTRUN_PROGRESS_DELAY_MS=0"}, true, "", ""};

  CliResult l = Run({"l", "hostile.kst"}, terminal);
  EXPECT_EQ(l.status, 0) << l.out;
  for (const std::string& s : shown) EXPECT_TRUE(Has(l.out, " " + s + "\r\n")) << s << "\n" << l.out;
  std::size_t at = FirstRawControl(l.out);
  EXPECT_EQ(at, std::string::npos) << "kestrun l: " << ShowBytes(l.out, at) << "\n" << l.out;

  CliResult j = Run({"l", "--json", "hostile.kst"});
  EXPECT_EQ(j.status, 0) << j.err;
  at = FirstRawControl(j.out);
  EXPECT_EQ(at, std::string::npos) << "kestrun l --json: " << ShowBytes(j.out, at) << "\n" << j.out;
  for (const char* s : {"\"name\": \"a\\ufffd31m.txt\",\n      \"name_hex\": \"619b33316d2e747874\",",
                        "\"name\": \"b\\u009b31m.txt\",\n      \"short_name\"",
                        "\"name\": \"c\\u202etxt.exe\",",
                        "\"name\": \"d\\u001b[2J\\u0007.txt\",",
                        "\"name\": \"e\\ufffd.txt\",\n      \"name_hex\": \"65ff2e747874\",\n"
                        "      \"short_name\": \"E\\ufffd.TXT\",\n      \"short_name_hex\": \"45ff2e545854\",",
                        "\"name\": \"e\xc3\xbf.txt\",\n      \"short_name\": \"F\","}) {
    EXPECT_TRUE(Has(j.out, s)) << s << "\n" << j.out;
  }
  EXPECT_EQ(Count(j.out, "_hex"), 3u) << "only bytes that are not UTF-8 get a _hex field\n" << j.out;

  // Every name but the one with control characters is one the file system
  // takes: they are extracted with their exact bytes, and each shows escaped.
  mkdir(Path("out").c_str(), 0755);
  CliResult x = Run({"x", "-v", "hostile.kst", "-o", "out"}, terminal);
  EXPECT_EQ(x.status, 2) << x.out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string line = i == 3 ? "kestrun: hostile.kst: entry name refused as unsafe: " + shown[i]
                                    : "x out/" + shown[i] + "\r\n";
    EXPECT_TRUE(Has(x.out, line)) << line << "\n" << x.out;
  }
  at = FirstRawControl(x.out);
  EXPECT_EQ(at, std::string::npos) << "kestrun x -v: " << ShowBytes(x.out, at) << "\n" << x.out;
  std::vector<std::string> extracted = names;
  extracted.erase(extracted.begin() + 3);
  std::sort(extracted.begin(), extracted.end());
  EXPECT_EQ(ListDir(Path("out")), extracted);
}

TEST_F(CliTest, UnsafeNamesAreRefused) {
  mkdir(Path("out").c_str(), 0755);
  const std::vector<std::string> names = {"../evil.txt", "sub/evil.txt", "..", Path("abs.txt"),
                                          "a\\..\\evil.txt", "evil\x1b[2J.txt"};
  for (const std::string& name : names) {
    WriteBytes(Path("evil.kst"), ArchiveNaming(name, "payload"));
    CliResult r = Run({"x", "evil.kst", "-o", "out"});
    EXPECT_EQ(r.status, 2) << name << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, "kestrun: evil.kst: entry name refused as unsafe: ")) << r.err;
    EXPECT_FALSE(Has(r.err, "\x1b")) << "a control character reached the terminal";
    EXPECT_TRUE(ListDir(Path("out")).empty()) << name;
    EXPECT_FALSE(Exists(Path("evil.txt"))) << name;
    EXPECT_FALSE(Exists(Path("abs.txt"))) << name;
  }
  // Listing and testing such an archive is harmless and works.
  WriteBytes(Path("evil.kst"), ArchiveNaming("../evil.txt", "payload"));
  Check({{"l", "evil.kst"}, 0, {" ../evil.txt\n"}, {}}, Run({"l", "evil.kst"}));
  Check({{"t", "evil.kst"}, 0, {"1 entry OK"}, {}}, Run({"t", "evil.kst"}));
}

// What cannot go into an archive, or could not come out of it again under
// its name, is skipped with a warning saying why, and the rest is added
// (status 1); two files of one name stop the run before anything is written.
TEST_F(CliTest, AddSkipsWhatCannotGoInAndRefusesClashes) {
  mkdir(Path("one").c_str(), 0755);
  mkdir(Path("two").c_str(), 0755);
  File("one/same.txt", "first");
  File("two/SAME.TXT", "second");
  File("other.txt", "other");
  for (const char* name : {"CON.txt", "a:b.txt", "trail.", "new\nline.txt", "aux"}) File(name, "x");
  struct SkipCase {
    std::vector<std::string> args;
    std::vector<std::string> err;
  };
  const std::vector<SkipCase> skips = {
      {{"a", "new.kst", "other.txt", "one"}, {"kestrun: one: skipped: is a directory (use -r to add the files under it)"}},
      {{"a", "new.kst", "other.txt", "nowhere.txt"}, {"kestrun: nowhere.txt: skipped: No such file or directory"}},
      {{"a", "new.kst", "other.txt", "/dev/null"}, {"kestrun: /dev/null: skipped: not a plain file"}},
      {{"a", "new.kst", "other.txt", "CON.txt", "aux"},
       {"kestrun: CON.txt: skipped: the name is one Windows keeps for a device",
        "kestrun: aux: skipped: the name is one Windows keeps for a device"}},
      {{"a", "new.kst", "other.txt", "a:b.txt"}, {"kestrun: a:b.txt: skipped: the name holds ':'"}},
      {{"a", "new.kst", "other.txt", "trail."}, {"kestrun: trail.: skipped: the name ends in a dot or a space"}},
      {{"a", "new.kst", "other.txt", "new\nline.txt"}, {"skipped: the name holds a control character"}},
      {{"u", "new.kst", "one/", "other.txt"}, {"kestrun: one/: skipped: is a directory"}},
  };
  for (const SkipCase& c : skips) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    std::vector<std::string> err = c.err;
    err.push_back("kestrun: new.kst: added 1 file, skipped ");
    Check({c.args, 1, {}, err}, Run(c.args));
    CliResult l = Run({"l", "-b", "new.kst"});
    EXPECT_EQ(l.out, "other.txt\n") << shown;
    std::remove(Path("new.kst").c_str());
  }

  const std::vector<Case> refused = {
      {{"a", "new.kst", "one/same.txt", "two/SAME.TXT"}, 2, {},
       {"kestrun: one/same.txt: same name as two/SAME.TXT\n",
        "kestrun: new.kst: 1 name is given by more than one file; an archive keeps file names without directories",
        "nothing was written"}},
      {{"a", "-r", "new.kst", "one", "two"}, 2, {}, {"kestrun: one/same.txt: same name as two/SAME.TXT\n"}},
      {{"a", "new.kst", "nowhere.txt", "one"}, 2, {}, {"kestrun: new.kst: nothing to add; no archive was made"}},
      {{"a", "one", "other.txt"}, 2, {}, {"kestrun: one: is a directory, not an archive"}},
  };
  for (const Case& c : refused) {
    Check(c, Run(c.args));
    EXPECT_FALSE(Exists(Path("new.kst")));
  }

  // -r takes the regular files under a directory, in name order.
  mkdir(Path("one/deeper").c_str(), 0755);
  File("one/deeper/inner.txt", "inner");
  Check({{"a", "-r", "tree.kst", "one", "other.txt"}, 0, {}, {"added 3 files"}},
        Run({"a", "-r", "tree.kst", "one", "other.txt"}));
  EXPECT_EQ(Run({"l", "-b", "tree.kst"}).out, "inner.txt\nsame.txt\nother.txt\n");
  // Added again, they replace their entries, in one rewrite, at the end.
  Check({{"a", "-v", "-r", "tree.kst", "one"}, 0, {"replaced inner.txt  5 -> 5 bytes", "replaced same.txt"},
         {"replaced 2 files"}},
        Run({"a", "-v", "-r", "tree.kst", "one"}));
  EXPECT_EQ(Run({"l", "-b", "tree.kst"}).out, "other.txt\ninner.txt\nsame.txt\n");

  // An existing archive is left exactly as it was.
  Check({{"a", "keep.kst", "other.txt"}, 0, {}, {}}, Run({"a", "keep.kst", "other.txt"}));
  Bytes before = ReadBytes(Path("keep.kst"));
  Check({{"a", "keep.kst", "one/same.txt", "two/SAME.TXT"}, 2, {}, {"same name as"}},
        Run({"a", "keep.kst", "one/same.txt", "two/SAME.TXT"}));
  Check({{"a", "keep.kst", "./keep.kst"}, 2, {}, {"./keep.kst: skipped: is the archive itself", "nothing to add"}},
        Run({"a", "keep.kst", "./keep.kst"}));
  EXPECT_EQ(ReadBytes(Path("keep.kst")), before);

  // --new starts over; -s stores.
  Check({{"a", "--new", "-s", "keep.kst", "one/same.txt"}, 0, {}, {}},
        Run({"a", "--new", "-s", "keep.kst", "one/same.txt"}));
  Check({{"l", "keep.kst"}, 0, {" stored ", " same.txt\n", "1 file\n"}, {}, {"other.txt"}},
        Run({"l", "keep.kst"}));
  // New archives are written under a temporary name first; none is left over.
  for (const std::string& name : ListDir(dir())) EXPECT_NE(name.rfind(".kestrun-", 0), 0u) << name;
}

TEST_F(CliTest, DeleteAndUpdate) {
  MakeKnownArchive();
  Bytes before = ReadBytes(Path("known.kst"));
  Check({{"d", "known.kst", "*.zzz"}, 1, {}, {"kestrun: known.kst: no entry matches *.zzz"}},
        Run({"d", "known.kst", "*.zzz"}));
  EXPECT_EQ(ReadBytes(Path("known.kst")), before);

  Check({{"d", "-v", "known.kst", "*.BIN", "*.zzz"}, 1, {"deleted Beta.bin"}, {"no entry matches *.zzz"}},
        Run({"d", "-v", "known.kst", "*.BIN", "*.zzz"}));
  Check({{"l", "known.kst"}, 0, {"3 files"}, {}, {"Beta.bin"}}, Run({"l", "known.kst"}));

  // Refresh check.txt, made newer: its new contents, and it moves to the end.
  File("check.txt", "new contents of check");
  SetMtime(Path("check.txt"), kStamp + 3600);
  File("added.txt", "a file the archive did not have");
  Check({{"u", "-v", "known.kst", "check.txt", "added.txt"}, 0, {"updated check.txt\n", "added added.txt\n"},
         {"kestrun: known.kst: updated 1 file, added 1\n"}},
        Run({"u", "-v", "known.kst", "check.txt", "added.txt"}));
  Check({{"p", "known.kst", "check.txt"}, 0, {"new contents of check"}, {}},
        Run({"p", "known.kst", "check.txt"}));
  CliResult r = Run({"l", "known.kst"});
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.out.find("empty.dat"), r.out.find("check.txt")) << r.out;
  EXPECT_LT(r.out.find("check.txt"), r.out.find("added.txt")) << r.out;
  EXPECT_TRUE(Has(r.out, "4 files")) << r.out;

  // Several files at once: the same archive on one thread and on four; a
  // file that cannot be found is skipped with a warning.
  WriteBytes(Path("copy1.kst"), ReadBytes(Path("known.kst")));
  WriteBytes(Path("copy4.kst"), ReadBytes(Path("known.kst")));
  for (int i = 0; i < 6; ++i) File("extra" + std::to_string(i) + ".dat", Repeat("extra " + std::to_string(i) + "\n", 300 * i));
  std::vector<std::string> extras = {"extra0.dat", "extra1.dat", "extra2.dat", "extra3.dat", "extra4.dat", "extra5.dat", "check.txt"};
  for (const char* jobs : {"1", "4"}) {
    std::vector<std::string> args = {"u", "-j", jobs, std::string("copy") + jobs + ".kst"};
    args.insert(args.end(), extras.begin(), extras.end());
    Check({args, 0, {}, {"added 6 files, 1 not newer"}}, Run(args));
  }
  EXPECT_EQ(ReadBytes(Path("copy1.kst")), ReadBytes(Path("copy4.kst")));
  Check({{"l", "copy4.kst"}, 0, {"10 files"}, {}}, Run({"l", "copy4.kst"}));
  Bytes copy = ReadBytes(Path("copy1.kst"));
  Check({{"u", "copy1.kst", "extra0.dat", "nowhere.dat"}, 1, {},
         {"kestrun: nowhere.dat: skipped: No such file or directory", "nothing to update: 1 not newer, skipped 1"}},
        Run({"u", "copy1.kst", "extra0.dat", "nowhere.dat"}));
  EXPECT_EQ(ReadBytes(Path("copy1.kst")), copy);

  // A quoted pattern is a glob over the directory's names, ignoring case.
  File("alpha.txt", "alpha, refreshed");
  SetMtime(Path("alpha.txt"), kStamp + 7200);
  Check({{"u", "-v", "known.kst", "*.TXT"}, 0,
         {"updated alpha.txt\n", "skipped added.txt (not newer)\n", "skipped check.txt (not newer)\n"}, {}},
        Run({"u", "-v", "known.kst", "*.TXT"}));
  Check({{"p", "known.kst", "alpha.txt"}, 0, {"alpha, refreshed"}, {}}, Run({"p", "known.kst", "alpha.txt"}));
  Check({{"l", "known.kst"}, 0, {"4 files"}, {}}, Run({"l", "known.kst"}));
  Check({{"u", "known.kst", "*.zzz"}, 2, {}, {"kestrun: *.zzz: no file matches", "nothing to update"}},
        Run({"u", "known.kst", "*.zzz"}));

  // A missing archive is created, also from a pattern.
  Check({{"u", "fresh.kst", "added.txt"}, 0, {}, {}}, Run({"u", "fresh.kst", "added.txt"}));
  Check({{"l", "fresh.kst"}, 0, {"added.txt", "1 file"}, {}}, Run({"l", "fresh.kst"}));
  Check({{"u", "globbed.kst", "*.txt"}, 0, {}, {"added 3 files"}}, Run({"u", "globbed.kst", "*.txt"}));
}

// u replaces an entry only with a file whose stamp, in the archive's
// 2-second local time, is later than the entry's; --all whatever the time,
// --freshen adds nothing. A dry run changes no byte.
TEST_F(CliTest, UpdateReplacesOnlyWithNewerFiles) {
  struct UpdateCase {
    const char* what;
    std::int64_t shift;  // the file's time against the entry's, seconds
    std::vector<std::string> options;
    const char* line;  // the -v line
    bool replaced;
  };
  const std::vector<UpdateCase> cases = {
      {"newer", 2, {}, "updated same.txt", true},
      {"newer by an hour", 3600, {}, "updated same.txt", true},
      {"equal", 0, {}, "skipped same.txt (not newer)", false},
      {"within the same 2 seconds", 1, {}, "skipped same.txt (not newer)", false},
      {"older", -3600, {}, "skipped same.txt (not newer)", false},
      {"older, --all", -3600, {"--all"}, "updated same.txt", true},
      {"newer, --freshen", 3600, {"--freshen"}, "updated same.txt", true},
      {"newer, dry run", 3600, {"-n"}, "would update same.txt", false},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.what);
    File("same.txt", "stored copy");
    std::remove(Path("u.kst").c_str());
    ASSERT_EQ(Run({"a", "u.kst", "same.txt"}).status, 0);
    const Bytes before = ReadBytes(Path("u.kst"));
    WriteText(Path("same.txt"), "copy on disk");
    SetMtime(Path("same.txt"), kStamp + c.shift);
    std::vector<std::string> args = {"u", "-v"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"u.kst", "same.txt"});
    CliResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, std::string(c.line) + "\n")) << r.out;
    const CliResult p = Run({"p", "u.kst", "same.txt"});
    EXPECT_EQ(p.out, c.replaced ? "copy on disk" : "stored copy");
    if (!c.replaced) {
      EXPECT_EQ(ReadBytes(Path("u.kst")), before);
    }
  }
  // --freshen leaves out what the archive lacks; a dry run names it.
  File("other.txt", "not in the archive");
  Check({{"u", "-v", "--freshen", "u.kst", "other.txt"}, 0, {"skipped other.txt (not in the archive)"},
         {"nothing to update: 1 not in the archive"}},
        Run({"u", "-v", "--freshen", "u.kst", "other.txt"}));
  const Bytes before = ReadBytes(Path("u.kst"));
  Check({{"u", "-n", "u.kst", "other.txt"}, 0, {"would add other.txt\n"}, {"would add 1 file; nothing changed"}},
        Run({"u", "-n", "u.kst", "other.txt"}));
  EXPECT_EQ(ReadBytes(Path("u.kst")), before);
}

TEST_F(CliTest, SplitSizesAndJoin) {
  Bytes data = RandomBytes(10000, 3);
  WriteBytes(Path("data.bin"), data);
  // The first volume carries a 12-byte header and the name "data.bin\0".
  struct SizeCase {
    const char* size;
    std::uint64_t volume;
  };
  const SizeCase sizes[] = {
      {"1001", 1001},     {"2k", 2048},        {"2K", 2048},        {"1.5k", 1536},
      {"3kB", 3000},      {"0.004M", 4194},    {"0.004MB", 4000},   {"2KiB", 2048},
      {nullptr, 10000 + 12 + 9},  // the default, 1,439,232 bytes, holds it all
  };
  for (const SizeCase& c : sizes) {
    std::vector<std::string> args = {"split", "-f", "data.bin"};
    if (c.size) args.push_back(c.size);
    CliResult r = Run(args);
    ASSERT_EQ(r.status, 0) << (c.size ? c.size : "default") << "\n" << r.err;
    EXPECT_EQ(ReadBytes(Path("data.P00")).size(), c.volume) << (c.size ? c.size : "default");
    EXPECT_TRUE(Has(r.out, "data.P00\n")) << r.out;
  }

  // 2k volumes: 2048 - 21 data bytes in the first, 2040 in each other one.
  CliResult r = Run({"split", "-f", "data.bin", "2k"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "data.P00\ndata.P01\ndata.P02\ndata.P03\ndata.P04\n");
  EXPECT_EQ(ReadBytes(Path("data.P04")).size(), 8u + (10000 - 2027 - 3 * 2040));

  // Existing volumes are kept without -f.
  Check({{"split", "data.bin", "2k"}, 1, {}, {"kestrun: data.P00: exists, not replaced"}},
        Run({"split", "data.bin", "2k"}));

  // Join from the first volume: the file gets its recorded name.
  Check({{"join", "data.P00"}, 1, {}, {"data.bin: exists, not replaced"}}, Run({"join", "data.P00"}));
  ASSERT_EQ(std::remove(Path("data.bin").c_str()), 0);
  Check({{"join", "data.P00"}, 0, {"data.bin\n"}, {}}, Run({"join", "data.P00"}));
  EXPECT_EQ(ReadBytes(Path("data.bin")), data);
  // ... or name the file to rebuild.
  ASSERT_EQ(std::remove(Path("data.bin").c_str()), 0);
  Check({{"join", "data.bin"}, 0, {"data.bin\n"}, {}}, Run({"join", "data.bin"}));
  EXPECT_EQ(ReadBytes(Path("data.bin")), data);

  // A missing middle volume fails the join and leaves nothing behind.
  ASSERT_EQ(std::remove(Path("data.P02").c_str()), 0);
  ASSERT_EQ(std::remove(Path("data.bin").c_str()), 0);
  Check({{"join", "data.P00"}, 2, {}, {"kestrun: data.P00: join failed"}}, Run({"join", "data.P00"}));
  EXPECT_FALSE(Exists(Path("data.bin")));

  File("noext", "a name without an extension");
  Check({{"split", "noext", "2k"}, 2, {}, {"kestrun: noext: the name needs an extension"}},
        Run({"split", "noext", "2k"}));
  File("empty.txt", "");
  Check({{"split", "empty.txt"}, 1, {}, {"empty file, no volume written"}}, Run({"split", "empty.txt"}));
  Check({{"join", "none.P00"}, 2, {}, {"kestrun: none.P00: not found"}}, Run({"join", "none.P00"}));
  File("Com1.log", "a device's name on Windows");
  Check({{"split", "Com1.log", "2k"}, 2, {}, {"kestrun: Com1.log: a name Windows cannot create as it is"}},
        Run({"split", "Com1.log", "2k"}));
  Check({{"join", "lpt0.P00"}, 2, {}, {"lpt0.P00 is a name Windows keeps for a device"}},
        Run({"join", "lpt0.P00"}));
  EXPECT_FALSE(Exists(Path("Com1.P00")));
}

TEST_F(CliTest, ParallelCompressionWritesTheSameBytesAsOneThreadAndAsTheLibrary) {
  std::vector<std::string> names;
  for (int i = 0; i < 48; ++i) {
    std::string name = "f" + std::to_string(i) + (i % 3 == 0 ? ".bin" : ".txt");
    if (i % 3 == 0) {
      WriteBytes(Path(name), RandomBytes(static_cast<std::size_t>(500 + 97 * i), static_cast<std::uint32_t>(i)));
    } else {
      WriteText(Path(name), Repeat("line " + std::to_string(i) + " of some text\n", 20 + 13 * i));
    }
    SetMtime(Path(name), kStamp + i * 2);
    names.push_back(name);
  }
  auto add = [&](const std::string& archive, const std::string& jobs) {
    std::vector<std::string> args = {"a", "-j", jobs, archive};
    args.insert(args.end(), names.begin(), names.end());
    CliResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  add("one.kst", "1");
  add("four.kst", "4");
  add("many.kst", "16");
  Bytes one = ReadBytes(Path("one.kst"));
  ASSERT_GT(one.size(), 480u);
  EXPECT_EQ(ReadBytes(Path("four.kst")), one);
  EXPECT_EQ(ReadBytes(Path("many.kst")), one);

  // The library's Archive, from a list file of the same (relative) paths,
  // run in the same directory as the tool was.
  WriteBytes(Path("list.lst"), ListFile(names));
  std::string cwd_before(4096, '\0');
  ASSERT_NE(getcwd(cwd_before.data(), cwd_before.size()), nullptr);
  ASSERT_EQ(chdir(dir().c_str()), 0);
  auto ctx = std::make_unique<Context>();
  InitContext(*ctx);
  std::int32_t result = Archive(*ctx, "lib.kst", "list.lst");
  ASSERT_EQ(chdir(cwd_before.c_str()), 0);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(ReadBytes(Path("lib.kst")), one);

  // And the tool lists and tests what the library wrote.
  Check({{"t", "lib.kst"}, 0, {"48 entries OK"}, {}}, Run({"t", "lib.kst"}));
}

TEST_F(CliTest, ProgressLineOnlyOnATerminal) {
  File("big.txt", Repeat("progress is shown for long work only\n", 20000));
  const std::string kErase = "\x1b[K";
  std::vector<std::string> no_delay = {"KESTRUN_PROGRESS_DELAY_MS=0"};

  // Piped stderr: never a progress line, even with no delay; the summary only.
  CliResult piped = Run({"a", "p1.kst", "big.txt"}, {"", no_delay, false, "", ""});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err.rfind("kestrun: p1.kst: added 1 file (740,000 -> ", 0), 0u) << piped.err;
  EXPECT_EQ(Count(piped.err, "\n"), 1u) << piped.err;
  EXPECT_FALSE(Has(piped.err, "\r")) << piped.err;

  // Forced for tests: the line is drawn and erased at the end.
  CliOptions forced{"", {"KESTRUN_PROGRESS_DELAY_MS=0", "KESTRUN_FORCE_PROGRESS=1"}, false, "", ""};
  CliResult f = Run({"a", "p2.kst", "big.txt"}, forced);
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_TRUE(Has(f.err, "\rbig.txt  ")) << f.err;
  EXPECT_TRUE(Has(f.err, " of 722.7 KiB")) << f.err;
  EXPECT_TRUE(Has(f.err, "\r" + kErase + "kestrun: p2.kst: added 1 file")) << "the line is erased before the summary";
  CliResult fq = Run({"a", "-q", "p3.kst", "big.txt"}, forced);
  EXPECT_EQ(fq.err, "") << "-q silences it";

  // A real terminal: shown for add and test, and not with -q.
  CliResult tty = Run({"a", "p4.kst", "big.txt"}, {"", no_delay, true, "", ""});
  ASSERT_EQ(tty.status, 0) << tty.out;
  EXPECT_TRUE(Has(tty.out, "big.txt  ")) << tty.out;
  EXPECT_TRUE(Has(tty.out, kErase)) << tty.out;
  CliResult ttyt = Run({"t", "p4.kst"}, {"", no_delay, true, "", ""});
  EXPECT_TRUE(Has(ttyt.out, kErase)) << ttyt.out;
  EXPECT_TRUE(Has(ttyt.out, "p4.kst: 1 entry OK")) << ttyt.out;
  CliResult ttyq = Run({"t", "-q", "p4.kst"}, {"", no_delay, true, "", ""});
  EXPECT_FALSE(Has(ttyq.out, kErase)) << ttyq.out;
  // With the usual half-second delay, quick work shows nothing.
  CliResult quick = Run({"l", "p4.kst"}, {"", {}, true, "", ""});
  EXPECT_FALSE(Has(quick.out, kErase)) << quick.out;
}

TEST_F(CliTest, InterruptErasesTheLineAndLosesNothing) {
  // Text that takes the compressor a while: the interrupt comes at the first
  // drawing of the progress line, long before the end.
  std::string big;
  for (std::uint64_t i = 0; big.size() < (12u << 20); ++i) big += "record " + std::to_string(i * 7919 % 100003) + "\n";
  WriteText(Path("big.txt"), big);
  File("small.txt", "a small file");
  CliOptions tty{"", {"KESTRUN_PROGRESS_DELAY_MS=0"}, true, "", "\x1b[K"};

  // A new archive: gone again.
  CliResult r = Run({"a", "new.kst", "big.txt"}, tty);
  EXPECT_EQ(r.status, 128 + SIGINT) << r.out;
  // The line is erased before the tool says what became of the run.
  EXPECT_TRUE(Has(r.out, "\r\x1b[Kkestrun: new.kst: interrupted; no archive was made")) << r.out;
  EXPECT_FALSE(Exists(Path("new.kst")));
  EXPECT_EQ(ListDir(dir()), (std::vector<std::string>{"big.txt", "small.txt"}));

  // An existing archive: still sound, with its entry.
  ASSERT_EQ(Run({"a", "old.kst", "small.txt"}).status, 0);
  r = Run({"a", "old.kst", "big.txt"}, tty);
  EXPECT_EQ(r.status, 128 + SIGINT) << r.out;
  EXPECT_TRUE(Has(r.out, "kestrun: old.kst: interrupted; nothing was added")) << r.out;
  Check({{"t", "old.kst"}, 0, {"old.kst: 1 entry OK"}, {}}, Run({"t", "old.kst"}));
}

TEST_F(CliTest, FailedWriteToStandardOutputIsAnError) {
  MakeKnownArchive();
  CliOptions full{"", {}, false, "/dev/full", ""};
  Check({{"l", "known.kst"}, 2, {}, {"kestrun: write error on standard output"}}, Run({"l", "known.kst"}, full));
  // One failure, one message: the reason, once, and nothing about entries.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"p", "known.kst", "alpha.txt"},
                                               std::vector<std::string>{"p", "known.kst"}}) {
    CliResult p = Run(args, full);
    EXPECT_EQ(p.status, 2) << p.err;
    EXPECT_EQ(p.err, "kestrun: write error on standard output: No space left on device\n");
  }
}

// The rows where shell globs and the archive's own rule part, on the names
// of real headers; dry runs that change no byte and make no file; the
// listings for scripts; an empty archive tested in one line.
using Strings = std::vector<std::string>;

// -j on x and t sets the threads that expand entries: one thread or several,
// the same files with the same times, named in the same order.
TEST_F(CliTest, ExtractAndTestTakeJobsAndGiveTheSameResult) {
  std::vector<std::string> add = {"a", "-q", "j.kst"};
  for (int i = 0; i < 24; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    File(name, Repeat("line " + std::to_string(i) + " of a file to expand\n", 50 + 40 * i));
    add.push_back(name);
  }
  ASSERT_EQ(Run(add).status, 0);
  std::string first_listing;
  for (const char* jobs : {"1", "2", "4"}) {
    SCOPED_TRACE(jobs);
    const std::string out = std::string("out") + jobs;
    const CliResult x = Run({"x", "-v", "-j", jobs, "j.kst", "-o", out});
    ASSERT_EQ(x.status, 0) << x.err;
    for (int i = 0; i < 24; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      EXPECT_EQ(ReadBytes(Path(out + "/" + name)), ReadBytes(Path(name))) << name;
      struct stat st;
      ASSERT_EQ(stat(Path(out + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, kStamp);
    }
    // The -v lines name the entries in the archive's order, whatever -j.
    std::string names;
    for (std::size_t at = 0; (at = x.out.find(out + "/", at)) != std::string::npos; at += out.size()) {
      names += x.out.substr(at + out.size() + 1, x.out.find('\n', at) - at - out.size() - 1) + ",";
    }
    if (first_listing.empty()) first_listing = names;
    EXPECT_EQ(names, first_listing);
    Check({{"t", "-j", jobs, "j.kst"}, 0, {"j.kst: 24 entries OK"}, {}}, Run({"t", "-j", jobs, "j.kst"}));
  }
}

TEST_F(CliTest, GlobsDryRunsAndBareListings) {
  const Strings names = {"aio.h", "cpio.h", "stdint.h", "stdio.h", "stdio_ext.h", "stdlib.h", "a.tar.gz", "README"};
  std::vector<std::string> add = {"a", "-q", "inc.kst"};
  for (const std::string& n : names) {
    File(n, "contents of " + n);
    add.push_back(n);
  }
  ASSERT_EQ(Run(add).status, 0);
  const auto bare = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"l", "-b", "inc.kst"});
    return Run(args).out;
  };
  struct PatternCase {
    std::vector<std::string> patterns;
    bool dos;
    const char* names;
  };
  const std::vector<PatternCase> patterns = {
      {{}, false, "aio.h\ncpio.h\nstdint.h\nstdio.h\nstdio_ext.h\nstdlib.h\na.tar.gz\nREADME\n"},
      {{"*"}, false, "aio.h\ncpio.h\nstdint.h\nstdio.h\nstdio_ext.h\nstdlib.h\na.tar.gz\nREADME\n"},
      {{"*io*.h"}, false, "aio.h\ncpio.h\nstdio.h\nstdio_ext.h\n"},
      {{"*io*.h"}, true, "aio.h\ncpio.h\nstdint.h\nstdio.h\nstdio_ext.h\nstdlib.h\n"},
      {{"std*io.h"}, false, "stdio.h\n"},
      {{"std*io.h"}, true, "stdint.h\nstdio.h\nstdio_ext.h\nstdlib.h\n"},
      {{"*.*"}, false, "aio.h\ncpio.h\nstdint.h\nstdio.h\nstdio_ext.h\nstdlib.h\na.tar.gz\n"},
      {{"*"}, true, "README\n"},
      {{"STD?O.H", "[ac]*"}, false, "aio.h\ncpio.h\nstdio.h\na.tar.gz\n"},
  };
  for (const PatternCase& c : patterns) {
    std::vector<std::string> args = c.patterns;
    if (c.dos) args.push_back("--dos-wildcards");
    EXPECT_EQ(bare(args), c.names) << (c.patterns.empty() ? "(none)" : c.patterns[0]) << (c.dos ? " 8.3" : "");
  }
  // d takes the same rule: the glob deletes the four, the 8.3 rule would
  // have taken six.
  const Bytes before = ReadBytes(Path("inc.kst"));
  const Strings listing = ListDir(dir());
  Check({{"d", "-n", "inc.kst", "*io*.h", "--dos-wildcards"}, 0, {"would delete stdlib.h\n"},
         {"kestrun: inc.kst: would delete 6 entries, 2 left; nothing changed\n"}},
        Run({"d", "-n", "inc.kst", "*io*.h", "--dos-wildcards"}));
  // Dry runs: what would happen, on stdout; not one byte changed, no file made.
  const std::vector<Case> dry = {
      {{"d", "-n", "inc.kst", "*io*.h"}, 0, {"would delete aio.h\n", "would delete stdio_ext.h\n"},
       {"would delete 4 entries, 4 left; nothing changed"}, {"stdlib.h"}},
      {{"a", "-n", "inc.kst", "stdio.h", "fresh.txt", "nowhere"}, 1, {"would replace stdio.h\n", "would add fresh.txt\n"},
       {"nowhere: skipped", "would add 1 file, replace 1, skip 1; nothing changed"}},
      {{"a", "-n", "new.kst", "stdio.h"}, 0, {"would add stdio.h\n"}, {"would add 1 file; nothing changed"}},
      {{"u", "-n", "--all", "inc.kst", "stdio.h"}, 0, {"would update stdio.h\n"}, {"would update 1 file"}},
      {{"x", "-n", "inc.kst", "-o", "out", "std*"}, 0, {"would extract out/stdint.h\n"},
       {"would extract 4 files (", "; nothing changed"}},
      {{"x", "-n", "inc.kst", "README"}, 1, {"would keep README\n"}, {"would extract 0 files, keep 1"}},
      {{"x", "-n", "inc.kst", "README", "--overwrite=never"}, 0, {"would keep README\n"}, {}},
      {{"x", "-n", "inc.kst", "README", "-f"}, 0, {"would replace README\n"}, {}},
  };
  File("fresh.txt", "not in the archive yet");
  const Strings with_fresh = ListDir(dir());
  for (const Case& c : dry) {
    Check(c, Run(c.args));
    EXPECT_EQ(ReadBytes(Path("inc.kst")), before);
    EXPECT_EQ(ListDir(dir()), with_fresh);
  }
  EXPECT_NE(listing, with_fresh);
  // Under newer a directory at the name counts as older, as extraction
  // counts it: the dry run says the real run would try to replace it.
  ASSERT_EQ(mkdir(Path("held").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("held/README").c_str(), 0755), 0);
  Check({{"x", "-n", "inc.kst", "README", "-o", "held", "--overwrite=newer"}, 0, {"would replace held/README\n"}, {}},
        Run({"x", "-n", "inc.kst", "README", "-o", "held", "--overwrite=newer"}));
  Check({{"x", "inc.kst", "README", "-o", "held", "--overwrite=newer"}, 2, {}, {"held/README: Is a directory"}},
        Run({"x", "inc.kst", "README", "-o", "held", "--overwrite=newer"}));

  // -q drops the table's frame; -b leaves the names only.
  CliResult q = Run({"l", "-q", "inc.kst", "README"});
  EXPECT_EQ(Count(q.out, "\n"), 1u) << q.out;
  EXPECT_TRUE(Has(q.out, " README\n")) << q.out;

  // An empty archive: one line, status 0.
  ASSERT_EQ(Run({"d", "-q", "inc.kst", "*"}).status, 0);
  CliResult t = Run({"t", "inc.kst"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out + t.err, "inc.kst: no entries\n");
}

// Out of memory: under an address-space limit just above what the tool needs
// to start, adding to an archive must end with status 8 and the message, and
// leave an existing archive as it was and no new one behind. The limit is
// found on this machine (the smallest at which `kestrun --version` runs),
// since the runtime's own start-up needs differ between builds.
TEST_F(CliTest, OutOfMemoryIsStatusEightAndLosesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
#endif
  auto starts = [&](std::size_t kib) {
    CliOptions o;
    o.address_space_kib = kib;
    return Run({"--version"}, o).status == 0;
  };
  std::size_t high = 1024;
  while (!starts(high)) {
    high *= 2;
    ASSERT_LE(high, std::size_t{1} << 22) << "the tool does not start even with 4 GiB";
  }
  std::size_t low = high / 2;  // does not start (or is below the first try)
  while (high - low > 4) {
    const std::size_t mid = low + (high - low) / 2;
    (starts(mid) ? high : low) = mid;
  }
  MakeKnownArchive();
  const Bytes before = ReadBytes(Path("known.kst"));
  File("more.txt", Repeat("one more line to append\n", 2000));
  CliOptions tight;
  tight.address_space_kib = high;
  Check({{"a", "known.kst", "more.txt"}, 8, {}, {"kestrun: out of memory"}},
        Run({"a", "-j", "1", "known.kst", "more.txt"}, tight));
  EXPECT_EQ(ReadBytes(Path("known.kst")), before);
  CliResult fresh = Run({"a", "-j", "1", "new.kst", "more.txt"}, tight);
  EXPECT_EQ(fresh.status, 8) << fresh.err;
  EXPECT_FALSE(Exists(Path("new.kst")));
  // With room the same additions work.
  EXPECT_EQ(Run({"a", "known.kst", "more.txt"}).status, 0);
}

}  // namespace
}  // namespace kestrun::testing
