// Internal: how the platform implementations record a failure for LastError.
#pragma once

#include "platform/platform.h"

namespace kestrun::platform::detail {

// Records e as the calling thread's last error.
void SetError(Error e);

}  // namespace kestrun::platform::detail
