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

// A missing path argument can only be a host's mistake: refuse it instead of
// letting the library read through a null pointer.
constexpr std::int32_t kListFailure = -1;

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

std::int32_t KESTRUN_CALL Archive(const char* archive, const char* list) {
  if (!archive || !list) return kListFailure;
  return Guarded(kListFailure, [&](kestrun::Context& ctx) {
    return kestrun::Archive(ctx, archive, list);
  });
}

std::int32_t KESTRUN_CALL ArchiveNC(const char* archive, const char* list) {
  if (!archive || !list) return kListFailure;
  return Guarded(kListFailure, [&](kestrun::Context& ctx) {
    return kestrun::ArchiveNC(ctx, archive, list);
  });
}

std::int32_t KESTRUN_CALL Ajoute(const char* archive, const char* list) {
  if (!archive || !list) return kListFailure;
  return Guarded(kListFailure, [&](kestrun::Context& ctx) {
    return kestrun::Ajoute(ctx, archive, list);
  });
}

std::int32_t KESTRUN_CALL AjouteNC(const char* archive, const char* list) {
  if (!archive || !list) return kListFailure;
  return Guarded(kListFailure, [&](kestrun::Context& ctx) {
    return kestrun::AjouteNC(ctx, archive, list);
  });
}

std::int32_t KESTRUN_CALL Desarchive(const char* archive, const char* target) {
  if (!archive || !target) return -1;
  return Guarded(-1, [&](kestrun::Context& ctx) {
    return kestrun::Desarchive(ctx, archive, target);
  });
}

std::int32_t KESTRUN_CALL Supprime(const char* archive, const char* pattern) {
  if (!archive) return -1;
  return Guarded(-1, [&](kestrun::Context& ctx) {
    return kestrun::Supprime(ctx, archive, pattern);
  });
}

std::int32_t KESTRUN_CALL Remplace(const char* archive, const char* file_spec) {
  if (!archive || !file_spec) return -1;
  return Guarded(-1, [&](kestrun::Context& ctx) {
    return kestrun::Remplace(ctx, archive, file_spec);
  });
}

std::int32_t KESTRUN_CALL Split(const char* path, std::uint32_t size) {
  if (!path) return -1;
  return Guarded(-1, [&](kestrun::Context& ctx) {
    return kestrun::volumes::Split(ctx.scratch, path, size);
  });
}

std::int32_t KESTRUN_CALL UnSplit(char* path) {
  if (!path) return 0;
  return Guarded(0, [&](kestrun::Context& ctx) {
    return kestrun::volumes::UnSplit(ctx.scratch, path);
  });
}

}  // extern "C"
