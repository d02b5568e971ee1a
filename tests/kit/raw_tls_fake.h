#pragma once

#include "kit/loopback_listener.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kelvara::test {

/// Builders of plaintext TLS records for a gateway that is scripted byte by byte.
namespace tls_records {
constexpr std::uint8_t kAlert = 21;
constexpr std::uint8_t kHandshake = 22;
constexpr std::uint8_t kApplicationData = 23;

QByteArray record(std::uint8_t contentType, const QByteArray& body);
/// `body` split into records of at most `size` bytes each.
QByteArray records(std::uint8_t contentType, const QByteArray& body, int size);
QByteArray handshake(std::uint8_t type, const QByteArray& body);
/// A ServerHello with version 3.`minor` that picks ECDHE-ECDSA-AES128-GCM-SHA256 and no extensions.
QByteArray serverHello(std::uint8_t minor = 3);
QByteArray certificate(const QList<QByteArray>& ders);
QByteArray serverHelloDone();
/// An ECDHE ServerKeyExchange on P-256 whose signature was made by a fresh key, so it proves
/// possession of no certificate's key.
QByteArray forgedKeyExchange();
/// ServerHello, Certificate (with `ders`) and ServerHelloDone in one handshake stream.
QByteArray flight(const QList<QByteArray>& ders);
} // namespace tls_records

/// What the fake does on one connection.
struct RawTlsScript {
    QByteArray reply;                       ///< sent once the ClientHello record has arrived
    bool closeAfterReply = false;           ///< else the connection stays open until the peer ends it
    std::optional<std::uint16_t> forwardTo; ///< relay this connection as plain TCP to 127.0.0.1:port
};

/// A raw TCP "gateway" on 127.0.0.1 that answers a ClientHello with scripted bytes. Connection i
/// follows scripts[i] (the last script serves every later connection).
class RawTlsFake {
public:
    explicit RawTlsFake(std::vector<RawTlsScript> scripts);
    ~RawTlsFake();

    std::uint16_t port() const { return m_listener->port(); }
    int acceptedConnections() const { return m_listener->acceptedConnections(); }
    /// Connections whose peer has gone and whose received bytes are recorded.
    int finishedConnections() const { return m_finished.load(); }
    /// Bytes that connection `index` received after its ClientHello record.
    QByteArray receivedAfterHello(int index) const;

private:
    void serve(int fd, int index);
    void forward(int fd, std::uint16_t port);

    std::vector<RawTlsScript> m_scripts;
    mutable std::mutex m_mutex;
    std::vector<QByteArray> m_afterHello;
    std::atomic<int> m_finished{0};
    std::unique_ptr<LoopbackListener> m_listener;
};

} // namespace kelvara::test
