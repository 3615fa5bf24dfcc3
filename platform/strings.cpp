// Path splitting and ASCII case helpers with the C runtime's effects in its
// default locale, written here so that both platforms give the same results.
#include <cstring>

#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kestrun::platform {

namespace {

// Longest part SplitPath delivers, without its NUL.
constexpr std::size_t kMaxPart = 255;

// On Windows a byte can open a double-byte character of the ANSI code page;
// its second byte may look like a separator or a dot and must be stepped over.
// POSIX paths are plain bytes.
bool IsLeadByte(unsigned char c) {
#if defined(_WIN32)
  return IsDBCSLeadByte(c) != 0;
#else
  (void)c;
  return false;
#endif
}

void CopyPart(char* out, const char* begin, const char* end) {
  if (!out) return;
  std::size_t n = static_cast<std::size_t>(end - begin);
  if (n > kMaxPart) n = kMaxPart;
  std::memcpy(out, begin, n);
  out[n] = '\0';
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsSeparator(char c) { return c == '/' || (kWindowsPaths && c == '\\'); }

void SplitPath(const char* path, char* drive, char* dir, char* name, char* ext) {
  if (!path) path = "";
  const char* p = path;
  const char* end = path + std::strlen(path);

  const char* drive_end = p;
  if (kWindowsPaths && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
      p[1] == ':') {
    drive_end = p + 2;
  }
  CopyPart(drive, p, drive_end);

  // One forward walk finds the last separator and the last dot after it,
  // stepping over double-byte characters whole.
  const char* last_sep = nullptr;
  const char* last_dot = nullptr;
  for (const char* q = drive_end; q < end; ++q) {
    if (IsLeadByte(static_cast<unsigned char>(*q)) && q + 1 < end) {
      ++q;
      continue;
    }
    if (IsSeparator(*q)) {
      last_sep = q;
      last_dot = nullptr;
    } else if (*q == '.') {
      last_dot = q;
    }
  }
  const char* name_begin = last_sep ? last_sep + 1 : drive_end;
  CopyPart(dir, drive_end, name_begin);
  const char* name_end = last_dot ? last_dot : end;
  CopyPart(name, name_begin, name_end);
  CopyPart(ext, name_end, end);
}

void StrUpr(char* s) {
  if (!s) return;
  for (; *s; ++s) {
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
  }
}

int StrICmp(const char* a, const char* b) {
  if (!a) a = "";
  if (!b) b = "";
  for (;; ++a, ++b) {
    const unsigned char ca = static_cast<unsigned char>(LowerAscii(*a));
    const unsigned char cb = static_cast<unsigned char>(LowerAscii(*b));
    if (ca != cb || ca == 0) return static_cast<int>(ca) - static_cast<int>(cb);
  }
}

}  // namespace kestrun::platform
