// The temporary copy a rewrite (or a new archive) is written into, created
// beside the archive under one of the names TempForm describes.
#include <cstring>

#include "archive/writer_internal.h"

namespace kestrun {

using platform::Handle;
using platform::kInvalidHandle;

namespace {

// Tries one temporary name: 1 created (*h holds it), 0 taken by someone
// else's file (left alone), -1 any other failure (LastError says why).
int TryTemporary(platform::Dir dir, const char* name, platform::NewFileAccess access, Handle* h) {
  *h = platform::CreateExclusiveAt(dir, name, access);
  if (*h != kInvalidHandle) return 1;
  return platform::LastError() == platform::Error::AlreadyExists ? 0 : -1;
}

// How many random names are tried once every name of a sequence is taken.
constexpr int kRandomTries = 64;

// The most random characters a temporary name takes.
constexpr std::size_t kRandomLength = 6;

}  // namespace

platform::Handle CreateTemporaryBeside(platform::Dir dir, const char* archive_name,
                                       platform::NewFileAccess access, TempForm form, char* temp_name) {
  temp_name[0] = '\0';
  const std::size_t length = std::strlen(archive_name);
  if (length == 0 || length >= platform::kMaxPath) return kInvalidHandle;
  // The longest name that keeps the joined path within kMaxPath - 1
  // characters, and that one directory entry can hold. In the DLL that is
  // what the ANSI calls, which take whole paths, accept: near the limit the
  // copy takes a short name. Natively (4096) only the name's own limit is
  // ever met, since the copy is named relative to the directory's handle.
  // When the archive's own joined path is longer already (a link resolved
  // into a deep directory; the handle-relative calls do not mind), names as
  // long as the archive's own are allowed.
  const std::size_t prefix = std::strlen(platform::DirPrefix(dir));
  std::size_t room = prefix < platform::kMaxPath - 1 ? platform::kMaxPath - 1 - prefix : 0;
  if (room > platform::kMaxNameSize - 1) room = platform::kMaxNameSize - 1;
  if (room < length) room = length;
  if (form == TempForm::Marked) return platform::CreateTemporaryAt(dir, room, archive_name, access, temp_name);
  std::size_t cut = length;
  for (std::size_t i = length; i > 0; --i) {
    if (archive_name[i - 1] == '.') {
      cut = i - 1;
      break;
    }
  }
  Handle h = kInvalidHandle;
  if (cut + 4 <= room) {
    // The usual names: ".BAK", then ".B01" to ".B99".
    std::memcpy(temp_name, archive_name, cut);
    for (int n = 0; n < 100; ++n) {
      char suffix[5] = {'.', 'B', 'A', 'K', '\0'};
      if (n > 0) {
        suffix[2] = static_cast<char>('0' + n / 10);
        suffix[3] = static_cast<char>('0' + n % 10);
      }
      std::memcpy(temp_name + cut, suffix, 5);
      const int tried = TryTemporary(dir, temp_name, access, &h);
      if (tried > 0) return h;
      if (tried < 0) {
        temp_name[0] = '\0';
        return kInvalidHandle;
      }
    }
    // Every one is taken, perhaps on purpose: ".K" and random characters,
    // as many as fit (two at least, six at most).
    std::size_t extra = room - cut - 2;
    if (extra > kRandomLength) extra = kRandomLength;
    temp_name[cut] = '.';
    temp_name[cut + 1] = 'K';
    temp_name[cut + 2 + extra] = '\0';
    for (int t = 0; t < kRandomTries; ++t) {
      if (!platform::RandomNameCharacters(temp_name + cut + 2, extra)) break;
      const int tried = TryTemporary(dir, temp_name, access, &h);
      if (tried > 0) return h;
      if (tried < 0) break;
    }
    temp_name[0] = '\0';
    return kInvalidHandle;
  }
  // An archive path within a few characters of the limit: a valid archive
  // must still be rewritable, so the copy gets a short name that keeps the
  // path within it ("~0" ... "~99", or one character).
  constexpr char kOneCharacter[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int n = 0; n < 100; ++n) {
    char name[4];
    if (room >= 3) {
      name[0] = '~';
      if (n < 10) {
        name[1] = static_cast<char>('0' + n);
        name[2] = '\0';
      } else {
        name[1] = static_cast<char>('0' + n / 10);
        name[2] = static_cast<char>('0' + n % 10);
        name[3] = '\0';
      }
    } else if (room == 2 && n < 10) {
      name[0] = '~';
      name[1] = static_cast<char>('0' + n);
      name[2] = '\0';
    } else if (n < static_cast<int>(sizeof kOneCharacter) - 1) {
      name[0] = kOneCharacter[n];
      name[1] = '\0';
    } else {
      break;
    }
    std::memcpy(temp_name, name, std::strlen(name) + 1);
    const int tried = TryTemporary(dir, temp_name, access, &h);
    if (tried > 0) return h;
    if (tried < 0) {
      temp_name[0] = '\0';
      return kInvalidHandle;
    }
  }
  // All taken: "~" and random characters (or one random character when the
  // room is a single one), as many as fit, at most six.
  std::size_t total = room < kRandomLength + 1 ? room : kRandomLength + 1;
  const std::size_t lead = total >= 2 ? 1 : 0;
  temp_name[0] = '~';
  temp_name[total] = '\0';
  for (int t = 0; t < kRandomTries; ++t) {
    if (!platform::RandomNameCharacters(temp_name + lead, total - lead)) break;
    const int tried = TryTemporary(dir, temp_name, access, &h);
    if (tried > 0) return h;
    if (tried < 0) break;
  }
  temp_name[0] = '\0';
  return kInvalidHandle;
}

}  // namespace kestrun
