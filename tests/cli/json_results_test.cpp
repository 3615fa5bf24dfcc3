// --json on a, u, t, x, d and recover: one document on standard output
// with a record per entry (its outcome, and why where it is not plain
// success) and the totals, checked against what each run did on a mixed
// archive; the exit status and the summary on standard error stay.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "cli/cli_runner.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

// A JSON value, parsed strictly enough that a document the tool writes
// wrong (a missing comma, a raw control character, trailing bytes) fails.
struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool flag = false;
  std::uint64_t number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> fields;

  const Json* Find(const std::string& key) const {
    for (const auto& f : fields) {
      if (f.first == key) return &f.second;
    }
    return nullptr;
  }
  std::string Str(const std::string& key) const {
    const Json* v = Find(key);
    return v != nullptr && v->kind == String ? v->text : "<none>";
  }
  std::uint64_t Num(const std::string& key) const {
    const Json* v = Find(key);
    return v != nullptr && v->kind == Number ? v->number : ~std::uint64_t{0};
  }
};

class Parser {
 public:
  explicit Parser(const std::string& s) : s_(s) {}

  bool Document(Json* out) {
    if (!Value(out)) return false;
    Space();
    return at_ == s_.size();
  }

 private:
  void Space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t' || s_[at_] == '\r')) ++at_;
  }
  bool Eat(char c) {
    Space();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  static void PutUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool Str(std::string* out) {
    if (!Eat('"')) return false;
    while (at_ < s_.size()) {
      const char c = s_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;  // raw control characters are not JSON
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      if (e == 'u') {
        if (at_ + 4 > s_.size()) return false;
        PutUtf8(*out, static_cast<std::uint32_t>(std::stoul(s_.substr(at_, 4), nullptr, 16)));
        at_ += 4;
      } else if (e == '"' || e == '\\' || e == '/') {
        *out += e;
      } else if (e == 'n') {
        *out += '\n';
      } else if (e == 't') {
        *out += '\t';
      } else {
        return false;
      }
    }
    return false;
  }
  bool Value(Json* v) {
    Space();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '"') {
      v->kind = Json::String;
      return Str(&v->text);
    }
    if (c == '{') {
      ++at_;
      v->kind = Json::Object;
      if (Eat('}')) return true;
      do {
        std::string key;
        Json item;
        if (!Str(&key) || !Eat(':') || !Value(&item)) return false;
        v->fields.emplace_back(key, std::move(item));
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      ++at_;
      v->kind = Json::Array;
      if (Eat(']')) return true;
      do {
        Json item;
        if (!Value(&item)) return false;
        v->items.push_back(std::move(item));
      } while (Eat(','));
      return Eat(']');
    }
    if (s_.compare(at_, 4, "true") == 0 || s_.compare(at_, 5, "false") == 0) {
      v->kind = Json::Bool;
      v->flag = s_[at_] == 't';
      at_ += v->flag ? 4 : 5;
      return true;
    }
    if (c >= '0' && c <= '9') {
      v->kind = Json::Number;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') v->number = v->number * 10 + (s_[at_++] - '0');
      return true;
    }
    return false;
  }

  const std::string& s_;
  std::size_t at_ = 0;
};

// What a record says: its outcome, and the facts a test looks at.
struct Record {
  std::string outcome;
  std::string path = "";    // "<none>" when the record has none
  std::string reason = "";  // a part of it; "" when it must have none
};

class JsonResultsTest : public CliDirTest {
 protected:
  // Runs the command and checks its document: its command word, each
  // entry's record by name (and only those), and the totals of each
  // outcome, which must be the records' own counts.
  void Check(const std::vector<std::string>& args, int status, const char* command,
             const std::map<std::string, Record>& expected, const std::vector<std::string>& err = {}) {
    std::string shown;
    for (const std::string& a : args) shown += " " + a;
    SCOPED_TRACE("kestrun" + shown);
    const CliResult r = Run(args);
    EXPECT_EQ(r.status, status) << r.out << r.err;
    for (const std::string& e : err) EXPECT_TRUE(Has(r.err, e)) << "stderr lacks '" << e << "':\n" << r.err;
    Json doc;
    ASSERT_TRUE(Parser(r.out).Document(&doc)) << "not one JSON document:\n" << r.out;
    EXPECT_EQ(doc.Str("command"), command);
    const Json* entries = doc.Find("entries");
    const Json* totals = doc.Find("totals");
    ASSERT_TRUE(entries != nullptr && entries->kind == Json::Array && totals != nullptr) << r.out;
    std::map<std::string, std::uint64_t> counted;
    std::map<std::string, bool> seen;
    for (const Json& e : entries->items) {
      const std::string name = e.Str("name");
      ++counted[e.Str("outcome")];
      const auto want = expected.find(name);
      if (want == expected.end()) {
        ADD_FAILURE() << "a record of " << name << " (" << e.Str("outcome") << ")\n" << r.out;
        continue;
      }
      seen[name] = true;
      EXPECT_EQ(e.Str("outcome"), want->second.outcome) << name;
      if (!want->second.path.empty()) {
        EXPECT_EQ(e.Str("path"), want->second.path) << name;
      }
      if (want->second.reason.empty()) {
        EXPECT_EQ(e.Find("reason"), nullptr) << name << ": " << e.Str("reason");
      } else {
        EXPECT_TRUE(Has(e.Str("reason"), want->second.reason)) << name << ": " << e.Str("reason");
      }
    }
    for (const auto& want : expected) EXPECT_TRUE(seen[want.first]) << "no record of " << want.first << "\n" << r.out;
    EXPECT_EQ(totals->Num("entries"), entries->items.size());
    for (const auto& f : totals->fields) {
      if (f.first == "entries" || f.first == "size" || f.first == "packed_size") continue;
      EXPECT_EQ(f.second.number, counted[f.first]) << "totals." << f.first << "\n" << r.out;
      counted.erase(f.first);
    }
    EXPECT_TRUE(counted.empty()) << "an outcome the totals lack: " << counted.begin()->first;
    last_ = doc;
  }

  Json last_;
};

constexpr std::int64_t kStamp = 1709634030;  // 2024-03-05 10:20:30 UTC; the tool runs with TZ=UTC

TEST_F(JsonResultsTest, AddAndUpdateRecordEachFileAddedReplacedUpdatedOrSkipped) {
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
    WriteText(Path(name), std::string(name) + " holds this\n");
    SetMtime(Path(name), kStamp);
  }
  ::mkdir(Path("adir").c_str(), 0755);
  Check({"a", "--json", "A.kst", "one.txt", "gone.txt", "two.txt", "adir"}, 1, "add",
        {{"one.txt", {"added", "one.txt"}},
         {"two.txt", {"added", "two.txt"}},
         {"gone.txt", {"skipped", "gone.txt", "No such file or directory"}},
         {"adir", {"skipped", "adir", "is a directory"}}},
        {"kestrun: A.kst: added 2 files, skipped 2"});
  EXPECT_EQ(last_.Find("totals")->Num("size"), 2 * std::string("one.txt holds this\n").size());
  EXPECT_FALSE(last_.Find("dry_run")->flag);
  // A dry run says the same of what it would do, and changes nothing.
  Check({"a", "-n", "--json", "A.kst", "one.txt", "three.txt"}, 0, "add",
        {{"one.txt", {"replaced"}}, {"three.txt", {"added"}}}, {"would add 1 file, replace 1; nothing changed"});
  EXPECT_TRUE(last_.Find("dry_run")->flag);
  Check({"a", "--json", "A.kst", "one.txt", "three.txt"}, 0, "add",
        {{"one.txt", {"replaced"}}, {"three.txt", {"added"}}});
  // u: a newer file updates its entry, one as old does not, a new one is added.
  WriteText(Path("two.txt"), "two.txt changed\n");
  SetMtime(Path("two.txt"), kStamp + 60);
  WriteText(Path("four.txt"), "four\n");
  Check({"u", "--json", "A.kst", "one.txt", "two.txt", "four.txt", "gone.txt"}, 1, "update",
        {{"one.txt", {"skipped", "one.txt", "not newer"}},
         {"two.txt", {"updated", "two.txt"}},
         {"four.txt", {"added", "four.txt"}},
         {"gone.txt", {"skipped", "gone.txt", "No such file or directory"}}},
        {"updated 1 file, added 1, 1 not newer, skipped 1"});
  CliResult listed = Run({"l", "-b", "A.kst"});
  EXPECT_EQ(listed.out, "one.txt\nthree.txt\ntwo.txt\nfour.txt\n");
  // -v lines go to standard error, so that standard output stays JSON.
  WriteText(Path("five.txt"), "five\n");
  Check({"a", "-v", "--json", "A.kst", "five.txt"}, 0, "add", {{"five.txt", {"added"}}}, {"added five.txt"});
}

// One mixed archive: entries that test and extract, one whose data is
// damaged, one whose name extraction refuses, one whose name is not UTF-8,
// and for x a file already in the way.
TEST_F(JsonResultsTest, TestExtractDeleteAndRecoverRecordEachEntrysOutcome) {
  const std::string bad_name = "bad.txt";
  Bytes archive = StoredArchiveOfNames({"ok1.txt", bad_name, "../evil.txt", "\xff.bin", "ok2.txt"});
  // The second entry's first data byte, after the header, the first entry and its own header.
  const std::size_t first = kEntryHeaderSize + std::string("ok1.txt\n").size() + std::string("ok1.txt").size() + 1;
  WriteBytes(Path("M.kst"), CorruptAt(archive, kArchiveHeaderSize + first + kEntryHeaderSize, 0x20));

  Check({"t", "--json", "M.kst"}, 2, "test",
        {{"ok1.txt", {"tested", "<none>"}},
         {bad_name, {"damaged", "<none>", "damaged entry bad.txt"}},
         {"../evil.txt", {"tested"}},
         {"\xef\xbf\xbd.bin", {"tested"}},
         {"ok2.txt", {"tested"}}},
        {"kestrun: M.kst: damaged entry bad.txt", "M.kst: 1 of 5 entries damaged"});
  // The exact bytes of a name that is not UTF-8.
  for (const Json& e : last_.Find("entries")->items) {
    if (e.Str("name") == "\xef\xbf\xbd.bin") {
      EXPECT_EQ(e.Str("name_hex"), "ff2e62696e");
    }
    if (e.Str("name") == "ok1.txt") {
      EXPECT_EQ(e.Find("name_hex"), nullptr);
    }
  }

  ::mkdir(Path("out").c_str(), 0755);
  WriteText(Path("out/ok2.txt"), "in the way, and longer than the entry\n");
  Check({"x", "--json", "M.kst", "-o", "out"}, 2, "extract",
        {{"ok1.txt", {"extracted", "out/ok1.txt"}},
         {bad_name, {"damaged", "out/bad.txt", "damaged entry bad.txt"}},
         {"../evil.txt", {"refused", "<none>", "the name"}},
         {"\xef\xbf\xbd.bin", {"extracted", "out/\xef\xbf\xbd.bin"}},
         {"ok2.txt", {"kept", "out/ok2.txt", "exists"}}},
        {"out/ok2.txt: exists, not replaced", "entry name refused as unsafe: ../evil.txt"});
  EXPECT_EQ(ListDir(Path("out")), (std::vector<std::string>{"ok1.txt", "ok2.txt", "\xff.bin"}));
  // The dry run's records: what x would do, the damage unseen as it reads no data.
  Check({"x", "-n", "--json", "M.kst", "-o", "out"}, 2, "extract",
        {{"ok1.txt", {"kept", "out/ok1.txt", "exists"}},
         {bad_name, {"extracted", "out/bad.txt"}},
         {"../evil.txt", {"refused", "<none>", "the name"}},
         {"\xef\xbf\xbd.bin", {"kept", "", "exists"}},
         {"ok2.txt", {"kept", "", "exists"}}},
        {"would extract 1 file"});
  // -x leaves entries out of the document as out of the run.
  Check({"t", "--json", "M.kst", "-x", "bad.txt", "-x", "*evil*"}, 0, "test",
        {{"ok1.txt", {"tested"}}, {"\xef\xbf\xbd.bin", {"tested"}}, {"ok2.txt", {"tested"}}});

  WriteBytes(Path("D.kst"), StoredArchiveOfNames({"ok1.txt", "keep.txt", "ok2.txt"}));
  Check({"d", "-n", "--json", "D.kst", "ok*"}, 0, "delete", {{"ok1.txt", {"deleted"}}, {"ok2.txt", {"deleted"}}});
  EXPECT_TRUE(last_.Find("dry_run")->flag);
  Check({"d", "--json", "D.kst", "ok*"}, 0, "delete", {{"ok1.txt", {"deleted"}}, {"ok2.txt", {"deleted"}}},
        {"deleted 2 entries, 1 left"});
  EXPECT_EQ(Run({"l", "-b", "D.kst"}).out, "keep.txt\n");

  // recover's document names each entry it keeps with the same outcome word.
  const CliResult r = Run({"recover", "-n", "--json", "M.kst"});
  Json doc;
  ASSERT_TRUE(Parser(r.out).Document(&doc)) << r.out;
  const Json* kept = doc.Find("kept");
  ASSERT_TRUE(kept != nullptr);
  EXPECT_EQ(kept->items.size(), 4u) << r.out;  // all but the damaged one
  for (const Json& e : kept->items) EXPECT_EQ(e.Str("outcome"), "kept") << e.Str("name");
}

}  // namespace
}  // namespace kestrun::testing
