// The tool's parsers and formatters, checked directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cerrno>
#include <cstdio>

#include "cli/args.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "cli/size.h"
#include "platform/platform.h"

namespace kestrun::cli {
namespace {

// A size is a decimal number with an optional unit, and the unit picks the base: 100k, 100K and
// 100KiB are 100 * 1024 = 102400, while 100kB and 100KB are 100 * 1000 = 100000.
TEST(SizeTest, SuffixesAndFractions) {
  struct Row {
    const char* text;
    std::uint64_t bytes;
  };
  // A fraction of a byte is dropped, not rounded: 1.44M is 1509949.44 and gives 1509949, and
  // 1.999999999999k gives 2047, not 2048. The last row is 2^-30 written out in full, so every
  // digit must count for the product with G to come to exactly 1.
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
  // The last two rows overflow 64 bits in different places. 99999999999999999999 is already too
  // large as a number, while 5000000000000 fits and only its product with 2^30 does not, so the
  // multiplication needs a check of its own.
  const char* bad[] = {"", "k", ".", "-5", "10 M", "10MM", "1e6", "12x", "1.2.3", "0x100",
                       "99999999999999999999", "5000000000000G"};
  for (const char* text : bad) {
    std::uint64_t bytes = 0;
    std::string why;
    EXPECT_FALSE(ParseSize(text, &bytes, &why)) << text << " gave " << bytes;
    EXPECT_FALSE(why.empty()) << text;
  }
}

// Puts the program name first, as main would receive it. The pointers borrow from the strings in
// args, so args must outlive the result and stay unchanged; callers pass a named vector, never a
// temporary. No null pointer ends the list, so the parser has to go by the count.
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
  // In "-qvj" "3" the letters q and v are flags and j, the last of the cluster, takes its value
  // from the next argument; "-j4" and "-oout" carry theirs attached. A jobs value of 0 stands for
  // no -j given, which is why an explicit 0 is among the refused rows below. After "--" even the
  // command is still taken from the first word, so "-- l -q" is command l with the operand -q.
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
    // A fresh result for each row, so a value parsed from an earlier row cannot make a later one
    // pass.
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
  // Covers a value that is missing, empty, out of range (0 and 1025) or not one of the known
  // words, a value given to a flag that takes none (--json=1), and unknown options. In "-sX" the s
  // is accepted on its own, so the parser must go on to check each letter of a cluster.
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

// Feeds random token lists to the parser. Whether a list parses is not checked, only that each
// refusal comes with a message. The seed is fixed, so every run tries the same 3000 lists and a
// failure can be repeated.
TEST(ArgsTest, AnyMixOfTokensParsesOrSaysWhy) {
  const char* tokens[] = {"-", "--", "-j", "-j4", "-qvj", "--jobs", "--jobs=", "--jobs=2", "-o",
                          "-oX", "--output=", "--overwrite", "--overwrite=newer", "-f", "-s",
                          "--new", "--json", "--json=", "-x", "a", "x.kst", "--=", "---", ""};
  std::uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> args;
    // From 0 to 6 tokens. The high bits are used because the low bits of this kind of generator
    // repeat after a short period.
    int n = static_cast<int>((seed >> 16) % 7);
    for (int i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      args.push_back(tokens[(seed >> 16) % (sizeof tokens / sizeof *tokens)]);
    }
    // Steps the generator once more per round, whatever n was. The first round needs it: 12345 >>
    // 16 is 0, so n is 0 and the inner loop never steps. Without this line the seed would stay at
    // 12345 and all the rounds would test the empty list.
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
    bool valid_utf8;
  };
  const Row rows[] = {
      {"plain.txt", "\"plain.txt\"", true},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", true},
      {"tab\there\nnl\r", "\"tab\\u0009here\\u000anl\\u000d\"", true},
      {std::string("nul\0x", 5), "\"nul\\u0000x\"", true},
      {"\x1b[2J\x7f", "\"\\u001b[2J\\u007f\"", true},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", true},                  // UTF-8 kept
      {"\xc3\xbf", "\"\xc3\xbf\"", true},                        // U+00FF kept
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\"", true},  // CJK kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", true},        // four bytes
      {"\xc2\x85\xc2\x9b\xc2\x9f", "\"\\u0085\\u009b\\u009f\"", true},     // C1 in UTF-8
      {"\xc2\xa0", "\"\xc2\xa0\"", true},                        // U+00A0 is no control
      {"a\xe2\x80\xaeTXT.exe", "\"a\\u202eTXT.exe\"", true},     // right-to-left override
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9",
       "\"\\u061c\\u200e\\u200f\\u202a\\u2066\\u2069\"", true},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\"", true},
      {"\xe2\x80\x8d", "\"\xe2\x80\x8d\"", true},                // a joiner, shown as it is
      {"\xff", "\"\\ufffd\"", false},                            // a raw byte is not U+00FF
      {"caf\xe9", "\"caf\\ufffd\"", false},                      // an ANSI byte
      {"\x9b" "31m", "\"\\ufffd31m\"", false},                   // the raw C1 byte
      {"\xc3", "\"\\ufffd\"", false},                            // cut sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\"", false},                 // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", false},      // surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", false},  // above U+10FFFF
  };
  for (const Row& r : rows) {
    std::string out;
    AppendJsonString(out, r.in);
    EXPECT_EQ(out, r.out) << HexBytes(r.in);
    EXPECT_EQ(IsValidUtf8(r.in), r.valid_utf8) << HexBytes(r.in);
  }
  // The length is passed because the zero byte in the middle would end a plain literal: ff, 41 for
  // A, 00, 9b.
  EXPECT_EQ(HexBytes(std::string("\xff" "A\0\x9b", 4)), "ff41009b");
}

// A value that lost bytes to U+FFFD carries its exact bytes beside it; one
// that did not gets no extra field.
TEST(JsonTest, TextFieldsKeepTheExactBytesOfInvalidUtf8) {
  JsonWriter w;
  w.BeginObject();
  w.Text("name", "\xff");
  w.Text("other", "\xc3\xbf");
  w.EndObject();
  // The name_hex field follows directly after the field it belongs to. U+00FF in "other" is valid
  // UTF-8, so it gets none, although its character code equals the byte that was lost in "name".
  EXPECT_EQ(w.text(),
            "{\n  \"name\": \"\\ufffd\",\n  \"name_hex\": \"ff\",\n  \"other\": \"\xc3\xbf\"\n}\n");
}

// The calls name only keys, values and brackets; commas, line breaks and indentation are left to
// the writer. It has to remember for each open level whether something was written there: the
// object after "x" needs a comma before it, and an empty container closes on the same line as {}
// or []. A line break follows the outermost bracket.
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
  // The packed date holds years since 1980 from bit 9, the month from bit 5 and the day below it:
  // 1980 + 44 is 2024. The packed time counts seconds in twos, so 15 shows as 30.
  EXPECT_EQ(FormatDosDate((44 << 9) | (3 << 5) | 5), "2024-03-05");
  EXPECT_EQ(FormatDosTime((10 << 11) | (20 << 5) | 15), "10:20:30");
  EXPECT_EQ(FormatDosDate(0), "1980-00-00");  // a damaged stamp shows as it is
  // Each letter keeps its own column and a dash marks a clear bit: 0x21 is read-only (0x01) and
  // archive (0x20), 0x06 is hidden (0x02) and system (0x04).
  EXPECT_EQ(AttributeLetters(0x21), "R--A");
  EXPECT_EQ(AttributeLetters(0x06), "-HS-");
  EXPECT_EQ(FormatRatio(50, 100), "50%");
  // Percentages round to the nearest: 33.3 gives 33 and 66.7 gives 67. An empty total shows a dash
  // instead of dividing by zero, and the five billion row needs more than 32 bits.
  EXPECT_EQ(FormatRatio(1, 3), "33%");
  EXPECT_EQ(FormatRatio(2, 3), "67%");
  EXPECT_EQ(FormatRatio(0, 0), "-");
  EXPECT_EQ(FormatRatio(5000000000ull, 5000000000ull), "100%");
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
  EXPECT_EQ(HumanBytes(10485760), "10.0 MiB");
  EXPECT_EQ(FormatDuration(7), "0:07");
  EXPECT_EQ(FormatDuration(3723), "1:02:03");
}

// Every byte of a name shows, unambiguously, and nothing reaches the
// terminal that it would act on.
TEST(FormatTest, PrintableEscapesControlsAndInvalidBytes) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"plain name.txt", "plain name.txt"},
      {"a\\b", "a\\\\b"},  // the escape character escapes itself
      {"\\x41", "\\\\x41"},  // so a name spelling an escape differs from the byte
      {"tab\tnl\ncr\r", "tab\\tnl\\ncr\\r"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"a\x1b]0;pwned\x07z", "a\\x1B]0;pwned\\x07z"},
      {"del\x7f", "del\\x7F"},
      {"\x9b" "31m", "\\x9B31m"},  // the raw C1 byte
      {"\xff", "\\xFF"},
      {"\xc3\xbf", "\xc3\xbf"},    // U+00FF stays, and differs from the raw byte
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xe9", "caf\\xE9"},     // an ANSI byte
      {"\xe4\xb8\xad\xe6\x96\x87.txt", "\xe4\xb8\xad\xe6\x96\x87.txt"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xc2\x80\xc2\x9b\xc2\x9f", "\\u0080\\u009B\\u009F"},  // C1 in UTF-8
      {"\xc2\xa0", "\xc2\xa0"},
      {"invoice\xe2\x80\xaetxt.exe", "invoice\\u202Etxt.exe"},
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "\\u061C\\u200E\\u200F\\u202A\\u202B\\u202C\\u202D"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xc3", "\\xC3"},                      // cut sequence
      {"\xc3(", "\\xC3("},
      {"\xc0\xaf", "\\xC0\\xAF"},             // overlong '/'
      {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"},    // overlong, three bytes
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},    // surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\x80", "\\x80"},                      // stray continuation byte
  };
  for (const Row& r : rows) {
    const std::string shown = Printable(r.in);
    EXPECT_EQ(shown, r.out);
    // unsigned char matters here: where plain char is signed, the bytes of UTF-8 characters would
    // be negative and fail the comparison with 0x20.
    for (unsigned char c : shown) {
      EXPECT_TRUE(c >= 0x20 && c != 0x7F) << "a control byte in " << shown;
    }
  }
}

TEST(MessageTest, FailuresSayWhatAndWhich) {
  struct Row {
    Failure failure;
    const char* path;
    const char* entry;
    const char* message;
    int status;
    int system_error = 0;
  };
  // The path leads the message unless it is the archive named in the call, and an entry follows in
  // brackets when there is no path to show. Damaged and UnsafeName name the entry itself instead.
  // InUse mentions the wait only for the archive, not for an output file. Names are escaped here
  // too, so a hostile one cannot reach the terminal raw.
  const Row rows[] = {
      {Failure::Damaged, "w.kst", "a.txt", "damaged entry a.txt", 2},
      {Failure::Damaged, "w.kst", "", "damaged archive", 2},
      {Failure::UnsafeName, "w.kst", "../x", "entry name refused as unsafe: ../x", 2},
      {Failure::UnsafeName, "w.kst", "\x1b[2J", "entry name refused as unsafe: \\x1B[2J", 2},
      {Failure::Damaged, "w.kst", "\xe2\x80\xae.txt", "damaged entry \\u202E.txt", 2},
      {Failure::DiskFull, "out/\x9b", "\x9b", "out/\\x9B: disk full", 2},
      {Failure::DiskFull, "out/a.txt", "a.txt", "out/a.txt: disk full", 2},
      {Failure::Io, "", "a.txt", "read or write failed (entry a.txt)", 2},
      {Failure::NotFound, "x.txt", "", "x.txt: not found", 2},
      {Failure::NotArchive, "w.kst", "", "not an archive of this format", 2},
      {Failure::NoMemory, "", "", "out of memory", 8},
      {Failure::Exists, "out/a.txt", "a.txt", "out/a.txt: exists, kept", 1},
      {Failure::NothingMatched, "w.kst", "", "nothing matched", 1},
      {Failure::InUse, "w.kst", "", "archive is in use by another program (waited 10 s for it)", 2},
      {Failure::InUse, "out/a.txt", "a.txt", "out/a.txt: in use by another program", 2},
      // The system's reason, when the library kept one, in place of the kind's.
      {Failure::DiskFull, "out/a.txt", "a.txt", "out/a.txt: No space left on device", 2, ENOSPC},
      {Failure::Io, "w.kst", "", "Permission denied", 2, EACCES},
      {Failure::Io, "", "a.txt", "Is a directory (entry a.txt)", 2, EISDIR},
      {Failure::NotFound, "d/x.txt", "", "d/x.txt: Not a directory", 2, ENOTDIR},
      {Failure::Io, "/dev/null", "", "/dev/null: not a plain file", 2, platform::kNotPlainFile},
  };
  for (const Row& r : rows) {
    // Zeroed first, then filled through snprintf, which cuts a text too long for the array and
    // still ends it. The "%s" keeps a percent sign in a name from being read as a format.
    ErrorInfo e{};
    e.failure = r.failure;
    e.system_error = r.system_error;
    std::snprintf(e.path, sizeof e.path, "%s", r.path);
    std::snprintf(e.entry, sizeof e.entry, "%s", r.entry);
    EXPECT_EQ(DescribeFailure(e, "w.kst"), r.message);
    EXPECT_EQ(StatusFor(r.failure), r.status) << r.message;
  }
  // The graver status wins from either side: the first call has it second, the next has it first.
  EXPECT_EQ(WorseStatus(kExitWarning, kExitError), kExitError);
  EXPECT_EQ(WorseStatus(kExitNoMemory, kExitError), kExitNoMemory);
  EXPECT_EQ(WorseStatus(kExitOk, kExitWarning), kExitWarning);
}

TEST(ProgressTest, LineFitsTheTerminal) {
  // 5 MiB in 2.0 seconds is 2.5 MiB/s, and the 5 MiB still to go take another 2 seconds at that
  // rate.
  std::string line = ProgressText("report.doc", 5 << 20, 10 << 20, 2.0, 80);
  EXPECT_EQ(line, "report.doc  5.0 MiB of 10.0 MiB  2.5 MiB/s  0:02 left");
  std::string longname(300, 'n');
  for (int width : {20, 40, 80, 200}) {
    std::string l = ProgressText(longname, 1, 2, 1.0, width);
    // Strictly less than the width, so the last column stays free. The name is plain ASCII, so
    // bytes and columns are the same number here.
    EXPECT_LT(static_cast<int>(l.size()), width) << width;
    EXPECT_NE(l.find("..."), std::string::npos) << l;
  }
  // With no time elapsed and nothing to do there is no rate to work out, so the speed and the time
  // left are omitted.
  EXPECT_EQ(ProgressText("x\x1b", 0, 0, 0.0, 80), "x\\x1B  0 B of 0 B");
}

// A cut name ends between whole characters and escapes: no half of a UTF-8
// sequence or of "\x9B" is left before the "...".
TEST(ProgressTest, NamesAreCutBetweenCharacters) {
  struct Row {
    std::string name;
    std::size_t columns;
    std::string out;
  };
  // The limit counts columns, not bytes, and the dots are part of it. A Chinese character takes
  // two columns: four of them need 8 and fit whole there, but in 7 only 4 columns remain beside
  // the dots, room for two. "ab" and three escapes need 2 + 3 * 4 = 14; of the 7 columns left
  // beside the dots, "ab" and one escape use 6, and a second would need 10. Below three columns
  // the dots themselves are cut.
  const Row rows[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven char", 10, "eleven ..."},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 5, "\xc3\xa9\xc3\xa9..."},
      {"ab\x9b\x9b\x9b", 10, "ab\\x9B..."},
      {"\xe2\x80\xae\xe2\x80\xae", 10, "\\u202E..."},
      {"\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad", 7, "\xe4\xb8\xad\xe4\xb8\xad..."},
      {"\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad", 8, "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"},
      {"abcdef", 2, ".."},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(PrintableFit(r.name, r.columns), r.out) << r.columns;
  }
}

}  // namespace
}  // namespace kestrun::cli
