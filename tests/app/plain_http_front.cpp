#include "app/plain_http_front.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

#include <stdexcept>

namespace kelvara::test {

PlainHttpFront::PlainHttpFront(std::uint16_t httpsPort, std::string certificatePem)
    : m_httpsPort(httpsPort), m_certificatePem(std::move(certificatePem)) {
    if (!m_server.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("the plain HTTP front cannot listen");
    }
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            relay(client);
        }
    });
}

std::string PlainHttpFront::origin() const {
    return "http://127.0.0.1:" + std::to_string(m_server.serverPort());
}

void PlainHttpFront::relay(QTcpSocket* client) {
    auto* upstream = new QSslSocket(client);
    auto tls = upstream->sslConfiguration();
    tls.setCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(m_certificatePem), QSsl::Pem));
    upstream->setSslConfiguration(tls);
    // Bytes the client sends before the TLS leg is up wait in the client socket's buffer.
    const auto forwardRequest = [client, upstream] {
        if (upstream->isEncrypted()) {
            upstream->write(client->readAll());
        }
    };
    connect(upstream, &QSslSocket::encrypted, client, forwardRequest);
    connect(client, &QTcpSocket::readyRead, upstream, forwardRequest);
    connect(upstream, &QSslSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
    connect(upstream, &QSslSocket::disconnected, client, [client] { client->disconnectFromHost(); });
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    upstream->connectToHostEncrypted("127.0.0.1", m_httpsPort);
}

} // namespace kelvara::test
