// The tool's parsers and formatters, checked directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstdio>

#include "cli/args.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "cli/size.h"

namespace kestrun::cli {
namespace {

TEST(SizeTest, SuffixesAndFractions) {
  struct Row {
    const char* text;
    std::uint64_t bytes;
  };
  const Row good[] = {
      {"1000000", 1000000}, {"100k", 102400},       {"100K", 102400},   {"100KiB", 102400},
      {"10M", 10485760},    {"10MiB", 10485760},    {"1.44M", 1509949}, {"1.44MB", 1440000},
      {"100kB", 100000},    {"100KB", 100000},      {"2G", 2147483648}, {"1.5k", 1536},
      {".5k", 512},         {"1.", 1},              {"3B", 3},          {"0.0009765625k", 1},
      {"1.999999999999k", 2047}, {"0.000000000931322574615478515625G", 1},
  };
  for (const Row& r : good) {
    std::uint64_t bytes = 0;
    std::string why;
    EXPECT_TRUE(ParseSize(r.text, &bytes, &why)) << r.text << ": " << why;
    EXPECT_EQ(bytes, r.bytes) << r.text;
  }
  const char* bad[] = {"", "k", ".", "-5", "10 M", "10MM", "1e6", "12x", "1.2.3", "0x100",
                       "99999999999999999999", "5000000000000G"};
  for (const char* text : bad) {
    std::uint64_t bytes = 0;
    std::string why;
    EXPECT_FALSE(ParseSize(text, &bytes, &why)) << text << " gave " << bytes;
    EXPECT_FALSE(why.empty()) << text;
  }
}

std::vector<const char*> Argv(const std::vector<std::string>& args) {
  std::vector<const char*> v = {"kestrun"};
  for (const std::string& a : args) v.push_back(a.c_str());
  return v;
}

TEST(ArgsTest, OptionsAnywhereCombinedAndEndedByDoubleDash) {
  struct Row {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> operands;
    unsigned jobs;
    bool quiet, verbose;
    std::string out_dir;
    Overwrite overwrite;
  };
  const Row rows[] = {
      {{"a", "x.kst", "f"}, "a", {"x.kst", "f"}, 0, false, false, "", Overwrite::Never},
      {{"-q", "a", "-j4", "x.kst", "f", "-v"}, "a", {"x.kst", "f"}, 4, true, true, "", Overwrite::Never},
      {{"a", "-qvj", "3", "x.kst"}, "a", {"x.kst"}, 3, true, true, "", Overwrite::Never},
      {{"a", "--jobs=12", "x.kst"}, "a", {"x.kst"}, 12, false, false, "", Overwrite::Never},
      {{"a", "--jobs", "2", "x.kst"}, "a", {"x.kst"}, 2, false, false, "", Overwrite::Never},
      {{"x", "x.kst", "-oout"}, "x", {"x.kst"}, 0, false, false, "out", Overwrite::Never},
      {{"x", "x.kst", "--output", "o d"}, "x", {"x.kst"}, 0, false, false, "o d", Overwrite::Never},
      {{"x", "--overwrite=newer", "x.kst"}, "x", {"x.kst"}, 0, false, false, "", Overwrite::Newer},
      {{"x", "--overwrite", "always", "x.kst"}, "x", {"x.kst"}, 0, false, false, "", Overwrite::Always},
      {{"x", "-f", "x.kst"}, "x", {"x.kst"}, 0, false, false, "", Overwrite::Always},
      {{"a", "x.kst", "--", "-v", "--jobs=3", "-"}, "a", {"x.kst", "-v", "--jobs=3", "-"}, 0, false, false, "", Overwrite::Never},
      {{"--", "l", "-q"}, "l", {"-q"}, 0, false, false, "", Overwrite::Never},
  };
  for (const Row& r : rows) {
    auto argv = Argv(r.args);
    ParsedArgs parsed;
    std::string error;
    ASSERT_TRUE(ParseArgs(static_cast<int>(argv.size()), argv.data(), &parsed, &error)) << error;
    EXPECT_EQ(parsed.command, r.command);
    EXPECT_EQ(parsed.operands, r.operands);
    EXPECT_EQ(parsed.jobs, r.jobs);
    EXPECT_EQ(parsed.quiet, r.quiet);
    EXPECT_EQ(parsed.verbose, r.verbose);
    EXPECT_EQ(parsed.out_dir, r.out_dir);
    EXPECT_EQ(parsed.overwrite, r.overwrite);
  }
  const std::vector<std::string> bad[] = {
      {"a", "-j"}, {"a", "-j", "0"}, {"a", "-j", "1025"}, {"a", "-j", "-1"}, {"a", "--jobs="},
      {"x", "-o"}, {"x", "--output="}, {"x", "--overwrite=yes"}, {"l", "--json=1"},
      {"l", "--nope"}, {"l", "-X"}, {"a", "-sX"},
  };
  for (const auto& args : bad) {
    auto argv = Argv(args);
    ParsedArgs parsed;
    std::string error;
    EXPECT_FALSE(ParseArgs(static_cast<int>(argv.size()), argv.data(), &parsed, &error)) << args.back();
    EXPECT_FALSE(error.empty());
  }
}

TEST(ArgsTest, AnyMixOfTokensParsesOrSaysWhy) {
  const char* tokens[] = {"-", "--", "-j", "-j4", "-qvj", "--jobs", "--jobs=", "--jobs=2", "-o",
                          "-oX", "--output=", "--overwrite", "--overwrite=newer", "-f", "-s",
                          "--new", "--json", "--json=", "-x", "a", "x.kst", "--=", "---", ""};
  std::uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> args;
    int n = static_cast<int>((seed >> 16) % 7);
    for (int i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      args.push_back(tokens[(seed >> 16) % (sizeof tokens / sizeof *tokens)]);
    }
    seed = seed * 1103515245u + 12345u;
    auto argv = Argv(args);
    ParsedArgs parsed;
    std::string error;
    if (!ParseArgs(static_cast<int>(argv.size()), argv.data(), &parsed, &error)) {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(JsonTest, StringsStayValidJsonWhateverTheBytes) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"plain.txt", "\"plain.txt\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1b[2J", "\"\\u001b[2J\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                  // UTF-8 kept
      {"caf\xe9", "\"caf\\u00e9\""},                        // Latin-1 byte escaped
      {"\xc3", "\"\\u00c3\""},                              // cut sequence
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},                   // overlong
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},        // surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},         // four bytes
  };
  for (const Row& r : rows) {
    std::string out;
    AppendJsonString(out, r.in);
    EXPECT_EQ(out, r.out);
  }
}

TEST(JsonTest, WriterPlacesCommasAndNesting) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.Number(1);
  w.Key("list");
  w.BeginArray();
  w.String("x");
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.Key("ok");
  w.Bool(false);
  w.EndObject();
  EXPECT_EQ(w.text(),
            "{\n  \"a\": 1,\n  \"list\": [\n    \"x\",\n    {}\n  ],\n  \"empty\": [],\n"
            "  \"ok\": false\n}\n");
}

TEST(FormatTest, DatesAttributesRatiosAndNames) {
  EXPECT_EQ(FormatDosDate((44 << 9) | (3 << 5) | 5), "2024-03-05");
  EXPECT_EQ(FormatDosTime((10 << 11) | (20 << 5) | 15), "10:20:30");
  EXPECT_EQ(FormatDosDate(0), "1980-00-00");  // a damaged stamp shows as it is
  EXPECT_EQ(AttributeLetters(0x21), "R--A");
  EXPECT_EQ(AttributeLetters(0x06), "-HS-");
  EXPECT_EQ(FormatRatio(50, 100), "50%");
  EXPECT_EQ(FormatRatio(1, 3), "33%");
  EXPECT_EQ(FormatRatio(2, 3), "67%");
  EXPECT_EQ(FormatRatio(0, 0), "-");
  EXPECT_EQ(FormatRatio(5000000000ull, 5000000000ull), "100%");
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
  EXPECT_EQ(HumanBytes(10485760), "10.0 MiB");
  EXPECT_EQ(FormatDuration(7), "0:07");
  EXPECT_EQ(FormatDuration(3723), "1:02:03");
  EXPECT_EQ(Printable("a\x1b]0;pwned\x07z"), "a?]0;pwned?z");
}

TEST(MessageTest, FailuresSayWhatAndWhich) {
  struct Row {
    Failure failure;
    const char* path;
    const char* entry;
    const char* message;
    int status;
  };
  const Row rows[] = {
      {Failure::Damaged, "w.kst", "a.txt", "damaged entry a.txt", 2},
      {Failure::Damaged, "w.kst", "", "damaged archive", 2},
      {Failure::UnsafeName, "w.kst", "../x", "entry name refused as unsafe: ../x", 2},
      {Failure::UnsafeName, "w.kst", "\x1b[2J", "entry name refused as unsafe: ?[2J", 2},
      {Failure::DiskFull, "out/a.txt", "a.txt", "out/a.txt: disk full", 2},
      {Failure::Io, "", "a.txt", "read or write failed (entry a.txt)", 2},
      {Failure::NotFound, "x.txt", "", "x.txt: not found", 2},
      {Failure::NotArchive, "w.kst", "", "not an archive of this format", 2},
      {Failure::NoMemory, "", "", "out of memory", 8},
      {Failure::Exists, "out/a.txt", "a.txt", "out/a.txt: exists, kept", 1},
      {Failure::NothingMatched, "w.kst", "", "nothing matched", 1},
  };
  for (const Row& r : rows) {
    ErrorInfo e{};
    e.failure = r.failure;
    std::snprintf(e.path, sizeof e.path, "%s", r.path);
    std::snprintf(e.entry, sizeof e.entry, "%s", r.entry);
    EXPECT_EQ(DescribeFailure(e, "w.kst"), r.message);
    EXPECT_EQ(StatusFor(r.failure), r.status) << r.message;
  }
  EXPECT_EQ(WorseStatus(kExitWarning, kExitError), kExitError);
  EXPECT_EQ(WorseStatus(kExitNoMemory, kExitError), kExitNoMemory);
  EXPECT_EQ(WorseStatus(kExitOk, kExitWarning), kExitWarning);
}

TEST(ProgressTest, LineFitsTheTerminal) {
  std::string line = ProgressText("report.doc", 5 << 20, 10 << 20, 2.0, 80);
  EXPECT_EQ(line, "report.doc  5.0 MiB of 10.0 MiB  2.5 MiB/s  0:02 left");
  std::string longname(300, 'n');
  for (int width : {20, 40, 80, 200}) {
    std::string l = ProgressText(longname, 1, 2, 1.0, width);
    EXPECT_LT(static_cast<int>(l.size()), width) << width;
    EXPECT_NE(l.find("..."), std::string::npos) << l;
  }
  EXPECT_EQ(ProgressText("x\x1b", 0, 0, 0.0, 80), "x?  0 B of 0 B");
}

}  // namespace
}  // namespace kestrun::cli
