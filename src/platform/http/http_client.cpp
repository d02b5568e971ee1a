#include "platform/http/http_client.h"

#include "core/async.h"
#include "core/deferred.h"
#include "core/text.h"
#include "platform/ipv4_text.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <set>

namespace kelvara {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const auto wanted = toLowerAscii(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

HttpResponseTooLarge::HttpResponseTooLarge(std::int64_t limit)
    : HttpClientError("Response body exceeds " + std::to_string(limit) + " bytes."), m_limit(limit) {}

int trustCertificatesInProcess(std::string_view pem) {
    const QByteArray text = QByteArray(pem.data(), static_cast<qsizetype>(pem.size()));
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(text, QSsl::Pem);
    // fromData skips a block it cannot read, so the blocks are counted to catch those.
    const qsizetype blocks = text.count("-----BEGIN CERTIFICATE-----");
    const bool unreadable = std::any_of(certificates.begin(), certificates.end(),
                                        [](const QSslCertificate& certificate) { return certificate.isNull(); });
    if (certificates.isEmpty() || certificates.size() != blocks || unreadable) {
        throw FormatError("The trusted certificates are not readable PEM certificates.");
    }
    auto tls = QSslConfiguration::defaultConfiguration();
    // An explicit list ends the toolkit's loading of the system's roots on demand, so the list
    // starts from them.
    QList<QSslCertificate> trusted = tls.caCertificates();
    if (trusted.isEmpty()) {
        trusted = QSslConfiguration::systemCaCertificates();
    }
    trusted += certificates;
    tls.setCaCertificates(trusted);
    QSslConfiguration::setDefaultConfiguration(tls);
    return static_cast<int>(certificates.size());
}

bool isLoopbackHost(std::string_view host) {
    std::string text(host);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    if (toLowerAscii(text) == "localhost") {
        return true;
    }
    return isLoopbackAddress(text);
}

namespace {

QUrl checkedUrl(std::string_view text) {
    QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) {
        throw HttpClientError("Refusing a request to an invalid or relative address.");
    }
    if (!url.userInfo().isEmpty()) {
        throw HttpClientError("Refusing an address that carries user information.");
    }
    const auto scheme = url.scheme().toLower();
    const auto host = url.host().toStdString();
    if (scheme == "https" || (scheme == "http" && isLoopbackHost(host))) {
        return url;
    }
    throw HttpClientError("Refusing a non-https address (" + scheme.toStdString() + "://" + host + ").");
}

} // namespace

void requireSecureUrl(std::string_view url) {
    (void)checkedUrl(url);
}

std::string requestPathAsSent(const QUrl& url) {
    if (url.path().isEmpty()) {
        return "/";
    }
    // The options the network stack itself formats the request line with, less what follows the path.
    const auto requestLine = QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveQuery | QUrl::RemoveFragment |
                             QUrl::FullyEncoded | QUrl::NormalizePathSegments;
    return url.toEncoded(requestLine).toStdString();
}

std::string requireSecureOrigin(std::string_view origin) {
    std::string text(origin);
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    const auto url = checkedUrl(text);
    if (!url.path().isEmpty() || url.hasQuery() || url.hasFragment()) {
        throw HttpClientError("An origin must be a scheme and host without path, query or fragment.");
    }
    return text;
}

namespace {

/// Keeps nothing, so no cookie of one service ever travels with a later request.
class NoCookies final : public QNetworkCookieJar {
public:
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
};

bool isTransportError(QNetworkReply::NetworkError error) {
    // Qt reports HTTP status codes (4xx, 5xx) through the 2xx..4xx ranges of its enumeration as
    // well; those are answers, not failures. The 1..199 ranges are connection and proxy failures.
    return error != QNetworkReply::NoError && static_cast<int>(error) < 200;
}

std::exception_ptr transportFailure(QNetworkReply::NetworkError error, const QNetworkReply& reply,
                                    const std::string& host) {
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
        return std::make_exception_ptr(
            TlsHandshakeError("TLS handshake with " + host + " failed: " + reply.errorString().toStdString()));
    case QNetworkReply::TimeoutError:
        return std::make_exception_ptr(
            TimeoutError(std::chrono::microseconds{0}, "Connection to " + host + " timed out."));
    case QNetworkReply::OperationCanceledError:
        return std::make_exception_ptr(HttpClientError("Request aborted."));
    case QNetworkReply::ConnectionRefusedError:
        return std::make_exception_ptr(SocketError("Connection refused by " + host + "."));
    case QNetworkReply::RemoteHostClosedError:
        return std::make_exception_ptr(SocketError("Connection closed by " + host + "."));
    case QNetworkReply::ContentReSendError:
        return std::make_exception_ptr(
            SocketError("Connection to " + host + " closed before an answer; the request was not sent again."));
    case QNetworkReply::HostNotFoundError:
        return std::make_exception_ptr(SocketError("Host " + host + " not found."));
    default:
        break;
    }
    if (isTransportError(error)) {
        return std::make_exception_ptr(
            SocketError("Network failure talking to " + host + " (" + std::to_string(static_cast<int>(error)) + ")."));
    }
    return std::make_exception_ptr(
        HttpClientError("Request to " + host + " failed (" + std::to_string(static_cast<int>(error)) + ")."));
}

std::optional<StopRequest> abortedBy(const CancelSignal& cancel) {
    return StopRequest{cancel, [] { return std::make_exception_ptr(HttpClientError("Request aborted.")); }};
}

/// A request body that can be read once only. Qt sends a request again when its connection drops
/// before an answer, for which it must read the body a second time: with this body it cannot, and
/// the reply fails with ContentReSendError instead.
class OneShotBody final : public QIODevice {
public:
    explicit OneShotBody(QByteArray bytes) : m_bytes(std::move(bytes)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_bytes.size() - m_read + QIODevice::bytesAvailable(); }
    bool reset() override { return false; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        if (m_read == m_bytes.size()) {
            return -1; // the end, as a sequential device says it
        }
        const qint64 count = std::min(maxSize, m_bytes.size() - m_read);
        std::memcpy(data, m_bytes.constData() + m_read, static_cast<std::size_t>(count));
        m_read += count;
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_read = 0;
};

struct Exchange {
    QPointer<QNetworkReply> reply;
    Deferred<HttpResponse> outcome;
    QByteArray body;
    std::int64_t limit = 0;

    void fail(std::exception_ptr error) {
        if (outcome.reject(std::move(error)) && reply) {
            reply->abort();
        }
    }
};

/// Ends the exchange early with `error`, aborting its reply.
std::function<void(std::exception_ptr)> failingExchange(std::weak_ptr<Exchange> weak) {
    return [weak](std::exception_ptr error) {
        if (auto e = weak.lock()) {
            e->fail(std::move(error));
        }
    };
}

struct ClientState {
    bool closed = false;
    std::set<std::shared_ptr<Exchange>> inFlight;
};

/// The managers of one factory: connections of `sendOnce` requests are never shared with others.
struct Managers {
    std::shared_ptr<QNetworkAccessManager> shared;
    std::shared_ptr<QNetworkAccessManager> sendOnce;
};

class QtHttpClient final : public HttpClient {
public:
    QtHttpClient(Managers managers, std::shared_ptr<const HttpClientOptions> options)
        : m_managers(std::move(managers)), m_options(std::move(options)) {}
    ~QtHttpClient() override { close(); }

    [[nodiscard]] QCoro::Task<HttpResponse> send(HttpRequest request) override {
        auto manager = request.sendOnce ? m_managers.sendOnce : m_managers.shared;
        return run(std::move(manager), m_options, m_state, std::move(request));
    }

    void close() override {
        m_state->closed = true;
        const auto inFlight = std::exchange(m_state->inFlight, {});
        for (const auto& exchange : inFlight) {
            exchange->fail(std::make_exception_ptr(HttpClientError("Request aborted.")));
        }
    }

private:
    [[nodiscard]] static QCoro::Task<HttpResponse> run(std::shared_ptr<QNetworkAccessManager> manager,
                                                       std::shared_ptr<const HttpClientOptions> options,
                                                       std::shared_ptr<ClientState> state, HttpRequest request);

    Managers m_managers;
    std::shared_ptr<const HttpClientOptions> m_options;
    std::shared_ptr<ClientState> m_state = std::make_shared<ClientState>();
};

QNetworkRequest networkRequest(const QUrl& url, const HttpRequest& request, const HttpClientOptions& options) {
    QNetworkRequest result(url);
    result.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    result.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    result.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    result.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    result.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    result.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    result.setTransferTimeout(0); // the total deadline below governs
    for (const auto& [name, value] : request.headers) {
        result.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    if (request.sendOnce) {
        // A connection of its own: a kept-alive one may have died unseen, and the request could
        // not be sent again over a fresh one. Unbuffered, with its length, the one-shot body
        // stays the only copy Qt has (a buffered copy could be read twice).
        result.setRawHeader("Connection", "close");
        result.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        if (!result.hasRawHeader("Content-Length")) {
            result.setHeader(QNetworkRequest::ContentLengthHeader, request.body ? request.body->size() : 0);
        }
    }
    if (!options.extraCaCertificatesPem.empty()) {
        auto tls = QSslConfiguration::defaultConfiguration();
        for (const auto& pem : options.extraCaCertificatesPem) {
            tls.addCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(pem), QSsl::Pem));
        }
        result.setSslConfiguration(tls);
    }
    return result;
}

void readAvailable(Exchange& exchange) {
    if (!exchange.reply || exchange.outcome.isSettled()) {
        return;
    }
    const auto available = exchange.reply->bytesAvailable();
    if (static_cast<std::int64_t>(exchange.body.size()) + available > exchange.limit) {
        exchange.fail(std::make_exception_ptr(HttpResponseTooLarge(exchange.limit)));
        return;
    }
    exchange.body.append(exchange.reply->read(available));
}

void checkAnnouncedLength(Exchange& exchange) {
    if (!exchange.reply) {
        return;
    }
    const auto length = exchange.reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > exchange.limit) {
        exchange.fail(std::make_exception_ptr(HttpResponseTooLarge(exchange.limit)));
    }
}

void complete(Exchange& exchange, const std::string& host) {
    if (!exchange.reply || exchange.outcome.isSettled()) {
        return;
    }
    readAvailable(exchange);
    if (exchange.outcome.isSettled()) {
        return;
    }
    auto& reply = *exchange.reply;
    const auto status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isTransportError(reply.error()) || !status.isValid()) {
        exchange.outcome.reject(transportFailure(reply.error(), reply, host));
        return;
    }
    HttpResponse response;
    response.status = status.toInt();
    for (const auto& [name, value] : reply.rawHeaderPairs()) {
        response.headers.emplace_back(toLowerAscii(name.toStdString()), value.toStdString());
    }
    response.body = std::move(exchange.body);
    exchange.outcome.resolve(std::move(response));
}

QCoro::Task<HttpResponse> QtHttpClient::run(std::shared_ptr<QNetworkAccessManager> manager,
                                            std::shared_ptr<const HttpClientOptions> options,
                                            std::shared_ptr<ClientState> state, HttpRequest request) {
    const auto url = checkedUrl(request.url);
    if (state->closed) {
        throw HttpClientError("Request aborted.");
    }
    if (request.cancel.isFired()) {
        throw HttpClientError("Request aborted.");
    }
    const auto host = url.host().toStdString();
    auto exchange = std::make_shared<Exchange>();
    exchange->limit = request.maxResponseBytes;
    const auto method = QByteArray::fromStdString(request.method);
    auto qtRequest = networkRequest(url, request, *options);
    if (request.sendOnce) {
        auto* body = new OneShotBody(request.body.value_or(QByteArray()));
        exchange->reply = manager->sendCustomRequest(qtRequest, method, body);
        body->setParent(exchange->reply);
    } else {
        exchange->reply = request.body ? manager->sendCustomRequest(qtRequest, method, *request.body)
                                       : manager->sendCustomRequest(qtRequest, method);
    }
    QNetworkReply* reply = exchange->reply;
    state->inFlight.insert(exchange);

    const std::weak_ptr<Exchange> weak = exchange;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [weak] {
        if (auto e = weak.lock()) {
            checkAnnouncedLength(*e);
        }
    });
    QObject::connect(reply, &QIODevice::readyRead, reply, [weak] {
        if (auto e = weak.lock()) {
            readAvailable(*e);
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [weak, host] {
        if (auto e = weak.lock()) {
            complete(*e, host);
        }
    });
    auto racing = raceDeadline(exchange->outcome, request.timeout, "HTTP request to " + host + " timed out.",
                               *options->clock, abortedBy(request.cancel), failingExchange(weak));
    auto settledTask = settled(std::move(racing));
    const auto response = co_await std::move(settledTask);
    state->inFlight.erase(exchange);
    if (exchange->reply) {
        exchange->reply->disconnect();
        if (!exchange->reply->isFinished()) {
            exchange->reply->abort();
        }
        exchange->reply->deleteLater();
    }
    response.rethrowFailure();
    co_return *response.value;
}

} // namespace

namespace {

std::shared_ptr<QNetworkAccessManager> makeManager() {
    std::shared_ptr<QNetworkAccessManager> manager(new QNetworkAccessManager(),
                                                   [](QNetworkAccessManager* m) { m->deleteLater(); });
    manager->setCookieJar(new NoCookies());
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager->setStrictTransportSecurityEnabled(false);
    return manager;
}

} // namespace

HttpClientFactory makeHttpClientFactory(HttpClientOptions options) {
    auto shared = std::make_shared<const HttpClientOptions>(std::move(options));
    const Managers managers{makeManager(), makeManager()};
    return [managers, shared]() -> std::shared_ptr<HttpClient> {
        return std::make_shared<QtHttpClient>(managers, shared);
    };
}

HttpRequest HttpRequest::jsonPost(std::string url, QByteArray body, std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    request.timeout = timeout;
    return request;
}

} // namespace kelvara
