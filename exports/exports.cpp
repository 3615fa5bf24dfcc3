// The DLL's nine entry points: thin stdcall wrappers over the C++ operations.
//
// The library keeps one working record for the whole life of the process, as
// the format's host programs expect (they call from one thread at a time). It
// is prepared on the first call rather than in DllMain, which does no work.
// Nothing is thrown across this boundary: any exception becomes the export's
// failure value.
#include <windows.h>

#include <cstdint>

#include "archive/archive.h"
#include "kestrun.h"
#include "volumes/volumes.h"

namespace {

kestrun::Context g_context;
bool g_context_ready = false;

kestrun::Context& SharedContext() {
  if (!g_context_ready) {
    kestrun::InitContext(&g_context);
    g_context_ready = true;
  }
  return g_context;
}

// Runs op, turning an escaping exception into `failure`.
template <typename Op>
std::int32_t Guarded(std::int32_t failure, Op op) noexcept {
  try {
    return op(SharedContext());
  } catch (...) {
    return failure;
  }
}

// The failure values: -1 for every export but UnSplit, which reports 0. A
// missing path argument can only be a host's mistake: it gets the failure value
// instead of letting the library read through a null pointer.
constexpr std::int32_t kFailed = -1;
constexpr std::int32_t kUnSplitFailed = 0;

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

std::int32_t KESTRUN_CALL Archive(const char* archive, const char* list) {
  if (!archive || !list) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::Archive(ctx, archive, list);
  });
}

std::int32_t KESTRUN_CALL ArchiveNC(const char* archive, const char* list) {
  if (!archive || !list) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::ArchiveNC(ctx, archive, list);
  });
}

std::int32_t KESTRUN_CALL Ajoute(const char* archive, const char* list) {
  if (!archive || !list) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::Ajoute(ctx, archive, list);
  });
}

std::int32_t KESTRUN_CALL AjouteNC(const char* archive, const char* list) {
  if (!archive || !list) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::AjouteNC(ctx, archive, list);
  });
}

std::int32_t KESTRUN_CALL Desarchive(const char* archive, const char* target) {
  if (!archive || !target) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::Desarchive(ctx, archive, target);
  });
}

std::int32_t KESTRUN_CALL Supprime(const char* archive, const char* pattern) {
  if (!archive) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::Supprime(ctx, archive, pattern);
  });
}

std::int32_t KESTRUN_CALL Remplace(const char* archive, const char* file_spec) {
  if (!archive || !file_spec) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::Remplace(ctx, archive, file_spec);
  });
}

std::int32_t KESTRUN_CALL Split(const char* path, std::uint32_t size) {
  if (!path) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::volumes::Split(ctx.scratch, path, size);
  });
}

std::int32_t KESTRUN_CALL UnSplit(char* path) {
  if (!path) return kUnSplitFailed;
  return Guarded(kUnSplitFailed, [&](kestrun::Context& ctx) {
    return kestrun::volumes::UnSplit(ctx.scratch, path);
  });
}

}  // extern "C"
