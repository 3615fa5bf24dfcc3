// The one rule for a name that may be created in a directory (see platform.h).
// The same on every build, so that an archive or a set of volumes behaves the
// same wherever it is opened: a name Windows would turn into a device, or
// quietly shorten, is refused on POSIX too.
#include <cstddef>
#include <cstring>

#include "platform/platform.h"

namespace kestrun::platform {

namespace {

unsigned char Upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// True when the first n bytes of s are word in ASCII, ignoring case.
bool SameIgnoringCase(const unsigned char* s, std::size_t n, const char* word) {
  if (std::strlen(word) != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (Upper(s[i]) != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

bool IsSuperscriptDigit(unsigned char c) { return c == 0xB9 || c == 0xB2 || c == 0xB3; }

// The names Windows opens as a device whatever the directory and extension.
constexpr const char* kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};

// stem is the part of a name that Windows matches against its devices: the
// text before the first dot, with trailing spaces cut ("Com1 .log" -> "Com1").
bool IsDeviceStem(const unsigned char* stem, std::size_t n) {
  for (const char* device : kDevices) {
    if (SameIgnoringCase(stem, n, device)) return true;
  }
  if (n < 4) return false;
  if (!SameIgnoringCase(stem, 3, "COM") && !SameIgnoringCase(stem, 3, "LPT")) return false;
  // COM0-COM9 and LPT0-LPT9; the superscripts one, two and three as the single
  // byte of the ANSI code page, or as their two-byte UTF-8 form (C2 B9 ...).
  if (n == 4) return (stem[3] >= '0' && stem[3] <= '9') || IsSuperscriptDigit(stem[3]);
  return n == 5 && stem[3] == 0xC2 && IsSuperscriptDigit(stem[4]);
}

}  // namespace

bool IsSafeFileName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(name);
  std::size_t length = 0;
  std::size_t first_dot = 0;
  bool dot_seen = false;
  for (; s[length] != '\0'; ++length) {
    const unsigned char c = s[length];
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':') return false;
    if (c == '.' && !dot_seen) {
      dot_seen = true;
      first_dot = length;
    }
  }
  // Windows strips a trailing dot or space, so such a name would create a
  // different file there than here; this also covers "." and "..".
  if (s[length - 1] == '.' || s[length - 1] == ' ') return false;
  std::size_t stem = dot_seen ? first_dot : length;
  while (stem > 0 && s[stem - 1] == ' ') --stem;
  return !IsDeviceStem(s, stem);
}

bool IsPortableFileName(const char* name) {
  return IsSafeFileName(name) && std::strpbrk(name, "<>\"|?*") == nullptr;
}

bool RandomNameCharacters(char* out, std::size_t n) {
  constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::uint8_t bytes[16];
  if (n > sizeof bytes || !RandomBytes(bytes, n)) {
    if (n > sizeof bytes) SetLastError(Error::Invalid);
    return false;
  }
  // Taken modulo 36: the first four characters come a little more often,
  // which leaves a neighbour still far from guessing a name.
  for (std::size_t i = 0; i < n; ++i) out[i] = kAlphabet[bytes[i] % 36];
  return true;
}

}  // namespace kestrun::platform
