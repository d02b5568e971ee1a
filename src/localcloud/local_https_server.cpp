#include "localcloud/local_https_server.h"

#include "core/error.h"
#include "core/text.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <variant>

namespace kelvara::localcloud {

namespace {

/// A refused request is read and dropped until its client has sent nothing for this long, so that
/// a slow upload still reads the refusal instead of a reset, and at most kMaxDrainedBytes of it.
constexpr std::chrono::seconds kDrainIdle{2};
constexpr qint64 kMaxDrainedBytes = qint64{64} * 1024 * 1024;

const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 413:
        return "Content Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

QSslKey readKey(const std::string& pem) {
    const QByteArray bytes = QByteArray::fromStdString(pem);
    for (const auto algorithm : {QSsl::Ec, QSsl::Rsa}) {
        QSslKey key(bytes, algorithm, QSsl::Pem);
        if (!key.isNull()) {
            return key;
        }
    }
    throw FormatError("The server's private key is not a PEM RSA or EC key.");
}

QSslConfiguration tlsConfiguration(const ServerCertificate& certificate) {
    const QSslCertificate cert(QByteArray::fromStdString(certificate.certificatePem), QSsl::Pem);
    if (cert.isNull()) {
        throw FormatError("The server's certificate is not a PEM certificate.");
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(cert);
    tls.setPrivateKey(readKey(certificate.privateKeyPem));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}

struct Head {
    HttpRequestSeen request;
    std::size_t contentLength = 0;
};

std::optional<std::size_t> decimalSize(const std::string& text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

/// Reads the request line and the header fields; a status for a head that cannot be served.
std::variant<Head, int> parseHead(const std::string& head, std::size_t maxBodyBytes) {
    Head parsed;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart <= head.size()) {
        auto lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = head.size();
        }
        const auto line = head.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first) {
            first = false;
            const auto space1 = line.find(' ');
            const auto space2 = space1 == std::string::npos ? space1 : line.find(' ', space1 + 1);
            if (space2 == std::string::npos || space1 == 0 || line[space1 + 1] != '/' ||
                !line.substr(space2 + 1).starts_with("HTTP/1.")) {
                return 400;
            }
            parsed.request.method = line.substr(0, space1);
            parsed.request.path = line.substr(space1 + 1, space2 - space1 - 1);
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            return 400;
        }
        auto name = toLowerAscii(line.substr(0, colon));
        auto value = trimmed(line.substr(colon + 1));
        if (name == "content-length") {
            const auto length = decimalSize(value);
            if (!length) {
                return 400;
            }
            if (*length > maxBodyBytes) {
                return 413;
            }
            parsed.contentLength = *length;
        } else if (name == "transfer-encoding") {
            return 501;
        }
        parsed.request.headers.emplace_back(std::move(name), std::move(value));
    }
    return parsed;
}

QByteArray replyBytes(const HttpReply& reply) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) {
        out += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
    }
    if (reply.announceLength) {
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    out += reply.body;
    return out;
}

HttpReply refusalReply(int status) {
    const std::string reason = reasonPhrase(status);
    return HttpReply::json(status, R"({"message":")" + reason + R"("})");
}

} // namespace

std::optional<std::string> HttpRequestSeen::header(std::string_view name) const {
    const auto wanted = toLowerAscii(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

std::string HttpRequestSeen::route() const {
    return path.substr(0, path.find('?'));
}

HttpReply HttpReply::json(int status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.body = QByteArray::fromStdString(body);
    reply.headers = {{"Content-Type", "application/json"}};
    return reply;
}

struct LocalHttpsServer::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    bool requestRead = false;
    bool draining = false; ///< refused: the rest of the request is read and dropped
    qint64 drained = 0;
    QPointer<QTimer> drainIdle; ///< closes a refused connection once its client has gone quiet
};

LocalHttpsServer::LocalHttpsServer(ServerCertificate certificate, LocalHttpsServerOptions options)
    : m_certificate(std::move(certificate)), m_options(options), m_server(std::make_unique<QSslServer>()) {
    m_server->setSslConfiguration(tlsConfiguration(m_certificate));
    QObject::connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, m_server.get(), [this] { accept(); });
    if (!m_server->listen(QHostAddress::LocalHost, m_options.port)) {
        throw SocketError("Cannot listen on 127.0.0.1:" + std::to_string(m_options.port) + " (" +
                          m_server->errorString().toStdString() + ")");
    }
}

LocalHttpsServer::~LocalHttpsServer() {
    for (const auto& connection : m_connections) {
        if (connection->socket) {
            connection->socket->disconnect();
            connection->socket->abort();
            connection->socket->deleteLater();
        }
    }
    m_server->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

std::uint16_t LocalHttpsServer::port() const {
    return m_server->serverPort();
}

std::string LocalHttpsServer::origin() const {
    return "https://127.0.0.1:" + std::to_string(port());
}

int LocalHttpsServer::openConnections() const {
    return static_cast<int>(std::count_if(m_connections.begin(), m_connections.end(), [](const auto& c) {
        return c->socket && c->socket->state() == QAbstractSocket::ConnectedState;
    }));
}

bool LocalHttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (m_requests.size() < count && elapsed.elapsed() < timeout.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return m_requests.size() >= count;
}

void LocalHttpsServer::accept() {
    while (m_server->hasPendingConnections()) {
        auto connection = std::make_shared<Connection>();
        connection->socket = m_server->nextPendingConnection();
        m_connections.push_back(connection);
        const std::weak_ptr<Connection> weak = connection;
        QObject::connect(connection->socket, &QIODevice::readyRead, m_server.get(), [this, weak] {
            if (auto c = weak.lock()) {
                receive(c);
            }
        });
        QObject::connect(connection->socket, &QAbstractSocket::disconnected, m_server.get(), [this, weak] {
            if (auto c = weak.lock()) {
                forget(c);
            }
        });
        receive(connection);
    }
}

void LocalHttpsServer::forget(const std::shared_ptr<Connection>& connection) {
    if (connection->socket) {
        connection->socket->deleteLater();
    }
    std::erase(m_connections, connection);
}

void LocalHttpsServer::receive(const std::shared_ptr<Connection>& connection) {
    if (connection->socket && connection->draining) {
        connection->drained += connection->socket->readAll().size();
        if (connection->drained > kMaxDrainedBytes) {
            connection->socket->disconnectFromHost();
        } else if (connection->drainIdle) {
            connection->drainIdle->start();
        }
        return;
    }
    if (!connection->socket || connection->requestRead) {
        return;
    }
    connection->buffer.append(connection->socket->readAll());
    const auto headerEnd = connection->buffer.indexOf("\r\n\r\n");
    const auto headBytes = static_cast<std::size_t>(headerEnd < 0 ? connection->buffer.size() : headerEnd);
    if (headBytes > m_options.maxHeaderBytes) {
        refuse(connection, 431);
        return;
    }
    if (headerEnd < 0) {
        return;
    }
    auto parsed = parseHead(connection->buffer.left(headerEnd).toStdString(), m_options.maxBodyBytes);
    if (const int* status = std::get_if<int>(&parsed)) {
        refuse(connection, *status);
        return;
    }
    Head& head = std::get<Head>(parsed);
    const auto bodyStart = headerEnd + 4;
    if (connection->buffer.size() - bodyStart < static_cast<qsizetype>(head.contentLength)) {
        return;
    }
    head.request.body = connection->buffer.mid(bodyStart, static_cast<qsizetype>(head.contentLength));
    connection->requestRead = true;
    connection->buffer.clear();
    if (m_options.recordRequests) {
        m_requests.push_back(head.request);
    }
    answer(connection, head.request);
}

void LocalHttpsServer::refuse(const std::shared_ptr<Connection>& connection, int status) {
    connection->requestRead = true;
    connection->buffer.clear();
    const HttpReply reply = refusalReply(status);
    if (m_observer) {
        m_observer(HttpRequestSeen{.method = "(unreadable)"}, reply);
    }
    connection->socket->write(replyBytes(reply));
    // Closing while the client still sends would reset the connection before it reads the
    // refusal; the rest of its request is dropped until the client goes quiet instead.
    connection->draining = true;
    QPointer<QTcpSocket> socket = connection->socket;
    auto* idle = new QTimer(socket.data());
    idle->setSingleShot(true);
    idle->setInterval(kDrainIdle);
    QObject::connect(idle, &QTimer::timeout, socket.data(), [socket] {
        if (socket) {
            socket->disconnectFromHost();
        }
    });
    idle->start();
    connection->drainIdle = idle;
}

void LocalHttpsServer::answer(const std::shared_ptr<Connection>& connection, const HttpRequestSeen& request) {
    HttpReply reply;
    if (!m_queue.empty()) {
        reply = std::move(m_queue.front());
        m_queue.pop_front();
    } else if (m_handler) {
        reply = m_handler(request);
    } else {
        reply = HttpReply::json(404, R"({"error":"notFound"})");
    }
    if (m_observer) {
        m_observer(request, reply);
    }
    if (reply.action == HttpReply::Action::noAnswer) {
        return;
    }
    QPointer<QTcpSocket> socket = connection->socket;
    auto send = [socket, reply] {
        if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
            return;
        }
        if (reply.action == HttpReply::Action::dropConnection) {
            socket->abort();
            return;
        }
        socket->write(replyBytes(reply));
        socket->disconnectFromHost();
    };
    if (reply.delay.count() > 0) {
        QTimer::singleShot(reply.delay, socket.data(), send);
    } else {
        send();
    }
}

} // namespace kelvara::localcloud
