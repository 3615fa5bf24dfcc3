// MatchPattern: 8.3-style wildcards applied to names of any length.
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

}  // namespace kestrun
