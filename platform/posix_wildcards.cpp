// Wildcard matching of file names on POSIX, by the Windows rules. Pure:
// nothing here touches a file.

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix_internal.h"

namespace kestrun::platform::posix {

// ---------------------------------------------------------------------------
// Wildcards

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows wildcard rules, ignoring ASCII case as Windows file systems do:
//  - '*' matches any run of characters, dots included ("*.*" is everything),
//    except that a '*' followed by a dot stops at the name's last dot;
//  - '?' matches one character, or nothing at the end of the name or before
//    a dot (so "a???" matches "a" and "ab", and "a?.txt" matches "a.txt");
//  - a '.' that ends the pattern or is followed only by wildcards also
//    matches the end of a name without that dot ("readme.*" matches
//    "readme", "*." matches names without a dot).
//
// Each '*' tries every place in the name, so a pattern with many stars would
// take exponential time; a table of the (pattern, name) positions already
// known to fail keeps every match within pattern length x name length steps.
class WildMatcher {
 public:
  WildMatcher(const char* pattern, const char* name)
      : p0_(pattern), n0_(name), p_len_(std::strlen(pattern)), n_len_(std::strlen(name)),
        failed_((p_len_ + 1) * (n_len_ + 1), 0) {}

  bool Matches() { return Match(p0_, n0_); }

 private:
  bool Match(const char* p, const char* n) {
    for (;;) {
      if (*p == '\0') return *n == '\0';
      if (*p == '*') {
        while (*p == '*') ++p;
        if (*p == '\0') return true;
        // A '*' before a dot stops at the name's last dot, so that "*.txt"
        // means "extension txt" and "*." means "no extension".
        const char* limit = n + std::strlen(n);
        if (*p == '.') {
          const char* last_dot = std::strrchr(n, '.');
          if (last_dot) limit = last_dot;
        }
        for (const char* s = n; s <= limit; ++s) {
          char& known_failure = failed_[static_cast<std::size_t>(p - p0_) * (n_len_ + 1) +
                                        static_cast<std::size_t>(s - n0_)];
          if (known_failure) continue;
          if (Match(p, s)) return true;
          known_failure = 1;
        }
        return false;
      }
      if (*p == '?') {
        ++p;
        if (*n != '\0' && *n != '.') ++n;  // at the end or a dot it matches nothing
        continue;
      }
      if (*p == '.' && *n == '\0') {
        const char* rest = p + 1;
        while (*rest == '*' || *rest == '?') ++rest;
        return *rest == '\0';
      }
      if (FoldAscii(*p) != FoldAscii(*n)) return false;
      ++p;
      ++n;
    }
  }

  const char* p0_;
  const char* n0_;
  std::size_t p_len_;
  std::size_t n_len_;
  std::vector<char> failed_;
};

bool WildMatch(const char* pattern, const char* name) { return WildMatcher(pattern, name).Matches(); }

bool HasWildcards(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

}  // namespace kestrun::platform::posix
