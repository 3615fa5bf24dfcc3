// Built against the installed headers alone, with the include flag that
// pkg-config gives: the interface must hold up without the library's own
// headers, and must not show the working record's layout.
#include <kestrun/kestrun.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

// The library's own headers are neither installed nor reachable, and the
// public ones are reached only through their folder.
#if __has_include(<archive/archive.h>) || __has_include(<codec/codec_state.h>) || \
    __has_include(<platform/platform.h>) || __has_include(<kestrun.hpp>)
#error "an internal header, or a public one without its folder, is reachable"
#endif

template <typename T, typename = void>
struct IsComplete : std::false_type {};
template <typename T>
struct IsComplete<T, std::void_t<decltype(sizeof(T))>> : std::true_type {};

static_assert(!IsComplete<kestrun::Context>::value, "Context is only declared to programs");
static_assert(IsComplete<kestrun::ErrorInfo>::value && IsComplete<kestrun::EntryInfo>::value,
              "the records a program reads are complete");

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  kestrun::ContextPtr ctx = kestrun::NewContext();
  if (!ctx) return 3;
  if (kestrun::LastFailure(*ctx).failure != kestrun::Failure::None) return 4;

  // A call that fails records why, for LastFailure.
  std::string missing = std::string(argv[1]) + "/missing.kst";
  if (kestrun::ListEntries(*ctx, missing.c_str(), [](const kestrun::EntryInfo&) { return true; }) != -1) {
    return 5;
  }
  const kestrun::ErrorInfo& e = kestrun::LastFailure(*ctx);
  if (e.failure != kestrun::Failure::NotFound || std::strstr(e.path, "missing.kst") == nullptr) return 6;
  if (std::strcmp(kestrun::FailureText(e.failure), "not found") != 0) return 7;

  // A set cancel flag stops the next call, which makes nothing; a new
  // record knows neither flag nor failure.
  std::string file = std::string(argv[1]) + "/notes.txt";
  std::string archive = std::string(argv[1]) + "/notes.kst";
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return 11;
  std::fputs("notes\n", f);
  std::fclose(f);
  const char* paths[] = {file.c_str()};
  std::atomic<bool> cancel{true};
  kestrun::SetCancelFlag(*ctx, &cancel);
  if (kestrun::AddFiles(*ctx, archive.c_str(), paths, 1, kestrun::AddOptions{}) != -1 ||
      kestrun::LastFailure(*ctx).failure != kestrun::Failure::Cancelled) {
    return 8;
  }
  if (std::FILE* made = std::fopen(archive.c_str(), "rb")) {
    std::fclose(made);
    return 12;
  }
  ctx = kestrun::NewContext();
  if (!ctx || kestrun::LastFailure(*ctx).failure != kestrun::Failure::None) return 9;
  if (kestrun::IsSafeEntryName("nul.txt") || !kestrun::IsSafeEntryName("notes.txt")) return 10;
  std::printf("public ok\n");
  return 0;
}
