#include "platform/fake_https_server.h"

#include "kit/run_sync.h"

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
#include <stdexcept>

namespace kelvara::test {

namespace {

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmedCopy(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

std::optional<std::string> FakeHttpRequest::header(std::string_view name) const {
    const auto wanted = lowered(std::string(name));
    for (const auto& [key, value] : headers) {
        if (key == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

FakeHttpReply FakeHttpReply::json(int status, std::string body) {
    FakeHttpReply reply;
    reply.status = status;
    reply.body = QByteArray::fromStdString(body);
    reply.headers = {{"Content-Type", "application/json"}};
    return reply;
}

struct FakeHttpsServer::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    bool requestRead = false;
};

FakeHttpsServer::FakeHttpsServer()
    : m_certificate(makeSelfSignedCertificate("127.0.0.1")),
      m_server(std::make_unique<QSslServer>()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(m_certificate.certificatePem), QSsl::Pem));
    tls.setPrivateKey(QSslKey(QByteArray::fromStdString(m_certificate.privateKeyPem), QSsl::Ec, QSsl::Pem));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server->setSslConfiguration(tls);
    QObject::connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, m_server.get(), [this] { accept(); });
    if (!m_server->listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("FakeHttpsServer: cannot listen on 127.0.0.1");
    }
}

FakeHttpsServer::~FakeHttpsServer() {
    for (const auto& connection : m_connections) {
        if (connection->socket) {
            connection->socket->disconnect();
            connection->socket->abort();
            connection->socket->deleteLater();
        }
    }
    m_server->close();
    spinEventLoop();
}

std::uint16_t FakeHttpsServer::port() const {
    return m_server->serverPort();
}

std::string FakeHttpsServer::origin() const {
    return "https://127.0.0.1:" + std::to_string(port());
}

int FakeHttpsServer::openConnections() const {
    return static_cast<int>(std::count_if(m_connections.begin(), m_connections.end(), [](const auto& c) {
        return c->socket && c->socket->state() == QAbstractSocket::ConnectedState;
    }));
}

bool FakeHttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (m_requests.size() < count && elapsed.elapsed() < timeout.count()) {
        spinEventLoop(std::chrono::milliseconds(1));
    }
    return m_requests.size() >= count;
}

void FakeHttpsServer::accept() {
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
        receive(connection);
    }
}

void FakeHttpsServer::receive(const std::shared_ptr<Connection>& connection) {
    if (!connection->socket || connection->requestRead) {
        return;
    }
    connection->buffer.append(connection->socket->readAll());
    const auto headerEnd = connection->buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return;
    }
    FakeHttpRequest request;
    const auto head = connection->buffer.left(headerEnd).toStdString();
    std::size_t lineStart = 0;
    bool first = true;
    std::size_t contentLength = 0;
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
            const auto space2 = line.find(' ', space1 + 1);
            request.method = line.substr(0, space1);
            request.path = line.substr(space1 + 1, space2 - space1 - 1);
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        auto name = lowered(line.substr(0, colon));
        auto value = trimmedCopy(line.substr(colon + 1));
        if (name == "content-length") {
            contentLength = std::stoul(value);
        }
        request.headers.emplace_back(std::move(name), std::move(value));
    }
    const auto bodyStart = headerEnd + 4;
    if (connection->buffer.size() - bodyStart < static_cast<qsizetype>(contentLength)) {
        return;
    }
    request.body = connection->buffer.mid(bodyStart, static_cast<qsizetype>(contentLength));
    connection->requestRead = true;
    m_requests.push_back(request);
    answer(connection, request);
}

void FakeHttpsServer::answer(const std::shared_ptr<Connection>& connection, const FakeHttpRequest& request) {
    FakeHttpReply reply;
    if (!m_queue.empty()) {
        reply = std::move(m_queue.front());
        m_queue.pop_front();
    } else if (m_handler) {
        reply = m_handler(request);
    } else {
        reply = FakeHttpReply::json(404, R"({"error":"notFound"})");
    }
    if (reply.action == FakeHttpReply::Action::noAnswer) {
        return;
    }
    QPointer<QTcpSocket> socket = connection->socket;
    auto send = [socket, reply] {
        if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
            return;
        }
        if (reply.action == FakeHttpReply::Action::dropConnection) {
            socket->abort();
            return;
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers) {
            out += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
        }
        if (reply.announceLength) {
            out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        }
        out += "Connection: close\r\n\r\n";
        out += reply.body;
        socket->write(out);
        socket->disconnectFromHost();
    };
    if (reply.delay.count() > 0) {
        QTimer::singleShot(reply.delay, socket.data(), send);
    } else {
        send();
    }
}

} // namespace kelvara::test
