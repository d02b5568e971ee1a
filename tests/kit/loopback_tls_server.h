#pragma once

#include "kit/loopback_listener.h"
#include "kit/test_certificates.h"

#include <QByteArray>
#include <QByteArrayView>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvara::test {

struct TlsServerOptions {
    TestCertificate certificate;        ///< what the server presents (with its key)
    std::vector<TestCertificate> chain; ///< further certificates sent after it
    std::string address = "127.0.0.1";  ///< listening address
};

/// One accepted TLS connection after its handshake, as a custom handler sees it.
class TlsServerConnection {
public:
    /// `startGeneration` is the close generation when the connection was accepted.
    TlsServerConnection(SSL* ssl, int fd, const LoopbackListener& listener, const std::atomic<int>& closeGeneration,
                        int startGeneration);

    /// Bytes received, waiting at most `timeout`; an empty array on a time-out, nullopt once the
    /// peer closed or the server stops.
    std::optional<QByteArray> read(std::chrono::milliseconds timeout);
    bool write(QByteArrayView bytes);
    /// Ends the TLS connection with close_notify.
    void close();
    /// True once the server stops or `closeConnections()` was called after this connection was accepted.
    bool shouldClose() const;
    int fd() const { return m_fd; }
    /// Decrypted bytes that wait inside the TLS layer (the socket may show nothing for them).
    bool hasPending() const { return SSL_pending(m_ssl) > 0; }

private:
    SSL* m_ssl;
    int m_fd;
    const LoopbackListener& m_listener;
    const std::atomic<int>& m_closeGeneration;
    int m_startGeneration;
};

/// A TLS server on a local address for tests: it echoes, closes at once, or stalls (completes the
/// handshake and then reads nothing), or runs a custom handler per connection. Every connection
/// runs on its own thread, so a peer that probes on one connection and works on another is served.
class LoopbackTlsServer {
public:
    enum class Mode {
        echo,
        close,
        stall
    };
    using Handler = std::function<void(TlsServerConnection&)>;

    explicit LoopbackTlsServer(TestCertificate certificate, Mode mode = Mode::echo);
    LoopbackTlsServer(TlsServerOptions options, Mode mode);
    LoopbackTlsServer(TlsServerOptions options, Handler handler);
    ~LoopbackTlsServer();

    /// A handler that relays the decrypted bytes both ways to a plain TCP server on
    /// 127.0.0.1:`port`, so any plain test server can be reached through TLS.
    static Handler forwardingTo(std::uint16_t port);

    std::uint16_t port() const { return m_listener->port(); }
    int acceptedConnections() const { return m_listener->acceptedConnections(); }
    int completedHandshakes() const { return m_handshakes.load(); }
    /// Everything the echo mode received, in order, over all connections.
    QByteArray received() const;
    /// Ends every open connection with close_notify.
    void closeConnections() { m_closeGeneration.fetch_add(1); }

private:
    void serve(int fd);
    void echo(TlsServerConnection& connection);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> m_context{nullptr, SSL_CTX_free};
    Mode m_mode = Mode::echo;
    Handler m_handler;
    std::atomic<int> m_handshakes{0};
    std::atomic<int> m_closeGeneration{0};
    mutable std::mutex m_mutex;
    QByteArray m_received;
    std::unique_ptr<LoopbackListener> m_listener;
};

} // namespace kelvara::test
