// The C interface of kestrun.h: thin wrappers over the C++ operations. In the
// native libraries they are the kestrun_ functions; in KESTRUN.DLL the same
// functions sit behind the nine stdcall exports under the format's own names
// (kestrun.def), which exist nowhere else.
//
// The C interface has no context argument, so the working record lives here.
// In the DLL it is one record for the whole process, prepared on the first call
// rather than in DllMain (which does no work), as the format's host programs
// expect: they call from one thread at a time. In the native library each
// thread gets a record of its own on its first call, so threads working on
// different archives never share one.
// Nothing is thrown across this boundary: any exception becomes the call's
// failure value.
#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdint>
#include <memory>
#include <new>

#include "archive/archive.h"
#include "kestrun.h"
#include "volumes/volumes.h"

namespace {

// The failure values: -1 for every call but the join (UnSplit), which reports
// 0. A missing path argument can only be a caller's mistake: it gets the
// failure value instead of letting the library read through a null pointer.
constexpr std::int32_t kFailed = -1;
constexpr std::int32_t kUnSplitFailed = 0;

#if defined(_WIN32)
kestrun::Context g_context;
bool g_context_ready = false;

kestrun::Context* SharedContext() {
  if (!g_context_ready) {
    kestrun::InitContext(g_context);
    g_context_ready = true;
  }
  return &g_context;
}
#else
// Freed when its thread ends; only the pointer is thread-local, so the record
// does not weigh on every thread's static TLS.
thread_local std::unique_ptr<kestrun::Context> t_context;

kestrun::Context* SharedContext() {
  if (!t_context) {
    t_context.reset(new (std::nothrow) kestrun::Context);
    if (t_context) kestrun::InitContext(*t_context);
  }
  return t_context.get();
}
#endif

// Runs op on the working record, turning an escaping exception, or a record
// that cannot be had, into `failure`.
template <typename Op>
std::int32_t Guarded(std::int32_t failure, Op op) noexcept {
  try {
    kestrun::Context* ctx = SharedContext();
    return ctx != nullptr ? op(*ctx) : failure;
  } catch (...) {
    return failure;
  }
}

}  // namespace

extern "C" {

KESTRUN_API std::int32_t kestrun_archive(const char* archive, const char* list) {
  if (!archive || !list) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::Archive(ctx, archive, list);
  });
}

KESTRUN_API std::int32_t kestrun_archive_stored(const char* archive, const char* list) {
  if (!archive || !list) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::ArchiveNC(ctx, archive, list);
  });
}

KESTRUN_API std::int32_t kestrun_append(const char* archive, const char* list) {
  if (!archive || !list) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::Ajoute(ctx, archive, list);
  });
}

KESTRUN_API std::int32_t kestrun_append_stored(const char* archive, const char* list) {
  if (!archive || !list) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::AjouteNC(ctx, archive, list);
  });
}

KESTRUN_API std::int32_t kestrun_extract(const char* archive, const char* target) {
  if (!archive || !target) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::Desarchive(ctx, archive, target);
  });
}

KESTRUN_API std::int32_t kestrun_delete(const char* archive, const char* pattern) {
  if (!archive) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::Supprime(ctx, archive, pattern);
  });
}

KESTRUN_API std::int32_t kestrun_replace(const char* archive, const char* file_spec) {
  if (!archive || !file_spec) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::Remplace(ctx, archive, file_spec);
  });
}

KESTRUN_API std::int32_t kestrun_split(const char* path, std::uint32_t size) {
  if (!path) return kFailed;
  return Guarded(kFailed, [&](kestrun::Context& ctx) {
    return kestrun::volumes::Split(ctx.scratch, path, size);
  });
}

KESTRUN_API std::int32_t kestrun_join(char* path) {
  if (!path) return kUnSplitFailed;
  return Guarded(kUnSplitFailed, [&](kestrun::Context& ctx) {
    return kestrun::volumes::UnSplit(ctx.scratch, path);
  });
}

#if defined(_WIN32)
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

// KESTRUN.DLL's exports, under the names and the calling convention its host
// programs were written for.
std::int32_t KESTRUN_CALL Archive(const char* archive, const char* list) {
  return kestrun_archive(archive, list);
}
std::int32_t KESTRUN_CALL ArchiveNC(const char* archive, const char* list) {
  return kestrun_archive_stored(archive, list);
}
std::int32_t KESTRUN_CALL Ajoute(const char* archive, const char* list) {
  return kestrun_append(archive, list);
}
std::int32_t KESTRUN_CALL AjouteNC(const char* archive, const char* list) {
  return kestrun_append_stored(archive, list);
}
std::int32_t KESTRUN_CALL Desarchive(const char* archive, const char* target) {
  return kestrun_extract(archive, target);
}
std::int32_t KESTRUN_CALL Supprime(const char* archive, const char* pattern) {
  return kestrun_delete(archive, pattern);
}
std::int32_t KESTRUN_CALL Remplace(const char* archive, const char* file_spec) {
  return kestrun_replace(archive, file_spec);
}
std::int32_t KESTRUN_CALL Split(const char* path, std::uint32_t size) {
  return kestrun_split(path, size);
}
std::int32_t KESTRUN_CALL UnSplit(char* path) { return kestrun_join(path); }
#endif

}  // extern "C"
