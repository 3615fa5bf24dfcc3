// Internal: how the platform implementations record a failure for LastError.
#pragma once

#include "platform/platform.h"

namespace kestrun::platform::detail {

// Records e as the calling thread's last error, with no system code (a
// reason of this layer's own, or one Windows' codes are not kept for).
void SetError(Error e);

// Records e with the system's own code for it (errno on POSIX).
void SetError(Error e, int system_error);

}  // namespace kestrun::platform::detail
