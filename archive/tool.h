// What only the kestrun tool, the library's own sources and the tests use of
// the archive subsystem beside its public face: the record codecs, the
// header's count setter, the reset of a working record, the shell-glob match
// itself and the deletions as the tool wants them. Not installed, and not
// exported by libkestrun.so (no KESTRUN_API): a program uses the public calls
// of kestrun/archive.h (DeleteEntries, MatchEntryName, NewContext) or the C
// API of kestrun/capi.h. archive/archive.h includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "kestrun/archive.h"

namespace kestrun {

// The 32 bytes of an EntryHeader, field by field, little-endian.
void EncodeEntryHeader(const EntryHeader& h, std::uint8_t out[kEntryHeaderSize]);
void DecodeEntryHeader(const std::uint8_t in[kEntryHeaderSize], EntryHeader* h);

// Sets entry_count in the header image.
void SetHeaderEntryCount(ArchiveHeader* h, std::int16_t count);

// Puts a record back to its starting state: no failure recorded, no cancel
// flag, the lock fallback, stamp zone and forced stamp of a new record.
void InitContext(Context& ctx);

// Shell-glob match of a name, ignoring ASCII case: 1 or 0. `*` matches any
// run of characters (dots too), `?` exactly one, `[...]` one of a class
// (`[!...]` or `[^...]` one not in it, `a-z` a range), and a backslash makes
// the next character literal. A `[` without its `]` is a literal.
// (MatchEntryName with PatternRule::Glob is the public form.)
int MatchGlob(const char* name, const char* pattern);

// DeleteEntries as the tool wants it: the archive is looked up once, and its
// entries are matched and deleted under one open of it, so that the archive
// matched is the archive rewritten even if its path is pointed elsewhere
// meanwhile. When no entry matches, the archive is not rewritten at all
// (result 0, LastFailure(ctx) NothingMatched). on_deleted (may be empty) is called
// with each deleted entry's name, in chain order, before the new archive
// takes the old one's place. A dry run names them and writes nothing.
// Complete entries after the counted chain (what a killed append leaves)
// make the call fail (-1, Failure::TailEntries) with nothing changed, unless
// discard_tail gives them up: the rewrite copies only the counted chain, so
// they would be lost. Bytes there that hold no complete entry are dropped;
// Supprime and DeleteEntries drop whatever lies there, as they always have.
// 0 / 1 / -1 as Supprime otherwise.
std::int32_t DeleteMatchingEntries(Context& ctx, const char* archive_path,
                                   const char* const* patterns, std::size_t count,
                                   const std::function<void(const char* name)>& on_deleted,
                                   PatternRule rule = PatternRule::Dos, bool dry_run = false,
                                   bool discard_tail = false);

// DeleteMatchingEntries with the entries chosen by select(name) (true: it
// goes) instead of by patterns: the tool's excludes, exact names and lists
// of names. Called once per entry of the chain in each pass over it, on the
// calling thread. An empty select deletes nothing. 0 / 1 / -1 as
// DeleteMatchingEntries.
std::int32_t DeleteSelectedEntries(Context& ctx, const char* archive_path,
                                   const std::function<bool(const char* name)>& select,
                                   const std::function<void(const char* name)>& on_deleted,
                                   bool dry_run = false, bool discard_tail = false);

}  // namespace kestrun
