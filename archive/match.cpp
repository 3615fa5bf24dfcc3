// MatchPattern: 8.3-style wildcards applied to names of any length; and
// MatchGlob: the shell's glob, which the tool uses.
//
// Both strings are cut at their last dot into a base part and an extension
// part (the extension keeps its dot; a string without a dot gets the extension
// "."), and the two pairs of parts are compared position by position. A
// position past the end of the shorter part reads as NUL, which is what lets
// `?` stand for "one character or none" at the end of a part. The test at each
// position looks at both characters the same way, so the function is
// symmetric: MatchPattern(a, b) == MatchPattern(b, a).
//
// Parts are compared in full, however long: a part of more than 255
// characters is neither cut nor refused. Cutting would let a long name match
// a pattern that only matches its first 255 characters (and Supprime would
// then delete it); refusing would make such names unreachable. For parts of up
// to 255 characters this is exactly the comparison over 256-byte zero-filled
// part buffers.
#include <cstring>

#include "archive/archive.h"

namespace kestrun {

namespace {

struct Part {
  const char* text;
  std::size_t length;
  char At(std::size_t i) const { return i < length ? text[i] : '\0'; }
};

// The part rule: equal characters or a `?` on either side match one
// position; otherwise a `*` on either side matches the rest of the part.
bool PartsMatch(const Part& x, const Part& y) {
  const std::size_t n = x.length > y.length ? x.length : y.length;
  for (std::size_t i = 0; i < n; ++i) {
    const char a = x.At(i);
    const char b = y.At(i);
    if (a == b || a == '?' || b == '?') continue;
    return a == '*' || b == '*';
  }
  return true;
}

void Split(const char* s, Part* base, Part* ext) {
  const char* dot = std::strrchr(s, '.');
  const std::size_t length = std::strlen(s);
  if (dot == nullptr) {
    *base = Part{s, length};
    *ext = Part{".", 1};  // a missing extension compares as a lone dot
    return;
  }
  *base = Part{s, static_cast<std::size_t>(dot - s)};
  *ext = Part{dot, length - static_cast<std::size_t>(dot - s)};
}

}  // namespace

int MatchPattern(const char* name, const char* pattern) {
  Part name_base, name_ext, pattern_base, pattern_ext;
  Split(name != nullptr ? name : "", &name_base, &name_ext);
  Split(pattern != nullptr ? pattern : "", &pattern_base, &pattern_ext);
  if (!PartsMatch(name_base, pattern_base)) return 0;
  return PartsMatch(name_ext, pattern_ext) ? 1 : 0;
}

namespace {

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One token of a glob: a literal character, `?`, or a class. `*` is handled
// by the caller. Sets *length to the pattern bytes the token takes.
bool TokenMatches(const char* p, char c, std::size_t* length) {
  if (*p == '?') {
    *length = 1;
    return true;
  }
  if (*p == '\\' && p[1] != '\0') {
    *length = 2;
    return FoldAscii(p[1]) == FoldAscii(c);
  }
  if (*p == '[') {
    // A class; without its closing bracket the bracket is a literal.
    const char* q = p + 1;
    const bool negated = *q == '!' || *q == '^';
    if (negated) ++q;
    const char* items = q;
    bool in = false;
    const char lower = FoldAscii(c);
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    while (*q != '\0' && (*q != ']' || q == items)) {
      char first = *q;
      if (first == '\\' && q[1] != '\0') first = *++q;
      ++q;
      char last = first;
      if (*q == '-' && q[1] != ']' && q[1] != '\0') {
        last = q[1];
        q += 2;
        if (last == '\\' && *q != '\0') last = *q++;
      }
      const auto u = [](char x) { return static_cast<unsigned char>(x); };
      if ((u(lower) >= u(first) && u(lower) <= u(last)) || (u(upper) >= u(first) && u(upper) <= u(last))) {
        in = true;
      }
    }
    if (*q == ']') {
      *length = static_cast<std::size_t>(q + 1 - p);
      return in != negated;
    }
  }
  *length = 1;
  return FoldAscii(*p) == FoldAscii(c);
}

}  // namespace

// The classic one-backtrack walk: every token but `*` takes exactly one
// character, so on a mismatch only the last `*` needs to take one more.
// Linear in practice and never exponential, whatever the pattern.
int MatchGlob(const char* name, const char* pattern) {
  if (name == nullptr) name = "";
  if (pattern == nullptr) pattern = "";
  const char* n = name;
  const char* p = pattern;
  const char* star_p = nullptr;  // the pattern just after the last `*`
  const char* star_n = nullptr;  // where that `*` ends in the name so far
  while (*n != '\0') {
    std::size_t length = 0;
    if (*p == '*') {
      while (*p == '*') ++p;
      star_p = p;
      star_n = n;
      continue;
    }
    if (*p != '\0' && TokenMatches(p, *n, &length)) {
      p += length;
      ++n;
      continue;
    }
    if (star_p == nullptr) return 0;
    p = star_p;
    n = ++star_n;
  }
  while (*p == '*') ++p;
  return *p == '\0' ? 1 : 0;
}

int MatchEntryName(PatternRule rule, const char* upper_name, const char* upper_pattern) {
  return rule == PatternRule::Glob ? MatchGlob(upper_name, upper_pattern)
                                   : MatchPattern(upper_name, upper_pattern);
}

}  // namespace kestrun
