// The names Remplace refreshes from: the files a path with wildcards names,
// listed twice, the first time to count the room the list needs, the second
// to fill it.
#include <cstring>

#include "archive/chain.h"
#include "archive/writer_internal.h"

namespace kestrun {

// Appends text to a path buffer of kMaxPath bytes; false when it does not fit.
bool Append(char* path, const char* text) {
  const std::size_t have = std::strlen(path);
  const std::size_t add = std::strlen(text);
  if (have + add >= platform::kMaxPath) return false;
  std::memcpy(path + have, text, add + 1);
  return true;
}

Found CollectNames(Context& ctx, const Enumerator& enumerate, const char* prefix,
                   const char* archive_path, NameList* list) {
  list->names = nullptr;
  list->size = 0;
  list->count = 0;
  // Which found items count: plain files whose prefixed path is not the
  // archive's own spelling. A prefixed path that does not fit is a failure.
  bool too_long = false;
  auto wanted = [&](const platform::FindData& item) {
    if ((item.attributes & platform::ATTR_DIRECTORY) != 0) return false;
    char path[platform::kMaxPath];
    path[0] = '\0';
    if (!Append(path, prefix) || !Append(path, item.name)) {
      chain::FailFirst(ctx, Failure::BadArgument, item.name);
      too_long = true;
      return false;
    }
    return platform::StrICmp(path, archive_path) != 0;
  };
  std::size_t size = 0;
  Found found = enumerate([&](const platform::FindData& item) {
    if (wanted(item)) size += std::strlen(item.name) + 1;
    return !too_long;
  });
  if (found != Found::Some) return found;
  char* names = static_cast<char*>(platform::Allocate(size == 0 ? 1 : size));
  if (names == nullptr) {
    chain::FailFirst(ctx, Failure::NoMemory, nullptr);
    return Found::Failed;
  }
  // The second enumeration fills exactly the room counted; names that
  // appeared in between find none and are left out.
  std::size_t used = 0;
  std::size_t count = 0;
  found = enumerate([&](const platform::FindData& item) {
    if (wanted(item)) {
      const std::size_t n = std::strlen(item.name) + 1;
      if (used + n <= size) {
        std::memcpy(names + used, item.name, n);
        used += n;
        ++count;
      }
    }
    return !too_long;
  });
  if (found != Found::Some) {
    platform::Free(names);
    return found;
  }
  list->names = names;
  list->size = size;
  list->count = count;
  return Found::Some;
}

}  // namespace kestrun
