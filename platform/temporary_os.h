// Internal: what the temporary-file names need from each system.
#pragma once

#include <functional>
#include <string>

#include "platform/platform.h"

namespace kestrun::platform::detail {

// This machine's raw host name ("" when it cannot be had) and, on POSIX, a
// word for the process id namespace when it is not the first one ("" else).
std::string HostName();
std::string ProcessNamespace();

// The calling process's id.
unsigned long ProcessId();

// True only when certainly no process of this id exists on this machine.
bool ProcessGone(unsigned long pid);

// Calls visit with the name of every entry of d (not "." and ".."); false
// when d cannot be read.
bool ForEachNameAt(Dir d, const std::function<void(const char* name)>& visit);

}  // namespace kestrun::platform::detail
