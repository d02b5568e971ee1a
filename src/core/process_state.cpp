/*
 * Checks whether a process still exists by sending it signal 0.
 */
#include "core/process_state.h"

#include <signal.h>

#include <cerrno>

namespace kelvara {

bool processEnded(pid_t pid) {
    // Only ESRCH counts as ended; EPERM means the process still runs.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace kelvara
