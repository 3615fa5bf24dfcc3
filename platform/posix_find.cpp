// Directory listing on POSIX: FindFirst reads the names that match its
// pattern at once, sorted, and FindNext hands them out.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/fault_hooks.h"

#include "platform/posix_internal.h"

namespace kestrun::platform {

using namespace posix;

// ---------------------------------------------------------------------------
// Enumeration state

struct FindState {
  std::vector<FindData> items;
  // Index of the item FindNext gives out next; it never passes items.size().
  std::size_t next = 0;
};

// ---------------------------------------------------------------------------
// Enumeration

FindHandle FindFirst(const char* wildcard_path, FindData* data) {
  if (FaultInjected(fault::kFind)) return nullptr;
  if (!PathOk(wildcard_path) || !data) {
    SetError(Error::Invalid);
    return nullptr;
  }
  const std::string full = wildcard_path;
  const std::string pattern = LastComponent(full);
  if (pattern.empty()) {
    SetError(Error::FileNotFound);
    return nullptr;
  }
  FindState* state = new (std::nothrow) FindState;
  if (!state) {
    SetError(Error::NoMemory);
    return nullptr;
  }
  try {
    auto add = [&](const std::string& name, const struct stat& st) {
      // The name must leave room for its terminating NUL, since the copy below takes size() + 1
      // bytes.
      if (name.size() >= sizeof(FindData::name)) return;
      FindData item;
      std::memset(&item, 0, sizeof item);
      std::memcpy(item.name, name.c_str(), name.size() + 1);
      item.attributes = AttributesOf(st);
      state->items.push_back(item);
    };
    if (!HasWildcards(pattern)) {
      struct stat st;
      // stat follows links; when it fails, lstat still finds a dangling symlink, which is then
      // listed with the link's own attributes.
      if (pattern != "." && pattern != ".." && (stat(wildcard_path, &st) == 0 || lstat(wildcard_path, &st) == 0)) {
        add(pattern, st);
      } else {
        SetErrno(ENOENT, wildcard_path);
      }
    } else {
      const std::string dir = DirectoryOf(full);
      const std::string prefix = full.substr(0, full.size() - pattern.size());
      DIR* d = opendir(dir.c_str());
      if (!d) {
        // ENOENT here means the directory itself is missing, so it is recast to keep it apart from
        // a name that was not found.
        SetErrno(errno == ENOENT ? ENOTDIR : errno);
      } else {
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d)) {
          const std::string name = e->d_name;
          if (name == "." || name == ".." || name.size() >= sizeof(FindData::name)) continue;
          if (WildMatch(pattern.c_str(), name.c_str())) names.push_back(name);
        }
        closedir(d);
        // readdir promises no order; sorting by bytes makes the listing repeatable.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
          const std::string path = prefix + name;
          struct stat st;
          // An entry removed since readdir fails both calls and is left out.
          if (stat(path.c_str(), &st) == 0 || lstat(path.c_str(), &st) == 0) add(name, st);
        }
        if (names.empty()) SetError(Error::FileNotFound);
      }
    }
  } catch (const std::bad_alloc&) {
    delete state;
    SetError(Error::NoMemory);
    return nullptr;
  }
  // A handle is returned only with at least one item, so items[0] below exists.
  if (state->items.empty()) {
    delete state;
    return nullptr;
  }
  *data = state->items[0];
  // Item 0 goes out here. With three matches FindNext gives items 1 and 2, then fails.
  state->next = 1;
  detail::NoteHandleOpened();
  return state;
}

bool FindNext(FindHandle h, FindData* data) {
  if (!h || !data) {
    SetError(Error::Invalid);
    return false;
  }
  if (FaultInjected(fault::kFind)) return false;
  // next stays put at the end, so further calls fail the same way.
  if (h->next >= h->items.size()) {
    SetError(Error::FileNotFound);
    return false;
  }
  *data = h->items[h->next++];
  return true;
}

void FindClose(FindHandle h) {
  if (!h) return;
  // Balances the NoteHandleOpened of a successful FindFirst; a null handle was never counted.
  detail::NoteHandleClosed();
  delete h;
}

}  // namespace kestrun::platform
