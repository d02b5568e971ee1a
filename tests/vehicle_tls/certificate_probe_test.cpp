/*
 * Runs the worker against a scripted raw TLS fake to check how its certificate probe handles each
 * bad or hostile server flight, then pairs the fake with a real loopback TLS server to check the
 * pinned session connection. Each failure case lists the bytes the fake sends, whether it then
 * hangs up, the request timeout and the one error line the worker must print before exiting with
 * code 1. The builders here frame handshake messages into records and write 24-bit big-endian
 * lengths so that single length fields can be made wrong.
 */
#include "kit/loopback_tls_server.h"
#include "kit/raw_tls_fake.h"
#include "kit/test_certificates.h"
#include "vehicle_tls/worker_fixture.h"

#include <gtest/gtest.h>

namespace kelvara::test {
namespace {

namespace records = tls_records;

// Wraps all given handshake messages in one handshake record, so the whole flight arrives in one
// read unless a case splits it itself.
QByteArray handshakeRecord(const QByteArray& messages) {
    return records::record(records::kHandshake, messages);
}

// One row of the failure table; name doubles as the gtest case name through the instantiation's
// name generator.
struct ProbeCase {
    const char* name;
    QByteArray reply;
    std::string error;
    // When true, the fake closes the connection right after its reply instead of leaving it open.
    bool closeAfterReply = false;
    // Seconds passed as the request's timeout; only NeverAnswers lowers it, to keep its wait
    // short.
    double timeout = 2.0;
};

// Lets gtest print a failing parameter by its name instead of dumping the byte arrays.
void PrintTo(const ProbeCase& probe, std::ostream* out) {
    *out << probe.name;
}

class CertificateProbeFailureTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(CertificateProbeFailureTest, EndsTheWorkerWithTheProbeMessage) {
    // A single script answers only the probe connection, so the test also proves the worker gave
    // up without opening a session connection.
    RawTlsFake gateway({RawTlsScript{GetParam().reply, GetParam().closeAfterReply, {}}});
    const WorkerOutcome outcome = runWorkerOn(connectLine(gateway.port(), nullptr, GetParam().timeout));
    EXPECT_EQ(outcome.lines, std::vector<std::string>{errorLine(GetParam().error)});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(gateway.acceptedConnections(), 1);
    // The fake counts a connection as finished on its own thread, so the count is polled instead
    // of read once.
    EXPECT_TRUE(eventually([&] { return gateway.finishedConnections() == 1; }));
    // After each bad reply the probe must stop; any bytes beyond the ClientHello on connection 0
    // fail the case.
    EXPECT_TRUE(gateway.receivedAfterHello(0).isEmpty()) << "the probe sent more than its ClientHello";
}

QByteArray someDer() {
    // Generated on the first call and kept in a static, so every case that uses it sees the same
    // bytes.
    static const QByteArray der = makeSelfSignedCertificate("Probe Gateway").certificateDer;
    return der;
}

// Builds a handshake message of the same type byte that the hand-made messages below put first.
QByteArray certificateBody(const QByteArray& list) {
    return records::handshake(11, list);
}

// Writes the low 24 bits of value big-endian; for example 262,145 is 0x040001 and gives the bytes
// 04 00 01, and higher bits are dropped.
QByteArray threeBytes(std::size_t value) {
    return QByteArray(1, static_cast<char>(value >> 16)) + QByteArray(1, static_cast<char>(value >> 8)) +
           QByteArray(1, static_cast<char>(value));
}

// The header declares 262,145 body bytes but none follow, so the error must come from the declared
// length alone.
ProbeCase oversizedHandshakeMessage() {
    // One message that declares more than the flight limit.
    return {"OversizedHandshakeMessage", handshakeRecord(QByteArray("\x0b", 1) + threeBytes(262'145)),
            "ValueError: Oversized TLS handshake message."};
}

ProbeCase floodOfHandshakeData() {
    // A message of 262,000 bytes spread over full records: the reader's total bound trips first.
    const QByteArray message = QByteArray("\x0b", 1) + threeBytes(262'000) + QByteArray(262'000, '\x01');
    // Header 4 bytes plus 262,000 body bytes plus 40,000 trailing filler bytes make 302,004 bytes,
    // cut into 16,384-byte records: 18 full records and one shorter record.
    return {"FloodOfHandshakeData", records::records(records::kHandshake, message + QByteArray(40'000, '\x02'), 16'384),
            "ValueError: TLS certificate probe size bound exceeded."};
}

// The expected text quotes the alert bytes the AlertRecord case sends, in hex.
const std::string kRejected =
    "TlsError: Gateway rejected TLS 1.2 enrolment; alert 02 28. Use a verified CA configuration if TLS 1.2 is unavailable.";

// Length cases trace as follows. ListLengthOneShort declares der+2 bytes but the entry needs der+3
// (its 3-byte length plus der). BodyTooShort gives 2 bytes where an entry length needs 3.
// TruncatedLength declares 6 bytes: one 4-byte entry leaves 2, too few for the next length.
// EmptyEntry declares a zero-length certificate. EntryPastTheEnd claims 9 bytes with only "ab"
// left.
INSTANTIATE_TEST_SUITE_P(
    Probe, CertificateProbeFailureTest,
    ::testing::Values(
        ProbeCase{"AlertRecord", records::record(records::kAlert, QByteArray("\x02\x28", 2)), kRejected},
        ProbeCase{"ApplicationData", records::record(records::kApplicationData, "x"),
                  "TlsError: No plaintext TLS 1.2 certificate; use a verified CA configuration."},
        ProbeCase{"OlderServerHello", handshakeRecord(records::serverHello(2)),
                  "TlsError: TLS enrolment requires a TLS 1.2 server greeting."},
        ProbeCase{"HelloDoneBeforeCertificate", handshakeRecord(records::serverHello() + records::serverHelloDone()),
                  "ValueError: Invalid/incomplete TLS server greeting."},
        ProbeCase{
            "HelloDoneWithBody",
            handshakeRecord(records::serverHello() + records::certificate({someDer()}) + records::handshake(14, "x")),
            "ValueError: Invalid/incomplete TLS server greeting."},
        ProbeCase{"ListLengthOneShort",
                  handshakeRecord(certificateBody(threeBytes(static_cast<std::size_t>(someDer().size()) + 2) +
                                                  threeBytes(static_cast<std::size_t>(someDer().size())) + someDer())),
                  "ValueError: Malformed TLS certificate-chain message."},
        ProbeCase{"BodyTooShort", handshakeRecord(certificateBody(threeBytes(2) + "xy")),
                  "ValueError: Malformed TLS certificate-chain message."},
        ProbeCase{"TruncatedLength",
                  handshakeRecord(certificateBody(threeBytes(6) + threeBytes(1) + "A" + QByteArray(2, '\0'))),
                  "ValueError: Truncated certificate length."},
        ProbeCase{"EmptyEntry", handshakeRecord(certificateBody(threeBytes(3) + threeBytes(0))),
                  "ValueError: Truncated/empty TLS certificate."},
        ProbeCase{"EntryPastTheEnd", handshakeRecord(certificateBody(threeBytes(5) + threeBytes(9) + "ab")),
                  "ValueError: Truncated/empty TLS certificate."},
        ProbeCase{"OversizedRecord", records::record(records::kHandshake, QByteArray(18'433, '\0')),
                  "ValueError: Oversized TLS record in certificate probe."},
        oversizedHandshakeMessage(), floodOfHandshakeData(),
        ProbeCase{"ClosedBeforeCertificate", handshakeRecord(records::serverHello()),
                  "ConnectionError: Gateway closed before sending its TLS certificate.", true},
        ProbeCase{"NeverAnswers", {}, "TimeoutError: TLS certificate probe deadline exceeded.", false, 0.5}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(CertificateProbeTest, NoGatewayListeningIsAConnectionError) {
    int port = 0;
    {
        // The fake is destroyed at the end of this scope, so its port is closed when the worker
        // tries it.
        RawTlsFake closed({RawTlsScript{}});
        port = closed.port();
    }
    const WorkerOutcome outcome = runWorkerOn(connectLine(port, nullptr, 1));
    ASSERT_EQ(outcome.lines.size(), 1U);
    // Only the prefix up to the host is fixed; the rest of the text comes from the failed connect.
    EXPECT_EQ(outcome.lines[0].rfind(R"({"error":"ConnectionError: Connection to 127.0.0.1:)", 0), 0U)
        << outcome.lines[0];
}

// The probe's scripted flight names the leaf; the session connection then reaches a real TLS
// server, so the ready line shows which certificate the probe took and whether the pinned
// context accepted the server.
struct PinnedGateway {
    // tls is declared before fake, so it is built first and its port exists when it becomes the
    // second script's target; swapping the member order would read the port of an unbuilt server.
    PinnedGateway(const QByteArray& probeReply, TlsServerOptions server)
        : tls(std::move(server), LoopbackTlsServer::Mode::echo),
          fake({RawTlsScript{probeReply, false, {}}, RawTlsScript{{}, false, tls.port()}}) {}

    LoopbackTlsServer tls;
    RawTlsFake fake;
};

TEST(CertificateProbeTest, PackedAndScatteredFlightsGiveTheSameLeaf) {
    const TestCertificate certificate = makeSelfSignedCertificate("Scatter Gateway");
    const QByteArray messages = records::flight({certificate.certificateDer});
    // The same messages as one record, as one-byte records and as seven-byte records; each split
    // must yield the same leaf.
    for (const QByteArray& reply : {handshakeRecord(messages), records::records(records::kHandshake, messages, 1),
                                    records::records(records::kHandshake, messages, 7)}) {
        PinnedGateway gateway(reply, TlsServerOptions{certificate, {}, "127.0.0.1"});
        ChildProcess worker(workerCommand());
        // The pin equals the served certificate, so the ready line shows the probe got the same
        // leaf from every split.
        worker.write(connectLine(gateway.fake.port(), base64Of(certificate.certificateDer)));
        EXPECT_EQ(expectReady(worker)["certificateDer"], base64Of(certificate.certificateDer));
    }
}

TEST(CertificateProbeTest, FirstOfAChainIsTheLeafAndOtherMessagesAreSkipped) {
    const TestCertificateChain chain = makeCertificateChain("Chain Gateway");
    const TestCertificate unrelated = makeSelfSignedCertificate("Unrelated");
    // A ServerKeyExchange-like message of type 12, a single-certificate message and then the real
    // chain; the test expects the leaf, the first entry of the later chain message, not the
    // unrelated certificate from the earlier one.
    const QByteArray reply = handshakeRecord(
        records::serverHello() + records::handshake(12, "ignored") + records::certificate({unrelated.certificateDer}) +
        records::certificate({chain.leaf.certificateDer, chain.authority.certificateDer, unrelated.certificateDer}) +
        records::serverHelloDone());
    // The real server sends the leaf together with its authority, matching what the probe took.
    PinnedGateway gateway(reply, TlsServerOptions{chain.leaf, {chain.authority}, "127.0.0.1"});
    ChildProcess worker(workerCommand());
    worker.write(connectLine(gateway.fake.port()));
    EXPECT_EQ(expectReady(worker)["certificateDer"], base64Of(chain.leaf.certificateDer));
}

// The probe learns one self-signed certificate while the session server presents another, so the
// pinned handshake itself must fail.
TEST(PinnedContextTest, ServerWithAnotherCertificateIsRefused) {
    const TestCertificate probed = makeSelfSignedCertificate("Probed Gateway");
    const TestCertificate other = makeSelfSignedCertificate("Other Gateway");
    PinnedGateway gateway(handshakeRecord(records::flight({probed.certificateDer})),
                          TlsServerOptions{other, {}, "127.0.0.1"});
    const WorkerOutcome outcome = runWorkerOn(connectLine(gateway.fake.port()));
    ASSERT_EQ(outcome.lines.size(), 1U);
    EXPECT_EQ(outcome.lines[0].rfind(R"({"error":"TlsError: TLS handshake failed: certificate verify failed)", 0), 0U)
        << outcome.lines[0];
    // Zero completed handshakes shows the refused connection never reached the relay.
    EXPECT_EQ(gateway.tls.completedHandshakes(), 0);
}

TEST(PinnedContextTest, CertificateIssuedByTheProbedOneIsAChangeBetweenProbeAndConnection) {
    // The probe learns the authority; the session server shows a leaf that the authority signed,
    // which the pinned context accepts as a chain, so only the comparison catches it.
    const TestCertificateChain chain = makeCertificateChain("Issued Gateway");
    // The real server sends the leaf without the authority, so only the probed authority could
    // make it verify.
    PinnedGateway gateway(handshakeRecord(records::flight({chain.authority.certificateDer})),
                          TlsServerOptions{chain.leaf, {}, "127.0.0.1"});
    const WorkerOutcome outcome = runWorkerOn(connectLine(gateway.fake.port()));
    EXPECT_EQ(outcome.lines, std::vector<std::string>{
                                 errorLine("TlsError: Vehicle certificate changed between probe and connection.")});
    EXPECT_EQ(outcome.exitCode, 1);
}

TEST(PinnedContextTest, SameCertificateWithoutItsKeyIsRefused) {
    // Both connections see the genuine certificate, but the key exchange is signed by another key.
    const TestCertificate certificate = makeSelfSignedCertificate("Copied Gateway");
    const QByteArray flight = handshakeRecord(records::serverHello() +
                                              records::certificate({certificate.certificateDer}) +
                                              records::forgedKeyExchange() + records::serverHelloDone());
    // One script serves both the probe and the session connection, giving them the same flight.
    RawTlsFake gateway({RawTlsScript{flight, false, {}}});
    const WorkerOutcome outcome = runWorkerOn(connectLine(gateway.port(), base64Of(certificate.certificateDer)));
    ASSERT_EQ(outcome.lines.size(), 1U);
    EXPECT_EQ(outcome.lines[0].rfind(R"({"error":"TlsError: TLS handshake failed: )", 0), 0U) << outcome.lines[0];
    // Two connections show the probe accepted the certificate and the failure came in the session
    // handshake.
    EXPECT_EQ(gateway.acceptedConnections(), 2);
    EXPECT_EQ(outcome.exitCode, 1);
}

} // namespace
} // namespace kelvara::test
