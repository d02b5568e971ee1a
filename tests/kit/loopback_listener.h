#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvara::test {

/// A TCP listener on a local address (127.0.0.1 unless told) that runs a handler on its own
/// thread for every accepted connection. The listening socket is made in the constructor, so a
/// test that constructs it inside a network namespace gets a listener there.
class LoopbackListener {
public:
    /// `index` counts accepted connections from 0; the listener closes `fd` when the handler returns.
    using Handler = std::function<void(int fd, int index)>;

    explicit LoopbackListener(Handler handler, const std::string& address = "127.0.0.1");
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener();

    std::uint16_t port() const { return m_port; }
    int acceptedConnections() const { return m_accepted.load(); }
    bool stopping() const { return m_stopping.load(); }
    /// Stops accepting and waits for every handler; handlers see `stopping()` within a tick.
    void stop();

    /// Waits until `fd` has input or `timeout` passes, checking `stopping()` every 10 ms.
    bool waitReadable(int fd, std::chrono::milliseconds timeout) const;

private:
    void acceptLoop();

    Handler m_handler;
    int m_listenFd = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_accepted{0};
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    std::mutex m_mutex;
    std::vector<std::thread> m_connections;
};

/// A blocking TCP connection to 127.0.0.1:`port` with no-delay on; -1 when it is refused.
int connectLoopback(std::uint16_t port);

/// Sends all bytes on a blocking or non-blocking socket; false when the peer is gone.
bool sendAllBytes(int fd, const char* data, std::size_t size);

} // namespace kelvara::test
