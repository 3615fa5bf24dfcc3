// What an interrupt (Ctrl-C, SIGTERM, a closed terminal) leaves behind.
//
// The library has no signal handling of its own, and needs none: an archive
// it appends to counts each entry only once the entry is complete, so an
// interrupted append leaves a sound archive. Two things are the tool's to
// tidy: a progress line standing on the terminal, and an archive that this
// run was creating from nothing, which would otherwise stay as an archive of
// no entries followed by part of one.
#pragma once

namespace kestrun::cli {

// Installs the handlers once (keeping any signal the shell ignores ignored).
void CatchInterrupts();

// Whether a progress line stands on the terminal.
void SetLineDrawn(bool drawn);

// The file to delete if an interrupt comes (null: none). The string must
// stay alive until it is unset.
void RemoveOnInterrupt(const char* path);

}  // namespace kestrun::cli
