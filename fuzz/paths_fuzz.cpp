// Arbitrary path, pattern and target strings, of any length, given to every
// operation that takes one: Desarchive's target, ReadEntries' out_dir and
// patterns, Supprime's and DeleteEntries' patterns, Remplace's file_spec,
// Split's and AddFiles' paths, UnSplit's 260-byte buffer (filled to its end,
// with no NUL when the string is that long).
//
// Input: one selector byte (the operation), then the string. Strings that name
// paths are put under the sandbox directory, and ".." is defused, so the
// fuzzer can reach every length and shape without pointing the call at the
// rest of the machine (a caller's own target is trusted by design).
//
// Properties: no overflow or overread (the UnSplit buffer is a heap block of
// exactly 260 bytes; every string is a heap block of its exact length + 1), no
// crash, no leak, and nothing outside the sandbox changes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "archive/archive.h"
#include "fuzz_support.h"
#include "volumes/volumes.h"

namespace {

using namespace kestrun;
using fuzz::Bytes;

struct Fixture {
  std::string root, sb;
  Bytes archive, v0, v1;
};

const Fixture& Setup() {
  static Fixture f = [] {
    Fixture x;
    x.root = fuzz::ProcessDir("paths");
    x.sb = x.root + "/sb";
    mkdir((x.root + "/outside").c_str(), 0755);
    const char s[] = "sentinel\n";
    fuzz::WriteAll(x.root + "/outside/sentinel", reinterpret_cast<const std::uint8_t*>(s), sizeof s - 1);
    // Build the archive and the volumes once, with the library.
    mkdir(x.sb.c_str(), 0755);
    auto text = [](const std::string& p, const std::string& t) {
      fuzz::WriteAll(p, reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
    };
    text(x.sb + "/a.txt", "alpha alpha alpha alpha alpha alpha alpha alpha alpha alpha alpha\n");
    text(x.sb + "/Long file name here.text", std::string(400, 'L'));
    text(x.sb + "/B", "b");
    std::string a = x.sb + "/a.txt", b = x.sb + "/Long file name here.text", c = x.sb + "/B";
    const char* paths[] = {a.c_str(), b.c_str(), c.c_str()};
    auto ctx = std::make_unique<Context>();
    InitContext(*ctx);
    AddOptions opt;
    opt.create_new = true;
    FUZZ_CHECK(AddFiles(*ctx, (x.sb + "/A.ARV").c_str(), paths, 3, opt) == 0, "fixture archive");
    x.archive = fuzz::ReadAll(x.sb + "/A.ARV");
    text(x.sb + "/V.DAT", std::string(2500, 'v'));
    FUZZ_CHECK(volumes::Split(ctx->scratch, (x.sb + "/V.DAT").c_str(), 1500) == 2, "fixture volumes");
    x.v0 = fuzz::ReadAll(x.sb + "/V.P00");
    x.v1 = fuzz::ReadAll(x.sb + "/V.P01");
    return x;
  }();
  return f;
}

void Reset(const Fixture& f) {
  fuzz::EmptyDir(f.sb);
  mkdir((f.sb + "/sub").c_str(), 0755);
  auto text = [](const std::string& p, const std::string& t) {
    fuzz::WriteAll(p, reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
  };
  text(f.sb + "/a.txt", "alpha alpha alpha alpha alpha alpha alpha alpha alpha alpha alpha\n");
  text(f.sb + "/Long file name here.text", std::string(400, 'L'));
  text(f.sb + "/sub/c.txt", "c");
  fuzz::WriteAll(f.sb + "/A.ARV", f.archive);
  fuzz::WriteAll(f.sb + "/V.P00", f.v0);
  fuzz::WriteAll(f.sb + "/V.P01", f.v1);
}

std::unique_ptr<char[]> Exact(const std::string& s) {
  std::unique_ptr<char[]> p(new char[s.size() + 1]);
  std::memcpy(p.get(), s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Fixture& f = Setup();
  const std::uint8_t sel = data[0];
  std::string s(reinterpret_cast<const char*>(data + 1), size - 1);
  s = s.substr(0, s.find('\0'));
  for (std::size_t i = 0; (i = s.find("..", i)) != std::string::npos;) s[i + 1] = '_';
  const std::string in_sb = f.sb + "/" + s;

  Reset(f);
  const fuzz::Tree before = fuzz::TakeSnapshot(f.root, {"sb"});
  auto ctx = std::make_unique<Context>();
  InitContext(*ctx);
  const std::string archive = f.sb + "/A.ARV";
  auto str = Exact(s);
  auto path = Exact(in_sb);
  std::int32_t r = 0;
  const char* what = "";
  switch (sel % 9) {
    case 0:
      what = "Desarchive";
      r = Desarchive(*ctx, archive.c_str(), path.get());
      break;
    case 1: {
      what = "ReadEntries(Extract)";
      ReadOptions opt;
      opt.out_dir = path.get();
      opt.overwrite = (sel & 16) ? Overwrite::Always : Overwrite::Never;
      r = ReadEntries(*ctx, archive.c_str(), opt);
      break;
    }
    case 2:
      what = "Supprime";
      r = Supprime(*ctx, archive.c_str(), str.get());
      break;
    case 3:
      what = "Remplace";
      r = Remplace(*ctx, archive.c_str(), path.get());
      break;
    case 4: {
      what = "DeleteEntries";
      const char* patterns[] = {str.get(), "B"};
      r = DeleteEntries(*ctx, archive.c_str(), patterns, (sel & 16) ? 2 : 1);
      break;
    }
    case 5: {
      what = "ReadEntries(Test)";
      const char* patterns[] = {str.get()};
      ReadOptions opt;
      opt.mode = ReadMode::Test;
      opt.patterns = patterns;
      opt.pattern_count = 1;
      r = ReadEntries(*ctx, archive.c_str(), opt);
      break;
    }
    case 6:
      what = "Split";
      r = volumes::Split(ctx->scratch, path.get(), 1500);
      break;
    case 7: {
      what = "UnSplit";
      // The caller's buffer: 260 bytes, filled from the string, no NUL when the
      // string is 260 characters or more.
      std::unique_ptr<char[]> buf(new char[260]);
      std::memset(buf.get(), 0, 260);
      std::memcpy(buf.get(), in_sb.data(), in_sb.size() < 260 ? in_sb.size() : 260);
      r = volumes::UnSplit(ctx->scratch, buf.get());
      break;
    }
    case 8: {
      what = "AddFiles";
      const char* paths[] = {path.get()};
      AddOptions opt;
      r = AddFiles(*ctx, archive.c_str(), paths, 1, opt);
      break;
    }
  }
  (void)r;
  fuzz::CheckNoLeaks(what);
  std::string diff = fuzz::Diff(before, fuzz::TakeSnapshot(f.root, {"sb"}));
  FUZZ_CHECK(diff.empty(), "%s wrote outside the sandbox: %s", what, diff.c_str());
  return 0;
}
