#pragma once

#include "core/cancel_signal.h"
#include "core/clock.h"
#include "core/error.h"

#include <QByteArray>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvara {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// One HTTP exchange. Headers are sent exactly as given (name and value, no added parameters);
/// redirects are never followed, so a 3xx answer comes back as a response.
struct HttpRequest {
    std::string method{"GET"};
    std::string url{};
    HttpHeaders headers{};
    std::optional<QByteArray> body{};
    /// Total time for the whole exchange, connection to last body byte; the reply is aborted then.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    /// The body is read as it streams in and the exchange is aborted as soon as it would pass this.
    std::int64_t maxResponseBytes{1 << 20};
    /// Fires to abort this one request ("Request aborted.").
    CancelSignal cancel{};
    /// The request reaches the service at most once, for exchanges that must never run twice.
    /// It goes over a connection of its own, closed after the answer, and is never sent again by
    /// the HTTP stack when that connection drops before an answer (which Qt otherwise does
    /// silently): such a drop fails with SocketError.
    bool sendOnce{false};

    /// A POST of a JSON body with its content type, limited to `timeout`.
    static HttpRequest jsonPost(std::string url, QByteArray body, std::chrono::milliseconds timeout);
};

struct HttpResponse {
    int status{0};
    HttpHeaders headers{}; ///< names in lower case, in the order received
    QByteArray body{};

    /// The first header of that (case-insensitive) name.
    std::optional<std::string> header(std::string_view name) const;
};

/// A response body that passed the request's limit. "ClientException: Response body exceeds N bytes."
class HttpResponseTooLarge : public HttpClientError {
public:
    explicit HttpResponseTooLarge(std::int64_t limit);
    std::int64_t limit() const { return m_limit; }

private:
    std::int64_t m_limit;
};

/// The HTTP client wrapper every cloud client uses. Failures: TimeoutError when the total deadline
/// passes, SocketError for connection failures, TlsHandshakeError for a refused TLS handshake,
/// HttpClientError for everything else (aborted, too large, protocol). Texts never carry the
/// request's path, query, headers or body.
class HttpClient {
public:
    virtual ~HttpClient() = default;

    [[nodiscard]] virtual QCoro::Task<HttpResponse> send(HttpRequest request) = 0;

    /// Aborts every request in flight; later sends fail at once. Idempotent; destroying the
    /// client does the same.
    virtual void close() = 0;
};

using HttpClientFactory = std::function<std::shared_ptr<HttpClient>()>;

struct HttpClientOptions {
    /// Measures the total deadline of each request.
    Clock* clock{&Clock::system()};
    /// Certificates (PEM) trusted in addition to the system's; tests trust their own server here.
    std::vector<std::string> extraCaCertificatesPem{};
};

/// Adds the certificates of `pem` (one or more PEM blocks) to the TLS configuration that every
/// HTTPS client of this process starts from, trusted in addition to the system's; the machine's
/// trust store is not touched. FormatError, with nothing added, when the text holds no
/// certificate or a block that does not parse. Returns how many were added.
int trustCertificatesInProcess(std::string_view pem);

/// Clients over one shared QNetworkAccessManager: no cookies, no cache, no redirects, no HTTP/2.
HttpClientFactory makeHttpClientFactory(HttpClientOptions options = {});

/// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(std::string_view host);

/// Refuses, with HttpClientError, a URL that is not absolute `https` (plain `http` is allowed only
/// to a loopback host) or that carries user information; so no credential ever travels in clear.
void requireSecureUrl(std::string_view url);

/// Checks an origin (scheme and host, optional port, no path, query or fragment) like
/// `requireSecureUrl` and returns it without a trailing slash.
std::string requireSecureOrigin(std::string_view origin);

/// The path that the client writes in the request line for `url`, percent-encoded ("/" for an
/// empty one). The network stack resolves dot segments, and this Qt also empties a segment of a
/// dot and one more character ("/b/.A/x" is sent "/b//x"); a signature must be made over this.
std::string requestPathAsSent(const QUrl& url);

} // namespace kelvara
