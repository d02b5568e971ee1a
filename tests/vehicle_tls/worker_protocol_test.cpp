/*
 * Runs the built worker as a child process to check its line protocol end to end: the connect
 * request's checks and their order, the line-size limit, the first-use and pinned sessions against
 * loopback TLS servers, relaying of data lines, and how each kind of ending is reported. Every run
 * ends with exactly one of a closed line, an error line or no line, together with an exit code,
 * and tests compare them exactly. Signal tests send SIGINT or SIGTERM to the child once it waits
 * in the probe or in the relay.
 */
#include "kit/loopback_tls_server.h"
#include "kit/network_namespace.h"
#include "kit/raw_tls_fake.h"
#include "kit/test_certificates.h"
#include "vehicle_tls/worker_fixture.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <csignal>
#include <thread>

namespace kelvara::test {
namespace {

// Longest input line the worker accepts, counting its line feed, as the line-limit test shows.
constexpr std::size_t kMaxLine = 2'097'152;
// Largest decoded payload of one data line that the worker is expected to send; one byte more ends
// the worker.
constexpr qsizetype kMaxWrite = 1'048'584;

struct RequestCase {
    const char* name;
    std::string input;
    std::string error;
};

// Makes gtest print a failing parameter by its name instead of its input text.
void PrintTo(const RequestCase& request, std::ostream* out) {
    *out << request.name;
}

// Every request here fails before any connection: the fake gateway behind port 9 never sees one.
class WorkerRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(WorkerRequestTest, EndsWithOneErrorLineAndExitCodeOne) {
    const WorkerOutcome outcome = runWorkerOn(GetParam().input);
    ASSERT_EQ(outcome.lines.size(), 1U);
    EXPECT_EQ(outcome.lines[0], errorLine(GetParam().error));
    EXPECT_EQ(outcome.exitCode, 1);
}

// Shared by every case whose host and source addresses do not form an allowed pair.
const std::string kDirectLink = "ValueError: Vehicle TLS transport requires the direct wired link.";

// Missing members are named in the order host, source, port, timeout. An overflowing number fails
// during parsing, so it is a JsonError and not a timeout error. A trailing carriage return before
// the line feed is accepted.
INSTANTIATE_TEST_SUITE_P(
    Requests, WorkerRequestTest,
    ::testing::Values(
        RequestCase{"EmptyInputNamesHost", "", "MissingKeyError: Missing member \"host\"."},
        RequestCase{"NoMembersNamesHost", "{}\n", "MissingKeyError: Missing member \"host\"."},
        RequestCase{"SourceAfterHost",
                    R"({"host":"127.0.0.1","port":1,"timeout":1})"
                    "\n",
                    "MissingKeyError: Missing member \"source\"."},
        RequestCase{"PortAfterSource",
                    R"({"host":"127.0.0.1","source":"127.0.0.1","timeout":1})"
                    "\n",
                    "MissingKeyError: Missing member \"port\"."},
        RequestCase{"TimeoutLast",
                    R"({"host":"127.0.0.1","source":"127.0.0.1","port":1})"
                    "\n",
                    "MissingKeyError: Missing member \"timeout\"."},
        RequestCase{"LinkLocalWithPrivateSource", connectLine(13400, nullptr, 1, "169.254.1.10", "192.168.1.5"),
                    kDirectLink},
        RequestCase{"LoopbackWithLinkLocalSource", connectLine(9, nullptr, 1, "127.0.0.1", "169.254.1.5"), kDirectLink},
        RequestCase{"PrivateBothSides", connectLine(13400, nullptr, 1, "192.168.1.10", "192.168.1.5"), kDirectLink},
        RequestCase{"HostNotAnAddress", connectLine(13400, nullptr, 1, "gateway.local"),
                    "AddressError: \"host\" is not an IPv4 address."},
        RequestCase{"SourceWithLeadingZeros", connectLine(13400, nullptr, 1, "127.0.0.1", "127.0.0.01"),
                    "AddressError: \"source\" is not an IPv4 address."},
        RequestCase{"TimeoutText",
                    R"({"host":"127.0.0.1","port":1,"source":"127.0.0.1","timeout":"5"})"
                    "\n",
                    "ValueError: \"timeout\" must be a finite number of seconds."},
        RequestCase{"TimeoutBoolean",
                    R"({"host":"127.0.0.1","port":1,"source":"127.0.0.1","timeout":true})"
                    "\n",
                    "ValueError: \"timeout\" must be a finite number of seconds."},
        RequestCase{"TimeoutOverflow",
                    R"({"host":"127.0.0.1","port":1,"source":"127.0.0.1","timeout":1e999})"
                    "\n",
                    "JsonError: A worker message holds a number out of range."},
        RequestCase{"PortZero", connectLine(0), "ValueError: \"port\" must be between 1 and 65535."},
        RequestCase{"PortTooLarge", connectLine(65536), "ValueError: \"port\" must be between 1 and 65535."},
        RequestCase{"PortFraction",
                    R"({"host":"127.0.0.1","port":1.5,"source":"127.0.0.1","timeout":1})"
                    "\n",
                    "ValueError: \"port\" must be an integer."},
        RequestCase{"NotJson", "hello\n", "JsonError: A worker message is not valid JSON (at byte 1)."},
        RequestCase{"NotAnObject", "[1,2]\n", "ValueError: The connect request is not a JSON object."},
        RequestCase{"CarriageReturnLineEnd", "{}\r\n", "MissingKeyError: Missing member \"host\"."}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(WorkerLineTest, LineOfExactlyTheLimitIsReadAndOneMoreIsRefused) {
    // {"host":"127.0.0.1","pad":"xxx…"} padded so that the line with its line feed has the limit.
    const std::string head = R"({"host":"127.0.0.1","pad":")";
    const std::string tail = "\"}";
    // head is 27 bytes and tail 2, so with the line feed the padding is 2,097,152 - 30 = 2,097,122
    // 'x' bytes.
    const std::string atLimit = head + std::string(kMaxLine - head.size() - tail.size() - 1, 'x') + tail + "\n";
    ASSERT_EQ(atLimit.size(), kMaxLine);
    // Reaching the missing-source error shows the full line was parsed; the extra pad member is
    // ignored.
    EXPECT_EQ(runWorkerOn(atLimit).lines,
              std::vector<std::string>{errorLine("MissingKeyError: Missing member \"source\".")});

    // One more pad byte than above, so the line is one byte over the limit.
    const std::string overLimit = head + std::string(kMaxLine - head.size() - tail.size(), 'x') + tail + "\n";
    const WorkerOutcome outcome = runWorkerOn(overLimit);
    EXPECT_EQ(outcome.lines, std::vector<std::string>{errorLine("ValueError: TLS transport message size exceeded.")});
    EXPECT_EQ(outcome.exitCode, 1);
}

TEST(WorkerLinkTest, RefusedPairMakesNoConnection) {
    RawTlsFake gateway({RawTlsScript{}});
    // Zero accepted connections shows the address check runs before any connect.
    const WorkerOutcome outcome = runWorkerOn(connectLine(gateway.port(), nullptr, 1, "127.0.0.1", "169.254.1.5"));
    EXPECT_EQ(outcome.lines, std::vector<std::string>{errorLine(kDirectLink)});
    EXPECT_EQ(gateway.acceptedConnections(), 0);
}

class WorkerSessionTest : public ::testing::Test {
protected:
    // The non-ASCII letter in the common name tests how the ready line escapes text.
    TestCertificate m_certificate = makeSelfSignedCertificate("Prüfstand Gateway");
};

TEST_F(WorkerSessionTest, FirstUseReportsTheGatewayCertificateInTheReadyLine) {
    LoopbackTlsServer gateway(m_certificate);
    ChildProcess worker(workerCommand());
    worker.write(connectLine(gateway.port()));
    const auto line = worker.readLine();
    ASSERT_TRUE(line);
    // Non-ASCII is escaped, so the line is plain ASCII.
    EXPECT_NE(line->find("\\u00fc"), std::string::npos) << *line;
    EXPECT_TRUE(std::all_of(line->begin(), line->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    const WorkerJson ready = WorkerJson::parse(*line);

    std::vector<std::string> keys;
    for (const auto& item : ready.items()) {
        keys.push_back(item.key());
    }
    // ordered_json keeps member order, so the ready line's order is part of what is checked.
    EXPECT_EQ(keys, (std::vector<std::string>{"ready", "certificateDer", "start", "end", "subject", "issuer", "sha256",
                                              "protocol", "cipher", "openssl", "localPort"}));
    EXPECT_EQ(ready["ready"], true);
    EXPECT_EQ(ready["certificateDer"], base64Of(m_certificate.certificateDer));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(m_certificate.certificateDer.constData()),
           static_cast<std::size_t>(m_certificate.certificateDer.size()), digest);
    // sha256 is the lowercase hex SHA-256 of the certificate DER.
    EXPECT_EQ(ready["sha256"],
              QByteArray(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH).toHex().toStdString());
    // The test certificate is valid from a day ago for 365 days.
    const long long now = static_cast<long long>(std::time(nullptr));
    EXPECT_NEAR(ready["start"].get<double>(), static_cast<double>(now - 86400), 120);
    // A day before issue plus 365 days of validity gives a span of 366 days.
    EXPECT_EQ(ready["end"].get<long long>() - ready["start"].get<long long>(), 366LL * 86400);
    EXPECT_EQ(ready["subject"], "CN=Prüfstand Gateway");
    EXPECT_EQ(ready["issuer"], "CN=Prüfstand Gateway");
    EXPECT_EQ(ready["protocol"], "TLSv1.2");
    EXPECT_FALSE(ready["cipher"].get<std::string>().empty());
    EXPECT_EQ(ready["openssl"].get<std::string>().rfind("OpenSSL 3", 0), 0U);
    EXPECT_GT(ready["localPort"].get<int>(), 0);
    // The probe's connection never completes a handshake.
    EXPECT_EQ(gateway.acceptedConnections(), 2);
    // The server thread counts handshakes on its own, so the count is polled before the exact
    // check.
    EXPECT_TRUE(eventually([&] { return gateway.completedHandshakes() == 1; }));
    EXPECT_EQ(gateway.completedHandshakes(), 1);
}

TEST_F(WorkerSessionTest, PinnedCertificateConnectsAndRelaysInOrder) {
    LoopbackTlsServer gateway(m_certificate);
    ChildProcess worker(workerCommand());
    worker.write(connectLine(gateway.port(), base64Of(m_certificate.certificateDer)));
    expectReady(worker);

    // The empty data line sends nothing; order must survive across lines.
    worker.write(dataLine("first ") + dataLine("") + dataLine("second ") + dataLine(QByteArray("\x00\xff", 2)));
    const QByteArray expected = QByteArray("first second ") + QByteArray("\x00\xff", 2);
    EXPECT_EQ(readEchoed(worker, expected.size()), expected);
    EXPECT_EQ(gateway.received(), expected);
}

TEST_F(WorkerSessionTest, DataInAnyJsonFormIsRelayedInOrder) {
    LoopbackTlsServer gateway(m_certificate);
    const auto started = readyWorker(gateway.port());
    ChildProcess& worker = *started;
    // Besides the compact form the application writes: spaces, escapes, further members, CRLF.
    const std::vector<std::string> lines = {
        R"({ "data" : "YWI=" })",
        R"({"data":"Y\u0077=="})",
        R"({"data":"ZA==","extra":1})",
        R"({"extra":1,"data":"ZQ=="})",
        R"({"data":"Zg=="})"
        "\r",
        R"({"data":"Zw=="})",
    };
    std::string input;
    for (const std::string& line : lines) {
        input += line + "\n";
    }
    worker.write(input);
    // The first line carries two bytes and each other line one, seven bytes in all.
    EXPECT_EQ(readEchoed(worker, 7), "abcdefg");
    EXPECT_EQ(gateway.received(), "abcdefg");
}

TEST_F(WorkerSessionTest, ReachesAPlainServerThroughAForwardingTlsServer) {
    // A plain TCP server that answers every chunk with "re:" and the chunk, and then hangs up.
    LoopbackListener plain([](int fd, int) {
        char chunk[1024];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            const QByteArray answer = "re:" + QByteArray(chunk, got);
            sendAllBytes(fd, answer.constData(), static_cast<std::size_t>(answer.size()));
        }
    });
    LoopbackTlsServer gateway(TlsServerOptions{m_certificate, {}, "127.0.0.1"},
                              LoopbackTlsServer::forwardingTo(plain.port()));
    const auto started = readyWorker(gateway.port());
    ChildProcess& worker = *started;
    worker.write(dataLine("ping"));
    EXPECT_EQ(readEchoed(worker, 7), "re:ping");
    // The plain server's hang-up reaches the worker as a closed line and exit code zero.
    expectEnding(worker, std::vector<std::string>{R"({"closed":true})"}, 0);
}

TEST_F(WorkerSessionTest, CloseCommandAfterDataEndsAfterTheDataWasSent) {
    LoopbackTlsServer gateway(m_certificate);
    const auto started = readyWorker(gateway.port());
    ChildProcess& worker = *started;
    // The close command comes before the last data line, so "never" must not reach the gateway.
    worker.write(dataLine("a") + dataLine("b") +
                 R"({"close":true})"
                 "\n" +
                 dataLine("never"));
    for (const std::string& line : worker.readAllLines()) {
        EXPECT_TRUE(WorkerJson::parse(line).contains("data")) << line;
    }
    EXPECT_EQ(worker.waitForExit(), 0);
    // Received bytes arrive on the server thread, so the size is polled before the exact
    // comparison.
    EXPECT_TRUE(eventually([&] { return gateway.received().size() >= 2; }));
    EXPECT_EQ(gateway.received(), "ab");
}

TEST_F(WorkerSessionTest, PinMismatchIsRefusedBeforeTheSessionOpens) {
    LoopbackTlsServer gateway(m_certificate);
    const TestCertificate other = makeSelfSignedCertificate("Other Gateway");
    // The pin names a different certificate from the one the server shows.
    const WorkerOutcome outcome = runWorkerOn(connectLine(gateway.port(), base64Of(other.certificateDer)));
    EXPECT_EQ(outcome.lines, std::vector<std::string>{
                                 errorLine("TlsError: Vehicle gateway certificate changed; replacement refused.")});
    EXPECT_EQ(outcome.exitCode, 1);
    // No completed handshake shows the refusal came before the session handshake finished.
    EXPECT_EQ(gateway.completedHandshakes(), 0);
}

TEST_F(WorkerSessionTest, PinThatIsNotStrictBase64IsRefused) {
    LoopbackTlsServer gateway(m_certificate);
    std::string pin = base64Of(m_certificate.certificateDer);
    // A line feed inside the Base64 text is enough for the strict decoder to refuse the pin.
    pin.insert(8, "\n");
    const WorkerOutcome outcome = runWorkerOn(connectLine(gateway.port(), pin));
    ASSERT_EQ(outcome.lines.size(), 1U);
    EXPECT_EQ(outcome.lines[0].rfind(R"({"error":"Base64Error: )", 0), 0U) << outcome.lines[0];
    EXPECT_EQ(gateway.completedHandshakes(), 0);
}

TEST_F(WorkerSessionTest, EmptyPinCountsAsFirstUse) {
    LoopbackTlsServer gateway(m_certificate);
    ChildProcess worker(workerCommand());
    // An empty string pin behaves like a null pin and gives a first-use ready line.
    worker.write(connectLine(gateway.port(), ""));
    EXPECT_EQ(expectReady(worker)["certificateDer"], base64Of(m_certificate.certificateDer));
}

TEST_F(WorkerSessionTest, GatewayCloseGivesOneClosedLineAndExitZero) {
    // Both an echoing and a closing server end the session the same way once the server drops it.
    for (const auto mode : {LoopbackTlsServer::Mode::echo, LoopbackTlsServer::Mode::close}) {
        LoopbackTlsServer gateway(m_certificate, mode);
        const auto started = readyWorker(gateway.port());
        ChildProcess& worker = *started;
        gateway.closeConnections();
        expectEnding(worker, std::vector<std::string>{R"({"closed":true})"}, 0);
    }
}

TEST_F(WorkerSessionTest, EndOfInputWhileRelayingExitsZeroWithoutALine) {
    LoopbackTlsServer gateway(m_certificate);
    const auto started = readyWorker(gateway.port());
    ChildProcess& worker = *started;
    // Closing the worker's input while it relays ends it quietly with exit code zero.
    worker.closeInput();
    expectEnding(worker, {}, 0);
}

TEST_F(WorkerSessionTest, LargestDataLineIsSentAndOneByteMoreIsRefused) {
    LoopbackTlsServer gateway(m_certificate);
    const auto started = readyWorker(gateway.port());
    ChildProcess& worker = *started;

    QByteArray largest(kMaxWrite, '\0');
    for (qsizetype i = 0; i < largest.size(); ++i) {
        // The repeating byte pattern makes lost, doubled or reordered bytes show in the
        // comparison.
        largest[i] = static_cast<char>(i * 7);
    }
    worker.write(dataLine(largest));
    EXPECT_EQ(readEchoed(worker, largest.size()), largest);

    worker.write(dataLine(QByteArray(kMaxWrite + 1, 'x')));
    expectEnding(worker, std::vector<std::string>{errorLine("ValueError: TLS write size exceeded.")}, 1);
    // The refused line sends nothing: the gateway holds only the bytes of the largest line.
    EXPECT_EQ(gateway.received().size(), largest.size());
}

TEST_F(WorkerSessionTest, RelayPhaseInputErrorsEndWithTheirText) {
    // In this phase invalid JSON is a ValueError, while before the session the same input is a
    // JsonError. Bytes 16 are the stray characters after a complete object. The escaped NUL sits
    // at offset 2 of the Base64 text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(kMaxLine + 1, 'x') + "\n", "ValueError: TLS transport message size exceeded."},
        {"hello\n", "ValueError: A worker message is not valid JSON (at byte 1)."},
        {R"({"other":1})"
         "\n",
         "MissingKeyError: Missing member \"data\"."},
        {R"({"data":"Y==="})"
         "\n",
         "Base64Error: Base64 text has misplaced padding."},
        {R"({"data":"YQ"})"
         "\n",
         "Base64Error: Base64 text length is not a multiple of four."},
        {R"({"data":"YWI="}})"
         "\n",
         "ValueError: A worker message is not valid JSON (at byte 16)."},
        {R"({"data":"YW"}"})"
         "\n",
         "ValueError: A worker message is not valid JSON (at byte 16)."},
        {R"({"data":"YW\u0000="})"
         "\n",
         "Base64Error: Base64 text has a character outside the alphabet at offset 2."},
    };
    for (const auto& [input, error] : cases) {
        SCOPED_TRACE(error);
        // Each case uses a fresh gateway and worker, since every case ends the worker.
        LoopbackTlsServer gateway(m_certificate);
        const auto started = readyWorker(gateway.port());
        ChildProcess& worker = *started;
        worker.write(input);
        expectEnding(worker, std::vector<std::string>{errorLine(error)}, 1);
    }
}

TEST_F(WorkerSessionTest, ApplicationThatStopsReadingEndsTheWorkerWithoutASignal) {
    LoopbackTlsServer gateway(m_certificate);
    const auto started = readyWorker(gateway.port());
    ChildProcess& worker = *started;
    // With its output closed, the worker fails on its next write; the test expects exit code 1 and
    // not death by a signal.
    worker.closeOutput();
    worker.write(dataLine("echo me"));
    EXPECT_EQ(worker.waitForExit(), 1);
    EXPECT_FALSE(worker.signalled());
}

TEST_F(WorkerSessionTest, InterruptionEndsWithAnErrorLine) {
    // The fake accepts but never answers, so the worker stays in the probe, held up to the
    // 30-second timeout.
    RawTlsFake silent({RawTlsScript{}});
    ChildProcess worker(workerCommand());
    worker.write(connectLine(silent.port(), nullptr, 30));
    // The signal is sent only once the probe connection exists, so it hits the waiting probe.
    ASSERT_TRUE(eventually([&] { return silent.acceptedConnections() == 1; }));
    ::kill(worker.pid(), SIGINT);
    expectEnding(worker, std::vector<std::string>{errorLine("InterruptedError: The worker was interrupted.")}, 1);
}

TEST_F(WorkerSessionTest, InterruptionOfAnIdleSessionEndsWithAnErrorLine) {
    for (const int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        LoopbackTlsServer gateway(m_certificate);
        const auto started = readyWorker(gateway.port());
        ChildProcess& worker = *started;
        // The relay waits for the gateway or the input without a time-out.
        worker.write(dataLine("idle"));
        // Reading the echo back shows the worker is in the relay before the signal.
        EXPECT_EQ(readEchoed(worker, 4), "idle");
        ::kill(worker.pid(), signalNumber);
        expectEnding(worker, std::vector<std::string>{errorLine("InterruptedError: The worker was interrupted.")}, 1);
    }
}

TEST_F(WorkerSessionTest, ZeroTimeoutIsRaisedToOneTenthOfASecond) {
    RawTlsFake silent({RawTlsScript{}});
    const auto started = std::chrono::steady_clock::now();
    // A timeout of zero must still give the probe 0.1 seconds.
    const WorkerOutcome outcome = runWorkerOn(connectLine(silent.port(), nullptr, 0));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // On a loaded machine the budget may already be gone before the ClientHello is out.
    ASSERT_EQ(outcome.lines.size(), 1U);
    // Only the message prefix is fixed so that any deadline message of the probe passes.
    EXPECT_EQ(outcome.lines[0].rfind(R"({"error":"TimeoutError: TLS certificate probe )", 0), 0U) << outcome.lines[0];
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
}

TEST_F(WorkerSessionTest, GatewayThatClosesDuringTheHandshakeIsNamed) {
    // The probe connection gets its certificate; the session connection is dropped mid-handshake.
    const QByteArray probeFlight = tls_records::record(tls_records::kHandshake,
                                                       tls_records::flight({m_certificate.certificateDer}));
    // Replies with a greeting but no certificate before the fake closes.
    const QByteArray helloOnly = tls_records::record(tls_records::kHandshake, tls_records::serverHello());
    const struct {
        const char* name;
        QByteArray reply;
    } cases[] = {{"right after the ClientHello", {}}, {"after the ServerHello", helloOnly}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first script answers the probe with a full flight; the second answers the session
        // connection and then hangs up.
        RawTlsFake gateway({RawTlsScript{probeFlight, false, {}}, RawTlsScript{c.reply, true, {}}});
        const WorkerOutcome outcome = runWorkerOn(connectLine(gateway.port()));
        EXPECT_EQ(outcome.lines, std::vector<std::string>{errorLine(
                                     "ConnectionError: TLS handshake failed: vehicle closed TCP connection.")});
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(gateway.acceptedConnections(), 2);
    }
}

TEST(WorkerLinkLocalTest, LinkLocalPairIsAccepted) {
    // Two link-local addresses in a separate network namespace, one for the server and one as the
    // worker's source.
    NetworkNamespace space({"169.254.10.1/16", "169.254.10.2/16"});
    // Skipped where the namespace cannot be set up.
    if (!space.available()) {
        GTEST_SKIP() << "link-local test skipped: " << space.unavailableReason();
    }
    const TestCertificate certificate = makeSelfSignedCertificate("Link Gateway");
    std::unique_ptr<LoopbackTlsServer> gateway;
    {
        // The server is built inside the namespace so that it listens on the namespace's address.
        const NetworkNamespace::Scope inside(space);
        gateway = std::make_unique<LoopbackTlsServer>(TlsServerOptions{certificate, {}, "169.254.10.1"},
                                                      LoopbackTlsServer::Mode::echo);
    }
    // The prefix starts the worker inside the same namespace.
    ChildProcess worker(workerCommand(space.execPrefix()));
    worker.write(connectLine(gateway->port(), nullptr, 5, "169.254.10.1", "169.254.10.2"));
    const WorkerJson ready = expectReady(worker);
    EXPECT_EQ(ready["certificateDer"], base64Of(certificate.certificateDer));
    worker.write(dataLine("link"));
    // An echo through the link-local pair shows the session works past the ready line.
    EXPECT_EQ(readEchoed(worker, 4), "link");
}

} // namespace
} // namespace kelvara::test
