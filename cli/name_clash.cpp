// Names that would be one file on another system (cli/name_clash.h).
#include "cli/name_clash.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "cli/commands.h"
#include "cli/format.h"
#include "kestrun/archive.h"

namespace kestrun::cli {

namespace {

struct CodePointMap {
  std::uint32_t from;
  std::uint32_t to;
};

struct Decomposition {
  std::uint32_t code;
  std::uint32_t first;   // index in kDecomposed
  std::uint32_t length;  // code points there
};

#include "cli/unicode_folding.inc"

// A byte that is not part of a UTF-8 sequence stands for itself, above
// every code point, so that it never equals one.
constexpr std::uint32_t kRawByte = 0x110000;

std::u32string Decode(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      ok = (t >> 6) == 2;
      cp = cp << 6 | (t & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    constexpr std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kLeast[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      out.push_back(kRawByte + c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

const CodePointMap* FindMap(const CodePointMap* begin, const CodePointMap* end, std::uint32_t code) {
  const CodePointMap* at =
      std::lower_bound(begin, end, code, [](const CodePointMap& e, std::uint32_t c) { return e.from < c; });
  return at != end && at->from == code ? at : nullptr;
}

std::u32string Fold(const std::u32string& in) {
  std::u32string out = in;
  for (char32_t& c : out) {
    const CodePointMap* m = FindMap(std::begin(kSimpleFolding), std::end(kSimpleFolding), c);
    if (m != nullptr) c = m->to;
  }
  return out;
}

unsigned CombiningClass(std::uint32_t c) {
  const CodePointMap* m = FindMap(std::begin(kCombiningClasses), std::end(kCombiningClasses), c);
  return m != nullptr ? m->to : 0;
}

// Canonical decomposition with the marks of each run put in the canonical
// order (by combining class, stable).
std::u32string Nfd(const std::u32string& in) {
  constexpr std::uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
  constexpr std::uint32_t kTCount = 28, kNCount = 21 * 28, kSCount = 19 * kNCount;
  std::u32string out;
  for (const char32_t c : in) {
    if (c >= kSBase && c < kSBase + kSCount) {
      const std::uint32_t s = c - kSBase;
      out.push_back(kLBase + s / kNCount);
      out.push_back(kVBase + (s % kNCount) / kTCount);
      if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
      continue;
    }
    const Decomposition* d = std::lower_bound(
        std::begin(kDecompositions), std::end(kDecompositions), static_cast<std::uint32_t>(c),
        [](const Decomposition& e, std::uint32_t v) { return e.code < v; });
    if (d != std::end(kDecompositions) && d->code == c) {
      out.append(kDecomposed + d->first, kDecomposed + d->first + d->length);
    } else {
      out.push_back(c);
    }
  }
  for (std::size_t i = 0; i < out.size();) {
    if (CombiningClass(out[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < out.size() && CombiningClass(out[end]) != 0) ++end;
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(end),
                     [](char32_t a, char32_t b) { return CombiningClass(a) < CombiningClass(b); });
    i = end;
  }
  return out;
}

}  // namespace

std::u32string WindowsNameKey(const std::string& name) { return Fold(Decode(name)); }

std::u32string MacNameKey(const std::string& name) { return Nfd(Fold(Nfd(Decode(name)))); }

std::u32string DecomposedName(const std::string& name) { return Nfd(Decode(name)); }

const char* FoldingTableVersion() { return kFoldingTableVersion; }

std::vector<std::string> NameClashWarnings(const std::vector<std::string>& paths) {
  std::vector<std::string> lines;
  // The first path of each key, and for each later path the systems it
  // clashes with that first one on.
  std::map<std::u32string, std::size_t> windows, mac;
  std::map<std::string, std::size_t> aliases;
  std::map<std::pair<std::size_t, std::size_t>, int> pairs;  // bit 1 Windows, bit 2 macOS
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string name = BaseName(paths[i]);
    const std::string upper = Upper(name);
    auto w = windows.emplace(WindowsNameKey(name), i);
    if (!w.second && Upper(BaseName(paths[w.first->second])) != upper) pairs[{w.first->second, i}] |= 1;
    auto m = mac.emplace(MacNameKey(name), i);
    if (!m.second && Upper(BaseName(paths[m.first->second])) != upper) pairs[{m.first->second, i}] |= 2;
  }
  for (const auto& p : pairs) {
    const char* where = p.second == 3 ? "Windows and macOS" : p.second == 1 ? "Windows" : "macOS";
    lines.push_back(Printable(paths[p.first.first]) + " and " + Printable(paths[p.first.second]) +
                    " would be one file on " + where + "; both are added");
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    char alias[13];
    if (!EntryShortName(paths[i].c_str(), alias)) continue;
    auto a = aliases.emplace(alias, i);
    if (a.second) continue;
    lines.push_back(Printable(paths[a.first->second]) + " and " + Printable(paths[i]) +
                    " would both get the 8.3 alias " + Printable(alias) + "; both are added");
  }
  return lines;
}

}  // namespace kestrun::cli
