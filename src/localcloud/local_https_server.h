#pragma once

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QSslServer;
class QTcpSocket;

namespace kelvara::localcloud {

/// The server's certificate and private key (RSA or EC), PEM text.
struct ServerCertificate {
    std::string certificatePem;
    std::string privateKeyPem;
};

/// One request as it arrived.
struct HttpRequestSeen {
    std::string method{};
    std::string path{};                                         ///< with the query, as sent
    std::vector<std::pair<std::string, std::string>> headers{}; ///< names in lower case
    QByteArray body{};

    std::optional<std::string> header(std::string_view name) const;
    /// The path without its query.
    std::string route() const;
};

/// What the server does with one request.
struct HttpReply {
    enum class Action {
        respond,       ///< answer after `delay`
        noAnswer,      ///< read the request and never answer (the connection stays open)
        dropConnection ///< close the connection after `delay` without answering
    };

    int status{200};
    QByteArray body{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds delay{0};
    Action action{Action::respond};
    /// Without Content-Length the body ends when the connection closes, so the client cannot
    /// know the size in advance.
    bool announceLength{true};

    static HttpReply json(int status, std::string body);
    static HttpReply noAnswer() { return {.action = Action::noAnswer}; }
    static HttpReply drop(std::chrono::milliseconds after = {}) {
        return {.delay = after, .action = Action::dropConnection};
    }
};

struct LocalHttpsServerOptions {
    std::uint16_t port{0}; ///< 0: any free port
    /// Keeps every request for `requests()`; a long-running server turns it off.
    bool recordRequests{true};
    std::size_t maxHeaderBytes{32 * 1024};
    std::size_t maxBodyBytes{8 * 1024 * 1024};
};

/// An HTTPS (HTTP/1.1) server on 127.0.0.1. Replies come from the queue first, in order, then
/// from the handler, else 404. One request per connection; a request whose head or body is over
/// its limit, or whose head cannot be read, is answered with a 4xx of its own and never reaches
/// the handler.
class LocalHttpsServer {
public:
    /// Throws SocketError when the port cannot be bound, FormatError for an unreadable
    /// certificate or key.
    explicit LocalHttpsServer(ServerCertificate certificate, LocalHttpsServerOptions options = {});
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;
    ~LocalHttpsServer();

    /// "https://127.0.0.1:<port>".
    std::string origin() const;
    std::uint16_t port() const;
    /// The server's certificate, for the client to trust.
    const std::string& certificatePem() const { return m_certificate.certificatePem; }

    void enqueue(HttpReply reply) { m_queue.push_back(std::move(reply)); }
    void setHandler(std::function<HttpReply(const HttpRequestSeen&)> handler) { m_handler = std::move(handler); }

    /// Told of every request that is answered, with its reply (a request log).
    void setObserver(std::function<void(const HttpRequestSeen&, const HttpReply&)> observer) {
        m_observer = std::move(observer);
    }

    const std::vector<HttpRequestSeen>& requests() const { return m_requests; }
    /// Runs the event loop until `count` requests were recorded or `timeout` passed.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Connections the server still holds open (those of unanswered requests, for example).
    int openConnections() const;

private:
    struct Connection;
    void accept();
    void receive(const std::shared_ptr<Connection>& connection);
    void answer(const std::shared_ptr<Connection>& connection, const HttpRequestSeen& request);
    void refuse(const std::shared_ptr<Connection>& connection, int status);
    void forget(const std::shared_ptr<Connection>& connection);

    ServerCertificate m_certificate;
    LocalHttpsServerOptions m_options;
    std::unique_ptr<QSslServer> m_server;
    std::deque<HttpReply> m_queue;
    std::function<HttpReply(const HttpRequestSeen&)> m_handler;
    std::function<void(const HttpRequestSeen&, const HttpReply&)> m_observer;
    std::vector<HttpRequestSeen> m_requests;
    std::vector<std::shared_ptr<Connection>> m_connections;
};

} // namespace kelvara::localcloud
