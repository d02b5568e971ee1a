#include "host/termination_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kelvara {
namespace {

std::atomic<int> g_writeEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the pipe without a lock");

extern "C" void noteTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already says that a signal came; nothing else to do here.
    [[maybe_unused]] const ssize_t written = ::write(g_writeEnd.load(), &byte, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(std::initializer_list<int> numbers) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_failure = errno;
        return;
    }
    m_readEnd = ends[0];
    m_writeEnd = ends[1];
    g_writeEnd.store(m_writeEnd);
    struct sigaction action {};
    action.sa_handler = noteTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Netlink calls in progress go on; the sleep's poll returns early whatever the flag says.
    action.sa_flags = SA_RESTART;
    for (const int number : numbers) {
        Caught caught{.number = number, .previous = {}};
        if (::sigaction(number, &action, &caught.previous) != 0) {
            m_failure = errno;
            return;
        }
        m_caught.push_back(caught);
    }
}

TerminationSignals::~TerminationSignals() {
    for (const auto& caught : m_caught) {
        ::sigaction(caught.number, &caught.previous, nullptr);
    }
    g_writeEnd.store(-1);
    for (const int fd : {m_readEnd, m_writeEnd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool TerminationSignals::arrived() const {
    pollfd watched{m_readEnd, POLLIN, 0};
    return m_readEnd >= 0 && ::poll(&watched, 1, 0) > 0;
}

bool TerminationSignals::sleepUnlessSignalled(std::chrono::milliseconds duration) const {
    if (m_readEnd < 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return arrived();
        }
        pollfd watched{m_readEnd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return arrived();
        }
        // Interrupted by another signal: sleep out the rest.
    }
}

} // namespace kelvara
