#include "platform/http/http_client.h"

#include "localcloud/local_https_server.h"
#include "platform/loopback_server_certificate.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"
#include "kit/thrown_text.h"

#include <QSslConfiguration>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using namespace std::chrono_literals;
using kelvara::localcloud::HttpReply;
using kelvara::localcloud::LocalHttpsServer;
using kelvara::test::loopbackServerCertificate;
using kelvara::test::runSync;
using kelvara::test::runSyncError;
using kelvara::test::thrownText;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

HttpClientFactory trustingFactory(const localcloud::LocalHttpsServer& server) {
    return makeHttpClientFactory({.extraCaCertificatesPem = {server.certificatePem()}});
}

/// Connections close asynchronously on the server's side; give them a moment.
int openConnectionsAfterClose(const localcloud::LocalHttpsServer& server) {
    test::waitUntil([&] { return server.openConnections() == 0; }, 2s);
    return server.openConnections();
}

HttpRequest get(const localcloud::LocalHttpsServer& server, std::string path = "/v1/status") {
    return HttpRequest{.method = "GET", .url = server.origin() + path, .timeout = 5s};
}

} // namespace

TEST(HttpClient, sendsExactHeadersAndBodyAndReturnsAnyStatus) {
    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    server.enqueue(localcloud::HttpReply::json(200, R"({"ok":true})"));
    server.enqueue(localcloud::HttpReply::json(409, R"({"error":"vehicleQueueFull"})"));
    auto client = trustingFactory(server)();

    HttpRequest post{.method = "POST",
                     .url = server.origin() + "/v1/jobs",
                     .headers = {{"Accept", "application/json"},
                                 {"Authorization", "Bearer a.b.c"},
                                 {"Content-Type", "application/json"}},
                     .body = QByteArray(R"({"vin":"X"})"),
                     .timeout = 5s};
    const auto ok = runSync(client->send(post));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, QByteArray(R"({"ok":true})"));
    EXPECT_EQ(ok.header("CONTENT-TYPE"), "application/json");

    const auto refused = runSync(client->send(get(server, "/v1/jobs/1")));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, QByteArray(R"({"error":"vehicleQueueFull"})"));

    ASSERT_EQ(server.requests().size(), 2u);
    const auto& first = server.requests()[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.path, "/v1/jobs");
    EXPECT_EQ(first.header("content-type"), "application/json"); // no charset parameter added
    EXPECT_EQ(first.header("authorization"), "Bearer a.b.c");
    EXPECT_EQ(first.header("accept"), "application/json");
    EXPECT_EQ(first.header("cookie"), std::nullopt);
    EXPECT_EQ(first.body, QByteArray(R"({"vin":"X"})"));
    EXPECT_EQ(server.requests()[1].method, "GET");
    EXPECT_TRUE(server.requests()[1].body.isEmpty());
}

TEST(HttpClient, neverFollowsRedirectsNorKeepsCookies) {
    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    localcloud::HttpReply redirect{.status = 302,
                                   .headers = {{"Location", "/elsewhere"}, {"Set-Cookie", "session=s1"}}};
    server.enqueue(redirect);
    server.enqueue(localcloud::HttpReply::json(200, "{}"));
    const auto factory = trustingFactory(server);
    const auto response = runSync(factory()->send(get(server)));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("location"), "/elsewhere");
    runSync(factory()->send(get(server)));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].path, "/v1/status");
    EXPECT_EQ(server.requests()[1].header("cookie"), std::nullopt);
}

TEST(HttpClient, capsTheBodyAsItStreams) {
    constexpr std::int64_t kLimit = 131'072;
    struct Case {
        const char* name;
        qsizetype size;
        bool announceLength;
        bool accepted;
    };
    const Case cases[] = {
        {"exactly the limit", kLimit, true, true},
        {"one byte over, announced", kLimit + 1, true, false},
        {"exactly the limit, streamed", kLimit, false, true},
        {"one byte over, streamed", kLimit + 1, false, false},
        {"far over, streamed", 4 * kLimit, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        localcloud::LocalHttpsServer server{loopbackServerCertificate()};
        localcloud::HttpReply reply{.body = QByteArray(c.size, 'x'), .announceLength = c.announceLength};
        server.enqueue(reply);
        auto request = get(server);
        request.maxResponseBytes = kLimit;
        auto client = trustingFactory(server)();
        if (c.accepted) {
            EXPECT_EQ(runSync(client->send(request)).body.size(), c.size);
        } else {
            EXPECT_EQ(runSyncError(client->send(request)), "ClientException: Response body exceeds 131072 bytes.");
        }
    }
}

TEST(HttpClient, totalDeadlineAbortsTheReply) {
    // The deadline runs on the injected clock, so it is the caller's clock that governs it.
    test::ManualClock clock;
    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    server.enqueue(localcloud::HttpReply::noAnswer());
    auto client = makeHttpClientFactory({.clock = &clock, .extraCaCertificatesPem = {server.certificatePem()}})();
    auto request = get(server);
    request.timeout = 4s;
    auto pending = client->send(request);
    ASSERT_TRUE(server.waitForRequests(1));
    clock.advance(3999ms);
    EXPECT_EQ(server.openConnections(), 1);
    clock.advance(1ms);
    EXPECT_EQ(runSyncError(std::move(pending)),
              "TimeoutException after 0:00:04.000000: HTTP request to 127.0.0.1 timed out.");
    // The aborted reply closes its connection rather than leaving it open behind the failure.
    EXPECT_EQ(openConnectionsAfterClose(server), 0);
}

TEST(HttpClient, failureKindsAreDistinct) {
    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    // Qt resends a request whose connection closed before any answer, so every attempt drops.
    server.setHandler([](const auto&) { return localcloud::HttpReply::drop(); });
    EXPECT_THAT(runSyncError(trustingFactory(server)()->send(get(server))), StartsWith("SocketException: "));

    // A client that does not trust the server's certificate refuses the handshake.
    EXPECT_THAT(runSyncError(makeHttpClientFactory()()->send(get(server))),
                StartsWith("HandshakeException: TLS handshake with 127.0.0.1 failed"));

    HttpRequest closedPort{.url = "https://127.0.0.1:1/", .timeout = 5s};
    EXPECT_EQ(runSyncError(makeHttpClientFactory()()->send(closedPort)),
              "SocketException: Connection refused by 127.0.0.1.");
}

TEST(HttpClient, aSendOnceRequestIsNeverSentAgainWhenItsConnectionDrops) {
    struct Case {
        const char* name;
        std::optional<QByteArray> body;
    };
    const Case cases[] = {{"with a body", QByteArray(R"({"vin":"W1K"})")}, {"without a body", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        localcloud::LocalHttpsServer server{loopbackServerCertificate()};
        // The service reads the request, then the connection drops before any answer byte.
        server.setHandler([](const auto&) { return localcloud::HttpReply::drop(); });
        auto client = trustingFactory(server)();
        HttpRequest request{.method = "POST", .url = server.origin() + "/v1/jobs", .body = c.body, .timeout = 5s};
        request.sendOnce = true;
        EXPECT_EQ(runSyncError(client->send(request)),
                  "SocketException: Connection to 127.0.0.1 closed before an answer; the request was not sent again.");
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].body, c.body.value_or(QByteArray()));
        EXPECT_EQ(server.requests()[0].header("connection"), "close");

        // It is answered like any other request when the service answers.
        server.setHandler([](const auto&) { return localcloud::HttpReply::json(201, R"({"ok":true})"); });
        const auto response = runSync(client->send(request));
        EXPECT_EQ(response.status, 201);
        EXPECT_EQ(response.body, R"({"ok":true})");
        EXPECT_EQ(server.requests().back().body, c.body.value_or(QByteArray()));
    }
}

TEST(HttpClient, closeAndCancelAbortRequestsInFlight) {
    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    server.setHandler([](const auto&) { return localcloud::HttpReply::noAnswer(); });
    const auto factory = trustingFactory(server);

    auto client = factory();
    auto pending = client->send(get(server));
    ASSERT_TRUE(server.waitForRequests(1));
    client->close();
    EXPECT_EQ(runSyncError(std::move(pending)), "ClientException: Request aborted.");
    EXPECT_EQ(runSyncError(client->send(get(server))), "ClientException: Request aborted.");

    auto request = get(server);
    auto other = factory();
    auto cancelled = other->send(request);
    ASSERT_TRUE(server.waitForRequests(2));
    request.cancel.fire();
    EXPECT_EQ(runSyncError(std::move(cancelled)), "ClientException: Request aborted.");
    EXPECT_EQ(openConnectionsAfterClose(server), 0);
}

TEST(HttpClient, refusesInsecureAddressesBeforeAnyRequest) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://auth.example.com/v1/status", true},
        {"https://auth.example.com:8443", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.8.9.10/x", true},
        {"http://localhost/x", true},
        {"http://[::1]:80/x", true},
        {"http://auth.example.com/v1/status", false},
        {"http://10.0.0.1/x", false},
        {"ftp://127.0.0.1/x", false},
        {"https://user:secret@auth.example.com/", false},
        {"/v1/status", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.allowed) {
            EXPECT_NO_THROW(requireSecureUrl(c.url));
        } else {
            EXPECT_THROW(requireSecureUrl(c.url), HttpClientError);
        }
    }
    // The refusal text never repeats credentials or paths of the address.
    try {
        requireSecureUrl("http://user:secret@auth.example.com/token?x=1");
        FAIL();
    } catch (const HttpClientError& e) {
        EXPECT_THAT(e.what(), testing::Not(HasSubstr("secret")));
    }

    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    const auto plainOrigin = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/";
    EXPECT_THAT(runSyncError(trustingFactory(server)()->send({.url = plainOrigin})), HasSubstr("non-https"));
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, theRequestLineCarriesThePathThatRequestPathAsSentNames) {
    // Dot segments, the forms of a dot and one more character that this Qt empties, and paths it
    // leaves alone; each is sent with a body, as an upload is.
    const char* paths[] = {
        "",          "/",           "/b/x",         "/b/./x",          "/b/../x",      "/b/.",
        "/b/..",     "/./x",        "/b/.A/logs/x", "/b/._/x",         "/b/.1/x",      "/b/.%C3%A4/x",
        "/b/.%20/x", "/b/%2E%41/x", "/b/.A/.B/x",   "/b/.AB/x",        "/b/..A/x",     "/b/A./x",
        "/b/.../x",  "/b/.%25/x",   "/b//x",        "//logs/./a/../x", "/a%3Ab/c%20d", "/b/.A?x=/./y",
    };
    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    server.setHandler([](const localcloud::HttpRequestSeen&) { return localcloud::HttpReply::json(200, "{}"); });
    const auto client = trustingFactory(server)();
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        const std::string url = server.origin() + path;
        runSync(client->send({.method = "PUT", .url = url, .body = QByteArray("x"), .timeout = 5s}));
        EXPECT_EQ(server.requests().back().route(), requestPathAsSent(QUrl(QString::fromStdString(url))));
    }
}

TEST(HttpClient, originsHaveNoPath) {
    EXPECT_EQ(requireSecureOrigin("https://auth.example.com/"), "https://auth.example.com");
    EXPECT_EQ(requireSecureOrigin("https://127.0.0.1:9443"), "https://127.0.0.1:9443");
    EXPECT_THROW(requireSecureOrigin("https://auth.example.com/v1"), HttpClientError);
    EXPECT_THROW(requireSecureOrigin("https://auth.example.com?x=1"), HttpClientError);
    EXPECT_THROW(requireSecureOrigin("http://auth.example.com"), HttpClientError);
}

TEST(HttpClient, certificatesTrustedInTheProcessReachEveryClientAndUnreadableOnesChangeNothing) {
    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    server.setHandler([](const auto&) { return HttpReply::json(200, "{}"); });
    const std::string pem = server.certificatePem();
    const std::string block = pem.substr(0, pem.find("-----END"));
    struct Case {
        const char* name;
        std::string text;
    };
    const Case unreadable[] = {
        {"empty", ""},
        {"no certificate", "not a certificate"},
        {"a cut block after a good one", pem + block},
        {"a block with a broken body", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
    };
    for (const Case& c : unreadable) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(thrownText([&] { trustCertificatesInProcess(c.text); }),
                    StartsWith("FormatException: The trusted certificates are not readable"));
        EXPECT_THAT(runSyncError(makeHttpClientFactory()()->send(get(server))), StartsWith("HandshakeException: "));
    }

    const auto systemRoots = QSslConfiguration::systemCaCertificates().size();
    EXPECT_EQ(trustCertificatesInProcess(pem), 1);
    EXPECT_EQ(runSync(makeHttpClientFactory()()->send(get(server))).status, 200)
        << "a client made afterwards trusts it";
    EXPECT_GE(QSslConfiguration::defaultConfiguration().caCertificates().size(), systemRoots + 1)
        << "the system's roots stay trusted";
    QSslConfiguration::setDefaultConfiguration(before);
}
