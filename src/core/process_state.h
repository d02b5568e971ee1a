#pragma once

#include <sys/types.h>

namespace kelvara {

/// Whether no process with id `pid` runs any more. A process of another user that this one may
/// not signal still runs.
bool processEnded(pid_t pid);

} // namespace kelvara
