#pragma once

#include <QObject>
#include <QTcpServer>

#include <cstdint>
#include <string>

namespace kelvara::test {

/// A plain-HTTP door on 127.0.0.1 to an HTTPS fake: every connection is relayed byte for byte to
/// the fake over TLS that trusts the fake's certificate. The program under test reaches loopback
/// services over plain HTTP, so it needs no test certificate in its trust store.
class PlainHttpFront final : public QObject {
    Q_OBJECT
public:
    PlainHttpFront(std::uint16_t httpsPort, std::string certificatePem);

    /// "http://127.0.0.1:<port>".
    std::string origin() const;

private:
    void relay(QTcpSocket* client);

    QTcpServer m_server;
    std::uint16_t m_httpsPort;
    std::string m_certificatePem;
};

} // namespace kelvara::test
