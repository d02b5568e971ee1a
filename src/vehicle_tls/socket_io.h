#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kelvara::vehicle_tls {

using MonotonicClock = std::chrono::steady_clock;
using TimePoint = MonotonicClock::time_point;
using Seconds = std::chrono::duration<double>;

/// Time left until `deadline`, never negative.
Seconds timeLeft(TimePoint deadline);
TimePoint deadlineAfter(Seconds duration);

/// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release();
    void reset();

private:
    int m_fd = -1;
};

/// Makes SIGINT and SIGTERM interrupt every wait of the worker (they end it with an error line)
/// and keeps a dead peer from killing it with SIGPIPE.
void installSignalHandlers();
/// Throws the interruption error once SIGINT or SIGTERM arrived.
void throwIfInterrupted();

/// Waits until `fd` is ready for `events` (poll flags) or `deadline` passes (never for
/// TimePoint::max()); false on time-out. A second descriptor `wakeFd` (or -1) ends the wait early
/// when it becomes readable or its writer has gone. SIGINT and SIGTERM end every wait with the
/// interruption error.
struct WaitResult {
    bool ready = false;
    bool woken = false;
};
WaitResult waitFor(int fd, short events, TimePoint deadline, int wakeFd = -1);

/// Parses dotted IPv4 text into a host-order address; nullopt when it is not one.
std::optional<unsigned> parseIpv4(const std::string& text);

/// Opens a non-blocking IPv4 TCP connection to host:port bound to (source, any port), with
/// TCP no-delay on, within `timeout`. The interface index is not used on this system.
Fd connectTcp(const std::string& host, int port, const std::string& source, Seconds timeout,
              std::optional<int> interfaceIndex);

/// Sends every byte on a non-blocking socket before `deadline`.
void sendAll(int fd, const unsigned char* data, std::size_t size, TimePoint deadline);

/// Local TCP port of a connected socket.
int localPort(int fd);

} // namespace kelvara::vehicle_tls
