// Temporary files: one form of name for all of them, and the removal of the
// ones whose maker is gone.
//
// A temporary outlives its call only when the process dies without cleaning
// up (a crash, SIGKILL, a power cut). Its name says which machine and which
// process made it, so that a later run can remove it once that process is
// certainly gone, and never a temporary that another run is still writing:
// a name of another machine, of a process that may still exist, of this very
// process, or of any other form is always left alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/temporary_os.h"

namespace kestrun::platform {

namespace {

constexpr char kPrefix[] = "~kestrun.";
constexpr char kSuffix[] = ".tmp";
constexpr std::size_t kRandomLength = 6;
constexpr std::size_t kMaxHostLength = 32;

bool HostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// MAKER of the name form, worked out once per process ("" when the host
// name cannot be had: such a process names its temporaries but judges none).
const std::string& Maker() {
  static const std::string maker = [] {
    const std::string host = detail::HostName();
    if (host.empty()) return std::string();
    bool plain = host.size() <= kMaxHostLength;
    for (char c : host) plain = plain && HostCharacter(c);
    std::string m;
    if (plain) {
      m = host;
    } else {
      std::uint64_t h = 14695981039346656037ull;  // FNV-1a
      for (unsigned char c : host) h = (h ^ c) * 1099511628211ull;
      char hex[20];
      std::snprintf(hex, sizeof hex, "h%016llx", static_cast<unsigned long long>(h));
      m = hex;
    }
    const std::string ns = detail::ProcessNamespace();
    if (!ns.empty()) m += "_" + ns;
    return m;
  }();
  return maker;
}

// Splits a name of the form into its maker and pid; false for any other name.
bool ParseName(const char* name, std::string* maker, unsigned long* pid) {
  const std::size_t n = std::strlen(name);
  const std::size_t pre = sizeof kPrefix - 1, suf = sizeof kSuffix - 1;
  if (n < pre + suf + 5 || std::strncmp(name, kPrefix, pre) != 0 ||
      std::strcmp(name + n - suf, kSuffix) != 0) {
    return false;
  }
  const std::string middle(name + pre, n - pre - suf);  // MAKER.PID.RANDOM
  const std::size_t last = middle.rfind('.');
  if (last == std::string::npos || middle.size() - last - 1 != kRandomLength) return false;
  const std::size_t mid = middle.rfind('.', last - 1);
  if (mid == std::string::npos || mid == 0 || last - mid - 1 == 0 || last - mid - 1 > 10) return false;
  unsigned long value = 0;
  for (std::size_t i = mid + 1; i < last; ++i) {
    if (middle[i] < '0' || middle[i] > '9') return false;
    value = value * 10 + static_cast<unsigned long>(middle[i] - '0');
  }
  *maker = middle.substr(0, mid);
  *pid = value;
  return true;
}

}  // namespace

bool TemporaryName(std::size_t room, char* out) {
  if (room == 0) return false;
  // A name is one directory entry, whatever room the path leaves.
  if (room >= kMaxNameSize) room = kMaxNameSize - 1;
  char random[kRandomLength + 1] = {};
  if (!RandomNameCharacters(random, kRandomLength)) return false;
  const std::string& maker = Maker();
  const std::string full = std::string(kPrefix) + (maker.empty() ? "unknown" : maker) + "." +
                           std::to_string(detail::ProcessId()) + "." + random + kSuffix;
  if (full.size() <= room) {
    std::memcpy(out, full.c_str(), full.size() + 1);
    return true;
  }
  // Too little room for the whole form: "~" and random characters.
  const std::size_t first = room >= 2 ? 1 : 0;
  out[0] = '~';
  out[room] = '\0';
  for (std::size_t at = first; at < room; at += 16) {
    const std::size_t take = room - at < 16 ? room - at : 16;
    if (!RandomNameCharacters(out + at, take)) return false;
  }
  return true;
}

namespace {

// Tries fresh TemporaryNames (never `avoid`, ignoring case) with place(name)
// until one is free: place returns false with AlreadyExists for a name that
// is taken, and the next name is tried. Each try draws new random
// characters, so a name is taken only by chance or by a neighbour who
// guessed it, and a few tries are plenty. out is "" after a failure.
template <typename Place>
bool PlaceUnderTemporaryName(std::size_t room, const char* avoid, char* out, Place place) {
  constexpr int kTries = 64;
  for (int t = 0; t < kTries; ++t) {
    if (!TemporaryName(room, out)) {
      if (LastError() == Error::None) SetLastError(Error::Invalid);
      break;
    }
    if (avoid != nullptr && StrICmp(out, avoid) == 0) continue;
    if (place(out)) return true;
    if (LastError() != Error::AlreadyExists) break;
  }
  out[0] = '\0';
  return false;
}

}  // namespace

Handle CreateTemporaryAt(Dir d, std::size_t room, const char* avoid, NewFileAccess access, char* out) {
  Handle h = kInvalidHandle;
  PlaceUnderTemporaryName(room, avoid, out, [&](const char* name) {
    h = CreateExclusiveAt(d, name, access);
    return h != kInvalidHandle;
  });
  return h;
}

bool LinkUnnamedAsTemporaryAt(Dir d, Handle h, std::size_t room, char* out) {
  return PlaceUnderTemporaryName(room, nullptr, out, [&](const char* name) { return LinkUnnamedAt(d, h, name); });
}

bool RemoveTemporaryAt(Dir d, const char* name) {
  if (DeleteAt(d, name)) return true;
  if (LastError() != Error::AccessDenied) return false;
  char empty[kMaxPath];
  const Handle h = CreateTemporaryAt(d, std::strlen(name), name, NewFileAccess::Private, empty);
  if (h == kInvalidHandle) return false;
  Close(h);
  if (RenameAt(d, empty, name, Placement::Replace, Durability::Deferred)) return DeleteAt(d, name);
  DeleteAt(d, empty);
  return false;
}

int RemoveStaleTemporaries(Dir d, void (*each)(void* context, const char* name), void* context) {
  const std::string& own = Maker();
  if (d == nullptr || (own.empty() && each == nullptr)) return 0;
  const unsigned long self = detail::ProcessId();
  int removed = 0;
  std::string maker;
  unsigned long pid = 0;
  const bool read = detail::ForEachNameAt(d, [&](const char* name) {
    const bool stale = !own.empty() && ParseName(name, &maker, &pid) && maker == own && pid != self &&
                       detail::ProcessGone(pid);
    // Only the name goes, never what a link there points to; a directory
    // is refused.
    if (stale && RemoveTemporaryAt(d, name)) {
      ++removed;
      return;
    }
    if (each != nullptr) each(context, name);
  });
  return read || each == nullptr ? removed : -1;
}

}  // namespace kestrun::platform
