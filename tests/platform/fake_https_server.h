#pragma once

#include "kit/test_certificates.h"

#include <QByteArray>

#include <chrono>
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

namespace kelvara::test {

struct FakeHttpRequest {
    std::string method;
    std::string path; ///< with the query, as sent
    std::vector<std::pair<std::string, std::string>> headers; ///< names in lower case
    QByteArray body;

    std::optional<std::string> header(std::string_view name) const;
};

/// What the server does with one request.
struct FakeHttpReply {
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

    static FakeHttpReply json(int status, std::string body);
    static FakeHttpReply noAnswer() { return {.action = Action::noAnswer}; }
    static FakeHttpReply drop(std::chrono::milliseconds after = {}) {
        return {.delay = after, .action = Action::dropConnection};
    }
};

/// An HTTPS (HTTP/1.1) server on 127.0.0.1, any free port, for cloud client tests; its
/// certificate is made when it starts. Replies are scripted: queued replies are
/// used first, in order, then the handler, else 404. One request per connection.
class FakeHttpsServer {
public:
    FakeHttpsServer();
    FakeHttpsServer(const FakeHttpsServer&) = delete;
    FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;
    ~FakeHttpsServer();

    /// "https://127.0.0.1:<port>".
    std::string origin() const;
    std::uint16_t port() const;
    /// The server's certificate, for the client to trust.
    const std::string& certificatePem() const { return m_certificate.certificatePem; }

    void enqueue(FakeHttpReply reply) { m_queue.push_back(std::move(reply)); }
    void setHandler(std::function<FakeHttpReply(const FakeHttpRequest&)> handler) { m_handler = std::move(handler); }

    const std::vector<FakeHttpRequest>& requests() const { return m_requests; }
    /// Runs the event loop until `count` requests arrived or `timeout` passed.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Connections the server still holds open (those of unanswered requests, for example).
    int openConnections() const;

private:
    struct Connection;
    void accept();
    void receive(const std::shared_ptr<Connection>& connection);
    void answer(const std::shared_ptr<Connection>& connection, const FakeHttpRequest& request);

    TestCertificate m_certificate;
    std::unique_ptr<QSslServer> m_server;
    std::deque<FakeHttpReply> m_queue;
    std::function<FakeHttpReply(const FakeHttpRequest&)> m_handler;
    std::vector<FakeHttpRequest> m_requests;
    std::vector<std::shared_ptr<Connection>> m_connections;
};

} // namespace kelvara::test
