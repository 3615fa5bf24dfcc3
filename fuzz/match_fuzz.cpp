// MatchPattern on arbitrary name/pattern pairs, against a reference matcher
// written here from the rule, plus the rule's symmetry.
//
// The rule: each string is cut at its last dot into a base part and an
// extension part (which keeps the dot); an empty extension part becomes ".".
// Base is compared with base, extension with extension. Two parts match when,
// over the length of the longer one (NUL past the end of the shorter), every
// position holds equal characters or a '?' on either side, until a position
// where either side holds '*', which ends the part with success.
//
// Input: name and pattern separated by the first NUL byte (a second NUL ends
// the pattern). Both strings live in heap blocks of exactly their length + 1.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "archive/archive.h"
#include "fuzz_support.h"

namespace {

bool RefPart(const std::string& x, const std::string& y) {
  std::size_t n = x.size() > y.size() ? x.size() : y.size();
  for (std::size_t i = 0; i < n; ++i) {
    char a = i < x.size() ? x[i] : '\0';
    char b = i < y.size() ? y[i] : '\0';
    if (a == b || a == '?' || b == '?') continue;
    if (a == '*' || b == '*') return true;
    return false;
  }
  return true;
}

void RefSplit(const std::string& s, std::string* base, std::string* ext) {
  std::size_t dot = s.rfind('.');
  if (dot == std::string::npos) {
    *base = s;
    *ext = "";
  } else {
    *base = s.substr(0, dot);
    *ext = s.substr(dot);
  }
  if (ext->empty()) *ext = ".";
}

int RefMatch(const std::string& name, const std::string& pattern) {
  std::string n1, n2, p1, p2;
  RefSplit(name, &n1, &n2);
  RefSplit(pattern, &p1, &p2);
  return RefPart(n1, p1) && RefPart(n2, p2) ? 1 : 0;
}

std::unique_ptr<char[]> Exact(const std::string& s) {
  std::unique_ptr<char[]> p(new char[s.size() + 1]);
  std::memcpy(p.get(), s.c_str(), s.size() + 1);
  return p;
}

bool PartsFit(const std::string& s) {
  std::size_t dot = s.rfind('.');
  std::size_t base = dot == std::string::npos ? s.size() : dot;
  std::size_t ext = dot == std::string::npos ? 0 : s.size() - dot;
  return base <= 255 && ext <= 255;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  const char* sep = static_cast<const char*>(std::memchr(p, 0, size));
  std::string name(p, sep ? sep : end);
  std::string pattern;
  if (sep) {
    const char* q = sep + 1;
    const char* sep2 = static_cast<const char*>(std::memchr(q, 0, static_cast<std::size_t>(end - q)));
    pattern.assign(q, sep2 ? sep2 : end);
  }
  auto n = Exact(name);
  auto pt = Exact(pattern);
  int ab = kestrun::MatchPattern(n.get(), pt.get());
  int ba = kestrun::MatchPattern(pt.get(), n.get());
  FUZZ_CHECK(ab == 0 || ab == 1, "result %d", ab);
  FUZZ_CHECK(ab == ba, "not symmetric: ('%s','%s') gives %d, swapped %d", name.c_str(), pattern.c_str(), ab, ba);
  // Parts longer than 255 characters never reach the matcher from the library's
  // own callers, and their handling is free; only the safety of the call is
  // checked for them.
  if (PartsFit(name) && PartsFit(pattern)) {
    int ref = RefMatch(name, pattern);
    FUZZ_CHECK(ab == ref, "('%s','%s') gives %d, the rule gives %d", name.c_str(), pattern.c_str(), ab, ref);
  }
  return 0;
}
