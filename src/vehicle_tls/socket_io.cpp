#include "vehicle_tls/socket_io.h"

#include "vehicle_tls/worker_error.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace kelvara::vehicle_tls {
namespace {

std::atomic<bool> g_interrupted{false};
// A byte in this pipe wakes a wait that began just before the signal arrived, so that a wait
// needs no time-out to see an interruption.
int g_interruptPipe[2] = {-1, -1};

void onInterrupt(int) {
    const int savedErrno = errno;
    g_interrupted.store(true);
    if (g_interruptPipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(g_interruptPipe[1], &byte, 1);
    }
    errno = savedErrno;
}

std::string errnoText(int error) {
    return std::strerror(error);
}

int pollTimeoutMs(TimePoint deadline) {
    if (deadline == TimePoint::max()) {
        return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - MonotonicClock::now());
    if (left.count() <= 0) {
        return 0;
    }
    // Round up so that a wait never returns before its deadline and spins.
    return static_cast<int>(std::min<long long>((left.count() + 999) / 1000, 1000 * 1000));
}

sockaddr_in socketAddress(unsigned address, int port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<std::uint16_t>(port));
    result.sin_addr.s_addr = htonl(address);
    return result;
}

std::string endpoint(const std::string& host, int port) {
    return host + ":" + std::to_string(port);
}

} // namespace

Seconds timeLeft(TimePoint deadline) {
    const Seconds left = deadline - MonotonicClock::now();
    return left.count() > 0 ? left : Seconds(0);
}

TimePoint deadlineAfter(Seconds duration) {
    return MonotonicClock::now() + std::chrono::duration_cast<MonotonicClock::duration>(duration);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        m_fd = other.release();
    }
    return *this;
}

int Fd::release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void Fd::reset() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void installSignalHandlers() {
    std::signal(SIGPIPE, SIG_IGN);
    if (g_interruptPipe[0] < 0 && ::pipe2(g_interruptPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        g_interruptPipe[0] = g_interruptPipe[1] = -1; // waits then see a signal at their next wake-up
    }
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked poll returns EINTR and sees the flag
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void throwIfInterrupted() {
    if (g_interrupted.load()) {
        throw WorkerError(ErrorKind::interrupted, "The worker was interrupted.");
    }
}

WaitResult waitFor(int fd, short events, TimePoint deadline, int wakeFd) {
    for (;;) {
        throwIfInterrupted();
        // poll skips the entries of negative descriptors.
        pollfd fds[3] = {{fd, events, 0}, {wakeFd, POLLIN, 0}, {g_interruptPipe[0], POLLIN, 0}};
        const int count = ::poll(fds, 3, pollTimeoutMs(deadline));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw WorkerError(ErrorKind::socket, "Waiting for the socket failed: " + errnoText(errno) + ".");
        }
        WaitResult result;
        result.ready = (fds[0].revents & (events | POLLERR | POLLHUP | POLLNVAL)) != 0;
        // An input whose writer has gone wakes too: reading it tells of its end.
        result.woken = wakeFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (result.ready || result.woken || MonotonicClock::now() >= deadline) {
            return result;
        }
    }
}

std::optional<unsigned> parseIpv4(const std::string& text) {
    in_addr address{};
    if (text.size() > 15 || ::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return ntohl(address.s_addr);
}

Fd connectTcp(const std::string& host, int port, const std::string& source, Seconds timeout,
              std::optional<int> /*interfaceIndex*/) {
    const auto remote = parseIpv4(host);
    const auto local = parseIpv4(source);
    if (!remote || !local) {
        throw WorkerError(ErrorKind::address, "Connection addresses must be IPv4 text.");
    }
    const TimePoint deadline = deadlineAfter(timeout);
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        throw WorkerError(ErrorKind::socket, "Cannot create a TCP socket: " + errnoText(errno) + ".");
    }
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const sockaddr_in localAddress = socketAddress(*local, 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&localAddress), sizeof localAddress) != 0) {
        throw WorkerError(ErrorKind::socket, "Cannot bind to " + source + ": " + errnoText(errno) + ".");
    }
    const sockaddr_in remoteAddress = socketAddress(*remote, port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remoteAddress), sizeof remoteAddress) != 0 &&
        errno != EINPROGRESS) {
        throw WorkerError(ErrorKind::connection,
                          "Connection to " + endpoint(host, port) + " failed: " + errnoText(errno) + ".");
    }
    if (!waitFor(fd.get(), POLLOUT, deadline).ready) {
        throw WorkerError(ErrorKind::timeout, "Connection to " + endpoint(host, port) + " timed out.");
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        throw WorkerError(ErrorKind::connection,
                          "Connection to " + endpoint(host, port) + " failed: " + errnoText(error) + ".");
    }
    return fd;
}

void sendAll(int fd, const unsigned char* data, std::size_t size, TimePoint deadline) {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t count = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            throw WorkerError(ErrorKind::socket, "Sending to the gateway failed: " + errnoText(errno) + ".");
        }
        if (!waitFor(fd, POLLOUT, deadline).ready) {
            throw WorkerError(ErrorKind::timeout, "Sending to the gateway timed out.");
        }
    }
}

int localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

} // namespace kelvara::vehicle_tls
