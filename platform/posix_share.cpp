// The share-mode table of the POSIX platform layer: Windows refuses an open
// that conflicts with the access and sharing of the handles already open on
// its file, and every open made through this layer is checked against the
// others the same way.

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <mutex>

#include "platform/posix_internal.h"

namespace kestrun::platform::posix {

// ---------------------------------------------------------------------------
// The share-mode table

struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileKey& o) const { return dev == o.dev && ino == o.ino; }
};

struct OpenRecord {
  FileKey key;
  OpenMode mode;
  bool mode_known = false;  // KeepMode
  mode_t permissions = 0;
};

struct ShareTable {
  std::mutex mutex;
  std::map<int, OpenRecord> by_fd;
};

ShareTable& Table() {
  static ShareTable table;
  return table;
}

// Access and sharing of each mode, as the Windows open calls ask for them.
constexpr unsigned kAccessRead = 1;
constexpr unsigned kAccessWrite = 2;

unsigned AccessOf(OpenMode m) { return m == OpenMode::Read ? kAccessRead : kAccessRead | kAccessWrite; }
unsigned ShareOf(OpenMode m) { return m == OpenMode::Create ? 0u : kAccessRead; }

// Two opens of one file can coexist when each one's access is allowed by the
// other's sharing. That makes Read+Read the only pair that coexists: a second
// writer is refused, Create shares with nobody, and a reader (which shares
// reading only) cannot join a file someone holds for writing.
bool Compatible(OpenMode existing, OpenMode wanted) {
  return (AccessOf(wanted) & ~ShareOf(existing)) == 0 && (AccessOf(existing) & ~ShareOf(wanted)) == 0;
}

// Caller holds the mutex.
bool FileIsOpenLocked(const FileKey& key) {
  for (const auto& [fd, rec] : Table().by_fd) {
    (void)fd;
    if (rec.key == key) return true;
  }
  return false;
}

bool FileIsOpen(const struct stat& st) {
  std::lock_guard<std::mutex> lock(Table().mutex);
  return FileIsOpenLocked(FileKey{st.st_dev, st.st_ino});
}

// Registers fd as an open of its file in mode, unless that conflicts.
bool Register(int fd, const struct stat& st, OpenMode mode) {
  const FileKey key{st.st_dev, st.st_ino};
  std::lock_guard<std::mutex> lock(Table().mutex);
  for (const auto& [other_fd, rec] : Table().by_fd) {
    (void)other_fd;
    if (rec.key == key && !Compatible(rec.mode, mode)) return false;
  }
  Table().by_fd[fd] = OpenRecord{key, mode};
  return true;
}

void KeepMode(int fd, mode_t mode) {
  std::lock_guard<std::mutex> lock(Table().mutex);
  const auto it = Table().by_fd.find(fd);
  if (it == Table().by_fd.end()) return;
  it->second.mode_known = true;
  it->second.permissions = mode & 07777;
}

bool KnownMode(int fd, mode_t* mode) {
  std::lock_guard<std::mutex> lock(Table().mutex);
  const auto it = Table().by_fd.find(fd);
  if (it == Table().by_fd.end() || !it->second.mode_known) return false;
  *mode = it->second.permissions;
  return true;
}

void ForgetMode(int fd) {
  std::lock_guard<std::mutex> lock(Table().mutex);
  const auto it = Table().by_fd.find(fd);
  if (it != Table().by_fd.end()) it->second.mode_known = false;
}

bool Unregister(int fd) {
  std::lock_guard<std::mutex> lock(Table().mutex);
  return Table().by_fd.erase(fd) == 1;
}

}  // namespace kestrun::platform::posix
